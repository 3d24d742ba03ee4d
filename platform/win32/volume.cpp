// The stand-in's volumes: the world's "volumeset" file read into names, letters, mount points and
// extents; the searches and mount-point calls over them; and volume opens with their mount,
// lock, dismount, removal and eject state, which forward sector I/O and disk controls to the
// partition a one-extent volume lies on.
#include "w32sim/volume.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk_int.h"
#include "file_int.h"
#include "volume_int.h"
#include "w32sim/backup.h"
#include "w32sim/quota.h"

namespace w32sim {

namespace {

// GUID names are built by putting "{...}" and a separator straight after this prefix.
// SetVolumeMountPointW and GetVolumePathNamesForVolumeNameW also test for it, case by case as
// spelled here, to tell a GUID name from the other roots FindByRoot takes.
constexpr std::u16string_view kVolumePrefix = u"\\\\?\\Volume";
constexpr std::u16string_view kDevicePrefix = u"\\Device\\HarddiskVolume";
constexpr char kVolumes[] = "volumeset";
constexpr char kNetwork[] = "network";
// An open that asks for one of these rights mounts the volume and is refused on an ejected one. An
// open for attributes alone does neither, though it still counts as an open.
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA |
                              FILE_WRITE_DATA | FILE_APPEND_DATA;
// The part of kDataAccess that makes an open a writing one, which FSCTL_DISMOUNT_VOLUME asks for.
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDefaultFileSystemFlags =
    FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
    FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES | FILE_SUPPORTS_REPARSE_POINTS |
    FILE_SUPPORTS_ENCRYPTION | FILE_SUPPORTS_HARD_LINKS;

// Sets the last error and gives FALSE in one expression, so that a failing call can end in a
// single return. It serves functions that return bool as well.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One volume as its section describes it. The facts are plain values, so an open can keep its own
// copy after the file has changed.
struct VolumeFacts {
  std::string guid;                    // "{...}", as the section names it
  std::u16string name;                 // "\\?\Volume{...}\"
  char16_t letter = 0;                 // upper case, 0 for none
  std::vector<std::u16string> mounts;  // "C:\mnt\usb\", drive upper case
  std::vector<Extent> extents;
  UINT drive = DRIVE_FIXED;
  // The kernel device, numbered by the volume's place in the file unless a "device" entry names
  // another.
  std::u16string device;
  // GetVolumeInformationW's answers (backup.h).
  std::u16string label;
  // Empty where the record gives none; VolumeOfRoot then derives one from the GUID.
  std::optional<DWORD> serial;
  std::u16string fileSystem = u"NTFS";
  // A "flags" entry replaces these defaults as a whole; a "quotas" entry of "yes" only adds its
  // bit.
  DWORD flags = kDefaultFileSystemFlags;
  // GetDiskFreeSpaceW's and GetDiskFreeSpaceExW's figures in bytes, where the record gives them.
  std::optional<uint64_t> freeBytes;
  std::optional<uint64_t> totalBytes;
  // Every root the volume answers to (its mount points, GUID name, kernel device's root and
  // drive), each as written and folded, made once when the volume is read.
  std::vector<std::pair<std::u16string, std::u16string>> roots;
};
using Volumes = std::vector<VolumeFacts>;

}  // namespace

// Each volume's state by its GUID; the table's lock is taken after the world lock.
struct VolumeState {
  // Set by an open with data access, cleared by a dismount or an eject.
  bool mounted = false;
  bool ejected = false;
  bool prevented = false;
  // The VolumeOpen that holds the lock, kept only to be compared and not to be followed. Its
  // destructor clears the field, so a later open at the same address can't pass for the holder.
  const void* lockedBy = nullptr;
  uint64_t generation = 0;  // moves on at each dismount, which the older opens then fail on
  // The VolumeOpens alive, those left behind by a dismount among them. A lock is given only while
  // the asking open is the sole one.
  size_t opens = 0;
};
struct VolumeTable {
  std::mutex lock;
  // Keyed by GUID rather than kept in VolumeFacts, so the state lives on when the volumes are read
  // again. Indexing makes a missing entry: not mounted, not ejected, generation 0.
  std::map<std::string, VolumeState> states;  // guarded by lock
  // The "volumeset" sections last read and the volumes read from them, guarded by the world
  // lock: every lookup asks, and reading the file again each time made a machine of many
  // volumes slow with the square of their number.
  std::vector<Section> readFrom;
  // Replaced as a whole and not changed in place, so a caller that holds the older pointer keeps
  // valid facts.
  std::shared_ptr<const Volumes> read;
};

namespace {

bool ParseBytes(const std::string& text, std::optional<uint64_t>* bytes) {
  // std::stoull alone would take leading spaces and a sign, turning "-1" into the largest number,
  // and would stop quietly at trailing text. With digits only let through, overflow is the one
  // error left to catch.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    *bytes = std::stoull(text);
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

// A root or mount point as the volumes compare them: the drive letter upper case and one
// trailing separator.
std::u16string Normal(std::u16string path) {
  for (char16_t& unit : path) {
    if (unit == u'/') unit = u'\\';
  }
  // Clearing bit 0x20 turns a lower-case ASCII letter into its capital: 'c' is 0x63 and 'C' is
  // 0x43. Paths that begin "\\?\" have no colon in second place and are left alone.
  if (path.size() >= 2 && path[1] == u':') path[0] = static_cast<char16_t>(path[0] & ~0x20);
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path;
}

// The share ("\\server\share") the world's "network" file connects to a drive letter (world
// lock held); false for a letter that is no network drive.
bool ShareOfLetter(World& world, char16_t letter, std::u16string* share) {
  const auto file = world.files.find(kNetwork);
  const Section* section = file == world.files.end() ? nullptr : file->second.Find("drives");
  if (section == nullptr) return false;
  for (const Entry& entry : section->entries) {
    if (entry.key.size() != 1 || (entry.key[0] & ~0x20) != (letter & ~0x20)) continue;
    std::u16string name;
    // A share name that can't be decoded makes the letter count as no network drive.
    if (!Utf16FromWtf8(entry.value, &name)) return false;
    if (share != nullptr) *share = name;
    return true;
  }
  return false;
}

std::u16string Root(char16_t letter) {
  return {letter, u':', u'\\'};
}

// The root of a volume's kernel device: "\\?\GLOBALROOT\Device\HarddiskVolume1\".
std::u16string DeviceRoot(const VolumeFacts& volume) {
  return u"\\\\?\\GLOBALROOT" + volume.device + u"\\";
}

// The volumes of "volumeset" sections, in their order; volumes whose section cannot be read are
// left out.
Volumes ParseVolumes(const std::vector<Section>& sections) {
  Volumes volumes;
  for (const Section& section : sections) {
    VolumeFacts facts;
    facts.guid = section.name;
    std::u16string guid;
    // At least one character must stand between the braces.
    if (section.name.size() < 3 || section.name.front() != '{' || section.name.back() != '}' ||
        !Utf16FromWtf8(section.name, &guid)) {
      continue;
    }
    facts.name = std::u16string(kVolumePrefix) + guid + u"\\";
    // The number counts the volumes kept so far, not the sections. When the second of three
    // sections is left out, the third becomes HarddiskVolume2.
    const std::string place = std::to_string(volumes.size() + 1);
    facts.device = std::u16string(kDevicePrefix) + std::u16string(place.begin(), place.end());
    bool whole = true;
    bool quotas = false;
    for (const Entry& entry : section.entries) {
      std::u16string value;
      if (!Utf16FromWtf8(entry.value, &value)) {
        whole = false;
      } else if (entry.key == "letter") {
        whole = value.size() == 1 && ((value[0] | 0x20) >= u'a' && (value[0] | 0x20) <= u'z');
        // This runs even when the check above failed. Indexing an empty string gives its
        // terminator, and the volume is dropped below, so the odd letter goes nowhere.
        facts.letter = static_cast<char16_t>(value[0] & ~0x20);
      } else if (entry.key == "mount") {
        facts.mounts.push_back(Normal(value));
      } else if (entry.key == "extent") {
        Extent extent;
        whole = ParseExtent(entry.value, &extent);
        facts.extents.push_back(extent);
      } else if (entry.key == "drive") {
        uint32_t drive = 0;
        whole = ParseNumber(entry.value, &drive);
        facts.drive = drive;
      } else if (entry.key == "device") {
        facts.device = value;
      } else if (entry.key == "label") {
        facts.label = value;
      } else if (entry.key == "filesystem") {
        facts.fileSystem = value;
      } else if (entry.key == "free") {
        whole = ParseBytes(entry.value, &facts.freeBytes);
      } else if (entry.key == "total") {
        whole = ParseBytes(entry.value, &facts.totalBytes);
      } else if (entry.key == "quotas") {
        // Held back until the loop is over, because a "flags" entry that comes later would
        // overwrite the bit.
        quotas = entry.value == "yes";
      } else if (entry.key == "serial" || entry.key == "flags") {
        uint32_t number = 0;
        // Serials are hexadecimal with or without the prefix: "1234ABCD" is parsed as
        // "0x1234ABCD". Flags are parsed just as they are written.
        const bool hex = entry.key == "serial" && !entry.value.starts_with("0x");
        whole = ParseNumber(hex ? "0x" + entry.value : entry.value, &number);
        if (entry.key == "serial") {
          facts.serial = number;
        } else {
          facts.flags = number;
        }
      }
      if (!whole) break;
    }
    if (!whole) continue;
    if (quotas) facts.flags |= FILE_VOLUME_QUOTAS;
    // The mounts are copied, not moved, since `mounts` is still read on its own by the mount-point
    // searches and path lists.
    std::vector<std::u16string> roots = facts.mounts;
    roots.push_back(facts.name);
    roots.push_back(DeviceRoot(facts));
    if (facts.letter != 0) roots.push_back(Root(facts.letter));
    for (std::u16string& root : roots) {
      // The folded form must be made before the next line moves `root` away.
      std::u16string folded = FoldCase(root);
      facts.roots.emplace_back(std::move(root), std::move(folded));
    }
    volumes.push_back(std::move(facts));
  }
  return volumes;
}

VolumeTable& Table(World& world) {
  // The table is shared because each VolumeOpen holds on to it, and its destructor still needs the
  // lock and the states even if the world has let go of them.
  if (world.volumeTable == nullptr) world.volumeTable = std::make_shared<VolumeTable>();
  return *world.volumeTable;
}

// The world's volumes (world lock held), read again only when the file's sections differ from
// those last read, whichever call changed them. The snapshot stays whole for a caller that
// changes the file while it holds one.
std::shared_ptr<const Volumes> ReadVolumes(World& world) {
  const auto file = world.files.find(kVolumes);
  // Stands in for an absent file, so that a world without one reads as having no volumes. It must
  // outlive the reference on the next line.
  const std::vector<Section> none;
  const std::vector<Section>& sections = file == world.files.end() ? none : file->second.sections;
  VolumeTable& table = Table(world);
  // The sections are compared by content, so SetVolumeMountPointW and the other writers need not
  // announce a change: the next lookup notices it. `readFrom` and `read` have to be replaced
  // together.
  if (table.read == nullptr || !SameSections(table.readFrom, sections)) {
    table.read = std::make_shared<const Volumes>(ParseVolumes(sections));
    table.readFrom = sections;
  }
  return table.read;
}

// The volume a root names: "E:\", "\\?\Volume{...}\", its kernel device's root or a folder
// mount point.
const VolumeFacts* FindByRoot(const std::vector<VolumeFacts>& volumes, std::u16string_view root) {
  const std::u16string folded = FoldCase(Normal(std::u16string(root)));
  for (const VolumeFacts& one : volumes) {
    for (const auto& [given, foldedRoot] : one.roots) {
      if (foldedRoot == folded) return &one;
    }
  }
  return nullptr;
}

// The mount point of the volume that holds `path`: the longest root that begins it, the
// volume's own GUID name and its kernel device's root among them.
const VolumeFacts* Holding(const std::vector<VolumeFacts>& volumes, std::u16string_view path,
                           std::u16string* root) {
  const std::u16string folded = FoldCase(Normal(std::u16string(path)));
  const VolumeFacts* best = nullptr;
  for (const VolumeFacts& one : volumes) {
    for (const auto& [candidate, foldedCandidate] : one.roots) {
      // Being strictly longer is required, so of two equal roots the earlier volume keeps the
      // path. The root is handed back as written, not in its folded form.
      if (folded.starts_with(foldedCandidate) && candidate.size() > root->size()) {
        *root = candidate;
        best = &one;
      }
    }
  }
  return best;
}

// The sector size a volume reports, its first extent's disk's as Windows gives it for a volume
// over several disks; the default for a volume with no extent on a disk of the world.
uint32_t SectorSizeOf(const World& world, const VolumeFacts& volume) {
  uint32_t bytes = kDefaultSectorSize;
  if (!volume.extents.empty()) (void)DiskSectorSize(world, volume.extents.front().disk, &bytes);
  return bytes;
}

// Copies a name and its terminator into a buffer of `size` characters.
BOOL CopyName(const std::u16string& name, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size < name.size() + 1) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// A search's names, handed out one by one.
class NameSearch : public ServedObject {
 public:
  NameSearch(std::vector<std::u16string> names, bool mountPoints)
      : names(std::move(names)), mountPoints(mountPoints) {}
  std::vector<std::u16string> names;
  // Starts at the second name because StartSearch has already handed out the first.
  size_t next = 1;
  // Tells volume searches from mount-point searches, which share this class and its handles.
  const bool mountPoints;
};

// Null for an unknown handle, for a handle to some other kind of object, and for a search of the
// other kind. A handle from FindFirstVolumeW is thus refused by FindNextVolumeMountPointW with
// ERROR_INVALID_HANDLE.
std::shared_ptr<NameSearch> FindSearch(HANDLE handle, bool mountPoints) {
  auto search = std::dynamic_pointer_cast<NameSearch>(FindServed(handle));
  return search != nullptr && search->mountPoints == mountPoints ? search : nullptr;
}

HANDLE StartSearch(std::vector<std::u16string> names, bool mountPoints, LPWSTR buffer, DWORD size) {
  if (names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // The first name is copied before the handle is made, so a buffer that is too small leaves no
  // open handle behind.
  if (!CopyName(names.front(), buffer, size)) return INVALID_HANDLE_VALUE;
  return AddServedHandle(std::make_shared<NameSearch>(std::move(names), mountPoints));
}

BOOL NextFound(HANDLE handle, bool mountPoints, LPWSTR buffer, DWORD size) {
  const std::shared_ptr<NameSearch> search = FindSearch(handle, mountPoints);
  if (search == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (search->next >= search->names.size()) return FailWith(ERROR_NO_MORE_FILES);
  if (!CopyName(search->names[search->next], buffer, size)) return FALSE;
  // Moves on only after the copy succeeded, so a caller whose buffer was too small can ask again
  // and get the same name.
  ++search->next;
  return TRUE;
}

BOOL EndSearch(HANDLE handle, bool mountPoints) {
  // Checking the kind first keeps this call from closing a file or a search of the other kind.
  if (FindSearch(handle, mountPoints) == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}

// An open of a volume. Its I/O and disk controls go to the partition a one-extent volume lies
// on; the volume controls change the world's state of the volume.
class VolumeOpen : public ServedObject {
 public:
  // The constructor does not count the open. OpenVolumeDevice raises `opens` beforehand under the
  // table's lock and the destructor lowers it, so other code that makes one of these must raise
  // the count too.
  VolumeOpen(std::shared_ptr<VolumeTable> table, VolumeFacts facts, uint64_t generation, bool write)
      : table_(std::move(table)),
        facts_(std::move(facts)),
        generation_(generation),
        write_(write) {}
  // Closing the last reference also gives up a lock the open still holds. The destructor takes the
  // table's lock, which is not recursive, so the last reference must not be dropped while that
  // lock is held.
  ~VolumeOpen() override {
    const std::lock_guard<std::mutex> lock(table_->lock);
    VolumeState& state = table_->states[facts_.guid];
    --state.opens;
    if (state.lockedBy == this) state.lockedBy = nullptr;
  }

  // Gives the open its partition. OpenVolumeDevice calls this before it hands the open out, so
  // `raw_` no longer changes once others can reach it and is read without a lock.
  void Lay(std::shared_ptr<ServedObject> raw) { raw_ = std::move(raw); }
  const VolumeFacts& Facts() const { return facts_; }
  bool Writes() const { return write_; }
  uint64_t& QuotaCursor() { return quotaCursor_; }

  DWORD Read(void* buffer, DWORD count, uint64_t offset, DWORD* done) override {
    // The state is checked under the table's lock, which is released again before the partition
    // does its I/O.
    if (const DWORD error = Usable(true)) return error;
    return raw_->Read(buffer, count, offset, done);
  }
  DWORD Write(const void* buffer, DWORD count, uint64_t offset, DWORD* done) override {
    if (const DWORD error = Usable(true)) return error;
    return raw_->Write(buffer, count, offset, done);
  }
  // Zero for a volume with no partition laid under it, such as one over several disks.
  uint64_t Size() override { return raw_ != nullptr ? raw_->Size() : 0; }

  DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned) override {
    switch (code) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
        // Extents come from the record, so a volume over several disks can answer although it has
        // no partition to forward to.
        if (const DWORD error = Usable(false)) return error;
        return Extents(out, outSize, returned);
      case FSCTL_LOCK_VOLUME:
      case FSCTL_UNLOCK_VOLUME:
      case FSCTL_DISMOUNT_VOLUME:
      case IOCTL_STORAGE_MEDIA_REMOVAL:
      case IOCTL_STORAGE_EJECT_MEDIA:
        // Change checks the generation itself, because the check and the change must happen under
        // one hold of the lock.
        return Change(code, in, inSize);
      default:
        if (const DWORD error = Usable(true)) return error;
        return raw_->Control(code, in, inSize, out, outSize, returned);
    }
  }

 private:
  // Whether the open may still reach the volume, and its partition where `raw` is asked.
  DWORD Usable(bool raw) {
    {
      const std::lock_guard<std::mutex> lock(table_->lock);
      const VolumeState& state = table_->states[facts_.guid];
      // A dismount through another open leaves this one with an older generation. Eject doesn't
      // move the generation, so it has to be tested separately.
      if (state.generation != generation_ || state.ejected) return ERROR_NOT_READY;
    }
    return raw && raw_ == nullptr ? ERROR_INVALID_FUNCTION : ERROR_SUCCESS;
  }

  // Even a volume without extents needs a buffer for the whole structure with its one built-in
  // entry, and reports that size as returned.
  DWORD Extents(void* out, DWORD outSize, DWORD* returned) const {
    if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) return ERROR_INSUFFICIENT_BUFFER;
    auto* answer = static_cast<VOLUME_DISK_EXTENTS*>(out);
    // With the Windows layout, entries of 24 bytes after 8 bytes of count and padding, a buffer of
    // 40 bytes has room for (40 - 8) / 24 = 1 extent.
    const size_t room = (outSize - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    answer->NumberOfDiskExtents = static_cast<DWORD>(facts_.extents.size());
    // The count has been written by now, so the caller can work out the size to ask with next
    // time; it is the only part reported as returned.
    if (room < facts_.extents.size()) {
      *returned = sizeof(DWORD);
      return ERROR_MORE_DATA;
    }
    for (size_t i = 0; i < facts_.extents.size(); ++i) {
      DISK_EXTENT& extent = answer->Extents[i];
      // Clears the padding after DiskNumber too, so no stale bytes are left in the answer.
      std::memset(&extent, 0, sizeof(extent));
      extent.DiskNumber = facts_.extents[i].disk;
      extent.StartingOffset.QuadPart = static_cast<LONGLONG>(facts_.extents[i].offset);
      extent.ExtentLength.QuadPart = static_cast<LONGLONG>(facts_.extents[i].length);
    }
    *returned =
        static_cast<DWORD>(offsetof(VOLUME_DISK_EXTENTS, Extents) +
                           sizeof(DISK_EXTENT) * std::max<size_t>(facts_.extents.size(), 1));
    return ERROR_SUCCESS;
  }

  DWORD Change(DWORD code, const void* in, DWORD inSize) {
    // A lock must see the files of its drive; they are counted before the table is held.
    const bool files =
        facts_.letter != 0 && code == FSCTL_LOCK_VOLUME && FilesOpenOn(facts_.letter);
    const std::lock_guard<std::mutex> lock(table_->lock);
    VolumeState& state = table_->states[facts_.guid];
    // An unlock gets past this check and is answered by who holds the lock: an open left behind by
    // a dismount hears ERROR_NOT_LOCKED, not ERROR_NOT_READY.
    if (state.generation != generation_ && code != FSCTL_UNLOCK_VOLUME) return ERROR_NOT_READY;
    switch (code) {
      case FSCTL_LOCK_VOLUME:
        // Locking again through the same open succeeds and does not nest: one unlock releases it.
        if (state.lockedBy == this) return ERROR_SUCCESS;
        // This open is itself counted in `opens`, so more than 1 means somebody else has the
        // volume open, if only for its attributes. OpenVolumeDevice in turn refuses new opens
        // while the lock is held.
        if (state.lockedBy != nullptr || state.opens > 1 || files) return ERROR_ACCESS_DENIED;
        state.lockedBy = this;
        return ERROR_SUCCESS;
      case FSCTL_UNLOCK_VOLUME:
        if (state.lockedBy != this) return ERROR_NOT_LOCKED;
        state.lockedBy = nullptr;
        return ERROR_SUCCESS;
      case FSCTL_DISMOUNT_VOLUME:
        if (!write_) return ERROR_ACCESS_DENIED;
        state.mounted = false;
        // The open that dismounts takes the new generation along and stays usable. With two opens
        // at generation 3, a dismount through the first moves it and the state to 4; the second
        // still holds 3 and gets ERROR_NOT_READY from then on.
        generation_ = ++state.generation;
        return ERROR_SUCCESS;
      case IOCTL_STORAGE_MEDIA_REMOVAL:
        if (in == nullptr || inSize < 1) return ERROR_INVALID_PARAMETER;
        // The first input byte decides: nonzero blocks the eject, zero allows it again. The
        // setting belongs to the volume and outlasts the open that made it.
        state.prevented = *static_cast<const BYTE*>(in) != 0;
        return ERROR_SUCCESS;
      default:
        // Of the codes Control passes here only the eject is left, and it applies to removable and
        // CD-ROM drives alone.
        if (facts_.drive != DRIVE_REMOVABLE && facts_.drive != DRIVE_CDROM) {
          return ERROR_INVALID_FUNCTION;
        }
        // Tested before `ejected`, so a volume that is both out and prevented answers
        // ERROR_ACCESS_DENIED.
        if (state.prevented) return ERROR_ACCESS_DENIED;
        if (state.ejected) return ERROR_NOT_READY;
        state.ejected = true;
        state.mounted = false;
        return ERROR_SUCCESS;
    }
  }

  std::shared_ptr<VolumeTable> table_;
  // The facts as they were at opening. A letter or mount point added to the file later doesn't
  // reach this open.
  const VolumeFacts facts_;
  // Matches the state's generation while the open is usable; Change writes it when this open
  // dismounts the volume.
  uint64_t generation_ = 0;  // guarded by the table's lock
  const bool write_;
  // Null where the volume has no single extent or its partition could not be opened. Usable(true)
  // then answers ERROR_INVALID_FUNCTION, so the forwarding calls don't touch it.
  std::shared_ptr<ServedObject> raw_;
  uint64_t quotaCursor_ = 0;  // the handle's place in the quota list (world lock held)
};

}  // namespace

// False for a handle that isn't a volume open. The cursor handed out points into the open itself,
// so it is valid only as long as `hold` keeps that open alive.
bool VolumeOfHandle(HANDLE handle, VolumeHandleFacts* out) {
  std::shared_ptr<ServedObject> served = FindServed(handle);
  auto* volume = dynamic_cast<VolumeOpen*>(served.get());
  if (volume == nullptr) return false;
  out->guid = volume->Facts().guid;
  out->flags = volume->Facts().flags;
  out->write = volume->Writes();
  out->quotaCursor = &volume->QuotaCursor();
  out->hold = std::move(served);
  return true;
}

uint32_t VolumeSectorSize(std::u16string_view path) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  // Must start empty for Holding to compare lengths; the root it finds isn't needed here.
  std::u16string root;
  const VolumeFacts* volume = Holding(*read, path, &root);
  return volume != nullptr ? SectorSizeOf(world, *volume) : kDefaultSectorSize;
}

// Reads "disk,offset,length": "0,1048576,524288000" is disk 0, starting at 1 MiB, 500 MiB long. On
// failure the extent may be partly filled, so callers must go by the result.
bool ParseExtent(const std::string& text, Extent* extent) {
  const size_t first = text.find(',');
  // Without a first comma the search must stop here, since npos + 1 wraps to 0 and would search
  // from the start again.
  const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return false;
  uint32_t disk = 0;
  if (!ParseNumber(text.substr(0, first), &disk)) return false;
  extent->disk = disk;
  try {
    size_t used = 0;
    const std::string offset = text.substr(first + 1, second - first - 1);
    const std::string length = text.substr(second + 1);
    extent->offset = std::stoull(offset, &used);
    // std::stoull stops at the first character it can't use, so the count of used characters has
    // to match. "4096x" fails this way, and so does a fourth field: in "0,1,2,3" the length is
    // "2,3", of which one character is used.
    if (used != offset.size()) return false;
    extent->length = std::stoull(length, &used);
    return used == length.size();
  } catch (const std::exception&) {
    return false;
  }
}

// The caller holds the world lock, which ReadVolumes needs and this function does not take.
std::vector<std::pair<std::string, std::u16string>> VolumeDevices(World& world) {
  std::vector<std::pair<std::string, std::u16string>> devices;
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  for (const VolumeFacts& one : *read) devices.emplace_back(one.guid, one.device);
  return devices;
}

bool VolumeDeviceOfLetter(World& world, char16_t letter, std::u16string* device) {
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  for (const VolumeFacts& one : *read) {
    // The test for 0 is needed because a space with bit 0x20 cleared is 0 and would match a volume
    // that has no letter. As in VolumeDevices, the caller holds the world lock.
    if (one.letter != 0 && one.letter == (letter & ~0x20)) {
      *device = one.device;
      return true;
    }
  }
  return false;
}

// Takes the world lock itself, so it must not be called with that lock held.
bool DriveLocked(char16_t letter) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // The table is made when volumes are first read or opened, so without one nothing can be locked.
  if (world.volumeTable == nullptr) return false;
  // Every file open asks: the volumes are read only while some volume is locked.
  {
    // Held for the count alone and released before the volumes are read; the world lock stays held
    // throughout, which keeps the order the two locks are taken in.
    const std::lock_guard<std::mutex> held(world.volumeTable->lock);
    const auto& states = world.volumeTable->states;
    if (std::none_of(states.begin(), states.end(),
                     [](const auto& state) { return state.second.lockedBy != nullptr; })) {
      return false;
    }
  }
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  for (const VolumeFacts& one : *read) {
    if (one.letter == 0 || one.letter != (letter & ~0x20)) continue;
    const std::lock_guard<std::mutex> held(world.volumeTable->lock);
    // Found rather than indexed, so that asking doesn't add a state for a volume nobody has
    // opened.
    const auto found = world.volumeTable->states.find(one.guid);
    return found != world.volumeTable->states.end() && found->second.lockedBy != nullptr;
  }
  return false;
}

// `name` is a device name without its leading "\\?\" or the like: "E:" or "Volume{...}". Both
// forms are completed to a root for FindByRoot, and other names give ERROR_FILE_NOT_FOUND.
DWORD OpenVolumeDevice(std::u16string_view name, DWORD access, std::shared_ptr<ServedObject>* out) {
  const bool data = (access & kDataAccess) != 0;
  std::shared_ptr<VolumeOpen> opened;
  Extent only;
  bool oneExtent = false;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const std::shared_ptr<const Volumes> read = ReadVolumes(world);
    const Volumes& volumes = *read;
    const VolumeFacts* facts = nullptr;
    if (name.size() == 2 && name[1] == u':') {
      facts = FindByRoot(volumes, Root(static_cast<char16_t>(name[0] & ~0x20)));
    } else if (name.starts_with(u"Volume{")) {
      facts = FindByRoot(volumes, u"\\\\?\\" + std::u16string(name) + u"\\");
    }
    if (facts == nullptr) return ERROR_FILE_NOT_FOUND;
    // Comes after the name lookup, so an unknown volume answers ERROR_FILE_NOT_FOUND whatever this
    // call would return.
    if (const DWORD error = EnterCall("volume.open")) return error;
    VolumeTable& table = Table(world);
    const std::lock_guard<std::mutex> held(table.lock);
    VolumeState& state = table.states[facts->guid];
    // A locked volume takes no further open, not even from the program that holds the lock.
    if (state.lockedBy != nullptr) return ERROR_ACCESS_DENIED;
    if (data && state.ejected) return ERROR_NOT_READY;
    if (data) state.mounted = true;
    // Counted under the same hold of the lock as the test above, so no other open can lock the
    // volume in between. The new object's destructor takes the count back.
    ++state.opens;
    // The current generation goes in with the facts, which makes the open usable until somebody
    // else dismounts the volume.
    opened = std::make_shared<VolumeOpen>(world.volumeTable, *facts, state.generation,
                                          (access & kWriteAccess) != 0);
    oneExtent = facts->extents.size() == 1;
    if (oneExtent) only = facts->extents.front();
  }
  // The partition the volume lies on, where the disk holds one at the extent; a volume on a
  // whole disk (no table) is the disk.
  if (oneExtent) {
    // Stays 0 for an extent at offset 0, which stands for the whole disk. An extent elsewhere
    // needs a partition that PartitionAt finds at that offset.
    DWORD partition = 0;
    std::shared_ptr<ServedObject> raw;
    // A partition that can't be found or opened does not fail the volume open. The open then has
    // no `raw_`: it still locks, dismounts and lists its extents, but refuses sector I/O.
    if ((only.offset == 0 || PartitionAt(only.disk, only.offset, &partition)) &&
        OpenDisk(only.disk, partition, access, &raw) == ERROR_SUCCESS) {
      opened->Lay(std::move(raw));
    }
  }
  *out = std::move(opened);
  return ERROR_SUCCESS;
}

}  // namespace w32sim

