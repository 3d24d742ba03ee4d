// The system formatter: conversions, flags, widths, argument indexes, the system's own value
// kinds, bounded output and console output.
#include "sup/format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/handle.h"
#include "sup/netaddr.h"

namespace {

struct Formatted {
  std::string text;
  uint32_t result;
};

Formatted Fmt(const char* format, ...) {
  char buffer[512];
  // The buffer is filled with a byte other than 0, so a missing terminator would show up in the
  // text.
  std::memset(buffer, 0x7F, sizeof buffer);
  va_list args;
  va_start(args, format);
  uint32_t result = Txtvsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return {buffer, result};
}

// The Fmt calls in a table run while the rows are being built, before the first comparison; what
// names the row in a failure.
struct Row {
  const char* what;
  Formatted got;
  std::string want;
};

// Every row: the text, and a result of the text's bytes plus the terminator.
void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.got.text, row.want);
    // The result counts bytes, not characters: a two-byte character adds 2.
    EXPECT_EQ(row.got.result, row.want.size() + 1);
  }
}

// d and u are unsigned and only i is signed. The size letters change what is read: n keeps the low
// 16 bits, so 0x12345 prints as 0x2345, or 9029, and it does so without a sign, so -1 gives 65535.
TEST(FormatNumbers, DecimalConversionsFlagsWidthsAndSizes) {
  // The sign is written before the fill, so -42 in five places is "-  42". A precision by itself
  // adds nothing, but with a width it turns the fill into zeros: %5.3d gives 00007. Zeros also
  // fill on the right, so %-05d turns 42 into 42000. A width of 65535 means none was given, and
  // larger ones saturate to it.
  ExpectRows({
      {"%d of -1 is unsigned", Fmt("%d", -1), "4294967295"},
      {"%D", Fmt("%D", 42), "42"},
      {"%u", Fmt("%u", 7u), "7"},
      {"%U", Fmt("%U", 7u), "7"},
      {"%i of -1", Fmt("%i", -1), "-1"},
      {"%I of INT32_MIN", Fmt("%I", INT32_MIN), "-2147483648"},
      {"%wi of -1", Fmt("%wi", int64_t{-1}), "-1"},
      {"%wi of INT64_MIN", Fmt("%wi", INT64_MIN), "-9223372036854775808"},
      {"%wu of 2^32", Fmt("%wu", uint64_t{1} << 32), "4294967296"},
      {"%Wd of UINT64_MAX", Fmt("%Wd", UINT64_MAX), "18446744073709551615"},
      {"%nd keeps 16 bits", Fmt("%nd", 0x12345), "9029"},
      {"%ni zero-extends", Fmt("%ni", -1), "65535"},
      // "l" reads a whole long, so a value past 32 bits and the argument after it are right.
      {"%ld of 2^33", Fmt("%ld %d", 1L << 33, 5), "8589934592 5"},
      {"%ld of -1 is unsigned", Fmt("%ld", -1L), "18446744073709551615"},
      {"%li of LONG_MIN", Fmt("%li", LONG_MIN), "-9223372036854775808"},
      {"%lu of ULONG_MAX", Fmt("%lu", ULONG_MAX), "18446744073709551615"},
      {"%LD", Fmt("%LD", 12L), "12"},
      {"%3.3ld", Fmt("%3.3ld", 7L), "007"},
      {"%1:ld %0:s by index", Fmt("%1:ld %0:s", "x", 1L << 40), "1099511627776 x"},
      {"%+d", Fmt("%+d", 5), "+5"},
      {"%+d of 0", Fmt("%+d", 0), "+0"},
      {"% d blank flag", Fmt("% d", 5), "5"},
      {"%05d", Fmt("%05d", 42), "00042"},
      {"%-5d", Fmt("%-5d", 42), "42   "},
      {"%.3d only zero-fills", Fmt("%.3d", 7), "7"},
      {"%5.3d", Fmt("%5.3d", 7), "00007"},
      {"%05i sign before fill", Fmt("%05i", -42), "-0042"},
      {"%5i", Fmt("%5i", -42), "-  42"},
      {"%-05d fills zeros after", Fmt("%-05d", 42), "42000"},
      {"%+5d", Fmt("%+5d", 42), "+  42"},
      {"%2d narrower than digits", Fmt("%2d", 12345), "12345"},
      {"%.1d precision does not cut", Fmt("%.1d", 12345), "12345"},
      {"%65535d is not given", Fmt("%65535d", 5), "5"},
      {"%70000d saturates to not given", Fmt("%70000d", 5), "5"},
  });
}

