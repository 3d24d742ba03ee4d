// Media rotation of backup jobs: the set group bookkeeping after a run, the media folders of
// the sets, and the reset of a job that stops rotating.
#include <cstring>

#include "dbsxcpyset_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxjobopt_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "dbsxstore_int.h"
#include "dtb/schedule.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

// Points a rotating backup job at the media folder of the set its run belongs to, and resets the
// job when it stops rotating. Two entry points supply the stored schedule or the next run time to
// PrvRotSetupRotationEx, which looks up the run's set, has LclUpdateJobInfo make the folders and
// rewrite the job's option records, and stores the rotation state last. PrvRotAdvanceSet changes
// just the caller's schedule buffer, while PrvRotSetupNonRotation rebuilds the media settings. The
// shared state lives in properties of the job, so the functions that touch it need the database
// lock.
enum : uint32_t {
  kAtMediaSets = 72,
  kMediaSetBytes = 32,
  kAtCount = 8,
  kAtCurrent = 12,
  kStateRunBytes = 528,
  kAtCopySetName = 1056,
  kNameBytes = 256,
  kBackupJob = 0x340,
  kNoGroup = 0xFFFFFFFF,
  kRotationCustomPlain = 13,  // its plain kind takes no media from the rotation folder
  kFlagMask = 0x3,
  kFlagFromFolder = 0x2,
  kKindFlags = 0x400 | 0x800 | 0x1000,
  kAtFolder = 4,
  kAtSetName = 20,
  kAtMediaFolders = 404,
  kMediaFolders = 16,
  kAtStateGroup = 4,
  kAtStateIndex = 8,
  kAtStateKind = 12,
  kAtStateGroupName = 16,
  kAtStateSetName = 272,
};

// What the schedule says of the run at a time: its set group, set, the group's kind and names.
struct RunSet {
  uint32_t group = 0;
  uint32_t index = 0;
  uint32_t kind = 0;
  // Both names are copied on as whole 256-byte fields into the stored records, so the zero fill
  // keeps stray stack bytes behind a short name out of them.
  char groupName[kNameBytes] = {};
  char setName[kNameBytes] = {};
};

uint32_t SetOfRun(const _tagDTBPRP_QUEUE* schedule, uint32_t runTime, RunSet* run) {
  uint32_t append = 0;
  return EntQueueGetMediaSetNames(schedule, runTime, &run->group, &run->index, &run->kind, &append,
                                  kNameBytes, run->groupName, kNameBytes, run->setName);
}

// A kind without a flag of its own, such as 2, gives 0, and the job then carries none of the three
// kind flags.
uint32_t KindFlag(uint32_t kind) {
  switch (kind) {
    case 0:
      return 0x400;
    case 1:
      return 0x800;
    case 3:
      return 0x1000;
    default:
      return 0;
  }
}

// An id is stored as four 32-bit words: at offset 4 it fills bytes 4 to 19, right up to the set
// name at 20.
void PutId(uint8_t* record, uint32_t at, const SVC_GUID& id) {
  for (uint32_t i = 0; i < 4; ++i) PutU32(record + at + 4 * i, id.data[i]);
}

// The run's set folder, below the job: main folder, group folder, set folder.
uint32_t RotationFolder(const _tagDTBRQU* request, const SVC_GUID& jobId, const RunSet& run,
                        SVC_GUID* folder) SUP_REQUIRES(PrvDatabaseLock()) {
  // Each level's id is the parent of the next, so the order is fixed. The first failure skips the
  // deeper levels, and folders already made stay.
  char main[kNameBytes] = {};
  EntQueueGetMainRotationFolderName(sizeof main, main);
  SVC_GUID mainId{};
  uint32_t status = PrvRotAddRotationComponent(request, &jobId, main, &mainId);
  SVC_GUID groupId{};
  if (status == SVC_OK)
    status = PrvRotAddRotationComponent(request, &mainId, run.groupName, &groupId);
  if (status == SVC_OK) status = PrvRotAddRotationComponent(request, &groupId, run.setName, folder);
  return status;
}

