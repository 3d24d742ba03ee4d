// The stand-in's disks: the world's sparse images opened whole or by partition, their I/O in
// whole sectors, the disk I/O controls over the partition table the image holds, the DOS
// device names that lead to them, and the world calls that create and unplug a disk.
#include "w32sim/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "disk_int.h"
#include "file_int.h"
#include "volume_int.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

// Geometry reports this nominal shape for images of any size: with 512-byte sectors a cylinder is
// 255 * 63 * 512 = 8,225,280 bytes.
constexpr DWORD kTracksPerCylinder = 255;
constexpr DWORD kSectorsPerTrack = 63;
// ParseDiskTarget matches these pieces with their exact case: \Device\Harddisk2\Partition1 means
// disk 2, partition 1.
constexpr std::u16string_view kHarddisk = u"\\Device\\Harddisk";
constexpr std::u16string_view kPartition = u"\\Partition";
constexpr std::u16string_view kPhysicalDrive = u"PhysicalDrive";
// The partition type GUID of basic data, as GPT partitions are made here.
constexpr GUID kBasicData = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
// The storage bus type of a disk the world names none for: ATA.
constexpr DWORD kDefaultBus = 3;

// Sets the last error and yields FALSE, so a BOOL call can fail in a single return statement.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// One opened image; shared by the opens of a disk in one world, flagged when it is unplugged.
struct DiskImage {
  // Stays -1 until an open succeeds; the destructor relies on that to tell whether there is
  // anything to close.
  int descriptor = -1;
  // Atomic because W32SimRemoveDisk sets it under the table lock while Check and Control read it
  // with no lock held.
  std::atomic<bool> gone{false};
  // Closing here ties the descriptor to the object's life: a shared image closes with its last
  // owner, and a local one, as in PartitionAt, on whichever return is taken.
  ~DiskImage() {
    if (descriptor >= 0) close(descriptor);
  }
};

// The DOS device names defined and the images opened, process-wide. The table lock is taken
// after the world lock where both are held.
struct DiskTables {
  // Guards the names and the opens below; the two locks further down cover the partition tables
  // instead.
  std::mutex lock;
  // By folded name: the name as defined and its targets, latest last.
  std::map<std::u16string, std::pair<std::u16string, std::vector<std::u16string>>> names;
  // The opens of each disk, to flag at unplugging.
  std::multimap<DWORD, std::weak_ptr<DiskImage>> opens;
  // Serialises the partition-table rewrites of every disk.
  std::mutex tableLock;
  // The tables read, by image file (device, inode), under their own lock, taken alone. The
  // generation counts the writes, so a read that a write overtook keeps nothing.
  struct ReadTable {
    // The file's state from before its table was read. A change made during the read therefore
    // shows as a difference at the next question.
    struct stat status {};
    // Part of the match, since the same bytes give another layout when read with another sector
    // size.
    uint32_t sectorSize = kDefaultSectorSize;
    // Failures are kept as well, so an image whose table cannot be read is not parsed again until
    // it changes.
    DWORD result = ERROR_SUCCESS;
    DiskLayout layout;
  };
  std::mutex readLock;
  std::map<std::pair<dev_t, ino_t>, ReadTable> read;
  // Counts the writes to all images together. A write to one image can thus stop a read of another
  // from being kept, which costs no more than reading that table again.
  uint64_t generation = 0;
};
// Allocated once and never deleted, so the tables and their locks stay usable while other static
// objects are destroyed at process exit.
DiskTables& Tables() {
  static DiskTables* tables = new DiskTables;
  return *tables;
}

// Joins an image name to the world's directory, refusing an absolute name or one with a ".."
// component. Whole components are compared: "a/../b" is refused at its second part, while "a..b"
// passes. On false the path is left untouched.
bool ImagePath(const World& world, const std::string& image, std::string* path) {
  if (world.directory.empty() || image.empty() || image.front() == '/') return false;
  // The bound includes the size itself because a name ending in a slash has an empty last
  // component there; compare accepts a start equal to the size but throws beyond it.
  for (size_t from = 0; from <= image.size();) {
    const size_t end = std::min(image.find('/', from), image.size());
    if (image.compare(from, end - from, "..") == 0) return false;
    from = end + 1;
  }
  *path = world.directory + "/" + image;
  return true;
}

// What the world says of a disk (world lock held); false for a disk it does not hold.
struct DiskFacts {
  std::string path;
  uint32_t sectorSize = kDefaultSectorSize;
  DWORD bus = kDefaultBus;
  bool removable = false;
  std::string vendor, product, revision, serial;  // the descriptor's texts, empty for none
};
// Copies what it finds, so callers can release the world lock before they touch the image file. On
// false the facts may be partly filled and must not be used.
bool FindDisk(const World& world, DWORD number, DiskFacts* facts) {
  const auto disks = world.files.find("disks");
  if (disks == world.files.end()) return false;
  const Section* section = disks->second.Find(std::to_string(number));
  if (section == nullptr) return false;
  // A key's first value in the section found, as TextFile::Value gives it without looking for
  // the section again at each key: every disk call asks, many times on a machine of many disks.
  const auto value = [section](std::string_view key) {
    for (const Entry& entry : section->entries) {
      if (entry.key == key) return entry.value;
    }
    // A missing key and an empty value look the same to the code below; both mean that the world
    // states nothing.
    return std::string();
  };
  if (!ImagePath(world, value("image"), &facts->path)) return false;
  // A sector size the world declares but no disk has leaves the disk out rather than guess.
  const std::string sectorSize = value("sectorsize");
  if (!sectorSize.empty() &&
      (!ParseNumber(sectorSize, &facts->sectorSize) || !ValidSectorSize(facts->sectorSize))) {
    return false;
  }
  uint32_t bus = 0;
  // A bus that is missing or not a number leaves the default in place, unlike a bad sector size,
  // which hides the disk.
  if (ParseNumber(value("bus"), &bus)) facts->bus = bus;
  facts->removable = value("removable") == "1";
  facts->vendor = value("vendor");
  facts->product = value("product");
  facts->revision = value("revision");
  facts->serial = value("serial");
  return true;
}

