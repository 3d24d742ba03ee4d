// The virtual machines' container (khypervcntimp.h).
#include "khypervcntimp.h"

#include "dtb/records.h"

namespace vam {

// Builds on the shared writer container with component binding and changes only the catalog
// record: the base fills it first, then its kind is overwritten.
KHyperVCntImp::KHyperVCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindComponents, "KHyperVCntImp") {}

KHyperVCntImp::~KHyperVCntImp() = default;

void KHyperVCntImp::PopulateObject(_tagDTBOBJECT* record) {
  KVssCntImp::PopulateObject(record);
  record->kind = kRecordBundleType;
}

}  // namespace vam
