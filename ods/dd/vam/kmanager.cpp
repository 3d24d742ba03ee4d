// The manager instance: its initialisation runs once on a kernel thread, and registration with
// the catalog waits until it has ended. It keeps the client contexts of running tasks, answers
// the data stream's task signals for its container class, and looks for unbound writers at
// most every 30 seconds of the kernel clock.
#include <algorithm>
#include <cstring>

#include "dtb/alert.h"
#include "kzelofsobjimp.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kvariant.h"
#include "sup++/win/kwinutil.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

// Turns the data stream's signals, scans and registrations into work on the root container and on
// client contexts. A backup's begin signal selects objects and stores a context under its task;
// the snapshot and end signals look that context up and pass it to the selected objects, and the
// end signal drops it. Restores go straight to the root container. One lock guards the context
// map, the root pointer and the refresh time. Methods holding it call others that take it again,
// so it must stay recursive.
constexpr char kManagerSource[] = "ods/dd/vam/kmanager";
// The system-state container's name.
constexpr uint32_t kSystemStateName = 0x39001D;

// Null means no hook. It is atomic because the initialisation thread reads it while another thread
// may set it; a hook has to be set before StartInitialize to be sure of running.
std::atomic<InitializeHook> g_initializeHook{nullptr};

// The division drops the fraction: 100999 ms counts as second 100 and 130000 ms as second 130, a
// difference of 30 although only 29.001 seconds have passed.
uint64_t KernelSeconds() {
  return PrvGetKernelMilliseconds() / 1000;
}

}  // namespace

void SetInitializeHook(InitializeHook hook) {
  g_initializeHook.store(hook);
}

KManagerInitThread::KManagerInitThread(KManager* manager)
    : KThread("KManagerInitThread"), m_manager(manager) {}

// Stops here and not only in the base class, because Run uses m_manager and this class's override,
// and both are gone once the base destructor runs.
KManagerInitThread::~KManagerInitThread() {
  Stop();
}

void KManagerInitThread::Run() {
  m_manager->Initialize();
}

KManager::KManager(ObjectCreator objects, ContainerCreator containers)
    : KInstance("KManager"), m_factory(std::make_unique<KClassFactory>(this, objects, containers)) {
  // This context belongs to no task, hence handle 0. It never enters m_contexts and serves only to
  // list the writers for scans.
  m_listing = std::make_unique<KClientCtx>(this, 0);
  m_filterManager = std::make_unique<KObjectFilterManager>(this);
  // Comes last, so that no event can reach the manager before its members are built.
  AllocateEventHandler(kEventMask);
}

KManager::~KManager() {
  // The reverse of the constructor: events end first, so none can look for a context while
  // Shutdown empties the map.
  ReleaseEventHandler();
  Shutdown();
}

// Drops whatever contexts the released task still has, which also covers a task whose end signal
// never came or failed before its deletion. Other events, and those whose first argument is no
// handle, are left alone. The result is false either way.
bool KManager::EventHandler(unsigned int event, _tagVariant const* args) {
  if (event != kEventTaskReleased || args == nullptr || args[0].type != SVC_VT_HANDLE) {
    return false;
  }
  const uint64_t task = args[0].value.handle;
  Guarded("KManager::EventHandler", [&] {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    Msg(kTraceVamSnap, "KManager Deleting task based context due to task event 0x%lx",
        static_cast<unsigned long>(task));
    DeleteClientCtx(task, nullptr);
  });
  return false;
}

void KManager::StartInitialize() {
  if (m_initThread != nullptr) return;
  // Set before the thread starts, so nobody can see the flag clear between the start and the first
  // line of Initialize. A start that throws takes it back.
  m_initializing.store(true);
  m_initThread = std::make_unique<KManagerInitThread>(this);
  try {
    m_initThread->Start();
  } catch (...) {
    m_initializing.store(false);
    throw;
  }
}

