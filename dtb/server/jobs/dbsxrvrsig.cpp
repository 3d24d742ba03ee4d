// Signals 32 to 39 of a restore or verify (and of a backup's automatic verify): the device
// side's progress (32), its streams to hosts (33, 34), the end of its task (35), the objects of
// its medium one by one (36), the start of each on a stream (37), its failure (38) and its
// completion (39).
//
// Every object ends once: a completion after a failure takes the failure back at every level
// and counts the completion; a failure after a completion is traced and changes nothing. The
// image record is written before anything is counted, so a failed write counts nothing.
#include <cstdint>
#include <cstring>

#include "dbsx_int.h"
#include "dbsxbkl_int.h"
#include "dbsxbkp_int.h"
#include "dbsxbkpobj_int.h"
#include "dbsxins_int.h"
#include "dbsxrvr_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  SIG_WORDS_AT = 156,
  SIG_POSITION_AT = 156,
  SIG_FLAGS_AT = 176,
  SIG_ATTRIBUTE_AT = 184,
  SIG_SIZE_AT = 188,
  SIG_PROGRESS_AT = 196,
  SIG_STATUS_AT = 212,
  NO_STREAM = 0xFFFFFFFF,
};

uint32_t& Word(DTBTSK_SIG* signal, uint32_t offset) {
  return signal->words[(offset - SIG_WORDS_AT) / 4];
}

uint64_t Get64(DTBTSK_SIG* signal, uint32_t offset) {
  return uint64_t{Word(signal, offset)} | uint64_t{Word(signal, offset + 4)} << 32;
}

void Put64(DTBTSK_SIG* signal, uint32_t offset, uint64_t value) {
  Word(signal, offset) = static_cast<uint32_t>(value);
  Word(signal, offset + 4) = static_cast<uint32_t>(value >> 32);
}

// The device controller sends a signal of no stream with the stream id cleared; the marker in
// its first word says the same.
bool NamesStream(DTBTSK_SIG* signal) {
  const SVC_GUID& stream = DtbSignalStream(signal);
  return stream.data[0] != NO_STREAM && !DtbSameObjectId(stream, SVC_GUID{});
}

