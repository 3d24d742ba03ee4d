// Device element handlers: drives (tape, optical, removable-disk and virtual tape drives) as
// catalog objects, their statistics and the codes the device controller reports them with.
// Callers hold the database lock.
//
// Device statistics (property 0x10700 of a drive, 48 bytes, little-endian; seconds):
//    0 start of the current write    4 write time        8 u64 bytes written
//   16 start of the current read    20 read time        24 u64 bytes read
//   32 last cleaning                36 time since cleaning  40 u64 bytes since cleaning
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_DRIVE_STATISTICS = 0x10700,
  DTB_DRIVE_STATISTICS_BYTES = 48,
  DTB_DRIVE_NAME = 0x10A02,
  DTB_DRIVE_NAME_BYTES = 256,
  DTB_DRIVE_ACTION = 0x20010A05,
  DTB_DRIVE_ACTION_BYTES = 68,
  DTB_DRIVE_LINK_CLASS = 0x231,
  DTB_DRIVE_THROUGHPUT_WORD = 16,
  DTB_DRIVE_ALLOCATION_WORD = 19,
  DTB_STATUS_DEVICE_NOT_READY = 131,
};

// What the drive handlers ask of the registration table, which is kept with the nodes'
// registrations: whether the drive has an entry (64 when not) that is ready when `ready` asks
// for it (131 when not), and clearing the entry's device-use word. Until the table is wired
// in here no drive has an entry; tests put a table of their own in its place (null restores).
struct DTB_DEVICE_REGISTRY {
  uint32_t (*checkDevice)(const SVC_GUID* driveId, bool ready);
  uint32_t (*clearDeviceUse)(const SVC_GUID* driveId);
};
void PrvSetDeviceRegistry(const DTB_DEVICE_REGISTRY* registry);

uint32_t PrvGetPages_OBJ_PUR_ELEMENT_DEV(void* call);
uint32_t PrvAddObject_OBJ_PUR_ELEMENT_DEV(void* call);
uint32_t PrvControlObject_OBJ_PUR_ELEMENT_DEV(void* call);
