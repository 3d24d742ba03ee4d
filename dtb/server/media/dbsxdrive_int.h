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
#include "dbsxelem_int.h"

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

// What a drive's registration entry tells its handlers, copied under the database lock.
struct DTB_DEVICE_FACTS {
  uint32_t classId;
  uint32_t ready;           // the entry is active
  uint32_t loaderInstance;  // the loader's instance on the node; 0 for a stand-alone drive
  uint32_t driveIndex;      // the drive's index in the loader
  uint32_t hasLoader;       // the loader's entry was found
  uint32_t loaderReady;
  SVC_GUID loaderId;
  SVC_HANDLE classInfo;  // the drive's class info (handle type 0x90006); 0 when it has none
};

// What the drive handlers ask of the registration table, which is kept with the nodes'
// registrations: whether the drive has an entry (64 when not) that is ready when `ready` asks
// for it (131 when not), clearing the entry's device-use word, and the entry's facts (64 when
// it has none). The table installs itself when the registration manager starts; until then
// no drive has an entry. Tests put a table of their own in its place (null restores).
struct DTB_DEVICE_REGISTRY {
  uint32_t (*checkDevice)(const SVC_GUID* driveId, bool ready);
  uint32_t (*clearDeviceUse)(const SVC_GUID* driveId);
  uint32_t (*deviceFacts)(const SVC_GUID* driveId, DTB_DEVICE_FACTS* facts);
};
void PrvSetDeviceRegistry(const DTB_DEVICE_REGISTRY* registry);

// A drive's element info: its own object, and for a drive in a loader the loader, the drive's
// index and the loader's class info, pinned until PrvPutDeviceInfo. 36 for an object of no
// drive class, 131 when `ready` asks for a drive (or loader) that is not active, 1615 when it
// asks for a loader's class info that is missing, and the failure to pin the drive's own class
// info; nothing stays pinned on a failure. A drive whose loader has no entry counts as
// stand-alone, without class info.
[[nodiscard]] uint32_t PrvGetDeviceInfo(const SVC_GUID* driveId, bool ready,
                                        DTB_ELEMENT_INFO* info);
uint32_t PrvPutDeviceInfo(DTB_ELEMENT_INFO* info);

// A registered drive's class info (handle type 0x90006, 16 bytes): its own handle and the
// drive's registration entry, which it keeps pinned from the drive's registration to its
// deregistration. The handlers pin it through the device info, so a deregistration waits until
// they let go. Pin and unpin; the source file and line go to the trace. The put of an empty
// reference does nothing.
struct DTB_REG_ENTRY;
struct DTB_DEVICE_CLASS_INFO {
  SVC_HANDLE handle;
  DTB_REG_ENTRY* entry;
};
static_assert(sizeof(DTB_DEVICE_CLASS_INFO) == 16);
[[nodiscard]] uint32_t PrvGetDeviceClassInfoEx(const char* file, uint32_t line, SVC_HANDLE handle,
                                               DTB_DEVICE_CLASS_INFO** info);
uint32_t PrvPutDeviceClassInfoEx(const char* file, uint32_t line, SVC_HANDLE handle,
                                 DTB_DEVICE_CLASS_INFO** info);
#define PrvGetDeviceClassInfo(handle, info) \
  PrvGetDeviceClassInfoEx(SUP_SOURCE_FILE, __LINE__, (handle), (info))
#define PrvPutDeviceClassInfo(handle, info) \
  PrvPutDeviceClassInfoEx(SUP_SOURCE_FILE, __LINE__, (handle), (info))

uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRegisterObject_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeregisterObject_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_PUR_ELEMENT_DEV(void* call) SUP_REQUIRES(PrvDatabaseLock());
