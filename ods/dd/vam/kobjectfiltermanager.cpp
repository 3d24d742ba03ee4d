// The object filter manager: the size thread's passes and the cache's users.
#include "kobjectfiltermanager.h"

#include <utility>

#include "dtb/records.h"
#include "ksysobjctx.h"
#include "kvamobjects.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "w32sim/file.h"

namespace vam {

namespace {

// Keeps a cache of file filters, one for each object's relative path, from which object sizes are
// reported. A timer thread runs Run, which sizes objects in its own client context against a
// snapshot, first those without a filter and then those whose filter is due again. Tasks use the
// same sizing path through GetObjectFilters with a temporary context. The cache is loaded and
// merged into the manager's listing filter at initialization and saved on destruction. Where the
// manager's lock and the cache's lock are both needed, the manager's is taken first.
constexpr char kSource[] = "ods/dd/vam/kobjectfiltermanager";
constexpr uint32_t kTemporaryDirectory = 5;

char const* C(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// Null for an object without a context in the client context.
KSysObjCtx* FindObjectCtx(KClientCtx const& context, KSysObjImp const* object) {
  try {
    return context.GetSysObjectCtx(object);
  } catch (KB::KError const&) {
    return nullptr;
  }
}

// The kernel keeps its temporary directory by this machine's path; the cache is a file of the
// Windows layer, named as Windows names it. Empty for a directory beneath no volume, which
// neither loads nor saves.
KB::KString CachePath() {
  const KB::KString host =
      KB::KUtil::GetPathName(kTemporaryDirectory, KB::KString(kFilterCacheName));
  WCHAR windows[MAX_PATH] = {};
  if (W32SimWindowsPathOf(C(host), windows, MAX_PATH) != 0) {
    Msg(kTraceVamSize, "KObjectFilterManager Filter cache beneath no volume %s", C(host));
    return KB::KString();
  }
  return KB::KString(reinterpret_cast<unsigned short const*>(windows));
}

}  // namespace

// The loads, lookups and updates of the cache have to agree on this key, which is also what ties a
// saved filter to its object in a later run.
KB::KString FilterKeyOf(KSysObjImp const& object) {
  return KB::KString(object.GetRelativePath());
}

// The size context belongs to no task, hence the handle 0, and the same context serves one pass
// after another.
KObjectFilterManager::KObjectFilterManager(KManager* owner, char const* name)
    : KTimer(kSizeIntervalMs, SvcIsDebugBuild() == 0, name),
      m_owner(owner),
      m_sizeCtx(std::make_unique<KClientCtx>(owner, 0, "KClientCtx")) {}

// The timer is stopped before the cache is written. A failed save is dropped, as a destructor has
// no caller to report to.
KObjectFilterManager::~KObjectFilterManager() {
  Stop(true);
  SUP_IGNORE_STATUS(static_cast<uint32_t>(SaveFilterCache()));
}

// The context is cancelled first, so that work under way in it can notice the stop before the
// timer itself is stopped.
void KObjectFilterManager::Stop() {
  m_sizeCtx->SetCancelled();
  KTimer::Stop();
}

// Also true while the manager has tasks, so background sizing gives way to them. Code that needs
// to know about a real stop asks KTimer::IsTerminated directly.
bool KObjectFilterManager::IsTerminated() const {
  if (m_owner != nullptr && m_owner->GetTaskCount() != 0) return true;
  return KTimer::IsTerminated();
}

// A pass's failure ends the pass only; the size context is let go of all the same.
void KObjectFilterManager::Run() {
  if (IsWinpe()) {
    SetWaitInterval(kSizeIntervalNever);
    return;
  }
  if (IsTerminated()) return;
  if (m_owner == nullptr || !m_owner->FindFixedContainer()) {
    SetWaitInterval(kSizeIntervalNever);
    return;
  }
  Msg(kTraceVamSize, "KObjectFilterManager Size thread active");
  try {
    ProcessObjects();
  } catch (KB::KError const&) {
  }
  Msg(kTraceVamSize, "KObjectFilterManager Size thread terminating");
  m_sizeCtx->DeregisterSnapshotProvider();
  if (AllObjectsCached()) SetWaitInterval(kSizeIntervalDoneMs);
}

// A cache that cannot be loaded is no obstacle: objects without a filter are picked up by the size
// thread.
void KObjectFilterManager::InitializeCache() {
  try {
    LoadFilterCache();
  } catch (KB::KError const&) {
  }
}

// Without an owner there is no listing filter, so the cache is loaded and nothing is merged.
void KObjectFilterManager::LoadFilterCache() {
  m_cache.Load(CachePath());
  if (m_owner == nullptr) return;
  MergeAllCachedFilters(*m_owner->GetListingCtx().GetFilter());
  Msg(kTraceVamSize, "KObjectFilterManager Merged loaded filter cache to global filter");
}

bool KObjectFilterManager::SaveFilterCache() const {
  return m_cache.Save(CachePath());
}

// Callers declare the pins next to their loop and keep them until they are done with the bare
// pointers. Without an owner the list is empty.
std::vector<KSysObjImp*> KObjectFilterManager::AvailableObjects(
    std::vector<KSysObjPtr>* pins) const {
  std::vector<KSysObjImp*> objects;
  if (m_owner != nullptr) m_owner->CollectObjects(&objects, pins);
  return objects;
}

// Sorts the objects into two lists and sizes them one after the other. An object that has a filter
// but is not ready enters neither list. Run has already checked that the owner exists.
void KObjectFilterManager::ProcessObjects() {
  Msg(kTraceVamSize, "KObjectFilterManager Building object list");
  m_owner->RefreshUnboundWriters();
  std::vector<KSysObjImp*> without;
  std::vector<KSysObjImp*> aged;
  std::vector<KSysObjPtr> pins;
  for (KSysObjImp* object : AvailableObjects(&pins)) {
    const KB::KString key = FilterKeyOf(*object);
    if (!HasCachedFilter(object)) {
      Msg(kTraceVamSize, "KObjectFilterManager Object does not have filter %s", C(key));
      without.push_back(object);
    } else if (IsObjectReady(object)) {
      Msg(kTraceVamSize, "KObjectFilterManager Object has filter %s", C(key));
      aged.push_back(object);
    }
  }
  KFilter& global = *m_owner->GetListingCtx().GetFilter();
  if (!without.empty()) {
    Msg(kTraceVamSize,
        "KObjectFilterManager Processing objects which do not have filters with high priority");
    // Runs to its end even if a task starts meanwhile, because these objects have no size to offer
    // yet.
    UpdateCachedObjects(*m_sizeCtx, without, false, true, global);
  }
  if (!aged.empty()) {
    Msg(kTraceVamSize,
        "KObjectFilterManager Processing objects that have filters with low priority");
    // May be broken off between two objects when a task starts or the timer stops, since each of
    // these objects still has its older filter.
    UpdateCachedObjects(*m_sizeCtx, aged, true, false, global);
  }
  Msg(kTraceVamSize, "KObjectFilterManager Deinitializing client context");
  // An early return from UpdateCachedObjects does not reach the deregistration at its end; this
  // call makes up for that.
  m_sizeCtx->DeregisterSnapshotProvider();
  Msg(kTraceVamSize, "KObjectFilterManager Done processing objects");
}

// The order matters: the context is prepared, object contexts are stored and each backup begun,
// then the snapshot is taken, excludes are added, ready objects are sized, and the backups are
// ended before the provider is let go.
void KObjectFilterManager::UpdateCachedObjects(KClientCtx& context,
                                               std::vector<KSysObjImp*> const& objects,
                                               bool checkTerminate, bool resetGlobal,
                                               KFilter& target) {
  if (objects.empty()) return;
  // Decided before LoadFilters, which works on the listing filter that may itself be the target.
  // With resetGlobal and a target of 0 files, reset is false and filters join one by one in the
  // sizing loop; with 500 files it is true, and the target is cleared and filled after the loop.
  const bool reset = resetGlobal && target.GetFileCount() != 0;
  if (m_owner != nullptr) m_owner->LoadFilters(nullptr, *m_owner->GetListingCtx().GetFilter());
  context.InitializeForBackupOnce(objects);
  // A stop that came before the preparation cleared the context's cancel state still counts.
  if (&context == m_sizeCtx.get() && KTimer::IsTerminated()) context.SetCancelled();
  // An object that made its context keeps the error of its backup's begin; one that could not
  // make it ends the pass.
  for (KSysObjImp* object : objects) {
    try {
      context.StoreObjectCtx(object->CreateObjectCtx(&context, nullptr));
      object->BackupBegin(context.GetSysObjectCtx(object));
    } catch (KB::KError const& error) {
      KSysObjCtx* const objectCtx = FindObjectCtx(context, object);
      if (objectCtx == nullptr) throw;
      objectCtx->ReportPendingError(error);
    }
  }
  // Objects that select no volume have nothing to read from a snapshot, and the service
  // refuses a set without a volume: such a pass takes none.
  if (!context.GetSelectedVolumes().empty()) context.CreateSnapshot();
  // A loop of its own ahead of the sizing, so the excludes of the selected objects are added
  // before the first size is calculated.
  ForEachSelectedObject(context, [](KSysObjImp* object, KSysObjCtx* objectCtx) {
    object->AddExcludesToFilter(objectCtx);
  });
  Msg(kTraceVamSize, "KObjectFilterManager Created snapshot");
  for (KSysObjImp* object : objects) {
    Msg(kTraceVamSize, "KObjectFilterManager Checking to see if object is ready to be updated %s",
        C(object->GetName()));
    if (IsObjectReady(object)) {
      // Asked before each object, not during its sizing, so an object already begun is finished
      // first.
      if (checkTerminate && IsTerminated()) return;
      CalculateObjectSize(context, object);
    }
    // Also done for an object that was not ready, whose existing filter still belongs in the
    // target.
    if (!reset) MergeCachedFilter(object, target);
  }
  ForEachSelectedObject(
      context, [](KSysObjImp* object, KSysObjCtx* objectCtx) { object->BackupEnd(objectCtx); });
  context.DeregisterSnapshotProvider();
  if (!reset) return;
  // Left until the sizing is over, so the target keeps its previous content during the long part
  // of the pass.
  target.Clear();
  for (KSysObjImp* object : objects) MergeCachedFilter(object, target);
}

// An object whose filter could not be built has none to give; the others still join.
void KObjectFilterManager::MergeCachedFilter(KSysObjImp const* object, KFilter& target) const {
  const std::shared_ptr<KFilter> cached = m_cache.Find(FilterKeyOf(*object));
  if (cached == nullptr) {
    Msg(kTraceVamSize, "KObjectFilterManager Failed to find filter for object %s",
        C(FilterKeyOf(*object)));
    return;
  }
  target.Merge(*cached);
}

void KObjectFilterManager::UpdateCachedObject(KClientCtx& context, KSysObjImp* object,
                                              bool checkTerminate, bool resetGlobal,
                                              KFilter& target) {
  UpdateCachedObjects(context, {object}, checkTerminate, resetGlobal, target);
}

// Returns nothing: callers look in the cache afterwards. A failure is traced and ends here, so one
// object cannot stop the sizing of the others.
void KObjectFilterManager::CalculateObjectSize(KClientCtx& context, KSysObjImp* object) {
  const KB::KString key = FilterKeyOf(*object);
  Msg(kTraceVamSize, "KObjectFilterManager Calculating object size for object %s", C(key));
  try {
    KSysObjCtx* const objectCtx = context.GetSysObjectCtx(object);
    object->BeginFilter(objectCtx, kSizeFilterEntries, kSizeFilterThreads);
    object->AddToFilter(objectCtx);
    object->EndFilter(objectCtx);
  } catch (KB::KError const& error) {
    Msg(kTraceVamSize, "KObjectFilterManager Failed to build filter for object %s %s", C(key),
        static_cast<char const*>(error.GetSummary()));
  }
}

// The record check fills a record, which may ask the object's container (the manager's lock),
// so it runs before the cache's lock is taken.
bool KObjectFilterManager::IsObjectReady(KSysObjImp* object) const {
  const KB::KString key = FilterKeyOf(*object);
  // The cache is not asked when the object's record is unavailable.
  const bool ready = object->IsRecordAvailable() && m_cache.IsReady(key);
  Msg(kTraceVamSize,
      ready ? "KObjectFilterManager Object %s ready to be updated"
            : "KObjectFilterManager Object %s not ready to be updated",
      C(key));
  return ready;
}

void KObjectFilterManager::UpdateObject(KSysObjImp const* object, std::shared_ptr<KFilter> filter) {
  const KB::KString key = FilterKeyOf(*object);
  // Read before the filter is moved into the cache below, after which the pointer is empty.
  const KB::KQword size = filter->GetSize();
  Msg(kTraceVamSize, "KObjectFilterManager Updating object %s Size %lu", C(key),
      static_cast<unsigned long>(size.GetDword64()));
  m_cache.Update(key, std::move(filter));
}

// Unlike MergeCachedFilter, raises not found when the object has no filter, so the caller cannot
// take an unchanged target for a complete one.
void KObjectFilterManager::GetMergedCachedObjectFilters(KSysObjImp const* object,
                                                        KFilter& target) const {
  const std::shared_ptr<KFilter> cached = m_cache.Find(FilterKeyOf(*object));
  if (cached == nullptr) {
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource,
          "KObjectFilterManager::GetMergedCachedObjectFilters");
  }
  target.Merge(*cached);
}

void KObjectFilterManager::MergeAllCachedFilters(KFilter& target) const {
  m_cache.MergeAll(target);
}

void KObjectFilterManager::GetObjectFilters(_tagODSTSK* task,
                                            std::vector<KSysObjImp*> const& objects,
                                            KFilter& target) {
  // The manager's lock comes before the cache's, in line with IsObjectReady, which finishes its
  // record check before it asks the cache. The reverse order in one place could deadlock two
  // threads.
  const KB::KCritSecScopeLock manager(m_owner->GetLock(), "KCritSecScopeLock");
  const KB::KCritSecScopeLock cache(m_cache.GetLock(), "KCritSecScopeLock");
  for (KSysObjImp* object : objects) GetObjectFilter(task, object, target);
}

// The temporary context is one of the same task; an object without a filter is sized in it
// at once, and its new filter joins the target.
void KObjectFilterManager::GetObjectFilter(_tagODSTSK* task, KSysObjImp* object, KFilter& target) {
  // The shared pointer keeps the filter alive for the merge after the inner lock scope has ended,
  // even if the cache entry is replaced.
  std::shared_ptr<KFilter> cached;
  {
    const KB::KCritSecScopeLock hold(m_cache.GetLock(), "KCritSecScopeLock");
    cached = m_cache.Find(FilterKeyOf(*object));
  }
  if (cached != nullptr) {
    target.Merge(*cached);
    return;
  }
  KClientCtx temporary(m_owner, task != nullptr ? OdsClsGetTaskHandle(task) : 0, "KClientCtx");
  // Neither breaks off for a running task nor clears the target, which may already hold the
  // filters of other objects.
  UpdateCachedObject(temporary, object, false, false, target);
}

// True for an empty object list as well, which includes a manager without an owner.
bool KObjectFilterManager::AllObjectsCached() const {
  std::vector<KSysObjPtr> pins;
  for (KSysObjImp* object : AvailableObjects(&pins)) {
    if (!HasCachedFilter(object)) return false;
  }
  return true;
}

KB::KQword KObjectFilterManager::GetFilterTotals() const {
  return m_cache.GetFilterTotals();
}

uint64_t KObjectFilterManager::GetFilterFileCount() const {
  return m_cache.GetFilterFileCount();
}

// A cached filter gives the size and sets no flag, so a size of 0 from it counts as known. Without
// one, the object's estimate is used and marked as estimated, or as unknown when it is 0.
void KObjectFilterManager::PopulateObjectSize(KSysObjImp const* object,
                                              _tagDTBOBJECT* record) const {
  const std::shared_ptr<KFilter> cached = m_cache.Find(FilterKeyOf(*object));
  uint64_t size = 0;
  if (cached != nullptr) {
    size = cached->GetSize().GetDword64();
  } else {
    size = object->GetEstimatedSize();
    record->flags |= size != 0 ? kRecordSizeEstimated : kRecordSizeUnknown;
  }
  // The 64-bit size is split into two halves: 5 GiB is 0x140000000, which gives low 0x40000000 and
  // high 1.
  record->dataSizeLow = static_cast<uint32_t>(size);
  record->dataSizeHigh = static_cast<uint32_t>(size >> 32);
}

// Tells just that a filter exists, however old; IsObjectReady decides whether it is due for a new
// calculation.
bool KObjectFilterManager::HasCachedFilter(KSysObjImp const* object) const {
  return m_cache.Find(FilterKeyOf(*object)) != nullptr;
}

}  // namespace vam
