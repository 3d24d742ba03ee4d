// Linux OS layer calls of the file layer beyond the descriptor primitives: positioned
// transfers, unique files and directory flushes for whole-file replacement, the symbolic
// link check of outside paths, random bytes for secure erasing, and read-only maps of files
// with a copy out of them that survives the file being cut short under the map.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_int.h"
#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/osd.h"
#include "sup/status.h"

namespace {

constexpr char kUniqueSuffix[] = ".XXXXXX";
// The writing-back of a sequential file starts a window at a time: large enough for the disk
// to take it in big requests, small enough to start long before the file's flush.
constexpr uint64_t kWriteBackWindow = uint64_t{8} << 20;
constexpr size_t kUniqueLength = sizeof kUniqueSuffix - 1;

uint32_t OsError(int error) {
  return SvcExtMapOsError(error, SVC_OS_ERROR);
}

bool OffsetFits(const SVC_QWORD* offset, off_t* position) {
  uint64_t value = qword::Value(*offset);
  if (value > static_cast<uint64_t>(INT64_MAX)) return false;
  *position = static_cast<off_t>(value);
  return true;
}

// One positioned read or write: *count becomes the bytes moved, 0 on failure.
template <typename Call>
uint32_t TransferAt(const SVC_QWORD* offset, uint32_t* count, Call call) {
  off_t position = 0;
  if (!OffsetFits(offset, &position)) {
    *count = 0;
    return SVC_SEEK_FAILED;
  }
  ssize_t moved = osux::RetryOnInterrupt([&] { return call(position); });
  if (moved == -1) {
    int error = errno;
    *count = 0;
    return OsError(error);
  }
  *count = static_cast<uint32_t>(moved);
  return SVC_OK;
}

// A copy out of a map in progress on this thread: where the bus-error handler goes back to when
// the copy touches a page the file no longer holds (another program shortened it).
thread_local sigjmp_buf* t_mapCopy = nullptr;
// The bus-error action before ours, put back while the file manager is stopped and for a fault
// that is no copy's. Written only at the start and stop, before and after the maps are used.
struct sigaction g_previousBusError;
bool g_busErrorHandled = false;

void OnBusError(int signal, siginfo_t* info, void*) {
  if (t_mapCopy != nullptr) siglongjmp(*t_mapCopy, 1);
  // Not a copy's fault: the previous action takes it when the instruction faults again, or,
  // for one sent by a process, when it is raised again once this handler returns.
  sigaction(signal, &g_previousBusError, nullptr);
  if (info->si_code <= 0) raise(signal);
}

// Whether `path` is `base` or lies beneath it; both are real paths without a trailing "/",
// except the root itself.
bool IsBeneath(const char* base, const char* path) {
  size_t length = std::strlen(base);
  if (length == 1 && base[0] == '/') return path[0] == '/';
  return std::strncmp(base, path, length) == 0 && (path[length] == 0 || path[length] == '/');
}

}  // namespace

uint32_t OsdInitFileManager(void) {
  if (g_busErrorHandled) return SVC_OK;
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &g_previousBusError) == -1) return OsError(errno);
  g_busErrorHandled = true;
  return SVC_OK;
}

uint32_t OsdDeinitFileManager(void) {
  if (!g_busErrorHandled) return SVC_OK;
  g_busErrorHandled = false;
  if (sigaction(SIGBUS, &g_previousBusError, nullptr) == -1) return OsError(errno);
  return SVC_OK;
}

uint32_t OsdReadFileAt(int32_t descriptor, const SVC_QWORD* offset, void* buffer, uint32_t* count) {
  return TransferAt(offset, count, [&](off_t position) {
    return osux::sys::pread(descriptor, buffer, *count, position);
  });
}

uint32_t OsdWriteFileAt(int32_t descriptor, const SVC_QWORD* offset, const void* data,
                        uint32_t* count) {
  return TransferAt(offset, count, [&](off_t position) {
    return osux::sys::pwrite(descriptor, data, *count, position);
  });
}

