// The object context's own operations: the volumes an object needs and what it reports.
#include "ksysobjctx.h"

#include <utility>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kvamobjects.h"
#include "ods/classdrv.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

KSysObjPtr PointerOf(KSysObjImp* object) {
  if (object == nullptr) return KSysObjPtr(static_cast<KSysObjImp const*>(nullptr), "CSysObjPtr");
  return object->GetObjectPtr();
}

}  // namespace

KSysObjCtx::KSysObjCtx(KClientCtx* client, KSysObjImp* object, _tagODSTSK const* task,
                       char const* name)
    : KBase(name, true),
      m_client(client),
      m_taskHandle(task != nullptr ? OdsClsGetTaskHandle(task) : 0),
      m_task(std::make_unique<KOdsTask>(m_taskHandle, "KOdsTask")),
      m_objectPtr(PointerOf(object)),
      m_object(object),
      m_filterAdd(std::make_unique<KFilterAddManager>()),
      m_filter(std::make_shared<KFilter>()),
      m_bundle(std::make_unique<KBundleManager>("KBundleManager")) {}

// The bundle streams and the filter's workers read the client context: they end first.
KSysObjCtx::~KSysObjCtx() {
  m_bundle.reset();
  m_filterAdd.reset();
}

std::shared_ptr<KFilter> KSysObjCtx::GetFilter() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_filter;
}

void KSysObjCtx::SetFilter(std::shared_ptr<KFilter> filter) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_filter = std::move(filter);
}

void KSysObjCtx::AddToSizeTotal(_tagODSOBJECT* object, uint64_t bytes) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  object->sizeTotal += bytes;
}

uint64_t KSysObjCtx::GetSizeTotal(_tagODSOBJECT const* object) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return object->sizeTotal;
}

// The client context is asked before this context's lock is taken: its lock comes first, and
// the task's scans of its objects hold it while they ask each object. A context without one
// (the size pass's) keeps the volume for itself alone.
void KSysObjCtx::AddSelectedVolume(KB::KVolume const& volume) {
  if (m_client != nullptr) m_client->AddSelectedVolume(volume);
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (KB::KVolume const& known : m_volumes) {
    if (known == volume) return;
  }
  m_volumes.push_back(volume);
}

std::vector<KB::KVolume> KSysObjCtx::GetVolumes() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_volumes;
}

// The client context's waiters are told once the context's own lock is let go: their lock comes
// before it.
void KSysObjCtx::ReportPendingError(KB::KError const& error) {
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    Msg(kTraceVam, "KSysObjCtx Object %s reported pending error",
        static_cast<char const*>(m_object->GetName()));
    m_reported = true;
    m_pending = error;
  }
  if (m_client != nullptr) m_client->SignalObjectReported();
}

void KSysObjCtx::ReportComplete() {
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    Msg(kTraceVam, "KSysObjCtx Object %s reported complete",
        static_cast<char const*>(m_object->GetName()));
    m_reported = true;
  }
  if (m_client != nullptr) m_client->SignalObjectReported();
}

bool KSysObjCtx::IsReported() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_reported;
}

bool KSysObjCtx::IsErrorSet() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_pending.IsErrorSet();
}

KB::KError KSysObjCtx::GetPendingError() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_pending;
}

}  // namespace vam
