// Fuzzes the view filter decoder: any 3,378 bytes from a catalog reply give 0 or 22, never an
// overrun, and a decoded filter encodes to bytes that decode to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbcxfilter_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder reads a whole record; the reply length is checked before it is called.
  std::vector<uint8_t> record(DTB_FILTER_BYTES, 0);
  std::memcpy(record.data(), data, size < record.size() ? size : record.size());
  DTBFILTER filter{};
  uint32_t status = PrvDecodeFilter(record.data(), &filter);
  Require(status == SVC_OK || status == SVC_DAMAGED);
  if (status != SVC_OK) return 0;
  Require(filter.columns.count <= 63);
  std::vector<uint8_t> first(DTB_FILTER_BYTES);
  PrvEncodeFilter(filter, first.data());
  DTBFILTER again{};
  Require(PrvDecodeFilter(first.data(), &again) == SVC_OK);
  std::vector<uint8_t> second(DTB_FILTER_BYTES);
  PrvEncodeFilter(again, second.data());
  Require(first == second);
  return 0;
}
