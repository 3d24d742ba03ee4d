// Linux OS layer for whole-file replacement (every profile commit and the file layer's
// replacement of a file's contents), and the user database look-up of the per-user settings.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "replace_int.h"
#include "sup/fault.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kOwnerOnlyFileMode = 0600;
constexpr char kTemporarySuffix[] = ".tmp";
constexpr uint32_t kDefaultLockWaitMs = 30000;
// After the deadline the alarm repeats, so that one landing just before flock is entered
// cannot leave the wait unbounded.
constexpr long kAlarmRepeatNanoseconds = 1000 * 1000;
constexpr size_t kReadChunkBytes = 65536;

constexpr uint32_t kUniqueAttempts = 100;

constexpr uint64_t kWriteChunkBytes = 65536;

std::atomic<uint32_t> g_temporaryCounter{0};

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A file reached through a symbolic link is replaced where the link leads, so that the link
// itself survives the rename.
std::string ResolveTarget(char const* rooted) {
  struct stat record {};
  if (osux::sys::lstat(rooted, &record) != 0 || !S_ISLNK(record.st_mode)) return rooted;
  std::vector<char> resolved(PATH_MAX);
  if (realpath(rooted, resolved.data()) == nullptr) return rooted;
  return resolved.data();
}

// The signal that ends a lock wait at its deadline: reserved by the OS layer; its handler
// does nothing, it only makes the blocking flock return with EINTR.
int AlarmSignal() {
  return SIGRTMIN + 4;
}

void IgnoreAlarm(int) {}

// Installed by every wait that needs it (only a wait behind a holder), so that no thread can
// arm the alarm before the handler is in place.
void InstallAlarmHandler() {
  struct sigaction action {};
  action.sa_handler = IgnoreAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(AlarmSignal(), &action, nullptr);
}

