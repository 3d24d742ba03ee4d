// Backup object completion: objects started, completed and failed on a backup's streams.
#include <cstring>

#include "dbsxbkl_int.h"
#include "dbsxbkpobj_int.h"
#include "dbsxcut_int.h"
#include "dbsxins_int.h"
#include "dbsxrights_int.h"
#include "dbsxrvr_int.h"
#include "dbsxsel_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/device.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/fault.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

// Turns the signals of a backup's data streams into instances, image records and counts. A
// signal's stream id leads to its stream, host and device; the image record then tells whether the
// object is still to be selected, has already failed or is already completed. A completion
// corrects its media position, adds the instance to the device's media session, moves the counts
// and writes the image record last. A failure writes the record and then counts. The object
// handlers share the runner's lists and counts under the task lock and take the database lock
// inside it for single lookups and inserts.
constexpr uint32_t kRestoreJob = 0x341;
constexpr uint32_t kModeMask = 0x1C00;
constexpr uint32_t kModeFull = 0;
constexpr uint32_t kModeIncremental = 0x400;
constexpr uint32_t kModeDifferential = 0x800;
constexpr uint32_t kTreeDepthLimit = 256;

// Offsets here are byte offsets in the signal record, whose word array begins at 156: offset 176
// reads words[5]. An offset must be at least 156 and a multiple of 4, since a smaller one wraps to
// a huge index.
uint32_t Word(const DTBTSK_SIG& signal, uint32_t offset) {
  return signal.words[(offset - 156) / 4];
}
// The low half comes first: offset 164 joins words[2] as the low 32 bits with words[3] as the high
// 32. PutWord64 writes the same order.
uint64_t Word64(const DTBTSK_SIG& signal, uint32_t offset) {
  return static_cast<uint64_t>(Word(signal, offset + 4)) << 32 | Word(signal, offset);
}

// Writes `found` on success only, so callers start it at null. The cast is unchecked: Item has to
// be the type the list really holds.
template <typename Item>
uint32_t Find(SVC_TAGGED_LIST* list, const SVC_GUID& id, Item** found) {
  void* item = nullptr;
  const uint32_t status = SvcFindTaggedItemInList(list, &id, &item);
  if (status == SVC_OK) *found = static_cast<Item*>(item);
  return status;
}

// Byte offsets for Word, Word64 and PutWord64. The start, end, size and bytes values each take two
// words, so size at 188 fills words[8] and words[9]; the status at 212 is the single word
// words[14].
constexpr uint32_t kStatusAt = 212;
constexpr uint32_t kStartAt = 156;
constexpr uint32_t kEndAt = 164;
constexpr uint32_t kObjectSizeAt = 188;
constexpr uint32_t kObjectBytesAt = 204;
// A bit of the first job options word. Without it an object that ends beyond its medium's failure
// is failed instead of being followed to the next medium.
constexpr uint32_t kSpanSplit = 0x10000;

void PutWord64(DTBTSK_SIG* signal, uint32_t offset, uint64_t value) {
  signal->words[(offset - 156) / 4] = static_cast<uint32_t>(value);
  signal->words[(offset - 156) / 4 + 1] = static_cast<uint32_t>(value >> 32);
}

uint64_t SizeOf(const _tagDTBOBJECT& object) {
  return static_cast<uint64_t>(object.dataSizeHigh) << 32 | object.dataSizeLow;
}

void SetSize(_tagDTBOBJECT* object, uint64_t size) {
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
}

// Holds the database lock for this one read; a caller that holds the task lock thereby keeps the
// order of task lock first, database lock second.
uint32_t ReadObject(DTBTASK* task, const SVC_GUID& id, _tagDTBOBJECT* object) {
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetObject(&task->request, &id, 0, object);
  });
}

DTBTSK_BVR* RunnerOf(DTBTASK* task) {
  return static_cast<DTBTSK_BVR*>(task->runnerData);
}

