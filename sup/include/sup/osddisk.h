// The operating-system layer's disk, partition and BIOS calls behind "sup/disk.h". Their
// records are the kernel's (disk and partition objects, search and information records); the
// layer keeps its own state in their system bytes. On Linux they have no meaning: the
// arguments are ignored and nothing is written; disk and partition enumerations find nothing,
// and since opening a disk or partition fails, their reads and writes are never reached. The
// Windows build implements them over its disk layer.
#pragma once

#include "sup/base.h"
#include "sup/txtutil.h"

SUP_EXPORT uint32_t OsdBiosRead(void);
SUP_EXPORT uint32_t OsdBiosWrite(void);
SUP_EXPORT uint32_t OsdBiosReadBootSector(uint32_t drive, uint32_t sector, void* buffer);
SUP_EXPORT uint32_t OsdBiosWriteBootSector(uint32_t drive, uint32_t sector, const void* buffer);
SUP_EXPORT uint32_t OsdBiosGetDiskGeometry(void);
SUP_EXPORT uint32_t OsdFindFirstDisk(void* search);
SUP_EXPORT uint32_t OsdFindNextDisk(void* search);
SUP_EXPORT uint32_t OsdFindDiskClose(void* search);
SUP_EXPORT uint32_t OsdGetDiskInfo(void* disk, void* search);
SUP_EXPORT uint32_t OsdOpenDisk(void* disk);
SUP_EXPORT uint32_t OsdCloseDisk(void* disk);
SUP_EXPORT uint32_t OsdReadDisk(void* disk, const SVC_QWORD* offset, uint32_t* length,
                                void* buffer);
SUP_EXPORT uint32_t OsdWriteDisk(void* disk, const SVC_QWORD* offset, uint32_t* length,
                                 const void* buffer);
SUP_EXPORT uint32_t OsdFindFirstPartition(void* search);
SUP_EXPORT uint32_t OsdFindNextPartition(void* search);
SUP_EXPORT uint32_t OsdFindPartitionClose(void* search);
SUP_EXPORT uint32_t OsdOpenPartition(void* partition);
SUP_EXPORT uint32_t OsdClosePartition(void* partition);
SUP_EXPORT uint32_t OsdReadPartition(void* partition, const SVC_QWORD* offset, uint32_t* length,
                                     void* buffer);
SUP_EXPORT uint32_t OsdWritePartition(void* partition, const SVC_QWORD* offset, uint32_t* length,
                                      const void* buffer);
SUP_EXPORT uint32_t OsdGetPartitionInfo(void* partition, void* info);
SUP_EXPORT uint32_t OsdSetPartitionInfo(void* partition, const void* info);
SUP_EXPORT uint32_t OsdCreatePartition(void* info);
SUP_EXPORT uint32_t OsdDeletePartition(const void* info);
