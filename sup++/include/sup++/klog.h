// The concrete stream logger: the global object's log and every driver's own.
#pragma once

#include "sup++/klogbase.h"

namespace KB {

class KB_EXPORT KLog : public KLogBase {
 public:
  KLog(TRACE_MESSAGE traceClass, char const* label, char const* objectName);
  ~KLog() override;
};

}  // namespace KB