// A failed clock call is not reported. If it leaves the value untouched the result is 0, which the
// period fields read as not started, so a later object sets the start instead.
uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

}  // namespace

// The result is cleared first and filled only when every lookup has succeeded, so a failure never
// leaves a half-filled one. A stream without a valid host or device id still succeeds, with that
// pointer null, and callers have to test for it; a valid id that is missing from its list is an
// error.
uint32_t PrvBkpFindStream(DTBTSK_BVR* runner, const SVC_GUID& streamId, DTB_BKP_STREAM* found) {
  *found = DTB_BKP_STREAM{};
  DTBTSK_STREAM* stream = nullptr;
  uint32_t status = PrvBVRFindStream(runner, &streamId, &stream);
  if (status != SVC_OK) return status;
  DTBTSK_HOST* host = nullptr;
  if (EntCheckObjectId(&stream->host) == SVC_OK) {
    status = Find(&runner->hosts, stream->host, &host);
    if (status != SVC_OK) return status;
  }
  DTBTSK_DEVICE* device = nullptr;
  if (EntCheckObjectId(&stream->device) == SVC_OK) {
    status = Find(&runner->devices, stream->device, &device);
    if (status != SVC_OK) return status;
  }
  *found = DTB_BKP_STREAM{stream, host, device};
  return SVC_OK;
}

// Only the bits under the mask count: 0x10400 masks to 0x400 and gives 0x20000, as 0x800 does. A
// job with none of these bits set is a full one and gives 0x30000; any other combination, such as
// 0xC00, gives 0.
uint32_t LclBkpDetermineIncrDiff(uint32_t jobMode) {
  switch (jobMode & kModeMask) {
    case kModeFull:
      return 0x30000;
    case kModeIncremental:
    case kModeDifferential:
      return 0x20000;
    default:
      return 0;
  }
}

// Medium and location are copied from the signal, so it must already have been through
// ProcessMediaPosition. The start time is the caller's, the task's own start here, so the
// instances of one run share one backup time whenever their objects finished.
void PrvBkpBuildInstance(const DTBTSK_SIG& signal, uint32_t startTime, DTBINSTANCE* instance) {
  std::memset(instance, 0, sizeof *instance);
  instance->objectId = signal.currentObjectId;
  instance->firstVersion = Word(signal, 176);
  instance->secondVersion = Word(signal, 180);
  instance->mediumObjectId = signal.signalObjectId2;
  instance->location = Word64(signal, 156);
  instance->dataSize = Word64(signal, kObjectSizeAt);
  instance->writerWord1 = signal.deviceStream;
  instance->writerWord2 = Word(signal, 184);
  instance->backupTime = startTime;
}

void PrvBkpAddCount(DTBTSK_COUNTS* counts, uint32_t which, uint32_t count, uint64_t bytes) {
  counts->count[which] += count;
  counts->bytes[which] += bytes;
}

// Count and bytes each stop at 0 instead of wrapping: taking 5 from 3 leaves 0, where unsigned
// subtraction would leave a number near four billion.
void PrvBkpRemoveCount(DTBTSK_COUNTS* counts, uint32_t which, uint32_t count, uint64_t bytes) {
  counts->count[which] -= count < counts->count[which] ? count : counts->count[which];
  counts->bytes[which] -= bytes < counts->bytes[which] ? bytes : counts->bytes[which];
}

// Climbs from the object through its parents until a parent is the host. The host itself is not
// below itself, since the first comparison is already with a parent. An object directly under the
// host passes in the first round; reaching a record without a valid parent is refused. The callers
// hold the database lock around the whole climb.
uint32_t PrvBkpCheckBelowHost(const _tagDTBRQU* request, const SVC_GUID& object,
                              const SVC_GUID& host) {
  SVC_GUID at = object;
  // The limit ends the climb if the parent links form a loop; an object more than 256 levels below
  // the host is refused as well.
  for (uint32_t depth = 0; depth < kTreeDepthLimit; ++depth) {
    _tagDTBOBJECT record{};
    const uint32_t status = DtbClsGetObject(request, &at, 0, &record);
    if (status != SVC_OK) return status;
    if (EntCheckObjectId(&record.parentObjectId) != SVC_OK) return DTB_STATUS_NO_RIGHTS;
    if (DtbSameObjectId(record.parentObjectId, host)) return SVC_OK;
    at = record.parentObjectId;
  }
  return DTB_STATUS_NO_RIGHTS;
}

