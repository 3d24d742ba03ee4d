// The bundle streams: worker threads that move an object's files between the file system and
// its bundle, several at once, their headers interleaved on the object's one stream. A stream
// keeps the error that ended its work; it is then never started again, and the error reaches
// the object at its next queued file or when the stream errors are reported.
//
// Lock order: the stream manager's stream lock, then a stream's own lock or the entry queue's
// lock; a stream thread takes the queue's lock, its own, and one at a time the header
// manager's, the client context's (path mapping) and the filter's, never the stream lock, so
// the manager may wait for it while holding that. A stopped stream adds its bytes under the
// object context's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kbundleentryqueue.h"
#include "kbundlestreamentry.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup++/kthread.h"
#include "sup++/win/kbackupfile.h"

namespace vam {

class KBundleManager;
class KFileDescriptor;
class KFilter;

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

// A backup stream saves each file it takes from the queue through the object's header manager:
// the folders above the file, once per object, then the file's descriptor (all its names) and
// its data, then the folders above each of its other names.
class KBundleBackupStream : public KBundleStream {
 public:
  // Opens are tried this often, this far apart on the kernel's clock.
  static constexpr uint32_t OPEN_ATTEMPTS = 5;
  static constexpr uint32_t OPEN_RETRY_MS = 1000;

  // The bundle manager gives the header manager, the object, its context and the skip flag; a
  // stream without one has no file's work to do (36 for each entry).
  KBundleBackupStream(KBundleEntryQueue* queue, uint32_t id, KBundleManager* manager = nullptr,
                      char const* name = "KBundleBackupStream");
  ~KBundleBackupStream() override;

  // Until terminated: the next file by the queue's size rule, processed and given back. Woken
  // by each queued file and by a stop; an error, in an entry's work or in the loop itself, is
  // kept as the stream error and ends the thread.
  void Run() override;
  // Asks the thread to end after its current file, wakes it, waits for it and updates the
  // object's size total.
  void Stop() override;
  KBundleBackupEntry* GetUsedEntry();
  // One queued file, its folders and the folders of its other names.
  void ProcessEntry(KBundleStreamEntry& entry) override;
  // The bytes read since the last update join the object's size total.
  void UpdateSize();

 protected:
  // The volume root and each folder above the path, each saved unless saved before.
  void BackupPathComponents(KFileDescriptor const& descriptor, KB::KString const& path);
  // False when the file was saved before for this object. A failure is recorded through the
  // header manager, then skipped (true) with the skip flag, else thrown; a cancel is thrown.
  bool BackupFile(KFileDescriptor const& descriptor, KB::KString const& path);
  // False (the file closed) when the filter holds the file's id already; a folder this stream
  // found in the filter before is answered from its path, without opening it again.
  bool OpenFile(KFileDescriptor const& descriptor, KB::KString const& path);
  // The descriptor and the data, its last chunk empty; the file is closed on every path.
  void BackupOpenFile(KFileDescriptor const& descriptor);

 private:
  void Loop();
  void CheckBound(char const* method) const;
  // The volume root and each folder down to the path's own, each with its closing separator.
  std::vector<KB::KString> const& FoldersAbove(KB::KString const& path);
  void TraceSkipped(KB::KString const& path, uint64_t id) const;
  void TraceOpened(KFileDescriptor const& descriptor, KB::KString const& path) const;

  KBundleManager* const m_manager;
  // Used by the stream's thread alone, and by Stop once the thread has ended.
  KB::KBackupFile m_file{"KBackupFile"};
  // The other names of the file saved last.
  std::vector<KB::KString> m_links;
  // The folders whose ids this stream put into, or found in, the filter it holds here, by
  // path (closing separator included), with their ids. A snapshot's path names one folder
  // throughout, so a path found here would open to an id the filter holds already.
  std::shared_ptr<KFilter> m_foldersFilter;
  std::unordered_map<std::string, uint64_t> m_folders;
  // The folders above the files of the folder met last.
  std::string m_foldersAboveOf;
  std::vector<KB::KString> m_foldersAbove;
  uint64_t m_bytes = 0;
};

}  // namespace vam
