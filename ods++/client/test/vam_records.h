// Builders of shadow-copy records for the tests, field by field at their documented offsets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sup/bytes.h"

namespace vam_records {

using Bytes = std::vector<uint8_t>;

// Builds the byte records that tests feed to the shadow-copy code. FileHeaderV2 turns a
// FileHeaderFields, whose defaults describe one sound file, into a version-2 header, so a test
// sets just the fields it is about. PutUnits supplies the UTF-16 path bytes, and Piece makes a
// zero-filled piece record with its common fields set, leaving the part behind them to the test.
struct FileHeaderFields {
  uint64_t fileSize = 0x1234;
  uint32_t attributes = 0x20;
  uint64_t creation = 0x01D0000000000001ull;
  uint64_t access = 0x01D0000000000002ull;
  uint64_t write = 0x01D0000000000003ull;
  uint32_t reparse = 0;
  uint64_t inode = 31;
  std::string volume = "\\\\?\\Volume{1}\\";
  std::vector<std::u16string> paths = {u"C:\\Data\\a.txt*C:\\DATA\\A.TXT"};
};

// Writes each unit low byte first and adds no terminator; callers append their own end marks.
inline void PutUnits(Bytes& out, std::u16string const& text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

// A version-2 file header with its size field equal to its length.
inline Bytes FileHeaderV2(FileHeaderFields const& fields = {}) {
  Bytes record(136, 0);
  bytes::PutU32(record.data(), 0x41333333);
  bytes::PutU32(record.data() + 8, 5);
  bytes::PutU32(record.data() + 12, 9);
  bytes::PutU64(record.data() + 20, fields.fileSize);
  bytes::PutU32(record.data() + 28, fields.attributes);
  bytes::PutU64(record.data() + 32, fields.creation);
  bytes::PutU64(record.data() + 40, fields.access);
  bytes::PutU64(record.data() + 48, fields.write);
  bytes::PutU32(record.data() + 56, fields.reparse);
  bytes::PutU64(record.data() + 60, fields.inode);
  // Copies at most 63 bytes, so byte 131, the last of the 64-byte field, stays zero and ends the
  // text.
  for (size_t i = 0; i < fields.volume.size() && i < 63; ++i) record[68 + i] = fields.volume[i];
  bytes::PutU32(record.data() + 132, static_cast<uint32_t>(fields.paths.size()));
  for (std::u16string const& path : fields.paths) {
    PutUnits(record, path);
    // Two zero units end a path entry.
    record.insert(record.end(), 4, 0);
  }
  // Two line-feed units end the list. A record without paths is 140 bytes here and is then padded
  // to 152.
  PutUnits(record, u"\n\n");
  while (record.size() < 152) record.push_back(0);
  // Written last, because paths and padding have changed the length by now.
  bytes::PutU32(record.data() + 16, static_cast<uint32_t>(record.size()));
  return record;
}

// A piece record of `type` with `length` bytes, the common fields numbered.
inline Bytes Piece(uint32_t type, uint32_t length, uint32_t sequence = 1) {
  // Needs a length of at least 52: the last field written fills bytes 44 to 51.
  Bytes record(length, 0);
  bytes::PutU32(record.data(), 0x12345678);
  bytes::PutU32(record.data() + 4, type);
  bytes::PutU32(record.data() + 8, length);
  bytes::PutU32(record.data() + 12, 0x77);
  bytes::PutU32(record.data() + 16, 3);
  bytes::PutU32(record.data() + 20, 4);
  bytes::PutU32(record.data() + 24, sequence);
  bytes::PutU32(record.data() + 28, 1);
  bytes::PutU32(record.data() + 32, 4);
  bytes::PutU64(record.data() + 36, 0xABCDEF);
  bytes::PutU64(record.data() + 44, 0x1000);
  return record;
}

}  // namespace vam_records
