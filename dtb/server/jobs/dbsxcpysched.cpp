// Copy jobs after a backup: the copy job of the next copy set (and, for rotation jobs, of the
// run's media set) made or reused below the backup job, configured from the copy policy and
// from the media the backup wrote, and scheduled to run once.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbsxcpy_int.h"
#include "dbsxfind_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjob_int.h"
#include "dbsxlock_int.h"
#include "dbsxpath_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

// Byte offsets into packed records that GetU32 and PutU32 read and write, so a changed value
// silently moves a field. The AT_ tables hold 16 slots: source devices run from 16 to 271 as
// 16-byte ids, and their kinds from 1184 to 1247 as 4-byte values.
enum : uint32_t {
  // Copy job options.
  AT_FLAGS = 0,
  AT_MEDIA_OPTIONS = 4,
  AT_SOURCE_DEVICES = 16,
  AT_SOURCE_MEDIA = 272,
  AT_DESTINATION_DEVICES = 528,
  AT_MEDIA_FOLDER = 784,
  AT_MEDIA_NAME = 800,
  AT_MEDIA_TEXT = 1056,
  AT_SOURCE_KINDS = 1184,
  AT_DESTINATION_KINDS = 1248,
  AT_RENAME = 1312,
  AT_LAST = 1316,
  COPY_FLAGS = 0x8002,
  // The copy's device options inside the policy.
  DEV_MEDIA_OPTIONS = 0,
  // The id table and the kind table are adjacent: 16 ids of 16 bytes put the kinds at 660 + 256 =
  // 916. FillCopyOptions copies both whole, so they must keep the slot count of the AT_ tables.
  DEV_DEVICES = 660,
  DEV_KINDS = 916,
  DEV_RENAME = 984,
  // Copy-set record.
  SETS_ON = 0,
  SETS_ENTRY = 4,
  SETS_ENTRY_BYTES = 16,
  SETS_ENTRY_COUNT = 12,
  // Set information.
  INFO_BLOCK_A = 0,
  // Two blocks of equal shape lie back to back, 528 bytes apart, and the INFO_ offsets up to
  // INFO_SET_NAME count from a block's start. The two copy-set names at 1056 and 1312 count from
  // the start of the record.
  INFO_BLOCK_B = 528,
  INFO_RUN_TIME = 0,
  INFO_INDEX = 4,
  INFO_FIRST_SET = 8,
  INFO_SECOND_SET = 12,
  INFO_MAIN_NAME = 16,
  INFO_SET_NAME = 272,
  INFO_NEXT_COPY_SET = 1056,
  INFO_CURRENT_COPY_SET = 1312,
  MAX_IDS = 16,
  FILTER_OWN = 0x1,
  QUEUE_STAMP_AT = 332,
};
// These checks tie the hand-written offsets to the record sizes used in property calls. If one
// side changes alone, the build stops instead of a write running past its buffer.
static_assert(uint32_t{AT_MEDIA_TEXT} + DTB_MNT_MEDIA_TEXT_BYTES <= AT_SOURCE_KINDS);
static_assert(AT_LAST + 4 == DTB_CPY_OPTIONS_BYTES);
static_assert(uint32_t{INFO_CURRENT_COPY_SET} + DTB_CPY_NAME_BYTES == DTB_CPY_SET_INFO_BYTES);
static_assert(QUEUE_STAMP_AT + 4 <= DTB_QUEUE_HEADER_BYTES);

// The read is bounded by the field's width, so a field filled to its last byte without a
// terminator gives a string of the full width.
std::string Text(const uint8_t* field, size_t width) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, width));
}

void PutId(uint8_t* at, const SVC_GUID& id) {
  DtbPutObjectId(at, id);
}

// The copy job's scheduling, for one backup run.
struct CopyJob {
  DTBTSK_BVR* bvr = nullptr;
  // Points into the task, as bvr does, so this object must not outlive the backup task.
  const _tagDTBRQU* request = nullptr;
  SVC_GUID backupJob{};
  std::vector<uint8_t> queue;  // the backup job's schedule
  std::vector<uint8_t> setInfo;
  bool queued = false;
  DTB_QUEUE_INFO entry{};
  // Index of the media set's entry in the copy-set record, taken from the recorded run or computed
  // from the schedule. It may lie out of range until EntryOn has accepted it.
  uint32_t mediaSetIndex = 0;
  uint32_t firstSet = 0;
  uint32_t secondSet = 0;
  std::string mainFolder;
  std::string mediaSetName;
  std::string copyJobName;
  std::string copySetName;
  SVC_GUID copyJob{};
  // Set once copyJob names a job, whether new or reused. While it is false nothing is scheduled,
  // and the log gets no path heading.
  bool haveJob = false;
  SVC_GUID parent{};
  uint32_t start = 0;
  // True when this run took the object lock on a reused job; PrvBkpCpyScheduleCopy then gives it
  // back.
  bool locked = false;