TEST(FormatNumbers, HexadecimalKeepsTheLowestDigitsOfAFixedCount) {
  int marker = 0;
  void* pointer = &marker;
  char pointerText[32];
  // The address differs from run to run, so the expected digits are made by the C library.
  std::snprintf(pointerText, sizeof pointerText, "%016" PRIxPTR,
                reinterpret_cast<uintptr_t>(pointer));
  // Without a width there are 8 digits, or 16 for l and p. A smaller width keeps the lowest
  // digits, so 0x1234 in two places is 34, while a larger one pads with blanks or, with the zero
  // flag, zeros. The w that makes decimals read 64 bits leaves x at 32.
  ExpectRows({
      {"%x", Fmt("%x", 255), "000000ff"},
      {"%X", Fmt("%X", 255), "000000FF"},
      {"%2x", Fmt("%2x", 0x1234), "34"},
      {"%4x", Fmt("%4x", 0x12345), "2345"},
      {"%10x", Fmt("%10x", 1), "  00000001"},
      {"%-10X", Fmt("%-10X", 0xABCDEF), "00ABCDEF  "},
      {"%010x", Fmt("%010x", 1), "0000000001"},
      {"%+x", Fmt("%+x", 1), "+00000001"},
      {"%wx still 32 bits", Fmt("%wx", 0xDEADBEEFu), "deadbeef"},
      {"%lx has the digits of a long", Fmt("%lx", 0xDEADBEEFul), "00000000deadbeef"},
      {"%p 16 digits", Fmt("%p", pointer), pointerText},
      {"%P null", Fmt("%P", static_cast<void*>(nullptr)), "0000000000000000"},
      {"%4p", Fmt("%4p", reinterpret_cast<void*>(uintptr_t{0x123456789ABCDEF0})), "def0"},
  });
}

// "l" makes every integer kind read a whole long: a value past 32 bits prints from all of its
// bits where the letter shows them, and the argument after it is read from the right place.
TEST(FormatNumbers, LongSizeReadsSixtyFourBitsForEveryIntegerKind) {
  // The low 32 bits are zero, so a conversion that reads only half of the argument loses the value
  // visibly.
  constexpr unsigned long kHigh = 0x1234567800000000ul;
  constexpr uint32_t kTime = 0x5F000000;
  // The same fields without l serve as the reference, which keeps these rows independent of the
  // wording of messages.
  Formatted timeAlone = Fmt("%2m|%d", kTime, 5);
  Formatted errorAlone = Fmt("%e|%d", 2u, 5);
  ExpectRows({
      {"%ld", Fmt("%ld|%d", kHigh | 9, 5), "1311768464867721225|5"},
      {"%Lu", Fmt("%Lu|%d", kHigh, 5), "1311768464867721216|5"},
      {"%li", Fmt("%li|%d", -static_cast<long>(kHigh), 5), "-1311768464867721216|5"},
      {"%lx", Fmt("%lx|%d", kHigh | 0x9ABCDEF0, 5), "123456789abcdef0|5"},
      {"%lX", Fmt("%lX|%d", kHigh | 0x9ABCDEF0, 5), "123456789ABCDEF0|5"},
      {"%LX", Fmt("%LX|%d", kHigh, 5), "1234567800000000|5"},
      {"%8.8lx keeps the lowest digits", Fmt("%8.8lx|%d", kHigh | 0xBEEF, 5), "0000beef|5"},
      {"%-18lx", Fmt("%-18lx|%d", kHigh, 5), "1234567800000000  |5"},
      {"%0:lx by index", Fmt("%1:d %0:lx", kHigh, 5), "5 1234567800000000"},
      {"%lc keeps the low byte", Fmt("%lc|%d", kHigh | 'A', 5), "A|5"},
      {"%le reads the status from a long", Fmt("%le|%d", kHigh | 2, 5), errorAlone.text},
      {"%2lm reads the time from a long", Fmt("%2lm|%d", kHigh | kTime, 5), timeAlone.text},
      {"%wx reads 32 bits", Fmt("%wx|%d", 0xDEADBEEFu, 5), "deadbeef|5"},
      {"%nx reads 32 bits", Fmt("%nx|%d", 0xDEADBEEFu, 5), "deadbeef|5"},
      {"%x reads 32 bits", Fmt("%x|%d", 0xDEADBEEFu, 5), "deadbeef|5"},
      {"%c reads 32 bits", Fmt("%c|%d", 'B', 5), "B|5"},
  });
  // The rows above only compare two outputs with each other. These checks make sure that the
  // references themselves read their second argument correctly.
  EXPECT_NE(errorAlone.text.find("|5"), std::string::npos) << errorAlone.text;
  EXPECT_NE(timeAlone.text.find("|5"), std::string::npos) << timeAlone.text;
}

