// The operations the manager calls on the objects of its tree, in the order of their virtual
// tables, behind those of the node base (containers: ksyscntimp.h, the root: krootcntimp.h);
// the objects' implementations come with the tree's classes.
#pragma once

#include <cstdint>
#include <vector>

#include "krootcntimp.h"
#include "ksyscntimp.h"
#include "ksysimpbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"
#include "sup/base.h"

struct _tagDTBPATH;
struct _tagODSOBJECT;
struct _tagODSTSK;

namespace vam {

class KManager;
class KClientCtx;
class KSysObjCtx;

class KSysObjImp : public KSysImpBase {
 public:
  using KSysImpBase::KSysImpBase;
  virtual void GetCatalogPath(SVC_HANDLE view, _tagDTBPATH* path, uint32_t size) const = 0;
  virtual void Open(KSysObjCtx* context, _tagODSOBJECT* object) = 0;
  virtual void Close(KSysObjCtx* context, _tagODSOBJECT* object) = 0;
  virtual void BackupData(KSysObjCtx* context, _tagODSOBJECT* object) = 0;
  virtual void RestoreData(KSysObjCtx* context, _tagODSOBJECT* object) = 0;
  // Makes the object's context in the client context and begins its backup; without a task
  // record for the size pass of the object filter manager.
  virtual void Bind(KClientCtx* client, _tagODSTSK* task) = 0;
  virtual void BackupEnd(KSysObjCtx* context) = 0;
  virtual void VerifyEnd(KSysObjCtx* context) = 0;
  virtual void BackupPrepare(KSysObjCtx* context) = 0;
  virtual void AfterSnapshot(KSysObjCtx* context) = 0;
  virtual void RestoreBegin(KSysObjCtx* context) = 0;
  virtual void VerifyBegin(KSysObjCtx* context) = 0;
  // Counts of 0 take the object's configured numbers or its defaults.
  virtual void BeginFiltering(KSysObjCtx* context, uint32_t entries, uint32_t threads) = 0;
  virtual void SubmitFileDescriptors(KSysObjCtx* context) = 0;
  virtual void EndFiltering(KSysObjCtx* context) = 0;
  // Whether the task's catalog marks the object selected.
  virtual bool IsObjectSelected(_tagODSTSK* task) = 0;
  // An object that needs another in the same task adds it (mode 1 backup, 2 restore).
  virtual void AddRequiredObjects(_tagODSTSK* /*task*/, std::vector<KSysObjImp*>* /*list*/,
                                  uint32_t /*mode*/) {}
  // At the restore-end signal, from the object's container.
  virtual void RestoreEnd(KSysObjCtx* /*context*/) {}
  // The files the object's writer leaves out join the context's filter; nothing by default.
  virtual void AddExcludesToFilter(KSysObjCtx* /*context*/) {}
  // The bytes a catalog record shows while the object has no cached filter.
  virtual uint64_t GetEstimatedSize() const = 0;
};

}  // namespace vam
