// The bundle stream manager and the bundle manager of a shadow-copy object's backup and restore.
#include "kbundlestreammanager.h"

#include <utility>

#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kbundlestreammanager";

}  // namespace

KBundleStreamManager::KBundleStreamManager(char const* name) : KBase(name, true) {}

KBundleStreamManager::~KBundleStreamManager() {
  try {
    Deinitialize();
  } catch (KB::KError const&) {
    // The owner that needs the failure de-initialises before it destroys.
  }
}

void KBundleStreamManager::Trace(char const* text, char const* more) const {
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVam), "KBundleStreamManager %s%s", text, more);
}

KClientCtx* KBundleStreamManager::GetClientCtx() const {
  if (m_manager == nullptr || m_manager->GetObjectCtx() == nullptr) return nullptr;
  return m_manager->GetObjectCtx()->GetClientCtx();
}

void KBundleStreamManager::SetBackupStreamMaker(BackupStreamMaker maker) {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  m_maker = std::move(maker);
}

// The bundle manager always de-initialises before it opens again; a second initialisation
// without that is taken the same way, so no stream or entry of the earlier use is left over.
void KBundleStreamManager::Initialize(KBundleManager* manager, bool severalStreams,
                                      uint32_t entries) {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  Deinitialize();
  m_manager = manager;
  KClientCtx* const context = GetClientCtx();
  m_restore = context != nullptr && context->GetKind() == kContextRestore;
  if (m_restore) {
    Trace("Stream manager initializing");
    m_queue.InitializeRestore(context, entries != 0 ? entries : kRestoreEntryCount);
    m_initialized = true;
    return;
  }
  Trace("Stream manager initializing");
  m_queue.InitializeBackup(context, entries != 0 ? entries : kBackupEntryCount);
  m_initialized = true;
  (void)AddBackupStream();
  if (severalStreams) {
    (void)AddBackupStream();
    (void)AddBackupStream();
  }
}

bool KBundleStreamManager::IsInitialized() const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  return m_initialized;
}

uint32_t KBundleStreamManager::AddBackupStream() {
  static constexpr char kMethod[] = "KBundleStreamManager::AddBackupStream";
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  if (!m_initialized || m_restore)
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  const uint32_t id = m_queue.AddStream();
  m_streams.push_back(m_maker ? m_maker(&m_queue, id)
                              : std::make_unique<KBundleBackupStream>(&m_queue, id, m_manager));
  return id;
}

size_t KBundleStreamManager::GetStreamCount() const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  return m_streams.size();
}

KBundleBackupStream* KBundleStreamManager::GetStream(uint32_t id) const {
  return dynamic_cast<KBundleBackupStream*>(GetAnyStream(id));
}

KBundleStream* KBundleStreamManager::GetAnyStream(uint32_t id) const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  return id < m_streams.size() ? m_streams[id].get() : nullptr;
}

bool KBundleStreamManager::IsRestore() const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  return m_restore;
}

// A backup writes one or three streams, so no header makes more than three threads.
KBundleRestoreStream* KBundleStreamManager::GetRestoreStream(uint32_t id) {
  static constexpr char kMethod[] = "KBundleStreamManager::GetRestoreStream";
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  if (!m_initialized || !m_restore) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  if (id >= KHeaderManager::MAX_BUNDLE_STREAMS) {
    Msg(static_cast<KB::TRACE_MESSAGE>(kTraceCritical),
        "KBundleStreamManager Restore stream id %u out of range", id);
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kMethod);
  }
  KSysObjCtx* const context = m_manager != nullptr ? m_manager->GetObjectCtx() : nullptr;
  while (m_streams.size() < id + 1) {
    const uint32_t made = m_queue.AddStream();
    m_streams.push_back(std::make_unique<KBundleRestoreStream>(&m_queue, made, context));
  }
  return static_cast<KBundleRestoreStream*>(m_streams[id].get());
}

void KBundleStreamManager::SubmitFileBegin(KVamHeader const& header, uint32_t alternateMode,
                                           uint32_t openOption, KB::KString const* alternatePath,
                                           void* transaction) {
  auto* const entry = static_cast<KBundleRestoreEntry*>(GetFreeEntry());
  entry->Set(header, alternateMode, openOption, alternatePath, transaction);
  SubmitRestoreEntry(entry);
}

void KBundleStreamManager::SubmitFileData(KVamHeader const& header) {
  auto* const entry = static_cast<KBundleRestoreEntry*>(GetFreeEntry());
  entry->Set(header, 0, 1, nullptr, KBundleRestoreEntry::NoTransaction());
  SubmitRestoreEntry(entry);
}

// The stream is made before the streams start, so a new one runs before its first entry.
void KBundleStreamManager::SubmitRestoreEntry(KBundleRestoreEntry* entry) {
  KBundleRestoreStream* stream = nullptr;
  StartStreamsFor(entry, [&] { stream = GetRestoreStream(entry->GetStreamId()); });
  m_queue.SubmitRestoreEntry(entry);
  stream->SignalUsedEntry();
}

// A stream that failed throws its error at the start: the entry goes back to the pool, as
// nobody else holds it then.
void KBundleStreamManager::StartStreamsFor(KBundleStreamEntry* entry,
                                           std::function<void()> const& before) {
  try {
    before();
    StartAllStreams();
  } catch (...) {
    m_queue.FreeEntry(entry);
    throw;
  }
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVam)) != 0) {
    Trace("Submitting used entry: ", entry->Describe().c_str());
  }
}

KBundleStreamEntry* KBundleStreamManager::GetFreeEntry() {
  return m_queue.GetFreeEntry();
}

void KBundleStreamManager::FreeEntry(KBundleStreamEntry* entry) {
  m_queue.FreeEntry(entry);
}

