// The client context's life: its modes, the waits on shadow-copy operations, the components and
// volumes a backup registers, cancellation, the teardown that deletes the snapshot set, the
// registry of object contexts and the path translations into the snapshot set.
#include "kclientctx.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kglobal.h"
#include "kvamobjects.h"
#include "kvsstext.h"
#include "ods/classdrv.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kthread.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

// Carries a shadow-copy client through its life: it creates the backup components, waits on their
// operations, records what a backup covers and in the end deletes the snapshot set.
// InitializeVariables puts the state in place; DeregisterSnapshotProvider takes it apart again and
// is also run by the destructor. State such as the lists, the components and the set's id is used
// under m_lock, while the cancel flag is atomic and the waiters have m_cancelMutex. A cancel
// reaches a running operation because its wait polls IsCancelled, and a sleeping KContextWait
// because SetCancelled calls it. Object contexts belong to m_objects and are lent out as plain
// pointers.
constexpr char kSource[] = "ods/dd/vam/kclientctx";
// The length of one wait step, and so roughly the longest time a cancel goes unnoticed by
// WaitAndCheckForAsyncOperation.
constexpr uint32_t kWaitStepMs = 1000;
// 180000 ms are three minutes between two reports of an operation that is still running.
constexpr uint64_t kWaitReportMs = 180000;
// ScanObjectContexts passes over a pending error with this code or the next one, so an object that
// has just these does not count as failed.
constexpr uint32_t kStatusNotAnError1 = 5116;
constexpr uint32_t kStatusNotAnError2 = 3138;
// The manager instance's load states that stop its contexts.
constexpr uint32_t kInstanceStopped = 0;
constexpr uint32_t kInstanceStopping = 2;

// The text returned points into `kept`, which the caller declares. A pointer into the summary
// itself would dangle as soon as this function returned.
char const* Summary(KB::KError const& error, KB::KString& kept) {
  kept = error.GetSummary();
  return static_cast<char const*>(kept);
}

// A zero id stands for no snapshot set; the teardown asks this before it deletes one.
bool IsZero(GUID const& id) {
  const GUID zero{};
  return std::memcmp(&id, &zero, sizeof id) == 0;
}

// The data stream's task record, pinned by its handle for a scope.
class PinnedTask {
 public:
  // Does not raise when the handle cannot be resolved. The caller has to look at Status before it
  // uses Get, which may be null.
  explicit PinnedTask(uint64_t handle) : m_handle(handle) {
    void* record = nullptr;
    m_status = SvcGetPointerEx(nullptr, 0, kHandleTask, handle, &record);
    m_task = static_cast<_tagODSTSK*>(record);
  }
  ~PinnedTask() {
    // Nothing was pinned, so nothing is put back.
    if (m_task == nullptr) return;
    void* record = m_task;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, kHandleTask, m_handle, &record));
  }
  // A copy would put the same pointer back twice, once in each destructor.
  PinnedTask(PinnedTask const&) = delete;
  PinnedTask& operator=(PinnedTask const&) = delete;
  uint32_t Status() const { return m_status; }
  _tagODSTSK* Get() const { return m_task; }

 private:
  uint64_t m_handle;
  uint32_t m_status = SVC_OK;
  _tagODSTSK* m_task = nullptr;
};

#if KR_VAM_VSS == 51
// The older interface's wait has no time-out: a kernel thread waits for the operation's end, so
// that the context still checks for a cancel and reports in its one-second steps.
class KAsyncWaiter final : public KB::KThread {
 public:
  // Borrows the operation. The caller keeps it alive until the waiter is destroyed, which includes
  // the end of the thread.
  explicit KAsyncWaiter(IVssAsync* async) : KThread("KAsyncWaiter"), m_async(async) {}
  // A cancelled operation ends on its own thread; its end is waited for before the object goes.
  ~KAsyncWaiter() override { Stop(true); }
  KAsyncWaiter(KAsyncWaiter const&) = delete;
  KAsyncWaiter& operator=(KAsyncWaiter const&) = delete;

