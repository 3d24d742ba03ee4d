// Tasks: a run of a job. The task object (handle type 0xA0001) with its own lock, login
// context, job lock, link in the task container and open job log; its thread drives the job
// through the job class's control handler. Runners, signal callbacks and the task requests
// reach it through the calls below.
//
// Lock order: a task's lock, then the database lock. Code that holds the database lock gives
// it up, takes the task lock and takes the database lock again; both are given up around every
// call to another service and every wait. Debug builds assert the order at every task lock, and
// the lock analysis flags a task lock taken where the database lock is known to be held.
// The task lock is held through PrvTaskGuard (PrvRelockableTaskGuard where it is given up and
// taken back inside the scope, PrvTaskUnlocked in code that holds it), a task pinned through
// PrvTaskPin.
//
// The job's task status hive, its runs' figures as a ring, is laid out in dtb/history.h.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxctl_int.h"
#include "dbsxstore_int.h"
#include "dtb/history.h"
#include "dtb/records.h"
#include "sup/pinned.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/threadsafety.h"

// Words of a job's object record (`otherInfo` n) that keep its last run's figures.
enum : uint32_t {
  DTB_JOB_INFO_STATE = 0,
  DTB_JOB_INFO_START = 1,
  DTB_JOB_INFO_END = 2,
  DTB_JOB_INFO_FLAGS = 3,
  DTB_JOB_INFO_SELECTED = 4,
  DTB_JOB_INFO_COMPLETED = 5,
  DTB_JOB_INFO_NOT_ATTEMPTED = 6,
  DTB_JOB_INFO_FAILED = 7,
  DTB_JOB_INFO_STREAMS = 8,
  DTB_JOB_INFO_USER = 9,  // four words
  DTB_JOB_INFO_COMPLETION = 13,
  DTB_JOB_INFO_OWNER = 16,  // the queued object's owner, four words
  DTB_JOB_INFO_PERCENT = 20,
  DTB_JOB_INFO_THROUGHPUT = 21,
};

enum : uint32_t {
  DTB_TASK_TRACE = 103,
  DTB_TASK_NAME_BYTES = 256,
  DTB_TASK_ENCRYPTION_TEXT_BYTES = 2048,
  DTB_TASK_STATUS_OPEN = 0x823,  // read-write, created when missing
  DTB_TASK_STACK_BYTES = 0x20000,
  DTB_CLASS_TASK_LINK = 0x211,
  // Task states.
  DTB_TASK_PAUSED = 1,
  DTB_TASK_RUNNING = 2,
  DTB_TASK_STOPPED = 3,
  DTB_TASK_ENDED = 4,
  // Task flags.
  DTB_TASK_FLAG_PAUSE = 0x01,
  DTB_TASK_FLAG_STOP = 0x02,
  DTB_TASK_FLAG_SUSPEND = 0x04,
  DTB_TASK_FLAG_SIZES = 0x10,
  DTB_TASK_FLAG_SELECTED_KNOWN = 0x20,
  DTB_TASK_FLAG_SELECTED_FINAL = 0x40,
  DTB_TASK_FLAGS_CREATED = 0x70,
  // Messages the task thread sends to the job's class.
  DTB_CONTROL_TASK_START = 0x90000000,
  DTB_CONTROL_TASK_END = 0x90000001,
  DTB_CONTROL_RUN_NEXT_EVENT = 0x40009,
  // System events the task manager reacts to.
  DTB_EVENT_SUSPEND = 0x40003,
  DTB_EVENT_RESUME = 0x40005,
  DTB_EVENT_STOP_TASKS = 0x10012,
  DTB_EVENT_STOP_PENDING = 0x10015,
  DTB_TASK_PAUSE_STEP_MS = 250,
  DTB_TASK_SHUTDOWN_STEP_MS = 100,
};

// The run's figures: the status entry's fields as the task keeps them.
struct DTB_TASK_FIGURES {
  uint32_t completionCode;
  uint32_t startTime;
  uint32_t endTime;
  uint32_t selectedCount;
  uint64_t selectedBytes;
  uint32_t completedCount;
  uint64_t completedBytes;
  uint32_t failedCount;
  uint64_t failedBytes;
  uint32_t notAttemptedCount;
  uint64_t notAttemptedBytes;
  uint32_t kbPerMinute;
};

