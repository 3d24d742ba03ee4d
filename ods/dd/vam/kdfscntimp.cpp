// The distributed file system replication container (kdfscntimp.h).
#include "kdfscntimp.h"

#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup/trace.h"

namespace vam {

namespace {

constexpr uint32_t kTraceVamDfs = 233;
constexpr char kHandledCaption[] = "SYSVOL Share";

template <typename... Parts>
void Trace(KDfsCntImp const& container, Parts const&... parts) {
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVamDfs)) == 0) return;
  KB::KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr) return;
  *logger << static_cast<KB::TRACE_MESSAGE>(kTraceVamDfs) << container.GetDerivedName() << " ";
  ((*logger << parts), ...);
  *logger << KB::KLogTypes::ENDL;
}

}  // namespace

KDfsCntImp::KDfsCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindComponents, "KDfsCntImp") {}

KDfsCntImp::~KDfsCntImp() = default;

uint32_t KDfsCntImp::GetBundleType() const {
  return kBundleType;
}

bool KDfsCntImp::IsComponentHandled(KComponentRef const& component) const {
  Trace(*this, "Checking for handling component ", component ? 1u : 0u);
  if (!component) return false;
  if (component->GetCaption() == KB::KString(kHandledCaption)) {
    Trace(*this, "Handling ", component->GetCaption());
    return true;
  }
  Trace(*this, "Not handling ", component->GetCaption());
  return false;
}

}  // namespace vam
