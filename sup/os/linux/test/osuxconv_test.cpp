// Tests of the local single-byte conversions: which values pass, the "#" stand-in, and the
// capacity that counts the terminator.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sup/osd.h"

namespace {

// The capacity includes the terminator, so a row keeps at most capacity - 1 characters: capacity 2
// leaves 'A' and the 0, capacity 1 just the 0.
struct Case {
  std::vector<uint16_t> wide;  // without terminator
  uint32_t capacity;
  std::vector<uint8_t> narrow;  // expected, terminator included
};

// 127 and 128 pass unchanged, while 129 is the first value that turns into '#'.
const Case kCases[] = {
    {{'A', 0xE9, 'B'}, 10, {'A', '#', 'B', 0}},
    {{'A', 0xE9, 'B'}, 2, {'A', 0}},
    {{'A', 0xE9, 'B'}, 1, {0}},
    {{127, 128, 129, 0xFFFF}, 10, {127, 128, '#', '#', 0}},
    {{}, 5, {0}},
};

TEST(LocalTextConversion, Utf16ToBytes) {
  for (const Case& c : kCases) {
    std::vector<uint16_t> wide = c.wide;
    wide.push_back(0);
    // Sixteen bytes exceed the longest expected row of five, so the byte behind the terminator
    // exists and still holds 'x' unless the conversion ran on.
    std::vector<char> out(16, 'x');
    // Cut text still gives status 0; the caller is not told of the loss.
    EXPECT_EQ(OsdConvertUtf16ToMbcs(out.data(), wide.data(), c.capacity), 0u);
    EXPECT_EQ(std::memcmp(out.data(), c.narrow.data(), c.narrow.size()), 0);
    // Nothing beyond the terminator is touched.
    EXPECT_EQ(out[c.narrow.size()], 'x');
  }
}

TEST(LocalTextConversion, BytesToUtf16) {
  const struct {
    std::vector<uint8_t> narrow;  // without terminator
    uint32_t capacity;
    std::vector<uint16_t> wide;  // expected, terminator included
  } cases[] = {
      {{'A', 0xE9, 'B'}, 10, {'A', '#', 'B', 0}},
      {{'A', 0xE9, 'B'}, 2, {'A', 0}},
      {{127, 128, 129, 0xFF}, 10, {127, 128, '#', '#', 0}},
      {{}, 3, {0}},
  };
  for (const auto& c : cases) {
    // Where char is signed, 128 is stored as a negative value, yet it has to come out as 128 and
    // not sign-extended to 0xFF80.
    std::vector<char> narrow(c.narrow.begin(), c.narrow.end());
    narrow.push_back(0);
    std::vector<uint16_t> out(16, 0x7777);
    EXPECT_EQ(OsdConvertMbcsToUtf16(out.data(), narrow.data(), c.capacity), 0u);
    for (size_t i = 0; i < c.wide.size(); ++i) EXPECT_EQ(out[i], c.wide[i]) << i;
    EXPECT_EQ(out[c.wide.size()], 0x7777);
  }
}

// With capacity 0 there is no room even for the terminator, so the output may stay unterminated
// despite status 0.
TEST(LocalTextConversion, ZeroCapacityWritesNothing) {
  const uint16_t wide[] = {'A', 0};
  char narrow = 'x';
  EXPECT_EQ(OsdConvertUtf16ToMbcs(&narrow, wide, 0), 0u);
  EXPECT_EQ(narrow, 'x');
  uint16_t unit = 0x7777;
  EXPECT_EQ(OsdConvertMbcsToUtf16(&unit, "A", 0), 0u);
  EXPECT_EQ(unit, 0x7777);
}

}  // namespace
