// The shadow-copy client context of one task (or of the manager's listing, task 0): it owns the
// task's backup-components object and drives the task's shadow-copy conversation: writers,
// components, the snapshot set, writer checks, completion and the teardown that deletes the set.
// The objects of the task keep their per-task state in object contexts registered here.
//
// Lock order: the manager's lock, the filter cache's, a client context's, an object context's,
// a filter's; no lock is asked for under one that comes after it. The context's lock is held across
// the waits on shadow-copy operations, so one step of a context runs at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kclientctxbase.h"
#include "kcomponent.h"
#include "kfilter.h"
#include "kjobcanceltimer.h"
#include "ksnapshotset.h"
#include "ksysobjctx.h"
#include "kwriter.h"
#include "ods/kodstask.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinutil.h"
#include "w32sim/vss.h"

namespace vam {

#if KR_VAM_VSS == 51
// Each one-second step of a wait on an operation of the older interface, given the
// milliseconds left of it.
constexpr char kAsyncWaitPoint[] = "vam async wait";
#endif

class KManager;
class KClientCtx;
class KSysObjImp;

enum : uint32_t {
  kSnapFull = 0,
  kSnapIncremental = 1,
  kSnapDifferential = 2,
  kSnapCopy = 3,
  // The job's mode word: its backup level bits.
  kJobModeMask = 0x1C00,
  kJobClassRestoreJob = 0x341,
  kJobClassVerifyJob = 0x342,
  // Statuses of the context and its records.
  kStatusCancelled = 66,
  kStatusJobModeUnknown = 3002,
  kStatusVolumeNotSupported = 5043,
  kStatusUnknownBackupType = 5128,
  kStatusWriterFailed = 5139,
  // How often the job cancel timer asks whether the task was cancelled.
  kCancelPollMs = 10000,
  // The system events that stop every context.
  kEventShutdown = 0x10013,
  kEventDriverManagerStopping = 0x10019,
};

// A wait that a cancel of the context must end: told once per cancel, from the cancelling
// thread, while the context's cancel event lock is held (so it takes only a leaf lock of its own).
class KCancelWaiter {
 public:
  virtual void OnCancel() = 0;
  // An object context of the context reported itself finished; told the same way.
  virtual void OnObjectReported() {}

 protected:
  ~KCancelWaiter() = default;
};

// A bounded wait on the kernel's clock that a cancel of the context ends at once, and, where
// asked, an object context's report as well; tests that hold the clock move it at the probe
// point. A cancel stays seen; a report wakes one wait.
class KContextWait final : public KCancelWaiter {
 public:
  KContextWait(KClientCtx* client, char const* probePoint, bool wakeOnReport);
  ~KContextWait();
  KContextWait(KContextWait const&) = delete;
  KContextWait& operator=(KContextWait const&) = delete;

  void OnCancel() override;
  void OnObjectReported() override;
  // True when the time ran out; false once cancelled or woken by a report.
  bool Wait(uint32_t milliseconds);

 private:
  void Wake(bool cancel);
  bool TakeWake();

  KClientCtx* const m_client;
  char const* const m_probePoint;
  const bool m_wakeOnReport;
  std::mutex m_lock;
  std::condition_variable m_wake;
  // Guarded by m_lock.
  bool m_cancelled = false;
  bool m_reported = false;
};

class KClientCtx : public KClientCtxBase {
 public:
  KClientCtx(KManager* manager, uint64_t task, char const* name = "KClientCtx");
  ~KClientCtx() override;
  KClientCtx(KClientCtx const&) = delete;
  KClientCtx& operator=(KClientCtx const&) = delete;

  // Shutdown and the driver manager's stop cancel the context; the event goes on.
  bool EventHandler(unsigned int event, _tagVariant const* args) override;

  KManager* Manager() const { return m_manager; }
  // Tells the catalog the task's host state; a context without a catalog task sends nothing.
  void SignalHostState(uint32_t state);
  uint64_t TaskHandle() const { return m_taskHandle; }

  // Modes.
  void InitializeVariables(uint64_t task);
  void InitializeForBackup(std::vector<KSysObjImp*> const& selected);
  // A sizing pass: components and results are not registered, writers are disabled.
  void InitializeForBackupOnce(std::vector<KSysObjImp*> const& selected);
  void InitializeForListing();
  // Leaves the kind as it was.
  void InitializeForAutoVerify();
  uint32_t DetermineSnapMode() const;
  uint32_t GetKind() const override;
  uint32_t GetSnapMode() const;
  bool IsAutoVerify() const;
  bool IsProbe() const;
  // The task's file filter, which the objects' filters are merged into.
  std::shared_ptr<KFilter> GetFilter() const { return m_filter; }

