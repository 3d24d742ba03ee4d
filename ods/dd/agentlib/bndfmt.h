// The agent bundle's records: several files of one component packed into the data of one
// backup object. Every number is little-endian; texts are UTF-8, NUL-ended inside their field
// and zero-padded; bytes not named are zero. Records are put and read field by field.
//
// Record header (16 bytes), first in every record but the begin record:
//   0  u16 signature 0xF077     2  u16 type
//   4  u32 value (count/size)   8  u32 length, header included
//  12  u32 flags (bit 0: last record of a sequence)
// Begin record (8 bytes, no length):  0 u16 0xF077, 2 u16 0x0101, 4 u32 section count
// Section record (2096):  0 header (type chosen by the agent, value object count or
//   0xFFFFFFFF, flags bit 0 only when closing), 24 u32 status, 48 text[1024] first name,
//   1072 text[1024] second name
// File record (type 0x0402, 4432):  0 header, 24 u32 attributes, 28 u64 creation time,
//   36 u64 last-access time, 44 u64 last-write time, 60 u32 stub, 64 u32 part size,
//   80 text[4096] path
// Part record (type 0x0501, 40):  0 header (value = data bytes that follow, flags bit 0 on
//   the last part), 24 u32 status
// Hive record (type 0x0701, 1312):  0 header (value 1), 24 u64 root key, 32 text[256] key
//   name, 288 text[1024] hive path
// Stream header of a file's data (20 bytes, then nameSize bytes of name, then size bytes):
//   0 u32 stream id, 4 u32 attributes, 8 u64 size, 16 u32 nameSize
#pragma once

#include <cstddef>
#include <cstdint>

namespace bnd {

enum : uint16_t {
  kSignature = 0xF077,
  kTypeBegin = 0x0101,
  kTypeFile = 0x0402,
  kTypePart = 0x0501,
  kTypeHive = 0x0701,
};

enum : uint32_t {
  kHeaderBytes = 16,
  kBeginBytes = 8,
  kSectionBytes = 2096,
  kFileBytes = 4432,
  kPartBytes = 40,
  kHiveBytes = 1312,
  kStreamHeaderBytes = 20,
  kSectionNameBytes = 1024,
  kFilePathBytes = 4096,
  kHiveKeyBytes = 256,
  kHivePathBytes = 1024,
  kCountUnknown = 0xFFFFFFFFu,
  kFlagEnd = 0x1,
  kPartSize = 32768,
  kAttributeArchive = 0x20,
  // A longer record than this is damage, not a later version.
  kMaxRecordBytes = 0x100000,
  kMaxStreamNameBytes = 65534,
  // Bytes of a bundle that holds its begin record and one section record.
  kSectionsWrittenBytes = kBeginBytes + kSectionBytes,
};

// Stream ids of a file's data.
enum : uint32_t {
  kStreamData = 1,
  kStreamSparseBlock = 9,
};

// Statuses of the bundle codec and engine.
enum : uint32_t {
  kStatusBadArgument = 3022,
  kStatusEndOfObject = 3085,
  kStatusBadRecord = 3136,
};

struct Header {
  uint16_t signature = kSignature;
  uint16_t type = 0;
  uint32_t value = 0;
  uint32_t length = 0;
  uint32_t flags = 0;
};

struct SectionRecord {
  Header header;
  uint32_t status = 0;
  char name1[kSectionNameBytes] = {};
  char name2[kSectionNameBytes] = {};
};

struct FileRecord {
  Header header;
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t accessTime = 0;
  uint64_t writeTime = 0;
  uint32_t stub = 0;
  uint32_t partSize = 0;
  char path[kFilePathBytes] = {};
};

struct PartRecord {
  Header header;
  uint32_t status = 0;
};

struct HiveRecord {
  Header header;
  uint64_t root = 0;
  char keyName[kHiveKeyBytes] = {};
  char hivePath[kHivePathBytes] = {};
};

struct StreamHeader {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t nameSize = 0;
};

// Encoders write exactly the record's size into `out` (which must hold it): 3022 when a text
// does not fit its field with its NUL. Decoders take the bytes as received: 3136 when fewer
// than the record's size are given, for a wrong signature or type, or for a text not ended
// inside its field.
void EncodeHeader(const Header& header, uint8_t* out);
void DecodeHeader(const uint8_t* bytes, Header* header);

void EncodeBegin(uint32_t sections, uint8_t* out);
[[nodiscard]] uint32_t DecodeBegin(const uint8_t* bytes, size_t size, uint32_t* sections);

[[nodiscard]] uint32_t EncodeSection(const SectionRecord& record, uint8_t* out);
[[nodiscard]] uint32_t DecodeSection(const uint8_t* bytes, size_t size, SectionRecord* record);

[[nodiscard]] uint32_t EncodeFile(const FileRecord& record, uint8_t* out);
[[nodiscard]] uint32_t DecodeFile(const uint8_t* bytes, size_t size, FileRecord* record);

void EncodePart(const PartRecord& record, uint8_t* out);
[[nodiscard]] uint32_t DecodePart(const uint8_t* bytes, size_t size, PartRecord* record);

[[nodiscard]] uint32_t EncodeHive(const HiveRecord& record, uint8_t* out);
[[nodiscard]] uint32_t DecodeHive(const uint8_t* bytes, size_t size, HiveRecord* record);

// 3136 for fewer than 20 bytes or a name longer than 65,534 bytes.
void EncodeStreamHeader(const StreamHeader& header, uint8_t* out);
[[nodiscard]] uint32_t DecodeStreamHeader(const uint8_t* bytes, size_t size, StreamHeader* header);

// The header a writer of this system gives each record kind.
Header SectionHeader(uint16_t type, uint32_t count, uint32_t flags);
Header FileHeader();
Header PartHeader(uint32_t size, uint32_t flags);
Header HiveHeader();

}  // namespace bnd
