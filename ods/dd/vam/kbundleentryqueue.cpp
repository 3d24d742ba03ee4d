// The bundle stream manager's entry pool and queue.
#include "kbundleentryqueue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kbundlestreammanager";

void TraceStream(uint32_t streamId, char const* text) {
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamStreamDetail),
      "KBundleBackupStream Backup stream [%u]%s", streamId, text);
}

}  // namespace

KBundleEntryQueue::KBundleEntryQueue() = default;

KBundleEntryQueue::~KBundleEntryQueue() {
  Deinitialize();
}

void KBundleEntryQueue::Clear() {
  for (KBundleStreamEntry* entry : m_free) delete entry;
  for (KBundleStreamEntry* entry : m_used) delete entry;
  m_free.clear();
  m_used.clear();
  m_streamCount = 0;
  m_streamFailed = false;
  m_streamError = KB::KError();
}

// The context's cancel event is left before the lock is taken: its telling takes the wake-up
// mutex alone, so leaving it under the lock would be sound too, but needs no order at all here.
template <class Entry>
void KBundleEntryQueue::Initialize(KClientCtx* context, uint32_t count) {
  Deinitialize();
  if (context != nullptr) context->AddCancelWaiter(this);
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_context = context;
  for (uint32_t made = 0; made < count; ++made) m_free.push_back(new Entry(this));
}

void KBundleEntryQueue::InitializeBackup(KClientCtx* context, uint32_t count) {
  Initialize<KBundleBackupEntry>(context, count);
}

void KBundleEntryQueue::InitializeRestore(KClientCtx* context, uint32_t count) {
  Initialize<KBundleRestoreEntry>(context, count);
}

void KBundleEntryQueue::Deinitialize() {
  KClientCtx* context = nullptr;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    Clear();
    context = std::exchange(m_context, nullptr);
  }
  if (context != nullptr) context->RemoveCancelWaiter(this);
  Notify();
}

uint32_t KBundleEntryQueue::AddStream() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_streamCount++;
}

uint32_t KBundleEntryQueue::GetStreamCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_streamCount;
}

// The wait gives the lock up completely, as the streams that free entries take it; it is woken
// by a freed entry, a stream's failure and the context's cancel event, and looks at the cancel
// state again after each step for the ways of stopping that have no event.
KBundleStreamEntry* KBundleEntryQueue::GetFreeEntry() {
  static constexpr char kMethod[] = "KBundleStreamManager::GetFreeEntry";
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  while (m_free.empty()) {
    if (m_streamFailed) throw KB::KError(m_streamError);
    if (m_context != nullptr && m_context->IsCancelled()) {
      Raise(kTraceVamExc, kStatusCancelled, __LINE__, kSource, kMethod);
    }
    const uint64_t seen = GetGeneration();
    ++m_freeWaiters;
    hold.ReWind();
    WaitPast(seen);
    hold.FastForward();
    --m_freeWaiters;
  }
  KBundleStreamEntry* const entry = m_free.back();
  m_free.pop_back();
  return entry;
}

void KBundleEntryQueue::FreeEntry(KBundleStreamEntry* entry) {
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    m_free.push_front(entry);
  }
  Notify();
}

// Each queued file wakes the streams once, as the backup event was signalled once per entry.
void KBundleEntryQueue::SubmitBackupEntry(KBundleBackupEntry* entry) {
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    if (m_streamCount == 1) {
      m_used.push_front(entry);
    } else {
      auto place = m_used.begin();
      while (place != m_used.end() && !(*entry < *static_cast<KBundleBackupEntry*>(*place))) {
        ++place;
      }
      m_used.insert(place, entry);
    }
  }
  Notify();
}

KBundleBackupEntry* KBundleEntryQueue::GetUsedBackupEntry(uint32_t streamId) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  TraceStream(streamId, " attempting to get used entry");
  if (m_used.empty()) return nullptr;
  auto taken = m_used.begin();
  if (streamId == 0) {
    TraceStream(streamId, " last stream, getting from back");
    taken = std::prev(m_used.end());
  } else if (streamId + 1 == m_streamCount) {
    TraceStream(streamId, " first stream, getting from front");
  } else {
    const double position = static_cast<double>(streamId) / (m_streamCount - 1) *
                            static_cast<double>(m_used.size() - 1);
    Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamStreamDetail),
        "KBundleBackupStream Backup stream [%u] mid stream, calculating position as %f", streamId,
        position);
    // One step for every whole number below the position: the index is the position rounded up.
    uint64_t index = 0;
    while (static_cast<double>(index) < position) ++index;
    taken = std::next(m_used.begin(),
                      static_cast<std::ptrdiff_t>(std::min<uint64_t>(index, m_used.size() - 1)));
  }
  auto* const entry = static_cast<KBundleBackupEntry*>(*taken);
  m_used.erase(taken);
  return entry;
}

void KBundleEntryQueue::SubmitRestoreEntry(KBundleRestoreEntry* entry) {
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    m_used.push_front(entry);
  }
  Notify();
}

KBundleRestoreEntry* KBundleEntryQueue::GetUsedRestoreEntry(uint32_t streamId) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto place = m_used.rbegin(); place != m_used.rend(); ++place) {
    auto* const entry = static_cast<KBundleRestoreEntry*>(*place);
    if (entry->GetStreamId() != streamId) continue;
    m_used.erase(std::next(place).base());
    return entry;
  }
  return nullptr;
}

void KBundleEntryQueue::SetStreamError(KB::KError const& error) {
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    if (!m_streamFailed) {
      m_streamError = error;
      m_streamFailed = true;
    }
  }
  Notify();
}

bool KBundleEntryQueue::IsUsedEmpty() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_used.empty();
}

size_t KBundleEntryQueue::GetFreeCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_free.size();
}

size_t KBundleEntryQueue::GetUsedCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_used.size();
}

uint32_t KBundleEntryQueue::GetFreeWaiters() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_freeWaiters;
}

void KBundleEntryQueue::Notify() {
  {
    const std::lock_guard<std::mutex> hold(m_wakeMutex);
    ++m_generation;
  }
  m_wake.notify_all();
}

uint64_t KBundleEntryQueue::GetGeneration() const {
  const std::lock_guard<std::mutex> hold(m_wakeMutex);
  return m_generation;
}

void KBundleEntryQueue::WaitPast(uint64_t seen) const {
  std::unique_lock<std::mutex> hold(m_wakeMutex);
  m_wake.wait_for(hold, CANCEL_RECHECK, [&] { return m_generation != seen; });
}

}  // namespace vam
