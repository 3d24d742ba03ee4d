// An agent's long wait on its own event (utlwait.h).
#include "utlwait.h"

#include "sup/fault.h"
#include "sup/semaphore.h"
#include "sup/status.h"

uint32_t UtlWaitStep(SVC_HANDLE event) {
  if (PrvProbeAt(kUtlWaitStepPoint, event, UTL_WAIT_STEP_MS, 0) != 0) return SVC_TIMEOUT;
  return SvcWaitForEventTimeout(event, UTL_WAIT_STEP_MS);
}
