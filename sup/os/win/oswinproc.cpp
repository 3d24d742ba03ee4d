// Windows layer: a process found by its program's module name, through the process-status
// functions of "psapi.dll", whether another copy of a program runs, a process ended, and the
// user a process runs as.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/environment.h"
#include "sup/memory.h"
#include "sup/osdwinproc.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kWindows2000 = 0x500;
constexpr uint32_t kIdBufferBytes = 64 * 1024;
constexpr DWORD kNameUnits = 260;
constexpr char kIdsTag[] = "Sup: Enum Processes";
constexpr char16_t kLibrary[] = u"psapi.dll";
constexpr char kExecutableSuffix[] = ".exe";
constexpr char16_t kDebugPrivilege[] = u"SeDebugPrivilege";
constexpr char kTokenTag[] = "Sup: Security token buffer";
constexpr char kSidTextTag[] = "Sup: Security sid string";
constexpr uint32_t kSidTextLimit = 256;
// A wait for a terminated process reports every three minutes while it waits.
constexpr DWORD kEndReportMs = 180000;

using EnumProcessesCall = BOOL (*)(DWORD*, DWORD, DWORD*);
using EnumProcessModulesCall = BOOL (*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleBaseNameCall = DWORD (*)(HANDLE, HMODULE, LPWSTR, DWORD);

std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The library and the three functions, released when this goes.
class ProcessStatus {
 public:
  ProcessStatus() {
    WCHAR directory[1024];
    const UINT length = GetSystemDirectoryW(directory, sizeof directory / sizeof directory[0]);
    if (length == 0 || length >= sizeof directory / sizeof directory[0]) return;
    const std::u16string path = std::u16string(directory, length) + u"\\" + kLibrary;
    module_ = LoadLibraryW(path.c_str());
    if (module_ == nullptr) return;
    enumerate_ = Function<EnumProcessesCall>("EnumProcesses");
    modules_ = Function<EnumProcessModulesCall>("EnumProcessModules");
    baseName_ = Function<GetModuleBaseNameCall>("GetModuleBaseNameW");
  }
  ProcessStatus(ProcessStatus const&) = delete;
  ProcessStatus& operator=(ProcessStatus const&) = delete;
  ~ProcessStatus() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool Bound() const {
    return enumerate_ != nullptr && modules_ != nullptr && baseName_ != nullptr;
  }

  // The base name of the first module of a process, folded; empty where it cannot be read.
  std::string ModuleName(DWORD id) const {
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (process == nullptr) return {};
    HMODULE first = nullptr;
    DWORD needed = 0;
    WCHAR name[kNameUnits] = {};
    const bool read = modules_(process, &first, sizeof first, &needed) && needed >= sizeof first &&
                      baseName_(process, first, name, kNameUnits) > 0;
    CloseHandle(process);
    char text[kNameUnits * 3];
    return read && oswin::NameFromWide(name, text, sizeof text) ? Folded(text) : std::string();
  }

  EnumProcessesCall enumerate_ = nullptr;

 private:
  template <typename Call>
  Call Function(char const* name) const {
    return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
  EnumProcessModulesCall modules_ = nullptr;
  GetModuleBaseNameCall baseName_ = nullptr;
};

}  // namespace

uint32_t SvcExtFindProcessByName(const char* name, uint32_t session, uint32_t* processId) {
  if (name == nullptr || *name == '\0' || SvcGetOSVersion() < kWindows2000) return 0;
  const ProcessStatus status;
  if (!status.Bound()) return 0;
  void* buffer = nullptr;
  if (SvcAllocateMemory(kIdBufferBytes, 0, kIdsTag, &buffer) != SVC_OK) return 0;
  DWORD listed = 0;
  auto* ids = static_cast<DWORD*>(buffer);
  if (!status.enumerate_(ids, kIdBufferBytes, &listed)) listed = 0;
  const std::string wanted = Folded(name);
  const std::string withSuffix = wanted + kExecutableSuffix;
  const DWORD self = GetCurrentProcessId();
  uint32_t found = 0;
  for (DWORD i = 0; i < listed / sizeof(DWORD) && i < kIdBufferBytes / sizeof(DWORD); ++i) {
    if (ids[i] == self) continue;
    const std::string module = status.ModuleName(ids[i]);
    if (module.empty() || (module != wanted && module != withSuffix)) continue;
    DWORD its = 0;
    if (session != 0 && !ProcessIdToSessionId(ids[i], &its)) break;
    if (session != 0 && its != session) continue;
    if (processId != nullptr) *processId = ids[i];
    found = 1;
    break;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return found;
}

uint32_t OsdIsInstanceRunning(const char* name, uint32_t sameSession) {
  DWORD session = 0;  // every session
  if (sameSession != 0 && !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
  return SvcExtFindProcessByName(name, session, nullptr) != 0 ? 1 : 0;
}

namespace {

// Gives the process the wait time to end, terminates it if it is still running and waits on its
// own handle until it has ended. A process that is gone before it could be opened counts as
// ended.
uint32_t EndProcess(DWORD id, uint32_t timeoutMs) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_PARAMETER
               ? SVC_OK
               : SvcExtMapOsError(static_cast<int32_t>(error), SVC_OS_ERROR);
  }
  uint32_t status = SVC_OK;
  if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
    if (!TerminateProcess(process, 1)) {
      status = SvcExtMapOsError(static_cast<int32_t>(GetLastError()), SVC_OS_ERROR);
    } else {
      DWORD result = WAIT_TIMEOUT;
      while ((result = WaitForSingleObject(process, kEndReportMs)) == WAIT_TIMEOUT) {
        Msg(TRACE_CRITICAL, "Osd: Still waiting for process %lu to end",
            static_cast<unsigned long>(id));
      }
      if (result != WAIT_OBJECT_0) {
        status = SvcExtMapOsError(static_cast<int32_t>(GetLastError()), SVC_OS_ERROR);
      }
    }
  }
  CloseHandle(process);
  return status;
}

}  // namespace

