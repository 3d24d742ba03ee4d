// Tests of the UTF-8 string family: measures, bounded copies, comparisons, searches, case,
// editing in place and heap copies.
#include "sup/utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

// Characters used throughout: e-acute (2 bytes), U+4E00 (3 bytes, wide), U+3000 and U+3001
// (3 bytes, narrow and wide), U+20000 (4 bytes, wide), a combining acute accent (2 bytes).
#define E_ACUTE "\xC3\xA9"
#define CJK_ONE "\xE4\xB8\x80"
#define IDEO_SPACE "\xE3\x80\x80"
#define IDEO_COMMA "\xE3\x80\x81"
#define EXT_B "\xF0\xA0\x80\x80"
#define COMBINING "\xCC\x81"

struct MeasureCase {
  const char* text;
  uint32_t len;
  uint32_t size;
  uint32_t dsplen;
};

TEST(Utf8Measure, LengthsSizesAndWidths) {
  const MeasureCase cases[] = {
      {"", 0, 0, 0},
      {"a", 1, 1, 1},
      {E_ACUTE, 1, 2, 1},
      {"\x80"
       "a",
       2, 2, 2},
      {CJK_ONE "a", 2, 4, 3},
      {IDEO_SPACE, 1, 3, 1},
      {IDEO_COMMA, 1, 3, 2},
      {EXT_B, 1, 4, 2},
      {"e" COMBINING, 2, 3, 2},
      {"\x01\x7F", 2, 2, 2},
      {"\xFE\xFF", 2, 2, 2},
      {"\xFE\x80\x80\x80\x80\x80\x80", 7, 7, 7},
      // A lead byte whose announced bytes run into the terminator ends there.
      {"a\xE4", 2, 2, 2},
      {"\xFC\x80", 1, 2, 1},
  };
  for (const MeasureCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Utf8len(c.text), c.len);
    EXPECT_EQ(Utf8size(c.text), c.size);
    EXPECT_EQ(Utf8bytes(c.text), c.size);
    EXPECT_EQ(Utf8bytesz(c.text), c.size + 1);
    EXPECT_EQ(Utf8dsplen(c.text), c.dsplen);
  }
}

TEST(Utf8Measure, CharacterSizeFollowsTheLeadByte) {
  const struct {
    uint8_t lead;
    uint32_t size;
  } cases[] = {{0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2},
               {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5},
               {0xFB, 5}, {0xFC, 6}, {0xFD, 6}, {0xFE, 1}, {0xFF, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lead);
    char text[8] = {static_cast<char>(c.lead), '\x80', '\x80', '\x80', '\x80', '\x80', 'z', 0};
    EXPECT_EQ(Utf8chrsize(text), c.size);
    EXPECT_EQ(Utf8chrlen(text), 1u);
    EXPECT_EQ(Utf8next(text), text + c.size);
  }
}

TEST(Utf8Measure, WalkingNeverPassesTheTerminator) {
  const char text[] = "\xF0\x80";
  EXPECT_EQ(Utf8chrsize(text), 2u);
  EXPECT_EQ(Utf8next(text), text + 2);
  EXPECT_EQ(Utf8index(text, 5), text + 2);
  const char empty[] = "";
  EXPECT_EQ(Utf8next(empty), empty + 1);
}

TEST(Utf8Measure, DisplayColumnsOfOneCharacter) {
  const struct {
    const char* text;
    uint32_t columns;
  } cases[] = {
      {"a", 1},       {"\x01", 1},         {IDEO_SPACE, 1},     {IDEO_COMMA, 2},
      {CJK_ONE, 2},   {"\xEF\xBC\x81", 1}, {EXT_B, 2},          {"\xF0\xBF\xBF\xBE", 1},
      {COMBINING, 1}, {E_ACUTE, 1},        {"\xEA\xB0\x80", 2}, {"\xFE\xA0\x80\x80", 1},
      {"\x80", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Utf8chrdsp(c.text), c.columns);
  }
}

