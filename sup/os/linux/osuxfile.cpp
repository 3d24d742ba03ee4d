// Linux OS layer for files: the root prefix of every path the layer reaches, the single
// system calls on descriptors and paths, and the Linux side of the file layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/osd.h"
#include "sup/osddefer.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// "" is the real root. Written only by the test-facing setter.
char g_rootPrefix[osux::kPathBytes];

static_assert(SVC_SEEK_START == SEEK_SET && SVC_SEEK_CURRENT == SEEK_CUR &&
              SVC_SEEK_END == SEEK_END);
static_assert(sizeof(off_t) == sizeof(int64_t), "64-bit file offsets are required");

constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewDirectoryMode = 0755;

uint32_t OsError(int error) {
  return SvcExtMapOsError(error, SVC_OS_ERROR);
}

uint32_t KernelError(int error, uint32_t defaultCode) {
  return SvcExtMapOsErrorToSoftbus(error, defaultCode);
}

// Descriptor 0 stands for "no file": a new descriptor that got 0 (standard input was closed)
// moves to a higher number.
int MoveOffZero(int descriptor) {
  if (descriptor != 0) return descriptor;
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  int error = errno;
  osux::sys::close(0);
  errno = error;
  return moved;
}

}  // namespace

uint32_t PrvSetOsRootPrefix(const char* prefix) {
  if (prefix == nullptr) prefix = "";
  size_t length = std::strlen(prefix);
  while (length > 0 && prefix[length - 1] == '/') --length;
  if (length >= sizeof g_rootPrefix) return SVC_BAD_PATH;
  std::memcpy(g_rootPrefix, prefix, length);
  g_rootPrefix[length] = 0;
  return SVC_OK;
}

namespace osux {

RootedPath::RootedPath(const char* path) : text_(path), error_(0) {
  if (path == nullptr) {
    text_ = "";
    error_ = EFAULT;
    return;
  }
  if (path[0] != '/' || g_rootPrefix[0] == 0) return;
  size_t prefixLength = std::strlen(g_rootPrefix);
  size_t pathLength = std::strlen(path);
  if (prefixLength + pathLength >= sizeof buffer_) {
    error_ = ENAMETOOLONG;
    return;
  }
  std::memcpy(buffer_, g_rootPrefix, prefixLength);
  std::memcpy(buffer_ + prefixLength, path, pathLength + 1);
  text_ = buffer_;
}

std::FILE* OpenForReading(const char* path) {
  RootedPath rooted(path);
  if (rooted.error() != 0) return nullptr;
  return sys::fopen(rooted.c_str(), "re");
}

}  // namespace osux

uint32_t SvcExtOpenFile(const char* path, int32_t flags, uint32_t mode, int32_t* descriptor) {
  *descriptor = 0;
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return OsError(rooted.error());
  int opened = osux::RetryOnInterrupt([&] {
    return osux::sys::open(rooted.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  });
  if (opened != -1) opened = MoveOffZero(opened);
  if (opened == -1) return OsError(errno);
  *descriptor = opened;
  return SVC_OK;
}

uint32_t SvcExtCloseFile(int32_t descriptor) {
  if (descriptor == 0) return SVC_OK;
  if (osux::sys::close(descriptor) == -1 && errno != EINTR) return OsError(errno);
  return SVC_OK;
}

uint32_t SvcExtReadFile(int32_t descriptor, void* buffer, uint32_t* count) {
  ssize_t moved =
      osux::RetryOnInterrupt([&] { return osux::sys::read(descriptor, buffer, *count); });
  if (moved == -1) {
    int error = errno;
    *count = 0;
    return OsError(error);
  }
  *count = static_cast<uint32_t>(moved);
  return SVC_OK;
}

uint32_t SvcExtWriteFile(int32_t descriptor, const void* data, uint32_t* count) {
  ssize_t moved =
      osux::RetryOnInterrupt([&] { return osux::sys::write(descriptor, data, *count); });
  if (moved == -1) {
    int error = errno;
    *count = 0;
    return OsError(error);
  }
  *count = static_cast<uint32_t>(moved);
  return SVC_OK;
}

uint32_t SvcExtSeekFile(int32_t descriptor, SVC_QWORD* position, uint32_t origin) {
  int64_t asked = 0;
  SUP_IGNORE_STATUS(SvcExtGetOfftFromQword(position, &asked));
  off_t reached = osux::sys::lseek(descriptor, asked, static_cast<int>(origin));
  if (reached == -1) return OsError(errno);
  int64_t result = reached;
  SUP_IGNORE_STATUS(SvcExtGetQwordFromOfft(&result, position));
  if (origin == SVC_SEEK_START && result != asked) return SVC_SEEK_FAILED;
  return SVC_OK;
}

uint32_t SvcExtLockFile(int32_t descriptor, uint32_t kind) {
  int operation = 0;
  switch (kind) {
    case SVC_LOCK_SHARED:
      operation = LOCK_SH;
      break;
    case SVC_LOCK_EXCLUSIVE:
      operation = LOCK_EX;
      break;
    default:
      return SVC_BAD_ARGUMENT;
  }
  if (osux::sys::flock(descriptor, operation | LOCK_NB) == -1) return SVC_ACCESS_DENIED;
  return SVC_OK;
}

uint32_t SvcExtUnlockFile(int32_t descriptor) {
  if (osux::RetryOnInterrupt([&] { return osux::sys::flock(descriptor, LOCK_UN); }) == -1) {
    return OsError(errno);
  }
  return SVC_OK;
}

uint32_t SvcExtStatFile(const char* path, struct stat* record) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return OsError(rooted.error());
  if (osux::sys::stat(rooted.c_str(), record) == -1) return OsError(errno);
  return SVC_OK;
}