  void Run() override {
    // The wait runs without m_mutex. If it were held here, Ended would block on it for the whole
    // operation and its time limit would mean nothing.
    const HRESULT waited = m_async->Wait();
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_result = waited;
    // Set together with the result under the mutex, so that a reader who sees m_done also sees the
    // final result.
    m_done = true;
    m_ended.notify_all();
  }
  // True once the wait has ended, within `milliseconds` of the kernel's clock (a test moves it at
  // the probe point), with the wait's result.
  bool Ended(uint32_t milliseconds, HRESULT* result) {
    // The deadline is fixed once, so that wake-ups and probe steps do not lengthen the total wait.
    const uint64_t until = PrvGetKernelMilliseconds() + milliseconds;
    for (;;) {
      {
        // Held for the check alone. The scope ends before the probe and the sleep, which leaves
        // the thread free to store its result.
        const std::lock_guard<std::mutex> hold(m_mutex);
        if (m_done) {
          *result = m_result;
          return true;
        }
      }
      const uint64_t now = PrvGetKernelMilliseconds();
      // Tested after m_done, so a result that has arrived is returned even when the time is up.
      // With 0 milliseconds the call is a plain query.
      if (now >= until) return false;
      const uint64_t left = until - now;
      if (PrvProbeAt(kAsyncWaitPoint, left, 0, 0) != 0) continue;
      std::unique_lock<std::mutex> hold(m_mutex);
      // The predicate catches an end that came between the check above and this lock. The outcome
      // is left to the next turn of the loop, which reads m_done and the clock again.
      m_ended.wait_for(hold, std::chrono::milliseconds(left), [this] { return m_done; });
    }
  }

 private:
  IVssAsync* const m_async;
  // The wait's end, a leaf.
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_done = false;      // guarded by m_mutex
  HRESULT m_result = S_OK;  // guarded by m_mutex
};
#endif

}  // namespace

// ---- Construction and modes ----

KClientCtx::KClientCtx(KManager* manager, uint64_t task, char const* name)
    : KClientCtxBase(name, true), m_manager(manager), m_filter(std::make_shared<KFilter>()) {
  AllocateEventHandler(kEventMask);
  // Has to exist before InitializeVariables, which stops it, gives it this context and may start
  // it.
  m_timer = std::make_unique<KJobCancelTimer>("KJobCancelTimer");
  InitializeVariables(task);
}

// The order matters: events are cut off first, then the snapshot state is taken apart, which still
// stops the timer, and the timer is freed after that.
KClientCtx::~KClientCtx() {
  if (m_taskHandle != 0) {
    Msg(kTraceVamSnap, "KClientCtx Deinitializing task based context 0x%lx",
        static_cast<unsigned long>(m_taskHandle));
  }
  ReleaseEventHandler();
  DeregisterSnapshotProvider();
  m_timer.reset();
#if KR_VAM_VSS == 51
  // Last, because m_freeProperties points into this library.
  if (m_vssApi != nullptr) SUP_IGNORE_STATUS(static_cast<uint32_t>(!FreeLibrary(m_vssApi)));
#endif
}

// The two stop events cancel the context and other events are ignored. The answer is false in
// every case.
bool KClientCtx::EventHandler(unsigned int event, _tagVariant const*) {
  if (event == kEventShutdown || event == kEventDriverManagerStopping) {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    SetCancelled();
  }
  return false;
}

// Does nothing when the components exist, so methods that need them can call it freely. If
// creation fails, m_components is still null and a later call tries again.
void KClientCtx::CreateComponents(char const* method) {
  if (m_components != nullptr) return;
#if KR_VAM_VSS == 51
  // Bound before the components exist, so that a context able to obtain snapshot properties also
  // has the means to free them.
  BindPropertiesRelease(method);
#endif
  CheckResult(CreateVssBackupComponents(&m_components), method, __LINE__, kSource);
}

#if KR_VAM_VSS == 51
// Keeps the library's handle even when the function is not found; a second attempt then goes
// straight to the lookup, and the destructor frees the handle.
void KClientCtx::BindPropertiesRelease(char const* method) {
  if (m_freeProperties != nullptr) return;
  if (m_vssApi == nullptr) m_vssApi = LoadLibraryW(reinterpret_cast<LPCWSTR>(vss51::kVssApi));
  if (m_vssApi == nullptr) {
    // GetLastError is read as an argument of the raise, directly after the failed call, before
    // another system call can change it.
    RaiseOfType(kTraceCritical, GetLastError(), KB::KErrorBase::WIN32_ERROR, __LINE__, kSource,
                method);
  }
  const FARPROC release = GetProcAddress(m_vssApi, reinterpret_cast<LPCSTR>(vss51::kVssApiRelease));
  if (release == nullptr) {
    RaiseOfType(kTraceCritical, GetLastError(), KB::KErrorBase::WIN32_ERROR, __LINE__, kSource,
                method);
  }
  m_freeProperties =
      reinterpret_cast<vss51::FreeSnapshotProperties>(reinterpret_cast<void (*)()>(release));
}
#endif

