// Timers: one service thread "Sup: Timer service" sleeps until the earliest due timer, and
// each due call runs in the work pool, so a slow routine holds up no other timer and a timer's
// next call waits until its previous one has completed.
//
// Due times sit in a heap ordered by the kernel clock (SvcGetTimeInMilliseconds' 64-bit
// source, so tests can run them fast). Each timer has at most one live entry; a change that
// makes a timer due earlier pushes a new one and supersedes the old, which is dropped when it
// comes up. Whatever changes a timer (the API functions, the end of a call) schedules it again,
// and the thread is woken only when the new entry became the head, so an idle kernel with
// many timers sleeps until the first of them is due.
//
// Every access to a timer record pins its handle. The record's routine, frequency and last
// service time are atomics: the service thread, the call on a worker and the API functions
// read and change them side by side. The running-call field is touched only by the service
// thread, and by the release once the handle is withdrawn (so the service thread is done).
//
// Locking. The service lock (a system semaphore of kind 1) guards the heap, each record's
// entry and call state, and the running flag's fall; the condition bound to it wakes the
// thread for an earlier head or the stop. Lock order: service lock, then handle pins, the
// work pool's lock and memory. A call takes the service lock only at its start and its end,
// never while its routine runs.
#include "sup/timer.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "handle_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/work.h"
#include "thread_int.h"
#include "timer_int.h"
#include "work_int.h"

namespace {

constexpr char kServiceName[] = "Sup: Timer service";
constexpr char kDefaultName[] = "Sup: Timer";

enum : uint32_t {
  kUserArgument = 0,
  kTimerArgument = 1,
  kCallArgumentCount = 2,
};

// The work item's arguments of one call.
enum : uint32_t {
  kCallTimer = 0,
  kCallStarted = 1,
  kCallElapsed = 2,
  kCallVariants = 3,
};

// Where a timer's submitted call is; under the service lock.
enum CallState : uint32_t {
  kNoCall = 0,
  kSubmitted = 1,  // queued in the pool; it may complete without reaching the routine
  kCalling = 2,    // in the routine; the call's end schedules the timer
  kReturned = 3,   // past the routine; only the pool's bookkeeping is left
};

struct TimerRecord {
  SVC_HANDLE handle;
  std::atomic<SVC_TIMER_ROUTINE> routine;  // null once disabled
  SVC_HANDLE owner;
  std::atomic<uint32_t> frequency;
  std::atomic<uint32_t> lastServiceTime;  // 0: due at once
  SVC_HANDLE runningCall;
  std::atomic<uint32_t> callThread;  // thread id of the call in progress, 0 when none
  SVC_VARIANT arguments[kCallArgumentCount];
  // Under the service lock: the live heap entry (sequence 0: none) and the call's state.
  uint64_t entrySequence;
  uint64_t entryDue;
  uint32_t callState;
};

struct HeapEntry {
  uint64_t due;
  uint64_t sequence;
  SVC_HANDLE handle;
};

// std::push_heap keeps the largest first; the earliest due time must be.
struct DueLater {
  bool operator()(HeapEntry const& a, HeapEntry const& b) const { return a.due > b.due; }
};

struct TimerService {
  SVC_SEMAPHORE lock;
  PRV_CONDITION changed;  // a new head, or the stop
  std::atomic<uint32_t> running;
  uint64_t ticket;
  std::vector<HeapEntry>* heap SUP_GUARDED_BY(lock);
  uint64_t lastSequence SUP_GUARDED_BY(lock);
  size_t staleEntries SUP_GUARDED_BY(lock);  // superseded or released, still in the heap
};

TimerService g_service;

// A heap this large, more than half of it stale, is rebuilt from its live entries.
constexpr size_t kRebuildFloor = 64;

uint64_t KernelNow() {
  return PrvGetKernelMilliseconds();
}

// 0 stands for "due at once", so a clock reading of 0 is stored as 1.
uint32_t ServiceTime(uint64_t now) {
  uint32_t low = static_cast<uint32_t>(now);
  return low != 0 ? low : 1;
}

uint32_t ServiceTimeNow() {
  return ServiceTime(KernelNow());
}

SVC_VARIANT HandleVariant(uint64_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = value;
  return variant;
}

using PinnedTimer = PrvPinned<TimerRecord, HANDLE_TYPE_TIMER>;

void TraceServicing(const char* format, SVC_HANDLE handle) {
  if (SvcIsMessageEnabled(TRACE_TIMER) == 0) return;
  SVC_HANDLE_INFO info;
  SUP_IGNORE_STATUS(SvcGetHandleInfo(HANDLE_TYPE_TIMER, handle, &info));
  Msg(TRACE_TIMER, format, info.description);
}

bool LockService() SUP_TRY_ACQUIRE(true, g_service.lock) {
  return OsdWaitSemaphore(&g_service.lock) == SVC_OK;
}

bool ServiceRunning() {
  return g_service.running.load() != 0;
}

// Milliseconds from `now` until the timer is due; false when it does not fire at all.
bool DelayOf(TimerRecord const* timer, uint64_t now, uint64_t* delay) {
  uint32_t frequency = timer->frequency.load();
  if (timer->routine.load() == nullptr || frequency == 0) return false;
  uint32_t last = timer->lastServiceTime.load();
  uint32_t elapsed = ServiceTime(now) - last;
  *delay = last == 0 || elapsed >= frequency ? 0 : frequency - elapsed;
  return true;
}

void RebuildHeapLocked() SUP_REQUIRES(g_service.lock) {
  std::vector<HeapEntry>& heap = *g_service.heap;
  auto stale = [](HeapEntry const& entry) {
    PinnedTimer timer(entry.handle);
    return timer.status() != SVC_OK || timer->entrySequence != entry.sequence;
  };
  heap.erase(std::remove_if(heap.begin(), heap.end(), stale), heap.end());
  std::make_heap(heap.begin(), heap.end(), DueLater{});
  g_service.staleEntries = 0;
}

void NoteStaleLocked() SUP_REQUIRES(g_service.lock) {
  ++g_service.staleEntries;
  size_t size = g_service.heap->size();
  if (size >= kRebuildFloor && 2 * g_service.staleEntries > size) RebuildHeapLocked();
}

// A timer that cannot be kept in the heap would silently never fire: it is disabled, as a
// failed submission disables it.
void DisableForWantOfMemory(TimerRecord* timer) {
  timer->routine.store(nullptr);
  SVC_HANDLE_INFO info;
  SUP_IGNORE_STATUS(SvcGetHandleInfo(HANDLE_TYPE_TIMER, timer->handle, &info));
  Msg(TRACE_CRITICAL, "Timer: No memory to schedule timer %s, it is disabled", info.description);
}

// Makes sure the timer is looked at no later than `due`; wakes the thread for a new head.
void ScheduleAtLocked(TimerRecord* timer, uint64_t due) SUP_REQUIRES(g_service.lock) {
  if (!ServiceRunning()) return;
  if (timer->entrySequence != 0 && timer->entryDue <= due) return;
  std::vector<HeapEntry>& heap = *g_service.heap;
  HeapEntry entry{due, ++g_service.lastSequence, timer->handle};
  try {
    heap.push_back(entry);
  } catch (std::bad_alloc const&) {
    DisableForWantOfMemory(timer);
    return;
  }
  std::push_heap(heap.begin(), heap.end(), DueLater{});
  bool superseded = timer->entrySequence != 0;
  timer->entrySequence = entry.sequence;
  timer->entryDue = due;
  if (superseded) NoteStaleLocked();
  if (heap.front().sequence == entry.sequence) {
    SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_service.changed));
  }
}

