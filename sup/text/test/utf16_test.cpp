// UTF-16 strings: surrogate pairs are one character in every walk, count and copy.
#include "sup/utf16.h"

#include <gtest/gtest.h>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/memory.h"
#include "sup/sbcs.h"
#include "sup/status.h"
#include "unit_text.h"

namespace {

using unit_text::Convert;
using unit_text::Read;
using unit_text::Z;
using U16 = std::vector<uint16_t>;

constexpr uint16_t kHigh = 0xD83D;  // U+1F600 as a pair
constexpr uint16_t kLow = 0xDE00;

TEST(Utf16MeasureTest, PairIsOneCharacterOfTwoUnits) {
  const struct {
    const char* name;
    U16 text;
    uint32_t len;
    uint32_t size;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"pair and letter", {kHigh, kLow, 'A'}, 2, 3},
      {"lone low surrogate", {0xDC00, 'A'}, 2, 2},
      {"high surrogate before terminator", {'a', 0xD800}, 2, 2},
      {"two pairs", {kHigh, kLow, 0xD840, 0xDC00}, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    U16 s = Z(c.text);
    EXPECT_EQ(Utf16len(s.data()), c.len);
    EXPECT_EQ(Utf16size(s.data()), c.size);
    EXPECT_EQ(Utf16bytes(s.data()), 2 * c.size);
    EXPECT_EQ(Utf16bytesz(s.data()), 2 * c.size + 2);
  }
}

TEST(Utf16MeasureTest, StepsNeverPassTheTerminator) {
  U16 pair = Z<uint16_t>({kHigh, kLow});
  EXPECT_EQ(Utf16chrsize(pair.data()), 2u);
  EXPECT_EQ(Utf16next(pair.data()), pair.data() + 2);
  U16 lone = Z<uint16_t>({0xD800});
  EXPECT_EQ(Utf16chrsize(lone.data()), 1u);
  EXPECT_EQ(Utf16next(lone.data()), lone.data() + 1);
  EXPECT_EQ(Utf16chrlen(pair.data()), 1u);
  EXPECT_EQ(Utf16index(lone.data(), 5), lone.data() + 1);
}

TEST(Utf16DisplayTest, WidthFollowsTheDecodedCodePoint) {
  const struct {
    const char* name;
    U16 text;
    uint32_t columns;
  } cases[] = {
      {"ascii", {'a'}, 1},
      {"ideographic space", {0x3000}, 1},
      {"ideographic comma", {0x3001}, 2},
      {"CJK ideograph", {0x4E00}, 2},
      {"fullwidth exclamation", {0xFF01}, 1},
      {"pair for U+20000", {0xD840, 0xDC00}, 2},
      {"pair for U+1F600", {kHigh, kLow}, 1},
      {"lone high surrogate", {0xD840}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    U16 s = Z(c.text);
    EXPECT_EQ(Utf16chrdsp(s.data()), c.columns);
  }
  U16 mixed = Z<uint16_t>({0x4E00, 'a', 0xD840, 0xDC00});
  EXPECT_EQ(Utf16dsplen(mixed.data()), 5u);
}

TEST(Utf16CopyTest, BoundedCopyNeverSplitsAPair) {
  const struct {
    const char* name;
    U16 text;
    uint32_t n;
    U16 expected;
  } cases[] = {
      {"no room", {'a'}, 0, {}},
      {"terminator only", {'a'}, 1, {}},
      {"pair needs two units of text", {kHigh, kLow, 'a'}, 2, {}},
      {"pair fits", {kHigh, kLow, 'a'}, 3, {kHigh, kLow}},
      {"all fits", {kHigh, kLow, 'a'}, 4, {kHigh, kLow, 'a'}},
      {"letter before a pair", {'a', kHigh, kLow}, 3, {'a'}},
      {"lone high surrogate at the end", {'a', 0xD800}, 3, {'a', 0xD800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(Utf16ncpy, c.text, c.n), c.expected);
  }
}

TEST(Utf16CopyTest, CountedCopyTakesWholeCharacters) {
  U16 src = Z<uint16_t>({kHigh, kLow, 'b', 'c'});
  uint16_t dst[8] = {};
  EXPECT_EQ(Utf16scpy(dst, src.data(), 0), nullptr);
  EXPECT_EQ(Utf16scpy(dst, src.data(), 2), dst);
  EXPECT_EQ(Read(dst), (U16{kHigh, kLow}));
  EXPECT_EQ(Utf16scpy(dst, src.data(), 3), dst);
  EXPECT_EQ(Read(dst), (U16{kHigh, kLow, 'b'}));
  // A source shorter than n-1 characters ends the copy at its terminator.
  EXPECT_EQ(Utf16scpy(dst, src.data(), 8), dst);
  EXPECT_EQ(Read(dst), (U16{kHigh, kLow, 'b', 'c'}));
}

TEST(Utf16CopyTest, BoundedAppendCountsOnlyTheAppendedUnits) {
  uint16_t dst[16] = {'l', 'o', 'n', 'g', ' ', 't', 'e', 'x', 't'};
  U16 tail = Z<uint16_t>({'1', kHigh, kLow, '2'});
  EXPECT_EQ(Utf16ncat(dst, tail.data(), 3), dst);
  EXPECT_EQ(Read(dst), (U16{'l', 'o', 'n', 'g', ' ', 't', 'e', 'x', 't', '1'}));
  EXPECT_EQ(Utf16ncat(dst, tail.data(), 0), dst);
  EXPECT_EQ(Utf16size(dst), 10u);
}

TEST(Utf16CompareTest, PairCountsAsOneCharacter) {
  U16 a = Z<uint16_t>({kHigh, kLow, 'x'});
  U16 b = Z<uint16_t>({kHigh, kLow, 'y'});
  EXPECT_EQ(Utf16ncmp(a.data(), b.data(), 1), 0);
  EXPECT_EQ(Utf16ncmp(a.data(), b.data(), 2), -1);
  EXPECT_EQ(Utf16ncmp(b.data(), a.data(), 2), 1);
  EXPECT_EQ(Utf16ncmp(a.data(), b.data(), 0), 0);
  // Units above 0x7FFF compare as unsigned values.
  U16 high = Z<uint16_t>({0x8000});
  U16 letter = Z<uint16_t>({'A'});
  EXPECT_EQ(Utf16cmp(high.data(), letter.data()), 1);
  EXPECT_EQ(Utf16icmp(high.data(), letter.data()), 1);
}

TEST(Utf16SearchTest, FindsByLowUnitAndWholePairs) {
  U16 s = Z<uint16_t>({'x', kHigh, kLow, 'A'});
  EXPECT_EQ(Utf16chr(s.data(), 0x10041), s.data() + 3);
  EXPECT_EQ(Utf16chr(s.data(), kHigh), s.data() + 1);
  EXPECT_EQ(Utf16chr(s.data(), kLow), nullptr) << "the low half is inside a character";
  EXPECT_EQ(Utf16chr(s.data(), 0), s.data() + 4);

  U16 pairSet = Z<uint16_t>({kHigh, kLow});
  EXPECT_EQ(Utf16cspn(s.data(), pairSet.data()), 1);
  U16 otherPair = Z<uint16_t>({kHigh, 0xDE01});
  EXPECT_EQ(Utf16cspn(s.data(), otherPair.data()), -1);
}

TEST(Utf16EditTest, InsertAndDeleteMoveWholeCharacters) {
  uint16_t s[16] = {'c', 'd'};
  U16 front = Z<uint16_t>({kHigh, kLow, 'b'});
  EXPECT_EQ(Utf16ins(s, front.data()), s);
  EXPECT_EQ(Read(s), (U16{kHigh, kLow, 'b', 'c', 'd'}));
  EXPECT_EQ(Utf16del(s, 1), s);
  EXPECT_EQ(Read(s), (U16{'b', 'c', 'd'}));
  EXPECT_EQ(Utf16upr(s), s);
  EXPECT_EQ(Read(s), (U16{'B', 'C', 'D'}));
}

class Utf16DupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PrvInitMemoryManager(), SVC_OK); }
  void TearDown() override { PrvDeinitMemoryManager(); }
};

