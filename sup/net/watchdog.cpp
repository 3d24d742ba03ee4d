// The connection watchdog: once a period it looks at every client connection, so a quiet one
// is pinged before the server's inactivity limit drops it, and one whose ping fails is marked
// dead and its owners are told. The period runs on the kernel clock, as every timer does.
//
// The run itself only reads and counts: a ping is sent under the connection's state lock and
// may wait up to "timeoutConnect" on a peer that does not read, so each one is a work item of
// its own, and the timer thread, which serves every timer of the process, never waits on a
// connection. A connection has at most one such ping queued or running.
#include <utility>

#include "conn_int.h"
#include "handle_int.h"
#include "msock_int.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/timer.h"
#include "sup/work.h"

namespace {

constexpr char kWatchdogName[] = "Sup: Connection watchdog";
constexpr char kPingWork[] = "Ses: Connection watchdog ping";
constexpr uint32_t kWatchdogPeriod = 60000;
// The idle count is kept in seconds: a run adds its period, and a count of five minutes or
// more gets a ping, so a quiet connection is pinged on the sixth run after its last traffic.
constexpr uint32_t kIdleStep = 60;
constexpr uint32_t kIdleLimit = 300;

// Written by the session manager's start and stop only.
constinit SVC_HANDLE g_watchdogTimer = 0;

using Pinned = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

// The work item owns the pin the run handed it.
uint32_t PingWork(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* connection = static_cast<_tagSYSCON*>(arguments[0].value.pointer);
  SVC_HANDLE handle = connection->self;
  bool lost = false;
  {
    Pinned pinned = Pinned::Adopt(handle, connection);
    lost = PrvWatchdogPing(connection);
    connection->pingQueued.store(0);
  }
  if (lost) PrvRaiseConnectionLost(handle);
  return SVC_OK;
}

void QueuePing(Pinned pinned) {
  if (pinned->pingQueued.exchange(1) != 0) return;
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = pinned.get();
  if (SvcSubmitWork(PingWork, kPingWork, 0, 1, &argument, nullptr) == SVC_OK) {
    pinned.release();  // the work item's now
    return;
  }
  // The next run tries again.
  pinned->pingQueued.store(0);
}

uint32_t CheckConnection(uint32_t, SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return SVC_OK;
  uint32_t flags = connection->flags.load();
  const uint32_t skipped = SVC_CONNECTION_SERVER_SIDE | SVC_CONNECTION_LOCAL |
                           SVC_CONNECTION_MARKED_DEAD | SVC_CONNECTION_IN_FLIGHT;
  if ((flags & skipped) != 0) return SVC_OK;
  if (connection->idleCount.load() < kIdleLimit) {
    connection->idleCount.fetch_add(kIdleStep);
    return SVC_OK;
  }
  QueuePing(std::move(connection));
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
