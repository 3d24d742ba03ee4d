// The worker threads that walk file descriptors over the snapshot into an object's filter, the
// queue that feeds them, the report tick, and an object's two filtering steps.
#include "kfilteraddthread.h"

#include <chrono>
#include <string>
#include <utility>

#include "kclientctx.h"
#include "kglobal.h"
#include "ksysobjctx.h"
#include "kvamline.h"
#include "kvamobjects.h"
#include "ods/kodstask.h"
#include "sup++/kfileutil.h"
#include "sup++/klog.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kfilteraddthread";
constexpr uint32_t kConfigurationDirectory = 6;
constexpr char kProfileName[] = "$prefix$config.ini";
constexpr char kEntriesKey[] = "filterEntries";
constexpr char kThreadsKey[] = "filterThreadCount";
constexpr unsigned long kDirectoryAttribute = 0x10;
constexpr KB::KBackupFile::OPEN_MODE kStatMode = KB::KBackupFile::OPEN_STAT;
constexpr KB::KBackupFile::OPTIONS kStatOptions = KB::KBackupFile::OPT_NONE;
// The wait for the workers looks at their errors at least this often.
constexpr auto kCompletionStep = std::chrono::seconds(1);

// One line of the class, the pieces in order.
template <typename... Parts>
void Trace(uint32_t traceClass, Parts const&... parts) {
  TraceLine(traceClass, parts...);
}

bool IsWholeSpec(KB::KString const& spec) {
  return spec == "*" || spec == "*.*";
}

uint32_t ProfileNumber(KB::KProfile const* profile, KB::KString const& section, char const* key,
                       uint32_t given, uint32_t fallback) {
  const uint32_t def = given != 0 ? given : fallback;
  if (profile == nullptr) return def;
  try {
    const uint32_t value = profile->GetNumber<unsigned int>(section, KB::KString(key), def);
    return value != 0 ? value : def;
  } catch (KB::KError const&) {
    return def;
  }
}

}  // namespace

// ---- The report tick ----

KFilterReportTimer::KFilterReportTimer(KFilterAddManager* manager)
    : KTimer(kFilterReportMs, true, "KTimer"), m_manager(manager) {}

KFilterReportTimer::~KFilterReportTimer() {
  KTimer::Stop();
}

void KFilterReportTimer::Run() {
  m_manager->ReportTick();
}

// ---- The queue ----

KFilterAddManager::KFilterAddManager(char const* name)
    : KQueueProcessorBase<KFilterAddEntry>(name),
      m_timer(this),
      m_filter(std::make_shared<KFilter>()) {}

KFilterAddManager::KFilterAddManager(KClientCtx* client, std::shared_ptr<KFilter> filter,
                                     char const* name)
    : KFilterAddManager(name) {
  Configure(client, std::move(filter), kDefaultFilterEntries, kDefaultFilterThreads);
}

// The workers and the tick reach this object's members: both end before they go.
KFilterAddManager::~KFilterAddManager() {
  m_timer.Stop();
  try {
    StopAllThreads(true);
  } catch (KB::KError const&) {
  }
}

void KFilterAddManager::Configure(KClientCtx* client, std::shared_ptr<KFilter> filter,
                                  uint32_t entries, uint32_t threads) {
  m_timer.Stop();
  // Stops the workers of an earlier configuration before the members they read change.
  Initialize(entries, 0, false);
  {
    const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
    m_client = client;
    m_filter = std::move(filter);
    m_fileCount = 0;
    m_byteCount = 0;
    m_pending = 0;
  }
  Initialize(entries, threads, false);
  StartAllThreads();
  if (HasValidTask()) {
    m_timer.SetTerminate(false);
    m_timer.Start();
  }
}

bool KFilterAddManager::HasValidTask() const {
  if (m_client == nullptr || m_client->TaskHandle() == 0) return false;
  const KOdsBackupTask task(m_client->TaskHandle(), "KOdsBackupTask");
  return task.IsTaskValid();
}

void KFilterAddManager::Submit(KFileDescriptor const& descriptor, KB::KString const& snapPath) {
  Trace(kTraceVamFilter, "KFilterAddManager Submitting ", descriptor, " to filters");
  KFilterAddEntry* entry = GetFreeEntry(true);
  if (entry == nullptr) {
    Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, "KFilterAddManager::Submit");
  }
  entry->descriptor = descriptor;
  entry->snapPath = snapPath;
  {
    const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
    ++m_pending;
  }
  SubmitUsedEntry(entry, false);
}

