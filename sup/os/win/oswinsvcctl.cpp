// Windows layer: the kernel's service control over Windows' service control manager: whether a
// service is installed, its start and stop with their waits, its state and start type, and the
// end of the service program's own process. The waits poll every 250 ms on the kernel's clock.
#include <cstring>
#include <string>
#include <vector>

#include "oswin_int.h"
#include "sup/message.h"
#include "sup/osdwinproc.h"
#include "sup/program.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kNoManager = 106;
constexpr uint32_t kNoService = 108;
constexpr uint32_t kStopTimedOut = SVC_SERVICE_STATE;
constexpr uint32_t kNotStarted = SVC_SERVICE_NOT_RUNNING;
constexpr uint32_t kConfiguration = 113;
constexpr uint32_t kNotCreated = 107;
constexpr uint32_t kNotDeleted = 110;
// A creation the old service's pending deletion refuses is tried again every second, ten times
// at most.
constexpr uint32_t kCreateTries = 10;
constexpr uint32_t kCreateRetryMs = 1000;
constexpr uint32_t kCommandBytes = 4096;
constexpr char kEventSources[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr uint32_t kPollMs = 250;
// A wait without a bound reports every three minutes of the kernel's clock while it waits.
constexpr uint64_t kWaitReportMs = 180000;
// The highest Windows state the kernel's codes name (paused).
constexpr DWORD kHighestState = 7;
// The start types of the kernel's codes 1 to 3.
constexpr DWORD kStartTypes[] = {0x2, 0x3, SERVICE_DISABLED};  // automatic, on demand
constexpr uint32_t kConfigBytes = 8192;

// A service name that Windows would take for another: empty, or with a path separator. Checked
// before anything is opened or changed.
bool IsServiceName(const char* service) {
  return service != nullptr && service[0] != '\0' && std::strchr(service, '\\') == nullptr &&
         std::strchr(service, '/') == nullptr;
}

// Whether the manager and the service opened: 0, 106 or 108.
uint32_t Opened(const oswin::ServiceHandles& open) {
  if (open.manager() == nullptr) return kNoManager;
  return open.service() == nullptr ? kNoService : SVC_OK;
}

// Polls while the service `name` reports `pending`; false when the query fails. `polls` bounds
// the polls where it is not 0, `timedOut` then tells whether they ran out; without a bound the
// wait is traced every kWaitReportMs.
bool WaitWhile(SC_HANDLE service, const char* name, DWORD pending, uint32_t polls,
               SERVICE_STATUS* status, bool* timedOut) {
  *timedOut = false;
  uint64_t nextReport = PrvGetKernelMilliseconds() + kWaitReportMs;
  for (uint32_t poll = 0;; ++poll) {
    if (!QueryServiceStatus(service, status)) return false;
    if (status->dwCurrentState != pending) return true;
    if (polls != 0 && poll == polls) {
      *timedOut = true;
      return true;
    }
    if (polls == 0 && PrvGetKernelMilliseconds() >= nextReport) {
      Msg(TRACE_CRITICAL, "Osd: Still waiting for service %s to %s", name,
          pending == SERVICE_START_PENDING ? "start" : "stop");
      nextReport += kWaitReportMs;
    }
    SUP_IGNORE_STATUS(SvcDelay(kPollMs));
  }
}

// The services a new one depends on, by the Windows version, as a list ended by a second zero.
const char16_t* Dependencies() {
  switch (SvcGetOSVersion()) {
    case 0x500:
      return u"wmi\0winmgmt\0";
    case 0x501:
    case 0x502:
    case 0x600:
      return u"winmgmt\0";
    default:
      return nullptr;
  }
}

// The description through advapi32.dll's call, where that DLL has it.
void SetDescription(SC_HANDLE service, const char* description) {
  std::u16string text;
  SERVICE_DESCRIPTIONW info{nullptr};
  if (description != nullptr && oswin::WideFromUtf8(description, &text) == SVC_OK) {
    info.lpDescription = text.data();
  }
  oswin::WithSystemFunction<BOOL(SC_HANDLE, DWORD, LPVOID)>(
      u"advapi32.dll", "ChangeServiceConfig2W",
      [&](auto* change) { return change(service, SERVICE_CONFIG_DESCRIPTION, &info) != FALSE; });
}

}  // namespace

uint32_t OsdCreateService(const char* machine, const char* service, const char* displayName,
                          const char* description, const char* programPath) {
  // A quote in the path would end the quoted command early and make the rest its arguments.
  if (!IsServiceName(service) || programPath == nullptr ||
      std::strchr(programPath, '"') != nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  const std::string command = std::string("\"") + programPath + "\"";
  std::u16string wideCommand;
  std::u16string wideName;
  std::u16string wideDisplay;
  if (command.size() >= kCommandBytes || oswin::WideFromUtf8(command.c_str(), &wideCommand) ||
      oswin::WideFromUtf8(service, &wideName) ||
      oswin::WideFromUtf8(displayName != nullptr ? displayName : service, &wideDisplay)) {
    return SVC_BAD_ARGUMENT;
  }
  // A service of that name goes first.
  if (OsdIsServiceInstalled(machine, service) != 0) {
    SUP_IGNORE_STATUS(OsdDeleteService(machine, service));
  }
  const oswin::ServiceHandles open(machine, nullptr, 0);
  if (open.manager() == nullptr) return kNoManager;
  for (uint32_t attempt = 1; attempt <= kCreateTries; ++attempt) {
    SC_HANDLE created = CreateServiceW(
        open.manager(), wideName.c_str(), wideDisplay.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wideCommand.c_str(),
        nullptr, nullptr, Dependencies(), u"LocalSystem", nullptr);
    if (created != nullptr) {
      SetDescription(created, description);
      CloseServiceHandle(created);
      return SVC_OK;
    }
    if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE || attempt == kCreateTries) break;
    SUP_IGNORE_STATUS(SvcDelay(kCreateRetryMs));
  }
  return kNotCreated;
}

