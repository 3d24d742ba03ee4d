// The file-system agent's OS seam on Linux (ofs_int.h): the mount table, directories reached
// and listed by descriptor, entries read without following links, their extended attributes,
// access lists and SELinux contexts, and the restore's creations from the parent's descriptor.
// errno becomes a status only here.
//
// Metadata is read and set through "/proc/self/fd/N" of a descriptor of the entry itself (a
// file's own, or one opened with O_PATH and without following a link), so a name swapped for
// a link meanwhile is never followed and a FIFO is never opened.
#include <acl/libacl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// The owner's write and search bits, which a restore that is not root lends a directory while
// it makes an entry there.
constexpr mode_t kOwnerWriteSearch = S_IWUSR | S_IXUSR;
constexpr char kUserNameSpace[] = "user.";
// Names with tags of their own, or of no file system's data.
constexpr char kSystemNameSpace[] = "system.";
constexpr char kLabelName[] = "security.selinux";
constexpr char kSecurityLibrary[] = "libselinux.so.1";

// libselinux, loaded at the agent's start where the system has it and SELinux is on; the
// pointers are set before `g_labelsOn` and read only while it is.
struct SecurityLabels {
  void* library;
  int (*get)(const char* path, char** context);
  int (*set)(const char* path, const char* context);
  void (*release)(char* context);
};
SecurityLabels g_labels;
std::atomic<bool> g_labelsOn{false};

struct AclKind {
  acl_tag_t tag;
  uint16_t kind;
};
constexpr AclKind kAclKinds[] = {
    {ACL_USER_OBJ, kAclOwner}, {ACL_USER, kAclUser}, {ACL_GROUP_OBJ, kAclOwningGroup},
    {ACL_GROUP, kAclGroup},    {ACL_MASK, kAclMask}, {ACL_OTHER, kAclOthers},
};
constexpr struct {
  acl_perm_t perm;
  uint16_t bit;
} kAclPermissions[] = {{ACL_READ, 4}, {ACL_WRITE, 2}, {ACL_EXECUTE, 1}};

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

std::string DescriptorPath(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

bool Unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENODATA;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The extended attributes a process may read back and set again: the user name space, and as
// root every other but those that travel under tags of their own.
bool Carried(const std::string& name) {
  if (StartsWith(name, kUserNameSpace)) return true;
  return geteuid() == 0 && !StartsWith(name, kSystemNameSpace) && name != kLabelName;
}

uint32_t ReadAttributes(const std::string& path, Metadata* metadata) {
  std::vector<char> names;
  ssize_t length = 0;
  for (;;) {
    length = listxattr(path.c_str(), nullptr, 0);
    if (length < 0) return Unsupported(errno) ? uint32_t{SVC_OK} : Fail();
    names.resize(static_cast<size_t>(length) + 1);
    length = listxattr(path.c_str(), names.data(), names.size());
    if (length >= 0) break;
    if (errno != ERANGE) return Fail();  // grew between the two calls: ask again
  }
  for (size_t at = 0; at < static_cast<size_t>(length);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty() || name.size() > kMaxAttributeName || !Carried(name)) continue;
    std::string value(kMaxAttributeValue, '\0');
    const ssize_t got = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ENODATA) continue;  // removed since the listing
    if (got < 0) return Fail();
    value.resize(static_cast<size_t>(got));
    metadata->attributes.push_back(ExtendedAttribute{name, value});
  }
  std::sort(metadata->attributes.begin(), metadata->attributes.end(),
            [](const ExtendedAttribute& a, const ExtendedAttribute& b) { return a.name < b.name; });
  return SVC_OK;
}

uint32_t ToEntries(acl_t acl, std::vector<AccessEntry>* entries) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t permissions = nullptr;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) {
      return Fail();
    }
    AccessEntry converted;
    for (const AclKind& kind : kAclKinds) {
      if (kind.tag == tag) converted.kind = kind.kind;
    }
    if (converted.kind == 0) return kStatusBadRecord;
    for (const auto& permission : kAclPermissions) {
      if (acl_get_perm(permissions, permission.perm) == 1) converted.permissions |= permission.bit;
    }
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) return Fail();
      converted.id = *static_cast<const uint32_t*>(qualifier);
      acl_free(qualifier);
    }
    entries->push_back(converted);
  }
  return SVC_OK;
}

