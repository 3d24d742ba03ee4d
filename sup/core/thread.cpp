// Kernel threads and service threads: the thread list that names every running thread and
// that the kernel's stop waits for, the small per-thread services, the atomic counters and the
// kernel clock.
//
// Locking. The thread-list lock (a system semaphore of kind 1) guards the thread list, every
// record on it, the ticket counter and the hand-over of ended threads. The manager's
// condition is bound to it and is broadcast whenever a thread ends or a service thread
// terminates. Lock order: thread-list lock, then the memory lock. No entry, event handler or
// trace line runs under it.
//
// Every thread is joinable. An ending thread hands itself over as the last ended one and
// joins the thread it replaces there, so at most one ended thread waits to be joined; the
// manager's stop joins it once the list is empty, and with it every thread before it.
#include "sup/thread.h"

#include <cxxabi.h>

#include <atomic>
#include <cstring>

#include "kernel_int.h"
#include "semaphore_int.h"
#include "sup/environment.h"
#include "sup/event.h"
#include "sup/list.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "thread_int.h"

namespace {

constexpr char kRecordTag[] = "Sup: Thread Env Block";
constexpr char kServiceEventName[] = "Sup: Service";
constexpr uint32_t kWaitSliceMs = 100;
constexpr uint32_t kReportBytes = 512;

struct ThreadRecord;

struct ThreadManager {
  SVC_SEMAPHORE lock;
  PRV_CONDITION changed;
  SVC_LIST threads SUP_GUARDED_BY(lock);
  uint64_t nextTicket SUP_GUARDED_BY(lock);
  uint64_t lastEnded SUP_GUARDED_BY(lock);
  bool hasLastEnded SUP_GUARDED_BY(lock);
};

struct KernelClock {
  std::atomic<PRV_KERNEL_CLOCK> clock;
  std::atomic<void*> context;
  std::atomic<PRV_KERNEL_SLEEP> sleep;
  std::atomic<void*> sleepContext;
  std::atomic<PRV_LOCAL_CLOCK> local;
};

ThreadManager g_threads;

struct ThreadRecord {
  SVC_LIST_ITEM links;
  uint32_t stackSize;
  uint32_t threadId SUP_GUARDED_BY(g_threads.lock);
  uint32_t argumentCount;
  SVC_VARIANT arguments[SVC_THREAD_MAX_ARGUMENTS];
  char name[SVC_THREAD_NAME_BYTES];
  uint32_t cleanupEvent SUP_GUARDED_BY(g_threads.lock);
  SVC_THREAD_ENTRY entry;
  uint64_t osThread;
  uint64_t ticket SUP_GUARDED_BY(g_threads.lock);
  // The entry has returned: lookups by id pass the record by.
  uint32_t ending SUP_GUARDED_BY(g_threads.lock);
  // The service this thread marked stopped while still in its entry: its release waits until
  // the thread has returned from the entry, whose code may go with its module once the release
  // returns.
  const SVC_SERVICE_THREAD* stopped SUP_GUARDED_BY(g_threads.lock);
  // The status of the thread's environment, kEnvironmentPending until the thread has set it
  // up: the start waits for it, and the thread waits until the start has read it (`seen`), so
  // its record outlives the start's read.
  uint32_t environment SUP_GUARDED_BY(g_threads.lock);
  bool seen SUP_GUARDED_BY(g_threads.lock);
};

constexpr uint32_t kEnvironmentPending = 0xFFFFFFFFu;

KernelClock g_clock;

// False when the lock is not taken; `status` then says why (3 when the manager is not running).
bool LockThreads(uint32_t* status = nullptr) SUP_TRY_ACQUIRE(true, g_threads.lock) {
  uint32_t result = OsdWaitSemaphore(&g_threads.lock);
  if (status != nullptr) *status = result == SVC_BAD_ARGUMENT ? SVC_NOT_HANDLED : result;
  return result == SVC_OK;
}

// Takes the lock back after it was dropped for a moment under a held lock's wait.
void RelockThreads() SUP_ACQUIRE(g_threads.lock) {
  PrvLockOrDie(&g_threads.lock);
}

void UnlockThreads() SUP_RELEASE(g_threads.lock) {
  PrvUnlockOrDie(&g_threads.lock);
}

void BroadcastLocked() SUP_REQUIRES(g_threads.lock) {
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_threads.changed));
}

