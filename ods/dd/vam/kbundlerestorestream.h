// The restore stream: a worker thread that recreates exactly the files one backup stream saved,
// in the order it saved them, from the headers the object's restore loop reads and queues for
// the stream whose id they carry. Several restore streams thus write their files at once.
//
// A restored file is complete only at its zero-length file-data header: a file left open when
// the next descriptor begins, when the stream ends or when its restore fails is abandoned (what
// was written goes, the file it replaced comes back) rather than closed.
//
// Lock order: as the backup stream's (kbundlestream.h); the stream's wake-up is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kbundleentryqueue.h"
#include "kbundlestream.h"
#include "kbundlestreamentry.h"
#include "sup++/kstring.h"
#include "sup++/win/kbackupfile.h"

namespace vam {

class KSysObjCtx;

class KBundleRestoreStream : public KBundleStream {
 public:
  // The context receives what the stream's backup file gathered (temporary folders, restart
  // renames) and gives the task; null in tests of the stream alone.
  KBundleRestoreStream(KBundleEntryQueue* queue, uint32_t id, KSysObjCtx* context,
                       char const* name = "KBundleRestoreStream");
  ~KBundleRestoreStream() override;

  // One entry queued for this stream: the thread wakes once for it.
  void SignalUsedEntry();
  // Asks the thread to end, wakes it and waits for it; then hands what the backup file gathered
  // to the object context, each item once however often the stream is stopped.
  void Stop() override;
  void Run() override;
  // The oldest queued entry of this stream; 36 when there is none.
  KBundleRestoreEntry* GetUsedEntry();
  void ProcessEntry(KBundleStreamEntry& entry) override;
  // Creates the file of a file descriptor, its names checked and placed first.
  void RestoreFileBegin(uint32_t alternateMode, uint32_t openOption, KVamHeader const& header,
                        KB::KString const& alternatePath, void* transaction);

 private:
  void Loop();
  void WaitForSignal();
  void RestoreFileData(KVamHeader const& header);
  // An open file without its closing header: what was written goes, the old file comes back.
  void AbandonFile();
  void HandOver();
  unsigned long FailedAttributes(KVamHeader const& header) const;
  void Trace(uint32_t traceClass, char const* text, char const* more = "") const;

  KSysObjCtx* const m_context;
  // Replaced by a fresh one once its gatherings are handed over, so none is handed twice.
  std::unique_ptr<KB::KBackupFile> m_file;
  // The thread ran since the last hand-over: only then is there anything to hand.
  bool m_ran = false;
  // The used-entry event: a count of signals, a leaf.
  std::mutex m_signalMutex;
  std::condition_variable m_signalled;
  uint64_t m_signals = 0;
};

}  // namespace vam