TEST(FormatText, StringsCharactersAndFixedWidthText) {
  // For s the width is a minimum and the precision a limit on the whole field, fill included, so
  // %10.3s prints three characters and no blanks. For t the width is exact: longer text is cut,
  // shorter text filled on the right. Null text prints nothing, not even its fill.
  ExpectRows({
      {"%s", Fmt("%s", "abc"), "abc"},
      {"%S", Fmt("%S", "abc"), "abc"},
      {"%5s", Fmt("%5s", "ab"), "   ab"},
      {"%-5s", Fmt("%-5s", "ab"), "ab   "},
      {"%05s", Fmt("%05s", "ab"), "000ab"},
      {"%.1s", Fmt("%.1s", "ab"), "a"},
      {"%10.3s caps the field", Fmt("%10.3s", "abcdef"), "abc"},
      {"%4t cuts", Fmt("%4t", "abcdef"), "abcd"},
      {"%4t fills", Fmt("%4t", "ab"), "ab  "},
      {"%T without width", Fmt("%T", "abc"), "abc"},
      {"%6.2t", Fmt("%6.2t", "abcdef"), "ab"},
      {"null text", Fmt("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"null text with width", Fmt("[%5s]", static_cast<const char*>(nullptr)), "[]"},
      {"width counts characters", Fmt("%3s", "\xC3\xA9"), "  \xC3\xA9"},
      {"precision counts characters", Fmt("%.2s", "\xC3\xA4\xC3\xB6\xC3\xBC"), "\xC3\xA4\xC3\xB6"},
      {"%c of 0x141", Fmt("%c", 0x141), "A"},
      {"%C", Fmt("%C", 'z'), "z"},
      {"%c writes one byte", Fmt("%c", 0xC3), "\xC3"},
      {"%c of 0 writes nothing", Fmt("[%c]", 0), "[]"},
      {"%5c ignores width", Fmt("%5c", 'q'), "q"},
  });
}

// Pairs are resolved while the format is parsed, so argument text passes through unchanged. The
// width counts it as it stands: "5%%" has three characters and gets three blanks in front.
TEST(FormatText, PercentPairsCollapseOnlyInTheFormat) {
  ExpectRows({
      {"format pair", Fmt("100%%"), "100%"},
      {"two pairs", Fmt("%%%%"), "%%"},
      {"pair before a field", Fmt("%%%d", 5), "%5"},
      {"pair after a field", Fmt("%d%%", 5), "5%"},
      {"pair is not a specifier", Fmt("%%s"), "%s"},
      {"argument text is taken as it is", Fmt("%s", "100%%"), "100%%"},
      {"argument with width", Fmt("%6s", "5%%"), "   5%%"},
  });
}

TEST(FormatFloat, PlatformRenderingWithPrecisionOnly) {
  char narrowed[64];
  // 0.1 is not exact in single precision and shows as 0.1000000015 with ten decimals, so the rows
  // can tell whether a value was narrowed. Only w keeps the double.
  std::snprintf(narrowed, sizeof narrowed, "%.10f", static_cast<double>(0.1f));
  // A rendering of 62 characters still fits the work area. One of 72, or the 301 digits of 1e300,
  // is dropped whole instead of cut, and the text around the field is still written.
  ExpectRows({
      {"%f", Fmt("%f", 1.5), "1.500000"},
      {"%F", Fmt("%F", -2.25), "-2.250000"},
      {"%.2f", Fmt("%.2f", 1.5), "1.50"},
      {"%.0f counts as not given", Fmt("%.0f", 1.5), "1.500000"},
      {"%.3wf", Fmt("%.3wf", 0.1), "0.100"},
      {"%f narrows to single precision", Fmt("%.10f", 0.1), narrowed},
      {"%lf narrows too: l is for integers", Fmt("%.10lf", 0.1), narrowed},
      {"%wf keeps double precision", Fmt("%.10wf", 0.1), "0.1000000000"},
      {"width and flags do not apply", Fmt("%-+10f", 1.5), "1.500000"},
      {"a rendering that fills the work area", Fmt("%.60wf", 1.5),
       "1." + std::string("5") + std::string(59, '0')},
      {"a rendering too long is refused", Fmt("[%.70wf]", 1.5), "[]"},
      {"a huge value is refused", Fmt("[%wf]", 1e300), "[]"},
  });
}

// A specifier without a conversion must not consume an argument, or the fields after it would read
// the wrong ones. The skip flag is the opposite case: its field prints nothing but does take its
// argument. The two bytes of a multi-byte letter go together, or the second would appear in the
// output.
TEST(FormatSpecifiers, WithoutConversionPrintNothingAndTakeNoArgument) {
  ExpectRows({
      {"%d%k", Fmt("%d%k", 5), "5"},
      {"%k%d", Fmt("%k%d", 5), "5"},
      {"%E is no conversion", Fmt("%E%d", 5), "5"},
      {"size letter then no conversion", Fmt("%lk%d", 5), "5"},
      {"percent at the end", Fmt("abc%"), "abc"},
      {"flags and width at the end", Fmt("ab%-5"), "ab"},
      {"size letter at the end", Fmt("ab%w"), "ab"},
      {"multi-byte letter is consumed whole", Fmt("%\xC3\xA9|%d", 5), "|5"},
      {"skip flag takes its argument", Fmt("%!d %d", 1, 2), " 2"},
      {"empty format", Fmt(""), ""},
  });
}

TEST(FormatIndexes, ExplicitIndexesReorderTheArguments) {
  // The arguments are taken in index order, whatever the order of the fields. An index that no
  // field names takes none, so %1:d alone reads the first argument. When an index is named with
  // two kinds the last one decides: with %0:s|%0:d the number is printed and the text field stays
  // empty.
  ExpectRows({
      {"two fields swapped", Fmt("%1:s %0:d", 7, "x"), "x 7"},
      {"three fields", Fmt("%2:d %0:d %1:d", 1, 2, 3), "3 1 2"},
      {"index repeated", Fmt("%0:d-%0:x", 255), "255-000000ff"},
      {"index then width", Fmt("[%0:5d]", 42), "[   42]"},
      {"index then width with a zero", Fmt("[%0:05d]", 42), "[   42]"},
      {"flag before the index", Fmt("[%-1:5d|%0:d]", 3, 42), "[42   |3]"},
      {"colon without a number is sequential", Fmt("%:d", 9), "9"},
      {"explicit indexes do not advance", Fmt("%1:s %d", 5, "x"), "x 5"},
      {"an unused index takes no argument", Fmt("%1:d", 9), "9"},
      {"an index beyond the slots prints nothing", Fmt("%40:d|%d", 3), "|3"},
      {"the last kind of an index counts", Fmt("%0:s|%0:d", 12), "|12"},
      {"index 0 named twice", Fmt("%1:d %0:d %0:d", 1, 2), "2 1 1"},
      {"zero flag before index 0", Fmt("[%00:5d]", 42), "[00042]"},
      {"zero flag before index 1", Fmt("[%01:5d|%0:d]", 1, 42), "[00042|1]"},
      {"numbers of other sizes share a slot", Fmt("%0:wd|%0:d", 7), "7|7"},
  });
}

TEST(FormatIndexes, FieldsBeyondTheSegmentTableStillFormat) {
  std::string format;
  // There are 40 fields but just 32 arguments. Fields past the 32nd must take none, as reading on
  // would leave the argument list; they print nothing, while the commas between them remain.
  for (int i = 0; i < 40; ++i) format += "%d,";
  format += "end";
  Formatted got = Fmt(format.c_str(), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  std::string want;
  for (int i = 0; i < 32; ++i) want += std::to_string(i) + ",";
  want += std::string(8, ',') + "end";
  EXPECT_EQ(got.text, want);
  EXPECT_EQ(got.result, want.size() + 1);
}

TEST(FormatIndexes, LiteralTextBeyondTheSegmentTableIsWritten) {
  std::string format;
  std::string want;
  for (int i = 0; i < 34; ++i) {
    format += "<%" + std::to_string(33 - i) + ":c>";
    // The indexes run from 33 down to 0, and the arguments are A to Z followed by A to F, so index
    // n expects the letter n % 26: 33 gives H, 32 gives G.
    want += "<" + std::string(1, static_cast<char>('A' + (33 - i) % 26)) + ">";
  }
  format += "tail%%";
  want += "tail%";
  Formatted got =
      Fmt(format.c_str(), 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O',
          'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'A', 'B', 'C', 'D', 'E', 'F');
  // Indexes 32 and 33 have no slot: their fields print nothing.
  want.replace(want.find("<G>"), 3, "<>");
  // The replacement hits the right field because indexes 33 and 32 come first in the format, ahead
  // of indexes 7 and 6, which expect the same letters.
  want.replace(want.find("<H>"), 3, "<>");
  EXPECT_EQ(got.text, want);
}

constexpr SVC_HANDLE MakeHandle(uint32_t type, uint32_t low) {
  // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<SVC_HANDLE>(type) << 32) | low;
}

TEST(FormatSystemKinds, HandlesShowTypeNameAndSixteenDigits) {
  // Width and precision apply to the name only; the number keeps its 16 digits even with a width
  // of 2. The number is written as two halves of eight digits, which is why the plus flag appears
  // twice. A type without a name still shows its digits.
  ExpectRows({
      {"%h", Fmt("%h", MakeHandle(HANDLE_TYPE_CONNECTION, 5)), "CONNECTION:0x0004000100000005"},
      {"%H", Fmt("%H", MakeHandle(HANDLE_TYPE_TIMER, 0x00802001)), "TIMER:0x0001000200802001"},
      {"%-12h pads the name", Fmt("%-12h|", MakeHandle(HANDLE_TYPE_FILE, 0xABCDEF)),
       "FILE        :0x0003000100ABCDEF|"},
      {"%.4h cuts the name", Fmt("%.4h", MakeHandle(HANDLE_TYPE_CONNECTION, 1)),
       "CONN:0x0004000100000001"},
      {"%2h keeps 16 digits", Fmt("%2h", MakeHandle(HANDLE_TYPE_SEM, 0xFFFFFFFF)),
       "SEM:0x00020001FFFFFFFF"},
      {"unknown type", Fmt("%h", MakeHandle(0x12345, 0)), "UNKNOWN:0x0001234500000000"},
      {"%+h signs each half", Fmt("%+h", MakeHandle(HANDLE_TYPE_CONNECTION, 5)),
       "CONNECTION:0x+00040001+00000005"},
      {"reads 64 bits", Fmt("%h|%d", MakeHandle(HANDLE_TYPE_WORK, 2), 9),
       "WORK:0x0005000100000002|9"},
  });
}

TEST(FormatSystemKinds, GuidsInBracesWithFourGroups) {
  const SVC_GUID guid = {{0x12345678, 0x9ABCDEF0, 1, 0xFFFFFFFF}};
  // Width works on each of the four groups separately: with 4, 0x12345678 becomes 5678 and 1
  // becomes 0001.
  ExpectRows({
      {"%g", Fmt("%g", &guid), "{12345678-9ABCDEF0-00000001-FFFFFFFF}"},
      {"%G", Fmt("%G", &guid), "{12345678-9ABCDEF0-00000001-FFFFFFFF}"},
      {"%4g", Fmt("%4g", &guid), "{5678-DEF0-0001-FFFF}"},
      {"null", Fmt("[%g]", static_cast<const SVC_GUID*>(nullptr)), "[]"},
  });
}

TEST(FormatSystemKinds, AddressesAsDottedOctetsAndPort) {
  _tagSYSADR address{};
  address.family = SYSADR_FAMILY_IPV4;
  address.address[0] = 10;
  address.address[1] = 1;
  address.address[2] = 2;
  address.address[3] = 3;
  address.port = 3817;
  _tagSYSADR empty{};
  ExpectRows({
      {"%a", Fmt("%a", &address), "10.1.2.3:3817"},
      {"%A ignores width", Fmt("%20A", &address), "10.1.2.3:3817"},
      {"null", Fmt("[%a]", static_cast<const _tagSYSADR*>(nullptr)), "[]"},
      {"empty record", Fmt("[%a]", &empty), "[]"},
  });
}

TEST(FormatSystemKinds, ErrorsShowSupportTextsCodeAndErrorText) {
  const char* before = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, 181));
  const char* after = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, 182));
  // Rebuilds the expected text from its four parts: the first support text, the code as an
  // unsigned number, the second support text and the message for the code.
  auto expected = [&](uint32_t code) {
    return std::string(before) + std::to_string(code) + after + SvcGetErrorMessage(code);
  };
  ExpectRows({
      {"code 0", Fmt("%e", 0), expected(0)},
      {"code 64", Fmt("%e", 64), expected(64)},
      {"code is unsigned", Fmt("%e", -1), expected(0xFFFFFFFF)},
  });
  // The catalogs are not loaded here: each text is the unloaded-group marker.
  EXPECT_EQ(Fmt("%e", 64).text, "*BADGRP*64*BADGRP**BADGRP*");
  // The width applies to each of the four parts, so the 7 is also padded to ten places.
  EXPECT_EQ(Fmt("%10e", 7).text, "  *BADGRP*         7  *BADGRP*  *BADGRP*");
  // The precision cuts each part to two characters and not the line as a whole.
  EXPECT_EQ(Fmt("%.2e", 7).text, "*B7*B*B");
}