// Whatever the initialisation meets, registration is not held back for ever.
void KManager::Initialize() {
  // Built before anything that can throw, so its destructor clears the flag on each way out: the
  // early returns, an exception or the normal end.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{m_initializing};
  if (InitializeHook hook = g_initializeHook.load()) hook();
  // Held to the end, so a thread that asks for the root container or scans meanwhile waits and
  // finds the tree either finished or absent. The hook above runs before the lock is taken.
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  Msg(kTraceVam, "KManager Populating top level containers");
  m_factory->InitializeTables();
  Msg(kTraceVam, "KManager Adding snapshot filters");
  LoadSnapshotFilters();
  Msg(kTraceVam, "KManager Initializing object size thread");
  m_filterManager->InitializeCache();
  if (!IsVssUsable()) {
    Msg(kTraceVam, "KManager Platform not compatible");
    return;
  }
  Msg(kTraceVam, "KManager Instantiating top level containers");
  std::unique_ptr<KSysCntImp> made;
  try {
    made = m_factory->InstantiateRootCnt();
  } catch (KB::KError const& error) {
    // No implementation of the root is built in: the tree stays empty.
    if (error.GetCcode() != SVC_NOT_FOUND) throw;
    return;
  }
  // Ownership moves only after the cast has succeeded. If the factory made some other container,
  // `made` still owns it and destroys it on return, and the tree stays empty.
  auto* root = dynamic_cast<KRootCntImp*>(made.get());
  if (root == nullptr) return;
  made.release();
  m_rootContainer.reset(root);
  // The writers are listed before the root container initialises, as m_listing is the manager's
  // source of writers outside a task.
  m_listing->InitializeForListing();
  m_rootContainer->Initialize(this);
}

void KManager::JoinInitialize() {
  if (m_initThread != nullptr) m_initThread->Stop(true);
}

uint64_t KManager::PlatformAlert() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_platformAlert;
}

// The size thread starts once in the manager's life, outside the recovery environment and the
// directory's restore mode.
void KManager::PostRegister(SVC_HANDLE connection) {
  if (IsVssUsable()) {
    if (IsWinpe() || KB::KWinUtil::IsActiveDirectoryRestoreMode()) return;
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    // The flag is set only after Start returns, so a start that throws can be tried again at the
    // next registration. It stays set when a task's begin signal stops the thread, so a later
    // registration does not start it again.
    if (m_sizeThreadStarted) return;
    Msg(kTraceVam, "KManager Starting object size thread");
    m_filterManager->Start();
    m_sizeThreadStarted = true;
    return;
  }
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // A stored alert handle means the alert is out, so further registrations add none. If the node
  // id or the alert fails, the handle stays 0, the error is raised, and the next registration
  // tries again. ScanControl reads the same handle to end scans.
  if (m_platformAlert != 0) return;
  _tagDTBALERT_RQU record{};
  static_assert(sizeof record == kAlertRecordBytes);
  static_assert(offsetof(_tagDTBALERT_RQU, objectIds) == kAlertNodeIdAt);
  record.code = kAlertPlatform;
  record.flags = kAlertPlatformMessage;
  uint32_t status = SvcGetNodeObjectIdEx(0, &record.objectIds[0]);
  if (status == SVC_OK) {
    const _tagGuid instanceId = GetObjectId();
    static_assert(sizeof instanceId == sizeof record.objectIds[1]);
    std::memcpy(&record.objectIds[1], &instanceId, sizeof instanceId);
    SVC_HANDLE alert = 0;
    status = EntRaiseAlertByConn(connection, &record, &alert);
    if (status == SVC_OK) m_platformAlert = alert;
  }
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kManagerSource, "KManager::PostRegister");
  }
}

// The container's name is a message text, so it depends on the message catalog in use. No tree, no
// text and a failed search all count as not found.
bool KManager::FindFixedContainer() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_rootContainer == nullptr) return false;
  char const* name = SvcGetMessagePtr(kSystemStateName);
  if (name == nullptr) return false;
  try {
    return m_rootContainer->FindSysContainer(KB::KString(name)) != nullptr;
  } catch (KB::KError const&) {
    return false;
  }
}

void KManager::CollectObjects(std::vector<KSysObjImp*>* list, std::vector<KSysObjPtr>* pins) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // The list may already hold entries of the caller's, and only those added here are pinned: with
  // 3 on entry and 2 added, the pins are for indexes 3 and 4. Pinning happens under the same lock
  // as collecting.
  const size_t first = list->size();
  if (m_rootContainer != nullptr) m_rootContainer->GetAvailableObjects(list);
  if (pins == nullptr) return;
  for (size_t i = first; i < list->size(); ++i) pins->push_back((*list)[i]->GetObjectPtr());
}

KRootCntImp& KManager::GetRootContainer() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_rootContainer == nullptr) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kManagerSource, "KManager::GetRootContainer");
  }
  return *m_rootContainer;
}

bool KManager::IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_rootContainer != nullptr && m_rootContainer->IsWriterBound(instanceId);
}

