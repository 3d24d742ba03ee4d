// The rule every concrete rule derives from, the same in both builds.
#include "ins++/kinstallrule.h"

namespace KINS {

KInstallRule::KInstallRule(KInstallRuleManagerBase* manager, unsigned int number,
                           KB::KString const& text, char const* name)
    : KInstallRuleBase(manager, number, text, name) {}

KInstallRule::~KInstallRule() = default;

}  // namespace KINS
