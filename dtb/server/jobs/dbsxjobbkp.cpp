// Handlers of backup jobs: the media encryption page, the copy policy assembled from its stored
// parts, the copy-set record with its next run, and the schedule write that keeps the media
// set records in range and the media rotation and copy sets in step with the schedule.
//
// The media encryption records hold a passphrase a medium needs to be read back. A client never
// reads it (its bytes come back zero, the hint stays), and a client that writes the record with
// an empty passphrase keeps the stored one, so a page that shows the record can write it back.
// Media encryption record, 904 bytes: 0 4 type    4 4 algorithm    8 384 passphrase
//   392 512 hint. The 912-byte forms add two words at 904 and 908.
#include <algorithm>
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxcpy_int.h"
#include "dbsxjob_int.h"
#include "dbsxpage_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "dbsxsecret_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/class.h"
#include "dtb/schedule.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

enum : uint32_t {
  kMediaEncryption = 0x40010217,
  kStoredMediaEncryption = 0x20810216,
  kCopyMediaEncryption = 0x20010226,
  kCopyPolicy = 0x40010229,
  kCopyPolicyId = 0x20010224,
  kCopyDeviceOptions = 0x10225,
  kCopyLists = 0x40010227,
  kCopyListHead = 0x20010229,
  kCopyListFirst = 0x20010227,
  kCopyListSecond = 0x20010228,
  kPageAfterEncryption = 0x40010208,
  kPageAfterCopyPolicy = 0x4001021E,
  kEncryptionBytes = 904,
  kEncryptionWideBytes = 912,
  kAtEncryptionWord = 904,
  kAtEncryptionOn = 908,
  kCopyPolicyBytes = 10204,
  kCopyListsBytes = 8148,
  kCopyListBytes = 4072,
  kAtCopyRecord = 984,
  // Schedule record: eight media set records of eight words from 72; word 0 enabled, word 2
  // the set count, word 3 the current set.
  kAtMediaSets = 72,
  kMediaSets = 8,
  kMediaSetBytes = 32,
  // Copy-set record (DTB_PROPERTY_ROTATION_STATE): 4 the current copy set entry; the next run
  // at 528: 528 time, 532 set kind, 536 set index, 540 set type, 544 kind name, 800 set name;
  // 1056 the next copy set's name; 1312 a further name.
  kAtCopySetEntry = 4,
  kAtNextRun = 528,
  kNextRunBytes = 528,
  kAtNextKind = 532,
  kAtNextIndex = 536,
  kAtNextType = 540,
  kAtNextKindName = 544,
  kAtNextSetName = 800,
  kAtNextCopySet = 1056,
  kAtFurtherName = 1312,
  kCopySetNameBytes = 256,
  // Copy policy words: 0 the policy on; from 4 eight copy set entries of 16 bytes, word 0 of
  // each marking it in use.
  kCopySetEntries = 8,
  kCopySetEntryBytes = 16,
  // Device options: the record's own object and the media targets.
  kAtDeviceObject = 4,
  kAtMediaTargets = 404,
  kMediaTargets = 16,
};

struct Part {
  uint32_t propertyId;
  uint32_t at;
  uint32_t length;
};
// The copy policy in the order its parts are read, and written.
constexpr Part kPolicyReads[] = {
    {DTB_PROPERTY_COPY_POLICY_WORDS, 4, DTB_COPY_POLICY_WORDS_BYTES},
    {kCopyPolicyId, 136, 16},
    {kCopyDeviceOptions, 152, DTB_DEVICE_OPTIONS_BYTES},
    {kCopyLists, 2056, kCopyListsBytes},
    {kCopyMediaEncryption, 1144, kEncryptionWideBytes},
};
constexpr Part kPolicyWrites[] = {
    {DTB_PROPERTY_COPY_POLICY_WORDS, 4, DTB_COPY_POLICY_WORDS_BYTES},
    {kCopyPolicyId, 136, 16},
    {kCopyDeviceOptions, 152, DTB_DEVICE_OPTIONS_BYTES},
    {kCopyMediaEncryption, 1144, kEncryptionWideBytes},
    {kCopyLists, 2056, kCopyListsBytes},
};
constexpr Part kListReads[] = {
    {kCopyListSecond, 4076, kCopyListBytes},
    {kCopyListFirst, 4, kCopyListBytes},
    {kCopyListHead, 0, 4},
};
constexpr Part kListWrites[] = {
    {kCopyListSecond, 4076, kCopyListBytes},
    {kCopyListFirst, 4, kCopyListBytes},
    {kCopyListHead, 0, 4},
};
static_assert(2056 + kCopyListsBytes == kCopyPolicyBytes);

