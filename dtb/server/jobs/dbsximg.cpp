// Task images: the image record and its codec, the page-indexed image file, the backup list
// of a host, and the restore and verify image sorted into restore groups and media runs.
#include <cstring>
#include <string>

#include "dbsxbkl_int.h"
#include "dbsxdrvctl_int.h"
#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "dbsxins_int.h"
#include "dbsxload_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/record.h"
#include "sup/sort.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kPageTag[] = "Dtb: Image Bucket";
constexpr char kSortTag[] = "Dtb: Sort Control";
constexpr char kGroupTag[] = "Dtb: Restore group";
constexpr char kMediaTag[] = "Dtb: Restore group media";
constexpr uint32_t kCreate = 1;  // creation value of the first open
constexpr uint32_t kReopen = 0;
constexpr uint32_t kHives[] = {DTB_HIVE_TASK_IMAGE, DTB_HIVE_TASK_BUCKETS, DTB_HIVE_TASK_SORTED};
// Restore orders are 16-bit and bucket indexes stay below DTB_IMAGE_BUCKETS, so this value cannot
// be mistaken for a real group or a chosen bucket in the merge.
constexpr uint32_t kNoGroup = 0xFFFFFFFF;
constexpr uint32_t kScanOptions = DTB_LOAD_RECURSE | DTB_LOAD_FORCE_SCAN;
constexpr uint32_t kEnumOptions = 0x8000;
constexpr SVC_GUID kRootId{{DTB_ID_KIND_OBJECT, 0, 0, DTB_FIXED_ID_BASE}};

// Record offsets.
enum : uint32_t {
  kHostAt = 0,
  kObjectAt = 16,
  kFlagsAt = 32,
  kWordAt = 36,
  kInstanceAt = 40,
  kInstanceFlagsAt = 56,
  kOrderAt = 58,
  kMediaAt = 60,
  // Overlaps the medium id: the id fills bytes 60 to 75, so this is its last word. The sort
  // compares this word in place of the whole id.
  kMediumWordAt = 72,
  kPositionAt = 76,
  kSecondPositionAt = 84,
  kTimeAt = 92,
  kAttributeAt = 96,
  kSizeAt = 100,
  kBackupStatusAt = 108,
  kRestoreStatusAt = 112,
};
// The last field ends at 112 + 4 = 116 bytes. Changing an offset or adding a field must keep the
// layout gapless up to this size, because the hives are opened with it as their record length.
static_assert(kRestoreStatusAt + 4 == DTB_IMAGE_RECORD_BYTES);

// Signal words (DTBTSK_SIG.words, from offset 156) of a completion.
enum : uint32_t {
  kSignalPosition = 0,        // 156
  kSignalSecondPosition = 2,  // 164
  kSignalAttribute1 = 5,      // 176
  kSignalAttribute2 = 6,      // 180
  // Index 7 is byte 156 + 4 * 7 = 184 of the signal record.
  kSignalExtra = 7,           // 184
  kSignalSize = 8,            // 188
};

void PutPosition(uint8_t* at, const DCS_POSITION& position) {
  bytes::PutU32(at, position.first);
  bytes::PutU32(at + 4, position.second);
}

DCS_POSITION GetPosition(const uint8_t* at) {
  return DCS_POSITION{bytes::GetU32(at), bytes::GetU32(at + 4)};
}

bool IsBackup(const DTBTSK_BVR* runner) {
  return runner->task->jobClass == CNT_JOB_BACKUP;
}

bool IsAutoVerify(const DTBTSK_BVR* runner) {
  return runner->autoVerifyPhase != 0;
}

uint32_t JobMode(const DTBTSK_BVR* runner) {
  return bytes::GetU32(runner->jobOptions);
}

// ---- Image file pages ----

uint32_t GrowPages(DTB_TASK_IMAGE* image, uint32_t page) {
  // Counted in 64 bits so that page 0xFFFFFFFF gives 4294967296 rather than wrapping to 0; the
  // byte size must still fit the allocator's 32-bit argument.
  const uint64_t count = uint64_t{page} + 1;
  if (count * sizeof(uint32_t) > UINT32_MAX) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  const uint32_t status =
      SvcAllocateMemory(static_cast<uint32_t>(count * sizeof(uint32_t)), 0, kPageTag, &block);
  if (status != SVC_OK) return status;
  auto* pages = static_cast<uint32_t*>(block);
  // Entries past the old count are marked as having no page, so that the writer creates them on
  // first use and the readers pass over them.
  for (uint32_t p = 0; p < count; ++p)
    pages[p] = p < image->pageCount ? image->pages[p] : DTB_IMAGE_NO_PAGE;
  // The old map goes only after its entries are copied. A failed allocation above has left the
  // image unchanged and still usable.
  if (image->pages != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(image->pages));
  image->pages = pages;
  image->pageCount = static_cast<uint32_t>(count);
  return SVC_OK;
}

// Appends a page of zero records to the image file and enters it in the page map. The map must
// already reach the page, so GrowPages comes first. The zeros give slots that are not written
// later a defined content, since the sort phase reads whole pages.
uint32_t NewPage(DTB_TASK_IMAGE* image, uint32_t page) {
  uint32_t status = PrvCheckHiveFreeSpace();
  if (status != SVC_OK) return status;
  // Record numbers are 32-bit; a page that would push nextFree past the end of that range is
  // refused before anything is written.
  if (image->nextFree > UINT32_MAX - DTB_IMAGE_PAGE_RECORDS) return SVC_BAD_ARGUMENT;
  void* zeros = nullptr;
  status = SvcAllocateMemory(DTB_IMAGE_PAGE_RECORDS * DTB_IMAGE_RECORD_BYTES, 0, kPageTag, &zeros);
  if (status != SVC_OK) return status;
  std::memset(zeros, 0, DTB_IMAGE_PAGE_RECORDS * DTB_IMAGE_RECORD_BYTES);
  status =
      SvcWriteMultipleRecords(image->imageFile, image->nextFree, DTB_IMAGE_PAGE_RECORDS, zeros);
  SUP_IGNORE_STATUS(SvcReleaseMemory(zeros));
  if (status != SVC_OK) return status;
  // The map holds the file record number of the page's first record, not a page number. It changes
  // after the write succeeded, so a failed page leaves no entry and the next attempt reuses the
  // same place.
  image->pages[page] = image->nextFree;
  image->nextFree += DTB_IMAGE_PAGE_RECORDS;
  return SVC_OK;
}

