// Timers: one service thread "Sup: Timer service" walks the TIMER handles, and each due call
// runs in the work pool, so a slow routine holds up no other timer and a timer's next call
// waits until its previous one has completed.
//
// Every access to a timer record pins its handle. The record's routine, frequency and last
// service time are atomics: the service thread, the call on a worker and the API functions
// read and change them side by side. The running-call field is touched only by the service
// thread, and by the release once the handle is withdrawn (so the service thread is done).
//
// Locking. The service lock (a system semaphore of kind 1) guards nothing but the rest
// between passes: the stop broadcasts the condition bound to it, so the thread ends at once.
// Times come from the kernel clock (SvcGetTimeInMilliseconds), so tests can run them fast.
#include "sup/timer.h"

#include <atomic>
#include <new>

#include "handle_int.h"
#include "kernel_int.h"
#include "semaphore_int.h"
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

struct TimerRecord {
  SVC_HANDLE handle;
  std::atomic<SVC_TIMER_ROUTINE> routine;  // null once disabled
  SVC_HANDLE owner;
  std::atomic<uint32_t> frequency;
  std::atomic<uint32_t> lastServiceTime;  // 0: due at the next pass
  SVC_HANDLE runningCall;
  std::atomic<uint32_t> callThread;  // thread id of the call in progress, 0 when none
  SVC_VARIANT arguments[kCallArgumentCount];
};

struct TimerService {
  SVC_SEMAPHORE lock;
  PRV_CONDITION stopped;
  std::atomic<uint32_t> running;
  uint64_t ticket;
};

TimerService g_service;

// 0 stands for "due at once", so a clock reading of 0 is stored as 1.
uint32_t ServiceTimeNow() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now != 0 ? now : 1;
}

SVC_VARIANT HandleVariant(uint64_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = value;
  return variant;
}

using PinnedTimer = PrvPinned<TimerRecord, HANDLE_TYPE_TIMER>;

// Runs `change(timer)` on the pinned timer; the pin's failure otherwise.
template <typename Change>
uint32_t WithTimer(SVC_HANDLE handle, Change change) {
  PinnedTimer timer(handle);
  if (timer.status() != SVC_OK) return timer.status();
  return change(timer.get());
}

void TraceServicing(const char* format, SVC_HANDLE handle) {
  if (SvcIsMessageEnabled(TRACE_TIMER) == 0) return;
  SVC_HANDLE_INFO info;
  SUP_IGNORE_STATUS(SvcGetHandleInfo(HANDLE_TYPE_TIMER, handle, &info));
  Msg(TRACE_TIMER, format, info.description);
}

// A work item's routine: one call of the timer named by the first argument.
uint32_t TimerCall(SVC_HANDLE, uint32_t, SVC_VARIANT* call) {
  SVC_HANDLE handle = call[kCallTimer].value.handle;
  PinnedTimer timer(handle);
  uint32_t status = timer.status();
  if (status != SVC_OK) return status;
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
  return status;
}

void SubmitWhenDue(TimerRecord* timer, SVC_HANDLE handle) {
  uint32_t frequency = timer->frequency.load();
  uint32_t last = timer->lastServiceTime.load();
  uint32_t now = ServiceTimeNow();
  uint32_t elapsed = now - last;
  if (frequency == 0 || (last != 0 && elapsed < frequency)) return;
  SVC_HANDLE_INFO info;
  SUP_IGNORE_STATUS(SvcGetHandleInfo(HANDLE_TYPE_TIMER, handle, &info));
  SVC_VARIANT call[kCallVariants] = {HandleVariant(handle), HandleVariant(now),
                                     HandleVariant(elapsed)};
  if (SvcSubmitWork(TimerCall, info.description, timer->owner, kCallVariants, call,
                    &timer->runningCall) != SVC_OK) {
    timer->routine.store(nullptr);
  }
}

void ServiceTimer(SVC_HANDLE handle) {
  PinnedTimer timer(handle);
  if (timer.status() != SVC_OK) return;
  bool idle = timer->runningCall == 0 || SvcHasWorkCompleted(timer->runningCall) != 0;
  if (timer->routine.load() != nullptr && idle) {
    if (timer->runningCall != 0) SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&timer->runningCall));
    SubmitWhenDue(timer.get(), handle);
  }
}

bool LockService() SUP_TRY_ACQUIRE(true, g_service.lock) {
  return OsdWaitSemaphore(&g_service.lock) == SVC_OK;
}

bool ServiceRunning() {
  return g_service.running.load() != 0;
}

uint32_t ServiceEntry(uint32_t, SVC_VARIANT*) {
  while (ServiceRunning()) {
    SVC_HANDLE handle = 0;
    while (ServiceRunning() && SvcGetNextHandle(HANDLE_TYPE_TIMER, &handle) == SVC_OK) {
      ServiceTimer(handle);
    }
    if (!LockService()) break;
    if (ServiceRunning()) {
      SUP_IGNORE_STATUS(
          OsdWaitConditionFor(&g_service.stopped, &g_service.lock, kPrvTimerPassRestMs));
    }
    PrvUnlockOrDie(&g_service.lock);
  }
  return SVC_OK;
}

void StopService() {
  if (!LockService()) return;
  g_service.running.store(0);
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_service.stopped));
  PrvUnlockOrDie(&g_service.lock);
  SUP_IGNORE_STATUS(PrvWaitForThreadEnd(g_service.ticket));
}

void ReleaseService() {
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_service.stopped));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_service.lock));
}

void ReleaseEveryTimer() {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_TIMER, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseTimer(handle));
  }
}

}  // namespace

uint32_t PrvInitTimerManager(void) {
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_service.lock);
  if (status != SVC_OK) return status;
  status = OsdCreateCondition(&g_service.stopped);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_service.lock));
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

uint32_t PrvDeinitTimerManager(void) {
  if (!ServiceRunning()) return SVC_OK;
  StopService();
  ReleaseService();
  ReleaseEveryTimer();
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
  uint32_t status = WithTimer(timer, [](TimerRecord* record) -> uint32_t {
    return record->callThread.load() == SvcGetCurrentThreadIdEx() ? SVC_BAD_ARGUMENT : SVC_OK;
  });
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcSetHandleNotReady(HANDLE_TYPE_TIMER, timer, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<TimerRecord*>(object);
  if (record->runningCall != 0) SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&record->runningCall));
  return SvcReleaseHandle(HANDLE_TYPE_TIMER, timer);
}

uint32_t SvcGetTimerFrequency(SVC_HANDLE timer, uint32_t* frequency) {
  if (frequency == nullptr) return SVC_BAD_ARGUMENT;
  return WithTimer(timer, [frequency](TimerRecord* record) {
    *frequency = record->frequency.load();
    return SVC_OK;
  });
}

uint32_t SvcSetTimerFrequency(SVC_HANDLE timer, uint32_t frequency) {
  return WithTimer(timer, [frequency](TimerRecord* record) {
    record->frequency.store(frequency);
    return SVC_OK;
  });
}

uint32_t SvcSetTimerLastServiceTime(SVC_HANDLE timer, uint32_t milliseconds) {
  return WithTimer(timer, [milliseconds](TimerRecord* record) {
    record->lastServiceTime.store(milliseconds);
    return SVC_OK;
  });
}

uint32_t SvcQueueTimerCall(SVC_HANDLE timer, uint32_t frequency) {
  return WithTimer(timer, [frequency](TimerRecord* record) {
    record->frequency.store(frequency);
    record->lastServiceTime.store(ServiceTimeNow());
    return SVC_OK;
  });
}
