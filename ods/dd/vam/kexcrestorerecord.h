// The restore target a user chose for an Exchange database, as the catalog keeps it: the
// object's property 0x1022E, a record of 644 bytes.
//
//   byte  size  field
//      0     4  kind, little-endian: 0 a named database (the backed-up one when the name is empty
//               or its caption), 1 a recovery database, 2 only the files, into folders
//      4   128  database name, UTF-8, its NUL inside the field
//    132   256  database folder, the same; empty: not given
//    388   256  log folder, the same; empty: not given
//
// The record comes from the catalog, where a client wrote it: a text without its NUL inside its
// field is refused, and a folder is taken only as an absolute path below a volume's root whose
// every entry is a plain name (no "." or "..", no name a Windows path would shorten), since the
// restore clears database and log files there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sup++/kstring.h"

namespace vam {

enum : uint32_t {
  kExcRestoreProperty = 0x1022E,
  kExcRestoreIntoDatabase = 0,
  kExcRestoreIntoRecovery = 1,
  kExcRestoreIntoFolders = 2,
};

constexpr size_t kExcRestoreRecordBytes = 644;
constexpr size_t kExcRestoreKindAt = 0;
constexpr size_t kExcRestoreNameAt = 4;
constexpr size_t kExcRestoreNameBytes = 128;
constexpr size_t kExcRestoreDatabaseFolderAt = 132;
constexpr size_t kExcRestoreLogFolderAt = 388;
constexpr size_t kExcRestoreFolderBytes = 256;
static_assert(kExcRestoreNameAt + kExcRestoreNameBytes == kExcRestoreDatabaseFolderAt);
static_assert(kExcRestoreLogFolderAt + kExcRestoreFolderBytes == kExcRestoreRecordBytes);

struct KExcRestoreRecord {
  uint32_t kind = kExcRestoreIntoDatabase;
  KB::KString databaseName;
  KB::KString databaseFolder;
  KB::KString logFolder;
};

// The record's fields; CRITICAL/36 for fewer than 644 bytes, a text without its NUL inside its
// field, or a folder that IsRestoreFolderPath refuses. The kind is not judged here.
KExcRestoreRecord DecodeExcRestoreRecord(std::span<uint8_t const> bytes);

// "X:\name\..." with at least one entry below the root and at most one closing separator, each
// entry a plain name: not empty, not ending in "." or a blank, free of control characters and of
// "/:*?\"<>|".
bool IsRestoreFolderPath(KB::KString const& path);

}  // namespace vam
