// The OS layer's file, directory, process and accept system calls, reached through one switchable
// table so that tests can make any of them fail (the n-th write, every rename from the 2nd
// on) or count them, without hooks of their own in the product code. Unwatched, a call costs
// a flag test and a table load more than the bare system call.
#pragma once

#include <dirent.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace osux {

// Kinds of calls that are counted and failed together. kAny counts every call of every kind.
enum class Call : uint32_t {
  kOpen,      // open, openat, openat2, mkostemp, fopen
  kRead,      // read, pread
  kWrite,     // write, pwrite
  kSync,      // fsync
  kClose,     // close, closedir
  kRename,    // rename, renameat
  kUnlink,    // unlink, unlinkat
  kMkdir,     // mkdir, mkdirat
  kRmdir,     // rmdir
  kOpenDir,   // opendir
  kReadDir,   // readdir
  kLock,      // flock
  kTruncate,  // ftruncate
  kStat,      // stat, lstat, fstat, fstatat, statvfs
  kChmod,     // chmod, fchmod
  kSeek,      // lseek
  kReadLink,  // readlink
  kAccess,    // access
  kSymlink,   // symlink
  kSpawn,     // posix_spawn, posix_spawnp
  kWait,      // waitpid
  kKill,      // kill
  kAccept,    // accept4
  kIoctl,     // ioctl
  kWriteOut,  // sync_file_range
  kAny,
  kCount,
};

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int directory, const char* path, int flags, mode_t mode);
  int (*mkostemp)(char* pattern, int flags);
  std::FILE* (*fopen)(const char* path, const char* mode);
  ssize_t (*read)(int descriptor, void* buffer, size_t count);
  ssize_t (*pread)(int descriptor, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int descriptor, const void* data, size_t count);
  ssize_t (*pwrite)(int descriptor, const void* data, size_t count, off_t offset);
  int (*fsync)(int descriptor);
  int (*close)(int descriptor);
  int (*closedir)(DIR* stream);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*unlinkat)(int directory, const char* path, int flags);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  DIR* (*opendir)(const char* path);
  dirent* (*readdir)(DIR* stream);
  int (*flock)(int descriptor, int operation);
  int (*ftruncate)(int descriptor, off_t size);
  int (*stat)(const char* path, struct stat* record);
  int (*lstat)(const char* path, struct stat* record);
  int (*fstat)(int descriptor, struct stat* record);
  int (*fstatat)(int directory, const char* path, struct stat* record, int flags);
  int (*statvfs)(const char* path, struct statvfs* record);
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmod)(int descriptor, mode_t mode);
  off_t (*lseek)(int descriptor, off_t offset, int origin);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  int (*access)(const char* path, int mode);
  int (*symlink)(const char* target, const char* path);
  int (*posix_spawn)(pid_t* child, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attributes, char* const argv[],
                     char* const environment[]);
  int (*posix_spawnp)(pid_t* child, const char* file, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attributes, char* const argv[],
                      char* const environment[]);
  pid_t (*waitpid)(pid_t child, int* status, int options);
  int (*kill)(pid_t process, int signalNumber);
  int (*accept4)(int listener, sockaddr* peer, socklen_t* length, int flags);
  int (*ioctl)(int descriptor, unsigned long request, void* argument);
  int (*sync_file_range)(int descriptor, off_t offset, off_t count, unsigned int flags);
  // -1 with ENOSYS on a kernel without it (before 5.6).
  int (*openat2)(int directory, const char* path, const open_how* how);
  int (*renameat)(int fromDirectory, const char* from, int toDirectory, const char* to);
  int (*mkdirat)(int directory, const char* path, mode_t mode);
};

// ---- For tests: the rest of the product never needs these ----

