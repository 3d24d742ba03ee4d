// Child program of the signal test: runs the kernel's managers beneath a fixture root and
// writes one line to standard output for each termination, suspension and shutdown event it
// sees, then stops the managers once termination and shutdown came.
//
// Usage: sup_signal_child <root prefix>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "event_int.h"
#include "kernel_int.h"
#include "osux_int.h"
#include "sup/event.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

constexpr auto kShutdownWait = std::chrono::seconds(60);

struct Child {
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
  bool termination = false;
};

void WriteLine(const char* line) {
  size_t length = std::strlen(line);
  while (length > 0) {
    ssize_t written = write(STDOUT_FILENO, line, length);
    if (written <= 0) return;
    line += written;
    length -= static_cast<size_t>(written);
  }
}

void ReportTrace(uint32_t /*traceClass*/, const char* line, void* /*context*/) {
  if (std::strcmp(line, "Sup: Got term sig") != 0) return;
  char text[64];
  std::snprintf(text, sizeof text, "trace %s\n", line);
  WriteLine(text);
}

uint32_t ReportEvent(uint32_t eventId, const SVC_VARIANT* /*arguments*/, SVC_VARIANT* user) {
  switch (eventId) {
    case SVC_EVENT_STOP_SIGNAL:
    case SVC_EVENT_CONTINUE_SIGNAL:
    case SVC_EVENT_TERMINATION:
    case SVC_EVENT_SYSTEM_SHUTDOWN:
      break;
    default:
      return SVC_NOT_HANDLED;
  }
  char text[32];
  std::snprintf(text, sizeof text, "event 0x%X\n", eventId);
  WriteLine(text);
  if (eventId == SVC_EVENT_SYSTEM_SHUTDOWN || eventId == SVC_EVENT_TERMINATION) {
    auto* child = static_cast<Child*>(user->value.pointer);
    std::lock_guard<std::mutex> hold(child->mutex);
    (eventId == SVC_EVENT_SYSTEM_SHUTDOWN ? child->shutdown : child->termination) = true;
    child->changed.notify_all();
  }
  return SVC_NOT_HANDLED;
}

// The environment manager blocks these in the product before any kernel thread starts.
void BlockAsynchronousSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : {SIGUSR1, SIGALRM, SIGTERM, SIGCONT, SIGTSTP, SIGIO}) {
    sigaddset(&set, signalNumber);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartKernel() {
  return OsdInitSemaphoreManager() == SVC_OK && OsdInitMemoryManager() == SVC_OK &&
         PrvInitMemoryManager() == SVC_OK && PrvInitHandleManager() == SVC_OK &&
         PrvInitSemaphoreManager() == SVC_OK && PrvInitThreadManager() == SVC_OK &&
         PrvInitEventManager() == SVC_OK;
}

void StopKernel() {
  PrvDeinitEventManager();
  PrvDeinitThreadManager();
  PrvDeinitSemaphoreManager();
  PrvDeinitHandleManager();
  PrvDeinitMemoryManager();
  OsdDeinitMemoryManager();
  OsdDeinitSemaphoreManager();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  BlockAsynchronousSignals();
  if (PrvSetOsRootPrefix(argv[1]) != SVC_OK) return 3;
  PrvSetTraceSink(ReportTrace, nullptr);
  if (!StartKernel()) return 4;
  Child child;
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &child;
  SVC_HANDLE handler = 0;
  if (SvcAllocateEventHandler(ReportEvent, "Test: Signal child", 0, &user, &handler) != SVC_OK) {
    return 5;
  }
  WriteLine("ready\n");
  bool shutdown;
  {
    std::unique_lock<std::mutex> hold(child.mutex);
    // The shutdown event is raised from inside the termination raise, which then goes on to
    // this program's handler: both are awaited before the handler goes.
    shutdown = child.changed.wait_for(hold, kShutdownWait,
                                      [&] { return child.shutdown && child.termination; });
  }
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  StopKernel();
  PrvSetTraceSink(nullptr, nullptr);
  WriteLine(shutdown ? "done\n" : "timeout\n");
  return shutdown ? 0 : 1;
}
