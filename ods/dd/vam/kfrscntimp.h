// The file replication container: one object per component of the file replication writer.
#pragma once

#include "kvsscntimp.h"

namespace vam {

class KFrsCntImp : public KVssCntImp {
 public:
  enum : uint32_t { kBundleType = 3 };

  KFrsCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KFrsCntImp() override;

  uint32_t GetBundleType() const override;
};

}  // namespace vam
