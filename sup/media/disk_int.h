// The objects behind disk and partition handles: the values given to the open, then the
// operating-system layer's own state.
#pragma once

#include <cstdint>

#include "sup/disk.h"

namespace disk {

constexpr const char kDiskTag[] = "Sup: System disk alloc";
constexpr const char kPartitionTag[] = "Sup: System partition alloc";

struct DiskObject {
  uint32_t disk;
  uint32_t flags;
  uint8_t system[SVC_DISK_SYSTEM_BYTES];
};

struct PartitionObject {
  uint32_t partition;
  uint32_t disk;
  uint32_t flags;
  uint8_t system[SVC_DISK_SYSTEM_BYTES];
};

}  // namespace disk