using namespace w32sim;

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD size) {
  std::vector<std::u16string> names;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindFirstVolumeW")) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
    // The names are copied while the lock is held, so the search walks the volumes as they were
    // now and later changes to the file don't disturb it.
    for (const VolumeFacts& one : *read) names.push_back(one.name);
  }
  return StartSearch(std::move(names), false, volumeName, size);
}

BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD size) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // The world lock covers only this entry. The names live in the search object, so NextFound
    // doesn't look at the world's volumes.
    if (const DWORD error = EnterCall("FindNextVolumeW")) return FailWith(error);
  }
  return NextFound(find, false, volumeName, size);
}

BOOL FindVolumeClose(HANDLE find) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindVolumeClose")) return FailWith(error);
  }
  return EndSearch(find, false);
}

// Lists mount points by drive letter, so a volume that has none yields no names and the search
// ends at once with ERROR_NO_MORE_FILES. A root that names no volume does the same.
HANDLE FindFirstVolumeMountPointW(LPCWSTR root, LPWSTR mountPoint, DWORD size) {
  std::vector<std::u16string> names;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindFirstVolumeMountPointW")) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    if (root == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
    const Volumes& volumes = *read;
    const VolumeFacts* on = FindByRoot(volumes, root);
    // The folders of this volume that other volumes are mounted at, relative to its root.
    for (const VolumeFacts& one :
         on != nullptr && on->letter != 0 ? volumes : std::vector<VolumeFacts>{}) {
      for (const std::u16string& mount : one.mounts) {
        if (mount.size() > 3 && mount[0] == on->letter) names.push_back(mount.substr(3));
      }
    }
  }
  return StartSearch(std::move(names), true, mountPoint, size);
}

