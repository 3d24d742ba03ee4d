// Converters between UTF-8, UTF-16, UTF-32 and, through UTF-16, the byte encodings.
#include "sup/convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert_int.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"
#include "unit_text.h"

namespace {

using unit_text::Bytes;
using unit_text::Convert;
using unit_text::Destination;
using unit_text::Z;
using U16 = std::vector<uint16_t>;
using U32 = std::vector<uint32_t>;
using U8 = std::vector<char>;

// The bytes carry no terminator; Z makes the terminated copy that Utf8Valid reads. A NUL cannot be
// part of a row, because a string_view built from a literal ends at the first one.
struct ValidCase {
  const char* name;
  std::string_view bytes;
  uint32_t valid;
};

// Only the form counts: a lead byte and the right number of continuation bytes. Overlong forms,
// surrogates and values above U+10FFFF therefore pass. FE asks for six continuation bytes, so the
// row with six gives 1 and the row with five gives 0. A literal is split where the next letter is
// a hex digit, since "\xC3A" would be read as one escape.
const ValidCase kValidCases[] = {
    {"empty", "", 1},
    {"ascii", "plain text", 1},
    {"two and three bytes", "a\xC3\xA9\xE2\x82\xAC", 1},
    {"four bytes", "\xF0\x9F\x98\x80", 1},
    {"five and six bytes", "\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80", 1},
    {"seven bytes", "\xFE\x82\x80\x80\x80\x80\x80", 1},
    {"overlong nul", "\xC0\x80", 1},
    {"encoded surrogate", "\xED\xA0\x80", 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 1},
    {"byte FF", "\xFF", 0},
    {"lead before terminator", "\xC3", 0},
    {"lone continuation", "\x80", 0},
    {"continuation after ascii", "a\xBF", 0},
    {"lead before ascii",
     "\xC3"
     "A",
     0},
    {"truncated four bytes", "\xF0\x9F\x98", 0},
    {"seven bytes one short", "\xFE\x82\x80\x80\x80\x80", 0},
    {"second character truncated", "\xC3\xA9\xE2\x82", 0},
};

TEST(Utf8ValidTest, ChecksTheFormOfEveryCharacter) {
  for (const ValidCase& c : kValidCases) {
    SCOPED_TRACE(c.name);
    U8 text = Z(c.bytes);
    EXPECT_EQ(Utf8Valid(text.data()), c.valid);
  }
}

// Code points at the edges of every encoded length, with their UTF-8 form.
struct FormCase {
  uint32_t cp;
  std::string_view utf8;
};

// Neighbouring rows sit on both sides of a length change: 0x7F takes one byte and 0x80 two,
// 0x7FFFFFFF six and 0x80000000 seven. The lead FE holds no value bits. The first continuation
// byte then carries bits 30 and up, so 0x80000000 gives 2 there (0x82) and 0xFFFFFFFF gives 3
// (0x83).
const FormCase kForms[] = {
    {0x41, "A"},
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0xE9, "\xC3\xA9"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x1F600, "\xF0\x9F\x98\x80"},
    {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    {0x200000, "\xF8\x88\x80\x80\x80"},
    {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
    {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
    {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    {0x80000000, "\xFE\x82\x80\x80\x80\x80\x80"},
    {0xFFFFFFFF, "\xFE\x83\xBF\xBF\xBF\xBF\xBF"},
};

// Decodes the first character of a terminated copy of text, given room for one unit.
template <typename S>
uint32_t Decode(uint32_t* (*convert)(uint32_t*, const S*, uint32_t), const std::vector<S>& text) {
  // The copy must stay alive until the call returns, and its terminator is what stops a decoder on
  // a truncated character.
  std::vector<S> src = Z(text);
  uint32_t cp = 0;
  // Success is reported by returning the destination itself. A failure here does not stop the
  // helper, so the caller goes on to compare whatever cp holds, 0 if nothing was written.
  EXPECT_EQ(convert(&cp, src.data(), 1), &cp);
  return cp;
}

TEST(CharConvertTest, Utf32ToUtf8WritesTheFormOnlyWhenItFits) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.cp);
    uint32_t length = static_cast<uint32_t>(c.utf8.size());
    // The room equals the encoded length, which shows that the one-character converters need no
    // space for a terminator, unlike the string converters further down.
    Destination<char> exact(length);
    EXPECT_EQ(Utf32ToUtf8Char(exact.data(), &c.cp, length), exact.data());
    EXPECT_EQ(exact.units, Bytes(c.utf8));

    // For the one-byte forms this is a destination of zero units, so the refusal is also checked
    // with no room at all. A partly written character would fail the Untouched check.
    Destination<char> short_of_one(length - 1);
    EXPECT_EQ(Utf32ToUtf8Char(short_of_one.data(), &c.cp, length - 1), nullptr);
    EXPECT_TRUE(short_of_one.Untouched());
  }
}

TEST(CharConvertTest, Utf8ToUtf32ReadsEveryFormBack) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(Decode(Utf8ToUtf32Char, Bytes(c.utf8)), c.cp);
    // The validator must accept what the encoder can produce, including the five- to seven-byte
    // forms.
    EXPECT_EQ(Utf8Valid(Z(c.utf8).data()), 1u);
  }
}

