// The service status record of the Windows build: the host stores its status handle in the
// kernel's global record, and every report goes through it to the service control manager.
#include <cstring>
#include <mutex>

#include "global_int.h"
#include "sup/osdwinsvc.h"
#include "sup/status.h"
#include "winapi.h"

namespace {

static_assert(sizeof(SERVICE_STATUS) == sizeof(_tagSVCGLOBALDATA::serviceStatus));

// Guards the global record's status fields and the check-point counter.
std::mutex g_statusLock;
uint32_t g_checkPoint = 1;  // guarded by g_statusLock

}  // namespace

void SvcExtSetServiceStatusHandle(void* handle, uint32_t serviceType) {
  _tagSVCGLOBALDATA* global = SvcGetGlobalDataEx();
  const std::lock_guard<std::mutex> lock(g_statusLock);
  global->serviceStatusHandle = handle;
  global->serviceStatus[0] = serviceType;
  global->serviceStatus[4] = 0;
}

uint32_t SvcExtReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  _tagSVCGLOBALDATA* global = SvcGetGlobalDataEx();
  const std::lock_guard<std::mutex> lock(g_statusLock);
  if (global->serviceStatusHandle == nullptr) return SVC_OK;
  SERVICE_STATUS status{};
  std::memcpy(&status, global->serviceStatus, sizeof status);
  status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwCurrentState = state;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = waitHint;
  status.dwCheckPoint =
      state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_checkPoint++;
  std::memcpy(global->serviceStatus, &status, sizeof status);
  // A report the manager refuses changes nothing the caller could act on.
  (void)SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(global->serviceStatusHandle),
                         &status);
  return SVC_OK;
}
