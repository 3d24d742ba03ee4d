// The small operations on a running task: its state, the pause and stop check runners make
// between steps, its object counters and open streams, the completion test, and locked bit
// operations on flag words the task lock guards. Each plain form takes the task lock around
// its Locked form.
#include "dbsx_int.h"
#include "dbsxtsk_int.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

// Either flag makes a runner wait in DtbClsCheckLockedTaskFlagsEx. Only the pause flag also
// freezes the task state and triggers the callback made before the wait.
constexpr uint32_t kHeld = DTB_TASK_FLAG_PAUSE | DTB_TASK_FLAG_SUSPEND;

// The call runs with the task lock held, so it uses the Locked forms. Its result is passed through
// unchanged and need not be a status: the completion test returns 0 or 1, and the flag operations
// return bits.
template <typename Call>
uint32_t Locked(DTBTASK* task, Call call) {
  PrvDtbTaskLock(task, nullptr, 0);
  const uint32_t status = call();
  PrvDtbTaskUnlock(task, nullptr, 0);
  return status;
}

void Add(uint32_t* count, uint64_t* total, uint32_t n, const uint64_t* bytes) {
  *count += n;
  // Null bytes means the caller counts objects only, as the element outcomes do; the byte total
  // then stays as it is.
  if (bytes != nullptr) *total += *bytes;
}

// The counters are unsigned and have no floor here, so a caller may take back only what was added
// before.
void Remove(uint32_t* count, uint64_t* total, uint32_t n, const uint64_t* bytes) {
  *count -= n;
  if (bytes != nullptr) *total -= *bytes;
}

// Not attempted never makes completed + failed + not attempted exceed selected.
template <typename T>
void AddClamped(T selected, T completed, T failed, T* notAttempted, T n) {
  if (selected >= completed + failed + n) {
    *notAttempted += n;
    return;
  }
  *notAttempted = selected - completed - failed;
  if (completed + *notAttempted + failed > selected) {
    *notAttempted = 0;
    SUP_IGNORE_STATUS(SvcEnterDebugger());
  }
}

}  // namespace

uint32_t DtbClsSetLockedTaskState(DTBTASK* task, uint32_t state) {
  // While a pause or stop is flagged the new state is dropped, and the caller still gets SVC_OK. A
  // suspend alone does not block the change.
  if ((task->flags & (DTB_TASK_FLAG_PAUSE | DTB_TASK_FLAG_STOP)) == 0) task->state = state;
  return SVC_OK;
}
uint32_t DtbClsSetTaskState(DTBTASK* task, uint32_t state) {
  return Locked(task, [&] { return DtbClsSetLockedTaskState(task, state); });
}
uint32_t DtbClsGetLockedTaskState(DTBTASK* task, uint32_t* state) {
  *state = task->state;
  return SVC_OK;
}
uint32_t DtbClsGetTaskState(DTBTASK* task, uint32_t* state) {
  return Locked(task, [&] { return DtbClsGetLockedTaskState(task, state); });
}

uint32_t DtbClsCheckLockedTaskComplete(DTBTASK* task) {
  // An open stream keeps the task incomplete whatever the figures say.
  if (task->streams != 0) return 0;
  // Until the selected count is both known and final there is nothing to compare with, so having
  // no open stream is enough for 1.
  if ((task->flags & DTB_TASK_FLAG_SELECTED_KNOWN) == 0 ||
      (task->flags & DTB_TASK_FLAG_SELECTED_FINAL) == 0)
    return 1;
  const DTB_TASK_FIGURES& f = task->figures;
  // With 10 selected, 7 completed, 2 failed and 1 not attempted the sum is 10 and the answer is 1;
  // with 6 completed it is 9 and the answer is 0.
  return f.failedCount + f.completedCount + f.notAttemptedCount == f.selectedCount ? 1 : 0;
}
uint32_t DtbClsCheckTaskComplete(DTBTASK* task) {
  return Locked(task, [&] { return DtbClsCheckLockedTaskComplete(task); });
}

