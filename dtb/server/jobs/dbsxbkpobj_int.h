// Backup object completion: the data stream reports each object it starts on a stream (signal
// kind 24), each object complete on a medium (26) and each object that failed (25). A complete
// object becomes an instance in the media session of the device that wrote it, and counts as
// completed for the task, its host and the medium. A listed object counts for the host it was
// selected under, whichever host's stream reports it.
//
// Signal fields read (offsets in the 228-byte record): 100 the object; 116 the stream; 132 the
// device's stream slot; 140 the medium; 156 u64 the object's start and 164 u64 its end on the
// medium; 176, 180 the two version words; 184 the writer word; 188 u64 the data size; 212 the
// failure status.
//
// The handlers run with the task lock held and take the database lock around each catalog
// access, in that order.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"

// The fault point of a backup's object signal 24: a test makes the catalog refuse one.
constexpr char kDtbCurrentObjectFault[] = "catalog current object";

enum : uint32_t {
  DTB_TRACE_DTBBKP = 111,
  DTB_SIG_SET_CURRENT_OBJECT = 24,
  DTB_SIG_OBJECT_FAIL = 25,
  DTB_SIG_OBJECT_COMPLETE = 26,
  DTB_SIG_RESTORE_CURRENT_OBJECT = 37,
  DTB_STATUS_NO_USABLE_DEVICE = 1040,
  DTB_COUNT_SELECTED = 0,
  DTB_COUNT_COMPLETED = 1,
  DTB_COUNT_FAILED = 2,
  DTB_COUNT_NOT_ATTEMPTED = 3,
};

// The stream a signal names, with its host and device where its ids are valid (else null).
struct DTB_BKP_STREAM {
  DTBTSK_STREAM* stream;
  DTBTSK_HOST* host;
  DTBTSK_DEVICE* device;
};
// The lookup's status when the stream, or its host or device, is not listed.
[[nodiscard]] uint32_t PrvBkpFindStream(DTBTSK_BVR* runner, const SVC_GUID& streamId,
                                        DTB_BKP_STREAM* found);

// The instance flags a backup of the mode adds its instances with: full 0x30000, incremental
// and differential 0x20000, any other mode 0.
[[nodiscard]] uint32_t LclBkpDetermineIncrDiff(uint32_t jobMode);
// The new version a completion signal reports, for the task's start time.
void PrvBkpBuildInstance(const DTBTSK_SIG& signal, uint32_t startTime, DTBINSTANCE* instance);

// Counters of a host or media entry; a removal never takes a count below 0.
void PrvBkpAddCount(DTBTSK_COUNTS* counts, uint32_t which, uint32_t count, uint64_t bytes);
void PrvBkpRemoveCount(DTBTSK_COUNTS* counts, uint32_t which, uint32_t count, uint64_t bytes);

// Whether the object lies below the host in the catalog tree: 0 when it does, 1001 when it
// does not, a read failure as it comes. Database lock held.
[[nodiscard]] uint32_t PrvBkpCheckBelowHost(const _tagDTBRQU* request, const SVC_GUID& object,
                                            const SVC_GUID& host) SUP_REQUIRES(PrvDatabaseLock());

// Marks the object selected, writes its image record under the host and counts it selected
// for the task and the host. Task lock held, database lock not.
[[nodiscard]] uint32_t LclBkpLockedAddSelectedObject(DTBTSK_BVR* runner, _tagDTBOBJECT* object,
                                                     DTBTSK_HOST* host)
    SUP_REQUIRES(runner->task->pMutex);
// Records the object failed with the status (36 for a status of 0) and counts it failed,
// once: an object already completed (its image record says so) is traced and counts nothing,
// and a first failure stays. An object outside the backup list is taken only below the
// stream's host and with the backup right on it (else 1001, nothing counted). Task lock held.
[[nodiscard]] uint32_t LclBkpLockedObjectFail(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream,
                                              const SVC_GUID& objectId, uint32_t status)
    SUP_REQUIRES(runner->task->pMutex);

// Kinds 24 and 37: the task's right on the current object (restore 0x10, others 0x20), then
// the start of the object on its stream (24); 37 belongs to the restore and verify signals.
[[nodiscard]] uint32_t PrvCatch_BvrSetCurrentObject(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpSetCurrentObject(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Kind 26: the object is complete on a medium. Behind a medium's failure position without
// spanning it counts failed instead (answer 0); with spanning its position is carried onto the
// medium it lies on. Its instance goes into the device's media session with the backup mode's
// flags, then the counts of the task, the host and the medium, then its image record.
[[nodiscard]] uint32_t PrvCatch_BkpObjectComplete(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Kind 25: the object failed with the signal's status.
[[nodiscard]] uint32_t PrvCatch_BkpObjectFail(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
