// The bundle streams: worker threads that move an object's files between the file system and
// its bundle, several at once, their headers interleaved on the object's one stream. A stream
// keeps the error that ended its work; it is then never started again, and the error reaches
// the object at its next queued file or when the stream errors are reported.
//
// Lock order: the stream manager's stream lock, then a stream's own lock or the entry queue's
// lock; a stream thread takes only the queue's lock and its own, never the stream lock, so the
// manager may wait for it while holding that.
#pragma once

#include <cstdint>

#include "kbundleentryqueue.h"
#include "kbundlestreamentry.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kthread.h"

namespace vam {

class KBundleStream : public KB::KThread {
 public:
  KBundleStream(KBundleEntryQueue* queue, uint32_t id, char const* name);
  ~KBundleStream() override;

  // Throws a copy of the kept stream error; otherwise starts the thread unless it is active.
  void Start() override;
  uint32_t GetId() const { return m_id; }
  bool HasStreamError() const;
  KB::KError GetStreamError() const;
  // The first error is kept, and ends the queue's waits.
  void SetStreamError(KB::KError const& error);

  // The work of one entry; a KError ends the stream.
  virtual void ProcessEntry(KBundleStreamEntry& entry) = 0;

 protected:
  // The queue's waits look again once the thread has ended.
  void RunEnding() override;

  KBundleEntryQueue* const m_queue;

 private:
  const uint32_t m_id;
  mutable KB::KCriticalSection m_streamLock{"KCriticalSection"};
  // Guarded by m_streamLock.
  KB::KError m_error;
  bool m_failed = false;
};

class KBundleBackupStream : public KBundleStream {
 public:
  KBundleBackupStream(KBundleEntryQueue* queue, uint32_t id,
                      char const* name = "KBundleBackupStream");
  ~KBundleBackupStream() override;

  // Until terminated: the next file by the queue's size rule, processed and given back. Woken
  // by each queued file and by a stop; an error, in an entry's work or in the loop itself, is
  // kept as the stream error and ends the thread.
  void Run() override;
  // Asks the thread to end after its current file, wakes it and waits for it.
  void Stop() override;
  KBundleBackupEntry* GetUsedEntry();

 private:
  void Loop();
};

}  // namespace vam
