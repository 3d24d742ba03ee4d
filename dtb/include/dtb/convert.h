// Import of a catalog of the older version-6 file layout into the current catalog.
#pragma once

#include "sup/base.h"

// Reads the old catalog files in the directory (the first of versions 6 to 9 whose objects
// file is there) and recreates their media, with paths, sessions and instances, through the
// view. 0, 16 when no old catalog is there, or the first failure met (the import stops there).
SUP_STATUS EntConvertDatabase(SVC_HANDLE view, const char* directory);
