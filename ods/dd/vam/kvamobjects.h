// The operations the manager calls on the containers and objects of its tree, in the order of
// their virtual tables, behind those of the node base; the implementations come with the tree's
// classes.
#pragma once

#include <cstdint>
#include <vector>

#include "ksysimpbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"
#include "sup/base.h"

struct _tagDTBPATH;
struct _tagODSOBJECT;
struct _tagODSTSK;
struct _tagODSSCAN;
struct _tagODSWALK;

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
  virtual void Bind(KClientCtx* client, _tagODSTSK* task) = 0;
  virtual void BackupEnd(KSysObjCtx* context) = 0;
  virtual void VerifyEnd(KSysObjCtx* context) = 0;
  virtual void BackupPrepare(KSysObjCtx* context) = 0;
  virtual void AfterSnapshot(KSysObjCtx* context) = 0;
  virtual void RestoreBegin(KSysObjCtx* context) = 0;
  virtual void VerifyBegin(KSysObjCtx* context) = 0;
  virtual void BeginFiltering(KSysObjCtx* context) = 0;
  virtual void SubmitFileDescriptors(KSysObjCtx* context) = 0;
  virtual void EndFiltering(KSysObjCtx* context) = 0;
};

class KSysCntImp : public KSysImpBase {
 public:
  using KSysImpBase::KSysImpBase;
  virtual void Initialize(KManager* manager) = 0;
  virtual void ScanRead(uint32_t classId, _tagODSSCAN* scan) = 0;
  virtual void ScanOpen(uint32_t classId, _tagODSSCAN* scan) = 0;
  virtual void Open(_tagODSOBJECT* object, KClientCtx* client) = 0;
  virtual void Close(_tagODSOBJECT* object, KClientCtx* client) = 0;
  virtual void ObjectGetData(_tagODSOBJECT* object, KClientCtx* client) = 0;
  virtual void ObjectPutData(_tagODSOBJECT* object, KClientCtx* client) = 0;
  virtual void ObjectWalker(_tagODSWALK* walk) = 0;
  virtual void RefreshWriterBindings() = 0;
  // The object of that name; KError 64 when the container holds none.
  virtual KSysObjImp* FindSysObject(KB::KString const& name) = 0;
  virtual KSysCntImp* FindSysContainer(KB::KString const& name) = 0;
  virtual void RestoreBegin(_tagODSTSK* task) = 0;
  virtual void RestoreEnd(_tagODSTSK* task) = 0;
  virtual void RestoreSelection(_tagODSTSK* task) = 0;
  virtual void ObjectConfig(uint32_t first, uint32_t second, uint32_t third, void* properties,
                            char const* text, uint32_t sixth, uint32_t seventh) = 0;
  virtual void AddNeededObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list, bool recursive,
                                bool enforce) = 0;
  virtual void CollectSelectedObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list,
                                      bool recursive, bool enforce) = 0;
  virtual void CollectPresentObjects(std::vector<KSysObjImp*>* list) = 0;
};

class KRootCntImp : public KSysCntImp {
 public:
  using KSysCntImp::KSysCntImp;
  // Whether an object of the tree is bound to writers of that id.
  virtual bool IsWriterBound(KB::KWinUtil::KWinGuid const& writerId) const = 0;
};

}  // namespace vam
