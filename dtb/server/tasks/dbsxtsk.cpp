// The task manager: a run control on a job becomes a task object with its own thread, login
// context, job lock, link in the task container and open job log; tasks are stopped, paused
// and continued by job id, follow the system's suspend, resume and shut-down events, and
// leave each run's figures in the job object and its task status hive.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "dbsx_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dbsxlink_int.h"
#include "dbsxlock_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

// The first four values pick out leftover temporary jobs in CollectTemporary; the class range is
// inclusive at both ends. PIN_REPORT_MS has to stay a multiple of DTB_TASK_SHUTDOWN_STEP_MS,
// because the wait loop tests for a remainder of exactly 0: 180000 / 100 is reached after 1800
// timeouts.
enum : uint32_t {
  JOB_CLASS_FIRST = 0x330,
  JOB_CLASS_LAST = 0x35F,
  CLASS_FLAG_NOT_TEMPORARY = 0x40,
  OBJECT_FLAG_TEMPORARY = 0x100,
  PRUNE_ENUM_OPTIONS = 0x88,
  PIN_REPORT_MS = 180000,
};

// Written by start-up and shut-down while no task runs; the ended event is signalled by every
// task released, so a shut-down waits on it instead of polling.
constinit SVC_HANDLE g_taskEvent = 0;
constinit SVC_HANDLE g_endedEvent = 0;

DTB_GLOBALS& G() {
  return DtbGlobals();
}

// Gives 0 when the clock cannot be read, since the value is set beforehand and the status is
// dropped.
uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

void Wake(DTBTASK* task) {
  if (task->wakeEvent != 0) SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
}

// Runs `change` on every task with its lock held; tasks that cannot be pinned are skipped.
template <typename Change>
void ForEachTask(Change change) {
  // Handle 0 starts the walk, and the loop ends on a failing status or when 0 comes back.
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_TASK, &handle) == SVC_OK && handle != 0) {
    // The pin keeps the task object in place while it is changed. It is declared before the lock
    // guard, so the lock is given up first and the mutex still exists at that moment.
    PrvTaskPin pin(handle);
    if (!pin.held()) continue;
    DTBTASK* task = pin.get();
    PrvTaskGuard lock(task);
    change(task);
  }
}

// Leaves the completion code and the state alone, unlike PrvStopTask_Root, so the run ends with
// whatever status its runner returns. The caller holds the task lock.
void SetStop(DTBTASK* task) {
  task->flags |= DTB_TASK_FLAG_STOP;
  Wake(task);
}

uint32_t TaskCount() {
  uint32_t count = 0;
  SUP_IGNORE_STATUS(SvcGetHandleCountOfType(HANDLE_TYPE_TASK, &count));
  return count;
}

// Asks every task to stop and returns once every task handle is gone. The wait is reported
// every three minutes and goes on.
void StopAndWaitForTasks(bool raisePending) {
  ForEachTask(SetStop);
  uint32_t waited = 0;
  while (TaskCount() != 0) {
    // On the system's shut-down the stop is repeated every round, which also reaches a task that
    // became pinnable after the first pass. PrvDeinitTaskManager passes false and relies on the
    // single pass above.
    if (raisePending) {
      ForEachTask(SetStop);
      SUP_IGNORE_STATUS(SvcRaiseEvent(DTB_EVENT_STOP_PENDING, nullptr));
    }
    // A signal from an ended task leads straight to a new count and adds nothing to `waited`; just
    // the 100 ms steps that time out do. The timeout also means that a missed signal delays the
    // next count by one step at most.
    if (SvcWaitForEventTimeout(g_endedEvent, DTB_TASK_SHUTDOWN_STEP_MS) == SVC_TIMEOUT) {
      waited += DTB_TASK_SHUTDOWN_STEP_MS;
      if (waited % PIN_REPORT_MS == 0)
        Msg(DTB_TASK_TRACE, "Tsk: Waiting for %lu tasks to end", TaskCount());
    }
  }
}