// The real calls.
const SystemCalls& DefaultSystemCalls();
// Every later call goes through `table` (null: the program's base table); it must outlive its
// use.
void SetSystemCalls(const SystemCalls* table);
// The table that a null table and RestoreSystemCalls go back to (null: the real calls): a test
// program's own for all its tests, which a test's table or faults stand in for only a while.
void SetBaseSystemCalls(const SystemCalls* table);
// Counting starts with the first of these or WatchSystemCalls; `nth` counts from 1 among the
// calls of that kind made after the arming. FailCall fails that one call, FailCallsFrom every
// call from it on; a failed call makes no system call and fails with `error`.
void FailCall(Call call, uint64_t nth, int error);
void FailCallsFrom(Call call, uint64_t nth, int error);
void WatchSystemCalls();
// Calls of the kind counted since counting started, failed ones included.
uint64_t SystemCallCount(Call call);
// The base table again, nothing armed, counts 0, counting off.
void RestoreSystemCalls();

// ---- The seam itself ----

extern std::atomic<const SystemCalls*> g_systemCalls;
extern std::atomic<bool> g_systemCallsWatched;

// Counts the call; true with errno set when a test armed it to fail.
bool InjectSystemCallFault(Call call);

inline bool Faulted(Call call) {
  return g_systemCallsWatched.load(std::memory_order_relaxed) && InjectSystemCallFault(call);
}

inline const SystemCalls& Calls() {
  return *g_systemCalls.load(std::memory_order_acquire);
}

