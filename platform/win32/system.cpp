// The functions the Windows build binds at run time, answering as a machine with no shares or
// servers (the volumes are volume.cpp's; the devices, adapters and routes the world's):
// enumerations end at once and lookups find nothing, as on a machine without them. Every call is
// logged and takes its armed fault first.
#include "w32sim/system.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "w32sim/backup.h"
#include "w32sim/certadm.h"
#include "w32sim/chksgfiles.h"
#include "w32sim/cfgmgr.h"
#include "w32sim/clusapi.h"
#include "w32sim/dbghelp.h"
#include "w32sim/ktm.h"
#include "w32sim/native.h"
#include "w32sim/ntfrs.h"
#include "w32sim/ntms.h"
#include "w32sim/osinfo.h"
#include "w32sim/process.h"
#include "w32sim/query.h"
#include "w32sim/quota.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim/sysstate.h"
#include "w32sim/tls.h"
#include "w32sim/winevt.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// The call's armed fault as its last error; true when there was one.
bool Faulted(std::string_view call) {
  // The lock is held for this check alone. It is not recursive, so callers can go on to
  // IsDeviceSet, Devices or WorldAdapters only because it has been let go on return.
  const std::lock_guard<std::mutex> lock(WorldLock());
  const DWORD error = EnterCall(call);
  if (error == ERROR_SUCCESS) return false;
  SetLastError(error);
  return true;
}

// Returns FALSE whatever the error, so a caller can set the error and leave in one statement; in a
// bool function the value becomes false.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A set's handle is the address of a char that the world owns. It is compared and not read
// through, so a stale or made-up handle does no harm here.
bool IsDeviceSet(HDEVINFO set) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  for (const auto& known : CurrentWorld().deviceSets) {
    if (known.get() == set) return true;
  }
  return false;
}

// One "interface" line of a device's section, split at its first blank into GUID and path.
struct DeviceInterface {
  GUID guid{};
  std::u16string path;
};
// A copy of one section of the world's "devices" file, so it stays usable after the world lock is
// let go. The section's name is the instance; a parent of 0 means the device is a root.
struct Device {
  DWORD instance = 0;
  DWORD parent = 0;
  GUID classGuid{};
  std::u16string id;
  std::u16string driver;
  std::vector<DeviceInterface> interfaces;
  // The class driver's texts (none without a description).
  std::u16string description, manufacturer, provider, section, inf, hardwareId;
};

