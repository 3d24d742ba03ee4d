// Arbitrary bytes as the file-system agent's entry record at restore: the decoder refuses them
// or takes every field, and an accepted record encodes back to the very bytes it came from,
// since each of its 64 bytes is a field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ofsrec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ofs::EntryRecord record;
  if (ofs::DecodeEntry(data, size, &record) != 0) return 0;
  uint8_t again[ofs::kRecordBytes];
  ofs::EncodeEntry(record, again);
  if (std::memcmp(again, data, sizeof again) != 0) std::abort();
  ofs::EntryRecord twice;
  if (ofs::DecodeEntry(again, sizeof again, &twice) != 0) std::abort();
  return 0;
}