// ---- Counts of the backup list ----

void LclUpdateImageStatsLocked(DTB_IMAGE_CONTEXT* context)
    SUP_REQUIRES(context->runner->task->pMutex) {
  DTBTSK_BVR* runner = context->runner;
  DTBTASK* task = runner->task;
  PrvTaskLockHeld(task);
  // Moves the batch gathered in the context into the figures of the task and of the host. The
  // context is zeroed below, so a repeated call adds nothing twice.
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskSelected(task, context->count, &context->bytes));
  context->host->counts.count[0] += context->count;
  context->host->counts.bytes[0] += context->bytes;
  context->count = 0;
  context->bytes = 0;
  const uint32_t selected = task->figures.selectedCount;
  // A threshold of 0 turns the message off and also keeps the remainder from dividing by zero.
  if (runner->selectedThreshold != 0 && selected % runner->selectedThreshold == 0) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
    Msg(DTB_TRACE_PERF,
        "Bvr: Job Name :%s: Start Time :%lu: Selected threshold met :%lu:%lu:", task->name,
        static_cast<unsigned long>(task->figures.startTime),
        static_cast<unsigned long>(now - runner->startTimeMs),
        static_cast<unsigned long>(selected));
  }
}

// For callers without the task lock; BuildObjectLocked and ScanHost already hold it and call the
// locked form directly.
void LclUpdateImageStats(DTB_IMAGE_CONTEXT* context) {
  PrvTaskGuard lock(context->runner->task);
  LclUpdateImageStatsLocked(context);
}

// The selected object's image record and counts; task lock held.
uint32_t BuildObjectLocked(DTB_IMAGE_CONTEXT* context, _tagDTBOBJECT* object)
    SUP_REQUIRES(context->runner->task->pMutex) {
  DTBTSK_BVR* runner = context->runner;
  DTBTASK* task = runner->task;
  uint32_t status = SVC_OK;
  // The stream step comes first, and its failure keeps the object out of the image and the counts.
  // An automatic verify belongs to a backup task but writes no streams, hence the second test.
  if (IsBackup(runner) && !IsAutoVerify(runner))
    status = PrvTaskStreamProcessObject(context, object);
  if (status == SVC_OK && (object->flags & DTB_IMAGE_SELECTED) != 0) {
    Msg(DTB_TRACE_IMGL, "Img: Selected %g %8.8lx %s", &object->objectId,
        static_cast<unsigned long>(object->flags), object->name);
    uint64_t size = 0;
    status = PrvWriteImage(&runner->image, task, &context->host->head.item.tag, object, &size);
    if (status == SVC_OK) {
      context->bytes += size;
      ++context->count;
      if ((object->flags & DTB_OBJECT_FLAG_RUN_OPTION) != 0) context->host->runOption = 1;
      // Counts are passed on in batches to keep the shared figures from being updated for each
      // object. What is left below the limit is passed on when the host is finished.
      if (context->count > DTB_IMAGE_FLUSH_COUNT) LclUpdateImageStatsLocked(context);
    }
  }
  return status;
}

// The object step of every image build. Database lock held; given up around the pause check
// and the task lock's work.
uint32_t LclBuildImageCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, DTB_IMAGE_CONTEXT* context)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTSK_BVR* runner = context->runner;
  DTBTASK* task = runner->task;
  uint32_t status = SVC_OK;
  {
    // The check runs without the database lock, so a task that is held up here does not block
    // other users of the database.
    PrvDatabaseUnlocked unlocked;
    status = DtbClsCheckTaskFlags(task);
    // The lock is taken again even when the check failed, because the caller expects it back. The
    // check's failure takes precedence over a failure to relock.
    const uint32_t relock = unlocked.Relock();
    if (status == SVC_OK) status = relock;
  }
  if (status != SVC_OK) return status;
  const bool backup = IsBackup(runner);
  // In a backup, a machine with something selected beneath it counts as selected itself and so
  // gets an image record. Other containers in that position are only walked through.
  if (backup && object->classId == CNT_DRV_MACHINE && (object->flags & DTB_IMAGE_BELOW_SELECTED))
    object->flags |= DTB_IMAGE_SELECTED;
  // A configuration that cannot be applied is traced and the object still goes into the image.
  if ((!backup || IsAutoVerify(runner)) && object->otherInfo[DTB_INFO_CONFIG_PROPERTY] != 0 &&
      PrvConfigureObject(0, 0, &object->objectId) != SVC_OK)
    Msg(DTB_TRACE_IMGL, "Img: Configuration of %g not applied", &object->objectId);
  // With neither flag set, nothing in this subtree is wanted and the walk leaves it out. An object
  // that merely has selections below it passes on, so that its children are reached.
  if ((object->flags & (DTB_IMAGE_SELECTED | DTB_IMAGE_BELOW_SELECTED)) == 0)
    return DTB_LOAD_SKIP_CHILD;
  // The database lock is given up before the task lock is taken. PrvWriteImage takes the database
  // lock while the task lock is held, so the order is task first, then database; taking them the
  // other way round here could deadlock.
  PrvDatabaseUnlocked unlocked;
  {
    PrvTaskGuard lock(context->runner->task);
    status = BuildObjectLocked(context, object);
  }
  const uint32_t locked = unlocked.Relock();
  return status != SVC_OK ? status : locked;
}

uint32_t LoadCallback(const _tagDTBRQU* request, const _tagDTBOBJECT* child, void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // Worked on as a copy because the build step may add the selected flag, while the loader hands
  // out a const object.
  _tagDTBOBJECT object = *child;
  const uint32_t status =
      LclBuildImageCallback(request, &object, static_cast<DTB_IMAGE_CONTEXT*>(data));
  PrvDatabaseUnlocked unlocked;
  SUP_IGNORE_STATUS(SvcDispatch());
  const uint32_t locked = unlocked.Relock();
  // DTB_LOAD_SKIP_CHILD also travels through here as a status, so the loader receives it
  // unchanged.
  return status != SVC_OK ? status : locked;
}