// The world's devices (world lock held), in the file's order; a section whose name is no
// instance number, or an interface line without a GUID, is passed over.
std::vector<Device> Devices() {
  // The file is read again at each call, so a change to it, such as W32SimUnplugDevice makes,
  // shows in the next call without a cache to refresh.
  std::vector<Device> devices;
  const auto& files = CurrentWorld().files;
  const auto file = files.find("devices");
  if (file == files.end()) return devices;
  for (const Section& section : file->second.sections) {
    Device device;
    // Instance 0 is refused because a parent of 0 has to mean that there is none.
    if (!ParseNumber(section.name, &device.instance) || device.instance == 0) continue;
    for (const Entry& entry : section.entries) {
      // A value that does not convert is passed over without dropping the device, unlike an
      // adapter's, which costs the whole section.
      if (entry.key == "id") (void)Utf16FromWtf8(entry.value, &device.id);
      if (entry.key == "parent") (void)ParseNumber(entry.value, &device.parent);
      if (entry.key == "class") (void)ParseGuidText(entry.value, &device.classGuid);
      if (entry.key == "driver") (void)Utf16FromWtf8(entry.value, &device.driver);
      // Pairs each plain text key with the field it fills; a further text of this kind needs a
      // field and a line here.
      const std::pair<const char*, std::u16string*> texts[] = {
          {"driverDescription", &device.description},
          {"manufacturer", &device.manufacturer},
          {"provider", &device.provider},
          {"section", &device.section},
          {"inf", &device.inf},
          {"hardwareId", &device.hardwareId}};
      for (const auto& [key, text] : texts) {
        if (entry.key == key) (void)Utf16FromWtf8(entry.value, text);
      }
      if (entry.key == "interface") {
        DeviceInterface found;
        // Only the first blank divides the line, so a path may hold blanks itself. A line that
        // does not read is dropped and the device is kept.
        const size_t blank = entry.value.find(' ');
        if (blank == std::string::npos ||
            !ParseGuidText(std::string_view(entry.value).substr(0, blank), &found.guid) ||
            !Utf16FromWtf8(entry.value.substr(blank + 1), &found.path)) {
          continue;
        }
        device.interfaces.push_back(std::move(found));
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
// If two sections share a number, the first is found.
const Device* FindDevice(const std::vector<Device>& devices, DWORD instance) {
  for (const Device& device : devices) {
    if (device.instance == instance) return &device;
  }
  return nullptr;
}

// The set checked, the call's fault taken and the world's devices read; false with the last
// error set otherwise.
bool EnterDeviceCall(std::string_view call, HDEVINFO set, std::vector<Device>* devices) {
  // The fault comes before the handle check, so an armed error is returned even for a bad set.
  // Each of the three steps takes and frees the world lock by itself; holding it across them would
  // lock it twice.
  if (Faulted(call)) return false;
  if (!IsDeviceSet(set)) return FailWith(ERROR_INVALID_HANDLE);
  const std::lock_guard<std::mutex> lock(WorldLock());
  *devices = Devices();
  return true;
}

// Leaves cbSize alone: it is the caller's mark of the record's size, and callers here compare it
// before filling the record.
void FillDeviceData(const Device& device, SP_DEVINFO_DATA* data) {
  data->ClassGuid = device.classGuid;
  data->DevInst = device.instance;
  data->Reserved = 0;
}

// The device a call names by its record, or null with the last error set.
const Device* NamedDevice(const std::vector<Device>& devices, const SP_DEVINFO_DATA* data) {
  // The size must match exactly, and is checked before DevInst is read from the record.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  // The instance number alone names the device; the record's class GUID is not compared.
  const Device* found = FindDevice(devices, data->DevInst);
  if (found == nullptr) SetLastError(ERROR_NO_SUCH_DEVINST);
  return found;
}

// A text into a fixed field, cut to the field with its terminator.
template <size_t N>
void PutField(const std::u16string& text, WCHAR (&field)[N]) {
  // One unit is kept for the terminator: in a field of 4 units, "abcdef" becomes "abc".
  const size_t units = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), units * sizeof(char16_t));
  field[units] = u'\0';
}

// A text into a buffer of `size` units with its terminator, or CR_BUFFER_SMALL.
CONFIGRET CopyDeviceText(const std::u16string& text, LPWSTR buffer, ULONG size) {
  // The size counts the terminator, so a text of 5 units needs 6. A buffer too small is left
  // unwritten.
  if (buffer == nullptr || text.size() >= size) return CR_BUFFER_SMALL;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return CR_SUCCESS;
}

// An exported function as GetProcAddress hands it out; the caller casts it back to its type.
template <typename Function>
FARPROC AsProc(Function* function) {
  // A function pointer may be cast to another function type and back unchanged, but it must be
  // called through its own type.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

namespace w32sim {

// Takes the braced form alone, 38 characters long, and writes the GUID only once the whole text
// has been checked.
bool ParseGuidText(std::string_view text, GUID* guid) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  std::string hex;
  for (size_t i = 1; i < 37; ++i) {
    // After the opening brace at 0 come groups of 8, 4, 4, 4 and 12 digits, which puts the dashes
    // at 9, 14, 19 and 24. The next line refuses both a missing dash and one elsewhere.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash != (text[i] == '-')) return false;
    if (!dash) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
      hex += text[i];
    }
  }
  // The digits were checked above and at most eight are taken at once, so the conversion cannot
  // throw and its value fits 32 bits.
  const auto number = [&hex](size_t at, size_t digits) {
    return static_cast<uint32_t>(std::stoul(hex.substr(at, digits), nullptr, 16));
  };
  guid->Data1 = number(0, 8);
  guid->Data2 = static_cast<uint16_t>(number(8, 4));
  guid->Data3 = static_cast<uint16_t>(number(12, 4));
  // The last 16 digits are eight bytes in the order written: digits 16 and 17 give byte 0, digits
  // 30 and 31 give byte 7.
  for (size_t i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(number(16 + 2 * i, 2));
  return true;
}

// Names are compared exactly, case included; one that is not in the table gives null, as from a
// library that lacks the function.
FARPROC CarriedFunction(std::string_view name) {
  struct Export {
    std::string_view name;
    FARPROC address;
  };
// Makes the name and the address from the same word, so the two cannot drift apart.
#define W32SIM_EXPORT(function) \
  { #function, AsProc(&function) }
  // Defining a function is not enough for it to be found by name; it needs a line here as well.
  const Export carried[] = {
      W32SIM_EXPORT(GetLastError),
      W32SIM_EXPORT(SetLastError),
      W32SIM_EXPORT(FormatMessageW),
      W32SIM_EXPORT(GetVersionExW),
      W32SIM_EXPORT(GetVersionExA),
      W32SIM_EXPORT(GetProductInfo),
      W32SIM_EXPORT(GetProfilesDirectoryW),
      W32SIM_EXPORT(GetEnvironmentVariableW),
      W32SIM_EXPORT(SetEnvironmentVariableW),
      W32SIM_EXPORT(GetEnvironmentVariableA),
      W32SIM_EXPORT(GetComputerNameW),
      W32SIM_EXPORT(GetComputerNameA),
      W32SIM_EXPORT(GetTimeZoneInformation),
      W32SIM_EXPORT(WideCharToMultiByte),
      W32SIM_EXPORT(MultiByteToWideChar),
      W32SIM_EXPORT(RegisterEventSourceW),
      W32SIM_EXPORT(DeregisterEventSource),
      W32SIM_EXPORT(ReportEventW),
      W32SIM_EXPORT(GetSystemDirectoryW),
      W32SIM_EXPORT(FindFirstVolumeW),
      W32SIM_EXPORT(FindNextVolumeW),
      W32SIM_EXPORT(FindVolumeClose),
      W32SIM_EXPORT(FindFirstVolumeMountPointW),
      W32SIM_EXPORT(FindNextVolumeMountPointW),
      W32SIM_EXPORT(FindVolumeMountPointClose),
      W32SIM_EXPORT(GetVolumeNameForVolumeMountPointW),
      W32SIM_EXPORT(GetVolumePathNameW),
      W32SIM_EXPORT(SetVolumeMountPointW),
      W32SIM_EXPORT(DeleteVolumeMountPointW),
      W32SIM_EXPORT(GetVolumePathNamesForVolumeNameW),
      W32SIM_EXPORT(CreateSymbolicLinkW),
      W32SIM_EXPORT(GetFinalPathNameByHandleW),
      W32SIM_EXPORT(GetFileInformationByHandleEx),
      W32SIM_EXPORT(FindFirstFileNameW),
      W32SIM_EXPORT(FindNextFileNameW),
      W32SIM_EXPORT(SetFileShortNameW),
      W32SIM_EXPORT(SfcGetNextProtectedFile),
      W32SIM_EXPORT(CreateTransaction),
      W32SIM_EXPORT(CommitTransaction),
      W32SIM_EXPORT(EvtOpenChannelConfig),
      W32SIM_EXPORT(EvtGetChannelConfigProperty),
      W32SIM_EXPORT(EvtClose),
      W32SIM_EXPORT(NetShareAdd),
      W32SIM_EXPORT(NetShareDel),
      W32SIM_EXPORT(NetServerEnum),
      W32SIM_EXPORT(NetApiBufferFree),
      W32SIM_EXPORT(ConvertSidToStringSidW),
      W32SIM_EXPORT(RegSaveKeyExW),
      W32SIM_EXPORT(ChangeServiceConfig2W),
      W32SIM_EXPORT(WNetGetUniversalNameW),
      W32SIM_EXPORT(SetupDiGetDriverInfoDetailW),
      W32SIM_EXPORT(SetupDiGetDeviceInterfaceDetailW),
      W32SIM_EXPORT(SetupDiEnumDeviceInterfaces),
      W32SIM_EXPORT(SetupDiEnumDriverInfoW),
      W32SIM_EXPORT(SetupDiBuildDriverInfoList),
      W32SIM_EXPORT(SetupDiGetClassDevsW),
      W32SIM_EXPORT(SetupDiDestroyDeviceInfoList),
      W32SIM_EXPORT(SetupDiGetDeviceInstanceIdW),
      W32SIM_EXPORT(SetupDiOpenDeviceInfoW),
      W32SIM_EXPORT(SetupDiGetDeviceRegistryPropertyW),
      W32SIM_EXPORT(SetupDiEnumDeviceInfo),
      W32SIM_EXPORT(SetupDiOpenDevRegKey),
      W32SIM_EXPORT(CM_Get_Parent),
      W32SIM_EXPORT(CM_Get_Device_IDW),
      W32SIM_EXPORT(CM_Get_DevNode_Registry_PropertyW),
      W32SIM_EXPORT(GetIfTable),
      W32SIM_EXPORT(GetBestInterface),
      W32SIM_EXPORT(GetBestRoute),
      W32SIM_EXPORT(GetAdaptersInfo),
      W32SIM_EXPORT(IsWow64Process),
      W32SIM_EXPORT(CreateToolhelp32Snapshot),
      W32SIM_EXPORT(Module32First),
      W32SIM_EXPORT(Module32Next),
      W32SIM_EXPORT(SymInitialize),
      W32SIM_EXPORT(SymCleanup),
      W32SIM_EXPORT(StackWalk64),
      W32SIM_EXPORT(SymGetOptions),
      W32SIM_EXPORT(SymSetOptions),
      W32SIM_EXPORT(SymFunctionTableAccess64),
      W32SIM_EXPORT(SymGetLineFromAddr64),
      W32SIM_EXPORT(SymGetModuleBase64),
      W32SIM_EXPORT(SymGetModuleInfo64),
      W32SIM_EXPORT(SymGetSymFromAddr64),
      W32SIM_EXPORT(UnDecorateSymbolName),
      W32SIM_EXPORT(SymLoadModule64),
      W32SIM_EXPORT(SymGetSearchPath),
      W32SIM_EXPORT(Wow64DisableWow64FsRedirection),
      W32SIM_EXPORT(Wow64RevertWow64FsRedirection),
      W32SIM_EXPORT(NtCreateKey),
      W32SIM_EXPORT(NtSetValueKey),
      W32SIM_EXPORT(NtDeleteKey),
      W32SIM_EXPORT(NtClose),
      W32SIM_EXPORT(NtQueryQuotaInformationFile),
      W32SIM_EXPORT(NtSetQuotaInformationFile),
      W32SIM_EXPORT(EncryptFileW),
      W32SIM_EXPORT(DecryptFileW),
      W32SIM_EXPORT(OpenEncryptedFileRawW),
      W32SIM_EXPORT(ReadEncryptedFileRaw),
      W32SIM_EXPORT(WriteEncryptedFileRaw),
      W32SIM_EXPORT(CloseEncryptedFileRaw),
      W32SIM_EXPORT(RtlInitUnicodeString),
      W32SIM_EXPORT(EnumProcesses),
      W32SIM_EXPORT(EnumProcessModules),
      W32SIM_EXPORT(GetModuleBaseNameW),
      W32SIM_EXPORT(OpenCluster),
      W32SIM_EXPORT(CloseCluster),
      W32SIM_EXPORT(ClusterOpenEnum),
      W32SIM_EXPORT(ClusterEnum),
      W32SIM_EXPORT(ClusterCloseEnum),
      W32SIM_EXPORT(CCheckSGFilesNew),
      W32SIM_EXPORT(CCheckSGFilesDelete),
      W32SIM_EXPORT(SetCatalogState),
      W32SIM_EXPORT(NtFrsApiInitializeBackupRestore),
      W32SIM_EXPORT(NtFrsApiGetBackupRestoreSets),
      W32SIM_EXPORT(NtFrsApiEnumBackupRestoreSets),
      W32SIM_EXPORT(NtFrsApiIsBackupRestoreSetASysvol),
      W32SIM_EXPORT(NtFrsApiGetBackupRestoreSetPaths),
      W32SIM_EXPORT(NtFrsApiDestroyBackupRestore),
      W32SIM_EXPORT(CertSrvIsServerOnlineW),
      W32SIM_EXPORT(CertSrvBackupPrepareW),
      W32SIM_EXPORT(CertSrvBackupOpenFileW),
      W32SIM_EXPORT(CertSrvBackupRead),
      W32SIM_EXPORT(CertSrvBackupClose),
      W32SIM_EXPORT(CertSrvBackupGetDatabaseNamesW),
      W32SIM_EXPORT(CertSrvRestoreGetDatabaseLocationsW),
      W32SIM_EXPORT(CertSrvBackupGetBackupLogsW),
      W32SIM_EXPORT(CertSrvBackupFree),
      W32SIM_EXPORT(CertSrvBackupTruncateLogs),
      W32SIM_EXPORT(CertSrvBackupEnd),
      W32SIM_EXPORT(CertSrvRestorePrepareW),
      W32SIM_EXPORT(CertSrvRestoreRegisterW),
      W32SIM_EXPORT(CertSrvRestoreRegisterComplete),
      W32SIM_EXPORT(CertSrvRestoreEnd),
      W32SIM_EXPORT(ExportTlsDatabaseC),
      W32SIM_EXPORT(ImportTlsDatabaseC),
      W32SIM_EXPORT(OpenNtmsSessionW),
      W32SIM_EXPORT(CloseNtmsSession),
      W32SIM_EXPORT(ExportNtmsDatabase),
      W32SIM_EXPORT(ImportNtmsDatabase),
  };
#undef W32SIM_EXPORT
  for (const Export& entry : carried) {
    if (entry.name == name) return entry.address;
  }
  return nullptr;
}

}  // namespace w32sim

// The result has two meanings. C:\Windows\System32 is 19 units: a buffer of 20 is filled and 19
// returned, while a buffer of 19 is left alone and 20 returned, the size needed with the
// terminator. Zero means failure, with the last error set.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  std::u16string path;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetSystemDirectoryW")) {
      SetLastError(error);
      return 0;
    }
    // Copied while the lock is held, since the world's text may change once it is let go.
    const std::string root =
        CurrentWorld().files["identity"].Value("machine", "systemRoot", "C:\\Windows");
    if (!Utf16FromWtf8(root, &path)) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
  }
  path += u"\\System32";
  if (buffer == nullptr || size <= path.size()) return static_cast<UINT>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(path.size());
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required) {
  // The answer comes from the device's own record. The driver record is checked for its size, but
  // its contents are not used to choose a driver, as a device has one at most.
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiGetDriverInfoDetailW", set, &devices)) return FALSE;
  const Device* found = NamedDevice(devices, device);
  if (found == nullptr) return FALSE;
  if (driver == nullptr || driver->cbSize != sizeof(SP_DRVINFO_DATA_W)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  // A device without a description counts as having no driver, the same test that
  // SetupDiEnumDriverInfoW makes.
  if (found->description.empty()) return FailWith(ERROR_INVALID_PARAMETER);
  // The hardware id list: the one id and the list's closing terminator.
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) +
                                          (found->hardwareId.size() + 2) * sizeof(char16_t));
  // Told before the buffer is checked, so a caller can ask with a null buffer first and call again
  // with the size it was given.
  if (required != nullptr) *required = needed;
  if (detail == nullptr || size < needed) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  // Here cbSize must be the size of the declared structure, while the size argument covers the
  // whole buffer with the id list running past it.
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  PutField(found->section, detail->SectionName);
  PutField(found->inf, detail->InfFileName);
  PutField(found->description, detail->DrvDescription);
  // The copy brings the id's own terminator and the next line adds the one that closes the list.
  // An id of 3 units thus takes 5, as the size above reckoned.
  std::memcpy(detail->HardwareID, found->hardwareId.c_str(),
              (found->hardwareId.size() + 1) * sizeof(char16_t));
  detail->HardwareID[found->hardwareId.size() + 1] = u'\0';
  // Zero offset and length say that no compatible ids follow the hardware id.
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  return TRUE;
}
// The interface data's reserved field names the interface: its device's instance number in the
// upper half, its place among the device's interfaces in the lower.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA* device) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiGetDeviceInterfaceDetailW", set, &devices)) return FALSE;
  if (interface == nullptr || interface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  // Undoes the packing of SetupDiEnumDeviceInterfaces: 0x0000000700000001 is the second interface
  // of device 7.
  const Device* owner = FindDevice(devices, static_cast<DWORD>(interface->Reserved >> 32));
  const size_t place = interface->Reserved & 0xFFFFFFFFu;
  // The world is read anew, so a device unplugged since the enumeration is no longer found and its
  // interface data is refused here.
  if (owner == nullptr || place >= owner->interfaces.size()) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  const std::u16string& path = owner->interfaces[place].path;
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(char16_t));
  if (required != nullptr) *required = needed;
  if (detail == nullptr || size < needed) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  // The owner's record is optional. Its size is checked before the path is copied, so a wrong one
  // fails with the detail buffer untouched.
  if (device != nullptr) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return FailWith(ERROR_INVALID_USER_BUFFER);
    FillDeviceData(*owner, device);
  }
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return TRUE;
}
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* interface) {
  // The index counts matching interfaces across the devices in the file's order, or within one
  // device when a record is given.
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiEnumDeviceInterfaces", set, &devices)) return FALSE;
  if (interfaceClass == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (interface == nullptr || interface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  DWORD seen = 0;
  for (const Device& owner : devices) {
    if (device != nullptr && device->DevInst != owner.instance) continue;
    for (size_t place = 0; place < owner.interfaces.size(); ++place) {
      if (std::memcmp(&owner.interfaces[place].guid, interfaceClass, sizeof(GUID)) != 0) continue;
      // Matches before the wanted one are only counted. With index 1 and one match on each of two
      // devices, the first raises the count to 1 and the second is returned.
      if (seen++ != index) continue;
      interface->InterfaceClassGuid = *interfaceClass;
      interface->Flags = SPINT_ACTIVE;
      // Instance above, place below, for SetupDiGetDeviceInterfaceDetailW to take apart. The shift
      // needs a uintptr_t of 64 bits.
      interface->Reserved = (uintptr_t{owner.instance} << 32) | place;
      return TRUE;
    }
  }
  // Also the answer when the device has no such interface, so a caller's loop simply ends.
  return FailWith(ERROR_NO_MORE_ITEMS);
}
// A device has at most its one class driver.
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD type, DWORD index,
                            SP_DRVINFO_DATA_W* driver) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiEnumDriverInfoW", set, &devices)) return FALSE;
  const Device* found = NamedDevice(devices, device);
  if (found == nullptr) return FALSE;
  // Index 0 is the one that can succeed. The end is told before the driver record is checked, so
  // the closing call of an enumeration may pass a null one.
  if (type != SPDIT_CLASSDRIVER || found->description.empty() || index > 0) {
    return FailWith(ERROR_NO_MORE_ITEMS);
  }
  if (driver == nullptr || driver->cbSize != sizeof(SP_DRVINFO_DATA_W)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  driver->DriverType = SPDIT_CLASSDRIVER;
  driver->Reserved = 0;
  // These fields are of fixed size, so longer texts are cut rather than refused.
  PutField(found->description, driver->Description);
  PutField(found->manufacturer, driver->MfgName);
  PutField(found->provider, driver->ProviderName);
  driver->DriverDate = {};
  driver->DriverVersion = 0;
  return TRUE;
}
// Builds nothing: SetupDiEnumDriverInfoW reads the driver from the world's file at each call. What
// is left is the fault, the type and the device record to check.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD type) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiBuildDriverInfoList", set, &devices)) return FALSE;
  if (type != SPDIT_CLASSDRIVER) return FailWith(ERROR_INVALID_PARAMETER);
  return NamedDevice(devices, device) != nullptr ? TRUE : FALSE;
}
// Changes the world in memory without saving the file. The lock is held from the reading to the
// erasing, so both work on the same sections.
DWORD W32SimUnplugDevice(DEVINST device) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const std::vector<Device> devices = Devices();
  if (device == 0 || FindDevice(devices, device) == nullptr) return ERROR_NOT_FOUND;
  // The instances beneath it, found by their parents (a cycle stops once all are gone).
  std::vector<DWORD> gone = {device};
  // Repeats until a pass finds nothing new, because a child may stand before its parent in the
  // file. With sections 3 (under 2), 2 (under 1) and 1, unplugging 1 finds 2 in the first pass, 3
  // in the second and nothing in the third.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Device& one : devices) {
      const bool below = std::find(gone.begin(), gone.end(), one.parent) != gone.end();
      if (below && std::find(gone.begin(), gone.end(), one.instance) == gone.end()) {
        gone.push_back(one.instance);
        grew = true;
      }
    }
  }
  std::vector<Section>& sections = CurrentWorld().files["devices"].sections;
  // A section whose name is not a number is kept, as Devices does not count it as a device.
  std::erase_if(sections, [&gone](const Section& section) {
    DWORD instance = 0;
    return ParseNumber(section.name, &instance) &&
           std::find(gone.begin(), gone.end(), instance) != gone.end();
  });
  return ERROR_SUCCESS;
}