// The caller gets a share in the context, so it outlives a deletion from the map for as long as
// the caller keeps it. A missing task or container never yields null: it raises SVC_NOT_FOUND.
std::shared_ptr<KClientCtx> KManager::GetClientCtx(uint64_t task, KSysCntImp const* container) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto entry = m_contexts.find(task);
  if (entry != m_contexts.end()) {
    const auto found = entry->second.find(container);
    if (found != entry->second.end()) return found->second;
  }
  Msg(kTraceVam, "KManager No client context could be found for task 0x%lx",
      static_cast<unsigned long>(task));
  Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kManagerSource, "KManager::GetClientCtx");
}

// The share is given up on return, so the pointer holds only while the map or another holder keeps
// the context. Use it only where no deletion can come in between.
KClientCtx* KManager::GetClientCtxNoCheckout(uint64_t task, KSysCntImp const* container) {
  return GetClientCtx(task, container).get();
}

// Takes over the context. One already stored for the same task and container is replaced, and a
// null container is a key like any other.
void KManager::StoreClientCtx(uint64_t task, std::unique_ptr<KClientCtx> context,
                              KSysCntImp const* container) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  Msg(kTraceVamSnap, "KManager Storing task based context 0x%lx", static_cast<unsigned long>(task));
  m_contexts[task][container] = std::move(context);
}

// Others may change the map between the two calls, so iterators and anything else read under the
// lock before this must not be used after it.
void KManager::LetWaitersIn(KB::KCritSecScopeLock const& hold) const {
  hold.ReWind();
  hold.FastForward();
}

// Contexts are destroyed after the lock is let go of once, so a context's teardown never runs
// under the manager lock of a thread that already waits on the context.
void KManager::DeleteClientCtx(uint64_t task, KSysCntImp const* container) {
  // Declared outside the locked block so that it is destroyed after `hold`. Moving the shares here
  // empties the map under the lock without running a context's destructor there.
  std::vector<std::shared_ptr<KClientCtx>> doomed;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    Msg(kTraceVamSnap, "KManager Deleting task based context 0x%lx",
        static_cast<unsigned long>(task));
    const auto entry = m_contexts.find(task);
    // Not an error: the task-released event can follow an end signal that has already removed the
    // context.
    if (entry == m_contexts.end()) {
      Msg(kTraceVamSnap, "KManager Task not found no client context deleted ");
    } else if (container != nullptr) {
      const auto found = entry->second.find(container);
      if (found == entry->second.end()) {
        Msg(kTraceVamSnap, "KManager Sys container not found not deleting task context %p",
            static_cast<void const*>(container));
      } else {
        Msg(kTraceVamSnap, "KManager Deleting client context %p",
            static_cast<void const*>(found->second.get()));
        doomed.push_back(std::move(found->second));
        entry->second.erase(found);
      }
    } else {
      // Null here means every context of the task, whereas StoreClientCtx and GetClientCtx treat
      // it as an ordinary key, the one CreateClientCtx files a backup's context under.
      for (auto& [owner, context] : entry->second) {
        Msg(kTraceVamSnap, "KManager Deleting client context %p",
            static_cast<void const*>(context.get()));
        doomed.push_back(std::move(context));
      }
      entry->second.clear();
    }
    LetWaitersIn(hold);
  }
}

uint32_t KManager::GetTaskCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return static_cast<uint32_t>(m_contexts.size());
}