// Asks the file each time instead of remembering the size. A failed query gives 0, which callers
// treat as an empty disk.
uint64_t ImageSize(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Gets the whole range or fails: pread may return fewer bytes than asked, so the loop goes on from
// where it stopped. Reaching the end of the file early counts as failure, and then the bytes are
// not to be used. pread leaves the descriptor's file position alone, so reads at different offsets
// do not disturb each other.
bool ReadImage(int descriptor, uint64_t offset, size_t size, std::string* bytes) {
  bytes->assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(descriptor, bytes->data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Drops what was read of the image's table: its bytes are about to change, or just did.
void ForgetTable(int descriptor) {
  struct stat status {};
  const bool known = fstat(descriptor, &status) == 0;
  DiskTables& tables = Tables();
  const std::lock_guard<std::mutex> lock(tables.readLock);
  // Raised even when the file could not be identified, so that a read of the table now in progress
  // is not kept.
  ++tables.generation;
  if (known) tables.read.erase({status.st_dev, status.st_ino});
}

// Writes the whole range or returns an error, after which a leading part may already be in the
// image. A write beyond the end would lengthen the file, so callers must bound the range first.
DWORD WriteImage(int descriptor, uint64_t offset, const char* bytes, size_t size) {
  size_t done = 0;
  DWORD error = ERROR_SUCCESS;
  while (done < size) {
    const ssize_t put =
        pwrite(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // A sparse image can run out of room even within its own size, because its blocks are
      // allocated when they are first written.
      error = errno == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(errno);
      break;
    }
    done += static_cast<size_t>(put);
  }
  // Runs after the bytes are written and on failure too. A reader that saw half of the write
  // either stored its result already, and it is erased here, or finds the generation changed and
  // does not store it.
  ForgetTable(descriptor);
  return error;
}

// Compares the change time as well as the modification time, since a program can set the latter
// back. Device and inode need no check here because they are the key of the lookup.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether a file last changed at `changed` could still change within the same time stamp after
// `now`: then its times would not show that change, and what was read is not kept.
bool ChangedBefore(const timespec& changed, const timespec& now) {
  // True when the stamp is strictly earlier than now. With both at 10.004 s it is false, because a
  // second write in that same tick would carry the same stamp and go unnoticed.
  return changed.tv_sec < now.tv_sec ||
         (changed.tv_sec == now.tv_sec && changed.tv_nsec < now.tv_nsec);
}

// The image's table, read again only where the image changed since it was last read: a write
// through the stand-in drops it, a change from outside shows in the file's size or times.
DWORD LayoutOf(int descriptor, uint32_t sectorSize, DiskLayout* layout) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return ErrorFromErrno(errno);
  const std::pair<dev_t, ino_t> key{status.st_dev, status.st_ino};
  DiskTables& tables = Tables();
  uint64_t generation = 0;
  {
    // Held for the lookup and released before the image is read, so slow file reads do not hold up
    // questions about other disks.
    const std::lock_guard<std::mutex> lock(tables.readLock);
    const auto found = tables.read.find(key);
    if (found != tables.read.end() && SameFile(found->second.status, status) &&
        found->second.sectorSize == sectorSize) {
      *layout = found->second.layout;
      return found->second.result;
    }
    // Noted under the same lock as the lookup; a different value after the read means that a write
    // finished in between.
    generation = tables.generation;
  }
  // Taken before the read, from the clock file times come from.
  timespec now{};
  // A finer clock could run ahead of the stamp given within the same tick, and ChangedBefore would
  // then accept a file that can still change unseen.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const ImageReader read = [descriptor](uint64_t offset, size_t count, std::string* bytes) {
    return ReadImage(descriptor, offset, count, bytes);
  };
  // Any failure to make out the table becomes ERROR_INVALID_DATA; callers that can go on without a
  // table, such as EditDiskLayout, handle it themselves.
  const DWORD result =
      ReadDiskLayout(read, static_cast<uint64_t>(status.st_size), sectorSize, layout)
          ? ERROR_SUCCESS
          : ERROR_INVALID_DATA;
  const std::lock_guard<std::mutex> lock(tables.readLock);
  // The result is returned in any case; these conditions decide only whether it is kept. No write
  // may have finished meanwhile, and both file times must lie before the clock reading.
  if (generation == tables.generation && ChangedBefore(status.st_mtim, now) &&
      ChangedBefore(status.st_ctim, now)) {
    tables.read[key] = {status, sectorSize, result, *layout};
  }
  return result;
}

// Encodes the layout into runs of sectors and writes them in the order given, stopping at the
// first error with the earlier runs already written. Callers that change an existing disk hold
// tableLock from reading the old table until this returns; a disk being created needs no such
// lock, as its file is new.
DWORD WriteLayout(int descriptor, uint32_t sectorSize, const DiskLayout& layout) {
  std::string sector0;
  // The encoder is given the present first sector along with the layout, so it has to be read
  // before anything is written.
  if (!ReadImage(descriptor, 0, sectorSize, &sector0)) return ERROR_SECTOR_NOT_FOUND;
  for (const auto& [sector, bytes] :
       EncodeDiskLayout(layout, sector0, ImageSize(descriptor), sectorSize)) {
    if (const DWORD error =
            WriteImage(descriptor, sector * sectorSize, bytes.data(), bytes.size())) {
      return error;
    }
  }
  // Success is reported after the data has been flushed to storage, not merely handed to the
  // system.
  return fsync(descriptor) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

// Whether the partitions lie on the disk's usable sectors, whole sectors, apart, and fit the
// table's entries.
bool FitsDisk(const DiskLayout& layout, uint64_t diskSize, uint32_t sectorSize) {
  const uint64_t sectors = diskSize / sectorSize;
  // Sector 0 holds the MBR itself, so an MBR partition can start at sector 1 at the earliest. A
  // GPT layout carries its own bounds, which must be filled in before this call.
  const uint64_t first = layout.style == PARTITION_STYLE_GPT ? layout.firstUsable : 1;
  const uint64_t last = layout.style == PARTITION_STYLE_GPT ? layout.lastUsable : sectors - 1;
  const size_t most = layout.style == PARTITION_STYLE_GPT ? 128 : 4;
  // Has to come before the bounds are used: with no sectors, the subtraction for the last one has
  // wrapped round to a huge number.
  if (sectors == 0 || layout.partitions.size() > most) return false;
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const DiskPartition& one = layout.partitions[i];
    // Offsets and lengths must be multiples of the sector size, and an empty partition is refused.
    // The 32-bit limits apply to MBR alone, whose entries store start and length as 32-bit sector
    // counts.
    if (one.offset % sectorSize != 0 || one.length % sectorSize != 0 || one.length == 0 ||
        one.slot >= most || one.offset / sectorSize < first ||
        one.length / sectorSize > last + 1 - one.offset / sectorSize ||
        (layout.style != PARTITION_STYLE_GPT &&
         (one.length / sectorSize > UINT32_MAX || one.offset / sectorSize > UINT32_MAX))) {
      return false;
    }
    // Looks at the earlier partitions only, so each pair is compared once. The ranges are half
    // open: one that ends at byte 2,097,152 and another that starts there do not overlap.
    for (size_t j = 0; j < i; ++j) {
      const DiskPartition& other = layout.partitions[j];
      if (other.slot == one.slot ||
          (one.offset < other.offset + other.length && other.offset < one.offset + one.length)) {
        return false;
      }
    }
  }
  return true;
}

// Expects an entry the caller has zeroed, as the fields not set here keep what they held. At 512
// bytes a sector, an offset of 1,048,576 gives 2,048 hidden sectors.
void PutMbrEntry(const DiskPartition& partition, uint32_t sectorSize,
                 PARTITION_INFORMATION* entry) {
  entry->StartingOffset.QuadPart = static_cast<LONGLONG>(partition.offset);
  entry->PartitionLength.QuadPart = static_cast<LONGLONG>(partition.length);
  entry->HiddenSectors = static_cast<DWORD>(partition.offset / sectorSize);
  entry->PartitionNumber = partition.number;
  entry->PartitionType = partition.type;
  entry->BootIndicator = partition.boot ? 1 : 0;
  entry->RecognizedPartition = 1;
}

// Fills the fields common to all styles, then those of GPT or MBR. For a raw style nothing more is
// set, so the caller must have zeroed the entry.
void PutEntry(DWORD style, const DiskPartition& partition, uint32_t sectorSize,
              PARTITION_INFORMATION_EX* entry) {
  entry->PartitionStyle = style;
  entry->StartingOffset.QuadPart = static_cast<LONGLONG>(partition.offset);
  entry->PartitionLength.QuadPart = static_cast<LONGLONG>(partition.length);
  entry->PartitionNumber = partition.number;
  if (style == PARTITION_STYLE_GPT) {
    entry->Gpt.PartitionType = partition.typeGuid;
    entry->Gpt.PartitionId = partition.idGuid;
    entry->Gpt.Attributes = partition.attributes;
    // Copies at most 36 units and adds no terminator: a shorter name ends in the zeros already
    // there, while one of the full 36 has none.
    std::memcpy(entry->Gpt.Name, partition.name.data(),
                std::min<size_t>(partition.name.size(), 36) * sizeof(WCHAR));
  } else if (style == PARTITION_STYLE_MBR) {
    entry->Mbr.PartitionType = partition.type;
    entry->Mbr.BootIndicator = partition.boot ? 1 : 0;
    entry->Mbr.RecognizedPartition = 1;
    entry->Mbr.HiddenSectors = static_cast<DWORD>(partition.offset / sectorSize);
  }
}

// An open of a disk, whole (partition 0) or one partition of it.
class DiskOpen : public ServedObject {
 public:
  DiskOpen(std::shared_ptr<DiskImage> image, DWORD disk, DiskFacts facts, bool read, bool write)
      : image_(std::move(image)),
        disk_(disk),
        facts_(std::move(facts)),
        read_(read),
        write_(write) {}

  // Must succeed before the open is used, since until then the extent is empty. The extent is
  // fixed here: if the table is rewritten later, an open partition still reads and writes at its
  // old place.
  DWORD Place(DWORD partition) {
    partition_ = partition;
    length_ = ImageSize(image_->descriptor);
    if (partition == 0) return ERROR_SUCCESS;
    DiskLayout layout;
    if (LayoutOf(image_->descriptor, facts_.sectorSize, &layout) != ERROR_SUCCESS) {
      // An unreadable table gives the same error as a partition number that is not in it: either
      // way the device name leads nowhere.
      return ERROR_FILE_NOT_FOUND;
    }
    for (const DiskPartition& one : layout.partitions) {
      if (one.number != partition) continue;
      base_ = one.offset;
      length_ = one.length;
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  }

  // The offset counts from the start of the open's extent: for a partition at 1,048,576, offset
  // 512 reads the image at 1,049,088.
  DWORD Read(void* buffer, DWORD count, uint64_t offset, DWORD* done) override {
    if (const DWORD error = Check(read_, count, offset, buffer)) return error;
    std::string bytes;
    // Reads into a buffer of its own first, so a failed read leaves the caller's memory as it was.
    if (!ReadImage(image_->descriptor, base_ + offset, count, &bytes))
      return ERROR_SECTOR_NOT_FOUND;
    std::memcpy(buffer, bytes.data(), count);
    *done = count;
    return ERROR_SUCCESS;
  }

  // Writes straight from the caller's buffer. After an error some sectors may have changed
  // although no count is reported. WriteImage also drops the kept table, so raw writes over the
  // table's sectors show at the next question.
  DWORD Write(const void* buffer, DWORD count, uint64_t offset, DWORD* done) override {
    if (const DWORD error = Check(write_, count, offset, buffer)) return error;
    if (const DWORD error = WriteImage(image_->descriptor, base_ + offset,
                                       static_cast<const char*>(buffer), count)) {
      return error;
    }
    *done = count;
    return ERROR_SUCCESS;
  }

  uint64_t Size() override { return length_; }

  DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned) override {
    // Checked ahead of the code, so an unplugged disk gives this error for unknown codes too.
    if (image_->gone) return ERROR_DEV_NOT_EXIST;
    switch (code) {
      case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
        return Geometry(code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, out, outSize, returned);
      case IOCTL_DISK_GET_LENGTH_INFO:
        // The record of this control is a single 64-bit length, so the bare number is the whole
        // answer. It is the open's extent, which for a partition is smaller than the disk.
        return Answer(static_cast<LONGLONG>(length_), out, outSize, returned);
      case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return Answer(STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, disk_, partition_}, out, outSize,
                      returned);
      case IOCTL_DISK_GET_DRIVE_LAYOUT:
      case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
        return GetLayout(code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX, out, outSize, returned);
      case IOCTL_DISK_SET_DRIVE_LAYOUT:
      case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
        return SetLayout(code == IOCTL_DISK_SET_DRIVE_LAYOUT_EX, in, inSize);
      case IOCTL_DISK_GET_PARTITION_INFO:
      case IOCTL_DISK_GET_PARTITION_INFO_EX:
        return GetPartition(code == IOCTL_DISK_GET_PARTITION_INFO_EX, out, outSize, returned);
      case IOCTL_DISK_SET_PARTITION_INFO:
      case IOCTL_DISK_SET_PARTITION_INFO_EX:
        return SetPartition(code == IOCTL_DISK_SET_PARTITION_INFO_EX, in, inSize);
      case IOCTL_STORAGE_QUERY_PROPERTY:
        // Goes through AnswerDeviceDescriptor, which is not tied to disks and takes its facts as a
        // parameter.
        return Descriptor(in, inSize, out, outSize, returned);
      case IOCTL_STORAGE_GET_HOTPLUG_INFO:
        return GetHotplug(out, outSize, returned);
      case IOCTL_STORAGE_SET_HOTPLUG_INFO:
        return SetHotplug(in, inSize, returned);
      case IOCTL_DISK_UPDATE_PROPERTIES:
        // The table is read from the image at every question: nothing is cached to refresh.
        *returned = 0;
        return ERROR_SUCCESS;
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  // Raw I/O moves whole sectors of the open's extent, in the disk's own sector size: a
  // 512-byte request to a 4,096-byte-sector disk is refused as Windows refuses it.
  DWORD Check(bool allowed, DWORD count, uint64_t offset, const void* buffer) const {
    // Comes first, so an unplugged disk is reported as missing whatever else is wrong with the
    // request.
    if (image_->gone) return ERROR_DEV_NOT_EXIST;
    if (!allowed) return ERROR_ACCESS_DENIED;
    const uint32_t sector = facts_.sectorSize;
    if (buffer == nullptr || offset % sector != 0 || count % sector != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    // Compares with the room left instead of adding offset and count, which could overflow. With a
    // length of 1,048,576 and an offset of 1,048,064, a count of 512 fits and 1,024 does not. A
    // count of 0 at the very end passes.
    if (offset > length_ || count > length_ - offset) return ERROR_SECTOR_NOT_FOUND;
    return ERROR_SUCCESS;
  }

  template <typename Record>
  static DWORD Answer(const Record& record, void* out, DWORD outSize, DWORD* returned) {
    // Answers of fixed size are given whole or not at all; a short buffer is left untouched.
    if (out == nullptr || outSize < sizeof(Record)) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, &record, sizeof(Record));
    *returned = sizeof(Record);
    return ERROR_SUCCESS;
  }

  DWORD GetHotplug(void* out, DWORD outSize, DWORD* returned) const {
    STORAGE_HOTPLUG_INFO info{};
    info.Size = sizeof info;
    info.MediaRemovable = facts_.removable ? 1 : 0;
    {
      // These two settings are looked up at each question, not copied at open time, so a change
      // made through another open of the disk is seen here.
      const std::lock_guard<std::mutex> lock(WorldLock());
      const TextFile& disks = CurrentWorld().files["disks"];
      const std::string name = std::to_string(disk_);
      // Where the world states neither setting, both follow the removable flag.
      const std::string fallback = facts_.removable ? "1" : "0";
      info.MediaHotplug = disks.Value(name, "mediahotplug", fallback) == "1" ? 1 : 0;
      info.DeviceHotplug = disks.Value(name, "devicehotplug", fallback) == "1" ? 1 : 0;
    }
    return Answer(info, out, outSize, returned);
  }

  DWORD SetHotplug(const void* in, DWORD inSize, DWORD* returned) {
    if (!write_) return ERROR_ACCESS_DENIED;
    STORAGE_HOTPLUG_INFO info{};
    if (in == nullptr || inSize < sizeof info) return ERROR_INVALID_PARAMETER;
    std::memcpy(&info, in, sizeof info);
    // The caller has to send the structure's own size and repeat the disk's present MediaRemovable
    // value: that flag can be read through this control but not changed.
    if (info.Size != sizeof info || (info.MediaRemovable != 0) != facts_.removable) {
      return ERROR_INVALID_PARAMETER;
    }
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    for (Section& section : world.files["disks"].sections) {
      if (section.name != std::to_string(disk_)) continue;
      // The old entries go before the new ones are added, because lookups in FindDisk's manner
      // take a key's first value and would go on finding the old one.
      std::erase_if(section.entries, [](const Entry& entry) {
        return entry.key == "mediahotplug" || entry.key == "devicehotplug";
      });
      section.entries.push_back({"mediahotplug", info.MediaHotplug != 0 ? "1" : "0"});
      section.entries.push_back({"devicehotplug", info.DeviceHotplug != 0 ? "1" : "0"});
    }
    *returned = 0;
    return SaveWorldFile(world, "disks");
  }

  // Describes the whole disk even through an open of one partition, since it takes the image's
  // size and not the open's length.
  DWORD Geometry(bool extended, void* out, DWORD outSize, DWORD* returned) const {
    DISK_GEOMETRY_EX answer{};
    const uint64_t size = ImageSize(image_->descriptor);
    const uint64_t cylinder = uint64_t{kTracksPerCylinder} * kSectorsPerTrack * facts_.sectorSize;
    // Rounds down, so a part cylinder at the end is not counted: 1 GiB at 512 bytes a sector gives
    // 130 cylinders. The exact size is in DiskSize, which only the extended form returns.
    answer.Geometry.Cylinders.QuadPart = static_cast<LONGLONG>(size / cylinder);
    answer.Geometry.MediaType = facts_.removable ? RemovableMedia : FixedMedia;
    answer.Geometry.TracksPerCylinder = kTracksPerCylinder;
    answer.Geometry.SectorsPerTrack = kSectorsPerTrack;
    answer.Geometry.BytesPerSector = facts_.sectorSize;
    answer.DiskSize.QuadPart = static_cast<LONGLONG>(size);
    return extended ? Answer(answer, out, outSize, returned)
                    : Answer(answer.Geometry, out, outSize, returned);
  }

  DWORD GetLayout(bool extended, void* out, DWORD outSize, DWORD* returned) const {
    DiskLayout layout;
    if (const DWORD error = LayoutOf(image_->descriptor, facts_.sectorSize, &layout)) return error;
    // An MBR layout shows its four entries, used or not.
    std::vector<const DiskPartition*> slots;
    if (layout.style == PARTITION_STYLE_MBR || layout.style == PARTITION_STYLE_RAW) {
      slots.assign(4, nullptr);
      // Places each partition by its slot, not by its order in the list, so gaps in the table stay
      // visible to the caller. The slot must be below 4 here.
      for (const DiskPartition& one : layout.partitions) slots[one.slot] = &one;
    } else {
      for (const DiskPartition& one : layout.partitions) slots.push_back(&one);
    }
    // A disk with no table reports no entries at all, rather than four empty ones.
    if (layout.style == PARTITION_STYLE_RAW) slots.clear();
    if (!extended) {
      // The older structure has no fields for GPT, so the caller is made to use the extended
      // control.
      if (layout.style == PARTITION_STYLE_GPT) return ERROR_INVALID_FUNCTION;
      const size_t size = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
                          sizeof(PARTITION_INFORMATION) * slots.size();
      // The declared structure already contains one entry, so its full size is asked for even when
      // there are none to report; the count returned is still the shorter size.
      if (out == nullptr || outSize < std::max(size, sizeof(DRIVE_LAYOUT_INFORMATION))) {
        return ERROR_INSUFFICIENT_BUFFER;
      }
      // Makes the unused slots read as empty entries; the loop below skips them.
      std::memset(out, 0, size);
      auto* answer = static_cast<DRIVE_LAYOUT_INFORMATION*>(out);
      answer->PartitionCount = static_cast<DWORD>(slots.size());
      answer->Signature = layout.signature;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] != nullptr) {
          PutMbrEntry(*slots[i], facts_.sectorSize, &answer->PartitionEntry[i]);
        }
      }
      *returned = static_cast<DWORD>(size);
      return ERROR_SUCCESS;
    }
    const size_t size = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                        sizeof(PARTITION_INFORMATION_EX) * slots.size();
    if (out == nullptr || outSize < std::max(size, sizeof(DRIVE_LAYOUT_INFORMATION_EX))) {
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(out, 0, size);
    auto* answer = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
    answer->PartitionStyle = layout.style;
    answer->PartitionCount = static_cast<DWORD>(slots.size());
    if (layout.style == PARTITION_STYLE_GPT) {
      answer->Gpt.DiskId = layout.diskGuid;
      answer->Gpt.StartingUsableOffset.QuadPart =
          static_cast<LONGLONG>(layout.firstUsable * facts_.sectorSize);
      // The last usable sector is inclusive, hence the 1 added: bounds of 34 and 2,014 make 1,981
      // sectors, or 1,014,272 bytes at 512 each.
      answer->Gpt.UsableLength.QuadPart =
          static_cast<LONGLONG>((layout.lastUsable + 1 - layout.firstUsable) * facts_.sectorSize);
      answer->Gpt.MaxPartitionCount = layout.entryCount;
    } else {
      answer->Mbr.Signature = layout.signature;
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      // Set for empty slots as well, so that every entry names its style; PutEntry sees only the
      // used ones.
      answer->PartitionEntry[i].PartitionStyle = layout.style;
      if (slots[i] != nullptr) {
        PutEntry(layout.style, *slots[i], facts_.sectorSize, &answer->PartitionEntry[i]);
      }
    }
    *returned = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
  }

  DWORD Descriptor(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) const {
    DeviceDescriptor facts;
    facts.bus = facts_.bus;
    facts.removable = facts_.removable;
    facts.vendor = facts_.vendor;
    facts.product = facts_.product;
    facts.revision = facts_.revision;
    facts.serial = facts_.serial;
    return AnswerDeviceDescriptor(facts, in, inSize, out, outSize, returned);
  }

  // A new layout replaces the table: the entries given, each checked against the disk.
  DWORD SetLayout(bool extended, const void* in, DWORD inSize) {
    if (!write_) return ERROR_ACCESS_DENIED;
    // The bytes before the first entry. Input with no entries may end there, although the declared
    // structure is longer.
    const size_t head = extended ? offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)
                                 : offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);
    const size_t entrySize =
        extended ? sizeof(PARTITION_INFORMATION_EX) : sizeof(PARTITION_INFORMATION);
    if (in == nullptr || inSize < head) return ERROR_INVALID_PARAMETER;
    const auto* bytes = static_cast<const char*>(in);
    DWORD style = PARTITION_STYLE_MBR;
    DWORD count = 0;
    // The extended input starts with the style and then the count, the plain one with the count
    // alone. For the plain form both copies read the same four bytes and the style stays MBR.
    std::memcpy(extended ? &style : &count, bytes, 4);
    std::memcpy(&count, bytes + (extended ? 4 : 0), 4);
    // Divides the room instead of multiplying the count, so a huge count cannot overflow its way
    // past the test.
    if (count > (inSize - head) / entrySize) return ERROR_INVALID_PARAMETER;
    // Held from reading the old table to writing the new one, so that no other layout change falls
    // in between and is lost.
    const std::lock_guard<std::mutex> lock(Tables().tableLock);
    DiskLayout old;
    if (const DWORD error = LayoutOf(image_->descriptor, facts_.sectorSize, &old)) return error;
    DiskLayout layout;
    layout.style = style;
    if (style == PARTITION_STYLE_GPT) {
      // The usable bounds and entry count come from the table already on the disk and not from the
      // caller, so a GPT layout can replace only another GPT layout.
      if (old.style != PARTITION_STYLE_GPT) return ERROR_NOT_SUPPORTED;
      DRIVE_LAYOUT_INFORMATION_EX given{};
      // Copies only the header, as the input may be shorter than the full structure; the entries
      // are copied one by one below.
      std::memcpy(&given, bytes, head);
      layout.diskGuid = given.Gpt.DiskId;
      layout.firstUsable = old.firstUsable;
      layout.lastUsable = old.lastUsable;
      layout.entryCount = old.entryCount;
    } else if (style == PARTITION_STYLE_MBR) {
      uint32_t signature = 0;
      // The signature follows the fields read above: at byte 8 after style and count, at byte 4
      // after the count alone.
      std::memcpy(&signature, bytes + (extended ? 8 : 4), 4);
      layout.signature = signature;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    for (DWORD i = 0; i < count; ++i) {
      DiskPartition one;
      one.slot = i;
      // Slots keep the caller's positions while numbers count the entries kept: used, empty, used
      // gives slots 0 and 2 with numbers 1 and 2.
      one.number = static_cast<DWORD>(layout.partitions.size() + 1);
      if (extended) {
        PARTITION_INFORMATION_EX entry{};
        // Copied out because the caller's bytes need not be aligned for the structure.
        std::memcpy(&entry, bytes + head + i * entrySize, entrySize);
        one.offset = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        one.length = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        if (style == PARTITION_STYLE_GPT) {
          one.typeGuid = entry.Gpt.PartitionType;
          one.idGuid = entry.Gpt.PartitionId;
          one.attributes = entry.Gpt.Attributes;
          for (WCHAR unit : entry.Gpt.Name) {
            if (unit == 0) break;
            one.name.push_back(unit);
          }
          const GUID zero{};
          // An all-zero type marks an unused GPT entry, which takes no number and is not checked
          // against the disk.
          if (std::memcmp(&one.typeGuid, &zero, sizeof(GUID)) == 0) continue;
        } else {
          one.type = entry.Mbr.PartitionType;
          one.boot = entry.Mbr.BootIndicator != 0;
        }
      } else {
        PARTITION_INFORMATION entry{};
        std::memcpy(&entry, bytes + head + i * entrySize, entrySize);
        one.offset = static_cast<uint64_t>(entry.StartingOffset.QuadPart);
        one.length = static_cast<uint64_t>(entry.PartitionLength.QuadPart);
        one.type = entry.PartitionType;
        one.boot = entry.BootIndicator != 0;
      }
      // The MBR counterpart: a type of 0 or a length of 0 means that the slot is empty.
      if (style == PARTITION_STYLE_MBR && (one.type == 0 || one.length == 0)) continue;
      layout.partitions.push_back(one);
    }
    // The complete layout is checked before the first write, so a refused request leaves the old
    // table whole.
    if (!FitsDisk(layout, ImageSize(image_->descriptor), facts_.sectorSize)) {
      return ERROR_INVALID_PARAMETER;
    }
    return WriteLayout(image_->descriptor, facts_.sectorSize, layout);
  }

  // The open's partition in the table, or null for the whole disk.
  const DiskPartition* Mine(const DiskLayout& layout) const {
    // Returns a pointer into the layout passed in, valid only while the caller keeps that layout
    // alive and unchanged.
    for (const DiskPartition& one : layout.partitions) {
      if (partition_ != 0 && one.number == partition_) return &one;
    }
    return nullptr;
  }

  DWORD GetPartition(bool extended, void* out, DWORD outSize, DWORD* returned) const {
    DiskLayout layout;
    if (const DWORD error = LayoutOf(image_->descriptor, facts_.sectorSize, &layout)) return error;
    DiskPartition whole;
    whole.length = ImageSize(image_->descriptor);
    const DiskPartition* mine = Mine(layout);
    // The open's number may have left the table since it was placed; without this test the whole
    // disk would be described in its stead.
    if (partition_ != 0 && mine == nullptr) return ERROR_FILE_NOT_FOUND;
    if (mine == nullptr) mine = &whole;
    if (!extended) {
      if (layout.style == PARTITION_STYLE_GPT) return ERROR_INVALID_FUNCTION;
      PARTITION_INFORMATION answer{};
      PutMbrEntry(*mine, facts_.sectorSize, &answer);
      // PutMbrEntry sets this flag for whatever it is given, so it is taken back for the record
      // that stands for the whole disk.
      if (mine == &whole) answer.RecognizedPartition = 0;
      return Answer(answer, out, outSize, returned);
    }
    PARTITION_INFORMATION_EX answer{};
    // The whole of an MBR disk is shown as raw, as it has no entry of its own. On a GPT disk the
    // style remains GPT, with the type, id and name left at their defaults.
    PutEntry(
        mine == &whole && layout.style == PARTITION_STYLE_MBR ? PARTITION_STYLE_RAW : layout.style,
        *mine, facts_.sectorSize, &answer);
    return Answer(answer, out, outSize, returned);
  }

  // Changes the MBR type code of the open's partition.
  DWORD SetPartition(bool extended, const void* in, DWORD inSize) {
    if (!write_) return ERROR_ACCESS_DENIED;
    const DWORD needed =
        extended ? sizeof(PARTITION_INFORMATION_EX) : sizeof(PARTITION_INFORMATION);
    if (in == nullptr || inSize < needed) return ERROR_INVALID_PARAMETER;
    BYTE type = 0;
    if (extended) {
      PARTITION_INFORMATION_EX entry{};
      std::memcpy(&entry, in, sizeof(entry));
      // A GPT entry has no one-byte type to change.
      if (entry.PartitionStyle != PARTITION_STYLE_MBR) return ERROR_NOT_SUPPORTED;
      type = entry.Mbr.PartitionType;
    } else {
      PARTITION_INFORMATION entry{};
      std::memcpy(&entry, in, sizeof(entry));
      type = entry.PartitionType;
    }
    const std::lock_guard<std::mutex> lock(Tables().tableLock);
    DiskLayout layout;
    if (const DWORD error = LayoutOf(image_->descriptor, facts_.sectorSize, &layout)) return error;
    if (layout.style != PARTITION_STYLE_MBR) return ERROR_NOT_SUPPORTED;
    for (DiskPartition& one : layout.partitions) {
      // An open of the whole disk matches no entry and so ends in the error after the loop, as
      // does a partition no longer in the table.
      if (partition_ == 0 || one.number != partition_) continue;
      // Type 0 marks an empty slot, so accepting it would turn a type change into a deletion.
      if (type == 0) return ERROR_INVALID_PARAMETER;
      one.type = type;
      // One byte changes, but the table is encoded and written through the same path as a full
      // layout.
      return WriteLayout(image_->descriptor, facts_.sectorSize, layout);
    }
    return ERROR_INVALID_FUNCTION;
  }

  std::shared_ptr<DiskImage> image_;
  DWORD disk_ = 0;
  // A copy from the time of opening: later edits of the world's text do not alter the sector size,
  // bus or descriptor texts of this open.
  DiskFacts facts_;
  // The two rights are independent, and an open may have neither: raw I/O is then refused, while
  // the controls that only query still answer.
  bool read_ = false;
  bool write_ = false;
  DWORD partition_ = 0;
  // Start and length in bytes of the extent within the image; for the whole disk the start is 0.
  uint64_t base_ = 0;
  uint64_t length_ = 0;
};