// The class, enumerator and flags are not looked at: a set carries no filter, and the calls that
// take one see the world's whole device list.
HDEVINFO SetupDiGetClassDevsW(const GUID*, LPCWSTR, HWND, DWORD) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("SetupDiGetClassDevsW")) {
    SetLastError(error);
    // Failure is INVALID_HANDLE_VALUE and not null, so callers must compare with that.
    return INVALID_HANDLE_VALUE;
  }
  auto& sets = CurrentWorld().deviceSets;
  // One char on the heap serves as the set: its address is unlike that of any other live set, and
  // stays the same when the vector grows.
  sets.push_back(std::make_unique<char>());
  return sets.back().get();
}
// An armed fault leaves the set in place; otherwise erasing its entry also frees the char behind
// the handle.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("SetupDiDestroyDeviceInfoList")) return FailWith(error);
  auto& sets = CurrentWorld().deviceSets;
  for (auto it = sets.begin(); it != sets.end(); ++it) {
    if (it->get() == set) {
      sets.erase(it);
      return TRUE;
    }
  }
  return FailWith(ERROR_INVALID_HANDLE);
}
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, LPWSTR id, DWORD size,
                                 DWORD* required) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiGetDeviceInstanceIdW", set, &devices)) return FALSE;
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  const Device* found = FindDevice(devices, device->DevInst);
  if (found == nullptr) return FailWith(ERROR_NO_SUCH_DEVINST);
  // In units, terminator included, and told even when the buffer then proves too small.
  if (required != nullptr) *required = static_cast<DWORD>(found->id.size() + 1);
  return CopyDeviceText(found->id, id, size) == CR_SUCCESS ? TRUE
                                                           : FailWith(ERROR_INSUFFICIENT_BUFFER);
}
// The id is compared exactly, case included, and a null id matches nothing. The record is
// optional, and its size is checked only once a device has been found.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR id, HWND, DWORD, SP_DEVINFO_DATA* device) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiOpenDeviceInfoW", set, &devices)) return FALSE;
  for (const Device& found : devices) {
    if (id == nullptr || found.id != id) continue;
    if (device != nullptr) {
      if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return FailWith(ERROR_INVALID_USER_BUFFER);
      FillDeviceData(found, device);
    }
    return TRUE;
  }
  return FailWith(ERROR_NO_SUCH_DEVINST);
}
// The driver key (SPDRP_DRIVER) as a text and the hardware id (SPDRP_HARDWAREID) as a list of one.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* type, BYTE* buffer, DWORD size, DWORD* required) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiGetDeviceRegistryPropertyW", set, &devices)) return FALSE;
  const Device* found = NamedDevice(devices, device);
  if (found == nullptr) return FALSE;
  // Stays empty for another property or an absent text, and both then end in ERROR_INVALID_DATA.
  std::u16string value;
  DWORD valueType = REG_SZ;
  if (property == SPDRP_DRIVER) value = found->driver;
  if (property == SPDRP_HARDWAREID && !found->hardwareId.empty()) {
    // The terminator added here and the one copied by way of c_str below close the list: "AB" goes
    // out as four units, 8 bytes.
    value = found->hardwareId + u'\0';
    valueType = REG_MULTI_SZ;
  }
  if (value.empty()) return FailWith(ERROR_INVALID_DATA);
  // Sizes are in bytes here, not in units as for the instance id.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(char16_t));
  if (required != nullptr) *required = bytes;
  if (type != nullptr) *type = valueType;
  if (buffer == nullptr || size < bytes) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value.c_str(), bytes);
  return TRUE;
}
// The index is a place in the list as read by this call, so unplugging a device during an
// enumeration moves the later ones down.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiEnumDeviceInfo", set, &devices)) return FALSE;
  // The end is told before the record is looked at.
  if (index >= devices.size()) return FailWith(ERROR_NO_MORE_ITEMS);
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return FailWith(ERROR_INVALID_USER_BUFFER);
  }
  FillDeviceData(devices[index], device);
  return TRUE;
}
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile,
                          DWORD keyType, REGSAM access) {
  // The failure value is INVALID_HANDLE_VALUE cast to a key, so a test for null would not notice
  // it.
  const HKEY none = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  std::vector<Device> devices;
  if (!EnterDeviceCall("SetupDiOpenDevRegKey", set, &devices)) return none;
  const Device* found = NamedDevice(devices, device);
  if (found == nullptr) return none;
  // Only the global scope with profile 0 is answered, for the device's own key or its driver's.
  if (scope != DICS_FLAG_GLOBAL || profile != 0 || (keyType != DIREG_DEV && keyType != DIREG_DRV)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return none;
  }
  // Without a driver text the path below would end at the Class key itself, which belongs to no
  // single device.
  if (keyType == DIREG_DRV && found->driver.empty()) {
    SetLastError(ERROR_KEY_DOES_NOT_EXIST);
    return none;
  }
  // The driver key hangs under Class by the driver text, the device key under Enum by the instance
  // id.
  const std::u16string path =
      keyType == DIREG_DRV
          ? u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + found->driver
          : u"SYSTEM\\CurrentControlSet\\Enum\\" + found->id + u"\\Device Parameters";
  HKEY key = nullptr;
  // Whatever the reason the key did not open, the caller is told that it does not exist. A key
  // that opens is the caller's to close.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS) {
    SetLastError(ERROR_KEY_DOES_NOT_EXIST);
    return none;
  }
  return key;
}

