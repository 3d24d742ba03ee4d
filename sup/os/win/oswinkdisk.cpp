// Windows layer: the kernel's disk calls. Physical disks are enumerated through the disk
// interface's device set (by number before Windows 2000), opened, read and written raw; their
// MBR layouts are walked, edited and written back whole; drives' boot sectors are read and
// written through their volume devices. GPT disks are listed and read, never edited (105).
#include "oswinkdisk.h"

#include <cstdlib>
#include <cstring>

#include "disk_int.h"
#include "oswin_int.h"
#include "oswinlayout.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

using oswin::DiskFind;
using oswin::DiskHandle;
using oswin::LayoutEntry;
using oswin::PartitionFind;
using oswin::PartitionHandle;
using oswin::SystemPart;

constexpr uint32_t kWindows2000 = 0x500;
// A boot-sector call moves 512 bytes at sector number x 512, whatever the drive's own sectors.
constexpr uint32_t kBootSectorBytes = 512;
constexpr uint32_t kLargestSectorBytes = 64 * 1024;
constexpr uint32_t kOldDiskNumbers = 128;
constexpr uint32_t kDevicePathBytes = 512;
constexpr uint32_t kNoMoreItems = 164;
// Both kinds of access, shared for reading and writing.
constexpr uint32_t kOpenShared = 12;
constexpr uint32_t kDevicesPresent = 0x2;
constexpr uint32_t kDeviceInterfaces = 0x10;
// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}, as SVC_GUID's words lay it out.
constexpr SVC_GUID kDiskInterface = {{0x53F56307, 0x11D0B6BF, 0xA000F294, 0x8BFB1EC9}};
constexpr uint32_t kLdmType = 0x42;
constexpr uint32_t kFaultTolerant = 0x80;
constexpr uint32_t kFaultTolerantBits = 0xC0;
constexpr uint32_t kDriveLetters = 26;
constexpr char kLayoutTag[] = "Sup: Partition Table";

constexpr char kBiosOpen[] = "Bios: Unable to open disk %s";
constexpr char kBiosRead[] = "Bios: Unable to read complete boot sector (%ld)";
constexpr char kBiosWrite[] = "Bios: Unable to write boot sector (%ld)";
constexpr char kBiosWriteShort[] = "Bios: Unable to write complete boot sector (%ld)";

// A partition object's system bytes lie off an 8-byte boundary: its state is copied in and out.
PartitionHandle LoadPartition(const void* object) {
  PartitionHandle own;
  std::memcpy(&own, static_cast<const disk::PartitionObject*>(object)->system, sizeof own);
  return own;
}
void StorePartition(void* object, const PartitionHandle& own) {
  std::memcpy(static_cast<disk::PartitionObject*>(object)->system, &own, sizeof own);
}

bool NewerThanNt4() {
  return SvcGetOSVersion() >= kWindows2000;
}

// The drive's volume device, open without buffering (for a write also to read: a write keeps
// the rest of a larger device sector); false after the CRITICAL line.
bool OpenDrive(uint32_t drive, bool write, SVC_FILE_HANDLE* handle) {
  if (drive < 1 || drive > kDriveLetters) return false;
  const char path[] = {'\\', '\\', '.', '\\', static_cast<char>('A' + drive - 1), ':', '\0'};
  *handle = SvcExtCreateFile(path, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_NO_BUFFERING, nullptr);
  if (*handle != SVC_INVALID_FILE_HANDLE) return true;
  Msg(TRACE_CRITICAL, kBiosOpen, path);
  return false;
}

// The sector size the drive's device reports; 512 where it reports none a sector can have.
uint32_t DriveSectorBytes(SVC_FILE_HANDLE handle) {
  SVC_QWORD cylinders{};
  uint32_t tracks = 0;
  uint32_t sectors = 0;
  uint32_t bytes = 0;
  if (SvcExtGetDiskGeometry(handle, &cylinders, &tracks, &sectors, &bytes) != SVC_OK) {
    return kBootSectorBytes;
  }
  const bool sound =
      bytes >= kBootSectorBytes && bytes <= kLargestSectorBytes && (bytes & (bytes - 1)) == 0;
  return sound ? bytes : kBootSectorBytes;
}