  const uint8_t* Policy() const { return bvr->copyPolicy; }
  const uint8_t* Sets() const { return Policy() + DTB_CPY_POLICY_SETS_AT; }
  // Views the bytes of the queue vector, so it may be called only after ReadSchedule has sized it,
  // and the pointer ends with the next assignment to that vector.
  const _tagDTBPRP_QUEUE* Queue() const {
    return reinterpret_cast<const _tagDTBPRP_QUEUE*>(queue.data());
  }
  bool Rotation() const { return EntQueueIsQueueRotation(Queue()) != 0; }
  // Run by hand, or by the queue for another reason than its schedule.
  bool Manual() const { return !queued || entry.state != DTB_CPY_QUEUE_STARTED; }
};

// An index past the table counts as switched off, which also keeps the read inside the record.
// Entry 2 has its switch at 4 + 2 * 16 = 36 and its count at 36 + 12 = 48.
bool EntryOn(const uint8_t* sets, uint32_t index) {
  return index < DTB_CPY_ENTRIES && GetU32(sets + SETS_ENTRY + index * SETS_ENTRY_BYTES) != 0;
}
// There is no range check here: pass 0 or an index that EntryOn has accepted.
uint32_t EntryCount(const uint8_t* sets, uint32_t index) {
  return GetU32(sets + SETS_ENTRY + index * SETS_ENTRY_BYTES + SETS_ENTRY_COUNT);
}

uint32_t ReadSchedule(const _tagDTBRQU* request, const SVC_GUID* jobId, std::vector<uint8_t>* queue)
    SUP_REQUIRES(PrvDatabaseLock()) {
  queue->assign(DTB_QUEUE_BYTES, 0);
  const uint32_t status =
      DtbClsGetProperty(request, jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, queue->data());
  // A job that was never scheduled reads as a schedule of type 0.
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

// A manual run of a rotation job copies the set its run used; a scheduled one the next.
void DecideCopySetName(CopyJob* job) {
  const uint32_t at = job->Rotation() && job->Manual() ? INFO_CURRENT_COPY_SET : INFO_NEXT_COPY_SET;
  job->copySetName = Text(job->setInfo.data() + at, DTB_CPY_NAME_BYTES);
}

// Creation doubles as the lookup: an existing job of that name below the parent is reported as
// already present, and its id is then used like a new one's. The job name and parent must be set
// beforehand.
uint32_t CreateAndLockCopyJob(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = DtbClsAddSimpleObject(job->request, &job->parent, 0, CNT_JOB_COPY, 0,
                                          job->copyJobName.c_str(), &job->copyJob);
  if (status == SVC_ALREADY_PRESENT) {
    // The copy set's job from an earlier backup: reused, held while it is configured.
    job->locked = DtbClsLockObject(job->request, &job->copyJob) == SVC_OK;
    status = SVC_OK;
  }
  if (status == SVC_OK) job->haveJob = true;
  return status;
}

// Enable value of a source device: what its class allows of all kinds.
uint32_t SourceKinds(const _tagDTBRQU* request, const SVC_GUID& device)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  // A device that cannot be read does not stop the setup; it falls back to the general mask of
  // device kinds.
  if (DtbClsGetObject(request, &device, 0, &object) != SVC_OK) return DTB_DEVICE_KINDS;
  uint32_t exact = 0;
  const uint32_t kinds = EntMapObjectToEnableType(&object, &exact);
  // An exact mapping is taken as it is, while an inexact one is cut down to the device-kind bits.
  return exact != 0 ? kinds : kinds & DTB_DEVICE_KINDS;
}