void KClientCtx::FreeProperties(VSS_SNAPSHOT_PROP* properties) const {
#if KR_VAM_VSS == 51
  if (m_freeProperties != nullptr) m_freeProperties(properties);
#else
  VssFreeSnapshotProperties(properties);
#endif
}

// Lends the pointer without adding a reference, so the caller must not release it. In contrast to
// CreateComponents it raises when there are none, which is the state after the teardown.
IVssBackupComponents* KClientCtx::Components(char const* method) const {
  if (m_components == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  return m_components;
}

void KClientCtx::LoadMountPoints() {
  std::vector<KB::KVolume> volumes;
  KB::KVolume::BuildVolumeList(volumes);
  // Cleared after the volume list has been built, so a raise while building leaves the previous
  // map as it was.
  m_mountPoints.clear();
  for (KB::KVolume const& volume : volumes) {
    volume.LoadMountPaths();
    for (unsigned long i = 0; i < volume.GetMountPathCount(); ++i) {
      const KB::KVolume::MountPath path = volume.GetMountPath(i);
      // The first part of the pair is the key and the second the value; if the same key turns up
      // again, the later one replaces the earlier.
      m_mountPoints[static_cast<char const*>(path.first)] = static_cast<char const*>(path.second);
    }
  }
}

// Used by the constructor and able to start over on a used context: it releases old components,
// clears the cancel and probe marks and binds the given task. Task 0 means a context without a
// task.
void KClientCtx::InitializeVariables(uint64_t task) {
  static constexpr char kMethod[] = "KClientCtx::InitializeVariables";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_kind = kContextListing;
  m_snapshotSetId = GUID{};
  // The old components are dropped so that CreateComponents at the end makes new ones instead of
  // keeping these.
  if (m_components != nullptr) {
    m_components->Release();
    m_components = nullptr;
  }
  m_cancelled.store(false);
  m_autoVerify = false;
  m_probe = false;
  // Stopped before m_task is replaced and the timer is bound again, so the timer does not run
  // through the change.
  m_timer->Stop(true);
  m_task = std::make_unique<KOdsTask>(task, "KOdsTask");
  // DetermineSnapMode reads this handle, so it has to be set before that call.
  m_taskHandle = task;
  m_timer->SetClientCtx(this);
  // The timer runs for contexts with a task; it gets its context in the step before.
  if (task != 0) m_timer->Start();
  m_snapMode = DetermineSnapMode();
  CreateComponents(kMethod);
}

// Derives the mode from the task's job. The order of the tests matters: restore and verify jobs
// leave before the options are read, so their option bits cannot change the result.
uint32_t KClientCtx::DetermineSnapMode() const {
  static constexpr char kMethod[] = "KClientCtx::DetermineSnapMode";
  // Without a task there is no job to ask, and a copy is the answer.
  if (m_taskHandle == 0) return kSnapCopy;
  // Keeps the task record pinned until the method ends, since two calls below read through it.
  const PinnedTask task(m_taskHandle);
  if (task.Status() != SVC_OK) Raise(kTraceCritical, task.Status(), __LINE__, kSource, kMethod);
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  uint32_t status = OdsClsGetTaskJob(task.Get(), &jobClass, &view);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  if (jobClass == kJobClassRestoreJob || jobClass == kJobClassVerifyJob) return kSnapCopy;
  uint8_t options[kJobOptionsBytes]{};
  status = OdsClsGetJobOptions(task.Get(), sizeof options, options);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  // The first four option bytes, masked, have to equal one of the four values. A combination such
  // as 0xC00, if the mask lets both bits through, matches no case and raises instead of choosing
  // one of the two modes.
  switch (bytes::GetU32(options) & kJobModeMask) {
    case 0:
      return kSnapFull;
    case 0x400:
      return kSnapIncremental;
    case 0x800:
      return kSnapDifferential;
    case 0x1000:
      return kSnapCopy;
    default:
      Raise(kTraceCritical, kStatusJobModeUnknown, __LINE__, kSource, kMethod);
  }
}

void KClientCtx::InitializeForAutoVerify() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // Existing components are kept, unlike in InitializeVariables, and so are the task and the snap
  // mode.
  CreateComponents("KClientCtx::InitializeForAutoVerify");
  m_cancelled.store(false);
  m_autoVerify = true;
}

