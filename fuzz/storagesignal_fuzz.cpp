// Fuzzes the device controller's signals to a running import or catalog restore: any sequence
// of 228-byte records of kinds 64, 65, 68, 69, 80 and 81, naming either library drive, the
// stand-alone drive, a storage element or any id, reaches the handlers with the task locked,
// as the task signal dispatch hands them over. Each answers with a status and changes only the
// drive it names: an imported object counts on its drive, an end marks its drive, a copy
// begins on a drive of the job or not at all, the last copy restored whole never goes back to
// an older one, and a begin that would wait for another drive's copy ends at once on a stop.
// A task of another class (a backup) gets 3 for every storage kind and keeps its runner data.
// The job log and the catalog's objects are empty here: log lines and display paths fail and
// are traced.
//
// Input: byte 0 the task (mod 3: import, catalog restore, backup), byte 1 the log options;
// then per signal 2 bytes (kind mod 6; bits 0-2 whom the record names, bit 3 a small sequence
// number, bit 4 status 0) and the record's 228 bytes (a short last one padded with zeros).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxcpy_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxstor_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "fuzz_index.h"
#include "fuzz_files.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

using fuzz_files::Require;

constexpr size_t kControlBytes = 2;
constexpr size_t kMaxSignals = 16;
constexpr uint32_t kKinds[] = {DTB_SIGNAL_TASK_FLAGS,       DTB_SIG_IMP_COMPLETED_OBJECT,
                               DTB_SIG_IMP_RSTDTB_FINISHED, DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE,
                               DTB_SIG_RSTDTB_BEGIN,        DTB_SIG_RSTDTB_END};
constexpr uint32_t kJobClasses[] = {DTB_JOB_IMPORT, DTB_JOB_RESTORE_CATALOG, CNT_JOB_BACKUP};
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kSlotClass = 0x253;
constexpr SVC_GUID kLoader{{0x1002, 0x77, 1, 1}};
constexpr size_t kDrives = 3;  // two drives of the loader, then a stand-alone one
constexpr size_t kSlots = 3;
constexpr uint32_t kSequenceRange = 8;
constexpr uint32_t kStatusWord = 14;

char g_folder[] = "/tmp/krstrsigXXXXXX";

SVC_GUID EntryId(uint32_t n) {
  return SVC_GUID{{0x1002, 0x77, 2, n + 1}};
}

// The job's running state: drive entries first, then the slots they take media from.
struct RunningJob {
  DTBTASK task{};
  DTBELJ_CTX context{};
  DTBELJ_ELEMENT entries[kDrives + kSlots]{};

  RunningJob() {
    Require(SvcAllocateResourceLockEx("Fuzz task lock", &task.mutex, &task.pMutex) == SVC_OK);
    Require(SvcAllocateSignalEvent("Fuzz task wake", &task.wakeEvent) == SVC_OK);
    context.task = &task;
    task.runnerData = &context;
  }

  void Reset(uint32_t jobClass, uint8_t logOptions) {
    task.jobClass = jobClass;
    task.flags = 0;
    task.figures = DTB_TASK_FIGURES{};
    task.currentObject = SVC_GUID{};
    std::memset(task.logOptions, 0, sizeof task.logOptions);
    task.logOptions[0] = logOptions;
    context.flags = jobClass == DTB_JOB_IMPORT ? uint32_t{DTB_ELJ_IMPORT} : 0u;
    context.lastCopy = 0;
    context.currentCopy = 0;
    context.copyDrive = nullptr;
    for (size_t i = 0; i < kDrives + kSlots; ++i) {
      DTBELJ_ELEMENT& entry = entries[i];
      entry = DTBELJ_ELEMENT{};
      entry.key = EntryId(static_cast<uint32_t>(i));
      const std::string name = (i < kDrives ? "Drive " : "Slot ") + std::to_string(i);
      std::strcpy(entry.name, name.c_str());
      const bool isDrive = i < kDrives;
      entry.classId = isDrive ? kTapeDrive : kSlotClass;
      entry.inLoader = i + 1 == kDrives ? 0 : 1;
      if (entry.inLoader != 0) entry.loader = kLoader;
      entry.address = isDrive ? static_cast<uint32_t>(i + 1) : static_cast<uint32_t>(100 + i);
      entry.target = isDrive ? 1 : 0;
      entry.streamState = isDrive ? uint32_t{DTB_ELEMENT_STREAM_STARTED} : 0u;
      entry.next = i + 1 < kDrives + kSlots ? &entries[i + 1] : nullptr;
    }
    context.elements = &entries[0];
  }

