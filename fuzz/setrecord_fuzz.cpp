// Fuzzes the reader of object set records, which clients write as property data: any 4000
// bytes give a status, never a pointer-typed value; what reads back writes bytes that read and
// write to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dbsxset_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(DTB_SET_BYTES, 0);
  for (size_t i = 0; i < size && i < bytes.size(); ++i) bytes[i] = data[i];
  _tagDTBPRP_SET set{};
  const uint32_t status = PrvGetSetRecord(bytes.data(), &set);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  if (status != SVC_OK) return 0;
  for (const SVC_VARIANT& value : set.values) Require(value.type < SVC_VT_PUINT32);
  std::vector<uint8_t> first(DTB_SET_BYTES);
  PrvPutSetRecord(set, first.data());
  _tagDTBPRP_SET again{};
  Require(PrvGetSetRecord(first.data(), &again) == SVC_OK);
  std::vector<uint8_t> second(DTB_SET_BYTES);
  PrvPutSetRecord(again, second.data());
  Require(first == second);
  return 0;
}
