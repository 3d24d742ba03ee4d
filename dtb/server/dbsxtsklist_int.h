// Task lists: the working lists a backup, restore, verify or copy task builds from its job's
// selections before it touches a machine or a device: the media it may use, the machines
// (hosts) it backs up, the devices it may write to or read from, and the empty stream and
// restore-group lists the runners fill. The lists are tagged lists keyed by object id, so an
// object reached twice is listed once; device entries are kernel handles that device threads
// pin.
//
// Object record words read (otherInfo of _tagDTBOBJECT): a device's loader link word (8),
// drive element address (9), loader object id (12 to 15) and removable kind (17); a machine's
// node id (8 to 11).
//
// The builders run on the task's thread with the task lock held and take the database lock
// around the catalog reads themselves, through the task's request (its view holds the job's
// selections); the device list's deletion gives the task lock up while device threads still
// pin its entries. A backup task does not descend into its own job's objects.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxtsk_int.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "sup/status.h"
#include "sup/taglist.h"

enum : uint32_t {
  DTB_TRACE_TSKLIST = 115,
  DTB_TSK_MEDIA_BYTES = 1484,
  DTB_TSK_HOST_BYTES = 744,
  DTB_TSK_DEVICE_BYTES = 5456,
  DTB_TSK_STREAM_BYTES = 452,
  DTB_TSK_GROUP_BYTES = 448,
  DTB_TSK_MAX_CLASSES = 16,
  DTB_TSK_ELEMENT_CHECK_BYTES = 188,
  DTB_TSK_HOST_BUILT = 55,
  DTB_TSK_DEVICE_IN_LOADER = 0x2,
  DTB_TSK_DEVICE_DEAD = 0x1000000,
  DTB_TSK_STATE_MEDIA_LIST = 15,
  DTB_TSK_STATE_DEVICE_LIST = 16,
  DTB_TSK_STATE_HOST_LIST = 17,
  // Selection device flags: the classes a selection enables; each shifted left by 8 excludes
  // the class below the selected object.
  DTB_DEVICE_TAPE = 0x100,
  DTB_DEVICE_VIRTUAL_TAPE = 0x200,
  DTB_DEVICE_OPTICAL = 0x400,
  DTB_DEVICE_REMOVABLE = 0x800,        // removable-disk drives of kind 0
  DTB_DEVICE_REMOVABLE_KIND = 0x1000,  // removable-disk drives of any other kind
  DTB_DEVICE_EXCLUDE_SHIFT = 8,
  DTB_PROPERTY_HOST_FLAGS = 0x20010402,
  DTB_PROPERTY_WORKGROUP_VALUE = 0x20010C02,
  DTB_PROPERTY_MEDIA_LABEL = 0x10700,
  DTB_MEDIA_LABEL_BYTES = 348,
};

// Runs the call with the database lock taken, as task code does around its catalog reads
// while it holds the task lock.
template <typename Call>
uint32_t PrvWithDatabaseLock(Call call) {
  uint32_t status = PrvLockDatabase();
  if (status != SVC_OK) return status;
  status = call();
  SUP_IGNORE_STATUS(PrvUnlockDatabase());
  return status;
}

// The head every list item begins with: the key is the item's object id.
struct DTBTSK_ITEM {
  SVC_TAGGED_ITEM item;
  uint32_t classId;
  char name[DTB_OBJECT_NAME_BYTES];
};

struct DTBTSK_MEDIA {
  DTBTSK_ITEM head;
  char text[DTB_OBJECT_NAME_BYTES];
  uint64_t values[2];
};

struct DTBTSK_HOST {
  DTBTSK_ITEM head;
  SVC_HANDLE task;
  uint32_t state;
  uint32_t flags;
  char workgroup[DTB_OBJECT_NAME_BYTES];
  uint32_t workgroupValue;
  uint32_t catalogNode;  // 1 for the machine the catalog runs on
};

struct DTBTSK_DEVICE {
  DTBTSK_ITEM head;
  SVC_HANDLE task;
  SVC_GUID host;
  uint64_t loaderLink;  // 0 stand-alone; else 0x10001 << 32 | the record's loader link word
  SVC_GUID loader;
  uint32_t driveElement;
  uint32_t state;
  uint8_t checked[DTB_TSK_ELEMENT_CHECK_BYTES];  // element n of the loader looked at
};

struct DTBTSK_GROUP {
  DTBTSK_ITEM head;
  SVC_TAGGED_LIST media;  // DTB_TSK_MEDIA_BYTES items
};

static_assert(sizeof(DTBTSK_MEDIA) <= DTB_TSK_MEDIA_BYTES);
static_assert(sizeof(DTBTSK_HOST) <= DTB_TSK_HOST_BYTES);
static_assert(sizeof(DTBTSK_DEVICE) <= DTB_TSK_DEVICE_BYTES);
static_assert(sizeof(DTBTSK_ITEM) <= DTB_TSK_STREAM_BYTES);
static_assert(sizeof(DTBTSK_GROUP) <= DTB_TSK_GROUP_BYTES);

// The media at or below the valid selected ids (with `descend`, their whole sub-trees), with
// their label texts and values. A failure leaves the list deleted.
[[nodiscard]] uint32_t PrvTSKInitMediaList(DTBTASK* task, const _tagDTBRQU* request,
                                           uint32_t descend, uint32_t count,
                                           const SVC_GUID* selected, uint32_t attributeMask,
                                           SVC_TAGGED_LIST* list);
// Every selected machine below the network container, whatever object the job selected.
[[nodiscard]] uint32_t PrvTSKInitHostList(DTBTASK* task, const _tagDTBRQU* request,
                                          uint32_t attributeMask, SVC_TAGGED_LIST* list);
// The drives at or below the valid selected ids of the classes their device flags enable
// (`perSelection[i]` for id i when given, else `defaultFlags`), without the ones excluded
// below a selection, without a host or of an unwanted removable kind. Entries are ready
// handles of type 0xA0003; on failure the list is deleted.
[[nodiscard]] uint32_t PrvTSKInitDeviceList(DTBTASK* task, const _tagDTBRQU* request,
                                            uint32_t descend, uint32_t count,
                                            const SVC_GUID* selected, uint32_t defaultFlags,
                                            const uint32_t* perSelection, uint32_t attributeMask,
                                            SVC_TAGGED_LIST* list);
[[nodiscard]] uint32_t PrvTSKInitStreamList(SVC_TAGGED_LIST* list);
[[nodiscard]] uint32_t PrvTSKInitGroupList(SVC_TAGGED_LIST* list);
uint32_t PrvTSKDeinitMediaList(SVC_TAGGED_LIST* list);
uint32_t PrvTSKDeinitHostList(SVC_TAGGED_LIST* list);
uint32_t PrvTSKDeinitStreamList(SVC_TAGGED_LIST* list);
// Each group's media list, then the groups.
uint32_t PrvTSKDeinitGroupList(SVC_TAGGED_LIST* list);
// Withdraws every entry's handle, waiting with the task lock given up while a device thread
// still pins one, then deletes the list.
uint32_t PrvTSKDeinitDeviceList(DTBTASK* task, SVC_TAGGED_LIST* list);
// Traces the list: its title, then the class and name of every entry.
void PrvTSKOutputList(const char* title, SVC_TAGGED_LIST* list);