uint32_t OsdForceCloseOfInstance(const char* name, uint32_t timeoutMs) {
  // Each process is ended once, by its id: one still listed after its end stops the loop rather
  // than being ended again, and no other process that takes a freed id later is touched.
  std::vector<uint32_t> ended;
  for (;;) {
    uint32_t id = 0;
    if (SvcExtFindProcessByName(name, 0, &id) == 0) return SVC_OK;
    if (std::find(ended.begin(), ended.end(), id) != ended.end()) return SVC_OS_ERROR;
    ended.push_back(id);
    const uint32_t status = EndProcess(id, timeoutMs);
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(SvcPollingDispatch());
  }
}

namespace {

uint32_t MappedLastError() {
  return SvcExtMapOsError(static_cast<int32_t>(GetLastError()), SVC_OS_ERROR);
}

// Asks each top-level window of the process (the parameter) to close.
BOOL PostCloseToWindow(HWND window, LPARAM processId) {
  DWORD owner = 0;
  if (GetWindowThreadProcessId(window, &owner) != 0 && owner == static_cast<DWORD>(processId)) {
    (void)PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

// The user SID of a token read into tracked memory, converted to its text.
uint32_t TokenUserText(HANDLE token, uint32_t size, char* sid) {
  const auto convert = reinterpret_cast<decltype(&ConvertSidToStringSidW)>(
      oswin::SystemSlot(oswin::kConvertSidToStringSidW));
  if (convert == nullptr) return SVC_NOT_SUPPORTED;
  DWORD needed = 0;
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return MappedLastError();
  }
  void* buffer = nullptr;
  uint32_t status = SvcAllocateMemory(needed, 0, kTokenTag, &buffer);
  if (status != SVC_OK) return status;
  LPWSTR text = nullptr;
  if (!GetTokenInformation(token, TokenUser, buffer, needed, &needed) ||
      !convert(static_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    status = MappedLastError();
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  if (status != SVC_OK) return status;
  // The longest SID text is well under kSidTextLimit bytes; the work buffer need not grow with
  // a larger output.
  const uint32_t workBytes = 2 * std::min(size, kSidTextLimit);
  void* work = nullptr;
  status = SvcAllocateMemory(workBytes, 0, kSidTextTag, &work);
  if (status == SVC_OK) {
    // A SID cut short would name another user: it is given whole or not at all.
    auto* utf8 = static_cast<char*>(work);
    if (!oswin::NameFromWide(text, utf8, workBytes) || std::strlen(utf8) >= size) {
      status = SVC_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(sid, utf8, std::strlen(utf8) + 1);
    }
    SUP_IGNORE_STATUS(SvcReleaseMemory(work));
  }
  LocalFree(text);
  return status;
}

}  // namespace

uint32_t SvcExtTerminateProcess(uint32_t processId, uint32_t timeoutMs) {
  uint32_t result = SvcExtAdjustPrivilege(kDebugPrivilege, SE_PRIVILEGE_ENABLED);
  if (result != SVC_OK) {
    Msg(TRACE_CRITICAL, "Sup: Failed to adjust token rights to include SeDebugPrivilege %lu",
        static_cast<unsigned long>(result));
  }
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
  const DWORD openError = GetLastError();
  // The privilege lets any process be opened, so it stays on no longer than the open needs.
  if (result == SVC_OK) SUP_IGNORE_STATUS(SvcExtAdjustPrivilege(kDebugPrivilege, 0));
  if (process == nullptr) {
    Msg(TRACE_CRITICAL, "Sup: Failed to open process with SYNC/PROCESS_TERMINATE rights %lu",
        static_cast<unsigned long>(openError));
    return SvcExtMapOsError(static_cast<int32_t>(openError), SVC_OS_ERROR);
  }
  (void)EnumWindows(PostCloseToWindow, static_cast<LPARAM>(processId));
  if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0 && !TerminateProcess(process, 0)) {
    result = MappedLastError();
  }
  CloseHandle(process);
  return result;
}

uint32_t SvcExtGetProcessUserSID(void* process, uint32_t size, char* sid) {
  if (sid == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return MappedLastError();
  const uint32_t status = TokenUserText(token, size, sid);
  CloseHandle(token);
  return status;
}

uint32_t SvcExtGetCurrentProcessUserSID(uint32_t size, char* sid) {
  const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  if (process == nullptr) return MappedLastError();
  const uint32_t status = SvcExtGetProcessUserSID(process, size, sid);
  CloseHandle(process);
  return status;
}
