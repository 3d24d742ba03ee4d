// Scoped holds of a resource lock for the kernel and the modules, annotated for the lock
// analysis: the lock is given back on every path out of the scope, error paths included.
// - SvcLockGuard guard(handle, lock) takes it; status() keeps a failed take, and held() says
//   whether it is held. Code that goes on after a failed take must not touch what the lock
//   guards: check held() first.
// - SvcRelockableGuard also gives the lock up around a wait and takes it back (Unlock(),
//   Relock()); its type says so, since what the lock guards may have changed in between.
#pragma once

#include <cstdint>

#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/threadsafety.h"

class SUP_SCOPED_CAPABILITY SvcLockGuard {
 public:
  SvcLockGuard(SVC_HANDLE handle, SVC_SEMAPHORE* lock) SUP_ACQUIRE(lock)
      : handle_(handle), lock_(lock), status_(SvcLockResourceEx(handle, lock)) {
    held_ = status_ == SVC_OK;
  }
  ~SvcLockGuard() SUP_RELEASE() {
    if (held_) SUP_IGNORE_STATUS(SvcUnlockResourceEx(handle_, lock_));
  }
  SvcLockGuard(const SvcLockGuard&) = delete;
  SvcLockGuard& operator=(const SvcLockGuard&) = delete;

  uint32_t status() const { return status_; }
  bool held() const { return held_; }

 protected:
  SVC_HANDLE handle_;
  SVC_SEMAPHORE* lock_;
  uint32_t status_;
  bool held_ = false;
};

class SUP_SCOPED_CAPABILITY SvcRelockableGuard : public SvcLockGuard {
 public:
  SvcRelockableGuard(SVC_HANDLE handle, SVC_SEMAPHORE* lock) SUP_ACQUIRE(lock)
      : SvcLockGuard(handle, lock) {}
  ~SvcRelockableGuard() SUP_RELEASE() {}

  // Gives the lock up; the guard's end does not give it again.
  void Unlock() SUP_RELEASE() {
    if (held_) SUP_IGNORE_STATUS(SvcUnlockResourceEx(handle_, lock_));
    held_ = false;
  }
  // Takes the lock again after Unlock(); the status says whether it is held.
  [[nodiscard]] uint32_t Relock() SUP_ACQUIRE() {
    if (held_) return SVC_OK;
    status_ = SvcLockResourceEx(handle_, lock_);
    held_ = status_ == SVC_OK;
    return status_;
  }
};