bool FromClient(uint32_t options) {
  return (options & DTB_OPTION_CLIENT) != 0;
}
const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}
const _tagDTBPRP_QUEUE* Schedule(const uint8_t* record) {
  return reinterpret_cast<const _tagDTBPRP_QUEUE*>(record);
}

uint32_t Base(DTB_PROPERTY_CALL* call) {
  return PrvCallBaseClass(CNT_JOB_BACKUP, dtb_slot::GET_PROPERTY, call);
}
uint32_t BasePut(DTB_PUT_CALL* call) {
  return PrvCallBaseClass(CNT_JOB_BACKUP, dtb_slot::PUT_PROPERTY, call);
}

// Every part is read, and written, even after one failed: the last failure is the answer.
template <size_t N, typename Io>
uint32_t EachPart(const Part (&parts)[N], Io io) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t last = SVC_OK;
  for (const Part& part : parts) {
    const uint32_t status = io(part);
    if (status != SVC_OK) last = status;
  }
  return last;
}

uint32_t GetMediaEncryption(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr) return SVC_BAD_ARGUMENT;
  if (call->length < kEncryptionWideBytes) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  std::memset(record, 0, kEncryptionWideBytes);
  uint32_t status = DtbClsGetProperty(call->request, call->objectId, kStoredMediaEncryption,
                                      kEncryptionBytes, 0, record);
  if (status != SVC_OK) return status;
  if (FromClient(call->options)) PrvHideMediaPassphrase(record);
  uint8_t options[DTB_BVR_OPTIONS_BYTES] = {};
  status = DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_BVR_OPTIONS,
                             sizeof options, 0, options);
  if (status != SVC_OK) return status;
  PutU32(record + kAtEncryptionOn, (GetU32(options) & DTB_BVR_OPTION_ENCRYPTED) != 0 ? 1 : 0);
  PutU32(record + kAtEncryptionWord, GetU32(options + 16));
  return SVC_OK;
}

uint32_t PutMediaEncryption(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr || call->data == nullptr) return SVC_BAD_ARGUMENT;
  if (call->length < kEncryptionWideBytes) return SVC_BAD_ARGUMENT;
  uint8_t options[DTB_BVR_OPTIONS_BYTES] = {};
  uint32_t status = DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_BVR_OPTIONS,
                                      sizeof options, 0, options);
  if (status != SVC_OK) return status;
  uint8_t record[kEncryptionWideBytes];
  std::memcpy(record, call->data, sizeof record);
  PutU32(options + 16, GetU32(record + kAtEncryptionWord));
  const uint32_t on = GetU32(record + kAtEncryptionOn);
  if (on == 0) PutU32(options, GetU32(options) & ~uint32_t{DTB_BVR_OPTION_ENCRYPTED});
  if (on == 1) PutU32(options, GetU32(options) | DTB_BVR_OPTION_ENCRYPTED);
  if (FromClient(call->options))
    status = PrvKeepMediaPassphrase(call->request, call->objectId, kStoredMediaEncryption, record);
  if (status == SVC_OK)
    status = DtbClsPutProperty(call->request, call->objectId, kStoredMediaEncryption,
                               kEncryptionBytes, 0, record);
  PrvWipe(record, sizeof record);
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(call->request, call->objectId, DTB_PROPERTY_BVR_OPTIONS, sizeof options,
                           0, options);
}