// The drive's device and the whole device sector that holds the caller's 512 bytes, in a
// buffer aligned to it, as an unbuffered device needs: a drive of 4,096-byte sectors refuses a
// transfer of 512. Both are released on leaving.
class BootSectorIo {
 public:
  BootSectorIo(uint32_t drive, uint32_t sector, bool write) {
    if (!OpenDrive(drive, write, &handle_)) return;
    sectorBytes_ = DriveSectorBytes(handle_);
    buffer_ = static_cast<char*>(std::aligned_alloc(sectorBytes_, sectorBytes_));
    if (buffer_ == nullptr) return;
    const uint64_t at = static_cast<uint64_t>(sector) * kBootSectorBytes;
    within_ = static_cast<uint32_t>(at % sectorBytes_);
    const uint64_t start = at - within_;
    offset_ = SVC_QWORD{static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
  }
  ~BootSectorIo() {
    if (handle_ != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtCloseFile(handle_));
    std::free(buffer_);
  }
  BootSectorIo(const BootSectorIo&) = delete;
  BootSectorIo& operator=(const BootSectorIo&) = delete;

  bool Ready() const { return handle_ != SVC_INVALID_FILE_HANDLE && buffer_ != nullptr; }
  // Reads the device sector whole; false after the CRITICAL line.
  bool Read() {
    uint32_t count = sectorBytes_;
    const uint32_t status = SvcExtReadFile(handle_, &offset_, &count, buffer_);
    if (status == SVC_OK && count == sectorBytes_) return true;
    Msg(TRACE_CRITICAL, kBiosRead, static_cast<long>(status != SVC_OK ? GetLastError() : count));
    return false;
  }
  // Writes the device sector whole; false after the CRITICAL line.
  bool Write() {
    uint32_t count = sectorBytes_;
    if (SvcExtWriteFile(handle_, &offset_, &count, buffer_) != SVC_OK) {
      Msg(TRACE_CRITICAL, kBiosWrite, static_cast<long>(GetLastError()));
      return false;
    }
    if (count != sectorBytes_) {
      Msg(TRACE_CRITICAL, kBiosWriteShort, static_cast<long>(count));
      return false;
    }
    return true;
  }
  bool Whole() const { return sectorBytes_ == kBootSectorBytes; }
  // The caller's 512 bytes within the device sector.
  char* Bytes() const { return buffer_ + within_; }

 private:
  char* buffer_ = nullptr;
  SVC_FILE_HANDLE handle_ = SVC_INVALID_FILE_HANDLE;
  uint32_t sectorBytes_ = kBootSectorBytes;
  uint32_t within_ = 0;
  SVC_QWORD offset_{};
};

uint32_t ReadLayout(SVC_FILE_HANDLE handle, SVC_WIN_DRIVE_LAYOUT* layout) {
  *layout = SVC_WIN_DRIVE_LAYOUT{};
  return SvcExtGetDriveLayout(handle, layout);
}

void FreeLayout(SVC_WIN_DRIVE_LAYOUT* layout) {
  if (layout->data != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(layout->data));
  *layout = SVC_WIN_DRIVE_LAYOUT{};
}

// The disk's number, geometry and style, its signature where it is MBR; the first failing
// query's status.
uint32_t FillDisk(SVC_FILE_HANDLE handle, uint32_t index, DiskFind* disk) {
  disk->disk = index;
  if (NewerThanNt4()) {
    if (const uint32_t status = SvcExtGetDiskIndex(handle, &disk->disk)) return status;
  }
  SVC_QWORD cylinders{};
  if (const uint32_t status =
          SvcExtGetDiskGeometry(handle, &cylinders, &disk->tracksPerCylinder,
                                &disk->sectorsPerTrack, &disk->bytesPerSector)) {
    return status;
  }
  disk->cylinders = (static_cast<uint64_t>(cylinders.high) << 32) | cylinders.low;
  SVC_WIN_DRIVE_LAYOUT layout{};
  if (const uint32_t status = ReadLayout(handle, &layout)) return status;
  // A GPT or raw disk shows its own style, so that no caller takes it for MBR; it has no
  // MBR signature.
  disk->style = oswin::LayoutStyle(layout);
  disk->signature = 0;
  if (disk->style == SVC_WIN_PARTITION_MBR) {
    uint32_t signature = 0;
    std::memcpy(
        &signature,
        static_cast<const char*>(layout.data) + (layout.form == SVC_WIN_LAYOUT_EXTENDED ? 8 : 4),
        sizeof signature);
    disk->signature = signature;
  }
  FreeLayout(&layout);
  return SVC_OK;
}

// Opens the disk at the search's index, *opened false where it cannot be opened: 0, 64 past
// the last, or a status of the device set.
uint32_t OpenIndexed(const DiskFind& find, uint32_t index, SVC_FILE_HANDLE* handle, bool* opened) {
  *opened = false;
  if (find.devices == nullptr) {
    if (index >= kOldDiskNumbers) return SVC_NOT_FOUND;
    *opened = SvcExtOpenDisk(index, kOpenShared, handle) == SVC_OK;
    return SVC_OK;
  }
  char path[kDevicePathBytes];
  const uint32_t status = SvcExtSetDiEnumDeviceInterfaces(find.devices, &kDiskInterface, index,
                                                          sizeof path, path, nullptr);
  if (status == kNoMoreItems) return SVC_NOT_FOUND;
  if (status != SVC_OK) return status;
  *opened = SvcExtOpenFile(path, kOpenShared, handle) == SVC_OK;
  return SVC_OK;
}

// A partition's record from its layout entry: 64 for a free or LDM entry, 105 on GPT.
uint32_t EntryInfo(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t index, uint32_t disk,
                   SVC_WIN_PARTITION_INFO* info) {
  if (oswin::LayoutStyle(layout) != SVC_WIN_PARTITION_MBR) return SVC_NOT_SUPPORTED;
  LayoutEntry entry;
  if (!oswin::GetLayoutEntry(layout, index, &entry)) return SVC_NOT_FOUND;
  if (entry.type == 0 || entry.type == kLdmType) return SVC_NOT_FOUND;
  *info = SVC_WIN_PARTITION_INFO{};
  info->style = SVC_WIN_PARTITION_MBR;
  info->number = entry.number;
  info->disk = disk;
  info->offset = entry.offset;
  info->length = entry.length;
  info->hiddenSectors = entry.hiddenSectors;
  info->bootIndicator = entry.boot;
  info->type = (entry.type & kFaultTolerant) != 0 ? entry.type & ~kFaultTolerantBits : entry.type;
  SUP_IGNORE_STATUS(SvcGetMbrPartitionTypeString(static_cast<uint8_t>(info->type),
                                                 sizeof info->typeName - 1, info->typeName));
  // A partition that no volume lies on is there all the same, unmounted.
  const uint32_t status = SvcExtIsPartitionMounted(disk, entry.number, &info->mounted);
  return status == SVC_NOT_FOUND ? static_cast<uint32_t>(SVC_OK) : status;
}

// The MBR layout of a disk opened for the edit, or 105 for another style.
uint32_t OpenForEdit(const SVC_WIN_PARTITION_INFO& info, SVC_FILE_HANDLE* handle,
                     SVC_WIN_DRIVE_LAYOUT* layout) {
  if (info.style != SVC_WIN_PARTITION_MBR) return SVC_NOT_SUPPORTED;
  if (const uint32_t status = SvcExtOpenDisk(info.disk, kOpenShared, handle)) return status;
  uint32_t status = ReadLayout(*handle, layout);
  if (status == SVC_OK && (layout->form != SVC_WIN_LAYOUT_EXTENDED ||
                           oswin::LayoutStyle(*layout) != SVC_WIN_PARTITION_MBR)) {
    status = SVC_NOT_SUPPORTED;
  }
  if (status != SVC_OK) {
    FreeLayout(layout);
    SUP_IGNORE_STATUS(SvcExtCloseFile(*handle));
  }
  return status;
}

uint32_t DiskBytes(SVC_FILE_HANDLE handle, uint64_t* bytes) {
  // The length control answers the disk's bytes as one 64-bit value.
  int64_t length = 0;
  uint32_t returned = 0;
  const uint32_t status = SvcExtIoctl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                      sizeof length, &returned, nullptr);
  if (status != SVC_OK) return status;
  if (returned < sizeof length) return SVC_OS_ERROR;
  *bytes = length < 0 ? 0 : static_cast<uint64_t>(length);
  return SVC_OK;
}