// Malformed input decodes by rule and never past its terminator (the sources are exactly
// sized, so a read beyond shows under AddressSanitizer).
TEST(CharConvertTest, Utf8ToUtf32DecodesMalformedInputByRule) {
  // The decoder takes the value bits of the lead and adds six bits for each byte it finds before
  // the terminator. C3 alone leaves 0x03. E2 82 gives 2 shifted left by six plus 2, which is 0x82.
  // C3 followed by 'A' gives 0xC0 plus the low six bits of 0x41, which is 0xC1. A byte that cannot
  // lead a character stands for its own value.
  const struct {
    const char* name;
    std::string_view bytes;
    uint32_t cp;
  } cases[] = {
      {"stray continuation", "\x80", 0x80},
      {"last continuation value", "\xBF", 0xBF},
      {"byte FF stands alone", "\xFF", 0xFF},
      {"lead before terminator", "\xC3", 0x03},
      {"three-byte lead, one continuation", "\xE2\x82", 0x82},
      {"continuation bytes are not checked",
       "\xC3"
       "A",
       0xC1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(Utf8ToUtf32Char, Bytes(c.bytes)), c.cp);
  }
}

TEST(CharConvertTest, NoRoomGivesNullAndWritesNothing) {
  U8 accent = Z("\xC3\xA9");
  U16 pair = Z<uint16_t>({0xD83D, 0xDE00});
  const uint32_t letter = 'A';
  // The marker values differ from anything these conversions could yield (0xE9, 0x1F600, 'A'), so
  // a write would show. One marker serves two calls, as it must survive both.
  uint32_t out32 = 0xABCD;
  uint16_t out16 = 0xABCD;
  char out8 = 'x';
  EXPECT_EQ(Utf8ToUtf32Char(&out32, accent.data(), 0), nullptr);
  EXPECT_EQ(Utf16ToUtf32Char(&out32, pair.data(), 0), nullptr);
  EXPECT_EQ(out32, 0xABCDu);
  EXPECT_EQ(Utf32ToUtf16Char(&out16, &letter, 0), nullptr);
  EXPECT_EQ(Utf8ToUtf16Char(&out16, accent.data(), 0), nullptr);
  EXPECT_EQ(out16, 0xABCD);
  EXPECT_EQ(Utf32ToUtf8Char(&out8, &letter, 0), nullptr);
  EXPECT_EQ(Utf16ToUtf8Char(&out8, pair.data(), 0), nullptr);
  EXPECT_EQ(out8, 'x');
}