namespace {

// A device node of the world's devices (world lock taken here), or none with its result.
std::optional<Device> DeviceNode(std::string_view call, DEVINST instance, CONFIGRET* result) {
  // The armed number goes out unchanged as the CONFIGRET, so it is read as a CR_ code and not as a
  // Win32 error.
  if (Faulted(call)) {
    *result = GetLastError();
    return std::nullopt;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  const std::vector<Device> devices = Devices();
  const Device* found = FindDevice(devices, instance);
  *result = found == nullptr ? CR_NO_SUCH_DEVNODE : CR_SUCCESS;
  // Returned as a copy, because the vector that the pointer leads into ends with this function.
  return found == nullptr ? std::nullopt : std::optional<Device>(*found);
}

}  // namespace

// The parent is written on success alone. A fault, an unknown device and a root all return without
// touching it.
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST device, ULONG) {
  CONFIGRET result = CR_SUCCESS;
  const std::optional<Device> node = DeviceNode("CM_Get_Parent", device, &result);
  if (!node) return result;
  // The root has no parent.
  if (node->parent == 0) return CR_NO_SUCH_DEVNODE;
  *parent = node->parent;
  return CR_SUCCESS;
}
CONFIGRET CM_Locate_DevNodeW(DEVINST* device, const WCHAR* id, ULONG) {
  if (Faulted("CM_Locate_DevNodeW")) return GetLastError();
  if (device == nullptr) return CR_INVALID_POINTER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  for (const Device& node : Devices()) {
    // A null id asks for the root, taken as the first device in the file without a parent.
    if (id == nullptr ? node.parent == 0 : node.id == id) {
      *device = node.instance;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}
// There is nothing to scan again, since the devices are read from the world at each call; the
// answer says whether the node exists.
CONFIGRET CM_Reenumerate_DevNode(DEVINST device, ULONG) {
  CONFIGRET result = CR_SUCCESS;
  (void)DeviceNode("CM_Reenumerate_DevNode", device, &result);
  return result;
}
CONFIGRET CM_Get_Device_IDW(DEVINST device, LPWSTR buffer, ULONG size, ULONG) {
  CONFIGRET result = CR_SUCCESS;
  const std::optional<Device> node = DeviceNode("CM_Get_Device_IDW", device, &result);
  // The size is in units here, terminator included; a text that does not fit gives
  // CR_BUFFER_SMALL.
  return node ? CopyDeviceText(node->id, buffer, size) : result;
}
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST device, ULONG property, ULONG* type,
                                            LPVOID buffer, ULONG* size, ULONG) {
  CONFIGRET result = CR_SUCCESS;
  const std::optional<Device> node =
      DeviceNode("CM_Get_DevNode_Registry_PropertyW", device, &result);
  if (!node) return result;
  // The driver text is the one property carried. Without a size to read and fill, the call ends
  // here too.
  if (property != CM_DRP_DRIVER || node->driver.empty() || size == nullptr) {
    return CR_NO_SUCH_VALUE;
  }
  const ULONG bytes = static_cast<ULONG>((node->driver.size() + 1) * sizeof(char16_t));
  // Kept before the size is overwritten with the need; otherwise the check below would compare the
  // need with itself.
  const ULONG room = *size;
  *size = bytes;
  if (type != nullptr) *type = REG_SZ;
  // By now the size and type have been told, so a null buffer serves to ask for them.
  if (buffer == nullptr || room < bytes) return CR_BUFFER_SMALL;
  std::memcpy(buffer, node->driver.c_str(), bytes);
  return CR_SUCCESS;
}

namespace {

// A route's "a.b.c.d/bits" as an address (host order, first octet highest) and a prefix length.
bool ParseRoute(const std::string& text, uint32_t* address, uint32_t* bits) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos || !ParseNumber(text.substr(slash + 1), bits) || *bits > 32) {
    return false;
  }
  *address = 0;
  std::string_view rest = std::string_view(text).substr(0, slash);
  for (int octet = 0; octet < 4; ++octet) {
    const size_t dot = rest.find('.');
    // The first three octets must be followed by a dot and the fourth must not: "1.2.3" fails at
    // its third octet, "1.2.3.4.5" at its fourth.
    if ((octet < 3) != (dot != std::string_view::npos)) return false;
    uint32_t value = 0;
    if (!ParseNumber(rest.substr(0, dot), &value) || value > 255) return false;
    *address = *address << 8 | value;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return true;
}

// Host order (first octet highest) to network order and back.
uint32_t Swapped(uint32_t address) {
  // Turns the four bytes round: 0xC0A80001 becomes 0x0100A8C0. Doing it twice gives the address
  // back, so one function serves both ways.
  return (address & 0xFF) << 24 | (address >> 8 & 0xFF) << 16 | (address >> 16 & 0xFF) << 8 |
         address >> 24;
}

// The longest route of the world's "routes" holding the destination (network order).
DWORD BestRoute(DWORD destination, MIB_IPFORWARDROW* route) {
  // Turned to host order first, so that a prefix is the topmost bits and the mask can be made by a
  // shift.
  const uint32_t wanted = Swapped(destination);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto file = world.files.find("routes");
  if (file == world.files.end()) return ERROR_NETWORK_UNREACHABLE;
  // Below zero, so that a default route of 0 bits still beats having found none.
  int64_t best = -1;
  for (const Section& section : file->second.sections) {
    std::string destinationText;
    std::string interfaceText;
    // Stands for no gateway. The "/32" here and below lets ParseRoute read a plain address.
    std::string gatewayText = "0.0.0.0/32";
    for (const Entry& entry : section.entries) {
      if (entry.key == "destination") destinationText = entry.value;
      if (entry.key == "interface") interfaceText = entry.value;
      if (entry.key == "gateway") gatewayText = entry.value + "/32";
    }
    uint32_t address = 0;
    uint32_t bits = 0;
    uint32_t interface = 0;
    uint32_t gateway = 0;
    uint32_t gatewayBits = 0;
    // A route without a destination or an interface fails here as well, since its text is still
    // empty.
    if (!ParseRoute(destinationText, &address, &bits) || !ParseNumber(interfaceText, &interface) ||
        !ParseRoute(gatewayText, &gateway, &gatewayBits)) {
      continue;
    }
    // A shift by all 32 bits is undefined in C++, so a prefix of 0 is handled apart; 24 bits give
    // 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    // Strictly longer, so of two matching routes of equal length the first in the file is kept.
    // The signed comparison lets the starting -1 count as less than 0 bits.
    if ((wanted & mask) == (address & mask) && static_cast<int64_t>(bits) > best) {
      best = bits;
      *route = {};
      route->dwForwardDest = Swapped(address & mask);
      route->dwForwardMask = Swapped(mask);
      route->dwForwardNextHop = Swapped(gateway);
      route->dwForwardIfIndex = interface;
    }
  }
  // When nothing matched, the caller's row has not been touched.
  return best < 0 ? ERROR_NETWORK_UNREACHABLE : ERROR_SUCCESS;
}

// An adapter of the world file "adapters"; addresses in host order.
struct Adapter {
  uint32_t index = 0;
  std::string name;
  std::string description;
  // At most eight bytes, a limit that ParseHardware keeps and the copies into callers' records
  // rely on.
  std::vector<uint8_t> hardware;
  uint32_t address = 0;
  uint32_t bits = 0;
  std::optional<uint32_t> gateway;
  // This MTU and the speed below stand when the section has no line for them.
  uint32_t mtu = 1500;
  uint32_t speed = 1000000000;
  // No key of the file sets the type; only the loopback differs from this default.
  UINT type = MIB_IF_TYPE_ETHERNET;
};

// A machine whose world lists no adapters has its loopback alone, as every machine has.
Adapter LoopbackAdapter() {
  Adapter loopback;
  loopback.index = 1;
  loopback.name = "{LOOPBACK}";
  loopback.description = "Software Loopback Interface 1";
  loopback.address = 0x7F000001;
  loopback.bits = 8;
  loopback.speed = 1073741824;
  loopback.type = MIB_IF_TYPE_LOOPBACK;
  return loopback;
}

// "00-1A-2B-3C-4D-5E": at most eight bytes of two hex digits each.
bool ParseHardware(std::string_view text, std::vector<uint8_t>* bytes) {
  // An empty text is accepted and gives no bytes, as for an adapter without a hardware address.
  bytes->clear();
  while (!text.empty()) {
    // The count is checked before the byte is added, so a ninth pair is refused.
    if (text.size() < 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1])) || bytes->size() == 8) {
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(0, 2)), nullptr, 16)));
    text.remove_prefix(2);
    if (!text.empty()) {
      // Pairs must be parted by dashes: in "001A" the character after the first pair is a digit,
      // and the text is refused.
      if (text[0] != '-') return false;
      text.remove_prefix(1);
    }
  }
  return true;
}