uint32_t GetComposite(DTB_PROPERTY_CALL* call, const Part* begin, const Part* end, uint32_t options)
    SUP_REQUIRES(PrvDatabaseLock()) {
  auto* record = static_cast<uint8_t*>(call->buffer);
  uint32_t last = SVC_OK;
  for (const Part* part = begin; part != end; ++part) {
    const uint32_t status = DtbClsGetProperty(call->request, call->objectId, part->propertyId,
                                              part->length, options, record + part->at);
    if (status != SVC_OK) last = status;
  }
  return last;
}

uint32_t GetCopyPolicy(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr) return SVC_BAD_ARGUMENT;
  if (call->length < kCopyPolicyBytes) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  PutU32(record, 1);
  const uint32_t status = GetComposite(call, std::begin(kPolicyReads), std::end(kPolicyReads), 0);
  if (FromClient(call->options)) PrvHideMediaPassphrase(record + 1144);
  return status;
}

uint32_t GetCopyLists(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < kCopyListsBytes) return SVC_BAD_ARGUMENT;
  return GetComposite(call, std::begin(kListReads), std::end(kListReads), call->options);
}

uint32_t PutCopyPolicy(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr || call->data == nullptr) return SVC_BAD_ARGUMENT;
  if (call->length < kCopyPolicyBytes) return SVC_BAD_ARGUMENT;
  const auto* record = static_cast<const uint8_t*>(call->data);
  uint8_t encryption[kEncryptionWideBytes];
  std::memcpy(encryption, record + 1144, sizeof encryption);
  uint32_t kept = SVC_OK;
  if (FromClient(call->options))
    kept = PrvKeepMediaPassphrase(call->request, call->objectId, kCopyMediaEncryption, encryption);
  uint32_t last = EachPart(kPolicyWrites, [&](const Part& part) SUP_REQUIRES(PrvDatabaseLock()) {
    const uint8_t* data = part.propertyId == kCopyMediaEncryption ? encryption : record + part.at;
    if (part.propertyId == kCopyMediaEncryption && kept != SVC_OK) return kept;
    return DtbClsPutProperty(call->request, call->objectId, part.propertyId, part.length, 0, data);
  });
  PrvWipe(encryption, sizeof encryption);
  uint8_t* schedule = nullptr;
  uint32_t status =
      DtbClsGetPropertyWithAlloc(call->request, call->objectId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0,
                                 "Dtb: Queue Control", reinterpret_cast<void**>(&schedule));
  if (status != SVC_OK) return status;
  status = DtbClsPutProperty(call->request, call->objectId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES,
                             call->options & DTB_OPTION_CLIENT, schedule);
  SUP_IGNORE_STATUS(SvcReleaseMemory(schedule));
  if (status != SVC_OK) last = status;
  return last;
}

uint32_t PutCopyLists(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < kCopyListsBytes) return SVC_BAD_ARGUMENT;
  const auto* record = static_cast<const uint8_t*>(call->data);
  return EachPart(kListWrites, [&](const Part& part) SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsPutProperty(call->request, call->objectId, part.propertyId, part.length,
                             call->options, record + part.at);
  });
}

uint32_t GetCopyDeviceOptions(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = Base(call);
  if (status != SVC_NOT_FOUND) return status;
  if (call->length < DTB_DEVICE_OPTIONS_BYTES) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  std::memset(record, 0, call->length);
  call->defaulted = 1;
  status = PrvInitializeDevMed(call->request, call->objectId, true, false, record);
  if (status == SVC_OK) PutU32(record + kAtCopyRecord, 1);
  return status;
}

// A used media set record's current set stays below its count; a count of 0 counts as 1.
void ClampMediaSets(uint8_t* schedule) {
  for (uint32_t set = 0; set < kMediaSets; ++set) {
    uint8_t* record = schedule + kAtMediaSets + set * kMediaSetBytes;
    if (GetU32(record) == 0) continue;
    uint32_t count = GetU32(record + 8);
    if (count == 0) count = 1;
    if (GetU32(record + 12) >= count - 1) PutU32(record + 12, count - 1);
  }
}

