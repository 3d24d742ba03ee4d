// The concrete driver base of ordinary class-based modules.
#include "sup++/kdriver.h"

namespace KB {

KDriver::KDriver(TRACE_MESSAGE traceClass, KString const& logText, unsigned int reserved,
                 unsigned int driverType, KString const& shortName, KString const& description,
                 KString const& notice1, KString const& notice2, char const* traceName)
    : KDriverBase(traceClass, logText, reserved, driverType, shortName, description, notice1,
                  notice2, traceName) {}

KDriver::~KDriver() = default;

}  // namespace KB