// A bounded copy into a buffer pre-filled with 'X': the bytes past n stay untouched.
struct BoundedCase {
  const char* src;
  uint32_t n;
  const char* expected;  // null: destination untouched
};

constexpr size_t kGuarded = 24;

void ExpectUntouchedFrom(const char* buffer, size_t from) {
  for (size_t i = from; i < kGuarded; ++i) ASSERT_EQ(buffer[i], 'X') << "byte " << i;
}

TEST(Utf8Copy, BoundedCopyKeepsWholeCharactersAndTerminates) {
  const BoundedCase cases[] = {
      {"abc", 0, nullptr},
      {"abc", 1, ""},
      {"abc", 3, "ab"},
      {"abc", 4, "abc"},
      {"abc", 20, "abc"},
      {"a" E_ACUTE, 2, "a"},
      {"a" E_ACUTE, 3, "a"},
      {"a" E_ACUTE, 4, "a" E_ACUTE},
      {CJK_ONE CJK_ONE, 6, CJK_ONE},
      {EXT_B "z", 5, EXT_B},
      {"a\xE4", 10, "a\xE4"},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.src)) + " n=" + std::to_string(c.n));
    char dst[kGuarded];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(Utf8ncpy(dst, c.src, c.n), dst);
    if (c.expected == nullptr) {
      ExpectUntouchedFrom(dst, 0);
      continue;
    }
    EXPECT_STREQ(dst, c.expected);
    ExpectUntouchedFrom(dst, c.n);
  }
}

TEST(Utf8Copy, BoundedAppendCountsOnlyTheAppendedText) {
  const BoundedCase cases[] = {
      {"abcdef", 0, "hello"},
      {"abcdef", 1, "hello"},
      {"abcdef", 4, "helloabc"},
      {"ab", 4, "helloab"},
      {E_ACUTE E_ACUTE, 4, "hello" E_ACUTE},
      {E_ACUTE E_ACUTE, 5, "hello" E_ACUTE E_ACUTE},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.src)) + " n=" + std::to_string(c.n));
    char dst[kGuarded];
    std::memset(dst, 'X', sizeof dst);
    std::memcpy(dst, "hello", 6);
    EXPECT_EQ(Utf8ncat(dst, c.src, c.n), dst);
    EXPECT_STREQ(dst, c.expected);
    ExpectUntouchedFrom(dst, c.n == 0 ? 6 : 5 + c.n);
  }
}

TEST(Utf8Copy, CharacterCountedCopy) {
  const BoundedCase cases[] = {
      {"abc", 1, ""},
      {"abc", 3, "ab"},
      {E_ACUTE CJK_ONE "z", 3, E_ACUTE CJK_ONE},
      {EXT_B "z", 2, EXT_B},
      // The source terminator ends the copy.
      {"ab", 10, "ab"},
      {"", 5, ""},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.src)) + " n=" + std::to_string(c.n));
    char dst[kGuarded];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(Utf8scpy(dst, c.src, c.n), dst);
    EXPECT_STREQ(dst, c.expected);
    ExpectUntouchedFrom(dst, std::strlen(c.expected) + 1);
  }
  char dst[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(Utf8scpy(dst, "abc", 0), nullptr);
  EXPECT_EQ(dst[0], 'X');
}

TEST(Utf8Copy, CopyAndAppendWholeStrings) {
  char dst[kGuarded];
  EXPECT_EQ(Utf8cpy(dst, "a" E_ACUTE), dst);
  EXPECT_STREQ(dst, "a" E_ACUTE);
  EXPECT_EQ(Utf8cat(dst, CJK_ONE "b"), dst);
  EXPECT_STREQ(dst, "a" E_ACUTE CJK_ONE "b");
  EXPECT_EQ(Utf8cat(dst, ""), dst);
  EXPECT_STREQ(dst, "a" E_ACUTE CJK_ONE "b");
}

