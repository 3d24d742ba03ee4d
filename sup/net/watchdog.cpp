// The connection watchdog: once a period it looks at every client connection, so a quiet one
// is pinged before the server's inactivity limit drops it, and one whose ping fails is marked
// dead and its owners are told. The period runs on the kernel clock, as every timer does.
#include "conn_int.h"
#include "handle_int.h"
#include "msock_int.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/timer.h"

namespace {

constexpr char kWatchdogName[] = "Sup: Connection watchdog";
constexpr uint32_t kWatchdogPeriod = 60000;
// The idle count is kept in seconds: a run adds its period, and a count of five minutes or
// more gets a ping, so a quiet connection is pinged on the sixth run after its last traffic.
constexpr uint32_t kIdleStep = 60;
constexpr uint32_t kIdleLimit = 300;

// Written by the session manager's start and stop only.
constinit SVC_HANDLE g_watchdogTimer = 0;

uint32_t CheckConnection(uint32_t type, SVC_HANDLE handle) {
  bool lost = false;
  {
    PrvPinned<_tagSYSCON> connection(type, handle);
    if (connection.status() != SVC_OK) return SVC_OK;
    // Server-side and local connections are skipped by the check itself.
    lost = PrvWatchdogCheck(connection.get(), kIdleStep, kIdleLimit);
  }
  if (lost) PrvRaiseConnectionLost(handle);
  return SVC_OK;
}

uint32_t WatchdogTimer(uint32_t, SVC_VARIANT*) {
  PrvRunWatchdog();
  return SVC_OK;
}

}  // namespace

uint32_t PrvInitWatchdog(void) {
  return SvcAllocateTimerEx(WatchdogTimer, kWatchdogName, kWatchdogPeriod, 1, 0, nullptr,
                            &g_watchdogTimer);
}

uint32_t PrvDeinitWatchdog(void) {
  if (g_watchdogTimer == 0) return SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseTimer(g_watchdogTimer));
  g_watchdogTimer = 0;
  return SVC_OK;
}

void PrvRunWatchdog(void) {
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_CONNECTION, CheckConnection));
}