// The list of `type`: none where the file system keeps none, and no access list that says only
// what the mode says.
uint32_t ReadAccessList(const std::string& path, acl_type_t type,
                        std::vector<AccessEntry>* entries) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return Unsupported(errno) ? uint32_t{SVC_OK} : Fail();
  uint32_t status = SVC_OK;
  if (type == ACL_TYPE_DEFAULT || acl_equiv_mode(acl, nullptr) != 0)
    status = ToEntries(acl, entries);
  acl_free(acl);
  return status;
}

uint32_t ReadLabel(const std::string& path, Metadata* metadata) {
  if (!g_labelsOn.load()) return SVC_OK;
  char* context = nullptr;
  if (g_labels.get(path.c_str(), &context) < 0)
    return Unsupported(errno) ? uint32_t{SVC_OK} : Fail();
  if (context != nullptr) metadata->label = context;
  g_labels.release(context);
  if (metadata->label.size() > kMaxLabelBytes) metadata->label.clear();
  return SVC_OK;
}

acl_t FromEntries(const std::vector<AccessEntry>& entries) {
  acl_t acl = acl_init(static_cast<int>(entries.size()));
  if (acl == nullptr) return nullptr;
  for (const AccessEntry& converted : entries) {
    acl_entry_t entry = nullptr;
    acl_permset_t permissions = nullptr;
    const AclKind* kind = nullptr;
    for (const AclKind& candidate : kAclKinds) {
      if (candidate.kind == converted.kind) kind = &candidate;
    }
    bool made = kind != nullptr && acl_create_entry(&acl, &entry) == 0 &&
                acl_set_tag_type(entry, kind->tag) == 0 &&
                acl_get_permset(entry, &permissions) == 0 && acl_clear_perms(permissions) == 0;
    for (const auto& permission : kAclPermissions) {
      if (made && (converted.permissions & permission.bit) != 0) {
        made = acl_add_perm(permissions, permission.perm) == 0;
      }
    }
    if (made && (kind->tag == ACL_USER || kind->tag == ACL_GROUP)) {
      const uint32_t id = converted.id;
      made = acl_set_qualifier(entry, &id) == 0;
    }
    if (!made || acl_set_permset(entry, permissions) != 0) {
      acl_free(acl);
      return nullptr;
    }
  }
  return acl;
}

uint32_t SetAccessList(const std::string& path, acl_type_t type,
                       const std::vector<AccessEntry>& entries) {
  acl_t acl = FromEntries(entries);
  if (acl == nullptr) return kStatusBadRecord;
  uint32_t status = SVC_OK;
  if (acl_valid(acl) != 0) {
    status = kStatusBadRecord;
  } else if (acl_set_file(path.c_str(), type, acl) != 0) {
    status = Fail();
  }
  acl_free(acl);
  return status;
}

// The extended attributes first: as long as the restore's own mode stands, a file the owner
// may not write still takes those of the user name space.
uint32_t PutAttributes(const std::string& path, const Metadata& metadata) {
  for (const ExtendedAttribute& attribute : metadata.attributes) {
    if (!Carried(attribute.name)) continue;
    if (setxattr(path.c_str(), attribute.name.c_str(), attribute.value.data(),
                 attribute.value.size(), 0) != 0) {
      return Fail();
    }
  }
  return SVC_OK;
}

// After the mode, since an access list sets the mode's group and other bits; an entry made in
// a directory with a default list inherits one, which goes when none was recorded.
uint32_t PutAccessAndLabel(const std::string& path, const EntryRecord& record,
                           const Metadata& metadata) {
  // A mount point met in a tree is a directory with lists of its own.
  const bool directory = record.classId == OFS_CLASS_DIRECTORY || record.classId == OFS_CLASS_MOUNT;
  const bool listed = record.classId == OFS_CLASS_FILE || directory;
  uint32_t status = SVC_OK;
  if (listed && !metadata.access.empty()) {
    status = SetAccessList(path, ACL_TYPE_ACCESS, metadata.access);
  } else if (listed && acl_extended_file(path.c_str()) == 1) {
    acl_t plain = acl_from_mode(record.mode & 0777);
    if (plain == nullptr) return Fail();
    status = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, plain) == 0 ? uint32_t{SVC_OK} : Fail();
    acl_free(plain);
  }
  if (status == SVC_OK && directory) {
    if (!metadata.defaults.empty()) {
      status = SetAccessList(path, ACL_TYPE_DEFAULT, metadata.defaults);
    } else if (acl_delete_def_file(path.c_str()) != 0 && !Unsupported(errno)) {
      status = Fail();
    }
  }
  // Where SELinux is off, a recorded context is left aside.
  if (status == SVC_OK && !metadata.label.empty() && g_labelsOn.load() &&
      g_labels.set(path.c_str(), metadata.label.c_str()) != 0) {
    status = Fail();
  }
  return status;
}

