// Task threads of the device controller: the requests that run on after their reply (restore
// and verify, media copy, import, catalog restore, bootable media) each start one task here.
// A task holds its drive (a pin and an internal connection reference) from its start until its
// thread ends, can be cancelled, and waits only on its own cancel event, so a stop ends every
// wait at once. The module's stop cancels every task and returns once all of them ended.
//
// Lock "Dcs: Task Lock" guards the task list, the count and the accepting flag. It is taken
// with no other lock of the module held, and nothing else is locked or waited for under it.
#include <atomic>
#include <new>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxtask_int.h"
#include "sup/base.h"
#include "sup/fault.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

struct DCS_TASK {
  DCS_TASK* next;  // task lock
  const DCS_TASK_KIND* kind;
  void* context;
  _tagDCSDEV* device;      // pinned by the task until its thread ends
  uint32_t connected;      // the task's connection reference on the drive is held
  SVC_HANDLE cancelEvent;  // signalled by a cancel
  std::atomic<uint32_t> cancelled;
};

namespace {

constexpr char kLockName[] = "Dcs: Task Lock";
constexpr char kEndedName[] = "Dcs: Task Ended";
constexpr char kCancelName[] = "Dcs: Task Cancel";
constexpr uint32_t kReportMs = 180000;

struct DCS_TASKS {
  std::atomic<SVC_HANDLE> lock;
  SVC_SEMAPHORE* lockPin;         // the lock's record, pinned while the lock exists
  std::atomic<SVC_HANDLE> ended;  // signalled under the lock each time a task leaves the list
  // Under the lock.
  DCS_TASK* first SUP_GUARDED_BY(lockPin);
  uint32_t count SUP_GUARDED_BY(lockPin);
  uint32_t accepting SUP_GUARDED_BY(lockPin);
  // Threads waiting for a task to end: each end signals once for every one.
  uint32_t waiters SUP_GUARDED_BY(lockPin);
};

constinit DCS_TASKS g_tasks{};

// Holds the task list's lock for its scope. The list is touched only while the lock exists, so
// a take that fails is a fault: it ends the process.
class SUP_SCOPED_CAPABILITY TasksLock : public SvcLockGuard {
 public:
  TasksLock() SUP_ACQUIRE(g_tasks.lockPin) : SvcLockGuard(g_tasks.lock.load(), g_tasks.lockPin) {
    if (!held()) SvcLockCallFailed(handle_, status(), "take");
  }
  ~TasksLock() SUP_RELEASE() {}
};

uint32_t Wait(SVC_HANDLE event, uint32_t milliseconds) {
  const uint64_t answer = PrvProbeAt(kDcsTaskWaitPoint, event, milliseconds, kDcsTaskWaitOpen);
  if (answer != kDcsTaskWaitOpen) return static_cast<uint32_t>(answer);
  return SvcWaitForEventTimeout(event, milliseconds);
}

// Lets go of the drive: the connection reference, then the pin. `device` keeps its value, which
// the list's counts compare (never read through) until the task leaves the list.
void LetGoOfDevice(DCS_TASK* task) {
  _tagDCSDEV* device = task->device;
  if (task->connected != 0) SUP_IGNORE_STATUS(DcsClsDisconnectDevice(device, 0));
  task->connected = 0;
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
}

// The record of a task that is on no list.
void FreeTask(DCS_TASK* task) {
  if (task->cancelEvent != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(task->cancelEvent));
  delete task;
}

// Lock held: the task leaves the list and every waiter is woken to count again.
void UnlinkLocked(DCS_TASK* task) SUP_REQUIRES(g_tasks.lockPin) {
  for (DCS_TASK** at = &g_tasks.first; *at != nullptr; at = &(*at)->next) {
    if (*at != task) continue;
    *at = task->next;
    --g_tasks.count;
    break;
  }
  for (uint32_t i = 0; i < g_tasks.waiters; ++i) {
    SUP_IGNORE_STATUS(SvcSignalEvent(g_tasks.ended.load()));
  }
}

uint32_t RunBody(DCS_TASK* task) {
  try {
    return task->kind->body(task, task->context);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Dcs: Task %s failed", task->kind->threadName);
    return SVC_BAD_ARGUMENT;
  }
}

void RunEnd(DCS_TASK* task, uint32_t status) {
  try {
    task->kind->end(task, task->context, status);
  } catch (...) {
    Msg(TRACE_CRITICAL, "Dcs: Clean-up of task %s failed", task->kind->threadName);
  }
}

uint32_t TaskEntry(uint32_t argumentCount, SVC_VARIANT* arguments) {
  if (argumentCount < 1 || arguments == nullptr) return SVC_BAD_ARGUMENT;
  auto* task = static_cast<DCS_TASK*>(arguments[0].value.pointer);
  RunEnd(task, RunBody(task));
  LetGoOfDevice(task);
  // A stop counts the task as ended once it is off the list, when it holds the drive no more;
  // after that the thread touches only its own record.
  {
    TasksLock hold;
    UnlinkLocked(task);
  }
  FreeTask(task);
  return SVC_OK;
}

void CancelLocked(DCS_TASK* task) {
  if (task->cancelled.exchange(1) == 0) SUP_IGNORE_STATUS(SvcSignalEvent(task->cancelEvent));
}

// Tasks of the drive (all of them for null) that have not ended yet; the lock is held.
uint32_t CountLocked(const _tagDCSDEV* device) SUP_REQUIRES(g_tasks.lockPin) {
  uint32_t count = 0;
  for (DCS_TASK* task = g_tasks.first; task != nullptr; task = task->next) {
    if (device == nullptr || task->device == device) ++count;
  }
  return count;
}

// Waits until no task of the drive (null: none at all) is left, reporting every 180 s.
void AwaitEnded(const _tagDCSDEV* device) {
  for (;;) {
    uint32_t left{};
    {
      TasksLock hold;
      left = CountLocked(device);
      if (left != 0) ++g_tasks.waiters;
    }
    if (left == 0) return;
    if (SvcWaitForEventTimeout(g_tasks.ended.load(), kReportMs) == SVC_TIMEOUT) {
      Msg(DCS_TRACE, "Dcs: Still waiting for %u task(s) to end", left);
    }
    {
      TasksLock hold;
      --g_tasks.waiters;
    }
  }
}

}  // namespace

