// End of media and media change: the answers to the device controller's end-of-media and
// end-of-data signals, and the change thread that puts the next medium into the device and
// records where the data goes on. Lock order and waits are described in dbsxeom_int.h.
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxcut_int.h"
#include "dbsxeom_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dcs/stream.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr const char* kChangeThread = "Dtb: BVR Device ready thread";
// The starter and the change thread share this cell layout: mount context, device, reservation
// pin. The thread rejects a smaller count.
constexpr uint32_t kChangeCells = 3;
constexpr uint32_t kContinuationSequence = 1;
constexpr uint32_t kReadMode = 1;

// Sleeps until the task's wake event is set or the time is up. Which of the two happened does not
// matter, because the caller checks connection, stop flags and device state afresh afterwards. A
// probe that answers nonzero replaces the wait.
void WaitOnWakeEvent(DTBTASK* task, uint32_t milliseconds) {
  if (PrvProbeAt(kDtbEomRetryWaitPoint, reinterpret_cast<uintptr_t>(task), milliseconds, 0) != 0)
    return;
  SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, milliseconds));
}

// The value-initialized id stands for "no medium" throughout the change: no continuation recorded,
// no medium requested, no first medium left yet.
bool IsNone(const SVC_GUID& id) {
  return DtbSameObjectId(id, SVC_GUID{});
}

// A failure kept for the device; a dead device whose alert went with the operator's cancel
// answers the stop rather than a success.
uint32_t KeptFailure(const DTBTSK_DEVICE* device) {
  // The change thread stores its failure in alertCode, so later signals for the device get the
  // same status as the failed change.
  return device->alertCode != 0 ? device->alertCode : uint32_t{SVC_STOP_REQUESTED};
}

// True when at least one of the bits is set, not only when all are: Has(device, DTB_DEV_CHANGING |
// DTB_DEV_CHANGED) holds for either state.
bool Has(const DTBTSK_DEVICE* device, uint32_t bits) {
  return (device->state & bits) != 0;
}

bool IsReading(const DTBMNT_CTX* context) {
  // Only the low byte carries the access mode, so a mode of 0x0201 still counts as reading (0x0201
  // & 0xFF = 1).
  return (context->mode & 0xFF) == kReadMode;
}

bool IsBackupClass(uint32_t jobClass) {
  return jobClass == CNT_JOB_BACKUP;
}
bool IsRestoreOrVerify(uint32_t jobClass) {
  return jobClass == CNT_JOB_RESTORE || jobClass == CNT_JOB_VERIFY;
}

// The task's backup, restore or verify runner context, null for any other class.
DTBTSK_BVR* BvrOf(DTBTASK* task) {
  // The class has to be checked before the cast: runnerData is untyped and other job classes keep
  // a different structure there, such as the element jobs' DTBELJ_CTX.
  const uint32_t jobClass = task->jobClass;
  if (!IsBackupClass(jobClass) && !IsRestoreOrVerify(jobClass)) return nullptr;
  return static_cast<DTBTSK_BVR*>(task->runnerData);
}

// While a backup runs its automatic verify it reads as a verify does.
bool ReadsAsVerify(DTBTASK* task) {
  // This asks what the job is doing, while IsReading asks how the mount context was opened. A
  // backup gets true here only while autoVerifyPhase is nonzero.
  DTBTSK_BVR* bvr = BvrOf(task);
  if (bvr == nullptr) return false;
  return IsRestoreOrVerify(task->jobClass) || bvr->autoVerifyPhase != 0;
}

uint32_t FindDevice(SVC_TAGGED_LIST* devices, const SVC_GUID& id, DTBTSK_DEVICE** device) {
  void* item = nullptr;
  // The caller gets the list's own entry, so state changes made through the pointer are seen by
  // the signal handlers and the change thread alike.
  const uint32_t status = SvcFindTaggedItemInLockedList(devices, &id, &item);
  *device = static_cast<DTBTSK_DEVICE*>(item);
  return status;
}

