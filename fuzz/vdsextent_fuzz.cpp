// The disk service client's reading of an extent array: the first four bytes are the count the
// service gives (any value, negative included), the rest the array's entries. Only `count`
// entries are read (the harness hands no more than the bytes hold), each record keeps its entry's
// fields with the disk number its id names, and a number that cannot be found stops the reading
// with the records before it kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvdsapi_int.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The disk whose number cannot be found.
constexpr uint32_t kUnknownDisk = 0xFFFFFFFF;
struct NotFound {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t claimed = 0;
  std::memcpy(&claimed, data, 4);
  const size_t entries = (size - 4) / sizeof(VDS_DISK_EXTENT);
  std::vector<VDS_DISK_EXTENT> array(entries);
  if (entries > 0) std::memcpy(array.data(), data + 4, entries * sizeof(VDS_DISK_EXTENT));
  // A count beyond the entries would be the service's fault, not the reader's.
  const LONG count = claimed > static_cast<int64_t>(entries) ? static_cast<LONG>(entries) : claimed;
  const auto indexOf = [](KB::KWinUtil::KWinGuid const& id) -> unsigned long {
    const GUID guid = id;
    if (guid.Data1 == kUnknownDisk) throw NotFound{};
    return guid.Data2;
  };
  std::vector<KB::KVolumePlex::_tagEXTENT_INFO> records;
  bool stopped = false;
  bool read = false;
  try {
    read = KB::AppendVdsExtents(entries > 0 ? array.data() : nullptr, count, indexOf, records);
  } catch (NotFound const&) {
    stopped = true;
  }
  if (count < 0 || (count > 0 && entries == 0)) {
    Check(!read && !stopped && records.empty());
    return 0;
  }
  Check(stopped || (read && records.size() == static_cast<size_t>(count)));
  Check(records.size() <= static_cast<size_t>(count));
  for (size_t i = 0; i < records.size(); ++i) {
    Check(array[i].diskId.Data1 != kUnknownDisk);
    Check(records[i].diskIndex == array[i].diskId.Data2);
    Check(records[i].type == array[i].type);
    Check(records[i].offset == array[i].ullOffset && records[i].size == array[i].ullSize);
  }
  if (stopped) Check(array[records.size()].diskId.Data1 == kUnknownDisk);
  return 0;
}