// The right is checked before the signal's code is looked at, so a caller without it gets the
// rights status even for a code that is not handled here. A job of any class but restore is
// checked for the backup right.
uint32_t PrvCatch_BvrSetCurrentObject(DTBTASK* task, DTBTSK_SIG* signal) {
  const uint32_t right = task->jobClass == kRestoreJob ? DTB_RIGHT_RESTORE : DTB_RIGHT_BACKUP;
  const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsCheckRights(&task->request, nullptr, &signal->currentObjectId, right);
  });
  if (status != SVC_OK) return status;
  if (signal->code == DTB_SIG_RESTORE_CURRENT_OBJECT)
    return PrvCatch_RstVerSetCurrentObject(task, signal);
  if (signal->code != DTB_SIG_SET_CURRENT_OBJECT) return SVC_NOT_HANDLED;
  return PrvCatch_BkpSetCurrentObject(task, signal);
}

uint32_t PrvCatch_BkpSetCurrentObject(DTBTASK* task, DTBTSK_SIG* signal) {
  // Probed before anything is changed, so a fault raised here leaves the stream and the periods as
  // they were.
  if (const uint32_t fault = PrvFaultAt(kDtbCurrentObjectFault, 0); fault != SVC_OK) return fault;
  auto* runner = static_cast<DTBTSK_BVR*>(task->runnerData);
  DTB_BKP_STREAM found{};
  // The stream's id stands at 116, in the record's device field.
  const uint32_t status = PrvBkpFindStream(runner, signal->deviceId, &found);
  if (status != SVC_OK) return status;
  found.stream->progress[0] = 0;
  found.stream->progress[1] = 0;
  const uint32_t now = Now();
  // A start of 0 means not yet set: the first object of the run sets it for the task, and the
  // first object of each host sets it for that host. Later objects leave both alone.
  if (task->periods[DTB_TSK_PERIOD_BACKUP][0] == 0) task->periods[DTB_TSK_PERIOD_BACKUP][0] = now;
  if (found.host != nullptr && found.host->periods[DTB_TSK_PERIOD_BACKUP][0] == 0)
    found.host->periods[DTB_TSK_PERIOD_BACKUP][0] = now;
  found.stream->currentObject = signal->currentObjectId;
  return SVC_OK;
}

namespace {

// An object the data stream found that the backup list does not hold: taken only below the
// stream's host and with the backup right on it, as the object's start checks.
uint32_t TakeUnlisted(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream, const SVC_GUID& objectId,
                      uint64_t size, DTB_IMAGE_RECORD* image) SUP_REQUIRES(runner->task->pMutex) {
  DTBTASK* task = runner->task;
  // Without a host there is nothing to test the object's place in the tree against, so it is
  // refused rather than taken on the stream's word.
  if (stream.host == nullptr) return DTB_STATUS_NO_RIGHTS;
  _tagDTBOBJECT object{};
  // Place, right and record are read under one hold of the database lock, so the object cannot be
  // moved between the checks and the read by another holder of that lock.
  uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    uint32_t checked = PrvBkpCheckBelowHost(&task->request, objectId, stream.host->head.item.tag);
    if (checked == SVC_OK)
      checked = DtbClsCheckRights(&task->request, nullptr, &objectId, DTB_RIGHT_BACKUP);
    if (checked == SVC_OK) checked = DtbClsGetObject(&task->request, &objectId, 0, &object);
    return checked;
  });
  if (status != SVC_OK) return status;
  // The image is written from the record, so the size given by the caller has to replace the
  // stored one first. A completion passes the size the stream reported, a failure the size already
  // in the record.
  SetSize(&object, size);
  status = LclBkpLockedAddSelectedObject(runner, &object, stream.host);
  if (status != SVC_OK) return status;
  // Reading the record back gives the caller the stored size and host id in place of the empty
  // record it came with; the counting that follows uses both.
  return PrvReadTaskImageRecord(&runner->image, task, &objectId, image);
}

