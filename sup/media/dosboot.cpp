// The DOS boot disk: marks the volume's partition active, writes the built-in boot sector over
// the volume's first sector while keeping the volume's own parameters, and copies the system
// files from the program directory onto the volume.
#include <cstring>

#include "dosboot_int.h"
#include "sup/copy.h"
#include "sup/file.h"
#include "sup/macro.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace dosboot {
namespace {

// Read and write, sharing both.
constexpr uint32_t kOpenFlags = SVC_OPEN_NO_DATA_ACCESS | SVC_OPEN_SHARE_WRITE |
                                SVC_OPEN_SHARE_READ | SVC_OPEN_WRITE | SVC_OPEN_READ;
static_assert(kOpenFlags == 0x80F);

constexpr uint32_t kKeptFrom = 3;
constexpr uint32_t kKeptExtended = 59;  // OEM name to file-system type
constexpr uint32_t kKeptClassic = 35;   // OEM name and the classic parameter block
constexpr uint32_t kSignatureAt = 38;
constexpr uint8_t kExtendedSignature = 0x29;
constexpr uint32_t kEntryBytes = 512;

// Source in the program directory, comma, target name on the volume.
constexpr const char* DRDOS_BootFiles[] = {
    "$prefix$drmbio.sys,ibmbio.com",
    "$prefix$drmdos.sys,ibmdos.com",
    "$prefix$drmcmd.sys,command.com",
};

constexpr DiskAccess kSystemAccess = {SvcOpenDisk,         SvcCloseDisk,       SvcReadDisk,
                                      SvcWriteDisk,        SvcOpenPartition,   SvcClosePartition,
                                      SvcGetPartitionInfo, SvcSetPartitionInfo};

// The step's status, or the close's when the step itself succeeded.
uint32_t Closed(uint32_t status, uint32_t closeStatus) {
  return status != SVC_OK ? status : closeStatus;
}

uint32_t ActivateOpenPartition(const DiskAccess& access, SVC_HANDLE partition) {
  SVC_PARTITION_INFO info{};
  uint32_t status = access.getPartitionInfo(partition, &info);
  if (status != SVC_OK) return status;
  if (info.style != SVC_PARTITION_STYLE_MBR) return SVC_NOT_SUPPORTED;
  info.active = 1;
  return access.setPartitionInfo(partition, &info);
}

uint32_t WriteOpenDisk(const DiskAccess& access, SVC_HANDLE disk) {
  uint8_t diskSector[SVC_BOOT_SECTOR_BYTES];
  SVC_QWORD offset{};
  uint32_t status = access.readDisk(disk, &offset, sizeof diskSector, diskSector);
  if (status != SVC_OK) return status;
  uint8_t sector[SVC_BOOT_SECTOR_BYTES];
  MergeBootSector(diskSector, sector);
  offset = SVC_QWORD{};
  return access.writeDisk(disk, &offset, sizeof sector, sector);
}

}  // namespace

const DiskAccess& Access() {
  return kSystemAccess;
}

void MergeBootSector(const uint8_t* diskSector, uint8_t* sector) {
  std::memcpy(sector, kBootSector, SVC_BOOT_SECTOR_BYTES);
  const bool extended = kBootSector[kSignatureAt] == kExtendedSignature &&
                        diskSector[kSignatureAt] == kExtendedSignature;
  std::memcpy(sector + kKeptFrom, diskSector + kKeptFrom, extended ? kKeptExtended : kKeptClassic);
}

uint32_t LclSetPartitionActive(const DiskAccess& access, uint32_t disk, uint32_t partition) {
  SVC_HANDLE handle = 0;
  const uint32_t status = access.openPartition(disk, partition, kOpenFlags, &handle);
  if (status != SVC_OK) return status;
  const uint32_t activated = ActivateOpenPartition(access, handle);
  return Closed(activated, access.closePartition(handle));
}

uint32_t LclWriteBoot(const DiskAccess& access, uint32_t disk) {
  SVC_HANDLE handle = 0;
  const uint32_t status = access.openDisk(disk, kOpenFlags, &handle);
  if (status != SVC_OK) return status;
  const uint32_t written = WriteOpenDisk(access, handle);
  return Closed(written, access.closeDisk(handle));
}

uint32_t CopySystemFile(const char* entry, const char* targetDirectory) {
  char text[kEntryBytes];
  const size_t length = std::strlen(entry);
  if (length >= sizeof text) return SVC_BAD_ARGUMENT;
  std::memcpy(text, entry, length + 1);
  uint32_t status = SvcExpandString(sizeof text, text);
  if (status != SVC_OK) return status;
  const char* target = text;
  if (char* comma = std::strchr(text, ',')) {
    *comma = '\0';
    target = comma + 1;
  }
  char destination[SVC_PATH_BYTES];
  status = SvcCopyAndAppendPathEntry(targetDirectory, target, sizeof destination, destination);
  if (status != SVC_OK) return status;
  return SvcCopyFile(PATH_MAP_PROGRAM, text, PATH_MAP_NONE, destination);
}

uint32_t LclCopySystemFiles(const char* targetDirectory) {
  for (const char* entry : DRDOS_BootFiles) {
    const uint32_t status = CopySystemFile(entry, targetDirectory);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t CreateDosBootDisk(const DiskAccess& access, uint32_t disk, uint32_t partition,
                           const char* targetDirectory) {
  uint32_t status = LclSetPartitionActive(access, disk, partition);
  if (status != SVC_OK) return status;
  status = LclWriteBoot(access, disk);
  if (status != SVC_OK) return status;
  return LclCopySystemFiles(targetDirectory);
}

}  // namespace dosboot

uint32_t SvcCreateDosBootDisk(uint32_t disk, uint32_t partition, const char* targetDirectory) {
  if (targetDirectory == nullptr) return SVC_BAD_ARGUMENT;
  return dosboot::CreateDosBootDisk(dosboot::Access(), disk, partition, targetDirectory);
}