void KManager::TaskSignal(_tagODSTSK* task, uint32_t command, uint32_t classId) {
  if (classId != kClassContainer) return;
  const uint64_t handle = OdsClsGetTaskHandle(task);
  switch (command) {
    case IOCMD_ODS_BEGIN_RESTORE:
      Msg(kTraceVamSnap, "KManager Restore begin signal caught");
      CreateClientCtx(task, command);
      return;
    case IOCMD_ODS_BEGIN_VERIFY:
      Msg(kTraceVamSnap, "KManager Backup begin signal caught");
      CreateClientCtx(task, command);
      return;
    case IOCMD_ODS_BEGIN_BACKUP:
      CreateClientCtx(task, command);
      return;
    case IOCMD_ODS_END_BACKUP: {
      Msg(kTraceVamSnap, "KManager Backup end signal caught");
      {
        // The inner block gives this share back before DeleteClientCtx runs, so the context can
        // really go there instead of lingering until this function returns. Objects hear of the
        // end before the context completes.
        const std::shared_ptr<KClientCtx> context = GetClientCtx(handle, nullptr);
        Msg(kTraceVamSnap, "KManager Sending backup end signal to objects");
        ForEachSelectedObject(*context, [](KSysObjImp* object, KSysObjCtx* objectCtx) {
          object->BackupEnd(objectCtx);
        });
        context->BackupComplete();
      }
      DeleteClientCtx(handle, nullptr);
      return;
    }
    case IOCMD_ODS_END_VERIFY: {
      Msg(kTraceVamSnap, "KManager Verify end signal caught");
      {
        const std::shared_ptr<KClientCtx> context = GetClientCtx(handle, nullptr);
        Msg(kTraceVamSnap, "KManager Sending verify end signal to objects");
        ForEachSelectedObject(*context, [](KSysObjImp* object, KSysObjCtx* objectCtx) {
          object->VerifyEnd(objectCtx);
        });
      }
      DeleteClientCtx(handle, nullptr);
      return;
    }
    case IOCMD_ODS_END_RESTORE: {
      Msg(kTraceVamSnap, "KManager Restore end signal caught");
      KRootCntImp* root = nullptr;
      {
        const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
        // The lock covers only the reading of the pointer. The restore work runs without it, so
        // other threads can look up their contexts meanwhile.
        root = m_rootContainer.get();
      }
      if (root != nullptr) root->ObjectRestoreEnd(task);
      // Runs even without a root container. It throws if the marker cannot be written, so the end
      // signal then fails although the objects' restore has ended.
      SetLastRestoreId();
      return;
    }
    default:
      return;
  }
}

void KManager::CreateClientCtx(_tagODSTSK* task, uint32_t command) {
  const uint64_t handle = OdsClsGetTaskHandle(task);
  switch (command) {
    case IOCMD_ODS_BEGIN_BACKUP: {
      Msg(kTraceVam, "KManager Got backup begin signal");
      if (KB::KWinUtil::IsActiveDirectoryRestoreMode()) {
        KB::KError error(static_cast<KB::TRACE_MESSAGE>(kTraceCritical), SVC_NOT_SUPPORTED,
                         KB::KErrorBase::KB_ERROR, __LINE__, kManagerSource,
                         "KManager::CreateClientCtx", nullptr);
        error.SetInfo(KB::KVariant("In active directory restore mode, no backups allowed"));
        Msg(kTraceCritical, "%s", static_cast<char const*>(error.GetSummary()));
        throw error;
      }
      m_filterManager->Stop(true);
      // The context stays local until the objects have begun. If selecting, creating an object
      // context or BackupBegin throws, it is destroyed here and GetClientCtx never finds a
      // half-built one.
      auto context = std::make_unique<KClientCtx>(this, handle);
      context->SignalHostState(kHostStateContext);
      KRootCntImp* root = nullptr;
      {
        const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
        root = m_rootContainer.get();
      }
      std::vector<KSysObjImp*> selected;
      if (root != nullptr) {
        // Bindings come first, because selection works on objects bound to writers. The required
        // objects are then added to the same list, so they get contexts and signals just like the
        // selected ones.
        root->RefreshWriterBindings();
        root->AddSelectedObjects(task, &selected, KSysCntImp::kModeBackup, true);
        root->AddRequiredObjects(task, &selected, KSysCntImp::kModeBackup, true);
      }
      context->InitializeForBackup(selected);
      for (KSysObjImp* object : selected) {
        context->StoreObjectCtx(object->CreateObjectCtx(context.get(), task));
      }
      // A separate pass after the loop above: by the time the first object begins, every selected
      // object has its context stored.
      ForEachSelectedObject(*context, [](KSysObjImp* object, KSysObjCtx* objectCtx) {
        object->BackupBegin(objectCtx);
      });
      StoreClientCtx(handle, std::move(context), nullptr);
      return;
    }
    case IOCMD_ODS_BEGIN_RESTORE: {
      m_filterManager->Stop(true);
      KRootCntImp* root = nullptr;
      {
        const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
        root = m_rootContainer.get();
      }
      // As for a backup, the objects are bound to the writers listed now: a tree built as the
      // manager started has none bound until a refresh, so a restore on a node no scan has
      // reached since its start selected nothing.
      if (root != nullptr) {
        root->RefreshWriterBindings();
        root->ObjectRestoreBegin(task);
      }
      return;
    }
    case IOCMD_ODS_BEGIN_VERIFY: {
      m_filterManager->Stop(true);
      uint32_t jobClass = 0;
      SVC_HANDLE view = 0;
      // A backup that verifies itself already has a context from its begin signal, so that one is
      // switched to verifying; if it is gone, GetClientCtx raises SVC_NOT_FOUND. Any other job, or
      // a task whose job cannot be told, goes on to the path below.
      if (OdsClsGetTaskJob(task, &jobClass, &view) == SVC_OK && jobClass == kJobClassBackup) {
        const std::shared_ptr<KClientCtx> context = GetClientCtx(handle, nullptr);
        context->InitializeForAutoVerify();
        ForEachSelectedObject(*context, [](KSysObjImp* object, KSysObjCtx* objectCtx) {
          object->AutoVerifyBegin(objectCtx);
        });
        return;
      }
      // A verify of its own selects and prepares objects just as a backup does, so it reuses that
      // case, including the refusal in directory restore mode.
      CreateClientCtx(task, IOCMD_ODS_BEGIN_BACKUP);
      return;
    }
    default:
      Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kManagerSource, "KManager::CreateClientCtx");
  }
}

