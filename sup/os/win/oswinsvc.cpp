// Windows layer: stopping and starting Windows services, with their dependents, their start
// types, and privileges of the process token. The waits poll the service's state on the
// kernel's clock.
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

// A poll of the service's state every 100 ms: a stop gives up at its 300th poll, a start at
// its 600th (299 and 599 waits).
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kStopPolls = 300;
constexpr uint32_t kStartPolls = 600;
constexpr uint32_t kNameBytes = 512;
constexpr uint32_t kConfigSlack = 256;

bool IsNtFamily() {
  return !oswin::UsesSingleByteCalls();
}

// Polls the service until it is in `wanted`, sending the control once at the first poll that
// finds it elsewhere. 0 also where it is still elsewhere at the last poll (the caller decides).
struct Transition {
  DWORD wanted;
  uint32_t polls;
  uint32_t failedDefault;
  bool (*send)(SC_HANDLE service);
};

uint32_t Drive(const Transition& transition, const char* machine, const char* name, uint32_t* sent,
               bool* reached) {
  if (sent != nullptr) *sent = 0;
  *reached = false;
  if (!IsNtFamily()) return SVC_NOT_HANDLED;
  const oswin::ServiceHandles open(machine, name, SERVICE_ALL_ACCESS);
  if (open.service() == nullptr) return SVC_NO_SERVICE;
  bool sentOnce = false;
  for (uint32_t poll = 1;; ++poll) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(open.service(), &status)) {
      *reached = true;  // nothing more to learn: the wait ends without an error
      return SVC_OK;
    }
    if (status.dwCurrentState == transition.wanted) {
      *reached = true;
      return SVC_OK;
    }
    if (poll >= transition.polls) return SVC_OK;
    if (!sentOnce) {
      if (!transition.send(open.service())) {
        return SvcExtMapOsError(GetLastError(), transition.failedDefault);
      }
      sentOnce = true;
      if (sent != nullptr) *sent = 1;
    }
    SUP_IGNORE_STATUS(SvcDelay(kPollMs));
  }
}

bool SendStop(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
}

bool SendStart(SC_HANDLE service) {
  return StartServiceW(service, 0, nullptr) != FALSE;
}

// Runs `drive` on each dependent of the buffer in its order, their results dropped, then on
// the service, whose result is returned; `sent` tells whether any control was sent.
using Driver = uint32_t (*)(const char* machine, const char* name, uint32_t* sent);
uint32_t EachThenService(Driver drive, const char* machine, const char* name, uint32_t count,
                         const void* dependents, uint32_t* sent) {
  const auto* records = static_cast<const ENUM_SERVICE_STATUSW*>(dependents);
  bool any = false;
  for (uint32_t i = 0; records != nullptr && i < count; ++i) {
    char dependent[kNameBytes];
    if (!oswin::NameFromWide(records[i].lpServiceName, dependent, sizeof dependent)) continue;
    uint32_t one = 0;
    SUP_IGNORE_STATUS(drive(machine, dependent, &one));
    any = any || one != 0;
  }
  uint32_t one = 0;
  const uint32_t status = drive(machine, name, &one);
  if (sent != nullptr) *sent = any || one != 0 ? 1 : 0;
  return status;
}

constexpr Transition kStop = {SERVICE_STOPPED, kStopPolls, SVC_SERVICE_STATE, SendStop};
constexpr Transition kStart = {SERVICE_RUNNING, kStartPolls, SVC_SERVICE_NOT_RUNNING, SendStart};

}  // namespace

uint32_t SvcExtStopWindowsService(const char* machine, const char* name, uint32_t* sent) {
  bool reached = false;
  return Drive(kStop, machine, name, sent, &reached);
}

uint32_t SvcExtStartWindowsService(const char* machine, const char* name, uint32_t* sent) {
  bool reached = false;
  const uint32_t status = Drive(kStart, machine, name, sent, &reached);
  return status == SVC_OK && !reached ? SVC_SERVICE_NOT_RUNNING : status;
}

