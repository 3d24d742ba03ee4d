// The queue manager: the queued objects of scheduled jobs, the scan that starts due jobs, hold
// and release, and the write-back of a finished run into the job's schedule.
//
// Locking: every queued object's fields and the map by job id are changed under the database
// lock only; a queued object is reached by pinning its handle. The scan gives the database lock
// up only while it waits for a locked job, holding its pin. The scan counters are atomics, as
// the timer's call reads them on a work-pool thread.
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "dbsx_int.h"
#include "dbsxcpyset_int.h"
#include "dbsxctl_int.h"
#include "dbsxfind_int.h"
#include "dbsxlink_int.h"
#include "dbsxoid_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/client.h"
#include "dtb/schedule.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"

namespace {

constexpr char kQueuedObjectTag[] = "Dtb: Queued Object";
constexpr char kQueueControlTag[] = "Dtb: Queue Control";
constexpr char kCopyPolicyTag[] = "Que: Copy policy buffer";
constexpr char kTimerName[] = "Sup: Queue Timer";

enum : uint32_t {
  kWriteFromEngine = 0x80000000,
  kFirstJobClass = 0x330,
  kLastJobClass = 0x35F,
  kNoRotationSet = 0xFFFFFFFF,
};

// Schedule buffers come from the allocator or the caller, aligned for the record.
_tagDTBPRP_QUEUE* Record(uint8_t* bytes) {
  return reinterpret_cast<_tagDTBPRP_QUEUE*>(bytes);
}

struct QueuedObject {
  SVC_HANDLE self;
  uint32_t running;
  uint32_t state;
  uint32_t flags;
  SVC_GUID jobId;
  SVC_GUID linkId;
  SVC_GUID ownerId;
  uint32_t nextRunTime;
  uint32_t scheduledTime;
  uint32_t rotationSet;
  uint32_t scheduleType;
  uint32_t immediateRun;
};

using JobKey = std::array<uint32_t, 4>;
using JobMap = std::map<JobKey, SVC_HANDLE>;

struct QueueManager {
  std::atomic<SVC_HANDLE> timer;
  std::atomic<uint32_t> delayInterval;  // changed by the scan only
  std::atomic<uint32_t> scans;
  JobMap* byJob SUP_PT_GUARDED_BY(PrvDatabaseLock());  // set at start-up and shut-down
  std::atomic<DTB_QUEUE_START> start;
  std::atomic<DTB_QUEUE_DELAY> delay;
};
QueueManager g_queue;

DTB_GLOBALS& G() {
  return DtbGlobals();
}
const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}
JobKey KeyOf(const SVC_GUID& id) {
  return {id.data[0], id.data[1], id.data[2], id.data[3]};
}
uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

// The scan is due at once: the timer's service thread is woken for it.
void WakeScan() {
  const SVC_HANDLE timer = g_queue.timer.load();
  if (timer != 0) SUP_IGNORE_STATUS(SvcSetTimerLastServiceTime(timer, 0));
}
// Only a job that is due wakes the scan early; a future run waits for the scan period.
void AwakenIfDue(const QueuedObject& object) {
  if (object.nextRunTime <= Now()) WakeScan();
}

// A pinned queued object; with `wake`, pinning and unpinning a due job wake the scan.
class Pinned {
 public:
  Pinned(SVC_HANDLE handle, bool wake) : handle_(handle), wake_(wake) {
    void* object = nullptr;
    status_ = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_QUEUE, handle, &object);
    if (status_ != SVC_OK) return;
    object_ = static_cast<QueuedObject*>(object);
    if (wake_) AwakenIfDue(*object_);
  }
  ~Pinned() { Put(); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  void Put() {
    if (object_ == nullptr) return;
    if (wake_) AwakenIfDue(*object_);
    void* object = object_;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_QUEUE, handle_, &object));
    object_ = nullptr;
  }
  uint32_t status() const { return status_; }
  QueuedObject* operator->() const { return object_; }
  QueuedObject* get() const { return object_; }

 private:
  SVC_HANDLE handle_;
  bool wake_;
  uint32_t status_ = SVC_NOT_FOUND;
  QueuedObject* object_ = nullptr;
};

