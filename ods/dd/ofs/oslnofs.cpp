// The file-system agent's OS seam on Linux (ofs_int.h): the mount table, directories reached
// and listed by descriptor, entries read without following links, and the restore's creations
// from the parent's descriptor. errno becomes a status only here.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "ofs_int.h"
#include "sup/fault.h"
#include "sup/file.h"
#include "sup/osd.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace ofs {

namespace {

constexpr char kMountTable[] = "/proc/self/mountinfo";
constexpr uint32_t kDefaultStatus = 122;
constexpr uint32_t kReadBytes = 65536;
constexpr mode_t kTemporaryMode = 0600;

// File systems that hold no user's files, and those another machine serves.
constexpr const char* kSkippedTypes[] = {
    "proc",      "sysfs",   "devtmpfs",    "devpts",     "cgroup",     "cgroup2",   "securityfs",
    "debugfs",   "tracefs", "pstore",      "bpf",        "mqueue",     "hugetlbfs", "configfs",
    "fusectl",   "autofs",  "binfmt_misc", "efivarfs",   "rpc_pipefs", "nsfs",      "selinuxfs",
    "ramfs",     "nfs",     "nfs4",        "cifs",       "smb3",       "smbfs",     "ceph",
    "glusterfs", "9p",      "afs",         "fuse.sshfs",
};

uint32_t Fail(uint32_t fallback = kDefaultStatus) {
  const int error = errno;
  switch (error) {
    case ENOENT:
      return OFS_STATUS_NOT_FOUND;
    case EACCES:
    case EPERM:
      return OFS_STATUS_DENIED;
    case ELOOP:
    case ENOTDIR:
      return OFS_STATUS_BAD_NAME;
    default:
      return SvcExtMapOsError(error, fallback);
  }
}

bool Skipped(const std::string& type) {
  for (const char* skipped : kSkippedTypes) {
    if (type == skipped) return true;
  }
  return false;
}

// The kernel writes space, tab, newline and backslash of a mount point as three octal digits.
std::string Unescape(const std::string& field) {
  std::string text;
  for (size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      const char* digits = field.c_str() + at + 1;
      if (digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' && digits[1] <= '7' &&
          digits[2] >= '0' && digits[2] <= '7') {
        text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + digits[2] - '0');
        at += 3;
        continue;
      }
    }
    text += field[at];
  }
  return text;
}

// Opens without moving the entry's access time where the process may (its owner or root), so
// that a backup and a verify leave the source's times as they found them.
int OpenQuietly(int directory, const char* name, int flags) {
  const int opened = openat(directory, name, flags | O_NOATIME);
  if (opened >= 0 || errno != EPERM) return opened;
  return openat(directory, name, flags);
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

uint32_t ClassOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return OFS_CLASS_DIRECTORY;
    case S_IFREG:
      return OFS_CLASS_FILE;
    case S_IFLNK:
      return OFS_CLASS_SYMLINK;
    case S_IFCHR:
      return OFS_CLASS_CHARACTER;
    case S_IFBLK:
      return OFS_CLASS_BLOCK;
    case S_IFIFO:
      return OFS_CLASS_FIFO;
    default:
      return OFS_CLASS_SOCKET;
  }
}

void Fill(const struct stat& info, EntryRecord* record) {
  *record = EntryRecord{};
  record->classId = ClassOf(info.st_mode);
  record->mode = info.st_mode & kModeBits;
  record->owner = info.st_uid;
  record->group = info.st_gid;
  if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
    record->payload = static_cast<uint64_t>(info.st_size);
  }
  record->accessSeconds = info.st_atim.tv_sec;
  record->accessNanoseconds = static_cast<uint32_t>(info.st_atim.tv_nsec);
  record->writeSeconds = info.st_mtim.tv_sec;
  record->writeNanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) record->device = info.st_rdev;
}

void TimesOf(const EntryRecord& record, struct timespec* times) {
  times[0].tv_sec = record.accessSeconds;
  times[0].tv_nsec = record.accessNanoseconds;
  times[1].tv_sec = record.writeSeconds;
  times[1].tv_nsec = record.writeNanoseconds;
}

}  // namespace

std::string VolumeName(const std::string& point) {
  std::string name = point;
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

std::vector<Mount> ParseMounts(const std::string& table) {
  std::vector<Mount> mounts;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, ...
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || separator == words.end() || separator + 1 == words.end()) continue;
    if (Skipped(*(separator + 1))) continue;
    const std::string point = Unescape(words[4]);
    if (point.empty() || point[0] != '/') continue;
    mounts.erase(std::remove_if(mounts.begin(), mounts.end(),
                                [&point](const Mount& mount) { return mount.point == point; }),
                 mounts.end());
    mounts.push_back(Mount{point, VolumeName(point)});
  }
  return mounts;
}