void KClientCtx::SignalHostState(uint32_t state) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // m_task can be used without a check because the constructor's call of InitializeVariables has
  // set it.
  m_task->SignalHostState(state);
}

uint32_t KClientCtx::GetKind() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_kind;
}

// Gives the mode found when the context was initialised; the job's options are not read again.
uint32_t KClientCtx::GetSnapMode() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapMode;
}

bool KClientCtx::IsAutoVerify() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_autoVerify;
}

bool KClientCtx::IsProbe() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_probe;
}

// ---- Waits on shadow-copy operations ----

void KClientCtx::WaitAndCheckForAsyncOperation(IVssAsync* async, char const* name) {
  // Returns when the operation has ended well and raises for a cancel, a failed wait or a failed
  // operation. `name` is used in the traces to say which operation it was.
  static constexpr char kMethod[] = "KClientCtx::WaitAndCheckForAsyncOperation";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  try {
    const uint64_t began = PrvGetKernelMilliseconds();
    uint64_t reported = began;
#if KR_VAM_VSS == 51
    // Declared inside the try block, so on each way out its destructor waits for the thread before
    // the caller can let go of `async`.
    KAsyncWaiter waiter(async);
    waiter.Start();
#endif
    for (;;) {
      // Checked at the top of each turn, so an operation started on a cancelled context is
      // cancelled without waiting a step first.
      if (IsCancelled()) {
        // The operation ends cancelled on its own thread; the set it leaves is the teardown's.
        SUP_IGNORE_STATUS(static_cast<uint32_t>(async->Cancel() < 0));
        // Has to follow the Cancel call: in the older build the raise runs the waiter's
        // destructor, which waits for the operation to end, and the cancel is what brings that
        // about.
        Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, kMethod);
      }
#if KR_VAM_VSS == 51
      HRESULT waited = S_OK;
      if (waiter.Ended(kWaitStepMs, &waited)) {
        CheckResult(waited, kMethod, __LINE__, kSource);
        break;
      }
#else
      const HRESULT waited = async->Wait(kWaitStepMs);
      CheckResult(waited, kMethod, __LINE__, kSource);
      // Pending is a success code, so the check before it lets it pass. Any other success value
      // means the wait is over.
      if (waited != VSS_S_ASYNC_PENDING) break;
#endif
      const uint64_t now = PrvGetKernelMilliseconds();
      if (now - reported >= kWaitReportMs) {
        // Counted from the last report and not from the start, so a late report shifts the next.
        // With a start at 0 and one-second steps the first comes at about 180 s and the second at
        // about 360 s.
        reported = now;
        Msg(kTraceVam, "KClientCtx Still waiting for async operation for method %s after %lu s",
            name, static_cast<unsigned long>((now - began) / 1000));
      }
    }
    HRESULT result = S_OK;
    int32_t reserved = 0;
    // The end of the wait does not tell how the operation went. The query has its own result,
    // checked first, and delivers the operation's result, checked after it.
    CheckResult(async->QueryStatus(&result, &reserved), kMethod, __LINE__, kSource);
    CheckResult(result, kMethod, __LINE__, kSource);
  } catch (KB::KError const& error) {
    KB::KString kept;
    Msg(kTraceCritical, "KClientCtx Failed to wait for async operation for method %s %s", name,
        Summary(error, kept));
    // Rethrown unchanged, so the caller sees the original status; the catch is there for the
    // trace.
    throw;
  }
}

// Starts an operation through the callback and waits for its end, so callers write nothing but the
// call itself.
void KClientCtx::RunAsync(char const* name, char const* method,
                          std::function<HRESULT(IVssAsync**)> const& start) {
  IVssAsync* async = nullptr;
  const HRESULT started = start(&async);
  // The holder takes the pointer before the result is checked, so a raise from the check or from
  // the wait also passes through its destructor.
  const Held<IVssAsync> held{async};
  CheckResult(started, method, __LINE__, kSource);
  WaitAndCheckForAsyncOperation(async, name);
}