// The reservation every handler works under; a refused one is the answer.
template <typename Handle>
uint32_t Reserved(DTBTASK* task, Handle handle) SUP_REQUIRES(task->pMutex) {
  DTBTASK* pin = nullptr;
  const uint32_t reserved = PrvMNTReserveForAsyncThread(task, &pin);
  if (reserved != SVC_OK) return reserved;
  // The handler's early returns leave only the lambda, so the reservation is released on every
  // path. A change thread started inside takes a reservation of its own and may outlive this one.
  const uint32_t status = handle();
  PrvMNTReleaseAsyncThreadReservation(task, &pin);
  return status;
}

// ---- The spanning record (task lock dropped around the catalog) ----

using ControlRecord = DTB_MNT_CONTROL_RECORD;

uint32_t ReadControl(DTBTASK* task, const SVC_GUID& medium, ControlRecord* record)
    SUP_REQUIRES(task->pMutex) {
  // The lock is free while the record is read, so callers must look up list entries again
  // afterwards instead of keeping pointers from before the call.
  return PrvWithoutTaskLock(task, [&] { return PrvMNTReadControlRecord(task, medium, record); });
}

uint32_t WriteControl(DTBTASK* task, const SVC_GUID& medium, const ControlRecord& record)
    SUP_REQUIRES(task->pMutex) {
  // The task lock is given up before the database lock is taken, so a slow catalog write does not
  // hold up the task's other threads.
  return PrvWithoutTaskLock(task, [&] {
    return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsPutProperty(&task->request, &medium, DTB_MEDIA_CONTROL_PROPERTY,
                               DTB_MEDIA_CONTROL_BYTES, 0, record.bytes);
    });
  });
}

// Both accessors read the fields that LclUpdateMediaControl writes when a backup leaves a medium;
// their offsets have to stay in step with it.
SVC_GUID ContinuationOf(const ControlRecord& record) {
  return DtbGetObjectId(record.bytes + DTB_EOM_CONTINUATION_AT);
}
uint64_t ContinuationPositionOf(const ControlRecord& record) {
  return bytes::GetU64(record.bytes + DTB_EOM_CONTINUATION_POSITION_AT);
}

// ---- Media bookkeeping of the runners ----

// The restore and verify marks of a device's medium: running while it is read, finished when
// the device leaves it.
uint32_t MarkCurrentMedium(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t set,
                           uint32_t clear) {
  DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &device->currentMedium);
  if (entry == nullptr) return SVC_NOT_FOUND;
  // Clearing comes after setting, so a bit passed in both masks ends up cleared.
  entry->state = (entry->state | set) & ~clear;
  return SVC_OK;
}

uint32_t LclUpdateMediaFlags(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  // The verify test has to come first: a backup in its automatic verify satisfies both tests, and
  // only this branch takes the running mark off. Any status other than SVC_OK makes
  // LclLoadNewMedia give up before a thread is started.
  if (ReadsAsVerify(task))
    return MarkCurrentMedium(context, device, DTB_MEDIA_FINISHED, DTB_MEDIA_RUNNING);
  if (IsBackupClass(task->jobClass))
    return MarkCurrentMedium(context, device, DTB_MEDIA_FINISHED, 0);
  return DTB_EOM_STATUS_NO_CHANGE;
}

// Only the classes that change media here reach it: a backup's write needs nothing; the first
// medium a reading device leaves is not read again in this task.
uint32_t LclUpdateMediaParameters(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  // Only the first departure counts. Reading media A, B and C, leaving A marks A as skipped and
  // stores it in firstMedium; leaving B finds firstMedium set and changes nothing. Change calls
  // this while currentMedium is still the medium being left.
  if (!ReadsAsVerify(context->task) || !IsNone(device->firstMedium)) return SVC_OK;
  SUP_IGNORE_STATUS(MarkCurrentMedium(context, device, DTB_MEDIA_SKIPPED, 0));
  device->firstMedium = device->currentMedium;
  return SVC_OK;
}

