// Stops whatever a test left of the kernel: every manager, however often it was counted, then
// a stop call that names no bit. The kernel keeps the flags of its latest start or stop call,
// and the stop-all word would leave its mode bits set for the next test in the process (its
// DR-mode bit, for one, keeps the socket manager from loading network support).
#pragma once

#include "global_int.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace kernel_stop {

inline void StopKernelFully() {
  for (int pass = 0; pass < 8 && SvcGetGlobalDataEx()->managerCount[0] != 0; ++pass) {
    SUP_IGNORE_STATUS(SvcDeinitialize(~0u));
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(0));
}

}  // namespace kernel_stop
