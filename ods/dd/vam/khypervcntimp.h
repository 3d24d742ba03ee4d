// The virtual machines' container: one object per component of the virtual machine writer.
// Its catalog record carries bundle type 2, while its configuration page is a plain
// container's.
#pragma once

#include "kvsscntimp.h"

namespace vam {

class KHyperVCntImp : public KVssCntImp {
 public:
  enum : uint32_t { kRecordBundleType = 2 };

  KHyperVCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info);
  ~KHyperVCntImp() override;

  void PopulateObject(_tagDTBOBJECT* record) override;
};

}  // namespace vam
