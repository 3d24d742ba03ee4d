// The work pool: work items queued by any thread and run on up to 32 worker threads
// "Sup: Work to Do", started on demand and ended only when the pool stops.
//
// Locking. The work lock (a system semaphore of kind 1) guards the queue, the free list, the
// chain of every item record, each record's state, result and handle field, and the counts.
// Two conditions are bound to it: `queued` wakes idle workers and the stop, `changed` is
// broadcast when an item completes or is given up. Lock order: work lock, then a handle group
// lock, the thread-list lock, the memory lock. No routine runs and no handle is withdrawn
// while it is held.
//
// Handles. An item's handle lives from its submission until the item is given up: collected
// by a wait, detached once completed, or completed while detached. The one party that gives
// it up clears the record's handle field under the lock (so every other caller sees the
// handle as stale from then on) and, with the lock released, withdraws and releases the
// handle before the record goes to the free list. A later submission draws a new handle, so a
// stale one can never cancel, detach or wait on someone else's job. While its handle lives the
// pool holds a pin on it, so nobody else can release it.
#include "sup/work.h"

#include <algorithm>

#include "handle_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
#include "sup/handle.h"
#include "sup/list.h"
#include "sup/memory.h"
#include "sup/thread.h"
#include "sup/utf8.h"
#include "thread_int.h"
#include "work_int.h"

namespace {

constexpr char kItemTag[] = "Sup: Work Item";
constexpr char kWorkerName[] = "Sup: Work to Do";
// Idle waits wake this often to look again; waits for an item report at the pin-wait period.
constexpr uint32_t kWaitSliceMs = 1000;
constexpr uint64_t kWaitReportMs = 180000;

enum : uint32_t {
  kQueued = 0x1,
  kRunning = 0x2,
  kCancelRequested = 0x4,
  kCompleted = 0x8,
  kDetached = 0x10,
};

enum : uint32_t {
  kPoolNotStarted = 0,
  kPoolAccepting = 1,
  kPoolStopping = 2,
};

struct WorkItem;

struct WorkPool {
  SVC_SEMAPHORE lock;
  PRV_CONDITION queued;
  PRV_CONDITION changed;
  uint32_t state SUP_GUARDED_BY(lock);
  SVC_LIST queue SUP_GUARDED_BY(lock);
  SVC_LIST freeList SUP_GUARDED_BY(lock);
  WorkItem* created SUP_GUARDED_BY(lock);
  uint32_t itemCount SUP_GUARDED_BY(lock);
  uint32_t freeCount SUP_GUARDED_BY(lock);
  uint32_t queuedCount SUP_GUARDED_BY(lock);
  uint32_t workers SUP_GUARDED_BY(lock);
  uint32_t busy SUP_GUARDED_BY(lock);
  uint32_t givingUp SUP_GUARDED_BY(lock);  // items claimed whose handle is still being withdrawn
  uint64_t tickets[SVC_WORK_MAX_WORKERS] SUP_GUARDED_BY(lock);
};

WorkPool g_pool;

struct WorkItem {
  SVC_LIST_ITEM links;  // the queue or the free list
  char name[SVC_WORK_NAME_BYTES];
  SVC_HANDLE owner;
  SVC_WORK_ROUTINE routine;
  SVC_HANDLE handle SUP_GUARDED_BY(g_pool.lock);  // 0 once given up
  uint32_t state SUP_GUARDED_BY(g_pool.lock);
  uint32_t result SUP_GUARDED_BY(g_pool.lock);
  uint32_t argumentCount;
  SVC_VARIANT arguments[SVC_WORK_MAX_ARGUMENTS];
  WorkItem* nextCreated;
};

bool LockPool() SUP_TRY_ACQUIRE(true, g_pool.lock) {
  return OsdWaitSemaphore(&g_pool.lock) == SVC_OK;
}

// Takes the lock back after it was dropped for a moment under a held lock's wait.
void RelockPool() SUP_ACQUIRE(g_pool.lock) {
  PrvLockOrDie(&g_pool.lock);
}

void UnlockPool() SUP_RELEASE(g_pool.lock) {
  PrvUnlockOrDie(&g_pool.lock);
}

void Broadcast(PRV_CONDITION* condition) {
  SUP_IGNORE_STATUS(OsdBroadcastCondition(condition));
}

void WaitLocked(PRV_CONDITION* condition) SUP_REQUIRES(g_pool.lock) {
  SUP_IGNORE_STATUS(OsdWaitConditionFor(condition, &g_pool.lock, kWaitSliceMs));
}

WorkItem* AsItem(void* object) {
  return static_cast<WorkItem*>(object);
}

using PinnedItem = PrvPinned<WorkItem, HANDLE_TYPE_WORK>;
// A work item's owner instance, pinned while its routine runs.
using PinnedOwner = PrvPinned<void, HANDLE_TYPE_INSTANCE>;

// Under the lock: the caller becomes the one that gives the item up.
SVC_HANDLE ClaimLocked(WorkItem* item) SUP_REQUIRES(g_pool.lock) {
  SVC_HANDLE handle = item->handle;
  item->handle = 0;
  ++g_pool.givingUp;
  Broadcast(&g_pool.changed);
  return handle;
}

// Drops the pool's pin and waits for everybody else's before the handle goes.
void WithdrawHandle(WorkItem* item, SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(PinnedItem::Adopt(handle, item).reset());
  SUP_IGNORE_STATUS(SvcSetHandleNotReady(HANDLE_TYPE_WORK, handle, nullptr));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_WORK, handle));
}