  DTBELJ_ELEMENT* DriveOf(const SVC_GUID& id) {
    for (size_t i = 0; i < kDrives; ++i)
      if (DtbSameObjectId(entries[i].key, id)) return &entries[i];
    return nullptr;
  }
};

RunningJob* g_job = nullptr;

// The handler of the kind, as the task signal dispatch reaches it for any task class.
uint32_t Dispatch(DTBTASK* task, DTBTSK_SIG* signal) {
  if (signal->code == DTB_SIGNAL_TASK_FLAGS) return PrvCatch_ICRGetTaskFlags(task, signal);
  return PrvCatch_StrSignal(task, signal);
}

struct Snapshot {
  DTBELJ_ELEMENT entries[kDrives + kSlots];
  uint32_t lastCopy;
  uint32_t currentCopy;
  DTBELJ_ELEMENT* copyDrive;
  DTB_TASK_FIGURES figures;
  SVC_GUID currentObject;
};

Snapshot Take(const RunningJob& job) {
  Snapshot s{};
  std::memcpy(s.entries, job.entries, sizeof s.entries);
  s.lastCopy = job.context.lastCopy;
  s.currentCopy = job.context.currentCopy;
  s.copyDrive = job.context.copyDrive;
  s.figures = job.task.figures;
  s.currentObject = job.task.currentObject;
  return s;
}