SVC_HANDLE FindHandle(const SVC_GUID& jobId) SUP_REQUIRES(PrvDatabaseLock()) {
  if (g_queue.byJob == nullptr) return 0;
  auto found = g_queue.byJob->find(KeyOf(jobId));
  return found == g_queue.byJob->end() ? 0 : found->second;
}

// An allocated block, freed on every path.
class Block {
 public:
  ~Block() {
    if (data_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(data_));
  }
  void** out() { return reinterpret_cast<void**>(&data_); }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

uint32_t ReadSchedule(const SVC_GUID& jobId, Block* block) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetPropertyWithAlloc(Engine(), &jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0,
                                    kQueueControlTag, block->out());
}

uint32_t DefaultStart(const _tagDTBRQU* request, const SVC_GUID* jobId, const SVC_GUID* ownerId,
                      uint32_t scheduledTime) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_VARIANT run{};
  run.type = SVC_VT_NUMBER;
  run.value.u32 = scheduledTime;
  return DtbClsRunObjectEx(request, jobId, ownerId, &run);
}
void DefaultDelay(uint32_t milliseconds) {
  SUP_IGNORE_STATUS(SvcDelay(milliseconds));
}

uint32_t AllocateQueueObject(const SVC_GUID& jobId, SVC_HANDLE* handle)
    SUP_REQUIRES(PrvDatabaseLock()) {
  char name[64];
  Txtsnprintf(name, sizeof name, "%g", &jobId);
  SVC_GUID linkId{};
  uint32_t status = DtbClsAddLink(Engine(), &jobId, &DtbWellKnownIds().tasks, DTB_CLASS_LINK_TASK,
                                  name, 0, &linkId);
  if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
  void* memory = nullptr;
  status =
      SvcAllocateHandle(HANDLE_TYPE_QUEUE, sizeof(QueuedObject), kQueuedObjectTag, handle, &memory);
  if (status != SVC_OK) return status;
  auto* object = static_cast<QueuedObject*>(memory);
  *object = QueuedObject{};
  object->self = *handle;
  object->jobId = jobId;
  object->linkId = linkId;
  object->rotationSet = kNoRotationSet;
  try {
    (*g_queue.byJob)[KeyOf(jobId)] = *handle;
  } catch (const std::bad_alloc&) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_QUEUE, *handle));
    return SVC_NO_MEMORY;
  }
  status = SvcSetHandleReady(HANDLE_TYPE_QUEUE, *handle);
  if (status != SVC_OK) {
    g_queue.byJob->erase(KeyOf(jobId));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_QUEUE, *handle));
  }
  return status;
}

uint32_t ReleaseHandle(SVC_HANDLE handle, uint32_t dispatch) {
  void* object = nullptr;
  const uint32_t status =
      DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_QUEUE, handle, dispatch, &object);
  if (status != SVC_OK) return status;
  return SvcReleaseHandle(HANDLE_TYPE_QUEUE, handle);
}

// Starts one due job, unless a task of it still runs or the start-up hold-off keeps it back.
uint32_t RunQueueItem(const _tagDTBRQU* request, QueuedObject* object)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (object->running != 0) return SVC_OK;
  if (object->scheduleType != DTB_QUEUE_NOW && g_queue.delayInterval.load() != 0 &&
      SvcIsDebugBuild() == 0 && object->immediateRun == 0)
    return SVC_OK;
  object->state = DTB_QUEUE_STATE_STARTED;
  DTB_QUEUE_START start = g_queue.start.load();
  DTB_QUEUE_DELAY delay = g_queue.delay.load();
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < DTB_QUEUE_START_ATTEMPTS; ++attempt) {
    if (G().databaseDeiniting.load() != 0) break;
    if (attempt != 0) {
      PrvDatabaseUnlocked unlocked;
      delay(DTB_QUEUE_LOCKED_RETRY_MS);
      const uint32_t locked = unlocked.Relock();
      if (locked != SVC_OK) return locked;
    }
    const SVC_GUID jobId = object->jobId;
    const SVC_GUID ownerId = object->ownerId;
    status = start(request, &jobId, &ownerId, object->scheduledTime);
    if (status != DTB_STATUS_OBJECT_LOCKED) break;
  }
  if (status != SVC_OK && G().databaseDeiniting.load() == 0) {
    object->nextRunTime = Now() + DTB_QUEUE_BACK_OFF_SECONDS;
    object->state = DTB_QUEUE_STATE_WAITING;
  }
  return status;
}

