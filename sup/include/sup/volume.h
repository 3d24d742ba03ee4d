// Free space of the file system that holds a path.
#pragma once

#include "sup/base.h"

// Space available to unprivileged users, in whole MiB; 0 when it does not fit 32 bits.
// The status is that of the path resolution or of the file-system query.
SUP_STATUS SvcGetDiskFreeSpace(uint32_t pathMap, const char* path, uint32_t* megabytes);