bool SameEntry(const DTBELJ_ELEMENT& a, const DTBELJ_ELEMENT& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every entry but `except` (may be null) is as it was.
void RequireOthersUnchanged(const RunningJob& job, const Snapshot& before,
                            const DTBELJ_ELEMENT* except) {
  for (size_t i = 0; i < kDrives + kSlots; ++i)
    if (&job.entries[i] != except) Require(SameEntry(job.entries[i], before.entries[i]));
}

void RequireCopyUnchanged(const RunningJob& job, const Snapshot& before) {
  Require(job.context.lastCopy == before.lastCopy);
  Require(job.context.currentCopy == before.currentCopy);
  Require(job.context.copyDrive == before.copyDrive);
}

void RequireCountsUnchanged(const RunningJob& job, const Snapshot& before) {
  Require(std::memcmp(&job.task.figures, &before.figures, sizeof before.figures) == 0);
  Require(DtbSameObjectId(job.task.currentObject, before.currentObject));
}

uint64_t SignalBytes(const DTBTSK_SIG& signal) {
  return uint64_t{signal.words[8]} | uint64_t{signal.words[9]} << 32;
}

void CheckStorageKind(RunningJob& job, const DTBTSK_SIG& signal, const Snapshot& before,
                      DTBELJ_ELEMENT* drive, uint32_t status) {
  switch (signal.code) {
    case DTB_SIG_IMP_COMPLETED_OBJECT: {
      RequireOthersUnchanged(job, before, drive);
      RequireCopyUnchanged(job, before);
      if (drive == nullptr) {
        Require(status == SVC_NOT_FOUND);
        RequireCountsUnchanged(job, before);
        break;
      }
      const size_t index = static_cast<size_t>(drive - job.entries);
      Require(status == SVC_OK);
      Require(drive->importedBytes == before.entries[index].importedBytes + SignalBytes(signal));
      Require(DtbSameObjectId(drive->secondId, signal.currentObjectId));
      Require(DtbSameObjectId(job.task.currentObject, signal.currentObjectId));
      Require(job.task.figures.completedCount == before.figures.completedCount + 1);
      break;
    }
    case DTB_SIG_IMP_RSTDTB_FINISHED:
      Require(status == SVC_OK);
      RequireOthersUnchanged(job, before, drive);
      RequireCopyUnchanged(job, before);
      RequireCountsUnchanged(job, before);
      if (drive != nullptr)
        Require(drive->finished == 1 && drive->finishedStatus == signal.words[kStatusWord]);
      break;
    case DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE:
      Require(status == SVC_OK);
      RequireOthersUnchanged(job, before, nullptr);
      RequireCopyUnchanged(job, before);
      RequireCountsUnchanged(job, before);
      break;
    case DTB_SIG_RSTDTB_BEGIN:
      RequireOthersUnchanged(job, before, nullptr);
      RequireCountsUnchanged(job, before);
      if (drive == nullptr) {
        // No drive of the job restores it, so no drive's end could clear it.
        Require(status == SVC_NOT_FOUND);
        RequireCopyUnchanged(job, before);
      } else if (signal.deviceStream < before.lastCopy) {
        Require(status == DTB_STR_NOTHING_FOUND);
        RequireCopyUnchanged(job, before);
      } else {
        Require(status == SVC_OK);
        Require(job.context.currentCopy == signal.deviceStream);
        Require(job.context.copyDrive == drive);
        Require(job.context.lastCopy == before.lastCopy);
      }
      break;
    case DTB_SIG_RSTDTB_END: {
      Require(status == SVC_OK);
      RequireOthersUnchanged(job, before, nullptr);
      RequireCountsUnchanged(job, before);
      const bool current = before.currentCopy != 0 && signal.deviceStream == before.currentCopy;
      if (!current) {
        RequireCopyUnchanged(job, before);
        break;
      }
      Require(job.context.currentCopy == 0 && job.context.copyDrive == nullptr);
      Require(job.context.lastCopy ==
              (signal.words[kStatusWord] == SVC_OK ? signal.deviceStream : before.lastCopy));
      break;
    }
    default:
      Require(false);
  }
}

// One signal with the task locked, as the dispatch holds it; the checks follow the handler.
void Deliver(RunningJob& job, DTBTSK_SIG* signal) {
  DTBTASK* task = &job.task;
  DTBELJ_ELEMENT* drive = job.DriveOf(signal->streamId);
  const PrvTaskGuard lock(task);
  const Snapshot before = Take(job);
  // A begin while another drive restores a copy waits for it; here the wait meets a stop that
  // came while it waited, and must end at once with it.
  const bool waits = task->jobClass != CNT_JOB_BACKUP && signal->code == DTB_SIG_RSTDTB_BEGIN &&
                     drive != nullptr && job.context.currentCopy != 0 &&
                     job.context.copyDrive != drive;
  if (waits) task->flags |= DTB_TASK_FLAG_STOP;
  const uint32_t status = Dispatch(task, signal);
  if (waits) {
    task->flags &= ~uint32_t{DTB_TASK_FLAG_STOP};
    Require(status == SVC_STOP_REQUESTED);
    RequireOthersUnchanged(job, before, nullptr);
    RequireCopyUnchanged(job, before);
  } else if (signal->code == DTB_SIGNAL_TASK_FLAGS) {
    Require(status == SVC_OK);
    RequireOthersUnchanged(job, before, nullptr);
    RequireCopyUnchanged(job, before);
  } else if (task->jobClass == CNT_JOB_BACKUP) {
    Require(status == SVC_NOT_HANDLED);
    RequireOthersUnchanged(job, before, nullptr);
    RequireCopyUnchanged(job, before);
    RequireCountsUnchanged(job, before);
  } else {
    CheckStorageKind(job, *signal, before, drive, status);
  }
  // The skip of older copies rests on this: the last copy restored whole never goes back.
  Require(job.context.lastCopy >= before.lastCopy);
  Require(job.context.currentCopy == 0 || job.context.copyDrive != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // What the handlers reach in the catalog: its locks and an (empty) object index.
  fuzz_index::StartCatalog(g_folder);
  g_job = new RunningJob();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  RunningJob& job = *g_job;
  job.Reset(kJobClasses[data[0] % 3], data[1]);
  size_t at = 2;
  for (size_t n = 0; n < kMaxSignals && at + kControlBytes <= size; ++n) {
    const uint8_t kind = data[at];
    const uint8_t names = data[at + 1];
    at += kControlBytes;
    uint8_t bytes[DTB_TSK_SIG_BYTES] = {};
    const size_t take = std::min(size - at, sizeof bytes);
    std::memcpy(bytes, data + at, take);
    at += take;
    DTBTSK_SIG signal{};
    Require(DtbClsGet_DTBTSK_SIG(bytes, sizeof bytes, &signal) == SVC_OK);
    signal.code = kKinds[kind % 6];
    const uint32_t whom = names & 0x7;
    if (whom < kDrives + 1) signal.streamId = EntryId(whom);  // kDrives: the first slot
    if ((names & 0x8) != 0) signal.deviceStream %= kSequenceRange;
    if ((names & 0x10) != 0) signal.words[kStatusWord] = SVC_OK;
    Deliver(job, &signal);
  }
  return 0;
}