// In read mode the next medium is the one the old medium's spanning record names.
uint32_t LclGetNextMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device, SVC_GUID* next)
    SUP_REQUIRES(context->task->pMutex) {
  *next = SVC_GUID{};
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  // When writing, no particular medium is asked for: next stays empty and, with it, the
  // requestedMedium of the change's rules.
  if (!IsReading(context)) return SVC_OK;
  // Copied because the reference passed on is used while the task lock is given up.
  const SVC_GUID current = device->currentMedium;
  ControlRecord record;
  uint32_t status = ReadControl(task, current, &record);
  if (status != SVC_OK) return status;
  const SVC_GUID continuation = ContinuationOf(record);
  _tagDTBOBJECT object{};
  // A record without a continuation and a continuation whose object cannot be read end the same
  // way, as end of data. The catalog is asked only when an id is recorded.
  if (IsNone(continuation) || PrvWithoutTaskLock(task, [&] {
                                return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
                                  return DtbClsGetObject(&task->request, &continuation, 0, &object);
                                });
                              }) != SVC_OK)
    return DCS_STATUS_END_OF_DATA;
  // Looked up only now, after the lock has been retaken. A medium the job did not list gets an
  // entry of its own, since opening the device later needs one. When the end-of-data handler has
  // already made this call, the change thread normally finds the entry here.
  DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &continuation);
  if (entry == nullptr) status = PrvMNTAddMediaEntry(context, continuation, object.name, &entry);
  if (status == SVC_OK) *next = continuation;
  return status;
}

// ---- Alerts of the change (task lock held) ----

uint32_t LclSignalAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t code) {
  if (code == 0) return SVC_OK;
  // A device has at most one pending alert. The mount loop comes here on every retry, so a
  // repeated code must not raise a second one; a different code is only traced and the pending
  // alert stays. Both cases return SVC_OK so that the caller goes on waiting.
  if (device->alert != 0) {
    if (device->alertCode != code) {
      Msg(DTB_EOM_TRACE_JOB, "Bvr: Device %s already has alert pending", device->head.name);
      Msg(DTB_EOM_TRACE_JOB, "Bvr:    Pending alert code %e", device->alertCode);
      Msg(DTB_EOM_TRACE_JOB, "Bvr:    New alert code %e", code);
    }
    return SVC_OK;
  }
  DTBTASK* task = context->task;
  _tagDTBALERT_RQU record{};
  record.code = code;
  record.flags = DTB_EOM_ALERT_FLAGS;
  record.objectIds[0] = task->runJobId;
  record.objectIds[2] = device->head.item.tag;
  DTBTSK_MEDIA* requested = nullptr;
  // The requested medium is extra information: when none can be determined, its slot stays empty
  // and the alert is raised all the same.
  if (PrvMNTGetRequestedMedia(context, device, &requested) == SVC_OK && requested != nullptr)
    record.objectIds[3] = requested->head.item.tag;
  SVC_HANDLE alert = 0;
  const uint32_t status =
      PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsRaiseAlert(&task->request, &record, &alert); });
  if (status != SVC_OK) return status;
  // Handle and code are stored only once the alert exists; a failed raise leaves the device
  // without a pending alert.
  device->alert = alert;
  device->alertCode = code;
  device->alertMailed = 0;
  return SVC_OK;
}

uint32_t LclRaiseNotReadyAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  // A runner with its own handler already heard the preparation's status.
  if (context->alertHandler != nullptr) return SVC_OK;
  // SVC_OK from here means that the caller may wait and try again, not that the device has become
  // ready.
  return LclSignalAlert(context, device,
                        IsReading(context) ? DTB_EOM_ALERT_READ : DTB_EOM_ALERT_WRITE);
}

// ---- The steps of the change (task lock held on entry and return) ----

