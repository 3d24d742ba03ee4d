// The lightweight directory's object: an application-mode directory instance with a service of
// its own. Its backup always takes its component, selectable or not, since the instance's
// writer offers it only for a restore; its restore adds no component for the writer.
#pragma once

#include "kvssobjimp.h"

namespace vam {

class KAcdLwObjImp : public KVssObjImp {
 public:
  KAcdLwObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
               KB::KWinUtil::KWinGuid const& writerId, char const* traceName = "KAcdLwObjImp");
  ~KAcdLwObjImp() override;

  // A backup takes the component and its volumes; a restore or a listing takes nothing.
  void AddComponent(KSysObjCtx* context, KComponentRef const& component) override;
};

}  // namespace vam
