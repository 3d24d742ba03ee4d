// The node's service process on Linux: starts the support kernel as the service, publishes its
// state in the service control block, runs until SIGTERM or Ctrl-C reaches it through the
// kernel's shutdown event or until a stop command arrives in the block, then stops the kernel
// cleanly. The service is always the node's primary: when another process already holds the
// node's port it refuses to run rather than serve as a secondary. A start that fails is told
// in one line on standard error, and in the system log when the init system runs the service.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "interrupt.h"
#include "launch.h"
#include "serviceroot.h"
#include "shutdown.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "sup/svcctl.h"

namespace {

using service::Service;

constexpr char kName[] = "krlinsdr";
constexpr char kSynopsis[] = "[-KEY=VALUE | -SECTION.KEY=VALUE ...] | --help | --version";
constexpr char kHelp[] =
    "Runs the support kernel as the node's service process: it serves the node's port until\n"
    "SIGTERM, Ctrl-C or a stop command of the service control, then stops cleanly.\n"
    "\n"
    "Options:\n" KR_PROGRAM_HELP_TAIL;
// A process whose parent is the init process was started by the service start or the init
// system, with nobody reading its standard error.
constexpr pid_t kInitProcess = 1;
// Another program's stop command is seen within this time.
constexpr auto kCommandPoll = std::chrono::milliseconds(500);

// Whether this process has a control block to report its states in.
bool g_published = false;

bool StopCommanded() {
  if (!g_published) return false;
  SERVICE_CONTROL_BLOCK block;
  return SvcExtGetServiceControl(&block) == SVC_OK && block.command == SERVICE_COMMAND_STOP;
}

// The block is shared memory without a notification, so it is read between waits for the
// shutdown event.
void WaitForStop(Service& service) {
  std::unique_lock<std::mutex> hold(service.mutex);
  while (!service.changed.wait_for(hold, kCommandPoll, [&service] { return service.shutdown; })) {
    hold.unlock();
    if (StopCommanded()) return;
    hold.lock();
  }
}

void Report(uint32_t stateCode) {
  if (!g_published) return;
  uint32_t status = SvcExtReportServiceStatus(stateCode);
  if (status != SVC_OK) {
    std::fprintf(stderr, "krlinsdr: state %u not reported (status %u)\n", stateCode, status);
  }
}

int ReportStartFailure(const Service& service, uint32_t status) {
  const std::string line = program::ServiceStartFailureLine(service.failure, kName, status);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (getppid() == kInitProcess) SUP_IGNORE_STATUS(SvcExtLogServiceText(kName, line.c_str()));
  return program::kExitStartFailed;
}
// Reports the end in the block and removes it; the event handler goes last.
int End(int exitCode) {
  Report(SERVICE_CODE_STOPPED);
  SUP_IGNORE_STATUS(SvcExtReleaseServiceControl());
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = program::AnswerOptions(argc, argv, kName, kSynopsis, kHelp);
  if (answered >= 0) return answered;
  if (!program::UseServiceRoot(kName)) return program::kExitStartFailed;
  Service service;
  if (service::WatchKernel(&service) != SVC_OK) return program::kExitStartFailed;
  // Without its block the service still runs and stops on SIGTERM; only the programs that
  // control it through the block cannot see or stop it.
  uint32_t status = SvcExtAllocateServiceControl();
  g_published = status == SVC_OK;
  if (!g_published) {
    std::fprintf(stderr, "krlinsdr: no service control block (status %u)\n", status);
  }
  Report(SERVICE_CODE_STARTING);
  const program::KernelArguments arguments(argc, argv);
  status = SvcInitialize(SVC_START_SERVICE, arguments.count(), arguments.vector());
  if (status != SVC_OK) return End(ReportStartFailure(service, status));
  program::CatchInterrupt();
  Report(SERVICE_CODE_RUNNING);
  std::printf("krlinsdr: running\n");
  std::fflush(stdout);
  WaitForStop(service);
  Report(SERVICE_CODE_STOPPING);
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_SERVICE));
  // The block is gone before the line that says so: whoever waits for the line may end this
  // process at once.
  const int exitCode = End(program::kExitStopped);
  std::printf("krlinsdr: stopped\n");
  std::fflush(stdout);
  return exitCode;
}