uint32_t LclMountDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  // Each round checks connection, task flags, pending alert and device state before it tries the
  // device. The loop ends on success, on one of these checks, on a device that is no longer
  // prepared or on an alert that cannot be raised; otherwise it waits and starts over.
  for (;;) {
    // Read under the lock, so that the call made without it does not touch the device entry.
    const SVC_HANDLE handle = device->deviceHandle;
    if (PrvWithoutTaskLock(task, [&] { return EntDcsIsConnectionDead(handle); }) == 1)
      return SVC_CONNECTION_DEAD;
    uint32_t status = DtbClsCheckLockedTaskFlags(task);
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(PrvMNTProcessDeviceAlert(context, device));
    // Checked after the alert was processed, so that a device marked dead by then is not prepared
    // once more.
    if (Has(device, DTB_DEV_DEAD)) return SVC_STOP_REQUESTED;
    SVC_VARIANT cells[2] = {};
    cells[0].type = SVC_VT_POINTER;
    cells[0].value.pointer = context;
    cells[1].type = SVC_VT_POINTER;
    cells[1].value.pointer = device;
    // Called directly on this thread despite its name; the cells on this stack stay valid until it
    // returns.
    status = PrvWithoutTaskLock(task, [&] { return PrvMNTInitDeviceThread(2, cells); });
    if (status == SVC_OK) {
      SUP_IGNORE_STATUS(PrvMNTCancelDeviceAlert(context, device));
      return SVC_OK;
    }
    // This status is final and not retried. The device's own alert code explains it best, so it
    // takes precedence over the general status.
    if (status == DTB_MNT_STATUS_NOT_PREPARED) {
      status = device->alertCode != 0 ? device->alertCode : uint32_t{DTB_EOM_STATUS_RELEASED};
      Msg(TRACE_CRITICAL, "Eom: Unexpected deinit state from ready request %e", status);
      return status;
    }
    status = LclRaiseNotReadyAlert(context, device);
    if (status != SVC_OK) return status;
    // Gives the lock up until the end of this loop round and takes it back before the next one.
    // Waiting with the lock held would block the signal handlers and whatever is to answer the
    // alert.
    PrvTaskUnlocked unlocked(task);
    WaitOnWakeEvent(task, DTB_EOM_RETRY_MS);
  }
}

uint32_t LclOpenDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  if (!Has(device, DTB_DEV_PREPARED)) return SVC_OK;
  DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &device->currentMedium);
  if (entry == nullptr) return DTB_EOM_STATUS_RELEASED;
  uint32_t mode = 0;
  uint32_t status = PrvMNTGetDeviceOpenModeLocked(context, device, entry, &mode);
  if (status != SVC_OK) return status;
  const SVC_HANDLE handle = device->deviceHandle;
  // The open gets the address of a local copy because the lock is free meanwhile. The result goes
  // back to the device only on success, so a retry after a failed open starts from the same
  // expected predecessor.
  SVC_GUID predecessor = device->expectedPredecessor;
  status =
      PrvWithoutTaskLock(task, [&] { return EntDcsPhyOpenDevice(handle, mode, &predecessor); });
  if (status != SVC_OK) return status;
  device->expectedPredecessor = predecessor;
  ++device->openCount;
  // The entry may have gone while the lock was given up.
  entry = PrvMNTFindMedia(context, &device->currentMedium);
  if (entry == nullptr) return DTB_EOM_STATUS_RELEASED;
  // Links the new medium to the one just left, in the direction opposite to the spanning record,
  // which names the successor.
  entry->previousMedium = device->previousMedium;
  if (ReadsAsVerify(task)) {
    entry->state |= DTB_MEDIA_RUNNING;
  } else if (IsBackupClass(task->jobClass)) {
    entry->state |= DTB_MEDIA_USED;
  }
  return SVC_OK;
}

