// The directory agent's start of a restore task (acd_int.h): outside the directory's restore
// mode a task that selects the directory asks the operator, on the kernel's clock, whether to
// go on.
#include "acd_int.h"
#include "sstalert.h"
#include "sup/status.h"

namespace acd {

namespace {

const SST_ALERT kAlert = {kClass, kTrace, "Acd", "Active Directory",
                          "Not in Directory Services Restore Mode"};

}  // namespace

void SetAlertCalls(const AlertCalls* calls) {
  SstSetAlertCalls(calls);
}

uint32_t BeginRestore(_tagODSTSK* task) {
  if (CheckRestoreMode() == SVC_OK) return SVC_OK;
  return SstAskToRestore(task, kAlert);
}

}  // namespace acd
