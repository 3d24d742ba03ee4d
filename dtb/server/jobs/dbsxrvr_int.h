// The restore and verify runner, its task signals and the automatic verify after a backup.
// The runner opens a data-stream task on each host, runs the restore groups of the sorted image
// one after the other and starts a device-controller restore or verify task on every drive
// that holds one of the group's media; the device side asks for objects and reports them
// through signals 32 to 39, and every object ends once as completed, failed or not attempted,
// per task, group, medium and host.
//
// Signal record fields (byte offsets): 12 u64 the host's data-stream task (out, 36); 36 host;
// 52 device (the record's field named streamId); 100 object; 116 stream (the field named
// deviceId; a first word of 0xFFFFFFFF names none); 132 device stream slot; 156 u64 media
// position (out, 36); 176 instance flags, 184 attribute word, 188 u64 size (out, 36); 196 and
// 204 u64 progress values; 212 status.
//
// Lock order: the task lock, then the database lock. The runner gives the task lock up around
// every call to another service and every wait; the signal handlers run with it held by the
// dispatcher and give it up only in their bounded waits.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"

enum : uint32_t {
  DTB_RV_TRACE_RESTORE = 114,
  DTB_RV_TRACE_VERIFY = 108,
  DTB_SIG_RV_GET_TASK_FLAGS = 32,
  DTB_SIG_RV_ALLOCATE_STREAM = 33,
  DTB_SIG_RV_RELEASE_STREAM = 34,
  DTB_SIG_RV_DEVICE_END = 35,
  DTB_SIG_RV_NEXT_ITEM = 36,
  DTB_SIG_RV_SET_OBJECT = 37,
  DTB_SIG_RV_OBJECT_FAIL = 38,
  DTB_SIG_RV_OBJECT_COMPLETE = 39,
  DTB_RV_MAX_SLOT = 127,  // a device offers at most 128 stream slots
  // Task phases.
  DTB_RV_PHASE_VERIFY = 2,
  DTB_RV_PHASE_RESTORE = 3,
  DTB_RV_PHASE_AUTO_VERIFY = 4,
  // A restore or verify marks its media finished with the bit a backup marks them written.
  DTB_RV_MEDIA_FINISHED = DTB_MEDIA_USED,
  // A group entry's flag while the runner runs it.
  DTB_RV_GROUP_RUNNING = 0x1,
  // An image record the hand-out counted not attempted: the final count passes it over. A bit
  // below the object flags the record keeps (0xFFF00000), which every live object partly sets.
  DTB_IMAGE_HANDED_NOT_ATTEMPTED = 0x00080000,
  DTB_RV_VERIFY_MODE_MASK = 0xC,
  DTB_RV_VERIFY_QUICK = 0x8,
  DTB_RV_STATUS_NO_MEDIA = 1047,
  DTB_RV_STATUS_WRONG_MEDIA_TYPE = 1405,
  DTB_RV_STATUS_HOST_MISSING = 44,
  // Waits: the group loop and the device-end wait wake on the task's event at the latest after
  // this; the hand-out pauses this long after 1,001 skips in a row.
  DTB_RV_WAIT_MS = 1000,
  DTB_RV_SKIP_PAUSE_MS = 250,
  DTB_RV_SKIP_RUN = 1001,
  DTB_RV_YIELD_EVERY = 100,
};

// ---- The runner (dbsxrvr.cpp) ----
// Job classes 0x341 and 0x342 from the shared run; task lock not held.
[[nodiscard]] uint32_t PrvRunTask_Restore(DTBTSK_BVR* bvr);
[[nodiscard]] uint32_t PrvRunTask_Verify(DTBTSK_BVR* bvr);
// The process proper: image, hosts, groups, final counts, release. Task lock not held.
[[nodiscard]] uint32_t LclRstVerProcess(DTBTSK_BVR* bvr);
// Test point (sup/fault.h) probed after each pass of a group's run has started what it may,
// before it waits, with the group's order; task lock held.
constexpr char kDtbGroupPassPoint[] = "catalog restore group pass";
// Traces the media the image uses and drops those it does not, no drive keeping a pointer to a
// dropped one. Task lock held.
void LclRstVerTraceMedia(DTBTSK_BVR* bvr) SUP_REQUIRES(bvr->task->pMutex);
// Whether the job reads without hosts: a verify job, or a backup's automatic verify, in quick
// mode.
bool PrvRstVerQuickMode(const DTBTSK_BVR* bvr);
// 1040 without devices, 1047 without media; else 0 when some medium (mode 1: not yet complete
// and not running) can be read by a live device or none was checked, 1405 when live devices
// were looked at and none fits, 1040 when none was live. Task lock held.
[[nodiscard]] uint32_t LclCheckMediaDevice(DTBTSK_BVR* bvr, uint32_t mode);
// The sorted image's record at the index.
[[nodiscard]] uint32_t PrvRstVerReadSorted(DTBTSK_BVR* bvr, uint32_t index,
                                           DTB_IMAGE_RECORD* record);