// Builds the copy job's options from two sources: the source side and the media texts come from
// what the backup run used, the destination side from the copy policy. It needs copyJob to be set,
// because that id goes into the record.
void FillCopyOptions(const CopyJob& job, uint8_t* record) SUP_REQUIRES(PrvDatabaseLock()) {
  const DTBTSK_BVR* bvr = job.bvr;
  const uint8_t* devices = job.Policy() + DTB_CPY_POLICY_DEVICES_AT;
  // Slots that are not filled below stay zero, so a short list is followed by zero ids.
  std::memset(record, 0, DTB_CPY_OPTIONS_BYTES);
  PutU32(record + AT_FLAGS, COPY_FLAGS);
  PutU32(record + AT_MEDIA_OPTIONS, GetU32(devices + DEV_MEDIA_OPTIONS));
  uint32_t media = 0;
  for (const SVC_LIST_ITEM* at = bvr->media.list.first; at != nullptr && media < MAX_IDS;
       at = at->next) {
    const auto* entry = reinterpret_cast<const DTBTSK_MEDIA*>(at);
    // Media the backup did not use are left out and take no slot. With A used, B unused and C
    // used, A goes to offset 272 and C to 288. Past 16 used media the rest are dropped.
    if ((entry->state & DTB_MEDIA_USED) == 0) continue;
    PutId(record + AT_SOURCE_MEDIA + 16 * media++, entry->head.item.tag);
  }
  uint32_t device = 0;
  for (const SVC_LIST_ITEM* at = bvr->devices.list.first; at != nullptr && device < MAX_IDS;
       at = at->next, ++device) {
    const SVC_GUID& id = reinterpret_cast<const DTBTSK_DEVICE*>(at)->head.item.tag;
    PutId(record + AT_SOURCE_DEVICES + 16 * device, id);
    // A drive's id and its kinds share one slot number: drive 3 has its id at 16 + 48 = 64 and its
    // kinds at 1184 + 12 = 1196. Unlike the media, the drives are taken without a check of their
    // use, up to 16.
    PutU32(record + AT_SOURCE_KINDS + 4 * device, SourceKinds(job.request, id));
  }
  std::memcpy(record + AT_DESTINATION_DEVICES, devices + DEV_DEVICES, 16 * MAX_IDS);
  std::memcpy(record + AT_DESTINATION_KINDS, devices + DEV_KINDS, 4 * MAX_IDS);
  std::memcpy(record + AT_MEDIA_NAME, bvr->deviceOptions.mediaName, DTB_MNT_MEDIA_NAME_BYTES);
  std::memcpy(record + AT_MEDIA_TEXT, bvr->deviceOptions.secondText, DTB_MNT_MEDIA_TEXT_BYTES);
  // The texts are copied at full field width, so the last byte is forced to zero to keep both
  // fields terminated.
  record[uint32_t{AT_MEDIA_NAME} + DTB_MNT_MEDIA_NAME_BYTES - 1] = 0;
  record[uint32_t{AT_MEDIA_TEXT} + DTB_MNT_MEDIA_TEXT_BYTES - 1] = 0;
  // The copy job itself is entered as the media folder, which is why the options are built after
  // the job exists.
  PutId(record + AT_MEDIA_FOLDER, job.copyJob);
  PutU32(record + AT_RENAME, GetU32(devices + DEV_RENAME));
  PutU32(record + AT_LAST, 1);
}

// Writes the log options, encryption, copy options and barcode filter in turn and stops at the
// first failure. ScheduleLocked then does not schedule the job, so a half-configured copy is not
// started by this run.
uint32_t ConfigureCopyJob(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* request = job->request;
  const SVC_GUID* target = &job->copyJob;
  uint8_t log[DTB_LOG_OPTIONS_BYTES] = {};
  uint32_t status =
      DtbClsGetProperty(request, &job->backupJob, DTB_PROPERTY_LOG_OPTIONS, sizeof log, 0, log);
  if (status != SVC_OK) return status;
  PutU32(log, GetU32(log) | DTB_CPY_LOG_ALL);
  char* logName = reinterpret_cast<char*>(log + DTB_CPY_LOG_NAME_AT);
  // The name is read as a C string next, so its end is forced first in case the stored field is
  // full.
  logName[DTB_CPY_LOG_NAME_BYTES - 1] = '\0';
  // The new name must be built before the field is cleared, since the field is its input. The
  // result is shorter than the field or empty, so the copy below leaves a terminating zero.
  const std::string copyLog = LclGenerateCopyJobLogName(logName);
  std::memset(logName, 0, DTB_CPY_LOG_NAME_BYTES);
  std::memcpy(logName, copyLog.data(), copyLog.size());
  status = DtbClsPutProperty(request, target, DTB_PROPERTY_LOG_OPTIONS, sizeof log, 0, log);
  if (status != SVC_OK) return status;
  status = DtbClsPutProperty(request, target, DTB_CPY_ENCRYPTION, DTB_CPY_ENCRYPTION_BYTES, 0,
                             job->Policy() + DTB_CPY_POLICY_ENCRYPTION_AT);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> options(DTB_CPY_OPTIONS_BYTES);
  FillCopyOptions(*job, options.data());
  status =
      DtbClsPutProperty(request, target, DTB_CPY_OPTIONS, DTB_CPY_OPTIONS_BYTES, 0, options.data());
  if (status != SVC_OK) return status;
  // The policy's own filter is stored when its first word has the flag; otherwise the job takes
  // over the backup job's filter, read afresh from the catalog.
  const uint8_t* own = job->Policy() + DTB_CPY_POLICY_FILTER_AT;
  if ((GetU32(own) & FILTER_OWN) != 0)
    return DtbClsPutProperty(request, target, DTB_CPY_BARCODE_FILTER, DTB_CPY_BARCODE_FILTER_BYTES,
                             0, own);
  PrvRecordBlock inherited;
  status = DtbClsGetPropertyWithAlloc(request, &job->backupJob, DTB_CPY_BARCODE_FILTER,
                                      DTB_CPY_BARCODE_FILTER_BYTES, 0,
                                      "Bkp: Backup barcode property", inherited.out());
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(request, target, DTB_CPY_BARCODE_FILTER, DTB_CPY_BARCODE_FILTER_BYTES, 0,
                           inherited.get());
}