uint32_t TimeOf(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                uint32_t second) {
  _tagSYSDATETIME fields{year, month, day, hour, minute, second, 0, 0};
  uint32_t time = 0;
  EXPECT_EQ(SvcConvertFromLocalTime(&fields, &time), 0u);
  return time;
}

// The width is no width here but selects the pattern: 2 is date and time, 5 the date, 8 the time,
// and 9 has no pattern and prints nothing. Time 0 gives a message instead of a date in 1970.
TEST(FormatSystemKinds, DatesAndTimesByPatternNumber) {
  uint32_t time = TimeOf(2024, 3, 5, 14, 7, 9);
  ExpectRows({
      {"%2m", Fmt("%2m", time), "03/05/2024 14:07:09"},
      {"%5M", Fmt("%5M", time), "03/05/2024"},
      {"%8m", Fmt("%8m", time), "14:07:09"},
      {"pattern 9 is empty", Fmt("[%9m]", time), "[]"},
      {"time 0", Fmt("%2m", 0), SvcGetMessagePtr(0x2808C5)},
  });
}

TEST(FormatSystemKinds, CurrentTimeUsesPatternOne) {
  auto now = [] {
    uint32_t t = 0;
    EXPECT_EQ(SvcGetTime(&t), 0u);
    char text[256];
    EXPECT_EQ(SvcGetDateTimeString(t, DATETIME_SHORT, sizeof text, text), 0u);
    return std::string(text);
  };
  // The minute may change between the calls, so the text is taken before and after, and either one
  // is accepted.
  std::string before = now();
  std::string got = Fmt("%m", -1).text;
  std::string after = now();
  EXPECT_TRUE(got == before || got == after) << got;
  // Without this, three empty strings would pass as equal.
  EXPECT_FALSE(got.empty());
}