bool KFilterAddManager::AddToFilter(KB::KVolume const& volume, KB::KBackupFile const& file) {
  const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
  const bool added = m_filter->AddFile(volume, file);
  if (added) {
    m_byteCount += file.GetSize().GetDword64();
    ++m_fileCount;
  }
  return added;
}

bool KFilterAddManager::IsCancelled() const {
  if (m_client != nullptr && m_client->IsCancelled()) return true;
  return KQueueProcessorBase<KFilterAddEntry>::IsCancelled();
}

void KFilterAddManager::EntryDone() {
  {
    const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
    if (m_pending != 0) --m_pending;
  }
  WorkerEnded();
}

void KFilterAddManager::WorkerEnded() {
  { const std::lock_guard<std::mutex> hold(m_doneMutex); }
  m_done.notify_all();
}

// A worker that failed leaves its entries to the others; its error ends the wait at once. A
// cancelled task ends it with 66 whether or not its workers have seen the cancellation yet, and
// a pool with no worker left cannot drain the queue either.
void KFilterAddManager::WaitForCompletion() {
  static constexpr char kMethod[] = "KFilterAddManager::WaitForCompletion";
  for (;;) {
    CheckPendingError();
    if (IsCancelled()) Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, kMethod);
    {
      const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
      if (m_pending == 0) break;
    }
    if (GetActiveThreadCount() == 0) {
      CheckPendingError();
      Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, kMethod);
    }
    std::unique_lock<std::mutex> hold(m_doneMutex);
    m_done.wait_for(hold, kCompletionStep);
  }
  m_timer.Stop();
  if (HasValidTask()) ReportTick();
}

void KFilterAddManager::Stop() {
  m_timer.Stop();
  SetCancelled();
  Reset();
  const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
  m_pending = 0;
}

void KFilterAddManager::ReportTick() {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t task = 0;
  {
    const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
    files = m_fileCount;
    bytes = m_byteCount;
    m_fileCount = 0;
    m_byteCount = 0;
    task = m_client != nullptr ? m_client->TaskHandle() : 0;
  }
  if (files == 0 && bytes == 0) return;
  KOdsBackupTask backupTask(task, "KOdsBackupTask");
  backupTask.SignalFilterDelta(static_cast<unsigned int>(files), KB::KQword(bytes));
}

std::shared_ptr<KFilter> KFilterAddManager::GetFilter() const {
  const KB::KCritSecScopeLock hold(m_processorSection, "KCritSecScopeLock");
  return m_filter;
}

KB::KThread* KFilterAddManager::AllocateThread() {
  return new KFilterAddThread(this);
}

// ---- The workers ----

KFilterAddThread::KFilterAddThread(KFilterAddManager* manager)
    : KWorkThread("KFilterAddThread"), m_manager(manager) {}

KFilterAddThread::~KFilterAddThread() {
  Stop();
}

void KFilterAddThread::RunEnding() {
  m_manager->WorkerEnded();
}

void KFilterAddThread::CheckStop(char const* method) const {
  if (IsTerminated() || m_manager->IsCancelled()) {
    Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, method);
  }
}

void KFilterAddThread::Run() {
  static constexpr char kMethod[] = "KFilterAddThread::Run";
  KB::KWinUtil::AdjustPrivileges();
  while (!IsTerminated() && !m_manager->IsCancelled()) {
    KFilterAddEntry* entry = m_manager->GetUsedEntry(true);
    if (entry == nullptr) break;
    try {
      ProcessEntry(*entry);
    } catch (KB::KError const&) {
      // The entry stays counted: the wait for completion ends with this run's error, which is
      // kept before the run ends, never with an early all-done.
      m_manager->SubmitFreeEntry(entry, false);
      throw;
    }
    m_manager->SubmitFreeEntry(entry, false);
    m_manager->EntryDone();
  }
  Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, kMethod);
}