void OsdStartWriteBack(int32_t descriptor, uint64_t offset, uint32_t count) {
  const uint64_t end = offset + count;
  const uint64_t first = offset / kWriteBackWindow * kWriteBackWindow;
  const uint64_t last = end / kWriteBackWindow * kWriteBackWindow;
  if (count == 0 || last == first || last > static_cast<uint64_t>(INT64_MAX)) return;
  // The window that holds the write's first byte may hold earlier writes too: from its start,
  // so that a file written in pieces smaller than a window is handed over whole. The last
  // window is not whole yet and waits for the write that finishes it.
  SUP_IGNORE_STATUS(osux::sys::sync_file_range(descriptor, static_cast<off_t>(first),
                                               static_cast<off_t>(last - first),
                                               SYNC_FILE_RANGE_WRITE));
}

uint32_t OsdCreateUniqueFile(const char* path, uint32_t size, char* name, int32_t* descriptor,
                             const char* modeFrom) {
  *descriptor = 0;
  size_t length = std::strlen(path);
  if (size < length + kUniqueLength + 1) return SVC_BUFFER_TOO_SMALL;
  std::memcpy(name, path, length);
  std::memcpy(name + length, kUniqueSuffix, kUniqueLength + 1);
  osux::RootedPath rooted(name);
  if (rooted.error() != 0) return OsError(rooted.error());
  char pattern[osux::kPathBytes];
  size_t rootedLength = std::strlen(rooted.c_str());
  if (rootedLength >= sizeof pattern) return OsError(ENAMETOOLONG);
  std::memcpy(pattern, rooted.c_str(), rootedLength + 1);
  int opened = osux::sys::mkostemp(pattern, O_CLOEXEC);
  if (opened == -1) return OsError(errno);
  // A replacement keeps who may read the file it replaces; a first file takes the permission
  // bits of the file it is made from, so that a program laid down stays runnable.
  osux::RootedPath target(path);
  struct stat existing {};
  mode_t mode = 0;
  if (osux::sys::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else if (modeFrom != nullptr) {
    osux::RootedPath model(modeFrom);
    if (model.error() == 0 && osux::sys::stat(model.c_str(), &existing) == 0 &&
        S_ISREG(existing.st_mode)) {
      mode = existing.st_mode & 0777;
    }
  }
  if (mode != 0 && osux::sys::fchmod(opened, mode) == -1) {
    int error = errno;
    osux::sys::close(opened);
    osux::sys::unlink(pattern);
    return OsError(error);
  }
  // mkostemp filled in the suffix of the rooted name; the caller keeps the unrooted one.
  std::memcpy(name + length, pattern + rootedLength - kUniqueLength, kUniqueLength);
  *descriptor = opened;
  return SVC_OK;
}

uint32_t OsdCopyFileMode(int32_t from, int32_t to) {
  struct stat record {};
  if (osux::sys::fstat(from, &record) == -1) return OsError(errno);
  if (osux::sys::fchmod(to, record.st_mode & 0777) == -1) return OsError(errno);
  return SVC_OK;
}

uint32_t OsdGetEntryIdentity(const char* path, uint64_t* device, uint64_t* inode) {
  *device = 0;
  *inode = 0;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return OsError(rooted.error());
  struct stat record {};
  if (osux::sys::stat(rooted.c_str(), &record) == -1) return OsError(errno);
  *device = static_cast<uint64_t>(record.st_dev);
  *inode = static_cast<uint64_t>(record.st_ino);
  return SVC_OK;
}

uint32_t OsdFlushDirectory(const char* path) {
  osux::RootedPath rooted(path[0] == 0 ? "." : path);
  if (rooted.error() != 0) return OsError(rooted.error());
  int opened = osux::RetryOnInterrupt(
      [&] { return osux::sys::open(rooted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (opened == -1) return OsError(errno);
  uint32_t status = SVC_OK;
  if (osux::RetryOnInterrupt([&] { return osux::sys::fsync(opened); }) == -1)
    status = OsError(errno);
  osux::sys::close(opened);
  return status;
}

uint32_t OsdCheckLinksBeneath(const char* directory, const char* path) {
  osux::RootedPath rootedDirectory(directory);
  osux::RootedPath rootedPath(path);
  if (rootedDirectory.error() != 0 || rootedPath.error() != 0) return SVC_BAD_ARGUMENT;
  char base[PATH_MAX];
  // A directory that does not exist holds nothing, links included.
  if (realpath(rootedDirectory.c_str(), base) == nullptr) return SVC_OK;
  const char* full = rootedPath.c_str();
  char prefix[osux::kPathBytes];
  // Each entry after the directory in turn; the first one that does not exist ends the walk,
  // since nothing below it can be a link.
  size_t end = std::strlen(rootedDirectory.c_str());
  if (full[end] == 0) return SVC_OK;
  for (++end;; ++end) {
    if (full[end] != '/' && full[end] != 0) continue;
    std::memcpy(prefix, full, end);
    prefix[end] = 0;
    struct stat record {};
    if (osux::sys::lstat(prefix, &record) == -1) return SVC_OK;
    if (S_ISLNK(record.st_mode)) {
      char target[PATH_MAX];
      if (realpath(prefix, target) == nullptr || !IsBeneath(base, target)) return SVC_BAD_ARGUMENT;
    }
    if (full[end] == 0) return SVC_OK;
  }
}

uint32_t OsdDeleteLinks(const char* directory) {
  osux::RootedPath rooted(directory);
  if (rooted.error() != 0) return SvcExtMapOsErrorToSoftbus(rooted.error(), SVC_BAD_PATH);
  DIR* stream = osux::sys::opendir(rooted.c_str());
  if (stream == nullptr) return SvcExtMapOsErrorToSoftbus(errno, SVC_NOT_FOUND);
  uint32_t status = SVC_OK;
  for (;;) {
    errno = 0;
    const struct dirent* entry = osux::sys::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) status = SvcExtMapOsErrorToSoftbus(errno, SVC_NOT_FOUND);
      break;
    }
    struct stat record {};
    if (osux::sys::fstatat(dirfd(stream), entry->d_name, &record, AT_SYMLINK_NOFOLLOW) == -1)
      continue;
    if (!S_ISLNK(record.st_mode)) continue;
    if (osux::sys::unlinkat(dirfd(stream), entry->d_name, 0) == -1) {
      status = SvcExtMapOsErrorToSoftbus(errno, SVC_BAD_PATH);
      break;
    }
  }
  osux::sys::closedir(stream);
  return status;
}

bool OsdIsSymbolicLink(const char* path) {
  osux::RootedPath rooted(path);
  struct stat record {};
  return rooted.error() == 0 && osux::sys::lstat(rooted.c_str(), &record) == 0 &&
         S_ISLNK(record.st_mode);
}

uint32_t OsdFillRandom(void* buffer, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got == -1) {
      if (errno == EINTR) continue;
      return OsError(errno);
    }
    filled += static_cast<uint32_t>(got);
  }
  return SVC_OK;
}