TEST(FormatResult, SizeOfTheWholeOutputWithItsTerminator) {
  char buffer[16];
  EXPECT_EQ(Txtsprintf(buffer, "abc"), 4u);
  EXPECT_STREQ(buffer, "abc");
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(Txtsprintf(buffer, ""), 1u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Txtsprintf(buffer, "%d-%s", 12, "ab"), 6u);
  EXPECT_STREQ(buffer, "12-ab");
  // A null format behaves like an empty one: the terminator is written and counted.
  EXPECT_EQ(Txtsprintf(buffer, nullptr), 1u);
  EXPECT_STREQ(buffer, "");
}

uint32_t ViaVsprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t result = Txtvsprintf(buffer, format, args);
  va_end(args);
  return result;
}

TEST(FormatResult, ArgumentListForm) {
  char buffer[32];
  EXPECT_EQ(ViaVsprintf(buffer, "%1:s=%0:u", 3u, "n"), 4u);
  EXPECT_STREQ(buffer, "n=3");
}

// The size includes the terminator, and result is what the uncut output would need, so a result
// larger than size tells the caller that text was lost.
struct CutCase {
  const char* what;
  uint32_t size;
  const char* format;
  const char* argument;
  const char* want;
  uint32_t result;
};

// The buffer has exactly size bytes, so a write past it is caught.
const CutCase kCutCases[] = {
    {"text cut to three bytes", 4, "%s", "abcdef", "abc", 7},
    {"two-byte character does not fit", 3, "a\xC3\xA9%s", "b", "a", 5},
    {"two-byte character just fits", 4, "a\xC3\xA9%s", "b", "a\xC3\xA9", 5},
    {"whole output fits", 5, "a\xC3\xA9%s", "b",
     "a\xC3\xA9"
     "b",
     5},
    {"one byte holds only the terminator", 1, "%s", "abc", "", 4},
    {"nothing after the first cut", 3, "%s",
     "\xE2\x82\xAC"
     "x",
     "", 5},
    {"cut in the argument", 4, "a%s", "b\xC3\xA9", "ab", 5},
    {"cut inside a fill", 5, "%10s", "x", "    ", 11},
    {"percent pair counts one byte", 4, "ab%%%s", "cd", "ab%", 6},
    {"fill after the text", 4, "%-6s|", "ab", "ab ", 8},
};

