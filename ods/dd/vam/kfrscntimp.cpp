// The file replication container (kfrscntimp.h).
#include "kfrscntimp.h"

namespace vam {

KFrsCntImp::KFrsCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindComponents, "KFrsCntImp") {}

KFrsCntImp::~KFrsCntImp() = default;

uint32_t KFrsCntImp::GetBundleType() const {
  return kBundleType;
}

}  // namespace vam