uint32_t EnumCallback(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return LclBuildImageCallback(request, object,
                               static_cast<DTB_IMAGE_CONTEXT*>(data->value.pointer));
}

// The host's tree through a monitored cursor.
uint32_t ScanHost(DTB_IMAGE_CONTEXT* context) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTSK_BVR* runner = context->runner;
  DTBTSK_HOST* host = context->host;
  SVC_HANDLE cursor = 0;
  uint32_t status = DtbClsAllocateCursor(runner->request.connection, &cursor);
  if (status != SVC_OK) return status;
  DTBCUR* pointer = nullptr;
  status = DtbClsGetCursor(&runner->request, cursor, &pointer);
  if (status == SVC_OK) {
    SVC_VARIANT monitor{};
    monitor.type = SVC_VT_POINTER;
    monitor.value.pointer = context;
    // The callback has to be in place before the load starts, or the stream code would miss the
    // first moves of the cursor through the tree.
    status = DtbClsSetMonitoredCursorCallback(pointer, PrvTaskStreamPushPopCallback, &monitor);
    // The cursor pointer is given back whether or not the callback could be set; the load below
    // uses the handle.
    SUP_IGNORE_STATUS(DtbClsPutCursor(pointer));
  }
  if (status == SVC_OK) {
    const SVC_GUID hostId = host->head.item.tag;
    status = DtbClsLoadHostObjectEx(&runner->request, cursor, host->connection, host->task, &hostId,
                                    kScanOptions, LoadCallback, context);
  }
  if (status == SVC_OK) {
    // The remaining counts go out and the streams are brought together after a complete load. As
    // in the object step, the database lock is given up before the task lock is taken.
    PrvDatabaseUnlocked unlocked;
    {
      PrvTaskGuard lock(context->runner->task);
      LclUpdateImageStatsLocked(context);
      status = PrvTaskStreamConsolodateStreams(context);
    }
    const uint32_t locked = unlocked.Relock();
    if (status == SVC_OK) status = locked;
  }
  // Reached on success and failure alike once the cursor was allocated, so no path leaves it
  // behind.
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
  return status;
}

// ---- Sorting ----

struct SortControl {
  // State of an external sort: records are gathered in memory, written out as sorted buckets, then
  // merged from the bucket file. It is zeroed before use, and the counts rely on that.
  DTBTSK_BVR* runner;
  DTB_TASK_IMAGE* image;
  uint32_t bucketCount;
  // Records waiting in memory for the current bucket; below DTB_IMAGE_BUCKET_RECORDS whenever a
  // record is added.
  uint32_t fill;
  uint32_t selectedCount;
  uint64_t selectedBytes;
  // Records gathered but not yet merged out. It equals the sum of the remaining counts during the
  // merge, so a value above 0 guarantees a bucket to choose from.
  uint32_t pending;
  bool duplicate;  // a compare met two records at one place
  // Records of the bucket not yet merged out, including the one held in memory.
  uint32_t remaining[DTB_IMAGE_BUCKETS];
  // Record number in the bucket file of the bucket's current head.
  uint32_t position[DTB_IMAGE_BUCKETS];
  // Used twice: as the buffer of the bucket being filled, and in the merge with row b holding the
  // head of bucket b. DTB_IMAGE_BUCKETS must therefore not exceed DTB_IMAGE_BUCKET_RECORDS.
  uint8_t memory[DTB_IMAGE_BUCKET_RECORDS][DTB_IMAGE_RECORD_BYTES];
  uint8_t page[DTB_IMAGE_PAGE_RECORDS][DTB_IMAGE_RECORD_BYTES];
};

// Orders by restore order, medium word and position, so that a group reads its media one after
// another and each medium forward. With merged orders the first key drops out: order 2 on medium 3
// then comes before order 1 on medium 7, where it would otherwise come after.
int32_t LclSortBucketCompare(const void* first, const void* second, void* data) {
  auto* sort = static_cast<SortControl*>(data);
  const auto* a = static_cast<const uint8_t*>(first);
  const auto* b = static_cast<const uint8_t*>(second);
  if ((JobMode(sort->runner) & DTB_JOB_OPTION_MERGE_ORDERS) == 0) {
    const uint16_t orderA = bytes::GetU16(a + kOrderAt);
    const uint16_t orderB = bytes::GetU16(b + kOrderAt);
    if (orderA != orderB) return orderA < orderB ? -1 : 1;
  }
  const uint32_t mediumA = bytes::GetU32(a + kMediumWordAt);
  const uint32_t mediumB = bytes::GetU32(b + kMediumWordAt);
  if (mediumA != mediumB) return mediumA < mediumB ? -1 : 1;
  const DCS_POSITION positionA = GetPosition(a + kPositionAt);
  const DCS_POSITION positionB = GetPosition(b + kPositionAt);
  const int32_t order = EntDcsComparePosition(&positionA, &positionB);
  // A compare cannot return a failure, so the tie is noted in the control block and the sort and
  // the merge test it afterwards.
  if (order == 0) sort->duplicate = true;
  return order;
}

// Sorts the gathered records, writes them as the next bucket and empties the buffer. An empty
// buffer makes no bucket, so the merge can read a first record from each bucket it finds.
uint32_t LclSortAndOutputBucket(SortControl* sort) {
  if (sort->fill == 0) return SVC_OK;
  DTBTASK* task = sort->runner->task;
  SUP_IGNORE_STATUS(DtbClsSetTaskState(task, DTB_TSK_STATE_SORTING));
  sort->duplicate = false;
  SUP_IGNORE_STATUS(
      SvcSort(sort->memory, sort->fill, DTB_IMAGE_RECORD_BYTES, LclSortBucketCompare, sort));
  if (sort->duplicate) return DTB_STATUS_SAME_POSITION;
  // Buckets start at fixed distances. Were a bucket 1000 records, bucket 2 would start at record
  // 2000; the last one may be shorter, which is why its length is kept in remaining.
  const uint32_t first = sort->bucketCount * DTB_IMAGE_BUCKET_RECORDS;
  const uint32_t status =
      SvcWriteMultipleRecords(sort->image->bucketFile, first, sort->fill, sort->memory);
  if (status != SVC_OK) return status;
  sort->position[sort->bucketCount] = first;
  sort->remaining[sort->bucketCount] = sort->fill;
  // Reaching the limit is already the failure, so a sort that succeeds has at most
  // DTB_IMAGE_BUCKETS - 1 buckets.
  if (++sort->bucketCount >= DTB_IMAGE_BUCKETS) return DTB_STATUS_TOO_MANY_BUCKETS;
  // An automatic verify skips the selection phase in which a restore or verify counts its objects,
  // so its figures are added here, bucket by bucket.
  if (IsAutoVerify(sort->runner))
    SUP_IGNORE_STATUS(DtbClsAddTaskSelected(task, sort->selectedCount, &sort->selectedBytes));
  sort->selectedCount = 0;
  sort->selectedBytes = 0;
  sort->fill = 0;
  return SVC_OK;
}