// The task status record being filled: the caller's buffer and its length, which no entry
// passes.
struct DTBTSK_STATUS {
  uint8_t* record;
  uint32_t capacity;
};
struct DTBTASK;
// A job class's filler of the task status record: appends its action entries from the task,
// whose lock is held.
typedef uint32_t (*DTB_TASK_STATUS_FILLER)(DTBTASK* task, DTBTSK_STATUS* status);

// One stream a runner allotted to a host before its data stream asks for work. The fork
// points stay the runner's and are valid while the task lock is held.
struct DTBTSK_PREALLOCATED_STREAM {
  SVC_GUID node;
  SVC_GUID id;
  uint32_t word;  // the stream word it was allotted with
  bool bound;     // claimed by an allocate-stream signal
  uint32_t forkCount;
  const SVC_GUID* forkPoints;
};
// A runner's stream table: the stream at the index in the table's order; 64 past the last.
// Task lock held.
typedef uint32_t (*DTB_TASK_STREAM_AT)(DTBTASK* task, uint32_t index,
                                       DTBTSK_PREALLOCATED_STREAM* stream);

// The task object. Everything from `state` on is guarded by the task lock, except what the
// task's own thread fills before the handle is ready and reads alone after the run.
struct DTBTASK {
  SVC_HANDLE handle;
  uint32_t state;
  uint32_t jobClass;
  SVC_GUID jobId;
  SVC_GUID userId;
  SVC_HANDLE mutex;
  SVC_SEMAPHORE* pMutex;
  uint32_t scheduledTime;
  uint32_t traceClass;
  SVC_GUID runJobId;  // the job id the runners name the job by
  uint32_t lockDepth;
  uint32_t lockHolder;  // the thread that holds the task lock, 0 while none does
  SVC_HANDLE clientContext;
  SVC_HANDLE clientView;
  _tagDTBRQU request;
  char name[DTB_TASK_NAME_BYTES];
  SVC_HANDLE log;
  uint32_t logNumber;
  void* runnerData;  // null: the task takes no signals
  // Set with the runner data by a runner whose data fills the status record's action entries.
  DTB_TASK_STATUS_FILLER statusFiller;
  // Set with the runner data by a runner that allots streams before the data streams start.
  DTB_TASK_STREAM_AT streamAt;
  // Set with the runner data by a runner that keeps a host list (DTBTSK_HOST items), which the
  // data streams' host reports change.
  SVC_TAGGED_LIST* hosts;
  uint32_t taskPhase;
  uint32_t userCount SUP_GUARDED_BY(pMutex);  // the runner data's users: signals, threads
  uint8_t logOptions[DTB_LOG_OPTIONS_BYTES];
  char encryptionText[DTB_TASK_ENCRYPTION_TEXT_BYTES];
  uint32_t streams;
  SVC_GUID currentObject;
  uint32_t flags;
  uint32_t periods[3][2];  // backup, verify, restore: start and end
  DTB_TASK_FIGURES figures;
  // Signalled at every stop, continue and resume, so a pause wait ends at once.
  SVC_HANDLE wakeEvent;
  uint32_t jobLocked;
};

// A signal callback of the pause check: called with 0 when the pause begins, 1 when it ends.
typedef uint32_t (*DTB_TASK_PAUSE_CALLBACK)(uint32_t phase, void* data);

// ---- Task manager (dbsxtsk.cpp) ----
[[nodiscard]] uint32_t PrvInitTaskManager(uint64_t startArgument);
uint32_t PrvDeinitTaskManager();
// Creates the task of a job and starts its thread; 3 while the catalog stops, 1001 without a
// valid run-as user. A caller request (may be null) whose connection holds the job's lock
// hands it to the task.
[[nodiscard]] uint32_t PrvRunTask_Root(const _tagDTBRQU* caller, const SVC_GUID* userId,
                                       const SVC_GUID* jobId, uint32_t scheduledTime)
    SUP_REQUIRES(PrvDatabaseLock());
