// The lightweight directory's container: one object per directory instance, named after the
// instance its writer's name gives between parentheses.
#pragma once

#include "kvsscntimp.h"

namespace vam {

class KAcdLwCntImp : public KVssCntImp {
 public:
  enum : uint32_t { kBundleType = 5 };

  KAcdLwCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KAcdLwCntImp() override;

  uint32_t GetBundleType() const override;
  // "directory (inst1) Writer" gives "inst1"; a name without both parentheses is kept whole.
  KB::KString GetWriterObjectName(KWriter const& writer) const override;
};

// The instance named between the first "(" and the first ")" after it.
KB::KString InstanceNameOfWriter(KB::KString const& writerName);

}  // namespace vam
