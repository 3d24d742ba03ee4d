// The writers' container (kvsscntimp.h).
#include "kvsscntimp.h"

#include "kvssobjimp.h"
#include "kvsstext.h"
#include "sup++/kcriticalsection.h"
#include "sup/thread.h"

namespace vam {

namespace {

constexpr char kScopeLock[] = "KCritSecScopeLock";

}  // namespace

KVssCntImp::KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
                       char const* traceName)
    : KVssCntImp(manager, parent, info, kBindNone, traceName) {}

KVssCntImp::KVssCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
                       uint32_t mode, char const* traceName)
    : KSysCntImp(manager, parent, info, traceName), m_bindingMode(mode) {}

KVssCntImp::~KVssCntImp() = default;

// The lists change only under the section, so it is held while they are walked; taking it
// again under the root's hold costs nothing.
bool KVssCntImp::IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const {
  const KB::KCritSecScopeLock hold(Lock(), kScopeLock);
  for (auto const& handle : Objects()) {
    KVssObjPtr object(*handle);
    if (object.IsVssObject() && SameGuid(object->GetInstanceId(), instanceId)) return true;
  }
  for (auto const& child : Containers()) {
    auto const* writers = dynamic_cast<KVssCntImp const*>(child.get());
    if (writers == nullptr) {
      SUP_IGNORE_STATUS(SvcEnterDebugger());
      continue;
    }
    if (writers->IsWriterBound(instanceId)) return true;
  }
  return false;
}

}  // namespace vam