// The stored schedule's event map differs from the new one's in its first `slotCount` bytes
// (at most the whole map). A schedule that cannot be read counts as unchanged.
bool LclHasAnyEventChanged(const _tagDTBRQU* request, const SVC_GUID* jobId,
                           const _tagDTBPRP_QUEUE* schedule) SUP_REQUIRES(PrvDatabaseLock()) {
  PrvRecordBlock stored;
  if (DtbClsGetPropertyWithAlloc(request, jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0,
                                 "Dtb: Queue Control", stored.out()) != SVC_OK)
    return false;
  const uint32_t bytes =
      schedule->slotCount < DTB_QUEUE_EVENT_BYTES ? schedule->slotCount : DTB_QUEUE_EVENT_BYTES;
  return std::memcmp(Schedule(stored.get())->events, schedule->events, bytes) != 0;
}

// The job's media settings lead somewhere: their own object exists and so does one of the
// media targets.
bool LclAreDevOptsValid(const _tagDTBRQU* request, const SVC_GUID* jobId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t media[DTB_DEVICE_OPTIONS_BYTES] = {};
  if (DtbClsGetProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof media, 0, media) !=
      SVC_OK)
    return false;
  const auto exists = [request](const uint8_t* at) SUP_REQUIRES(PrvDatabaseLock()) {
    SVC_GUID id{};
    for (uint32_t i = 0; i < 4; ++i) id.data[i] = GetU32(at + 4 * i);
    _tagDTBOBJECT object{};
    return DtbClsGetObject(request, &id, 0, &object) == SVC_OK;
  };
  if (!exists(media + kAtDeviceObject)) return false;
  for (uint32_t i = 0; i < kMediaTargets; ++i)
    if (exists(media + kAtMediaTargets + 16 * i)) return true;
  return false;
}

uint32_t ClearNextCopySet(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t record[DTB_ROTATION_STATE_BYTES] = {};
  uint32_t status =
      DtbClsGetProperty(Engine(), jobId, DTB_PROPERTY_ROTATION_STATE, sizeof record, 0, record);
  if (status != SVC_OK) return status;
  std::memset(record + kAtNextCopySet, 0, kCopySetNameBytes);
  return DtbClsPutProperty(Engine(), jobId, DTB_PROPERTY_ROTATION_STATE, sizeof record, 0, record);
}

// The copy policy words written back as they are, so their write brings the copy-set record's
// next copy set in step with the schedule.
uint32_t RewriteCopyPolicyWords(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t words[DTB_COPY_POLICY_WORDS_BYTES] = {};
  const uint32_t status =
      DtbClsGetProperty(Engine(), jobId, DTB_PROPERTY_COPY_POLICY_WORDS, sizeof words, 0, words);
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(Engine(), jobId, DTB_PROPERTY_COPY_POLICY_WORDS, sizeof words, 0, words);
}

// The media follow the schedule: a rotation schedule sets the rotation up for its next run,
// any other resets the media settings to those of a job without rotation.
uint32_t SetUpMedia(const _tagDTBRQU* request, const SVC_GUID* jobId, const uint8_t* schedule)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (EntQueueIsQueueRotation(Schedule(schedule)) != 0)
    return PrvRotSetupFirstTimeRotation(request, schedule, jobId);
  return PrvRotSetupNonRotation(request, jobId);
}

