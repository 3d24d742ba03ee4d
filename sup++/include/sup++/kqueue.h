// Bounded producer/consumer queue of reusable entries: a fixed set of entries made once that
// circulate between a free list, a used list and the threads that hold them, guarded by the
// caller's critical section, with a cancelled and a complete state that end the waits.
//
// Lock order: the caller's section, then the queue's wake-up signal. The signal's mutex is a
// leaf: nothing is locked while it is held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup/status.h"

namespace KB {

// A list of entry pointers; an owning list deletes its entries when it dies.
template <typename T>
class KB_EXPORT KList : public std::list<T>, public KBase {
 public:
  KList(bool owner, char const* name) : KBase(name, true), m_owner(owner) {}
  ~KList() override {
    if (m_owner) Release();
  }
  KList(KList const&) = delete;
  KList& operator=(KList const&) = delete;

  // Deletes every entry and empties the list, whether it owns them or not.
  void Release() {
    for (T entry : *this) delete entry;
    this->clear();
  }

 private:
  bool m_owner;
};

// Wakes the threads waiting in a queue when one of its lists or flags changes. A waiter reads
// the generation while it still holds the section and then waits for it to move, so a change
// made between its giving up the section and its waiting is not missed.
class KB_EXPORT KQueueSignal {
 public:
  // A derived queue may decide cancelled or complete from state of its own that changes
  // without a wake-up, so a waiter looks again at least this often.
  static constexpr std::chrono::milliseconds RECHECK_INTERVAL{10};
  // A waiter may first watch the generation awake for this long: the other side's next entry
  // is often one round trip or one 1 MiB buffer's transfer away, less than a sleeping thread
  // takes to be woken and run. A caller that works on each buffer (sized reads copying out
  // 64 KiB pieces) waits for the worker's next one about a buffer's transfer less its work.
  static constexpr std::chrono::microseconds WATCH_INTERVAL{150};
  // A side whose last wait was longer than this sleeps at once: its waits are long, and
  // watching would only spend the processor.
  static constexpr std::chrono::microseconds QUICK_WAIT{4 * WATCH_INTERVAL};

  uint64_t GetGeneration() const;
  void Notify();
  // Returns once the generation differs from `seen` or the re-check interval has passed
  // (monotonic clock); with `watch`, watching awake first. True when the wait was quick.
  bool WaitPast(uint64_t seen, bool watch) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  // Moved under the mutex; read without it while a waiter watches.
  std::atomic<uint64_t> m_generation{0};
};

// How a queue makes its entries; one specialisation per entry type.
template <typename T>
struct KQueueEntryFactory;

template <typename U>
struct KQueueEntryFactory<KHeapPtr<U>> {
  static KHeapPtr<U>* Allocate() { return new KHeapPtr<U>("KHeapPtr buffer"); }
};

template <typename T>
class KB_EXPORT KQueue : public KBase {
 public:
  // The section must outlive the queue.
  KQueue(KCriticalSection const& section, char const* name)
      : KBase(name, true),
        m_section(&section),
        m_usedWaiters(0),
        m_freeWaiters(0),
        m_free(true, "KList"),
        m_used(true, "KList"),
        m_cancelled(false),
        m_complete(false) {}
  ~KQueue() override {
    try {
      Deinitialize();
    } catch (KError const&) {
    }
  }
  KQueue(KQueue const&) = delete;
  KQueue& operator=(KQueue const&) = delete;

  // Cancels and recycles (Reset), brings the free list to `count` entries (or keeps more
  // with `keepMore`), then clears both flags. Entries in callers' hands are left alone.
  virtual void Initialize(unsigned int count, bool keepMore) {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    Reset();
    std::size_t target = count;
    if (keepMore) target = std::max(target, m_free.size());
    if (target != m_free.size()) {
      if (target < m_free.size()) m_free.Release();
      while (m_free.size() < target) AppendNewEntry();
    }
    m_cancelled = false;
    m_complete = false;
    Wake();
  }
  // Cancels and deletes every entry of both lists.
  virtual void Deinitialize() {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    SetCancelled();
    m_free.Release();
    m_used.Release();
  }
  // Cancels and moves every used entry, in order, to the back of the free list.
  virtual void Reset() {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    SetCancelled();
    m_free.splice(m_free.end(), m_used);
    Wake();
  }
  virtual T* AllocateEntry() const { return KQueueEntryFactory<T>::Allocate(); }

