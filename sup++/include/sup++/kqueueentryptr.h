// Holds an entry taken from a queue and gives it back to the queue's free list when it goes
// out of scope, unless it was released first: an entry whose filling throws is not lost.
#pragma once

#include "sup++/kerror.h"
#include "sup++/kqueue.h"
#include "sup/status.h"

namespace KB {

template <typename T>
class KQueueEntryPtr {
 public:
  KQueueEntryPtr(T* entry, KQueue<T>& queue) : m_queue(queue), m_entry(entry) {}
  // Back to the end of the free list.
  ~KQueueEntryPtr() {
    if (m_entry != nullptr) m_queue.SubmitFreeEntry(m_entry, false);
  }
  KQueueEntryPtr(KQueueEntryPtr const&) = delete;
  KQueueEntryPtr& operator=(KQueueEntryPtr const&) = delete;

  // Raises CRITICAL/36 when no entry is held.
  T& operator*() const {
    if (m_entry == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator*");
    return *m_entry;
  }
  // The caller now hands the entry on; nothing is given back later.
  T* Release() {
    T* entry = m_entry;
    m_entry = nullptr;
    return entry;
  }

 private:
  KQueue<T>& m_queue;
  T* m_entry;
};

}  // namespace KB
