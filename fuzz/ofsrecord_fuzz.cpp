// Arbitrary bytes as the file-system agent reads them at restore: as its entry record and as
// the object's attribute record with its metadata attributes. The entry record's decoder
// refuses them or takes every field, and an accepted record encodes back to the very bytes it
// came from, since each of its 64 bytes is a field. Accepted metadata puts back to attributes
// that decode to the same metadata.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel_int.h"
#include "ofsrec.h"
#include "sup/attribute.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckEntry(const uint8_t* data, size_t size) {
  ofs::EntryRecord record;
  if (ofs::DecodeEntry(data, size, &record) != 0) return;
  uint8_t again[ofs::kRecordBytes];
  ofs::EncodeEntry(record, again);
  Require(std::memcmp(again, data, sizeof again) == 0);
  ofs::EntryRecord twice;
  Require(ofs::DecodeEntry(again, sizeof again, &twice) == 0);
}

void CheckMetadata(const uint8_t* data, size_t size) {
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  if (SvcAllocateAttributeBuffer(&buffer) != SVC_OK) return;
  if (size != 0) {
    Require(SvcRawWriteToAttributeBuffer(&buffer, 0, static_cast<uint32_t>(size), data) == SVC_OK);
  }
  ofs::Metadata metadata;
  metadata.label = "untouched";
  if (ofs::GetMetadata(buffer, &metadata) == SVC_OK) {
    SVC_ATTRIBUTE_BUFFER* again = nullptr;
    Require(SvcAllocateAttributeBuffer(&again) == SVC_OK);
    Require(ofs::PutMetadata(metadata, &again) == SVC_OK);
    ofs::Metadata twice;
    Require(ofs::GetMetadata(again, &twice) == SVC_OK && twice == metadata);
    SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(again));
  } else {
    Require(metadata.label == "untouched" && metadata.attributes.empty());
  }
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = OsdInitMemoryManager() == SVC_OK && PrvInitMemoryManager() == SVC_OK;
  if (!started || size > (1u << 20)) return 0;
  CheckEntry(data, size);
  CheckMetadata(data, size);
  return 0;
}