// The job takes its media from the run's set folder, with the media flags of the set's kind.
uint32_t LclUpdateJobInfo(const _tagDTBRQU* request, const SVC_GUID& jobId,
                          const _tagDTBPRP_QUEUE* schedule, const RunSet& run)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // Both option records are read whole and written back whole, so the fields not touched here keep
  // their values.
  uint8_t flags[DTB_BVR_OPTIONS_BYTES] = {};
  uint32_t status =
      DtbClsGetProperty(request, &jobId, DTB_PROPERTY_BVR_OPTIONS, sizeof flags, 0, flags);
  uint8_t media[DTB_DEVICE_OPTIONS_BYTES] = {};
  if (status == SVC_OK)
    status =
        DtbClsGetProperty(request, &jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof media, 0, media);
  SVC_GUID folder{};
  // The folder comes before either write: when it cannot be had, the job's options stay as they
  // were.
  if (status == SVC_OK) status = RotationFolder(request, jobId, run, &folder);
  if (status != SVC_OK) return status;
  // The flags of the previous set go first. A word of 0x1403 with a set of kind 1 becomes 0 here
  // and 0x802 in the end; rotation type 13 with kind 0 gives 0x400, without the folder flag.
  uint32_t word = GetU32(flags) & ~uint32_t{kFlagMask} & ~uint32_t{kKindFlags};
  if (schedule->rotationType != kRotationCustomPlain || run.kind != 0) word |= kFlagFromFolder;
  PutU32(flags, word | KindFlag(run.kind));
  std::memcpy(media + kAtSetName, run.setName, kNameBytes);
  PutId(media, kAtFolder, folder);
  // The 16 slots of 16 bytes span 404 to 659. All are cleared, so the run's folder in the first
  // slot is the only one listed.
  std::memset(media + kAtMediaFolders, 0, 16 * kMediaFolders);
  PutId(media, kAtMediaFolders, folder);
  // This record is written first, so the folder flag is not stored ahead of the record that names
  // the folder.
  status = DtbClsPutProperty(request, &jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof media, 0, media);
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(request, &jobId, DTB_PROPERTY_BVR_OPTIONS, sizeof flags, 0, flags);
}

// The fields of the media settings a reset keeps: (offset, length).
struct Kept {
  uint32_t at;
  uint32_t length;
};
// Offsets as the device options record lays them out: the second text, the devices, their kinds
// and the stream distribution words.
constexpr Kept kKeptFields[] = {{0, 4}, {276, 128}, {660, 256}, {916, 64}, {980, 12}};

}  // namespace

uint32_t PrvRotSetupRotationEx(const _tagDTBRQU* request, uint32_t runTime, const uint8_t* schedule,
                               const SVC_GUID* jobId, uint32_t* group) {
  // Set ahead of every check, so an early return reports no group, with or without an error.
  // PrvRotAdvanceSet ignores this value, as it is not below 8.
  if (group != nullptr) *group = kNoGroup;
  if (request == nullptr || schedule == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT job{};
  uint32_t status = DtbClsGetObject(request, jobId, 0, &job);
  if (status != SVC_OK) return status;
  // A view of the caller's bytes, not a copy: they must hold a whole schedule record, aligned for
  // it.
  const auto* record = reinterpret_cast<const _tagDTBPRP_QUEUE*>(schedule);
  if (job.classId != kBackupJob || record->queueType != DTB_QUEUE_REPEATEDLY) return SVC_OK;
  uint8_t state[DTB_ROTATION_STATE_BYTES] = {};
  // A job without a stored state goes on with the zeroed buffer; another read error ends the setup
  // before anything is changed.
  status = DtbClsGetProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, sizeof state, 0, state);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  // Bytes 0 to 527 describe the run and end with the set name (272 + 256). They are cleared even
  // when the schedule has no media sets, so an earlier run's set does not linger; the bytes from
  // 528 on are carried over.
  std::memset(state, 0, kStateRunBytes);
  RunSet run;
  const bool sets = record->rotationType != 0;
  if (sets) {
    status = SetOfRun(record, runTime, &run);
    if (status == SVC_OK) status = LclUpdateJobInfo(request, *jobId, record, run);
    if (status != SVC_OK) return status;
    PutU32(state, runTime);
    PutU32(state + kAtStateGroup, run.group);
    PutU32(state + kAtStateIndex, run.index);
    PutU32(state + kAtStateKind, run.kind);
    std::memcpy(state + kAtStateGroupName, run.groupName, kNameBytes);
    std::memcpy(state + kAtStateSetName, run.setName, kNameBytes);
  }
  // A schedule without media sets still names the run's next copy set.
  status = PrvGetNextCopySet(request, jobId, record, runTime, kNameBytes,
                             reinterpret_cast<char*>(state + kAtCopySetName));
  if (status != SVC_OK) return status;
  // The state write still follows, so the status has to be checked before the group is used.
  if (sets && group != nullptr) *group = run.group;
  return DtbClsPutProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, sizeof state, 0, state);
}

