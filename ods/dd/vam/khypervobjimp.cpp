// The Hyper-V component's object.
#include "khypervobjimp.h"

namespace vam {

// Hands everything to the writer object base, adding only the class name; all behaviour comes from
// KVssObjImp.
KHyperVObjImp::KHyperVObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                             KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KHyperVObjImp") {}

KHyperVObjImp::~KHyperVObjImp() = default;

}  // namespace vam
