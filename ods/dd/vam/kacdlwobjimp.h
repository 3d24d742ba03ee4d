// The lightweight directory's object: an application-mode directory instance with a service of
// its own. Its backup always takes its component, selectable or not, since the instance's
// writer offers it only for a restore; its restore adds no component for the writer. The
// restore is online: the instance's service is stopped while its files are written in place
// and committed, then started again.
#pragma once

#include "kvssobjimp.h"

namespace vam {

class KAcdLwObjImp : public KVssObjImp {
 public:
  KAcdLwObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
               KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KAcdLwObjImp");
  // Of its table entry, as the class factory makes it.
  KAcdLwObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
               KB::KString const& name);
  ~KAcdLwObjImp() override;

  // A backup takes the component and its volumes; a restore or a listing takes nothing.
  void AddComponent(KSysObjCtx* context, KComponentRef const& component) override;
  // Without a bound writer or in Windows PE the base's restore as asked, touching no service.
  // Otherwise the writer's service is stopped, the files restored in place with open mode 1,
  // the transaction committed and the service started; a failed stop restores nothing, and a
  // failed restore or commit leaves the service stopped.
  void RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) override;
};

}  // namespace vam