// Puts the policy's copy-set record on the backup job, where PrvBkpCpyGetNextCopySet and its
// sibling read it to work out the next set.
uint32_t StoreCopySets(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(job->request, &job->backupJob, DTB_CPY_COPY_SETS,
                           DTB_CPY_COPY_SETS_BYTES, 0, job->Sets());
}

// Without rotation the copy job sits directly below the backup job and bears the copy set's plain
// name.
uint32_t SetupNonRotation(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  job->copyJobName = job->copySetName;
  uint32_t status = StoreCopySets(job);
  if (status != SVC_OK) return status;
  job->parent = job->backupJob;
  status = CreateAndLockCopyJob(job);
  return status == SVC_OK ? ConfigureCopyJob(job) : status;
}

// Finds the media set of this run. A manual run takes the one recorded in block A of the set
// information; a scheduled run computes it from the schedule and the task's scheduled time.
uint32_t TakeMediaSet(CopyJob* job) {
  DTBTASK* task = job->bvr->task;
  if (job->Manual()) {
    const uint8_t* block = job->setInfo.data() + INFO_BLOCK_A;
    // A zero run time means that no set is recorded. SetupRotation turns this status into success,
    // so the run ends without a copy job.
    if (GetU32(block + INFO_RUN_TIME) == 0) return SVC_NO_MORE;
    job->mediaSetIndex = GetU32(block + INFO_INDEX);
    job->firstSet = GetU32(block + INFO_FIRST_SET);
    job->secondSet = GetU32(block + INFO_SECOND_SET);
    job->mainFolder = Text(block + INFO_MAIN_NAME, DTB_CPY_NAME_BYTES);
    job->mediaSetName = Text(block + INFO_SET_NAME, DTB_CPY_NAME_BYTES);
    return SVC_OK;
  }
  char main[DTB_CPY_NAME_BYTES] = {};
  char set[DTB_CPY_NAME_BYTES] = {};
  uint32_t append = 0;
  // The scheduled time is used rather than the current one, so a backup that starts late or runs
  // past midnight still gets the set it was scheduled for.
  const uint32_t status = EntQueueGetMediaSetNames(
      job->Queue(), task->scheduledTime, &job->mediaSetIndex, &job->firstSet, &job->secondSet,
      &append, sizeof main, main, sizeof set, set);
  if (status != SVC_OK) return status;
  job->mainFolder = Text(reinterpret_cast<uint8_t*>(main), sizeof main);
  job->mediaSetName = Text(reinterpret_cast<uint8_t*>(set), sizeof set);
  return SVC_OK;
}

// Builds the chain backup job, rotation folder, main folder, media set, and puts the copy job
// below the last one. LclDetermineNextCopySet walks the same chain, so the two must change
// together.
uint32_t SetupRotation(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = TakeMediaSet(job);
  if (status == SVC_NO_MORE) return SVC_OK;
  if (status != SVC_OK) return status;
  // A media set whose entry is off gets no copy. That is success, and since haveJob stays false
  // nothing is logged or scheduled.
  if (!EntryOn(job->Sets(), job->mediaSetIndex)) return SVC_OK;
  // Media set "Monday" with copy set "Set 2" gives "Monday - Set 2". The search in
  // LclDetermineNextCopySet uses the catalog text for a set of a media set, so both forms have to
  // agree for existing jobs to be found.
  job->copyJobName = job->mediaSetName + " - " + job->copySetName;
  status = StoreCopySets(job);
  if (status != SVC_OK) return status;
  const char* names[] = {SvcGetMessagePtr(DTB_MSG_CPY_ROTATION_FOLDER), job->mainFolder.c_str(),
                         job->mediaSetName.c_str()};
  SVC_GUID parent = job->backupJob;
  for (const char* name : names) {
    SVC_GUID folder{};
    status =
        PrvRotAddRotationComponent(job->request, &parent, name != nullptr ? name : "", &folder);
    if (status != SVC_OK) return status;
    // Each folder becomes the parent of the next name, so the order of the names array is the
    // depth in the tree.
    parent = folder;
  }
  job->parent = parent;
  status = CreateAndLockCopyJob(job);
  return status == SVC_OK ? ConfigureCopyJob(job) : status;
}