// Completed, failed and not attempted add up to selected, no stream is open on it and no
// device runs a task.
bool LclRstVerGroupComplete(DTBTSK_BVR* bvr, const DTBTSK_GROUP* group);
bool LclRstVerMediaComplete(const DTBTSK_MEDIA* media);
// Starts the device for the group when it is ready and its medium belongs to the group, and
// its preparation either way. Task lock held.
[[nodiscard]] uint32_t LclRstVerStartDevice(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device,
                                            DTBTSK_GROUP* group) SUP_REQUIRES(bvr->task->pMutex);
// The device's medium running, or finished, in the group's and the task's media lists: 2 when
// the group does not hold it. Task lock held.
[[nodiscard]] uint32_t PrvRstVerStartMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device);
[[nodiscard]] uint32_t PrvRstVerEndMedia(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device);
// The device with its group and both entries of its current medium; waits, with the task lock
// given up, while the device changes media. Task lock held.
struct DTB_RV_DEVICE {
  DTBTSK_DEVICE* device;
  DTBTSK_GROUP* group;
  DTBTSK_MEDIA* groupMedia;
  DTBTSK_MEDIA* taskMedia;
};
[[nodiscard]] uint32_t LclRstVerFindDevice(DTBTSK_BVR* bvr, const SVC_GUID& deviceId,
                                           DTB_RV_DEVICE* found) SUP_REQUIRES(bvr->task->pMutex);
[[nodiscard]] uint32_t LclRstVerFindGroup(DTBTSK_BVR* bvr, const SVC_GUID& key,
                                          DTBTSK_GROUP** group);
// The device task ended with the status: its medium finished, its remaining objects not
// attempted, its release started. Task lock held.
[[nodiscard]] uint32_t LclRstVerEndDevice(DTBTSK_BVR* bvr, const SVC_GUID& deviceId,
                                          uint32_t status) SUP_REQUIRES(bvr->task->pMutex);
[[nodiscard]] uint32_t LclRstVerReleaseStream(DTBTSK_BVR* bvr, const SVC_GUID& deviceId,
                                              const SVC_GUID& hostId, const SVC_GUID& streamId)
    SUP_REQUIRES(bvr->task->pMutex);
// One skipped image record: not attempted for its host, the group, both media entries and the
// task; a record already completed, failed or skipped counts nothing. Task lock held.
[[nodiscard]] uint32_t LclRstVerAddNotAttemptedImage(DTBTSK_BVR* bvr, DTBTSK_GROUP* group,
                                                     const DTB_IMAGE_RECORD& record)
    SUP_REQUIRES(bvr->task->pMutex);
// The medium's objects neither completed, failed nor counted yet become not attempted; a
// nonzero status is logged with the medium's name. Task lock held.
[[nodiscard]] uint32_t LclRstVerMediaNotAttemptedLocked(DTBTSK_BVR* bvr, DTBTSK_GROUP* group,
                                                        DTBTSK_MEDIA* taskMedia,
                                                        DTBTSK_MEDIA* groupMedia, uint32_t status)
    SUP_REQUIRES(bvr->task->pMutex);
uint32_t LclRstVerAllMediaNotAttemptedLocked(DTBTSK_BVR* bvr, uint32_t status);
// Connection-check handlers. Task lock held.
void LclRstVerCleanupHost(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status);
void LclRstVerCleanupDevice(DTBTSK_BVR* bvr, DTBTSK_DEVICE* device, uint32_t status)
    SUP_REQUIRES(bvr->task->pMutex);
// When every device is dropped, dead or marked, handles the earliest marked one: 1, else 0.
uint32_t LclRstProcessDevices(DTBTSK_BVR* bvr);
// The mount code's device-alert handler of restore and verify. Task lock held.
uint32_t LclRstVerSignalAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t status,
                              uint32_t severity) SUP_REQUIRES(context->task->pMutex);

// ---- The automatic verify (dbsxrvr.cpp) ----
// Verifies what the backup wrote, in the same task; its status is the run's. The backup's
// figures and the verify's go to the job log apart and merge into the task's. Task lock not
// held.
[[nodiscard]] uint32_t PrvRunTask_AutoVerify(DTBTSK_BVR* bvr);
// Test programs only: an automatic verify's process in place of the real one (null: the real
// one), so the merge is seen without devices.
typedef uint32_t (*DTB_RV_PROCESS)(DTBTSK_BVR* bvr);
void PrvSetTestProcess_RstVer(DTB_RV_PROCESS process);

// ---- Signals 32 to 39 (dbsxrvrsig.cpp); task lock held by the dispatcher ----
[[nodiscard]] uint32_t PrvCatch_RstVerGetTaskFlags(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerAllocateStream(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerReleaseStream(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerDeviceEnd(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerGetNextGroupItem(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerSetCurrentObject(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerObjectFail(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_RstVerObjectComplete(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Dispatches kinds 32 to 39 (37 through the rights check of the current object); 3 for any
// other kind or a task that runs no restore or verify process.
[[nodiscard]] uint32_t PrvCatch_RstVerSignal(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