// A pair is built from the code point less 0x10000. For 0x1F600 that is 0xF600: the upper part
// 0x3D goes onto 0xD800 and gives 0xD83D, the lower ten bits 0x200 go onto 0xDC00 and give 0xDE00.
// 0x10FFFF is the last value with a pair; from 0x110000 on the result is the single unit 0xFFFD,
// which fits in a room of one.
TEST(CharConvertTest, Utf32ToUtf16NeedsTwoUnitsForAPair) {
  const struct {
    uint32_t cp;
    uint32_t n;
    bool fits;
    U16 units;
  } cases[] = {
      {0x41, 1, true, {0x41}},
      {0xFFFF, 1, true, {0xFFFF}},
      {0x1F600, 1, false, {}},
      {0x1F600, 2, true, {0xD83D, 0xDE00}},
      {0x10000, 2, true, {0xD800, 0xDC00}},
      {0x10FFFF, 2, true, {0xDBFF, 0xDFFF}},
      {0x110000, 1, true, {0xFFFD}},
      {0xA1BC00, 1, true, {0xFFFD}},
      {0x4000000, 1, true, {0xFFFD}},
      {0x80000000, 1, true, {0xFFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    Destination<uint16_t> out(c.n);
    uint16_t* result = Utf32ToUtf16Char(out.data(), &c.cp, c.n);
    // Half a pair must not be left behind: with one unit of room the converter returns null before
    // writing.
    if (!c.fits) {
      EXPECT_EQ(result, nullptr);
      EXPECT_TRUE(out.Untouched());
      continue;
    }
    EXPECT_EQ(result, out.data());
    EXPECT_EQ(U16(out.units.begin(), out.units.begin() + c.units.size()), c.units);
  }
}

// A high surrogate is joined only with a low one right after it. Here 0xD800 is followed by the
// terminator that Decode adds, so it comes back as its own value, as does a low surrogate with
// nothing before it.
TEST(CharConvertTest, Utf16ToUtf32JoinsPairsOnly) {
  const struct {
    const char* name;
    U16 units;
    uint32_t cp;
  } cases[] = {
      {"pair", {0xD83D, 0xDE00}, 0x1F600},
      {"lone low surrogate", {0xDC00}, 0xDC00},
      {"high surrogate before terminator", {0xD800}, 0xD800},
      {"latin", {0xE9}, 0xE9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(Utf16ToUtf32Char, c.units), c.cp);
  }
}

TEST(CharConvertTest, Utf8AndUtf16CharactersConvertWithinRoom) {
  U8 accent = Z("\xC3\xA9");
  U8 smile = Z("\xF0\x9F\x98\x80");
  uint16_t pair[2] = {0xABCD, 0xABCD};
  // Room is counted in destination units, not source bytes: the two bytes of this character fit in
  // a room of one.
  EXPECT_EQ(Utf8ToUtf16Char(pair, accent.data(), 1), pair);
  EXPECT_EQ(pair[0], 0xE9);
  pair[0] = 0xABCD;
  // The pair needs two units, and the first must keep its marker, so the length has to be known
  // before the first write.
  EXPECT_EQ(Utf8ToUtf16Char(pair, smile.data(), 1), nullptr);
  EXPECT_EQ(pair[0], 0xABCD);
  EXPECT_EQ(Utf8ToUtf16Char(pair, smile.data(), 2), pair);
  EXPECT_EQ(U16(pair, pair + 2), (U16{0xD83D, 0xDE00}));

  U16 wide = Z<uint16_t>({0xD83D, 0xDE00});
  // The four-byte form is tried with one byte too few and then with exactly enough.
  Destination<char> three(3);
  EXPECT_EQ(Utf16ToUtf8Char(three.data(), wide.data(), 3), nullptr);
  EXPECT_TRUE(three.Untouched());
  Destination<char> four(4);
  EXPECT_EQ(Utf16ToUtf8Char(four.data(), wide.data(), 4), four.data());
  EXPECT_EQ(four.units, Bytes("\xF0\x9F\x98\x80"));
}

// Here n is the room in destination units including the terminator, while expected lists the text
// without it. A text of k units therefore needs n of at least k + 1.
template <typename D, typename S>
struct StringCase {
  const char* name;
  std::vector<S> src;
  uint32_t n;
  std::vector<D> expected;
};

template <typename D, typename S>
void RunCases(D* (*convert)(D*, const S*, uint32_t), const std::vector<StringCase<D, S>>& cases) {
  for (const StringCase<D, S>& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(convert, c.src, c.n), c.expected);
  }
}

// "abc" in three units leaves two for text and gives "ab". The slash row decodes to 0xA1BC00;
// taking off 0x10000 and shifting right by ten gives 0x282F, and adding that to 0xD800 gives
// 0x1002F, which cut to 16 bits is 0x2F, a slash. The expected 0xFFFD guards against such a
// character appearing out of nowhere.
TEST(StringConvertTest, Utf8ToUtf16) {
  RunCases<uint16_t, char>(
      Utf8ToUtf16,
      {
          {"three letters into three units", Bytes("abc"), 3, {'a', 'b'}},
          {"no room", Bytes("abc"), 0, {}},
          {"room for the terminator only", Bytes("abc"), 1, {}},
          {"pair needs two units", Bytes("\xF0\x9F\x98\x80"), 2, {}},
          {"pair fits", Bytes("\xF0\x9F\x98\x80"), 3, {0xD83D, 0xDE00}},
          {"mixed", Bytes("a\xC3\xA9\xE2\x82\xAC"), 10, {'a', 0xE9, 0x20AC}},
          {"truncated character at the end", Bytes("a\xE2\x82"), 10, {'a', 0x82}},
          {"encoded surrogate stays a unit", Bytes("\xED\xA0\x80"), 10, {0xD800}},
          // Beyond U+10FFFF no pair exists: one replacement unit, and the text
          // goes on after it.
          {"four bytes above U+10FFFF", Bytes("a\xF4\x90\x80\x80z"), 10, {'a', 0xFFFD, 'z'}},
          {"five bytes", Bytes("\xF8\x88\x80\x80\x80z"), 10, {0xFFFD, 'z'}},
          {"five bytes whose pair would wrap to a slash",
           Bytes("\xF8\xA8\x9B\xB0\x80"),
           10,
           {0xFFFD}},
          {"six bytes", Bytes("\xFC\x84\x80\x80\x80\x80z"), 10, {0xFFFD, 'z'}},
          {"seven bytes", Bytes("\xFE\x82\x80\x80\x80\x80\x80"), 10, {0xFFFD}},
          {"replacement fits in one unit of room", Bytes("\xF4\x90\x80\x80"), 2, {0xFFFD}},
      });
}

// With room 4, three bytes are left for text; 'a' takes one, and the three bytes of 0x20AC no
// longer fit, so the text ends after 'a'. Lone surrogates are encoded as three bytes like other
// units in their range, so 0xD800 becomes ED A0 80.
TEST(StringConvertTest, Utf16ToUtf8) {
  RunCases<char, uint16_t>(
      Utf16ToUtf8,
      {
          {"three-byte character does not fit in two", {'a', 0x20AC}, 4, Bytes("a")},
          {"three-byte character fits", {'a', 0x20AC}, 5, Bytes("a\xE2\x82\xAC")},
          {"pair", {0xD83D, 0xDE00}, 5, Bytes("\xF0\x9F\x98\x80")},
          {"high surrogate before terminator", {'a', 0xD800}, 10, Bytes("a\xED\xA0\x80")},
          {"lone low surrogate",
           {0xDC00, 'b'},
           10,
           Bytes("\xED\xB0\x80"
                 "b")},
          {"no room", {'a'}, 0, {}},
      });
}

// UTF-32 can hold the value of the seven-byte form, so no replacement is made here as it is on the
// way to UTF-16.
TEST(StringConvertTest, Utf8ToUtf32) {
  RunCases<uint32_t, char>(
      Utf8ToUtf32, {
                       {"mixed", Bytes("a\xC3\xA9\xF0\x9F\x98\x80"), 10, {'a', 0xE9, 0x1F600}},
                       {"seven-byte form is one character",
                        Bytes("\xFE\x82\x80\x80\x80\x80\x80"
                              "a"),
                        10,
                        {0x80000000, 'a'}},
                       {"cut", Bytes("abc"), 2, {'a'}},
                   });
}

// The seven-byte form needs room 8 because of the terminator; with 7 the result is empty.
TEST(StringConvertTest, Utf32ToUtf8) {
  RunCases<char, uint32_t>(
      Utf32ToUtf8, {
                       {"seven bytes need room for seven", {0x80000000}, 7, {}},
                       {"seven bytes", {0x80000000}, 8, Bytes("\xFE\x82\x80\x80\x80\x80\x80")},
                       {"mixed", {'a', 0xE9}, 10, Bytes("a\xC3\xA9")},
                   });
}

// A low surrogate followed by a high one is in the wrong order and stays two characters.
TEST(StringConvertTest, Utf16AndUtf32) {
  RunCases<uint32_t, uint16_t>(Utf16ToUtf32,
                               {
                                   {"pair and letter", {0xD83D, 0xDE00, 'b'}, 10, {0x1F600, 'b'}},
                                   {"lone surrogates", {0xDC00, 0xD800}, 10, {0xDC00, 0xD800}},
                               });
  // The first row shows that conversion stops at the first character that does not fit: 'b' would
  // fit in the one free unit but is not written.
  RunCases<uint16_t, uint32_t>(
      Utf32ToUtf16, {
                        {"pair does not fit", {0x1F600, 'b'}, 2, {}},
                        {"pair fits", {0x1F600, 'b'}, 3, {0xD83D, 0xDE00}},
                        {"all", {0x1F600, 'b'}, 4, {0xD83D, 0xDE00, 'b'}},
                        {"above U+10FFFF", {0x110000, 0xA1BC00, 'b'}, 10, {0xFFFD, 0xFFFD, 'b'}},
                    });
}

// One character of a mixed text in each encoding.
struct Char {
  uint32_t cp;
  std::string_view utf8;
  U16 utf16;
};

// Short and long characters alternate, so that many sizes fall inside a character: the UTF-8 form
// has 17 bytes, the UTF-16 form 9 units. Only well-formed characters belong here, because
// SweepSizes takes the expected text straight from these columns.
const Char kMixed[] = {
    {'a', "a", {'a'}},
    {0xE9, "\xC3\xA9", {0xE9}},
    {0x20AC, "\xE2\x82\xAC", {0x20AC}},
    {0x1F600, "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    {'z', "z", {'z'}},
    {0x10FFFF, "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {0x7FF, "\xDF\xBF", {0x7FF}},
};

U8 In8(const Char& c) {
  return Bytes(c.utf8);
}
U16 In16(const Char& c) {
  return c.utf16;
}
U32 In32(const Char& c) {
  return {c.cp};
}

// At every destination size the result is the longest run of whole characters that fits
// in n-1 units.
template <typename S, typename D>
void SweepSizes(D* (*convert)(D*, const S*, uint32_t), std::vector<S> (*from)(const Char&),
                std::vector<D> (*to)(const Char&)) {
  std::vector<S> src;
  size_t total = 0;
  for (const Char& c : kMixed) {
    std::vector<S> units = from(c);
    src.insert(src.end(), units.begin(), units.end());
    total += to(c).size();
  }
  // The full text first fits at total + 1, with its terminator; total + 2 adds a size with room to
  // spare.
  for (uint32_t n = 0; n <= total + 2; ++n) {
    SCOPED_TRACE(n);
    std::vector<D> expected;
    for (const Char& c : kMixed) {
      std::vector<D> units = to(c);
      // The test for 0 must come first, since n - 1 would wrap to the largest value. The loop ends
      // instead of skipping: at n = 9 towards UTF-8 six bytes are used, the next character needs
      // four, and the 'z' after it must not fill the gap.
      if (n == 0 || expected.size() + units.size() > n - 1) break;
      expected.insert(expected.end(), units.begin(), units.end());
    }
    EXPECT_EQ(Convert(convert, src, n), expected);
  }
}

TEST(StringConvertTest, EveryDestinationSizeKeepsWholeCharacters) {
  SweepSizes(Utf8ToUtf16, In8, In16);
  SweepSizes(Utf16ToUtf8, In16, In8);
  SweepSizes(Utf8ToUtf32, In8, In32);
  SweepSizes(Utf32ToUtf8, In32, In8);
  SweepSizes(Utf16ToUtf32, In16, In32);
  SweepSizes(Utf32ToUtf16, In32, In16);
}

// The block-at-a-time converters against the plain ones: every kind of character at every
// place of a block, inside and after ASCII runs longer than a block, at every destination
// size, and texts that end just before a page boundary.
const std::string_view kOddCharacters[] = {
    "\xC3\xA9",
    "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80",
    "\xF4\x90\x80\x80",
    "\xF8\x88\x80\x80\x80",
    "\xFE\x82\x80\x80\x80\x80\x80",
    "\x80",
    "\xFF",
    "\xC3",
    "\xE2\x82",
    "\xF0\x9F\x98",
    "\x7F",
};

std::vector<std::string> MixedTexts() {
  std::vector<std::string> texts;
  const std::string run = "0123456789abcdefghijklmnopqrstuvwxyz!";
  for (std::string_view odd : kOddCharacters) {
    // Each odd character is placed twice: before more ASCII, where a truncated one takes in
    // following letters, and at the very end, where it meets the terminator. Twelve characters at
    // 19 places in two shapes make 456 texts.
    for (size_t at = 0; at <= 18; ++at) {
      texts.push_back(run.substr(0, at) + std::string(odd) + run);
      texts.push_back(run + run.substr(0, at) + std::string(odd));
    }
  }
  return texts;
}

// Stops at the first zero or after n units, so it stays in bounds when no terminator was written.
// What lies behind the terminator is not compared, and the two converters may differ there.
template <typename U>
std::vector<U> Upto(const U* p, uint32_t n) {
  std::vector<U> out;
  for (uint32_t i = 0; i < n && p[i] != 0; ++i) out.push_back(p[i]);
  return out;
}

void ExpectSameAsPlain(const char* text, uint32_t n) {
  // One unit more than the room is allocated and filled with 0x3F; that last unit is the guard
  // checked below.
  U16 fast(n + 1, 0x3F);
  U16 plain(n + 1, 0x3F);
  ASSERT_EQ(Utf8ToUtf16(fast.data(), text, n), fast.data());
  sup::PlainUtf8ToUtf16(plain.data(), text, n);
  EXPECT_EQ(Upto(fast.data(), n), Upto(plain.data(), n)) << "to UTF-16, room " << n;
  if (n != 0) {
    // Without a terminator Upto returns n units, so this reads the guard, which is not 0, and the
    // check fails.
    EXPECT_EQ(fast[Upto(fast.data(), n).size()], 0);
  }
  EXPECT_EQ(fast[n], 0x3F) << "written past the room";

  // No UTF-8 form gives more UTF-16 units than it has bytes, so this size holds the whole text and
  // its terminator.
  U16 wide(std::strlen(text) + 1);
  // The plain converter makes the source for the way back, so a fault in the fast one cannot spoil
  // the second comparison.
  sup::PlainUtf8ToUtf16(wide.data(), text, static_cast<uint32_t>(wide.size()));
  U8 fastBack(n + 1, 0x3F);
  U8 plainBack(n + 1, 0x3F);
  ASSERT_EQ(Utf16ToUtf8(fastBack.data(), wide.data(), n), fastBack.data());
  sup::PlainUtf16ToUtf8(plainBack.data(), wide.data(), n);
  EXPECT_EQ(Upto(fastBack.data(), n), Upto(plainBack.data(), n)) << "to UTF-8, room " << n;
  if (n != 0) {
    EXPECT_EQ(fastBack[Upto(fastBack.data(), n).size()], 0);
  }
  EXPECT_EQ(fastBack[n], 0x3F) << "written past the room";
}

TEST(FastConvertTest, AgreesWithThePlainConvertersAtEverySize) {
  for (const std::string& text : MixedTexts()) {
    SCOPED_TRACE(text);
    // The way back can be longer than the text: a lone byte 0x80 becomes the unit 0x80, which
    // takes two bytes in UTF-8. One byte more and the terminator give size() + 2, so the largest
    // rooms also cover uncut results.
    for (uint32_t n = 0; n <= text.size() + 2; ++n) ExpectSameAsPlain(text.c_str(), n);
  }
}

// UTF-16 units of every length class, lone and paired surrogates among them, inside and
// after ASCII runs, at every destination size.
TEST(FastConvertTest, Utf16UnitsOfEveryKindAgreeWithThePlainConverter) {
  // The rows with several units test near misses: a high surrogate before a letter, two high ones
  // in a row, and a lone high one followed by a real pair. That last row must give three bytes for
  // the first unit and four for the pair.
  const U16 kUnits[] = {{0x80},
                        {0x7FF},
                        {0x800},
                        {0xD7FF},
                        {0xFFFF},
                        {0xD800},
                        {0xDC00},
                        {0xD83D, 0xDE00},
                        {0xD800, 'a'},
                        {0xDBFF, 0xDBFF},
                        {0xE9},
                        {0x7F},
                        {0xD800, 0xD800, 0xDC00}};
  const U16 run = {'w', 'o', 'r', 'd', 's', ' ', 'a', 'n', 'd',
                   ' ', 'm', 'o', 'r', 'e', '!', '?', '#', '.'};
  for (const U16& units : kUnits) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{18}}) {
      U16 wide(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(at));
      wide.insert(wide.end(), units.begin(), units.end());
      wide.insert(wide.end(), run.begin(), run.end());
      // The same units come again just before the terminator, so a high surrogate at the end has
      // no partner to look at.
      wide.insert(wide.end(), units.begin(), units.end());
      wide.push_back(0);
      // A unit takes at most three bytes in UTF-8 (a pair takes four for two units), so this bound
      // goes beyond the longest result.
      for (uint32_t n = 0; n <= 3 * wide.size() + 2; ++n) {
        SCOPED_TRACE(testing::Message() << "unit " << units[0] << " at " << at << " room " << n);
        U8 fast(n + 1, 0x3F);
        U8 plain(n + 1, 0x3F);
        Utf16ToUtf8(fast.data(), wide.data(), n);
        sup::PlainUtf16ToUtf8(plain.data(), wide.data(), n);
        // The first mismatch ends the test; otherwise one fault could be reported at a great many
        // sizes.
        ASSERT_EQ(Upto(fast.data(), n), Upto(plain.data(), n));
        EXPECT_EQ(fast[n], 0x3F) << "written past the room";
      }
    }
  }
}