// Every event is answered with SVC_NOT_HANDLED, including those acted on here, so the answer does
// not tell whether a task was changed. The shut-down case does not return until the task count is
// 0.
uint32_t LclTaskEventHandler(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT*) {
  switch (eventId) {
    case DTB_EVENT_SUSPEND:
      // Suspend has a bit of its own beside the pause bit, so a later resume does not continue a
      // task that was paused by job id. Nothing is woken, as the flag only has to be found at the
      // task's next check.
      ForEachTask([](DTBTASK* task) { task->flags |= DTB_TASK_FLAG_SUSPEND; });
      break;
    case DTB_EVENT_RESUME:
      ForEachTask([](DTBTASK* task) {
        task->flags &= ~DTB_TASK_FLAG_SUSPEND;
        Wake(task);
      });
      break;
    case DTB_EVENT_STOP_TASKS:
      ForEachTask(SetStop);
      break;
    case DTB_EVENT_SHUTDOWN:
      StopAndWaitForTasks(true);
      break;
    default:
      break;
  }
  return SVC_NOT_HANDLED;
}

// ---- Temporary jobs left by an earlier run ----

uint32_t CollectTemporary(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  if (object->classId < JOB_CLASS_FIRST || object->classId > JOB_CLASS_LAST) return SVC_OK;
  if ((object->flags & OBJECT_FLAG_TEMPORARY) == 0) return SVC_OK;
  _tagDTBCLS* descriptor = EntGetClassEx(object->classId);
  // A class without a descriptor counts as one that may have temporary jobs; only a descriptor
  // carrying the flag keeps the object.
  if (descriptor != nullptr && (descriptor->flags & CLASS_FLAG_NOT_TEMPORARY) != 0) return SVC_OK;
  static_cast<std::vector<SVC_GUID>*>(data->value.pointer)->push_back(object->objectId);
  return SVC_OK;
}

void LclPruneTemporaryTasks() {
  PrvDatabaseGuard lock;
  if (!lock.held()) return;
  const _tagDTBRQU* engine = &G().globalRequest;
  // The ids are gathered first and deleted after the enumeration, so the container is not changed
  // while it is being walked. A delete that fails does not keep the others from being tried.
  std::vector<SVC_GUID> found;
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &found;
  SUP_IGNORE_STATUS(DtbClsEnumObject(engine, &DtbWellKnownIds().home, PRUNE_ENUM_OPTIONS,
                                     CollectTemporary, &data));
  for (const SVC_GUID& id : found) SUP_IGNORE_STATUS(DtbClsDeleteObject(engine, &id, 0));
}

// ---- Creation and release ----

uint32_t SendTaskMessage(DTBTASK* task, uint32_t code) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_POINTER;
  variants[0].value.pointer = task;
  return DtbClsControlObject(&G().globalRequest, &task->jobId, code, variants);
}

// Undoes what creation made, in reverse order; database lock held, the handle not ready.
void UndoCreation(DTBTASK* task, const SVC_GUID* linkId) SUP_REQUIRES(PrvDatabaseLock()) {
  // Each field is tested against 0, which works because creation zeroes the task before filling
  // it; the same function therefore serves a failure at any later step.
  if (task->log != 0) SUP_IGNORE_STATUS(DtbClsReleaseLog(&task->request, task->log));
  if (task->jobLocked != 0) SUP_IGNORE_STATUS(DtbClsUnlockObject(&task->request, &task->jobId));
  if (task->clientContext != 0)
    SUP_IGNORE_STATUS(DtbClsReleaseContext(task->clientContext, task->clientView, &task->request));
  // Null when this creation did not add the link itself, so a link that was there before stays in
  // the container.
  if (linkId != nullptr)
    SUP_IGNORE_STATUS(DtbClsDeleteObject(&G().globalRequest, linkId, DTB_OPTION_LINK_ITSELF));
  if (task->wakeEvent != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(task->wakeEvent));
  if (task->mutex != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(task->mutex, &task->pMutex));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_TASK, task->handle));
}

// The lock is taken under the task's own request, so the login context must exist by now. If the
// job is already locked, the caller's lock is moved to the task instead; without a caller the
// locked status is returned. `jobLocked` records that there is a lock to give back.
uint32_t LockJob(DTBTASK* task, const _tagDTBRQU* caller) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = DtbClsLockObject(&task->request, &task->jobId);
  if (status == DTB_STATUS_OBJECT_LOCKED && caller != nullptr)
    status = DtbClsSwapObjectLock(caller, &task->request, &task->jobId);
  if (status == SVC_OK) task->jobLocked = 1;
  return status;
}

