// Kernel threads, service threads, the small per-thread services, atomic counters and the
// millisecond clock.
#pragma once

#include "sup/base.h"
#include "sup/semaphore.h"
#include "sup/variant.h"

// A thread receives its own copy of at most this many variants.
enum : uint32_t {
  SVC_THREAD_MAX_ARGUMENTS = 8,
  SVC_THREAD_NAME_BYTES = 32,
};

// Stack sizes the system asks for.
enum : uint32_t {
  SVC_STACK_SERVICE = 0x20000,  // signal thread, event threads, work pool, registration
  SVC_STACK_ROVER = 0x10000,
  SVC_STACK_TIMER = 0x8000,
};

// Levels of SvcSetPriority; every other value counts as normal.
enum : uint32_t {
  SVC_PRIORITY_LOWEST = 0,
  SVC_PRIORITY_NORMAL = 1,
  SVC_PRIORITY_ABOVE_NORMAL = 2,
  SVC_PRIORITY_HIGH = 3,
  SVC_PRIORITY_HIGHEST = 4,
};

// Called with the argument count and the thread's copy of the arguments; the result is ignored.
typedef uint32_t (*SVC_THREAD_ENTRY)(uint32_t argumentCount, SVC_VARIANT* arguments);

SUP_STATUS SvcAllocateThread(SVC_THREAD_ENTRY entry, const char* name, uint32_t stackSize,
                             uint32_t argumentCount, const SVC_VARIANT* arguments);
// A thread ends when its entry returns; this returns 0 and leaves the caller running.
SUP_STATUS SvcReleaseThread(void);
SUP_STATUS SvcGetCurrentThreadId(uint32_t* id);
SUP_EXPORT uint32_t SvcGetCurrentThreadIdEx(void);
// Thread names are cut to 31 bytes at a whole character. 64: the caller is no kernel thread.
SUP_STATUS SvcSetThreadName(const char* name, uint32_t oldNameSize, char* oldName);
SUP_STATUS SvcGetThreadName(uint32_t size, char* name);
// The thread with that id raises event 0x10018 when its entry returns.
SUP_STATUS SvcSetThreadCleanupEvent(uint32_t threadId);
SUP_STATUS SvcSetPriority(uint32_t level);
SUP_STATUS SvcDispatch(void);
SUP_STATUS SvcPollingDispatch(void);
SUP_STATUS SvcDelay(uint32_t milliseconds);
SUP_STATUS SvcSetContext(uint32_t* context);
SUP_STATUS SvcRestoreContext(uint32_t context);

// Service threads. The entry loops while SvcWaitForService returns 0, doing one pass of work
// per wake-up, then calls SvcTerminateServiceThread and returns.
enum : uint32_t {
  SVC_SERVICE_STOPPED = 0,
  SVC_SERVICE_RUNNING = 1,
  SVC_SERVICE_STOPPING = 2,
};

// Owned by the caller, usually inside its own state. The state is read and written
// atomically by the functions below.
struct SVC_SERVICE_THREAD {
  uint32_t state;
  SVC_HANDLE wakeUpEvent;
  SVC_SEMAPHORE* event;  // pinned for the service thread's life
};

SUP_STATUS SvcAllocateServiceThread(SVC_THREAD_ENTRY entry, const char* name, uint32_t stackSize,
                                    uint32_t argumentCount, const SVC_VARIANT* arguments,
                                    SVC_SERVICE_THREAD* record);
SUP_STATUS SvcWaitForService(SVC_SERVICE_THREAD* record);
SUP_STATUS SvcSignalServiceThread(SVC_SERVICE_THREAD* record);
SUP_STATUS SvcTerminateServiceThread(SVC_SERVICE_THREAD* record);
// Returns once the service thread has terminated.
SUP_STATUS SvcReleaseServiceThread(SVC_SERVICE_THREAD* record);

// Atomic counters: plain 32-bit words changed by an atomic read-modify-write.
SUP_STATUS SvcAtomicInc(uint32_t* counter);
SUP_STATUS SvcAtomicDec(uint32_t* counter);
SUP_EXPORT uint32_t SvcGetAtomicInc(uint32_t* counter);
SUP_EXPORT uint32_t SvcGetAtomicDec(uint32_t* counter);

// Milliseconds of the monotonic clock, kept as 32 bits: it wraps, so callers compare by
// unsigned difference.
SUP_STATUS SvcGetTimeInMilliseconds(uint32_t* milliseconds);
// The same kernel clock in 64 bits, which do not wrap, for modules that keep spans of any
// length; tests move it (thread_int.h).
SUP_EXPORT uint64_t PrvGetKernelMilliseconds(void);

SUP_EXPORT uint32_t SvcIsDebugBuild(void);
SUP_STATUS SvcEnterDebugger(void);

// The base font size of the current language's user interfaces: 10 for "chs", "cht" and
// "kor", 8 for "jpn", 8 with *scalable 1 for every other language. 36 for a null output.
SUP_STATUS SvcGetBaseFontSize(uint32_t* size, uint32_t* scalable);
