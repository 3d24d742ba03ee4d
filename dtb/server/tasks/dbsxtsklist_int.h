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
#include "dcs/media.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "sup/status.h"
#include "sup/taglist.h"

enum : uint32_t {
  DTB_TRACE_TSKLIST = 115,
  DTB_TSK_MEDIA_BYTES = 1484,
  DTB_TSK_MEDIA_TEXT_BYTES = 32,
  DTB_TSK_HOST_BYTES = 744,
  DTB_TSK_DEVICE_BYTES = 5456,
  DTB_TSK_STREAM_BYTES = 464,  // the stream entry with 64-bit pointers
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
// while it holds the task lock. The analysis checks a lambda on its own: one that needs the
// lock says so (SUP_REQUIRES(PrvDatabaseLock()) after its parameters).
template <typename Call>
uint32_t PrvWithDatabaseLock(Call call) {
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return call();
}

// Visits the list's items in order (each may be removed by its visit); the first status other
// than 0 ends the walk and is returned. The visits run under their caller's locks: a visit that
// needs one says so (SUP_REQUIRES after its parameters), which the analysis checks in its body.
template <typename Item, typename Visit>
uint32_t PrvForEachTaskItem(SVC_TAGGED_LIST* list, Visit visit) SUP_NO_THREAD_SAFETY_ANALYSIS {
  for (SVC_LIST_ITEM* at = list->list.first; at != nullptr;) {
    SVC_LIST_ITEM* next = at->next;
    const uint32_t status = visit(*reinterpret_cast<Item*>(at));
    if (status != SVC_OK) return status;
    at = next;
  }
  return SVC_OK;
}

// The head every list item begins with: the key is the item's object id.
struct DTBTSK_ITEM {
  SVC_TAGGED_ITEM item;
  uint32_t classId;
  char name[DTB_OBJECT_NAME_BYTES];
};

struct DTBTSK_MEDIA {
  DTBTSK_ITEM head;
  char text[DTB_TSK_MEDIA_TEXT_BYTES];  // of property 0x10700, cut to the field
  uint64_t values[2];
  // The runners' fields (guarded by the task lock).
  uint32_t bootFlags;  // 0x400: the bootable-media result was recorded
  uint32_t state;      // DTB_MEDIA_* bits
  uint32_t failureStatus;
  uint32_t objectCount;
  uint64_t byteCount;
  uint32_t archiveRequested;
  SVC_GUID archiveSource;
  uint64_t archiveBlock;
  uint32_t archiveDelay;
  uint32_t archiveOptions;
  SVC_GUID previousMedium;
  SVC_GUID nextMedium;
  uint64_t offset;           // position difference to the continuation
  uint64_t failurePosition;  // what lies beyond it is not good
  SVC_GUID creatingDevice;
  uint32_t bootResult;
  uint32_t encryptionType;
  uint32_t encryptionAlgorithm;
  char passphrase[384];  // a secret: wiped when the list is freed
  char hint[512];
  DTBTSK_COUNTS counts;
  uint32_t firstRecord;  // a restore group's media run
  uint32_t nextRecord;
};

struct DTBTSK_HOST {
  DTBTSK_ITEM head;
  SVC_HANDLE task;
  uint32_t state;
  uint32_t flags;
  char workgroup[DTB_OBJECT_NAME_BYTES];
  uint32_t workgroupValue;
  uint32_t catalogNode;  // 1 for the machine the catalog runs on
  // The runners' fields (guarded by the task lock).
  SVC_HANDLE connection;  // the host's data-stream connection, 0 when none
  uint32_t firstError;
  uint32_t streamsBound;
  uint32_t streamsAllocated;
  uint32_t periods[3][2];  // backup, verify, restore: start and end
  DTBTSK_COUNTS counts;
  // The data stream's filter counts (requests 71, 72): selected and completed, shown in place
  // of the host's own while it filters (state 63) and dropped when it leaves that state.
  DTBTSK_COUNTS provisional;
  uint32_t defaultStreamsOff;  // 1: the host's default streams are disabled
  uint32_t runOption;          // 1: the backup list took an object flagged 0x2000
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
  // The runners' and the mount code's fields (guarded by the task lock).
  uint32_t lastResult;  // of the last preparation; 0 when none is kept
  uint32_t openCount;
  uint32_t throughput;
  SVC_HANDLE deviceHandle;  // the allocation in the device controller
  uint32_t selectedMode;    // open mode chosen for the mounted medium
  uint32_t loadedElement;
  uint32_t releaseMode;  // of the release now running, 0 when none
  SVC_HANDLE alert;
  SVC_HANDLE bootAlert;
  uint32_t alertCode;
  uint32_t alertMailed;
  SVC_GUID expectedPredecessor;
  SVC_GUID previousMedium;
  SVC_GUID nextMedium;
  uint64_t position;
  SVC_GUID firstMedium;
  struct DTBMNT_RULES* rules;            // the device's own, or null
  struct DTBMNT_ENCRYPTION* encryption;  // the device's own, or null
  SVC_GUID restoreGroup;
  SVC_GUID currentMedium;
  SVC_GUID lastDismounted;
  DTBTSK_MEDIA* mountedEntry;
  SVC_HANDLE mediaSession;
  void* sessionRecord;  // the session pinned while the device is open
  DCSMED parameters;    // as the device controller last reported them
  uint32_t markTime;    // when the runner marked it for processing
  // A release's failed session end or close, 0 when none.
  uint32_t releaseResult;
  // A backup's streams on the device: assigned, holding a slot, the slots taken (bit n of the
  // map: slot n) and the slots the device offers.
  uint32_t streamAllocations;
  uint32_t streamsInitialised;
  uint32_t slotMap[4];
  uint32_t slotCount;
};

struct DTBTSK_GROUP {
  DTBTSK_ITEM head;
  SVC_TAGGED_LIST media;  // DTB_TSK_MEDIA_BYTES items
  uint32_t firstRecord;   // index in the sorted image of the group's first record
  uint32_t objectCount;
  uint64_t byteCount;
  // The restore and verify runner's fields (guarded by the task lock).
  uint32_t flags;
  uint32_t openStreams;
  DTBTSK_COUNTS counts;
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
                                           SVC_TAGGED_LIST* list) SUP_REQUIRES(task->pMutex);
// Every selected machine below the network container, whatever object the job selected.
[[nodiscard]] uint32_t PrvTSKInitHostList(DTBTASK* task, const _tagDTBRQU* request,
                                          uint32_t attributeMask, SVC_TAGGED_LIST* list)
    SUP_REQUIRES(task->pMutex);
// The drives at or below the valid selected ids of the classes their device flags enable
// (`perSelection[i]` for id i when given, else `defaultFlags`), without the ones excluded
// below a selection, without a host or of an unwanted removable kind. Entries are ready
// handles of type 0xA0003; on failure the list is deleted.
[[nodiscard]] uint32_t PrvTSKInitDeviceList(DTBTASK* task, const _tagDTBRQU* request,
                                            uint32_t descend, uint32_t count,
                                            const SVC_GUID* selected, uint32_t defaultFlags,
                                            const uint32_t* perSelection, uint32_t attributeMask,
                                            SVC_TAGGED_LIST* list) SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvTSKInitStreamList(SVC_TAGGED_LIST* list);
[[nodiscard]] uint32_t PrvTSKInitGroupList(SVC_TAGGED_LIST* list);
uint32_t PrvTSKDeinitMediaList(SVC_TAGGED_LIST* list);
uint32_t PrvTSKDeinitHostList(SVC_TAGGED_LIST* list);
// Each group's media list, then the groups.
uint32_t PrvTSKDeinitGroupList(SVC_TAGGED_LIST* list);
// Withdraws every entry's handle, waiting with the task lock given up while a device thread
// still pins one, then deletes the list.
uint32_t PrvTSKDeinitDeviceList(DTBTASK* task, SVC_TAGGED_LIST* list) SUP_REQUIRES(task->pMutex);
// Traces the list: its title, then the class and name of every entry.
void PrvTSKOutputList(const char* title, SVC_TAGGED_LIST* list);