TEST(FastConvertTest, TextsEndingAtAPageBoundaryConvertLikeThePlainOnes) {
  constexpr size_t kPage = 4096;
  void* pages = std::aligned_alloc(kPage, 2 * kPage);
  ASSERT_NE(pages, nullptr);
  char* end = static_cast<char*>(pages) + kPage;
  const std::string run = "page edge text, page edge text, \xE2\x82\xAC and more text";
  // The lengths also cut the text inside its three-byte character, which starts at byte 32:
  // lengths 33 and 34 end with a truncated form right at the page edge.
  for (size_t length = 1; length <= run.size(); ++length) {
    SCOPED_TRACE(length);
    // Places the terminator on the last byte of the first page.
    char* text = end - length - 1;
    std::memcpy(text, run.data(), length);
    text[length] = '\0';
    // The second page is readable, so reading across the edge does not fault. It is filled with
    // letters instead, so that bytes taken from behind the terminator would turn up in the result.
    std::memset(end, 'x', kPage);
    ExpectSameAsPlain(text, static_cast<uint32_t>(length + 1));
    // The whole text has 49 bytes, so 64 leaves room behind the result, while the call before
    // gives just one unit per byte and the terminator.
    ExpectSameAsPlain(text, 64);
  }
  // UTF-16 text whose terminator is the last unit of the page.
  auto* units = reinterpret_cast<uint16_t*>(end);
  // At most 40 units with five accented letters among them make 45 bytes, so a room of 64 never
  // cuts the text. The next page still holds the letters from the loop above.
  for (size_t length = 1; length <= 40; ++length) {
    SCOPED_TRACE(length);
    uint16_t* wide = units - length - 1;
    for (size_t i = 0; i < length; ++i)
      wide[i] = static_cast<uint16_t>(i % 7 == 6 ? 0xE9 : 'a' + i % 26);
    wide[length] = 0;
    U8 fast(64, 0x3F);
    U8 plain(64, 0x3F);
    Utf16ToUtf8(fast.data(), wide, 64);
    sup::PlainUtf16ToUtf8(plain.data(), wide, 64);
    EXPECT_EQ(Upto(fast.data(), 64), Upto(plain.data(), 64));
  }
  std::free(pages);
}