uint32_t LclProcessContinue(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  // Only backup, restore and verify have data that goes on across media; for other classes the new
  // medium is ready as it is.
  if (BvrOf(task) == nullptr) return SVC_OK;
  const SVC_HANDLE handle = device->deviceHandle;
  // Reading resumes where the old medium's spanning record says the data continues. Writing puts a
  // continuation header on the new medium and takes the position from that.
  if (IsReading(context)) {
    ControlRecord record;
    const uint32_t status = ReadControl(task, device->previousMedium, &record);
    if (status != SVC_OK) return status;
    const uint64_t position = ContinuationPositionOf(record);
    const DCS_POSITION at = PrvDcsPosition(position);
    const uint32_t set = PrvWithoutTaskLock(task, [&] { return EntDcsSetPosition(handle, &at); });
    // The task's idea of the position moves only after the device has really been positioned.
    if (set == SVC_OK) device->position = position;
    return set;
  }
  DCS_POSITION at{};
  const uint32_t status = PrvWithoutTaskLock(
      task, [&] { return EntDcsLtfWriteContinuationHeader(handle, kContinuationSequence, &at); });
  // The second half goes into the upper 32 bits: second = 2 and first = 5 give 0x0000000200000005.
  // The widening must precede the shift, or the upper half would be lost. LclUpdateMediaControl
  // stores this value next.
  if (status == SVC_OK) device->position = uint64_t{at.second} << 32 | at.first;
  return status;
}

// The old medium's spanning record names the medium and position where the data goes on.
uint32_t LclUpdateMediaControl(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  if (IsReading(context) || BvrOf(task) == nullptr) return SVC_OK;
  const SVC_GUID previous = device->previousMedium;
  ControlRecord record;
  // The existing record is read first so that only the two continuation fields change and the rest
  // is written back as it was.
  uint32_t status = ReadControl(task, previous, &record);
  if (status != SVC_OK) return status;
  // By now currentMedium is the new medium and position the place of its continuation header,
  // which is why this runs after LclProcessContinue. If A was followed by B, A's record now names
  // B, and a later restore finds B through LclGetNextMedia.
  DtbPutObjectId(record.bytes + DTB_EOM_CONTINUATION_AT, device->currentMedium);
  bytes::PutU64(record.bytes + DTB_EOM_CONTINUATION_POSITION_AT, device->position);
  return WriteControl(task, previous, record);
}

// Steps 6.1 to 6.5 of a change, repeated while the physical open fails.
uint32_t ChangeCycle(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  for (;;) {
    // Checked in every round, because this and the dead mark are what let a stop end the
    // repetition when opening keeps failing.
    uint32_t status = DtbClsCheckLockedTaskFlags(task);
    if (status != SVC_OK) return status;
    if (Has(device, DTB_DEV_DEAD)) return SVC_STOP_REQUESTED;
    const SVC_HANDLE handle = device->deviceHandle;
    status = PrvWithoutTaskLock(task, [&] {
      uint32_t closed = EntDcsPhyCloseDevice(handle);
      // The medium is dismounted only after the device has been closed; a failed close ends the
      // change with its status.
      if (closed == SVC_OK) closed = PrvMNTDismountDevice(context, device, 1);
      return closed;
    });
    if (status == SVC_OK) status = LclMountDevice(context, device);
    if (status != SVC_OK) return status;
    // The reason of a failed open is dropped and the whole cycle runs again from the close, so
    // that another medium can be mounted. A failure to position or to write the header, in
    // contrast, ends the change.
    if (LclOpenDevice(context, device) != SVC_OK) continue;
    status = LclProcessContinue(context, device);
    if (status == SVC_OK) status = LclUpdateMediaControl(context, device);
    return status;
  }
}

uint32_t Change(DTBMNT_CTX* context, DTBTSK_DEVICE* device, DTBMNT_RULES* rules)
    SUP_REQUIRES(context->task->pMutex) {
  if (Has(device, DTB_DEV_DEAD | DTB_DEV_DROPPED)) return KeptFailure(device);
  *rules = context->rules;
  // The changes go into the thread's copy of the rules; the context's rules, which other devices
  // may use, stay as they are.
  rules->acceptUnlisted = 1;
  if (IsReading(context)) rules->useOnce = 0;
  device->rules = rules;
  // Has to be saved before anything is mounted: positioning, the spanning record and the fallback
  // after a failed change all work from previousMedium.
  device->previousMedium = device->currentMedium;
  if (!Has(device, DTB_DEV_IN_LOADER)) device->state |= DTB_DEV_EJECTED;
  uint32_t status = LclUpdateMediaParameters(context, device);
  if (status != SVC_OK) return status;
  // Taken while the parameters still describe the old medium; the open of the next one is given
  // this id as its predecessor.
  device->expectedPredecessor = device->parameters.mediaGuid;
  SVC_GUID next{};
  status = LclGetNextMedia(context, device, &next);
  if (status != SVC_OK) return status;
  rules->requestedMedium = next;
  device->nextMedium = next;
  status = ChangeCycle(context, device);
  // Cleared after success and failure alike. The earlier returns need no such step, since
  // nextMedium is set just before the cycle.
  device->nextMedium = SVC_GUID{};
  return status;
}

}  // namespace