// The file's adapters in its order; a section that does not read is no adapter.
std::vector<Adapter> WorldAdapters() {
  std::vector<Adapter> adapters;
  // Taken here, so callers must not hold it; theirs was let go when Faulted returned.
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto file = world.files.find("adapters");
  // The loopback stands in for a missing file only. A file without a usable section gives an empty
  // list.
  if (file == world.files.end()) return {LoopbackAdapter()};
  for (const Section& section : file->second.sections) {
    Adapter adapter;
    bool good = true;
    for (const Entry& entry : section.entries) {
      // Once a value fails, the result stays false and the later numbers are not read. A key that
      // is absent is no failure and leaves its default.
      if (entry.key == "index") good = good && ParseNumber(entry.value, &adapter.index);
      if (entry.key == "name") adapter.name = entry.value;
      if (entry.key == "description") adapter.description = entry.value;
      if (entry.key == "address") good = good && ParseHardware(entry.value, &adapter.hardware);
      if (entry.key == "ip")
        good = good && ParseRoute(entry.value, &adapter.address, &adapter.bits);
      if (entry.key == "gateway") {
        uint32_t gateway = 0;
        uint32_t bits = 0;
        good = good && ParseRoute(entry.value + "/32", &gateway, &bits);
        adapter.gateway = gateway;
      }
      if (entry.key == "mtu") good = good && ParseNumber(entry.value, &adapter.mtu);
      if (entry.key == "speed") good = good && ParseNumber(entry.value, &adapter.speed);
    }
    if (good) adapters.push_back(std::move(adapter));
  }
  return adapters;
}