// A timer of the calling thread that sends it the alarm signal at the deadline and then every
// millisecond, with that signal unblocked for the thread meanwhile.
class LockAlarm {
 public:
  explicit LockAlarm(uint32_t milliseconds) {
    InstallAlarmHandler();
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = AlarmSignal();
    event._sigev_un._tid = gettid();
    armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (!armed_) return;
    itimerspec due{};
    due.it_value.tv_sec = milliseconds / 1000;
    due.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    if (milliseconds == 0) due.it_value.tv_nsec = 1;
    due.it_interval.tv_nsec = kAlarmRepeatNanoseconds;
    armed_ = timer_settime(timer_, 0, &due, nullptr) == 0;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, AlarmSignal());
    pthread_sigmask(SIG_UNBLOCK, &alarm, &previous_);
  }
  ~LockAlarm() {
    timer_delete(timer_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  LockAlarm(LockAlarm const&) = delete;
  LockAlarm& operator=(LockAlarm const&) = delete;

  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  sigset_t previous_{};
  bool armed_ = false;
};

std::string DirectoryOf(std::string const& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One replacement: the directory descriptor carries the lock and the final flush. By path the
// target and its temporary are paths; beneath a map's directory they are names in the
// target's own directory, which was opened beneath the map, and every step reaches them from
// that descriptor.
class Replacement {
 public:
  Replacement(std::string target, OSD_REPLACE_OPTIONS const& options)
      : target_(std::move(target)), options_(options) {}
  Replacement(char const* mapDirectory, char const* path, OSD_REPLACE_OPTIONS const& options)
      : options_(options), mapDirectory_(mapDirectory), beneath_(path) {}
  Replacement(Replacement const&) = delete;
  Replacement& operator=(Replacement const&) = delete;
  ~Replacement() {
    if (file_ != -1) osux::sys::close(file_);
    if (created_) osux::sys::unlinkat(at_, temporary_.c_str(), 0);
    if (directory_ != -1) osux::sys::close(directory_);  // drops the lock
  }

  uint32_t Run(void const* data, uint64_t size) {
    uint32_t status = OpenDirectory();
    if (status == SVC_OK && options_.lockDirectory != 0) status = Lock();
    return status == SVC_OK ? Replace(data, size) : status;
  }

  // Under the directory's lock the file is read, `merge` makes the new content from it, and
  // that replaces the file.
  uint32_t RunMerge(OSD_PROFILE_MERGE merge, void* context) {
    uint32_t status = OpenDirectory();
    if (status == SVC_OK) status = Lock();
    std::string current;
    uint32_t exists = 0;
    if (status == SVC_OK) status = ReadCurrent(&current, &exists);
    void const* data = nullptr;
    uint64_t size = 0;
    if (status == SVC_OK)
      status = merge(context, current.data(), current.size(), exists, &data, &size);
    return status == SVC_OK ? Replace(data, size) : status;
  }

 private:
  uint32_t Replace(void const* data, uint64_t size) {
    uint32_t status = Create();
    if (status == SVC_OK) status = Write(static_cast<char const*>(data), size);
    if (status == SVC_OK) status = FlushAndClose();
    if (status == SVC_OK) status = Rename();
    if (status == SVC_OK) status = FlushDirectory();
    return status;
  }

  // Leaving the map's directory, by ".." or by a link, is a refused path.
  uint32_t Failure(int error) const {
    if (beneath_ != nullptr && (error == EINVAL || error == EXDEV || error == ELOOP)) {
      return SVC_BAD_ARGUMENT;
    }
    return options_.mapError(error, SVC_OS_ERROR);
  }

  uint32_t OpenDirectory() {
    if (beneath_ != nullptr) return OpenDirectoryBeneath();
    std::string directory = DirectoryOf(target_);
    directory_ = osux::RetryOnInterrupt(
        [&] { return osux::sys::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    return directory_ == -1 ? Failure(errno) : SVC_OK;
  }

  // The target's directory opened beneath the map's; the target becomes its last entry, taken
  // itself where it is a link.
  uint32_t OpenDirectoryBeneath() {
    std::string const path(beneath_);
    size_t const slash = path.rfind('/');
    target_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (target_.empty() || target_ == "." || target_ == "..") return SVC_BAD_ARGUMENT;
    std::string const above = slash == std::string::npos ? "." : path.substr(0, slash);
    int const error = osux::OpenPathBeneath(mapDirectory_, above.empty() ? "." : above.c_str(),
                                            O_RDONLY | O_DIRECTORY, true, &directory_);
    if (error != 0) return Failure(error);
    at_ = directory_;
    return SVC_OK;
  }

  // A free lock is taken at once. Otherwise the thread sleeps in flock until the holder lets
  // go, bounded: a holder that never does is reported when the alarm ends the wait.
  uint32_t Lock() {
    if (osux::sys::flock(directory_, LOCK_EX | LOCK_NB) == 0) return SVC_OK;
    if (errno != EWOULDBLOCK && errno != EINTR) return Failure(errno);
    const auto wait =
        static_cast<uint32_t>(PrvProbeAt(kPrvProfileLockWaitPoint, 0, 0, kDefaultLockWaitMs));
    int64_t deadline = MonotonicNanoseconds() + static_cast<int64_t>(wait) * 1000000;
    LockAlarm alarm(wait);
    if (!alarm.armed()) return Failure(errno);
    for (;;) {
      if (osux::sys::flock(directory_, LOCK_EX) == 0) return SVC_OK;
      if (errno != EINTR) return Failure(errno);
      if (MonotonicNanoseconds() >= deadline) return SVC_TIMEOUT;
    }
  }

  // The file as it stands; a missing one is no error.
  uint32_t ReadCurrent(std::string* bytes, uint32_t* exists) {
    int file = -1;
    if (beneath_ != nullptr) {
      // Read as the profile was opened: beneath the map, links that stay beneath followed.
      int const error = osux::OpenPathBeneath(mapDirectory_, beneath_, O_RDONLY, true, &file);
      if (error != 0) return error == ENOENT ? SVC_OK : Failure(error);
    } else {
      file = osux::RetryOnInterrupt(
          [&] { return osux::sys::open(target_.c_str(), O_RDONLY | O_CLOEXEC, 0); });
      if (file == -1) return errno == ENOENT ? SVC_OK : Failure(errno);
    }
    *exists = 1;
    std::vector<char> chunk(kReadChunkBytes);
    uint32_t status = SVC_OK;
    for (;;) {
      ssize_t got =
          osux::RetryOnInterrupt([&] { return osux::sys::read(file, chunk.data(), chunk.size()); });
      if (got == -1) status = Failure(errno);
      if (got <= 0) break;
      bytes->append(chunk.data(), static_cast<size_t>(got));
    }
    osux::sys::close(file);
    return status;
  }

  bool OpenTemporary(mode_t mode) {
    file_ = osux::RetryOnInterrupt([&] {
      return osux::sys::openat(at_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               mode);
    });
    created_ = file_ != -1;
    return created_;
  }

  // Under the lock the one temporary name is ours; a temporary left by a process that died
  // during its commit is replaced, so that the new one gets a fresh mode.
  uint32_t CreateLocked(mode_t mode) {
    temporary_ = target_ + kTemporarySuffix;
    if (osux::sys::unlinkat(at_, temporary_.c_str(), 0) != 0 && errno != ENOENT) {
      return Failure(errno);
    }
    return OpenTemporary(mode) ? SVC_OK : Failure(errno);
  }

  // Without the lock, concurrent replacements of one file each take a name of their own.
  uint32_t CreateUnique(mode_t mode) {
    for (uint32_t attempt = 0; attempt < kUniqueAttempts; ++attempt) {
      temporary_ = target_ + "." + std::to_string(getpid()) + "." +
                   std::to_string(g_temporaryCounter.fetch_add(1)) + kTemporarySuffix;
      if (OpenTemporary(mode)) return SVC_OK;
      if (errno != EEXIST) return Failure(errno);
    }
    return Failure(EEXIST);
  }

  uint32_t Create() {
    mode_t mode = options_.ownerOnly != 0 ? kOwnerOnlyFileMode : kSharedFileMode;
    uint32_t status = options_.lockDirectory != 0 ? CreateLocked(mode) : CreateUnique(mode);
    if (status != SVC_OK) return status;
    struct stat previous {};
    // Beneath a map a link in the target's place is not followed for its mode.
    int const follow = beneath_ != nullptr ? AT_SYMLINK_NOFOLLOW : 0;
    if (osux::sys::fstatat(at_, target_.c_str(), &previous, follow) != 0)
      return errno == ENOENT ? SVC_OK : Failure(errno);
    if (!S_ISREG(previous.st_mode)) return SVC_OK;
    if (osux::sys::fchmod(file_, previous.st_mode & 07777) != 0) return Failure(errno);
    return SVC_OK;
  }

  uint32_t Write(char const* data, uint64_t size) {
    while (size > 0) {
      size_t chunk = static_cast<size_t>(size < kWriteChunkBytes ? size : kWriteChunkBytes);
      ssize_t written =
          osux::RetryOnInterrupt([&] { return osux::sys::write(file_, data, chunk); });
      if (written == -1) return Failure(errno);
      if (written == 0) return SVC_SHORT_WRITE;
      data += written;
      size -= static_cast<uint64_t>(written);
    }
    return SVC_OK;
  }

  uint32_t FlushAndClose() {
    if (osux::RetryOnInterrupt([&] { return osux::sys::fsync(file_); }) != 0) return Failure(errno);
    int file = file_;
    file_ = -1;
    if (osux::sys::close(file) != 0 && errno != EINTR) return Failure(errno);
    return SVC_OK;
  }

  uint32_t Rename() {
    if (osux::sys::renameat(at_, temporary_.c_str(), at_, target_.c_str()) != 0) {
      return Failure(errno);
    }
    created_ = false;
    return SVC_OK;
  }

  // File systems that cannot flush a directory say EINVAL; the rename stands there anyway.
  uint32_t FlushDirectory() {
    if (osux::RetryOnInterrupt([&] { return osux::sys::fsync(directory_); }) == 0) return SVC_OK;
    return errno == EINVAL ? SVC_OK : Failure(errno);
  }

  std::string target_;
  OSD_REPLACE_OPTIONS options_;
  // Beneath a map: its directory and the target's path beneath it; null by path.
  char const* mapDirectory_ = nullptr;
  char const* beneath_ = nullptr;
  std::string temporary_;
  int at_ = AT_FDCWD;  // what the target's and temporary's names are reached from
  int directory_ = -1;
  int file_ = -1;
  bool created_ = false;
};

}  // namespace

uint32_t OsdReplaceFile(const char* path, const void* data, uint64_t size,
                        const OSD_REPLACE_OPTIONS* options) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return options->mapError(rooted.error(), SVC_OS_ERROR);
  if (rooted.c_str()[0] == 0) return SVC_BAD_PATH;
  std::string target = options->followLink != 0 ? ResolveTarget(rooted.c_str()) : rooted.c_str();
  Replacement replacement(std::move(target), *options);
  return replacement.Run(data, size);
}

uint32_t OsdMergeProfileFile(const char* path, uint32_t ownerOnly, OSD_PROFILE_MERGE merge,
                             void* context) {
  const OSD_REPLACE_OPTIONS options{1, 1, ownerOnly != 0 ? 1u : 0u, &SvcExtMapOsErrorToSoftbus};
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return options.mapError(rooted.error(), SVC_OS_ERROR);
  if (rooted.c_str()[0] == 0) return SVC_BAD_PATH;
  Replacement replacement(ResolveTarget(rooted.c_str()), options);
  return replacement.RunMerge(merge, context);
}

uint32_t OsdMergeProfileFileBeneath(const char* directory, const char* path, uint32_t ownerOnly,
                                    OSD_PROFILE_MERGE merge, void* context) {
  const OSD_REPLACE_OPTIONS options{1, 0, ownerOnly != 0 ? 1u : 0u, &SvcExtMapOsErrorToSoftbus};
  if (directory == nullptr || path == nullptr || path[0] == '/') return SVC_BAD_ARGUMENT;
  Replacement replacement(directory, path, options);
  return replacement.RunMerge(merge, context);
}

uint32_t OsdGetUserHomeDirectory(uint32_t size, char* buffer) {
  if (size > 0) buffer[0] = 0;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == 0) {
    return SVC_NOT_FOUND;
  }
  if (size > 0) Utf8ncpy(buffer, found->pw_dir, size);
  return SVC_OK;
}