// Writes spanFlags only when it returns SVC_OK. A backup follows its mount options, of which just
// the split bit is passed on, while restore and verify always follow the data across media.
uint32_t LclCheckSpanMode(DTBTASK* task, uint32_t* spanFlags) {
  const uint32_t jobClass = task->jobClass;
  if (IsBackupClass(jobClass)) {
    const DTBTSK_BVR* bvr = BvrOf(task);
    *spanFlags = bvr != nullptr ? bvr->mount.options & DTB_SPAN_SPLIT : 0;
    return SVC_OK;
  }
  if (IsRestoreOrVerify(jobClass)) {
    *spanFlags = DTB_SPAN_SPLIT;
    return SVC_OK;
  }
  return DTB_EOM_STATUS_NO_CHANGE;
}

uint32_t PrvCatch_LtfEndOfMedia(DTBTASK* task, DTBTSK_SIG* signal) {
  return Reserved(task, [&]() -> uint32_t {
    if (!IsBackupClass(task->jobClass)) return SVC_NOT_HANDLED;
    DTBTSK_BVR* bvr = BvrOf(task);
    PrvTaskLockHeld(bvr->mount.task);
    DTBTSK_DEVICE* device = nullptr;
    const uint32_t found = FindDevice(&bvr->devices, signal->streamId, &device);
    if (found != SVC_OK) return found;
    // Without the split option the backup ends at this medium: the answer is given before any
    // device state changes.
    if ((bvr->mount.options & DTB_SPAN_SPLIT) == 0) return DTB_MNT_END_OF_MEDIA;
    return LclLoadNewMedia(&bvr->mount, device);
  });
}

uint32_t PrvCatch_LtfEndOfData(DTBTASK* task, DTBTSK_SIG* signal) {
  return Reserved(task, [&]() -> uint32_t {
    // Starts with the flags the signal carries; for backup, restore and verify the next call
    // replaces them with the job's own.
    uint32_t span = signal->words[DTB_EOM_SPAN_FLAGS_WORD];
    // A class without media changes keeps the flags as sent and is answered 3 below.
    SUP_IGNORE_STATUS(LclCheckSpanMode(task, &span));
    if ((span & DTB_SPAN_SPLIT) == 0) return DCS_STATUS_END_OF_DATA;
    if (!ReadsAsVerify(task)) return SVC_NOT_HANDLED;
    DTBTSK_BVR* bvr = BvrOf(task);
    PrvTaskLockHeld(bvr->mount.task);
    DTBTSK_DEVICE* device = nullptr;
    uint32_t status = FindDevice(&bvr->devices, signal->streamId, &device);
    // The data ends where the medium's spanning record names no next medium: that is known
    // before the change starts, and a change started for it would fail and leave the device
    // unable to change for the rest of the task.
    if (status == SVC_OK && !Has(device, DTB_DEV_CHANGING | DTB_DEV_CHANGED)) {
      SVC_GUID next{};
      status = LclGetNextMedia(&bvr->mount, device, &next);
    }
    if (status == SVC_OK) status = LclLoadNewMedia(&bvr->mount, device);
    return status == SVC_NO_MORE ? uint32_t{DCS_STATUS_END_OF_DATA} : status;
  });
}

