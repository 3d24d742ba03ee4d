// The bundle stream base: its kept error and its start.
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
    // The failure is looked at before the active check, so a failed stream throws here even while
    // its thread is still running out.
    if (m_failed) {
      TraceStream(kTraceVamStream, m_id, " pending error on start ",
                  static_cast<char const*>(m_error.GetSummary()));
      // The kept error stays in place, so each later start throws it again.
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

// The copy is made under the lock, so the caller can read it after the lock is released.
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
  // Reached by the first error alone, and after the inner block has released the stream lock, so
  // this call does not hold that lock while it enters the queue.
  m_queue->SetStreamError(error);
}

void KBundleStream::RunEnding() {
  m_queue->Notify();
}

}  // namespace vam