uint32_t LclAddImageToBucket(SortControl* sort, const uint8_t* record) {
  std::memcpy(sort->memory[sort->fill], record, DTB_IMAGE_RECORD_BYTES);
  ++sort->fill;
  ++sort->pending;
  ++sort->selectedCount;
  sort->selectedBytes += bytes::GetU64(record + kSizeAt);
  // A full buffer is written out at once, which keeps memory[fill] valid for the next call.
  // Sorting has changed the task state, so it is set back below.
  if (sort->fill < DTB_IMAGE_BUCKET_RECORDS) return SVC_OK;
  const uint32_t status = LclSortAndOutputBucket(sort);
  SUP_IGNORE_STATUS(DtbClsSetTaskState(sort->runner->task, DTB_TSK_STATE_BUCKETING));
  return status;
}

// Reads the image page by page and passes the wanted records to the buckets. A stop of the task is
// noticed once per page.
uint32_t LclBuildRstVerImagePhase2(SortControl* sort) {
  DTBTSK_BVR* runner = sort->runner;
  DTB_TASK_IMAGE* image = sort->image;
  SUP_IGNORE_STATUS(DtbClsSetTaskState(runner->task, DTB_TSK_STATE_BUCKETING));
  // An automatic verify can only read what the backup has written, so it also asks for the flag
  // that PrvSetImageRecordCompleted sets. Both bits must be present.
  const uint32_t wanted =
      uint32_t{DTB_IMAGE_SELECTED} | (IsAutoVerify(runner) ? uint32_t{DTB_IMAGE_BACKED_UP} : 0u);
  for (uint32_t p = 0; p < image->pageCount; ++p) {
    if (image->pages[p] == DTB_IMAGE_NO_PAGE) continue;
    uint32_t status = SvcReadMultipleRecords(image->imageFile, image->pages[p],
                                             DTB_IMAGE_PAGE_RECORDS, sort->page);
    if (status != SVC_OK) return status;
    status = DtbClsCheckTaskFlags(runner->task);
    if (status != SVC_OK) return status;
    for (const auto& record : sort->page) {
      const SVC_GUID id = DtbGetObjectId(record + kObjectAt);
      // A page is read whole, including slots that hold no object; those are recognised by their
      // id.
      if (EntCheckObjectId(&id) != SVC_OK) continue;
      if ((bytes::GetU32(record + kFlagsAt) & wanted) != wanted) continue;
      status = LclAddImageToBucket(sort, record);
      if (status != SVC_OK) return status;
    }
  }
  // Writes the last, partly filled bucket. If the last record just filled the buffer, it is empty
  // by now and this does nothing.
  return LclSortAndOutputBucket(sort);
}

// The media entry of the id in the list (reused when present), named from the medium object.
uint32_t MediaEntry(DTBTSK_BVR* runner, SVC_TAGGED_LIST* list, const SVC_GUID& mediaId,
                    uint32_t firstRecord, DTBTSK_MEDIA** entry) {
  void* item = nullptr;
  uint32_t status = SvcAddTaggedItemToLockedListEx(list, &mediaId, kMediaTag, &item);
  if (status != SVC_OK) return status;
  auto* media = static_cast<DTBTSK_MEDIA*>(item);
  // A reused entry gets its start set anew but keeps its object and byte counts, so the merge goes
  // on adding to them.
  media->firstRecord = firstRecord;
  media->nextRecord = firstRecord;
  _tagDTBOBJECT object{};
  status = EntGetObject(runner->task->clientView, &mediaId, 0, &object);
  if (status != SVC_OK) return status;
  media->head.classId = object.classId;
  std::memcpy(media->head.name, object.name, sizeof media->head.name);
  // Terminates the name in case the object's name fills the whole field.
  media->head.name[sizeof media->head.name - 1] = '\0';
  *entry = media;
  return SVC_OK;
}

uint32_t OpenGroup(DTBTSK_BVR* runner, uint32_t order, uint32_t firstRecord, DTBTSK_GROUP** group) {
  // The restore order serves as the last word of the list key, so the same order finds the same
  // group again.
  const SVC_GUID key{{0, 0, 0, order}};
  void* item = nullptr;
  const uint32_t status = SvcAddTaggedItemToLockedListEx(&runner->groups, &key, kGroupTag, &item);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<DTBTSK_GROUP*>(item);
  const std::string name = PrvExpandCatalogText(DTB_MSG_GROUP_NAME, "", order);
  std::memset(entry->head.name, 0, sizeof entry->head.name);
  // The field was zeroed and at most its size less one is copied, so a long name is cut and still
  // ends in a zero.
  std::memcpy(entry->head.name, name.data(),
              name.size() < sizeof entry->head.name ? name.size() : sizeof entry->head.name - 1);
  // An item size of 0 marks a media list that was not set up yet; a group found again keeps its
  // list.
  if (entry->media.itemSize == 0) {
    const uint32_t created = SvcInitializeTaggedListEx(0, 0, DTB_TSK_MEDIA_BYTES, &entry->media);
    if (created != SVC_OK) return created;
  }
  entry->firstRecord = firstRecord;
  *group = entry;
  return SVC_OK;
}