void ScheduleLocked(TimerRecord* timer, uint64_t now) SUP_REQUIRES(g_service.lock) {
  uint64_t delay = 0;
  if (DelayOf(timer, now, &delay)) ScheduleAtLocked(timer, now + delay);
}

// After a change of the timer's frequency or last service time. Without a running service
// nothing fires anyway.
void Reschedule(TimerRecord* timer) {
  if (!LockService()) return;
  ScheduleLocked(timer, KernelNow());
  PrvUnlockOrDie(&g_service.lock);
}

// Runs `change(timer)` on the pinned timer, then schedules it again; the pin's failure
// otherwise.
template <typename Change>
uint32_t ChangeTimer(SVC_HANDLE handle, Change change) {
  PinnedTimer timer(handle);
  if (timer.status() != SVC_OK) return timer.status();
  change(timer.get());
  Reschedule(timer.get());
  return SVC_OK;
}

void SetCallState(TimerRecord* timer, CallState state) {
  if (!LockService()) return;
  timer->callState = state;
  if (state == kReturned) ScheduleLocked(timer, KernelNow());
  PrvUnlockOrDie(&g_service.lock);
}

// A work item's routine: one call of the timer named by the first argument.
uint32_t TimerCall(SVC_HANDLE, uint32_t, SVC_VARIANT* call) {
  SVC_HANDLE handle = call[kCallTimer].value.handle;
  PinnedTimer timer(handle);
  uint32_t status = timer.status();
  if (status != SVC_OK) return status;
  SetCallState(timer.get(), kCalling);
  timer->lastServiceTime.store(static_cast<uint32_t>(call[kCallStarted].value.u64));
  SVC_TIMER_ROUTINE routine = timer->routine.load();
  if (routine != nullptr) {
    TraceServicing("Timer: Servicing timer %s", handle);
    timer->arguments[kTimerArgument] = HandleVariant(handle);
    uint32_t elapsed = static_cast<uint32_t>(call[kCallElapsed].value.u64);
    timer->callThread.store(SvcGetCurrentThreadIdEx());
    status = PrvCallGuarded("Timer routine", [&] { return routine(elapsed, timer->arguments); });
    timer->callThread.store(0);
    TraceServicing("Timer: Done servicing timer %s", handle);
    if (status != SVC_OK) timer->routine.store(nullptr);
  }
  SetCallState(timer.get(), kReturned);
  return status;
}