TEST(FormatBounded, OutputIsCutAtAWholeCharacterAndTerminated) {
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buffer(c.size, 'x');
    // A character is written whole or not at all: a, the two bytes of the next character and the
    // terminator need 4 bytes, so 3 leave just "a". After the first cut nothing more is written,
    // even if a later byte would fit, so the output is a true beginning of the full text.
    EXPECT_EQ(Txtsnprintf(buffer.data(), c.size, c.format, c.argument), c.result);
    EXPECT_STREQ(buffer.data(), c.want);
  }
}

TEST(FormatBounded, CutsFieldsOfEveryKind) {
  const SVC_GUID guid = {{1, 2, 3, 4}};
  for (uint32_t size = 1; size <= 40; ++size) {
    SCOPED_TRACE(size);
    std::string full = Fmt("%g|%h|%x|%-5d|", &guid, MakeHandle(HANDLE_TYPE_EVENT, 3), 7, 8).text;
    std::vector<char> buffer(size, 'x');
    uint32_t result = Txtsnprintf(buffer.data(), size, "%g|%h|%x|%-5d|", &guid,
                                  MakeHandle(HANDLE_TYPE_EVENT, 3), 7, 8);
    // The result must not depend on the buffer size. The text consists of single-byte characters,
    // so each cut falls exactly at size - 1.
    EXPECT_EQ(result, full.size() + 1);
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, size - 1));
  }
}

