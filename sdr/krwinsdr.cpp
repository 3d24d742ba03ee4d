// The node's service process of the Windows build: the support kernel of libkrwinsup.so started
// as the node's service on the stand-in's world, run until SIGTERM or Ctrl-C reaches it through
// the kernel's shutdown event, then stopped cleanly. As on Linux the service is always the
// node's primary and refuses to run as a secondary; a start that fails is told in one line on
// standard error. The Windows service control manager's side of the service host is not here.

#include <cstdio>
#include <mutex>
#include <string>

#include "interrupt.h"
#include "launch.h"
#include "shutdown.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

constexpr char kName[] = "krwinsdr";
constexpr char kSynopsis[] = "[-KEY=VALUE | -SECTION.KEY=VALUE ...] | --help | --version";
constexpr char kHelp[] =
    "Runs the support kernel of the Windows build as the node's service process: it serves the\n"
    "node's port until SIGTERM or Ctrl-C, then stops cleanly.\n"
    "\n"
    "Options:\n" KR_PROGRAM_OPTIONS_HELP
    "The program runs from bin\\win of an install tree on a Windows volume:\n"
    "  bin\\win\\            krwinsdr, libkrwinsup.so\n"
    "  bin\\win\\resource\\   the message catalogs (krxxxsup.msg, krxxxerr.msg)\n"
    "  config\\krconfig.ini the system profile (port, bindTo)\n"
    "  log\\                the log files\n" KR_PROGRAM_EXIT_HELP;

void Say(const char* word) {
  std::printf("%s: %s\n", kName, word);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = program::AnswerOptions(argc, argv, kName, kSynopsis, kHelp);
  if (answered >= 0) return answered;
  service::Service service;
  if (service::WatchKernel(&service) != SVC_OK) {
    std::fprintf(stderr, "%s: the service's event handler could not be installed\n", kName);
    return program::kExitStartFailed;
  }
  const program::KernelArguments arguments(argc, argv);
  const uint32_t status = SvcInitialize(SVC_START_SERVICE, arguments.count(), arguments.vector());
  if (status != SVC_OK) {
    const std::string line = program::ServiceStartFailureLine(service.failure, kName, status);
    std::fprintf(stderr, "%s\n", line.c_str());
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return program::kExitStartFailed;
  }
  program::CatchInterrupt();
  Say("running");
  {
    // The shutdown event is the one way to stop: it comes from SIGTERM, Ctrl-C or the kernel.
    std::unique_lock<std::mutex> hold(service.mutex);
    service.changed.wait(hold, [&service] { return service.shutdown; });
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_SERVICE));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  Say("stopped");
  return program::kExitStopped;
}