void AddFreeLocked(WorkItem* item) SUP_REQUIRES(g_pool.lock) {
  SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&g_pool.freeList, item));
  ++g_pool.freeCount;
  --g_pool.givingUp;
  Broadcast(&g_pool.changed);
}

// Without the lock, by the party that claimed the item.
void GiveUp(WorkItem* item, SVC_HANDLE handle) {
  WithdrawHandle(item, handle);
  if (!LockPool()) return;
  AddFreeLocked(item);
  UnlockPool();
}

// Under the lock, while the pool accepts.
uint32_t NewRecordLocked(WorkItem** item) SUP_REQUIRES(g_pool.lock) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(WorkItem), 0, kItemTag, &block);
  if (status != SVC_OK) return status;
  *item = AsItem(block);
  (*item)->nextCreated = g_pool.created;
  g_pool.created = *item;
  ++g_pool.itemCount;
  return SVC_OK;
}

uint32_t AttachHandle(WorkItem* item, SVC_HANDLE* handle) {
  void* object = item;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_WORK, 0, nullptr, handle, &object);
  if (status != SVC_OK) return status;
  status = SvcSetHandleReady(HANDLE_TYPE_WORK, *handle);
  if (status == SVC_OK) {
    // The pool's own pin, held until the item is given up.
    PinnedItem pin(*handle);
    status = pin.status();
    pin.release();
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_WORK, *handle));
  return status;
}

// Under the lock: a record from the free list or a new one, with a new pinned handle.
uint32_t TakeItemLocked(WorkItem** item, SVC_HANDLE* handle) SUP_REQUIRES(g_pool.lock) {
  void* reused = nullptr;
  bool fromFreeList = SvcGetItemFromLockedList(&g_pool.freeList, &reused) == SVC_OK;
  if (fromFreeList) {
    --g_pool.freeCount;
    *item = AsItem(reused);
  } else {
    uint32_t status = NewRecordLocked(item);
    if (status != SVC_OK) return status;
  }
  uint32_t status = AttachHandle(*item, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&g_pool.freeList, *item));
    ++g_pool.freeCount;
  }
  return status;
}

void FillItem(WorkItem* item, SVC_HANDLE handle, SVC_WORK_ROUTINE routine, const char* name,
              SVC_HANDLE owner, uint32_t argumentCount, const SVC_VARIANT* arguments, bool detached)
    SUP_REQUIRES(g_pool.lock) {
  item->routine = routine;
  item->handle = handle;
  item->state = kQueued | (detached ? uint32_t{kDetached} : 0u);
  item->result = SVC_OK;
  item->owner = owner;
  Utf8ncpy(item->name, name != nullptr ? name : "", sizeof item->name);
  item->argumentCount =
      argumentCount < SVC_WORK_MAX_ARGUMENTS ? argumentCount : SVC_WORK_MAX_ARGUMENTS;
  for (uint32_t index = 0; index < item->argumentCount; ++index) {
    item->arguments[index] = arguments[index];
  }
}