// Cuts by bytes and adds the terminator. The size must be at least 1, as 0 would wrap round in the
// subtraction.
void CopyCut(char* out, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

void PutDotted(char (&out)[16], uint32_t address) {
  const std::string text =
      std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
      std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
  CopyCut(out, sizeof out, text);
}

}  // namespace

DWORD GetIfTable(MIB_IFTABLE* table, ULONG* size, BOOL) {
  // The fault is both the result and the last error, since Faulted has set the latter.
  if (Faulted("GetIfTable")) return GetLastError();
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = WorldAdapters();
  // Reckoned from where the rows begin, so an empty list needs the header alone.
  const ULONG needed =
      static_cast<ULONG>(offsetof(MIB_IFTABLE, table) + adapters.size() * sizeof(MIB_IFROW));
  // Also the way to ask for the size: the need is written back and the table left alone. On
  // success the size stays as the caller gave it.
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // The names and descriptions below are copied without terminators and rely on the zeros put
  // here.
  std::memset(table, 0, needed);
  table->dwNumEntries = static_cast<DWORD>(adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& adapter = adapters[i];
    MIB_IFROW& row = table->table[i];
    std::u16string name;
    // A name that does not convert is given as empty, so the adapter still has its row.
    if (!Utf16FromWtf8(adapter.name, &name)) name.clear();
    name.resize(std::min<size_t>(name.size(), 255));
    std::memcpy(row.wszName, name.data(), name.size() * sizeof(char16_t));
    row.dwIndex = adapter.index;
    row.dwType = adapter.type;
    row.dwMtu = adapter.mtu;
    row.dwSpeed = adapter.speed;
    row.dwPhysAddrLen = static_cast<DWORD>(adapter.hardware.size());
    std::copy(adapter.hardware.begin(), adapter.hardware.end(), row.bPhysAddr);
    row.dwAdminStatus = MIB_IF_ADMIN_STATUS_UP;
    row.dwOperStatus = IF_OPER_STATUS_OPERATIONAL;
    // Leaves a zero byte at the end of the field. The length told below counts that byte, so "abc"
    // gives 4.
    const size_t described = std::min<size_t>(adapter.description.size(), sizeof row.bDescr - 1);
    std::memcpy(row.bDescr, adapter.description.data(), described);
    row.dwDescrLen = static_cast<DWORD>(described + 1);
  }
  return ERROR_SUCCESS;
}

