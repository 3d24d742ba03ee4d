// The rule every concrete rule of the Linux build derives from.
#include "ins++/kinstallrule.h"

namespace KINS {

KInstallRule::KInstallRule(KInstallRuleManagerBase* manager, unsigned int number,
                           KB::KString const& text, char const* name)
    : KInstallRuleBase(manager, number, text, name) {}

KInstallRule::~KInstallRule() = default;

}  // namespace KINS