// Database lock held. Each step only when the one before succeeded.
uint32_t LclAllocateTaskObject(const _tagDTBRQU* caller, const SVC_GUID* userId,
                               const SVC_GUID* jobId, uint32_t scheduledTime, SVC_HANDLE* out)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT job{};
  uint32_t status = DtbClsGetObject(&G().globalRequest, jobId, 0, &job);
  if (status != SVC_OK) return status;
  Msg(DTB_TASK_TRACE, "Tsk: Creating task %s", job.name);
  SVC_HANDLE handle = 0;
  DTBTASK* task = nullptr;
  status = SvcAllocateHandle(HANDLE_TYPE_TASK, sizeof(DTBTASK), "Dtb: Task Control", &handle,
                             reinterpret_cast<void**>(&task));
  if (status != SVC_OK) return status;
  // Zeroing matters beyond tidiness: UndoCreation reads 0 as "not made", and a null `runnerData`
  // makes PrvTaskSignalHold turn signals down until a runner attaches its data.
  std::memset(task, 0, sizeof *task);
  task->handle = handle;
  task->state = DTB_TASK_RUNNING;
  task->jobClass = job.classId;
  task->jobId = *jobId;
  task->runJobId = *jobId;
  task->userId = *userId;
  // 0x70 is the sum of the sizes, selection-known and selection-final bits (0x10 + 0x20 + 0x40);
  // pause, stop and suspend start clear.
  task->flags = DTB_TASK_FLAGS_CREATED;
  std::memcpy(task->name, job.name, sizeof task->name);
  task->name[sizeof task->name - 1] = '\0';
  task->figures.startTime = Now();
  // A scheduled time of 0 means the run was not given one, and the start time stands in for it.
  task->scheduledTime = scheduledTime != 0 ? scheduledTime : task->figures.startTime;

  // From here on the status chains the steps: after the first failure the rest are skipped and
  // control falls through to UndoCreation.
  status = SvcAllocateResourceLockEx("Dtb: Task Mutex", &task->mutex, &task->pMutex);
  if (status == SVC_OK) status = SvcAllocateSignalEvent("Dtb: Task Wake", &task->wakeEvent);
  if (status == SVC_OK) {
    Msg(DTB_TASK_TRACE, "Tsk: Allocating %s task context", task->name);
    status = DtbClsAllocateContext(userId, &task->clientContext, &task->clientView, &task->request);
  }
  if (status == SVC_OK) status = LockJob(task, caller);
  SVC_GUID linkId{};
  bool linkMade = false;
  if (status == SVC_OK) {
    char linkName[64] = {};
    Txtsnprintf(linkName, sizeof linkName, "%g", jobId);
    status = DtbClsAddLink(&G().globalRequest, jobId, &DtbWellKnownIds().tasks, DTB_CLASS_TASK_LINK,
                           linkName, 0, &linkId);
    linkMade = status == SVC_OK;
    // The link can already exist from an earlier run, as LclReleaseTaskObject does not delete it.
    // That counts as success, but `linkMade` stays false so that a later failure does not remove
    // it.
    if (status == SVC_ALREADY_PRESENT) status = SVC_OK;
  }
  if (status == SVC_OK) {
    status = DtbClsGetProperty(&task->request, jobId, DTB_PROPERTY_LOG_OPTIONS,
                               sizeof task->logOptions, 0, task->logOptions);
    // A job without stored log options keeps the zeroed ones.
    if (status == SVC_NOT_FOUND) status = SVC_OK;
  }
  if (status == SVC_OK)
    status = DtbClsAllocateLogEx(&task->request, jobId, task->figures.startTime, &task->logNumber,
                                 &task->log);
  // Comes last, so that a task is offered by its handle only once its login, job lock and log are
  // in place. Moving it up would let others work on a half-made task, and UndoCreation frees the
  // handle on the footing that it is not ready.
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_TASK, handle);
  if (status != SVC_OK) {
    UndoCreation(task, linkMade ? &linkId : nullptr);
    return status;
  }
  *out = handle;
  return SVC_OK;
}

