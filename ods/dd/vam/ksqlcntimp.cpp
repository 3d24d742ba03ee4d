// The database server's containers (ksqlcntimp.h).
#include "ksqlcntimp.h"

#include <memory>

#include "kvsstext.h"
#include "kwriter.h"
#include "sup++/kcriticalsection.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kScopeLock[] = "KCritSecScopeLock";

}  // namespace

KSqlCntImp::KSqlCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindInstance, "KSqlCntImp") {}

KSqlCntImp::~KSqlCntImp() = default;

void KSqlCntImp::InstantiateSysContainers() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (ContainerEntry const& child : GetContainerInfo()->children) {
    for (auto const& writer : GetManager()->GetListingCtx().GetWriters()) {
      if (!SameGuid(writer->GetWriterId(), child.writerId)) continue;
      for (KComponentRef const& component : writer->GetComponents()) {
        // Logical paths are the writer's, "\" between their elements.
        const KB::KString instance = SplitFile(component->GetLogicalPath()).second;
        bool known = false;
        for (auto const& made : Containers()) known = known || made->GetName() == instance;
        if (known) continue;
        ContainerEntry entry = child;
        entry.name = instance;
        entry.componentPath = component->GetLogicalPath();
        AddSysContainer(GetManager()->Factory().InstantiateSysCnt(this, entry));
      }
    }
  }
}

void KSqlCntImp::ObjectPutData(_tagODSOBJECT*, KClientCtx*) {}

void KSqlCntImp::RefreshWriterBindings() {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  InstantiateSysContainers();
  KVssCntImp::RefreshWriterBindings();
}

KSqlInsCntImp::KSqlInsCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindComponentPath, "KSqlInsCntImp") {}

KSqlInsCntImp::~KSqlInsCntImp() = default;

KB::KString KSqlInsCntImp::GetComponentObjectName(KComponentRef const& component) const {
  return component->GetName();
}

}  // namespace vam