// Every waiting job that is due, or asks for an immediate run, is started; false when the
// database lock could not be had.
bool StartDueJobs(uint32_t now) {
  PrvDatabaseGuard lock;
  if (!lock.held()) return false;
  std::vector<SVC_HANDLE> handles;
  try {
    if (g_queue.byJob != nullptr) {
      handles.reserve(g_queue.byJob->size());
      for (const auto& entry : *g_queue.byJob) handles.push_back(entry.second);
    }
  } catch (const std::bad_alloc&) {
    handles.clear();
  }
  for (SVC_HANDLE handle : handles) {
    Pinned object(handle, false);
    if (object.status() != SVC_OK || object->state != DTB_QUEUE_STATE_WAITING) continue;
    if (object->immediateRun != 0) {
      const SVC_GUID jobId = object->jobId;
      object.Put();
      SUP_IGNORE_STATUS(PrvRunNextScheduledEvent(Engine(), &jobId));
    } else if (now >= object->nextRunTime) {
      SUP_IGNORE_STATUS(RunQueueItem(Engine(), object.get()));
    }
  }
  return true;
}

// The timer's call.
uint32_t LclScanQueue(uint32_t, SVC_VARIANT*) {
  if (!StartDueJobs(Now())) return SVC_OK;
  uint32_t interval = g_queue.delayInterval.load();
  if (interval != 0) g_queue.delayInterval.store(interval - 1);
  g_queue.scans.fetch_add(1);
  return SVC_OK;
}

struct LoadState {
  uint8_t* schedule;
};

uint32_t LclQueueEnumCallback(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (object->classId < kFirstJobClass || object->classId > kLastJobClass) return SVC_OK;
  auto* load = static_cast<LoadState*>(data->value.pointer);
  const SVC_GUID jobId = object->objectId;
  if (DtbClsGetProperty(request, &jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, load->schedule) !=
      SVC_OK)
    return SVC_OK;
  // A job without a schedule has nothing to queue or to store back.
  if (Record(load->schedule)->queueType == DTB_QUEUE_NONE) return SVC_OK;
  SUP_IGNORE_STATUS(PrvUpdateQueue(&jobId, 1, load->schedule));
  if (G().databaseRestored != 0 && PrvPauseQueue(&jobId) == SVC_OK)
    Record(load->schedule)->flags |= DTB_QUEUE_HELD;
  SUP_IGNORE_STATUS(DtbClsPutProperty(request, &jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES,
                                      kWriteFromEngine, load->schedule));
  return SVC_OK;
}

uint32_t LclLoadQueue() SUP_REQUIRES(PrvDatabaseLock()) {
  Block buffer;
  const uint32_t status = SvcAllocateMemory(DTB_QUEUE_BYTES, 0, kQueuedObjectTag, buffer.out());
  if (status != SVC_OK) return status;
  LoadState load{buffer.get()};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &load;
  SUP_IGNORE_STATUS(DtbClsEnumObject(Engine(), &DtbWellKnownIds().home, DTB_WALK_UNFILTERED,
                                     LclQueueEnumCallback, &data));
  return SVC_OK;
}

// Hold (set) or release (clear) the held bit of the stored header and the object's state.
uint32_t ChangeHold(const SVC_GUID& jobId, bool hold) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_HANDLE handle = FindHandle(jobId);
  if (handle == 0) return SVC_NOT_FOUND;
  Pinned object(handle, true);
  if (object.status() != SVC_OK) return SVC_NOT_FOUND;
  uint8_t header[DTB_QUEUE_HEADER_BYTES];
  uint32_t status =
      DtbClsGetProperty(Engine(), &jobId, DTB_PROPERTY_SCHEDULE_HEADER, sizeof header, 0, header);
  if (status != SVC_OK) return status;
  // The held bit is the header's first word.
  uint32_t flags = bytes::GetU32(header);
  flags = hold ? (flags | DTB_QUEUE_HELD) : (flags & ~uint32_t{DTB_QUEUE_HELD});
  bytes::PutU32(header, flags);
  status =
      DtbClsPutProperty(Engine(), &jobId, DTB_PROPERTY_SCHEDULE_HEADER, sizeof header, 0, header);
  if (status != SVC_OK) return status;
  object->flags = flags;
  object->state = hold ? DTB_QUEUE_STATE_HELD : DTB_QUEUE_STATE_WAITING;
  return SVC_OK;
}

