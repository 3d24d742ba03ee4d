// The system-state container: one object per system-state writer instance, named after the
// writer's entry of the object table; a restore may not select the system state both here and
// under the system-state container of the older class.
#pragma once

#include "kvsscntimp.h"

namespace vam {

class KSysStateCntImp : public KVssCntImp {
 public:
  enum : uint32_t {
    kBundleType = 1,
    // The class of the older agents' system-state container, which holds the same state.
    kClassLegacySystemState = 1808,
    kStatusSelectedTwice = 5119,
  };

  KSysStateCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KSysStateCntImp() override;

  uint32_t GetBundleType() const override;
  // Nothing of it selected: nothing to do. Selected here and under the older class too: 5119
  // (VAM_EXC); no record at the older path counts as nothing selected there. Otherwise the
  // writers' container's selection.
  void RestoreSelection(_tagODSTSK* task) override;
  // The name of the table's entry for the writer's class.
  KB::KString GetWriterObjectName(KWriter const& writer) const override;
};

}  // namespace vam