// The name service's entry that `lookup` finds, handed to `take` while its scratch stands, the
// scratch grown while it is too small; false where there is no entry or the service fails,
// which a backup records as no name and a restore takes as an unknown name.
template <typename Record, typename Lookup, typename Take>
bool LookUp(Lookup lookup, Take take) {
  constexpr size_t kMostScratch = size_t{1} << 20;
  std::vector<char> scratch(1024);
  for (;;) {
    Record entry{};
    Record* found = nullptr;
    const int error = lookup(&entry, scratch.data(), scratch.size(), &found);
    if (error == ERANGE && scratch.size() < kMostScratch) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr && take(entry);
  }
}

// A name the attribute record can hold.
bool TakeName(const char* found, std::string* name) {
  const size_t length = std::strlen(found);
  if (length == 0 || length > kMaxOwnerName) return false;
  name->assign(found, length);
  return true;
}

}  // namespace

bool UserName(uint32_t id, std::string* name) {
  return LookUp<passwd>(
      [id](passwd* into, char* scratch, size_t size, passwd** result) {
        return getpwuid_r(id, into, scratch, size, result);
      },
      [name](const passwd& entry) { return TakeName(entry.pw_name, name); });
}

bool GroupName(uint32_t id, std::string* name) {
  return LookUp<group>([id](group* into, char* scratch, size_t size,
                            group** result) { return getgrgid_r(id, into, scratch, size, result); },
                       [name](const group& entry) { return TakeName(entry.gr_name, name); });
}

bool UserId(const std::string& name, uint32_t* id) {
  return LookUp<passwd>(
      [&name](passwd* into, char* scratch, size_t size, passwd** result) {
        return getpwnam_r(name.c_str(), into, scratch, size, result);
      },
      [id](const passwd& entry) {
        *id = entry.pw_uid;
        return true;
      });
}

bool GroupId(const std::string& name, uint32_t* id) {
  return LookUp<group>(
      [&name](group* into, char* scratch, size_t size, group** result) {
        return getgrnam_r(name.c_str(), into, scratch, size, result);
      },
      [id](const group& entry) {
        *id = entry.gr_gid;
        return true;
      });
}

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

uint32_t StartWriteBack(int32_t file, uint64_t offset, uint64_t size) {
  if (sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(size),
                      SYNC_FILE_RANGE_WRITE) == 0) {
    return SVC_OK;
  }
  // A file system without it flushes the whole file at the close.
  return errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP
             ? uint32_t{SVC_OK}
             : Fail();
}