// A decimal number that is the whole text.
bool WholeNumber(std::u16string_view text, DWORD* number) {
  // Nine digits reach at most 999,999,999, which fits in 32 bits, while ten might not. Leading
  // zeros are allowed, signs and spaces are not.
  if (text.empty() || text.size() > 9) return false;
  DWORD value = 0;
  for (char16_t unit : text) {
    if (unit < u'0' || unit > u'9') return false;
    value = value * 10 + (unit - u'0');
  }
  *number = value;
  return true;
}

// Any one bit of a mask is enough, and GENERIC_ALL is in both. An access of 0 grants neither right
// but still lets the disk be opened.
constexpr DWORD kDataRead = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kDataWrite = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

}  // namespace

// Builds the complete answer in a string, fixed header first and texts after it, then copies out
// as much as the caller has room for.
DWORD AnswerDeviceDescriptor(const DeviceDescriptor& facts, const void* in, DWORD inSize, void* out,
                             DWORD outSize, DWORD* returned) {
  STORAGE_PROPERTY_QUERY query{};
  if (in == nullptr || inSize < sizeof query) return ERROR_INVALID_PARAMETER;
  std::memcpy(&query, in, sizeof query);
  if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery) {
    return ERROR_NOT_SUPPORTED;
  }
  std::string answer(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), '\0');
  STORAGE_DEVICE_DESCRIPTOR head{};
  head.Version = sizeof head;
  head.DeviceType = facts.deviceType;
  head.RemovableMedia = facts.removable ? 1 : 0;
  head.BusType = facts.bus;
  // Appends a text with its terminator and returns its offset from the start of the answer, with 0
  // meaning no such text. A four-letter text placed at offset n puts the next one at n + 5.
  const auto place = [&answer](const std::string& text) -> DWORD {
    if (text.empty()) return 0;
    const auto at = static_cast<DWORD>(answer.size());
    answer += text;
    answer += '\0';
    return at;
  };
  head.VendorIdOffset = place(facts.vendor);
  head.ProductIdOffset = place(facts.product);
  head.ProductRevisionOffset = place(facts.revision);
  head.SerialNumberOffset = place(facts.serial);
  // Can be set only now that the texts are in place, as it counts them too.
  head.Size = static_cast<DWORD>(answer.size());
  // Copies just the bytes before the raw data; copying the whole structure could overwrite the
  // first text, which starts at that point.
  std::memcpy(answer.data(), &head, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  // Eight bytes hold the version and the full size, so a caller can ask with a small buffer, learn
  // the size and ask again. A cut-off answer still succeeds.
  if (out == nullptr || outSize < 8) return ERROR_INSUFFICIENT_BUFFER;
  const DWORD copied = std::min<DWORD>(outSize, static_cast<DWORD>(answer.size()));
  std::memcpy(out, answer.data(), copied);
  *returned = copied;
  return ERROR_SUCCESS;
}