// 64 when no task runs the job.
[[nodiscard]] uint32_t PrvStopTask_Root(const SVC_GUID* jobId, uint32_t status);
[[nodiscard]] uint32_t PrvPauseTask_Root(const SVC_GUID* jobId);
// 64 when no task runs the job; the caller continues the job's queue then.
[[nodiscard]] uint32_t PrvContinueTask_Root(const SVC_GUID* jobId);
// A task pinned for a scope.
using PrvTaskPin = PrvPinned<DTBTASK, HANDLE_TYPE_TASK>;
// Unpins a task PrvFindTaskEx pinned and clears the pointer.
uint32_t PrvPutTaskEx(const void* owner, uint32_t part, DTBTASK** task);
// The first task running the job, pinned when `task` is given. 64 when none.
[[nodiscard]] uint32_t PrvFindTaskEx(const void* owner, uint32_t part, const SVC_GUID* jobId,
                                     DTBTASK** task);
[[nodiscard]] uint32_t PrvFindTask(const SVC_GUID* jobId, PrvTaskPin* task);
// The task's lock. A take that fails ends the process, so a take always holds it.
void PrvDtbTaskLock(DTBTASK* task, const char* source, uint32_t line) SUP_ACQUIRE(task->pMutex)
    SUP_EXCLUDES(PrvDatabaseLock());
void PrvDtbTaskUnlock(DTBTASK* task, const char* source, uint32_t line) SUP_RELEASE(task->pMutex);

// Tells the analysis that the calling thread holds the task's lock where it cannot follow it:
// a task reached through a runner's record or a local copy of its pointer is another expression
// to it than the one the lock was taken through. Debug builds check it.
void PrvTaskLockHeld(const DTBTASK* task) SUP_ASSERT_CAPABILITY(task->pMutex);

// The task's lock for a scope.
class SUP_SCOPED_CAPABILITY PrvTaskGuard {
 public:
  explicit PrvTaskGuard(DTBTASK* task) SUP_ACQUIRE(task->pMutex) : task_(task) {
    PrvDtbTaskLock(task, nullptr, 0);
  }
  ~PrvTaskGuard() SUP_RELEASE() {
    if (held_) PrvDtbTaskUnlock(task_, nullptr, 0);
  }
  PrvTaskGuard(const PrvTaskGuard&) = delete;
  PrvTaskGuard& operator=(const PrvTaskGuard&) = delete;

 protected:
  DTBTASK* task_;
  bool held_ = true;
};

// Also gives the lock up around a wait or a call to another service and takes it back; its
// type says that what the lock guards may have changed in between.
class SUP_SCOPED_CAPABILITY PrvRelockableTaskGuard : public PrvTaskGuard {
 public:
  explicit PrvRelockableTaskGuard(DTBTASK* task) SUP_ACQUIRE(task->pMutex) : PrvTaskGuard(task) {}
  ~PrvRelockableTaskGuard() SUP_RELEASE() {}

  // Gives the lock up; the guard's end does not give it again.
  void Unlock() SUP_RELEASE() {
    if (held_) PrvDtbTaskUnlock(task_, nullptr, 0);
    held_ = false;
  }
  void Relock() SUP_ACQUIRE() {
    if (!held_) PrvDtbTaskLock(task_, nullptr, 0);
    held_ = true;
  }
};

// Runs the call with the task's lock held. The analysis checks a lambda on its own, so a lambda
// that calls code needing the lock takes a guard of its own instead.
template <typename Call>
auto PrvWithTaskLock(DTBTASK* task, Call call) {
  PrvTaskGuard lock(task);
  return call();
}

// In code that holds the task's lock: gives it up for the scope (a wait, a call to another
// service) and takes it back at the scope's end. To the analysis this scope is the lock given
// up, so its end is written as a release of it.
class SUP_SCOPED_CAPABILITY PrvTaskUnlocked {
 public:
  explicit PrvTaskUnlocked(DTBTASK* task) SUP_RELEASE(task->pMutex) : task_(task) {
    PrvDtbTaskUnlock(task, nullptr, 0);
  }
  ~PrvTaskUnlocked() SUP_RELEASE() { PrvDtbTaskLock(task_, nullptr, 0); }
  PrvTaskUnlocked(const PrvTaskUnlocked&) = delete;
  PrvTaskUnlocked& operator=(const PrvTaskUnlocked&) = delete;