DTBTSK_BVR& Runner(DTBTASK* task) {
  return *static_cast<DTBTSK_BVR*>(task->runnerData);
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

DTBTSK_HOST* FindHost(DTBTSK_BVR& bvr, const SVC_GUID& id) {
  void* item = nullptr;
  SVC_GUID key = id;
  if (SvcFindTaggedItemInLockedList(&bvr.hosts, &key, &item) != SVC_OK) return nullptr;
  return static_cast<DTBTSK_HOST*>(item);
}

uint32_t FindMedia(SVC_TAGGED_LIST* list, const SVC_GUID& id, DTBTSK_MEDIA** media) {
  void* item = nullptr;
  SVC_GUID key = id;
  const uint32_t status = SvcFindTaggedItemInLockedList(list, &key, &item);
  if (status == SVC_OK) *media = static_cast<DTBTSK_MEDIA*>(item);
  return status;
}

// The progress a stream reports, with the object it works on.
void Progress(DTBTSK_STREAM* stream, DTBTSK_SIG* signal) {
  stream->currentRoot = signal->signalObjectId;
  stream->currentObject = signal->currentObjectId;
  stream->progress[0] = Get64(signal, SIG_PROGRESS_AT);
  stream->progress[1] = Get64(signal, SIG_PROGRESS_AT + 8);
}

void StreamIdle(DTBTSK_STREAM* stream) {
  stream->progress[0] = 0;
  stream->progress[1] = 0;
  stream->currentObject = SVC_GUID{};
}

// The record's entries at every level below the task: its host, the group, and its medium in
// the group's and the task's lists.
struct Levels {
  DTBTSK_HOST* host;
  DTBTSK_MEDIA* groupMedia;
  DTBTSK_MEDIA* taskMedia;
};

uint32_t FindLevels(DTBTSK_BVR& bvr, DTBTSK_GROUP* group, const DTB_IMAGE_RECORD& record,
                    Levels* levels) {
  levels->host = FindHost(bvr, record.hostId);
  if (levels->host == nullptr) return DTB_RV_STATUS_HOST_MISSING;
  uint32_t status = FindMedia(&group->media, record.mediaId, &levels->groupMedia);
  if (status == SVC_OK) status = FindMedia(&bvr.media, record.mediaId, &levels->taskMedia);
  return status;
}

// An object the hand-out skipped, or one of a medium whose rest was counted at its end, has
// its final state already; a late report changes nothing.
bool CountedNotAttempted(const DTB_IMAGE_RECORD& record, const Levels& levels) {
  return (record.flags & DTB_IMAGE_HANDED_NOT_ATTEMPTED) != 0 ||
         (levels.groupMedia->state & DTB_RV_MEDIA_FINISHED) != 0;
}

void AddAt(DTBTSK_GROUP* group, const Levels& levels, uint32_t which, uint64_t size) {
  PrvBkpAddCount(&group->counts, which, 1, size);
  PrvBkpAddCount(&levels.groupMedia->counts, which, 1, size);
  PrvBkpAddCount(&levels.taskMedia->counts, which, 1, size);
  PrvBkpAddCount(&levels.host->counts, which, 1, size);
}

void RemoveAt(DTBTSK_GROUP* group, const Levels& levels, uint32_t which, uint64_t size) {
  PrvBkpRemoveCount(&group->counts, which, 1, size);
  PrvBkpRemoveCount(&levels.groupMedia->counts, which, 1, size);
  PrvBkpRemoveCount(&levels.taskMedia->counts, which, 1, size);
  PrvBkpRemoveCount(&levels.host->counts, which, 1, size);
}

// Whether the hand-out may give the host's objects to the device.
bool Usable(const DTBTSK_HOST* host) {
  return host != nullptr && (host->flags & DTB_HOST_CLEANED_UP) == 0 &&
         (host->flags & DTB_HOST_TASK_BEGUN) != 0;
}

void HandOut(DTBTSK_SIG* signal, const DTB_IMAGE_RECORD& record, const DTBTSK_HOST* host) {
  signal->signalObjectId = record.hostId;
  bytes::PutU64(signal->specific12, host != nullptr ? host->task : 0);
  signal->currentObjectId = record.objectId;
  Put64(signal, SIG_POSITION_AT,
        uint64_t{record.position.first} | uint64_t{record.position.second} << 32);
  Word(signal, SIG_FLAGS_AT) = record.instanceFlags;
  Word(signal, SIG_ATTRIBUTE_AT) = record.attribute;
  Put64(signal, SIG_SIZE_AT, record.size);
}

}  // namespace

uint32_t PrvCatch_RstVerGetTaskFlags(DTBTASK* task, DTBTSK_SIG* signal) {
  if (!NamesStream(signal)) return SVC_OK;
  DTBTSK_STREAM* stream = nullptr;
  const uint32_t status = PrvBVRFindStream(&Runner(task), &DtbSignalStream(signal), &stream);
  if (status != SVC_OK) return status;
  Progress(stream, signal);
  return SVC_OK;
}

uint32_t PrvCatch_RstVerAllocateStream(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  DTB_RV_DEVICE found{};
  uint32_t status = LclRstVerFindDevice(&bvr, DtbSignalDevice(signal), &found);
  if (status != SVC_OK) return status;
  if (signal->deviceStream > DTB_RV_MAX_SLOT) return SVC_BAD_ARGUMENT;
  DTBTSK_HOST* host = FindHost(bvr, signal->signalObjectId);
  if (host == nullptr) return SVC_OK;
  DTBTSK_STREAM* stream = nullptr;
  status = PrvBVRAllocateStream(&bvr, host, 1, 0, 0, nullptr, 0, &stream);
  if (status != SVC_OK) return status;
  stream->device = DtbSignalDevice(signal);
  stream->host = host->head.item.tag;
  stream->slot = static_cast<int32_t>(signal->deviceStream);
  ++found.device->streamAllocations;
  ++found.device->streamsInitialised;
  ++found.group->openStreams;
  DtbSignalStream(signal) = stream->head.item.tag;
  return SVC_OK;
}

uint32_t PrvCatch_RstVerReleaseStream(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  SVC_GUID stream = DtbSignalStream(signal);
  // The device controller sends a release with the stream id cleared: the stream is the one
  // the device's slot was given.
  if (!NamesStream(signal)) {
    for (SVC_LIST_ITEM* item = bvr.streams.list.first; item != nullptr; item = item->next) {
      const auto& entry = *reinterpret_cast<const DTBTSK_STREAM*>(item);
      if (DtbSameObjectId(entry.device, DtbSignalDevice(signal)) &&
          entry.slot == static_cast<int32_t>(signal->deviceStream)) {
        stream = entry.head.item.tag;
        break;
      }
    }
  }
  return LclRstVerReleaseStream(&bvr, DtbSignalDevice(signal), signal->signalObjectId, stream);
}