uint32_t ScheduleCopyJob(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  PrvRecordBlock block;
  // The stored schedule is read and changed in place, so settings of a reused job that are not
  // touched below are kept.
  uint32_t status =
      DtbClsGetPropertyWithAlloc(job->request, &job->copyJob, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0,
                                 "Dtb: Queue Control", block.out());
  if (status != SVC_OK) return status;
  // One reading of the clock serves both the start time and the stamp.
  uint32_t now = 0;
  status = SvcGetTime(&now);
  if (status == SVC_OK) status = LclCopyStartTime(job->Policy(), now, &job->start);
  if (status != SVC_OK) return status;
  auto* queue = reinterpret_cast<_tagDTBPRP_QUEUE*>(block.get());
  status = EntQueueSetQueueType(queue, DTB_CPY_QUEUE_TYPE_ONCE);
  if (status == SVC_OK) status = EntQueueSetStartTime(queue, job->start);
  if (status != SVC_OK) return status;
  // The copy job is scheduled under the user the backup task ran as.
  queue->ownerId = job->bvr->task->userId;
  // Records when the job was scheduled, not when it will start. LclDetermineNextCopySet compares
  // these stamps to find the set used last, so a long delay on one set does not disturb the
  // rotation.
  PutU32(block.get() + QUEUE_STAMP_AT, now);
  return DtbClsPutProperty(job->request, &job->copyJob, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0,
                           block.get());
}

void LogResults(const CopyJob& job, uint32_t status) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = job.bvr->task;
  // No job and no error means that no copy was due, and the log stays silent.
  if (!job.haveJob && status == SVC_OK) return;
  const _tagDTBRQU* request = job.request;
  const uint32_t section = DTB_CPY_LOG_SECTION;
  uint32_t written = SVC_OK;
  // An error that came before the job existed is still logged, but without the path heading.
  if (job.haveJob) {
    char path[4096] = {};
    if (DtbClsGetDisplayPath(request, &job.copyJob, 0, sizeof path, path) == SVC_OK)
      written = DtbClsLogSubsectionHeading(request, task->log, section, path);
  }
  if (written == SVC_OK && status != SVC_OK)
    written = DtbClsLogStringError(request, task->log, section, status,
                                   SvcGetMessagePtr(DTB_MSG_CPY_NOT_SCHEDULED));
  if (written == SVC_OK && status == SVC_OK) {
    written = DtbClsLogStringDate(request, task->log, section, job.start,
                                  SvcGetMessagePtr(DTB_MSG_CPY_START));
    if (written == SVC_OK && !job.mediaSetName.empty())
      written =
          DtbClsLogStringString(request, task->log, section,
                                SvcGetMessagePtr(DTB_MSG_CPY_MEDIA_SET), job.mediaSetName.c_str());
  }
  // A failed log write skips the remaining lines and is traced here; it does not change the result
  // of the scheduling.
  if (written != SVC_OK) Msg(1952, "Tsk: Unable to write to log (%ld)", static_cast<long>(written));
}

// The order matters: Rotation needs the schedule and Manual the queue entry, and DecideCopySetName
// uses both besides the set information.
uint32_t ScheduleLocked(CopyJob* job) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = ReadSchedule(job->request, &job->backupJob, &job->queue);
  if (status != SVC_OK) return status;
  job->setInfo.assign(DTB_CPY_SET_INFO_BYTES, 0);
  status = DtbClsGetProperty(job->request, &job->backupJob, DTB_PROPERTY_ROTATION_STATE,
                             DTB_CPY_SET_INFO_BYTES, 0, job->setInfo.data());
  if (status != SVC_OK) return status;
  // Failure is no error here: a job without queue information counts as run by hand.
  job->queued = PrvGetQueueInfo(&job->backupJob, &job->entry) == SVC_OK;
  DecideCopySetName(job);
  // No copy set was chosen for this run, so there is nothing to make and the result is success.
  if (job->copySetName.empty()) return SVC_OK;
  status = job->Rotation() ? SetupRotation(job) : SetupNonRotation(job);
  if (status == SVC_OK && job->haveJob) status = ScheduleCopyJob(job);
  return status;
}