  // Backup.
  void AddComponent(KWriter const* writer, KComponentRef component);
  // Once per volume; 5043 for a volume that cannot be snapped.
  void AddSelectedVolume(KB::KVolume const& volume);
  bool IsVolumeSupported(KB::KVolume const& volume);
  std::vector<KB::KVolume> GetSelectedVolumes() const;
  void CreateSnapshot();
  void BackupComplete();
  void SetBackupSucceededOrFailed(KWriter const* writer, KComponentRef component, bool succeeded);
  KB::KString SaveBackupComponentsDocument();
  KB::KString GetBackupComponentsDocument() const;
  GUID GetSnapshotSetId() const;
  size_t GetSnappedVolumeCount() const;

  // Restore: the container's selected objects first, then the document stored with the backup,
  // from which the writers' components are rebuilt; the objects select components and give
  // options, targets and subcomponents, and the writers are told before the data is written
  // and after.
  void InitializeForRestore_Stage1(std::vector<KSysObjImp*> const& selected);
  // 5128 for a document without a known backup type, before the service sees it.
  void InitializeForRestore_Stage2(KB::KString const& document);
  // The snapshot mode from the stored document's backup type; 5128 for none known.
  void ParseBackupComponentDocument();
  // 36 outside a restore; a writer of the document the machine does not have is skipped.
  void InitializeWriterMetadataForRestore();
  void SetRestoreOptions(KComponentRef component, KB::KString const& options);
  void AddNewTarget(KComponentRef component, KB::KString const& path,
                    KB::KString const& fileSpecification, bool recursive,
                    KB::KString const& alternatePath);
  void AddRestoreSubcomponent(KComponentRef component, KB::KString const& subLogicalPath,
                              KB::KString const& subName);
  void SetAdditionalRestores(KWriter const* writer, KComponentRef component);
  void PreRestore();
  // Sends nothing without a selection or without a successful pre-restore before it.
  void PostRestore();
  bool IsPreRestoreDone() const { return m_preRestoreDone.load(); }

  // Waits for the operation in one-second steps, tracing every 180 s of the kernel clock; a
  // cancelled context cancels the operation and raises 66. The context lock is held throughout.
  void WaitAndCheckForAsyncOperation(IVssAsync* async, char const* name);

  // Writers.
  void GatherWriterMetadata();
  void GatherWriterStatus();
  void InitializeWriterMetadata(bool forBackup);
  bool IsWriterSelected(KB::KWinUtil::KWinGuid const& writerId) const;
  bool HasWriter(KB::KWinUtil::KWinGuid const& writerId) const;
  KWriter* FindWriterById(KB::KWinUtil::KWinGuid const& writerId) const;
  KWriter* FindWriterForInstanceId(KB::KWinUtil::KWinGuid const& instanceId) const;
  void DisableWriterInstance(KWriter const* writer);
  void CheckWriterStatus(char const* caller, uint32_t badStates);
#if KR_VAM_VSS != 51
  void LogWriterComponentFailure(KB::KWinUtil::KWinGuid const& writerId,
                                 KB::KWinUtil::KWinGuid const& instanceId);
#endif
  static KB::KString GetWriterStateName(int32_t state);
  std::vector<std::unique_ptr<KWriter>> const& GetWriters() const {
    return m_writers;
  }

  // Cancellation and teardown.
  void CheckCancel() const override;
  bool IsCancelled() const;
  // Sets the cancel state and tells every registered waiter (the cancel event).
  void SetCancelled();
  // Tells every registered waiter that an object context reported itself (the completion event).
  void SignalObjectReported();
  // A waiter stays registered until removed; removing waits for a telling in progress.
  void AddCancelWaiter(KCancelWaiter* waiter);
  void RemoveCancelWaiter(KCancelWaiter* waiter);
  // Running exactly while the context has a task.
  KJobCancelTimer& GetCancelTimer() {
    return *m_timer;
  }
  void DeregisterSnapshotProvider();
  // Gives back a snapshot's properties a query handed out, through the interface's release.
  void FreeProperties(VSS_SNAPSHOT_PROP* properties) const;

  // Object contexts, one per object.
  // 36 for an object that has one already; the first stays.
  void StoreObjectCtx(std::unique_ptr<KSysObjCtx> context);
  // 64 (VAM_EXC) for an object without one.
  KSysObjCtx* GetSysObjectCtx(KSysObjImp const* object) const;
  // The caller owns what comes back; null for an object without one.
  std::unique_ptr<KSysObjCtx> RemoveObjectCtx(KSysObjImp const* object);
  void DeleteObjectCtx(KSysObjImp const* object);
  bool IsObjectReported(KSysObjImp const* object) const;
  bool IsObjectSelected(KSysObjImp const* object) const;
  // True when an object holds an error other than 5116 or 3138.
  bool ScanObjectContexts() const;
  std::vector<KSysObjImp*> GetSelectedObjects() const;
  // Objects the task made for itself; they live as long as the context.
  void AddObjectHandle(std::unique_ptr<KSysObjImp> object);
  // The first such object of that name; null for none.
  KSysObjImp* FindObjectHandle(KB::KString const& name) const;
  // Every mount path of the machine and its destination, as the backup's start found them.
  std::map<std::string, std::string> GetMountPointMap() const;