// The host an object counts for: the one its image record was selected under, so a stream of
// another host reporting it cannot leave both hosts' counts wrong; the stream's host for a
// record without a listed host.
DTBTSK_HOST* CountingHost(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream,
                          const DTB_IMAGE_RECORD& image) {
  DTBTSK_HOST* host = nullptr;
  if (EntCheckObjectId(&image.hostId) == SVC_OK &&
      Find(&runner->hosts, image.hostId, &host) == SVC_OK)
    return host;
  return stream.host;
}

// The instance in the media session of the stream's device.
uint32_t AddInstance(const DTB_BKP_STREAM& stream, const DTBINSTANCE& instance, uint32_t flags,
                     SVC_GUID* instanceId) {
  // A media session of 0 means the device has none open, and an instance can only be added through
  // a session.
  if (stream.device == nullptr || stream.device->mediaSession == 0)
    return DTB_STATUS_NO_USABLE_DEVICE;
  const SVC_HANDLE session = stream.device->mediaSession;
  // The session is fetched and put back within one hold of the database lock, and put back whether
  // or not the add succeeded. The status of the put is dropped so that the add's own result
  // reaches the caller.
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    DTB_SESSION_CONTEXT* context = nullptr;
    uint32_t status = PrvGetSession(0, session, &context);
    if (status != SVC_OK) return status;
    status = DtbClsAddInstanceEx(context, &instance.objectId, &instance, flags, instanceId);
    SUP_IGNORE_STATUS(PrvPutSession(session, context));
    return status;
  });
}

// Whether the object lies behind its medium's failure: without spanning, or where the data
// went on on no other medium (a device error), it then counts failed (`done` set); with
// spanning a position on a medium other than the one in the device is carried onto the medium
// it lies on.
uint32_t ProcessMediaPosition(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream, DTBTSK_SIG* signal,
                              bool* done) SUP_REQUIRES(runner->task->pMutex) {
  void* item = nullptr;
  uint32_t status = SvcFindTaggedItemInList(&runner->media, &signal->signalObjectId2, &item);
  if (status != SVC_OK) return status;
  const auto* media = static_cast<const DTBTSK_MEDIA*>(item);
  // The usual case: a medium that has not failed needs no correction, and the signal stays as it
  // came.
  if (media->failureStatus == 0) return SVC_OK;
  const uint32_t mode = bytes::GetU32(runner->jobOptions);
  const bool wentOn = EntCheckObjectId(&media->nextMedium) == SVC_OK;
  if ((mode & kSpanSplit) == 0 || !wentOn) {
    // The object's end is compared, not its start: one that began before the failure position but
    // ended after it is failed, while one that ends exactly on it still counts as written.
    const DCS_POSITION end = PrvDcsPosition(Word64(*signal, kEndAt));
    const DCS_POSITION limit = PrvDcsPosition(media->failurePosition);
    if (EntDcsComparePosition(&end, &limit) <= 0) return SVC_OK;
    status = LclBkpLockedObjectFail(runner, stream, signal->currentObjectId, media->failureStatus);
    // Set only once the failure has been recorded. Otherwise the status is returned, and the
    // caller stops on either.
    if (status == SVC_OK) *done = true;
    return status;
  }
  if (stream.device != nullptr &&
      DtbSameObjectId(signal->signalObjectId2, stream.device->currentMedium))
    return SVC_OK;
  // The correction works on local copies, so if it fails the signal keeps a matching start, end
  // and medium.
  uint64_t start = Word64(*signal, kStartAt);
  uint64_t end = Word64(*signal, kEndAt);
  SVC_GUID medium = signal->signalObjectId2;
  status = PrvEOMCorrectSpannedObject(&runner->mount, &start, &end, &medium);
  if (status != SVC_OK) return status;
  PutWord64(signal, kStartAt, start);
  PutWord64(signal, kEndAt, end);
  signal->signalObjectId2 = medium;
  return SVC_OK;
}

