// Device positions as the shared library compares them, without a service.
#include <gtest/gtest.h>

#include <vector>

#include "dcs/device.h"

namespace {

struct PositionCase {
  DCS_POSITION a;
  DCS_POSITION b;
  int sign;
};

TEST(ShippedCalls, PositionsCompareByTheirKind) {
  const std::vector<PositionCase> cases = {
      // Block positions: the first word decides, then the low 24 bits of the second.
      {{10, 0x01000005}, {9, 0x01000009}, 1},
      {{10, 0x01000005}, {10, 0x01000009}, -1},
      {{10, 0x01000009}, {10, 0x01000009}, 0},
      // The top byte is the kind, never part of the offset.
      {{10, 0x010000FF}, {10, 0x01000100}, -1},
      // File-mark positions: the low 24 bits decide, then the first word.
      {{10, 0x00000005}, {9, 0x00000009}, -1},
      {{10, 0x00000009}, {9, 0x00000009}, 1},
      // Different kinds compare equal whatever the words.
      {{1, 0x01000001}, {99, 0x00000099}, 0},
  };
  for (const PositionCase& c : cases) {
    const int32_t order = EntDcsComparePosition(&c.a, &c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a.first << "/" << std::hex << c.a.second;
    const int32_t back = EntDcsComparePosition(&c.b, &c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

}  // namespace
