// The functions the Windows build binds at run time, answering as a machine with no shares,
// servers, devices or network interfaces (the volumes are volume.cpp's): enumerations end at once
// and lookups find nothing, as on a machine without them. Every call is logged and takes its armed
// fault first.
#include "w32sim/system.h"

#include <cstring>

#include "w32sim/osinfo.h"
#include "w32sim/service.h"
#include "w32sim/native.h"
#include "w32sim/process.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// The call's armed fault as its last error; true when there was one.
bool Faulted(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const DWORD error = EnterCall(call);
  if (error == ERROR_SUCCESS) return false;
  SetLastError(error);
  return true;
}

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool IsDeviceSet(HDEVINFO set) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  for (const auto& known : CurrentWorld().deviceSets) {
    if (known.get() == set) return true;
  }
  return false;
}

// An enumeration over a device set: no more items in a valid one.
BOOL EnumerateNothing(HDEVINFO set) {
  return FailWith(IsDeviceSet(set) ? ERROR_NO_MORE_ITEMS : ERROR_INVALID_HANDLE);
}

// A call about one device of a set: the set has none.
BOOL NoSuchDevice(HDEVINFO set) {
  return FailWith(IsDeviceSet(set) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
}

// An exported function as GetProcAddress hands it out; the caller casts it back to its type.
template <typename Function>
FARPROC AsProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

namespace w32sim {

FARPROC CarriedFunction(std::string_view name) {
  struct Export {
    std::string_view name;
    FARPROC address;
  };
#define W32SIM_EXPORT(function) \
  { #function, AsProc(&function) }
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
      W32SIM_EXPORT(GetVolumePathNamesForVolumeNameW),
      W32SIM_EXPORT(CreateSymbolicLinkW),
      W32SIM_EXPORT(GetFinalPathNameByHandleW),
      W32SIM_EXPORT(GetFileInformationByHandleEx),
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
      W32SIM_EXPORT(NtCreateKey),
      W32SIM_EXPORT(NtSetValueKey),
      W32SIM_EXPORT(NtDeleteKey),
      W32SIM_EXPORT(NtClose),
      W32SIM_EXPORT(RtlInitUnicodeString),
      W32SIM_EXPORT(EnumProcesses),
      W32SIM_EXPORT(EnumProcessModules),
      W32SIM_EXPORT(GetModuleBaseNameW),
  };
#undef W32SIM_EXPORT
  for (const Export& entry : carried) {
    if (entry.name == name) return entry.address;
  }
  return nullptr;
}

}  // namespace w32sim

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  std::u16string path;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetSystemDirectoryW")) {
      SetLastError(error);
      return 0;
    }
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

BOOLEAN CreateSymbolicLinkW(LPCWSTR, LPCWSTR, DWORD) {
  return Faulted("CreateSymbolicLinkW") ? 0 : static_cast<BOOLEAN>(FailWith(ERROR_PATH_NOT_FOUND));
}

BOOL ConvertSidToStringSidW(PSID, LPWSTR*) {
  return Faulted("ConvertSidToStringSidW") ? FALSE : FailWith(ERROR_INVALID_SID);
}
DWORD WNetGetUniversalNameW(LPCWSTR, DWORD, LPVOID, DWORD*) {
  return Faulted("WNetGetUniversalNameW") ? GetLastError() : ERROR_NOT_CONNECTED;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA*, SP_DRVINFO_DATA_W*,
                                 SP_DRVINFO_DETAIL_DATA_W*, DWORD, DWORD*) {
  return Faulted("SetupDiGetDriverInfoDetailW") ? FALSE : NoSuchDevice(set);
}
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA*,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W*, DWORD, DWORD*,
                                      SP_DEVINFO_DATA*) {
  return Faulted("SetupDiGetDeviceInterfaceDetailW") ? FALSE : NoSuchDevice(set);
}
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA*, const GUID*, DWORD,
                                 SP_DEVICE_INTERFACE_DATA*) {
  return Faulted("SetupDiEnumDeviceInterfaces") ? FALSE : EnumerateNothing(set);
}
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA*, DWORD, DWORD, SP_DRVINFO_DATA_W*) {
  return Faulted("SetupDiEnumDriverInfoW") ? FALSE : EnumerateNothing(set);
}
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA*, DWORD) {
  return Faulted("SetupDiBuildDriverInfoList") ? FALSE : NoSuchDevice(set);
}
HDEVINFO SetupDiGetClassDevsW(const GUID*, LPCWSTR, HWND, DWORD) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("SetupDiGetClassDevsW")) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto& sets = CurrentWorld().deviceSets;
  sets.push_back(std::make_unique<char>());
  return sets.back().get();
}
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
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA*, LPWSTR, DWORD, DWORD*) {
  return Faulted("SetupDiGetDeviceInstanceIdW") ? FALSE : NoSuchDevice(set);
}
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR, HWND, DWORD, SP_DEVINFO_DATA*) {
  if (Faulted("SetupDiOpenDeviceInfoW")) return FALSE;
  return FailWith(IsDeviceSet(set) ? ERROR_NO_SUCH_DEVINST : ERROR_INVALID_HANDLE);
}
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA*, DWORD, DWORD*, BYTE*, DWORD,
                                       DWORD*) {
  return Faulted("SetupDiGetDeviceRegistryPropertyW") ? FALSE : NoSuchDevice(set);
}
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD, SP_DEVINFO_DATA*) {
  return Faulted("SetupDiEnumDeviceInfo") ? FALSE : EnumerateNothing(set);
}
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA*, DWORD, DWORD, DWORD, REGSAM) {
  if (!Faulted("SetupDiOpenDevRegKey")) NoSuchDevice(set);
  return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
}

CONFIGRET CM_Get_Parent(DEVINST*, DEVINST, ULONG) {
  return Faulted("CM_Get_Parent") ? GetLastError() : CR_NO_SUCH_DEVNODE;
}
CONFIGRET CM_Get_Device_IDW(DEVINST, LPWSTR, ULONG, ULONG) {
  return Faulted("CM_Get_Device_IDW") ? GetLastError() : CR_NO_SUCH_DEVNODE;
}
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST, ULONG, ULONG*, LPVOID, ULONG*, ULONG) {
  return Faulted("CM_Get_DevNode_Registry_PropertyW") ? GetLastError() : CR_NO_SUCH_DEVNODE;
}

DWORD GetIfTable(MIB_IFTABLE* table, ULONG* size, BOOL) {
  if (Faulted("GetIfTable")) return GetLastError();
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // The table is its entry count and no rows.
  constexpr ULONG kEmptyTable = sizeof(DWORD);
  if (table == nullptr || *size < kEmptyTable) {
    *size = kEmptyTable;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  const DWORD none = 0;
  std::memcpy(table, &none, sizeof none);
  return ERROR_SUCCESS;
}
DWORD GetBestInterface(DWORD, DWORD*) {
  return Faulted("GetBestInterface") ? GetLastError() : ERROR_NETWORK_UNREACHABLE;
}
DWORD GetBestRoute(DWORD, DWORD, MIB_IPFORWARDROW*) {
  return Faulted("GetBestRoute") ? GetLastError() : ERROR_NETWORK_UNREACHABLE;
}
ULONG GetAdaptersInfo(IP_ADAPTER_INFO*, ULONG*) {
  return Faulted("GetAdaptersInfo") ? GetLastError() : ERROR_NO_DATA;
}
