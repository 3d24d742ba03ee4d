// The object context: one selected object's state in one client context (its volumes, the
// error it reported and whether it reported at all), registered with the client context under
// the object it belongs to.
//
// Lock order of the manager: the manager's lock, the filter cache's, a client context's, an
// object context's, a filter's. An object context calls its client context only while it holds
// none of its own lock.
#pragma once

#include <memory>
#include <vector>

#include "kfilter.h"
#include "kfilteraddthread.h"
#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/win/kvolume.h"

namespace vam {

class KClientCtx;
class KSysObjImp;

// Its own lock comes after the client context's.
class KSysObjCtx : public KB::KBase {
 public:
  KSysObjCtx(KClientCtx* client, KSysObjImp* object, char const* name = "KSysObjCtx");
  ~KSysObjCtx() override;
  KSysObjCtx(KSysObjCtx const&) = delete;
  KSysObjCtx& operator=(KSysObjCtx const&) = delete;

  KClientCtx* GetClientCtx() const { return m_client; }
  KSysObjImp* GetObject() const { return m_object; }
  // The client context's snapshot set gets the volume (5043 when it cannot be snapped), then
  // this object's own list, each once.
  void AddSelectedVolume(KB::KVolume const& volume);
  std::vector<KB::KVolume> GetVolumes() const;
  // Every report replaces the error kept before.
  void ReportPendingError(KB::KError const& error);
  void ReportComplete();
  bool IsReported() const;
  bool IsErrorSet() const;
  KB::KError GetPendingError() const;
  // The filter of the object's current filtering and the pool that fills it.
  std::shared_ptr<KFilter> GetFilter() const;
  void SetFilter(std::shared_ptr<KFilter> filter);
  KFilterAddManager& GetFilterAddManager() { return *m_filterAdd; }

 private:
  KClientCtx* m_client;
  KSysObjImp* m_object;
  std::unique_ptr<KFilterAddManager> m_filterAdd;
  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  std::shared_ptr<KFilter> m_filter;
  // Guarded by m_lock.
  std::vector<KB::KVolume> m_volumes;
  KB::KError m_pending;
  bool m_reported = false;
};

}  // namespace vam