// The finished run goes into the schedule: the slots it served are done, its start time is the
// last run, a one-time schedule ends; writing the record back recomputes the next run.
uint32_t WriteBackRun(const DTB_QUEUE_TASK& task, uint32_t rotationSet)
    SUP_REQUIRES(PrvDatabaseLock()) {
  Block schedule;
  Block policy;
  uint32_t status = ReadSchedule(task.jobId, &schedule);
  if (status != SVC_OK) return status;
  status = DtbClsGetPropertyWithAlloc(Engine(), &task.jobId, DTB_PROPERTY_COPY_POLICY_WORDS,
                                      DTB_COPY_POLICY_WORDS_BYTES, 0, kCopyPolicyTag, policy.out());
  if (status != SVC_OK) return status;
  _tagDTBPRP_QUEUE* record = Record(schedule.get());
  uint32_t slot = 0;
  if (EntQueueGetOffsetOfTime(record, task.scheduledTime, &slot) == SVC_OK) {
    for (uint32_t done = 0; done <= slot; ++done)
      SUP_IGNORE_STATUS(EntQueueSetEvent(record, done, 0));
  }
  record->lastRunTime = task.startTime;
  const uint32_t type = record->queueType;
  if (type == DTB_QUEUE_NOW || type == DTB_QUEUE_ON)
    SUP_IGNORE_STATUS(EntQueueSetQueueType(record, 0));
  // The set group the run wrote to moves on to its next set; the copy sets follow with the
  // copy-set rotation of backup jobs.
  if (rotationSet != kNoRotationSet) PrvRotAdvanceSet(schedule.get(), rotationSet);
  status = DtbClsPutProperty(Engine(), &task.jobId, DTB_PROPERTY_COPY_POLICY_WORDS,
                             DTB_COPY_POLICY_WORDS_BYTES, 0, policy.get());
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(Engine(), &task.jobId, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, kWriteFromEngine,
                           record);
}

// A completion that failed midway must not leave the job unable to start: it waits again, for
// the next run of the schedule as stored.
void RestoreAfterFailedCompletion(const SVC_GUID& jobId) SUP_REQUIRES(PrvDatabaseLock()) {
  Block stored;
  if (ReadSchedule(jobId, &stored) == SVC_OK)
    SUP_IGNORE_STATUS(PrvUpdateQueue(&jobId, 0, stored.get()));
  const SVC_HANDLE handle = FindHandle(jobId);
  if (handle == 0) return;
  Pinned object(handle, true);
  if (object.status() == SVC_OK && object->state == DTB_QUEUE_STATE_IDLE)
    object->state =
        (object->flags & DTB_QUEUE_HELD) != 0 ? DTB_QUEUE_STATE_HELD : DTB_QUEUE_STATE_WAITING;
}

}  // namespace