// Ends the task: the job log is closed, the job unlocked, the login context released, and the
// handle freed once no one else holds it. Database lock not held.
uint32_t LclReleaseTaskObject(SVC_HANDLE handle) {
  {
    // This inner scope ends before the handle is made not ready: the function's own pin and task
    // lock must be gone by then, or it would be waiting for itself.
    PrvTaskPin pin(handle);
    if (!pin.held()) return pin.status();
    DTBTASK* task = pin.get();
    PrvTaskGuard taskLock(task);
    // Signals still counted as users of the runner data at this point mean a PrvTaskSignalHold has
    // outlived the run, which breaks the rule that the runner data's users are gone before the
    // task is.
    if (task->userCount != 0) SUP_IGNORE_STATUS(SvcEnterDebugger());
    PrvTSKCloseLog(task);
    Msg(DTB_TASK_TRACE, "Tsk: Deleting task %s", task->name);
    // Taken inside the task lock, in keeping with the lock order, and given up before it when the
    // scope ends.
    PrvDatabaseGuard lock;
    if (lock.held()) {
      if (task->log != 0) SUP_IGNORE_STATUS(DtbClsReleaseLog(&task->request, task->log));
      // Set to 0 while the task can still be pinned by others, so PrvWithLogOfTask no longer
      // matches the released log hive to this task.
      task->log = 0;
      if (task->jobLocked != 0) SUP_IGNORE_STATUS(DtbClsUnlockObject(&task->request, &task->jobId));
      task->jobLocked = 0;
      Msg(DTB_TASK_TRACE, "Tsk: Releasing %s task context", task->name);
      SUP_IGNORE_STATUS(
          DtbClsReleaseContext(task->clientContext, task->clientView, &task->request));
      task->clientContext = 0;
      task->clientView = 0;
    }
  }
  void* object = nullptr;
  uint32_t status = DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_TASK, handle, 0, &object);
  if (status != SVC_OK) return status;
  auto* task = static_cast<DTBTASK*>(object);
  // The event and the mutex outlive the step above, since a holder of a pin may use both until the
  // handle is taken out of use.
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(task->wakeEvent));
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(task->mutex, &task->pMutex));
  status = SvcReleaseHandle(HANDLE_TYPE_TASK, handle);
  // Signalled after the handle is freed, because the waiter counts handles when it wakes; an
  // earlier signal could make it count this task once more.
  SUP_IGNORE_STATUS(SvcSignalEvent(g_endedEvent));
  return status;
}

// The job's class runs the task; its figures and status entry are then kept under the task
// lock, which the database lock is given up for, as the lock order asks.
void RunTask(DTBTASK* task) {
  PrvRelockableDatabaseGuard lock;
  if (!lock.held()) return;
  Msg(DTB_TASK_TRACE, "Tsk: Running task %s process", task->name);
  SUP_IGNORE_STATUS(PrvTSKLogEventStart(task));
  // The database lock is held when the message is sent; PrvRunJobTask gives it up while the runner
  // works. The answer arrives when the run is over.
  const uint32_t result = SendTaskMessage(task, DTB_CONTROL_TASK_START);
  // Given up so that the task lock can be taken first and the database lock again below it.
  // PrvDtbTaskLock asserts this order in debug builds.
  lock.Unlock();
  {
    PrvTaskGuard taskLock(task);
    SUP_IGNORE_STATUS(lock.Relock());
    // The first non-zero status stays: a stop given while the runner ran wins.
    if (task->figures.completionCode == 0) task->figures.completionCode = result;
    task->figures.endTime = Now();
    // Replaces DTB_TASK_STOPPED as well; that a run was stopped remains visible in its stop flag
    // and completion code.
    task->state = DTB_TASK_ENDED;
    const uint32_t written = LclUpdateTaskStatus(task);
    if (written != SVC_OK) {
      Msg(DTB_TASK_TRACE, "Tsk: Task status of %s not written (%lu)", task->name, written);
      // A run whose status entry is lost does not end as a success: the job's words, the
      // log's closing block and the end event show the failure.
      if (task->figures.completionCode == 0) task->figures.completionCode = written;
    }
    // Follows the status entry on purpose, because a failed write of that entry may have changed
    // the completion code that is now copied into the job.
    SUP_IGNORE_STATUS(PrvUpdateTaskStatistics(task));
    lock.Unlock();
  }
  SUP_IGNORE_STATUS(lock.Relock());
  // Sent with the task lock given up and after the job's words are written, so the class's handler
  // for the end finds the final figures there.
  SUP_IGNORE_STATUS(SendTaskMessage(task, DTB_CONTROL_TASK_END));
}