// Both numbers must be present and nothing may follow the second. The disk number may already have
// been stored when the partition part fails, so the outputs count only on true.
bool ParseDiskTarget(std::u16string_view target, DWORD* disk, DWORD* partition) {
  if (!target.starts_with(kHarddisk)) return false;
  target.remove_prefix(kHarddisk.size());
  const size_t at = target.find(kPartition);
  return at != std::u16string_view::npos && WholeNumber(target.substr(0, at), disk) &&
         WholeNumber(target.substr(at + kPartition.size()), partition);
}

DWORD OpenDisk(DWORD disk, DWORD partition, DWORD access, std::shared_ptr<ServedObject>* out) {
  DiskFacts facts;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // Comes before the lookup, so an error from here is returned even for a disk that does not
    // exist.
    if (const DWORD error = EnterCall("disk.open")) return error;
    if (!FindDisk(CurrentWorld(), disk, &facts)) return ERROR_FILE_NOT_FOUND;
  }
  const bool read = (access & kDataRead) != 0;
  const bool write = (access & kDataWrite) != 0;
  auto image = std::make_shared<DiskImage>();
  // The file is opened for writing only if the caller asked for it, so a read-only image can still
  // be opened to read. A name whose last component is a symbolic link is refused.
  image->descriptor =
      open(facts.path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (image->descriptor < 0) return ERROR_FILE_NOT_FOUND;
  auto opened = std::make_shared<DiskOpen>(image, disk, std::move(facts), read, write);
  // Comes before the open is recorded: on failure the local pointers go, the image closes and the
  // table has no trace of it.
  if (const DWORD error = opened->Place(partition)) return error;
  {
    DiskTables& tables = Tables();
    const std::lock_guard<std::mutex> lock(tables.lock);
    // Entries of closed images are removed here, at the next open of any disk, because closing one
    // does not touch the table.
    for (auto it = tables.opens.begin(); it != tables.opens.end();) {
      it = it->second.expired() ? tables.opens.erase(it) : std::next(it);
    }
    tables.opens.emplace(disk, image);
  }
  *out = std::move(opened);
  return ERROR_SUCCESS;
}