uint32_t PrvRotSetupRotation(const _tagDTBRQU* request, uint32_t runTime, const SVC_GUID* jobId,
                             uint32_t* group) {
  if (group != nullptr) *group = kNoGroup;
  if (request == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  // The block owns the record and frees it on return, after PrvRotSetupRotationEx has finished
  // reading it.
  PrvRecordBlock schedule;
  const uint32_t status = DtbClsGetPropertyWithAlloc(request, jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES,
                                                     0, "Dtb: Queue Control", schedule.out());
  if (status != SVC_OK) return status;
  return PrvRotSetupRotationEx(request, runTime, schedule.get(), jobId, group);
}

uint32_t PrvRotSetupFirstTimeRotation(const _tagDTBRQU* request, const uint8_t* schedule,
                                      const SVC_GUID* jobId) {
  if (request == nullptr || schedule == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t next = 0;
  // The next run comes from the buffer handed in; the stored schedule is not read.
  const uint32_t status =
      EntQueueGetNextRunTime(reinterpret_cast<const _tagDTBPRP_QUEUE*>(schedule), &next);
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  return PrvRotSetupRotationEx(request, next, schedule, jobId, nullptr);
}

void PrvRotAdvanceSet(uint8_t* schedule, uint32_t group) {
  if (schedule == nullptr || group >= DTB_ROTATION_GROUPS) return;
  // Group 2 starts at 72 + 2 * 32 = 136, with its count at 144 and its current set at 148. Storing
  // the changed schedule is left to the caller.
  uint8_t* record = schedule + kAtMediaSets + group * kMediaSetBytes;
  if (GetU32(record) == 0) return;
  uint32_t count = GetU32(record + kAtCount);
  if (count == 0) count = 1;
  uint32_t next = GetU32(record + kAtCurrent) + 1;
  // With 3 sets the index goes 0, 1, 2, 0. An index already past the count, such as 5 of 3, also
  // returns to 0.
  if (next >= count) next = 0;
  PutU32(record + kAtCurrent, next);
}

uint32_t PrvRotAddRotationComponent(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                    const char* name, SVC_GUID* folderId) {
  if (request == nullptr || parentId == nullptr || name == nullptr || folderId == nullptr)
    return SVC_BAD_ARGUMENT;
  SVC_GUID found{};
  // A failed lookup, or a found object of another class, is not an error here: the add below
  // decides the result.
  if (DtbClsFindObject(request, parentId, name, 0, &found) == SVC_OK) {
    _tagDTBOBJECT object{};
    if (DtbClsGetObject(request, &found, 0, &object) == SVC_OK &&
        object.classId == DTB_CLASS_MEDIA_CONTAINER) {
      *folderId = found;
      return SVC_OK;
    }
  }
  const uint32_t status =
      DtbClsAddSimpleObject(request, parentId, 0, DTB_CLASS_JOB_MEDIA, 0, name, folderId);
  return status == SVC_ALREADY_PRESENT ? SVC_OK : status;
}

uint32_t PrvRotSetupNonRotation(const _tagDTBRQU* request, const SVC_GUID* jobId) {
  if (request == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  // Kept for two uses: the source of the fields that survive the reset, and the record to put back
  // if the reset cannot go on.
  uint8_t old[DTB_DEVICE_OPTIONS_BYTES] = {};
  uint32_t status =
      DtbClsGetProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof old, 0, old);
  if (status != SVC_OK) return status;
  // With the job's own record gone, the next read gives the settings that apply without one, and
  // the merge starts from those.
  status = DtbClsDeleteProperty(request, jobId, 0, DTB_PROPERTY_DEVICE_OPTIONS);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  uint8_t fresh[DTB_DEVICE_OPTIONS_BYTES] = {};
  status = DtbClsGetProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof fresh, 0, fresh);
  if (status != SVC_OK) {
    // Puts the deleted record back; the caller gets the error of the read, not of this write.
    SUP_IGNORE_STATUS(
        DtbClsPutProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof old, 0, old));
    return status;
  }
  // What falls between the kept ranges is what rotation wrote: the folder id and set name (4 to
  // 275) and the media folder slots (404 to 659). These take the fresh values.
  for (const Kept& field : kKeptFields) std::memcpy(fresh + field.at, old + field.at, field.length);
  status = DtbClsPutProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof fresh, 0, fresh);
  if (status != SVC_OK) return status;
  uint8_t state[DTB_ROTATION_STATE_BYTES] = {};
  status = DtbClsGetProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, sizeof state, 0, state);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  // The run's part and the copy set name are cleared separately because the bytes between them,
  // 528 to 1055, must survive.
  std::memset(state, 0, kStateRunBytes);
  std::memset(state + kAtCopySetName, 0, kNameBytes);
  return DtbClsPutProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, sizeof state, 0, state);
}
