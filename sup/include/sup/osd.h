// Linux OS layer, common part: errno turned into statuses, local single-byte text, and the
// fixed answers of the operations that have no meaning on Linux. Files are in
// "sup/osdfile.h", processes in "sup/osdproc.h".
#pragma once

#include "sup/base.h"
#include "sup/link.h"
#include "sup/osdshare.h"
#include "sup/txtutil.h"

// errno to status. The first table maps onto the errno-derived codes (3011 to 3056) and
// maps 0 to 0; the second onto the kernel's general codes and maps 0 to the default.
SUP_STATUS SvcExtMapOsError(int32_t error, uint32_t defaultCode);
SUP_STATUS SvcExtMapOsErrorToSoftbus(int32_t error, uint32_t defaultCode);

// Local single-byte text: units of value 128 or less pass, others become "#". The capacity
// counts output units including the terminator; always 0.
SUP_EXPORT uint32_t OsdConvertUtf16ToMbcs(char* out, const uint16_t* text, uint32_t capacity);
SUP_EXPORT uint32_t OsdConvertMbcsToUtf16(uint16_t* out, const char* text, uint32_t capacity);

// Operations without meaning on Linux. Their records belong to other systems' builds; the
// arguments are ignored and nothing is written. Disk and partition enumerations find
// nothing, and since opening a disk or partition fails, their reads and writes are never
// reached.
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
SUP_EXPORT uint32_t OsdCreatePartition(const void* info);
SUP_EXPORT uint32_t OsdDeletePartition(const void* info);
SUP_EXPORT uint32_t OsdGetInsRootPath(char* path, uint32_t size);
