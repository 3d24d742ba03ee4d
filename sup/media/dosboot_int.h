// Internal steps of the DOS boot disk and the seam through which they reach disks and
// partitions, so that tests can back them with an image file.
#pragma once

#include <cstdint>

#include "sup/disk.h"
#include "sup/dosboot.h"

namespace dosboot {

// The built-in sector, assembled from sup/dosboot/loader.s at build time.
extern const uint8_t kBootSector[SVC_BOOT_SECTOR_BYTES];

// Disk and partition calls the steps make; Access() gives the real ones.
struct DiskAccess {
  uint32_t (*openDisk)(uint32_t disk, uint32_t flags, SVC_HANDLE* handle);
  uint32_t (*closeDisk)(SVC_HANDLE disk);
  uint32_t (*readDisk)(SVC_HANDLE disk, SVC_QWORD* offset, uint32_t count, void* buffer);
  uint32_t (*writeDisk)(SVC_HANDLE disk, SVC_QWORD* offset, uint32_t count, const void* buffer);
  uint32_t (*openPartition)(uint32_t disk, uint32_t partition, uint32_t flags, SVC_HANDLE* handle);
  uint32_t (*closePartition)(SVC_HANDLE partition);
  uint32_t (*getPartitionInfo)(SVC_HANDLE partition, SVC_PARTITION_INFO* info);
  uint32_t (*setPartitionInfo)(SVC_HANDLE partition, const SVC_PARTITION_INFO* info);
};

const DiskAccess& Access();

// The built-in sector with the disk's own bytes from offset 3 on: through offset 61 when both
// carry the extended boot signature, else through offset 37.
void MergeBootSector(const uint8_t* diskSector, uint8_t* sector);

[[nodiscard]] uint32_t LclSetPartitionActive(const DiskAccess& access, uint32_t disk,
                                             uint32_t partition);
[[nodiscard]] uint32_t LclWriteBoot(const DiskAccess& access, uint32_t disk);
// One entry "source,target" (or "name"): macros expanded, the source taken from the program
// directory, the target placed in the directory.
[[nodiscard]] uint32_t CopySystemFile(const char* entry, const char* targetDirectory);
[[nodiscard]] uint32_t LclCopySystemFiles(const char* targetDirectory);
[[nodiscard]] uint32_t CreateDosBootDisk(const DiskAccess& access, uint32_t disk,
                                         uint32_t partition, const char* targetDirectory);

}  // namespace dosboot