// The selection side of a completion: the image record, taken into the backup list when the
// data stream found the object beyond it.
uint32_t UpdateSelection(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream,
                         const DTBINSTANCE& instance, DTB_IMAGE_RECORD* image, bool* done)
    SUP_REQUIRES(runner->task->pMutex) {
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  uint32_t status = PrvReadTaskImageRecord(&runner->image, task, &instance.objectId, image);
  if (status != SVC_OK) return status;
  // A repeated completion ends here with success, before a second instance is added or the object
  // is counted twice.
  if ((image->flags & DTB_IMAGE_BACKED_UP) != 0) {
    Msg(DTB_TRACE_DTBBKP, "Bkp: Object %g signalled as completed has already been marked completed",
        &instance.objectId);
    *done = true;
    return SVC_OK;
  }
  if ((image->flags & DTB_IMAGE_SELECTED) == 0)
    return TakeUnlisted(runner, stream, instance.objectId, instance.dataSize, image);
  return SVC_OK;
}

// The instance's size is the object's class driver's count; a driver that keeps none reports 0
// for an object whose data the stream moved all the same. The size the object was selected with
// then stands, so a completion neither counts no bytes nor takes the selected size back to 0.
void KeepSelectedSize(const DTB_IMAGE_RECORD& image, DTBTSK_SIG* signal, DTBINSTANCE* instance) {
  // Reported size and moved bytes both 0 mean a truly empty object, which stays at 0. With size 0,
  // 5000 bytes moved and a selected size of 4096, the instance gets 4096. The signal is changed
  // too, because the image record is completed from it later.
  if (instance->dataSize != 0 || Word64(*signal, kObjectBytesAt) == 0) return;
  instance->dataSize = image.size;
  PutWord64(signal, kObjectSizeAt, image.size);
}

// The selected size follows the instance's once the instance is there: a completion that fails
// before counts failed with the size the object was selected with.
void FollowInstanceSize(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream,
                        const DTBINSTANCE& instance, const DTB_IMAGE_RECORD* image)
    SUP_REQUIRES(runner->task->pMutex) {
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  // Only bytes move, the object count stays: selected with 1000 and stored with 1200, the task and
  // the host each lose 0 objects and 1000 bytes, then gain 0 objects and 1200 bytes. The image
  // record keeps 1000, which UpdateCompletionStats still needs to take an earlier failure back.
  if (image->size != instance.dataSize) {
    SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskSelected(task, 0, &image->size));
    SUP_IGNORE_STATUS(DtbClsAddLockedTaskSelected(task, 0, &instance.dataSize));
    DTBTSK_HOST* host = CountingHost(runner, stream, *image);
    if (host != nullptr) {
      PrvBkpRemoveCount(&host->counts, DTB_COUNT_SELECTED, 0, image->size);
      PrvBkpAddCount(&host->counts, DTB_COUNT_SELECTED, 0, instance.dataSize);
    }
  }
}

void TraceThreshold(DTBTSK_BVR* runner) {
  DTBTASK* task = runner->task;
  const uint32_t completed = task->figures.completedCount;
  // A threshold of 0 turns the trace off and also keeps the division from having a zero divisor.
  // With 100, it is written when the completed count reaches 100, 200 and so on.
  if (runner->instanceThreshold == 0 || completed % runner->instanceThreshold != 0) return;
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  Msg(DTB_TRACE_PERF,
      "Bkp: Job Name :%s: Start Time :%lu: Instance threshold met :%lu:%lu:", task->name,
      static_cast<unsigned long>(task->figures.startTime),
      static_cast<unsigned long>(now - runner->startTimeMs), static_cast<unsigned long>(completed));
}