uint32_t WorkerEntry(uint32_t, SVC_VARIANT*);

uint32_t StartWorkerLocked() SUP_REQUIRES(g_pool.lock) {
  uint64_t ticket = 0;
  const uint32_t status =
      PrvAllocateThread(WorkerEntry, kWorkerName, SVC_STACK_SERVICE, 0, nullptr, &ticket);
  if (status == SVC_OK) g_pool.tickets[g_pool.workers++] = ticket;
  return status;
}

// Every queued item should find a worker that is not running one; one that finds none waits
// for a busy worker.
void StartWorkerIfNeededLocked() SUP_REQUIRES(g_pool.lock) {
  if (g_pool.workers >= SVC_WORK_MAX_WORKERS) return;
  if (g_pool.queuedCount <= g_pool.workers - g_pool.busy) return;
  SUP_IGNORE_STATUS(StartWorkerLocked());
}

WorkItem* PopQueuedLocked() SUP_REQUIRES(g_pool.lock) {
  void* object = nullptr;
  if (SvcGetItemFromLockedList(&g_pool.queue, &object) != SVC_OK) return nullptr;
  --g_pool.queuedCount;
  return AsItem(object);
}

// Without the lock; the record's job fields do not change while it runs.
uint32_t CallRoutine(WorkItem* item, SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(SvcSetThreadName(item->name, 0, nullptr));
  uint32_t result = SVC_OK;
  {
    PinnedOwner owner;
    if (item->owner != 0) owner = PinnedOwner(item->owner);
    result = owner.status();
    if (result == SVC_OK) {
      result = PrvCallGuarded("Work item", [item, handle] {
        return item->routine(handle, item->argumentCount, item->arguments);
      });
    }
  }
  SUP_IGNORE_STATUS(SvcSetThreadName(kWorkerName, 0, nullptr));
  return result;
}

void CompleteLocked(WorkItem* item, uint32_t result) SUP_REQUIRES(g_pool.lock) {
  item->state = (item->state & ~(kQueued | kRunning)) | kCompleted;
  item->result = result;
  item->owner = 0;
  Broadcast(&g_pool.changed);
}

// Entered and left holding the lock.
void RunItemLocked(WorkItem* item) SUP_REQUIRES(g_pool.lock) {
  item->state = (item->state & ~kQueued) | kRunning;
  SVC_HANDLE handle = item->handle;
  ++g_pool.busy;
  UnlockPool();
  uint32_t result = CallRoutine(item, handle);
  RelockPool();
  --g_pool.busy;
  CompleteLocked(item, result);
  if ((item->state & kDetached) == 0) return;
  SVC_HANDLE claimed = ClaimLocked(item);
  UnlockPool();
  WithdrawHandle(item, claimed);
  RelockPool();
  AddFreeLocked(item);
}

// Once the pool stops accepting, a worker finishes the queue and ends.
uint32_t WorkerEntry(uint32_t, SVC_VARIANT*) {
  if (!LockPool()) return SVC_OK;
  for (;;) {
    while (g_pool.queue.first == nullptr && g_pool.state == kPoolAccepting) {
      WaitLocked(&g_pool.queued);
    }
    WorkItem* item = PopQueuedLocked();
    if (item == nullptr) break;
    RunItemLocked(item);
  }
  UnlockPool();
  return SVC_OK;
}

// Pins the handle and checks, under the lock, that it still names its item; then runs
// `action(item, &giveUp)` there. An item the action claims is given up once the lock and the
// pin are dropped.
template <typename Action>
uint32_t WithItem(SVC_HANDLE handle, Action action) {
  PinnedItem pin(handle);
  uint32_t status = pin.status();
  if (status != SVC_OK) return status;
  WorkItem* item = pin.get();
  bool giveUp = false;
  if (!LockPool()) {
    status = SVC_INVALID_HANDLE;
  } else {
    status = item->handle == handle ? action(item, &giveUp) : SVC_INVALID_HANDLE;
    UnlockPool();
  }
  SUP_IGNORE_STATUS(pin.reset());
  if (giveUp) GiveUp(item, handle);
  return status;
}