// Entry of the task's thread. It gets the handle, not the pointer, and pins the task for the run.
// The pin's scope closes before LclReleaseTaskObject, which frees the handle only after other
// holders have let go.
uint32_t LclRunTaskProcess(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = arguments[0].value.handle;
  {
    PrvTaskPin task(handle);
    if (!task.held()) return SVC_OK;
    RunTask(task.get());
    Msg(DTB_TASK_TRACE, "Tsk: Task process %s has completed with status %lu", task->name,
        task->figures.completionCode);
  }
  SUP_IGNORE_STATUS(LclReleaseTaskObject(handle));
  return SVC_OK;
}

// Writes the id in its wire form into four consecutive words, so the caller needs room for 16
// bytes from `words` on.
void PutId(uint32_t* words, const SVC_GUID& id) {
  SVC_GUID wire{};
  SUP_IGNORE_STATUS(EntPutObjectId(&id, &wire));
  std::memcpy(words, wire.data, sizeof wire.data);
}

}  // namespace

// ---- Start-up and shut-down ----

uint32_t PrvInitTaskManager(uint64_t) {
  // The ended event is made first, because PrvDeinitTaskManager, which also cleans up a failed
  // start, uses its presence to decide whether to wait for tasks.
  uint32_t status = SvcAllocateSignalEvent("Dtb: Task Ended", &g_endedEvent);
  if (status == SVC_OK)
    status = PrvAllocateEngineEventHandler(LclTaskEventHandler, "Dtb: Task manager event handler",
                                           &g_taskEvent);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvDeinitTaskManager());
    return status;
  }
  // Both clean-ups need a time when no task runs: what they look for, temporary jobs and logs
  // without a closing block, could otherwise belong to a live run.
  LclPruneTemporaryTasks();
  // A log left open stays open; the catalog serves on.
  SUP_IGNORE_STATUS(PrvCloseLostRuns());
  return SVC_OK;
}

uint32_t PrvDeinitTaskManager() {
  // The tasks go first, as they signal the ended event when released; the handler and the event
  // are given back after the wait.
  if (g_endedEvent != 0) StopAndWaitForTasks(false);
  SUP_IGNORE_STATUS(PrvReleaseEngineEventHandler(&g_taskEvent));
  if (g_endedEvent != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_endedEvent));
  g_endedEvent = 0;
  return SVC_OK;
}

// ---- Run, stop, pause, continue ----

uint32_t PrvRunTask_Root(const _tagDTBRQU* caller, const SVC_GUID* userId, const SVC_GUID* jobId,
                         uint32_t scheduledTime) {
  if (G().databaseDeiniting.load() != 0) return SVC_NOT_HANDLED;
  if (userId == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  // A run as nobody would log the task in as the catalog root.
  if (EntCheckObjectId(userId) != SVC_OK) return DTB_STATUS_NO_RIGHTS;
  SVC_HANDLE handle = 0;
  uint32_t status = LclAllocateTaskObject(caller, userId, jobId, scheduledTime, &handle);
  if (status != SVC_OK) return status;
  SVC_VARIANT argument{};
  argument.type = SVC_VT_HANDLE;
  argument.value.handle = handle;
  status =
      SvcAllocateThread(LclRunTaskProcess, "Dtb: Task Process", DTB_TASK_STACK_BYTES, 1, &argument);
  if (status != SVC_OK) {
    // LclReleaseTaskObject takes the task lock and then the database lock, so the caller's
    // database lock is given up for this scope. The thread's status is still what is returned.
    PrvDatabaseUnlocked unlocked;
    SUP_IGNORE_STATUS(LclReleaseTaskObject(handle));
  }
  return status;
}

// The first non-zero status is kept: after a stop with 66, a second stop with another status or
// the runner's own result does not replace it. Pause and suspend are cleared together with setting
// the stop, and the wake ends a pause wait at once.
uint32_t PrvStopTask_Root(const SVC_GUID* jobId, uint32_t status) {
  return PrvWithTaskOfJob(jobId, [status](DTBTASK* task) {
    if (task->figures.completionCode == 0) task->figures.completionCode = status;
    task->flags =
        (task->flags | DTB_TASK_FLAG_STOP) & ~(DTB_TASK_FLAG_PAUSE | DTB_TASK_FLAG_SUSPEND);
    task->state = DTB_TASK_STOPPED;
    Wake(task);
  });
}

uint32_t PrvPauseTask_Root(const SVC_GUID* jobId) {
  return PrvWithTaskOfJob(jobId, [](DTBTASK* task) {
    // A stop is final, so a later pause leaves the task as it is, yet the call still answers
    // SVC_OK because the task was found. PrvContinueTask_Root does the same.
    if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return;
    task->flags |= DTB_TASK_FLAG_PAUSE;
    task->state = DTB_TASK_PAUSED;
  });
}

uint32_t PrvContinueTask_Root(const SVC_GUID* jobId) {
  return PrvWithTaskOfJob(jobId, [](DTBTASK* task) {
    if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return;
    // Clears the pause bit alone. A task that is also suspended by the system keeps that bit, and
    // the woken wait finds it still set.
    task->flags &= ~DTB_TASK_FLAG_PAUSE;
    task->state = DTB_TASK_RUNNING;
    Wake(task);
  });
}

// ---- Finding and holding tasks ----

uint32_t PrvPutTaskEx(const void*, uint32_t, DTBTASK** task) {
  if (task == nullptr || *task == nullptr) return SVC_BAD_ARGUMENT;
  // The handle is read before the put, since the object may be freed once the pin is gone. The
  // pointer is cleared whatever status the put gives.
  const SVC_HANDLE handle = (*task)->handle;
  const uint32_t status =
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_TASK, handle, reinterpret_cast<void**>(task));
  *task = nullptr;
  return status;
}