uint32_t LclLoadNewMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  // Tested first, so a failed change is never reported as continuing. Nothing in these functions
  // clears the failed mark: every later signal gets the kept status.
  if (Has(device, DTB_DEV_CHANGE_FAILED | DTB_DEV_DEAD | DTB_DEV_DROPPED))
    return KeptFailure(device);
  // The finished change is reported once. Clearing the mark lets the next end of medium start a
  // new change, so a device goes from changing (wait) to changed (continue) and back to idle for
  // each medium.
  if (Has(device, DTB_DEV_CHANGED)) {
    device->state &= ~uint32_t{DTB_DEV_CHANGED};
    Msg(DTB_TRACE_DTBDEV, "Eom: Device %s media has changed", device->head.name);
    return DCS_STATUS_CONTINUE;
  }
  // Repeated signals during a change just wait; a second thread for the same device would dismount
  // the medium under the first.
  if (Has(device, DTB_DEV_CHANGING)) return DCS_STATUS_WAIT;
  device->state |= DTB_DEV_CHANGING;
  Msg(DTB_TRACE_DTBDEV, "Eom: Device %s media is changing", device->head.name);
  uint32_t status = LclUpdateMediaFlags(context, device);
  if (status == SVC_OK) status = LclSwapMedia(context, device);
  if (status != SVC_OK) {
    // No thread runs that could clear the mark, and leaving it set would answer every later signal
    // with wait.
    device->state &= ~uint32_t{DTB_DEV_CHANGING};
    return status;
  }
  return DCS_STATUS_WAIT;
}

uint32_t LclSwapMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  DTBTASK* pin = nullptr;
  // This reservation belongs to the change thread, not to the signal being answered. It travels in
  // the third cell and the thread releases it at its end.
  uint32_t status = PrvMNTReserveForAsyncThread(task, &pin);
  if (status != SVC_OK) return status;
  SVC_VARIANT cells[kChangeCells] = {};
  cells[0].type = SVC_VT_POINTER;
  cells[0].value.pointer = context;
  cells[1].type = SVC_VT_POINTER;
  cells[1].value.pointer = device;
  cells[2].type = SVC_VT_POINTER;
  cells[2].value.pointer = pin;
  status = SvcAllocateThread(LclSwapMediaThread, kChangeThread, DTB_EOM_STACK_BYTES, kChangeCells,
                             cells);
  if (status != SVC_OK) {
    // A device whose thread could not be started is given up for the task; the status stays in
    // alertCode as the answer to later signals.
    device->state |= DTB_DEV_DEAD;
    device->alertCode = status;
    // The thread that would have released the reservation does not exist, so it is released here.
    PrvMNTReleaseAsyncThreadReservation(task, &pin);
  }
  return status;
}

uint32_t LclSwapMediaThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count < kChangeCells || arguments == nullptr) return SVC_BAD_ARGUMENT;
  auto* context = static_cast<DTBMNT_CTX*>(arguments[0].value.pointer);
  auto* device = static_cast<DTBTSK_DEVICE*>(arguments[1].value.pointer);
  auto* pin = static_cast<DTBTASK*>(arguments[2].value.pointer);
  if (context == nullptr || device == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  // The work starts once the lock is free, and the lock is then held except where the steps of the
  // change give it up.
  PrvTaskGuard lock(context->task);
  PrvTaskLockHeld(task);
  // Change points the device at the local rules below, so the device's own pointer is kept to be
  // put back.
  DTBMNT_RULES* const ownRules = device->rules;
  DTBMNT_RULES rules{};
  const uint32_t status = Change(context, device, &rules);
  if (status != SVC_OK) {
    // The code goes in together with the failed mark under one hold of the lock, so a handler that
    // sees the mark also finds the status.
    device->alertCode = status;
    device->state |= DTB_DEV_CHANGE_FAILED;
  } else {
    device->state |= DTB_DEV_CHANGED;
  }
  // Cleared only after the outcome is marked and within the same hold of the lock. A signal that
  // found neither mark would start another change.
  device->state &= ~uint32_t{DTB_DEV_CHANGING};
  // No new medium: the old one stays the device's as far as the task knows.
  if (IsNone(device->currentMedium)) device->currentMedium = device->previousMedium;
  // Must happen before returning: the rules used during the change live on this thread's stack.
  device->rules = ownRules;
  PrvMNTReleaseAsyncThreadReservation(task, &pin);
  return status;
}
