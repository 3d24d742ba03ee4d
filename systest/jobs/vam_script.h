// What the shadow-copy stand-in (libkrlinzvam.so) serves for an object, shared with the test
// that checks what came through: the files of an object "vam-N", their version-2 file headers,
// the piece records each file is read as, and one line per piece record that a client can build
// again from the piece's accessors.
//
// The pieces of a file, in the order they are produced (sequence ids run on per object):
//   data-begin, data-data (the version-2 header), data-end   data type 3 (file), stream type 0
//   data-begin, data-hash, data-data, data-end              data type 1 (Win32), stream type 1
// A batch ends after a file's metadata data-end and after a data-hash: what follows depends on
// the skip flags the batch comes back with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sup/bytes.h"

namespace vam_script {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVamClass = 0x717;  // the shadow-copy manager object
constexpr char kModuleName[] = "zvam";
constexpr uint32_t kProducedSignature = 0x50494543;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kWin32DataStream = 1;

enum : uint32_t {
  kOffType = 4,
  kOffLength = 8,
  kOffFile = 12,
  kOffGroup = 16,
  kOffSubGroup = 20,
  kOffSequence = 24,
  kOffDataType = 28,
  kOffStreamType = 32,
  kOffOffset = 44,
  kOffSkip = 52,
  kOffValue = 56,  // name indicator, end hash, data size
  kOffText = 60,   // stream name, hash
  kOffData = 135,
  kHeaderBytes = 56,
  kHashField = kOffData - kOffText,
};

enum : uint32_t { kDataBegin = 0, kDataEnd = 1, kDataHash = 2, kDataData = 3 };
enum : uint32_t { kObjectData = 0, kWin32Data = 1, kFileData = 3 };

struct File {
  uint32_t id = 0;
  std::u16string path;  // the long path, as the header's first path-list entry holds it
  std::string content;
};

// FNV-1a over the bytes.
inline uint64_t Digest(const uint8_t* data, size_t size) {
  uint64_t digest = 0xCBF29CE484222325ull;
  for (size_t at = 0; at < size; ++at) digest = (digest ^ data[at]) * 0x100000001B3ull;
  return digest;
}

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// "vam-N" holds N files of different sizes; other names hold none.
inline std::vector<File> Files(const std::string& name) {
  std::vector<File> files;
  if (name.rfind("vam-", 0) != 0) return files;
  const unsigned long count = std::strtoul(name.c_str() + 4, nullptr, 10);
  for (uint32_t id = 1; id <= count && id <= 16; ++id) {
    File file;
    file.id = id;
    const std::string leaf = "file" + std::to_string(id) + ".txt";
    file.path = u"C:\\Data\\" + std::u16string(leaf.begin(), leaf.end());
    file.content.resize(1000 * id + 37);
    for (size_t at = 0; at < file.content.size(); ++at)
      file.content[at] = static_cast<char>('a' + (at * 7 + id) % 26);
    files.push_back(file);
  }
  return files;
}

inline void PutUnits(Bytes& out, const std::u16string& text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

// The file's version-2 header: its size, the path list "long*short", its size field its length.
inline Bytes FileHeaderV2(const File& file) {
  Bytes record(136, 0);
  bytes::PutU32(record.data(), 0x41333333);
  bytes::PutU64(record.data() + 20, file.content.size());
  bytes::PutU32(record.data() + 28, 0x20);
  bytes::PutU64(record.data() + 60, 1000 + file.id);
  const char volume[] = "\\\\?\\Volume{1}\\";
  for (size_t at = 0; at + 1 < sizeof volume; ++at) record[68 + at] = volume[at];
  bytes::PutU32(record.data() + 132, 1);
  PutUnits(record, file.path + u"*" + file.path);
  record.insert(record.end(), 4, 0);
  PutUnits(record, u"\n\n");
  while (record.size() < 152) record.push_back(0);
  bytes::PutU32(record.data() + 16, static_cast<uint32_t>(record.size()));
  return record;
}

struct Stamp {
  uint32_t file = 0;
  uint32_t sequence = 0;
  uint32_t dataType = 0;
  uint32_t streamType = 0;
};

inline Bytes Common(uint32_t type, size_t length, const Stamp& stamp, uint64_t offset) {
  Bytes record(length, 0);
  bytes::PutU32(record.data(), kProducedSignature);
  bytes::PutU32(record.data() + kOffType, type);
  bytes::PutU32(record.data() + kOffLength, static_cast<uint32_t>(length));
  bytes::PutU32(record.data() + kOffFile, stamp.file);
  bytes::PutU32(record.data() + kOffGroup, kGroup);
  bytes::PutU32(record.data() + kOffSubGroup, stamp.file);
  bytes::PutU32(record.data() + kOffSequence, stamp.sequence);
  bytes::PutU32(record.data() + kOffDataType, stamp.dataType);
  bytes::PutU32(record.data() + kOffStreamType, stamp.streamType);
  bytes::PutU64(record.data() + kOffOffset, offset);
  return record;
}

inline void PutText(Bytes& record, size_t at, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) record[at + i] = static_cast<uint8_t>(text[i]);
}

// The pieces of one stream: its begin, a data-hash when its data waits for a request, the
// data, its end; the sequence runs on from `sequence`.
inline std::vector<Bytes> StreamPieces(Stamp stamp, const std::string& data, bool hashed,
                                       uint32_t* sequence) {
  const std::string hash = Hex(Digest(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  std::vector<Bytes> pieces;
  stamp.sequence = (*sequence)++;
  pieces.push_back(Common(kDataBegin, kOffText, stamp, 0));
  if (hashed) {
    stamp.sequence = (*sequence)++;
    Bytes piece = Common(kDataHash, kOffText + hash.size() + 1, stamp, 0);
    bytes::PutU32(piece.data() + kOffValue, static_cast<uint32_t>(data.size()));
    PutText(piece, kOffText, hash);
    pieces.push_back(piece);
  }
  stamp.sequence = (*sequence)++;
  Bytes piece = Common(kDataData, kOffData + data.size(), stamp, 0);
  bytes::PutU32(piece.data() + kOffValue, static_cast<uint32_t>(data.size()));
  PutText(piece, kOffText, hash);
  PutText(piece, kOffData, data);
  pieces.push_back(piece);
  stamp.sequence = (*sequence)++;
  Bytes end = Common(kDataEnd, kOffValue + hash.size() + 1, stamp, data.size());
  PutText(end, kOffValue, hash);
  pieces.push_back(end);
  return pieces;
}

// The file's metadata stream, then its Win32 data stream.
inline std::vector<Bytes> FilePieces(const File& file, uint32_t* sequence) {
  const Bytes header = FileHeaderV2(file);
  std::vector<Bytes> pieces = StreamPieces(
      {file.id, 0, kFileData, 0}, std::string(header.begin(), header.end()), false, sequence);
  std::vector<Bytes> data =
      StreamPieces({file.id, 0, kWin32Data, kWin32DataStream}, file.content, true, sequence);
  pieces.insert(pieces.end(), data.begin(), data.end());
  return pieces;
}

// type/dataType/streamType/group/subgroup/sequence/offset and, by type: the stream name
// (data-begin), the hash (data-end), size and hash (data-hash), size, hash and the data's
// digest (data-data).
inline std::string PieceLine(const uint8_t* record) {
  const auto u32 = [&](size_t at) { return std::to_string(bytes::GetU32(record + at)); };
  const auto text = [&](size_t at) {
    return std::string(reinterpret_cast<const char*>(record + at));
  };
  const uint32_t type = bytes::GetU32(record + kOffType);
  std::string line = u32(kOffType) + "/" + u32(kOffDataType) + "/" + u32(kOffStreamType) + "/" +
                     u32(kOffGroup) + "/" + u32(kOffSubGroup) + "/" + u32(kOffSequence) + "/" +
                     std::to_string(bytes::GetU64(record + kOffOffset));
  switch (type) {
    case kDataBegin:
      return line + "/" + (bytes::GetU32(record + kOffValue) != 0 ? text(kOffText) : "");
    case kDataEnd:
      return line + "/" + text(kOffValue);
    case kDataHash:
      return line + "/" + u32(kOffValue) + "/" + text(kOffText);
    case kDataData:
      return line + "/" + u32(kOffValue) + "/" + text(kOffText) + "/" +
             Hex(Digest(record + kOffData, bytes::GetU32(record + kOffValue)));
    default:
      return line;
  }
}

}  // namespace vam_script
