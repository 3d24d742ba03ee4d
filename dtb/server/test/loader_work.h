// The end of a loader manager's work as tests wait for it: each end counts once and carries
// the library's state and the work's status.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sup/base.h"

namespace loader_work {

struct WorkEnd {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t ends = 0;
  uint32_t state = 0;
  uint32_t status = 0;
};

// The record the observer writes to; the test sets it while the observer is installed.
inline WorkEnd*& Current() {
  static WorkEnd* current = nullptr;
  return current;
}

inline void ObserveWork(const SVC_GUID*, uint32_t state, uint32_t status) {
  WorkEnd* work = Current();
  std::lock_guard<std::mutex> hold(work->mutex);
  ++work->ends;
  work->state = state;
  work->status = status;
  work->changed.notify_all();
}

}  // namespace loader_work