BOOL FindNextVolumeMountPointW(HANDLE find, LPWSTR mountPoint, DWORD size) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindNextVolumeMountPointW")) return FailWith(error);
  }
  return NextFound(find, true, mountPoint, size);
}

BOOL FindVolumeMountPointClose(HANDLE find) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindVolumeMountPointClose")) return FailWith(error);
  }
  return EndSearch(find, true);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD size) {
  std::u16string name;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetVolumeNameForVolumeMountPointW")) return FailWith(error);
    if (mountPoint == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    const std::u16string given = mountPoint;
    // Windows takes mount points with their trailing separator only.
    if (given.empty() || given.back() != u'\\') return FailWith(ERROR_INVALID_PARAMETER);
    const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
    const Volumes& volumes = *read;
    const VolumeFacts* found = FindByRoot(volumes, given);
    if (found == nullptr) {
      // A missing drive root such as "X:\" and a folder at which nothing is mounted are told apart
      // by the shape of the path.
      return FailWith(given.size() == 3 && given[1] == u':' ? ERROR_FILE_NOT_FOUND
                                                            : ERROR_NOT_A_REPARSE_POINT);
    }
    // Copied because `found` points into the snapshot, which may go away at the end of this block.
    name = found->name;
  }
  return CopyName(name, volumeName, size);
}

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePath, DWORD size) {
  std::u16string root;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetVolumePathNameW")) return FailWith(error);
    if (fileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    const std::u16string given = fileName;
    if (given.starts_with(kShadowDevicePrefix)) {
      // A shadow copy's device is a volume of its own: its device root holds the path.
      const char16_t drive = DriveOfPath(given);
      // The path must lead to a drive that has a shadow directory in this world; otherwise there
      // is no device to name a root for.
      if (drive == 0 || ShadowDirectory(CurrentWorld(), drive).empty()) {
        return FailWith(ERROR_PATH_NOT_FOUND);
      }
      root = std::u16string(kShadowDevicePrefix);
      // Takes the digits that follow the prefix and then closes with a separator: the prefix plus
      // "3\dir\a.txt" gives the prefix plus "3\".
      for (const char16_t unit : given.substr(kShadowDevicePrefix.size())) {
        if (unit < u'0' || unit > u'9') break;
        root += unit;
      }
      root += u'\\';
    }
    // Skipped when the shadow branch has filled `root`. The volume pointer is dropped on purpose:
    // the snapshot is a temporary that may end with this statement, while `root` is a copy.
    if (root.empty()) (void)Holding(*ReadVolumes(CurrentWorld()), given, &root);
    if (root.empty()) {
      // A drive without a volume of its own is its root.
      if (given.size() < 2 || given[1] != u':') return FailWith(ERROR_INVALID_NAME);
      root = Root(static_cast<char16_t>(given[0] & ~0x20));
    }
  }
  return CopyName(root, volumePath, size);
}

BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName) {
  if (mountPoint == nullptr || volumeName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::u16string point = mountPoint;
  if (point.empty() || point.back() != u'\\') return FailWith(ERROR_INVALID_PARAMETER);
  const bool letter = point.size() == 3 && point[1] == u':';
  // A folder mount point is an empty folder of a volume.
  if (!letter) {
    // Asked before the world lock is taken. When it fails, the last error is the one
    // GetFileAttributesW left.
    const DWORD attributes = GetFileAttributesW(mountPoint);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FailWith(ERROR_DIRECTORY);
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("SetVolumeMountPointW")) return FailWith(error);
  World& world = CurrentWorld();
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  const Volumes& volumes = *read;
  const VolumeFacts* target = FindByRoot(volumes, volumeName);
  // FindByRoot would accept "E:\" as a target too, so the prefix is tested to insist on the GUID
  // name.
  if (target == nullptr || !std::u16string_view(volumeName).starts_with(kVolumePrefix)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  // The point is already a root of some volume, whether a drive letter or a folder.
  if (FindByRoot(volumes, point) != nullptr) return FailWith(ERROR_DIR_NOT_EMPTY);
  // A volume carries one letter at most, while folder mount points may be added without limit.
  if (letter && target->letter != 0) return FailWith(ERROR_INVALID_PARAMETER);
  Section* section = nullptr;
  for (Section& one : world.files[kVolumes].sections) {
    // `target` lies in the snapshot and is unaffected by changes to the file. The section to
    // change has to be looked up by GUID, and it exists because the snapshot was read from these
    // same sections under this lock.
    if (one.name == target->guid) section = &one;
  }
  const std::u16string normal = Normal(point);
  if (letter) {
    // Only the letter is stored, in upper case: "e:\" is normalised to "E:\" and saved as "E".
    section->entries.push_back({"letter", Wtf8FromUtf16(normal.substr(0, 1))});
  } else {
    section->entries.push_back({"mount", Wtf8FromUtf16(normal)});
  }
  if (const DWORD error = SaveWorldFile(world, kVolumes)) {
    // Takes the entry out again, so that the world in memory doesn't show a mount point the saved
    // file lacks.
    section->entries.pop_back();
    return FailWith(error);
  }
  return TRUE;
}

BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint) {
  if (mountPoint == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::u16string point = mountPoint;
  if (point.empty() || point.back() != u'\\') return FailWith(ERROR_INVALID_PARAMETER);
  const bool letter = point.size() == 3 && point[1] == u':';
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("DeleteVolumeMountPointW")) return FailWith(error);
  World& world = CurrentWorld();
  const std::u16string folded = FoldCase(Normal(point));
  const auto file = world.files.find(kVolumes);
  if (file == world.files.end()) {
    return FailWith(letter ? ERROR_FILE_NOT_FOUND : ERROR_NOT_A_REPARSE_POINT);
  }
  // A full copy, because the erasing below may touch several sections and a failed save has to
  // restore them all.
  const std::vector<Section> before = file->second.sections;
  bool removed = false;
  for (Section& section : file->second.sections) {
    std::erase_if(section.entries, [&](const Entry& entry) {
      std::u16string value;
      // Entries with other keys, and values that can't be decoded, are kept.
      if ((entry.key != "mount" && entry.key != "letter") || !Utf16FromWtf8(entry.value, &value)) {
        return false;
      }
      // A stored letter is widened to its root, "E" to "E:\", so that letters and folders are
      // compared in the same form.
      const std::u16string root =
          entry.key == "letter" ? Root(value.empty() ? 0 : value[0]) : Normal(value);
      const bool match = FoldCase(root) == folded;
      removed = removed || match;
      return match;
    });
  }
  // Nothing was erased in this case, so there is nothing to save or restore.
  if (!removed) return FailWith(letter ? ERROR_FILE_NOT_FOUND : ERROR_NOT_A_REPARSE_POINT);
  if (const DWORD error = SaveWorldFile(world, kVolumes)) {
    file->second.sections = before;
    return FailWith(error);
  }
  return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR paths, DWORD size, DWORD* needed) {
  std::u16string list;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetVolumePathNamesForVolumeNameW")) return FailWith(error);
    if (volumeName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
    const Volumes& volumes = *read;
    const VolumeFacts* found = std::u16string_view(volumeName).starts_with(kVolumePrefix)
                                   ? FindByRoot(volumes, volumeName)
                                   : nullptr;
    if (found == nullptr) return FailWith(ERROR_FILE_NOT_FOUND);
    if (found->letter != 0) list += Root(found->letter) + u'\0';
    for (const std::u16string& mount : found->mounts) list += mount + u'\0';
    list += u'\0';
  }
  // Set both on success and when the buffer is too small, so a first call with null `paths` learns
  // the size.
  if (needed != nullptr) *needed = static_cast<DWORD>(list.size());
  if (paths == nullptr || size < list.size()) return FailWith(ERROR_MORE_DATA);
  std::memcpy(paths, list.data(), list.size() * sizeof(WCHAR));
  return TRUE;
}

// The order of the tests settles which record wins: a network drive, then a volume whose root this
// is, then the volume that holds the path, then a bare drive. Failures come back as drive types,
// with no error set here.
UINT GetDriveTypeW(LPCWSTR root) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (EnterCall("GetDriveTypeW") != ERROR_SUCCESS || root == nullptr) return DRIVE_UNKNOWN;
  World& world = CurrentWorld();
  const std::u16string given = root;
  if (given.size() >= 2 && given[1] == u':' && ShareOfLetter(world, given[0], nullptr)) {
    return DRIVE_REMOTE;
  }
  std::u16string found;
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  const Volumes& volumes = *read;
  if (const VolumeFacts* volume = FindByRoot(volumes, given)) return volume->drive;
  if (const VolumeFacts* volume = Holding(volumes, given, &found)) return volume->drive;
  // A drive of the world's without a volume record is a fixed disk.
  const auto drives = world.files.find("drives");
  const Section* section = drives == world.files.end() ? nullptr : drives->second.Find("drives");
  if (section != nullptr && given.size() >= 2 && given[1] == u':') {
    for (const Entry& entry : section->entries) {
      if (entry.key.size() == 1 && (entry.key[0] & ~0x20) == (given[0] & ~0x20)) return DRIVE_FIXED;
    }
  }
  return DRIVE_NO_ROOT_DIR;
}

