// Media positions: two words whose kind is the top byte of the second. Block positions (kind
// 1) order by the first word and then the low 24 bits of the second; file-mark positions
// (kind 0) the other way round. Positions of different or unknown kinds do not order.
#include "dcs/device.h"

namespace {

constexpr uint32_t kKindShift = 24;
constexpr uint32_t kLowMask = 0x00FFFFFF;
constexpr uint32_t kMarkKind = 0;
constexpr uint32_t kBlockKind = 1;

int32_t Order(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

SUP_EXPORT int32_t EntDcsComparePosition(const DCS_POSITION* a, const DCS_POSITION* b) {
  const uint32_t kind = a->second >> kKindShift;
  if (kind != b->second >> kKindShift || (kind != kMarkKind && kind != kBlockKind)) return 0;
  const int32_t byFirst = Order(a->first, b->first);
  const int32_t byLow = Order(a->second & kLowMask, b->second & kLowMask);
  if (kind == kBlockKind) return byFirst != 0 ? byFirst : byLow;
  return byLow != 0 ? byLow : byFirst;
}
