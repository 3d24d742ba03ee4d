// The process's two recovery marks, the kernel's disaster-recovery mode and Windows PE, and which
// of them this build's one recovery test reads: the older build the first, the newer builds the
// second. For the tests that run in every build's program.
#pragma once

#include <cstdint>

#include "global_int.h"
#include "kglobal.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/identity.h"

namespace vam_test {

struct RecoveryMarks {
  bool drMode = false;
  bool winpe = false;
};

// Whether this build takes its recovery branches under the marks.
inline bool InRecovery(RecoveryMarks const& marks) {
#if KR_VAM_VSS == 51
  return marks.drMode;
#else
  return marks.winpe;
#endif
}

// Windows PE, once set, stays for the kernel's life; the test's teardown clears the mode.
inline void SetRecoveryMarks(RecoveryMarks const& marks) {
  if (marks.drMode) SvcGetGlobalDataEx()->startFlags.fetch_or(SVC_START_DR_MODE);
  if (marks.winpe) SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
}

inline void ClearDrMode() {
  SvcGetGlobalDataEx()->startFlags.fetch_and(~uint32_t{SVC_START_DR_MODE});
}

// The marks this build's recovery test reads.
#if KR_VAM_VSS == 51
constexpr RecoveryMarks kRecovery{true, false};
#else
constexpr RecoveryMarks kRecovery{false, true};
#endif

}  // namespace vam_test