// The error is the return value, not the last error.
DWORD WNetGetUniversalNameW(LPCWSTR localPath, DWORD level, LPVOID buffer, DWORD* size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("WNetGetUniversalNameW")) return error;
  if (localPath == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string given = localPath;
  std::u16string name;
  if (given.size() < 2 || given[1] != u':' || !ShareOfLetter(CurrentWorld(), given[0], &name)) {
    return ERROR_NOT_CONNECTED;
  }
  // Tested after the connection, so a letter that is no network drive answers ERROR_NOT_CONNECTED
  // even with a wrong level.
  if (size == nullptr || level != UNIVERSAL_NAME_INFO_LEVEL) return ERROR_INVALID_PARAMETER;
  // The share's name stands for the letter; the rest of the path follows it.
  std::u16string rest = given.substr(2);
  // One separator is taken off here and put back below only if something follows. "Z:" and "Z:\"
  // both give "\\server\share", and "Z:\a\b.txt" gives "\\server\share\a\b.txt".
  if (!rest.empty() && rest.front() == u'\\') rest.erase(0, 1);
  if (!rest.empty()) name += u"\\" + rest;
  // A size in bytes: the structure, with the text and its terminator right behind it in the same
  // buffer.
  const DWORD needed =
      static_cast<DWORD>(sizeof(UNIVERSAL_NAME_INFOW) + (name.size() + 1) * sizeof(char16_t));
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  auto* text =
      reinterpret_cast<char16_t*>(static_cast<char*>(buffer) + sizeof(UNIVERSAL_NAME_INFOW));
  std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  // The pointer leads into the caller's own buffer, so it is good for as long as that buffer is
  // and there is nothing to free.
  static_cast<UNIVERSAL_NAME_INFOW*>(buffer)->lpUniversalName = reinterpret_cast<LPWSTR>(text);
  return ERROR_SUCCESS;
}

