// The bundle stream manager's entries: a pool made once per open, the free list the caller's
// thread takes from (and waits on while every entry is queued or with a stream), and the queue
// the streams take from. With one backup stream the queue is first in, first out; with several
// it is kept in ascending size, and stream 0 takes the largest file, the last stream the
// smallest, a middle one the file at its share of the queue, so large and small files are read
// at once.
//
// Lock order: the stream manager's stream lock, then this queue's lock (the manager's entry
// lock), then the wake-up mutex, a leaf. A client context's cancel event takes the wake-up mutex
// under its own cancel lock; the queue never asks the context for anything while it holds the
// wake-up mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "kbundlestreamentry.h"
#include "kclientctx.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"

namespace vam {

enum : uint32_t {
  kTraceVamStream = 231,
  kTraceVamStreamDetail = 232,
  kBackupEntryCount = 8192,
  kRestoreEntryCount = 50,
};

class KBundleEntryQueue : public KCancelWaiter {
 public:
  // How often a wait looks again at the context's cancel state, for the ways of stopping that
  // have no event (the manager's own stop).
  static constexpr std::chrono::milliseconds CANCEL_RECHECK{1000};

  KBundleEntryQueue();
  ~KBundleEntryQueue();
  KBundleEntryQueue(KBundleEntryQueue const&) = delete;
  KBundleEntryQueue& operator=(KBundleEntryQueue const&) = delete;

  // Deletes what an earlier use left, binds the context's cancel event (none with null) and
  // makes `count` backup entries; no stream yet, no stream error.
  void InitializeBackup(KClientCtx* context, uint32_t count = kBackupEntryCount);
  // The same with `count` restore entries.
  void InitializeRestore(KClientCtx* context, uint32_t count = kRestoreEntryCount);
  // Deletes every entry of both lists and leaves the context's cancel event.
  void Deinitialize();

  // The next stream's id; the count grows by one.
  uint32_t AddStream();
  uint32_t GetStreamCount() const;

  // The entry at the back of the free list. While the list is empty the caller waits for an
  // entry to be freed; a cancel of the context ends the wait with 66, a stream's failure with
  // that stream's error.
  KBundleStreamEntry* GetFreeEntry();
  // Back to the front of the free list; wakes a waiter.
  void FreeEntry(KBundleStreamEntry* entry);

  // One stream: at the front. Several: before the first entry larger than it, so equal sizes
  // keep their order. Wakes the streams.
  void SubmitBackupEntry(KBundleBackupEntry* entry);
  // The entry this stream takes by the size rule; null when the queue is empty.
  KBundleBackupEntry* GetUsedBackupEntry(uint32_t streamId);
  // At the front; wakes the waits.
  void SubmitRestoreEntry(KBundleRestoreEntry* entry);
  // The oldest queued entry of this stream, null when none: each restore stream takes its own
  // headers in the order they were read.
  KBundleRestoreEntry* GetUsedRestoreEntry(uint32_t streamId);

  // The first failure of a stream is kept until the next initialisation and ends the waits.
  void SetStreamError(KB::KError const& error);
  bool IsUsedEmpty() const;
  size_t GetFreeCount() const;
  size_t GetUsedCount() const;
  // Callers waiting for a free entry now.
  uint32_t GetFreeWaiters() const;

  KB::KCriticalSection& GetLock() { return m_lock; }
  // Wakes every wait on the queue. A waiter reads the generation before it looks at what it
  // waits for, so a change between its look and its wait is not missed.
  void Notify();
  void OnCancel() override { Notify(); }
  uint64_t GetGeneration() const;
  // Returns once the generation moved from `seen` or the recheck step passed.
  void WaitPast(uint64_t seen) const;

 private:
  void Clear();
  template <class Entry>
  void Initialize(KClientCtx* context, uint32_t count);

  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  // Guarded by m_lock.
  KClientCtx* m_context = nullptr;
  std::list<KBundleStreamEntry*> m_free;
  std::list<KBundleStreamEntry*> m_used;
  uint32_t m_streamCount = 0;
  uint32_t m_freeWaiters = 0;
  KB::KError m_streamError;
  bool m_streamFailed = false;
  // The wake-up; a leaf.
  mutable std::mutex m_wakeMutex;
  mutable std::condition_variable m_wake;
  uint64_t m_generation = 0;
};

}  // namespace vam
