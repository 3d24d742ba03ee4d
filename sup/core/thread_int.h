// Internal side of the thread manager: threads the kernel waits for by ticket, the kernel's
// clock of long waits, and the Linux layer beneath threads.
#pragma once

#include <cstdint>

#include "sup/thread.h"

// The clock that times every time-out and long wait of the kernel: milliseconds of the
// monotonic clock. Tests install their own source to run long waits fast; null restores the
// monotonic clock. SvcGetTimeInMilliseconds reads the same source, PrvGetKernelMilliseconds
// (sup/thread.h) reads it in 64 bits.
typedef uint64_t (*PRV_KERNEL_CLOCK)(void* context);
void PrvSetKernelClock(PRV_KERNEL_CLOCK clock, void* context);
// The same clock's pause: SvcDelay sleeps through it. Tests that drive the clock install their
// own, which may move the clock on instead of sleeping; null sleeps for real.
typedef void (*PRV_KERNEL_SLEEP)(uint32_t milliseconds, void* context);
void PrvSetKernelSleep(PRV_KERNEL_SLEEP sleep, void* context);
// The same clock's local wall time, read by SvcGetLocalSystemTime and the time value functions:
// a test's reading, or null for the operating system's (the text area reads it then).
typedef uint32_t (*PRV_LOCAL_CLOCK)(uint32_t* time);
void PrvSetKernelLocalClock(PRV_LOCAL_CLOCK clock);
PRV_LOCAL_CLOCK PrvGetKernelLocalClock(void);

// How often a wait for threads reports what it still waits for, on the kernel clock.
constexpr uint32_t kPrvThreadWaitReportMs = 5000;

// As SvcAllocateThread; `ticket` (may be null) names the thread for PrvWaitForThreadEnd.
[[nodiscard]] uint32_t PrvAllocateThread(SVC_THREAD_ENTRY entry, const char* name,
                                         uint32_t stackSize, uint32_t argumentCount,
                                         const SVC_VARIANT* arguments, uint64_t* ticket);
// Returns once the thread of that ticket has left its entry and its end is booked, so it
// touches no more state of its starter; the wait reports every kPrvThreadWaitReportMs.
// 3 when the thread manager is not running.
[[nodiscard]] uint32_t PrvWaitForThreadEnd(uint64_t ticket);

// Runs a kernel thread's life; the Linux layer calls it on the new thread.
void PrvRunThread(void* record);

// Linux layer.
uint32_t OsdInitThreadManager(void);
uint32_t OsdDeinitThreadManager(void);
uint32_t OsdInitThreadEnvironment(void);
uint32_t OsdDeinitThreadEnvironment(void);
// A joinable thread running PrvRunThread(record); a stack size the system refuses falls back
// to its default. 14 when the thread cannot be created.
[[nodiscard]] uint32_t OsdStartThread(uint32_t stackSize, void* record, uint64_t* osThread);
void OsdJoinThread(uint64_t osThread);
uint64_t OsdGetMonotonicMilliseconds(void);
void OsdYieldProcessor(void);
// Ends early when a signal interrupts it.
void OsdSleep(uint32_t milliseconds);
// Errors are ignored.
void OsdSetNiceValue(int32_t nice);