// The raw allocation beneath tagged memory, counted and optionally refused.
std::atomic<uint32_t> g_allocations{0};
std::atomic<bool> g_refuse{false};

// Stands in for the system allocator. A refused request is not counted, so g_allocations tells
// only how many requests were passed on to OsdAllocateMemory.
uint32_t CountingAllocate(uint64_t size, uint32_t kind, void** pointer) {
  if (g_refuse.load()) {
    *pointer = nullptr;
    return SVC_NO_MEMORY;
  }
  g_allocations.fetch_add(1);
  return OsdAllocateMemory(size, kind, pointer);
}

// The order matters: the manager is started and the block count taken before the counting
// allocator goes in, so requests made while starting are not counted. TearDown takes it out,
// compares the block count with the one from the start, and only then stops the manager, so a work
// area that was not given back fails the test that used it.
class CrossConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    PrvGetMemoryStatistics(&before_);
    // These are globals shared by the tests, so a count or a refusal left by an earlier test has
    // to be cleared.
    g_allocations = 0;
    g_refuse = false;
    PrvSetOsAllocate(CountingAllocate);
  }
  void TearDown() override {
    PrvSetOsAllocate(nullptr);
    PRV_MEMORY_STATISTICS after{};
    PrvGetMemoryStatistics(&after);
    EXPECT_EQ(after.blocksInUse, before_.blocksInUse) << "work area leaked";
    PrvDeinitMemoryManager();
  }
  PRV_MEMORY_STATISTICS before_{};
};