uint32_t OsdDeleteService(const char* machine, const char* service) {
  if (!IsServiceName(service)) return SVC_BAD_ARGUMENT;
  // The service's event source goes with it; a failure leaves it.
  SVC_HKEY sources = nullptr;
  if (SvcExtRegOpenKeyEx(0, machine, HKEY_LOCAL_MACHINE, kEventSources, 0, &sources) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtRegDeleteKey(0, sources, service));
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(0, sources));
  }
  const oswin::ServiceHandles open(machine, service, SERVICE_ALL_ACCESS);
  if (const uint32_t status = Opened(open)) return status;
  SERVICE_STATUS status{};
  if (ControlService(open.service(), SERVICE_CONTROL_STOP, &status)) {
    bool timedOut = false;
    WaitWhile(open.service(), service, SERVICE_STOP_PENDING, 0, &status, &timedOut);
  }
  return DeleteService(open.service()) ? SVC_OK : kNotDeleted;
}

uint32_t OsdIsServiceInstalled(const char* machine, const char* service) {
  if (!IsServiceName(service)) return 0;
  const oswin::ServiceHandles open(machine, service, SERVICE_QUERY_STATUS);
  return open.service() != nullptr ? 1 : 0;
}

uint32_t OsdStartService(const char* machine, const char* service) {
  if (!IsServiceName(service)) return SVC_BAD_ARGUMENT;
  const oswin::ServiceHandles open(machine, service, SERVICE_ALL_ACCESS);
  if (const uint32_t status = Opened(open)) return status;
  if (!StartServiceW(open.service(), 0, nullptr)) return kNotStarted;
  SERVICE_STATUS status{};
  bool timedOut = false;
  WaitWhile(open.service(), service, SERVICE_START_PENDING, 0, &status, &timedOut);
  return status.dwCurrentState == SERVICE_RUNNING ? SVC_OK : kNotStarted;
}

uint32_t OsdStopServiceEx(const char* machine, const char* service, uint32_t limitMs) {
  if (!IsServiceName(service)) return SVC_BAD_ARGUMENT;
  const oswin::ServiceHandles open(machine, service, SERVICE_ALL_ACCESS);
  if (const uint32_t status = Opened(open)) return status;
  SERVICE_STATUS status{};
  // A service that is not running needs no stop. Any other refusal (services that depend on it
  // still run, no right to stop it, a start under way) leaves it running: no success.
  if (!ControlService(open.service(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    return error == ERROR_SERVICE_NOT_ACTIVE ? uint32_t{SVC_OK}
                                             : SvcExtMapOsError(error, kStopTimedOut);
  }
  // The polls that cover the limit: rounded up to 250 ms, at least one.
  const uint32_t polls = limitMs == 0 ? 0 : (limitMs + kPollMs - 1) / kPollMs;
  bool timedOut = false;
  WaitWhile(open.service(), service, SERVICE_STOP_PENDING, polls, &status, &timedOut);
  return timedOut ? kStopTimedOut : SVC_OK;
}

uint32_t OsdStopService(const char* machine, const char* service) {
  return OsdStopServiceEx(machine, service, 0);
}

uint32_t OsdTerminateService(const char*) {
  // The service program's own process by its exact name, never one whose name begins alike.
  uint32_t id = 0;
  if (SvcExtFindProcessByName(SvcGetMessagePtr(MSG_PROGRAM_SERVICE_MANAGER), 0, &id) == 0) {
    return SVC_OK;
  }
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  TerminateProcess(process, 0);
  CloseHandle(process);
  return SVC_OK;
}

uint32_t OsdGetServiceStatus(const char* machine, const char* service, uint32_t* state) {
  if (state == nullptr || !IsServiceName(service)) return SVC_OK;
  const oswin::ServiceHandles open(machine, service, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  if (open.service() == nullptr || !QueryServiceStatus(open.service(), &status)) return SVC_OK;
  const DWORD current = status.dwCurrentState;
  *state = current >= SERVICE_STOPPED && current <= kHighestState ? current : SERVICE_STOPPED;
  return SVC_OK;
}

uint32_t OsdGetServiceStartType(const char* machine, const char* service, uint32_t* startType) {
  if (startType == nullptr) return SVC_BAD_ARGUMENT;
  *startType = 0;
  if (!IsServiceName(service)) return SVC_BAD_ARGUMENT;
  const oswin::ServiceHandles open(machine, service, SERVICE_QUERY_CONFIG);
  if (open.service() == nullptr) return SVC_OK;
  std::vector<DWORD> buffer(kConfigBytes / sizeof(DWORD));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  if (!QueryServiceConfigW(open.service(), config, kConfigBytes, &needed)) return kConfiguration;
  for (uint32_t code = 1; code <= 3; ++code) {
    if (config->dwStartType == kStartTypes[code - 1]) *startType = code;
  }
  return SVC_OK;
}

uint32_t OsdSetServiceStartType(const char* machine, const char* service, uint32_t startType) {
  if (!IsServiceName(service)) return SVC_BAD_ARGUMENT;
  const oswin::ServiceHandles open(machine, service, SERVICE_ALL_ACCESS);
  if (open.service() == nullptr) return SVC_OK;
  if (startType < 1 || startType > 3) return kConfiguration;
  if (!ChangeServiceConfigW(open.service(), SERVICE_NO_CHANGE, kStartTypes[startType - 1],
                            SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr)) {
    return kConfiguration;
  }
  return SVC_OK;
}
