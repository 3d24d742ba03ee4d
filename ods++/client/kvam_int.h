// Declarations the shadow-copy record sources share.
#pragma once

#include "sup++/kerror.h"

namespace ODS {

// A record or request that does not hold what its format says: status 36.
[[noreturn]] void RaiseMalformed(char const* function);

}  // namespace ODS