// ---- Components and volumes ----

void KClientCtx::AddComponent(KWriter const* writer, KComponentRef component) {
  // Registers a component according to the kind of the context: a probe records nothing, a restore
  // has its own path, a backup adds it here, and any other kind, such as the listing context,
  // raises SVC_BAD_ARGUMENT.
  static constexpr char kMethod[] = "KClientCtx::AddComponent";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_probe) return;
  if (m_kind == kContextRestore) {
    AddRestoreComponent(writer, component);
    return;
  }
  try {
    if (m_kind != kContextBackup) {
      Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
    }
    LogRecord(kTraceVam, "Adding component for backup ", *writer);
    // Path and name are kept in locals because the call below takes raw pointers into them. An
    // empty path is passed as null, which is how the interface expresses that a component has no
    // logical path.
    const std::u16string path = WideOf(component->GetLogicalPath());
    const std::u16string name = WideOf(component->GetName());
    CheckResult(Components(kMethod)->AddComponent(
                    writer->GetInstanceId(), writer->GetWriterId(),
                    static_cast<VSS_COMPONENT_TYPE>(component->GetComponentType()),
                    path.empty() ? nullptr : reinterpret_cast<LPCWSTR>(path.c_str()),
                    reinterpret_cast<LPCWSTR>(name.c_str())),
                kMethod, __LINE__, kSource);
  } catch (KB::KError const& error) {
    KB::KString kept;
    Summary(error, kept);
    LogRecord(kTraceCritical, "Failed to add component for backup ", *writer);
    Msg(kTraceCritical, "KClientCtx %s", static_cast<char const*>(kept));
    throw;
  }
}

// Its callers hold a lock of their own (an object context's or the manager's), which does not
// guard the list: the context's own lock is taken too, after theirs.
void KClientCtx::AddSelectedVolume(KB::KVolume const& volume) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (KB::KVolume const& selected : m_selectedVolumes) {
    // A volume already chosen is accepted without a second support check, so several objects on
    // one volume lead to one entry.
    if (selected == volume) return;
  }
  // This call takes m_lock again on the same thread, so the lock has to stay re-entrant. The check
  // comes before the list is touched, and an unsupported volume leaves it unchanged.
  if (!IsVolumeSupported(volume)) {
    Msg(kTraceCritical, "KClientCtx Required volume does not support snapshots %s",
        static_cast<char const*>(volume.GetGuidPath()));
    Raise(kTraceCritical, kStatusVolumeNotSupported, __LINE__, kSource,
          "KClientCtx::AddSelectedVolume");
  }
  m_selectedVolumes.push_back(volume);
}

// Answers false for a volume the service says it cannot snapshot and raises when the question
// itself fails. Components are created on demand, so it also works on a context that has none.
bool KClientCtx::IsVolumeSupported(KB::KVolume const& volume) {
  static constexpr char kMethod[] = "KClientCtx::IsVolumeSupported";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  try {
    CreateComponents(kMethod);
    // The separator is appended because the interface expects volume names to end in one. The
    // string is not const because the parameter type is a pointer to writable characters.
    std::u16string path = WideOf(AppendSep(volume.GetGuidPath()));
    BOOL supported = FALSE;
    CheckResult(m_components->IsVolumeSupported(GUID{}, reinterpret_cast<VSS_PWSZ>(path.data()),
                                                &supported),
                kMethod, __LINE__, kSource);
    return supported != FALSE;
  } catch (KB::KError const& error) {
    KB::KString kept;
    Msg(kTraceCritical,
        "KClientCtx Failed to determine if this volume is supported for snapshots %s",
        Summary(error, kept));
    throw;
  }
}

std::vector<KB::KVolume> KClientCtx::GetSelectedVolumes() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // A copy, so the caller can go through it after the lock is gone and while volumes are still
  // being added.
  return m_selectedVolumes;
}

