// Fuzzes the decoding of a diagnostic item reply batch: any bytes of any length must be
// refused or decoded without overrun; an accepted batch must hold exactly its counted entries,
// each within its bounds, and encoding them again must give back the bytes read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t length = size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(size);
  PRV_DIAG_BATCH batch{};
  const uint32_t status = PrvDecodeDiagnosticBatch(bytes.data(), length, &batch);
  if (status != SVC_OK) {
    Require(status == SVC_DAMAGED);
    return 0;
  }
  Require(batch.entries == bytes.data() + DIAG_ITEM_REPLY_FIXED_BYTES);
  Require(batch.entryBytes == length - DIAG_ITEM_REPLY_FIXED_BYTES);
  std::vector<uint8_t> again(bytes.begin(), bytes.begin() + DIAG_ITEM_REPLY_FIXED_BYTES);
  uint32_t offset = 0;
  for (uint32_t index = 0; index < batch.count; ++index) {
    PRV_DIAG_ENTRY entry{};
    Require(PrvDecodeDiagnosticEntry(batch.entries, batch.entryBytes, &offset, &entry) == SVC_OK);
    Require(entry.kind == DIAG_ENTRY_SECTION || entry.kind == DIAG_ENTRY_ITEM);
    Require(std::strlen(entry.name) < DIAG_NAME_BYTES);
    Require(std::strlen(entry.value) < DIAG_VALUE_BYTES);
    uint8_t encoded[1 + DIAG_NAME_BYTES + DIAG_VALUE_BYTES];
    uint32_t written = 0;
    Require(PrvEncodeDiagnosticEntry(entry.kind, entry.name, entry.value, encoded, sizeof encoded,
                                     &written) == SVC_OK);
    again.insert(again.end(), encoded, encoded + written);
  }
  Require(offset == batch.entryBytes);
  Require(again == bytes);
  return 0;
}
