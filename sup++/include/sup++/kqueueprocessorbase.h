// A queue of reusable entries that owns the threads working on it: a derived class says how a
// thread is made (AllocateThread), the processor sizes, starts and stops them and hands on the
// first error a thread's run kept. Stopping cancels the queue first, so a thread waiting on it
// wakes at once, then waits for each run to end (KThread::Stop, on the thread's own event).
//
// Lock order: the processor's section (the queue's), then what KThread locks inside.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "sup++/kcriticalsection.h"
#include "sup++/kqueue.h"
#include "sup++/kthread.h"

namespace KB {

// The processor's section, made before the queue that is given it.
class KQueueProcessorSection {
 protected:
  KCriticalSection m_processorSection{"KQueueProcessorBase"};
};

template <typename T>
class KB_EXPORT KQueueProcessorBase : protected KQueueProcessorSection, public KQueue<T> {
 public:
  explicit KQueueProcessorBase(char const* name) : KQueue<T>(m_processorSection, name) {}
  ~KQueueProcessorBase() override {
    try {
      Deinitialize();
    } catch (KError const&) {
    }
    m_threads.clear();
  }

  using KQueue<T>::Initialize;
  // Resets (an error there is ignored), sizes the queue, then makes `threadCount` threads (with
  // `keepMore` never fewer than now; fewer wanted drops them all first).
  virtual void Initialize(unsigned int entryCount, unsigned int threadCount, bool keepMore) {
    try {
      Reset();
    } catch (KError const&) {
    }
    KQueue<T>::Initialize(entryCount, keepMore);
    std::size_t target = threadCount;
    if (keepMore) target = std::max(target, m_threads.size());
    if (target < m_threads.size()) m_threads.clear();
    while (m_threads.size() < target) AddThread(AllocateThread());
  }
  // Stops every thread and waits, then cancels the queue and deletes every entry.
  void Deinitialize() override {
    StopAllThreads(true);
    KQueue<T>::Deinitialize();
  }
  // Stops every thread and waits, then moves the used entries back to the free list.
  void Reset() override {
    StopAllThreads(true);
    KQueue<T>::Reset();
  }
  // A thread's kept error first; then the queue's wait for a free entry.
  T* GetFreeEntry(bool wait) override {
    CheckPendingError();
    return KQueue<T>::GetFreeEntry(wait);
  }

  // The processor owns the thread from here on.
  virtual void AddThread(KThread* thread) { m_threads.emplace_back(thread); }
  virtual bool AreAllThreadsRunning() const { return GetActiveThreadCount() == m_threads.size(); }
  virtual unsigned int GetActiveThreadCount() const {
    return static_cast<unsigned int>(
        std::count_if(m_threads.begin(), m_threads.end(),
                      [](std::unique_ptr<KThread> const& thread) { return thread->IsActive(); }));
  }
  virtual unsigned int GetThreadCount() const {
    return static_cast<unsigned int>(m_threads.size());
  }
  // Cancels the queue, so waiting threads wake, then tells each thread to end.
  virtual void StopAllThreads(bool wait) {
    this->SetCancelled();
    for (std::unique_ptr<KThread> const& thread : m_threads) thread->Stop(wait);
  }
  virtual void StartAllThreads() {
    for (std::unique_ptr<KThread> const& thread : m_threads) thread->Start();
  }
  // Throws the error a thread's last run kept.
  virtual void CheckPendingError() const {
    for (std::unique_ptr<KThread> const& thread : m_threads) thread->CheckRunError();
  }

 protected:
  virtual KThread* AllocateThread() = 0;
  KThread* ThreadAt(unsigned int number) const { return m_threads.at(number).get(); }

 private:
  // Touched by the owner's thread alone, between starts and stops.
  std::vector<std::unique_ptr<KThread>> m_threads;
};

}  // namespace KB