// A copy of the layout with `extra` more entries, zeroed, its count raised.
uint32_t GrowLayout(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t extra,
                    SVC_WIN_DRIVE_LAYOUT* grown) {
  constexpr uint32_t kEntryBytes = 144;
  constexpr uint32_t kHeadBytes = 48;
  const uint32_t count = oswin::LayoutCount(layout);
  const uint32_t size = kHeadBytes + (count + extra) * kEntryBytes;
  void* block = nullptr;
  if (SvcAllocateMemory(size, 0, kLayoutTag, &block) != SVC_OK) return SVC_NO_MEMORY;
  std::memset(block, 0, size);
  std::memcpy(block, layout.data, kHeadBytes + count * kEntryBytes);
  const uint32_t newCount = count + extra;
  std::memcpy(static_cast<char*>(block) + 4, &newCount, sizeof newCount);
  *grown = SVC_WIN_DRIVE_LAYOUT{SVC_WIN_LAYOUT_EXTENDED, size, block};
  return SVC_OK;
}

}  // namespace

// Windows gives no program BIOS calls: only boot sectors are reached, through their drives.
uint32_t OsdBiosRead(void) {
  return SVC_NOT_HANDLED;
}
uint32_t OsdBiosWrite(void) {
  return SVC_NOT_HANDLED;
}
uint32_t OsdBiosGetDiskGeometry(void) {
  return SVC_NOT_HANDLED;
}