DWORD W32SimVolumeState(const char* guid, DWORD* state) {
  if (guid == nullptr || state == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  bool known = false;
  const std::shared_ptr<const Volumes> read = ReadVolumes(world);
  // The GUID is checked against the volumes first, because indexing the states below would make an
  // entry for whatever name is passed.
  for (const VolumeFacts& one : *read) known = known || one.guid == guid;
  if (!known) return ERROR_FILE_NOT_FOUND;
  VolumeTable& table = Table(world);
  const std::lock_guard<std::mutex> held(table.lock);
  // A volume that has not been opened yet gets a fresh state here and so answers 0.
  const VolumeState& now = table.states[guid];
  *state = (now.mounted ? W32SIM_VOLUME_MOUNTED : 0) |
           (now.lockedBy != nullptr ? W32SIM_VOLUME_LOCKED : 0) |
           (now.ejected ? W32SIM_VOLUME_EJECTED : 0) |
           (now.prevented ? W32SIM_VOLUME_REMOVAL_PREVENTED : 0);
  return ERROR_SUCCESS;
}

namespace w32sim {

// Looks at folder mount points only, so a drive root matches only where a "mount" entry gives it.
// It takes the world lock itself.
bool VolumeMountedAt(std::u16string_view folder, std::u16string* volumeName) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const std::u16string folded = FoldCase(Normal(std::u16string(folder)));
  const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
  for (const VolumeFacts& one : *read) {
    for (const std::u16string& mount : one.mounts) {
      if (FoldCase(mount) != folded) continue;
      *volumeName = one.name;
      return true;
    }
  }
  return false;
}

bool LetterOfVolumeName(std::u16string_view name, char16_t* letter) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  // The name is folded but not normalised, so it must come with its closing separator to match.
  const std::u16string folded = FoldCase(std::u16string(name));
  const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
  for (const VolumeFacts& one : *read) {
    // Volumes without a letter are passed over, so false can also mean that the volume exists but
    // has none.
    if (one.letter == 0 || FoldCase(one.name) != folded) continue;
    *letter = one.letter;
    return true;
  }
  return false;
}

}  // namespace w32sim