DWORD GetBestInterface(DWORD destination, DWORD* index) {
  if (Faulted("GetBestInterface")) return GetLastError();
  if (index == nullptr) return ERROR_INVALID_PARAMETER;
  // Filled by BestRoute on success alone, so it must not be read before the error has been
  // checked.
  MIB_IPFORWARDROW route;
  const DWORD error = BestRoute(destination, &route);
  if (error == ERROR_SUCCESS) *index = route.dwForwardIfIndex;
  return error;
}
// The source address is not used; the choice rests on the destination and the prefix lengths.
DWORD GetBestRoute(DWORD destination, DWORD, MIB_IPFORWARDROW* route) {
  if (Faulted("GetBestRoute")) return GetLastError();
  if (route == nullptr) return ERROR_INVALID_PARAMETER;
  return BestRoute(destination, route);
}
int WSAEnumProtocolsW(int* protocols, WSAPROTOCOL_INFOW* buffer, DWORD* length) {
  if (Faulted("WSAEnumProtocolsW")) return SOCKET_ERROR;
  if (length == nullptr) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // Gathered in full first, because the size must be known before anything goes into the caller's
  // buffer.
  std::vector<WSAPROTOCOL_INFOW> found;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const auto file = world.files.find("protocols");
    if (file != world.files.end()) {
      for (const Section& section : file->second.sections) {
        WSAPROTOCOL_INFOW record{};
        uint32_t family = 2;
        uint32_t type = 0;
        uint32_t protocol = 0;
        uint32_t entryId = 0;
        std::u16string name;
        bool good = true;
        for (const Entry& entry : section.entries) {
          if (entry.key == "family") good = good && ParseNumber(entry.value, &family);
          if (entry.key == "type") good = good && ParseNumber(entry.value, &type);
          if (entry.key == "protocol") good = good && ParseNumber(entry.value, &protocol);
          if (entry.key == "entry") good = good && ParseNumber(entry.value, &entryId);
          if (entry.key == "name") good = good && Utf16FromWtf8(entry.value, &name);
        }
        // A null list asks for every protocol. Otherwise the list ends at a 0: {6, 17, 0} takes
        // those two numbers, and a list holding just the 0 takes none.
        bool wanted = protocols == nullptr;
        for (const int* p = protocols; p != nullptr && *p != 0; ++p) {
          wanted = wanted || static_cast<uint32_t>(*p) == protocol;
        }
        // A section with a number or name that does not read is left out, and the others are still
        // returned.
        if (!good || !wanted) continue;
        record.dwCatalogEntryId = entryId;
        // A chain length of 1 marks a base protocol in Winsock, one that is not layered over
        // others.
        record.ProtocolChain.ChainLen = 1;
        record.iVersion = 2;
        record.iAddressFamily = static_cast<int>(family);
        record.iMaxSockAddr = 16;
        record.iMinSockAddr = 16;
        record.iSocketType = static_cast<int>(type);
        record.iProtocol = static_cast<int>(protocol);
        // The record began as zeros, so a name cut to 255 units is followed by its terminator.
        name.resize(std::min<size_t>(name.size(), 255));
        std::memcpy(record.szProtocol, name.data(), name.size() * sizeof(char16_t));
        found.push_back(record);
      }
    }
  }
  const DWORD needed = static_cast<DWORD>(found.size() * sizeof(WSAPROTOCOL_INFOW));
  // With nothing found the need is 0, and even a null buffer passes, giving a count of 0.
  if (needed != 0 && (buffer == nullptr || *length < needed)) {
    *length = needed;
    SetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  // Skipped when nothing was found, as the buffer may then be null.
  if (!found.empty()) std::memcpy(buffer, found.data(), needed);
  return static_cast<int>(found.size());
}
int WSAGetLastError() {
  // Winsock errors share the thread's last error here, so a code set by WSAEnumProtocolsW is read
  // back through the same call.
  return static_cast<int>(GetLastError());
}

