// Wake-up signal of the producer/consumer queues.
#include "sup++/kqueue.h"

namespace KB {

uint64_t KQueueSignal::GetGeneration() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_generation;
}

void KQueueSignal::Notify() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_generation;
  }
  m_changed.notify_all();
}

void KQueueSignal::WaitPast(uint64_t seen) const {
  std::unique_lock<std::mutex> hold(m_mutex);
  m_changed.wait_for(hold, RECHECK_INTERVAL, [&] { return m_generation != seen; });
}

}  // namespace KB
