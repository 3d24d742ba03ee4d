// Fuzzes the removable disk's media control record: a record that decodes must encode back to
// bytes that decode to the same record, with its marks in order and inside the medium.
//
// Input: the record's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rmdmedia.h"
#include "sup/status.h"

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RMD_RECORD record{};
  if (RmdGetRecord(data, size, &record) != SVC_OK) return 0;
  Require(record.markCount <= RMD_MARK_CAPACITY);
  for (uint32_t i = 0; i < record.markCount; ++i) {
    Require(record.marks[i] <= record.blockCount);
    Require(i == 0 || record.marks[i - 1] <= record.marks[i]);
  }
  std::vector<uint8_t> encoded(RMD_RECORD_BYTES);
  RmdPutRecord(record, encoded.data());
  RMD_RECORD again{};
  Require(RmdGetRecord(encoded.data(), encoded.size(), &again) == SVC_OK);
  std::vector<uint8_t> twice(RMD_RECORD_BYTES);
  RmdPutRecord(again, twice.data());
  Require(twice == encoded);
  return 0;
}