// Tells the service how the backup of one component ended. The ids, type, path and name are built
// as in AddComponent so that they address the same component.
void KClientCtx::SetBackupSucceededOrFailed(KWriter const* writer, KComponentRef component,
                                            bool succeeded) {
  static constexpr char kMethod[] = "KClientCtx::SetBackupSucceededOrFailed";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // A probe added no component, so there is none to mark.
  if (m_probe) return;
  IVssBackupComponents* const components = Components(kMethod);
  const std::u16string path = WideOf(component->GetLogicalPath());
  const std::u16string name = WideOf(component->GetName());
  CheckResult(components->SetBackupSucceeded(
                  writer->GetInstanceId(), writer->GetWriterId(),
                  static_cast<VSS_COMPONENT_TYPE>(component->GetComponentType()),
                  path.empty() ? nullptr : reinterpret_cast<LPCWSTR>(path.c_str()),
                  reinterpret_cast<LPCWSTR>(name.c_str()), succeeded),
              kMethod, __LINE__, kSource);
}

KB::KString KClientCtx::SaveBackupComponentsDocument() {
  static constexpr char kMethod[] = "KClientCtx::SaveBackupComponentsDocument";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  BSTR document = nullptr;
  const HRESULT saved = Components(kMethod)->SaveAsXML(&document);
  KB::KString text = TakeText(document);
  CheckResult(saved, kMethod, __LINE__, kSource);
  // Stored after the check, so a failed save leaves the document of the last good one for
  // GetBackupComponentsDocument.
  m_document = text;
  return text;
}

KB::KString KClientCtx::GetBackupComponentsDocument() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_document;
}

GUID KClientCtx::GetSnapshotSetId() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshotSetId;
}

size_t KClientCtx::GetSnappedVolumeCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.GetCount();
}

// ---- Cancellation and teardown ----

// A manager that is stopping cancels every context. A stopped one cancels the contexts of
// tasks only: the listing context works while the manager initialises, before its start.
bool KClientCtx::IsCancelled() const {
  // Read without m_lock, so threads that do not hold the lock can ask as well. Once set, the flag
  // stays until InitializeVariables or InitializeForAutoVerify clears it.
  if (m_cancelled.load()) return true;
  // Without a manager the flag alone decides.
  if (m_manager == nullptr) return false;
  const uint32_t state = m_manager->GetState();
  return state == kInstanceStopping || (state == kInstanceStopped && m_taskHandle != 0);
}

void KClientCtx::SetCancelled() {
  // Set before the waiters are called. A waiter that registers after the loop is not called, but
  // its owner finds the flag when it checks after registering.
  m_cancelled.store(true);
  const std::lock_guard<std::mutex> hold(m_cancelMutex);
  // The waiters are called with m_cancelMutex held. An OnCancel that added or removed a waiter
  // would lock the same mutex again and hang, so it may do no more than wake someone.
  for (KCancelWaiter* waiter : m_cancelWaiters) waiter->OnCancel();
}

KContextWait::KContextWait(KClientCtx* client, char const* probePoint, bool wakeOnReport)
    : m_client(client), m_probePoint(probePoint), m_wakeOnReport(wakeOnReport) {
  // Registered for the object's whole life. The caller checks for a cancel after this and before
  // Wait, which closes the gap for one that came earlier.
  m_client->AddCancelWaiter(this);
}

KContextWait::~KContextWait() {
  // Removal needs m_cancelMutex, so it waits until a running round of calls is over. After it no
  // thread can still be inside OnCancel or OnObjectReported of this object.
  m_client->RemoveCancelWaiter(this);
}

void KContextWait::OnCancel() {
  Wake(true);
}

void KContextWait::OnObjectReported() {
  // A wait created without wakeOnReport sleeps on through reports and ends by a cancel or by its
  // time.
  if (m_wakeOnReport) Wake(false);
}

void KContextWait::Wake(bool cancel) {
  {
    // The mark is set under m_lock so that it cannot fall between the sleeper's last look and its
    // sleep. The notify follows outside the scope, so the woken thread finds the lock free.
    const std::lock_guard<std::mutex> hold(m_lock);
    (cancel ? m_cancelled : m_reported) = true;
  }
  m_wake.notify_all();
}

// A cancel before the waiter was registered is seen by the caller's own check.
bool KContextWait::TakeWake() {
  const std::lock_guard<std::mutex> hold(m_lock);
  const bool woken = m_cancelled || m_reported;
  // A report is used up by the wait it ends, while a cancel stays. After one report the next Wait
  // sleeps again; after a cancel each further Wait returns false at once.
  m_reported = false;
  return woken;
}