  // Null when the free list is empty and no wait is made, or the queue completes while
  // waiting. A cancelled queue raises 66, even with free entries there.
  virtual T* GetFreeEntry(bool wait) {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    while (m_free.empty()) {
      if (IsCancelled() || !wait || IsComplete()) break;
      WaitPass(lock, m_freeWaiters, m_freeWatch);
    }
    if (IsCancelled()) KB_RAISE(TRACE_SUP_EXC, SVC_STOP_REQUESTED, "GetFreeEntry");
    return TakeFirst(m_free);
  }
  // Submitting works in every state and raises nothing for the queue's own entries.
  virtual void SubmitFreeEntry(T* entry, bool toFront) {
    ChangeThenWake([&] { return Put(m_free, entry, toFront); });
  }
  virtual unsigned int GetFreeWaitCount() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return m_freeWaiters;
  }
  // Hands out what is there, also when cancelled; raises 66 only instead of waiting on a
  // cancelled queue. Null when the list is empty and no wait is made or the queue completes.
  virtual T* GetUsedEntry(bool wait) {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    while (m_used.empty() && wait) {
      if (IsComplete()) break;
      if (IsCancelled()) KB_RAISE(TRACE_SUP_EXC, SVC_STOP_REQUESTED, "GetUsedEntry");
      WaitPass(lock, m_usedWaiters, m_usedWatch);
    }
    return TakeFirst(m_used);
  }
  virtual void SubmitUsedEntry(T* entry, bool toFront) {
    ChangeThenWake([&] { return Put(m_used, entry, toFront); });
  }
  virtual unsigned int GetUsedWaitCount() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return m_usedWaiters;
  }
  // True when a consumer's waiting GetUsedEntry would not wait.
  virtual bool IsUsedEntryAvailable() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return !m_used.empty() || IsCancelled() || IsComplete();
  }
  virtual bool IsCancelled() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return m_cancelled;
  }
  virtual bool IsComplete() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return m_complete;
  }
  virtual void SetCancelled() {
    ChangeThenWake([&] {
      m_cancelled = true;
      return HasWaiters();
    });
  }
  virtual void SetComplete() {
    ChangeThenWake([&] {
      m_complete = true;
      return HasWaiters();
    });
  }
  // The two lists only: entries in callers' hands are not counted.
  virtual unsigned int GetTotalEntryCount() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return static_cast<unsigned int>(m_free.size() + m_used.size());
  }
  virtual unsigned int GetUsedEntryCount() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return static_cast<unsigned int>(m_used.size());
  }
  virtual unsigned int GetFreeEntryCount() const {
    KCritSecScopeLock lock(*m_section, "KCritSecScopeLock");
    return static_cast<unsigned int>(m_free.size());
  }

 private:
  using Entries = KList<T*>;

  // Holds the section without building a class-layer object, so that the submits cannot fail.
  class SectionGuard {
   public:
    explicit SectionGuard(KCriticalSectionBase const& section) : m_section(section) {
      m_section.Lock();
    }
    ~SectionGuard() { m_section.Unlock(); }
    SectionGuard(SectionGuard const&) = delete;
    SectionGuard& operator=(SectionGuard const&) = delete;

   private:
    KCriticalSectionBase const& m_section;
  };

  void AppendNewEntry() {
    std::unique_ptr<T> entry(AllocateEntry());
    m_free.push_back(entry.get());
    entry.release();
  }

  // The entry's list node moves to the held list, so giving the entry back allocates nothing.
  T* TakeFirst(Entries& from) {
    if (from.empty()) return nullptr;
    m_held.splice(m_held.begin(), from, from.begin());
    return m_held.front();
  }

  // Makes a change under the section; when it answers that a waiter is to be woken, wakes
  // once the section is given up: a waiter woken while the section is still held would only
  // sleep again on it.
  template <typename Change>
  void ChangeThenWake(Change const& change) {
    bool wake = false;
    {
      SectionGuard guard(*m_section);
      wake = change();
    }
    if (wake) m_signal.Notify();
  }

  // An entry given back twice is not listed twice; one the queue did not hand out is adopted.
  // True when a waiter is to be woken.
  bool Put(Entries& to, T* entry, bool toFront) {
    if (entry == nullptr) return false;
    auto where = toFront ? to.begin() : to.end();
    auto held = std::find(m_held.begin(), m_held.end(), entry);
    if (held != m_held.end()) {
      to.splice(where, m_held, held);
    } else if (!IsListed(entry)) {
      to.insert(where, entry);
    }
    return HasWaiters();
  }

  bool IsListed(T* entry) const {
    return std::find(m_free.begin(), m_free.end(), entry) != m_free.end() ||
           std::find(m_used.begin(), m_used.end(), entry) != m_used.end();
  }

  // Called with the section held. A thread counted as a waiter has read the generation under
  // the section, so it sees any change made from here on, also one notified after the section
  // is given up; a waiter counted later has seen the change itself.
  bool HasWaiters() const { return m_freeWaiters + m_usedWaiters != 0; }
  void Wake() {
    if (HasWaiters()) m_signal.Notify();
  }

  // Gives up every level of the section this thread holds until the queue changes. Each side
  // watches awake first while its waits are quick.
  void WaitPass(KCritSecScopeLock const& lock, uint32_t& waiters, bool& watch) {
    ++waiters;
    uint64_t seen = m_signal.GetGeneration();
    bool watchNow = watch;
    lock.ReWind();
    bool quick = m_signal.WaitPast(seen, watchNow);
    lock.FastForward();
    watch = quick;
    --waiters;
  }

  KCriticalSection const* m_section;
  // Everything below is guarded by the section.
  uint32_t m_usedWaiters;
  uint32_t m_freeWaiters;
  // Whether the last wait of each side was quick, so that its next one watches first.
  bool m_usedWatch = true;
  bool m_freeWatch = true;
  Entries m_free;
  Entries m_used;
  bool m_cancelled;
  bool m_complete;
  // Nodes of the entries in callers' hands; the entries themselves are the callers'.
  std::list<T*> m_held;
  KQueueSignal m_signal;
};

}  // namespace KB