// A line whose fields all take their arguments in turn is written while it is parsed; a named
// index met part-way makes the whole line start again in index order, with nothing left of
// the first try, also where the buffer cuts it.
TEST(FormatBounded, ANamedIndexAfterFieldsInTurnStartsTheLineAgain) {
  // The last field takes index 2 in turn, as the named one before it does.
  const std::string full = "ab 5 5|0000001f|31";
  // The fields in turn take indexes 0 and 1, and the named ones in between do not advance the
  // count, so the last %d reads index 2: 0x1F, or 31.
  EXPECT_EQ(Fmt("%s %d %1:d|%2:x|%d", "ab", 5, 0x1F).text, full);
  // The text has 18 characters, so 19 is the first size that holds all of it, and 20 leaves a byte
  // to spare.
  for (uint32_t size = 1; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> buffer(size, 'x');
    uint32_t result = Txtsnprintf(buffer.data(), size, "%s %d %1:d|%2:x|%d", "ab", 5, 0x1F);
    EXPECT_EQ(result, full.size() + 1);
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, size - 1));
  }
  ExpectRows({
      {"the last kind of a named index counts", Fmt("%d %0:s", "abc"), " abc"},
      {"in turn after named", Fmt("%1:s %d", 4, "y"), "y 4"},
  });
}