ThreadRecord* AsRecord(SVC_LIST_ITEM* item) {
  return reinterpret_cast<ThreadRecord*>(item);
}

ThreadRecord* FindRunningLocked(uint32_t threadId) SUP_REQUIRES(g_threads.lock) {
  for (SVC_LIST_ITEM* item = g_threads.threads.first; item != nullptr; item = item->next) {
    ThreadRecord* record = AsRecord(item);
    if (record->ending == 0 && record->threadId == threadId) return record;
  }
  return nullptr;
}

ThreadRecord* FindTicketLocked(uint64_t ticket) SUP_REQUIRES(g_threads.lock) {
  for (SVC_LIST_ITEM* item = g_threads.threads.first; item != nullptr; item = item->next) {
    if (AsRecord(item)->ticket == ticket) return AsRecord(item);
  }
  return nullptr;
}

void CopyName(char* destination, uint32_t size, const char* name) {
  Utf8ncpy(destination, name != nullptr ? name : "", size);
}

// With the thread-list lock held (it is held again on return): waits until done() holds.
// Every report period on the kernel clock, describe() fills a trace line of what is still
// awaited, which is written with the lock released.
template <typename Done, typename Describe>
void WaitReportedLocked(Done done, Describe describe) SUP_REQUIRES(g_threads.lock) {
  uint64_t nextReport = PrvGetKernelMilliseconds() + kPrvThreadWaitReportMs;
  while (!done()) {
    uint64_t now = PrvGetKernelMilliseconds();
    if (now >= nextReport) {
      char line[kReportBytes];
      describe(line, static_cast<uint32_t>(sizeof line));
      UnlockThreads();
      Msg(TRACE_RESOURCE, "%s", line);
      RelockThreads();
      nextReport = now + kPrvThreadWaitReportMs;
      continue;
    }
    uint64_t remaining = nextReport - now;
    uint32_t slice = remaining < kWaitSliceMs ? static_cast<uint32_t>(remaining) : kWaitSliceMs;
    SUP_IGNORE_STATUS(OsdWaitConditionFor(&g_threads.changed, &g_threads.lock, slice));
  }
}

// Another thread marked the service stopped and has not returned from its entry yet.
bool LeavingServiceLocked(const SVC_SERVICE_THREAD* service) SUP_REQUIRES(g_threads.lock) {
  const uint32_t self = OsdGetCurrentThreadId();
  for (SVC_LIST_ITEM* item = g_threads.threads.first; item != nullptr; item = item->next) {
    const ThreadRecord* record = AsRecord(item);
    if (record->stopped == service && record->threadId != self) return true;
  }
  return false;
}

void DescribeRunningLocked(char* line, uint32_t size) SUP_REQUIRES(g_threads.lock) {
  CopyName(line, size, "Sup: Still waiting for threads:");
  for (SVC_LIST_ITEM* item = g_threads.threads.first; item != nullptr; item = item->next) {
    Utf8ncat(line, " \"", size);
    Utf8ncat(line, AsRecord(item)->name, size);
    Utf8ncat(line, "\"", size);
  }
}

void RaiseThreadEnded(uint32_t threadId) {
  SVC_VARIANT argument{};
  argument.type = SVC_VT_NUMBER;
  argument.value.u32 = threadId;
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_THREAD_ENDED, &argument));
}

// The record leaves the list only after the end event, so a wait by ticket covers it.
void EndThread(ThreadRecord* record) {
  if (!LockThreads()) return;
  record->ending = 1;
  bool raise = record->cleanupEvent != 0;
  uint32_t threadId = record->threadId;
  UnlockThreads();
  if (raise) RaiseThreadEnded(threadId);

  RelockThreads();
  SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(&g_threads.threads, record));
  bool joinPrevious = g_threads.hasLastEnded;
  uint64_t previous = g_threads.lastEnded;
  g_threads.lastEnded = record->osThread;
  g_threads.hasLastEnded = true;
  BroadcastLocked();
  UnlockThreads();
  SUP_IGNORE_STATUS(SvcReleaseMemory(record));
  if (joinPrevious) OsdJoinThread(previous);
}