namespace {

// The volume a root names, and the directory on a drive that holds its files ("C:\" or a
// folder mount point); a drive the world's "drives" file holds without a volume record has the
// defaults. False where the root is no volume's (its error set).
bool VolumeOfRoot(LPCWSTR root, VolumeFacts* facts, std::u16string* directory) {
  if (root == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::u16string given = root;
  if (given.empty() || given.back() != u'\\') return FailWith(ERROR_INVALID_NAME);
  const std::shared_ptr<const Volumes> read = ReadVolumes(CurrentWorld());
  const Volumes& volumes = *read;
  if (const VolumeFacts* found = FindByRoot(volumes, given)) {
    *facts = *found;
    // Without a recorded serial, the first eight characters of the GUID serve as hexadecimal
    // digits: "{1a2b3c4d-..." gives 0x1A2B3C4D.
    if (!facts->serial.has_value()) {
      uint32_t serial = 0;
      (void)ParseNumber("0x" + found->guid.substr(1, 8), &serial);
      facts->serial = serial;
    }
    // The letter comes before folder mount points. A volume with neither has no directory to hold
    // its files and counts as not ready.
    if (found->letter != 0) {
      *directory = Root(found->letter);
    } else if (!found->mounts.empty()) {
      *directory = found->mounts.front();
    } else {
      return FailWith(ERROR_NOT_READY);
    }
    return TRUE;
  }
  if (given.size() != 3 || given[1] != u':') return FailWith(ERROR_PATH_NOT_FOUND);
  const char16_t letter = static_cast<char16_t>(given[0] & ~0x20);
  *directory = Root(letter);
  // 'C' is 0x43, so "C:\" gets 0x4B520043. The other facts keep their defaults, and the empty GUID
  // tells SetVolumeLabelW that there is no record to write to. Whether the drive exists is found
  // out later, when callers ask for its directory.
  facts->serial = 0x4B520000u + letter;
  return TRUE;
}

// Unlike CopyName, a null buffer is a success here: the caller just doesn't want that text.
BOOL CopyText(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr) return TRUE;
  if (size < text.size() + 1) return FailWith(ERROR_BAD_LENGTH);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

}  // namespace

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD labelSize, DWORD* serial,
                           DWORD* maxComponent, DWORD* flags, LPWSTR fileSystem,
                           DWORD fileSystemSize) {
  VolumeFacts facts;
  std::u16string directory;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetVolumeInformationW")) return FailWith(error);
    // The facts and the directory are copies, so the lock can be given up before the directory is
    // asked for.
    if (!VolumeOfRoot(root, &facts, &directory)) return FALSE;
  }
  // The drive's directory must be there, as a volume's root is.
  if (GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!CopyText(facts.label, label, labelSize) ||
      !CopyText(facts.fileSystem, fileSystem, fileSystemSize)) {
    return FALSE;
  }
  if (serial != nullptr) *serial = *facts.serial;
  if (maxComponent != nullptr) *maxComponent = 255;
  if (flags != nullptr) *flags = facts.flags;
  return TRUE;
}