uint32_t PrvDcsInitTasks() {
  if (g_tasks.lock.load() != 0) return SVC_OK;
  SVC_HANDLE lock = 0;
  SVC_HANDLE ended = 0;
  uint32_t status = SvcAllocateResourceLockEx(kLockName, &lock, &g_tasks.lockPin);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kEndedName, &ended);
  if (status != SVC_OK) {
    if (lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(lock, &g_tasks.lockPin));
    return status;
  }
  {
    // No task sees the list before the lock is published; the guard keeps the analysis whole.
    SvcLockGuard hold(lock, g_tasks.lockPin);
    g_tasks.first = nullptr;
    g_tasks.count = 0;
    g_tasks.waiters = 0;
    g_tasks.accepting = 1;
  }
  g_tasks.ended.store(ended);
  g_tasks.lock.store(lock);
  return SVC_OK;
}

void PrvDcsStopTasks() {
  if (g_tasks.lock.load() == 0) return;
  {
    TasksLock hold;
    g_tasks.accepting = 0;
    for (DCS_TASK* task = g_tasks.first; task != nullptr; task = task->next) CancelLocked(task);
  }
  AwaitEnded(nullptr);
  const SVC_HANDLE lock = g_tasks.lock.exchange(0);
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_tasks.ended.exchange(0)));
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(lock, &g_tasks.lockPin));
}

uint32_t PrvDcsStartTask(_tagDCSDEV* device, const DCS_TASK_KIND* kind, void* context) {
  if (device == nullptr || kind == nullptr || kind->body == nullptr || kind->end == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  if (g_tasks.lock.load() == 0) return SVC_NOT_HANDLED;
  auto* task = new (std::nothrow) DCS_TASK{};
  if (task == nullptr) return SVC_NO_MEMORY;
  task->kind = kind;
  task->context = context;
  uint32_t status = Rel_DcsClsGetDEV(device->common.instanceHandle, &task->device);
  SVC_HANDLE unused = 0;
  if (status == SVC_OK) status = DcsClsConnectDevice(task->device, 0, &unused);
  if (status == SVC_OK) task->connected = 1;
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kCancelName, &task->cancelEvent);
  if (status != SVC_OK) {
    LetGoOfDevice(task);
    FreeTask(task);
    return status;
  }
  // Linked before the thread starts, so a stop that comes first still cancels and awaits it.
  {
    TasksLock hold;
    if (g_tasks.accepting == 0) {
      status = SVC_NOT_HANDLED;
    } else {
      task->next = g_tasks.first;
      g_tasks.first = task;
      ++g_tasks.count;
    }
  }
  if (status != SVC_OK) {
    LetGoOfDevice(task);
    FreeTask(task);
    return status;
  }
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = task;
  status = SvcAllocateThread(TaskEntry, kind->threadName, SVC_STACK_SERVICE, 1, &argument);
  if (status == SVC_OK) return SVC_OK;
  LetGoOfDevice(task);
  {
    TasksLock hold;
    UnlinkLocked(task);
  }
  FreeTask(task);
  return status;
}

_tagDCSDEV* PrvDcsTaskDevice(const DCS_TASK* task) {
  return task != nullptr ? task->device : nullptr;
}

uint32_t PrvDcsTaskCancelled(const DCS_TASK* task) {
  return task != nullptr && task->cancelled.load() != 0 ? SVC_STOP_REQUESTED : SVC_OK;
}

uint32_t PrvDcsTaskPause(DCS_TASK* task, uint32_t milliseconds) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  if (task->cancelled.load() != 0) return SVC_STOP_REQUESTED;
  const uint32_t status = Wait(task->cancelEvent, milliseconds);
  if (task->cancelled.load() != 0) return SVC_STOP_REQUESTED;
  return status == SVC_OK || status == SVC_TIMEOUT ? SVC_OK : status;
}

uint32_t PrvDcsStopDeviceTasks(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (g_tasks.lock.load() == 0) return SVC_OK;
  {
    TasksLock hold;
    for (DCS_TASK* task = g_tasks.first; task != nullptr; task = task->next) {
      if (task->device == device) CancelLocked(task);
    }
  }
  AwaitEnded(device);
  return SVC_OK;
}

uint32_t PrvDcsTaskCount() {
  if (g_tasks.lock.load() == 0) return 0;
  TasksLock hold;
  const uint32_t count = g_tasks.count;
  return count;
}
