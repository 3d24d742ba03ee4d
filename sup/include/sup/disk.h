// Raw access to physical disks and their partitions, and BIOS sector access, for the
// disaster-recovery and boot-media code. Disks and partitions are reached through typed
// handles; the operating-system layer does the device work. The Linux layer has no raw
// access: enumerations find nothing (64), opening fails (105), the BIOS calls give 105.
#pragma once

#include "sup/base.h"
#include "sup/txtutil.h"

// The records below carry the caller's values; the rest belongs to the operating-system
// layer that implements raw access (the Linux layer fills none of it).
enum : uint32_t {
  SVC_DISK_SYSTEM_BYTES = 256,
  SVC_PARTITION_STYLE_MBR = 0,  // classic partition table
};

struct SVC_DISK_FIND {
  uint64_t context;
  uint8_t system[SVC_DISK_SYSTEM_BYTES];
};

struct SVC_PARTITION_FIND {
  uint64_t context;
  uint32_t disk;
  uint32_t reserved;
  uint8_t system[SVC_DISK_SYSTEM_BYTES];
};

struct SVC_DISK_INFO {
  uint8_t system[SVC_DISK_SYSTEM_BYTES];
};

// Also the description given to SvcCreatePartition and SvcDeletePartition.
struct SVC_PARTITION_INFO {
  uint32_t style;   // SVC_PARTITION_STYLE_MBR or another style of the system
  uint32_t active;  // boot flag: 1 active
  uint8_t system[SVC_DISK_SYSTEM_BYTES];
};

SUP_STATUS SvcFindFirstDisk(uint64_t context, SVC_DISK_FIND* find);
SUP_STATUS SvcFindNextDisk(SVC_DISK_FIND* find);
SUP_STATUS SvcFindDiskClose(SVC_DISK_FIND* find);
// 0 and a ready handle; else the system's status and *disk is not written.
SUP_STATUS SvcOpenDisk(uint32_t disk, uint32_t flags, SVC_HANDLE* handle);
// The status of withdrawing the handle; the system's close status is not passed on.
SUP_STATUS SvcCloseDisk(SVC_HANDLE disk);
SUP_STATUS SvcGetDiskInfo(SVC_HANDLE disk, SVC_DISK_INFO* info);
// One transfer at *offset; *count becomes the bytes moved.
SUP_STATUS SvcReadDiskEx(SVC_HANDLE disk, const SVC_QWORD* offset, uint32_t* count, void* buffer);
SUP_STATUS SvcWriteDiskEx(SVC_HANDLE disk, const SVC_QWORD* offset, uint32_t* count,
                          const void* buffer);
// The same for exactly count bytes, 18 (read) or 19 (write) when fewer moved; *offset
// advances by the bytes moved.
SUP_STATUS SvcReadDisk(SVC_HANDLE disk, SVC_QWORD* offset, uint32_t count, void* buffer);
SUP_STATUS SvcWriteDisk(SVC_HANDLE disk, SVC_QWORD* offset, uint32_t count, const void* buffer);

SUP_STATUS SvcFindFirstPartition(uint64_t context, uint32_t disk, SVC_PARTITION_FIND* find);
SUP_STATUS SvcFindNextPartition(SVC_PARTITION_FIND* find);
// 0 always.
SUP_STATUS SvcFindPartitionClose(SVC_PARTITION_FIND* find);
SUP_STATUS SvcOpenPartition(uint32_t disk, uint32_t partition, uint32_t flags, SVC_HANDLE* handle);
SUP_STATUS SvcClosePartition(SVC_HANDLE partition);
// The record is cleared before the system fills it.
SUP_STATUS SvcGetPartitionInfo(SVC_HANDLE partition, SVC_PARTITION_INFO* info);
SUP_STATUS SvcSetPartitionInfo(SVC_HANDLE partition, const SVC_PARTITION_INFO* info);
SUP_STATUS SvcReadPartitionEx(SVC_HANDLE partition, const SVC_QWORD* offset, uint32_t* count,
                              void* buffer);
SUP_STATUS SvcWritePartitionEx(SVC_HANDLE partition, const SVC_QWORD* offset, uint32_t* count,
                               const void* buffer);
SUP_STATUS SvcReadPartition(SVC_HANDLE partition, SVC_QWORD* offset, uint32_t count, void* buffer);
SUP_STATUS SvcWritePartition(SVC_HANDLE partition, SVC_QWORD* offset, uint32_t count,
                             const void* buffer);
// A create writes the new partition's number into its description.
SUP_STATUS SvcCreatePartition(SVC_PARTITION_INFO* description);
SUP_STATUS SvcDeletePartition(const SVC_PARTITION_INFO* description);

// The name of a classic partition-table type byte, at most maxChars characters, terminated
// (the buffer holds maxChars + 1 bytes); 0.
SUP_EXPORT uint32_t SvcGetMbrPartitionTypeString(uint8_t type, uint32_t maxChars, char* buffer);

SUP_STATUS SvcBiosRead(uint32_t drive, const SVC_QWORD* sector, uint32_t count, void* buffer);
SUP_STATUS SvcBiosWrite(uint32_t drive, const SVC_QWORD* sector, uint32_t count,
                        const void* buffer);
SUP_STATUS SvcBiosReadBootSector(uint32_t drive, void* buffer);
SUP_STATUS SvcBiosWriteBootSector(uint32_t drive, const void* buffer);
SUP_STATUS SvcBiosGetDiskGeometry(uint32_t drive, uint32_t* cylinders, uint32_t* heads,
                                  uint32_t* sectorsPerTrack);