// The calls as the OS layer makes them: same arguments and results as the system's.
namespace sys {

inline int open(const char* path, int flags, mode_t mode = 0) {
  return Faulted(Call::kOpen) ? -1 : Calls().open(path, flags, mode);
}
inline int openat(int directory, const char* path, int flags, mode_t mode = 0) {
  return Faulted(Call::kOpen) ? -1 : Calls().openat(directory, path, flags, mode);
}
inline int openat2(int directory, const char* path, const open_how* how) {
  return Faulted(Call::kOpen) ? -1 : Calls().openat2(directory, path, how);
}
inline int mkostemp(char* pattern, int flags) {
  return Faulted(Call::kOpen) ? -1 : Calls().mkostemp(pattern, flags);
}
inline std::FILE* fopen(const char* path, const char* mode) {
  return Faulted(Call::kOpen) ? nullptr : Calls().fopen(path, mode);
}
inline ssize_t read(int descriptor, void* buffer, size_t count) {
  return Faulted(Call::kRead) ? -1 : Calls().read(descriptor, buffer, count);
}
inline ssize_t pread(int descriptor, void* buffer, size_t count, off_t offset) {
  return Faulted(Call::kRead) ? -1 : Calls().pread(descriptor, buffer, count, offset);
}
inline ssize_t write(int descriptor, const void* data, size_t count) {
  return Faulted(Call::kWrite) ? -1 : Calls().write(descriptor, data, count);
}
inline ssize_t pwrite(int descriptor, const void* data, size_t count, off_t offset) {
  return Faulted(Call::kWrite) ? -1 : Calls().pwrite(descriptor, data, count, offset);
}
inline int fsync(int descriptor) {
  return Faulted(Call::kSync) ? -1 : Calls().fsync(descriptor);
}
// A failed close still releases the descriptor, as the system's does.
inline int close(int descriptor) {
  if (!Faulted(Call::kClose)) return Calls().close(descriptor);
  int error = errno;
  DefaultSystemCalls().close(descriptor);
  errno = error;
  return -1;
}
inline int closedir(DIR* stream) {
  if (!Faulted(Call::kClose)) return Calls().closedir(stream);
  int error = errno;
  DefaultSystemCalls().closedir(stream);
  errno = error;
  return -1;
}
inline int rename(const char* from, const char* to) {
  return Faulted(Call::kRename) ? -1 : Calls().rename(from, to);
}
inline int unlink(const char* path) {
  return Faulted(Call::kUnlink) ? -1 : Calls().unlink(path);
}
inline int unlinkat(int directory, const char* path, int flags) {
  return Faulted(Call::kUnlink) ? -1 : Calls().unlinkat(directory, path, flags);
}
inline int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  return Faulted(Call::kRename) ? -1 : Calls().renameat(fromDirectory, from, toDirectory, to);
}
inline int mkdir(const char* path, mode_t mode) {
  return Faulted(Call::kMkdir) ? -1 : Calls().mkdir(path, mode);
}
inline int mkdirat(int directory, const char* path, mode_t mode) {
  return Faulted(Call::kMkdir) ? -1 : Calls().mkdirat(directory, path, mode);
}
inline int rmdir(const char* path) {
  return Faulted(Call::kRmdir) ? -1 : Calls().rmdir(path);
}
inline DIR* opendir(const char* path) {
  return Faulted(Call::kOpenDir) ? nullptr : Calls().opendir(path);
}
inline dirent* readdir(DIR* stream) {
  return Faulted(Call::kReadDir) ? nullptr : Calls().readdir(stream);
}
inline int flock(int descriptor, int operation) {
  return Faulted(Call::kLock) ? -1 : Calls().flock(descriptor, operation);
}
inline int ftruncate(int descriptor, off_t size) {
  return Faulted(Call::kTruncate) ? -1 : Calls().ftruncate(descriptor, size);
}
inline int stat(const char* path, struct stat* record) {
  return Faulted(Call::kStat) ? -1 : Calls().stat(path, record);
}
inline int lstat(const char* path, struct stat* record) {
  return Faulted(Call::kStat) ? -1 : Calls().lstat(path, record);
}
inline int fstat(int descriptor, struct stat* record) {
  return Faulted(Call::kStat) ? -1 : Calls().fstat(descriptor, record);
}
inline int fstatat(int directory, const char* path, struct stat* record, int flags) {
  return Faulted(Call::kStat) ? -1 : Calls().fstatat(directory, path, record, flags);
}
inline int statvfs(const char* path, struct statvfs* record) {
  return Faulted(Call::kStat) ? -1 : Calls().statvfs(path, record);
}
inline int chmod(const char* path, mode_t mode) {
  return Faulted(Call::kChmod) ? -1 : Calls().chmod(path, mode);
}
inline int fchmod(int descriptor, mode_t mode) {
  return Faulted(Call::kChmod) ? -1 : Calls().fchmod(descriptor, mode);
}
inline off_t lseek(int descriptor, off_t offset, int origin) {
  return Faulted(Call::kSeek) ? -1 : Calls().lseek(descriptor, offset, origin);
}
inline ssize_t readlink(const char* path, char* buffer, size_t size) {
  return Faulted(Call::kReadLink) ? -1 : Calls().readlink(path, buffer, size);
}
inline int access(const char* path, int mode) {
  return Faulted(Call::kAccess) ? -1 : Calls().access(path, mode);
}
inline int symlink(const char* target, const char* path) {
  return Faulted(Call::kSymlink) ? -1 : Calls().symlink(target, path);
}
// The spawn calls answer with the error number itself, not with -1 and errno.
inline int posix_spawn(pid_t* child, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[],
                       char* const environment[]) {
  if (Faulted(Call::kSpawn)) return errno;
  return Calls().posix_spawn(child, path, actions, attributes, argv, environment);
}
inline int posix_spawnp(pid_t* child, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attributes, char* const argv[],
                        char* const environment[]) {
  if (Faulted(Call::kSpawn)) return errno;
  return Calls().posix_spawnp(child, file, actions, attributes, argv, environment);
}
inline pid_t waitpid(pid_t child, int* status, int options) {
  return Faulted(Call::kWait) ? -1 : Calls().waitpid(child, status, options);
}
inline int kill(pid_t process, int signalNumber) {
  return Faulted(Call::kKill) ? -1 : Calls().kill(process, signalNumber);
}
inline int accept4(int listener, sockaddr* peer, socklen_t* length, int flags) {
  return Faulted(Call::kAccept) ? -1 : Calls().accept4(listener, peer, length, flags);
}
inline int ioctl(int descriptor, unsigned long request, void* argument) {
  return Faulted(Call::kIoctl) ? -1 : Calls().ioctl(descriptor, request, argument);
}
inline int sync_file_range(int descriptor, off_t offset, off_t count, unsigned int flags) {
  return Faulted(Call::kWriteOut) ? -1 : Calls().sync_file_range(descriptor, offset, count, flags);
}

}  // namespace sys
}  // namespace osux
