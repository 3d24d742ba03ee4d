// The concrete driver base of ordinary class-based modules; errors record it as the driver that
// may translate their codes.
#pragma once

#include "sup++/kdriverbase.h"

namespace KB {

class KB_EXPORT KDriver : public KDriverBase {
 public:
  KDriver(TRACE_MESSAGE traceClass, KString const& logText, unsigned int reserved,
          unsigned int driverType, KString const& shortName, KString const& description,
          KString const& notice1, KString const& notice2, char const* traceName);
  ~KDriver() override;
};

}  // namespace KB