uint32_t SvcExtStopWindowsServiceAndDep(const char* machine, const char* name, uint32_t* count,
                                        void* dependents, uint32_t* sent) {
  if (count != nullptr) *count = 0;
  if (sent != nullptr) *sent = 0;
  if (!IsNtFamily()) return SVC_NOT_HANDLED;
  if (dependents == nullptr) return SVC_BAD_ARGUMENT;
  DWORD listed = 0;
  {
    const oswin::ServiceHandles open(nullptr, name, SERVICE_ALL_ACCESS);
    if (open.service() == nullptr) return SVC_NO_SERVICE;
    DWORD needed = 0;
    if (!EnumDependentServicesW(open.service(), SERVICE_ACTIVE,
                                static_cast<ENUM_SERVICE_STATUSW*>(dependents),
                                SVC_DEPENDENTS_BYTES, &needed, &listed)) {
      // Nothing is stopped where the dependents are not known.
      return SvcExtMapOsError(GetLastError(), SVC_SERVICE_STATE);
    }
  }
  if (count != nullptr) *count = listed;
  return EachThenService(SvcExtStopWindowsService, machine, name, listed, dependents, sent);
}

uint32_t SvcExtStartWindowsServiceAndDep(const char* machine, const char* name, uint32_t count,
                                         const void* dependents, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (!IsNtFamily()) return SVC_NOT_HANDLED;
  SUP_IGNORE_STATUS(
      EachThenService(SvcExtStartWindowsService, machine, name, count, dependents, sent));
  return SVC_OK;
}

uint32_t SvcExtIsServiceRunning(uint32_t checkState, const char* name) {
  const oswin::ServiceHandles open(nullptr, name, SERVICE_QUERY_STATUS);
  if (open.service() == nullptr) return 0;
  if (checkState == 0) return 1;
  SERVICE_STATUS status{};
  return QueryServiceStatus(open.service(), &status) && status.dwCurrentState == SERVICE_RUNNING
             ? 1
             : 0;
}

uint32_t SvcExtGetServiceStartType(const char* name, uint32_t* startType) {
  if (startType == nullptr) return SVC_BAD_ARGUMENT;
  const oswin::ServiceHandles open(nullptr, name, SERVICE_QUERY_CONFIG);
  if (open.service() == nullptr) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  DWORD needed = 0;
  QueryServiceConfigW(open.service(), nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  }
  // Whole records, so that the configuration lies aligned.
  std::vector<QUERY_SERVICE_CONFIGW> config(
      (needed + kConfigSlack) / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  if (!QueryServiceConfigW(open.service(), config.data(),
                           static_cast<DWORD>(config.size() * sizeof(QUERY_SERVICE_CONFIGW)),
                           &needed)) {
    return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  }
  *startType = config.front().dwStartType;
  return SVC_OK;
}

uint32_t SvcExtSetServiceStartType(const char* name, uint32_t startType) {
  uint32_t current = 0;
  const uint32_t read = SvcExtGetServiceStartType(name, &current);
  if (read != SVC_OK) return read;
  if (current == startType) return SVC_OK;
  const oswin::ServiceHandles open(nullptr, name, SERVICE_CHANGE_CONFIG);
  if (open.service() == nullptr) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  SC_LOCK lock = LockServiceDatabase(open.manager());
  if (lock == nullptr) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  uint32_t status = SVC_OK;
  if (!ChangeServiceConfigW(open.service(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    status = SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  }
  UnlockServiceDatabase(lock);
  return status;
}

uint32_t SvcExtAdjustPrivilege(const char16_t* privilege, uint32_t attributes) {
  if (!IsNtFamily()) return SVC_OK;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    return SVC_WIN_PRIVILEGE;
  }
  TOKEN_PRIVILEGES change{1, {{{0, 0}, attributes}}};
  // ERROR_NOT_ALL_ASSIGNED comes with a call that succeeds: the privilege is not held.
  const bool adjusted = LookupPrivilegeValueW(nullptr, privilege, &change.Privileges[0].Luid) &&
                        AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr) &&
                        GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return adjusted ? static_cast<uint32_t>(SVC_OK) : static_cast<uint32_t>(SVC_WIN_PRIVILEGE);
}

uint32_t SvcExtShutdown(uint32_t flags) {
  SUP_IGNORE_STATUS(SvcExtAdjustPrivilege(u"SeShutdownPrivilege", SE_PRIVILEGE_ENABLED));
  SetLastError(ERROR_SUCCESS);
  ExitWindowsEx(flags, 0);
  return GetLastError() != ERROR_SUCCESS ? static_cast<uint32_t>(SVC_BAD_ARGUMENT)
                                         : static_cast<uint32_t>(SVC_OK);
}