// Every step after the stored header's read returns its failure at once, and the steps done
// stay done; the folder work of a schedule that was not stored is withdrawn with it.
uint32_t PutSchedule(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < DTB_QUEUE_BYTES) return BasePut(call);
  PrvRecordBlock block;
  uint32_t status = SvcAllocateMemory(DTB_QUEUE_BYTES, 0, "Dtb: Queue Control", block.out());
  if (status != SVC_OK) return status;
  uint8_t* schedule = block.get();
  std::memcpy(schedule, call->data, DTB_QUEUE_BYTES);
  ClampMediaSets(schedule);
  const _tagDTBRQU* request = call->request;
  const SVC_GUID* jobId = call->objectId;
  alignas(_tagDTBPRP_QUEUE) uint8_t header[DTB_QUEUE_HEADER_BYTES] = {};
  status =
      DtbClsGetProperty(Engine(), jobId, DTB_PROPERTY_SCHEDULE_HEADER, sizeof header, 0, header);
  // A job that never had a schedule reads as one of type 0.
  if (status == SVC_NOT_FOUND) status = SVC_OK;
  if (status != SVC_OK) return status;
  const bool eventsChanged = LclHasAnyEventChanged(request, jobId, Schedule(schedule));
  const bool fromNetwork = FromClient(call->options);
  if (fromNetwork) {
    status = PrvRotUpdateRotationFolders(request, jobId, schedule);
    if (status != SVC_OK) return status;
  }
  DTB_PUT_CALL clamped = *call;
  clamped.data = schedule;
  status = BasePut(&clamped);
  if (status != SVC_OK) {
    if (fromNetwork) PrvRotWithdrawRotationFolders(jobId);
    return status;
  }
  const bool rotation = EntQueueIsQueueRotation(Schedule(schedule)) != 0;
  const bool wasRotation = EntQueueIsQueueRotation(Schedule(header)) != 0;
  bool reset = false;
  if (rotation && fromNetwork &&
      (EntQueueHasRotationChanged(Schedule(schedule), Schedule(header)) != 0 || eventsChanged)) {
    status = PrvRotSetupFirstTimeRotation(request, schedule, jobId);
    reset = true;
  } else if (wasRotation && !rotation) {
    status = PrvRotSetupNonRotation(request, jobId);
    reset = true;
  }
  if (status != SVC_OK) return status;
  if (!LclAreDevOptsValid(request, jobId)) {
    status = SetUpMedia(request, jobId, schedule);
    if (status != SVC_OK) return status;
  }
  if (reset) {
    status = ClearNextCopySet(jobId);
    if (status != SVC_OK) return status;
  }
  status = RewriteCopyPolicyWords(jobId);
  if (status != SVC_OK) return status;
  // The next copy set follows the new schedule's next run.
  return PrvBkpCpyUpdateNextCopySet(request, jobId, Schedule(schedule));
}

// The copy-set record with the schedule's next run: its time and the media set it uses. A
// client's read while a task runs the job shows no further name.
uint32_t GetCopySetRecord(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = Base(call);
  // A read of the run's own words alone holds no next run.
  if (status != SVC_OK || call->length < DTB_ROTATION_STATE_BYTES) return status;
  auto* record = static_cast<uint8_t*>(call->buffer);
  PrvRecordBlock schedule;
  status = DtbClsGetPropertyWithAlloc(call->request, call->objectId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES,
                                      0, "Dtb: Queue Control", schedule.out());
  // A job without a schedule has no next run.
  if (status == SVC_NOT_FOUND) {
    std::memset(record + kAtNextRun, 0, kNextRunBytes);
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  uint8_t words[DTB_COPY_POLICY_WORDS_BYTES] = {};
  status = DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_COPY_POLICY_WORDS,
                             sizeof words, 0, words);
  if (status != SVC_OK) return status;
  if (GetU32(words) == 0) std::memset(record + kAtFurtherName, 0, kCopySetNameBytes);
  std::memset(record + kAtNextRun, 0, kNextRunBytes);
  if (FromClient(call->options) && PrvFindTaskEx(nullptr, 0, call->objectId, nullptr) == SVC_OK) {
    std::memset(record + kAtFurtherName, 0, kCopySetNameBytes);
    return SVC_OK;
  }
  const _tagDTBPRP_QUEUE* next = Schedule(schedule.get());
  uint32_t time = 0;
  if (EntQueueGetNextRunTime(next, &time) != SVC_OK) return SVC_OK;
  PutU32(record + kAtNextRun, time);
  uint32_t kind = 0;
  uint32_t index = 0;
  uint32_t type = 0;
  uint32_t append = 0;
  if (EntQueueGetMediaSetNames(next, time, &kind, &index, &type, &append, kCopySetNameBytes,
                               reinterpret_cast<char*>(record + kAtNextKindName), kCopySetNameBytes,
                               reinterpret_cast<char*>(record + kAtNextSetName)) == SVC_OK) {
    PutU32(record + kAtNextKind, kind);
    PutU32(record + kAtNextIndex, index);
    PutU32(record + kAtNextType, type);
  }
  return SVC_OK;
}

