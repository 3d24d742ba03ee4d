// Linux OS layer for processes: the running program's own file, the processes of a program found
// through /proc by the file name of their program, signalled and ended by that name; and the
// children of shell commands, started with posix_spawn and always reaped.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "runprogram.h"
#include "shell_int.h"
#include "sup/environment.h"
#include "sup/fault.h"
#include "sup/osd.h"
#include "sup/osdproc.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr char kProcessDirectory[] = "/proc";
constexpr char kSelfProgram[] = "/proc/self/exe";
constexpr char kDisplayEntry[] = "DISPLAY=";
constexpr size_t kProcessPathBytes = 320;
constexpr size_t kEnvironmentBytes = 8192;
constexpr uint32_t kWaitStepMs = 100;
constexpr uint32_t kKillRounds = 4;
constexpr uint32_t kKillWaitMs = 1000;
// Signals go out in batches of this many processes, gathered before any is signalled.
constexpr size_t kSignalBatch = 64;

bool FormatProcessPath(char* path, const char* processId, const char* leaf) {
  int length =
      std::snprintf(path, kProcessPathBytes, "%s/%s/%s", kProcessDirectory, processId, leaf);
  return length > 0 && static_cast<size_t>(length) < kProcessPathBytes;
}

// Process group from /proc/<id>/stat; -1 when it cannot be read. The program name in that
// line is in parentheses and may hold any character, so the fields are read after the last.
long long ProcessGroupOf(const char* processId) {
  char path[kProcessPathBytes];
  if (!FormatProcessPath(path, processId, "stat")) return -1;
  std::FILE* file = osux::OpenForReading(path);
  if (file == nullptr) return -1;
  char line[1024];
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  char state = 0;
  long long parent = 0;
  long long group = -1;
  if (close == nullptr || std::sscanf(close + 1, " %c %lld %lld", &state, &parent, &group) != 3) {
    return -1;
  }
  return group;
}

bool RunsProgram(const char* processId, const char* name) {
  char path[kProcessPathBytes];
  if (!FormatProcessPath(path, processId, "exe")) return false;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return false;
  char target[osux::kPathBytes];
  ssize_t length = osux::sys::readlink(rooted.c_str(), target, sizeof target - 1);
  if (length < 0) return false;
  target[length] = 0;
  const char* slash = std::strrchr(target, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : target, name) == 0;
}

// Calls visit(process id) for each process of the program in /proc order until it returns
// false.
template <typename Visit>
void ForEachProcess(const char* name, const char* display, Visit visit) {
  osux::RootedPath rooted(kProcessDirectory);
  DIR* directory = rooted.error() == 0 ? osux::sys::opendir(rooted.c_str()) : nullptr;
  if (directory == nullptr) return;
  long long self = getpid();
  while (const struct dirent* entry = osux::sys::readdir(directory)) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) == 0) continue;
    long long id = std::strtoll(entry->d_name, nullptr, 10);
    // Ids 0 and below would address process groups when signalled.
    if (id <= 0 || id > INT32_MAX) continue;
    if (id == self || ProcessGroupOf(entry->d_name) == self) continue;
    if (!RunsProgram(entry->d_name, name)) continue;
    uint32_t processId = static_cast<uint32_t>(id);
    if (display != nullptr && LclIsProcessInSession(processId, display) == 0) continue;
    if (!visit(processId)) break;
  }
  osux::sys::closedir(directory);
}

uint32_t SignalEach(const uint32_t* processIds, size_t count, int signalNumber) {
  uint32_t delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    if (osux::sys::kill(static_cast<pid_t>(processIds[i]), signalNumber) == 0) ++delivered;
  }
  return delivered;
}

bool IsRunning(const char* name) {
  return SvcExtFindProcessByName(name, nullptr, nullptr) != 0;
}

uint32_t NowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(OsdGetTimeInMilliseconds(&now));
  return now;
}

}  // namespace

