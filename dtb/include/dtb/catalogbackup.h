// The catalog files' continuous mode, which the backup catalog agent begins before it copies
// the files of a running catalog and ends once the copy is done: meanwhile the changes go aside,
// so the copy reads files that stay whole.
#pragma once

#include <cstdint>

#include "sup/base.h"

// The file a running catalog service holds locked in its directory: it belongs to that
// service, so a backup of the directory leaves it out.
inline constexpr char DtbDirectoryLockName[] = "catalog.lock";

SUP_EXPORT uint32_t DtbClsBeginBackup(void);
SUP_EXPORT uint32_t DtbClsEndBackup(void);
