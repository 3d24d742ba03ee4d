// The console administrator's view filter form and the range and attribute forms it opens.
#pragma once

#include <cstdint>

#include "chview.h"
#include "dtb/filter.h"

// A size bound as the size form shows it: a count of a unit (the unit's shift in bits).
struct CadSizeBound {
  uint32_t number;
  uint32_t shift;
};

// The largest unit that divides the bound exactly with a count below 2^32, so that the bound
// is written back as read; a bound no unit divides so is rounded down to GB, MB or KB.
CadSizeBound PrvSplitSizeBound(uint64_t bound);
uint64_t PrvJoinSizeBound(CadSizeBound bound);

// Each form edits its range or mask in place when accepted (0); 66 when left with Escape.
uint32_t PrvEditDateRange(DTB_RANGE* range);
uint32_t PrvEditInstanceRange(DTB_RANGE* range);
uint32_t PrvEditSizeRange(DTB_SIZE_RANGE* range);
uint32_t PrvEditAttributes(uint32_t* mask);

// F7 in a tree: the filter of the tree's view, written back when the form is accepted. A
// failure is shown; the result is always 0.
uint32_t PrvChangeFilter(ViewCtl* record);