uint32_t PrvFindTask(const SVC_GUID* jobId, PrvTaskPin* task) {
  if (jobId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_TASK, &handle) == SVC_OK && handle != 0) {
    // The pin is taken before the job id is compared, so the object cannot go away under the
    // comparison. A match moves the pin to the caller; other tasks are unpinned at the end of
    // their round.
    PrvTaskPin found(handle);
    if (!found.held() || !SameId(found->jobId, *jobId)) continue;
    *task = std::move(found);
    return SVC_OK;
  }
  return SVC_NOT_FOUND;
}

uint32_t PrvFindTaskEx(const void*, uint32_t, const SVC_GUID* jobId, DTBTASK** task) {
  PrvTaskPin found;
  const uint32_t status = PrvFindTask(jobId, &found);
  // release() leaves the pin standing for the caller, who gives it back through PrvPutTaskEx. With
  // a null `task` the call just tells whether a task exists, and the pin ends here.
  if (status == SVC_OK && task != nullptr) *task = found.release();
  return status;
}

// The lock is taken whatever the outcome, and the destructor gives it up in both cases. The user
// count covers the time within the scope when the lock is given up around a wait or a service
// call.
PrvTaskSignalHold::PrvTaskSignalHold(DTBTASK* task) : task_(task) {
  PrvDtbTaskLock(task, nullptr, 0);
  if (task->runnerData == nullptr) {
    status_ = SVC_STOP_REQUESTED;
  } else {
    ++task->userCount;
  }
}

PrvTaskSignalHold::~PrvTaskSignalHold() {
  // `status_` tells whether the constructor counted this user, so a hold that was turned down does
  // not lower the count of another. A count already at 0 is left there, as lowering it would wrap
  // the unsigned value to 4294967295.
  if (status_ == SVC_OK) {
    if (task_->userCount == 0) {
      SUP_IGNORE_STATUS(SvcEnterDebugger());
    } else {
      --task_->userCount;
    }
  }
  PrvDtbTaskUnlock(task_, nullptr, 0);
}

void PrvDtbTaskLock(DTBTASK* task, const char* source, uint32_t line) {
  assert(!PrvHoldsDatabaseLock() &&
         "a task lock is taken before the database lock");
  if (SvcLockResourceEx(task->mutex, task->pMutex) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Tsk: Task lock of %s failed", task->name);
    std::abort();
  }
  // Depth and holder are written after the lock is taken, so the lock itself guards them.
  ++task->lockDepth;
  task->lockHolder = SvcGetCurrentThreadIdEx();
  if (source != nullptr)
    Msg(DTB_TASK_TRACE, "Tsk: Dtb Task Lock   %lu (%s, Line %lu)", task->lockDepth, source, line);
}

