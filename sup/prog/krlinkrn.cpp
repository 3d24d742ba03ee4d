// Kernel console: starts the support kernel as a console program, shows its start-up
// progress and the product's identity, runs until Ctrl-C or SIGTERM reaches it through the
// kernel's shutdown event (or the wait runs out), then stops the kernel cleanly.
//
// Usage: krlinkrn [-wait=SECONDS] [-KEY=VALUE ...] | --help | --version (see kHelp).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "interrupt.h"
#include "launch.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/status.h"

namespace {

constexpr char kName[] = "krlinkrn";
constexpr char kSynopsis[] =
    "[-wait=SECONDS] [-KEY=VALUE | -SECTION.KEY=VALUE ...] | --help | --version";
constexpr char kHelp[] =
    "Starts the support kernel as a console program, shows its start-up progress and the\n"
    "product identity, runs until Ctrl-C or SIGTERM or until the wait ends, then stops it.\n"
    "\n"
    "Options:\n"
    "  -wait=SECONDS                   stop after this many seconds (default "
    "60)\n" KR_PROGRAM_HELP_TAIL;
constexpr char kWaitKey[] = "-wait=";
constexpr long kDefaultWaitSeconds = 60;
constexpr char kIdentityText[] = "$product$ $verinfo$ (build $buildnumber$), $mfg$";
constexpr uint32_t kIdentityBytes = 512;

struct Console {
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
  // Written by the start-up's thread only, before SvcInitialize returns.
  program::StartFailure failure;
};

uint32_t ShowEvents(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  auto* console = static_cast<Console*>(user->value.pointer);
  if (eventId == SVC_EVENT_PROGRESS && arguments != nullptr) {
    std::printf("%s\n", arguments[0].value.text);
    std::fflush(stdout);
  } else if (eventId == SVC_EVENT_MANAGER_FAILED && arguments != nullptr) {
    console->failure.Note(arguments[0].value.u32);
  } else if (eventId == SVC_EVENT_SYSTEM_SHUTDOWN) {
    std::lock_guard<std::mutex> hold(console->mutex);
    console->shutdown = true;
    console->changed.notify_all();
  }
  return SVC_NOT_HANDLED;
}

long WaitSeconds(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    if (std::strncmp(argv[index], kWaitKey, sizeof kWaitKey - 1) == 0) {
      long seconds = std::strtol(argv[index] + sizeof kWaitKey - 1, nullptr, 10);
      return seconds > 0 ? seconds : kDefaultWaitSeconds;
    }
  }
  return kDefaultWaitSeconds;
}

void ShowIdentity() {
  char identity[kIdentityBytes];
  std::snprintf(identity, sizeof identity, "%s", kIdentityText);
  if (SvcExpandString(sizeof identity, identity) == SVC_OK) std::printf("%s\n", identity);
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = program::AnswerOptions(argc, argv, kName, kSynopsis, kHelp);
  if (answered >= 0) return answered;
  Console console;
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &console;
  // Registered before the event manager runs, the handler takes the kernel's built-in slot
  // and sees the progress of start and stop as well.
  if (SvcAllocateEventHandler(ShowEvents, "Krn: Console events", 0, &user, nullptr) != SVC_OK) {
    return program::kExitStartFailed;
  }
  const program::KernelArguments arguments(argc, argv);
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, arguments.count(), arguments.vector());
  if (status != SVC_OK) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", console.failure.Line(kName, status).c_str());
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return program::kExitStartFailed;
  }
  ShowIdentity();
  program::CatchInterrupt();
  const long seconds = WaitSeconds(argc, argv);
  std::printf("Running; Ctrl-C or SIGTERM stops (at most %ld s)\n", seconds);
  std::fflush(stdout);
  bool stopped = false;
  {
    std::unique_lock<std::mutex> hold(console.mutex);
    stopped = console.changed.wait_for(hold, std::chrono::seconds(seconds),
                                       [&console] { return console.shutdown; });
  }
  std::puts(stopped ? "Shutdown requested" : "Wait ended");
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  std::puts("Stopped");
  return program::kExitStopped;
}