void RunEntry(ThreadRecord* record) {
  try {
    record->entry(record->argumentCount, record->arguments);
  } catch (abi::__forced_unwind&) {
    EndThread(record);
    throw;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup: Thread \"%s\" ended by an exception", record->name);
  }
}

std::atomic_ref<uint32_t> StateOf(SVC_SERVICE_THREAD* record) {
  return std::atomic_ref<uint32_t>(record->state);
}

void WaitForServiceStop(SVC_SERVICE_THREAD* record) {
  if (!LockThreads()) return;
  WaitReportedLocked(
      [record]() SUP_REQUIRES(g_threads.lock) {
        return StateOf(record).load() == SVC_SERVICE_STOPPED && !LeavingServiceLocked(record);
      },
      [](char* line, uint32_t size) {
        CopyName(line, size, "Sup: Still waiting for a service thread to stop");
      });
  UnlockThreads();
}

int32_t NiceValueOf(uint32_t level) {
  switch (level) {
    case SVC_PRIORITY_LOWEST:
      return 10;
    case SVC_PRIORITY_ABOVE_NORMAL:
      return -5;
    case SVC_PRIORITY_HIGH:
      return -10;
    case SVC_PRIORITY_HIGHEST:
      return -20;
    default:
      return 0;
  }
}

}  // namespace

void PrvSetKernelClock(PRV_KERNEL_CLOCK clock, void* context) {
  g_clock.context.store(context);
  g_clock.clock.store(clock);
}

uint64_t PrvGetKernelMilliseconds(void) {
  PRV_KERNEL_CLOCK clock = g_clock.clock.load();
  if (clock == nullptr) return OsdGetMonotonicMilliseconds();
  return clock(g_clock.context.load());
}

void PrvSetKernelSleep(PRV_KERNEL_SLEEP sleep, void* context) {
  g_clock.sleepContext.store(context);
  g_clock.sleep.store(sleep);
}

void PrvSetKernelLocalClock(PRV_LOCAL_CLOCK clock) {
  g_clock.local.store(clock);
}

PRV_LOCAL_CLOCK PrvGetKernelLocalClock(void) {
  return g_clock.local.load();
}

// Start-up runs before any thread can take the lock.
uint32_t PrvInitThreadManager(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t status = OsdInitThreadManager();
  if (status != SVC_OK) return status;
  status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_threads.lock);
  if (status != SVC_OK) return status;
  status = OsdCreateCondition(&g_threads.changed);
  if (status == SVC_OK) status = SvcInitializeList(LIST_KIND_PLAIN, &g_threads.threads);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OsdDestroyCondition(&g_threads.changed));
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_threads.lock));
    return status;
  }
  g_threads.nextTicket = 0;
  g_threads.hasLastEnded = false;
  return SVC_OK;
}

// Waits for every kernel thread, however long it takes, and says so every report period.
uint32_t PrvDeinitThreadManager(void) {
  if (!LockThreads()) return SVC_OK;
  WaitReportedLocked(
      []() SUP_REQUIRES(g_threads.lock) { return g_threads.threads.first == nullptr; },
      DescribeRunningLocked);
  bool join = g_threads.hasLastEnded;
  uint64_t last = g_threads.lastEnded;
  g_threads.hasLastEnded = false;
  UnlockThreads();
  if (join) OsdJoinThread(last);
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_threads.changed));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_threads.lock));
  SUP_IGNORE_STATUS(OsdDeinitThreadManager());
  return SVC_OK;
}

