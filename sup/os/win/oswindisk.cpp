// Windows layer: physical disks and partitions opened by number through a DOS device name that
// points at the kernel's "\Device\HarddiskN\PartitionM", their geometry, drive layouts and
// partition records, the active partition, and whether a partition's volume is mounted.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "oswin_int.h"
#include "sup/disk.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kWindowsXp = 0x501;
constexpr uint32_t kMsgDiskDevice = 0x28003B;
constexpr char kPartitionDevice[] = "\\\\.\\$prefix$RawPart%lu_%lu";
constexpr uint32_t kDeviceBytes = 128;
constexpr uint32_t kOldLayoutBytes = 40;
constexpr uint32_t kLayoutBytes = 192;
// Read and write, full sharing; no data access, full sharing.
constexpr uint32_t kOpenReadWriteShared = 15;
constexpr uint32_t kOpenQueryShared = 2060;
constexpr uint32_t kVolumeNameBytes = 512;
constexpr char kNoPartition[] = "Sup: partition %lu of disk %lu has no entry in its layout";

// Opens of the process so far: the counter of the device names.
std::atomic<uint32_t> gDeviceNames{0};

bool Extended() {
  return SvcGetOSVersion() >= kWindowsXp;
}

uint32_t DevicePath(const char* pattern, uint32_t disk, uint32_t partition, std::string* path) {
  char text[kDeviceBytes];
  std::snprintf(text, sizeof text, "%s", pattern != nullptr ? pattern : "");
  if (const uint32_t status = SvcExpandString(sizeof text, text)) return status;
  char formatted[kDeviceBytes];
  std::snprintf(formatted, sizeof formatted, text, static_cast<unsigned long>(disk),
                static_cast<unsigned long>(partition));
  // Appended piece by piece: a literal plus a string fails GCC's overlap check at -O3.
  *path = formatted;
  path->append(".").append(std::to_string(getpid()));
  path->append(".").append(std::to_string(gDeviceNames.fetch_add(1) + 1));
  return SVC_OK;
}

// Defines the DOS name, opens it and removes it again: 0 or the open's status; a definition
// that fails gives `undefined`, or the mapped error where that is 0.
uint32_t OpenThroughName(const std::string& path, uint32_t disk, uint32_t partition,
                         uint32_t openFlags, uint32_t undefined, SVC_FILE_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = SVC_INVALID_FILE_HANDLE;
  constexpr std::string_view kDosPrefix = "\\\\.\\";
  std::u16string name;
  if (!std::string_view(path).starts_with(kDosPrefix) ||
      oswin::WideFromUtf8(path.c_str() + kDosPrefix.size(), &name) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  const std::string object =
      "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(partition);
  const std::u16string target(object.begin(), object.end());
  if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, name.c_str(), target.c_str())) {
    return undefined != SVC_OK ? undefined : SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
  }
  const uint32_t status = SvcExtOpenFile(path.c_str(), openFlags, handle);
  (void)DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name.c_str(),
                         target.c_str());
  return status;
}

// A control with a fixed answer.
template <typename Record>
uint32_t Ask(SVC_FILE_HANDLE handle, DWORD code, Record* record) {
  uint32_t returned = 0;
  std::memset(record, 0, sizeof(Record));
  const uint32_t status =
      SvcExtIoctl(handle, code, nullptr, 0, record, sizeof(Record), &returned, nullptr);
  if (status != SVC_OK) return status;
  return returned >= sizeof(Record) ? SVC_OK : SVC_OS_ERROR;
}

void TypeName(uint32_t type, SVC_WIN_PARTITION_INFO* info) {
  SUP_IGNORE_STATUS(SvcGetMbrPartitionTypeString(static_cast<uint8_t>(type), sizeof info->typeName,
                                                 info->typeName));
}