uint32_t LclMergeBuckets(SortControl* sort) {
  DTBTSK_BVR* runner = sort->runner;
  DTB_TASK_IMAGE* image = sort->image;
  SUP_IGNORE_STATUS(DtbClsSetTaskState(runner->task, DTB_TSK_STATE_MERGING));
  // A zero record separates runs in the sorted file: one before each group, one before each media
  // run and one at the end. Orders 1, 1 and 2 on one medium give: zero, zero, record, record,
  // zero, zero, record, zero. Group 1 then starts at 1 and its run at 2; group 2 starts at 5 and
  // its run at 6.
  static const uint8_t kZero[DTB_IMAGE_RECORD_BYTES] = {};
  const bool mergeOrders = (JobMode(runner) & DTB_JOB_OPTION_MERGE_ORDERS) != 0;
  uint32_t out = 0;
  uint32_t group = kNoGroup;
  bool groupMediumSet = false;
  bool listMediumSet = false;
  uint32_t groupMedium = 0;
  uint32_t listMedium = 0;
  DTBTSK_GROUP* current = nullptr;
  DTBTSK_MEDIA* groupMedia = nullptr;
  DTBTSK_MEDIA* listMedia = nullptr;
  // Loads the smallest record of each bucket; from here on, row b of the memory is the head of
  // bucket b.
  for (uint32_t b = 0; b < sort->bucketCount; ++b) {
    const uint32_t status = SvcReadRecord(image->bucketFile, sort->position[b], sort->memory[b]);
    if (status != SVC_OK) return status;
  }
  while (sort->pending != 0) {
    uint32_t status = DtbClsCheckTaskFlags(runner->task);
    if (status != SVC_OK) return status;
    // Two records of one place in different buckets are both heads when their turn comes, so this
    // round's compares meet them. Ties inside one bucket were already found when it was sorted.
    sort->duplicate = false;
    uint32_t chosen = kNoGroup;
    for (uint32_t b = 0; b < sort->bucketCount; ++b) {
      if (sort->remaining[b] == 0) continue;
      // On a tie the earlier bucket stays chosen, but the tie ends the merge just below.
      if (chosen == kNoGroup ||
          LclSortBucketCompare(sort->memory[b], sort->memory[chosen], sort) < 0)
        chosen = b;
    }
    if (sort->duplicate) return DTB_STATUS_SAME_POSITION;
    const uint8_t* record = sort->memory[chosen];
    const uint32_t order = bytes::GetU16(record + kOrderAt);
    const uint32_t medium = bytes::GetU32(record + kMediumWordAt);
    const SVC_GUID mediaId = DtbGetObjectId(record + kMediaAt);
    const uint64_t size = bytes::GetU64(record + kSizeAt);
    // With merged orders a single group takes all records and is named after the order of the
    // first one.
    if (order != group && (!mergeOrders || group == kNoGroup)) {
      status = SvcWriteRecord(image->sortedFile, out++, kZero);
      if (status == SVC_OK) status = OpenGroup(runner, order, out, &current);
      if (status != SVC_OK) return status;
      group = order;
      // Forces a new media run even when the new group goes on with the same medium as the last
      // one.
      groupMediumSet = false;
    }
    if (!groupMediumSet || medium != groupMedium) {
      status = SvcWriteRecord(image->sortedFile, out++, kZero);
      if (status == SVC_OK) status = MediaEntry(runner, &current->media, mediaId, out, &groupMedia);
      if (status != SVC_OK) return status;
      groupMedium = medium;
      groupMediumSet = true;
    }
    // The runner's list covers the whole job, so a change of group does not matter here. A medium
    // that comes back in a later group is found by its id and its counts continue.
    if (!listMediumSet || medium != listMedium) {
      status = MediaEntry(runner, &runner->media, mediaId, 0, &listMedia);
      if (status != SVC_OK) return status;
      listMedium = medium;
      listMediumSet = true;
    }
    ++current->objectCount;
    current->byteCount += size;
    ++groupMedia->objectCount;
    groupMedia->byteCount += size;
    ++listMedia->objectCount;
    listMedia->byteCount += size;
    const SVC_GUID objectId = DtbGetObjectId(record + kObjectAt);
    const DCS_POSITION position = GetPosition(record + kPositionAt);
    Msg(DTB_TRACE_IMGL,
        "Img: Merge out %ld, object %g, restoreOrder %ld, mediaId %g, mediaPosition "
        "%8.8lx%8.8lx",
        static_cast<long>(out), &objectId, static_cast<long>(order), &mediaId,
        static_cast<unsigned long>(position.second), static_cast<unsigned long>(position.first));
    status = SvcWriteRecord(image->sortedFile, out++, record);
    if (status != SVC_OK) return status;
    // The counts and the next head follow after the write, since record points into the row that
    // the read below overwrites.
    --sort->remaining[chosen];
    ++sort->position[chosen];
    if (sort->remaining[chosen] != 0) {
      status = SvcReadRecord(image->bucketFile, sort->position[chosen], sort->memory[chosen]);
      if (status != SVC_OK) return status;
    } else {
      // The bucket is now passed over because its remaining count is 0; the choice does not depend
      // on these bytes.
      std::memset(sort->memory[chosen], 0xFF, DTB_IMAGE_RECORD_BYTES);
    }
    --sort->pending;
  }
  // Ends the last media run. With nothing selected, it is the only record in the file.
  const uint32_t status = SvcWriteRecord(image->sortedFile, out, kZero);
  if (status != SVC_OK) return status;
  // The lists are walked under the task lock. The casts rely on the list item standing at the very
  // start of a group entry.
  PrvTaskGuard lock(runner->task);
  PrvTSKOutputList(SvcGetMessagePtr(DTB_MSG_GROUP_LIST), &runner->groups);
  for (SVC_LIST_ITEM* at = runner->groups.list.first; at != nullptr; at = at->next) {
    auto* entry = reinterpret_cast<DTBTSK_GROUP*>(at);
    PrvTSKOutputList(entry->head.name, &entry->media);
  }
  return SVC_OK;
}

uint32_t LclBuildRstVerSortImage(DTBTSK_BVR* runner) {
  void* block = nullptr;
  const uint32_t allocated = SvcAllocateMemory(sizeof(SortControl), 0, kSortTag, &block);
  if (allocated != SVC_OK) return allocated;
  // Clears the counts and the duplicate flag, so a second sort of the same image starts from
  // nothing.
  std::memset(block, 0, sizeof(SortControl));
  auto* sort = static_cast<SortControl*>(block);
  sort->runner = runner;
  sort->image = &runner->image;
  uint32_t status = LclBuildRstVerImagePhase2(sort);
  if (status == SVC_OK) status = LclMergeBuckets(sort);
  // The control block holds no handles; the hives stay open in the runner's image after it is
  // released.
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t CloseAndRemove(DTBTASK* task, SVC_HANDLE* handle, uint32_t hive)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // A zero handle means the hive is not open, which makes a second call harmless.
  if (*handle == 0) return SVC_OK;
  uint32_t status = DtbClsCloseRecordHive(&task->request, *handle);
  *handle = 0;
  // Removal is tried even when closing failed; the first of the two failures is the answer.
  const uint32_t removed = DtbClsRemoveHive(&task->request, &task->jobId, hive);
  return status != SVC_OK ? status : removed;
}