using ByteConverter = char* (*)(char*, const char*, uint32_t);

// The two halves of a conversion are not symmetric: Latin-1 is widened in full, but Utf16ToSbcs
// narrows to ASCII, so 0xE9 reaches UTF-8 yet comes back as '#'. Narrowing works unit by unit,
// which is why a pair gives two marks, and just one when the room of 2 leaves space for a single
// unit.
TEST_F(CrossConvertTest, ConvertsThroughUtf16) {
  const struct {
    const char* name;
    ByteConverter convert;
    std::string_view src;
    uint32_t n;
    std::string_view expected;
  } cases[] = {
      {"latin-1 to UTF-8", SbcsToUtf8, "\xE9", 10, "\xC3\xA9"},
      {"latin-1 cut before a whole character", SbcsToUtf8, "\xE9\xE9", 4, "\xC3\xA9"},
      {"accent to single-byte", Utf8ToSbcs, "\xC3\xA9", 10, "#"},
      {"pair to single-byte is two marks", Utf8ToSbcs, "\xF0\x9F\x98\x80", 10, "##"},
      {"pair cut to one unit", Utf8ToSbcs, "\xF0\x9F\x98\x80", 2, "#"},
      {"ascii to single-byte", Utf8ToSbcs, "plain", 10, "plain"},
      {"accent to local", Utf8ToMbcs, "\xC3\xA9", 10, "#"},
      {"local beyond ascii", MbcsToUtf8,
       "\xE9"
       "a",
       10, "#a"},
      {"local 0x80 is not ascii", MbcsToUtf8, "\x80", 10, "#"},
      {"local 0x7F is ascii", MbcsToUtf8, "\x7F", 10, "\x7F"},
      {"latin-1 to local", SbcsToMbcs, "\xE9x", 10, "#x"},
      {"local to latin-1", MbcsToSbcs, "\xE9x", 10, "#x"},
      {"room for the terminator only", SbcsToUtf8, "ab", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.convert, Bytes(c.src), c.n), Bytes(c.expected));
  }
  // Checked once after the loop, so it covers the whole table.
  EXPECT_EQ(g_allocations.load(), 0u) << "short texts stay on the stack";
}