// Finds the partition that starts exactly at the offset; an offset inside a partition does not
// match. A disk that is missing or unreadable gives false too.
bool PartitionAt(DWORD disk, uint64_t offset, DWORD* partition) {
  DiskFacts facts;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (!FindDisk(CurrentWorld(), disk, &facts)) return false;
  }
  // A local image that is not recorded among the opens; it serves to close the descriptor on all
  // paths.
  DiskImage image;
  image.descriptor = open(facts.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  DiskLayout layout;
  if (image.descriptor < 0 ||
      LayoutOf(image.descriptor, facts.sectorSize, &layout) != ERROR_SUCCESS) {
    return false;
  }
  for (const DiskPartition& one : layout.partitions) {
    if (one.offset != offset) continue;
    *partition = one.number;
    return true;
  }
  return false;
}

bool DiskSectorSize(const World& world, DWORD disk, uint32_t* sectorSize) {
  DiskFacts facts;
  if (!FindDisk(world, disk, &facts)) return false;
  *sectorSize = facts.sectorSize;
  return true;
}

// Lists the disks by section name, in the order of the text, without looking at their images. A
// number returned here can therefore still be refused by FindDisk.
std::vector<DWORD> DiskNumbers(World& world) {
  std::vector<DWORD> numbers;
  const auto disks = world.files.find("disks");
  if (disks == world.files.end()) return numbers;
  for (const Section& section : disks->second.sections) {
    DWORD number = 0;
    // Widened unit by unit so that WholeNumber can be used; names that are not plain numbers are
    // left out.
    std::u16string name(section.name.begin(), section.name.end());
    if (WholeNumber(name, &number)) numbers.push_back(number);
  }
  return numbers;
}