// Options that cannot be read count as snapshots left on, so a failed query never turns them off.
bool SnapshotsOff(_tagODSTSK const* task) {
  uint8_t options[kJobOptionsBytes]{};
  if (OdsClsGetJobOptions(task, sizeof options, options) != SVC_OK) return false;
  return (bytes::GetU32(options + kJobOptionsWordAt) & kJobOptionSnapshotOff) != 0;
}

namespace {

// The edition's file-system object filters the files it takes itself, so it needs the task's
// filters although it selects no volume of its own.
bool SelectsEditionFileSystems(KClientCtx const& context) {
  const std::vector<KSysObjImp*> objects = context.GetSelectedObjects();
  return std::any_of(objects.begin(), objects.end(), [](KSysObjImp* object) {
    return dynamic_cast<KZelOfsObjImp*>(object) != nullptr;
  });
}

}  // namespace

// After the snapshot the task's filter gets the filter lists, and, outside a verify, with
// volumes snapped or the edition's file-system object selected, the filters of its objects.
void KManager::SnapshotSignal(_tagODSTSK* task, uint32_t command, uint32_t classId) {
  if (command != IOCMD_ODS_BEGIN_SNAPSHOT || classId != kClassContainer) return;
  const std::shared_ptr<KClientCtx> context = GetClientCtx(OdsClsGetTaskHandle(task), nullptr);
  const bool off = SnapshotsOff(task);
  const bool objects = !context->GetSelectedObjects().empty();
  // Selected objects outweigh the option. With snapshots off and nothing selected the work ends
  // here; with snapshots off and one object selected it goes on, but the volumes call below gets
  // no context.
  if (!objects && off) return;
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  const uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
  if (status != SVC_OK) {
    Raise(kTraceVamExc, status, __LINE__, kManagerSource, "KManager::SnapshotSignal");
  }
  const uint32_t count = AddSelectedVolumesToSnapshotSet(view, off ? nullptr : context.get());
  // Either reason is enough: volumes without objects and objects without volumes both lead to a
  // snapshot. Only a task with neither leaves without one.
  if (count == 0 && !objects) return;
  context->SignalHostState(kHostStateSnapshot);
  context->CreateSnapshot();
  // Objects are told only once the snapshot exists, and before the filters are built from them.
  ForEachSelectedObject(*context, [](KSysObjImp* object, KSysObjCtx* objectCtx) {
    object->AfterSnapshot(objectCtx);
  });
  LoadFilters(task, *context->GetFilter());
  if (!context->IsAutoVerify() && (count != 0 || SelectsEditionFileSystems(*context))) {
    BuildFilters(task, *context);
  }
  context->SignalHostState(kHostStateFiltered);
}

void KManager::ObjectConfig(uint32_t type, uint32_t a, uint32_t b, void* c, char const* d,
                            uint32_t e, uint32_t f) {
  // Only these two types are passed on. Without a tree GetRootContainer raises SVC_BAD_ARGUMENT,
  // so a caller can tell that from a type not handled.
  if (type != 1 && type != 2) {
    Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kManagerSource, "KManager::ObjectConfig");
  }
  GetRootContainer().ObjectConfig(type, a, b, c, d, e, f);
}

void KManager::RestoreSelection(_tagODSTSK* task, uint32_t classId) {
  if (classId != kClassContainer) return;
  KRootCntImp* root = nullptr;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    root = m_rootContainer.get();
  }
  if (root != nullptr) root->RestoreSelection(task);
}

