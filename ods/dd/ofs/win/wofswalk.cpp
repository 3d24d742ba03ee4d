// The Windows file-system agent's walk (wofs_int.h): the machine's file-system root, the
// volumes the drive letters and the configuration page enable, and the entries of volumes and
// directories, each through the entry procedure into the scan's object record.
//
// A directory is read where the path-mapping driver (class 128) sends its volume (a shadow
// copy), and an entry the shadow-copy manager (class 1814) backs up itself is left out; with
// neither driver registered, the live tree is read and every entry listed.
//
// A scan keeps its state (the search, the next letter, the container's paths) in a record of
// its own whose address the scan record's scratch holds from its begin to its end.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "sup/datetime.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/osdwindisk.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "w32sim/backup.h"
#include "w32sim/disk.h"
#include "w32sim/file.h"
#include "w32sim/volume.h"
#include "wofs_int.h"
#include "wofsreparse.h"

namespace {

using namespace wofs;

// Index 0 of the drive table is A and index 25 is Z; a scan whose next letter has reached 26 is
// through.
constexpr uint32_t kLetters = 26;
constexpr uint32_t kVolumeNameBytes = 201;
constexpr uint32_t kOsVersionVolumeNames = 0x500;
constexpr char kLongPrefix[] = "\\\\?\\";

// Drive types of the volume filter.
enum : uint32_t {
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
};

// A drive can be present with an empty volume name: a failed name lookup does not disable the
// volume.
struct DriveEntry {
  bool present = false;
  std::string volumeName;
};

// The drive table, rebuilt by every root scan under its lock, and the volumes the walks reached
// through mount points, under the same lock.
struct WalkState {
  // Zero means that no lock exists, which is how DeinitWalk tells that there is nothing to tear
  // down.
  SVC_HANDLE lock = 0;
  SVC_SEMAPHORE* pin = nullptr;
  DriveEntry* drives SUP_GUARDED_BY(pin) = nullptr;
  std::vector<MountEntry>* mounts SUP_GUARDED_BY(pin) = nullptr;
};

// Shared by the scans of the process. InitWalk must have succeeded before a root scan or
// WithDriveTable runs, since the table is null until then.
WalkState g_walk;

// Allocated in ScanBegin and freed in ScanEnd. It belongs to one scan, so its fields are used
// without the walk's lock.
struct Scan {
  // The invalid handle also means "no search open". It stays so for a scan of volumes, and
  // ScanNext and ScanEnd test it before they touch the search.
  HANDLE find = INVALID_HANDLE_VALUE;
  uint32_t nextLetter = 0;
  std::string io;    // where the container's entries are read
  std::string live;  // the container's path on the running system
  // Length of the container's path in the catalog, not of the native path; TakeEntry checks it
  // together with the entry's name.
  uint32_t pathLength = 0;
  bool caseSensitive = false;
  int32_t bias = 0;
};

// The address is copied out bytewise, because the scratch is raw storage that need not have a
// pointer's type or alignment. SetScan must have written it first.
Scan* ScanOf(ODS_SCAN_HEAD* scan) {
  Scan* state = nullptr;
  std::memcpy(&state, scan->scratch, sizeof state);
  return state;
}

// Stores the address alone and frees nothing, so a state already held there must be deleted by the
// caller.
void SetScan(ODS_SCAN_HEAD* scan, Scan* state) {
  std::memcpy(scan->scratch, &state, sizeof state);
}

// The wide form of a native path; false for bytes that are no path's.
bool Wide(const std::string& path, std::u16string* wide) {
  return WideName(path, wide) == SVC_OK;
}

// The letter must be given in upper case. Clearing bit 0x20 folds the field's side: 'c' (0x63)
// becomes 'C' (0x43), while a comma (0x2C) becomes 0x0C and matches no letter. The list ends at a
// zero byte or at the field's full length.
bool HasLetter(const uint8_t* field, char letter) {
  for (uint32_t at = 0; at < kLetterBytes && field[at] != 0; ++at) {
    if ((field[at] & ~0x20) == letter) return true;
  }
  return false;
}

bool Substituted(char letter) {
  const char16_t device[] = {static_cast<char16_t>(letter), u':', 0};
  char16_t target[512] = {};
  if (QueryDosDeviceW(device, target, 512) == 0) return false;
  return std::u16string_view(target).find(u"\\??\\") != std::u16string_view::npos;
}

// Whether the volume at `root` ("X:\\", or a mount point's path without the long prefix) is
// enabled, by the letter lists where the root begins with a drive letter and by its drive
// type; the volume's name where it is.
bool VolumeEnabled(const uint8_t* page, const std::string& root, std::string* volumeName) {
  const bool lettered =
      root.size() >= 2 && root[1] == ':' && ((root[0] | 0x20) >= 'a' && (root[0] | 0x20) <= 'z');
  const char letter = lettered ? static_cast<char>(root[0] & ~0x20) : '\0';
  const char* letters = reinterpret_cast<const char*>(page + kPageEnabledLetters);
  bool specific = false;
  // The order of the tests below decides conflicts: a letter in both lists is enabled, and an
  // enabled letter is taken even where it is a substituted one.
  uint32_t type = SvcExtGetDriveType(root.c_str());
  // A root without a drive letter is decided by its drive type alone.
  if (lettered && HasLetter(page + kPageEnabledLetters, letter)) {
    Msg(kTraceVolumes, "Ofs: volume NOT filtered included by specific exclude, path:%s filter:%s",
        root.c_str(), letters);
    specific = true;
    // Treating the drive as fixed bypasses the page's switches for its real type. A CD-ROM drive D
    // listed as enabled passes with the CD-ROM switch off, but its volume must still answer the
    // query below.
    type = kDriveFixed;
  } else if (lettered && HasLetter(page + kPageDisabledLetters, letter)) {
    Msg(kTraceVolumes, "Ofs: volume filtered due to specific exclude, path:%s filter:%s",
        root.c_str(), reinterpret_cast<const char*>(page + kPageDisabledLetters));
    return false;
  } else if (lettered && Substituted(letter)) {
    Msg(kTraceVolumes,
        "Ofs: volume filtered due to no dos device(%ld) or enumOnce(%ld) allowed, path:%s", 0,
        PageWord(page, kPageEnumerateOnce), root.c_str());
    return false;
  }
  const bool floppyLetter = letter == 'A' || letter == 'B';
  switch (type) {
    case kDriveRemovable:
      // A and B answer to the floppy switch, other removable drives to the removable one. A root
      // without a letter counts among the latter.
      if (PageWord(page, floppyLetter ? kPageFloppy : kPageRemovable) == 0) {
        Msg(kTraceVolumes,
            "Ofs: volume filtered due to no removable:%ld or floppy:%ld allowed, path:%s",
            PageWord(page, kPageRemovable), PageWord(page, kPageFloppy), root.c_str());
        return false;
      }
      break;
    case kDriveFixed: {
      const std::u16string wide(root.begin(), root.end());
      char16_t system[MAX_PATH] = {};
      // The call serves as a probe: a fixed drive whose volume cannot be queried, for instance one
      // without a recognized file system, is filtered out.
      if (!GetVolumeInformationW(wide.c_str(), nullptr, 0, nullptr, nullptr, nullptr, system,
                                 MAX_PATH)) {
        const uint32_t error = GetLastError();
        Msg(kTraceOfs, "Ofs: Failed to get file system (%ld) %08X %s", error, error, root.c_str());
        Msg(kTraceVolumes, "Ofs: volume filtered due to no access:%s", root.c_str());
        return false;
      }
      break;
    }
    case kDriveRemote:
      if (PageWord(page, kPageNetwork) == 0) {
        Msg(kTraceVolumes, "Ofs: volume filtered due to no remote allowed:%s", root.c_str());
        return false;
      }
      break;
    case kDriveCdrom:
      if (PageWord(page, kPageCdrom) == 0) {
        Msg(kTraceVolumes, "Ofs: volume filtered due to no cdrom allowed:%s", root.c_str());
        return false;
      }
      break;
    // Values outside 2 to 5 end here, among them 1 (no such root), which an unassigned letter
    // gives, and 6 (a RAM disk).
    default:
      Msg(kTraceVolumes, "Ofs: volume filtered due to unknown type:%ld, path:%s", type,
          root.c_str());
      return false;
  }
  char name[kVolumeNameBytes] = {};
  // The name is a by-product. When it cannot be had, the volume stays enabled and the caller's
  // string is left as it was.
  if (UtlIsOsVersionAtLeast(kOsVersionVolumeNames) != 0 &&
      SvcExtGetVolumeNameForVolumeMountPoint(root.c_str(), sizeof name, name) == SVC_OK) {
    *volumeName = name;
  }
  // The page's switches packed for the trace alone: network and follow-links on, with the rest
  // off, print as 00000011.
  const uint32_t flags = (PageWord(page, kPageNetwork) != 0 ? 0x1 : 0) |
                         (PageWord(page, kPageCdrom) != 0 ? 0x2 : 0) |
                         (PageWord(page, kPageFloppy) != 0 ? 0x4 : 0) |
                         (PageWord(page, kPageRemovable) != 0 ? 0x8 : 0) |
                         (PageWord(page, kPageFollowLinks) != 0 ? 0x10 : 0) |
                         (PageWord(page, kPageEnumerateOnce) != 0 ? 0x20 : 0);
  Msg(kTraceVolumes, "Ofs: volume enabled, type:%ld flags:%08X specific:%ld path:%s", type, flags,
      specific ? 1 : 0, root.c_str());
  return true;
}

void RebuildDrivesHeld(const uint8_t* page) SUP_REQUIRES(g_walk.pin) {
  for (uint32_t at = 0; at < kLetters; ++at) {
    DriveEntry& entry = g_walk.drives[at];
    // Reset first, because VolumeEnabled leaves the name untouched when it has none to give, and
    // the name from an earlier rebuild would otherwise survive.
    entry = DriveEntry{};
    const std::string root = std::string(1, static_cast<char>('A' + at)) + ":\\";
    entry.present = VolumeEnabled(page, root, &entry.volumeName);
  }
}

// The page is copied before the lock is taken, so a failed copy leaves the previous table
// standing.
uint32_t RebuildDrives() {
  uint8_t page[kPageBytes];
  uint32_t status = CopyPage(page);
  if (status != SVC_OK) return status;
  SvcLockGuard hold(g_walk.lock, g_walk.pin);
  if (!hold.held()) return hold.status();
  RebuildDrivesHeld(page);
  return SVC_OK;
}

// The lock is held for one letter, not for a whole scan, so a rebuild by another root scan shows
// up from the next letter on. If the lock cannot be had, the letter counts as absent. The index
// must be below 26.
bool DrivePresent(uint32_t at) {
  SvcLockGuard hold(g_walk.lock, g_walk.pin);
  return hold.held() && g_walk.drives[at].present;
}

// The root directory's entry: attributes, times and size of "X:\".
bool RootEntry(const std::u16string& root, EntryInfo* entry) {
  // Backup semantics are what lets CreateFileW open a directory. Asking for attributes alone and
  // sharing everything keeps the open from colliding with other users of the volume.
  const HANDLE handle = CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  // The result is kept so that the handle is closed on both outcomes before the function returns.
  const bool read = GetFileInformationByHandle(handle, &information) != FALSE;
  CloseHandle(handle);
  if (!read) return false;
  entry->attributes = information.dwFileAttributes;
  entry->creation = FileTimeOf(information.ftCreationTime);
  entry->access = FileTimeOf(information.ftLastAccessTime);
  entry->write = FileTimeOf(information.ftLastWriteTime);
  return true;
}

// The volume of the letter into the scan's record.
void ListVolume(char letter, int32_t bias, _tagDTBOBJECT* record) {
  const std::string name = std::string(1, letter) + ":";
  const std::u16string root = {static_cast<char16_t>(letter), u':', u'\\'};
  VolumeInfo volume;
  ULARGE_INTEGER caller{};
  ULARGE_INTEGER total{};
  ULARGE_INTEGER free{};
  // The sizes are filled together with the sized mark; a drive that gives none is still listed.
  // The free figure kept is the volume's total, not the caller's share, which a disk quota can
  // lower.
  if (GetDiskFreeSpaceExW(root.c_str(), &caller, &total, &free)) {
    volume.sized = true;
    volume.capacityBytes = total.QuadPart;
    volume.freeBytes = free.QuadPart;
  }
  const std::string device = kLongPrefix + name;
  SVC_WIN_DISK_EXTENT extent{};
  uint32_t count = 0;
  // There is room for one extent, so at most one disk number is recorded for a volume, even if it
  // spans several disks.
  if (SvcExtGetVolumeDiskExtents(device.c_str(), &count, 1, &extent) == SVC_OK && count > 0) {
    volume.disk = extent.disk;
  }
  EntryInfo entry;
  if (RootEntry(root, &entry)) {
    FillEntry(entry, kClassVolume, name, false, bias, record);
  } else {
    // The record still holds the entry listed before, so it is cleared when FillEntry does not
    // run. FillVolume comes last in both cases and adds the volume's part.
    std::memset(record, 0, sizeof *record);
  }
  FillVolume(volume, name, record);
}

// The next present letter from the scan's: 2 after Z.
uint32_t NextVolume(Scan* state, ODS_SCAN_HEAD* scan) {
  for (; state->nextLetter < kLetters; ++state->nextLetter) {
    if (!DrivePresent(state->nextLetter)) continue;
    // The letter is advanced before the return, so the next call resumes behind it: with C (2)
    // listed, the scan is left at 3. Absent letters are passed by the loop's own step.
    ListVolume(static_cast<char>('A' + state->nextLetter++), state->bias, &scan->current);
    return SVC_OK;
  }
  return SVC_NO_MORE;
}

// Whether the shadow-copy manager backs the entry up itself (command 0x6000033: [0] the scan's
// task, whose filter holds what the job's objects and the administrators' excludes cover, null
// for a browse; [1] the entry's resolved path, [2] its I/O path, [3] the scan record, [4] the
// answer, a yes/no the manager writes in place: non-zero for yes).
bool HandledElsewhere(const std::string& resolved, const std::string& io, bool directory,
                      ODS_SCAN_HEAD* scan) {
  // A "no" is the answer in each doubtful case here (check switched off, no manager, failed call),
  // so the entry is then listed rather than lost from the backup.
  if (SkipHandledCheck()) return false;
  const SVC_HANDLE manager = OdsClsGetClassDriverHandle(kClassShadowManager);
  if (manager == 0) return false;
  SVC_VARIANT arguments[8] = {Pointer(OdsClsGetScanTask(scan)), Text(resolved.c_str()),
                              Text(io.c_str()), Pointer(scan), Variant(kVariantYesNo)};
  // Cleared beforehand, so a manager that succeeds without writing an answer is read as "no".
  arguments[kIsHandledAnswerAt].value.u32 = 0;
  if (SvcCallDriverByHandle(manager, kIoIsHandled, arguments) != SVC_OK ||
      arguments[kIsHandledAnswerAt].value.u32 == 0) {
    return false;
  }
  Msg(kTraceFilter, "Ofs: Filtering file %s", resolved.c_str());
  Msg(kTraceOfs, "Ofs: %s handled by vss manager %s", directory ? "Directory" : "File",
      resolved.c_str());
  return true;
}

// Whether the continuous-protection filter plug-in (class 1866) reports the file as kept by
// its policies (command 0x6000034: [0] the path, [1] the copy of the task's slot of that
// class, [2] the answer, a number the plug-in sets non-zero for yes).
bool ProtectedElsewhere(const std::string& path, ODS_SCAN_HEAD* scan) {
  _tagODSTSK* task = OdsClsGetScanTask(scan);
  // A scan without a task, such as a browse, has no policies to ask about, so the file is listed.
  if (task == nullptr) return false;
  const SVC_HANDLE filter = OdsClsGetClassDriverHandle(kClassProtectionFilter);
  if (filter == 0) return false;
  // Starts at zero, and the lookup's status is ignored, so the plug-in is asked even when the task
  // has no slot for it.
  uint64_t slot = 0;
  SUP_IGNORE_STATUS(OdsClsGetClassData(task, kClassProtectionFilter, &slot));
  SVC_VARIANT arguments[8] = {Text(path.c_str()), Pointer(reinterpret_cast<void*>(slot)),
                              Number(0)};
  if (SvcCallDriverByHandle(filter, kIoIsProtected, arguments) != SVC_OK ||
      arguments[2].value.u32 == 0) {
    return false;
  }
  Msg(kTraceOfs, "Ofs: File handled by trovel %s", path.c_str());
  return true;
}

// Matches exactly "." and "..", not names that merely begin with dots. Listing these two would
// lead a walk back into the same directory or its parent.
bool IsDots(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

// The entry procedure: the entry in the record (*listed), or a skip.
void TakeEntry(Scan* state, const WIN32_FIND_DATAW& found, ODS_SCAN_HEAD* scan, bool* listed) {
  _tagDTBOBJECT* record = &scan->current;
  *listed = false;
  const auto* wide = reinterpret_cast<const uint16_t*>(found.cFileName);
  const size_t units = std::char_traits<char16_t>::length(found.cFileName);
  if (IsDots(found.cFileName)) return;
  std::string name;
  // A name the catalog cannot hold costs this entry alone: it is logged as skipped and the search
  // goes on.
  if (CatalogName(wide, units, &name) != SVC_OK) {
    Msg(kTraceCritical, "Ofs: Name truncated, len[original:%ld dtb:%ld] '%s'",
        static_cast<uint32_t>(units), static_cast<uint32_t>(kNameBytes), state->live.c_str());
    LogSkipped(OdsClsGetScanTask(scan), kStatusTooLong, OdsClsGetScanPath(scan),
               CatalogText(wide, units));
    return;
  }
  Msg(kTraceFilter, "Ofs: Enumerated path %s\\%s", state->live.c_str(), name.c_str());
  // Copies are extended, because the scan's own two paths must still name the container when the
  // next entry comes.
  std::string path = state->live;
  std::string io = state->io;
  // The catalog's limit is tested apart from the native ones, since the two forms of the path
  // differ in length. Failing any of them skips the entry with a log line.
  if (!FitsCatalogPath(state->pathLength, name.size()) || JoinNative(&path, name) != SVC_OK ||
      JoinNative(&io, name) != SVC_OK) {
    LogSkipped(OdsClsGetScanTask(scan), kStatusTooLong, OdsClsGetScanPath(scan), name);
    return;
  }
  const bool directory = (found.dwFileAttributes & kAttributeDirectory) != 0;
  // Both paths go to the manager: the live one for its rules, the I/O one for where the data is
  // read. The protection plug-in is asked about files alone, and only if the manager declined.
  // These skips are traced, not logged to the job.
  if (HandledElsewhere(path, io, directory, scan) ||
      (!directory && ProtectedElsewhere(path, scan))) {
    Msg(kTraceOfs, "Ofs: Skip requested, finding next file in path %s", state->live.c_str());
    return;
  }
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    LogSkipped(OdsClsGetScanTask(scan), kStatusSkipped, OdsClsGetScanPath(scan), name);
    return;
  }
  const EntryInfo entry = EntryOf(found);
  // The junction test takes the I/O path, so it looks at the same copy of the tree that the search
  // reads.
  FillEntry(entry, EntryClass(entry, IsJunctionAt(io, entry)), name, state->caseSensitive,
            state->bias, record);
  *listed = true;
}

// Entries from the search's current one on until one is listed: 2 when none is left.
uint32_t NextEntry(Scan* state, ODS_SCAN_HEAD* scan, WIN32_FIND_DATAW* found) {
  // The caller passes a found entry not yet looked at, from either FindFirstFileW or
  // FindNextFileW. A loop rather than recursion, so a long run of skipped entries does not deepen
  // the stack.
  for (;;) {
    bool listed = false;
    TakeEntry(state, *found, scan, &listed);
    if (listed) return SVC_OK;
    if (!FindNextFileW(state->find, found)) {
      Msg(kTraceOfs, "Ofs: No more entries in path %s", state->live.c_str());
      return SVC_NO_MORE;
    }
  }
}

// Case sensitivity is a property of the single directory on Windows, so it is asked for each
// container scanned. Where the query is not supported, the directory counts as case-insensitive.
bool CaseSensitive(const std::u16string& directory) {
  const HANDLE handle = CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_CASE_SENSITIVE_INFO information{};
  const bool read = GetFileInformationByHandleEx(handle, FileCaseSensitiveInfo, &information,
                                                 sizeof information) != FALSE;
  CloseHandle(handle);
  return read && (information.Flags & FILE_CS_FLAG_CASE_SENSITIVE_DIR) != 0;
}

uint32_t BeginDirectory(Scan* state, ODS_SCAN_HEAD* scan) {
  const _tagDTBPATH* path = OdsClsGetScanPath(scan);
  uint32_t status = ResolvePath(path, kModeWalk, OdsClsGetScanTask(scan), &state->io, &state->live);
  if (status != SVC_OK) return status;
  state->pathLength = path->length;
  // The search runs on the I/O path, so a shadow copy is read where there is one, while the live
  // path goes into messages and filter checks.
  std::string pattern = state->io;
  std::u16string wide;
  if (JoinNative(&pattern, "*") != SVC_OK || !Wide(pattern, &wide)) return kStatusTooLong;
  std::u16string directory;
  if (Wide(state->io, &directory)) state->caseSensitive = CaseSensitive(directory);
  WIN32_FIND_DATAW found{};
  state->find = FindFirstFileW(wide.c_str(), &found);
  if (state->find == INVALID_HANDLE_VALUE) return SVC_NO_MORE;
  // The first find already yields an entry, usually ".", so it passes through the same filter as
  // the later ones before anything is listed.
  return NextEntry(state, scan, &found);
}

// The machine has this one entry: ScanNext reports no more for it at once, and no scan state is
// allocated.
uint32_t MachineEntry(ODS_SCAN_HEAD* scan) {
  std::memset(&scan->current, 0, sizeof scan->current);
  scan->current.classId = kClassFileSystem;
  scan->current.flags = kContainerFlags;
  scan->current.nameSpace = kNameSpaceEntry;
  std::strncpy(scan->current.name, SvcGetMessagePtr(kMessageRootName), kNameBytes);
  return SVC_OK;
}

// The I/O path of a live volume path through the path-mapping driver (wofs_int.h).
uint32_t MapVolume(uint32_t mode, _tagODSTSK* task, const std::string& live, std::string* io) {
  *io = live;
  _tagSYSINS* driver = nullptr;
  // Having no mapping driver is not an error: the live path, already copied to the output, is the
  // I/O path.
  if (OdsClsGetClassEx(nullptr, 0, kClassPathMapping, &driver) != SVC_OK) return SVC_OK;
  // Zero-filled, so that a search for the end that reaches the buffer's full size proves the
  // driver's answer was not terminated.
  std::string mapped(UTL_PATH_BYTES, '\0');
  SVC_VARIANT arguments[8] = {Pointer(task), Number(mode), Text(live.c_str()),
                              Number(UTL_PATH_BYTES), Text(mapped.data())};
  const uint32_t status = SvcCallDriver(driver, kIoMapVolumePath, arguments);
  // The class reference is given back before the call's status is looked at, so a refusal does not
  // leak it.
  SUP_IGNORE_STATUS(OdsClsPutClassEx(nullptr, 0, kClassPathMapping, &driver));
  if (status != SVC_OK) return status;
  const size_t length = strnlen(mapped.data(), mapped.size());
  if (length == mapped.size() || length > kNativePathBytes) return kStatusTooLong;
  mapped.resize(length);
  std::u16string check;
  // An answer that is empty or not convertible is refused here, with the output still holding the
  // live path, rather than failing later as an odd file name.
  if (mapped.empty() || WideName(mapped, &check) != SVC_OK) return kStatusBadRecord;
  *io = std::move(mapped);
  return SVC_OK;
}

// Classes that are valid but missing here, such as files and links, get "no more" from the scan
// procedures instead of a bad-class error, so a walk does not descend through them.
bool Listable(uint32_t container) {
  return container == kClassFileSystem || container == kClassVolume ||
         container == kClassDirectory || container == kClassMountPoint;
}

}  // namespace