// A submitted call is looked at again after the retry rest, in case the pool completes the
// item without the call (its owner instance was not ready): then it is submitted again. A paused
// timer is scheduled by whoever resumes it.
void RecheckQueuedLocked(TimerRecord* timer, uint64_t now) SUP_REQUIRES(g_service.lock) {
  if (timer->frequency.load() == 0) return;
  ScheduleAtLocked(timer, now + kPrvTimerRetryRestMs);
}

void SubmitLocked(TimerRecord* timer, uint64_t now) SUP_REQUIRES(g_service.lock) {
  uint32_t started = ServiceTime(now);
  uint32_t elapsed = started - timer->lastServiceTime.load();
  SVC_HANDLE_INFO info;
  SUP_IGNORE_STATUS(SvcGetHandleInfo(HANDLE_TYPE_TIMER, timer->handle, &info));
  SVC_VARIANT call[kCallVariants] = {HandleVariant(timer->handle), HandleVariant(started),
                                     HandleVariant(elapsed)};
  if (SvcSubmitWork(TimerCall, info.description, timer->owner, kCallVariants, call,
                    &timer->runningCall) != SVC_OK) {
    timer->routine.store(nullptr);
    return;
  }
  timer->callState = kSubmitted;
  RecheckQueuedLocked(timer, now);
}

// One heap entry come due: collect the previous call, then submit, wait or drop.
void ServiceDueLocked(HeapEntry const& entry, uint64_t now) SUP_REQUIRES(g_service.lock) {
  PinnedTimer timer(entry.handle);
  TimerRecord* record = timer.get();
  if (record == nullptr || record->entrySequence != entry.sequence) {
    if (g_service.staleEntries > 0) --g_service.staleEntries;
    return;
  }
  record->entrySequence = 0;
  if (record->routine.load() == nullptr) return;
  if (record->runningCall != 0) {
    bool completed = SvcHasWorkCompleted(record->runningCall) != 0;
    if (!completed && record->callState == kCalling) return;
    if (!completed && record->callState == kSubmitted) {
      RecheckQueuedLocked(record, now);
      return;
    }
    SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&record->runningCall));
    record->callState = kNoCall;
  }
  uint64_t delay = 0;
  if (!DelayOf(record, now, &delay)) return;
  if (delay > 0) {
    ScheduleAtLocked(record, now + delay);
  } else {
    SubmitLocked(record, now);
  }
}

uint32_t ServiceEntry(uint32_t, SVC_VARIANT*) {
  if (!LockService()) return SVC_OK;
  std::vector<HeapEntry>& heap = *g_service.heap;
  while (ServiceRunning()) {
    uint64_t now = KernelNow();
    while (ServiceRunning() && !heap.empty() && heap.front().due <= now) {
      std::pop_heap(heap.begin(), heap.end(), DueLater{});
      HeapEntry entry = heap.back();
      heap.pop_back();
      ServiceDueLocked(entry, now);
    }
    if (!ServiceRunning()) break;
    uint64_t rest = heap.empty() ? kPrvTimerIdleRestMs
                                 : std::min<uint64_t>(heap.front().due - now, kPrvTimerIdleRestMs);
    rest = PrvProbeAt(kPrvTimerRestPoint, heap.size(), 0, rest);
    SUP_IGNORE_STATUS(
        OsdWaitConditionFor(&g_service.changed, &g_service.lock, static_cast<uint32_t>(rest)));
  }
  PrvUnlockOrDie(&g_service.lock);
  return SVC_OK;
}

void StopService() {
  if (!LockService()) return;
  g_service.running.store(0);
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_service.changed));
  PrvUnlockOrDie(&g_service.lock);
  SUP_IGNORE_STATUS(PrvWaitForThreadEnd(g_service.ticket));
}

// Teardown: nothing can be done about a condition or lock the system fails to destroy.
void ReleaseService() SUP_NO_THREAD_SAFETY_ANALYSIS {
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_service.changed));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_service.lock));
  delete g_service.heap;
  g_service.heap = nullptr;
}