// The partition and disk numbers of an open volume, all ones where a read fails.
void NumbersOf(const char* path, uint32_t* partition, uint32_t* disk) {
  *partition = ~0u;
  *disk = ~0u;
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (SvcExtOpenFile(path, kOpenQueryShared, &handle) != SVC_OK) return;
  if (SvcExtGetPartitionIndex(handle, partition) != SVC_OK) *partition = ~0u;
  if (SvcExtGetDiskIndex(handle, disk) != SVC_OK) *disk = ~0u;
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
}

}  // namespace

namespace oswin {

uint32_t RawDevicePath(uint32_t disk, uint32_t partition, std::string* path) {
  return DevicePath(partition == 0 ? SvcGetMessagePtr(kMsgDiskDevice) : kPartitionDevice, disk,
                    partition, path);
}

}  // namespace oswin

uint32_t SvcExtOpenDisk(uint32_t disk, uint32_t openFlags, SVC_FILE_HANDLE* handle) {
  std::string path;
  if (const uint32_t status = oswin::RawDevicePath(disk, 0, &path)) return status;
  return OpenThroughName(path, disk, 0, openFlags, SVC_WIN_NO_DEVICE_NAME, handle);
}

uint32_t SvcExtOpenPartition(uint32_t disk, uint32_t partition, uint32_t openFlags,
                             SVC_FILE_HANDLE* handle) {
  std::string path;
  if (const uint32_t status = oswin::RawDevicePath(disk, partition, &path)) return status;
  return OpenThroughName(path, disk, partition, openFlags, SVC_OK, handle);
}

uint32_t SvcExtGetDiskGeometry(SVC_FILE_HANDLE handle, SVC_QWORD* cylinders,
                               uint32_t* tracksPerCylinder, uint32_t* sectorsPerTrack,
                               uint32_t* bytesPerSector) {
  if (cylinders == nullptr || tracksPerCylinder == nullptr || sectorsPerTrack == nullptr ||
      bytesPerSector == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  DISK_GEOMETRY_EX answer{};
  const uint32_t status = Extended() ? Ask(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &answer)
                                     : Ask(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, &answer.Geometry);
  if (status != SVC_OK) return status;
  const auto count = static_cast<uint64_t>(answer.Geometry.Cylinders.QuadPart);
  cylinders->low = static_cast<uint32_t>(count);
  cylinders->high = static_cast<uint32_t>(count >> 32);
  *tracksPerCylinder = answer.Geometry.TracksPerCylinder;
  *sectorsPerTrack = answer.Geometry.SectorsPerTrack;
  *bytesPerSector = answer.Geometry.BytesPerSector;
  return SVC_OK;
}

uint32_t SvcExtGetDriveLayout(SVC_FILE_HANDLE handle, SVC_WIN_DRIVE_LAYOUT* layout) {
  if (layout == nullptr) return SVC_BAD_ARGUMENT;
  const bool extended = Extended();
  void* buffer = nullptr;
  uint32_t size = extended ? kLayoutBytes : kOldLayoutBytes;
  const uint32_t status = SvcExtIoctlWithAlloc(
      handle, extended ? IOCTL_DISK_GET_DRIVE_LAYOUT_EX : IOCTL_DISK_GET_DRIVE_LAYOUT, &buffer,
      &size);
  if (status != SVC_OK) return status;
  const SVC_WIN_DRIVE_LAYOUT read{extended ? SVC_WIN_LAYOUT_EXTENDED : SVC_WIN_LAYOUT_OLD, size,
                                  buffer};
  if (!oswin::LayoutEntriesWithin(read.form, read.data, read.size)) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
    return SVC_BAD_ARGUMENT;
  }
  *layout = read;
  return SVC_OK;
}

