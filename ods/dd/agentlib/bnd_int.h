// The bundle engine's own helpers, shared by its reader and writer.
#pragma once

#include <cstdint>

#include "bnd.h"

enum : uint32_t {
  BND_TRACE = 252,
  BND_TRACE_CRITICAL = 1952,
  BND_TRACE_DATA = 0x80000000u | BND_TRACE,
};

namespace bnd {

// Nanoseconds since 1970 to and from Windows file times (100 ns since 1601).
uint64_t ToFileTime(uint64_t unixNanoseconds);
uint64_t FromFileTime(uint64_t fileTime);

// Windows attributes of an entry of this system: directory 0x10, read-only 0x01.
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeDirectory = 0x10;

}  // namespace bnd

// Opens a fresh temporary file beside `path` for writing, never through a symbolic link;
// `temp` receives its name.
[[nodiscard]] uint32_t BndCreateRestoreFile(BND_CTX* ctx, const char* path, uint32_t tempSize,
                                            char* temp, SVC_HANDLE* file);
