// The stand-in's file calls over the world's volumes: handles of open files, searches and DOS
// devices, the sharing between opens of one file, transfers at a handle's pointer or at the
// offset an OVERLAPPED record carries, and the directories and version records of the world.
// Every call is logged and takes its armed fault first.
#include "w32sim/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "file_int.h"
#include "kpendingvalue.h"
#include "volume_int.h"
#include "w32sim/backup.h"
#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// GENERIC_ALL sits in both masks, so an open that asks for it counts as a reader and as a writer
// in the sharing check, in the read-only check and in the flags given to openat.
constexpr DWORD kDataRead = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kDataWrite = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// The attributes a caller may set. Bits outside this mask are dropped both when a file is created
// and in SetFileAttributesW, so FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL in a request is
// not stored.
constexpr DWORD kAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Windows' file times count 100 ns from 1601; this machine's seconds from 1970.
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
// Handle values run 0x100, 0x104, 0x108 and so on, and a closed value is not given out again. A
// stale handle is therefore not found, rather than reaching an object opened later.
constexpr uint64_t kFirstHandle = 0x100;
constexpr uint64_t kHandleStep = 4;
// Windows follows at most this many reparse points in one open.
constexpr int kMostLinkHops = 63;

// Sets the last error and returns the failure value in one expression, so callers can write
// `return FailWith(...)`. Functions returning a DWORD length cast the FALSE to 0.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// What a handle stands for. One struct serves the four kinds, and `kind` decides which group of
// fields is meaningful; FindObject checks it, so a search handle passed to a file call is reported
// as invalid. The table and each call in progress hold it by shared_ptr, so its descriptor stays
// open until the last user lets go.
struct Object {
  enum Kind { kFile, kSearch, kDevice, kServed } kind = kFile;
  // Files
  int descriptor = -1;
  // The access the open was granted, in Linux terms: OpenFile clears `write` for links and
  // directories and `read` for links. The transfers test these flags, and the sharing check
  // compares them with later opens.
  bool read = false;
  bool write = false;
  bool deleteAccess = false;
  // Set by data-write access as well as by FILE_WRITE_ATTRIBUTES, and kept when `write` is
  // cleared, so a directory opened for writing can still have its times set.
  bool attributesWrite = false;
  bool unbuffered = false;
  uint32_t sectorSize = W32SIM_SECTOR_SIZE;  // the volume's, for unbuffered transfers
  bool link = false;          // the link itself, opened with FILE_FLAG_OPEN_REPARSE_POINT
  bool flushEntries = false;  // a directory opened for writing: a flush forces its entries
  // The sharing this open allows to others. It is checked against later opens, and against deletes
  // and renames, for as long as the object stays in the handle table.
  DWORD share = 0;
  // With `inode`, the identity by which two opens are known to be of one file. Two paths to the
  // same inode, such as hard links, therefore share one set of sharing rules.
  dev_t device = 0;
  ino_t inode = 0;
  std::u16string path;   // "C:\dir\name" as found on the volume
  std::string relative;  // the same on the volume, for the side table
  std::mutex pointerLock;
  uint64_t pointer = 0;  // guarded by pointerLock
  // Searches
  DIR* stream = nullptr;
  // Compared with folded entry names, so the search ignores letter case whatever the volume does.
  std::u16string pattern;  // folded
  // The "." and ".." still to be handed out, before the entries of the folder. Left empty for a
  // search in the root of a drive.
  std::vector<std::u16string> dots;
  // A pattern without wildcards names one entry: found by that name, as Windows looks it up in
  // the folder's index, instead of by reading the whole folder; the search then has no more.
  std::string exact;
  // Set when there is nothing left to read from the folder, or nothing was there to begin with;
  // NextFound then ends the search without touching the stream.
  bool exhausted = false;
  char16_t drive = 0;
  std::string directory;  // on the volume, for the side table
  // Devices
  std::u16string deviceName;
  // Served objects, at the pointer (guarded by pointerLock)
  std::shared_ptr<ServedObject> served;

  // The stream owns the descriptor it was made from, so closedir closes that one too. A search
  // keeps its descriptor out of `descriptor`, which prevents a second close of the same number.
  ~Object() {
    if (descriptor >= 0) close(descriptor);
    if (stream != nullptr) closedir(stream);
  }
};

// Every open handle by its value; created at the first open, lives as the process does.
struct Handles {
  // Where both locks are needed, the world lock is taken first: OpenDevice calls AddHandle while
  // holding it. Taking the world lock with this one held would reverse that order and could
  // deadlock.
  std::mutex lock;
  std::map<uintptr_t, std::shared_ptr<Object>> objects;  // guarded by lock
  uintptr_t next = kFirstHandle;                         // guarded by lock
};

// The table is allocated once and not freed, so a handle call made while static objects are being
// destroyed at exit still finds it.
Handles& TheHandles() {
  static Handles* handles = new Handles;
  return *handles;
}

// Takes the handle lock itself. OpenFile already holds that lock when it enters a file, so it
// repeats these steps in place; calling this there would lock a non-recursive mutex twice.
HANDLE AddHandle(std::shared_ptr<Object> object) {
  Handles& handles = TheHandles();
  const std::lock_guard<std::mutex> lock(handles.lock);
  const uintptr_t value = handles.next;
  handles.next += kHandleStep;
  handles.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Returns a shared reference, not a borrowed one: another thread may close the handle right after
// the lock is dropped, and the caller's object and descriptor still stay valid until its call
// ends. Null means an unknown value or an object of another kind.
std::shared_ptr<Object> FindObject(HANDLE handle, Object::Kind kind) {
  Handles& handles = TheHandles();
  const std::lock_guard<std::mutex> lock(handles.lock);
  const auto found = handles.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (found == handles.objects.end() || found->second->kind != kind) return nullptr;
  return found->second;
}

bool RemoveObject(HANDLE handle, Object::Kind kind) {
  // Declared before the lock on purpose of order: locals are destroyed in reverse, so the lock is
  // released first and the object's close or closedir runs outside it. A slow close then does not
  // hold up other handle calls.
  std::shared_ptr<Object> removed;
  Handles& handles = TheHandles();
  const std::lock_guard<std::mutex> lock(handles.lock);
  const auto found = handles.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (found == handles.objects.end() || found->second->kind != kind) return false;
  removed = std::move(found->second);
  handles.objects.erase(found);
  return true;
}

}  // namespace

