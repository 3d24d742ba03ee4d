// Wake-up signal of the producer/consumer queues.
#include "sup++/kqueue.h"

#include "sup++/kwatch.h"

namespace KB {

uint64_t KQueueSignal::GetGeneration() const {
  return m_generation.load(std::memory_order_acquire);
}

// A notify finds no sleeper while the waiter still watches, and then costs no system call.
void KQueueSignal::Notify() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_generation.fetch_add(1, std::memory_order_release);
  }
  m_changed.notify_all();
}

bool KQueueSignal::WaitPast(uint64_t seen, bool watch) const {
  auto const start = std::chrono::steady_clock::now();
  auto moved = [&] { return GetGeneration() != seen; };
  if (watch && WatchFor(WATCH_INTERVAL, moved)) return true;
  {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait_for(hold, RECHECK_INTERVAL, moved);
  }
  return std::chrono::steady_clock::now() - start <= QUICK_WAIT;
}

}  // namespace KB
