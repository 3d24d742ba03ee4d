// The module's one driver in the build for the older shadow-copy interface (Windows 5.1): the
// module entries are those of every build.
#include "sup/fault.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "vam_int.h"

#if KR_VAM_VSS == 51

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kv51driver";
// The line the probe's refusal names, as the older build has always reported it.
constexpr unsigned kDetectLine = 40;

}  // namespace

KV51Driver::KV51Driver() : KVamDriver(kShortName, "KV51Driver") {
  if (const uint32_t failed = PrvFaultAt(kDriverConstructPoint, 0)) {
    Raise(kTraceCritical, failed, __LINE__, kSource, "KV51Driver::KV51Driver");
  }
}

KV51Driver::~KV51Driver() = default;

void KV51Driver::Detect() const {
  if (!ServesVersion(SvcGetOSVersion())) {
    Raise(kTraceVamExc, SVC_NOT_SUPPORTED, kDetectLine, kSource, "KV51Driver::Detect");
  }
}

}  // namespace vam

#endif
