// Semaphore records: resource locks (kind 1) and signal events (kind 2), as system
// semaphores embedded in kernel records or as SEM handles.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "sup/base.h"
#include "sup/threadsafety.h"

enum : uint32_t {
  SEMAPHORE_KIND_RESOURCE_LOCK = 1,
  SEMAPHORE_KIND_SIGNAL_EVENT = 2,
};

// A resource lock record is the capability the lock annotations name.
struct SUP_CAPABILITY("mutex") SVC_SEMAPHORE {
  uint32_t kind;
  uint32_t valid;
  uint32_t holder;
  pthread_mutex_t mutex;
  sem_t event;
};

SUP_STATUS SvcAllocateResourceLock(const char* name, SVC_HANDLE* handle);
SUP_STATUS SvcAllocateSignalEvent(const char* name, SVC_HANDLE* handle);
SUP_STATUS SvcAllocateResourceLockEx(const char* name, SVC_HANDLE* handle, SVC_SEMAPHORE** pinned);
SUP_STATUS SvcAllocateSignalEventEx(const char* name, SVC_HANDLE* handle, SVC_SEMAPHORE** pinned);
SUP_STATUS SvcReleaseResourceLock(SVC_HANDLE handle);
SUP_STATUS SvcReleaseSignalEvent(SVC_HANDLE handle);
SUP_STATUS SvcReleaseResourceLockEx(SVC_HANDLE handle, SVC_SEMAPHORE** pinned);
SUP_STATUS SvcReleaseSignalEventEx(SVC_HANDLE handle, SVC_SEMAPHORE** pinned);
SUP_STATUS SvcLockResource(SVC_HANDLE handle);
SUP_STATUS SvcWaitForEvent(SVC_HANDLE handle);
SUP_STATUS SvcUnlockResource(SVC_HANDLE handle);
SUP_STATUS SvcSignalEvent(SVC_HANDLE handle);
SUP_STATUS SvcLockResourceEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) SUP_ACQUIRE(pinned);
SUP_STATUS SvcWaitForEventEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned);
// Waits at most `milliseconds` of the monotonic clock for the signal event: 52 when the time
// ran out first, 36 for a resource lock.
SUP_STATUS SvcWaitForEventTimeout(SVC_HANDLE handle, uint32_t milliseconds);
SUP_STATUS SvcUnlockResourceEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned) SUP_RELEASE(pinned);
SUP_STATUS SvcUnlockResourceExEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned, uint32_t unused)
    SUP_RELEASE(pinned);
SUP_STATUS SvcSignalEventEx(SVC_HANDLE handle, SVC_SEMAPHORE* pinned);
SUP_EXPORT uint32_t DbgGetLockingThreadId(SVC_HANDLE handle);
SUP_EXPORT uint32_t DbgIsSemLockedByMe(SVC_HANDLE handle);

// System semaphores, used directly by the kernel's own managers.
SUP_STATUS PrvAllocateSystemSemaphore(uint32_t kind, SVC_SEMAPHORE* record);
SUP_STATUS PrvReleaseSystemSemaphore(SVC_SEMAPHORE* record);
// On a resource lock these take and drop it; on a signal event the annotations do not apply
// (events are waited for and signalled through the Svc* calls).
SUP_STATUS OsdWaitSemaphore(SVC_SEMAPHORE* record) SUP_ACQUIRE(record);
SUP_STATUS OsdSignalSemaphore(SVC_SEMAPHORE* record) SUP_RELEASE(record);
// A signal event only: 52 when the wait outlasted the bound, 36 for a resource lock.
SUP_STATUS OsdWaitSignalEventTimeout(SVC_SEMAPHORE* record, uint32_t milliseconds);