namespace wofs {

uint64_t FileTimeOf(const FILETIME& time) {
  // The high half is widened before the shift, which would otherwise lose it: high 1 and low 2
  // give 0x100000002.
  return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

std::string VolumeRootOf(const std::string& path) {
  const std::string_view prefix = kLongPrefix;
  if (path.size() == prefix.size() + 3 && path.compare(0, prefix.size(), prefix) == 0 &&
      path[prefix.size() + 1] == ':') {
    return path.substr(prefix.size());
  }
  return path;
}

std::string PlainPath(const std::string& path) {
  const std::string_view prefix = kLongPrefix;
  if (path.size() >= prefix.size() + 2 && path.compare(0, prefix.size(), prefix) == 0 &&
      path[prefix.size() + 1] == ':') {
    return path.substr(prefix.size());
  }
  return path;
}

// The inverse of FileTimeOf; the first cast keeps the low 32 bits.
FILETIME FileTimeFrom(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

EntryInfo EntryOf(const WIN32_FIND_DATAW& found) {
  EntryInfo entry;
  entry.attributes = found.dwFileAttributes;
  entry.creation = FileTimeOf(found.ftCreationTime);
  entry.access = FileTimeOf(found.ftLastAccessTime);
  entry.write = FileTimeOf(found.ftLastWriteTime);
  entry.size = uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
  // Windows defines dwReserved0 as the reparse tag only when the reparse attribute is set;
  // otherwise the field is meaningless and zero is stored.
  entry.reparseTag = (found.dwFileAttributes & kAttributeReparse) != 0 ? found.dwReserved0 : 0;
  return entry;
}

uint32_t InitWalk() {
  uint32_t status = SvcAllocateResourceLockEx("Ofs: Drive Table", &g_walk.lock, &g_walk.pin);
  if (status != SVC_OK) return status;
  SvcLockGuard hold(g_walk.lock, g_walk.pin);
  if (!hold.held()) return hold.status();
  g_walk.drives = new (std::nothrow) DriveEntry[kLetters];
  g_walk.mounts = new (std::nothrow) std::vector<MountEntry>;
  // When one of the two allocations fails, the lock and the other one remain; DeinitWalk releases
  // them, as it goes by the lock.
  return g_walk.drives != nullptr && g_walk.mounts != nullptr ? uint32_t{SVC_OK}
                                                              : uint32_t{SVC_NO_MEMORY};
}

void DeinitWalk() {
  if (g_walk.lock == 0) return;
  {
    // The inner block ends the guard before the lock it holds is released for good below.
    SvcLockGuard hold(g_walk.lock, g_walk.pin);
    delete[] g_walk.drives;
    g_walk.drives = nullptr;
    delete g_walk.mounts;
    g_walk.mounts = nullptr;
  }
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g_walk.lock, &g_walk.pin));
  // Marks the walk as torn down, so a second call returns at once.
  g_walk.lock = 0;
}

// The visitor runs with the walk's lock held, on a table just rebuilt. It must not keep the mounts
// pointer beyond its return, and should not call back into functions that take the lock, such as a
// root scan.
uint32_t WithDriveTable(const std::function<uint32_t(const std::vector<std::string>& letters,
                                                     std::vector<MountEntry>* mounts)>& visit) {
  uint8_t page[kPageBytes];
  const uint32_t status = CopyPage(page);
  if (status != SVC_OK) return status;
  SvcLockGuard hold(g_walk.lock, g_walk.pin);
  if (!hold.held()) return hold.status();
  RebuildDrivesHeld(page);
  std::vector<std::string> letters;
  try {
    for (uint32_t at = 0; at < kLetters; ++at) {
      // Despite its name the list holds volume names, and an entry is empty where the drive's name
      // could not be read.
      if (g_walk.drives[at].present) letters.push_back(g_walk.drives[at].volumeName);
    }
    // Inside the try as well, so that a visitor running out of memory ends in a status and the
    // guard still lets go of the lock.
    return visit(letters, g_walk.mounts);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

bool RootEnabled(const std::string& root, std::string* volumeName) {
  uint8_t page[kPageBytes];
  if (CopyPage(page) != SVC_OK) return false;
  return VolumeEnabled(page, PlainPath(root), volumeName);
}

uint32_t ResolvePath(const _tagDTBPATH* path, uint32_t mode, _tagODSTSK* task, std::string* io,
                     std::string* live) {
  NativePaths paths;
  // Link targets are not asked for here; callers that need them use ResolvePaths.
  const uint32_t status = ResolvePaths(path, mode, task, false, &paths);
  // Written on success, and where the path-mapping driver refused the volume.
  if (status == SVC_OK || !paths.live.empty()) {
    *io = std::move(paths.io);
    *live = std::move(paths.live);
  }
  return status;
}

// Builds three paths side by side: live joins the names as recorded, resolved restarts at a link's
// computed target, and io restarts wherever the mapping driver sends a volume. They begin alike
// and part at the first mapping or link.
uint32_t ResolvePaths(const _tagDTBPATH* path, uint32_t mode, _tagODSTSK* task, bool readTargets,
                      NativePaths* out) {
  *out = NativePaths{};
  if (path == nullptr) return kStatusNoVolume;
  std::string liveOut;
  std::string ioOut;
  std::string resolvedOut;
  bool volume = false;
  // Hands back what has been built so far along with the error, so the caller can name the place
  // that failed. The plain returns, for malformed or overlong input, leave the paths empty, and
  // ResolvePath tells the two apart by that.
  const auto fail = [&](uint32_t status) {
    out->io = ioOut.empty() ? liveOut : std::move(ioOut);
    out->live = std::move(liveOut);
    out->resolved = std::move(resolvedOut);
    return status;
  };
  for (uint32_t at = 0; at < path->count; ++at) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(path, at, &component) != SVC_OK) return kStatusBadRecord;
    // Components ahead of the first volume, such as the machine, have no part in a native path.
    if (!volume && component->classId != kClassVolume) continue;
    const size_t length = strnlen(component->name, sizeof component->name);
    // A name that fills its field has no terminator and is refused rather than read past its end.
    if (length == sizeof component->name) return kStatusBadRecord;
    const std::string_view name(component->name, length);
    std::u16string check;
    if (WideName(name, &check) != SVC_OK) return kStatusBadRecord;
    const bool first = !volume;
    // A volume recorded as C: gets the prefix, one already recorded with it does not get it twice.
    if (first && name.rfind(kLongPrefix, 0) != 0) liveOut = resolvedOut = kLongPrefix;
    uint32_t status = JoinNative(&liveOut, name);
    if (status == SVC_OK) status = JoinNative(&resolvedOut, name);
    // For the first component the I/O path does not exist yet; MapVolume produces it below from
    // the finished live path, and later names are joined to that.
    if (status == SVC_OK && !first) status = JoinNative(&ioOut, name);
    if (status == SVC_OK &&
        (component->classId == kClassVolume || component->classId == kClassMountPoint)) {
      status = JoinNative(&liveOut, "");
      if (status == SVC_OK) status = JoinNative(&resolvedOut, "");
      if (status == SVC_OK && !first) status = JoinNative(&ioOut, "");
    }
    if (status != SVC_OK) return status;
    if (first) {
      status = MapVolume(mode, task, liveOut, &ioOut);
      if (status != SVC_OK) return fail(status);
    }
    volume = true;
    // The classes from mount point to junction are contiguous, and just these need their target
    // looked up; others are done once joined.
    if (component->classId < kClassMountPoint || component->classId > kClassJunction) continue;
    // A link or mount point: the path goes on from its target, and beneath a volume mounted
    // there, from where the path-mapping driver sends that volume.
    status = ResolveLink(component->classId, liveOut, readTargets, &out->target, &out->flags);
    if (status != SVC_OK) return fail(status);
    // With a computed target of D:\data, resolved becomes \\?\D:\data, and a following component
    // "sub" makes it \\?\D:\data\sub, while live still runs through the link.
    if ((out->flags & kResolvedComputed) != 0) {
      resolvedOut =
          out->target.rfind(kLongPrefix, 0) == 0 ? out->target : kLongPrefix + out->target;
    }
    // The mounted volume is entered if the path continues beneath it or a walk will list it.
    // Otherwise the last component is the mount point itself, and its I/O path stays on the volume
    // that holds it.
    if (at + 1 < path->count || mode == kModeWalk) {
      std::string point = liveOut;
      char name[kVolumeNameBytes] = {};
      // Failure here means that no volume is mounted at this point, as with a plain directory
      // link, and the I/O path simply goes on.
      if (JoinNative(&point, "") == SVC_OK &&
          SvcExtGetVolumeNameForVolumeMountPoint(PlainPath(point).c_str(), sizeof name, name) ==
              SVC_OK) {
        // Replaces the I/O path as a whole, since the mounted volume may have a shadow copy of its
        // own.
        status = MapVolume(mode, task, point, &ioOut);
        if (status != SVC_OK) return fail(status);
      }
    }
  }
  if (!volume) return kStatusNoVolume;
  out->io = std::move(ioOut);
  out->live = std::move(liveOut);
  out->resolved = std::move(resolvedOut);
  return SVC_OK;
}

uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* scan) {
  // Cleared before the first return, so that ScanEnd does not take leftover scratch bytes for a
  // state to delete.
  SetScan(scan, nullptr);
  if (container == kClassMachine) return MachineEntry(scan);
  if (container < kClassFileSystem || container > kClassJunction) return kStatusBadClass;
  if (!Listable(container)) return SVC_NO_MORE;
  auto* state = new (std::nothrow) Scan;
  if (state == nullptr) return SVC_NO_MEMORY;
  // Recorded before anything that can fail. The error returns below free nothing, so ScanEnd must
  // follow a failed begin too.
  SetScan(scan, state);
  SUP_IGNORE_STATUS(SvcGetUtcBiasTime(&state->bias));
  if (container == kClassMountPoint) {
    // Asked before the directory is opened; any status but OK ends the begin with no search
    // started.
    const uint32_t walked = MountPointWalk(scan);
    if (walked != SVC_OK) return walked;
  }
  if (container != kClassFileSystem) return BeginDirectory(state, scan);
  // Done at the begin of a root scan, so changes to the configuration page or the drives take
  // effect there and not in mid-scan.
  const uint32_t status = RebuildDrives();
  if (status != SVC_OK) return status;
  return NextVolume(state, scan);
}

