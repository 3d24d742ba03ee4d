// The digest that upgrade files are checked against.
#pragma once

#include <cstdint>

#include "sup/pathmap.h"

enum : uint32_t { PRV_SHA256_BYTES = 32 };

// The SHA-256 digest and the byte count of the whole file; the file's status.
[[nodiscard]] uint32_t PrvSha256File(PATH_MAP map, const char* path,
                                     uint8_t (&digest)[PRV_SHA256_BYTES], uint64_t* size);