// The copy set's name: the media set's form when the set is named, else the plain one.
std::string CopySetName(const char* mediaSetName, uint32_t number) {
  if (mediaSetName != nullptr && mediaSetName[0] != '\0')
    return PrvExpandCatalogText(DTB_MSG_CPY_SET_OF_MEDIA_SET, mediaSetName, number);
  return PrvExpandCatalogText(DTB_MSG_CPY_SET, "", number);
}

// Cuts the text to fit and terminates it: "abcdef" into 5 bytes gives "abcd". With size 0 nothing
// is written, not even the terminator.
void PutName(const std::string& text, uint32_t size, char* name) {
  if (size == 0) return;
  const size_t length = text.size() < size ? text.size() : size - 1;
  std::memcpy(name, text.data(), length);
  name[length] = '\0';
}

}  // namespace

// The delay, in minutes, is added first; the "not before" time then moves the result later but
// never earlier. From now = 1000 with a delay of 5 the start is 1300; a limit of 2000 makes it
// 2000, and a limit of 1200 leaves 1300.
uint32_t LclCopyStartTime(const uint8_t* policy, uint32_t now, uint32_t* start) {
  uint64_t at = now;
  if (GetU32(policy + DTB_CPY_POLICY_DELAY_FLAG_AT) != 0)
    at += uint64_t{GetU32(policy + DTB_CPY_POLICY_DELAY_AT)} * 60;
  const uint32_t after = GetU32(policy + DTB_CPY_POLICY_AFTER_AT);
  if (GetU32(policy + DTB_CPY_POLICY_AFTER_FLAG_AT) != 0 && after != 0 && at < after) at = after;
  // The sum is kept in 64 bits so that a huge delay is caught here instead of wrapping to an early
  // time. On this failure the output is left untouched.
  if (at > UINT32_MAX) return SVC_BAD_ARGUMENT;
  *start = static_cast<uint32_t>(at);
  return SVC_OK;
}

// Puts the suffix before the extension: "logs\nightly.txt" becomes "logs\nightly", the suffix,
// then ".txt". An empty name stays empty.
std::string LclGenerateCopyJobLogName(const char* name) {
  const std::string whole = name != nullptr ? name : "";
  if (whole.empty()) return whole;
  const size_t slash = whole.find_last_of("\\/");
  const size_t component = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = whole.find_last_of('.');
  // A dot inside a folder name is no extension. For "a.b\log" the last dot is at 1 and the file
  // name starts at 4, so the suffix goes at the very end.
  if (dot == std::string::npos || dot < component) dot = whole.size();
  const char* suffix = SvcGetMessagePtr(DTB_MSG_CPY_LOG_SUFFIX);
  std::string out = whole.substr(0, dot) + (suffix != nullptr ? suffix : "") + whole.substr(dot);
  // The field keeps its end: a name that does not fit is dropped, never cut into another file.
  if (out.size() >= DTB_CPY_LOG_NAME_BYTES) {
    Msg(DTB_CPY_TRACE, "Cpy: Copy log name of %ld bytes does not fit, left empty",
        static_cast<long>(out.size()));
    return std::string();
  }
  return out;
}

