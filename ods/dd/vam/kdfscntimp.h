// The distributed file system replication container: of its writer's components only the
// SYSVOL share's replicated folder gets an object.
#pragma once

#include "kvsscntimp.h"

namespace vam {

class KDfsCntImp : public KVssCntImp {
 public:
  enum : uint32_t { kBundleType = 4 };

  KDfsCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KDfsCntImp() override;

  uint32_t GetBundleType() const override;
  // Only the component captioned exactly "SYSVOL Share".
  bool IsComponentHandled(KComponentRef const& component) const override;
};

}  // namespace vam
