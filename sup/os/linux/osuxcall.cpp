// The switchable table of the OS layer's file, directory, process and accept system calls, and the
// countdown that makes a chosen call of a kind fail for tests.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "osuxcall_int.h"

namespace osux {
namespace {

// open and openat are variadic in the system's headers.
int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int RealOpenAt(int directory, const char* path, int flags, mode_t mode) {
  return ::openat(directory, path, flags, mode);
}

// The C library has no wrapper for it.
int RealOpenAt2(int directory, const char* path, const open_how* how) {
  return static_cast<int>(::syscall(SYS_openat2, directory, path, how, sizeof *how));
}

constexpr SystemCalls kRealCalls = {
    RealOpen,
    RealOpenAt,
    [](char* pattern, int flags) { return ::mkostemp(pattern, flags); },
    [](const char* p, const char* mode) { return std::fopen(p, mode); },
    [](int d, void* b, size_t n) { return ::read(d, b, n); },
    [](int d, void* b, size_t n, off_t o) { return ::pread(d, b, n, o); },
    [](int d, const void* b, size_t n) { return ::write(d, b, n); },
    [](int d, const void* b, size_t n, off_t o) { return ::pwrite(d, b, n, o); },
    [](int d) { return ::fsync(d); },
    [](int d) { return ::close(d); },
    [](DIR* s) { return ::closedir(s); },
    [](const char* from, const char* to) { return ::rename(from, to); },
    [](const char* p) { return ::unlink(p); },
    [](int d, const char* p, int f) { return ::unlinkat(d, p, f); },
    [](const char* p, mode_t m) { return ::mkdir(p, m); },
    [](const char* p) { return ::rmdir(p); },
    [](const char* p) { return ::opendir(p); },
    [](DIR* s) { return ::readdir(s); },
    [](int d, int operation) { return ::flock(d, operation); },
    [](int d, off_t size) { return ::ftruncate(d, size); },
    [](const char* p, struct stat* r) { return ::stat(p, r); },
    [](const char* p, struct stat* r) { return ::lstat(p, r); },
    [](int d, struct stat* r) { return ::fstat(d, r); },
    [](int d, const char* p, struct stat* r, int f) { return ::fstatat(d, p, r, f); },
    [](const char* p, struct statvfs* r) { return ::statvfs(p, r); },
    [](const char* p, mode_t m) { return ::chmod(p, m); },
    [](int d, mode_t m) { return ::fchmod(d, m); },
    [](int d, off_t o, int origin) { return ::lseek(d, o, origin); },
    [](const char* p, char* b, size_t n) { return ::readlink(p, b, n); },
    [](const char* p, int m) { return ::access(p, m); },
    [](const char* target, const char* p) { return ::symlink(target, p); },
    [](pid_t* child, const char* path, const posix_spawn_file_actions_t* actions,
       const posix_spawnattr_t* attributes, char* const argv[], char* const environment[]) {
      return ::posix_spawn(child, path, actions, attributes, argv, environment);
    },
    [](pid_t* child, const char* file, const posix_spawn_file_actions_t* actions,
       const posix_spawnattr_t* attributes, char* const argv[], char* const environment[]) {
      return ::posix_spawnp(child, file, actions, attributes, argv, environment);
    },
    [](pid_t child, int* status, int options) { return ::waitpid(child, status, options); },
    [](pid_t process, int signalNumber) { return ::kill(process, signalNumber); },
    [](int d, sockaddr* peer, socklen_t* length, int f) { return ::accept4(d, peer, length, f); },
    [](int d, unsigned long request, void* argument) { return ::ioctl(d, request, argument); },
    [](int d, off_t o, off_t n, unsigned int f) { return ::sync_file_range(d, o, n, f); },
    RealOpenAt2,
    [](int fd, const char* from, int td, const char* to) { return ::renameat(fd, from, td, to); },
    [](int d, const char* p, mode_t m) { return ::mkdirat(d, p, m); },
};

// One kind's countdown. failAt 0 means unarmed; it is stored last, so a call that sees it
// armed also sees the error and the mode.
struct Countdown {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> failAt{0};
  std::atomic<int> error{0};
  std::atomic<bool> onward{false};
};

Countdown g_countdowns[static_cast<size_t>(Call::kCount)];

Countdown& Of(Call call) {
  return g_countdowns[static_cast<size_t>(call)];
}

// Every call takes a number of its own, so a single armed call fails exactly once however
// many threads make calls of the kind.
bool Counted(Countdown& countdown) {
  uint64_t number = countdown.count.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t failAt = countdown.failAt.load(std::memory_order_acquire);
  if (failAt == 0 || number < failAt) return false;
  if (number != failAt && !countdown.onward.load(std::memory_order_relaxed)) return false;
  errno = countdown.error.load(std::memory_order_relaxed);
  return true;
}

void Arm(Call call, uint64_t nth, int error, bool onward) {
  Countdown& countdown = Of(call);
  countdown.error.store(error, std::memory_order_relaxed);
  countdown.onward.store(onward, std::memory_order_relaxed);
  uint64_t base = countdown.count.load(std::memory_order_relaxed);
  countdown.failAt.store(nth == 0 ? 0 : base + nth, std::memory_order_release);
  g_systemCallsWatched.store(true, std::memory_order_relaxed);
}

}  // namespace

std::atomic<const SystemCalls*> g_systemCalls{&kRealCalls};
std::atomic<bool> g_systemCallsWatched{false};
constinit std::atomic<const SystemCalls*> g_baseCalls{&kRealCalls};

bool InjectSystemCallFault(Call call) {
  bool kind = Counted(Of(call));
  bool any = Counted(Of(Call::kAny));
  return kind || any;
}

const SystemCalls& DefaultSystemCalls() {
  return kRealCalls;
}

void SetSystemCalls(const SystemCalls* table) {
  g_systemCalls.store(table != nullptr ? table : g_baseCalls.load(std::memory_order_acquire),
                      std::memory_order_release);
}

void SetBaseSystemCalls(const SystemCalls* table) {
  g_baseCalls.store(table != nullptr ? table : &kRealCalls, std::memory_order_release);
}

void FailCall(Call call, uint64_t nth, int error) {
  Arm(call, nth, error, false);
}

void FailCallsFrom(Call call, uint64_t nth, int error) {
  Arm(call, nth, error, true);
}

void WatchSystemCalls() {
  g_systemCallsWatched.store(true, std::memory_order_relaxed);
}

uint64_t SystemCallCount(Call call) {
  return Of(call).count.load(std::memory_order_relaxed);
}

void RestoreSystemCalls() {
  g_systemCallsWatched.store(false, std::memory_order_relaxed);
  for (Countdown& countdown : g_countdowns) {
    countdown.failAt.store(0, std::memory_order_relaxed);
    countdown.onward.store(false, std::memory_order_relaxed);
    countdown.error.store(0, std::memory_order_relaxed);
    countdown.count.store(0, std::memory_order_relaxed);
  }
  SetSystemCalls(nullptr);
}

}  // namespace osux
