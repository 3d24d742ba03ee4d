// The disk service's extent arrays as the volume model's extent records.
#include "kvdsapi_int.h"

namespace KB {

// Copies each disk service extent into a fresh record and turns its disk id into a number through
// the caller's callback, while a count of 0 succeeds even with a null array because the loop then
// reads nothing.
bool AppendVdsExtents(VDS_DISK_EXTENT const* extents, LONG count,
                      std::function<unsigned long(KWinUtil::KWinGuid const&)> const& indexOf,
                      std::vector<KVolumePlex::_tagEXTENT_INFO>& records) {
  if (count < 0 || (count > 0 && extents == nullptr)) return false;
  for (LONG i = 0; i < count; ++i) {
    VDS_DISK_EXTENT const& one = extents[i];
    KVolumePlex::_tagEXTENT_INFO record{};
    record.diskIndex = static_cast<uint32_t>(indexOf(KWinUtil::KWinGuid(one.diskId)));
    record.type = one.type;
    record.offset = one.ullOffset;
    record.size = one.ullSize;
    records.push_back(record);
  }
  return true;
}

}  // namespace KB
