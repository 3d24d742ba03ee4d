// Instances cut by a media change: the chain of media a stream went on to, and the positions
// carried along it.
#include "dbsxbkpobj_int.h"
#include "dbsxcut_int.h"
#include "dbsxins_int.h"
#include "dbsxrec_int.h"
#include "dcs/device.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

// Byte offsets within the signal. Word64 and PrvCatch_LtfDeviceError subtract 156 from such an
// offset because the words array is indexed from there.
constexpr uint32_t kContinuationAt = 156;
constexpr uint32_t kEndAt = 164;

// Joins two 32-bit words, low word first. Offset 164 gives index (164 - 156) / 4 = 2, so words[2]
// is the low half and words[3] the high half. The offset must be at least 156 and a multiple of 4,
// since the subtraction is unsigned.
uint64_t Word64(const DTBTSK_SIG& signal, uint32_t offset) {
  const uint32_t* words = signal.words + (offset - 156) / 4;
  return static_cast<uint64_t>(words[1]) << 32 | words[0];
}

// Writes the entry only on SVC_OK. A mount without a media list answers like a list that lacks the
// medium.
uint32_t FindMedia(DTBMNT_CTX* mount, const SVC_GUID& medium, DTBTSK_MEDIA** entry) {
  if (mount->mediaList == nullptr) return SVC_NOT_FOUND;
  void* item = nullptr;
  const uint32_t status = SvcFindTaggedItemInList(mount->mediaList, &medium, &item);
  if (status != SVC_OK) return status;
  *entry = static_cast<DTBTSK_MEDIA*>(item);
  return SVC_OK;
}

// Strict: a position equal to the limit is not beyond it, so an object that ends exactly at the
// cut stays untouched. The comparison goes through DCS_POSITION and not through the raw integers.
bool Beyond(uint64_t position, uint64_t limit) {
  const DCS_POSITION a = PrvDcsPosition(position);
  const DCS_POSITION b = PrvDcsPosition(limit);
  return EntDcsComparePosition(&a, &b) > 0;
}

constexpr char kIteratorTag[] = "Dtb: Image Iterator";
// Status private to the iterator and Walk: it ends the loop normally, and Walk turns it into
// SVC_OK.
constexpr uint32_t kEndOfImage = 18;
constexpr uint32_t kStatusAt = 212;

// Packs the second half high and the first half low, the same order in which Word64 builds the
// cut's positions, so both can be given to Beyond.
uint64_t Value(const DCS_POSITION& position) {
  return static_cast<uint64_t>(position.second) << 32 | position.first;
}

template <typename Call>
uint32_t WithSessionLocked(Call call) {
  return PrvWithDatabaseLock(call);
}

// The walk over the image with the device's session pinned; the pending instances written
// first, so every instance on the old medium is in the catalog before any moves.
// A moved object counts as completed on the medium it now lies on, as a new completion there
// would; both media are listed, since the chain only follows listed entries.
void MoveCompleted(DTBTSK_BVR* runner, const SVC_GUID& from, const SVC_GUID& to, uint64_t size) {
  void* old = nullptr;
  void* moved = nullptr;
  // Both entries are looked up before either count changes, so an unlisted medium leaves the
  // totals as they were instead of moving only one side.
  if (SvcFindTaggedItemInList(&runner->media, &from, &old) != SVC_OK ||
      SvcFindTaggedItemInList(&runner->media, &to, &moved) != SVC_OK || old == moved)
    return;
  PrvBkpRemoveCount(&static_cast<DTBTSK_MEDIA*>(old)->counts, DTB_COUNT_COMPLETED, 1, size);
  PrvBkpAddCount(&static_cast<DTBTSK_MEDIA*>(moved)->counts, DTB_COUNT_COMPLETED, 1, size);
}