// Read without the root prefix: a prefix stands in for the system's state, while this names
// the file that actually runs, from which the kernel finds its install tree. A fixture root's
// /proc/self would name another program, or none.
uint32_t OsdGetProgramPath(uint32_t size, char* path) {
  if (path == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  char target[osux::kPathBytes];
  ssize_t length = osux::sys::readlink(kSelfProgram, target, sizeof target - 1);
  if (length <= 0) return SvcExtMapOsErrorToSoftbus(errno, SVC_BAD_PATH);
  if (static_cast<size_t>(length) >= size) return SVC_BUFFER_TOO_SMALL;
  std::memcpy(path, target, static_cast<size_t>(length));
  path[length] = '\0';
  return SVC_OK;
}

uint32_t LclIsProcessInSession(uint32_t processId, const char* display) {
  if (display == nullptr) return 0;
  char id[16];
  std::snprintf(id, sizeof id, "%u", processId);
  char path[kProcessPathBytes];
  if (!FormatProcessPath(path, id, "environ")) return 0;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return 0;
  int file =
      osux::RetryOnInterrupt([&] { return osux::sys::open(rooted.c_str(), O_RDONLY | O_CLOEXEC); });
  if (file == -1) return 0;
  char environment[kEnvironmentBytes];
  size_t filled = 0;
  while (filled < sizeof environment) {
    ssize_t got = osux::RetryOnInterrupt(
        [&] { return osux::sys::read(file, environment + filled, sizeof environment - filled); });
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  osux::sys::close(file);
  // Entries are NUL-terminated; the last one may be cut by the read limit.
  const size_t prefix = sizeof kDisplayEntry - 1;
  const size_t wanted = std::strlen(display);
  for (size_t start = 0; start < filled;) {
    const char* entry = environment + start;
    const void* end = std::memchr(entry, 0, filled - start);
    size_t length = end != nullptr ? static_cast<const char*>(end) - entry : filled - start;
    if (length == prefix + wanted && std::memcmp(entry, kDisplayEntry, prefix) == 0 &&
        std::memcmp(entry + prefix, display, wanted) == 0) {
      return 1;
    }
    start += length + 1;
  }
  return 0;
}

uint32_t SvcExtFindProcessByName(const char* name, const char* display, uint32_t* processId) {
  if (name == nullptr) return 0;
  uint32_t found = 0;
  bool any = false;
  ForEachProcess(name, display, [&](uint32_t id) {
    found = id;
    any = true;
    return false;
  });
  if (!any) return 0;
  if (processId != nullptr) *processId = found;
  Msg(TRACE_SOFTBUS, "Sup pid %d is running", found);
  return 1;
}

uint32_t LclSendProcessSignal(const char* name, int32_t signalNumber) {
  if (name == nullptr) return SVC_NOT_FOUND;
  uint32_t batch[kSignalBatch];
  size_t gathered = 0;
  uint32_t delivered = 0;
  ForEachProcess(name, nullptr, [&](uint32_t id) {
    batch[gathered++] = id;
    if (gathered == kSignalBatch) {
      delivered += SignalEach(batch, gathered, signalNumber);
      gathered = 0;
    }
    return true;
  });
  delivered += SignalEach(batch, gathered, signalNumber);
  return delivered != 0 ? SVC_OK : SVC_NOT_FOUND;
}

uint32_t SvcExtTerminateProcess(const char* name, uint32_t timeoutMs) {
  if (name == nullptr) return SVC_OK;
  Msg(TRACE_SOFTBUS, "Sup: Sending SIGTERM to process %s", name);
  SUP_IGNORE_STATUS(LclSendProcessSignal(name, SIGTERM));
  const uint32_t started = NowMs();
  for (uint32_t waited = 0; waited < timeoutMs && IsRunning(name);) {
    SUP_IGNORE_STATUS(SvcDelay(kWaitStepMs));
    waited = NowMs() - started;
    Msg(TRACE_SOFTBUS, "Sup: Process %s still running, waiting %u %u", name, waited, timeoutMs);
  }
  // The first round is made even when SIGTERM has already ended every process.
  for (uint32_t round = 1; round <= kKillRounds; ++round) {
    Msg(TRACE_SOFTBUS, "Sup: Sending SIGKILL to process %s", name);
    SUP_IGNORE_STATUS(LclSendProcessSignal(name, SIGKILL));
    SUP_IGNORE_STATUS(SvcDelay(kKillWaitMs));
    if (!IsRunning(name)) break;
    if (round < kKillRounds)
      Msg(TRACE_SOFTBUS, "Sup: Process %s still running, trying again", name);
  }
  return SVC_OK;
}

// ---- Children of shell commands ----

extern char** environ;

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr char kShellName[] = "sh";
constexpr char kNullDevice[] = "/dev/null";
constexpr char kChildDirectory[] = "/";
// A command not waited for runs as the job of a shell that ends at once and is reaped; the
// job passes to the system's reaper. The command line reaches it as $1, never as part of this
// text.
constexpr char kRunAsJob[] = "/bin/sh -c \"$1\" sh &";
constexpr int kFirstInheritedDescriptor = 3;

// Spawn attributes and file actions of one start, destroyed with the scope.
class SpawnSetup {
 public:
  SpawnSetup() {
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ != 0) return;
    attributesReady_ = true;
    error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    actionsReady_ = true;
    error_ = Configure();
  }
  ~SpawnSetup() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int error() const { return error_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  // A group of its own lets a kill reach what the command started too. The kernel blocks
  // most signals in its threads; the child starts with none blocked and default handling.
  int Configure() {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    int error = posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    for (int fd = STDIN_FILENO; error == 0 && fd <= STDERR_FILENO; ++fd) {
      error = posix_spawn_file_actions_addopen(&actions_, fd, kNullDevice, O_RDWR, 0);
    }
    if (error == 0) {
      error = posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstInheritedDescriptor);
    }
    if (error == 0) error = posix_spawn_file_actions_addchdir_np(&actions_, kChildDirectory);
    return error;
  }

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
  bool attributesReady_ = false;
  bool actionsReady_ = false;
  int error_ = 0;
};

// Blocks until the child has ended; false when it cannot be waited for.
bool Reap(pid_t child, int* status) {
  return osux::RetryOnInterrupt([&] { return osux::sys::waitpid(child, status, 0); }) == child;
}

void KillAndReap(pid_t child) {
  osux::sys::kill(-child, SIGKILL);
  int status = 0;
  static_cast<void>(Reap(child, &status));
}

// Waits up to `milliseconds` for the child to end, also across interruptions; true when the
// process descriptor reports the end. Without one the step is a plain pause.
bool WaitStep(int handle, uint32_t milliseconds) {
  const uint32_t started = NowMs();
  for (uint32_t waited = 0; waited < milliseconds; waited = NowMs() - started) {
    pollfd entry{handle, POLLIN, 0};
    int ready = poll(&entry, handle >= 0 ? 1 : 0, static_cast<int>(milliseconds - waited));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
  return false;
}

// True once the child has ended, left unreaped.
bool EndedUnreaped(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

// The child's group is asked to end first. The child is reaped only after the SIGKILL that
// takes what is left of its group, so its id, the group's, is not given to another process
// in between.
void TerminateAndReap(pid_t child, int handle) {
  osux::sys::kill(-child, SIGTERM);
  const auto grace =
      static_cast<uint32_t>(PrvProbeAt(kPrvRunCancelGracePoint, 0, 0, SVC_RUN_CANCEL_GRACE_MS));
  const uint32_t started = NowMs();
  while (!EndedUnreaped(child) && NowMs() - started < grace) WaitStep(handle, kWaitStepMs);
  KillAndReap(child);
}

uint32_t StatusOfEnd(int status, uint32_t* returnCode) {
  if (!WIFEXITED(status)) return SVC_OS_ERROR;
  uint32_t code = static_cast<uint32_t>(WEXITSTATUS(status));
  if (code == SHELL_EXIT_CANNOT_RUN) return SVC_NO_ENTRY;
  if (returnCode == nullptr) return code;
  *returnCode = code;
  return SVC_OK;
}

uint32_t WaitLimit(uint32_t wait) {
  if (wait <= SHELL_WAIT_STEP_MS) return SHELL_WAIT_STEP_MS;
  return wait - wait % SHELL_WAIT_STEP_MS;
}

}  // namespace

uint32_t OsdStartProcess(const char* const* arguments, uint32_t* processId) {
  return OsdStartProcessEx(arguments, 0, processId);
}

uint32_t OsdStartProcessEx(const char* const* arguments, uint32_t options, uint32_t* processId) {
  if (arguments == nullptr || arguments[0] == nullptr || processId == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  SpawnSetup setup;
  int error = setup.error();
  pid_t child = 0;
  auto* argv = const_cast<char* const*>(arguments);
  if (error == 0 && (options & PRV_SPAWN_SEARCH_PATH) != 0) {
    error = osux::sys::posix_spawnp(&child, arguments[0], setup.actions(), setup.attributes(), argv,
                                    environ);
  } else if (error == 0) {
    error = osux::sys::posix_spawn(&child, arguments[0], setup.actions(), setup.attributes(), argv,
                                   environ);
  }
  if (error != 0) {
    Msg(TRACE_CRITICAL, "Sup: General failure executing shell command %u",
        static_cast<uint32_t>(error));
    return SvcExtMapOsError(error, SVC_OS_ERROR);
  }
  *processId = static_cast<uint32_t>(child);
  return SVC_OK;
}

uint32_t LclWaitForProcess(uint32_t processId, uint32_t wait, SVC_SHELL_CANCEL_CALLBACK cancel,
                           SVC_VARIANT* data, uint32_t* returnCode) {
  const pid_t child = static_cast<pid_t>(processId);
  if (child <= 0) return SVC_BAD_ARGUMENT;
  const uint32_t limit = WaitLimit(wait);
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  uint32_t result = SVC_OK;
  for (uint32_t waited = 0;;) {
    int status = 0;
    pid_t ended =
        osux::RetryOnInterrupt([&] { return osux::sys::waitpid(child, &status, WNOHANG); });
    if (ended == child) {
      result = StatusOfEnd(status, returnCode);
      break;
    }
    if (ended < 0) {
      result = SvcExtMapOsError(errno, SVC_OS_ERROR);
      KillAndReap(child);
      break;
    }
    if (waited >= limit) {
      KillAndReap(child);
      result = SVC_COMMAND_KILLED;
      break;
    }
    if (WaitStep(handle, SHELL_WAIT_STEP_MS)) continue;
    waited += SHELL_WAIT_STEP_MS;
    if (cancel != nullptr && cancel(data) != 0) {
      TerminateAndReap(child, handle);
      result = SVC_COMMAND_KILLED;
      break;
    }
  }
  if (handle >= 0) osux::sys::close(handle);
  return result;
}

void LclReleaseProcess(uint32_t processId) {
  // Nobody waits for a program started to outlive its caller's interest; a thread of its own
  // reaps it, so it never stays behind as a zombie.
  const pid_t child = static_cast<pid_t>(processId);
  std::thread([child] {
    int ended = 0;
    static_cast<void>(Reap(child, &ended));
  }).detach();
}

uint32_t OsdExecuteShellCommandExEx(const char* command, uint32_t wait, uint32_t /*show*/,
                                    SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                                    uint32_t* returnCode) {
  if (command == nullptr) return SVC_BAD_ARGUMENT;
  const char* waited[] = {kShell, "-c", command, nullptr};
  const char* asJob[] = {kShell, "-c", kRunAsJob, kShellName, command, nullptr};
  uint32_t processId = 0;
  uint32_t status = OsdStartProcess(wait == 0 ? asJob : waited, &processId);
  if (status != SVC_OK) return status;
  if (wait != 0) return LclWaitForProcess(processId, wait, cancel, data, returnCode);
  // The shell that starts the job ends at once.
  int ended = 0;
  if (!Reap(static_cast<pid_t>(processId), &ended)) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  return SVC_OK;
}

uint32_t OsdExecuteShellCommandEx(const char* command, uint32_t waitFlag, uint32_t show) {
  return OsdExecuteShellCommandExEx(command, waitFlag != 0 ? uint32_t{SVC_SHELL_WAIT_FOREVER} : 0u,
                                    show, nullptr, nullptr, nullptr);
}

uint32_t OsdExecuteShellCommand(const char* command, uint32_t waitFlag) {
  return OsdExecuteShellCommandEx(command, waitFlag, 1);
}

uint32_t SvcExtRunProgramEx(const char* const* arguments, uint32_t wait,
                            SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                            uint32_t* returnCode) {
  return osrun::RunProgramEx(arguments, wait, cancel, data, returnCode);
}

uint32_t SvcExtRunProgram(const char* const* arguments, uint32_t wait, uint32_t* returnCode) {
  return osrun::RunProgram(arguments, wait, returnCode);
}

// ---- Permissions over a tree ----

namespace {

// Sets the mode of every directory and regular file beneath the open directory, never
// following a symbolic link: each entry is looked at and changed relative to its parent's
// descriptor.
uint32_t SetTreeMode(int directory, mode_t mode, uint32_t depth) {
  if (depth > 64) return SVC_BAD_PATH;
  const int listed = dup(directory);
  if (listed == -1) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  DIR* walk = fdopendir(listed);
  if (walk == nullptr) {
    osux::sys::close(listed);
    return SvcExtMapOsError(errno, SVC_OS_ERROR);
  }
  uint32_t status = SVC_OK;
  for (dirent* entry = readdir(walk); entry != nullptr && status == SVC_OK; entry = readdir(walk)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat record {};
    if (fstatat(directory, entry->d_name, &record, AT_SYMLINK_NOFOLLOW) == -1) {
      status = SvcExtMapOsError(errno, SVC_OS_ERROR);
    } else if (S_ISDIR(record.st_mode)) {
      const int child =
          openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child == -1 || fchmod(child, mode) == -1) {
        status = SvcExtMapOsError(errno, SVC_OS_ERROR);
      } else {
        status = SetTreeMode(child, mode, depth + 1);
      }
      if (child != -1) osux::sys::close(child);
    } else if (S_ISREG(record.st_mode) && fchmodat(directory, entry->d_name, mode, 0) == -1) {
      status = SvcExtMapOsError(errno, SVC_OS_ERROR);
    }
  }
  closedir(walk);
  return status;
}

}  // namespace

uint32_t SvcExtSetTreeMode(const char* path, uint32_t mode) {
  if (path == nullptr || (mode & ~07777u) != 0) return SVC_BAD_ARGUMENT;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_BAD_PATH);
  const int top = open(rooted.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top == -1) return SvcExtMapOsError(errno, SVC_BAD_PATH);
  uint32_t status = fchmod(top, static_cast<mode_t>(mode)) == -1
                        ? SvcExtMapOsError(errno, SVC_OS_ERROR)
                        : SetTreeMode(top, static_cast<mode_t>(mode), 0);
  osux::sys::close(top);
  return status;
}