// New copy policy words: a next copy set is named only while the policy is on and the current
// copy set entry is in use; an empty name is taken from the run the record last holds.
uint32_t PutCopyPolicyWords(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < DTB_COPY_POLICY_WORDS_BYTES) return BasePut(call);
  const auto* words = static_cast<const uint8_t*>(call->data);
  uint8_t record[DTB_ROTATION_STATE_BYTES] = {};
  uint32_t status = DtbClsGetProperty(Engine(), call->objectId, DTB_PROPERTY_ROTATION_STATE,
                                      sizeof record, 0, record);
  if (status != SVC_OK) return status;
  const uint32_t entry = GetU32(record + kAtCopySetEntry);
  const bool inUse = entry < kCopySetEntries && GetU32(words + 4 + entry * kCopySetEntryBytes) != 0;
  char* next = reinterpret_cast<char*>(record + kAtNextCopySet);
  if (GetU32(words) == 0 || !inUse) {
    std::memset(next, 0, kCopySetNameBytes);
  } else if (next[0] == '\0') {
    // A name that cannot be worked out stays empty: the next update of the copy set names it,
    // and the words are stored all the same.
    SUP_IGNORE_STATUS(PrvBkpCpyGetNextCopySetFromLastSetInfo(Engine(), call->objectId, record,
                                                             kCopySetNameBytes, next));
  }
  status = DtbClsPutProperty(Engine(), call->objectId, DTB_PROPERTY_ROTATION_STATE, sizeof record,
                             0, record);
  if (status != SVC_OK) return status;
  return BasePut(call);
}

}  // namespace

void PrvHideMediaPassphrase(uint8_t* record) {
  PrvWipe(record + DTB_PASSPHRASE_AT, DTB_PASSPHRASE_BYTES);
}

