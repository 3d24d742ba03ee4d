// Tests of the text and number helpers: 64-bit halves, percentages, alignment, swaps,
// trimming and shortening text, number and GUID parsing, length-prefixed strings.
#include "sup/txtutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/convert.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

SVC_QWORD Q(uint64_t value) {
  SVC_QWORD q;
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value), &q));
  return q;
}

// The high half must be widened before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t V(const SVC_QWORD& q) {
  return (static_cast<uint64_t>(q.high) << 32) | q.low;
}

// The comparison is on raw memory: the low half comes first, and within each half the lowest byte
// does. The expected bytes therefore hold for a little-endian machine.
TEST(Qword, HalvesAreLowFirstInMemory) {
  SVC_QWORD q;
  EXPECT_EQ(SvcSetQword(0x01020304, 0x05060708, &q), 0u);
  const uint8_t expected[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(&q, expected, sizeof expected), 0);
  EXPECT_EQ(q.low, 0x05060708u);
  EXPECT_EQ(q.high, 0x01020304u);
}

// The compiler's own 64-bit arithmetic gives the expected values. 0xFFFFFFFF + 1 carries into the
// high half, 0x100000000 - 1 borrows from it, 0 - 1 wraps to UINT64_MAX, and UINT64_MAX + 1 wraps
// to 0.
TEST(Qword, ArithmeticCarriesBetweenHalvesAndWraps) {
  const struct {
    uint64_t a;
    uint64_t b;
  } cases[] = {
      {0xFFFFFFFFull, 1},
      {0x100000000ull, 1},
      {0, 1},
      {UINT64_MAX, 1},
      {0x123456789ABCDEFull, 0xFEDCBA987654321ull},
      {5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
    SVC_QWORD a = Q(c.a);
    SVC_QWORD b = Q(c.b);
    SVC_QWORD out;
    EXPECT_EQ(SvcAddQword(&a, &b, &out), 0u);
    EXPECT_EQ(V(out), c.a + c.b);
    EXPECT_EQ(SvcSubQword(&a, &b, &out), 0u);
    EXPECT_EQ(V(out), c.a - c.b);
    // The difference of the two comparisons is 1, 0 or -1, so the function must return exactly
    // these values, not just the right sign.
    EXPECT_EQ(SvcCmpQword(&a, &b), (c.a > c.b) - (c.a < c.b));
    EXPECT_EQ(SvcCmpQword(&b, &a), (c.b > c.a) - (c.b < c.a));
    // The 32-bit variants get only the low half of b: 0xFEDCBA987654321 becomes 0x87654321.
    uint32_t small = static_cast<uint32_t>(c.b);
    // The 32-bit variants change their operand in place, so each one starts from a fresh copy of
    // a.
    SVC_QWORD q = a;
    EXPECT_EQ(SvcAddDwordToQword(small, &q), 0u);
    EXPECT_EQ(V(q), c.a + small);
    q = a;
    EXPECT_EQ(SvcSubDwordFromQword(small, &q), 0u);
    EXPECT_EQ(V(q), c.a - small);
  }
}

// The larger value has a low half of 0 and the smaller one 0xFFFFFFFF, so a comparison that looked
// at the low halves first would get the order wrong.
TEST(Qword, CompareUsesTheHighHalfFirst) {
  SVC_QWORD big = Q(0x100000000ull);
  SVC_QWORD low = Q(0xFFFFFFFFull);
  EXPECT_EQ(SvcCmpQword(&big, &low), 1);
  EXPECT_EQ(SvcCmpQword(&low, &big), -1);
  EXPECT_EQ(SvcCmpQword(&big, &big), 0);
}

// Counts of 64 and more must give 0. The results are written out because C++ leaves such shifts of
// a 64-bit value undefined. A count above 32 moves bits across the halves: 36 bits are nine hex
// digits, so a right shift leaves the upper seven, 0x1234567.
TEST(Qword, Shifts) {
  const struct {
    uint64_t value;
    uint32_t count;
    uint64_t right;
    uint64_t left;
  } cases[] = {
      {0x100000000ull, 32, 1, 0},
      {0x100000000ull, 64, 0, 0},
      {0x100000000ull, 0, 0x100000000ull, 0x100000000ull},
      {1, 63, 0, 0x8000000000000000ull},
      {0x8000000000000000ull, 63, 1, 0},
      {0x0000000180000001ull, 1, 0xC0000000ull, 0x0000000300000002ull},
      {0x123456789ABCDEF0ull, 36, 0x1234567ull, 0xABCDEF0000000000ull},
      {UINT64_MAX, 31, 0x1FFFFFFFFull, 0xFFFFFFFF80000000ull},
      {UINT64_MAX, 100, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value << " by " << std::dec << c.count);
    SVC_QWORD source = Q(c.value);
    // The nonzero start makes sure that a result of 0 was written by the call.
    SVC_QWORD out = Q(0xDEAD);
    EXPECT_EQ(SvcShiftQwordRight(&source, c.count, &out), 0u);
    EXPECT_EQ(V(out), c.right);
    EXPECT_EQ(SvcShiftQwordLeft(&source, c.count, &out), 0u);
    EXPECT_EQ(V(out), c.left);
  }
}

// The total comes first, then the part. Halves round up: 1 of 200 is 0.5 and gives 1, while 1 of
// 201 is just below and gives 0. A total of 0 gives 0 instead of a division by zero, and a part
// above the total is held at 100. The rows near 0xFFFFFFFF would overflow if the part were
// multiplied by 100 in 32 bits.
TEST(Percentage, OfThirtyTwoBitValues) {
  const struct {
    uint32_t total;
    uint32_t part;
    uint32_t percent;
  } cases[] = {
      {3, 1, 33},
      {3, 2, 67},
      {0, 0, 0},
      {0, 5, 0},
      {10, 20, 100},
      {10, 10, 100},
      {200, 1, 1},  // 0.5 rounds up
      {201, 1, 0},
      {0xFFFFFFFF, 0x7FFFFFFF, 50},
      {0xFFFFFFFF, 0xFFFFFFFF, 100},
      {0x1000000, 0x800000, 50},
      {1000, 999, 100},
      {1000, 994, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.part);
    EXPECT_EQ(SvcDwordPercentage(c.total, c.part), c.percent);
  }
}

// In the second row the low half of the part is 50, so ignoring the high half would give 50
// percent instead of 100. A quarter of UINT64_MAX times 100 does not fit 64 bits, so the plain
// formula fails there.
TEST(Percentage, OfSixtyFourBitValues) {
  const struct {
    uint64_t total;
    uint64_t part;
    uint32_t percent;
  } cases[] = {
      {1ull << 40, 1ull << 39, 50},
      {100, (1ull << 32) + 50, 100},
      {100, 50, 50},
      {0, 0, 0},
      {UINT64_MAX, UINT64_MAX / 4, 25},
      {UINT64_MAX, UINT64_MAX, 100},
      {(1ull << 33) * 3, 1ull << 33, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.part);
    SVC_QWORD total = Q(c.total);
    SVC_QWORD part = Q(c.part);
    EXPECT_EQ(SvcQwordPercentage(&total, &part), c.percent);
    // The operands are passed by pointer, and any scaling inside the function must not show in
    // them.
    EXPECT_EQ(V(total), c.total);
    EXPECT_EQ(V(part), c.part);
  }
}

// The value is rounded up in place to the next multiple of n: 513 with n 512 becomes 1024.
// Multiples stay as they are, and so does 0.
TEST(Align, RoundsUpToThePowerOfTwo) {
  const struct {
    uint32_t n;
    uint32_t value;
    uint32_t aligned;
  } cases[] = {
      {4, 5, 8},  {4, 8, 8},    {8, 0, 0}, {8, 1, 8},
      {8, 9, 16}, {16, 17, 32}, {1, 7, 7}, {512, 513, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.value);
    uint32_t value = c.value;
    EXPECT_EQ(SvcAlignN(c.n, &value), 0u);
    EXPECT_EQ(value, c.aligned);
    // n counts bytes while the names of the fixed variants count bits, so the rows with 4 and 8
    // also serve SvcAlign32 and SvcAlign64.
    if (c.n == 4 || c.n == 8) {
      value = c.value;
      EXPECT_EQ(c.n == 4 ? SvcAlign32(&value) : SvcAlign64(&value), 0u);
      EXPECT_EQ(value, c.aligned);
    }
  }
}

TEST(Swap, ReversesBytes) {
  EXPECT_EQ(SvcSwapWord(0x1234), 0x3412);
  // Only the low 16 bits take part; the ABCD in the upper half must not leak into the result.
  EXPECT_EQ(SvcSwapWord(0xABCD1234), 0x3412);
  EXPECT_EQ(SvcSwapWord(0x00FF), 0xFF00);
  EXPECT_EQ(SvcSwapDword(0x12345678), 0x78563412u);
  EXPECT_EQ(SvcSwapDword(0xFF000080), 0x800000FFu);
}

struct TextCase {
  const char* text;
  const char* expected;
};

// Line ends are not trimmed, and they stop the trimming: a line feed between two blanks loses the
// blanks and stays.
TEST(Trim, RemovesBlanksAndTabsAtBothEnds) {
  const TextCase cases[] = {
      {"  a b\t", "a b"}, {"    ", ""},   {"", ""},
      {"\t\tx", "x"},     {"x  ", "x"},   {"\na\r\n", "\na\r\n"},
      {" \n ", "\n"},     {"abc", "abc"}, {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    // The text is changed in place, so a literal cannot be passed directly. A new row must fit
    // these 32 bytes with its terminator.
    char buffer[32];
    std::strcpy(buffer, c.text);
    EXPECT_EQ(SvcTrim(buffer), 0u);
    EXPECT_STREQ(buffer, c.expected);
  }
}

// The size is in bytes and counts the terminator, so size 4 keeps abc. With size 3 the two-byte
// character after the a would be split and is dropped whole. Size 0 also leaves an empty text, so
// the first byte is written even then.
TEST(Truncate, KeepsWholeCharactersThatFit) {
  const struct {
    uint32_t size;
    const char* text;
    const char* expected;
  } cases[] = {
      {4, "abcdef", "abc"},
      {3, "a\xC3\xA9", "a"},
      {4, "a\xC3\xA9", "a\xC3\xA9"},
      {7, "abcdef", "abcdef"},
      {100, "abcdef", "abcdef"},
      {1, "abc", ""},
      {0, "abc", ""},
      {5, "\xE4\xB8\x80\xE4\xB8\x80", "\xE4\xB8\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " size " + std::to_string(c.size));
    char buffer[32];
    std::strcpy(buffer, c.text);
    EXPECT_EQ(SvcTruncate(c.size, buffer), 0u);
    EXPECT_STREQ(buffer, c.expected);
  }
}

// The width counts display columns, and the dots take three of them. Width 10 leaves seven, three
// for the head and four for the tail: abc...mnop. Paths are cut at separators, even if columns
// stay unused: /home/.../file.txt takes 18 of 20. Below width 3 there is no room for the dots, and
// only a head is kept.
TEST(DotDotDot, ShortensInTheMiddleAtSeparators) {
  const struct {
    uint32_t width;
    const char* text;
    const char* expected;
  } cases[] = {
      {20, "/home/user/documents/projects/file.txt", "/home/.../file.txt"},
      {10, "abcdefghijklmnop", "abc...mnop"},
      {6, "abcdef", "abcdef"},  // fits: never shortened
      {7, "abcdef", "abcdef"},
      {5, "abcdef", "a...f"},
      {2, "abcdef", "ab"},
      {0, "abcdef", ""},
      {3, "abcdef", "..."},
      {16, "C:\\dir\\sub\\deeper\\file.txt", "C:\\...\\file.txt"},
      // Wide characters take two columns each.
      {7, "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD",
       "\xE4\xB8\x80...\xE5\x85\xAD"},
      {4, "\xE4\xB8\x80\xE4\xBA\x8C", "\xE4\xB8\x80\xE4\xBA\x8C"},
      {3, "\xE4\xB8\x80\xE4\xBA\x8C", "..."},
      {2, "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", "\xE4\xB8\x80"},
      {1, "\xE4\xB8\x80\xE4\xBA\x8C", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " width " + std::to_string(c.width));
    char buffer[64];
    std::strcpy(buffer, c.text);
    EXPECT_EQ(SvcDotDotDot(c.width, buffer), 0u);
    EXPECT_STREQ(buffer, c.expected);
  }
}

// For every width, the result fits the width (or is the unchanged fitting text), never
// grows, keeps a well-formed text well formed, and is a head and a tail of the text with
// the dots between them.
TEST(DotDotDot, ResultFitsTheWidthAndKeepsHeadAndTail) {
  const std::string texts[] = {
      "/home/user/documents/projects/file.txt",
      "abcdefghijklmnop",
      "\\\\server\\share\\a\\b\\c\\d",
      "a/\xE4\xB8\x80/\xE4\xBA\x8C\xE4\xB8\x89/\xC3\xA9t\xC3\xA9/\xF0\xA0\x80\x80z.txt",
      "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD",
      "////////////",
      "\xFE\xFE\xFE\xFE\xFE\xFE\xFE\xFE\xFE",
  };
  for (const std::string& text : texts) {
    uint32_t full = Utf8dsplen(text.c_str());
    // Running to one above the full width covers the exact fit and a text with a column to spare,
    // both of which must come back unchanged.
    for (uint32_t width = 0; width <= full + 1; ++width) {
      SCOPED_TRACE(testing::PrintToString(text) + " width " + std::to_string(width));
      // The buffer has exactly the size of the text and its terminator, so the function has no
      // spare room to build its result in.
      std::vector<char> buffer(text.c_str(), text.c_str() + text.size() + 1);
      EXPECT_EQ(SvcDotDotDot(width, buffer.data()), 0u);
      const std::string out = buffer.data();
      if (full <= width) {
        EXPECT_EQ(out, text);
        continue;
      }
      EXPECT_LE(Utf8dsplen(out.c_str()), width);
      EXPECT_LT(out.size(), text.size());
      // The last text is not valid UTF-8, so this check applies only to texts that were well
      // formed before.
      if (Utf8Valid(text.c_str()) != 0) {
        EXPECT_EQ(Utf8Valid(out.c_str()), 1u);
      }
      if (width < 3) {
        EXPECT_EQ(text.compare(0, out.size(), out), 0);
        continue;
      }
      // None of the texts contains three dots in a row, so the ones found here come from the
      // shortening.
      size_t dots = out.find("...");
      // Without dots the test has to stop: npos + 3 would wrap around to 2, and a meaningless tail
      // would be compared.
      ASSERT_NE(dots, std::string::npos);
      std::string head = out.substr(0, dots);
      std::string tail = out.substr(dots + 3);
      EXPECT_EQ(text.compare(0, head.size(), head), 0);
      EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
    }
  }
}

// Parsing ends at the first character that does not belong to the number, and a text without
// digits gives 0, still with success. An x makes the number hexadecimal if only zeros or nothing
// stand before it, so 00x10 is 16 but 12x4 is 12. Too large numbers wrap modulo 2^32: 4294967297
// gives 1. Leading blanks and tabs are skipped, a line feed is not.
TEST(ParseDword, DecimalAndHexadecimal) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"  42abc", 42},
      {"12x4", 12},
      {"-5", 0},
      {"0x", 0},
      {"0x1F", 31},
      {"x1F", 31},
      {"X1f", 31},
      {"\t 7", 7},
      {"", 0},
      {"4294967295", 0xFFFFFFFF},
      {"4294967296", 0},
      {"4294967297", 1},
      {"0xFFFFFFFF", 0xFFFFFFFF},
      {"0x100000001", 1},
      {"1a", 1},
      {"00x10", 16},
      {"0x1g", 1},
      {"0xabcdef", 0xABCDEF},
      {"+3", 0},
      {"7 8", 7},
      {"0x0x5", 0},
      {"\n5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(SvcParseDword(c.text, &value), 0u);
    EXPECT_EQ(value, c.value);
  }
}

// The form is four words of eight hex digits in either case, joined by hyphens and put in braces.
// Blanks and tabs around it are allowed.
TEST(ParseGuid, AcceptsTheFourWordForm) {
  const struct {
    const char* text;
    SVC_GUID guid;
  } cases[] = {
      {"{01234567-89ABCDEF-FEDCBA98-76543210}", {{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}}},
      {"  {01234567-89abcdef-fedcba98-76543210}\t",
       {{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}}},
      {"{00000000-00000000-00000000-00000000}", {{0, 0, 0, 0}}},
      {"{FFFFFFFF-ffffffff-FfFfFfFf-00000001}", {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SVC_GUID guid{};
    ASSERT_EQ(SvcParseGuid(c.text, &guid), SVC_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(guid.data[i], c.guid.data[i]) << "word " << i;
  }
}

// The usual grouping of 8-4-4-4-12 digits is refused, with braces or without. A sign or a blank in
// a digit's place is refused too, though a general number parser might accept it.
TEST(ParseGuid, RefusesEveryOtherTextAndLeavesTheGuidAlone) {
  const char* texts[] = {
      "{12345678-1234-1234-1234-123456789ABC}",
      "12345678-1234-1234-1234-123456789ABC",
      "",
      "{}",
      "{01234567-89ABCDEF-FEDCBA98-7654321}",
      "{01234567-89ABCDEF-FEDCBA98-765432100}",
      "(01234567-89ABCDEF-FEDCBA98-76543210)",
      "{01234567_89ABCDEF-FEDCBA98-76543210}",
      "{0123-567-89ABCDEF-FEDCBA98-76543210}",
      "{01234567-89ABCDEF-FEDCBA98-7654321G}",
      "{01234567-89AB DEF-FEDCBA98-76543210}",
      "{+1234567-89ABCDEF-FEDCBA98-76543210}",
      "{01234567-89ABCDEF-FEDCBA98-76543210}x",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Known words show that a refusal stores nothing, not even the leading words that were valid,
    // as in the row where only the last digit is a G.
    SVC_GUID guid = {{0xA, 0xB, 0xC, 0xD}};
    EXPECT_EQ(SvcParseGuid(text, &guid), SVC_BAD_ARGUMENT);
    EXPECT_EQ(guid.data[0], 0xAu);
    EXPECT_EQ(guid.data[1], 0xBu);
    EXPECT_EQ(guid.data[2], 0xCu);
    EXPECT_EQ(guid.data[3], 0xDu);
  }
}

// The GUID text has 37 bytes. With 26 blanks it comes to 63 and passes, with 27 it comes to 64 and
// is refused. Blanks on both sides count together: 13 + 37 + 14 is 64 as well.
TEST(ParseGuid, TextsOf64BytesOrMoreAreRefusedBeforeTrimming) {
  const std::string guid = "{00000001-00000002-00000003-00000004}";
  const struct {
    std::string text;
    uint32_t status;
  } cases[] = {
      {std::string(26, ' ') + guid, SVC_OK},
      {guid + std::string(26, '\t'), SVC_OK},
      {std::string(27, ' ') + guid, SVC_BAD_ARGUMENT},
      {std::string(13, ' ') + guid + std::string(14, ' '), SVC_BAD_ARGUMENT},
      {std::string(200, ' ') + guid, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    SVC_GUID out{};
    ASSERT_EQ(SvcParseGuid(c.text.c_str(), &out), c.status);
    if (c.status == SVC_OK) {
      for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out.data[i], i + 1);
    }
  }
}

// The length byte takes the room of the terminator, so both forms need the same size + 1 bytes and
// the text only shifts by one place. The length counts bytes, not characters, and 255 is the
// largest it can hold.
TEST(LengthPrefixed, ConvertsBothWaysInPlace) {
  const std::string texts[] = {"abc", "", "a", std::string(255, 'z'), "\xC3\xA9\xFF"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    std::vector<uint8_t> buffer(text.size() + 1);
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    // If this step failed, the way back would take the first character of the text for a length,
    // so the test stops.
    ASSERT_EQ(Strztol(buffer.data()), SVC_OK);
    EXPECT_EQ(buffer[0], text.size());
    EXPECT_EQ(std::memcmp(buffer.data() + 1, text.data(), text.size()), 0);
    EXPECT_EQ(Strltoz(buffer.data()), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), text);
  }
}

TEST(LengthPrefixed, ExactBytesOfAShortText) {
  uint8_t buffer[4] = {'a', 'b', 'c', 0};
  ASSERT_EQ(Strztol(buffer), SVC_OK);
  const uint8_t expected[4] = {3, 'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(buffer, expected, 4), 0);
}

// A length of 256 would become 0 in one byte. The text must be refused before it is shifted, so
// that the buffer still holds it unchanged.
TEST(LengthPrefixed, RefusesATextTheLengthByteCannotHold) {
  std::string text(256, 'q');
  std::vector<uint8_t> buffer(text.begin(), text.end());
  buffer.push_back(0);
  EXPECT_EQ(Strztol(buffer.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), text);
}

// The bytes decide first and the lengths only when the shorter text is a prefix of the longer: b
// is above abc although it is shorter, while ab is below abc. Bytes compare as unsigned, so 0xFF
// is above a.
TEST(LengthPrefixed, CompareBytesThenLengths) {
  const struct {
    std::string a;
    std::string b;
    int sign;
  } cases[] = {
      {"ab", "abc", -1}, {"abc", "ab", 1}, {"ab", "ab", 0}, {"ab", "ac", -1},
      {"\xFF", "a", 1},  {"", "", 0},      {"", "a", -1},   {"b", "abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    std::vector<uint8_t> a(c.a.size() + 1);
    std::vector<uint8_t> b(c.b.size() + 1);
    a[0] = static_cast<uint8_t>(c.a.size());
    b[0] = static_cast<uint8_t>(c.b.size());
    std::memcpy(a.data() + 1, c.a.data(), c.a.size());
    std::memcpy(b.data() + 1, c.b.data(), c.b.size());
    int32_t result = Strlcmp(a.data(), b.data());
    // Only the sign is compared, since the size of the result is not fixed to 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  const uint8_t x[] = {2, 'a', 'b'};
  const uint8_t y[] = {2, 'a', 'd'};
  // For differing bytes the result is their difference, here 98 - 100 = -2.
  EXPECT_EQ(Strlcmp(x, y), 'b' - 'd');
}

}  // namespace