// Goes through the backed-up records and changes those the cut affects. With spanMode 0 an
// instance that ends past the cut is restarted; otherwise one that starts past it is moved along
// the chain. With a cut at 1000, an object from 900 to 1100 is restarted in the first mode and
// left alone in the second, where only objects starting after 1000 move.
uint32_t Walk(DTBTSK_BVR* runner, DTB_SESSION_CONTEXT* session, const DTB_MEDIA_CUT& cut,
              uint32_t spanMode, uint32_t code) SUP_REQUIRES(runner->task->pMutex) {
  DTBIMG_ITERATOR* iterator = nullptr;
  uint32_t status = PrvAllocateImageIterator(&runner->image, &iterator);
  if (status != SVC_OK) return status;
  for (;;) {
    DTB_IMAGE_RECORD record{};
    status = LclFindNextImageRecord(iterator, &record);
    if (status != SVC_OK) break;
    // A nonzero backupStatus is a failure already recorded, for instance by LclRestartInstance,
    // and must not be counted twice.
    if (record.backupStatus != 0 || !DtbSameObjectId(record.mediaId, cut.endedMedium)) continue;
    if (spanMode == 0) {
      if (!Beyond(Value(record.secondPosition), cut.end)) continue;
      status = LclRestartInstance(runner, session, &record, code);
    } else {
      if (!Beyond(Value(record.position), cut.end)) continue;
      uint64_t start = Value(record.position);
      uint64_t end = Value(record.secondPosition);
      SVC_GUID medium = record.mediaId;
      // A position the chain cannot place stays as it is.
      if (PrvEOMCorrectSpannedObject(&runner->mount, &start, &end, &medium) != SVC_OK) continue;
      // Kept before the record is overwritten, because MoveCompleted needs the medium the object
      // leaves as well as the one it reaches.
      const SVC_GUID ended = record.mediaId;
      record.position = PrvDcsPosition(start);
      record.secondPosition = PrvDcsPosition(end);
      record.mediaId = medium;
      // Takes the new place from the record, so position and mediaId must be set before this call.
      // The counts follow only once the split has succeeded.
      status = LclSplitInstance(runner, session, &record);
      if (status == SVC_OK) MoveCompleted(runner, ended, medium, record.size);
    }
    if (status != SVC_OK) break;
  }
  // Reached by every way out of the loop, so the iterator is released after an error too.
  PrvReleaseImageIterator(iterator);
  return status == kEndOfImage ? SVC_OK : status;
}

// The job class is checked before the cast, since runnerData is taken as a DTBTSK_BVR for backup
// jobs only. Null tells the handlers that the signal is not for them.
DTBTSK_BVR* BackupRunner(DTBTASK* task) {
  if (task->jobClass != CNT_JOB_BACKUP || task->runnerData == nullptr) return nullptr;
  return static_cast<DTBTSK_BVR*>(task->runnerData);
}

// Runs the work on the signal's device (at 52) with the runner context reserved.
uint32_t OnDevice(DTBTSK_BVR* runner, const DTBTSK_SIG& signal, uint32_t spanMode, uint32_t code)
    SUP_REQUIRES(runner->task->pMutex) {
  // Raised before the lookup and lowered at the single exit. A return added between the two would
  // leave the reservation standing.
  ++runner->mount.reservations;
  void* item = nullptr;
  uint32_t status = SvcFindTaggedItemInList(&runner->devices, &signal.streamId, &item);
  if (status == SVC_OK)
    status = LclUpdateSignalledInstances(runner, signal, static_cast<DTBTSK_DEVICE*>(item),
                                         spanMode, code);
  --runner->mount.reservations;
  return status;
}

}  // namespace

// Cursor over a task image, with one page of encoded records buffered. It only borrows the image,
// which must outlive it. nextPage indexes image->pages and is not itself a place in the file.
struct DTBIMG_ITERATOR {
  DTB_TASK_IMAGE* image;
  uint32_t nextPage;
  int32_t nextRecord;  // -1: the next page must be read
  uint8_t records[DTB_IMAGE_PAGE_RECORDS * DTB_IMAGE_RECORD_BYTES];
};

uint32_t PrvAllocateImageIterator(DTB_TASK_IMAGE* image, DTBIMG_ITERATOR** iterator) {
  if (image == nullptr || iterator == nullptr) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  const uint32_t status = SvcAllocateMemory(sizeof(DTBIMG_ITERATOR), 0, kIteratorTag, &block);
  if (status != SVC_OK) return status;
  auto* made = static_cast<DTBIMG_ITERATOR*>(block);
  made->image = image;
  made->nextPage = 0;
  // Forces a page read on the first call, so the records buffer needs no initial contents.
  made->nextRecord = -1;
  *iterator = made;
  return SVC_OK;
}