uint32_t SvcExtSetDriveLayout(SVC_FILE_HANDLE handle, const SVC_WIN_DRIVE_LAYOUT* layout) {
  if (layout == nullptr || layout->data == nullptr) return SVC_WIN_LAYOUT_WRITE_FAILED;
  const DWORD code = layout->form == SVC_WIN_LAYOUT_EXTENDED ? IOCTL_DISK_SET_DRIVE_LAYOUT_EX
                                                             : IOCTL_DISK_SET_DRIVE_LAYOUT;
  DWORD returned = 0;
  const BOOL written =
      DeviceIoControl(handle, code, layout->data, layout->size, nullptr, 0, &returned, nullptr);
  return written ? static_cast<uint32_t>(SVC_OK) : SVC_WIN_LAYOUT_WRITE_FAILED;
}

uint32_t SvcExtGetDiskIndex(SVC_FILE_HANDLE handle, uint32_t* disk) {
  if (disk == nullptr) return SVC_BAD_ARGUMENT;
  STORAGE_DEVICE_NUMBER number{};
  if (const uint32_t status = Ask(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number)) return status;
  *disk = number.DeviceNumber;
  return SVC_OK;
}

uint32_t SvcExtGetDiskIndexByPath(const char* path, uint32_t* disk) {
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(path, kOpenQueryShared, &handle)) return status;
  const uint32_t status = SvcExtGetDiskIndex(handle, disk);
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  return status;
}

uint32_t SvcExtGetPartitionInfo(SVC_FILE_HANDLE handle, SVC_WIN_PARTITION_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  if (!Extended()) {
    PARTITION_INFORMATION old{};
    if (const uint32_t status = Ask(handle, IOCTL_DISK_GET_PARTITION_INFO, &old)) return status;
    info->offset = static_cast<uint64_t>(old.StartingOffset.QuadPart);
    info->length = static_cast<uint64_t>(old.PartitionLength.QuadPart);
    info->hiddenSectors = old.HiddenSectors;
    info->number = old.PartitionNumber;
    info->type = old.PartitionType;
    info->bootIndicator = old.BootIndicator;
  } else {
    PARTITION_INFORMATION_EX answer{};
    if (const uint32_t status = Ask(handle, IOCTL_DISK_GET_PARTITION_INFO_EX, &answer)) {
      return status;
    }
    info->offset = static_cast<uint64_t>(answer.StartingOffset.QuadPart);
    info->length = static_cast<uint64_t>(answer.PartitionLength.QuadPart);
    info->number = answer.PartitionNumber;
    if (answer.PartitionStyle == PARTITION_STYLE_GPT) return SVC_NOT_SUPPORTED;
    if (answer.PartitionStyle != PARTITION_STYLE_MBR) return SVC_OK;
    info->hiddenSectors = answer.Mbr.HiddenSectors;
    info->type = answer.Mbr.PartitionType;
    info->bootIndicator = answer.Mbr.BootIndicator;
  }
  TypeName(info->type, info);
  info->style = SVC_WIN_PARTITION_MBR;
  return SVC_OK;
}

uint32_t SvcExtSetPartitionInfo(SVC_FILE_HANDLE handle, const SVC_WIN_PARTITION_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  if (info->style == SVC_WIN_PARTITION_GPT) return SVC_NOT_SUPPORTED;
  const bool mbr = info->style == SVC_WIN_PARTITION_MBR;
  if (!Extended()) {
    PARTITION_INFORMATION old{};
    old.StartingOffset.QuadPart = static_cast<LONGLONG>(info->offset);
    old.PartitionLength.QuadPart = static_cast<LONGLONG>(info->length);
    old.HiddenSectors = info->hiddenSectors;
    old.PartitionNumber = info->number;
    old.PartitionType = static_cast<BYTE>(info->type);
    old.BootIndicator = info->bootIndicator != 0;
    old.RewritePartition = 1;
    return SvcExtIoctl(handle, IOCTL_DISK_SET_PARTITION_INFO, &old, sizeof old, nullptr, 0, nullptr,
                       nullptr);
  }
  PARTITION_INFORMATION_EX record{};
  record.PartitionStyle = PARTITION_STYLE_MBR;
  record.StartingOffset.QuadPart = static_cast<LONGLONG>(info->offset);
  record.PartitionLength.QuadPart = static_cast<LONGLONG>(info->length);
  record.PartitionNumber = info->number;
  record.RewritePartition = 1;
  if (mbr) {
    record.Mbr.PartitionType = static_cast<BYTE>(info->type);
    record.Mbr.BootIndicator = info->bootIndicator != 0;
    record.Mbr.HiddenSectors = info->hiddenSectors;
  }
  return SvcExtIoctl(handle, IOCTL_DISK_SET_PARTITION_INFO_EX, &record, sizeof record, nullptr, 0,
                     nullptr, nullptr);
}

