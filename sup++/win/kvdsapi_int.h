// The disk service client's reading of an extent array that QueryExtents handed out, apart from
// the service so that arbitrary arrays can be fed to it.
#pragma once

#include <functional>
#include <vector>

#include "sup++/win/kvolumeplex.h"
#include "sup++/win/kwinutil.h"
#include "winapi.h"

namespace KB {

// Appends one record per entry, in the array's order, each with the Windows disk number
// `indexOf` gives for its VDS disk id; an error of `indexOf` passes on with the records before
// it kept. Only `count` entries are read; a negative count, or entries without an array, is
// refused (false, nothing appended).
bool AppendVdsExtents(VDS_DISK_EXTENT const* extents, LONG count,
                      std::function<unsigned long(KWinUtil::KWinGuid const&)> const& indexOf,
                      std::vector<KVolumePlex::_tagEXTENT_INFO>& records);

}  // namespace KB