uint32_t SvcExtLstatFile(const char* path, struct stat* record) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return OsError(rooted.error());
  if (osux::sys::lstat(rooted.c_str(), record) == -1) return OsError(errno);
  return SVC_OK;
}

uint32_t SvcExtStatvfsFile(const char* path, struct statvfs* record) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return OsError(rooted.error());
  if (osux::RetryOnInterrupt([&] { return osux::sys::statvfs(rooted.c_str(), record); }) == -1) {
    return OsError(errno);
  }
  return SVC_OK;
}

uint32_t SvcExtGetOfftFromQword(const SVC_QWORD* source, int64_t* destination) {
  *destination = static_cast<int64_t>(qword::Value(*source));
  return SVC_OK;
}

uint32_t SvcExtGetQwordFromOfft(const int64_t* source, SVC_QWORD* destination) {
  *destination = qword::Make(static_cast<uint64_t>(*source));
  return SVC_OK;
}

namespace {

// The system's open flags for the file layer's, close-on-exec left to the caller.
int SystemOpenFlags(uint32_t openFlags) {
  uint32_t access = openFlags & SVC_OPEN_ACCESS_MASK;
  int flags = access == SVC_OPEN_READ ? O_RDONLY : access == SVC_OPEN_WRITE ? O_WRONLY : O_RDWR;
  if ((openFlags & SVC_OPEN_CREATE) != 0) flags |= O_CREAT;
  if ((openFlags & SVC_OPEN_CREATE_TRUNCATE) != 0) flags |= O_CREAT | O_TRUNC;
  if ((openFlags & SVC_OPEN_UNBUFFERED) != 0) flags |= O_DSYNC;
  if ((openFlags & SVC_OPEN_NO_FOLLOW) != 0) flags |= O_NOFOLLOW;
  if ((openFlags & SVC_OPEN_CREATE_NEW) != 0) flags |= O_CREAT | O_EXCL;
  return flags;
}

// Takes the lock the flags ask for on a file just opened; a lock that cannot be had closes it.
uint32_t FinishOpen(int32_t opened, uint32_t openFlags, int32_t* descriptor, uint32_t* locked) {
  if ((openFlags & SVC_OPEN_LOCK) != 0) {
    uint32_t access = openFlags & SVC_OPEN_ACCESS_MASK;
    uint32_t kind = access == SVC_OPEN_READ ? SVC_LOCK_SHARED : SVC_LOCK_EXCLUSIVE;
    if (SvcExtLockFile(opened, kind) != SVC_OK) {
      SUP_IGNORE_STATUS(SvcExtCloseFile(opened));
      return SVC_ACCESS_DENIED;
    }
    *locked = 1;
  }
  *descriptor = opened;
  return SVC_OK;
}

// A lookup beneath a directory retries a few times when a rename elsewhere raced it.
constexpr int kBeneathRaceRetries = 8;

// Whether an entry of the path is "..": refused whether or not it would climb out.
bool HasParentEntry(const char* path) {
  for (const char* entry = path;;) {
    const char* end = std::strchr(entry, '/');
    const size_t length = end == nullptr ? std::strlen(entry) : static_cast<size_t>(end - entry);
    if (length == 2 && entry[0] == '.' && entry[1] == '.') return true;
    if (end == nullptr) return false;
    entry = end + 1;
  }
}

// O_PATH takes a link itself and then finds it no directory: that is a link the walk may not
// follow (ELOOP), not a missing directory.
int LinkMetAsDirectory(int directory, const char* entry, int error) {
  struct stat record {};
  if (error == ENOTDIR && osux::sys::fstatat(directory, entry, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(record.st_mode)) {
    return ELOOP;
  }
  return error;
}

// The walk for kernels without openat2: each directory entry opened from the one before
// without following a link, so nothing swapped in meanwhile can lead out. It is stricter than
// openat2: a link anywhere on the path fails, also one that would stay beneath.
int WalkBeneath(int base, const char* path, int flags, mode_t mode) {
  char entries[osux::kPathBytes];
  const size_t length = std::strlen(path);
  if (length >= sizeof entries) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(entries, path, length + 1);
  // The entries as terminated texts in place; "." and empty ones name the same directory.
  const char* names[osux::kPathBytes / 2];
  size_t count = 0;
  for (char* at = entries; *at != 0;) {
    char* end = std::strchr(at, '/');
    if (end != nullptr) *end = 0;
    if (std::strcmp(at, ".") != 0 && at[0] != 0) names[count++] = at;
    if (end == nullptr) break;
    at = end + 1;
  }
  int current = base;
  for (size_t i = 0; i + 1 < count; ++i) {
    int next = osux::RetryOnInterrupt([&] {
      return osux::sys::openat(current, names[i], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    const int error = LinkMetAsDirectory(current, names[i], next == -1 ? errno : 0);
    if (current != base) osux::sys::close(current);
    if (next == -1) {
      errno = error;
      return -1;
    }
    current = next;
  }
  const char* last = count == 0 ? "." : names[count - 1];
  int opened = osux::RetryOnInterrupt(
      [&] { return osux::sys::openat(current, last, flags | O_NOFOLLOW, mode); });
  const int error = opened == -1 ? LinkMetAsDirectory(current, last, errno) : errno;
  if (current != base) osux::sys::close(current);
  errno = error;
  return opened;
}

int OpenBeneath(int base, const char* path, int flags, bool links) {
  const mode_t mode = (flags & O_CREAT) != 0 ? kNewFileMode : 0;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links ? 0 : RESOLVE_NO_SYMLINKS);
  int opened = -1;
  for (int attempt = 0; attempt < kBeneathRaceRetries; ++attempt) {
    opened = osux::RetryOnInterrupt([&] { return osux::sys::openat2(base, path, &how); });
    if (opened != -1 || errno != EAGAIN) break;
  }
  if (opened == -1 && errno == ENOSYS) return WalkBeneath(base, path, flags, mode);
  return opened;
}

bool IsRelativeBeneath(const char* directory, const char* path) {
  return directory != nullptr && path != nullptr && path[0] != 0 && path[0] != '/' &&
         !HasParentEntry(path);
}

// A descriptor of the directory a path beneath it starts from (beneath the root prefix); 0 or
// the errno of the failure.
int OpenBaseDirectory(const char* directory, int* base) {
  osux::RootedPath rooted(directory);
  if (rooted.error() != 0) return rooted.error();
  *base = osux::RetryOnInterrupt(
      [&] { return osux::sys::open(rooted.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  return *base == -1 ? errno : 0;
}

// A descriptor of the directory a path beneath it starts from, the path checked first: 36 for
// an empty or absolute path or an entry "..".
uint32_t OpenBase(const char* directory, const char* path, int* base) {
  if (!IsRelativeBeneath(directory, path)) return SVC_BAD_ARGUMENT;
  const int error = OpenBaseDirectory(directory, base);
  return error != 0 ? OsError(error) : uint32_t{SVC_OK};
}

// Leaving the directory, by ".." or by a link, is a refused path, not a missing file.
uint32_t BeneathError(int error) {
  return error == EXDEV || error == ELOOP ? uint32_t{SVC_BAD_ARGUMENT} : OsError(error);
}

}  // namespace

int osux::OpenPathBeneath(const char* directory, const char* path, int flags, bool links,
                          int* descriptor) {
  *descriptor = -1;
  if (!IsRelativeBeneath(directory, path)) return EINVAL;
  int base = -1;
  const int error = OpenBaseDirectory(directory, &base);
  if (error != 0) return error;
  *descriptor = OpenBeneath(base, path, flags | O_CLOEXEC, links);
  const int failure = *descriptor == -1 ? errno : 0;
  osux::sys::close(base);
  return failure;
}

uint32_t OsdOpenFile(const char* path, uint32_t openFlags, int32_t* descriptor, uint32_t* locked) {
  *descriptor = 0;
  *locked = 0;
  int32_t opened = 0;
  uint32_t status = SvcExtOpenFile(path, SystemOpenFlags(openFlags), kNewFileMode, &opened);
  if (status != SVC_OK) return status;
  return FinishOpen(opened, openFlags, descriptor, locked);
}

uint32_t OsdOpenFileBeneath(const char* directory, const char* path, uint32_t openFlags,
                            uint32_t links, int32_t* descriptor, uint32_t* locked) {
  *descriptor = 0;
  *locked = 0;
  int base = -1;
  const uint32_t status = OpenBase(directory, path, &base);
  if (status != SVC_OK) return status;
  int opened = OpenBeneath(base, path, SystemOpenFlags(openFlags) | O_CLOEXEC, links != 0);
  if (opened != -1) opened = MoveOffZero(opened);
  int error = errno;
  osux::sys::close(base);
  if (opened == -1) return BeneathError(error);
  return FinishOpen(opened, openFlags, descriptor, locked);
}

namespace {

// The directory holding a path's last entry, resolved beneath `base` (base itself for a path of
// one entry), and that entry; the entry is then reached by name, so a link as the entry is
// taken itself, never followed. 36 for an entry "." or empty.
uint32_t OpenParentBeneath(int base, const char* path, uint32_t links, int* parent,
                           const char** entry) {
  const char* slash = std::strrchr(path, '/');
  *entry = slash != nullptr ? slash + 1 : path;
  *parent = base;
  if ((*entry)[0] == 0 || std::strcmp(*entry, ".") == 0) return SVC_BAD_ARGUMENT;
  if (slash == nullptr) return SVC_OK;
  const std::string above(path, static_cast<size_t>(slash - path));
  *parent = OpenBeneath(base, above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, links != 0);
  return *parent == -1 ? BeneathError(errno) : uint32_t{SVC_OK};
}

void CloseParent(int parent, int base) {
  if (parent != -1 && parent != base) osux::sys::close(parent);
}

// Everything inside the open directory goes, entry by entry from its descriptor: a link is
// unlinked itself, a directory is opened without following a link (one swapped in since it
// was looked at is unlinked as the link it now is), emptied and removed. `room` is what a
// path may still grow by, so the depth stays bounded by what a path can name.
uint32_t EmptyDirectoryAt(int directory, size_t room) {
  const int listed = fcntl(directory, F_DUPFD_CLOEXEC, 1);
  if (listed == -1) return OsError(errno);
  DIR* stream = fdopendir(listed);
  if (stream == nullptr) {
    const int error = errno;
    osux::sys::close(listed);
    return OsError(error);
  }
  uint32_t status = SVC_OK;
  for (;;) {
    errno = 0;
    const struct dirent* entry = osux::sys::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) status = KernelError(errno, SVC_NOT_FOUND);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat record {};
    if (osux::sys::fstatat(directory, name, &record, AT_SYMLINK_NOFOLLOW) == -1) {
      if (errno == ENOENT) continue;
      status = KernelError(errno, SVC_NOT_FOUND);
      break;
    }
    int flags = 0;
    if (S_ISDIR(record.st_mode)) {
      const size_t length = std::strlen(name) + 1;
      if (length >= room) {
        status = SVC_BUFFER_TOO_SMALL;
        break;
      }
      const int inner = osux::RetryOnInterrupt([&] {
        return osux::sys::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
      if (inner == -1 && errno != ELOOP && errno != ENOTDIR) {
        status = KernelError(errno, SVC_NOT_FOUND);
        break;
      }
      if (inner != -1) {
        status = EmptyDirectoryAt(inner, room - length);
        osux::sys::close(inner);
        if (status != SVC_OK) break;
        flags = AT_REMOVEDIR;
      }
    }
    if (osux::sys::unlinkat(directory, name, flags) == -1 && errno != ENOENT) {
      status = flags != 0 ? uint32_t{SVC_READ_ONLY} : KernelError(errno, SVC_BAD_PATH);
      break;
    }
  }
  osux::sys::closedir(stream);
  return status;
}

// Empties the directory `entry` of `parent` beneath a map's directory whose path, with the
// path beneath it, takes `used` bytes.
uint32_t EmptyEntryAt(int parent, const char* entry, size_t used) {
  if (used >= osux::kPathBytes) return SVC_BUFFER_TOO_SMALL;
  const int tree = osux::RetryOnInterrupt([&] {
    return osux::sys::openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  // A link is no directory to empty: walking it would delete its target's contents.
  if (tree == -1) {
    const int error = LinkMetAsDirectory(parent, entry, errno);
    return error == ELOOP ? uint32_t{SVC_READ_ONLY} : OsError(error);
  }
  const uint32_t status = EmptyDirectoryAt(tree, osux::kPathBytes - used);
  osux::sys::close(tree);
  return status;
}

// The entry of a path beneath the directory unlinked from its own directory with the flags,
// a directory emptied first with `contents`; a failure of the unlink itself is the kernel's for
// a file, 101 for a directory.
uint32_t UnlinkBeneath(const char* directory, const char* path, uint32_t links, int flags,
                       bool contents = false) {
  int base = -1;
  uint32_t status = OpenBase(directory, path, &base);
  if (status != SVC_OK) return status;
  int parent = -1;
  const char* entry = nullptr;
  status = OpenParentBeneath(base, path, links, &parent, &entry);
  if (status == SVC_OK && contents) {
    status = EmptyEntryAt(parent, entry, std::strlen(directory) + 1 + std::strlen(path));
  }
  if (status == SVC_OK && osux::sys::unlinkat(parent, entry, flags) == -1) {
    status =
        (flags & AT_REMOVEDIR) != 0 ? uint32_t{SVC_READ_ONLY} : KernelError(errno, SVC_BAD_PATH);
  }
  CloseParent(parent, base);
  osux::sys::close(base);
  return status;
}

}  // namespace

uint32_t OsdDeleteFileBeneath(const char* directory, const char* path, uint32_t links) {
  return UnlinkBeneath(directory, path, links, 0);
}

uint32_t OsdRemoveDirectoryBeneath(const char* directory, const char* path, uint32_t links) {
  return UnlinkBeneath(directory, path, links, AT_REMOVEDIR);
}

uint32_t OsdDeleteDirectoryTreeBeneath(const char* directory, const char* path, uint32_t links) {
  return UnlinkBeneath(directory, path, links, AT_REMOVEDIR, true);
}

uint32_t OsdRenameBeneath(const char* directory, const char* from, const char* to, uint32_t links) {
  int base = -1;
  uint32_t status = OpenBase(directory, from, &base);
  if (status != SVC_OK) return status;
  osux::sys::close(base);
  status = OpenBase(directory, to, &base);
  if (status != SVC_OK) return status;
  int fromParent = -1;
  int toParent = -1;
  const char* fromEntry = nullptr;
  const char* toEntry = nullptr;
  status = OpenParentBeneath(base, from, links, &fromParent, &fromEntry);
  if (status == SVC_OK) status = OpenParentBeneath(base, to, links, &toParent, &toEntry);
  if (status == SVC_OK && osux::sys::renameat(fromParent, fromEntry, toParent, toEntry) == -1) {
    status = KernelError(errno, SVC_READ_ONLY);
  }
  CloseParent(fromParent, base);
  CloseParent(toParent, base);
  osux::sys::close(base);
  return status;
}

uint32_t OsdCreateDirectoryBeneath(const char* directory, const char* path, uint32_t links) {
  int base = -1;
  uint32_t status = OpenBase(directory, path, &base);
  if (status != SVC_OK) return status;
  // Each entry is made in the one before it, resolved anew beneath the directory.
  const std::string whole(path);
  for (size_t end = 0; status == SVC_OK && end != std::string::npos;) {
    end = whole.find('/', end + 1);
    const std::string prefix = whole.substr(0, end);
    if (prefix.empty() || prefix.back() == '/' || prefix.ends_with("/.") || prefix == ".") {
      continue;
    }
    int parent = -1;
    const char* entry = nullptr;
    status = OpenParentBeneath(base, prefix.c_str(), links, &parent, &entry);
    if (status == SVC_OK && osux::sys::mkdirat(parent, entry, kNewDirectoryMode) == -1 &&
        errno != EEXIST) {
      status = SvcExtMapOsError(errno, SVC_MKDIR_FAILED);
    }
    CloseParent(parent, base);
  }
  // What is there at the end must be a directory reached beneath, not a file or a link out.
  if (status == SVC_OK) {
    const int made = OpenBeneath(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC, links != 0);
    if (made == -1) {
      status = BeneathError(errno);
    } else {
      osux::sys::close(made);
    }
  }
  osux::sys::close(base);
  return status;
}

uint32_t OsdOpenDirectoryBeneath(const char* directory, const char* path, uint32_t links,
                                 void** stream) {
  *stream = nullptr;
  int base = -1;
  const uint32_t status = OpenBase(directory, path, &base);
  if (status != SVC_OK) return status;
  const int opened = OpenBeneath(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, links != 0);
  const int error = errno;
  osux::sys::close(base);
  if (opened == -1)
    return error == EXDEV || error == ELOOP ? uint32_t{SVC_BAD_ARGUMENT}
                                            : KernelError(error, SVC_NOT_FOUND);
  DIR* listing = fdopendir(opened);
  if (listing == nullptr) {
    const int failure = errno;
    osux::sys::close(opened);
    return KernelError(failure, SVC_NOT_FOUND);
  }
  *stream = listing;
  return SVC_OK;
}

uint32_t OsdCloseFile(int32_t descriptor, uint32_t locked) {
  // The close drops the lock anyway; releasing it first keeps the order of the open.
  if (locked != 0) SUP_IGNORE_STATUS(SvcExtUnlockFile(descriptor));
  return SvcExtCloseFile(descriptor);
}

uint32_t OsdGetFileLength(int32_t descriptor, SVC_QWORD* length) {
  struct stat record {};
  if (osux::sys::fstat(descriptor, &record) == -1) return KernelError(errno, SVC_LENGTH_FAILED);
  *length = qword::Make(static_cast<uint64_t>(record.st_size));
  return SVC_OK;
}

uint32_t OsdSetEndOfFile(int32_t descriptor, const SVC_QWORD* length) {
  off_t size = static_cast<off_t>(qword::Value(*length));
  if (osux::RetryOnInterrupt([&] { return osux::sys::ftruncate(descriptor, size); }) == -1) {
    return KernelError(errno, SVC_SEEK_FAILED);
  }
  return SVC_OK;
}

uint32_t OsdFlushFile(int32_t descriptor) {
  if (osux::RetryOnInterrupt([&] { return osux::sys::fsync(descriptor); }) == -1) {
    return KernelError(errno, SVC_OS_ERROR);
  }
  return SVC_OK;
}

namespace {

uint32_t AttributesOf(const struct stat& record) {
  uint32_t found = 0;
  if (S_ISDIR(record.st_mode)) found |= SVC_ATTRIBUTE_DIRECTORY;
  if ((record.st_mode & S_IWUSR) == 0) found |= SVC_ATTRIBUTE_READ_ONLY;
  return found;
}

// The read-only bit set or cleared in the mode of the entry `path` names (a path that leads to
// exactly that entry, as its record says), the archive bit as a fresh change time.
uint32_t ApplyAttributes(const char* path, const struct stat& record, uint32_t attributes) {
  mode_t mode = record.st_mode & 07777;
  mode = (attributes & SVC_ATTRIBUTE_READ_ONLY) != 0 ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (osux::sys::chmod(path, mode) == -1) return KernelError(errno, SVC_NO_ENTRY);
  if ((attributes & SVC_ATTRIBUTE_ARCHIVE) != 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    static_cast<void>(utimensat(AT_FDCWD, path, times, 0));
  }
  return SVC_OK;
}

// The entry of a path beneath the directory, held by a descriptor that reaches nothing else
// (O_PATH), with its record.
uint32_t HoldEntryBeneath(const char* directory, const char* path, uint32_t links, int* held,
                          struct stat* record) {
  int base = -1;
  uint32_t status = OpenBase(directory, path, &base);
  if (status != SVC_OK) return status;
  *held = OpenBeneath(base, path, O_PATH | O_CLOEXEC, links != 0);
  const int error = errno;
  osux::sys::close(base);
  if (*held == -1) return BeneathError(error);
  if (osux::sys::fstat(*held, record) == -1) {
    status = KernelError(errno, SVC_NO_ENTRY);
    osux::sys::close(*held);
    *held = -1;
  }
  return status;
}

}  // namespace

uint32_t OsdGetEntryAttributes(const char* path, uint32_t* attributes) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return KernelError(rooted.error(), SVC_NO_ENTRY);
  struct stat record {};
  if (osux::sys::stat(rooted.c_str(), &record) == -1) return KernelError(errno, SVC_NO_ENTRY);
  if (attributes != nullptr) *attributes = AttributesOf(record);
  return SVC_OK;
}

uint32_t OsdGetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                      uint32_t* attributes) {
  int held = -1;
  struct stat record {};
  const uint32_t status = HoldEntryBeneath(directory, path, links, &held, &record);
  if (status != SVC_OK) return status;
  osux::sys::close(held);
  if (attributes != nullptr) *attributes = AttributesOf(record);
  return SVC_OK;
}

uint32_t OsdGetEntryStatus(const char* path, OSD_ENTRY_STATUS* status) {
  if (status == nullptr) return SVC_BAD_ARGUMENT;
  *status = OSD_ENTRY_STATUS{};
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return KernelError(rooted.error(), SVC_NO_ENTRY);
  struct stat record {};
  if (osux::sys::lstat(rooted.c_str(), &record) == -1) return KernelError(errno, SVC_NO_ENTRY);
  status->kind = S_ISREG(record.st_mode)   ? SVC_ENTRY_FILE
                 : S_ISDIR(record.st_mode) ? SVC_ENTRY_DIRECTORY
                 : S_ISLNK(record.st_mode) ? SVC_ENTRY_LINK
                                           : SVC_ENTRY_OTHER;
  status->size = static_cast<uint64_t>(record.st_size);
  auto nanoseconds = [](const struct timespec& at) {
    return static_cast<uint64_t>(at.tv_sec) * 1000000000u + static_cast<uint64_t>(at.tv_nsec);
  };
  status->accessTime = nanoseconds(record.st_atim);
  status->modifyTime = nanoseconds(record.st_mtim);
  status->changeTime = nanoseconds(record.st_ctim);
  return SVC_OK;
}

uint32_t OsdSetEntryTimes(const char* path, uint64_t accessTime, uint64_t modifyTime) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return KernelError(rooted.error(), SVC_NO_ENTRY);
  auto at = [](uint64_t nanoseconds) {
    if (nanoseconds == SVC_ENTRY_TIME_KEEP) return timespec{0, UTIME_OMIT};
    return timespec{static_cast<time_t>(nanoseconds / 1000000000u),
                    static_cast<long>(nanoseconds % 1000000000u)};
  };
  const struct timespec times[2] = {at(accessTime), at(modifyTime)};
  if (utimensat(AT_FDCWD, rooted.c_str(), times, AT_SYMLINK_NOFOLLOW) == -1) {
    return KernelError(errno, SVC_NO_ENTRY);
  }
  return SVC_OK;
}

uint32_t OsdSetEntryAttributes(const char* path, uint32_t attributes) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return KernelError(rooted.error(), SVC_NO_ENTRY);
  struct stat record {};
  if (osux::sys::stat(rooted.c_str(), &record) == -1) return KernelError(errno, SVC_NO_ENTRY);
  return ApplyAttributes(rooted.c_str(), record, attributes);
}

// The held descriptor's own entry is reached through its name in /proc, which no link swapped
// in on the path can redirect.
uint32_t OsdSetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                      uint32_t attributes) {
  int held = -1;
  struct stat record {};
  uint32_t status = HoldEntryBeneath(directory, path, links, &held, &record);
  if (status != SVC_OK) return status;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", held);
  status = ApplyAttributes(self, record, attributes);
  osux::sys::close(held);
  return status;
}

uint32_t OsdDeleteFile(const char* path) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return KernelError(rooted.error(), SVC_BAD_PATH);
  if (osux::sys::unlink(rooted.c_str()) == -1) return KernelError(errno, SVC_BAD_PATH);
  return SVC_OK;
}

uint32_t OsdDeferredDeleteEntry(const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdRemoveDirectory(const char* path) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0 || osux::sys::rmdir(rooted.c_str()) == -1) return SVC_READ_ONLY;
  return SVC_OK;
}

uint32_t OsdRenameEntry(const char* oldPath, const char* newPath) {
  osux::RootedPath from(oldPath);
  osux::RootedPath to(newPath);
  int error = from.error() != 0 ? from.error() : to.error();
  if (error != 0) return KernelError(error, SVC_READ_ONLY);
  if (osux::sys::rename(from.c_str(), to.c_str()) == -1) return KernelError(errno, SVC_READ_ONLY);
  return SVC_OK;
}

uint32_t OsdCreateDirectory(const char* path) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return SvcExtMapOsError(rooted.error(), SVC_MKDIR_FAILED);
  if (osux::sys::mkdir(rooted.c_str(), kNewDirectoryMode) == -1) {
    return SvcExtMapOsError(errno, SVC_MKDIR_FAILED);
  }
  return SVC_OK;
}

uint32_t OsdOpenDirectory(const char* path, void** stream) {
  *stream = nullptr;
  osux::RootedPath rooted(path != nullptr && path[0] == 0 ? "/" : path);
  if (rooted.error() != 0) return KernelError(rooted.error(), SVC_NOT_FOUND);
  DIR* directory = osux::sys::opendir(rooted.c_str());
  if (directory == nullptr) return KernelError(errno, SVC_NOT_FOUND);
  *stream = directory;
  return SVC_OK;
}

namespace {

// The next entry other than "." and ".." with its status, a link not followed. 64 at the end;
// an entry removed since the directory was read is passed over. *statusError is the errno of a
// failed status query (0 when it was read), for an entry that is there but cannot be looked at.
uint32_t NextEntry(DIR* directory, const struct dirent** found, struct stat* record,
                   int* statusError) {
  for (;;) {
    errno = 0;
    const struct dirent* entry = osux::sys::readdir(directory);
    if (entry == nullptr) return errno == 0 ? SVC_NOT_FOUND : KernelError(errno, SVC_NOT_FOUND);
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    *statusError = 0;
    if (osux::sys::fstatat(dirfd(directory), entry->d_name, record, AT_SYMLINK_NOFOLLOW) == -1) {
      if (errno == ENOENT) continue;
      *statusError = errno;
    }
    *found = entry;
    return SVC_OK;
  }
}

}  // namespace

uint32_t OsdReadDirectory(void* stream, uint32_t nameSize, char* name, uint32_t* attributes,
                          SVC_QWORD* size) {
  DIR* directory = static_cast<DIR*>(stream);
  for (;;) {
    const struct dirent* entry = nullptr;
    struct stat record {};
    int statusError = 0;
    const uint32_t status = NextEntry(directory, &entry, &record, &statusError);
    if (status != SVC_OK) return status;
    if (statusError != 0) return KernelError(statusError, SVC_NOT_FOUND);
    if (S_ISLNK(record.st_mode)) continue;
    Utf8ncpy(name, entry->d_name, nameSize);
    if (S_ISDIR(record.st_mode)) {
      *attributes = SVC_ATTRIBUTE_DIRECTORY;
    } else {
      *attributes = 0;
      *size = qword::Make(static_cast<uint64_t>(record.st_size));
    }
    return SVC_OK;
  }
}

uint32_t OsdReadDirectoryEntry(void* stream, uint32_t nameSize, char* name, uint32_t* kind) {
  if (stream == nullptr || name == nullptr || nameSize == 0 || kind == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  const struct dirent* entry = nullptr;
  struct stat record {};
  int statusError = 0;
  const uint32_t status = NextEntry(static_cast<DIR*>(stream), &entry, &record, &statusError);
  if (status != SVC_OK) return status;
  if (std::strlen(entry->d_name) >= nameSize) {
    name[0] = 0;
    *kind = 0;
    return SVC_BUFFER_TOO_SMALL;
  }
  Utf8ncpy(name, entry->d_name, nameSize);
  if (statusError != 0) {
    *kind = 0;
  } else if (S_ISLNK(record.st_mode)) {
    *kind = SVC_ENTRY_LINK;
  } else if (S_ISDIR(record.st_mode)) {
    *kind = SVC_ENTRY_DIRECTORY;
  } else if (S_ISREG(record.st_mode)) {
    *kind = SVC_ENTRY_FILE;
  } else {
    *kind = SVC_ENTRY_OTHER;
  }
  return SVC_OK;
}

uint32_t OsdCloseDirectory(void* stream) {
  if (stream == nullptr) return SVC_OK;
  if (osux::sys::closedir(static_cast<DIR*>(stream)) == -1) return KernelError(errno, SVC_OS_ERROR);
  return SVC_OK;
}