uint32_t FinishFile(int32_t file, const EntryRecord& record, const Metadata& metadata) {
  const std::string path = DescriptorPath(file);
  uint32_t status = PrvFaultAt(kOfsRestoreStepFault, 0);
  // The attributes set after it are no part of what the flush must make durable before the
  // rename: the data, and the size and blocks that reach it.
  if (status == SVC_OK && fdatasync(file) != 0) status = Fail();
  // The owner before the mode: a change of owner clears the set-id bits.
  if (status == SVC_OK && geteuid() == 0 && fchown(file, record.owner, record.group) != 0) {
    status = Fail();
  }
  if (status == SVC_OK) status = PutAttributes(path, metadata);
  if (status == SVC_OK && fchmod(file, record.mode) != 0) status = Fail();
  if (status == SVC_OK) status = PutAccessAndLabel(path, record, metadata);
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

uint32_t SetAttributes(int32_t directory, const std::string& name, const EntryRecord& record,
                       const Metadata* metadata) {
  const char* entry = name.c_str();
  if (geteuid() == 0 &&
      fchownat(directory, entry, record.owner, record.group, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail();
  }
  int own = -1;
  if (metadata != nullptr) {
    own = openat(directory, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (own < 0) return Fail();
  }
  const std::string path = DescriptorPath(own);
  uint32_t status = metadata != nullptr ? PutAttributes(path, *metadata) : uint32_t{SVC_OK};
  // A link has no mode of its own; an entry swapped for a link since fails the change.
  if (status == SVC_OK && record.classId != OFS_CLASS_SYMLINK &&
      fchmodat(directory, entry, record.mode, AT_SYMLINK_NOFOLLOW) != 0) {
    status = Fail();
  }
  if (status == SVC_OK && metadata != nullptr) status = PutAccessAndLabel(path, record, *metadata);
  if (own >= 0) close(own);
  struct timespec times[2];
  TimesOf(record, times);
  if (status == SVC_OK && utimensat(directory, entry, times, AT_SYMLINK_NOFOLLOW) != 0) {
    status = Fail();
  }
  return status;
}

uint32_t ReadMetadata(int32_t directory, const std::string& name, int32_t descriptor,
                      Metadata* metadata) {
  if (!PlainName(name)) return OFS_STATUS_BAD_NAME;
  const int own = descriptor >= 0
                      ? descriptor
                      : openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (own < 0) return Fail();
  Metadata found;
  struct stat info {};
  const std::string path = DescriptorPath(own);
  uint32_t status = fstat(own, &info) == 0 ? ReadAttributes(path, &found) : Fail();
  if (status == SVC_OK && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    status = ReadAccessList(path, ACL_TYPE_ACCESS, &found.access);
  }
  if (status == SVC_OK && S_ISDIR(info.st_mode)) {
    status = ReadAccessList(path, ACL_TYPE_DEFAULT, &found.defaults);
  }
  if (status == SVC_OK) status = ReadLabel(path, &found);
  if (status == SVC_OK && S_ISREG(info.st_mode) && info.st_nlink > 1) {
    found.linked = true;
    found.link = HardLink{info.st_dev, info.st_ino, LinkRole::kData};
  }
  if (own != descriptor) close(own);
  if (status == SVC_OK) *metadata = std::move(found);
  return status;
}

uint32_t LinkEntry(int32_t fromDirectory, const std::string& from, int32_t directory,
                   const std::string& temporary) {
  if (!PlainName(from)) return OFS_STATUS_BAD_NAME;
  return linkat(fromDirectory, from.c_str(), directory, temporary.c_str(), 0) == 0
             ? uint32_t{SVC_OK}
             : Fail();
}

uint32_t LendWrite(int32_t directory, uint32_t* mode) {
  *mode = kNotLent;
  if (geteuid() == 0) return SVC_OK;
  struct stat info {};
  if (fstat(directory, &info) != 0) return Fail();
  if (info.st_uid != geteuid() || (info.st_mode & kOwnerWriteSearch) == kOwnerWriteSearch) {
    return SVC_OK;
  }
  if (fchmod(directory, (info.st_mode & kModeBits) | kOwnerWriteSearch) != 0) return Fail();
  *mode = info.st_mode & kModeBits;
  return SVC_OK;
}

uint32_t TakeBackWrite(int32_t directory, uint32_t mode) {
  if (mode == kNotLent) return SVC_OK;
  return fchmod(directory, mode) == 0 ? uint32_t{SVC_OK} : Fail();
}

void LoadSecurityLabels() {
  if (g_labelsOn.load() || g_labels.library != nullptr) return;
  void* library = dlopen(kSecurityLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return;  // no SELinux on this system
  auto enabled = reinterpret_cast<int (*)()>(dlsym(library, "is_selinux_enabled"));
  g_labels.get = reinterpret_cast<int (*)(const char*, char**)>(dlsym(library, "getfilecon_raw"));
  g_labels.set =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(library, "setfilecon_raw"));
  g_labels.release = reinterpret_cast<void (*)(char*)>(dlsym(library, "freecon"));
  if (enabled == nullptr || g_labels.get == nullptr || g_labels.set == nullptr ||
      g_labels.release == nullptr || enabled() != 1) {
    g_labels = SecurityLabels{};
    dlclose(library);
    return;
  }
  g_labels.library = library;
  g_labelsOn.store(true);
}

void UnloadSecurityLabels() {
  g_labelsOn.store(false);
  if (g_labels.library != nullptr) dlclose(g_labels.library);
  g_labels = SecurityLabels{};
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