uint32_t PrvAllocateThread(SVC_THREAD_ENTRY entry, const char* name, uint32_t stackSize,
                           uint32_t argumentCount, const SVC_VARIANT* arguments, uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  if (entry == nullptr || (argumentCount != 0 && arguments == nullptr)) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(ThreadRecord), 0, kRecordTag, &block);
  if (status != SVC_OK) return status;
  auto* record = static_cast<ThreadRecord*>(block);
  *record = ThreadRecord{};
  record->stackSize = stackSize;
  record->argumentCount =
      argumentCount < SVC_THREAD_MAX_ARGUMENTS ? argumentCount : SVC_THREAD_MAX_ARGUMENTS;
  for (uint32_t index = 0; index < record->argumentCount; ++index) {
    record->arguments[index] = arguments[index];
  }
  record->entry = entry;
  CopyName(record->name, sizeof record->name, name);

  if (!LockThreads(&status)) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(record));
    return status;
  }
  record->ticket = ++g_threads.nextTicket;
  record->environment = kEnvironmentPending;
  record->seen = false;
  SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&g_threads.threads, record));
  status = OsdStartThread(stackSize, record, &record->osThread);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(&g_threads.threads, record));
    UnlockThreads();
    SUP_IGNORE_STATUS(SvcReleaseMemory(record));
    return SVC_NO_MEMORY;
  }
  // A thread whose environment fails ends without running its entry: the start reports it,
  // so that no caller counts on a thread that never runs. The thread keeps its record until the
  // start has read the status.
  const auto setUp = [record]() SUP_REQUIRES(g_threads.lock) {
    return record->environment != kEnvironmentPending;
  };
  WaitReportedLocked(setUp, [record](char* line, uint32_t size) SUP_REQUIRES(g_threads.lock) {
    CopyName(line, size, "Sup: Still waiting for thread \"");
    Utf8ncat(line, record->name, size);
    Utf8ncat(line, "\" to start", size);
  });
  status = record->environment;
  if (status == SVC_OK && ticket != nullptr) *ticket = record->ticket;
  record->seen = true;
  BroadcastLocked();
  UnlockThreads();
  return status;
}

uint32_t PrvWaitForThreadEnd(uint64_t ticket) {
  uint32_t status = SVC_OK;
  if (!LockThreads(&status)) return status;
  WaitReportedLocked(
      [ticket]() SUP_REQUIRES(g_threads.lock) { return FindTicketLocked(ticket) == nullptr; },
      [ticket](char* line, uint32_t size) SUP_REQUIRES(g_threads.lock) {
        CopyName(line, size, "Sup: Still waiting for thread \"");
        ThreadRecord* record = FindTicketLocked(ticket);
        if (record != nullptr) Utf8ncat(line, record->name, size);
        Utf8ncat(line, "\" to end", size);
      });
  UnlockThreads();
  return SVC_OK;
}

void PrvRunThread(void* block) {
  auto* record = static_cast<ThreadRecord*>(block);
  // A thread whose environment cannot be set up (COM on Windows) ends without running.
  const uint32_t environment = OsdInitThreadEnvironment();
  const bool ready = environment == SVC_OK;
  if (LockThreads()) {
    record->threadId = OsdGetCurrentThreadId();
    record->environment = environment;
    BroadcastLocked();
    WaitReportedLocked([record]() SUP_REQUIRES(g_threads.lock) { return record->seen; },
                       [record](char* line, uint32_t size) SUP_REQUIRES(g_threads.lock) {
                         CopyName(line, size, "Sup: Thread \"");
                         Utf8ncat(line, record->name, size);
                         Utf8ncat(line, "\" still waiting for its start", size);
                       });
    UnlockThreads();
  }
  if (ready) RunEntry(record);
  // Out of the module's code: a release waiting for this thread need not wait for its end too,
  // whose event handlers may wait for what the releasing thread holds.
  if (LockThreads()) {
    if (record->stopped != nullptr) {
      record->stopped = nullptr;
      BroadcastLocked();
    }
    UnlockThreads();
  }
  if (ready) SUP_IGNORE_STATUS(OsdDeinitThreadEnvironment());
  EndThread(record);
}

