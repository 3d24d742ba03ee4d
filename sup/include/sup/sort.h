// In-place sorting of arrays of fixed-size elements with the caller's comparison.
#pragma once

#include "sup/base.h"

// Negative, 0 or positive when the first element is smaller than, equal to or greater than
// the second; `context` is the value given to SvcSort.
typedef int32_t (*SVC_SORT_COMPARE)(const void* first, const void* second, void* context);

// Ascending order of the comparison; not stable. Elements of any width are swapped whole.
// A count below 2 or a width of 0 changes nothing. Always 0.
SUP_STATUS SvcSort(void* base, uint32_t count, uint32_t width, SVC_SORT_COMPARE compare,
                   void* context);
