// Fuzzes the record file header reader: any bytes of any length must be refused or decoded
// without overrun, an accepted header must satisfy the reader's own promises, and encoding it
// again must give back exactly the bytes read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> bytes(data, data + size);
  RecordHeader header;
  const uint32_t length = size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(size);
  const uint32_t status = PrvDecodeRecordHeader(bytes.data(), length, &header);
  if (size < RECORD_HEADER_BYTES) {
    Require(status == SVC_SHORT_READ);
    return 0;
  }
  if (status != SVC_OK) {
    Require(status == SVC_DAMAGED);
    return 0;
  }
  Require(header.createdComplement == ~header.created);
  Require(std::memchr(header.banner, 0, RECORD_BANNER_BYTES) != nullptr);
  Require(header.recordSize >= RECORD_MIN_SIZE && header.recordSize <= RECORD_MAX_SIZE);
  Require(header.subFiles >= 1 && header.subFiles <= RECORD_MAX_SUBFILES);
  Require(header.active <= header.present);
  Require(header.freeHead == RECORD_NO_RECORD || header.freeHead < header.present);
  uint8_t again[RECORD_HEADER_BYTES];
  PrvEncodeRecordHeader(header, again);
  Require(std::memcmp(again, bytes.data(), RECORD_HEADER_BYTES) == 0);
  return 0;
}