void KBundleStreamManager::SubmitFileForBackup(KB::KString const& path, uint64_t size,
                                               KFileDescriptor const& descriptor,
                                               KBundleBackupEntry* entry) {
  if (entry == nullptr) entry = static_cast<KBundleBackupEntry*>(GetFreeEntry());
  Trace("Submitting file for backup ", static_cast<char const*>(path));
  entry->Set(path, size, descriptor);
  SubmitUsedEntry(entry);
}

void KBundleStreamManager::SubmitUsedEntry(KBundleBackupEntry* entry) {
  StartStreamsFor(entry, [] {});
  m_queue.SubmitBackupEntry(entry);
}

// A failed stream's pending error comes before any start: a stream started again ahead of it
// would go on backing up the files queued behind the failure after it was reported.
void KBundleStreamManager::StartAllStreams() {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  Trace("Starting all streams");
  for (auto const& stream : m_streams) {
    if (stream->HasStreamError()) stream->Start();
  }
  for (auto const& stream : m_streams) stream->Start();
}

// Every stream is asked to end before any is waited for, so they finish their current files
// at once rather than one after the other.
void KBundleStreamManager::StopAllStreams() {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  Trace("Stopping all streams");
  for (auto const& stream : m_streams) stream->SetTerminate(true);
  m_queue.Notify();
  for (auto const& stream : m_streams) stream->Stop();
}

bool KBundleStreamManager::IsAnyStreamActive() const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  bool active = false;
  for (auto const& stream : m_streams) {
    if (stream->HasStreamError()) return false;
    if (stream->IsActive()) active = true;
  }
  return active;
}

// The wait is on the queue's wake-up, which a freed entry, a stream's end or failure and the
// context's cancel event move; the generation is read before the look, so no change between
// the look and the wait is missed.
void KBundleStreamManager::WaitForAllStreams() {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  Trace("Waiting for all streams to complete");
  KClientCtx* const context = GetClientCtx();
  for (;;) {
    const uint64_t seen = m_queue.GetGeneration();
    if (!IsAnyStreamActive() || m_queue.IsUsedEmpty()) break;
    if (context != nullptr && context->IsCancelled()) {
      Trace("Waiting for all streams ended by a cancel");
      break;
    }
    m_queue.WaitPast(seen);
  }
  StopAllStreams();
}

void KBundleStreamManager::ReportStreamErrors() {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  WaitForAllStreams();
  for (auto const& stream : m_streams) {
    if (!stream->HasStreamError()) continue;
    const KB::KError error = stream->GetStreamError();
    Trace("Stream error ", static_cast<char const*>(error.GetSummary()));
    throw KB::KError(error);
  }
}

void KBundleStreamManager::Deinitialize() {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  if (!m_initialized) return;
  Trace("Stream manager de-initializing");
  // The streams and entries go whatever the stop throws.
  struct Clear {
    KBundleStreamManager& owner;
    ~Clear() {
      owner.m_streams.clear();
      owner.m_queue.Deinitialize();
      owner.m_initialized = false;
    }
  } const clear{*this};
  StopAllStreams();
}

KBundleManager::KBundleManager(char const* name) : KBase(name, true) {}

KBundleManager::~KBundleManager() {
  try {
    Deinitialize();
  } catch (KB::KError const&) {
    // Closing without the caller: the failure was traced where it arose.
  }
  m_object = nullptr;
}

void KBundleManager::OpenStream(KSysObjCtx* context, _tagODSOBJECT* object,
                                uint32_t logicalStreamId, KHeaderManager* headerManager,
                                bool severalStreams, bool skipFailedFiles) {
  if (headerManager == nullptr) headerManager = new KHeaderManager(nullptr, "KHeaderManager");
  if (headerManager != m_headerManager.get()) m_headerManager.reset(headerManager);
  m_context = context;
  m_object = object;
  m_headerManager->Initialize(object, logicalStreamId);
  m_streamManager.Initialize(this, severalStreams);
  m_open = true;
  m_skipFailedFiles = skipFailedFiles;
}

// A restore's headers come from the manager's own reader, which only an open makes.
void KBundleManager::RequireOpen(char const* method) const {
  if (!m_open || !m_headerManager)
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
}

// Only a backup writes the begin and end records; a restore reads them.
void KBundleManager::SignalBegin() {
  if (!m_streamManager.IsRestore()) m_headerManager->SignalBegin();
}

void KBundleManager::SignalEnd() {
  if (!m_streamManager.IsRestore()) m_headerManager->SignalEnd();
}

void KBundleManager::SubmitFileBegin(uint32_t alternateMode, uint32_t openOption,
                                     KB::KString const* alternatePath, void* transaction) {
  RequireOpen("KBundleManager::SubmitFileBegin");
  m_streamManager.SubmitFileBegin(m_headerManager->GetHeader(), alternateMode, openOption,
                                  alternatePath, transaction);
}

void KBundleManager::SubmitFileData() {
  RequireOpen("KBundleManager::SubmitFileData");
  m_streamManager.SubmitFileData(m_headerManager->GetHeader());
}

void KBundleManager::AddFile(KFileDescriptor const& descriptor, uint64_t size,
                             KB::KString const& path, KBundleBackupEntry* entry) {
  m_streamManager.SubmitFileForBackup(path, size, descriptor, entry);
}

// The flush runs on every path, so what was written reaches the object even when the end
// record could not be.
void KBundleManager::Deinitialize() {
  if (!m_open) return;
  m_open = false;
  try {
    m_streamManager.Deinitialize();
    SignalEnd();
  } catch (KB::KError const&) {
    try {
      m_headerManager->Flush();
    } catch (KB::KError const&) {
      // The first failure is the one the caller hears of.
    }
    throw;
  }
  m_headerManager->Flush();
}

}  // namespace vam