void PrvReleaseImageIterator(DTBIMG_ITERATOR* iterator) {
  if (iterator != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(iterator));
}

// Returns the next record that decodes, has a valid object id and is marked backed up. State is
// kept between calls, so each call resumes in the buffered page and reads another when that one is
// used up.
uint32_t LclFindNextImageRecord(DTBIMG_ITERATOR* iterator, DTB_IMAGE_RECORD* record) {
  DTB_TASK_IMAGE* image = iterator->image;
  for (;;) {
    if (iterator->nextRecord < 0) {
      // Passes over slots that have no page. With pages {7, DTB_IMAGE_NO_PAGE, 9}, the read at 7
      // is followed by the one at 9.
      while (iterator->nextPage < image->pageCount &&
             image->pages[iterator->nextPage] == DTB_IMAGE_NO_PAGE)
        ++iterator->nextPage;
      if (iterator->nextPage >= image->pageCount) return kEndOfImage;
      const uint32_t status =
          SvcReadMultipleRecords(image->imageFile, image->pages[iterator->nextPage],
                                 DTB_IMAGE_PAGE_RECORDS, iterator->records);
      // nextPage has not moved yet, so a further call after a failed read tries the same page
      // again.
      if (status != SVC_OK) return status;
      ++iterator->nextPage;
      iterator->nextRecord = 0;
    }
    while (iterator->nextRecord < static_cast<int32_t>(DTB_IMAGE_PAGE_RECORDS)) {
      // The index advances here, before any of the checks, so a skipped record is not looked at
      // again.
      const uint8_t* at = iterator->records +
                          static_cast<uint32_t>(iterator->nextRecord++) * DTB_IMAGE_RECORD_BYTES;
      DTB_IMAGE_RECORD read{};
      if (PrvGetImageRecord(at, DTB_IMAGE_RECORD_BYTES, &read) != SVC_OK) continue;
      if (EntCheckObjectId(&read.objectId) != SVC_OK || (read.flags & DTB_IMAGE_BACKED_UP) == 0)
        continue;
      *record = read;
      return SVC_OK;
    }
    iterator->nextRecord = -1;
  }
}

void PrvGetMediaCut(const DTBTSK_SIG& signal, DTB_MEDIA_CUT* cut) {
  // The ended medium stands at 100, the continuation medium at 140.
  cut->endedMedium = signal.currentObjectId;
  cut->continuationMedium = signal.signalObjectId2;
  cut->continuation = Word64(signal, kContinuationAt);
  cut->end = Word64(signal, kEndAt);
}

// Records the cut in the ended medium's entry, which is what PrvEOMCorrectSpannedObject later
// follows. If that medium is not listed, nothing is marked.
uint32_t PrvEOMMarkMediaCut(DTBMNT_CTX* mount, const DTB_MEDIA_CUT& cut, uint32_t code) {
  DTBTSK_MEDIA* entry = nullptr;
  const uint32_t status = FindMedia(mount, cut.endedMedium, &entry);
  if (status != SVC_OK) return status;
  entry->nextMedium = cut.continuationMedium;
  // Distance to subtract from an old position to get the new one. With end 1000 and continuation
  // 40 the offset is 960, so 1010 on the ended medium becomes 50 on the next. If continuation is
  // the larger, the unsigned difference wraps, and the later subtraction wraps back to the right
  // value.
  entry->offset = cut.end - cut.continuation;
  entry->failurePosition = cut.end;
  entry->failureStatus = code;
  return SVC_OK;
}

