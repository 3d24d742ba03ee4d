// The deletion of an entry that the file layer asks the OS layer to defer to the next start of
// the system, once nothing holds the entry. Both OS layers define it.
#pragma once

#include "sup/base.h"

// The Windows build records the deletion for the next start of Windows: 0, or the status of the
// failure. Linux defers nothing (105), and the file layer deletes the entry at once.
SUP_STATUS OsdDeferredDeleteEntry(const char* path);