// Under the lock: true once the item completed, false when it was given up meanwhile.
bool AwaitCompletionLocked(WorkItem* item, SVC_HANDLE handle) SUP_REQUIRES(g_pool.lock) {
  uint64_t nextReport = PrvGetKernelMilliseconds() + kWaitReportMs;
  while (item->handle == handle && (item->state & kCompleted) == 0) {
    uint64_t now = PrvGetKernelMilliseconds();
    if (now < nextReport) {
      WaitLocked(&g_pool.changed);
      continue;
    }
    char name[SVC_WORK_NAME_BYTES];
    Utf8ncpy(name, item->name, sizeof name);
    UnlockPool();
    Msg(TRACE_RESOURCE, "Sup: Still waiting for work item \"%s\"", name);
    RelockPool();
    nextReport = now + kWaitReportMs;
  }
  return item->handle == handle;
}

void ReleaseRecordsLocked() SUP_REQUIRES(g_pool.lock) {
  WorkItem* item = g_pool.created;
  while (item != nullptr) {
    WorkItem* next = item->nextCreated;
    SUP_IGNORE_STATUS(SvcReleaseMemory(item));
    item = next;
  }
}

// Under the lock, after every worker has ended: what no worker took completes as refused,
// every handle still held is withdrawn, and the holders' own give-ups are waited for.
void RetireItemsLocked() SUP_REQUIRES(g_pool.lock) {
  while (WorkItem* item = PopQueuedLocked()) CompleteLocked(item, SVC_POOL_CLOSED);
  for (WorkItem* item = g_pool.created; item != nullptr; item = item->nextCreated) {
    if (item->handle == 0) continue;
    SVC_HANDLE handle = ClaimLocked(item);
    UnlockPool();
    WithdrawHandle(item, handle);
    RelockPool();
    --g_pool.givingUp;
  }
  while (g_pool.givingUp != 0) WaitLocked(&g_pool.changed);
}

void ResetPool() {
  g_pool = WorkPool{};
}

}  // namespace

// Start-up runs before any other call into the pool.
uint32_t PrvInitWorkManager(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  ResetPool();
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_pool.lock);
  if (status != SVC_OK) return status;
  status = OsdCreateCondition(&g_pool.queued);
  if (status == SVC_OK) status = OsdCreateCondition(&g_pool.changed);
  if (status == SVC_OK) status = SvcInitializeList(LIST_KIND_PLAIN, &g_pool.queue);
  if (status == SVC_OK) status = SvcInitializeList(LIST_KIND_PLAIN, &g_pool.freeList);
  if (status != SVC_OK) {
    if (g_pool.queued.valid != 0) SUP_IGNORE_STATUS(OsdDestroyCondition(&g_pool.queued));
    if (g_pool.changed.valid != 0) SUP_IGNORE_STATUS(OsdDestroyCondition(&g_pool.changed));
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_pool.lock));
    return status;
  }
  g_pool.state = kPoolAccepting;
  return SVC_OK;
}

// Every worker finishes the queue and is waited for; then every item goes.
uint32_t PrvDeinitWorkManager(void) {
  if (!LockPool()) return SVC_OK;
  if (g_pool.state != kPoolAccepting) {
    UnlockPool();
    return SVC_OK;
  }
  g_pool.state = kPoolStopping;
  Broadcast(&g_pool.queued);
  uint32_t workers = g_pool.workers;
  uint64_t tickets[SVC_WORK_MAX_WORKERS];
  std::copy_n(g_pool.tickets, workers, tickets);
  UnlockPool();
  for (uint32_t index = 0; index < workers; ++index) {
    SUP_IGNORE_STATUS(PrvWaitForThreadEnd(tickets[index]));
  }
  RelockPool();
  RetireItemsLocked();
  ReleaseRecordsLocked();
  UnlockPool();
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_pool.changed));
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_pool.queued));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_pool.lock));
  ResetPool();
  return SVC_OK;
}

void PrvGetWorkPoolCounts(PRV_WORK_POOL_COUNTS* counts) {
  *counts = PRV_WORK_POOL_COUNTS{};
  if (!LockPool()) return;
  counts->workers = g_pool.workers;
  counts->busy = g_pool.busy;
  counts->items = g_pool.itemCount;
  counts->free = g_pool.freeCount;
  counts->queued = g_pool.queuedCount;
  UnlockPool();
}