uint32_t SvcExtGetPartitionIndex(SVC_FILE_HANDLE handle, uint32_t* partition) {
  if (partition == nullptr) return SVC_BAD_ARGUMENT;
  SVC_WIN_PARTITION_INFO info{};
  if (const uint32_t status = SvcExtGetPartitionInfo(handle, &info)) return status;
  *partition = info.number;
  return SVC_OK;
}

uint32_t SvcExtMarkPartitionActive(uint32_t disk, uint32_t index) {
  // The older layout has no form to mark an entry through: nothing is written before XP.
  if (!Extended()) return SVC_NOT_SUPPORTED;
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenDisk(disk, kOpenReadWriteShared, &handle)) return status;
  SVC_WIN_DRIVE_LAYOUT layout{};
  uint32_t status = SvcExtGetDriveLayout(handle, &layout);
  if (status == SVC_OK) {
    auto* read = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data);
    if (read->PartitionStyle != PARTITION_STYLE_MBR || index >= read->PartitionCount) {
      if (index >= read->PartitionCount) {
        Msg(TRACE_CRITICAL, kNoPartition, static_cast<unsigned long>(index),
            static_cast<unsigned long>(disk));
      }
      status = SVC_BAD_ARGUMENT;
    } else {
      // One active entry: the others lose their indicator, so that the BIOS boots this one.
      for (DWORD i = 0; i < read->PartitionCount; ++i) {
        PARTITION_INFORMATION_EX& entry = read->PartitionEntry[i];
        const bool active = i == index;
        if ((entry.Mbr.BootIndicator != 0) != active) entry.RewritePartition = 1;
        entry.Mbr.BootIndicator = active ? 1 : 0;
      }
      status = SvcExtSetDriveLayout(handle, &layout);
    }
    SUP_IGNORE_STATUS(SvcReleaseMemory(layout.data));
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
  return status;
}

uint32_t SvcExtIsPartitionMounted(uint32_t disk, uint32_t partition, uint32_t* mounted) {
  if (mounted == nullptr) return SVC_BAD_ARGUMENT;
  *mounted = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const char path[] = {'\\', '\\', '.', '\\', letter, ':', '\0'};
    uint32_t foundPartition = 0;
    uint32_t foundDisk = 0;
    NumbersOf(path, &foundPartition, &foundDisk);
    if (foundPartition == partition && foundDisk == disk) {
      *mounted = 1;
      return SVC_OK;
    }
  }
  char name[kVolumeNameBytes];
  SVC_FILE_HANDLE search = SVC_INVALID_FILE_HANDLE;
  uint32_t status = SvcExtFindFirstVolume(sizeof name, name, &search);
  while (status == SVC_OK) {
    uint32_t foundPartition = 0;
    uint32_t foundDisk = 0;
    NumbersOf(name, &foundPartition, &foundDisk);
    if (foundPartition == partition && foundDisk == disk) {
      status = SvcExtIsVolumeMounted(name, mounted);
      break;
    }
    status = SvcExtFindNextVolume(search, sizeof name, name);
  }
  if (search != SVC_INVALID_FILE_HANDLE) SUP_IGNORE_STATUS(SvcExtFindVolumeClose(search));
  return status;
}
