// The Windows layer's internals: text across the Windows boundary, and the module loading its
// functions share.
#pragma once

#include <string>
#include <vector>

#include "oswinacl.h"
#include "oswinkfile.h"
#include "sup/osdwin.h"
#include "sup/osdwindisk.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "winapi.h"

namespace oswin {

// A Windows display text into `buffer` of `size` bytes, whole characters only, terminated.
void Utf8FromWide(const WCHAR* text, char* buffer, uint32_t size);

// The same for single-byte text of the ANSI code page.
bool NameFromSingleByte(const char* text, char* buffer, uint32_t size);
// UTF-8 into the ANSI code page for an "A" call.
std::string SingleByteFromUtf8(const char* text);
// True when the calls take the single-byte ("A") forms: the Windows 95 family.
bool UsesSingleByteCalls();

// A name or text for a Windows call in the form the calls take: UTF-16 on the NT family, the
// ANSI code page on the Windows 95 family. Null stays null.
class CallText {
 public:
  bool Set(const char* text) {
    null_ = text == nullptr;
    if (null_) return true;
    if (single_) {
      ansi_ = SingleByteFromUtf8(text);
      return true;
    }
    return WideFromUtf8(text, &wide_) == SVC_OK;
  }
  bool single() const { return single_; }
  const WCHAR* W() const { return null_ ? nullptr : wide_.c_str(); }
  const char* A() const { return null_ ? nullptr : ansi_.c_str(); }