uint32_t ScanNext(uint32_t container, ODS_SCAN_HEAD* scan) {
  if (container == kClassMachine) return SVC_NO_MORE;
  if (container < kClassFileSystem || container > kClassJunction) return kStatusBadClass;
  Scan* state = ScanOf(scan);
  if (!Listable(container) || state == nullptr) return SVC_NO_MORE;
  if (container == kClassFileSystem) return NextVolume(state, scan);
  // The begin opened no search, so there is nothing to continue.
  if (state->find == INVALID_HANDLE_VALUE) return SVC_NO_MORE;
  WIN32_FIND_DATAW found{};
  if (!FindNextFileW(state->find, &found)) return SVC_NO_MORE;
  return NextEntry(state, scan, &found);
}

uint32_t ScanEnd(uint32_t container, ODS_SCAN_HEAD* scan) {
  if (container == kClassMachine) return SVC_OK;
  if (container < kClassFileSystem || container > kClassJunction) return kStatusBadClass;
  Scan* state = ScanOf(scan);
  // The pointer is taken out before the state is freed, so a repeated end finds null instead of
  // freed memory.
  SetScan(scan, nullptr);
  if (!Listable(container)) {
    delete state;
    return SVC_NO_MORE;
  }
  uint32_t status = SVC_OK;
  // The error is read directly after the failed close, before another call can overwrite it. The
  // state is deleted all the same, and the failure is only reported.
  if (state != nullptr && state->find != INVALID_HANDLE_VALUE && !FindClose(state->find)) {
    status = UtlMapOsError(GetLastError(), 0);
  }
  delete state;
  return status;
}

}  // namespace wofs
