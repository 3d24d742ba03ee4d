// The database lock, the one lock that serialises all work on catalog data, and the scoped
// guards it is held through, annotated for clang's lock analysis: the lock is given back on
// every path out of a scope, and code that needs it says so.
//
// - A function that runs with the lock held is declared SUP_REQUIRES(PrvDatabaseLock()), and a
//   field the lock guards SUP_GUARDED_BY(PrvDatabaseLock()).
// - PrvDatabaseGuard lock; takes the lock for the scope. A failed take is kept: check
//   lock.held() (or lock.status()) before touching anything the lock guards.
//       PrvDatabaseGuard lock;
//       if (!lock.held()) return lock.status();
// - PrvDatabaseGuard lock(PrvDatabaseGuard::kUnlessHeld); for code reached both with and
//   without the lock: takes it only when this thread does not hold it, and gives back only
//   what it took.
// - PrvRelockableDatabaseGuard lock; also gives the lock up and takes it back inside the
//   scope: Yield() hands it to a waiting request between two steps, Unlock() and Relock()
//   bracket a wait. Its type says that what the lock guards may have changed in between.
// - PrvDatabaseUnlocked unlocked; in code that runs with the lock held, gives it up for the
//   scope (a wait, a call to another node) and takes it back at the scope's end; Relock()
//   takes it back early and gives the status. PrvYieldDatabase() hands it over in place.
// - PrvDatabaseUnlockedIfHeld does the same for code reached both with and without the lock.
//   The analysis cannot follow a hold decided at run time, so it sees nothing of this one.
// PrvHoldsDatabaseLock() says whether the calling thread holds the lock (the kernel's locks do
// not record their holder); code that must take a task's lock gives it up first.
#pragma once

#include <cstdint>

#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/threadsafety.h"

// The lock as the analysis names it: the module's semaphore record.
SVC_SEMAPHORE* PrvDatabaseLock();

// Gives the database lock up between two steps of a long piece of work and takes it again.
// A request waiting for the lock gets it first: the caller waits for its grant (at most
// DTB_HANDOVER_WAIT_MS), since a plain unlock and lock would let the holder win again at once.
// Database lock held on entry and, unless the status says otherwise, on return.
[[nodiscard]] uint32_t PrvYieldDatabase() SUP_REQUIRES(PrvDatabaseLock());
// Whether the calling thread holds the database lock.
bool PrvHoldsDatabaseLock();

// The lock's own take and give-back, reachable only from the guards below, so that no code
// pairs them by hand. The lock is not recursive.
class PrvDatabaseLockCalls {
  friend class PrvDatabaseGuard;
  friend class PrvRelockableDatabaseGuard;
  friend class PrvDatabaseUnlocked;
  friend class PrvDatabaseUnlockedIfHeld;
  friend uint32_t PrvYieldDatabase();

  [[nodiscard]] static uint32_t Lock();
  static uint32_t Unlock();
};

class SUP_SCOPED_CAPABILITY PrvDatabaseGuard {
 public:
  enum UnlessHeld { kUnlessHeld };

  PrvDatabaseGuard() SUP_ACQUIRE(PrvDatabaseLock()) { Take(); }
  explicit PrvDatabaseGuard(UnlessHeld) SUP_ACQUIRE(PrvDatabaseLock()) {
    outer_ = PrvHoldsDatabaseLock();
    if (!outer_) Take();
  }
  ~PrvDatabaseGuard() SUP_RELEASE() {
    if (taken_) SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Unlock());
  }
  PrvDatabaseGuard(const PrvDatabaseGuard&) = delete;
  PrvDatabaseGuard& operator=(const PrvDatabaseGuard&) = delete;

  uint32_t status() const { return status_; }
  bool held() const { return taken_ || outer_; }

 protected:
  void Take() {
    status_ = PrvDatabaseLockCalls::Lock();
    taken_ = status_ == SVC_OK;
  }

  uint32_t status_ = SVC_OK;
  bool taken_ = false;  // taken by this guard, which gives it back
  bool outer_ = false;  // held by an outer scope of this thread
};

class SUP_SCOPED_CAPABILITY PrvRelockableDatabaseGuard : public PrvDatabaseGuard {
 public:
  PrvRelockableDatabaseGuard() SUP_ACQUIRE(PrvDatabaseLock()) {}
  ~PrvRelockableDatabaseGuard() SUP_RELEASE() {}

  // Hands the lock to a waiting request and takes it back; the status says whether it is held.
  [[nodiscard]] uint32_t Yield() SUP_REQUIRES(PrvDatabaseLock()) {
    if (!taken_) return status_;
    status_ = PrvYieldDatabase();
    taken_ = status_ == SVC_OK;
    return status_;
  }
  // Gives the lock up; the guard's end does not give it again.
  void Unlock() SUP_RELEASE() {
    if (taken_) SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Unlock());
    taken_ = false;
  }
  // Takes the lock again after Unlock(); the status says whether it is held.
  [[nodiscard]] uint32_t Relock() SUP_ACQUIRE() {
    if (!taken_) Take();
    return status_;
  }
};

// To the analysis this scope is the lock given up, so Relock() and the scope's end, which
// take the lock back, end that scope and are written as releases of it.
class SUP_SCOPED_CAPABILITY PrvDatabaseUnlocked {
 public:
  PrvDatabaseUnlocked() SUP_RELEASE(PrvDatabaseLock()) {
    SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Unlock());
  }
  // A take that fails here leaves the lock free, as a failed Relock() would.
  ~PrvDatabaseUnlocked() SUP_RELEASE() {
    if (!relocked_) SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Lock());
  }
  PrvDatabaseUnlocked(const PrvDatabaseUnlocked&) = delete;
  PrvDatabaseUnlocked& operator=(const PrvDatabaseUnlocked&) = delete;

  // Takes the lock back before the scope's end: the status of the take.
  [[nodiscard]] uint32_t Relock() SUP_RELEASE() {
    if (!relocked_) status_ = PrvDatabaseLockCalls::Lock();
    relocked_ = true;
    return status_;
  }

 private:
  uint32_t status_ = SVC_OK;
  bool relocked_ = false;
};

class PrvDatabaseUnlockedIfHeld {
 public:
  PrvDatabaseUnlockedIfHeld() : held_(PrvHoldsDatabaseLock()) {
    if (held_) SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Unlock());
  }
  ~PrvDatabaseUnlockedIfHeld() {
    if (held_ && !relocked_) SUP_IGNORE_STATUS(PrvDatabaseLockCalls::Lock());
  }
  PrvDatabaseUnlockedIfHeld(const PrvDatabaseUnlockedIfHeld&) = delete;
  PrvDatabaseUnlockedIfHeld& operator=(const PrvDatabaseUnlockedIfHeld&) = delete;

  // Whether the lock was held, and so is given up for the scope.
  bool wasHeld() const { return held_; }
  // Takes the lock back before the scope's end when it was held: the status of the take.
  [[nodiscard]] uint32_t Relock() {
    if (held_ && !relocked_) status_ = PrvDatabaseLockCalls::Lock();
    relocked_ = true;
    return status_;
  }

 private:
  bool held_;
  uint32_t status_ = SVC_OK;
  bool relocked_ = false;
};
