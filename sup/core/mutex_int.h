// A plain mutex the lock annotations can name: std::mutex of the standard library we build
// with carries none. Trivially destructible like std::mutex, so it may live in kernel records
// made with constinit.
#pragma once

#include <mutex>

#include "sup/threadsafety.h"

class SUP_CAPABILITY("mutex") PrvMutex {
 public:
  constexpr PrvMutex() = default;
  PrvMutex(const PrvMutex&) = delete;
  PrvMutex& operator=(const PrvMutex&) = delete;

  void lock() SUP_ACQUIRE() { mutex_.lock(); }
  void unlock() SUP_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a PrvMutex for its scope.
class SUP_SCOPED_CAPABILITY PrvMutexLock {
 public:
  explicit PrvMutexLock(PrvMutex& mutex) SUP_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~PrvMutexLock() SUP_RELEASE() { mutex_.unlock(); }
  PrvMutexLock(const PrvMutexLock&) = delete;
  PrvMutexLock& operator=(const PrvMutexLock&) = delete;

 private:
  PrvMutex& mutex_;
};