ULONG GetAdaptersInfo(IP_ADAPTER_INFO* list, ULONG* size) {
  if (Faulted("GetAdaptersInfo")) return GetLastError();
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = WorldAdapters();
  // Comes before the size check, so an empty list is told as no data and not as a size of 0.
  if (adapters.empty()) return ERROR_NO_DATA;
  const ULONG needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
  // This call reports a short buffer as ERROR_BUFFER_OVERFLOW, where GetIfTable uses
  // ERROR_INSUFFICIENT_BUFFER.
  if (list == nullptr || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(list, 0, needed);
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& adapter = adapters[i];
    IP_ADAPTER_INFO& record = list[i];
    // The links point into the caller's own buffer, so a copy of it would still lead back to the
    // original records.
    record.Next = i + 1 < adapters.size() ? &list[i + 1] : nullptr;
    record.ComboIndex = adapter.index;
    CopyCut(record.AdapterName, sizeof record.AdapterName, adapter.name);
    CopyCut(record.Description, sizeof record.Description, adapter.description);
    record.AddressLength = static_cast<UINT>(adapter.hardware.size());
    // Not bounded here; the limit is the eight bytes that ParseHardware lets through.
    std::copy(adapter.hardware.begin(), adapter.hardware.end(), record.Address);
    record.Index = adapter.index;
    record.Type = adapter.type;
    // 24 bits give 255.255.255.0. As in BestRoute, 0 bits are handled apart because of the shift.
    const uint32_t mask = adapter.bits == 0 ? 0 : ~uint32_t{0} << (32 - adapter.bits);
    PutDotted(record.IpAddressList.IpAddress, adapter.address);
    PutDotted(record.IpAddressList.IpMask, mask);
    PutDotted(record.GatewayList.IpAddress, adapter.gateway.value_or(0));
    // A gateway is a single host, hence the full mask; without one, address and mask both read
    // 0.0.0.0.
    PutDotted(record.GatewayList.IpMask, adapter.gateway ? ~uint32_t{0} : 0);
    PutDotted(record.DhcpServer.IpAddress, 0);
    PutDotted(record.DhcpServer.IpMask, 0);
    PutDotted(record.PrimaryWinsServer.IpAddress, 0);
    PutDotted(record.PrimaryWinsServer.IpMask, 0);
    PutDotted(record.SecondaryWinsServer.IpAddress, 0);
    PutDotted(record.SecondaryWinsServer.IpMask, 0);
  }
  return ERROR_SUCCESS;
}