uint32_t SvcAllocateThread(SVC_THREAD_ENTRY entry, const char* name, uint32_t stackSize,
                           uint32_t argumentCount, const SVC_VARIANT* arguments) {
  return PrvAllocateThread(entry, name, stackSize, argumentCount, arguments, nullptr);
}

uint32_t SvcReleaseThread(void) {
  return SVC_OK;
}

uint32_t SvcGetCurrentThreadId(uint32_t* id) {
  if (id == nullptr) return SVC_BAD_ARGUMENT;
  *id = OsdGetCurrentThreadId();
  return SVC_OK;
}

uint32_t SvcGetCurrentThreadIdEx(void) {
  return OsdGetCurrentThreadId();
}

// The lock is held on a flag (only while the manager runs), which the analysis cannot follow.
uint32_t SvcSetThreadName(const char* name, uint32_t oldNameSize,
                          char* oldName) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (oldName == nullptr) oldNameSize = 0;
  uint32_t threadId = OsdGetCurrentThreadId();
  ThreadRecord* record = nullptr;
  bool locked = LockThreads();
  if (locked) record = FindRunningLocked(threadId);
  if (record == nullptr) {
    if (locked) UnlockThreads();
    if (oldNameSize != 0) oldName[0] = '\0';
    return SVC_NOT_FOUND;
  }
  if (oldNameSize != 0) CopyName(oldName, oldNameSize, record->name);
  CopyName(record->name, sizeof record->name, name);
  UnlockThreads();
  return SVC_OK;
}

// The lock is held on a flag (only while the manager runs), which the analysis cannot follow.
uint32_t SvcGetThreadName(uint32_t size, char* name) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (name == nullptr) size = 0;
  uint32_t threadId = OsdGetCurrentThreadId();
  ThreadRecord* record = nullptr;
  bool locked = LockThreads();
  if (locked) record = FindRunningLocked(threadId);
  if (size != 0) CopyName(name, size, record != nullptr ? record->name : "");
  if (locked) UnlockThreads();
  return record != nullptr ? SVC_OK : SVC_NOT_FOUND;
}

uint32_t SvcSetThreadCleanupEvent(uint32_t threadId) {
  if (!LockThreads()) return SVC_NOT_FOUND;
  ThreadRecord* record = FindRunningLocked(threadId);
  if (record != nullptr) record->cleanupEvent = 1;
  UnlockThreads();
  return record != nullptr ? SVC_OK : SVC_NOT_FOUND;
}

uint32_t SvcSetPriority(uint32_t level) {
  OsdSetNiceValue(NiceValueOf(level));
  return SVC_OK;
}

uint32_t SvcDispatch(void) {
  SUP_IGNORE_STATUS(SvcCheckHeap());
  OsdYieldProcessor();
  return SVC_OK;
}

uint32_t SvcPollingDispatch(void) {
  SUP_IGNORE_STATUS(SvcCheckHeap());
  OsdYieldProcessor();
  OsdSleep(1);
  return SVC_OK;
}

uint32_t SvcDelay(uint32_t milliseconds) {
  SUP_IGNORE_STATUS(SvcCheckHeap());
  PRV_KERNEL_SLEEP sleep = g_clock.sleep.load();
  if (sleep != nullptr) {
    sleep(milliseconds, g_clock.sleepContext.load());
  } else {
    OsdSleep(milliseconds);
  }
  return SVC_OK;
}

uint32_t SvcSetContext(uint32_t* context) {
  if (context != nullptr) *context = 0;
  return SVC_OK;
}

uint32_t SvcRestoreContext(uint32_t /*context*/) {
  return SVC_OK;
}

uint32_t SvcAllocateServiceThread(SVC_THREAD_ENTRY entry, const char* name, uint32_t stackSize,
                                  uint32_t argumentCount, const SVC_VARIANT* arguments,
                                  SVC_SERVICE_THREAD* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status =
      SvcAllocateSignalEventEx(kServiceEventName, &record->wakeUpEvent, &record->event);
  if (status != SVC_OK) return status;
  StateOf(record).store(SVC_SERVICE_RUNNING);
  status = SvcAllocateThread(entry, name, stackSize, argumentCount, arguments);
  if (status == SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseSignalEventEx(record->wakeUpEvent, &record->event));
  record->wakeUpEvent = 0;
  record->event = nullptr;
  StateOf(record).store(SVC_SERVICE_STOPPED);
  return status;
}