uint32_t ListMounts(std::vector<Mount>* mounts) {
  SVC_HANDLE file = 0;
  uint32_t status = PrvFaultAt(kOfsMountTableFault, 0);
  if (status == SVC_OK) status = SvcOpenFile(PATH_MAP_NONE, kMountTable, SVC_OPEN_READ, &file);
  if (status != SVC_OK) return status;
  std::string table;
  std::vector<char> chunk(kReadBytes);
  for (uint32_t offset = 0;;) {
    uint32_t count = kReadBytes;
    status = SvcReadFileEx(file, offset, &count, chunk.data());
    if (status != SVC_OK || count == 0) break;
    table.append(chunk.data(), count);
    offset += count;
  }
  const uint32_t closed = SvcCloseFile(file);
  if (status == SVC_NO_MORE) status = SVC_OK;
  if (status == SVC_OK) status = closed;
  if (status == SVC_OK) *mounts = ParseMounts(table);
  return status;
}

bool MountsChanged(int32_t* watch) {
  if (*watch < 0) {
    // Without a descriptor to watch, every look reads the table again.
    *watch = open(kMountTable, O_RDONLY | O_CLOEXEC);
    return true;
  }
  struct pollfd table {};
  table.fd = *watch;
  table.events = POLLPRI;
  int ready = 0;
  do {
    ready = poll(&table, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

uint32_t OpenDirectory(const std::string& point, const std::vector<std::string>& names,
                       int32_t* descriptor) {
  int current = OpenQuietly(AT_FDCWD, point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return Fail();
  for (const std::string& name : names) {
    if (!PlainName(name)) {
      close(current);
      return OFS_STATUS_BAD_NAME;
    }
    const int next =
        OpenQuietly(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const uint32_t failed = next < 0 ? Fail() : uint32_t{SVC_OK};
    close(current);
    if (failed != SVC_OK) return failed;
    current = next;
  }
  *descriptor = current;
  return SVC_OK;
}

void CloseDescriptor(int32_t descriptor) {
  if (descriptor >= 0) close(descriptor);
}

uint32_t ListDirectory(int32_t directory, std::vector<Entry>* entries) {
  struct stat own {};
  if (fstat(directory, &own) != 0) return Fail();
  const int listing = fcntl(directory, F_DUPFD_CLOEXEC, 3);
  if (listing < 0) return Fail();
  DIR* stream = fdopendir(listing);
  if (stream == nullptr) {
    const uint32_t failed = Fail();
    close(listing);
    return failed;
  }
  rewinddir(stream);
  entries->clear();
  uint32_t status = SVC_OK;
  for (;;) {
    errno = 0;
    const dirent* found = readdir(stream);
    if (found == nullptr) {
      if (errno != 0) status = Fail();
      break;
    }
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry gone since the listing is not listed.
    if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    uint32_t classId = ClassOf(info.st_mode);
    if (classId == OFS_CLASS_DIRECTORY && info.st_dev != own.st_dev) classId = OFS_CLASS_MOUNT;
    entries->push_back(
        Entry{name, classId, S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0});
  }
  closedir(stream);
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return status;
}

uint32_t StatEntry(int32_t directory, const std::string& name, EntryRecord* record) {
  if (!PlainName(name)) return OFS_STATUS_BAD_NAME;
  struct stat info {};
  if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  Fill(info, record);
  return SVC_OK;
}

uint32_t ReadLink(int32_t directory, const std::string& name, std::string* text) {
  char target[kMaxLinkBytes + 1];
  const ssize_t length = readlinkat(directory, name.c_str(), target, sizeof target);
  if (length < 0) return Fail();
  if (static_cast<size_t>(length) > kMaxLinkBytes) return OFS_STATUS_BAD_NAME;
  text->assign(target, static_cast<size_t>(length));
  return SVC_OK;
}

void KeepAccessTime(int32_t directory, const std::string& name, const EntryRecord& record) {
  struct timespec times[2];
  TimesOf(record, times);
  times[1].tv_nsec = UTIME_OMIT;
  // Where the process may not set the time, the read's own access time stays.
  utimensat(directory, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

uint32_t OpenFileForBackup(int32_t directory, const std::string& name, const EntryRecord& record,
                           int32_t* descriptor) {
  // A FIFO or device swapped in after the listing is never opened for its data.
  const int file = OpenQuietly(directory, name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) return Fail();
  struct stat info {};
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || record.classId != OFS_CLASS_FILE) {
    close(file);
    return OFS_STATUS_BAD_CLASS;
  }
  *descriptor = file;
  return SVC_OK;
}

uint32_t ReadFile(int32_t file, uint64_t offset, uint32_t size, void* data, uint32_t* count) {
  ssize_t got = 0;
  do {
    got = pread(file, data, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail();
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t MakeDirectory(int32_t directory, const std::string& name) {
  if (!PlainName(name)) return OFS_STATUS_BAD_NAME;
  if (mkdirat(directory, name.c_str(), 0700) == 0) return SVC_OK;
  if (errno != EEXIST) return Fail();
  struct stat info {};
  if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  return S_ISDIR(info.st_mode) ? uint32_t{SVC_OK} : uint32_t{OFS_STATUS_BAD_CLASS};
}

uint32_t CreateTemporaryFile(int32_t directory, const std::string& temporary, int32_t* descriptor) {
  const int file = openat(directory, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTemporaryMode);
  if (file < 0) return Fail();
  *descriptor = file;
  return SVC_OK;
}

uint32_t WriteFile(int32_t file, uint64_t offset, uint32_t size, const void* data) {
  const uint32_t fault = PrvFaultAt(kOfsRestoreStepFault, 0);
  if (fault != SVC_OK) return fault;
  const auto* from = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const ssize_t put = pwrite(file, from, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Fail();
    if (put == 0) return SVC_SHORT_WRITE;
    from += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<uint32_t>(put);
  }
  return SVC_OK;
}

uint32_t SetFileSize(int32_t file, uint64_t size) {
  int result = 0;
  do {
    result = ftruncate(file, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? uint32_t{SVC_OK} : Fail();
}

uint32_t FinishFile(int32_t file, const EntryRecord& record) {
  uint32_t status = PrvFaultAt(kOfsRestoreStepFault, 0);
  if (status == SVC_OK && fsync(file) != 0) status = Fail();
  // The owner before the mode: a change of owner clears the set-id bits.
  if (status == SVC_OK && geteuid() == 0 && fchown(file, record.owner, record.group) != 0) {
    status = Fail();
  }
  if (status == SVC_OK && fchmod(file, record.mode) != 0) status = Fail();
  struct timespec times[2];
  TimesOf(record, times);
  if (status == SVC_OK && futimens(file, times) != 0) status = Fail();
  if (close(file) != 0 && status == SVC_OK) status = Fail();
  return status;
}

uint32_t MakeSpecial(int32_t directory, const std::string& temporary, const EntryRecord& record,
                     const std::string& linkText) {
  int made = 0;
  switch (record.classId) {
    case OFS_CLASS_SYMLINK:
      made = symlinkat(linkText.c_str(), directory, temporary.c_str());
      break;
    case OFS_CLASS_FIFO:
      made = mknodat(directory, temporary.c_str(), S_IFIFO | kTemporaryMode, 0);
      break;
    case OFS_CLASS_SOCKET:
      made = mknodat(directory, temporary.c_str(), S_IFSOCK | kTemporaryMode, 0);
      break;
    case OFS_CLASS_CHARACTER:
    case OFS_CLASS_BLOCK:
      made = mknodat(directory, temporary.c_str(),
                     (record.classId == OFS_CLASS_CHARACTER ? S_IFCHR : S_IFBLK) | kTemporaryMode,
                     static_cast<dev_t>(record.device));
      break;
    default:
      return OFS_STATUS_BAD_CLASS;
  }
  return made == 0 ? uint32_t{SVC_OK} : Fail();
}

uint32_t SetAttributes(int32_t directory, const std::string& name, const EntryRecord& record) {
  const char* entry = name.c_str();
  if (geteuid() == 0 &&
      fchownat(directory, entry, record.owner, record.group, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail();
  }
  // A link has no mode of its own; an entry swapped for a link since fails the change.
  if (record.classId != OFS_CLASS_SYMLINK &&
      fchmodat(directory, entry, record.mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail();
  }
  struct timespec times[2];
  TimesOf(record, times);
  if (utimensat(directory, entry, times, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  return SVC_OK;
}

uint32_t RenameEntry(int32_t directory, const std::string& from, const std::string& to) {
  if (!PlainName(to)) return OFS_STATUS_BAD_NAME;
  const uint32_t fault = PrvFaultAt(kOfsRestoreStepFault, 0);
  if (fault != SVC_OK) return fault;
  return renameat(directory, from.c_str(), directory, to.c_str()) == 0 ? uint32_t{SVC_OK} : Fail();
}

void RemoveEntry(int32_t directory, const std::string& name) {
  unlinkat(directory, name.c_str(), 0);
}

}  // namespace ofs
