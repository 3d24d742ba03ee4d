// The agent bundle's record codec: one put and one get per field, over the record's bytes.
#include "bndfmt.h"

#include <cstring>

#include "sup/bytes.h"

namespace bnd {

static_assert(kSectionBytes == 48 + 2 * kSectionNameBytes);
static_assert(kFileBytes == 80 + kFilePathBytes + 256);
static_assert(kHiveBytes == 32 + kHiveKeyBytes + kHivePathBytes);

namespace {

// A text into its zero-filled field: 3022 when it does not fit with its NUL.
uint32_t PutText(uint8_t* at, uint32_t width, const char* text) {
  const size_t length = strnlen(text, width);
  if (length >= width) return kStatusBadArgument;
  std::memcpy(at, text, length);
  return 0;
}

// A field's text, which must end inside the field.
uint32_t GetText(const uint8_t* at, uint32_t width, char* text) {
  const void* end = std::memchr(at, 0, width);
  if (end == nullptr) return kStatusBadRecord;
  const size_t length = static_cast<const uint8_t*>(end) - at;
  std::memcpy(text, at, length);
  std::memset(text + length, 0, width - length);
  return 0;
}

// The header of a record of `bytes` bytes; 3136 for too few or a wrong signature or type
// (type 0: any).
uint32_t GetRecordHeader(const uint8_t* bytes, size_t size, size_t expected, uint16_t type,
                         Header* header) {
  if (size < expected) return kStatusBadRecord;
  DecodeHeader(bytes, header);
  if (header->signature != kSignature) return kStatusBadRecord;
  if (type != 0 && header->type != type) return kStatusBadRecord;
  return 0;
}

}  // namespace

void EncodeHeader(const Header& header, uint8_t* out) {
  bytes::PutU16(out, header.signature);
  bytes::PutU16(out + 2, header.type);
  bytes::PutU32(out + 4, header.value);
  bytes::PutU32(out + 8, header.length);
  bytes::PutU32(out + 12, header.flags);
}

void DecodeHeader(const uint8_t* bytes, Header* header) {
  header->signature = bytes::GetU16(bytes);
  header->type = bytes::GetU16(bytes + 2);
  header->value = bytes::GetU32(bytes + 4);
  header->length = bytes::GetU32(bytes + 8);
  header->flags = bytes::GetU32(bytes + 12);
}

void EncodeBegin(uint32_t sections, uint8_t* out) {
  bytes::PutU16(out, kSignature);
  bytes::PutU16(out + 2, kTypeBegin);
  bytes::PutU32(out + 4, sections);
}

uint32_t DecodeBegin(const uint8_t* bytes, size_t size, uint32_t* sections) {
  if (size < kBeginBytes) return kStatusBadRecord;
  if (bytes::GetU16(bytes) != kSignature || bytes::GetU16(bytes + 2) != kTypeBegin) {
    return kStatusBadRecord;
  }
  *sections = bytes::GetU32(bytes + 4);
  return 0;
}

uint32_t EncodeSection(const SectionRecord& record, uint8_t* out) {
  std::memset(out, 0, kSectionBytes);
  EncodeHeader(record.header, out);
  bytes::PutU32(out + 24, record.status);
  uint32_t status = PutText(out + 48, kSectionNameBytes, record.name1);
  if (status == 0) status = PutText(out + 1072, kSectionNameBytes, record.name2);
  return status;
}

uint32_t DecodeSection(const uint8_t* bytes, size_t size, SectionRecord* record) {
  uint32_t status = GetRecordHeader(bytes, size, kSectionBytes, 0, &record->header);
  if (status != 0) return status;
  record->status = bytes::GetU32(bytes + 24);
  status = GetText(bytes + 48, kSectionNameBytes, record->name1);
  if (status == 0) status = GetText(bytes + 1072, kSectionNameBytes, record->name2);
  return status;
}

uint32_t EncodeFile(const FileRecord& record, uint8_t* out) {
  std::memset(out, 0, kFileBytes);
  EncodeHeader(record.header, out);
  bytes::PutU32(out + 24, record.attributes);
  bytes::PutU64(out + 28, record.creationTime);
  bytes::PutU64(out + 36, record.accessTime);
  bytes::PutU64(out + 44, record.writeTime);
  bytes::PutU32(out + 60, record.stub);
  bytes::PutU32(out + 64, record.partSize);
  return PutText(out + 80, kFilePathBytes, record.path);
}

uint32_t DecodeFile(const uint8_t* bytes, size_t size, FileRecord* record) {
  uint32_t status = GetRecordHeader(bytes, size, kFileBytes, kTypeFile, &record->header);
  if (status != 0) return status;
  record->attributes = bytes::GetU32(bytes + 24);
  record->creationTime = bytes::GetU64(bytes + 28);
  record->accessTime = bytes::GetU64(bytes + 36);
  record->writeTime = bytes::GetU64(bytes + 44);
  record->stub = bytes::GetU32(bytes + 60);
  record->partSize = bytes::GetU32(bytes + 64);
  return GetText(bytes + 80, kFilePathBytes, record->path);
}

void EncodePart(const PartRecord& record, uint8_t* out) {
  std::memset(out, 0, kPartBytes);
  EncodeHeader(record.header, out);
  bytes::PutU32(out + 24, record.status);
}

uint32_t DecodePart(const uint8_t* bytes, size_t size, PartRecord* record) {
  uint32_t status = GetRecordHeader(bytes, size, kPartBytes, kTypePart, &record->header);
  if (status != 0) return status;
  record->status = bytes::GetU32(bytes + 24);
  return 0;
}

uint32_t EncodeHive(const HiveRecord& record, uint8_t* out) {
  std::memset(out, 0, kHiveBytes);
  EncodeHeader(record.header, out);
  bytes::PutU64(out + 24, record.root);
  uint32_t status = PutText(out + 32, kHiveKeyBytes, record.keyName);
  if (status == 0) status = PutText(out + 288, kHivePathBytes, record.hivePath);
  return status;
}

uint32_t DecodeHive(const uint8_t* bytes, size_t size, HiveRecord* record) {
  uint32_t status = GetRecordHeader(bytes, size, kHiveBytes, kTypeHive, &record->header);
  if (status != 0) return status;
  record->root = bytes::GetU64(bytes + 24);
  status = GetText(bytes + 32, kHiveKeyBytes, record->keyName);
  if (status == 0) status = GetText(bytes + 288, kHivePathBytes, record->hivePath);
  return status;
}

void EncodeStreamHeader(const StreamHeader& header, uint8_t* out) {
  bytes::PutU32(out, header.id);
  bytes::PutU32(out + 4, header.attributes);
  bytes::PutU64(out + 8, header.size);
  bytes::PutU32(out + 16, header.nameSize);
}

uint32_t DecodeStreamHeader(const uint8_t* bytes, size_t size, StreamHeader* header) {
  if (size < kStreamHeaderBytes) return kStatusBadRecord;
  header->id = bytes::GetU32(bytes);
  header->attributes = bytes::GetU32(bytes + 4);
  header->size = bytes::GetU64(bytes + 8);
  header->nameSize = bytes::GetU32(bytes + 16);
  if (header->nameSize > kMaxStreamNameBytes) return kStatusBadRecord;
  return 0;
}

Header SectionHeader(uint16_t type, uint32_t count, uint32_t flags) {
  return Header{kSignature, type, count, kSectionBytes, flags};
}

Header FileHeader() {
  return Header{kSignature, kTypeFile, 0, kFileBytes, 0};
}

Header PartHeader(uint32_t size, uint32_t flags) {
  return Header{kSignature, kTypePart, size, kPartBytes, flags};
}

Header HiveHeader() {
  return Header{kSignature, kTypeHive, 1, kHiveBytes, 0};
}

}  // namespace bnd
