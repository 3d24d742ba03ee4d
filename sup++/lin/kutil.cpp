// Linux part of the class layer's static helpers: running a shell command. The command is the
// product's own text (macros expanded); values from outside travel as separate arguments.
// Children are started by the kernel's process layer in a process group of their own and always
// reaped.
#include "sup++/kutil.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "kutil_int.h"
#include "osux_int.h"
#include "shell_int.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kvariant.h"
#include "sup/fault.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {
namespace KUtil {

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr char kFunction[] = "ExecuteShellCommand";
// Name of the shell's $0, so that the caller's arguments begin at $1.
constexpr char kShellName[] = "sh";
// Starts the command as a background job and ends at once; the job's process is then reaped
// by whoever inherits it, so a command not waited for leaves no zombie here.
constexpr char kDetach[] = "c=$1; shift; /bin/sh -c \"$c\" sh \"$@\" &";
// Shell convention for a child ended by a signal.
constexpr unsigned int kSignalExitBase = 128;

[[noreturn]] void RaiseOsError(int error) {
  KB_RAISE(TRACE_CRITICAL, SvcExtMapOsError(error, SVC_OS_ERROR), kFunction);
}

unsigned int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<unsigned int>(WEXITSTATUS(status));
  return kSignalExitBase + static_cast<unsigned int>(WTERMSIG(status));
}

// Blocks until the child has ended; its exit code.
unsigned int Reap(pid_t child) {
  int status = 0;
  if (osux::RetryOnInterrupt([&] { return waitpid(child, &status, 0); }) < 0) {
    RaiseOsError(errno);
  }
  return ExitCodeOf(status);
}

// The child leads its own group, so this reaches whatever the command started as well.
void KillGroup(pid_t child) {
  kill(-child, SIGKILL);
}

using Clock = std::chrono::steady_clock;

constexpr uint64_t kReportPeriodMs = 180000;
constexpr uint64_t kKillGraceMs = 10000;

std::chrono::milliseconds TestPointMs(char const* point, uint64_t fallback) {
  return std::chrono::milliseconds(PrvProbeAt(point, 0, 0, fallback));
}

// Polls until an entry is ready or the time is up: the poll's result, 0 for the time-out.
int PollUntil(pollfd* entries, nfds_t count, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    int ready =
        poll(entries, count, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

void LogSoftbus(KString const& line) {
  if (SvcIsMessageEnabled(TRACE_SOFTBUS) == 0) return;
  KLog* log = SvcGetGlobalLogger();
  if (log == nullptr) {
    Msg(TRACE_SOFTBUS, "%s", static_cast<char const*>(line));
    return;
  }
  *log << TRACE_SOFTBUS << line << KLogTypes::ENDL;
}

}  // namespace

void detail::LogStillRunning(KString const& command, std::chrono::steady_clock::duration running) {
  KString line;
  line.Format("Shell command still running after %ld s: ",
              static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(running).count()));
  LogSoftbus(line + command);
}

namespace {

enum class End { Exited, TimedOut, Stopped };

// Waits up to `wait` ms for the child, reporting it every period while it runs. On time-out
// its group is killed; on a stop it is asked to end with SIGTERM and killed after the grace.
// Either way the command counts as killed. The child is reaped on every path.
unsigned int WaitFor(pid_t child, unsigned int wait, KString const& command, int stopHandle) {
  int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (handle < 0) {
    int error = errno;
    KillGroup(child);
    Reap(child);
    RaiseOsError(error);
  }
  Clock::time_point const start = Clock::now();
  Clock::time_point const deadline = start + std::chrono::milliseconds(wait);
  auto const period = TestPointMs(detail::kCommandReportPeriodPoint, kReportPeriodMs);
  Clock::time_point nextReport = start + period;
  End end = End::TimedOut;
  for (;;) {
    pollfd entries[] = {{handle, POLLIN, 0}, {stopHandle, POLLIN, 0}};
    int ready = PollUntil(entries, stopHandle >= 0 ? 2 : 1, std::min(deadline, nextReport));
    if (ready < 0) break;
    if (entries[0].revents != 0) {
      end = End::Exited;
      break;
    }
    if (stopHandle >= 0 && entries[1].revents != 0) {
      end = End::Stopped;
      break;
    }
    Clock::time_point const now = Clock::now();
    if (now >= deadline) break;
    if (now >= nextReport) {
      detail::LogStillRunning(command, now - start);
      nextReport += period;
    }
  }
  if (end == End::Stopped) {
    kill(-child, SIGTERM);
    pollfd entry{handle, POLLIN, 0};
    auto const grace = TestPointMs(detail::kCommandKillGracePoint, kKillGraceMs);
    if (PollUntil(&entry, 1, Clock::now() + grace) <= 0) KillGroup(child);
  } else if (end == End::TimedOut) {
    KillGroup(child);
  }
  close(handle);
  unsigned int exitCode = Reap(child);
  if (end != End::Exited) KB_RAISE(TRACE_CRITICAL, SVC_COMMAND_KILLED, kFunction);
  return exitCode;
}

// The kernel's start: a group of its own, so that a time-out reaches what the command started
// too, the null device as standard streams and default signal handling.
pid_t Start(char const* const* argv) {
  uint32_t child = 0;
  uint32_t status = OsdStartProcess(argv, &child);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, kFunction);
  return static_cast<pid_t>(child);
}

}  // namespace

