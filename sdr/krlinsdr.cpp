// The node's service process on Linux: starts the support kernel as the service, runs until
// SIGTERM or Ctrl-C reaches it through the kernel's shutdown event, then stops the kernel
// cleanly. The service is always the node's primary: when another process already holds the
// node's port it refuses to run rather than serve as a secondary.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

constexpr int kExitStartFailed = 1;
constexpr int kExitPrimaryActive = 2;

struct Service {
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
};

uint32_t WatchShutdown(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT* user) {
  if (eventId != SVC_EVENT_SYSTEM_SHUTDOWN) return SVC_NOT_HANDLED;
  auto* service = static_cast<Service*>(user->value.pointer);
  std::lock_guard<std::mutex> hold(service->mutex);
  service->shutdown = true;
  service->changed.notify_all();
  return SVC_NOT_HANDLED;
}

// The kernel's signal thread receives SIGTERM and turns it into the shutdown; Ctrl-C is
// passed on to it as SIGTERM, which is safe to send from a signal handler.
void ForwardInterrupt(int) {
  kill(getpid(), SIGTERM);
}

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = ForwardInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

int ReportStartFailure(uint32_t status) {
  if (status == SVC_PRIMARY_ACTIVE) {
    std::fprintf(stderr,
                 "krlinsdr: another process already serves this node as its primary; the "
                 "service does not run as a secondary (status %u)\n",
                 status);
    return kExitPrimaryActive;
  }
  std::fprintf(stderr, "krlinsdr: the kernel did not start (status %u)\n", status);
  return kExitStartFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Service service;
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &service;
  // Registered before the event manager runs, the handler takes the kernel's built-in slot.
  if (SvcAllocateEventHandler(WatchShutdown, "Sdr: Service shutdown", 0, &user, nullptr) !=
      SVC_OK) {
    return kExitStartFailed;
  }
  uint32_t status = SvcInitialize(SVC_START_SERVICE, static_cast<uint32_t>(argc), argv);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return ReportStartFailure(status);
  }
  CatchInterrupt();
  std::printf("krlinsdr: running\n");
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> hold(service.mutex);
    service.changed.wait(hold, [&service] { return service.shutdown; });
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_SERVICE));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  std::printf("krlinsdr: stopped\n");
  return 0;
}
