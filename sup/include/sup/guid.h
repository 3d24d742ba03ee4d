// GUIDs: made from the clock and a counter, compared, and tested for null.
#pragma once

#include "sup/base.h"

// The kind a made GUID carries in its first word when the caller names none.
enum : uint32_t { SVC_GUID_KIND_DEFAULT = 0x1001 };

// A new GUID: kind (0 for the default), time sum, millisecond sum, counter (0 takes the next).
SUP_STATUS SvcNewGuidEx(uint32_t kind, uint32_t counter, SVC_GUID* guid);
SUP_STATUS SvcNewGuid(SVC_GUID* guid);

// -1, 0 or 1: word 0, then word 3, then word 1, then word 2, each unsigned.
SUP_EXPORT int32_t SvcCompareGuid(const SVC_GUID* first, const SVC_GUID* second);

// 1 when all four words are 0, else 0.
SUP_EXPORT uint32_t SvcIsNullGuid(const SVC_GUID* guid);