uint32_t OsdMapFileForReading(int32_t descriptor, uint64_t length, const uint8_t** bytes) {
  *bytes = nullptr;
  if (length == 0 || length > static_cast<uint64_t>(SIZE_MAX)) return SVC_BAD_ARGUMENT;
  void* at = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, descriptor, 0);
  if (at == MAP_FAILED) return OsError(errno);
  *bytes = static_cast<const uint8_t*>(at);
  return SVC_OK;
}

void OsdUnmapFile(const uint8_t* bytes, uint64_t length) {
  if (bytes != nullptr) munmap(const_cast<uint8_t*>(bytes), static_cast<size_t>(length));
}

// The jump back leaves the signal mask alone: saving it costs a call into the system per copy,
// that is per record read. The handler's way back leaves only the bus error blocked, as in any
// handler, and the fault's branch unblocks it, giving the mask the copy began with: no thread
// blocks the synchronous fault signals (a fault with one blocked ends the process).
uint32_t OsdCopyFromMap(void* to, const uint8_t* from, uint32_t size) {
  sigjmp_buf back;
  if (sigsetjmp(back, 0) != 0) {
    t_mapCopy = nullptr;
    sigset_t busError;
    sigemptyset(&busError);
    sigaddset(&busError, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &busError, nullptr);
    return SVC_DAMAGED;
  }
  t_mapCopy = &back;
  std::memcpy(to, from, size);
  t_mapCopy = nullptr;
  return SVC_OK;
}
