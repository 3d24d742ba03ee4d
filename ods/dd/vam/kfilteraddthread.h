// Filling an object's file filter: the object submits each file descriptor of its writer's
// components with its place in the snapshot, a small pool of worker threads walks them and adds
// every file found, and a timer tells the catalog every five seconds of the kernel clock how
// many files and bytes were added since its last report.
//
// Lock order: the processor's section (the queue's, which also guards the counts), then the
// filter's lock. The report tick takes the section only to read and reset the counts and sends
// its report after giving it up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kfiledescriptor.h"
#include "kfilter.h"
#include "sup++/kqueueprocessorbase.h"
#include "sup++/kstring.h"
#include "sup++/ktimer.h"
#include "sup++/kworkthread.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kbackupfileenum.h"

namespace vam {

class KClientCtx;
class KSysObjCtx;

enum : uint32_t {
  kTraceVamFilter = 225,
  kTraceVamFilterStream = 226,
  kFilterReportMs = 5000,
  kDefaultFilterEntries = 256,
  kDefaultFilterThreads = 2,
};

// One descriptor to walk and where its directory is in the snapshot.
struct KFilterAddEntry : KB::KBase {
  KFilterAddEntry() : KBase("KFilterAddEntry", true) {}
  KB::KString snapPath;
  KFileDescriptor descriptor;
};

}  // namespace vam

template <>
struct KB::KQueueEntryFactory<vam::KFilterAddEntry> {
  static vam::KFilterAddEntry* Allocate() { return new vam::KFilterAddEntry(); }
};

namespace vam {

class KFilterAddManager;

// The report tick of a filter-add manager.
class KFilterReportTimer : public KB::KTimer {
 public:
  explicit KFilterReportTimer(KFilterAddManager* manager);
  ~KFilterReportTimer() override;
  void Run() override;

 private:
  KFilterAddManager* m_manager;
};

class KFilterAddManager : public KB::KQueueProcessorBase<KFilterAddEntry> {
 public:
  explicit KFilterAddManager(char const* name = "KFilterAddManager");
  KFilterAddManager(KClientCtx* client, std::shared_ptr<KFilter> filter,
                    char const* name = "KFilterAddManager");
  ~KFilterAddManager() override;
  KFilterAddManager(KFilterAddManager const&) = delete;
  KFilterAddManager& operator=(KFilterAddManager const&) = delete;

  // Sizes the queue and the pool, starts the workers, and the report timer for a context whose
  // task speaks for a job.
  void Configure(KClientCtx* client, std::shared_ptr<KFilter> filter, uint32_t entries,
                 uint32_t threads);
  // Waits for a free entry; 66 once cancelled.
  void Submit(KFileDescriptor const& descriptor, KB::KString const& snapPath);
  // The file joins the filter; a new one is counted for the next report.
  bool AddToFilter(KB::KVolume const& volume, KB::KBackupFile const& file);
  // Cancelled with the client context, or once the queue is.
  bool IsCancelled() const override;
  // Returns once every submitted entry is done, throwing a worker's error first; then the last
  // report of a job's task.
  void WaitForCompletion();
  void Stop();
  void ReportTick();

  std::shared_ptr<KFilter> GetFilter() const;
  KClientCtx* GetClientCtx() const { return m_client; }
  bool HasValidTask() const;

  // Called by the workers.
  void EntryDone();
  void WorkerEnded();

 protected:
  KB::KThread* AllocateThread() override;

 private:
  KClientCtx* m_client = nullptr;
  KFilterReportTimer m_timer;
  // Guarded by the processor's section.
  uint64_t m_fileCount = 0;
  uint64_t m_byteCount = 0;
  uint64_t m_pending = 0;
  std::shared_ptr<KFilter> m_filter;
  // Wakes the wait for completion; a leaf, held for no other lock.
  std::mutex m_doneMutex;
  std::condition_variable m_done;
};

class KFilterAddThread : public KB::KWorkThread {
 public:
  explicit KFilterAddThread(KFilterAddManager* manager);
  ~KFilterAddThread() override;
  void Run() override;

 protected:
  void RunEnding() override;

 private:
  void ProcessEntry(KFilterAddEntry const& entry);
  void AddPath(KB::KString const& path, KB::KVolume const* volume);
  void CheckStop(char const* method) const;

  KFilterAddManager* m_manager;
  KB::KBackupFile m_file{"KBackupFile"};
  KB::KBackupFileEnum m_enum{"KBackupFileEnum"};
};

// The two filtering steps of an object: begin takes the counts of the object's section of the
// system profile ("filterEntries", "filterThreadCount"), else the caller's, else 256 and 2, and
// starts a new filter; end waits for the workers, hands the object's filter to the manager's
// filter cache, merges it into the task's and starts a new one.
void BeginObjectFilter(KSysObjCtx* context, KB::KString const& section, uint32_t entries,
                       uint32_t threads);
void EndObjectFilter(KSysObjCtx* context);

}  // namespace vam