BOOL SetVolumeLabelW(LPCWSTR root, LPCWSTR label) {
  // A null label means the same as an empty one: the label is removed.
  const std::u16string given = label != nullptr ? label : u"";
  if (given.size() > W32SIM_LABEL_UNITS) return FailWith(ERROR_LABEL_TOO_LONG);
  VolumeFacts facts;
  std::u16string directory;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("SetVolumeLabelW")) return FailWith(error);
    if (!VolumeOfRoot(root, &facts, &directory)) return FALSE;
  }
  if (GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES) return FALSE;
  // The lock was given up for the directory check, so the file may have changed meanwhile. That is
  // why the section is looked up afresh by its GUID.
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto file = world.files.find(kVolumes);
  if (file == world.files.end() || facts.guid.empty()) return FailWith(ERROR_NOT_SUPPORTED);
  Section* section = nullptr;
  for (Section& one : file->second.sections) {
    if (one.name == facts.guid) section = &one;
  }
  if (section == nullptr) return FailWith(ERROR_NOT_SUPPORTED);
  // All old labels go before the new one is added, so the record holds one at most.
  std::erase_if(section->entries, [](const Entry& entry) { return entry.key == "label"; });
  if (!given.empty()) section->entries.push_back({"label", Wtf8FromUtf16(given)});
  const DWORD error = SaveWorldFile(world, kVolumes);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

namespace {

// The free and whole space of the volume's directory: the record's figures where it gives them,
// else those of the file system that holds the directory on this machine.
BOOL MeasureVolume(const VolumeFacts& facts, const std::u16string& directory, uint64_t* freeBytes,
                   uint64_t* totalBytes) {
  WindowsPath parsed;
  ResolvedPath resolved;
  DWORD error = ParseWindowsPath(directory.c_str(), &parsed);
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, true, &resolved);
  if (error != ERROR_SUCCESS) return FailWith(error);
  struct statvfs space {};
  const int opened =
      openat(resolved.parent, resolved.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool measured = opened >= 0 && fstatvfs(opened, &space) == 0;
  // Saved at once, because close may change errno before the error is turned into a Windows one.
  const int cause = errno;
  if (opened >= 0) close(opened);
  if (!measured) return FailWith(ErrorFromErrno(cause));
  *freeBytes = facts.freeBytes.value_or(static_cast<uint64_t>(space.f_bavail) * space.f_frsize);
  *totalBytes = facts.totalBytes.value_or(static_cast<uint64_t>(space.f_blocks) * space.f_frsize);
  return TRUE;
}

}  // namespace

BOOL GetDiskFreeSpaceW(LPCWSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters) {
  VolumeFacts facts;
  std::u16string directory;
  uint32_t sector = kDefaultSectorSize;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetDiskFreeSpaceW")) return FailWith(error);
    if (!VolumeOfRoot(root, &facts, &directory)) return FALSE;
    // Asked for here because SectorSizeOf reads the world and needs its lock.
    sector = SectorSizeOf(CurrentWorld(), facts);
  }
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  if (!MeasureVolume(facts, directory, &freeBytes, &totalBytes)) return FALSE;
  constexpr uint64_t kCluster = 4096;
  const auto clusters = [](uint64_t bytes) {
    // Part clusters are dropped, so 10000 bytes are 2 clusters. The count stops at UINT32_MAX
    // because the result is a DWORD, which clusters of 4096 bytes reach at about 16 TiB.
    return static_cast<DWORD>(std::min<uint64_t>(bytes / kCluster, UINT32_MAX));
  };
  // The cluster is fixed at 4096 bytes, so sectors of 512 bytes give 8 and sectors of 4096 give 1.
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = kCluster / sector;
  if (bytesPerSector != nullptr) *bytesPerSector = sector;
  if (freeClusters != nullptr) *freeClusters = clusters(freeBytes);
  if (totalClusters != nullptr) *totalClusters = clusters(totalBytes);
  return TRUE;
}

// Takes a path anywhere on a volume, not just a root: the path is first brought back to the root
// that holds it, or to its drive's root if no volume does.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) {
  VolumeFacts facts;
  std::u16string root;
  std::u16string place;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetDiskFreeSpaceExW")) return FailWith(error);
    if (directory == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    const std::u16string given = directory;
    (void)Holding(*ReadVolumes(CurrentWorld()), given, &root);
    if (root.empty()) {
      if (given.size() < 2 || given[1] != u':') return FailWith(ERROR_INVALID_NAME);
      root = Root(static_cast<char16_t>(given[0] & ~0x20));
    }
    // VolumeOfRoot insists on a closing separator, which the roots from Holding and Root both
    // have.
    if (!VolumeOfRoot(root.c_str(), &facts, &place)) return FALSE;
  }
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  if (!MeasureVolume(facts, place, &freeBytes, &totalBytes)) return FALSE;
  if (freeToCaller != nullptr) freeToCaller->QuadPart = freeBytes;
  if (total != nullptr) total->QuadPart = totalBytes;
  // The same figure as for the caller: no limit per user is taken off.
  if (totalFree != nullptr) totalFree->QuadPart = freeBytes;
  return TRUE;
}