uint32_t PrvCatch_RstVerDeviceEnd(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  PrvTaskLockHeld(bvr.mount.task);
  return LclRstVerEndDevice(&bvr, DtbSignalDevice(signal), Word(signal, SIG_STATUS_AT));
}

uint32_t PrvCatch_RstVerGetNextGroupItem(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  DTB_RV_DEVICE found{};
  uint32_t status = LclRstVerFindDevice(&bvr, DtbSignalDevice(signal), &found);
  if (status != SVC_OK) return status;
  if ((found.device->state & DTB_DEV_DROPPED) != 0) return SVC_STOP_REQUESTED;
  // A finished medium's rest was counted not attempted: nothing more is handed out.
  if ((found.groupMedia->state & DTB_RV_MEDIA_FINISHED) != 0) return SVC_NO_MORE;
  const bool quick = PrvRstVerQuickMode(&bvr);
  uint32_t skipped = 0;
  for (;;) {
    DTB_IMAGE_RECORD record{};
    status = PrvRstVerReadSorted(&bvr, found.groupMedia->nextRecord, &record);
    if (status != SVC_OK) return status;
    if (EntCheckObjectId(&record.objectId) != SVC_OK) {
      // The end of the media run: this and every later call for the medium get 2.
      signal->currentObjectId = SVC_GUID{};
      return SVC_NO_MORE;
    }
    DTBTSK_HOST* host = FindHost(bvr, record.hostId);
    ++found.groupMedia->nextRecord;
    if (quick || Usable(host)) {
      HandOut(signal, record, host);
      return SVC_OK;
    }
    status = LclRstVerAddNotAttemptedImage(&bvr, found.group, record);
    if (status != SVC_OK) return status;
    if (++skipped == DTB_RV_SKIP_RUN) {
      skipped = 0;
      PrvBVRWaitLocked(&bvr, DTB_RV_SKIP_PAUSE_MS);
      status = DtbClsCheckLockedTaskFlags(task);
      if (status != SVC_OK) return status;
      // The lists may have changed while the lock was given up.
      status = LclRstVerFindDevice(&bvr, DtbSignalDevice(signal), &found);
      if (status != SVC_OK) return status;
    }
  }
}

uint32_t PrvCatch_RstVerSetCurrentObject(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  DTBTSK_STREAM* stream = nullptr;
  const uint32_t status = PrvBVRFindStream(&bvr, &DtbSignalStream(signal), &stream);
  if (status != SVC_OK) return status;
  Progress(stream, signal);
  DTBTSK_HOST* host = FindHost(bvr, signal->signalObjectId);
  const uint32_t period =
      task->jobClass == CNT_JOB_RESTORE ? DTB_TSK_PERIOD_RESTORE : DTB_TSK_PERIOD_VERIFY;
  const uint32_t now = Now();
  if (task->periods[period][0] == 0) task->periods[period][0] = now;
  if (host != nullptr && host->periods[period][0] == 0) host->periods[period][0] = now;
  return SVC_OK;
}

uint32_t PrvCatch_RstVerObjectComplete(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  DTB_RV_DEVICE found{};
  uint32_t status = LclRstVerFindDevice(&bvr, DtbSignalDevice(signal), &found);
  DTBTSK_STREAM* stream = nullptr;
  if (status == SVC_OK) status = PrvBVRFindStream(&bvr, &DtbSignalStream(signal), &stream);
  if (status != SVC_OK) return status;
  StreamIdle(stream);
  DTB_IMAGE_RECORD record{};
  status = PrvReadTaskImageRecord(&bvr.image, task, &signal->currentObjectId, &record);
  if (status != SVC_OK) return status;
  if ((record.flags & DTB_IMAGE_RESTORED) != 0) return SVC_OK;
  Levels levels{};
  status = FindLevels(bvr, found.group, record, &levels);
  if (status != SVC_OK) return status;
  if (CountedNotAttempted(record, levels)) {
    Msg(task->traceClass, "DtbRst: Object %g reported complete after it was counted not attempted",
        &signal->currentObjectId);
    return SVC_OK;
  }
  const uint32_t failure = record.restoreStatus;
  record.flags |= DTB_IMAGE_RESTORED;
  record.restoreStatus = 0;
  status = PrvWriteTaskImageRecord(&bvr.image, task, &signal->currentObjectId, &record);
  if (status != SVC_OK) return status;
  const uint64_t size = record.size;
  if (failure != 0) {
    // The object failed earlier and now came through: the failure is taken back.
    RemoveAt(found.group, levels, DTB_COUNT_FAILED, size);
    SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskFailure(task, 1, &size));
  }
  AddAt(found.group, levels, DTB_COUNT_COMPLETED, size);
  if (task->jobClass != CNT_JOB_RESTORE) {
    const SVC_GUID instance = record.instanceId;
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return PrvUpdateInstanceVerified(&task->request, &instance);
    }));
  }
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskCompletion(task, 1, &size));
  return SVC_OK;
}