 private:
  bool single_ = UsesSingleByteCalls();
  bool null_ = true;
  std::u16string wide_;
  std::string ansi_;
};

// Creates the process of a command line (UTF-16, under 8,192 units, else 96) in the show state
// (0 hidden, 2 normal, 3 minimised, 4 maximised, else the program's default); the program is
// `application` where given, else the line's first word. A failure writes "Unable to run command"
// with `shown` and the last error as a CRITICAL line and gives that error mapped (default 122).
uint32_t StartProcess(const WCHAR* application, std::u16string* line, uint32_t show,
                      const char* shown, PROCESS_INFORMATION* started);
// Waits for a started process in 500 ms steps while the kernel clock's elapsed time is below the
// wait (without limit for SVC_SHELL_WAIT_FOREVER), asking the cancel after each step. Its exit
// code as the status, or stored with 0 where `returnCode` is given; a time-out or a cancel
// terminates it (171), a wait that fails terminates it and gives the mapped error (default 122),
// any other wait result 172. The handle stays the caller's.
uint32_t WaitForProcess(HANDLE process, uint32_t wait, SVC_SHELL_CANCEL_CALLBACK cancel,
                        SVC_VARIANT* data, uint32_t* returnCode);

// A COM interface pointer released once, when it goes.
template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  Interface** Out() { return &pointer_; }
  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

// What the environment manager's start found of the Windows that runs, beyond the kernel's OS
// identity; all zero until then and after its stop.
struct WindowsIdentity {
  uint32_t buildNumber;
  char edition[128];  // set on version 6 alone
  uint32_t windows95, windows98, windowsMe;
  uint32_t terminalServices, smallBusiness, backOffice, datacenter, enterprise;
  uint32_t serverProduct, domainController, workstationProduct;
  uint32_t businessManagement, businessMessaging, businessSecurity;
  uint32_t server;
};
const WindowsIdentity& Identity();

// A thread's stack size as the Windows layer asks for it: raised to 2,048, lowered to 65,536
// and rounded down to 16; and the kernel's priority as its nice value, as a Windows thread
// priority.
uint32_t ClampStack(uint32_t requested);
int ThreadPriority(int32_t nice);

// The service control manager of a machine (null or empty: this one) and one service on it
// (none for a null name), opened with `access`; both closed when this goes.
class ServiceHandles {
 public:
  ServiceHandles(const char* machine, const char* name, DWORD access) {
    std::u16string wideMachine;
    std::u16string wideName;
    if ((name != nullptr && oswin::WideFromUtf8(name, &wideName) != SVC_OK) ||
        (machine != nullptr && oswin::WideFromUtf8(machine, &wideMachine) != SVC_OK)) {
      return;
    }
    manager_ =
        OpenSCManagerW(machine != nullptr && *machine != '\0' ? wideMachine.c_str() : nullptr,
                       nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ != nullptr && name != nullptr) {
      service_ = OpenServiceW(manager_, wideName.c_str(), access);
    }
  }
  ServiceHandles(const ServiceHandles&) = delete;
  ServiceHandles& operator=(const ServiceHandles&) = delete;
  ~ServiceHandles() {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  SC_HANDLE manager() const { return manager_; }
  SC_HANDLE service() const { return service_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Calls `call` with a function of a DLL of the system directory, held while it runs; false when
// the DLL or the function is missing, else what the call answers.
template <typename Function, typename Call>
bool WithSystemFunction(const char16_t* library, const char* name, Call call) {
  WCHAR directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  const std::u16string path = std::u16string(directory, length) + u"\\" + library;
  const HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return false;
  const FARPROC address = GetProcAddress(module, name);
  const bool done = address != nullptr &&
                    call(reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(address)));
  FreeLibrary(module);
  return done;
}

// Trace classes of the Windows functions' lines.
enum : uint32_t { TRACE_VSS = 216 };

// Loads the DLL at `path` with LoadLibraryExW's `flags` (the NT family) or LoadLibraryA (the
// Windows 95 family), writing the failure line under `traceClass`; 0, 36 or 40.
uint32_t LoadModule(TRACE_MESSAGE traceClass, const char* path, DWORD flags, HMODULE* module);

// The DOS device path a raw open of a disk (partition 0) or partition defines: disk and
// partition apart, the process id and the process's count of such opens ("\\.\krRawPart1_11.
// <pid>.<n>"), so that none is another's on the machine; 0 or the expansion's status.
uint32_t RawDevicePath(uint32_t disk, uint32_t partition, std::string* path);

// Whether a drive layout's entry count (SVC_WIN_LAYOUT_* form) lies within its `size` bytes.
bool LayoutEntriesWithin(uint32_t form, const void* layout, uint32_t size);
// The extents of a volume-extents answer of `size` bytes into `extents` (at most `room` of
// them) and the volume's count into *total; false, nothing copied, where the count reaches past
// the answer.
bool CopyDiskExtents(const void* answer, uint32_t size, uint32_t room, SVC_WIN_DISK_EXTENT* extents,
                     uint32_t* total);

// A text of a storage device descriptor of `size` bytes at `offset` into `out`, blanks and tabs
// trimmed from both ends: false and an empty text for an offset of 0 (or all ones for the
// serial number), one past the answer or a text not terminated inside it.
bool DescriptorText(const void* answer, uint32_t size, uint32_t offset, bool serial,
                    uint32_t outSize, char* out);

// The functions of the system import table, in its row order.
enum SystemFunction : uint32_t {
  kFindFirstVolumeW,
  kFindNextVolumeW,
  kFindVolumeClose,
  kFindFirstVolumeMountPointW,
  kFindNextVolumeMountPointW,
  kFindVolumeMountPointClose,
  kGetVolumeNameForVolumeMountPointW,
  kGetVolumePathNameW,
  kSetVolumeMountPointW,
  kGetVolumePathNamesForVolumeNameW,
  kCreateSymbolicLinkW,
  kGetFinalPathNameByHandleW,
  kGetFileInformationByHandleEx,
  kNetShareAdd,
  kNetShareDel,
  kNetServerEnum,
  kNetApiBufferFree,
  kConvertSidToStringSidW,
  kRegSaveKeyExW,
  kWNetGetUniversalNameW,
  kSetupDiGetDriverInfoDetailW,
  kSetupDiGetDeviceInterfaceDetailW,
  kSetupDiEnumDeviceInterfaces,
  kSetupDiEnumDriverInfoW,
  kSetupDiBuildDriverInfoList,
  kSetupDiGetClassDevsW,
  kSetupDiDestroyDeviceInfoList,
  kSetupDiGetDeviceInstanceIdW,
  kSetupDiOpenDeviceInfoW,
  kSetupDiGetDeviceRegistryPropertyW,
  kSetupDiEnumDeviceInfo,
  kSetupDiOpenDevRegKey,
  kCM_Get_Parent,
  kCM_Get_Device_IDW,
  kCM_Get_DevNode_Registry_PropertyW,
  kGetIfTable,
  kGetBestInterface,
  kGetBestRoute,
  kGetAdaptersInfo,
  kSystemFunctionCount,
};
constexpr uint32_t kSystemImportRows = 46;

// Binds and unbinds the system import table (the environment manager's start and stop).
uint32_t BindSystemImports();
uint32_t UnbindSystemImports();
// The system table itself, for its tests.
SVC_IMPORT* SystemImportTable();
// The slot of a system function: its address, or null while it is not bound.
void* SystemSlot(SystemFunction function);

}  // namespace oswin