// Picks the first copy set number without a job yet, or else the one that follows the most
// recently scheduled. The name returned is the plain form, because SetupRotation adds the media
// set's name itself.
uint32_t LclDetermineNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                 const char* baseFolder, const char* mainFolder,
                                 const char* mediaSetName, uint32_t count, std::string* name) {
  name->clear();
  SVC_GUID parent = *jobId;
  bool folders = true;
  for (const char* folder : {baseFolder, mainFolder, mediaSetName}) {
    // Absent or empty names are skipped, so without rotation the search stays directly below the
    // backup job.
    if (folder == nullptr || folder[0] == '\0' || !folders) continue;
    SVC_GUID found{};
    const uint32_t status =
        DtbClsFindObjectEx(request, &parent, folder, DTB_FIND_ANY_CLASS, 0, &found);
    // A missing folder cannot hold copy jobs. The remaining names are skipped and the loop below
    // takes set 1 without a lookup.
    if (status == SVC_NOT_FOUND) {
      folders = false;
      continue;
    }
    if (status != SVC_OK) return status;
    parent = found;
  }
  uint32_t chosen = 1;
  uint32_t newest = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    const std::string candidate = CopySetName(mediaSetName, i);
    SVC_GUID found{};
    const uint32_t status =
        folders ? DtbClsFindObjectEx(request, &parent, candidate.c_str(), CNT_JOB_COPY, 0, &found)
                : uint32_t{SVC_NOT_FOUND};
    if (status == SVC_NOT_FOUND) {
      *name = CopySetName(nullptr, i);
      return SVC_OK;
    }
    if (status != SVC_OK) return status;
    uint8_t header[DTB_QUEUE_HEADER_BYTES] = {};
    const uint32_t read =
        DtbClsGetProperty(request, &found, DTB_PROPERTY_SCHEDULE_HEADER, sizeof header, 0, header);
    if (read != SVC_OK && read != SVC_NOT_FOUND) return read;
    // A job without a schedule header counts as stamp 0, older than any that was scheduled.
    const uint32_t stamp = read == SVC_OK ? GetU32(header + QUEUE_STAMP_AT) : 0;
    // The comparison is strict, so the lowest number wins a tie. With stamps 500, 700 and 600 set
    // 2 is the newest and set 3 comes next; with 500, 600 and 700 the choice wraps to set 1. A
    // count of 0 skips the loop and also gives set 1.
    if (stamp > newest) {
      newest = stamp;
      chosen = i;
    }
  }
  // Every set exists: the one after the most recently scheduled, wrapping from the last.
  *name = CopySetName(nullptr, chosen >= count ? 1 : chosen + 1);
  return SVC_OK;
}

uint32_t PrvBkpCpyScheduleCopy(DTBTSK_BVR* bvr) {
  // Checked before anything is allocated or locked: with copy sets switched off, the call costs
  // nothing and succeeds.
  if (GetU32(bvr->copyPolicy + DTB_CPY_POLICY_SETS_AT + SETS_ON) == 0) return SVC_OK;
  DTBTASK* task = bvr->task;
  auto* job = new (std::nothrow) CopyJob();
  if (job == nullptr) return SVC_NO_MEMORY;
  job->bvr = bvr;
  job->request = &task->request;
  job->backupJob = task->jobId;
  // The database lock is held across setup, scheduling and logging, so the choice of the set and
  // the job made from it are one step to others who take that lock.
  const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t result = ScheduleLocked(job);
    LogResults(*job, result);
    // The object lock is released after success and failure alike, and after the log has been
    // written. A failed release does not replace the scheduling status.
    if (job->locked) SUP_IGNORE_STATUS(DtbClsUnlockObject(job->request, &job->copyJob));
    return result;
  });
  delete job;
  return status;
}

// Computes the name of the copy set due at the given time. Success with an empty name means that
// no copy is due, so callers must test the name as well as the status.
uint32_t PrvBkpCpyGetNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                 const _tagDTBPRP_QUEUE* queue, uint32_t time, uint32_t size,
                                 char* name) {
  // Emptied first, so that every early return below leaves a terminated, empty name.
  PutName("", size, name);
  uint8_t sets[DTB_CPY_COPY_SETS_BYTES] = {};
  uint32_t status = DtbClsGetProperty(request, jobId, DTB_CPY_COPY_SETS, sizeof sets, 0, sets);
  if (status != SVC_OK) return status;
  const uint8_t* entries = sets;
  if (GetU32(entries + SETS_ON) == 0) return SVC_OK;
  std::string next;
  if (EntQueueIsQueueRotation(queue) != 0) {
    uint32_t index = 0;
    char main[DTB_CPY_NAME_BYTES] = {};
    char set[DTB_CPY_NAME_BYTES] = {};
    status = EntQueueGetMediaSetNames(queue, time, &index, nullptr, nullptr, nullptr, sizeof main,
                                      main, sizeof set, set);
    // When the entry is off, the status returned is success and the name stays empty.
    if (status != SVC_OK || !EntryOn(entries, index)) return status;
    status = LclDetermineNextCopySet(request, jobId, SvcGetMessagePtr(DTB_MSG_CPY_ROTATION_FOLDER),
                                     main, set, EntryCount(entries, index), &next);
  } else {
    uint32_t index = 0;
    uint32_t type = 0;
    // A failed read leaves the type at 0, which is handled like a schedule that does not repeat
    // and uses entry 0.
    SUP_IGNORE_STATUS(EntQueueGetQueueType(queue, &type));
    // In a repeating schedule the event at the given time selects the entry. A time that matches
    // no event has no copy set, and that is not an error.
    if (type == DTB_CPY_QUEUE_TYPE_REPEATEDLY &&
        EntQueueGetEventByTime(queue, time, &index) != SVC_OK)
      return SVC_OK;
    if (!EntryOn(entries, index)) return SVC_OK;
    status = LclDetermineNextCopySet(request, jobId, nullptr, nullptr, nullptr,
                                     EntryCount(entries, 0), &next);
  }
  if (status == SVC_OK) PutName(next, size, name);
  return status;
}