struct CompareCase {
  const char* a;
  const char* b;
  int32_t exact;
  int32_t folded;
};

TEST(Utf8Compare, ExactAndFoldingComparisons) {
  const CompareCase cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "ABC", 1, 0},
      {"ab", "abc", -1, -1},
      {"abc", "ab", 1, 1},
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {"a", "", 1, 1},
      {"a", E_ACUTE, -1, -1},         // bytes compare unsigned
      {"[", "A", 1, -1},              // folding lowers 'A' to 0x61, above '['
      {"\xC3\x89", E_ACUTE, -1, -1},  // only ASCII letters fold
      {"Zebra", "apple", -1, 1},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                 testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(Utf8cmp(c.a, c.b), c.exact);
    EXPECT_EQ(Utf8icmp(c.a, c.b), c.folded);
  }
}

struct LimitedCompareCase {
  const char* a;
  const char* b;
  uint32_t n;
  int32_t result;
};

TEST(Utf8Compare, CharacterLimitedComparison) {
  const LimitedCompareCase cases[] = {
      {E_ACUTE "\xC3\xA8X", E_ACUTE "\xC3\xA8Y", 2, 0},
      {E_ACUTE "\xC3\xA8X", E_ACUTE "\xC3\xA8Y", 3, -1},
      {"abc", "xyz", 0, 0},
      {"ab", "abc", 5, -1},
      {"abc", "ab", 5, 1},
      {"ab", "ab", 5, 0},
      {"abc", "ABC", 3, 1},
      {CJK_ONE "a", CJK_ONE "b", 1, 0},
      {E_ACUTE, "\xC3\xA8", 1, 1},
  };
  for (const LimitedCompareCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                 testing::PrintToString(std::string(c.b)) + " n=" + std::to_string(c.n));
    EXPECT_EQ(Utf8ncmp(c.a, c.b, c.n), c.result);
  }
}

TEST(Utf8Compare, ByteLimitedFoldingComparison) {
  const LimitedCompareCase cases[] = {
      {"abc", "xyz", 0, 0},
      {"ABCx", "abcy", 3, 0},
      {"ABCx", "abcy", 4, -1},
      {"ab", "abc", 2, 0},
      {"ab", "abc", 3, -1},
      {"abc", "ab", 3, 1},
      {E_ACUTE "a", E_ACUTE "b", 2, 0},
      {E_ACUTE "a", E_ACUTE "B", 3, -1},
  };
  for (const LimitedCompareCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                 testing::PrintToString(std::string(c.b)) + " n=" + std::to_string(c.n));
    EXPECT_EQ(Utf8incmp(c.a, c.b, c.n), c.result);
  }
}

struct SearchCase {
  const char* s;
  const char* needle;
  int32_t exact;   // offset, or -1 for null
  int32_t folded;  // offset, or -1 for null
};

int32_t OffsetOf(const char* s, const char* found) {
  return found == nullptr ? -1 : static_cast<int32_t>(found - s);
}

TEST(Utf8Search, SubstringAtCharacterPositions) {
  const SearchCase cases[] = {
      {"", "", -1, -1},
      {"abc", "", 0, 0},
      {"xABc", "bC", -1, 2},
      {"abcabc", "ca", 2, 2},
      {"abc", "abcd", -1, -1},
      {E_ACUTE "z", "\xA9z", -1, -1},  // never inside a character
      {"a" CJK_ONE "b", CJK_ONE "B", -1, 1},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)) + " / " +
                 testing::PrintToString(std::string(c.needle)));
    EXPECT_EQ(OffsetOf(c.s, Utf8str(c.s, c.needle)), c.exact);
    EXPECT_EQ(OffsetOf(c.s, Utf8istr(c.s, c.needle)), c.folded);
  }
}