uint32_t SvcSubmitWork(SVC_WORK_ROUTINE routine, const char* name, SVC_HANDLE owner,
                       uint32_t argumentCount, const SVC_VARIANT* arguments, SVC_HANDLE* item) {
  if (item != nullptr) *item = 0;
  if (routine == nullptr || (argumentCount != 0 && arguments == nullptr)) return SVC_BAD_ARGUMENT;
  if (!LockPool()) return SVC_POOL_CLOSED;
  if (g_pool.state != kPoolAccepting) {
    UnlockPool();
    return SVC_POOL_CLOSED;
  }
  // A pool without a worker would keep the item queued for ever: the submit fails instead.
  uint32_t status = g_pool.workers == 0 ? StartWorkerLocked() : SVC_OK;
  if (status != SVC_OK) {
    UnlockPool();
    return status;
  }
  WorkItem* record = nullptr;
  SVC_HANDLE handle = 0;
  status = TakeItemLocked(&record, &handle);
  if (status != SVC_OK) {
    UnlockPool();
    return status;
  }
  FillItem(record, handle, routine, name, owner, argumentCount, arguments, item == nullptr);
  SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&g_pool.queue, record));
  ++g_pool.queuedCount;
  if (item != nullptr) *item = handle;
  StartWorkerIfNeededLocked();
  Broadcast(&g_pool.queued);
  UnlockPool();
  return SVC_OK;
}

uint32_t SvcHasWorkCompleted(SVC_HANDLE item) {
  bool completed = true;
  uint32_t status = WithItem(item, [&completed](WorkItem* record, bool*) SUP_REQUIRES(g_pool.lock) {
    completed = (record->state & kCompleted) != 0;
    return SVC_OK;
  });
  return status != SVC_OK || completed ? 1 : 0;
}

uint32_t SvcHasWorkBeenCancelled(SVC_HANDLE item) {
  return WithItem(item, [](WorkItem* record, bool*) SUP_REQUIRES(g_pool.lock) -> uint32_t {
    return (record->state & kCancelRequested) != 0 ? SVC_CANCELLED : SVC_OK;
  });
}

uint32_t SvcWaitForWorkToComplete(SVC_HANDLE* item) {
  if (item == nullptr || *item == 0) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = *item;
  *item = 0;
  return WithItem(handle,
                  [handle](WorkItem* record, bool* giveUp) SUP_REQUIRES(g_pool.lock) -> uint32_t {
                    // A detached item is no longer the caller's to collect.
                    if ((record->state & kDetached) != 0) return SVC_INVALID_HANDLE;
                    if (!AwaitCompletionLocked(record, handle)) return SVC_INVALID_HANDLE;
                    uint32_t result = record->result;
                    SUP_IGNORE_STATUS(ClaimLocked(record));
                    *giveUp = true;
                    return result;
                  });
}

uint32_t SvcCancelWork(SVC_HANDLE item) {
  return WithItem(item, [](WorkItem* record, bool* giveUp) SUP_REQUIRES(g_pool.lock) -> uint32_t {
    if ((record->state & kCompleted) != 0) return SVC_OK;
    record->state |= kCancelRequested;
    if ((record->state & kQueued) == 0) return SVC_OK;
    SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(&g_pool.queue, record));
    --g_pool.queuedCount;
    CompleteLocked(record, SVC_CANCELLED);
    if ((record->state & kDetached) == 0) return SVC_OK;
    SUP_IGNORE_STATUS(ClaimLocked(record));
    *giveUp = true;
    return SVC_OK;
  });
}

uint32_t SvcDetachWork(SVC_HANDLE item) {
  return WithItem(item, [](WorkItem* record, bool* giveUp) SUP_REQUIRES(g_pool.lock) -> uint32_t {
    if ((record->state & kCompleted) == 0) {
      record->state |= kDetached;
      return SVC_OK;
    }
    SUP_IGNORE_STATUS(ClaimLocked(record));
    *giveUp = true;
    return SVC_OK;
  });
}