uint32_t PrvKeepMediaPassphrase(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                uint32_t propertyId, uint8_t* record) {
  if (record[DTB_PASSPHRASE_AT] != 0) return SVC_OK;
  uint8_t stored[kEncryptionWideBytes] = {};
  const uint32_t status = DtbClsGetProperty(
      request, objectId, propertyId,
      propertyId == kStoredMediaEncryption ? kEncryptionBytes : kEncryptionWideBytes, 0, stored);
  if (status == SVC_OK)
    std::memcpy(record + DTB_PASSPHRASE_AT, stored + DTB_PASSPHRASE_AT, DTB_PASSPHRASE_BYTES);
  PrvWipe(stored, sizeof stored);
  // A record never stored has no passphrase to keep.
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

namespace {

// The secret fields of the records clients read and write (dbsxsecret_int.h) that the jobs
// own: the agents' login records (SQL Server agent 0x08101501: password at 272, 256 bytes;
// the database instance records 0x080FF501 and 0x08100501: at 256, 256 bytes; Exchange
// container 0x280C0006: at 128, 128 bytes) and the media jobs' settings (import
// 0x10214: 16 to 527; format encryption 0x20010218: the passphrase at 8, 384 bytes, the hint
// stays; catalog restore 0x20010219: 0 to 511; identify 0x2001021C: the password at 0, the
// passphrase at 128; the media passwords of format 0x10212 at 288, copy 0x10215 at 1056 and a
// job's automatic formatting 0x1021D at 276, 128 bytes each as identify's, the scrambled form
// of a 63-character password; the copies' passphrase of a virtual library's policy, at 40 of
// its view 0x40010004 and 2,152 of the whole record 0x080F0250), kept as a medium's passphrase
// is.
constexpr DTB_SECRET_FIELD kSecretFields[] = {
    {0x08101501, 272, 256}, {0x080FF501, 256, 256},                        // agent logins
    {0x08100501, 256, 256}, {0x280C0006, 128, 128},                        // agent logins
    {0x10214, 16, 64},      {0x10214, 80, 64},       {0x10214, 144, 384},  // import settings
    {0x20010218, 8, 384},                                                  // format encryption
    {0x20010219, 0, 128},   {0x20010219, 128, 384},                        // catalog restore
    {0x2001021C, 0, 128},   {0x2001021C, 128, 384},                        // identify
    {0x10212, 288, 128},    {0x10215, 1056, 128},    {0x1021D, 276, 128},  // media passwords
    {0x40010004, 40, 384},  {0x080F0250, 2152, 384},                       // library copies
};

__attribute__((constructor)) void RegisterSecretFields() {
  PrvSetSecretFields(kSecretFields, sizeof kSecretFields / sizeof kSecretFields[0]);
}

}  // namespace

uint32_t PrvGetStoredEncryption(uint32_t classId, DTB_PROPERTY_CALL* call) {
  const uint32_t status = PrvCallBaseClass(classId, dtb_slot::GET_PROPERTY, call);
  if (status == SVC_OK && FromClient(call->options) &&
      call->length >= DTB_PASSPHRASE_AT + DTB_PASSPHRASE_BYTES)
    PrvHideMediaPassphrase(static_cast<uint8_t*>(call->buffer));
  return status;
}

uint32_t PrvPutStoredEncryption(uint32_t classId, DTB_PUT_CALL* call) {
  if (!FromClient(call->options) || call->data == nullptr || call->length < kEncryptionBytes)
    return PrvCallBaseClass(classId, dtb_slot::PUT_PROPERTY, call);
  uint8_t record[kEncryptionWideBytes] = {};
  const uint32_t length = call->length < sizeof record ? call->length : sizeof record;
  std::memcpy(record, call->data, length);
  uint32_t status = PrvKeepMediaPassphrase(call->request, call->objectId, call->propertyId, record);
  if (status == SVC_OK) {
    DTB_PUT_CALL kept = *call;
    kept.data = record;
    kept.length = length;
    status = PrvCallBaseClass(classId, dtb_slot::PUT_PROPERTY, &kept);
  }
  PrvWipe(record, sizeof record);
  return status;
}

uint32_t PrvGetPages_CNT_JOB_BACKUP(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(CNT_JOB_BACKUP, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  DtbClsAddPageAfterPage(call->pages, kPageAfterEncryption, call->pageFlag, kMediaEncryption);
  DtbClsAddPageAfterPage(call->pages, kPageAfterCopyPolicy, call->pageFlag | DTB_PAGE_ENGINE,
                         kCopyPolicy);
  return SVC_OK;
}

uint32_t PrvAddObject_CNT_JOB_BACKUP(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(CNT_JOB_BACKUP, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK) return status;
  uint8_t record[kEncryptionWideBytes] = {};
  PutU32(record + kAtEncryptionWord, 1);
  return DtbClsPutProperty(call->request, call->newId, kCopyMediaEncryption, sizeof record, 0,
                           record);
}

uint32_t PrvGetProperty_CNT_JOB_BACKUP(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case kMediaEncryption:
      return GetMediaEncryption(call);
    case kCopyDeviceOptions:
      return GetCopyDeviceOptions(call);
    case kCopyPolicy:
      return GetCopyPolicy(call);
    case kCopyLists:
      return GetCopyLists(call);
    case DTB_PROPERTY_ROTATION_STATE:
      return GetCopySetRecord(call);
    case kStoredMediaEncryption:
    case kCopyMediaEncryption:
      return PrvGetStoredEncryption(CNT_JOB_BACKUP, call);
    default:
      return Base(call);
  }
}

uint32_t PrvPutProperty_CNT_JOB_BACKUP(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  switch (call->propertyId) {
    case kMediaEncryption:
      return PutMediaEncryption(call);
    case kCopyPolicy:
      return PutCopyPolicy(call);
    case kCopyLists:
      return PutCopyLists(call);
    case DTB_PROPERTY_COPY_POLICY_WORDS:
      return PutCopyPolicyWords(call);
    case kStoredMediaEncryption:
    case kCopyMediaEncryption:
      return PrvPutStoredEncryption(CNT_JOB_BACKUP, call);
    case DTB_PRP_QUEUE:
      return PutSchedule(call);
    default:
      return BasePut(call);
  }
}