  // Path mapping into the snapshot set and back.
  KB::KString MapVolumeToSnap(KB::KString const& volumeGuidPath) const;
  KB::KVolume MapSnapToVolume(KB::KString const& devicePath) const;
  KB::KString GetSnapDevicePath(KB::KString const& volumeGuidPath) const;
  KB::KString GetSnapPath(KB::KString const& livePath) const;
  KB::KString GetSnapPath(KFileDescriptor const& descriptor) const;
  KB::KString MapSnapPathToLive(KFileDescriptor const& descriptor,
                                KB::KString const& snapPath) const;
  KB::KString GetCachedVolumeSnapMap(KB::KString const& path);

 private:
  // Makes the backup components when there are none.
  void CreateComponents(char const* method);
#if KR_VAM_VSS == 51
  // Binds the older library's snapshot-property release (its ordinal) for the context's life; a
  // library or release the system lacks throws CRITICAL with its error (type WIN32).
  void BindPropertiesRelease(char const* method);
#endif
  // The context's backup components; 36 while it has none.
  IVssBackupComponents* Components(char const* method) const;
  // The restore branch of AddComponent: a writer never restored through the service is skipped.
  void AddRestoreComponent(KWriter const* writer, KComponentRef const& component);
  bool KeepsWriterEnabled(KB::KWinUtil::KWinGuid const& writerId) const;
  // The first writer of that writer (or instance) id; null when none, or once cancelled.
  KWriter* FindWriter(KB::KWinUtil::KWinGuid const& id, bool byInstance) const;
  void LoadMountPoints();
  void InitializeForListingWinpe();
  // The shadow-copy call that answers with an asynchronous operation, waited for.
  void RunAsync(char const* name, char const* method,
                std::function<HRESULT(IVssAsync**)> const& start);
  void PrepareForBackup();
  void DoSnapshotSet();
  void CreateBackupSnapset();
  template <typename Attempt>
  void RetryWhileBusy(HRESULT busy, uint32_t traceClass, char const* method, char const* waiting,
                      Attempt attempt);
  void StartSnapshotSet();
  void AddVolumesToSnapSet();
  void AddVolumeToSnapSet(KB::KVolume const& volume);
  void SaveSnapInformation();

  KManager* const m_manager;
  std::shared_ptr<KFilter> const m_filter;
  uint64_t m_taskHandle = 0;
  std::unique_ptr<KJobCancelTimer> m_timer;
  std::atomic<bool> m_cancelled{false};
  // The cancel event's waiters; a lock of its own, taken under none but the context's lock and
  // held only to tell the waiters, which take only their leaf locks.
  std::mutex m_cancelMutex;
  std::vector<KCancelWaiter*> m_cancelWaiters;
  // Set by a successful pre-restore, cleared as the post-restore starts.
  std::atomic<bool> m_preRestoreDone{false};
  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  // Guarded by m_lock.
  uint32_t m_kind = kContextListing;
  uint32_t m_snapMode = kSnapCopy;
  bool m_autoVerify = false;
  bool m_probe = false;
  std::vector<std::unique_ptr<KWriter>> m_writers;
  std::vector<KSysObjImp*> m_selected;
  std::unique_ptr<KOdsTask> m_task;
  std::vector<std::unique_ptr<KSysObjImp>> m_objectHandles;
  GUID m_snapshotSetId{};
  KSnapshotSet m_snapshots;
  std::map<std::string, std::string> m_mountPoints;
  KB::KString m_document;
  std::vector<KB::KVolume> m_selectedVolumes;
  std::map<KSysObjImp const*, std::unique_ptr<KSysObjCtx>> m_objects;
  IVssBackupComponents* m_components = nullptr;
#if KR_VAM_VSS == 51
  // The older library and its release, bound with the first backup components.
  HMODULE m_vssApi = nullptr;
  vss51::FreeSnapshotProperties m_freeProperties = nullptr;
#endif
};

// A step of every selected object of the context with its object context; a failure is kept in
// the object context and the walk goes on.
template <typename Step>
void ForEachSelectedObject(KClientCtx& context, Step step) {
  for (KSysObjImp* object : context.GetSelectedObjects()) {
    KSysObjCtx* const objectCtx = context.GetSysObjectCtx(object);
    try {
      step(object, objectCtx);
    } catch (KB::KError const& error) {
      objectCtx->ReportPendingError(error);
    }
  }
}

}  // namespace vam