namespace {

// Whether the container holds an object of that name.
bool IsObjectOf(KSysCntImp& container, KB::KString const& name) {
  try {
    return container.FindSysObject(name) != nullptr;
  } catch (KB::KError const&) {
    return false;
  }
}

}  // namespace

// SVC_NO_MORE is how a scan ends, so an empty result is raised and not returned. The alert and the
// missing tree are tested before the command, so in those states SCAN_END gets that answer too.
// The lock is held throughout, which keeps the tree steady while an entry is filled in.
void KManager::ScanControl(uint32_t command, _tagDTBPATH const* path, ODS_SCAN_HEAD* scan) {
  constexpr char kMethod[] = "KManager::ScanControl";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_platformAlert != 0) Raise(kTraceVamExc, SVC_NO_MORE, __LINE__, kManagerSource, kMethod);
  if (m_rootContainer == nullptr) {
    if (command == IOCMD_ODS_SCAN_BEGIN) RefreshUnboundWriters();
    Raise(kTraceVam, SVC_NO_MORE, __LINE__, kManagerSource, kMethod);
  }
  if (command == IOCMD_ODS_SCAN_END) return;
  if (path == nullptr || scan == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kManagerSource, kMethod);
  }
  KB::KString stop;
  KSysCntImp& container = FindContainerForPath(path, &stop);
  // Refreshed only as a scan begins, so the following calls go on over the same bindings. A
  // refresh that fails is rethrown and ends the scan before its first entry.
  if (command == IOCMD_ODS_SCAN_BEGIN) RefreshUnboundWriters();
  // An object has no children: the catalog puts what a scan of the object's path lists beneath
  // the object, so its container's entries would come again below it.
  if (!stop.IsEmpty() && IsObjectOf(container, stop)) {
    Raise(kTraceVam, SVC_NO_MORE, __LINE__, kManagerSource, kMethod);
  }
  if (command == IOCMD_ODS_SCAN_BEGIN) {
    container.GetFirstSysEntry(scan);
    return;
  }
  container.GetNextSysEntry(scan);
}

// A failed refresh moves the window on too, so a failing writer listing is not asked for again
// at every scan.
void KManager::RefreshUnboundWriters() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const uint64_t now = KernelSeconds();
  // The flag is needed because the kernel clock may still be below the window: at second 10, with
  // the last refresh still 0, 10 - 0 < 30 would skip the very first refresh. Later, a refresh at
  // second 100 holds off scans until 129, and the one at 130 refreshes again.
  if (m_refreshedOnce && now - m_lastWriterRefresh < kWriterRefreshSeconds) return;
  std::exception_ptr held;
  try {
    // The listing context is used again and again, so its previous provider registration is given
    // up before it is set up anew.
    m_listing->DeregisterSnapshotProvider();
    m_listing->InitializeForListing();
    if (m_rootContainer != nullptr) {
      m_rootContainer->RefreshWriterBindings();
      for (auto const& writer : m_listing->GetWriters()) {
        if (m_rootContainer->IsWriterBound(writer->GetInstanceId())) continue;
        if (KB::KLog* logger = SvcGetGlobalLogger()) {
          *logger << static_cast<KB::TRACE_MESSAGE>(kTraceVam) << "KManager Unbound vss writer "
                  << *writer << KB::KLogTypes::ENDL;
        }
      }
    }
  } catch (KB::KError const&) {
    // Kept and not thrown at once, so that the two assignments below still run.
    held = std::current_exception();
  }
  m_refreshedOnce = true;
  m_lastWriterRefresh = now;
  if (held) std::rethrow_exception(held);
}

// The contexts are taken out of the map under the lock and destroyed outside it, so a thread
// that looks a context up sees it whole or not at all.
void KManager::Shutdown() {
  // The initialisation has to end first: its thread works on the manager through a plain pointer
  // and fills the members taken down below.
  JoinInitialize();
  m_initThread.reset();
  m_filterManager->Stop(true);
  ContextMap detached;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    detached.swap(m_contexts);
  }
  // All contexts are cancelled before the first is destroyed, so threads waiting on any of them
  // are woken. A context whose share is held elsewhere outlives the clear below and is then
  // already marked cancelled.
  for (auto& [task, inner] : detached) {
    for (auto& [container, context] : inner) context->SetCancelled();
  }
  detached.clear();
  RemoveFixedSnapshotFilters();
}

}  // namespace vam