DWORD ReadDiskState(DWORD disk, DiskState* state) {
  DiskFacts facts;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (!FindDisk(CurrentWorld(), disk, &facts)) return ERROR_FILE_NOT_FOUND;
  }
  DiskImage image;
  image.descriptor = open(facts.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (image.descriptor < 0) return ERROR_FILE_NOT_FOUND;
  state->number = disk;
  state->size = ImageSize(image.descriptor);
  state->sectorSize = facts.sectorSize;
  state->removable = facts.removable;
  state->bus = facts.bus;
  // The other fields are filled in by now, so when the table cannot be read the caller still has
  // the disk's size and sector size along with the error.
  return LayoutOf(image.descriptor, facts.sectorSize, &state->layout);
}

DWORD EditDiskLayout(DWORD disk, const DiskLayoutEdit& edit) {
  DiskFacts facts;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (!FindDisk(CurrentWorld(), disk, &facts)) return ERROR_FILE_NOT_FOUND;
  }
  // Stays held while the caller's edit runs. The lock is not recursive, so an edit must not itself
  // start a layout change on any disk.
  const std::lock_guard<std::mutex> table(Tables().tableLock);
  DiskImage image;
  image.descriptor = open(facts.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (image.descriptor < 0) return ERROR_FILE_NOT_FOUND;
  const uint64_t size = ImageSize(image.descriptor);
  DiskLayout layout;
  // An unreadable table is treated as none, so that an edit can give a damaged disk a new one.
  if (LayoutOf(image.descriptor, facts.sectorSize, &layout) != ERROR_SUCCESS) layout = DiskLayout{};
  // An error from the edit ends the call with nothing written.
  if (const DWORD error = edit(&layout, size, facts.sectorSize)) return error;
  if (layout.style != PARTITION_STYLE_RAW) {
    if (!FitsDisk(layout, size, facts.sectorSize)) return ERROR_INVALID_PARAMETER;
    return WriteLayout(image.descriptor, facts.sectorSize, layout);
  }
  // The MBR with the GPT's header and entries, and the GPT's backup at the end.
  const uint64_t tableSectors = 2 + GptEntrySectors(facts.sectorSize);
  // If the entries take 32 sectors of 512 bytes, this is 34 sectors, or 17,408 bytes, to clear at
  // either end.
  const std::string zeros(static_cast<size_t>(tableSectors * facts.sectorSize), '\0');
  // On an image smaller than that, the tail starts at 0 too and the same bytes are cleared twice.
  // The count below is cut to the size, so the image never grows.
  const uint64_t tail = size >= zeros.size() ? size - zeros.size() : 0;
  for (const uint64_t at : {uint64_t{0}, tail}) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - at));
    if (const DWORD error = WriteImage(image.descriptor, at, zeros.data(), count)) return error;
  }
  return fsync(image.descriptor) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

