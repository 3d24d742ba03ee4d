// The Linux execute rule: the command runs as the base runs it.
#include "ins++/kinstallrule.h"

namespace KINS {

void KExecRule::Execute() {
  KExecRuleBase::Execute();
}

}  // namespace KINS
