// The Linux form of the concrete stream logger: everything it needs is the
// base's.
#include "sup++/klog.h"

namespace KB {

KLog::KLog(TRACE_MESSAGE traceClass, char const* label, char const* objectName)
    : KLogBase(traceClass, label, objectName) {}

KLog::~KLog() = default;

}  // namespace KB