uint32_t OsdBiosReadBootSector(uint32_t drive, uint32_t sector, void* buffer) {
  if (buffer == nullptr) return oswin::kBootSectorRead;
  BootSectorIo io(drive, sector, false);
  if (!io.Ready() || !io.Read()) return oswin::kBootSectorRead;
  std::memcpy(buffer, io.Bytes(), kBootSectorBytes);
  return SVC_OK;
}

uint32_t OsdBiosWriteBootSector(uint32_t drive, uint32_t sector, const void* buffer) {
  if (buffer == nullptr) return oswin::kBootSectorWrite;
  BootSectorIo io(drive, sector, true);
  if (!io.Ready() || (!io.Whole() && !io.Read())) return oswin::kBootSectorWrite;
  std::memcpy(io.Bytes(), buffer, kBootSectorBytes);
  return io.Write() ? static_cast<uint32_t>(SVC_OK)
                    : static_cast<uint32_t>(oswin::kBootSectorWrite);
}

uint32_t OsdFindFirstDisk(void* search) {
  auto* find = SystemPart<DiskFind>(static_cast<SVC_DISK_FIND*>(search)->system);
  find->devices = nullptr;
  if (NewerThanNt4()) {
    if (const uint32_t status = SvcExtSetDiGetClassDevs(
            &kDiskInterface, kDevicesPresent | kDeviceInterfaces, &find->devices)) {
      find->devices = nullptr;
      return status;
    }
  }
  find->next = 0;
  return OsdFindNextDisk(search);
}

uint32_t OsdFindNextDisk(void* search) {
  auto* find = SystemPart<DiskFind>(static_cast<SVC_DISK_FIND*>(search)->system);
  // Each index is tried once; one whose disk cannot be opened or queried is passed over.
  for (uint32_t index = find->next;; ++index) {
    SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
    bool opened = false;
    if (const uint32_t status = OpenIndexed(*find, index, &handle, &opened)) return status;
    if (!opened) continue;
    DiskFind found = *find;
    const uint32_t status = FillDisk(handle, index, &found);
    SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
    if (status != SVC_OK) continue;
    found.current = index;
    found.next = index + 1;
    *find = found;
    return SVC_OK;
  }
}

uint32_t OsdFindDiskClose(void* search) {
  auto* find = SystemPart<DiskFind>(static_cast<SVC_DISK_FIND*>(search)->system);
  find->current = 0;
  find->next = 0;
  if (find->devices != nullptr) SUP_IGNORE_STATUS(SvcExtSetDiDestroyDeviceInfoList(find->devices));
  find->devices = nullptr;
  return SVC_OK;
}

uint32_t OsdOpenDisk(void* object) {
  auto* disk = static_cast<disk::DiskObject*>(object);
  auto* own = SystemPart<DiskHandle>(disk->system);
  own->handle = SVC_INVALID_FILE_HANDLE;
  return SvcExtOpenDisk(disk->disk, disk->flags, &own->handle);
}

uint32_t OsdCloseDisk(void* object) {
  auto* own = SystemPart<DiskHandle>(static_cast<disk::DiskObject*>(object)->system);
  if (own->handle != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtCloseFile(own->handle));
  own->handle = SVC_INVALID_FILE_HANDLE;
  return SVC_OK;
}