// True means the time ran out, false that a cancel or a report ended it. A report that came before
// the call counts too, because the mark is kept until it is taken.
bool KContextWait::Wait(uint32_t milliseconds) {
  const uint64_t until = PrvGetKernelMilliseconds() + milliseconds;
  for (;;) {
    if (TakeWake()) return false;
    const uint64_t now = PrvGetKernelMilliseconds();
    if (now >= until) return true;
    // Worked out anew in each turn. With 5000 ms asked at clock 100000 the deadline is 105000; a
    // sleep that ends at 104990 leaves 10 ms for the next.
    const uint64_t left = until - now;
    // A nonzero answer from the probe replaces the sleep, and the loop reads marks and clock
    // again.
    if (PrvProbeAt(m_probePoint, left, 0, 0) != 0) continue;
    std::unique_lock<std::mutex> hold(m_lock);
    m_wake.wait_for(hold, std::chrono::milliseconds(left),
                    [this] { return m_cancelled || m_reported; });
  }
}

// Passes a report to the registered waits under the same rules as SetCancelled: they are called
// with m_cancelMutex held.
void KClientCtx::SignalObjectReported() {
  const std::lock_guard<std::mutex> hold(m_cancelMutex);
  for (KCancelWaiter* waiter : m_cancelWaiters) waiter->OnObjectReported();
}

void KClientCtx::AddCancelWaiter(KCancelWaiter* waiter) {
  const std::lock_guard<std::mutex> hold(m_cancelMutex);
  m_cancelWaiters.push_back(waiter);
}

void KClientCtx::RemoveCancelWaiter(KCancelWaiter* waiter) {
  const std::lock_guard<std::mutex> hold(m_cancelMutex);
  std::erase(m_cancelWaiters, waiter);
}

// For long work that has no wait of its own: it raises the status that a cancelled wait raises, so
// callers handle both alike.
void KClientCtx::CheckCancel() const {
  if (IsCancelled()) {
    Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, "KClientCtx::CheckCancel");
  }
}

// The lists are detached under the lock and freed outside it, so a path translation on another
// thread sees them whole or empty, and object code that takes its own locks is not held up.
void KClientCtx::DeregisterSnapshotProvider() {
  std::vector<std::unique_ptr<KWriter>> writers;
  std::map<KSysObjImp const*, std::unique_ptr<KSysObjCtx>> objects;
  KSnapshotSet snapshots;
  std::vector<KB::KVolume> volumes;
  // The locals take over what the members held. From the end of the locked scope on, this method
  // alone owns it.
  IVssBackupComponents* components = nullptr;
  GUID set{};
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    // Taken off the global list first, so that the provider is no longer offered while its state
    // is emptied. A missing global object is accepted.
    if (KB::KGlobal* global = SvcGetGlobal()) global->DeRegisterSnapshotProvider(this);
    m_timer->Stop(true);
    SetCancelled();
    writers.swap(m_writers);
    objects.swap(m_objects);
    m_snapshots.Detach(snapshots);
    volumes.swap(m_selectedVolumes);
    m_selected.clear();
    components = m_components;
    // Cleared with the set's id, so a second run, such as the destructor's after an explicit call,
    // finds null below and returns without deleting or releasing anything twice.
    m_components = nullptr;
    set = m_snapshotSetId;
    m_snapshotSetId = GUID{};
  }
  // Writers and object contexts go while the components still exist; these are released as the
  // last step.
  writers.clear();
  objects.clear();
  if (components == nullptr) return;
  // No set was made, so there is nothing to delete, but the components still have to be released.
  if (!IsZero(set)) {
    LONG deleted = 0;
    GUID notDeleted{};
    // A set that cannot be deleted is left to the service; the teardown goes on.
    SUP_IGNORE_STATUS(
        static_cast<uint32_t>(components->DeleteSnapshots(set, VSS_OBJECT_SNAPSHOT_SET, TRUE,
                                                          &deleted, &notDeleted) < 0));
  }
  components->Release();
}

// ---- Object contexts ----

void KClientCtx::StoreObjectCtx(std::unique_ptr<KSysObjCtx> context) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KSysObjImp const* object = context->GetObject();
  // Raises on a duplicate instead of replacing the context, because pointers from GetSysObjectCtx
  // to the first may be in use. The rejected context is destroyed as the raise unwinds, since it
  // was passed by value.
  if (m_objects.count(object) != 0) {
    Msg(kTraceCritical, "KClientCtx Duplciate object context store attempted");
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KClientCtx::StoreObjectCtx");
  }
  m_objects.emplace(object, std::move(context));
}

