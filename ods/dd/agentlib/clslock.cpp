// The class lock of an agent module (clslock.h).
#include "clslock.h"

#include <cstdlib>

#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/fault.h"
#include "sup/semaphore.h"
#include "sup/thread.h"
#include "utl.h"

namespace {

constexpr char kLockName[] = "Sys:Sem";

// The kernel clock: a 32-bit millisecond tick compared by unsigned difference.
uint32_t KernelMilliseconds() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

// A wait for the wake event of at most `milliseconds`; any status: the waiter looks again.
void WaitForWake(SVC_HANDLE event, uint32_t milliseconds) {
  if (PrvProbeAt(kAgentLockWaitPoint, event, milliseconds, 0) != 0) return;
  SUP_IGNORE_STATUS(SvcWaitForEventTimeout(event, milliseconds));
}

// A kernel-internal lock that fails is a fault of the process, not a status.
void Lock(AGENT_CLASS_LOCK* lock) {
  if (SvcLockResource(lock->mutex) != 0) std::abort();
}
void Unlock(AGENT_CLASS_LOCK* lock) {
  if (SvcUnlockResource(lock->mutex) != 0) std::abort();
}

// Under the mutex: grants the request when it can.
bool Grant(AGENT_CLASS_LOCK* lock, uint32_t shared, uint32_t classId) {
  if (shared != 0 ? lock->exclusive != 0 : lock->exclusive != 0 || lock->shared != 0) return false;
  if (shared != 0) {
    ++lock->shared;
  } else {
    ++lock->exclusive;
  }
  lock->holderClass = classId;
  return true;
}

}  // namespace

uint32_t BndInitClassLock(AGENT_CLASS_LOCK* lock) {
  if (lock == nullptr) return UTL_STATUS_BAD_ARGUMENT;
  *lock = AGENT_CLASS_LOCK{};
  uint32_t status = SvcAllocateResourceLock(kLockName, &lock->mutex);
  if (status == 0) status = SvcAllocateSignalEvent(kLockName, &lock->wake);
  if (status != 0) BndFreeClassLock(lock);
  return status;
}

void BndFreeClassLock(AGENT_CLASS_LOCK* lock) {
  if (lock == nullptr) return;
  if (lock->wake != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(lock->wake));
  if (lock->mutex != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock->mutex));
  *lock = AGENT_CLASS_LOCK{};
}

uint32_t BndAcquireClassLock(_tagODSOBJECT* object, uint32_t shared, AGENT_CLASS_LOCK* lock) {
  if (object == nullptr || lock == nullptr || lock->mutex == 0) return UTL_STATUS_BAD_ARGUMENT;
  uint32_t elapsed = 0;
  uint32_t last = KernelMilliseconds();
  for (;;) {
    Lock(lock);
    if (Grant(lock, shared, object->classId)) {
      Unlock(lock);
      return UTL_STATUS_OK;
    }
    ++lock->waiters;
    Unlock(lock);
    uint32_t status = object->task != nullptr ? OdsClsCheckTaskCancel(object->task, 0) : 0;
    if (status == 0 && elapsed >= AGENT_LOCK_TIMEOUT_MS) status = UTL_STATUS_TIMED_OUT;
    if (status == 0) {
      const uint32_t left = AGENT_LOCK_TIMEOUT_MS - elapsed;
      WaitForWake(lock->wake, left < AGENT_LOCK_STEP_MS ? left : uint32_t{AGENT_LOCK_STEP_MS});
    }
    Lock(lock);
    --lock->waiters;
    Unlock(lock);
    if (status != 0) return status;
    // A clock that went backwards shows as a huge step and ends the wait.
    const uint32_t now = KernelMilliseconds();
    const uint32_t step = now - last;
    last = now;
    elapsed =
        step > AGENT_LOCK_TIMEOUT_MS - elapsed ? uint32_t{AGENT_LOCK_TIMEOUT_MS} : elapsed + step;
  }
}

uint32_t BndReleaseClassLock(_tagODSOBJECT*, uint32_t shared, AGENT_CLASS_LOCK* lock) {
  if (lock == nullptr || lock->mutex == 0) return UTL_STATUS_OK;
  Lock(lock);
  uint32_t& count = shared != 0 ? lock->shared : lock->exclusive;
  if (count != 0) --count;
  if (lock->shared == 0 && lock->exclusive == 0) lock->holderClass = 0;
  const uint32_t waiters = lock->waiters;
  Unlock(lock);
  for (uint32_t woken = 0; woken < waiters; ++woken) SUP_IGNORE_STATUS(SvcSignalEvent(lock->wake));
  return UTL_STATUS_OK;
}