namespace w32sim {

// The answers of a served object that does not supply its own: reading, writing and control are
// refused with ERROR_INVALID_FUNCTION, and a size of 0 makes a seek from FILE_END count from 0.
DWORD ServedObject::Read(void*, DWORD, uint64_t, DWORD*) {
  return ERROR_INVALID_FUNCTION;
}
DWORD ServedObject::Write(const void*, DWORD, uint64_t, DWORD*) {
  return ERROR_INVALID_FUNCTION;
}
DWORD ServedObject::Control(DWORD, const void*, DWORD, void*, DWORD, DWORD*) {
  return ERROR_INVALID_FUNCTION;
}
uint64_t ServedObject::Size() {
  return 0;
}

HANDLE AddServedHandle(std::shared_ptr<ServedObject> served) {
  auto object = std::make_shared<Object>();
  object->kind = Object::kServed;
  object->served = std::move(served);
  return AddHandle(std::move(object));
}

// Tells whether a file or a search is still open on the drive. Devices and served objects have no
// drive here and yield 0, which is skipped.
bool FilesOpenOn(char16_t drive) {
  Handles& handles = TheHandles();
  const std::lock_guard<std::mutex> lock(handles.lock);
  for (const auto& [value, object] : handles.objects) {
    const char16_t of = object->kind == Object::kSearch ? object->drive
                        : object->kind == Object::kFile && !object->path.empty()
                            ? DriveOfPath(object->path)
                            : 0;
    // Clearing bit 0x20 makes ASCII letters upper case, so the drives compare without regard to
    // case: 'c' is 0x63 and becomes 0x43, the same as 'C'.
    if (of != 0 && (of & ~0x20) == (drive & ~0x20)) return true;
  }
  return false;
}

// Copies out what other modules need to know of an open file. `hold` keeps a reference to the
// object, so the copied descriptor number stays open while the facts are in use even if the handle
// is closed meanwhile.
bool FindOpenFile(HANDLE handle, OpenFileFacts* facts) {
  const std::shared_ptr<Object> object = FindObject(handle, Object::kFile);
  if (object == nullptr) return false;
  facts->descriptor = object->descriptor;
  facts->read = object->read;
  facts->write = object->write;
  facts->deleteAccess = object->deleteAccess;
  facts->link = object->link;
  facts->path = object->path;
  facts->relative = object->relative;
  facts->hold = object;
  return true;
}

// Turns the file or empty directory behind an open handle into a symbolic link to `target`, and
// makes the same handle stand for the link. The steps are: find the entry again by its path, prove
// it is the one opened, build the link aside, rename it into place, then swap the descriptor
// inside the object. A handle that already holds a link is refused.
DWORD ReplaceOpenEntryWithLink(HANDLE handle, const std::string& target, bool* wasDirectory) {
  const std::shared_ptr<Object> object = FindObject(handle, Object::kFile);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  if (object->link) return ERROR_INVALID_PARAMETER;
  WindowsPath parsed;
  ResolvedPath entry;
  DWORD error = ParseWindowsPath(object->path.c_str(), &parsed);
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, false, &entry);
  if (error != ERROR_SUCCESS) return error;
  if (entry.IsRoot()) return ERROR_ACCESS_DENIED;
  struct stat status {};
  if (fstatat(entry.parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrorFromErrno(errno);
  }
  // The path was recorded at the open, and the name may since belong to another entry. Comparing
  // device and inode keeps the call from replacing a file the handle does not refer to.
  if (status.st_dev != object->device || status.st_ino != object->inode) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return ERROR_INVALID_PARAMETER;
  *wasDirectory = S_ISDIR(status.st_mode);
  // Made beside the entry and renamed over it, so the name is never without an entry; a
  // directory must be empty first.
  const std::string aside = entry.name + ".w32sim-link";
  // A symlink cannot be made over an existing name, so it is first made under a name of its own in
  // the same folder, where a rename can move it without crossing volumes.
  if (symlinkat(target.c_str(), entry.parent, aside.c_str()) != 0) return ErrorFromErrno(errno);
  // rename cannot put a link over a directory, so the directory is removed first. AT_REMOVEDIR
  // fails when it has entries, which doubles as the test for emptiness.
  if (S_ISDIR(status.st_mode) && unlinkat(entry.parent, entry.name.c_str(), AT_REMOVEDIR) != 0) {
    // The unlink that clears away the unused link may overwrite errno, so the cause of the failure
    // is saved before it.
    const int cause = errno;
    (void)unlinkat(entry.parent, aside.c_str(), 0);
    return cause == ENOTEMPTY || cause == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(cause);
  }
  if (renameat(entry.parent, aside.c_str(), entry.parent, entry.name.c_str()) != 0) {
    const int cause = errno;
    (void)unlinkat(entry.parent, aside.c_str(), 0);
    return ErrorFromErrno(cause);
  }
  // O_PATH with O_NOFOLLOW gives a descriptor of the link itself; an ordinary open with O_NOFOLLOW
  // would fail with ELOOP.
  const int link = openat(entry.parent, entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat linked {};
  if (link < 0 || fstat(link, &linked) != 0) {
    if (link >= 0) close(link);
    return ErrorFromErrno(errno);
  }
  // From here on the handle stands for the link: the new device and inode take over in the sharing
  // check, and with `read` and `write` cleared later ReadFile and WriteFile calls end in
  // ERROR_ACCESS_DENIED.
  const std::lock_guard<std::mutex> lock(object->pointerLock);
  close(object->descriptor);
  object->descriptor = link;
  object->device = linked.st_dev;
  object->inode = linked.st_ino;
  object->link = true;
  object->read = false;
  object->write = false;
  return ERROR_SUCCESS;
}

std::shared_ptr<ServedObject> FindServed(HANDLE handle) {
  const std::shared_ptr<Object> object = FindObject(handle, Object::kServed);
  return object == nullptr ? nullptr : object->served;
}

}  // namespace w32sim

namespace {

// Whether an open of the file with `read`, `write` and `remove` access and `share` can stand
// beside every open one (handle lock held). Opens without data or delete access, which only
// query, share with every other.
bool SharesWithOpenOnes(const Handles& handles, dev_t device, ino_t inode, bool read, bool write,
                        bool remove, DWORD share) {
  if (!read && !write && !remove) return true;
  // The test runs over the whole table for each open, comparing by device and inode. Open handles
  // that only query are passed over, as are searches, devices and served objects.
  for (const auto& [value, object] : handles.objects) {
    if (object->kind != Object::kFile || object->device != device || object->inode != inode ||
        (!object->read && !object->write && !object->deleteAccess)) {
      continue;
    }
    // Sharing is checked both ways: what the new open wants against what each holder allows, then
    // what each holder has against what the new open allows. For example, a holder reading with
    // FILE_SHARE_READ refuses a new writer, even one that shares reading and writing, because the
    // holder does not allow FILE_SHARE_WRITE.
    const bool refused = (read && (object->share & FILE_SHARE_READ) == 0) ||
                         (write && (object->share & FILE_SHARE_WRITE) == 0) ||
                         (remove && (object->share & FILE_SHARE_DELETE) == 0) ||
                         (object->read && (share & FILE_SHARE_READ) == 0) ||
                         (object->write && (share & FILE_SHARE_WRITE) == 0) ||
                         (object->deleteAccess && (share & FILE_SHARE_DELETE) == 0);
    if (refused) return false;
  }
  return true;
}

// Whether the entry may be deleted or renamed while it is open.
bool MayRemove(const struct stat& status) {
  // Asks as an open for deletion that itself shares everything, so the one thing that can refuse
  // is an existing handle with data or delete access that was opened without FILE_SHARE_DELETE.
  Handles& handles = TheHandles();
  const std::lock_guard<std::mutex> lock(handles.lock);
  return SharesWithOpenOnes(handles, status.st_dev, status.st_ino, false, false, true,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// A file with holes: fewer bytes held than its size.
bool HasHoles(const struct stat& status) {
  // st_blocks counts units of 512 bytes whatever the file system's block size. A file of 1,048,576
  // bytes with 8 blocks holds 4,096 bytes and so counts as having holes; an empty file does not.
  return S_ISREG(status.st_mode) && status.st_blocks * 512 < status.st_size;
}

// Builds the Windows attributes from the entry's Linux type, its reparse tag and the attributes
// stored beside the volume. It uses the drive and the relative path of `path` and no parent
// descriptor, which lets callers fill in just those two fields. `status` must come from a call
// that did not follow links, or a link would be described as its target.
DWORD EntryAttributes(const ResolvedPath& path, const struct stat& status) {
  const DWORD tag = ReparseTag(path.drive, path.relative, status);
  const DWORD reparse = tag != 0 ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
  if (S_ISLNK(status.st_mode)) {
    // A Linux link has no directory type of its own, so this is read from the mount-point tag or
    // the volume's record. DeleteFileW and RemoveDirectoryW rely on it to decide which of them may
    // remove the link.
    const bool directory =
        tag == IO_REPARSE_TAG_MOUNT_POINT || IsDirectoryLink(path.drive, path.relative);
    return reparse | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  }
  if (S_ISDIR(status.st_mode)) {
    return FILE_ATTRIBUTE_DIRECTORY | reparse | StoredAttributes(path.drive, path.relative, 0);
  }
  if (!S_ISREG(status.st_mode)) return FILE_ATTRIBUTE_DEVICE;
  // A file with nothing stored counts as FILE_ATTRIBUTE_ARCHIVE. Where the stored value is 0 and
  // there are no holes, the result is FILE_ATTRIBUTE_NORMAL, since a plain file is not reported
  // with no bits at all.
  const DWORD stored = StoredAttributes(path.drive, path.relative, FILE_ATTRIBUTE_ARCHIVE) |
                       (HasHoles(status) ? FILE_ATTRIBUTE_SPARSE_FILE : 0);
  return stored == 0 ? FILE_ATTRIBUTE_NORMAL : stored;
}

// Parses and resolves a path for a call on an entry of a volume; one that changes the entry is
// refused on a shadow copy.
DWORD Resolve(LPCWSTR path, bool foldCase, ResolvedPath* out, bool lastAsGiven = false,
              bool changes = true) {
  // Each step runs only while no earlier one has failed, so the first error is the one returned. A
  // device name parses with drive 0 and ends as ERROR_FILE_NOT_FOUND. Callers that only query pass
  // `changes` as false so that shadow copies stay readable.
  WindowsPath parsed;
  DWORD error = ParseWindowsPath(path, &parsed);
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  if (error == ERROR_SUCCESS && changes && IsShadowDrive(parsed.drive)) error = ERROR_WRITE_PROTECT;
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, foldCase, out, lastAsGiven);
  return error;
}

FILETIME FileTime(const timespec& time) {
  // Seconds are moved to the 1601 epoch before scaling to ticks. For example, time 0 of 1970 gives
  // 11644473600 * 10000000 = 116444736000000000 ticks; the nanoseconds add one tick per 100 and
  // the rest is cut off.
  const uint64_t ticks =
      (static_cast<uint64_t>(time.tv_sec) + kSecondsFrom1601To1970) * 10000000ULL +
      static_cast<uint64_t>(time.tv_nsec) / 100;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The time of a FILETIME; none given leaves the time as it is (UTIME_OMIT).
timespec Timespec(const FILETIME* time) {
  if (time == nullptr) return timespec{0, UTIME_OMIT};
  const uint64_t ticks = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
  // The inverse of FileTime. The subtraction is signed, so a tick count before 1970 gives negative
  // seconds. For example, 116444736000000005 ticks give 0 seconds and a remainder of 5 ticks,
  // which is 500 ns.
  const auto seconds =
      static_cast<int64_t>(ticks / 10000000ULL) - static_cast<int64_t>(kSecondsFrom1601To1970);
  return timespec{static_cast<time_t>(seconds), static_cast<long>(ticks % 10000000ULL) * 100};
}

// Tries the served devices first. Only ERROR_FILE_NOT_FOUND from them leads on to the devices
// listed in the world's "devices" file; another error is the answer for a name they know. Section
// names are matched without regard to case, and the object keeps the section's own spelling, by
// which DeviceIoControl finds it again.
HANDLE OpenDevice(const std::u16string& name, DWORD access, DWORD share) {
  std::shared_ptr<ServedObject> served;
  const DWORD error = OpenServedDevice(name, access, share, &served);
  if (error == ERROR_SUCCESS) return AddServedHandle(std::move(served));
  if (error != ERROR_FILE_NOT_FOUND) return FailHandle(error);
  const std::lock_guard<std::mutex> lock(WorldLock());
  const World& world = CurrentWorld();
  const auto devices = world.files.find("devices");
  if (devices != world.files.end()) {
    for (const Section& section : devices->second.sections) {
      std::u16string known;
      if (!Utf16FromWtf8(section.name, &known) || FoldCase(known) != FoldCase(name)) continue;
      auto object = std::make_shared<Object>();
      object->kind = Object::kDevice;
      object->deviceName = known;
      return AddHandle(std::move(object));
    }
  }
  return FailHandle(ERROR_FILE_NOT_FOUND);
}

// What an open asks, checked against the entry as it stands; 0 or the open's error.
DWORD CheckOpen(const ResolvedPath& path, bool exists, const struct stat& status, DWORD access,
                DWORD disposition, DWORD flags) {
  // The disposition values run without a gap from CREATE_NEW (1) to TRUNCATE_EXISTING (5), so a
  // range test covers them. The tests on the request itself come before those on the entry, and a
  // bad request fails the same way whether or not the file exists.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  if (disposition == TRUNCATE_EXISTING && (access & kDataWrite) == 0)
    return ERROR_INVALID_PARAMETER;
  if (exists && disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    return ERROR_FILE_NOT_FOUND;
  }
  // A missing entry has no status to look at, so the checks below are for existing ones. A name
  // that resolves to the root cannot be created.
  if (!exists) return path.IsRoot() ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  // A link gets here as an entry only when it was not followed. It opens as itself with
  // FILE_FLAG_OPEN_REPARSE_POINT and a disposition that does not replace it; CREATE_ALWAYS on a
  // link fails.
  if (S_ISLNK(status.st_mode)) {
    const bool itself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 &&
                        (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS);
    return itself ? ERROR_SUCCESS : ERROR_CANT_RESOLVE_FILENAME;
  }
  if (S_ISDIR(status.st_mode)) {
    // Backup semantics open a directory for restore's writes too (its security and times); its
    // data is never written.
    const bool replaces = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    return (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 || replaces ? ERROR_ACCESS_DENIED
                                                                 : ERROR_SUCCESS;
  }
  if (!S_ISREG(status.st_mode)) return ERROR_ACCESS_DENIED;
  const bool replaces = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  const DWORD attributes = EntryAttributes(path, status);
  // Read-only blocks writing and also replacing: CREATE_ALWAYS with read access alone would still
  // empty the file.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && ((access & kDataWrite) != 0 || replaces)) {
    return ERROR_ACCESS_DENIED;
  }
  // A hidden or system file is created anew only by a create that keeps it so.
  const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return disposition == CREATE_ALWAYS && (flags & kept) != kept ? ERROR_ACCESS_DENIED
                                                                : ERROR_SUCCESS;
}

// Flags for the dispositions that may create a file; OPEN_EXISTING goes through OpenExisting
// instead. O_TRUNC is left out deliberately of this set: truncation must wait until the sharing
// check has passed, or a refused open would already have emptied the file.
int LinuxOpenFlags(bool exists, const struct stat& status, bool read, bool write, DWORD disposition,
                   DWORD flags) {
  int linux = O_CLOEXEC | O_NOFOLLOW;
  if (exists && S_ISLNK(status.st_mode)) return linux | O_PATH;
  if (exists && S_ISDIR(status.st_mode)) return linux | O_RDONLY | O_DIRECTORY;
  // An open that asks for no data gets O_PATH, which needs no read permission on the file. It
  // applies to existing entries only, because O_PATH ignores O_CREAT and a new file would not be
  // made.
  if (!read && !write && exists) return linux | O_PATH;
  linux |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (!exists) linux |= O_CREAT | (disposition == CREATE_NEW ? O_EXCL : 0);
  if ((flags & FILE_FLAG_WRITE_THROUGH) != 0) linux |= O_DSYNC;
  return linux;
}

// Maps the errors that mean something particular to an open before falling back to the general
// table. ELOOP is what O_NOFOLLOW gives for a link as the last name.
DWORD OpenError(int error) {
  switch (error) {
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    default:
      return ErrorFromErrno(error);
  }
}

// Opens an entry that must exist, as given and else by its folded name; -1 with errno. It
// never waits: a pipe or a device among the entries opens at once and is refused by its status.
int OpenExisting(ResolvedPath* path, bool foldCase, bool read, bool write, DWORD flags) {
  int linux = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // O_PATH with O_NOFOLLOW succeeds on a link and yields the link itself, while an open for data
  // fails on it with ELOOP. OpenFile therefore has to recognise a link in both forms.
  if (!read && !write) {
    linux |= O_PATH;
  } else {
    linux |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  }
  if ((flags & FILE_FLAG_WRITE_THROUGH) != 0) linux |= O_DSYNC;
  const int descriptor = openat(path->parent, path->name.c_str(), linux);
  // The name as given is tried first, so an exact match wins over one that differs in case. The
  // folder is scanned for a folded match only after ENOENT, and other errors are returned with
  // errno as openat left it.
  if (descriptor >= 0 || errno != ENOENT || !foldCase || path->IsRoot()) return descriptor;
  std::string found;
  if (!FindFolded(path->parent, path->name, &found)) {
    errno = ENOENT;
    return -1;
  }
  // Puts the name found on the volume into the path, so that the object records the real spelling
  // and the attribute lookups use the same key.
  path->TakeName(found);
  return openat(path->parent, path->name.c_str(), linux);
}

// The body of both CreateFile forms. It resolves the path, opens or creates the entry, checks the
// request against what is there, and enters the object in the handle table if its sharing allows;
// only then does it truncate and store attributes. `hops` counts the links followed so far, and
// `again` marks the one retry after losing a race to create the file. On success the last error is
// also set.
HANDLE OpenFile(LPCWSTR path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                DWORD disposition, DWORD flags, bool again = false, int hops = 0) {
  WindowsPath parsed;
  if (const DWORD error = ParseWindowsPath(path, &parsed)) return FailHandle(error);
  if (parsed.drive == 0) return OpenDevice(parsed.device, access, share);
  if (DriveLocked(parsed.drive)) return FailHandle(ERROR_ACCESS_DENIED);
  ResolvedPath resolved;
  const bool foldCase = (flags & FILE_FLAG_POSIX_SEMANTICS) == 0;
  const bool existing = disposition == OPEN_EXISTING;
  // A shadow copy opens for reading only, as a read-only medium does.
  if (IsShadowDrive(parsed.drive) &&
      (!existing || (access & (kDataWrite | DELETE | FILE_WRITE_ATTRIBUTES)) != 0)) {
    return FailHandle(ERROR_WRITE_PROTECT);
  }
  if (const DWORD error = ResolvePath(parsed, foldCase, &resolved, existing)) {
    return FailHandle(error);
  }
  if (const DWORD error = HeldByEventLog(path)) return FailHandle(error);
  if (const DWORD error = HeldByWorldService(path)) return FailHandle(error);
  if (const DWORD error = HeldByIndexing(path)) return FailHandle(error);
  auto object = std::make_shared<Object>();
  object->read = (access & kDataRead) != 0;
  object->write = (access & kDataWrite) != 0;
  object->deleteAccess = (access & (DELETE | GENERIC_ALL)) != 0;
  object->attributesWrite = (access & (kDataWrite | FILE_WRITE_ATTRIBUTES)) != 0;
  object->unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  object->share = share;
  struct stat status {};
  bool exists = true;
  // The first open uses O_PATH just to learn whether the entry is a link. If it is not, the
  // descriptor is closed and set back to -1, so that the next block opens the entry again with the
  // access asked for.
  if (existing && (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
    // A link opens as itself: looked at first without following it.
    object->descriptor = OpenExisting(&resolved, foldCase, false, false, flags);
    if (object->descriptor >= 0 &&
        (fstat(object->descriptor, &status) != 0 || !S_ISLNK(status.st_mode))) {
      close(object->descriptor);
      object->descriptor = -1;
    }
  }
  if (existing && object->descriptor < 0) {
    // What must exist is opened straight away and checked by the status of what opened.
    const bool directory = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    object->descriptor = OpenExisting(&resolved, foldCase, object->read, object->write, flags);
    // Linux refuses to open a directory for writing. With backup semantics it is opened for
    // reading instead, and the later steps record the wish to write in `flushEntries`.
    if (object->descriptor < 0 && errno == EISDIR && directory) {
      object->descriptor = OpenExisting(&resolved, foldCase, true, false, flags);
    }
    // ELOOP is let through because it means the entry is a link, which is handled below. Other
    // errors end the open here.
    if (object->descriptor < 0 && errno != ELOOP) return FailHandle(OpenError(errno));
    if (object->descriptor >= 0 && fstat(object->descriptor, &status) != 0) {
      return FailHandle(ErrorFromErrno(errno));
    }
    // No descriptor here means ELOOP from an open for data; a descriptor whose status is a link
    // comes from an O_PATH open. Both lead to following the link.
    if (object->descriptor < 0 || S_ISLNK(status.st_mode)) {
      // A link the open does not ask for itself is followed, its target opened in its place as
      // the stand-in resolves any path; a chain longer than Windows follows cannot resolve.
      if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 || hops >= kMostLinkHops) {
        return FailHandle(ERROR_CANT_RESOLVE_FILENAME);
      }
      std::u16string target;
      if (const DWORD error = LinkTargetPath(resolved, &target)) return FailHandle(error);
      // Drops the descriptor of the link before the target is opened, so a long chain does not
      // keep one open per hop. The recursive call repeats the checks for the target's own drive,
      // including locked drives and shadow copies.
      object.reset();
      return OpenFile(target.c_str(), access, share, security, disposition, flags, again, hops + 1);
    }
  } else if (!existing) {
    // For the dispositions that may create, the entry is only looked at here, without following a
    // link, and is opened further down once CheckOpen has agreed. Errors other than ENOENT say
    // nothing about whether it exists and end the call.
    exists = fstatat(resolved.parent, resolved.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return FailHandle(ErrorFromErrno(errno));
  }
  if (const DWORD error = CheckOpen(resolved, exists, status, access, disposition, flags)) {
    return FailHandle(error);
  }
  object->path = resolved.windows;
  object->relative = resolved.relative;
  if (object->unbuffered) object->sectorSize = VolumeSectorSize(object->path);
  if (!existing) {
    int linux = LinuxOpenFlags(exists, status, object->read, object->write, disposition, flags);
    bool secured = false;
    uint32_t mode = 0644;
    // The security attributes shape the mode of a new file only; on an existing file they are not
    // consulted. Without them the mode is 0644, less what the process's mask removes.
    if (!exists) {
      if (const DWORD error = CreationMode(security, &secured, &mode)) return FailHandle(error);
    }
    // A secured file is made by this open alone, so that its mode lands on no other file; one
    // made in between by another is opened as the existing file it now is.
    if (secured) linux |= O_EXCL;
    // A secured file starts with at most the owner's read and write bits, and the fchmod below
    // sets the rest. In between, group and others cannot open it with rights its final mode might
    // not give.
    object->descriptor = openat(resolved.parent, resolved.name.c_str(), linux,
                                static_cast<mode_t>(secured ? mode & 0600 : mode));
    // O_EXCL failed because the file appeared after the look above. One retry treats it as an
    // existing file. `again` stops a second one, so a name that keeps appearing and vanishing ends
    // in ERROR_FILE_EXISTS instead of endless recursion.
    if (object->descriptor < 0 && secured && errno == EEXIST && disposition != CREATE_NEW &&
        !again) {
      return OpenFile(path, access, share, security, disposition, flags, true, hops);
    }
    if (object->descriptor < 0) return FailHandle(OpenError(errno));
    // The mode as given, whatever this process's mask takes away.
    if (secured && fchmod(object->descriptor, static_cast<mode_t>(mode)) != 0) {
      const int error = errno;
      close(object->descriptor);
      object->descriptor = -1;
      (void)unlinkat(resolved.parent, resolved.name.c_str(), 0);
      return FailHandle(ErrorFromErrno(error));
    }
  }
  // Taken from the descriptor, not from the earlier look, so the identity used for sharing is that
  // of the file really opened.
  struct stat opened {};
  if (fstat(object->descriptor, &opened) != 0) return FailHandle(ErrorFromErrno(errno));
  object->device = opened.st_dev;
  object->inode = opened.st_ino;
  if (S_ISLNK(opened.st_mode) || S_ISDIR(opened.st_mode)) {
    // A link's or directory's data is never read or written through its handle.
    object->link = S_ISLNK(opened.st_mode);
    // Done before the sharing check, so a directory opened for writing does not count as a writer
    // there. Delete access stays as asked.
    object->read = object->read && S_ISDIR(opened.st_mode);
    object->flushEntries = S_ISDIR(opened.st_mode) && object->write;
    object->write = false;
  }
  // The sharing check and the entry into the table happen under one lock. If it were released in
  // between, two opens that exclude each other could both pass. On refusal the object is not in
  // the table, and its descriptor closes with the last reference.
  HANDLE handle = nullptr;
  {
    Handles& handles = TheHandles();
    const std::lock_guard<std::mutex> lock(handles.lock);
    if (!SharesWithOpenOnes(handles, opened.st_dev, opened.st_ino, object->read, object->write,
                            object->deleteAccess, share)) {
      return FailHandle(ERROR_SHARING_VIOLATION);
    }
    const uintptr_t value = handles.next;
    handles.next += kHandleStep;
    handles.objects.emplace(value, object);
    handle = reinterpret_cast<HANDLE>(value);
  }
  // CheckOpen has made sure that TRUNCATE_EXISTING comes with write access and an existing file.
  // The separate open below therefore serves CREATE_ALWAYS on an existing file opened without
  // write access.
  const bool replaces =
      (exists && disposition == CREATE_ALWAYS) || disposition == TRUNCATE_EXISTING;
  if (replaces) {
    // Truncated only once the open is known to share, through an open of its own where the
    // handle cannot write.
    const int writable = object->write ? object->descriptor
                                       : openat(resolved.parent, resolved.name.c_str(),
                                                O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool truncated = writable >= 0 && ftruncate(writable, 0) == 0;
    // Saved before the close, which may change errno.
    const int error = errno;
    if (writable >= 0 && writable != object->descriptor) close(writable);
    if (!truncated) {
      // The handle is already in the table. Without this removal its sharing would go on blocking
      // other opens although the caller never received it.
      RemoveObject(handle, Object::kFile);
      return FailHandle(ErrorFromErrno(error));
    }
  }
  if (!exists || disposition == CREATE_ALWAYS) {
    const DWORD attributes = (flags & kAttributeBits) | FILE_ATTRIBUTE_ARCHIVE;
    // FILE_ATTRIBUTE_ARCHIVE alone is what EntryAttributes assumes for a file with nothing stored;
    // the last argument is false in that case and true when there is something to record.
    if (const DWORD error = StoreAttributes(resolved.drive, resolved.relative, attributes,
                                            attributes != FILE_ATTRIBUTE_ARCHIVE)) {
      RemoveObject(handle, Object::kFile);
      return FailHandle(error);
    }
  }
  if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0) {
    (void)posix_fadvise(object->descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // Success still reports whether the file was there before: OPEN_ALWAYS and CREATE_ALWAYS set
  // ERROR_ALREADY_EXISTS together with a valid handle. In the other cases the last error is
  // cleared, so callers can rely on it after success.
  const bool announcesExisting =
      exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
  SetLastError(announcesExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// An unbuffered transfer moves whole sectors of the file's volume from and to a buffer aligned
// to them: on a volume of 4,096-byte sectors a transfer aligned to 512 bytes only is refused.
bool Aligned(const Object& object, uint64_t offset, DWORD count, const void* buffer) {
  // Offset, count and buffer address are tested separately: with 4,096-byte sectors, offset 8,192
  // and count 4,096 pass, and the same transfer from a buffer at an address ending in 0x200 does
  // not. A buffered handle passes without a test.
  const uint32_t sector = object.sectorSize;
  return !object.unbuffered || (offset % sector == 0 && count % sector == 0 &&
                                reinterpret_cast<uintptr_t>(buffer) % sector == 0);
}

uint64_t OverlappedOffset(const OVERLAPPED& overlapped) {
  return (static_cast<uint64_t>(overlapped.OffsetHigh) << 32) | overlapped.Offset;
}

// Moves `count` bytes at `offset`, whole unless the end of the file comes first.
template <typename Move, typename Buffer>
DWORD TransferAt(Move transfer, int descriptor, Buffer buffer, DWORD count, uint64_t offset,
                 DWORD* done) {
  *done = 0;
  // Keeps offset + count within off_t, which is signed. The count is subtracted from the limit
  // rather than added to the offset, so the test itself cannot overflow.
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) return ERROR_INVALID_PARAMETER;
  // pread and pwrite may move less than asked, so the loop goes on from where the last call
  // stopped. An interrupted call is repeated; 0 bytes ends the loop without an error, and `done`
  // then holds the shorter count.
  while (*done < count) {
    const ssize_t moved =
        transfer(descriptor, buffer + *done, count - *done, static_cast<off_t>(offset + *done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return errno == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(errno);
    if (moved == 0) break;
    *done += static_cast<DWORD>(moved);
  }
  return ERROR_SUCCESS;
}

// A transfer of a served object, at the pointer or the record's offset.
template <typename Buffer>
BOOL TransferServed(Object& object, Buffer buffer, DWORD count, DWORD* done,
                    OVERLAPPED* overlapped) {
  if (done == nullptr && overlapped == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  // Held across the object's own Read or Write, also for a transfer with its own offset. Transfers
  // through one handle to a served object thus run one after another.
  const std::lock_guard<std::mutex> lock(object.pointerLock);
  const uint64_t offset = overlapped != nullptr ? OverlappedOffset(*overlapped) : object.pointer;
  DWORD moved = 0;
  DWORD error = ERROR_SUCCESS;
  // The constness of the buffer picks the direction at compile time: WriteFile passes a const
  // char*, ReadFile a char*. With an ordinary `if`, the Read call would not compile for a const
  // buffer.
  if constexpr (std::is_const_v<std::remove_pointer_t<Buffer>>) {
    error = object.served->Write(buffer, count, offset, &moved);
  } else {
    error = object.served->Read(buffer, count, offset, &moved);
  }
  if (error != ERROR_SUCCESS) return FailWith(error);
  if (overlapped != nullptr) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = moved;
  }
  object.pointer = offset + moved;
  if (done != nullptr) *done = moved;
  return TRUE;
}

// The shared body of ReadFile and WriteFile; `transfer` is pread or pwrite, and `writing` selects
// which access the handle needs. Both system calls take an explicit offset, so the descriptor's
// own Linux position is unused and the position lives in `pointer`.
template <typename Move, typename Buffer>
BOOL Transfer(std::string_view call, bool writing, HANDLE file, Buffer buffer, DWORD count,
              DWORD* done, OVERLAPPED* overlapped, Move transfer) {
  // The count is cleared before anything can fail, so a caller that ignores the result does not
  // read a stale number.
  if (done != nullptr) *done = 0;
  if (TakeFault(call)) return FALSE;
  if (const std::shared_ptr<Object> served = FindObject(file, Object::kServed)) {
    return TransferServed(*served, buffer, count, done, overlapped);
  }
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (done == nullptr && overlapped == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (!(writing ? object->write : object->read)) return FailWith(ERROR_ACCESS_DENIED);
  // A transfer at its own offset leaves the pointer behind it, as one at the pointer does.
  std::unique_lock<std::mutex> held = overlapped == nullptr
                                          ? std::unique_lock<std::mutex>(object->pointerLock)
                                          : std::unique_lock<std::mutex>();
  // A transfer at the pointer holds the pointer lock from here to the end, so two of them cannot
  // read the same position and move the same range. One with its own offset runs unlocked and
  // takes the lock only to store the new pointer; transfers at separate offsets can then run side
  // by side.
  const uint64_t offset = overlapped != nullptr ? OverlappedOffset(*overlapped) : object->pointer;
  if (!Aligned(*object, offset, count, buffer)) return FailWith(ERROR_INVALID_PARAMETER);
  DWORD moved = 0;
  const DWORD error = TransferAt(transfer, object->descriptor, buffer, count, offset, &moved);
  if (error != ERROR_SUCCESS) return FailWith(error);
  if (overlapped != nullptr) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = moved;
    held = std::unique_lock<std::mutex>(object->pointerLock);
  }
  object->pointer = offset + moved;
  if (done != nullptr) *done = moved;
  // The end of the file is reported in two ways. A read at the pointer succeeds with 0 bytes,
  // while one with an OVERLAPPED record fails with ERROR_HANDLE_EOF. Asking for 0 bytes is not an
  // end of file.
  if (!writing && overlapped != nullptr && moved == 0 && count > 0) {
    return FailWith(ERROR_HANDLE_EOF);
  }
  return TRUE;
}

// Moves the pointer only; the file keeps its size, and a position past the end is allowed. The
// result goes to `position` just on success, and a failed seek leaves the pointer where it was.
DWORD Seek(HANDLE file, int64_t distance, DWORD method, uint64_t* position) {
  std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) object = FindObject(file, Object::kServed);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  const std::lock_guard<std::mutex> lock(object->pointerLock);
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = static_cast<int64_t>(object->pointer);
  } else if (method == FILE_END && object->served != nullptr) {
    base = static_cast<int64_t>(object->served->Size());
  } else if (method == FILE_END) {
    struct stat status {};
    if (fstat(object->descriptor, &status) != 0) return ErrorFromErrno(errno);
    base = status.st_size;
  } else if (method != FILE_BEGIN) {
    return ERROR_INVALID_PARAMETER;
  }
  // Both tests come before the addition is used. A position below 0 and one beyond INT64_MAX are
  // refused with the same error: from base 10, a distance of -11 fails and -10 lands on 0.
  if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance)) {
    return ERROR_NEGATIVE_SEEK;
  }
  object->pointer = static_cast<uint64_t>(base + distance);
  *position = object->pointer;
  return ERROR_SUCCESS;
}

// Callers must pass a name shorter than MAX_PATH: it is copied without a length test, and the
// zeroing of the record supplies the terminator.
void FillFound(const std::u16string& name, DWORD attributes, DWORD tag, const struct stat& status,
               WIN32_FIND_DATAW* found) {
  *found = WIN32_FIND_DATAW{};
  found->dwFileAttributes = attributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) found->dwReserved0 = tag;
  // struct stat carries no creation time here, so the time of the last write stands in for it.
  // GetFileTime and the attribute queries do the same, which keeps the answers alike.
  found->ftCreationTime = FileTime(status.st_mtim);
  found->ftLastAccessTime = FileTime(status.st_atim);
  found->ftLastWriteTime = FileTime(status.st_mtim);
  if (S_ISREG(status.st_mode)) {
    const auto size = static_cast<uint64_t>(status.st_size);
    found->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    found->nFileSizeLow = static_cast<DWORD>(size);
  }
  std::memcpy(found->cFileName, name.data(), name.size() * sizeof(WCHAR));
}

// The entry of the search's folder by its name on the volume, if it matches the pattern.
bool FoundEntry(const Object& search, const std::string& bytes, WIN32_FIND_DATAW* found) {
  const std::u16string name = WindowsName(bytes);
  // The length test guards the fixed cFileName array filled in FillFound. An entry whose name is
  // too long is passed over like one that does not match, and so is one that vanishes before its
  // status is read.
  if (name.size() >= MAX_PATH || !MatchesWildcards(FoldCase(name), search.pattern)) return false;
  struct stat status {};
  if (fstatat(dirfd(search.stream), bytes.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  ResolvedPath at;
  at.drive = search.drive;
  at.relative = search.directory.empty() ? bytes : search.directory + "/" + bytes;
  FillFound(name, EntryAttributes(at, status), ReparseTag(at.drive, at.relative, status), status,
            found);
  const std::u16string shortName = ShortNameOf(at.drive, at.relative);
  // At most 13 characters are copied into the 14 of cAlternateFileName, so the zero left by
  // FillFound still ends the string.
  std::memcpy(found->cAlternateFileName, shortName.data(),
              std::min<size_t>(shortName.size(), 13) * sizeof(WCHAR));
  return true;
}

// The search's next entry that matches; ERROR_NO_MORE_FILES after the last.
DWORD NextFound(Object& search, WIN32_FIND_DATAW* found) {
  while (!search.dots.empty()) {
    const std::u16string dot = search.dots.front();
    search.dots.erase(search.dots.begin());
    struct stat status {};
    if (!MatchesWildcards(dot, search.pattern) ||
        fstatat(dirfd(search.stream), ".", &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    FillFound(dot, FILE_ATTRIBUTE_DIRECTORY, 0, status, found);
    return ERROR_SUCCESS;
  }
  if (!search.exact.empty()) {
    // The name is taken out and the search marked exhausted before the lookup. Whether or not the
    // entry is still there, the next call reports the end.
    const std::string bytes = std::move(search.exact);
    search.exact.clear();
    search.exhausted = true;
    if (FoundEntry(search, bytes, found)) return ERROR_SUCCESS;
  }
  if (search.exhausted) return ERROR_NO_MORE_FILES;
  errno = 0;
  while (const dirent* entry = readdir(search.stream)) {
    const std::string bytes = entry->d_name;
    if (bytes == "." || bytes == "..") continue;
    if (FoundEntry(search, bytes, found)) return ERROR_SUCCESS;
  }
  return errno != 0 ? ErrorFromErrno(errno) : ERROR_NO_MORE_FILES;
}

// A directory of the world as the Windows calls hand it out, with its length (size counts
// characters with the terminator).
UINT CopyDirectory(const std::u16string& path, LPWSTR buffer, UINT size) {
  // The two returned lengths differ: with room it is the length without the terminator, without
  // room it is the size needed including it. For "C:\Windows", 10 characters, a size of 11 copies
  // and returns 10, while a size of 10 copies nothing and returns 11.
  if (buffer == nullptr || size <= path.size()) return static_cast<UINT>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(path.size());
}

// Reads the world's "identity" file, and falls back to "C:\Windows" both when that file is absent
// and when it lacks the value. False means that the text could not be turned into UTF-16.
bool WindowsDirectory(std::u16string* path) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const World& world = CurrentWorld();
  const auto identity = world.files.find("identity");
  const std::string root = identity == world.files.end()
                               ? std::string("C:\\Windows")
                               : identity->second.Value("machine", "systemRoot", "C:\\Windows");
  return Utf16FromWtf8(root, path);
}

// Asks for the size first and for the text second. If the value has grown in between, the second
// length no longer fits and the variable counts as not found. An empty value also gives false,
// because its length is 0.
bool Variable(const std::u16string& name, std::u16string* value) {
  const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (needed == 0) return false;
  value->assign(needed, u'\0');
  const DWORD length = GetEnvironmentVariableW(name.c_str(), value->data(), needed);
  if (length == 0 || length >= needed) return false;
  value->resize(length);
  return true;
}

// The version section of a file, by its path folded (world lock held).
const Section* VersionSection(LPCWSTR path) {
  const World& world = CurrentWorld();
  const auto versions = world.files.find("versions");
  if (path == nullptr || versions == world.files.end()) return nullptr;
  const std::u16string wanted = FoldCase(path);
  for (const Section& section : versions->second.sections) {
    std::u16string name;
    if (Utf16FromWtf8(section.name, &name) && FoldCase(name) == wanted) return &section;
  }
  return nullptr;
}

// The first "fixed" entry counts. A section without one gives an empty string, which the callers
// turn into a block with a header and no record.
std::string FixedRecord(const Section& section) {
  for (const Entry& entry : section.entries) {
    if (entry.key == "fixed") return entry.value;
  }
  return {};
}

// Text of code page 1252 to UTF-16 and back, by the stand-in's own conversions.
std::u16string FromSingleByte(LPCSTR text) {
  // With -1 as the length the conversion includes the terminator in its count. The buffer is
  // therefore filled one character longer than the text, and the final resize cuts the terminator
  // off. A failed conversion gives an empty string.
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::u16string wide(static_cast<size_t>(length > 0 ? length : 1), u'\0');
  if (length <= 0 || MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length) != length) {
    return {};
  }
  wide.resize(static_cast<size_t>(length) - 1);
  return wide;
}

std::string ToSingleByte(const std::u16string& text) {
  const int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(length > 0 ? length : 1), '\0');
  if (length <= 0 || WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, bytes.data(), length, nullptr,
                                         nullptr) != length) {
    return {};
  }
  bytes.resize(static_cast<size_t>(length) - 1);
  return bytes;
}

// What a W-form call of the directories hands out (`call` takes a buffer and its size in
// characters) in the single-byte form, with its length as the call gives it.
template <typename Call>
UINT SingleByteDirectory(Call call, LPSTR buffer, UINT size) {
  // The size is measured again after the conversion, since a character may take a different number
  // of bytes than of UTF-16 units. The W-form calls used here take their own armed faults, so a
  // fault set on such a W name also shows through the A call, as 0.
  const UINT needed = call(nullptr, 0);
  if (needed == 0) return 0;
  std::u16string wide(needed, u'\0');
  const UINT length = call(wide.data(), needed);
  if (length == 0 || length >= needed) return 0;
  wide.resize(length);
  const std::string bytes = ToSingleByte(wide);
  if (buffer == nullptr || size <= bytes.size()) return static_cast<UINT>(bytes.size() + 1);
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  return static_cast<UINT>(bytes.size());
}

// A version block: the fixed record's length (4 bytes, little-endian), then the record.
constexpr DWORD kVersionHeader = 4;

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE) {
  // Both attach steps come before the fault is taken, so they have run even when the call is then
  // made to fail.
  AttachLiveHivesOnce();
  AttachSqlFilesOnce();
  if (TakeFault("CreateFileW")) return INVALID_HANDLE_VALUE;
  return OpenFile(path, access, share, security, disposition, flags);
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE) {
  if (TakeFault("CreateFileA")) return INVALID_HANDLE_VALUE;
  if (path == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  std::u16string wide(static_cast<size_t>(length > 0 ? length : 1), u'\0');
  // The path is converted here and passed straight to OpenFile, not through CreateFileW, so only a
  // fault armed for "CreateFileA" applies. Text that cannot be converted is an invalid name,
  // whereas a null path is an invalid parameter.
  if (length <= 0 || MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), length) != length) {
    return FailHandle(ERROR_INVALID_NAME);
  }
  return OpenFile(wide.c_str(), access, share, security, disposition, flags);
}

BOOL CloseHandle(HANDLE handle) {
  if (TakeFault("CloseHandle")) return FALSE;
  // Each attempt reports whether the handle was of its kind, and the chain stops at the first that
  // takes it. Search handles are not among them: they end with FindClose, and here they give
  // ERROR_INVALID_HANDLE.
  if (RemoveObject(handle, Object::kFile) || RemoveObject(handle, Object::kDevice) ||
      RemoveObject(handle, Object::kServed) || CloseToken(handle) || CloseThread(handle) ||
      CloseSyncObject(handle) || CloseSnapshot(handle) || CloseTransaction(handle)) {
    return TRUE;
  }
  return FailWith(ERROR_INVALID_HANDLE);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) {
  return Transfer("ReadFile", false, file, static_cast<char*>(buffer), count, read, overlapped,
                  &pread);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
  return Transfer("WriteFile", true, file, static_cast<const char*>(buffer), count, written,
                  overlapped, &pwrite);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  if (TakeFault("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  // With a high part, the two halves form one signed 64-bit distance: high -1 and low -1 make -1.
  // The casts through unsigned types stop the low half's sign from spreading into the high half.
  // Without a high part the 32-bit distance keeps its own sign.
  const int64_t moved =
      distanceHigh != nullptr
          ? static_cast<int64_t>(
                (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                static_cast<uint32_t>(distance))
          : distance;
  uint64_t position = 0;
  if (const DWORD error = Seek(file, moved, method, &position)) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(position >> 32);
  // A low half of 0xFFFFFFFF is a possible position and equals INVALID_SET_FILE_POINTER. Clearing
  // the last error lets the caller tell the two apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
  if (TakeFault("SetFilePointerEx")) return FALSE;
  uint64_t placed = 0;
  if (const DWORD error = Seek(file, distance.QuadPart, method, &placed)) return FailWith(error);
  if (position != nullptr) position->QuadPart = static_cast<LONGLONG>(placed);
  return TRUE;
}

// Takes its fault through GetFileSizeEx, where both forms answer to the name "GetFileSize". The
// last error is cleared on success because a low half of 0xFFFFFFFF looks like INVALID_FILE_SIZE.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  if (TakeFault("GetFileSize")) return FALSE;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (size == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat status {};
  if (fstat(object->descriptor, &status) != 0) return FailWith(ErrorFromErrno(errno));
  size->QuadPart = S_ISREG(status.st_mode) ? status.st_size : 0;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  if (TakeFault("SetEndOfFile")) return FALSE;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (!object->write) return FailWith(ERROR_ACCESS_DENIED);
  // The lock keeps the pointer still between reading it and cutting the file there. ftruncate also
  // lengthens: a pointer beyond the end gives a larger file with a hole.
  const std::lock_guard<std::mutex> lock(object->pointerLock);
  if (ftruncate(object->descriptor, static_cast<off_t>(object->pointer)) != 0) {
    return FailWith(errno == ENOSPC || errno == EFBIG ? ERROR_DISK_FULL : ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  if (TakeFault("FlushFileBuffers")) return FALSE;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  // A directory handle has `write` cleared at the open, so `flushEntries` is what admits it here;
  // fsync on the directory then forces its entries to disk.
  if (!object->write && !object->flushEntries) return FailWith(ERROR_ACCESS_DENIED);
  return fsync(object->descriptor) == 0 ? TRUE : FailWith(ErrorFromErrno(errno));
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (TakeFault("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  ResolvedPath resolved;
  // The last argument marks this as a query, which keeps it allowed on a shadow copy. The status
  // is read without following links, so a link's own attributes are returned.
  if (const DWORD error = Resolve(path, true, &resolved, false, false)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat status {};
  if (fstatat(resolved.parent, resolved.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return EntryAttributes(resolved, status);
}

BOOL GetFileAttributesExW(LPCWSTR path, int32_t level, LPVOID information) {
  if (TakeFault("GetFileAttributesExW")) return FALSE;
  if (level != GetFileExInfoStandard || information == nullptr) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  ResolvedPath resolved;
  if (const DWORD error = Resolve(path, true, &resolved, false, false)) return FailWith(error);
  struct stat status {};
  if (fstatat(resolved.parent, resolved.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = EntryAttributes(resolved, status);
  data.ftCreationTime = FileTime(status.st_mtim);
  data.ftLastAccessTime = FileTime(status.st_atim);
  data.ftLastWriteTime = FileTime(status.st_mtim);
  const uint64_t size = S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  // Copied in one step at the end, so a call that fails leaves the caller's record untouched.
  std::memcpy(information, &data, sizeof data);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (TakeFault("SetFileAttributesW")) return FALSE;
  ResolvedPath resolved;
  if (const DWORD error = Resolve(path, true, &resolved)) return FailWith(error);
  struct stat status {};
  if (fstatat(resolved.parent, resolved.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  // Encryption is the file's own, not an attribute a caller sets.
  const DWORD plain = S_ISDIR(status.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  const DWORD held = StoredAttributes(resolved.drive, resolved.relative, plain);
  const DWORD kept = (attributes & kAttributeBits) | (held & FILE_ATTRIBUTE_ENCRYPTED);
  if (held == kept) return TRUE;
  const DWORD error = StoreAttributes(resolved.drive, resolved.relative, kept, kept != plain);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

BOOL DeleteFileW(LPCWSTR path) {
  AttachLiveHivesOnce();
  if (TakeFault("DeleteFileW")) return FALSE;
  ResolvedPath resolved;
  if (const DWORD error = Resolve(path, true, &resolved)) return FailWith(error);
  struct stat status {};
  if (fstatat(resolved.parent, resolved.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  // The directory bit is also set for links to directories, so those are refused here and left to
  // RemoveDirectoryW.
  const DWORD attributes = EntryAttributes(resolved, status);
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return FailWith(ERROR_ACCESS_DENIED);
  }
  // Linux would remove the name whatever handles are open, so the Windows rule has to be enforced
  // before the unlink.
  if (!MayRemove(status)) return FailWith(ERROR_SHARING_VIOLATION);
  if (unlinkat(resolved.parent, resolved.name.c_str(), 0) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  (void)StoreAttributes(resolved.drive, resolved.relative, 0, false);
  // Attributes and rows are kept by path, not by inode. If they stayed, a later file of the same
  // name would inherit them.
  ForgetEntryRows(resolved.drive, resolved.relative);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
  if (TakeFault("CreateDirectoryW")) return FALSE;
  // On a case-insensitive volume a name that differs from an existing entry's only by case is
  // that entry: a restore of "C:\Windows\system32\x" lands in "System32". Elsewhere the new
  // directory takes its name as given, so "DIR" beside "dir" is a directory of its own.
  WindowsPath parsed;
  // A path that does not parse just leaves `folds` false; the Resolve call below parses it again
  // and reports the error.
  const bool folds = ParseWindowsPath(path, &parsed) == ERROR_SUCCESS && FoldsCase(parsed.drive);
  ResolvedPath resolved;
  if (const DWORD error = Resolve(path, true, &resolved, !folds)) return FailWith(error);
  if (resolved.IsRoot()) return FailWith(ERROR_ACCESS_DENIED);
  if (mkdirat(resolved.parent, resolved.name.c_str(), 0755) != 0) {
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (TakeFault("RemoveDirectoryW")) return FALSE;
  ResolvedPath resolved;
  if (const DWORD error = Resolve(path, true, &resolved)) return FailWith(error);
  if (resolved.IsRoot()) return FailWith(ERROR_ACCESS_DENIED);
  struct stat status {};
  if (fstatat(resolved.parent, resolved.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  // A junction goes as itself, never what it names.
  const DWORD attributes = EntryAttributes(resolved, status);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FailWith(ERROR_DIRECTORY);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return FailWith(ERROR_ACCESS_DENIED);
  if (S_ISLNK(status.st_mode) && !MayRemove(status)) return FailWith(ERROR_SHARING_VIOLATION);
  // On the volume a junction is a symbolic link, which Linux removes with a plain unlink;
  // AT_REMOVEDIR is for real directories and fails on a link.
  const int removal = S_ISLNK(status.st_mode) ? 0 : AT_REMOVEDIR;
  if (unlinkat(resolved.parent, resolved.name.c_str(), removal) != 0) {
    return FailWith(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                          : ErrorFromErrno(errno));
  }
  (void)StoreAttributes(resolved.drive, resolved.relative, 0, false);
  ForgetEntryRows(resolved.drive, resolved.relative);
  return TRUE;
}

namespace {

// A move within one volume; with `replace` an existing new name is replaced, as one rename, so
// that the entry at the new name is the old one or the moved one, never none.
BOOL Move(LPCWSTR existing, LPCWSTR newName, bool replace, bool writeThrough = false) {
  ResolvedPath from;
  ResolvedPath to;
  // Both ends are resolved before anything is changed. The old name must exist, while a new name
  // without an entry is found out only by the status calls below.
  if (const DWORD error = Resolve(existing, true, &from)) return FailWith(error);
  if (const DWORD error = Resolve(newName, true, &to)) return FailWith(error);
  if (from.drive != to.drive) return FailWith(ERROR_NOT_SAME_DEVICE);
  if (from.IsRoot() || to.IsRoot()) return FailWith(ERROR_ACCESS_DENIED);
  struct stat status {};
  if (fstatat(from.parent, from.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  if (!MayRemove(status)) return FailWith(ERROR_SHARING_VIOLATION);
  // A new name that only changes the letter case of the old one is the same entry.
  struct stat target {};
  // Needed because the new name resolves without regard to case: "a.txt" to "A.txt" finds the old
  // file itself as the target. Without this test the rename would be refused as if another file
  // were in the way.
  const bool sameEntry = fstatat(to.parent, to.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
                         target.st_dev == status.st_dev && target.st_ino == status.st_ino;
  std::string newLinuxName = to.name;
  if (sameEntry) {
    // Resolving has replaced the requested spelling with the one on the volume, so the spelling is
    // taken from the path as the caller gave it. If it equals the present name there is nothing to
    // do.
    WindowsPath parsed;
    (void)ParseWindowsPath(newName, &parsed);
    if (parsed.entries.empty() || !LinuxName(parsed.entries.back(), &newLinuxName)) {
      return FailWith(ERROR_INVALID_NAME);
    }
    if (newLinuxName == from.name) return TRUE;
  }
  // The replaced file is held to the same rules as a deleted one: no directory, not read-only, and
  // no open handle that withholds FILE_SHARE_DELETE.
  if (replace && !sameEntry &&
      fstatat(to.parent, to.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(target.st_mode) || (EntryAttributes(to, target) & FILE_ATTRIBUTE_READONLY) != 0) {
      return FailWith(ERROR_ACCESS_DENIED);
    }
    if (!MayRemove(target)) return FailWith(ERROR_SHARING_VIOLATION);
  }
  // RENAME_NOREPLACE leaves the refusal to the kernel in the same step as the rename, so a file
  // that appears at the new name just before it is not overwritten. It is dropped for a change of
  // case, where the target is the source.
  const unsigned int noReplace = sameEntry || replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(from.parent, from.name.c_str(), to.parent, newLinuxName.c_str(), noReplace) != 0) {
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  }
  // The relative path with its last name exchanged: "docs/a.txt" with the new name "A.txt" keeps
  // "docs/" and becomes "docs/A.txt".
  const std::string moved =
      to.relative.substr(0, to.relative.size() - to.name.size()) + newLinuxName;
  // The records of the replaced file go first and those of the moved file come after. In the other
  // order the clearing would wipe what had just been moved.
  if (replace) {
    (void)StoreAttributes(to.drive, moved, 0, false);
    ForgetEntryRows(to.drive, moved);
  }
  (void)MoveAttributes(from.drive, from.relative, moved);
  MoveEntryRows(from.drive, from.relative, moved);
  // Flushes the folder that holds the new name, since the rename is a change to its entries. A
  // failure here makes the call return FALSE although the rename has already taken place.
  if (writeThrough) {
    const int directory = openat(to.parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = directory != -1 && fsync(directory) == 0;
    const int error = errno;
    if (directory != -1) close(directory);
    if (!flushed) return FailWith(ErrorFromErrno(error));
  }
  return TRUE;
}

// The key and values in which MoveAtRestart leaves its pairs and from which W32SimRebootWorld
// takes them; both sides must use the same names.
constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingRenames[] = u"PendingFileRenameOperations";
// Read after the first at a start, where a list did not fit one value.
constexpr char16_t kPendingRenamesMore[] = u"PendingFileRenameOperations2";

// Appends a pair to the renames at the next start, as the session manager reads them.
BOOL MoveAtRestart(LPCWSTR existing, LPCWSTR newName, bool replace) {
  // Paths in their kernel form: "\??\" in place of a long-path prefix, which Windows 2000 and
  // older keep as it stands (a path the session manager cannot use).
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  const bool takesPrefix =
      GetVersionExW(&version) &&
      (version.dwMajorVersion > 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion > 0));
  const auto kernel = [takesPrefix](std::u16string_view path) {
    if (takesPrefix && path.starts_with(u"\\\\?\\")) path.remove_prefix(4);
    std::u16string form = u"\\??\\";
    form += path;
    return form;
  };
  std::u16string pair = kernel(existing);
  pair.push_back(u'\0');
  if (newName != nullptr && *newName != u'\0') {
    if (replace) pair.push_back(u'!');
    pair += kernel(newName);
  }
  pair.push_back(u'\0');
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return FailWith(static_cast<DWORD>(status));
  DWORD type = REG_MULTI_SZ;
  DWORD size = 0;
  status = RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &size);
  std::u16string list;
  if (status == ERROR_SUCCESS) {
    // The size is in bytes and may be odd, so the buffer is rounded up to hold the last byte; the
    // resize afterwards keeps whole characters only.
    list.assign((size + 1) / 2, u'\0');
    status = RegQueryValueExW(key, kPendingRenames, nullptr, &type,
                              reinterpret_cast<BYTE*>(list.data()), &size);
    list.resize(size / 2);
    // Appending to a value of another type would corrupt it, so the call fails and leaves the
    // value as it is. A value that does not exist yet counts as an empty list.
    if (status == ERROR_SUCCESS && type != REG_MULTI_SZ) status = ERROR_INVALID_DATA;
  } else if (status == ERROR_FILE_NOT_FOUND) {
    status = ERROR_SUCCESS;
  }
  if (status == ERROR_SUCCESS) {
    // The list's closing empty string goes, the pair and a new one come.
    if (!list.empty() && list.back() == u'\0') list.pop_back();
    if (!list.empty() && list.back() != u'\0') list.push_back(u'\0');
    list += pair;
    list.push_back(u'\0');
    status = RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE*>(list.data()),
                            static_cast<DWORD>(list.size() * sizeof(char16_t)));
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? TRUE : FailWith(static_cast<DWORD>(status));
}

// A path of the session manager's list in the form the calls take: the kernel's prefix becomes
// the long-path one, which a volume's unique name cannot do without.
std::u16string CallPath(std::u16string_view path) {
  if (!path.starts_with(u"\\??\\")) return std::u16string(path);
  path.remove_prefix(4);
  return u"\\\\?\\" + std::u16string(path);
}

// One pair as the session manager carries it out at a start: no target deletes the file, or
// the directory when it is empty; a target marked "!" is replaced.
void CarryOut(const std::u16string& source, std::u16string_view target) {
  const std::u16string from = CallPath(source);
  if (target.empty()) {
    // The list does not say whether the source is a file or a directory, so the second call is
    // tried when the first fails. Failures are ignored here, and the remaining pairs are still
    // carried out.
    if (!DeleteFileW(from.c_str())) (void)RemoveDirectoryW(from.c_str());
    return;
  }
  const bool replace = target.starts_with(u"!");
  if (replace) target.remove_prefix(1);
  (void)Move(from.c_str(), CallPath(target).c_str(), replace);
}

}  // namespace

namespace {

// Carries out the pairs of one value of the list and removes it; a missing value is done.
LSTATUS CarryOutValue(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  // A missing value is success, because most starts have no renames waiting and the second value
  // must still get its turn.
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  std::vector<BYTE> bytes(size);
  if (status == ERROR_SUCCESS)
    status = RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  // A value of another type is no list of pairs; it goes as a list carried out does.
  if (type == REG_MULTI_SZ) {
    const KB::PendingValue::Strings strings = KB::PendingValue::Parse(bytes.data(), size);
    // Steps through the strings in twos. A last string without a partner is left out: of 5 strings
    // the pairs are 0 with 1 and 2 with 3.
    for (size_t at = 0; at + 1 < strings.size(); at += 2) CarryOut(strings[at], strings[at + 1]);
  }
  // Removed after the pairs have run, so the next start does not repeat them. An error in reading
  // returns earlier and leaves the value in place.
  return RegDeleteValueW(key, name);
}

}  // namespace

// Restarts the simulated machine: stamps a new boot time, then reloads the hives and carries out
// the pending renames through the callback. The inner scope gives up the world lock before
// RebootLiveHives runs.
DWORD W32SimRebootWorld(void) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    CurrentWorld().bootMs = ClockNow();
  }
  // The renames are those of the SYSTEM hive the restart loads, carried out before the other
  // hives are loaded from their files.
  return RebootLiveHives([] {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    // Without the session manager's key there can be no list, so the restart goes on as a success.
    if (status == ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    status = CarryOutValue(key, kPendingRenames);
    // The second value is carried out only if the first went through, which keeps the order in
    // which the pairs were meant to apply.
    if (status == ERROR_SUCCESS) status = CarryOutValue(key, kPendingRenamesMore);
    RegCloseKey(key);
    return static_cast<DWORD>(status);
  });
}

// Sets the last access and last write times; a null pointer leaves that time as it is. The
// creation time is accepted and not stored, in line with GetFileTime, which reports the last write
// in its place.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  if (TakeFault("SetFileTime")) return FALSE;
  (void)creation;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (!object->attributesWrite) return FailWith(ERROR_ACCESS_DENIED);
  const timespec times[2] = {Timespec(lastAccess), Timespec(lastWrite)};
  // Through the entry's name, not following it: the handle may hold a link itself.
  WindowsPath parsed;
  ResolvedPath entry;
  DWORD error = ParseWindowsPath(object->path.c_str(), &parsed);
  // The stored path already has the spelling found on the volume, so it is resolved without
  // folding the case.
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, false, &entry);
  if (error != ERROR_SUCCESS) return FailWith(error);
  if (utimensat(entry.parent, entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  if (TakeFault("GetFileTime")) return FALSE;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  struct stat status {};
  if (fstat(object->descriptor, &status) != 0) return FailWith(ErrorFromErrno(errno));
  if (creation != nullptr) *creation = FileTime(status.st_mtim);
  if (lastAccess != nullptr) *lastAccess = FileTime(status.st_atim);
  if (lastWrite != nullptr) *lastWrite = FileTime(status.st_mtim);
  return TRUE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName) {
  AttachLiveHivesOnce();
  if (TakeFault("MoveFileW")) return FALSE;
  return Move(existing, newName, false);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
  AttachLiveHivesOnce();
  if (TakeFault("MoveFileExW")) return FALSE;
  // The delayed form accepts a null new name, meaning deletion, so it is handled before the test
  // that requires one. Combined with any flag other than MOVEFILE_REPLACE_EXISTING it falls
  // through, and the mask below then refuses it.
  if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0 && existing != nullptr &&
      (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT)) == 0) {
    return MoveAtRestart(existing, newName, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
  }
  // Copies across volumes are not the stand-in's.
  if (newName == nullptr || (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  return Move(existing, newName, (flags & MOVEFILE_REPLACE_EXISTING) != 0,
              (flags & MOVEFILE_WRITE_THROUGH) != 0);
}

BOOL MoveFileA(LPCSTR existing, LPCSTR newName) {
  if (existing == nullptr || newName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const auto wide = [](LPCSTR text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::u16string out(static_cast<size_t>(length > 0 ? length : 1), u'\0');
    (void)MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), length);
    return out;
  };
  return MoveFileW(wide(existing).c_str(), wide(newName).c_str());
}

// Opens the folder, prepares the search and must find a first entry before a handle is made. When
// nothing matches there is no handle, and the error is ERROR_FILE_NOT_FOUND rather than the
// ERROR_NO_MORE_FILES that FindNextFileW gives.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* found) {
  if (TakeFault("FindFirstFileW")) return INVALID_HANDLE_VALUE;
  if (found == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  WindowsPath parsed;
  if (const DWORD error = ParseWindowsPath(pattern, &parsed)) return FailHandle(error);
  if (parsed.drive == 0 || parsed.entries.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
  auto search = std::make_shared<Object>();
  search->kind = Object::kSearch;
  search->pattern = FoldCase(parsed.entries.back());
  std::string exact;
  const std::u16string& last = parsed.entries.back();
  // A name that has no form on the volume makes `named` false, and the search then reads through
  // the folder as for a pattern.
  const bool named = last.find_first_of(u"*?") == std::u16string::npos && last != u"." &&
                     last != u".." && LinuxName(last, &exact);
  // The directory searched: every entry but the pattern's, each resolved.
  parsed.entries.back().assign(1, u'.');
  ResolvedPath directory;
  if (const DWORD error = ResolvePath(parsed, true, &directory)) return FailHandle(error);
  const int readable = openat(directory.parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return FailHandle(ERROR_PATH_NOT_FOUND);
  search->stream = fdopendir(readable);
  if (search->stream == nullptr) {
    close(readable);
    return FailHandle(ErrorFromErrno(errno));
  }
  search->drive = directory.drive;
  // Cuts off the last component of the relative path, which stands for the pattern: "a/b/." leaves
  // "a/b". Without a slash the folder is the root, and the empty string says so to FoundEntry.
  const size_t cut = directory.relative.rfind('/');
  search->directory = cut == std::string::npos ? std::string() : directory.relative.substr(0, cut);
  // A single entry means the pattern stands directly in the root of the drive, where "." and ".."
  // are not listed.
  if (parsed.entries.size() > 1) search->dots = {u".", u".."};
  // A name without wildcards is the one entry the other calls name by it, or none.
  struct stat status {};
  std::string folded;
  // The exact spelling is tried before the folded one, so where two names differ only in case the
  // one asked for is found.
  if (named && fstatat(readable, exact.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    search->exact = std::move(exact);
  } else if (named && FindFolded(readable, exact, &folded)) {
    search->exact = std::move(folded);
  }
  // A plain name without an entry ends the search at once, without a read through the folder that
  // could not find it.
  search->exhausted = named && search->exact.empty();
  const DWORD error = NextFound(*search, found);
  if (error != ERROR_SUCCESS)
    return FailHandle(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
  return AddHandle(std::move(search));
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* found) {
  if (TakeFault("FindNextFileW")) return FALSE;
  const std::shared_ptr<Object> search = FindObject(find, Object::kSearch);
  if (search == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (found == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const DWORD error = NextFound(*search, found);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

BOOL FindClose(HANDLE find) {
  if (TakeFault("FindClose")) return FALSE;
  if (RemoveObject(find, Object::kSearch)) return TRUE;
  // Some searches are served objects rather than directory streams. Those that declare they end
  // with FindClose are accepted here; a served device is not, and stays open.
  const std::shared_ptr<ServedObject> served = FindServed(find);
  return served != nullptr && served->EndsWithFindClose() && RemoveObject(find, Object::kServed)
             ? TRUE
             : FailWith(ERROR_INVALID_HANDLE);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  if (TakeFault("GetTempPathW")) return 0;
  std::u16string path;
  // The first source that gives a value wins: TMP, TEMP, USERPROFILE, then the Windows directory.
  // The result is given a closing backslash if it lacks one; whether the folder exists is not
  // checked.
  if (!Variable(u"TMP", &path) && !Variable(u"TEMP", &path) && !Variable(u"USERPROFILE", &path) &&
      !WindowsDirectory(&path)) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return CopyDirectory(path, buffer, size);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  if (TakeFault("GetWindowsDirectoryW")) return 0;
  std::u16string path;
  if (!WindowsDirectory(&path)) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  return CopyDirectory(path, buffer, size);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR out, DWORD size) {
  if (TakeFault("ExpandEnvironmentStringsW")) return 0;
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view text = source;
  std::u16string expanded;
  // A "%" that opens no known variable is copied as one character, and the scan goes on right
  // behind it. Thus the closing "%" of an unknown name can open the next one: in "%FOO%TMP%" with
  // FOO unset, "%FOO" is copied and "%TMP%" is expanded. "%%" and a lone "%" stay as they are.
  for (size_t i = 0; i < text.size();) {
    const size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string_view::npos;
    std::u16string value;
    if (close != std::u16string_view::npos && close > i + 1 &&
        Variable(std::u16string(text.substr(i + 1, close - i - 1)), &value)) {
      expanded += value;
      i = close + 1;
    } else {
      expanded.push_back(text[i++]);
    }
  }
  const auto needed = static_cast<DWORD>(expanded.size() + 1);
  // Writes either the whole text with its terminator or nothing. The return value is the size
  // needed in both cases, so a caller compares it with its own size to learn which happened.
  if (out != nullptr && size >= needed) {
    std::memcpy(out, expanded.c_str(), needed * sizeof(WCHAR));
  }
  return needed;
}

// The handle may be a served object, a device of the world or an open file, and is tried as each
// in that order. Served objects and files compute their answers, while a world device answers from
// the entries of its section.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     DWORD* returned, OVERLAPPED*) {
  if (returned != nullptr) *returned = 0;
  if (TakeFault("DeviceIoControl")) return FALSE;
  if (const std::shared_ptr<ServedObject> served = FindServed(device)) {
    DWORD answered = 0;
    if (const DWORD error = served->Control(code, in, inSize, out, outSize, &answered)) {
      return FailWith(error);
    }
    if (returned != nullptr) *returned = answered;
    return TRUE;
  }
  const std::shared_ptr<Object> object = FindObject(device, Object::kDevice);
  if (object == nullptr) {
    OpenFileFacts file;
    if (!FindOpenFile(device, &file)) return FailWith(ERROR_INVALID_HANDLE);
    DWORD answered = 0;
    if (const DWORD error = FileSystemControl(file, code, in, inSize, out, outSize, &answered)) {
      // ERROR_MORE_DATA is a failure that still delivers part of the answer, so its byte count is
      // passed on; for other errors the count stays 0.
      if (error == ERROR_MORE_DATA && returned != nullptr) *returned = answered;
      return FailWith(error);
    }
    if (returned != nullptr) *returned = answered;
    return TRUE;
  }
  std::string answer;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    const World& world = CurrentWorld();
    const auto devices = world.files.find("devices");
    const Section* section = devices == world.files.end()
                                 ? nullptr
                                 : devices->second.Find(Wtf8FromUtf16(object->deviceName));
    bool answered = false;
    const std::vector<Entry> none;
    for (const Entry& entry : section != nullptr ? section->entries : none) {
      // Keys have the form kind, dot, control code, and those that do not parse or name another
      // code are passed over. An "error" entry for the code ends the call at once, even after a
      // matching "control" entry; among several "control" entries the last one counts.
      const size_t dot = entry.key.find('.');
      uint32_t number = 0;
      if (dot == std::string::npos || !ParseNumber(entry.key.substr(dot + 1), &number) ||
          number != code) {
        continue;
      }
      const std::string_view kind = std::string_view(entry.key).substr(0, dot);
      if (kind == "error") {
        uint32_t error = 0;
        SetLastError(ParseNumber(entry.value, &error) ? error : ERROR_INVALID_FUNCTION);
        return FALSE;
      }
      if (kind == "control") {
        answer = entry.value;
        answered = true;
      }
    }
    if (!answered) return FailWith(ERROR_INVALID_FUNCTION);
  }
  // The answer was copied under the world lock and is delivered after it is released. A buffer
  // that is too small receives nothing, not a part.
  if (out == nullptr || outSize < answer.size()) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, answer.data(), answer.size());
  if (returned != nullptr) *returned = static_cast<DWORD>(answer.size());
  return TRUE;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
  if (TakeFault("GetFinalPathNameByHandleW")) return 0;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return static_cast<DWORD>(FailWith(ERROR_INVALID_HANDLE));
  std::u16string name;
  // The bit 0x8 is masked out before the comparison and makes no difference to the name returned.
  if ((flags & ~0x8u) == VOLUME_NAME_DOS) {
    name = u"\\\\?\\" + object->path;
  } else if ((flags & ~0x8u) == VOLUME_NAME_NONE) {
    // Drops the drive letter and the colon: "C:\dir\f" becomes "\dir\f".
    name = object->path.substr(2);
  } else {
    return static_cast<DWORD>(FailWith(ERROR_INVALID_PARAMETER));
  }
  if (path == nullptr || size <= name.size()) return static_cast<DWORD>(name.size() + 1);
  std::memcpy(path, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(name.size());
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  if (TakeFault("GetFileInformationByHandle")) return FALSE;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (information == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat status {};
  if (fstat(object->descriptor, &status) != 0) return FailWith(ErrorFromErrno(errno));
  // EntryAttributes works from the drive and the relative path, so these two are enough to query
  // an entry that is already open.
  ResolvedPath at;
  at.drive = DriveOfPath(object->path);
  at.relative = object->relative;
  const uint64_t size = S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
  auto index = static_cast<uint64_t>(status.st_ino);
  // The serial number GetVolumeInformationW gives the volume holding the entry; a shadow
  // copy's entry is its live entry, by the live volume's serial and the id it had there.
  WCHAR root[MAX_PATH] = {};
  DWORD serial = 0;
  std::u16string live = object->path;
  // An entry of a shadow copy must look like the live file it was taken from, so that callers
  // comparing serial and index see one file. The lock is needed just for the lookup, and the
  // volume calls below run without it.
  if (IsShadowDrive(at.drive)) {
    ShadowEntry frozen;
    bool found = false;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      found = FindShadowEntry(CurrentWorld(), at.drive, at.relative, &frozen);
    }
    if (!found) return FailWith(ERROR_FILE_NOT_FOUND);
    index = frozen.liveId;
    live = std::u16string(1, frozen.letter) + u":\\";
  }
  // These calls set the last error themselves, so FALSE is returned without replacing it.
  if (!GetVolumePathNameW(live.c_str(), root, MAX_PATH) ||
      !GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION out{};
  out.dwFileAttributes = EntryAttributes(at, status);
  out.ftCreationTime = FileTime(status.st_mtim);
  out.ftLastAccessTime = FileTime(status.st_atim);
  out.ftLastWriteTime = FileTime(status.st_mtim);
  out.dwVolumeSerialNumber = serial;
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size);
  out.nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
  // The 64-bit index is split over two fields. Together with the serial number it identifies the
  // file, which is why both are taken from the live volume for a shadow copy.
  out.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  out.nFileIndexLow = static_cast<DWORD>(index);
  *information = out;
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, int32_t informationClass, LPVOID buffer,
                                  DWORD size) {
  if (TakeFault("GetFileInformationByHandleEx")) return FALSE;
  const std::shared_ptr<Object> object = FindObject(file, Object::kFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (buffer == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat status {};
  if (fstat(object->descriptor, &status) != 0) return FailWith(ErrorFromErrno(errno));
  const bool directory = S_ISDIR(status.st_mode);
  const auto ticks = [](const timespec& time) {
    const FILETIME converted = FileTime(time);
    return LARGE_INTEGER{
        .QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(converted.dwHighDateTime) << 32) |
                                          converted.dwLowDateTime)};
  };
  // Each class is taken only when the buffer is large enough. A known class with too small a
  // buffer drops through to ERROR_BAD_LENGTH, and an unknown one to ERROR_INVALID_PARAMETER.
  if (informationClass == FileBasicInfo && size >= sizeof(FILE_BASIC_INFO)) {
    ResolvedPath at;
    at.drive = DriveOfPath(object->path);
    at.relative = object->relative;
    FILE_BASIC_INFO info{};
    info.CreationTime = ticks(status.st_mtim);
    info.LastAccessTime = ticks(status.st_atim);
    info.LastWriteTime = ticks(status.st_mtim);
    info.ChangeTime = ticks(status.st_ctim);
    info.FileAttributes = EntryAttributes(at, status);
    std::memcpy(buffer, &info, sizeof info);
  } else if (informationClass == FileStandardInfo && size >= sizeof(FILE_STANDARD_INFO)) {
    FILE_STANDARD_INFO info{};
    // The space held on disk, from blocks of 512 bytes. It can be below EndOfFile for a file with
    // holes and above it when the last block is partly filled.
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(status.st_blocks) * 512;
    info.EndOfFile.QuadPart = directory ? 0 : status.st_size;
    info.NumberOfLinks = static_cast<DWORD>(status.st_nlink);
    info.Directory = directory ? 1 : 0;
    std::memcpy(buffer, &info, sizeof info);
  } else if (informationClass == FileCaseSensitiveInfo &&
             size >= sizeof(FILE_CASE_SENSITIVE_INFO)) {
    // Case sensitivity is a property of directories here, so a file reports 0 even on a volume
    // that does not fold names.
    const bool sensitive = directory && !FoldsCase(DriveOfPath(object->path));
    const FILE_CASE_SENSITIVE_INFO info{sensitive ? FILE_CS_FLAG_CASE_SENSITIVE_DIR : 0};
    std::memcpy(buffer, &info, sizeof info);
  } else if (informationClass == FileBasicInfo || informationClass == FileStandardInfo ||
             informationClass == FileCaseSensitiveInfo) {
    return FailWith(ERROR_BAD_LENGTH);
  } else {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle) {
  if (handle != nullptr) *handle = 0;
  if (TakeFault("GetFileVersionInfoSizeW")) return 0;
  const std::lock_guard<std::mutex> lock(WorldLock());
  const Section* section = VersionSection(path);
  if (section == nullptr) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  // A section without a fixed record still gives 4, the bare header, so the size call succeeds and
  // it is VerQueryValueW that finds nothing.
  return kVersionHeader + static_cast<DWORD>(FixedRecord(*section).size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  if (TakeFault("GetFileVersionInfoW")) return FALSE;
  // The record is copied while the world lock is held, because the section belongs to the world
  // and may not be used after the lock is released.
  std::string fixed;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    const Section* section = VersionSection(path);
    if (section == nullptr) return FailWith(ERROR_RESOURCE_TYPE_NOT_FOUND);
    fixed = FixedRecord(*section);
  }
  if (data == nullptr || size < kVersionHeader + fixed.size()) {
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* bytes = static_cast<unsigned char*>(data);
  // Lowest byte first: a record of 52 bytes gives 0x34, 0, 0, 0. VerQueryValueW puts the number
  // together in the same order, so the two loops must change together.
  for (DWORD i = 0; i < kVersionHeader; ++i) {
    bytes[i] = static_cast<unsigned char>(fixed.size() >> (8 * i));
  }
  std::memcpy(bytes + kVersionHeader, fixed.data(), fixed.size());
  return TRUE;
}

// Knows the root block "\" alone. The pointer returned leads into the caller's block, so it is
// valid as long as that block is, and the length comes from the header that GetFileVersionInfoW
// wrote. A length of 0 gives FALSE.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, UINT* length) {
  if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr ||
      std::u16string_view(subBlock) != u"\\") {
    return FALSE;
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  UINT stored = 0;
  for (DWORD i = 0; i < kVersionHeader; ++i) stored |= static_cast<UINT>(bytes[i]) << (8 * i);
  *value = const_cast<unsigned char*>(bytes + kVersionHeader);
  *length = stored;
  return stored != 0 ? TRUE : FALSE;
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  if (TakeFault("GetTempPathA")) return 0;
  // GetTempPathW takes the size before the buffer, the reverse of the other directory calls; the
  // lambda swaps them into the order SingleByteDirectory uses.
  return SingleByteDirectory([](LPWSTR out, UINT length) { return GetTempPathW(length, out); },
                             buffer, size);
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  if (TakeFault("GetWindowsDirectoryA")) return 0;
  return SingleByteDirectory(GetWindowsDirectoryW, buffer, size);
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size) {
  if (TakeFault("GetShortPathNameA")) return 0;
  if (longPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int length = MultiByteToWideChar(CP_ACP, 0, longPath, -1, nullptr, 0);
  std::u16string wide(static_cast<size_t>(length > 0 ? length : 1), u'\0');
  (void)MultiByteToWideChar(CP_ACP, 0, longPath, -1, wide.data(), length);
  // Asks for the length, then for the name. If the name no longer fits at the second call, the
  // function gives up with 0 instead of returning a cut one.
  const DWORD needed = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (needed == 0) return 0;
  std::u16string found(needed, u'\0');
  const DWORD units = GetShortPathNameW(wide.c_str(), found.data(), needed);
  if (units == 0 || units >= needed) return 0;
  const int bytes = WideCharToMultiByte(CP_ACP, 0, found.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return 0;
  // `bytes` includes the terminator. A buffer that is too small gets that full count back, and a
  // successful copy returns one less.
  if (shortPath == nullptr || size < static_cast<DWORD>(bytes)) return static_cast<DWORD>(bytes);
  (void)WideCharToMultiByte(CP_ACP, 0, found.c_str(), -1, shortPath, bytes, nullptr, nullptr);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(bytes - 1);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  if (TakeFault("GetSystemDirectoryA")) return 0;
  return SingleByteDirectory(GetSystemDirectoryW, buffer, size);
}

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR out, DWORD size) {
  if (TakeFault("ExpandEnvironmentStringsA")) return 0;
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string wide = FromSingleByte(source);
  const DWORD needed = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  if (needed == 0) return 0;
  std::u16string expanded(needed, u'\0');
  // Without a change in between, both calls return the same size. A different one means the
  // variables have changed, and the buffer may then not hold the text.
  if (ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), needed) != needed) return 0;
  expanded.resize(needed - 1);
  const std::string bytes = ToSingleByte(expanded);
  // As in the W form, the return value counts the terminator whether or not the text was copied;
  // here it is counted in bytes.
  if (out != nullptr && size > bytes.size()) std::memcpy(out, bytes.c_str(), bytes.size() + 1);
  return static_cast<DWORD>(bytes.size() + 1);
}