void ReleaseEveryTimer() {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_TIMER, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseTimer(handle));
  }
}

}  // namespace

uint32_t PrvInitTimerManager(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  g_service.heap = new (std::nothrow) std::vector<HeapEntry>();
  if (g_service.heap == nullptr) return SVC_NO_MEMORY;
  g_service.lastSequence = 0;
  g_service.staleEntries = 0;
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_service.lock);
  if (status != SVC_OK) {
    delete g_service.heap;
    g_service.heap = nullptr;
    return status;
  }
  status = OsdCreateCondition(&g_service.changed);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_service.lock));
    delete g_service.heap;
    g_service.heap = nullptr;
    return status;
  }
  g_service.running.store(1);
  status =
      PrvAllocateThread(ServiceEntry, kServiceName, SVC_STACK_TIMER, 0, nullptr, &g_service.ticket);
  if (status != SVC_OK) {
    g_service.running.store(0);
    ReleaseService();
  }
  return status;
}

// Timers are released while the lock still exists: a call in progress takes it at its end.
uint32_t PrvDeinitTimerManager(void) {
  if (!ServiceRunning()) return SVC_OK;
  StopService();
  ReleaseEveryTimer();
  ReleaseService();
  return SVC_OK;
}

uint32_t SvcAllocateTimerEx(SVC_TIMER_ROUTINE routine, const char* name, uint32_t frequency,
                            uint32_t startNow, SVC_HANDLE owner, const SVC_VARIANT* user,
                            SVC_HANDLE* timer) {
  if (timer == nullptr) return SVC_BAD_ARGUMENT;
  *timer = 0;
  if (routine == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_TIMER, sizeof(TimerRecord),
                                      name != nullptr ? name : kDefaultName, &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = new (object) TimerRecord{};
  record->handle = handle;
  record->routine.store(routine);
  record->owner = owner;
  record->frequency.store(frequency);
  record->lastServiceTime.store(startNow != 0 ? ServiceTimeNow() : 0);
  record->arguments[kUserArgument].type = SVC_VT_NUMBER;
  if (user != nullptr) record->arguments[kUserArgument] = *user;
  record->arguments[kTimerArgument] = HandleVariant(handle);
  status = SvcSetHandleReady(HANDLE_TYPE_TIMER, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_TIMER, handle));
    return status;
  }
  Reschedule(record);
  *timer = handle;
  return SVC_OK;
}

uint32_t SvcAllocateTimer(SVC_TIMER_ROUTINE routine, const char* name, uint32_t frequency,
                          SVC_HANDLE owner, const SVC_VARIANT* user, SVC_HANDLE* timer) {
  return SvcAllocateTimerEx(routine, name, frequency, 0, owner, user, timer);
}

// The withdrawal waits for a call in progress, which holds a pin; the timer's own routine
// would wait for itself, so it is refused.
uint32_t SvcReleaseTimer(SVC_HANDLE timer) {
  {
    PinnedTimer pinned(timer);
    if (pinned.status() != SVC_OK) return pinned.status();
    if (pinned->callThread.load() == SvcGetCurrentThreadIdEx()) return SVC_BAD_ARGUMENT;
  }
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_TIMER, timer, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<TimerRecord*>(object);
  if (record->runningCall != 0) SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&record->runningCall));
  if (LockService()) {
    if (record->entrySequence != 0 && ServiceRunning()) NoteStaleLocked();
    PrvUnlockOrDie(&g_service.lock);
  }
  return SvcReleaseHandle(HANDLE_TYPE_TIMER, timer);
}

uint32_t SvcGetTimerFrequency(SVC_HANDLE timer, uint32_t* frequency) {
  if (frequency == nullptr) return SVC_BAD_ARGUMENT;
  PinnedTimer pinned(timer);
  if (pinned.status() != SVC_OK) return pinned.status();
  *frequency = pinned->frequency.load();
  return SVC_OK;
}

uint32_t SvcSetTimerFrequency(SVC_HANDLE timer, uint32_t frequency) {
  return ChangeTimer(timer,
                     [frequency](TimerRecord* record) { record->frequency.store(frequency); });
}

uint32_t SvcSetTimerLastServiceTime(SVC_HANDLE timer, uint32_t milliseconds) {
  return ChangeTimer(
      timer, [milliseconds](TimerRecord* record) { record->lastServiceTime.store(milliseconds); });
}

uint32_t SvcQueueTimerCall(SVC_HANDLE timer, uint32_t frequency) {
  return ChangeTimer(timer, [frequency](TimerRecord* record) {
    record->frequency.store(frequency);
    record->lastServiceTime.store(ServiceTimeNow());
  });
}