 private:
  DTBTASK* task_;
};

// Runs the call with the task's lock given up (a call to another service, a wait) and takes it
// back; the caller rereads what it needs afterwards.
template <typename Call>
auto PrvWithoutTaskLock(DTBTASK* task, Call call) SUP_REQUIRES(task->pMutex) {
  PrvTaskUnlocked unlocked(task);
  return call();
}

// A pinned task held for a signal: its lock taken and, unless status() says 66 (no runner data
// attached), counted as a user of its runner data for the scope. Nothing of the runner's is
// touched after a 66.
class SUP_SCOPED_CAPABILITY PrvTaskSignalHold {
 public:
  explicit PrvTaskSignalHold(DTBTASK* task) SUP_ACQUIRE(task->pMutex);
  ~PrvTaskSignalHold() SUP_RELEASE();
  PrvTaskSignalHold(const PrvTaskSignalHold&) = delete;
  PrvTaskSignalHold& operator=(const PrvTaskSignalHold&) = delete;

  uint32_t status() const { return status_; }

 private:
  DTBTASK* task_;
  uint32_t status_ = SVC_OK;
};

[[nodiscard]] uint32_t PrvUpdateTaskStatistics(DTBTASK* task) SUP_REQUIRES(PrvDatabaseLock());
// Appends the run's entry to the job's task status hive.
[[nodiscard]] uint32_t LclUpdateTaskStatus(DTBTASK* task) SUP_REQUIRES(PrvDatabaseLock());
// Whether the connection may name the task in a request: the task's own login, or a login
// made with the task's ticket. Task lock held or the task pinned.
[[nodiscard]] bool PrvMayConnectionUseTask(SVC_HANDLE connection, const DTBTASK* task);
// Runs `use` on the job's task with the task lock held; a caller holding the database lock
// has it given up meanwhile, as the lock order asks. 64 when no task runs the job.
template <typename Use>
uint32_t PrvWithTaskOfJob(const SVC_GUID* jobId, Use use) {
  PrvDatabaseUnlockedIfHeld unlocked;
  PrvTaskPin pin;
  const uint32_t status = PrvFindTask(jobId, &pin);
  if (status != SVC_OK) return status;
  DTBTASK* task = pin.get();
  PrvTaskGuard lock(task);
  use(task);
  return status;
}
// Runs `use` with the task lock held on the task whose job log the hive is, where the connection
// may name that task (its own login, or one made with its ticket: the data stream and the device
// controller serving its run); 1001 where the hive is no running task's log or the task is
// another's. Database lock not held.
template <typename Use>
uint32_t PrvWithLogOfTask(SVC_HANDLE connection, SVC_HANDLE hive, Use use) {
  SVC_HANDLE handle = 0;
  while (hive != 0 && SvcGetNextHandle(HANDLE_TYPE_TASK, &handle) == SVC_OK && handle != 0) {
    PrvTaskPin pin(handle);
    if (!pin.held()) continue;
    DTBTASK* task = pin.get();
    PrvTaskGuard lock(task);
    if (task->log != hive) continue;
    if (!PrvMayConnectionUseTask(connection, task)) return DTB_STATUS_NO_RIGHTS;
    return use();
  }
  return DTB_STATUS_NO_RIGHTS;
}
// The ticket a runner hands to the data stream and the device controller: the task's own
// login context's. Neither lock held.
[[nodiscard]] uint32_t PrvGetTaskTicket(DTBTASK* task, _tagDTBTKT* ticket);
// The status entry as the hive and the task status record hold it.
void PrvEncodeTaskStatus(const DTBTASK& task, uint32_t flags, uint8_t* entry);
// The entry's user id, figures and flags into the task.
void PrvDecodeTaskStatus(const uint8_t* entry, DTBTASK* task);

// ---- Runs lost with their process (dbsxtsklost.cpp) ----
// At start, before any task runs: every job log below home without its closing block gets one;
// a run without a status entry is first recorded as stopped (66) in the job's status hive and,
// unless a newer run's are there, in its words. A second start finds nothing to do. The first
// failure; each job is tried. Database lock not held.
[[nodiscard]] uint32_t PrvCloseLostRuns();

