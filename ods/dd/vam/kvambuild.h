// Which shadow-copy interface this build of the manager is compiled against, set by the build for
// each deliverable and never chosen at run time: 60 the current interface (krwinv60, Windows 6.0
// on), 52 the same sources for Windows 5.2 exactly (krwinv52), 51 the older interface of Windows
// 5.1 (krwinv51).
#pragma once

#include <cstdint>

#ifndef KR_VAM_VSS
#define KR_VAM_VSS 60
#endif
#if KR_VAM_VSS != 60 && KR_VAM_VSS != 52 && KR_VAM_VSS != 51
#error "KR_VAM_VSS names no build of the shadow-copy manager"
#endif

namespace vam {

// Whether this build serves a system of this version (major * 256 + minor); on one machine at
// most one build does.
constexpr bool ServesVersion(uint32_t version) {
#if KR_VAM_VSS == 51
  return version == 0x501;
#elif KR_VAM_VSS == 52
  return version == 0x502;
#else
  return version >= 0x600;
#endif
}

}  // namespace vam
