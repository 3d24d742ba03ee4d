// A backup's stream and device signals: the data stream claims the streams the catalog
// prepared for its host, gets a device and a stream slot for each, reports its roots and gives
// device and stream back. The handlers run on catalog request threads with the task lock held
// by the signal dispatcher; they call no other service and wait for nothing, but for the held
// form of the init below.
//
// Signal record fields read here (byte offsets): 36 host, 52 device, 84 root, 116 stream (the
// record's fields named streamId and deviceId lie at 52 and 116 the other way round), 132 the
// device stream slot, 156 and 164 the two progress values, 212 the status; the answer to
// signal 16 carries the task's active stream count at 172.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_SIG_GET_TASK_FLAGS = 16,
  DTB_SIG_ALLOCATE_STREAM = 17,
  DTB_SIG_RELEASE_STREAM = 18,
  DTB_SIG_ALLOCATE_DEVICE = 19,
  DTB_SIG_RELEASE_DEVICE = 20,
  DTB_SIG_INIT_DEVICE = 21,
  DTB_SIG_DEINIT_DEVICE = 22,
  DTB_SIG_SET_STREAM_ROOT = 23,
  DTB_SIG_STREAM_STOP = 27,
  DTB_SIG_STREAM_CREATION_ERROR = 30,
  DTB_BKP_STREAMS_PER_DEVICE = 128,  // the slot map's size and the limit of streams per device
  DTB_BKP_TRACE = 111,
  DTB_BKP_TRACE_STREAMS = 112,
  DTB_STATUS_HOST_CLEANED_UP = 47,
  DTB_STATUS_NO_DEVICE = 1040,
  DTB_STATUS_DEVICE_NOT_PREPARED = 1051,
  DTB_STATUS_NO_STREAM_SLOT = 1052,
  DTB_BKP_INIT_HOLD_MS = 1000,  // the data stream's own repeat of a busy init
};

// Handlers of the signal kinds above; the reply status. The task's runner data is the
// backup's `DTBTSK_BVR`.
[[nodiscard]] uint32_t PrvCatch_BkpGetTaskFlags(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpAllocateStream(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpReleaseStream(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpAllocateDevice(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpReleaseDevice(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpInitDevice(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// The init of a data stream whose answer may wait (below): while the device is being prepared the
// answer waits, the task lock given up, for the preparation's end, at most the hold; then it is the
// init's as above (1043 when the preparation still runs).
[[nodiscard]] uint32_t PrvCatch_BkpInitDeviceHeld(DTBTASK* task, DTBTSK_SIG* signal,
                                                  uint32_t holdMs) SUP_REQUIRES(task->pMutex);
// Whether the init's answer may wait as above. An in-process sender waits on its own thread. A
// peer's connection serves one request at a time, so a held answer stalls the task's other
// requests from that node: it waits only while no stream of the signal's node holds a device
// slot, when nothing of that node moves data yet; else it is answered at once and the node asks
// again a second later.
[[nodiscard]] bool PrvBkpMayHoldInit(DTBTASK* task, const DTBTSK_SIG* signal, bool inProcess)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpDeinitDevice(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpSetStreamRoot(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpStreamStop(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_BkpStreamCreationError(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Dispatches a backup's stream and device signal; 3 for any other kind.
[[nodiscard]] uint32_t PrvCatch_BkpStreamSignal(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);

// The device for a new stream of the stream's host by the job's distribution mode (0 spread,
// 1 fill one device first; else 36); none is 0 with a null device. 1040 when every device is
// dropped or dead. Task lock held.
[[nodiscard]] uint32_t PrvBkpFindCompatibleStreamDevice(DTBTSK_BVR* bvr, DTBTSK_STREAM* stream,
                                                        DTBTSK_DEVICE** device)
    SUP_REQUIRES(bvr->task->pMutex);
// 1 when every device is dropped or dead (an empty list counts); the Lcl form with the task
// lock held.
uint32_t PrvBkpAreAllDevicesOffline(DTBTSK_BVR* bvr);
uint32_t LclAreAllDevicesOffline(DTBTSK_BVR* bvr);
// Every stream of the host: its slot freed, its device released, the stream released.
void LclReleaseHostStreams(DTBTSK_BVR* bvr, DTBTSK_HOST* host) SUP_REQUIRES(bvr->task->pMutex);
// Counts the host's objects not done as not attempted, once: state 100, the difference of
// selected and done added to the task's not-attempted counts, the status kept as its error
// and logged with the host's name.
void LclBkpHostNotAttempted(DTBTSK_BVR* bvr, DTBTSK_HOST* host, uint32_t status)
    SUP_REQUIRES(bvr->task->pMutex);
// When no device waits for an operator or is being released from a loader, raises the stored
// alert of the device marked earliest (loaders first) through the runner's alert handler and
// clears its mark: 1, else 0.
uint32_t LclProcessDevices(DTBTSK_BVR* bvr);