SVC_HANDLE* HiveHandle(DTB_TASK_IMAGE* image, uint32_t hive) {
  switch (hive) {
    case DTB_HIVE_TASK_IMAGE:
      return &image->imageFile;
    case DTB_HIVE_TASK_BUCKETS:
      return &image->bucketFile;
    default:
      return &image->sortedFile;
  }
}

// Empties the bucket and sorted hives for a second sort. The image hive stays open, since it is
// the input of that sort.
uint32_t LclResetBucketHives(DTBTSK_BVR* runner) {
  DTBTASK* task = runner->task;
  DTB_TASK_IMAGE* image = &runner->image;
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    // Both old hives go before either is opened again. Failures here are passed over; a hive that
    // cannot be used shows in the open below.
    for (uint32_t hive : {DTB_HIVE_TASK_BUCKETS, DTB_HIVE_TASK_SORTED})
      SUP_IGNORE_STATUS(CloseAndRemove(task, HiveHandle(image, hive), hive));
    for (uint32_t hive : {DTB_HIVE_TASK_BUCKETS, DTB_HIVE_TASK_SORTED}) {
      const uint32_t status =
          DtbClsOpenRecordHive(&task->request, &task->jobId, hive, DTB_IMAGE_OPEN, kReopen,
                               DTB_IMAGE_RECORD_BYTES, HiveHandle(image, hive));
      if (status != SVC_OK) return status;
    }
    // Spelled as uint32_t because the returns of a lambda without a declared type must all deduce
    // to the same one.
    return uint32_t{SVC_OK};
  });
}

// A merge that stopped at two records of one place has already counted into groups and media
// runs; the second sort counts from nothing again.
uint32_t ForgetMergedCounts(DTBTSK_BVR* runner) {
  // The merge opens a group before it counts anything. Without a group, the first sort stopped
  // while still filling buckets and there is nothing to undo.
  if (runner->groups.list.first == nullptr) return SVC_OK;
  SUP_IGNORE_STATUS(PrvTSKDeinitGroupList(&runner->groups));
  // Media entries stay in the list and just lose their counts; the next merge finds them again by
  // id. The groups are dropped and rebuilt.
  for (SVC_LIST_ITEM* at = runner->media.list.first; at != nullptr; at = at->next) {
    auto* media = reinterpret_cast<DTBTSK_MEDIA*>(at);
    media->objectCount = 0;
    media->byteCount = 0;
  }
  return PrvTSKInitGroupList(&runner->groups);
}

// Phase 1 of a restore or verify: every host's selected objects into the image.
uint32_t BuildFromSelections(DTBTSK_BVR* runner) {
  DTBTASK* task = runner->task;
  SUP_IGNORE_STATUS(DtbClsSetTaskState(task, task->jobClass == DTB_CLASS_RESTORE_JOB
                                                 ? DTB_TSK_STATE_RESTORE_IMAGE
                                                 : DTB_TSK_STATE_VERIFY_IMAGE));
  for (SVC_LIST_ITEM* at = runner->hosts.list.first; at != nullptr; at = at->next) {
    auto* host = reinterpret_cast<DTBTSK_HOST*>(at);
    // A fresh context for each host keeps its counts apart from those of the host before.
    DTB_IMAGE_CONTEXT context{};
    context.runner = runner;
    context.host = host;
    std::memcpy(context.performance, runner->performance, sizeof context.performance);
    SVC_VARIANT data[1] = {};
    data[0].type = SVC_VT_POINTER;
    data[0].value.pointer = &context;
    SVC_GUID hostId = host->head.item.tag;
    const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsEnumObject(&runner->request, &hostId, kEnumOptions, EnumCallback, data);
    });
    // Passes on the remaining counts, after the database lock is given up, and also after a
    // failure, so the figures include what was gathered until then.
    LclUpdateImageStats(&context);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

// Writes field by field at fixed offsets, so the stored form does not depend on the padding of the
// structure. The size at offset 100 is not 8-byte aligned, another reason not to overlay a
// structure.
uint32_t PrvPutImageRecord(const DTB_IMAGE_RECORD& record, uint32_t capacity, uint8_t* bytes) {
  if (bytes == nullptr || capacity < DTB_IMAGE_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  std::memset(bytes, 0, DTB_IMAGE_RECORD_BYTES);
  DtbPutObjectId(bytes + kHostAt, record.hostId);
  DtbPutObjectId(bytes + kObjectAt, record.objectId);
  bytes::PutU32(bytes + kFlagsAt, record.flags);
  bytes::PutU32(bytes + kWordAt, record.word);
  DtbPutObjectId(bytes + kInstanceAt, record.instanceId);
  bytes::PutU16(bytes + kInstanceFlagsAt, record.instanceFlags);
  bytes::PutU16(bytes + kOrderAt, record.restoreOrder);
  DtbPutObjectId(bytes + kMediaAt, record.mediaId);
  PutPosition(bytes + kPositionAt, record.position);
  PutPosition(bytes + kSecondPositionAt, record.secondPosition);
  bytes::PutU32(bytes + kTimeAt, record.time);
  bytes::PutU32(bytes + kAttributeAt, record.attribute);
  bytes::PutU64(bytes + kSizeAt, record.size);
  bytes::PutU32(bytes + kBackupStatusAt, record.backupStatus);
  bytes::PutU32(bytes + kRestoreStatusAt, record.restoreStatus);
  return SVC_OK;
}

// The reverse of PrvPutImageRecord; a field added to one must be added to the other at the same
// offset.
uint32_t PrvGetImageRecord(const uint8_t* bytes, uint32_t size, DTB_IMAGE_RECORD* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_IMAGE_RECORD_BYTES)
    return SVC_BAD_ARGUMENT;
  record->hostId = DtbGetObjectId(bytes + kHostAt);
  record->objectId = DtbGetObjectId(bytes + kObjectAt);
  record->flags = bytes::GetU32(bytes + kFlagsAt);
  record->word = bytes::GetU32(bytes + kWordAt);
  record->instanceId = DtbGetObjectId(bytes + kInstanceAt);
  record->instanceFlags = bytes::GetU16(bytes + kInstanceFlagsAt);
  record->restoreOrder = bytes::GetU16(bytes + kOrderAt);
  record->mediaId = DtbGetObjectId(bytes + kMediaAt);
  record->position = GetPosition(bytes + kPositionAt);
  record->secondPosition = GetPosition(bytes + kSecondPositionAt);
  record->time = bytes::GetU32(bytes + kTimeAt);
  record->attribute = bytes::GetU32(bytes + kAttributeAt);
  record->size = bytes::GetU64(bytes + kSizeAt);
  record->backupStatus = bytes::GetU32(bytes + kBackupStatusAt);
  record->restoreStatus = bytes::GetU32(bytes + kRestoreStatusAt);
  return SVC_OK;
}