// The counts of a completion: a failure recorded earlier is taken back, then one completed
// object for the task, the host and the instance's medium.
uint32_t UpdateCompletionStats(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream,
                               const DTBINSTANCE& instance, const DTB_IMAGE_RECORD& image)
    SUP_REQUIRES(runner->task->pMutex) {
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  DTBTSK_HOST* host = CountingHost(runner, stream, image);
  // The failure was counted with the record's size, so that size is taken back and not the
  // instance's, which may differ. An object that failed and then completed thus ends up in the
  // completed counts only.
  if (image.backupStatus != 0) {
    SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskFailure(task, 1, &image.size));
    if (host != nullptr) PrvBkpRemoveCount(&host->counts, DTB_COUNT_FAILED, 1, image.size);
  }
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskCompletion(task, 1, &instance.dataSize));
  if (host != nullptr) PrvBkpAddCount(&host->counts, DTB_COUNT_COMPLETED, 1, instance.dataSize);
  void* item = nullptr;
  const uint32_t status = SvcFindTaggedItemInList(&runner->media, &instance.mediumObjectId, &item);
  if (status != SVC_OK) return status;
  PrvBkpAddCount(&static_cast<DTBTSK_MEDIA*>(item)->counts, DTB_COUNT_COMPLETED, 1,
                 instance.dataSize);
  TraceThreshold(runner);
  return SVC_OK;
}

uint32_t Complete(DTBTSK_BVR* runner, DTBTSK_SIG* signal) SUP_REQUIRES(runner->task->pMutex) {
  DTBTASK* task = runner->task;
  DTB_BKP_STREAM stream{};
  uint32_t status = PrvBkpFindStream(runner, signal->deviceId, &stream);
  if (status != SVC_OK) return status;
  // Corrections to position and size go into a copy; the caller's signal stays as it was sent.
  DTBTSK_SIG reported = *signal;
  bool done = false;
  status = ProcessMediaPosition(runner, stream, &reported, &done);
  if (status != SVC_OK || done) return status;
  stream.stream->progress[0] = 0;
  stream.stream->progress[1] = 0;
  DTBINSTANCE instance{};
  PrvBkpBuildInstance(reported, task->figures.startTime, &instance);
  const uint32_t flags = LclBkpDetermineIncrDiff(bytes::GetU32(runner->jobOptions));
  DTB_IMAGE_RECORD image{};
  status = UpdateSelection(runner, stream, instance, &image, &done);
  if (status != SVC_OK || done) return status;
  // Has to come before the instance is added, or the stored instance would carry size 0 while the
  // counts carry the selected size.
  KeepSelectedSize(image, &reported, &instance);
  SVC_GUID instanceId{};
  status = AddInstance(stream, instance, flags, &instanceId);
  if (status != SVC_OK) {
    // The object is recorded failed, but the caller gets the status of the add, not that of the
    // recording. The selected size has not been touched yet, so the failure counts with it.
    SUP_IGNORE_STATUS(LclBkpLockedObjectFail(runner, stream, instance.objectId, status));
    Msg(DTB_TRACE_DTBBKP, "Bkp: Failed to add instance (%lu)", static_cast<unsigned long>(status));
    return status;
  }
  FollowInstanceSize(runner, stream, instance, &image);
  status = UpdateCompletionStats(runner, stream, instance, image);
  if (status != SVC_OK) return status;
  PrvSetImageRecordCompleted(&image, reported, instanceId, task->figures.startTime);
  return PrvWriteTaskImageRecord(&runner->image, task, &instance.objectId, &image);
}

}  // namespace