void KFilterAddThread::ProcessEntry(KFilterAddEntry const& entry) {
  static constexpr char kMethod[] = "KFilterAddThread::ProcessEntry";
  KFileDescriptor const& descriptor = entry.descriptor;
  KB::KString const& path = entry.snapPath;
  Trace(kTraceVamFilterStream, "KFilterAddThread Processing path:");
  Trace(kTraceVamFilterStream, "KFilterAddThread    Snap path ", path);
  Trace(kTraceVamFilterStream, "KFilterAddThread    Mount path ", descriptor.GetMountPath());
  Trace(kTraceVamFilterStream, "KFilterAddThread    Recursive ",
        descriptor.IsRecursive() ? "Yes" : "No");
  Trace(kTraceVamFilterStream, "KFilterAddThread    Filespec ", descriptor.GetFileSpec());
  CheckStop(kMethod);
  if (!KB::KFileUtil::DoesFileExist(path, INVALID_HANDLE_VALUE)) {
    Trace(kTraceVamFilterStream, "KFilterAddThread Path not present, skipping filter add ", path);
    return;
  }
  m_file.Open(kStatMode, path, kStatOptions, INVALID_HANDLE_VALUE);
  const uint64_t id = m_file.GetInode().GetDword64();
  m_file.Close();
  if (m_manager->GetFilter()->Contains(descriptor.GetVolume(), id)) {
    Trace(kTraceVamFilterStream, "KFilterAddThread Not processing entry path ", path);
    return;
  }
  if (descriptor.IsRecursive() && IsWholeSpec(descriptor.GetFileSpec())) {
    AddPath(path, &descriptor.GetVolume());
    Trace(kTraceVamFilterStream, "KFilterAddThread Fully excluding recursive path ", path);
  }
  uint64_t found = 0;
  try {
    m_enum.Begin(path, descriptor.GetFileSpec(), descriptor.IsRecursive(), true);
    while (m_enum.Enum()) {
      AddPath(m_enum.GetFilePath(), &descriptor.GetVolume());
      ++found;
      CheckStop(kMethod);
    }
  } catch (KB::KError const& error) {
    m_enum.End();
    if (error.GetOriginalCcode() != kStatusCancelled) {
      Trace(kTraceCritical, "KFilterAddThread General failure enumerating path ", path, " ", error);
    }
    throw;
  }
  Trace(kTraceVam, "KFilterAddThread Found ", static_cast<unsigned long long>(found), " in path ",
        path, " spec ", descriptor.GetFileSpec());
}

void KFilterAddThread::AddPath(KB::KString const& path, KB::KVolume const* volume) {
  try {
    m_file.Open(kStatMode, path, kStatOptions, INVALID_HANDLE_VALUE);
    const bool directory = (m_file.GetAttributes() & kDirectoryAttribute) != 0;
    Trace(kTraceVamFilterStream, "KFilterAddThread Adding ", directory ? "directory " : "file ",
          path, " to filter");
    if (volume != nullptr) {
      SUP_IGNORE_STATUS(static_cast<uint32_t>(m_manager->AddToFilter(*volume, m_file)));
    } else {
      SUP_IGNORE_STATUS(static_cast<uint32_t>(m_manager->AddToFilter(KB::KVolume(path), m_file)));
    }
    m_file.Close();
  } catch (KB::KError const& error) {
    try {
      m_file.Close();
    } catch (KB::KError const&) {
    }
    if (!m_manager->HasValidTask()) return;
    Trace(kTraceCritical, "KFilterAddThread Failed to open file for filter add ", path, " ", error);
    throw;
  }
}

// ---- An object's filtering steps ----

void BeginObjectFilter(KSysObjCtx* context, KB::KString const& section, uint32_t entries,
                       uint32_t threads) {
  auto filter = std::make_shared<KFilter>();
  context->SetFilter(filter);
  std::unique_ptr<KB::KProfile> profile;
  try {
    profile = std::make_unique<KB::KProfile>(
        KB::KUtil::GetPathName(kConfigurationDirectory, kProfileName));
  } catch (KB::KError const&) {
    profile.reset();
  }
  const uint32_t entryCount =
      ProfileNumber(profile.get(), section, kEntriesKey, entries, kDefaultFilterEntries);
  const uint32_t threadCount =
      ProfileNumber(profile.get(), section, kThreadsKey, threads, kDefaultFilterThreads);
  context->GetFilterAddManager().Configure(context->GetClientCtx(), filter, entryCount,
                                           threadCount);
}

void EndObjectFilter(KSysObjCtx* context) {
  KFilterAddManager& adder = context->GetFilterAddManager();
  try {
    adder.WaitForCompletion();
  } catch (KB::KError const&) {
    adder.Stop();
    throw;
  }
  adder.Stop();
  const std::shared_ptr<KFilter> filter = context->GetFilter();
  if (filter != nullptr) {
    // The object's new filter is its cached one from now on.
    KSysObjImp const* const object = context->GetObject();
    if (KManager* manager = object != nullptr ? object->GetManager() : nullptr) {
      manager->GetFilterManager().UpdateObject(object, filter);
    }
    context->GetClientCtx()->GetFilter()->Merge(*filter);
  }
  context->SetFilter(std::make_shared<KFilter>());
}

}  // namespace vam