// ---- State, counters and flags (dbsxtskstate.cpp) ----
uint32_t DtbClsSetLockedTaskState(DTBTASK* task, uint32_t state) SUP_REQUIRES(task->pMutex);
uint32_t DtbClsSetTaskState(DTBTASK* task, uint32_t state);
uint32_t DtbClsGetLockedTaskState(DTBTASK* task, uint32_t* state) SUP_REQUIRES(task->pMutex);
uint32_t DtbClsGetTaskState(DTBTASK* task, uint32_t* state);
uint32_t DtbClsCheckLockedTaskComplete(DTBTASK* task) SUP_REQUIRES(task->pMutex);
uint32_t DtbClsCheckTaskComplete(DTBTASK* task);
// 66 once stopped, 0 when neither paused nor suspended; else waits in bounded steps, with the
// task lock given up, until continued (0) or stopped (66).
[[nodiscard]] uint32_t DtbClsCheckLockedTaskFlagsEx(DTBTASK* task, DTB_TASK_PAUSE_CALLBACK callback,
                                                    void* data) SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t DtbClsCheckLockedTaskFlags(DTBTASK* task) SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t DtbClsCheckTaskFlags(DTBTASK* task);
[[nodiscard]] uint32_t DtbClsCheckLockedTaskCancelled(DTBTASK* task) SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t DtbClsCheckTaskCancelled(DTBTASK* task);
uint32_t DtbClsAddLockedTaskSelected(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsAddTaskSelected(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsRemoveLockedTaskSelected(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsRemoveTaskSelected(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsAddLockedTaskCompletion(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsAddTaskCompletion(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsRemoveLockedTaskCompletion(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsRemoveTaskCompletion(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsAddLockedTaskFailure(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsAddTaskFailure(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsRemoveLockedTaskFailure(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsRemoveTaskFailure(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsAddLockedTaskNotAttempted(DTBTASK* task, uint32_t count, const uint64_t* bytes)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsAddTaskNotAttempted(DTBTASK* task, uint32_t count, const uint64_t* bytes);
uint32_t DtbClsAddLockedTaskStream(DTBTASK* task) SUP_REQUIRES(task->pMutex);
uint32_t DtbClsAddTaskStream(DTBTASK* task);
uint32_t DtbClsRemoveLockedTaskStream(DTBTASK* task) SUP_REQUIRES(task->pMutex);
uint32_t DtbClsRemoveTaskStream(DTBTASK* task);
uint32_t DtbClsGetNumberOfLockedTaskStreams(DTBTASK* task, uint32_t* count)
    SUP_REQUIRES(task->pMutex);
uint32_t DtbClsGetNumberOfTaskStreams(DTBTASK* task, uint32_t* count);
// The flags word AND the mask, or the word after the change; under the task lock, which the
// caller does not hold.
uint32_t PrvTaskCheckFlag(DTBTASK* task, const uint32_t* word, uint32_t mask);
uint32_t PrvTaskSetFlag(DTBTASK* task, uint32_t* word, uint32_t bits);
uint32_t PrvTaskClearFlag(DTBTASK* task, uint32_t* word, uint32_t bits);
// Adds to the failed pair of a status entry (the 88-byte layout above) that no task lock guards.
uint32_t DtbClsAddLockedStatusFailure(uint8_t* entry, uint32_t count, const uint64_t* bytes);
// The last-task state word of the job's object record; the status of the read.
[[nodiscard]] uint32_t DtbClsGetTaskStatus(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                           uint32_t options, uint32_t* state)
    SUP_REQUIRES(PrvDatabaseLock());

// ---- Task action entries (dbsxtskstate.cpp) ----
// Action entry, 148 bytes, from 112 + 148 x i of the task status record: 0 u32 action code;
// 4 + 24 x k cell k (k < 6): u32 variant type, u32 0, 16-byte value. Cells past the last one an
// entry lists are left as they are.
enum : uint32_t {
  DTB_TASK_ACTION_BYTES = 148,
  DTB_TASK_ACTION_LIMIT = 2048,  // the count never reaches it
  DTB_TASK_ACTIONS_AT = 108,
  DTB_TASK_ACTION_COUNTS = 0x80000000,
  DTB_TASK_ACTION_BYTE_TOTALS = 0x80000001,
  DTB_TASK_ACTION_HOST = 0x80000002,
  DTB_TASK_ACTION_DEVICE = 0x80000003,
  DTB_TASK_ACTION_MEDIA = 0x80000004,
  DTB_TASK_ACTION_STREAM = 0x80000005,
};
// The four count and byte pairs of a host or media entry: selected, completed, failed, not
// attempted.
struct DTBTSK_COUNTS {
  uint32_t count[4];
  uint64_t bytes[4];
};
// What an action entry shows of a runner's host, device, media and stream records.
struct DTBTSK_HOST_ACTION {
  SVC_GUID objectId;
  uint32_t streams;
  uint32_t state;
  uint32_t status;
  DTBTSK_COUNTS counts;
};
struct DTBTSK_DEVICE_ACTION {
  SVC_GUID objectId;
  uint32_t kbPerMinute;
  uint32_t alertStatus;  // 0 without a pending alert
  uint32_t flags;
};
struct DTBTSK_MEDIA_ACTION {
  SVC_GUID objectId;
  uint32_t flags;
  DTBTSK_COUNTS counts;
};
struct DTBTSK_STREAM_ACTION {
  SVC_GUID rootObjectId;
  SVC_GUID currentObjectId;
  uint64_t bytesDone;
  uint64_t bytesTotal;
};
// The next entry, zeroed only where it is written; 2 once the record holds 2047 entries or the
// buffer has no room for another. `length` is the part of the record in use.
[[nodiscard]] uint32_t DtbClsAllocateTaskActionEntry(DTBTSK_STATUS* status, uint8_t** entry,
                                                     uint32_t* length);
// Cell k of an entry: a number or status in the first 4 bytes, a quantity in 8, an id in 16.
void DtbClsPutTaskActionNumber(uint8_t* entry, uint32_t cell, uint32_t type, uint32_t value);
void DtbClsPutTaskActionQuantity(uint8_t* entry, uint32_t cell, uint64_t value);
void DtbClsPutTaskActionId(uint8_t* entry, uint32_t cell, const SVC_GUID& id);
// Entries with code = action | kind; a host or media entry is followed by its counts and byte
// totals. The first allocation that fails ends it with its status; entries taken stay.
[[nodiscard]] uint32_t DtbClsAddTaskHostActionEx(DTBTSK_STATUS* status,
                                                 const DTBTSK_HOST_ACTION* host, uint32_t action,
                                                 uint32_t kind, uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskDeviceActionEx(DTBTSK_STATUS* status,
                                                   const DTBTSK_DEVICE_ACTION* device,
                                                   uint32_t action, uint32_t kind,
                                                   uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskMediaActionEx(DTBTSK_STATUS* status,
                                                  const DTBTSK_MEDIA_ACTION* media, uint32_t action,
                                                  uint32_t kind, uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskStreamActionEx(DTBTSK_STATUS* status,
                                                   const DTBTSK_STREAM_ACTION* stream,
                                                   uint32_t action, uint32_t kind,
                                                   uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskHostAction(DTBTSK_STATUS* status,
                                               const DTBTSK_HOST_ACTION* host, uint32_t action,
                                               uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskDeviceAction(DTBTSK_STATUS* status,
                                                 const DTBTSK_DEVICE_ACTION* device,
                                                 uint32_t action, uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskMediaAction(DTBTSK_STATUS* status,
                                                const DTBTSK_MEDIA_ACTION* media, uint32_t action,
                                                uint32_t* length);
[[nodiscard]] uint32_t DtbClsAddTaskStreamAction(DTBTSK_STATUS* status,
                                                 const DTBTSK_STREAM_ACTION* stream,
                                                 uint32_t action, uint32_t* length);

// ---- Task class handlers (dbsxtskcls.cpp) ----
// Task status record 0x40010701 (303,216 bytes): 0 zero; 4 task state; 8 task flags; 12 job
// class; 16 open streams; 20 a status entry whose word 24 is the current time of a running
// task (0 once ended); 108 number of action entries (0 here); the entries from 112.
enum : uint32_t {
  DTB_PROPERTY_TASK_STATUS = 0x40010701,
  DTB_TASK_STATUS_RECORD_BYTES = 303216,
  DTB_TASK_STATUS_RECORD_HEAD = 112,
};
uint32_t PrvControlObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteLink_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvCopyObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvMoveObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvLockUnlockObject_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
// The percentage of the selected objects (or bytes, once sizes are known) that the task has
// done; 3 until the selection is known. Task lock held.
[[nodiscard]] uint32_t PrvGetTaskStatusPercent(const DTBTASK& task, uint32_t* percent);
// The percentage into a job's record words, once the task's selection is known.
void PrvPutTaskPercent(const DTBTASK& task, uint32_t* words);
// A job class's read of the task status record: its base class's read, then, while a task of
// the job runs with the filler's runner data, the filler on it under the task lock (the database
// lock given up meanwhile). The filler's status is the answer only when `fillerStatus` is set.
[[nodiscard]] uint32_t PrvGetJobTaskStatus(uint32_t classId, DTB_PROPERTY_CALL* call,
                                           DTB_TASK_STATUS_FILLER filler, bool fillerStatus);
// A job class's start notice: its base class takes it, then the runner runs the task of the
// first variant with the database lock given up; the runner's status is the answer.
typedef uint32_t (*DTB_TASK_RUNNER)(DTBTASK* task);
[[nodiscard]] uint32_t PrvRunJobTask(uint32_t classId, DTB_CONTROL_CALL* call,
                                     DTB_TASK_RUNNER runner) SUP_REQUIRES(PrvDatabaseLock());
// ---- Runners of the data path (dbsxbvrrun.cpp, dbsxcpyrun.cpp, dbsxelmrun.cpp) ----
// Backup, restore and verify; copy; media jobs. Called outside the database lock; the run's
// status.
[[nodiscard]] uint32_t PrvRunTask_BVR(DTBTASK* task);
[[nodiscard]] uint32_t PrvRunTask_Copy(DTBTASK* task);
[[nodiscard]] uint32_t PrvRunTask_Element(DTBTASK* task);

// ---- Task signals and task requests (dbsxtsksig.cpp) ----
uint32_t PrvRpl_DTB_TASK_SIGNAL(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);
uint32_t PrvRpl_DTB_GET_TASK_NAME_FROM_HANDLE(_tagSYSINS* instance, SVC_HANDLE connection,
                                              uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_GET_NEXT_PRE_ALLOCATED_STREAM(_tagSYSINS* instance, SVC_HANDLE connection,
                                                  uint32_t length, uint8_t* packet);
// The next stream of the task's table, in its order, that belongs to the node, whose id's word
// 3 is above the cursor's and that is not bound; 64 when none is left. Task lock held.
[[nodiscard]] uint32_t PrvNextPreallocatedStream(DTBTASK* task, const SVC_GUID& node,
                                                 const SVC_GUID& cursor,
                                                 DTBTSK_PREALLOCATED_STREAM* stream);
uint32_t PrvRpl_DTB_GET_TASK_OBJECT_FROM_HANDLE(_tagSYSINS* instance, SVC_HANDLE connection,
                                                uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_LOG_COMMAND_RESULT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet);
// The task pinned for a connection that may name it: 1001 for any other connection and for a
// handle that names no task. A signal's handling then holds it (PrvTaskSignalHold).
[[nodiscard]] uint32_t PrvPinTaskForConnection(SVC_HANDLE connection, SVC_HANDLE handle,
                                               PrvTaskPin* task);

// ---- Host reports of the data streams (dbsxbvr.cpp) ----
uint32_t PrvRpl_DTB_TASK_HOST_SET_STATE(_tagSYSINS* instance, SVC_HANDLE connection,
                                        uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_TASK_HOST_SET_FILTER_TOTALS(_tagSYSINS* instance, SVC_HANDLE connection,
                                                uint32_t length, uint8_t* packet);
uint32_t PrvRpl_DTB_TASK_HOST_SET_FILTER_DELTA(_tagSYSINS* instance, SVC_HANDLE connection,
                                               uint32_t length, uint8_t* packet);