// The task lock is held on entry and on every return, but given up during each wait. Guarded
// values the caller read earlier may have changed by then.
uint32_t DtbClsCheckLockedTaskFlagsEx(DTBTASK* task, DTB_TASK_PAUSE_CALLBACK callback, void* data) {
  if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
  if ((task->flags & kHeld) == 0) return SVC_OK;
  // The callback gets 0 once, before the first wait and under the task lock. A hold by suspend
  // alone makes no such call.
  if ((task->flags & DTB_TASK_FLAG_PAUSE) != 0 && callback != nullptr)
    SUP_IGNORE_STATUS(callback(0, data));
  while ((task->flags & kHeld) != 0) {
    if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
    // Stop, continue and resume signal the event, so the step ends at once for them.
    PrvDtbTaskUnlock(task, nullptr, 0);
    // The timeout bounds each wait, so the flags are read again under the lock even when no signal
    // comes.
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, DTB_TASK_PAUSE_STEP_MS));
    PrvDtbTaskLock(task, nullptr, 0);
  }
  // A stop can arrive in the same wait in which the hold is lifted. The loop then ends without its
  // own stop test, so this one catches it.
  if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
  if (callback != nullptr) SUP_IGNORE_STATUS(callback(1, data));
  return SVC_OK;
}
uint32_t DtbClsCheckLockedTaskFlags(DTBTASK* task) {
  return DtbClsCheckLockedTaskFlagsEx(task, nullptr, nullptr);
}
uint32_t DtbClsCheckTaskFlags(DTBTASK* task) {
  return Locked(task, [&] { return DtbClsCheckLockedTaskFlags(task); });
}
// Unlike the flag check this never waits: a paused task that is not stopped gets SVC_OK at once.
uint32_t DtbClsCheckLockedTaskCancelled(DTBTASK* task) {
  return (task->flags & DTB_TASK_FLAG_STOP) != 0 ? SVC_STOP_REQUESTED : SVC_OK;
}
uint32_t DtbClsCheckTaskCancelled(DTBTASK* task) {
  return Locked(task, [&] { return DtbClsCheckLockedTaskCancelled(task); });
}

// Each use defines a locked form and a plain form. Name also picks the helper, Add or Remove,
// while count and total name fields of the task's figures.
#define DTB_TASK_COUNTER(Name, Op, count, total)                                        \
  uint32_t DtbCls##Name##LockedTask##Op(DTBTASK* task, uint32_t n, const uint64_t* b) { \
    Name(&task->figures.count, &task->figures.total, n, b);                             \
    return SVC_OK;                                                                      \
  }                                                                                     \
  uint32_t DtbCls##Name##Task##Op(DTBTASK* task, uint32_t n, const uint64_t* b) {       \
    return Locked(task, [&] { return DtbCls##Name##LockedTask##Op(task, n, b); });      \
  }
// This line defines DtbClsAddLockedTaskSelected and DtbClsAddTaskSelected.
DTB_TASK_COUNTER(Add, Selected, selectedCount, selectedBytes)
DTB_TASK_COUNTER(Remove, Selected, selectedCount, selectedBytes)
DTB_TASK_COUNTER(Add, Completion, completedCount, completedBytes)
DTB_TASK_COUNTER(Remove, Completion, completedCount, completedBytes)
DTB_TASK_COUNTER(Add, Failure, failedCount, failedBytes)
DTB_TASK_COUNTER(Remove, Failure, failedCount, failedBytes)
#undef DTB_TASK_COUNTER

uint32_t DtbClsAddLockedTaskNotAttempted(DTBTASK* task, uint32_t count, const uint64_t* bytes) {
  DTB_TASK_FIGURES& f = task->figures;
  if (bytes != nullptr)
    AddClamped<uint64_t>(f.selectedBytes, f.completedBytes, f.failedBytes, &f.notAttemptedBytes,
                         *bytes);
  AddClamped<uint32_t>(f.selectedCount, f.completedCount, f.failedCount, &f.notAttemptedCount,
                       count);
  return SVC_OK;
}
uint32_t DtbClsAddTaskNotAttempted(DTBTASK* task, uint32_t count, const uint64_t* bytes) {
  return Locked(task, [&] { return DtbClsAddLockedTaskNotAttempted(task, count, bytes); });
}

uint32_t DtbClsAddLockedTaskStream(DTBTASK* task) {
  ++task->streams;
  return SVC_OK;
}
uint32_t DtbClsAddTaskStream(DTBTASK* task) {
  return Locked(task, [&] { return DtbClsAddLockedTaskStream(task); });
}
uint32_t DtbClsRemoveLockedTaskStream(DTBTASK* task) {
  // Decrementing zero would wrap the unsigned count to its maximum, and the completion test would
  // then see open streams.
  if (task->streams == 0) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
  } else {
    --task->streams;
  }
  return SVC_OK;
}
uint32_t DtbClsRemoveTaskStream(DTBTASK* task) {
  return Locked(task, [&] { return DtbClsRemoveLockedTaskStream(task); });
}
uint32_t DtbClsGetNumberOfLockedTaskStreams(DTBTASK* task, uint32_t* count) {
  *count = task->streams;
  return SVC_OK;
}
uint32_t DtbClsGetNumberOfTaskStreams(DTBTASK* task, uint32_t* count) {
  return Locked(task, [&] { return DtbClsGetNumberOfLockedTaskStreams(task, count); });
}

// Returns the masked bits, not a status: 0 means none of them is set.
uint32_t PrvTaskCheckFlag(DTBTASK* task, const uint32_t* word, uint32_t mask) {
  return Locked(task, [&] { return *word & mask; });
}
// Returns the whole word after the change, as PrvTaskClearFlag does.
uint32_t PrvTaskSetFlag(DTBTASK* task, uint32_t* word, uint32_t bits) {
  return Locked(task, [&] { return *word |= bits; });
}
uint32_t PrvTaskClearFlag(DTBTASK* task, uint32_t* word, uint32_t bits) {
  return Locked(task, [&] { return *word &= ~bits; });
}