// Takes over what a completed object's signal reports. Host, object, image word and restore status
// stay as they were; the change is in memory only, and the caller has to write the record back.
void PrvSetImageRecordCompleted(DTB_IMAGE_RECORD* record, const DTBTSK_SIG& signal,
                                const SVC_GUID& instanceId, uint32_t startTime) {
  record->instanceId = instanceId;
  // Keeps the low 16 bits, as the record has two bytes for it: 0x00010002 becomes 2. The restore
  // order below is cut the same way.
  record->instanceFlags = static_cast<uint16_t>(signal.words[kSignalAttribute1]);
  record->restoreOrder = static_cast<uint16_t>(signal.words[kSignalAttribute2]);
  record->mediaId = signal.signalObjectId2;
  record->position = DCS_POSITION{signal.words[kSignalPosition], signal.words[kSignalPosition + 1]};
  record->secondPosition =
      DCS_POSITION{signal.words[kSignalSecondPosition], signal.words[kSignalSecondPosition + 1]};
  record->time = startTime;
  record->attribute = signal.words[kSignalExtra];
  // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967301.
  record->size = uint64_t{signal.words[kSignalSize + 1]} << 32 | signal.words[kSignalSize];
  // Lets the automatic verify pick this record up; without the flag the sort phase passes it over.
  record->flags |= DTB_IMAGE_BACKED_UP;
  record->backupStatus = 0;
}

uint32_t PrvAllocateImage(DTBTASK* task, DTB_TASK_IMAGE* image) {
  if (task == nullptr || image == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t hive : kHives) {
    const uint32_t status =
        DtbClsOpenRecordHive(&task->request, &task->jobId, hive, DTB_IMAGE_OPEN, kCreate,
                             DTB_IMAGE_RECORD_BYTES, HiveHandle(image, hive));
    // Hives opened before the failure keep their handles in the image, so PrvReleaseImage can
    // still close and remove them.
    if (status != SVC_OK) return status;
  }
  image->flags |= DTB_IMAGE_ALLOCATED;
  return SVC_OK;
}

// Needs the database lock, which CloseAndRemove requires. It goes by the handles rather than the
// allocated flag, so it also clears up a half-opened image, and a second call finds nothing to do.
uint32_t PrvReleaseImage(DTBTASK* task, DTB_TASK_IMAGE* image) {
  if (task == nullptr || image == nullptr) return SVC_OK;
  for (uint32_t hive : kHives) {
    const uint32_t status = CloseAndRemove(task, HiveHandle(image, hive), hive);
    // A hive that cannot be removed is traced and the others are still handled; the answer stays
    // SVC_OK.
    if (status != SVC_OK)
      Msg(DTB_TRACE_IMGL, "Img: Unable to remove image hive %lx (%e)",
          static_cast<unsigned long>(hive), status);
  }
  if (image->pages != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(image->pages));
  image->pages = nullptr;
  image->pageCount = 0;
  image->nextFree = 0;
  image->flags &= ~uint32_t{DTB_IMAGE_ALLOCATED};
  return SVC_OK;
}

