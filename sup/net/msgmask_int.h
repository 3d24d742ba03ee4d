// Server side of the support service's trace-mask request.
#pragma once

#include <cstdint>

#include "sup/base.h"

struct _tagSYSINS;

// Get answers the stored mask text; set needs a caller in the process or an authenticated
// connection (99 otherwise, nothing changes). A request shorter than its 1048 bytes or a text
// not ended inside its field is 36; another operation 3.
[[nodiscard]] uint32_t PrvRpl_SYS_GETSET_MSG_MASK(_tagSYSINS* instance, SVC_HANDLE connection,
                                                  uint32_t length, uint8_t* packet);
