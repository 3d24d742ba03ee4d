// Fuzzes the version 6 tape reader: the media header decode, the attribute conversion of an
// old attribute block, and the translation of a stream of records; each ends in a status,
// never an overrun, a leak or a hang.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "byte_store.h"
#include "kernel_int.h"
#include "ltf6read.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckReads(Lf6Reader* reader, const std::vector<uint8_t>& bytes) {
  ByteStore store(bytes, LTF6_SEGMENT_BYTES);
  std::vector<uint8_t> area(4096);
  LTF_BUFFER buffer{};
  buffer.dataCapacity = static_cast<uint32_t>(area.size());
  buffer.data = area.data();
  // Every header read takes at least 32 bytes, so the walk ends.
  for (int records = 0; records < 1000; ++records) {
    uint32_t status = reader->ReadHeader(store, &buffer);
    if (status != SVC_OK) return;
    if (buffer.tag == 0 && store.Position() >= bytes.size()) return;
    uint32_t got = 0;
    status = reader->ReadData(store, &buffer, buffer.cmpSize, &got);
    Require(got <= buffer.dataCapacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = OsdInitMemoryManager() == SVC_OK && PrvInitMemoryManager() == SVC_OK;
  if (!started || size > 1 << 20) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  const auto length = static_cast<uint32_t>(size);

  LTF_MEDIA_INFO info;
  uint32_t status = Lf6DecodeMediaHeader(bytes.data(), length, &info);
  Require(status == SVC_OK || status == LTF_STATUS_NOT_RECOGNISED);

  Lf6Reader* reader = nullptr;
  Require(Lf6Reader::Create(&reader) == SVC_OK);
  bool dropped = false;
  status = reader->Convert(bytes.data(), length, &dropped);
  if (status == SVC_OK && !dropped) {
    uint32_t converted = 0;
    Require(SvcGetRawAttributeBufferLength(reader->converted(), &converted) == SVC_OK);
    Require(converted >= 36);  // the three opening tags
  }
  CheckReads(reader, bytes);
  Lf6Reader::Release(reader);
  return 0;
}
