// The 2,000 generated files of the bundle test agent's one object, each following from its
// index: its size (some empty, a few of more than one chunk), its bytes, its names (non-ASCII,
// a short name for most, two hard links for some) and its fixed fields. The agent writes them
// and checks a restore against them; the test counts with them. A header's line, "TYPE STREAM
// SEQUENCE SIZE DIGEST" with the digest over the whole record and its data, is how the agent
// and the test compare streams.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "ods++/kvamheader.h"

namespace bundle_files {

constexpr uint32_t kFiles = 2000;
constexpr uint32_t kStreams = 3;
// The most bytes one file-data header carries.
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kReadOnly = 0x1;
constexpr uint64_t kTimeBase = 130000000000000000ull;

inline uint64_t SizeOf(uint32_t file) {
  if (file % 10 == 3) return 0;
  if (file % 400 == 17) return 3 * kChunk + 1000 + file;
  return (uint64_t{file} * 7919) % 20000 + 1;
}

inline uint8_t ByteOf(uint32_t file, uint64_t at) {
  return static_cast<uint8_t>(file * 131 + at * 7 + (at >> 9));
}

inline std::u16string Units(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

inline std::u16string LongPath(uint32_t file) {
  return u"C:\\Generated\\Ordner-" + Units(std::to_string(file % 20)) + u"\\D\u00e4tei-" +
         Units(std::to_string(file)) +
         (file % 2 == 0 ? u"-\u30c7\u30fc\u30bf" : u"-\u03b4\u03bf\u03bc\u03ae") + u".bin";
}

inline uint32_t LinksOf(uint32_t file) {
  return file % 50 == 5 ? 2 : 0;
}

inline std::u16string LinkPath(uint32_t file, uint32_t link) {
  return u"C:\\Generated\\Verkn\u00fcpft\\" + Units(std::to_string(file)) + u"-" +
         Units(std::to_string(link)) + u".bin";
}

// The short name of each of the file's names; every fourth file has none.
inline std::u16string ShortPath(uint32_t file, uint32_t name) {
  if (file % 4 == 0) return u"";
  return u"C:\\GENERA~1\\D" + Units(std::to_string(file)) + u"~" + Units(std::to_string(name)) +
         u".BIN";
}

inline uint32_t AttributesOf(uint32_t file) {
  return kArchive | (file % 7 == 0 ? kReadOnly : 0);
}

inline uint64_t CreationTimeOf(uint32_t file) {
  return kTimeBase + uint64_t{file} * 10000000ull;
}

inline uint64_t TotalBytes() {
  uint64_t total = 0;
  for (uint32_t file = 0; file < kFiles; ++file) total += SizeOf(file);
  return total;
}

// File-data headers of a file: one per chunk begun, then the empty one that ends it.
inline uint32_t DataHeadersOf(uint32_t file) {
  return static_cast<uint32_t>((SizeOf(file) + kChunk - 1) / kChunk) + 1;
}

// Every header of the object: begin, a descriptor and the data headers per file, end.
inline uint32_t TotalHeaders() {
  uint32_t total = 2;
  for (uint32_t file = 0; file < kFiles; ++file) total += 1 + DataHeadersOf(file);
  return total;
}

inline uint64_t Digest(std::span<uint8_t const> bytes) {
  uint64_t digest = 0xCBF29CE484222325ull;
  for (uint8_t byte : bytes) digest = (digest ^ byte) * 0x100000001B3ull;
  return digest;
}

inline std::string Line(std::span<uint8_t const> record) {
  const ODS::VamBundleFields prefix = ODS::VamRecord::GetBundleHeader(record);
  char line[96];
  std::snprintf(line, sizeof line, "%08" PRIx32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %016" PRIx64,
                prefix.type, prefix.streamId, prefix.sequenceId, prefix.size, Digest(record));
  return line;
}

}  // namespace bundle_files
