// The object of one component of the Hyper-V writer, made by the Hyper-V container for each
// component it lists: a writer's object like any other, under a class name of its own.
#pragma once

#include "kvssobjimp.h"

namespace vam {

class KHyperVObjImp : public KVssObjImp {
 public:
  KHyperVObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                KB::KString const& name);
  ~KHyperVObjImp() override;
};

}  // namespace vam