// The counterpart of PrvBkpCpyGetNextCopySet that takes the media set from block A of the set
// information instead of computing it from a schedule.
uint32_t PrvBkpCpyGetNextCopySetFromLastSetInfo(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                                const uint8_t* setInfo, uint32_t size, char* name) {
  PutName("", size, name);
  const uint8_t* block = setInfo + INFO_BLOCK_A;
  const std::string main = Text(block + INFO_MAIN_NAME, DTB_CPY_NAME_BYTES);
  // Without a main folder name no media set is recorded, and the name stays empty.
  if (main.empty()) return SVC_OK;
  uint8_t sets[DTB_CPY_COPY_SETS_BYTES] = {};
  uint32_t status = DtbClsGetProperty(request, jobId, DTB_CPY_COPY_SETS, sizeof sets, 0, sets);
  if (status != SVC_OK) return status;
  const uint32_t index = GetU32(block + INFO_INDEX);
  if (!EntryOn(sets, index)) return SVC_OK;
  std::string next;
  // The temporary string of the set name lives until this whole statement ends, so its pointer
  // stays valid during the call. It must not be kept beyond it.
  status = LclDetermineNextCopySet(
      request, jobId, SvcGetMessagePtr(DTB_MSG_CPY_ROTATION_FOLDER), main.c_str(),
      Text(block + INFO_SET_NAME, DTB_CPY_NAME_BYTES).c_str(), EntryCount(sets, index), &next);
  if (status == SVC_OK) PutName(next, size, name);
  return status;
}

uint32_t PrvBkpCpyUpdateNextCopySet(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                    const _tagDTBPRP_QUEUE* queue) {
  // Declared outside the block below because queue may point into it for the rest of the function.
  std::vector<uint8_t> own;
  if (queue == nullptr) {
    const uint32_t status = ReadSchedule(request, jobId, &own);
    if (status != SVC_OK) return status;
    queue = reinterpret_cast<const _tagDTBPRP_QUEUE*>(own.data());
  }
  std::vector<uint8_t> policy(DTB_BVR_COPY_POLICY_BYTES);
  uint32_t status = DtbClsGetProperty(request, jobId, DTB_CPY_POLICY, DTB_BVR_COPY_POLICY_BYTES, 0,
                                      policy.data());
  // Only the copy-set record is needed: the passphrase of the copy's media goes at once.
  PrvWipe(policy.data() + DTB_CPY_POLICY_ENCRYPTION_AT, DTB_CPY_ENCRYPTION_BYTES);
  // This test comes after the wipe, so the passphrase is cleared on the failure path too.
  if (status != SVC_OK || GetU32(policy.data() + DTB_CPY_POLICY_SETS_AT + SETS_ON) == 0)
    return status;
  std::vector<uint8_t> info(DTB_CPY_SET_INFO_BYTES);
  status = DtbClsGetProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, DTB_CPY_SET_INFO_BYTES, 0,
                             info.data());
  if (status != SVC_OK) return status;
  // Points into the record itself, so the computed name is in place for the write below. The
  // computation empties it first, so a failed one stores an empty name and not last time's.
  char* next = reinterpret_cast<char*>(info.data() + INFO_NEXT_COPY_SET);
  // The time comes from block B, while manual runs and the lookup from the last set information
  // read block A.
  const uint32_t runTime = GetU32(info.data() + INFO_BLOCK_B + INFO_RUN_TIME);
  status = PrvBkpCpyGetNextCopySet(request, jobId, queue, runTime, DTB_CPY_NAME_BYTES, next);
  // The set information goes back whatever the computation gave, as it was read.
  const uint32_t written = DtbClsPutProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE,
                                             DTB_CPY_SET_INFO_BYTES, 0, info.data());
  // A failed write outranks the computation's status, since the stored name is then not the one
  // computed.
  return written != SVC_OK ? written : status;
}

namespace {

// Built at compile time and with static lifetime, so it is ready before any constructor runs and
// its address may be kept.
constexpr DTB_COPY_SET_CALLS kCopySetCalls = {PrvBkpCpyGetNextCopySet, PrvBkpCpyUpdateNextCopySet};

// Runs when the program or library is loaded, before main, so the table is registered without an
// explicit call. It must not depend on other objects that are set up at run time.
__attribute__((constructor)) void RegisterCopySetCalls() {
  PrvSetCopySetCalls(&kCopySetCalls);
}

}  // namespace
