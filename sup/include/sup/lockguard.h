// Scoped holds of a resource lock for the kernel and the modules, annotated for the lock
// analysis: the lock is given back on every path out of the scope, error paths included.
// - SvcLockGuard guard(handle, lock) takes it; status() keeps a failed take, and held() says
//   whether it is held. Code that goes on after a failed take must not touch what the lock
//   guards: check held() first.
// - SvcRelockableGuard also gives the lock up around a wait and takes it back (Unlock(),
//   Relock()); its type says so, since what the lock guards may have changed in between.
// - SvcLockOrDie hold(handle) holds a lock reached by its handle alone, whose take cannot fail
//   in sound operation (a module's own lock). A failed take or give-back, a handle of 0 among
//   them, ends the process: nothing the lock guards could be trusted after it. A lock held
//   across calls (taken by one request, given back by another) uses SvcLockResourceOrDie and
//   SvcUnlockResourceOrDie.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

[[noreturn]] inline void SvcLockCallFailed(SVC_HANDLE handle, uint32_t status,
                                           const char* operation) {
  std::fprintf(stderr, "Sup: Lock %u %s failed (status %u)\n", static_cast<unsigned>(handle),
               operation, static_cast<unsigned>(status));
  std::abort();
}

inline void SvcLockResourceOrDie(SVC_HANDLE handle) {
  const uint32_t status = SvcLockResource(handle);
  if (status != SVC_OK) SvcLockCallFailed(handle, status, "take");
}

inline void SvcUnlockResourceOrDie(SVC_HANDLE handle) {
  const uint32_t status = SvcUnlockResource(handle);
  if (status != SVC_OK) SvcLockCallFailed(handle, status, "give-back");
}

class SvcLockOrDie {
 public:
  explicit SvcLockOrDie(SVC_HANDLE handle) : handle_(handle) { SvcLockResourceOrDie(handle); }
  ~SvcLockOrDie() { SvcUnlockResourceOrDie(handle_); }
  SvcLockOrDie(const SvcLockOrDie&) = delete;
  SvcLockOrDie& operator=(const SvcLockOrDie&) = delete;

 private:
  SVC_HANDLE handle_;
};