TEST(Utf8Search, FirstCharacterThatIsInTheSet) {
  const struct {
    const char* s;
    const char* set;
    int32_t offset;
  } cases[] = {
      {"abc", "xyz", -1},
      {"ab/c", "/", 2},
      {"", "/", -1},
      {"abc", "", -1},
      {"a\\b/c", "/\\", 1},
      {"a" E_ACUTE "/", "/" E_ACUTE, 1},
      {"\xC3\xA8", E_ACUTE, -1},  // a shared lead byte is not a match
      {"ab" CJK_ONE, "\xE4\xB8\x81" CJK_ONE, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)) + " / " +
                 testing::PrintToString(std::string(c.set)));
    EXPECT_EQ(Utf8cspn(c.s, c.set), c.offset);
  }
}

TEST(Utf8Search, CharacterByItsFirstByte) {
  const struct {
    const char* s;
    uint32_t c;
    int32_t offset;
  } cases[] = {
      {"abc", 'b', 1},     {"abc", 0, 3},          {"xAy", 0x141, 1}, {"abc", 'z', -1},
      {E_ACUTE, 0xA9, -1}, {"a" E_ACUTE, 0xC3, 1}, {"", 0, 0},        {"", 'a', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)) + " / " + std::to_string(c.c));
    EXPECT_EQ(OffsetOf(c.s, Utf8chr(c.s, c.c)), c.offset);
  }
}