unsigned int detail::RunCommandProcess(char const* const* argv, bool detach, unsigned int wait,
                                       KString const& command, int stopHandle) {
  pid_t child = Start(argv);
  // The detaching shell ends as soon as it has started the job; its own code is not the
  // command's.
  return detach ? (Reap(child), 0u) : WaitFor(child, wait, command, stopHandle);
}

namespace {

std::vector<char const*> ShellArguments(KString const& command,
                                        std::vector<KString> const& arguments, bool detach) {
  char const* text = command;
  std::vector<char const*> argv{kShell, "-c"};
  if (detach) {
    argv.insert(argv.end(), {kDetach, kShellName, text});
  } else {
    argv.insert(argv.end(), {text, kShellName});
  }
  for (KString const& argument : arguments) argv.push_back(argument);
  argv.push_back(nullptr);
  return argv;
}

void LogCommand(KString const& command) {
  LogSoftbus(KString("Executing shell command ") + command);
}

// An exit code is the command's own result, not a system status or errno: the error carries
// it as its code and its extra value, with a description that says so.
[[noreturn]] void RaiseExitCode(unsigned int exitCode) {
  KError error(TRACE_CRITICAL, exitCode, KErrorBase::KB_ERROR, __LINE__, __FILE__, kFunction,
               nullptr);
  error.MapError();
  KString description;
  description.Format("Command ended with exit code %u", exitCode);
  error.SetDescription(description);
  error.SetInfo(KVariant(exitCode));
  Msg(TRACE_CRITICAL, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

void RunShellCommand(KString const& command, unsigned int wait, unsigned int* exitCode,
                     std::vector<KString> const& arguments, int stopHandle) {
  KString expanded = ExpandMacros(command);
  LogCommand(command);
  bool detach = wait == 0;
  unsigned int code = detail::RunCommandProcess(ShellArguments(expanded, arguments, detach).data(),
                                                detach, wait, command, stopHandle);
  if (exitCode != nullptr) {
    *exitCode = code;
    return;
  }
  if (code != 0) RaiseExitCode(code);
}

}  // namespace

KCommandStop::KCommandStop() : m_handle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_handle < 0) RaiseOsError(errno);
}

KCommandStop::~KCommandStop() {
  close(m_handle);
}

void KCommandStop::Signal() {
  uint64_t const one = 1;
  // Only a counter at its maximum refuses the add, and that one is signalled already.
  SUP_IGNORE_STATUS(write(m_handle, &one, sizeof one));
}

void KCommandStop::Reset() {
  uint64_t count = 0;
  // Non-blocking: an unsignalled stop has nothing to read.
  SUP_IGNORE_STATUS(read(m_handle, &count, sizeof count));
}

void ExecuteShellCommand(KString const& command, unsigned int wait, unsigned int /*flags*/,
                         unsigned int* exitCode, std::vector<KString> const& arguments) {
  RunShellCommand(command, wait, exitCode, arguments, -1);
}

void ExecuteShellCommand(KString const& command, unsigned int wait, unsigned int /*flags*/,
                         unsigned int* exitCode, std::vector<KString> const& arguments,
                         KCommandStop const& stop) {
  RunShellCommand(command, wait, exitCode, arguments, stop.Handle());
}

}  // namespace KUtil
}  // namespace KB
