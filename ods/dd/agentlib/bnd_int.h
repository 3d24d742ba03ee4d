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

// Makes a file's target from its restore template (BndSetRestoreTarget) with the system's
// separators: the directory ends at the last of them, and an entry ".." between them is 3136.
[[nodiscard]] uint32_t ExpandRestoreTemplate(BND_CTX* ctx, uint32_t isDirectory, const char* templ,
                                             uint32_t size, char* target, const char* separators);

// The next part of a file's data read into `buffer` (*size bytes; 0 at the file's last part):
// a part the backup failed, one past `partSize` or one flagged last with data is 3136; each
// failure with its line.
[[nodiscard]] uint32_t NextDataPart(BND_CTX* ctx, uint32_t partSize, uint8_t* buffer,
                                    uint32_t* size, uint64_t* offset);

// A file record of a restore as read, with its line; a stub's line too (no data follows it).
struct RestoreRecord {
  char path[kFilePathBytes + 1];
  uint32_t partSize;
  uint32_t stub;
  uint32_t attributes;
  BND_FILE_TIMES times;
  bool directory;
};
[[nodiscard]] uint32_t ReadRestoreRecord(BND_CTX* ctx, RestoreRecord* record, uint64_t* offset);

}  // namespace bnd

// Opens a fresh temporary file beside `path` for writing, never through a symbolic link;
// `temp` receives its name.
[[nodiscard]] uint32_t BndCreateRestoreFile(BND_CTX* ctx, const char* path, uint32_t tempSize,
                                            char* temp, SVC_HANDLE* file);

// The set of files a restore puts in place together, opened unless one is open already (`own`
// tells the caller opened it): in the Linux build all of them at the set's end or none; in the
// Windows build each file at its own complete end.
[[nodiscard]] uint32_t BndBeginRestoreSet(BND_CTX* ctx, bool* own);
// Ends a set the caller opened: its files put in place when `status` is 0, else let go. The
// status, or the first failure of putting them in place.
[[nodiscard]] uint32_t BndEndRestoreSet(BND_CTX* ctx, bool own, uint32_t status);
// Runs `body` inside a restore set, its own unless one is open already.
template <typename Body>
uint32_t BndWithinRestoreSet(BND_CTX* ctx, Body&& body) {
  bool own = false;
  const uint32_t status = BndBeginRestoreSet(ctx, &own);
  if (status != 0) return status;
  return BndEndRestoreSet(ctx, own, body());
}