uint32_t SvcWaitForService(SVC_SERVICE_THREAD* record) {
  if (record == nullptr || StateOf(record).load() != SVC_SERVICE_RUNNING) return SVC_NO_MORE;
  uint32_t status = SvcWaitForEventEx(record->wakeUpEvent, record->event);
  if (status != SVC_OK) return status;
  return StateOf(record).load() == SVC_SERVICE_RUNNING ? SVC_OK : SVC_NO_MORE;
}

uint32_t SvcSignalServiceThread(SVC_SERVICE_THREAD* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  return SvcSignalEventEx(record->wakeUpEvent, record->event);
}

// Nothing of the record is touched after the state is written: its owner may free it then.
uint32_t SvcTerminateServiceThread(SVC_SERVICE_THREAD* record) {
  if (record == nullptr) return SVC_OK;
  if (!LockThreads()) {
    StateOf(record).store(SVC_SERVICE_STOPPED);
    return SVC_OK;
  }
  if (ThreadRecord* self = FindRunningLocked(OsdGetCurrentThreadId()); self != nullptr) {
    self->stopped = record;
  }
  StateOf(record).store(SVC_SERVICE_STOPPED);
  BroadcastLocked();
  UnlockThreads();
  return SVC_OK;
}

namespace {
void DropServiceEvent(SVC_SERVICE_THREAD* record) {
  SUP_IGNORE_STATUS(SvcReleaseSignalEventEx(record->wakeUpEvent, &record->event));
  record->wakeUpEvent = 0;
  record->event = nullptr;
}
}  // namespace

// A thread may end by itself (its loop has its own end) before or while it is released: the
// state moves from running to stopping only once, and a thread that has already terminated
// leaves its wake event to the release, which still waits until it is out of its entry.
uint32_t SvcReleaseServiceThread(SVC_SERVICE_THREAD* record) {
  if (record == nullptr) return SVC_OK;
  uint32_t state = SVC_SERVICE_RUNNING;
  if (!StateOf(record).compare_exchange_strong(state, SVC_SERVICE_STOPPING)) {
    if (state != SVC_SERVICE_STOPPED) return SVC_OK;
    WaitForServiceStop(record);
    if (record->wakeUpEvent != 0) DropServiceEvent(record);
    return SVC_OK;
  }
  if (SvcSignalEventEx(record->wakeUpEvent, record->event) != SVC_OK) {
    record->wakeUpEvent = 0;
    StateOf(record).store(SVC_SERVICE_STOPPED);
    return SVC_OK;
  }
  WaitForServiceStop(record);
  DropServiceEvent(record);
  return SVC_OK;
}

uint32_t SvcAtomicInc(uint32_t* counter) {
  std::atomic_ref<uint32_t>(*counter).fetch_add(1);
  return SVC_OK;
}

uint32_t SvcAtomicDec(uint32_t* counter) {
  std::atomic_ref<uint32_t>(*counter).fetch_sub(1);
  return SVC_OK;
}

uint32_t SvcGetAtomicInc(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).fetch_add(1) + 1;
}

uint32_t SvcGetAtomicDec(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).fetch_sub(1) - 1;
}

uint32_t SvcGetTimeInMilliseconds(uint32_t* milliseconds) {
  if (milliseconds == nullptr) return SVC_BAD_ARGUMENT;
  *milliseconds = static_cast<uint32_t>(PrvGetKernelMilliseconds());
  return SVC_OK;
}

uint32_t SvcIsDebugBuild(void) {
  return 0;
}

// The operating-system layer answers whether it could break; on Linux it cannot.
uint32_t SvcEnterDebugger(void) {
  SUP_IGNORE_STATUS(OsdEnterDebugger());
  return SVC_OK;
}