void PrvDtbTaskUnlock(DTBTASK* task, const char* source, uint32_t line) {
  // Cleared before the lock is given up: afterwards the next holder may already have written its
  // own thread id, which a late 0 would wipe out. The trace shows the depth after the decrement,
  // so the unlock matching "1" reads "0".
  task->lockHolder = 0;
  --task->lockDepth;
  if (source != nullptr)
    Msg(DTB_TASK_TRACE, "Tsk: Dtb Task Unlock %lu (%s, Line %lu)", task->lockDepth, source, line);
  if (SvcUnlockResourceEx(task->mutex, task->pMutex) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Tsk: Task unlock of %s failed", task->name);
    std::abort();
  }
}

void PrvTaskLockHeld(const DTBTASK* task) {
  assert(task->lockHolder == SvcGetCurrentThreadIdEx() && "the caller holds the task lock");
  // Keeps the parameter used in builds where the assert expands to nothing.
  static_cast<void>(task);
}

bool PrvMayConnectionUseTask(SVC_HANDLE connection, const DTBTASK* task) {
  const SVC_HANDLE own = task->request.connection;
  // A 0 on either side names no login. Without this test, a login whose delegator is 0 would match
  // a task that has no connection.
  if (connection == 0 || own == 0) return false;
  if (connection == own) return true;
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(connection, &login) != SVC_OK) return false;
  return login.delegator == own;
}

uint32_t PrvGetTaskTicket(DTBTASK* task, _tagDTBTKT* ticket) {
  if (task == nullptr || ticket == nullptr) return SVC_BAD_ARGUMENT;
  return EntGetContextTicket(task->clientContext, ticket);
}

// ---- The run's figures ----

void PrvEncodeTaskStatus(const DTBTASK& task, uint32_t flags, uint8_t* entry) {
  std::memset(entry, 0, DTB_HISTORY_ENTRY_BYTES);
  const DTB_TASK_FIGURES& f = task.figures;
  for (int w = 0; w < 4; ++w) bytes::PutU32(entry + 4 * w, task.userId.data[w]);
  bytes::PutU32(entry + 16, f.completionCode);
  bytes::PutU32(entry + 20, f.startTime);
  bytes::PutU32(entry + 28, f.endTime);
  bytes::PutU32(entry + 32, flags);
  bytes::PutU32(entry + 36, f.selectedCount);
  bytes::PutU64(entry + 40, f.selectedBytes);
  bytes::PutU32(entry + 48, f.completedCount);
  bytes::PutU64(entry + 52, f.completedBytes);
  bytes::PutU32(entry + 60, f.failedCount);
  bytes::PutU64(entry + 64, f.failedBytes);
  bytes::PutU32(entry + 72, f.notAttemptedCount);
  bytes::PutU64(entry + 76, f.notAttemptedBytes);
  bytes::PutU32(entry + 84, f.kbPerMinute);
}

// Has to mirror the offsets of PrvEncodeTaskStatus exactly, as entries stored in a job's hive are
// read back by them. The word at 24 is not read.
void PrvDecodeTaskStatus(const uint8_t* entry, DTBTASK* task) {
  for (int w = 0; w < 4; ++w) task->userId.data[w] = bytes::GetU32(entry + 4 * w);
  DTB_TASK_FIGURES& f = task->figures;
  f.completionCode = bytes::GetU32(entry + 16);
  f.startTime = bytes::GetU32(entry + 20);
  f.endTime = bytes::GetU32(entry + 28);
  task->flags = bytes::GetU32(entry + 32);
  f.selectedCount = bytes::GetU32(entry + 36);
  f.selectedBytes = bytes::GetU64(entry + 40);
  f.completedCount = bytes::GetU32(entry + 48);
  f.completedBytes = bytes::GetU64(entry + 52);
  f.failedCount = bytes::GetU32(entry + 60);
  f.failedBytes = bytes::GetU64(entry + 64);
  f.notAttemptedCount = bytes::GetU32(entry + 72);
  f.notAttemptedBytes = bytes::GetU64(entry + 76);
  f.kbPerMinute = bytes::GetU32(entry + 84);
}

