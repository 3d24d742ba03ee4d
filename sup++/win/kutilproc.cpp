// The Windows build's start and wait of a shell command: the Windows layer starts the program and
// keeps its process handle, and the wait is on that handle in the layer's steps, the stop and the
// "still running" line looked at between them. The Linux form reaps the child by its id, which
// here is the Windows layer's to reap: taken by whichever came first, the command's end would be
// lost.
#include <poll.h>

#include <chrono>

#include "kutil_int.h"
#include "shell_int.h"
#include "sup++/kerror.h"
#include "sup/fault.h"
#include "sup/shell.h"
#include "sup/status.h"

namespace KB::KUtil {

namespace {

constexpr char kFunction[] = "ExecuteShellCommand";
constexpr uint64_t kReportPeriodMs = 180000;

using Clock = std::chrono::steady_clock;

struct Watch {
  KString const* command;
  int stopHandle;
  Clock::time_point start;
  Clock::duration period;
  Clock::time_point nextReport;
};

// Between the wait's steps: nonzero (the process ended, 171) once the stop is readable.
uint32_t Look(SVC_VARIANT* data) {
  auto* watch = static_cast<Watch*>(data->value.pointer);
  if (watch->stopHandle >= 0) {
    pollfd entry{watch->stopHandle, POLLIN, 0};
    if (poll(&entry, 1, 0) > 0) return 1;
  }
  Clock::time_point const now = Clock::now();
  if (now >= watch->nextReport) {
    detail::LogStillRunning(*watch->command, now - watch->start);
    watch->nextReport += watch->period;
  }
  return 0;
}

}  // namespace

unsigned int detail::RunCommandProcess(char const* const* argv, bool detach, unsigned int wait,
                                       KString const& command, int stopHandle) {
  uint32_t id = 0;
  uint32_t status = OsdStartProcess(argv, &id);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, kFunction);
  uint32_t code = 0;
  if (detach) {
    status = LclWaitForProcess(id, SVC_SHELL_WAIT_FOREVER, nullptr, nullptr, &code);
    if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, kFunction);
    return 0;
  }
  Watch watch{&command, stopHandle, Clock::now(),
              std::chrono::milliseconds(PrvProbeAt(kCommandReportPeriodPoint, 0, 0,
                                                   kReportPeriodMs)),
              {}};
  watch.nextReport = watch.start + watch.period;
  SVC_VARIANT data{};
  data.value.pointer = &watch;
  status = LclWaitForProcess(id, wait, &Look, &data, &code);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, kFunction);
  return code;
}

}  // namespace KB::KUtil