uint32_t PrvUpdateQueue(const SVC_GUID* jobId, uint32_t takeFlags, uint8_t* schedule) {
  if (jobId == nullptr || schedule == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT job{};
  uint32_t status = DtbClsGetObject(Engine(), jobId, 0, &job);
  if (status != SVC_OK) return status;
  if (SvcCompareGuid(&job.parentObjectId, &DtbWellKnownIds().templates) == 0) return SVC_OK;
  uint32_t next = 0;
  _tagDTBPRP_QUEUE* record = Record(schedule);
  if (EntQueueGetNextRunTime(record, &next) != SVC_OK) return PrvReleaseQueueObject(jobId);
  SVC_HANDLE handle = FindHandle(*jobId);
  if (handle == 0) {
    status = AllocateQueueObject(*jobId, &handle);
    if (status != SVC_OK) return status;
    takeFlags = 1;
  }
  Pinned object(handle, false);
  if (object.status() != SVC_OK) return object.status();
  object->ownerId = record->ownerId;
  object->nextRunTime = next;
  object->scheduleType = record->queueType;
  record->nextRunTime = next;
  if (takeFlags == 1) object->flags = record->flags;
  object->state =
      (object->flags & DTB_QUEUE_HELD) != 0 ? DTB_QUEUE_STATE_HELD : DTB_QUEUE_STATE_WAITING;
  AwakenIfDue(*object.get());
  return SVC_OK;
}

uint32_t PrvReleaseQueueObject(const SVC_GUID* jobId) {
  if (jobId == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = FindHandle(*jobId);
  if (handle == 0) return SVC_OK;
  g_queue.byJob->erase(KeyOf(*jobId));
  return ReleaseHandle(handle, 1);
}

uint32_t PrvPauseQueue(const SVC_GUID* jobId) {
  if (jobId == nullptr) return SVC_BAD_ARGUMENT;
  return ChangeHold(*jobId, true);
}

uint32_t PrvContinueQueue(const SVC_GUID* jobId) {
  if (jobId == nullptr) return SVC_BAD_ARGUMENT;
  return ChangeHold(*jobId, false);
}

uint32_t PrvRunNextScheduledEvent(const _tagDTBRQU* request, const SVC_GUID* jobId) {
  if (request == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = FindHandle(*jobId);
  if (handle == 0) return SVC_NOT_FOUND;
  Pinned object(handle, false);
  if (object.status() != SVC_OK) return SVC_NOT_FOUND;
  Block schedule;
  uint32_t status = ReadSchedule(*jobId, &schedule);
  if (status != SVC_OK) return status;
  const _tagDTBPRP_QUEUE* record = Record(schedule.get());
  const bool rotation = record->rotationType != 0;
  bool pending = true;
  if (rotation) {
    pending = false;
    const uint32_t slots = record->slotCount;
    for (uint32_t slot = 0; slot < slots && !pending; ++slot) {
      uint32_t kind = 0;
      if (EntQueueGetEvent(record, slot, &kind) != SVC_OK || kind == 0) continue;
      uint32_t time = 0;
      if (EntQueueGetTimeOfOffset(record, slot, &time) != SVC_OK) continue;
      object->scheduledTime = time;
      pending = true;
    }
  }
  if (pending) {
    object->nextRunTime = Now();
    object->state = DTB_QUEUE_STATE_WAITING;
    status = RunQueueItem(request, object.get());
    // Without rotation there are no slots to work through: one started run is the immediate
    // run, and the next scans must not start it again.
    if (!rotation && object->state == DTB_QUEUE_STATE_STARTED) object->immediateRun = 0;
  } else {
    // No slot is left pending: the job waits for its schedule again.
    object->immediateRun = 0;
  }
  return status;
}

uint32_t PrvStartQueueTask(const DTB_QUEUE_TASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = FindHandle(task->jobId);
  if (handle == 0) return SVC_OK;
  Pinned object(handle, true);
  if (object.status() != SVC_OK) return SVC_OK;
  object->running = 1;
  if (object->state != DTB_QUEUE_STATE_STARTED) return SVC_OK;
  // A run the queue started writes to the media set its time falls on.
  const _tagDTBRQU* request = task->request != nullptr ? task->request : Engine();
  return PrvRotSetupRotation(request, task->scheduledTime, &task->jobId, &object->rotationSet);
}

uint32_t PrvCompleteQueueTask(const DTB_QUEUE_TASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_GUID jobId = task->jobId;
  const SVC_HANDLE handle = FindHandle(jobId);
  if (handle == 0) {
    // A run by hand has no queued object: a backup's copy set moves on all the same, or its
    // next run would find no copy set to schedule. The run's end stands whatever that gives.
    if (task->classId == CNT_JOB_BACKUP) {
      const _tagDTBRQU* request = task->request != nullptr ? task->request : Engine();
      const uint32_t status = PrvUpdateNextCopySet(request, &jobId, nullptr);
      if (status != SVC_OK)
        Msg(DTB_CPY_TRACE, "Que: Next copy set not stored (%ld)", static_cast<long>(status));
    }
    return SVC_OK;
  }
  uint32_t rotationSet = kNoRotationSet;
  {
    Pinned object(handle, true);
    if (object.status() != SVC_OK) return SVC_OK;
    object->running = 0;
    object->scheduledTime = 0;
    if (object->state == DTB_QUEUE_STATE_STARTED) {
      rotationSet = object->rotationSet;
      object->rotationSet = kNoRotationSet;
      object->state = DTB_QUEUE_STATE_IDLE;
    }
  }
  const uint32_t status = WriteBackRun(*task, rotationSet);
  if (status != SVC_OK) RestoreAfterFailedCompletion(jobId);
  return status;
}

uint32_t PrvListQueueEntries(std::vector<DTB_QUEUE_ENTRY>* entries) {
  if (entries == nullptr) return SVC_BAD_ARGUMENT;
  entries->clear();
  if (g_queue.byJob == nullptr) return SVC_OK;
  try {
    for (const auto& [key, handle] : *g_queue.byJob) {
      Pinned object(handle, false);
      if (object.status() != SVC_OK) continue;
      entries->push_back({object->jobId, object->linkId, object->state});
    }
  } catch (const std::bad_alloc&) {
    entries->clear();
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

uint32_t PrvGetQueueInfo(const SVC_GUID* jobId, DTB_QUEUE_INFO* info) {
  if (jobId == nullptr || info == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = FindHandle(*jobId);
  if (handle == 0) return SVC_NOT_FOUND;
  Pinned object(handle, true);
  if (object.status() != SVC_OK) return SVC_NOT_FOUND;
  *info = DTB_QUEUE_INFO{object->state,       object->flags,        object->running,
                         object->nextRunTime, object->scheduleType, object->immediateRun,
                         object->ownerId};
  return SVC_OK;
}

uint32_t PrvSetQueueImmediateRun(const SVC_GUID* jobId, uint32_t immediateRun) {
  if (jobId == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = FindHandle(*jobId);
  if (handle == 0) return SVC_NOT_FOUND;
  Pinned object(handle, false);
  if (object.status() != SVC_OK) return SVC_NOT_FOUND;
  object->immediateRun = immediateRun;
  if (immediateRun != 0 && object->state == DTB_QUEUE_STATE_WAITING) WakeScan();
  return SVC_OK;
}

uint32_t PrvRunQueueScan() {
  return LclScanQueue(0, nullptr);
}

uint32_t PrvGetQueueScanCount() {
  return g_queue.scans.load();
}

void PrvSetQueueStarter(DTB_QUEUE_START start, DTB_QUEUE_DELAY delay) {
  g_queue.start.store(start != nullptr ? start : DefaultStart);
  g_queue.delay.store(delay != nullptr ? delay : DefaultDelay);
}

uint32_t PrvInitQueueManager(uint64_t) {
  if (g_queue.start.load() == nullptr) PrvSetQueueStarter(nullptr, nullptr);
  g_queue.byJob = new (std::nothrow) JobMap();
  if (g_queue.byJob == nullptr) return SVC_NO_MEMORY;
  g_queue.delayInterval.store(DTB_QUEUE_HOLD_OFF_SCANS);
  g_queue.scans.store(0);
  uint32_t status = SVC_OK;
  {
    PrvDatabaseGuard lock;
    status = lock.held() ? LclLoadQueue() : lock.status();
  }
  SVC_HANDLE timer = 0;
  if (status == SVC_OK)
    status = SvcAllocateTimerEx(LclScanQueue, kTimerName, DTB_QUEUE_SCAN_MS, 1, 0, nullptr, &timer);
  if (status != SVC_OK) {
    // The start-up undoes only the steps that succeeded.
    SUP_IGNORE_STATUS(PrvDeinitQueueManager());
    return status;
  }
  g_queue.timer.store(timer);
  return SVC_OK;
}

uint32_t PrvDeinitQueueManager() {
  // The scan goes first, so no call runs while the objects go.
  const SVC_HANDLE timer = g_queue.timer.exchange(0);
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  if (g_queue.byJob == nullptr) return SVC_OK;
  JobMap* map = g_queue.byJob;
  g_queue.byJob = nullptr;
  for (const auto& entry : *map) SUP_IGNORE_STATUS(ReleaseHandle(entry.second, 0));
  delete map;
  return SVC_OK;
}