DWORD OpenDiskDevice(std::u16string_view name, DWORD access, std::shared_ptr<ServedObject>* out) {
  std::u16string target;
  {
    DiskTables& tables = Tables();
    const std::lock_guard<std::mutex> lock(tables.lock);
    const auto found = tables.names.find(FoldCase(name));
    // The latest definition wins. The list cannot be empty, because DefineDosDeviceW removes a
    // name along with its last target.
    if (found != tables.names.end()) target = found->second.second.back();
  }
  DWORD disk = 0;
  DWORD partition = 0;
  // The built-in PhysicalDrive names are tried only when the name has no definition. A definition
  // that does not lead to a disk partition fails without falling back to them.
  if (target.empty()) {
    const std::u16string folded = FoldCase(name);
    if (!folded.starts_with(FoldCase(kPhysicalDrive)) ||
        !WholeNumber(name.substr(kPhysicalDrive.size()), &disk)) {
      return ERROR_FILE_NOT_FOUND;
    }
  } else if (!ParseDiskTarget(target, &disk, &partition)) {
    return ERROR_FILE_NOT_FOUND;
  }
  return OpenDisk(disk, partition, access, out);
}

}  // namespace w32sim

using namespace w32sim;

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target) {
  {
    // Released at the end of this block, so the table lock below is taken on its own.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("DefineDosDeviceW")) return FailWith(error);
  }
  if (name == nullptr || *name == 0) return FailWith(ERROR_INVALID_PARAMETER);
  const std::u16string given = name;
  if (given.find(u'\\') != std::u16string::npos) return FailWith(ERROR_INVALID_NAME);
  DiskTables& tables = Tables();
  const std::lock_guard<std::mutex> lock(tables.lock);
  const std::u16string folded = FoldCase(given);
  if ((flags & DDD_REMOVE_DEFINITION) != 0) {
    const auto found = tables.names.find(folded);
    if (found == tables.names.end()) return FailWith(ERROR_FILE_NOT_FOUND);
    std::vector<std::u16string>& targets = found->second.second;
    // With no target given, the newest definition is the one removed, which brings the one before
    // it back into force.
    auto which = targets.end() - 1;
    if (target != nullptr && *target != 0) {
      const std::u16string wanted = target;
      which = targets.end();
      // Searches from the newest to the oldest. With targets A, AB and AC, the prefix A removes
      // AC, while an exact match on A removes the first.
      for (auto it = targets.end(); it != targets.begin();) {
        --it;
        const bool match =
            (flags & DDD_EXACT_MATCH_ON_REMOVE) != 0 ? *it == wanted : it->starts_with(wanted);
        if (match) {
          which = it;
          break;
        }
      }
      if (which == targets.end()) return FailWith(ERROR_FILE_NOT_FOUND);
    }
    targets.erase(which);
    // Keeps the rule that a name in the table has at least one target, which OpenDiskDevice relies
    // on when it takes the last.
    if (targets.empty()) tables.names.erase(found);
    return TRUE;
  }
  // Without a raw target path the target is a DOS path, which no disk is reached by here.
  if ((flags & DDD_RAW_TARGET_PATH) == 0 || target == nullptr || *target == 0) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  auto& entry = tables.names[folded];
  // The spelling of the first definition is kept for listings, even if later ones use another
  // case.
  if (entry.first.empty()) entry.first = given;
  entry.second.emplace_back(target);
  return TRUE;
}

