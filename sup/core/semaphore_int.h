// Internal side of the semaphore record: the operating-system calls behind one record, and
// the condition the handle manager waits on while pins drain.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "sup/list.h"
#include "sup/semaphore.h"

// Creates the operating-system object of the record's kind (34 on failure).
uint32_t OsdCreateSemaphore(SVC_SEMAPHORE* record);
// Destroys it (36 when not valid, 122 on failure); does not touch the valid field.
uint32_t OsdDestroySemaphore(SVC_SEMAPHORE* record);

// The kernel's own locks. Going on without such a lock would corrupt the state it guards
// quietly, so a lock or unlock that fails is a CRITICAL trace line and an abort. A record
// embedded in a kernel record:
void PrvLockOrDie(SVC_SEMAPHORE* record) SUP_ACQUIRE(record);
void PrvUnlockOrDie(SVC_SEMAPHORE* record) SUP_RELEASE(record);
// A lock the kernel holds as a SEM handle, with its pinned record or without one:
void PrvLockResourceOrDie(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) SUP_ACQUIRE(pinned);
void PrvUnlockResourceOrDie(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) SUP_RELEASE(pinned);
void PrvLockResourceOrDie(SVC_HANDLE handle);
void PrvUnlockResourceOrDie(SVC_HANDLE handle);
// The lock of a kernel list (nothing for a list without one).
void PrvLockListOrDie(SVC_LIST* list);
void PrvUnlockListOrDie(SVC_LIST* list);
// The global-data lock, as SvcLockGlobalData takes it; before start-up and after shut-down,
// when it does not exist and no other thread runs, nothing.
void PrvLockGlobalData(void);
void PrvUnlockGlobalData(void);
// Releasing a lock object at teardown is the one place where a failure is ignored: nothing
// can be done about a lock the system fails to destroy, and nobody uses it any more.

// The calling thread's kernel thread id (never 0).
uint32_t OsdGetCurrentThreadId(void);

// Failure lines of the OS layer normally go to the system log; tests take them instead.
typedef void (*PRV_OS_LOG_SINK)(const char* identity, const char* line, void* context);
void PrvSetOsLogSink(PRV_OS_LOG_SINK sink, void* context);

// A condition bound to a resource lock, timed on the monotonic clock.
struct PRV_CONDITION {
  uint32_t valid;
  pthread_cond_t condition;
};

uint32_t OsdCreateCondition(PRV_CONDITION* condition);
uint32_t OsdDestroyCondition(PRV_CONDITION* condition);
uint32_t OsdBroadcastCondition(PRV_CONDITION* condition);
// Called with `lock` (a resource lock) held; it is held again on return. Returns 0 when
// woken (possibly spuriously), SVC_TIMEOUT when the time ran out.
uint32_t OsdWaitConditionFor(PRV_CONDITION* condition, SVC_SEMAPHORE* lock, uint32_t milliseconds)
    SUP_REQUIRES(lock);