// Finds the slot through the page map and creates the page on first use. Pages lie in the file in
// the order they were first needed, so a few widely spread objects do not fill the file with
// unused records.
uint32_t PrvWriteTaskImageRecord(DTB_TASK_IMAGE* image, DTBTASK*, const SVC_GUID* objectId,
                                 const DTB_IMAGE_RECORD* record) {
  if (image == nullptr || objectId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t number = 0;
  uint32_t status = DtbClsGetRecordId(objectId, &number);
  if (status != SVC_OK) return status;
  // Objects in the virtual range get no slot in the image. That is reported as success, so a walk
  // is not stopped by them.
  if (number >= DTB_VIRTUAL_RECORD_FIRST) return SVC_OK;
  // Were a page 100 records, number 250 would fall in page 2 at slot 50, stored at pages[2] + 50.
  const uint32_t page = number / DTB_IMAGE_PAGE_RECORDS;
  if (page >= image->pageCount) {
    status = GrowPages(image, page);
    if (status != SVC_OK) return status;
  }
  if (image->pages[page] == DTB_IMAGE_NO_PAGE) {
    status = NewPage(image, page);
    if (status != SVC_OK) return status;
  }
  uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
  status = PrvPutImageRecord(*record, sizeof bytes, bytes);
  if (status != SVC_OK) return status;
  return SvcWriteRecord(image->imageFile, image->pages[page] + number % DTB_IMAGE_PAGE_RECORDS,
                        bytes);
}

// The mustExist test concerns the page. A slot not yet written in an existing page reads back as
// the zeros NewPage put there, with SVC_OK.
uint32_t PrvReadTaskImageRecordEx(DTB_TASK_IMAGE* image, DTBTASK*, const SVC_GUID* objectId,
                                  uint32_t mustExist, DTB_IMAGE_RECORD* record) {
  if (image == nullptr || objectId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t number = 0;
  const uint32_t status = DtbClsGetRecordId(objectId, &number);
  if (status != SVC_OK) return status;
  const uint32_t page = number / DTB_IMAGE_PAGE_RECORDS;
  if (page < image->pageCount && image->pages[page] != DTB_IMAGE_NO_PAGE) {
    uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
    const uint32_t read = SvcReadRecord(
        image->imageFile, image->pages[page] + number % DTB_IMAGE_PAGE_RECORDS, bytes);
    if (read != SVC_OK) return read;
    return PrvGetImageRecord(bytes, sizeof bytes, record);
  }
  *record = DTB_IMAGE_RECORD{};
  // The record has been cleared in both cases, so a caller does not see leftovers of an earlier
  // read.
  return mustExist != 0 ? uint32_t{SVC_NOT_FOUND} : uint32_t{SVC_OK};
}

uint32_t PrvReadTaskImageRecord(DTB_TASK_IMAGE* image, DTBTASK* task, const SVC_GUID* objectId,
                                DTB_IMAGE_RECORD* record) {
  return PrvReadTaskImageRecordEx(image, task, objectId, 0, record);
}

uint32_t PrvReadImageRecord(DTB_TASK_IMAGE* image, const SVC_GUID* objectId,
                            DTB_IMAGE_RECORD* record) {
  // Passing no task is possible because the reading function does not use that argument.
  return PrvReadTaskImageRecordEx(image, nullptr, objectId, 0, record);
}

// Builds and stores the record of one object. A backup knows just the size so far and gets the
// rest on completion; restore and verify take place, order and size from the stored instance. The
// latter path takes the database lock itself, so the caller must have given it up.
uint32_t PrvWriteImage(DTB_TASK_IMAGE* image, DTBTASK* task, const SVC_GUID* hostId,
                       const _tagDTBOBJECT* object, uint64_t* size) {
  if (image == nullptr || task == nullptr || hostId == nullptr || object == nullptr)
    return SVC_BAD_ARGUMENT;
  DTB_IMAGE_RECORD record{};
  record.hostId = *hostId;
  record.objectId = object->objectId;
  record.flags = object->flags & DTB_IMAGE_FLAGS_KEPT;
  record.word = object->imageFlags;
  if (task->jobClass == CNT_JOB_BACKUP) {
    record.size = uint64_t{object->dataSizeHigh} << 32 | object->dataSizeLow;
  } else if (task->jobClass == DTB_CLASS_RESTORE_JOB || task->jobClass == DTB_CLASS_VERIFY_JOB) {
    DTBINSTANCE instance{};
    const SVC_GUID instanceId = object->imageInstanceId;
    const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsGetInstance(&task->request, &instanceId, &instance);
    });
    if (status != SVC_OK) return status;
    record.instanceId = instanceId;
    record.instanceFlags = static_cast<uint16_t>(instance.firstVersion);
    record.restoreOrder = static_cast<uint16_t>(instance.secondVersion);
    record.mediaId = instance.mediumObjectId;
    // The 64-bit location is split with its low half first: 0x500000002 becomes first 2, second 5.
    record.position = DCS_POSITION{static_cast<uint32_t>(instance.location),
                                   static_cast<uint32_t>(instance.location >> 32)};
    record.time = instance.backupTime;
    record.attribute = instance.writerWord2;
    record.size = instance.dataSize;
  }
  const uint32_t status = PrvWriteTaskImageRecord(image, task, &object->objectId, &record);
  // The size is handed out after a successful write only, so a failed object adds nothing to the
  // caller's byte count.
  if (status == SVC_OK && size != nullptr) *size = record.size;
  return status;
}

uint32_t PrvBuildBackupImage(DTBTSK_BVR* runner, DTBTSK_HOST* host) {
  if (runner == nullptr || host == nullptr) return SVC_BAD_ARGUMENT;
  DTB_IMAGE_CONTEXT context{};
  context.runner = runner;
  context.host = host;
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  uint8_t performance[DTB_BVR_PERFORMANCE_BYTES] = {};
  SVC_GUID rootId = kRootId;
  uint32_t status = DtbClsGetProperty(&runner->request, &rootId, DTB_ROOT_LIMITS,
                                      sizeof performance, 0, performance);
  // The buffer starts as zeros and holds five consecutive 32-bit words; a failed property read is
  // still returned, as the steps below test the status.
  for (uint32_t w = 0; w < 5; ++w) context.performance[w] = bytes::GetU32(performance + 4 * w);
  _tagDTBOBJECT object{};
  const SVC_GUID hostId = host->head.item.tag;
  if (status == SVC_OK) status = DtbClsGetObject(&runner->request, &hostId, 0, &object);
  // The host object itself goes through the step first, because the scan that follows reports its
  // children.
  if (status == SVC_OK) status = LclBuildImageCallback(&runner->request, &object, &context);
  // Nothing is selected on or below the host: the scan is left out and an empty result counts as
  // success.
  if (status == DTB_LOAD_SKIP_CHILD) {
    status = SVC_OK;
  } else if (status == SVC_OK) {
    status = ScanHost(&context);
  }
  return status;
}

// Fills the image from the selections, then sorts it into groups and media runs. An automatic
// verify uses the image its backup has already filled.
uint32_t PrvBuildRestoreVerifyImage(DTBTSK_BVR* runner) {
  if (runner == nullptr) return SVC_BAD_ARGUMENT;
  if (!IsAutoVerify(runner)) {
    const uint32_t status = BuildFromSelections(runner);
    if (status != SVC_OK) return status;
  }
  uint32_t status = LclBuildRstVerSortImage(runner);
  if (status != DTB_STATUS_SAME_POSITION) return status;
  // Two orders merged into one group may share a place on a medium. Sorting by order first keeps
  // such records apart, so the option is cleared in the runner itself, where the compare and the
  // merge read it.
  bytes::PutU32(runner->jobOptions, JobMode(runner) & ~uint32_t{DTB_JOB_OPTION_MERGE_ORDERS});
  // The counts and both hives must be reset before sorting again, or objects would be counted
  // twice and the new buckets would mix with the old.
  status = ForgetMergedCounts(runner);
  if (status == SVC_OK) status = LclResetBucketHives(runner);
  if (status != SVC_OK) return status;
  // The second answer is final: two records of the same order at one place still end in
  // DTB_STATUS_SAME_POSITION.
  return LclBuildRstVerSortImage(runner);
}