DWORD QueryDosDeviceW(LPCWSTR name, LPWSTR targets, DWORD size) {
  std::vector<std::u16string> list;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("QueryDosDeviceW")) {
      SetLastError(error);
      return 0;
    }
    World& world = CurrentWorld();
    const auto disks = world.files.find("disks");
    DiskTables& tables = Tables();
    const std::lock_guard<std::mutex> held(tables.lock);
    if (name == nullptr) {
      // Without a name the answer is the names themselves: the defined ones in the order of their
      // folded form, then one for each section of the disks text.
      for (const auto& [folded, entry] : tables.names) list.push_back(entry.first);
      if (disks != world.files.end()) {
        for (const Section& section : disks->second.sections) {
          std::u16string number;
          if (Utf16FromWtf8(section.name, &number))
            list.push_back(std::u16string(kPhysicalDrive) + number);
        }
      }
    } else {
      const std::u16string given = name;
      const auto found = tables.names.find(FoldCase(given));
      DWORD disk = 0;
      DiskFacts facts;
      std::u16string device;
      if (found != tables.names.end()) {
        // Reversed, so the definition in force comes first and the ones it hides follow.
        list.assign(found->second.second.rbegin(), found->second.second.rend());
      } else if (given.size() == 2 && given[1] == u':' &&
                 VolumeDeviceOfLetter(world, given[0], &device)) {
        // A drive letter is looked up only when it has no definition of its own, and comes before
        // the physical drive names.
        list.push_back(device);
      } else if (FoldCase(given).starts_with(FoldCase(kPhysicalDrive)) &&
                 WholeNumber(std::u16string_view(given).substr(kPhysicalDrive.size()), &disk) &&
                 FindDisk(world, disk, &facts)) {
        const std::string digits = std::to_string(disk);
        list.push_back(std::u16string(kHarddisk) + std::u16string(digits.begin(), digits.end()) +
                       u"\\DR0");
      }
    }
  }
  if (list.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string joined;
  // Each string ends in a zero and one more closes the list: "C:" and "D:" take 3 + 3 + 1 = 7
  // units. Size and result count units, not bytes, and include those zeros.
  for (const std::u16string& one : list) joined += one + u'\0';
  joined += u'\0';
  if (targets == nullptr || size < joined.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(targets, joined.data(), joined.size() * sizeof(WCHAR));
  return static_cast<DWORD>(joined.size());
}

DWORD W32SimCreateDisk(DWORD number, const char* image, uint64_t size, BOOL gpt,
                       const W32SimPartition* partitions, DWORD count, DWORD bus, BOOL removable) {
  return W32SimCreateDiskOfSectors(number, image, size, kDefaultSectorSize, gpt, partitions, count,
                                   bus, removable);
}

DWORD W32SimCreateDiskOfSectors(DWORD number, const char* image, uint64_t size, DWORD sectorSize,
                                BOOL gpt, const W32SimPartition* partitions, DWORD count, DWORD bus,
                                BOOL removable) {
  if (image == nullptr || (count > 0 && partitions == nullptr) || !ValidSectorSize(sectorSize)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Held to the end, through writing the image and saving the text, so two calls cannot both find
  // the same number free.
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  DiskFacts facts;
  if (FindDisk(world, number, &facts)) return ERROR_ALREADY_EXISTS;
  std::string path;
  if (!ImagePath(world, image, &path)) return ERROR_PATH_NOT_FOUND;
  DiskLayout layout;
  layout.style = gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
  // Identities that differ per disk and stay the same from run to run, so images compare.
  layout.signature = 0x4B520000u + number;
  layout.diskGuid = {0x4B520000u + number, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  const uint64_t sectors = size / sectorSize;
  // Needed before FitsDisk, which reads the usable bounds from a GPT layout; for MBR it does not
  // look at them.
  SetEmptyGptBounds(size, sectorSize, &layout);
  for (DWORD i = 0; i < count; ++i) {
    DiskPartition one;
    // Numbers start at 1 and slots at 0, so the first partition given is number 1 in slot 0.
    one.number = i + 1;
    one.slot = i;
    one.offset = partitions[i].offset;
    one.length = partitions[i].length;
    one.type = partitions[i].type;
    one.boot = partitions[i].boot != 0;
    one.typeGuid = kBasicData;
    one.idGuid = {0x4B520000u + number, static_cast<uint16_t>(i + 1), 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    // Type 0 would make an MBR entry count as empty. For GPT the type byte is not checked, as
    // those partitions get the basic data type above.
    if (!gpt && one.type == 0) return ERROR_INVALID_PARAMETER;
    layout.partitions.push_back(one);
  }
  // All checks on sizes and partitions come before the file is created, so a refused request has
  // nothing to undo.
  if (size % sectorSize != 0 || sectors < (gpt ? GptMinimumSectors(sectorSize) : 1u) ||
      !FitsDisk(layout, size, sectorSize)) {
    return ERROR_INVALID_PARAMETER;
  }
  // O_EXCL makes the call fail if the file is already there, so an existing image is never
  // overwritten, and the clean-up below removes only a file made here.
  const int descriptor =
      open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
  // Sets the length without writing data, so the image starts as zeros and takes up little room.
  DWORD error =
      ftruncate(descriptor, static_cast<off_t>(size)) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
  // An MBR disk without partitions gets no table at all and stays all zeros, whereas an empty GPT
  // disk does get its headers.
  if (error == ERROR_SUCCESS && (count > 0 || gpt)) {
    error = WriteLayout(descriptor, sectorSize, layout);
  }
  close(descriptor);
  if (error != ERROR_SUCCESS) {
    // Without this the leftover file would make another try fail as already existing.
    unlink(path.c_str());
    return error;
  }
  TextFile& disks = world.files["disks"];
  Section section;
  section.name = std::to_string(number);
  section.entries.push_back({"image", image});
  section.entries.push_back({"bus", std::to_string(bus)});
  // Written only when it differs from the default that FindDisk assumes for a missing key.
  if (sectorSize != kDefaultSectorSize) {
    section.entries.push_back({"sectorsize", std::to_string(sectorSize)});
  }
  if (removable) section.entries.push_back({"removable", "1"});
  disks.sections.push_back(std::move(section));
  return SaveWorldFile(world, "disks");
}

// Works in two steps: the disk leaves the world's text, so new opens fail, and then the existing
// opens are flagged. The image file itself is not deleted.
DWORD W32SimRemoveDisk(DWORD number) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const auto disks = world.files.find("disks");
    if (disks == world.files.end()) return ERROR_FILE_NOT_FOUND;
    std::vector<Section>& sections = disks->second.sections;
    const std::string name = std::to_string(number);
    const auto found = std::find_if(sections.begin(), sections.end(),
                                    [&name](const Section& one) { return one.name == name; });
    if (found == sections.end()) return ERROR_FILE_NOT_FOUND;
    sections.erase(found);
    // If the text cannot be saved the call ends here, and the existing opens go on working.
    if (const DWORD error = SaveWorldFile(world, "disks")) return error;
  }
  DiskTables& tables = Tables();
  const std::lock_guard<std::mutex> lock(tables.lock);
  const auto [from, to] = tables.opens.equal_range(number);
  for (auto it = from; it != to; ++it) {
    // An image already closed gives a null pointer and is passed over. The others keep their
    // descriptors until their owners let go, but their reads, writes and controls now fail with
    // ERROR_DEV_NOT_EXIST.
    if (const std::shared_ptr<DiskImage> open = it->second.lock()) open->gone = true;
  }
  tables.opens.erase(from, to);
  return ERROR_SUCCESS;
}
