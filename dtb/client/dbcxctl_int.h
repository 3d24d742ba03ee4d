// Internal side of the client's control requests: CONTROL_OBJECT on a connection already held
// in the request frame, which the hive look-ups and the render frame share.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/variant.h"

// The 20 variants go out field by field and the reply's replace them; a pointer kind is
// refused with 36 before anything is sent.
[[nodiscard]] uint32_t PrvDtbControlObject(SVC_HANDLE connection, uint64_t serverView,
                                           const SVC_GUID& objectId, uint32_t code,
                                           SVC_VARIANT* variants);