// A size of 0 or a null buffer can be used to measure: the full size is returned and nothing is
// stored. With size 0 not even a terminator is written, as the first byte shows.
TEST(FormatBounded, NoRoomWritesNothingButTellsTheSize) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(Txtsnprintf(buffer, 0, "%s", "abc"), 4u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Txtsnprintf(nullptr, 10, "%s", "abc"), 4u);
  EXPECT_EQ(Txtsprintf(nullptr, "%d", 123), 4u);
}

// The hook holds a pointer to this fixture object, which is destroyed after each test, so TearDown
// has to remove it or later output would go to a dead object.
class ConsoleCapture : public ::testing::Test {
 protected:
  void SetUp() override { PrvSetConsoleOutputHook(&ConsoleCapture::Receive, this); }
  void TearDown() override { PrvSetConsoleOutputHook(nullptr, nullptr); }

  // Static, because the hook takes a plain function and a context pointer; the context leads back
  // to the object.
  static void Receive(uint32_t event, uint8_t byte, void* context) {
    auto* self = static_cast<ConsoleCapture*>(context);
    if (event == PRV_EVENT_CONSOLE_BYTE) {
      self->bytes_.push_back(static_cast<char>(byte));
      // Adds 0 until the completion event has arrived, so any other total means that a byte came
      // after it.
      self->byteEventsAfterDone_ += self->doneEvents_;
    } else if (event == PRV_EVENT_CONSOLE_DONE) {
      ++self->doneEvents_;
    }
  }

  std::string bytes_;
  int doneEvents_ = 0;
  int byteEventsAfterDone_ = 0;
};

TEST_F(ConsoleCapture, EveryByteIsOneEventThenOneCompletion) {
  // The output has 11 bytes, and the result adds 1 for a terminator that is counted but not sent
  // as an event.
  EXPECT_EQ(Txtprintf("%s=%5d \xC3\xA9%%", "n", 42), 12u);
  EXPECT_EQ(bytes_, "n=   42 \xC3\xA9%");
  EXPECT_EQ(doneEvents_, 1);
  EXPECT_EQ(byteEventsAfterDone_, 0);
}

TEST_F(ConsoleCapture, TwoByteCharacterRaisesTwoEvents) {
  EXPECT_EQ(Txtprintf("\xC3\xA9"), 3u);
  ASSERT_EQ(bytes_.size(), 2u);
  // char may be signed, so both bytes are converted before they are compared with values above
  // 127.
  EXPECT_EQ(static_cast<uint8_t>(bytes_[0]), 0xC3);
  EXPECT_EQ(static_cast<uint8_t>(bytes_[1]), 0xA9);
}

TEST(ConsoleWithoutReceiver, WritesNothingAndTellsTheSize) {
  // Clears the receiver explicitly, so the test does not depend on what ran before it.
  PrvSetConsoleOutputHook(nullptr, nullptr);
  EXPECT_EQ(Txtprintf("%s", "abc"), 4u);
}

}  // namespace
