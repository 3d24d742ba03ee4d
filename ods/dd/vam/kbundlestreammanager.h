// The bundle manager moves one shadow-copy object through its bundle: it owns the object's
// header manager and a stream manager, which owns the object's bundle streams, the pool of
// entries and the queue they take work from. A backup queues its files to one or three backup
// streams; a restore queues each file descriptor and file-data header it reads to the restore
// stream of the header's stream id, made when the id first comes. Either way the object asks for
// the streams' errors once everything is queued (the wait ends early when a stream fails or the
// task is cancelled) and closes the manager.
//
// Lock order: the stream manager's stream lock, then a stream's own lock or the entry queue's
// lock (the manager's entry lock), then the header manager's lock. The stream threads never
// take the stream lock, so the manager waits for them while it holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kbundleentryqueue.h"
#include "kbundlerestorestream.h"
#include "kbundlestream.h"
#include "kbundlestreamentry.h"
#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"

struct _tagODSOBJECT;

namespace vam {

class KBundleManager;
class KClientCtx;
class KFileDescriptor;
class KHeaderManager;
class KSysObjCtx;

class KBundleStreamManager : public KB::KBase {
 public:
  // Makes the backup stream of an id over the manager's queue in place of the stream that saves
  // the files (a test's stream).
  using BackupStreamMaker =
      std::function<std::unique_ptr<KBundleBackupStream>(KBundleEntryQueue* queue, uint32_t id)>;

  explicit KBundleStreamManager(char const* name = "KBundleStreamManager");
  ~KBundleStreamManager() override;
  KBundleStreamManager(KBundleStreamManager const&) = delete;
  KBundleStreamManager& operator=(KBundleStreamManager const&) = delete;

  void SetBackupStreamMaker(BackupStreamMaker maker);
  // What an earlier use left is de-initialised first. For a restore (the client context's kind)
  // the restore entries of the pool and no stream yet. Otherwise one backup stream, three with
  // several, and the backup entries of the pool.
  void Initialize(KBundleManager* manager, bool severalStreams, uint32_t entries = 0);
  // Stops and deletes the streams, then every entry.
  void Deinitialize();
  bool IsInitialized() const;

  // With a null entry one is taken from the pool, waiting while every entry is out (66 on a
  // cancel, a failed stream's error).
  void SubmitFileForBackup(KB::KString const& path, uint64_t size,
                           KFileDescriptor const& descriptor, KBundleBackupEntry* entry);
  // Starts the streams (a failed stream's error is thrown here), then queues the entry.
  void SubmitUsedEntry(KBundleBackupEntry* entry);
  KBundleStreamEntry* GetFreeEntry();
  void FreeEntry(KBundleStreamEntry* entry);

  void StartAllStreams();
  // Each stream finishes its current file, then ends and is joined.
  void StopAllStreams();
  // Waits until the queue is drained, a stream failed, no stream runs or the task is cancelled
  // (no error from here), then stops the streams.
  void WaitForAllStreams();
  // False once any stream failed; otherwise whether one runs.
  bool IsAnyStreamActive() const;
  // Waits for the streams, then throws the error of the first failed stream by id.
  void ReportStreamErrors();

  // A restore's entries: a free one set from the header and queued for its stream. The wait for
  // a free entry ends with 66 at a cancel and with the error of a stream that failed.
  void SubmitFileBegin(KVamHeader const& header, uint32_t alternateMode, uint32_t openOption,
                       KB::KString const* alternatePath, void* transaction);
  void SubmitFileData(KVamHeader const& header);
  // Makes the stream of the header's id where it is new, starts the streams (a failed stream's
  // error is thrown here, the entry back in the pool), queues the entry and wakes its stream.
  void SubmitRestoreEntry(KBundleRestoreEntry* entry);
  // The restore stream of `id`, every stream below it made first; an id a backup never writes
  // gives 4055 and makes nothing.
  KBundleRestoreStream* GetRestoreStream(uint32_t id);

  uint32_t AddBackupStream();
  size_t GetStreamCount() const;
  // The backup stream of an id; null for none or a restore stream.
  KBundleBackupStream* GetStream(uint32_t id) const;
  KBundleStream* GetAnyStream(uint32_t id) const;
  bool IsRestore() const;
  KBundleEntryQueue& GetQueue() { return m_queue; }

 private:
  void Trace(char const* text, char const* more = "") const;
  KClientCtx* GetClientCtx() const;
  // Runs `before`, then starts the streams; either failing gives the entry back and is thrown.
  void StartStreamsFor(KBundleStreamEntry* entry, std::function<void()> const& before);

  // The entry lock is the queue's.
  KBundleEntryQueue m_queue;
  mutable KB::KCriticalSection m_streamLock{"KCriticalSection"};
  // Guarded by m_streamLock.
  KBundleManager* m_manager = nullptr;
  std::vector<std::unique_ptr<KBundleStream>> m_streams;
  BackupStreamMaker m_maker;
  bool m_initialized = false;
  bool m_restore = false;
};

class KBundleManager : public KB::KBase {
 public:
  explicit KBundleManager(char const* name = "KBundleManager");
  ~KBundleManager() override;
  KBundleManager(KBundleManager const&) = delete;
  KBundleManager& operator=(KBundleManager const&) = delete;

  // Without a header manager a plain one is made; a different one replaces the current one and
  // is owned from here on. The header manager is bound to the object, the stream manager
  // initialised.
  void OpenStream(KSysObjCtx* context, _tagODSOBJECT* object, uint32_t logicalStreamId,
                  KHeaderManager* headerManager, bool severalStreams, bool skipFailedFiles);
  void SignalBegin();
  void SignalEnd();
  void AddFile(KFileDescriptor const& descriptor, uint64_t size, KB::KString const& path,
               KBundleBackupEntry* entry = nullptr);
  // The header the calling thread read last, queued for its restore stream.
  void SubmitFileBegin(uint32_t alternateMode, uint32_t openOption,
                       KB::KString const* alternatePath, void* transaction);
  void SubmitFileData();
  bool SkipFailedFiles() const { return m_skipFailedFiles; }
  // Streams stopped and deleted, "BEND", the I/O flushed; on a failure the flush is still done,
  // the manager closed and the first error thrown on.
  void Deinitialize();

  bool IsOpen() const { return m_open; }
  KSysObjCtx* GetObjectCtx() const { return m_context; }
  _tagODSOBJECT* GetObject() const { return m_object; }
  KHeaderManager* GetHeaderManager() const { return m_headerManager.get(); }
  KBundleStreamManager& GetStreamManager() { return m_streamManager; }

 private:
  // 36 unless open.
  void RequireOpen(char const* method) const;

  std::unique_ptr<KHeaderManager> m_headerManager;
  KBundleStreamManager m_streamManager{"KBundleStreamManager"};
  _tagODSOBJECT* m_object = nullptr;
  KSysObjCtx* m_context = nullptr;
  bool m_open = false;
  bool m_skipFailedFiles = false;
};

}  // namespace vam