// Follows the chain from the given medium for as long as the start lies past the current medium's
// cut, shifting start and end at each step. The results are written only on success, so a failure
// leaves the caller's values unchanged.
uint32_t PrvEOMCorrectSpannedObject(DTBMNT_CTX* mount, uint64_t* start, uint64_t* end,
                                    SVC_GUID* medium) {
  if (mount == nullptr || start == nullptr || end == nullptr || medium == nullptr)
    return SVC_BAD_ARGUMENT;
  uint32_t entries = 0;
  if (mount->mediaList != nullptr)
    SUP_IGNORE_STATUS(SvcGetNumberOfTaggedItemsInList(mount->mediaList, &entries));
  uint64_t position = *start;
  uint64_t last = *end;
  SVC_GUID at = *medium;
  for (uint32_t step = 0;; ++step) {
    DTBTSK_MEDIA* entry = nullptr;
    const uint32_t status = FindMedia(mount, at, &entry);
    if (status != SVC_OK) return status;
    // A failurePosition of 0 means no cut is marked on this medium, so the object stays here.
    if (entry->failurePosition == 0 || !Beyond(position, entry->failurePosition)) break;
    // Without a next medium, or naming itself, the entry is the chain's end.
    if (EntCheckObjectId(&entry->nextMedium) != SVC_OK || DtbSameObjectId(entry->nextMedium, at))
      break;
    // Guards against media that name each other in a circle. With 3 entries, at most 3 moves are
    // made before the chain is refused.
    if (step >= entries) return SVC_BAD_ARGUMENT;
    position -= entry->offset;
    // An end of 0 is kept as 0; subtracting would turn it into a huge position.
    if (last != 0) last -= entry->offset;
    at = entry->nextMedium;
  }
  *start = position;
  *end = last;
  *medium = at;
  return SVC_OK;
}

uint32_t LclSplitInstance(DTBTSK_BVR* runner, DTB_SESSION_CONTEXT* session,
                          DTB_IMAGE_RECORD* record) {
  return PrvEOMSplitInstance(runner->task, &runner->request, &runner->image, session, record);
}

// Replaces the catalog instance by one at the record's medium and position, then stores the new
// instance id in the image. The add and the delete share one hold of the database lock. On failure
// there, the record keeps its old id and the image is not written.
uint32_t PrvEOMSplitInstance(DTBTASK* task, const _tagDTBRQU* request, DTB_TASK_IMAGE* image,
                             DTB_SESSION_CONTEXT* session, DTB_IMAGE_RECORD* record) {
  const SVC_GUID old = record->instanceId;
  SVC_GUID moved{};
  uint32_t status = WithSessionLocked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    uint32_t done = DtbClsReadInstanceRecord(request, PrvInstanceRecord(old), session->scratch);
    if (done != SVC_OK) return done;
    DTB_INSTANCE_ENTRY entry{};
    PrvGetInstanceEntry(session->scratch, PrvInstanceEntryIndex(old), &entry);
    DTBINSTANCE instance{};
    // Identity, versions, attributes and size come from the old entry; only the place comes from
    // the record, and the time from the task's start.
    instance.objectId = entry.objectId;
    instance.firstVersion = entry.flags;
    instance.secondVersion = entry.check;
    instance.writerWord1 = entry.attribute1;
    instance.writerWord2 = entry.attribute2;
    instance.dataSize = entry.dataSize;
    instance.mediumObjectId = record->mediaId;
    instance.location = Value(record->position);
    instance.backupTime = task->figures.startTime;
    // Added before the old one goes: a failed add leaves the version where it was.
    done = DtbClsAddInstanceEx(session, &entry.objectId, &instance, 0, &moved);
    if (done != SVC_OK) return done;
    return PrvDeleteInstance(request, &old, session);
  });
  if (status != SVC_OK) return status;
  record->instanceId = moved;
  return PrvWriteTaskImageRecord(image, task, &record->objectId, record);
}

