// A bounded watch, awake, for a condition that another thread is about to make true: a thread
// that sleeps on a condition variable takes far longer to be woken and run again than the
// round trip it waits for, so a short watch first catches the quick hand-offs for nothing but
// the watch's own time.
#pragma once

#include <chrono>

namespace KB {

// True as soon as `done()` is, false once `limit` has passed on the monotonic clock without it.
template <typename Done>
bool WatchFor(std::chrono::microseconds limit, Done done) {
  auto const until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace KB
