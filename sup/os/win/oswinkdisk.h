// The Windows layer's parts of the kernel's disk and partition records: what it keeps in their
// system bytes, and the statuses of its disk calls.
#pragma once

#include <cstdint>

#include "sup/disk.h"
#include "sup/osddisk.h"
#include "sup/osdwindisk.h"

namespace oswin {

enum : uint32_t {
  kPartitionOverlap = 119,  // a new partition's range is taken or leaves the disk
  kBootSectorRead = 135,    // any failure to read a drive's boot sector
  kBootSectorWrite = 136,   // any failure to write it
  kSkipMounted = 1,         // partition search flag: pass over partitions with a mounted volume
};

// SVC_DISK_FIND's system bytes: the disk found, and the search's state.
struct DiskFind {
  uint32_t style;  // SVC_WIN_PARTITION_*
  uint32_t reserved;
  uint64_t cylinders;
  uint32_t tracksPerCylinder;
  uint32_t sectorsPerTrack;
  uint32_t bytesPerSector;
  uint32_t disk;
  uint32_t signature;  // MBR disks only
  uint32_t current;
  uint32_t next;
  uint32_t reserved2;
  void* devices;  // the device set of the search, null before Windows 2000
};

// SVC_PARTITION_FIND's system bytes: the partition found, the search's flags and state, and the
// disk's layout.
struct PartitionFind {
  SVC_WIN_PARTITION_INFO info;
  uint32_t flags;  // kSkipMounted
  uint32_t current;
  uint32_t next;
  uint32_t reserved;
  SVC_WIN_DRIVE_LAYOUT layout;
};

// The system bytes of disk and partition handles: the whole disk, and a partition's layout.
struct DiskHandle {
  SVC_FILE_HANDLE handle;
};
struct PartitionHandle {
  SVC_FILE_HANDLE handle;
  SVC_WIN_DRIVE_LAYOUT layout;
};

static_assert(sizeof(DiskFind) <= SVC_DISK_SYSTEM_BYTES);
static_assert(sizeof(PartitionFind) <= SVC_DISK_SYSTEM_BYTES);
static_assert(sizeof(SVC_WIN_PARTITION_INFO) <= sizeof(SVC_PARTITION_INFO));

template <typename Record>
Record* SystemPart(uint8_t (&system)[SVC_DISK_SYSTEM_BYTES]) {
  return reinterpret_cast<Record*>(system);
}

}  // namespace oswin
