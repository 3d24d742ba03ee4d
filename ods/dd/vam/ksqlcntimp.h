// The database server's containers: the server container makes one instance container per
// instance its writer's components name (the last element of their logical path), and an
// instance container binds the components of its own logical path, one object per database.
#pragma once

#include "kvsscntimp.h"

namespace vam {

class KSqlCntImp : public KVssCntImp {
 public:
  KSqlCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KSqlCntImp() override;

  // Per child entry, one child per distinct instance of the entry's writer; children already
  // there are kept, so a refresh adds only new instances.
  void InstantiateSysContainers() override;
  // The instance containers read their own document; the server container has none.
  void ObjectPutData(_tagODSOBJECT* object, KClientCtx* client) override;
  // New instances first, then the writers' refresh.
  void RefreshWriterBindings() override;
};

class KSqlInsCntImp : public KVssCntImp {
 public:
  KSqlInsCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KSqlInsCntImp() override;

  // The component's name: the database.
  KB::KString GetComponentObjectName(KComponentRef const& component) const override;
};

}  // namespace vam
