// The bundle stream base and the backup stream's thread.
#include "kbundlestream.h"

#include <string>

#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

void TraceStream(uint32_t traceClass, uint32_t id, char const* text, char const* more = "") {
  Msg(static_cast<KB::TRACE_MESSAGE>(traceClass), "KBundleBackupStream Backup stream [%u]%s%s", id,
      text, more);
}

}  // namespace

KBundleStream::KBundleStream(KBundleEntryQueue* queue, uint32_t id, char const* name)
    : KThread(name), m_queue(queue), m_id(id) {}

KBundleStream::~KBundleStream() = default;

void KBundleStream::Start() {
  {
    const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
    if (m_failed) {
      TraceStream(kTraceVamStream, m_id, " pending error on start ",
                  static_cast<char const*>(m_error.GetSummary()));
      throw KB::KError(m_error);
    }
    if (IsActive()) return;
  }
  TraceStream(kTraceVamStream, m_id, " thread starting");
  KThread::Start();
}

bool KBundleStream::HasStreamError() const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  return m_failed;
}

KB::KError KBundleStream::GetStreamError() const {
  const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
  return m_error;
}

void KBundleStream::SetStreamError(KB::KError const& error) {
  {
    const KB::KCritSecScopeLock hold(m_streamLock, "KCritSecScopeLock");
    if (m_failed) return;
    m_error = error;
    m_failed = true;
  }
  m_queue->SetStreamError(error);
}

void KBundleStream::RunEnding() {
  m_queue->Notify();
}

KBundleBackupStream::KBundleBackupStream(KBundleEntryQueue* queue, uint32_t id, char const* name)
    : KBundleStream(queue, id, name) {}

KBundleBackupStream::~KBundleBackupStream() {
  Stop();
}

void KBundleBackupStream::Stop() {
  SetTerminate(true);
  m_queue->Notify();
  KThread::Stop(true);
}

KBundleBackupEntry* KBundleBackupStream::GetUsedEntry() {
  return m_queue->GetUsedBackupEntry(GetId());
}

// A failure outside an entry's work (the wait, the queue) is the stream's error as much as one
// inside it, so no backup whose stream died is taken for complete.
void KBundleBackupStream::Run() {
  TraceStream(kTraceVamStream, GetId(), " thread starting");
  try {
    Guarded("KBundleBackupStream::Run", [&] { Loop(); });
  } catch (KB::KError const& error) {
    SetStreamError(error);
  }
  TraceStream(kTraceVamStream, GetId(),
              IsTerminated() ? " thread terminating due to terminate request"
                             : " thread terminating due to break in while loop");
}

void KBundleBackupStream::Loop() {
  while (!IsTerminated()) {
    const uint64_t seen = m_queue->GetGeneration();
    KBundleBackupEntry* const entry = GetUsedEntry();
    if (entry == nullptr) {
      m_queue->WaitPast(seen);
      continue;
    }
    TraceStream(kTraceVamStreamDetail, GetId(), " dispatching entry ", entry->Describe().c_str());
    try {
      ProcessEntry(*entry);
    } catch (KB::KError const& error) {
      SetStreamError(error);
      TraceStream(kTraceVamStreamDetail, GetId(), " error processing entry ",
                  static_cast<char const*>(error.GetSummary()));
      m_queue->FreeEntry(entry);
      return;
    } catch (...) {
      m_queue->FreeEntry(entry);
      throw;
    }
    TraceStream(kTraceVamStreamDetail, GetId(), " entry fully processed, submitting to free");
    m_queue->FreeEntry(entry);
  }
}

}  // namespace vam