uint32_t OsdGetDiskInfo(void* object, void* search) {
  auto* disk = static_cast<disk::DiskObject*>(object);
  auto* find = SystemPart<DiskFind>(static_cast<SVC_DISK_INFO*>(search)->system);
  return FillDisk(SystemPart<DiskHandle>(disk->system)->handle, disk->disk, find);
}

uint32_t OsdReadDisk(void* object, const SVC_QWORD* offset, uint32_t* length, void* buffer) {
  auto* own = SystemPart<DiskHandle>(static_cast<disk::DiskObject*>(object)->system);
  return SvcExtReadFile(own->handle, offset, length, buffer);
}

uint32_t OsdWriteDisk(void* object, const SVC_QWORD* offset, uint32_t* length, const void* buffer) {
  auto* own = SystemPart<DiskHandle>(static_cast<disk::DiskObject*>(object)->system);
  return SvcExtWriteFile(own->handle, offset, length, buffer);
}

uint32_t OsdFindFirstPartition(void* search) {
  auto* record = static_cast<SVC_PARTITION_FIND*>(search);
  auto* find = SystemPart<PartitionFind>(record->system);
  find->next = 0;
  find->layout = SVC_WIN_DRIVE_LAYOUT{};
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenDisk(record->disk, kOpenShared, &handle)) return status;
  const uint32_t status = ReadLayout(handle, &find->layout);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  if (status != SVC_OK) return status;
  if (oswin::LayoutStyle(find->layout) != SVC_WIN_PARTITION_MBR) {
    FreeLayout(&find->layout);
    return SVC_NOT_SUPPORTED;
  }
  return OsdFindNextPartition(search);
}

uint32_t OsdFindNextPartition(void* search) {
  auto* record = static_cast<SVC_PARTITION_FIND*>(search);
  auto* find = SystemPart<PartitionFind>(record->system);
  const uint32_t count = oswin::LayoutCount(find->layout);
  for (uint32_t index = find->next; index < count; ++index) {
    SVC_WIN_PARTITION_INFO info{};
    const uint32_t status = EntryInfo(find->layout, index, record->disk, &info);
    if (status == SVC_NOT_FOUND) continue;
    if (status != SVC_OK) return status;
    if ((find->flags & oswin::kSkipMounted) != 0 && info.mounted != 0) continue;
    find->info = info;
    find->current = index;
    find->next = index + 1;
    return SVC_OK;
  }
  find->next = count;
  return SVC_NOT_FOUND;
}

uint32_t OsdFindPartitionClose(void* search) {
  FreeLayout(&SystemPart<PartitionFind>(static_cast<SVC_PARTITION_FIND*>(search)->system)->layout);
  return SVC_OK;
}

uint32_t OsdOpenPartition(void* object) {
  auto* partition = static_cast<disk::PartitionObject*>(object);
  PartitionHandle own{SVC_INVALID_FILE_HANDLE, SVC_WIN_DRIVE_LAYOUT{}};
  StorePartition(object, own);
  if (const uint32_t status = SvcExtOpenDisk(partition->disk, partition->flags, &own.handle)) {
    return status;
  }
  const uint32_t status = ReadLayout(own.handle, &own.layout);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtCloseFile(own.handle));
    return status;
  }
  StorePartition(object, own);
  return SVC_OK;
}

uint32_t OsdClosePartition(void* object) {
  PartitionHandle own = LoadPartition(object);
  FreeLayout(&own.layout);
  if (own.handle != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtCloseFile(own.handle));
  own.handle = SVC_INVALID_FILE_HANDLE;
  StorePartition(object, own);
  return SVC_OK;
}

uint32_t OsdReadPartition(void* object, const SVC_QWORD* offset, uint32_t* length, void* buffer) {
  return SvcExtReadFile(LoadPartition(object).handle, offset, length, buffer);
}

uint32_t OsdWritePartition(void* object, const SVC_QWORD* offset, uint32_t* length,
                           const void* buffer) {
  return SvcExtWriteFile(LoadPartition(object).handle, offset, length, buffer);
}

uint32_t OsdGetPartitionInfo(void* object, void* info) {
  auto* partition = static_cast<disk::PartitionObject*>(object);
  const PartitionHandle own = LoadPartition(object);
  if (oswin::LayoutStyle(own.layout) != SVC_WIN_PARTITION_MBR) return SVC_NOT_SUPPORTED;
  const uint32_t index = oswin::FindLayoutEntry(own.layout, partition->partition);
  return EntryInfo(own.layout, index, partition->disk, static_cast<SVC_WIN_PARTITION_INFO*>(info));
}