uint32_t PrvCatch_RstVerObjectFail(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR& bvr = Runner(task);
  PrvTaskLockHeld(bvr.task);
  DTB_RV_DEVICE found{};
  uint32_t status = LclRstVerFindDevice(&bvr, DtbSignalDevice(signal), &found);
  if (status != SVC_OK) return status;
  if (NamesStream(signal)) {
    DTBTSK_STREAM* stream = nullptr;
    status = PrvBVRFindStream(&bvr, &DtbSignalStream(signal), &stream);
    if (status != SVC_OK) return status;
    StreamIdle(stream);
  }
  DTB_IMAGE_RECORD record{};
  status = PrvReadTaskImageRecord(&bvr.image, task, &signal->currentObjectId, &record);
  if (status != SVC_OK) return status;
  if (record.restoreStatus != 0) return SVC_OK;
  if ((record.flags & DTB_IMAGE_RESTORED) != 0) {
    Msg(task->traceClass, "DtbRst: Object %g failed (%e) after it completed; it stays completed",
        &signal->currentObjectId, Word(signal, SIG_STATUS_AT));
    return SVC_OK;
  }
  Levels levels{};
  status = FindLevels(bvr, found.group, record, &levels);
  if (status != SVC_OK) return status;
  if (CountedNotAttempted(record, levels)) {
    Msg(task->traceClass, "DtbRst: Object %g reported failed after it was counted not attempted",
        &signal->currentObjectId);
    return SVC_OK;
  }
  // A failure status of 0 would read as no failure: the object is still counted failed once.
  const uint32_t failure = Word(signal, SIG_STATUS_AT);
  record.restoreStatus = failure != 0 ? failure : uint32_t{SVC_BAD_ARGUMENT};
  status = PrvWriteTaskImageRecord(&bvr.image, task, &signal->currentObjectId, &record);
  if (status != SVC_OK) return status;
  const uint64_t size = record.size;
  AddAt(found.group, levels, DTB_COUNT_FAILED, size);
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskFailure(task, 1, &size));
  return SVC_OK;
}

uint32_t PrvCatch_RstVerSignal(DTBTASK* task, DTBTSK_SIG* signal) {
  auto* bvr = static_cast<DTBTSK_BVR*>(task->runnerData);
  const bool reading = task->jobClass == CNT_JOB_RESTORE || task->jobClass == CNT_JOB_VERIFY ||
                       (task->jobClass == CNT_JOB_BACKUP && bvr->autoVerifyPhase != 0);
  if (!reading) return SVC_NOT_HANDLED;
  switch (signal->code) {
    case DTB_SIG_RV_GET_TASK_FLAGS:
      return PrvCatch_RstVerGetTaskFlags(task, signal);
    case DTB_SIG_RV_ALLOCATE_STREAM:
      return PrvCatch_RstVerAllocateStream(task, signal);
    case DTB_SIG_RV_RELEASE_STREAM:
      return PrvCatch_RstVerReleaseStream(task, signal);
    case DTB_SIG_RV_DEVICE_END:
      return PrvCatch_RstVerDeviceEnd(task, signal);
    case DTB_SIG_RV_NEXT_ITEM:
      return PrvCatch_RstVerGetNextGroupItem(task, signal);
    case DTB_SIG_RV_SET_OBJECT:
      return PrvCatch_BvrSetCurrentObject(task, signal);
    case DTB_SIG_RV_OBJECT_FAIL:
      return PrvCatch_RstVerObjectFail(task, signal);
    case DTB_SIG_RV_OBJECT_COMPLETE:
      return PrvCatch_RstVerObjectComplete(task, signal);
    default:
      return SVC_NOT_HANDLED;
  }
}