TEST(Utf8Case, AsciiClassesOfTheLowByte) {
  const struct {
    uint32_t c;
    uint32_t alpha, lower, upper, digit, xdigit;
  } cases[] = {
      {'A', 1, 0, 1, 0, 1},   {'Z', 1, 0, 1, 0, 0},  {'a', 1, 1, 0, 0, 1},   {'z', 1, 1, 0, 0, 0},
      {'0', 0, 0, 0, 1, 1},   {'9', 0, 0, 0, 1, 1},  {'f', 1, 1, 0, 0, 1},   {'F', 1, 0, 1, 0, 1},
      {'g', 1, 1, 0, 0, 0},   {'G', 1, 0, 1, 0, 0},  {'@', 0, 0, 0, 0, 0},   {'[', 0, 0, 0, 0, 0},
      {'`', 0, 0, 0, 0, 0},   {'{', 0, 0, 0, 0, 0},  {'/', 0, 0, 0, 0, 0},   {':', 0, 0, 0, 0, 0},
      {0xE9, 0, 0, 0, 0, 0},  {0xC1, 0, 0, 0, 0, 0}, {0x141, 1, 0, 1, 0, 1}, {0x161, 1, 1, 0, 0, 1},
      {0x130, 0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(Utf8isalpha(c.c), c.alpha);
    EXPECT_EQ(Utf8islower(c.c), c.lower);
    EXPECT_EQ(Utf8isupper(c.c), c.upper);
    EXPECT_EQ(Utf8isdigit(c.c), c.digit);
    EXPECT_EQ(Utf8isxdigit(c.c), c.xdigit);
  }
}

TEST(Utf8Case, ConvertsAsciiLettersOnly) {
  const struct {
    uint32_t c;
    uint32_t upper, lower;
  } cases[] = {
      {'a', 'A', 'a'},   {'z', 'Z', 'z'},   {'A', 'A', 'a'},    {'Z', 'Z', 'z'},
      {'{', '{', '{'},   {'@', '@', '@'},   {0xE9, 0xE9, 0xE9}, {0xC9, 0xC9, 0xC9},
      {0x161, 'A', 'a'}, {0x141, 'A', 'a'}, {0x35, '5', '5'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(Utf8toupper(c.c), c.upper);
    EXPECT_EQ(Utf8tolower(c.c), c.lower);
  }
}

TEST(Utf8Case, InPlaceConversionLeavesMultiByteCharactersAlone) {
  char text[] = "abc" E_ACUTE
                "xyz\xC3\x80"
                "B" CJK_ONE "q";
  EXPECT_EQ(Utf8upr(text), text);
  EXPECT_STREQ(text, "ABC" E_ACUTE
                     "XYZ\xC3\x80"
                     "B" CJK_ONE "Q");
  EXPECT_EQ(Utf8lwr(text), text);
  EXPECT_STREQ(text, "abc" E_ACUTE
                     "xyz\xC3\x80"
                     "b" CJK_ONE "q");
}

TEST(Utf8Edit, IndexStepsCharacters) {
  const char text[] = "a" E_ACUTE "b";
  const struct {
    uint32_t n;
    int32_t offset;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {10, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Utf8index(text, c.n), text + c.offset);
  }
}

TEST(Utf8Edit, InsertAtTheFront) {
  const struct {
    const char* dst;
    const char* src;
    const char* expected;
  } cases[] = {
      {"cd", "ab", "abcd"},
      {"", "ab", "ab"},
      {"cd", "", "cd"},
      {"", "", ""},
      {E_ACUTE "z", CJK_ONE "y", CJK_ONE "y" E_ACUTE "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.dst)) + " <- " +
                 testing::PrintToString(std::string(c.src)));
    char buffer[kGuarded];
    std::memset(buffer, 'X', sizeof buffer);
    std::strcpy(buffer, c.dst);
    EXPECT_EQ(Utf8ins(buffer, c.src), buffer);
    EXPECT_STREQ(buffer, c.expected);
    ExpectUntouchedFrom(buffer, std::strlen(c.expected) + 1);
  }
}

TEST(Utf8Edit, DeleteLeadingCharacters) {
  const struct {
    const char* text;
    uint32_t n;
    const char* expected;
  } cases[] = {
      {"abcdef", 2, "cdef"},
      {"ab", 5, ""},
      {"ab", 2, ""},
      {"", 1, ""},
      {"abc", 0, "abc"},
      {"a" E_ACUTE "z", 2, "z"},
      {CJK_ONE E_ACUTE, 1, E_ACUTE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " n=" + std::to_string(c.n));
    char buffer[kGuarded];
    std::strcpy(buffer, c.text);
    EXPECT_EQ(Utf8del(buffer, c.n), buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

// Heap copies need the memory manager; each test starts and stops its own.
class Utf8Dup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    PrvGetMemoryStatistics(&before_);
  }
  void TearDown() override {
    PrvSetOsAllocate(nullptr);
    PRV_MEMORY_STATISTICS after{};
    PrvGetMemoryStatistics(&after);
    EXPECT_EQ(after.blocksInUse, before_.blocksInUse);
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }

  static uint32_t Refuse(uint64_t, uint32_t, void** pointer) {
    *pointer = nullptr;
    return SVC_NO_MEMORY;
  }

  PRV_MEMORY_STATISTICS before_{};
};

TEST_F(Utf8Dup, CopiesAreTaggedBlocksOfTheirOwn) {
  const char* texts[] = {"", "a", "a" E_ACUTE CJK_ONE EXT_B};
  for (const char* text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    char* copies[] = {Utf8dup(text), Rel_Utf8dup(text)};
    for (char* copy : copies) {
      ASSERT_NE(copy, nullptr);
      EXPECT_NE(copy, text);
      EXPECT_STREQ(copy, text);
      char tag[64] = {};
      uint32_t size = 0;
      ASSERT_EQ(SvcGetMemoryDescription(copy, sizeof tag, tag, &size), SVC_OK);
      EXPECT_STREQ(tag, "Sup: Dup String");
      EXPECT_GE(size, Utf8bytesz(text));
      EXPECT_EQ(Utf8free(copy), 0u);
    }
  }
}

TEST_F(Utf8Dup, FailedAllocationGivesNull) {
  PrvSetOsAllocate(&Refuse);
  EXPECT_EQ(Utf8dup("abc"), nullptr);
  EXPECT_EQ(Rel_Utf8dup("abc"), nullptr);
}

TEST_F(Utf8Dup, FreeAcceptsNull) {
  EXPECT_EQ(Utf8free(nullptr), 0u);
}

}  // namespace
