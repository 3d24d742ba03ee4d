// Linux part of the class layer's static helpers: running a shell command. The command is the
// product's own text (macros expanded); values from outside travel as separate arguments.
// Children are started by the kernel's process layer in a process group of their own and always
// reaped.
#include "sup++/kutil.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "osux_int.h"
#include "shell_int.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kvariant.h"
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

// Waits up to `wait` ms for the child; on time-out its group is killed (and reaped) and the
// command counts as killed. The child is reaped on every path.
unsigned int WaitFor(pid_t child, unsigned int wait) {
  int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (handle < 0) {
    int error = errno;
    KillGroup(child);
    Reap(child);
    RaiseOsError(error);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  int ready = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{handle, POLLIN, 0};
    ready = poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready >= 0 || errno != EINTR) break;
  }
  close(handle);
  if (ready <= 0) KillGroup(child);
  unsigned int exitCode = Reap(child);
  if (ready <= 0) KB_RAISE(TRACE_CRITICAL, SVC_COMMAND_KILLED, kFunction);
  return exitCode;
}

// The kernel's start: a group of its own, so that a time-out reaches what the command started
// too, the null device as standard streams and default signal handling.
pid_t Start(std::vector<char const*> const& argv) {
  uint32_t child = 0;
  uint32_t status = OsdStartProcess(argv.data(), &child);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, kFunction);
  return static_cast<pid_t>(child);
}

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
  if (SvcIsMessageEnabled(TRACE_SOFTBUS) == 0) return;
  KLog* log = SvcGetGlobalLogger();
  if (log == nullptr) {
    Msg(TRACE_SOFTBUS, "Executing shell command %s", static_cast<char const*>(command));
    return;
  }
  *log << TRACE_SOFTBUS << "Executing shell command " << command << KLogTypes::ENDL;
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

}  // namespace

void ExecuteShellCommand(KString const& command, unsigned int wait, unsigned int /*flags*/,
                         unsigned int* exitCode, std::vector<KString> const& arguments) {
  KString expanded = ExpandMacros(command);
  LogCommand(command);
  bool detach = wait == 0;
  pid_t child = Start(ShellArguments(expanded, arguments, detach));
  // The detaching shell ends as soon as it has started the job; its own code is not the
  // command's.
  unsigned int code = detach ? (Reap(child), 0u) : WaitFor(child, wait);
  if (exitCode != nullptr) {
    *exitCode = code;
    return;
  }
  if (code != 0) RaiseExitCode(code);
}

}  // namespace KUtil
}  // namespace KB