// Lends the context; the pointer ends with RemoveObjectCtx, DeleteObjectCtx or the teardown. A
// missing context raises, and a null object is allowed for in the trace.
KSysObjCtx* KClientCtx::GetSysObjectCtx(KSysObjImp const* object) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto found = m_objects.find(object);
  if (found != m_objects.end()) return found->second.get();
  Msg(kTraceVamExc, "KClientCtx Failed to find sys object context %s",
      object != nullptr ? static_cast<char const*>(object->GetName()) : "");
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource, "KClientCtx::GetSysObjectCtx");
}

std::unique_ptr<KSysObjCtx> KClientCtx::RemoveObjectCtx(KSysObjImp const* object) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto found = m_objects.find(object);
  if (found == m_objects.end()) return nullptr;
  // Moved out before the erase, which would otherwise delete the context under the lock. The
  // caller now owns it; null tells that there was none.
  std::unique_ptr<KSysObjCtx> taken = std::move(found->second);
  m_objects.erase(found);
  return taken;
}

// The context is deleted outside the lock, so object code it runs is not held by it.
void KClientCtx::DeleteObjectCtx(KSysObjImp const* object) {
  // An object without a context gives null here, so deleting twice does no harm.
  std::unique_ptr<KSysObjCtx> doomed = RemoveObjectCtx(object);
  doomed.reset();
}

bool KClientCtx::IsObjectReported(KSysObjImp const* object) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto found = m_objects.find(object);
  // An object without a context counts as reported, so one whose context has been removed does not
  // keep a caller waiting.
  return found == m_objects.end() || found->second->IsReported();
}

bool KClientCtx::IsObjectSelected(KSysObjImp const* object) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // Compares addresses, so two objects of the same name are told apart.
  for (KSysObjImp const* selected : m_selected) {
    if (selected == object) return true;
  }
  return false;
}

// Tells whether some object has failed. An object with pending code 5116 is passed over and the
// search goes on; one with any code other than the two excepted ends it with true.
bool KClientCtx::ScanObjectContexts() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto const& [object, context] : m_objects) {
    if (!context->IsErrorSet()) continue;
    const uint32_t code = context->GetPendingError().GetOriginalCcode();
    if (code != kStatusNotAnError1 && code != kStatusNotAnError2) return true;
  }
  return false;
}

std::vector<KSysObjImp*> KClientCtx::GetSelectedObjects() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_selected;
}

// The context takes over the object. The list holds pointers, so its growth does not move the
// objects, and what FindObjectHandle lent out stays valid.
void KClientCtx::AddObjectHandle(std::unique_ptr<KSysObjImp> object) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_objectHandles.push_back(std::move(object));
}

// Returns the first object of that name, still owned by the context, or null; a miss is an
// ordinary answer here and not a raise.
KSysObjImp* KClientCtx::FindObjectHandle(KB::KString const& name) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto const& object : m_objectHandles) {
    if (object->GetName() == name) return object.get();
  }
  return nullptr;
}

std::map<std::string, std::string> KClientCtx::GetMountPointMap() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // A copy, so that lookups in it need no lock; later changes to the context's map do not show in
  // it.
  return m_mountPoints;
}

// ---- Path mapping ----

KB::KString KClientCtx::MapVolumeToSnap(KB::KString const& volumeGuidPath) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.MapVolumeToSnap(volumeGuidPath);
}

KB::KVolume KClientCtx::MapSnapToVolume(KB::KString const& devicePath) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.MapSnapToVolume(devicePath);
}

KB::KString KClientCtx::GetSnapDevicePath(KB::KString const& volumeGuidPath) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.GetSnapDevicePath(volumeGuidPath);
}

KB::KString KClientCtx::GetSnapPath(KB::KString const& livePath) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.GetSnapPath(livePath);
}

KB::KString KClientCtx::GetSnapPath(KFileDescriptor const& descriptor) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.GetSnapPath(descriptor);
}

KB::KString KClientCtx::MapSnapPathToLive(KFileDescriptor const& descriptor,
                                          KB::KString const& snapPath) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.MapSnapPathToLive(descriptor, snapPath);
}

KB::KString KClientCtx::GetCachedVolumeSnapMap(KB::KString const& path) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_snapshots.GetCachedVolumeSnapMap(path);
}

}  // namespace vam