uint32_t LclBkpLockedAddSelectedObject(DTBTSK_BVR* runner, _tagDTBOBJECT* object,
                                       DTBTSK_HOST* host) {
  if (runner == nullptr || object == nullptr || host == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  object->flags |= DTB_OBJECT_SELECTED;
  uint64_t size = 0;
  // The image is written first and supplies the size that is counted, so a failed write leaves the
  // task's and the host's counts unchanged. The flag set above stays in the caller's object.
  const uint32_t status = PrvWriteImage(&runner->image, task, &host->head.item.tag, object, &size);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskSelected(task, 1, &size));
  PrvBkpAddCount(&host->counts, DTB_COUNT_SELECTED, 1, size);
  return SVC_OK;
}

uint32_t LclBkpLockedObjectFail(DTBTSK_BVR* runner, const DTB_BKP_STREAM& stream,
                                const SVC_GUID& objectId, uint32_t failure) {
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  // Progress is cleared before the first step that can fail, so the stream does not go on showing
  // progress for an object it has given up.
  if (stream.stream != nullptr) {
    stream.stream->progress[0] = 0;
    stream.stream->progress[1] = 0;
  }
  _tagDTBOBJECT object{};
  uint32_t status = ReadObject(task, objectId, &object);
  if (status != SVC_OK) return status;
  DTB_IMAGE_RECORD image{};
  status = PrvReadTaskImageRecord(&runner->image, task, &objectId, &image);
  if (status != SVC_OK) return status;
  // Completion is the image record's: the object record never carries it.
  if ((image.flags & DTB_IMAGE_BACKED_UP) != 0) {
    Msg(DTB_TRACE_DTBBKP, "Bkp: Object %g signalled as failed has already been marked completed",
        &objectId);
    return SVC_OK;
  }
  // The first failure stands: a later one neither replaces its status nor counts the object again.
  if (image.backupStatus != 0) return SVC_OK;
  // A listed object fails with the size it was selected with, so the counts still add up.
  if ((image.flags & DTB_IMAGE_SELECTED) == 0) {
    status = TakeUnlisted(runner, stream, objectId, SizeOf(object), &image);
    if (status != SVC_OK) return status;
  }
  const uint64_t size = image.size;
  // A failure status of 0 would read as no failure: the object is still recorded failed, once.
  image.backupStatus = failure != 0 ? failure : uint32_t{SVC_BAD_ARGUMENT};
  // Written before the counts, so a failed write adds no failure that the record does not show;
  // the stored status is also what stops a second signal from counting.
  status = PrvWriteTaskImageRecord(&runner->image, task, &objectId, &image);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskFailure(task, 1, &size));
  DTBTSK_HOST* host = CountingHost(runner, stream, image);
  if (host != nullptr) PrvBkpAddCount(&host->counts, DTB_COUNT_FAILED, 1, size);
  return SVC_OK;
}

// The task lock must already be held; it is checked here, not taken. A task without runner data is
// turned away as a bad argument before that check.
uint32_t PrvCatch_BkpObjectComplete(DTBTASK* task, DTBTSK_SIG* signal) {
  if (task == nullptr || signal == nullptr || RunnerOf(task) == nullptr) return SVC_BAD_ARGUMENT;
  DTBTSK_BVR* runner = RunnerOf(task);
  PrvTaskLockHeld(runner->task);
  return Complete(runner, signal);
}

uint32_t PrvCatch_BkpObjectFail(DTBTASK* task, DTBTSK_SIG* signal) {
  if (task == nullptr || signal == nullptr || RunnerOf(task) == nullptr) return SVC_BAD_ARGUMENT;
  DTBTSK_BVR* runner = RunnerOf(task);
  PrvTaskLockHeld(runner->task);
  DTB_BKP_STREAM stream{};
  const uint32_t status = PrvBkpFindStream(runner, signal->deviceId, &stream);
  if (status != SVC_OK) return status;
  // The status is taken from the signal as the stream sent it, and a 0 there is replaced when the
  // failure is recorded. Success means the failure was recorded or the object was already settled.
  return LclBkpLockedObjectFail(runner, stream, signal->currentObjectId, Word(*signal, kStatusAt));
}