uint32_t PrvUpdateTaskStatistics(DTBTASK* task) {
  Msg(DTB_TASK_TRACE, "Tsk: Updating %s task statistics", task->name);
  _tagDTBOBJECT job{};
  const _tagDTBRQU* engine = &G().globalRequest;
  // The whole record is read, changed and written back, so words not set here, such as the owner
  // at 16 to 19, keep their values.
  uint32_t status = DtbClsGetObject(engine, &task->jobId, 0, &job);
  if (status != SVC_OK) return status;
  const DTB_TASK_FIGURES& f = task->figures;
  job.otherInfo[DTB_JOB_INFO_STATE] = task->state;
  job.otherInfo[DTB_JOB_INFO_START] = f.startTime;
  job.otherInfo[DTB_JOB_INFO_END] = f.endTime;
  job.otherInfo[DTB_JOB_INFO_FLAGS] = task->flags;
  job.otherInfo[DTB_JOB_INFO_SELECTED] = f.selectedCount;
  job.otherInfo[DTB_JOB_INFO_COMPLETED] = f.completedCount;
  job.otherInfo[DTB_JOB_INFO_NOT_ATTEMPTED] = f.notAttemptedCount;
  job.otherInfo[DTB_JOB_INFO_FAILED] = f.failedCount;
  job.otherInfo[DTB_JOB_INFO_STREAMS] = task->streams;
  // Fills words 9 to 12, right up to DTB_JOB_INFO_COMPLETION at 13.
  PutId(&job.otherInfo[DTB_JOB_INFO_USER], task->userId);
  job.otherInfo[DTB_JOB_INFO_COMPLETION] = f.completionCode;
  // The words outlive the task: without the percentage a finished run would read as 0 % once
  // its task is gone, though it showed its real figure while the task was there.
  PrvPutTaskPercent(*task, job.otherInfo);
  status = DtbClsUpdateObject(engine, &task->jobId, DTB_UPDATE_NO_RENAME, &job);
  if (status == SVC_OK) Msg(DTB_TASK_TRACE, "Tsk: Updating %s task statistics", task->name);
  return status;
}

uint32_t LclUpdateTaskStatus(DTBTASK* task) {
  const _tagDTBRQU* engine = &G().globalRequest;
  SVC_HANDLE hive = 0;
  uint32_t status =
      DtbClsOpenHive(engine, &task->jobId, DTB_HISTORY_HIVE, DTB_TASK_STATUS_OPEN, &hive);
  if (status != SVC_OK) return status;
  uint8_t header[DTB_HISTORY_HEADER_BYTES] = {};
  uint32_t index = 0;
  if (DtbClsReadHive(engine, hive, 0, sizeof header, header) == SVC_OK) {
    // The header's first word is the index of the newest entry, so the next run goes one further
    // and wraps: after DTB_HISTORY_ENTRIES - 1 comes 0, and the oldest entry is overwritten.
    index = (bytes::GetU32(header) + 1) % DTB_HISTORY_ENTRIES;
  } else {
    // A failed read may have left part of the buffer filled, and the count is taken from it below.
    // Zeroed, it makes this run entry 0 with a count of 1.
    std::memset(header, 0, sizeof header);
  }
  uint8_t entry[DTB_HISTORY_ENTRY_BYTES];
  PrvEncodeTaskStatus(*task, task->flags, entry);
  uint32_t length = sizeof entry;
  // The entry is written before the header. If it fails, the header still names the previous
  // newest entry and the count does not grow.
  status = DtbClsWriteHive(engine, hive, DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRY_BYTES * index,
                           &length, entry);
  if (status == SVC_OK && length != sizeof entry) status = SVC_SHORT_READ;
  if (status == SVC_OK) {
    const uint32_t count = bytes::GetU32(header + 4);
    bytes::PutU32(header, index);
    // The count grows up to the ring's size and stays there, while the index goes on round.
    bytes::PutU32(header + 4, count < DTB_HISTORY_ENTRIES ? count + 1 : DTB_HISTORY_ENTRIES);
    length = sizeof header;
    status = DtbClsWriteHive(engine, hive, 0, &length, header);
    if (status == SVC_OK && length != sizeof header) status = SVC_SHORT_READ;
  }
  // The hive is closed on every path once it is open. The first failure is reported; the close
  // status counts only if the writes succeeded.
  const uint32_t closed = DtbClsCloseHive(engine, hive);
  return status != SVC_OK ? status : closed;
}