// Turns a completed object back into a failed one: the image first, then the catalog, then the
// counts. The task lock must be held.
uint32_t LclRestartInstance(DTBTSK_BVR* runner, DTB_SESSION_CONTEXT* session,
                            DTB_IMAGE_RECORD* record, uint32_t code) {
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  void* item = nullptr;
  // Host and medium are both found before anything is changed, so a missing entry leaves image,
  // catalog and counts alone.
  uint32_t status = SvcFindTaggedItemInList(&runner->hosts, &record->hostId, &item);
  if (status != SVC_OK) return status;
  auto* host = static_cast<DTBTSK_HOST*>(item);
  status = SvcFindTaggedItemInList(&runner->media, &record->mediaId, &item);
  if (status != SVC_OK) return status;
  auto* media = static_cast<DTBTSK_MEDIA*>(item);
  // With the flag cleared, LclFindNextImageRecord no longer returns this record once it is read
  // from the file again.
  record->flags &= ~uint32_t{DTB_IMAGE_BACKED_UP};
  record->backupStatus = code;
  status = PrvWriteTaskImageRecord(&runner->image, task, &record->objectId, record);
  // If the image write fails, the catalog instance has not been touched.
  if (status != SVC_OK) return status;
  const SVC_GUID instanceId = record->instanceId;
  status = WithSessionLocked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return PrvDeleteInstance(&runner->request, &instanceId, session);
  });
  if (status != SVC_OK) return status;
  const uint64_t size = record->size;
  // The object moves from completed to failed for the task and its host. The medium only loses the
  // completion; no failure is counted on it.
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskCompletion(task, 1, &size));
  PrvBkpRemoveCount(&host->counts, DTB_COUNT_COMPLETED, 1, size);
  PrvBkpRemoveCount(&media->counts, DTB_COUNT_COMPLETED, 1, size);
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskFailure(task, 1, &size));
  PrvBkpAddCount(&host->counts, DTB_COUNT_FAILED, 1, size);
  return SVC_OK;
}

uint32_t LclUpdateSignalledInstances(DTBTSK_BVR* runner, const DTBTSK_SIG& signal,
                                     DTBTSK_DEVICE* device, uint32_t spanMode, uint32_t code) {
  DTB_MEDIA_CUT cut{};
  PrvGetMediaCut(signal, &cut);
  if (device->mediaSession == 0) return DTB_STATUS_NO_USABLE_DEVICE;
  // The same handle value is used to pin the session and to release it.
  const SVC_HANDLE handle = device->mediaSession;
  DTB_SESSION_CONTEXT* session = nullptr;
  uint32_t status = WithSessionLocked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    uint32_t pinned = PrvGetSession(0, handle, &session);
    if (pinned != SVC_OK) return pinned;
    pinned = LclFlushSession(session);
    if (pinned != SVC_OK) {
      // A failed flush gives the pin back here, since the function returns before the release at
      // its end.
      SUP_IGNORE_STATUS(PrvPutSession(handle, session));
      session = nullptr;
    }
    return pinned;
  });
  if (status != SVC_OK) return status;
  // Must come before the walk: moving an instance relies on the next medium and offset stored
  // here.
  status = PrvEOMMarkMediaCut(&runner->mount, cut, code);
  if (status == SVC_OK) status = Walk(runner, session, cut, spanMode, code);
  // Runs whether or not the marking and the walk succeeded. Its own status is dropped so that
  // theirs reaches the caller.
  SUP_IGNORE_STATUS(WithSessionLocked(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvPutSession(handle, session); }));
  return status;
}

uint32_t PrvCatch_LtfUpdatePositions(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR* runner = BackupRunner(task);
  // A task that is not a backup is reported as not handled, while PrvCatch_LtfDeviceError answers
  // SVC_OK for it.
  if (runner == nullptr) return SVC_NOT_HANDLED;
  PrvTaskLockHeld(runner->task);
  const uint32_t spanMode = bytes::GetU32(runner->jobOptions) & DTB_SPAN_SPLIT;
  return OnDevice(runner, *signal, spanMode, DTB_STATUS_MEDIA_ENDED);
}

uint32_t PrvCatch_LtfDeviceError(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_BVR* runner = BackupRunner(task);
  // The automatic verify reads: a device error there cuts nothing.
  if (runner == nullptr || runner->autoVerifyPhase != 0) return SVC_OK;
  PrvTaskLockHeld(runner->task);
  // The span mode is fixed at 0, so after a device error instances ending past the cut are
  // restarted whatever the job options say. The status recorded for them is words[14], from (212 -
  // 156) / 4.
  return OnDevice(runner, *signal, 0, signal->words[(kStatusAt - 156) / 4]);
}
