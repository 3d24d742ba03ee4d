// Fuzzes the version 7 tape records: the block header, media header and encryption record
// decoders (an accepted record encodes back to the same fields) and the header and data
// reads over a stream of the input's bytes, which end in a status, never an overrun or a hang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_store.h"
#include "ltf7rec.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckCodecs(const std::vector<uint8_t>& bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  LTF7_HEADER header;
  if (Lf7GetHeader(bytes.data(), size, &header) == SVC_OK) {
    uint8_t again[LTF7_HEADER_BYTES];
    Require(Lf7PutHeader(header, sizeof again, again) == SVC_OK);
    Require(std::memcmp(again, bytes.data(), sizeof again) == 0);
  }
  LTF7_MEDIA_HEADER media;
  if (Lf7GetMediaHeader(bytes.data(), size, &media) == SVC_OK) {
    Require(std::memchr(media.name, 0, LTF7_NAME_BYTES) != nullptr);
    Require(std::memchr(media.password, 0, LTF7_PASSWORD_BYTES) != nullptr);
    uint8_t again[LTF7_MEDIA_HEADER_BYTES];
    Require(Lf7PutMediaHeader(media, sizeof again, again) == SVC_OK);
    LTF7_MEDIA_HEADER twice;
    Require(Lf7GetMediaHeader(again, sizeof again, &twice) == SVC_OK);
    Require(std::memcmp(again, bytes.data(), LTF7_HEADER_BYTES) == 0);
    Require(std::strcmp(twice.name, media.name) == 0);
    Require(std::strcmp(twice.password, media.password) == 0);
    Require(twice.valueB == media.valueB && twice.creationTime == media.creationTime);
  }
  LTF7_KEY_RECORD key;
  if (Lf7GetKeyRecord(bytes.data(), size, &key) == SVC_OK) {
    std::vector<uint8_t> again(LTF7_KEY_RECORD_BYTES, 0);
    Require(Lf7PutKeyRecord(key, LTF7_KEY_RECORD_BYTES, again.data()) == SVC_OK);
    Require(std::memcmp(again.data(), bytes.data(), LTF7_HEADER_BYTES) == 0);
    Require(std::memcmp(again.data() + 64, bytes.data() + 64, LTF7_KEY_BYTES + 4) == 0);
  }
  LTF_MEDIA_INFO info;
  uint32_t headerSize = size < LTF7_MEDIA_HEADER_BYTES ? size : LTF7_MEDIA_HEADER_BYTES;
  uint32_t status = Lf7DecodeMediaHeader(bytes.data(), headerSize, bytes.data() + headerSize,
                                         size - headerSize, &info);
  Require(status == SVC_OK || status == LTF_STATUS_NOT_RECOGNISED);
  if (status == SVC_OK) Require(info.formatId == LTF7_FORMAT_ID && info.segmentSize == 64);
}

void CheckReads(const std::vector<uint8_t>& bytes) {
  ByteStore store(bytes, LTF7_SEGMENT_BYTES);
  std::vector<uint8_t> area(4096);
  LTF_BUFFER buffer{};
  buffer.dataCapacity = static_cast<uint32_t>(area.size());
  buffer.data = area.data();
  uint32_t session = 0;
  // Every header read takes at least 64 bytes, so the walk ends.
  for (int records = 0; records < 1000; ++records) {
    uint32_t status = Lf7ReadHeader(store, &buffer, &session);
    if (status != SVC_OK) {
      Require(status == LTF_STATUS_BAD_HEADER || status == LTF_STATUS_END_OF_DATA);
      return;
    }
    uint32_t got = 0;
    status = Lf7ReadData(store, &buffer, buffer.cmpSize, &got);
    if (buffer.cmpSize > buffer.dataCapacity) Require(status == SVC_BAD_ARGUMENT);
    Require(got <= buffer.dataCapacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> bytes(data, data + size);
  CheckCodecs(bytes);
  CheckReads(bytes);
  return 0;
}