TEST_F(Utf16DupTest, CopyIsATaggedBlockOfBytesz) {
  U16 src = Z<uint16_t>({kHigh, kLow, 'a'});
  uint16_t* copy = Utf16dup(src.data());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Read(copy), (U16{kHigh, kLow, 'a'}));
  uint32_t size = 0;
  ASSERT_EQ(SvcGetMemorySize(copy, &size), SVC_OK);
  EXPECT_EQ(size, 8u);
  char tag[64] = {};
  ASSERT_EQ(SvcGetMemoryDescription(copy, sizeof tag, tag, nullptr), SVC_OK);
  EXPECT_STREQ(tag, "Sup: Dup String");

  PRV_MEMORY_STATISTICS before{};
  PrvGetMemoryStatistics(&before);
  // Any family's free releases the copy.
  EXPECT_EQ(Sbcsfree(copy), 0u);
  PRV_MEMORY_STATISTICS after{};
  PrvGetMemoryStatistics(&after);
  EXPECT_EQ(after.blocksInUse + 1, before.blocksInUse);
  EXPECT_EQ(Utf16free(nullptr), 0u);
}

uint32_t RefuseAllocate(uint64_t, uint32_t, void** pointer) {
  *pointer = nullptr;
  return SVC_NO_MEMORY;
}

TEST_F(Utf16DupTest, RefusedAllocationGivesNull) {
  U16 src = Z<uint16_t>({'a'});
  PrvSetOsAllocate(RefuseAllocate);
  EXPECT_EQ(Rel_Utf16dup(src.data()), nullptr);
  PrvSetOsAllocate(nullptr);
}

}  // namespace