TEST_F(CrossConvertTest, NoRoomWritesNothing) {
  for (ByteConverter convert :
       {SbcsToUtf8, Utf8ToSbcs, MbcsToUtf8, Utf8ToMbcs, SbcsToMbcs, MbcsToSbcs}) {
    EXPECT_EQ(Convert(convert, Bytes("abc"), 0), U8{});
  }
}

TEST_F(CrossConvertTest, LongTextTakesOneHeapWorkArea) {
  std::string latin(1000, '\xE9');
  std::string utf8;
  for (size_t i = 0; i < latin.size(); ++i) utf8 += "\xC3\xA9";
  // Each of the 1000 letters takes two bytes, and the terminator makes 2001. The way back needs
  // 1001 for one mark per letter.
  EXPECT_EQ(Convert(SbcsToUtf8, Bytes(latin), 2001), Bytes(utf8));
  EXPECT_EQ(g_allocations.load(), 1u);
  EXPECT_EQ(Convert(Utf8ToSbcs, Bytes(utf8), 1001), Bytes(std::string(1000, '#')));
  // The counter runs on from the first call, so 2 means one further allocation.
  EXPECT_EQ(g_allocations.load(), 2u);
}

// A caller's generous limit does not make the work area larger than its source.
TEST_F(CrossConvertTest, WorkAreaFollowsTheSourceNotTheLimit) {
  U8 src = Z("short");
  char dst[8] = {};
  // The limit is far larger than the eight bytes of dst, so the converter may write only the text
  // and its terminator and must not fill up to the limit.
  EXPECT_EQ(SbcsToUtf8(dst, src.data(), UINT32_MAX), dst);
  EXPECT_STREQ(dst, "short");
  EXPECT_EQ(g_allocations.load(), 0u);
}

TEST_F(CrossConvertTest, RefusedWorkAreaLeavesAnEmptyResult) {
  g_refuse = true;
  U8 src = Z(std::string(1000, 'a'));
  Destination<char> dst(2000);
  // The source is as long as the one that needed a heap work area above, so the refusal takes
  // effect. The call still returns dst and not null, so a caller sees the failure only as an empty
  // string.
  EXPECT_EQ(SbcsToUtf8(dst.data(), src.data(), 2000), dst.data());
  EXPECT_EQ(dst.units[0], '\0');
}

}  // namespace
