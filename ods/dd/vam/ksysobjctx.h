// The object context: one selected object's state in one client context (its task, its
// volumes, the error it reported and whether it reported at all, the registry worker, the
// directories it made and the renames it leaves for the restart), registered with the client
// context under the object it belongs to. The families of objects add their own state in
// subclasses, reached by a downcast.
//
// Lock order of the manager: the manager's lock, the filter cache's, a client context's, an
// object context's, a filter's. An object context calls its client context only while it holds
// none of its own lock.
#pragma once

#include <memory>
#include <vector>

#include "kfiledescriptor.h"
#include "kfilter.h"
#include "kfilteraddthread.h"
#include "ktransaction.h"
#include "kvssobjptr.h"
#include "ods/kodstask.h"
#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kpendingrename.h"
#include "sup++/kstring.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kvolume.h"

struct _tagODSOBJECT;
struct _tagODSTSK;

namespace vam {

class KBundleManager;
class KClientCtx;
class KSysObjImp;

// Its own lock comes after the client context's.
class KSysObjCtx : public KB::KBase {
 public:
  // With a task record the context takes the record's task; it is stored nowhere: the caller
  // hands it to its client context (StoreObjectCtx), so a context whose construction fails is
  // never seen by another thread. It holds the object's own pointer (GetObjectPtr): an object
  // that a container owns through its handle is not deleted before the context goes.
  KSysObjCtx(KClientCtx* client, KSysObjImp* object, _tagODSTSK const* task = nullptr,
             char const* name = "KSysObjCtx");
  ~KSysObjCtx() override;
  KSysObjCtx(KSysObjCtx const&) = delete;
  KSysObjCtx& operator=(KSysObjCtx const&) = delete;

  KClientCtx* GetClientCtx() const { return m_client; }
  KSysObjImp* GetObject() const { return m_object; }
  // The task of the record the context was made with; empty (handle 0) without one.
  KOdsTask& GetTask() { return *m_task; }
  uint64_t GetTaskHandle() const { return m_taskHandle; }
  // Set by the object's open step for the task, cleared by its close step.
  bool IsOpen() const { return m_open; }
  void SetOpen(bool open) { m_open = open; }
  KB::KRegistry& GetRegistry() { return m_registry; }
  KB::KBackupFile& GetBackupFile() { return m_backupFile; }
  // Made on the restore's first request for its handle; closed with the context.
  KTransaction& GetTransaction() { return m_transaction; }
  KB::KPendingRename& GetPendingRenames() { return m_pendingRenames; }
  // Directories made for the task, which the object removes after its restore.
  std::vector<KB::KString> const& GetTempPaths() const { return m_tempPaths; }
  void AddTempPath(KB::KString const& path) { m_tempPaths.push_back(path); }
  // What the object backs up and what it leaves out; the context owns the descriptors.
  std::vector<std::unique_ptr<KFileDescriptor>>& GetBackupList() { return m_backupList; }
  std::vector<std::unique_ptr<KFileDescriptor>>& GetExcludeList() { return m_excludeList; }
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
  // The bytes a bundle stream read join the object's size total, under this context's lock.
  void AddToSizeTotal(_tagODSOBJECT* object, uint64_t bytes);
  uint64_t GetSizeTotal(_tagODSOBJECT const* object) const;
  // The filter of the object's current filtering and the pool that fills it.
  std::shared_ptr<KFilter> GetFilter() const;
  void SetFilter(std::shared_ptr<KFilter> filter);
  KFilterAddManager& GetFilterAddManager() { return *m_filterAdd; }
  // The only way the object reads or writes its stream.
  KBundleManager& GetBundleManager() { return *m_bundle; }

 private:
  KClientCtx* m_client;
  uint64_t m_taskHandle = 0;
  std::unique_ptr<KOdsTask> m_task;
  // Holds the object's pin; m_object is what it pins, valid while the pin is held.
  KSysObjPtr m_objectPtr;
  KSysObjImp* m_object;
  bool m_open = false;
  // Used by the thread that runs the object's work for the task, as the members below up to
  // the lock.
  KB::KRegistry m_registry{"KRegistry"};
  KB::KBackupFile m_backupFile{"KBackupFile"};
  KTransaction m_transaction;
  std::vector<KB::KString> m_tempPaths;
  KB::KPendingRename m_pendingRenames{"KPendingFileRename"};
  std::vector<std::unique_ptr<KFileDescriptor>> m_backupList;
  std::vector<std::unique_ptr<KFileDescriptor>> m_excludeList;
  std::unique_ptr<KFilterAddManager> m_filterAdd;
  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  std::shared_ptr<KFilter> m_filter;
  // Guarded by m_lock.
  std::vector<KB::KVolume> m_volumes;
  KB::KError m_pending;
  bool m_reported = false;
  // Its streams use the members above: it goes first.
  std::unique_ptr<KBundleManager> m_bundle;
};

}  // namespace vam