uint32_t OsdSetPartitionInfo(void* object, const void* given) {
  auto* partition = static_cast<disk::PartitionObject*>(object);
  const PartitionHandle own = LoadPartition(object);
  const auto& info = *static_cast<const SVC_WIN_PARTITION_INFO*>(given);
  if (oswin::LayoutStyle(own.layout) != SVC_WIN_PARTITION_MBR) return SVC_NOT_SUPPORTED;
  const uint32_t index = oswin::FindLayoutEntry(own.layout, partition->partition);
  LayoutEntry entry;
  if (!oswin::GetLayoutEntry(own.layout, index, &entry)) return SVC_NOT_FOUND;
  // Everything is checked before the layout changes, so a refused change leaves it as read.
  if (info.type == 0 || info.type == kLdmType || (info.type & kFaultTolerant) != 0) {
    return SVC_BAD_ARGUMENT;
  }
  uint64_t diskBytes = 0;
  if (const uint32_t status = DiskBytes(own.handle, &diskBytes)) return status;
  if (!oswin::RangeFree(own.layout, diskBytes, info.offset, info.length, info.type, index)) {
    return SVC_BAD_ARGUMENT;
  }
  entry.offset = info.offset;
  entry.length = info.length;
  entry.type = info.type;
  entry.boot = info.bootIndicator != 0 ? 1 : 0;
  entry.hiddenSectors = info.hiddenSectors;
  if (!oswin::PutLayoutEntry(own.layout, index, entry)) return SVC_NOT_FOUND;
  return SvcExtSetDriveLayout(own.handle, &own.layout);
}

uint32_t OsdCreatePartition(void* given) {
  auto* info = static_cast<SVC_WIN_PARTITION_INFO*>(given);
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  SVC_WIN_DRIVE_LAYOUT layout{};
  if (const uint32_t status = OpenForEdit(*info, &handle, &layout)) return status;
  uint64_t diskBytes = 0;
  uint32_t status = DiskBytes(handle, &diskBytes);
  if (status == SVC_OK &&
      (info->type == 0 || !oswin::RangeFree(layout, diskBytes, info->offset, info->length,
                                            info->type, oswin::LayoutCount(layout)))) {
    status = oswin::kPartitionOverlap;
  }
  // The new entry takes the first free one; an MBR layout grows by whole tables of four.
  uint32_t index = oswin::FreeLayoutEntry(layout);
  SVC_WIN_DRIVE_LAYOUT written = layout;
  if (status == SVC_OK && index == oswin::LayoutCount(layout)) {
    status = GrowLayout(layout, 4, &written);
  }
  if (status == SVC_OK) {
    LayoutEntry entry;
    entry.offset = info->offset;
    entry.length = info->length;
    entry.number = oswin::NextPartitionNumber(layout);
    entry.type = info->type;
    entry.boot = info->bootIndicator != 0 ? 1 : 0;
    entry.hiddenSectors = info->hiddenSectors;
    status = oswin::PutLayoutEntry(written, index, entry) ? SvcExtSetDriveLayout(handle, &written)
                                                          : static_cast<uint32_t>(SVC_OS_ERROR);
    if (status == SVC_OK) info->number = entry.number;
  }
  if (written.data != layout.data) FreeLayout(&written);
  FreeLayout(&layout);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  return status;
}

uint32_t OsdDeletePartition(const void* given) {
  const auto& info = *static_cast<const SVC_WIN_PARTITION_INFO*>(given);
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  SVC_WIN_DRIVE_LAYOUT layout{};
  if (const uint32_t status = OpenForEdit(info, &handle, &layout)) return status;
  const uint32_t index = oswin::FindLayoutEntry(layout, info.number);
  LayoutEntry entry;
  uint32_t status = SVC_NOT_FOUND;
  if (oswin::GetLayoutEntry(layout, index, &entry)) {
    entry.type = 0;
    status = oswin::PutLayoutEntry(layout, index, entry) ? SvcExtSetDriveLayout(handle, &layout)
                                                         : static_cast<uint32_t>(SVC_NOT_FOUND);
  }
  FreeLayout(&layout);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  return status;
}
