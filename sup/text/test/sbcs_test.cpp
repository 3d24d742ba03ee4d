// Single-byte and local multi-byte strings: one byte per character in both, so every
// family case runs against each; and their converters to and from UTF-16.
#include "sup/sbcs.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sup/mbcs.h"
#include "unit_text.h"

namespace {

using unit_text::Bytes;
using unit_text::Convert;
using unit_text::Destination;
using unit_text::Read;
using unit_text::Z;
using U16 = std::vector<uint16_t>;
using U8 = std::vector<char>;

struct ByteFamily {
  const char* name;
  char* (*ncpy)(char*, const char*, uint32_t);
  char* (*scpy)(char*, const char*, uint32_t);
  char* (*ncat)(char*, const char*, uint32_t);
  int32_t (*cmp)(const char*, const char*);
  int32_t (*icmp)(const char*, const char*);
  int32_t (*ncmp)(const char*, const char*, uint32_t);
  int32_t (*incmp)(const char*, const char*, uint32_t);
  char* (*chr)(const char*, uint32_t);
  int32_t (*cspn)(const char*, const char*);
  char* (*str)(const char*, const char*);
  char* (*istr)(const char*, const char*);
  uint32_t (*len)(const char*);
  uint32_t (*dsplen)(const char*);
  uint32_t (*isalpha)(uint32_t);
  uint32_t (*isxdigit)(uint32_t);
  uint32_t (*toupper)(uint32_t);
  char* (*upr)(char*);
  char* (*index)(const char*, uint32_t);
  char* (*ins)(char*, const char*);
  char* (*del)(char*, uint32_t);
};

const ByteFamily kFamilies[] = {
    {"Sbcs",      Sbcsncpy,     Sbcsscpy,    Sbcsncat, Sbcscmp,   Sbcsicmp, Sbcsncmp,
     Sbcsincmp,   Sbcschr,      Sbcscspn,    Sbcsstr,  Sbcsistr,  Sbcslen,  Sbcsdsplen,
     Sbcsisalpha, Sbcsisxdigit, Sbcstoupper, Sbcsupr,  Sbcsindex, Sbcsins,  Sbcsdel},
    {"Mbcs",      Mbcsncpy,     Mbcsscpy,    Mbcsncat, Mbcscmp,   Mbcsicmp, Mbcsncmp,
     Mbcsincmp,   Mbcschr,      Mbcscspn,    Mbcsstr,  Mbcsistr,  Mbcslen,  Mbcsdsplen,
     Mbcsisalpha, Mbcsisxdigit, Mbcstoupper, Mbcsupr,  Mbcsindex, Mbcsins,  Mbcsdel},
};

void PrintTo(const ByteFamily& family, std::ostream* os) {
  *os << family.name;
}

class ByteFamilyTest : public ::testing::TestWithParam<ByteFamily> {};

TEST_P(ByteFamilyTest, BoundedCopyStaysInsideAndTerminates) {
  const ByteFamily& f = GetParam();
  U8 src = Z("abc");
  for (uint32_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Destination<char> dst(n);
    EXPECT_EQ(f.ncpy(dst.data(), src.data(), n), dst.data());
    if (n == 0) {
      EXPECT_TRUE(dst.Untouched());
      continue;
    }
    EXPECT_TRUE(dst.Terminated());
    EXPECT_EQ(dst.Text(), Bytes(std::string_view("abc").substr(0, n - 1)));
  }
}

TEST_P(ByteFamilyTest, CountedCopyAndBoundedAppend) {
  const ByteFamily& f = GetParam();
  U8 src = Z("abcdef");
  char dst[16] = {};
  EXPECT_EQ(f.scpy(dst, src.data(), 0), nullptr);
  EXPECT_EQ(f.scpy(dst, src.data(), 1), dst);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(f.scpy(dst, src.data(), 3), dst);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(f.scpy(dst, src.data(), 12), dst) << "a short source ends the copy";
  EXPECT_STREQ(dst, "abcdef");

  char text[32] = "already long";
  EXPECT_EQ(f.ncat(text, src.data(), 4), text);
  EXPECT_STREQ(text, "already longabc");
  EXPECT_EQ(f.ncat(text, src.data(), 0), text);
  EXPECT_STREQ(text, "already longabc");
}

TEST_P(ByteFamilyTest, ComparesBytesAsUnsignedAndFoldsAsciiOnly) {
  const ByteFamily& f = GetParam();
  const struct {
    const char* name;
    std::string_view a;
    std::string_view b;
    int32_t cmp;
    int32_t icmp;
  } cases[] = {
      {"equal", "abc", "abc", 0, 0},
      {"case differs", "ABC", "abc", -1, 0},
      {"shorter", "ab", "abc", -1, -1},
      {"longer", "abc", "ab", 1, 1},
      {"no folding above ascii", "\xC9", "\xE9", -1, -1},
      {"high byte above ascii", "\xE9", "A", 1, 1},
      {"empty", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    U8 a = Z(c.a);
    U8 b = Z(c.b);
    EXPECT_EQ(f.cmp(a.data(), b.data()), c.cmp);
    EXPECT_EQ(f.icmp(a.data(), b.data()), c.icmp);
  }
  U8 x = Z("abX");
  U8 y = Z("ABY");
  EXPECT_EQ(f.incmp(x.data(), y.data(), 0), 0);
  EXPECT_EQ(f.incmp(x.data(), y.data(), 2), 0);
  EXPECT_EQ(f.incmp(x.data(), y.data(), 3), -1);
  U8 ab = Z("ab");
  U8 abc = Z("abc");
  EXPECT_EQ(f.incmp(ab.data(), abc.data(), 2), 0);
  EXPECT_EQ(f.incmp(ab.data(), abc.data(), 3), -1);
  U8 abd = Z("abd");
  EXPECT_EQ(f.ncmp(abc.data(), abd.data(), 2), 0);
  EXPECT_EQ(f.ncmp(abc.data(), abd.data(), 3), -1);
  EXPECT_EQ(f.ncmp(abc.data(), abd.data(), 0), 0);
  EXPECT_EQ(f.ncmp(ab.data(), abc.data(), 5), -1);
}

TEST_P(ByteFamilyTest, Searches) {
  const ByteFamily& f = GetParam();
  const struct {
    std::string_view s;
    std::string_view set;
    int32_t offset;
  } spans[] = {
      {"a:b", ":", 1},    {"ab", ":", -1}, {"", "/", -1},        {"ab/c", "/", 2},
      {"abc", "xyz", -1}, {"abc", "", -1}, {"x\xE9", "\xE9", 1},
  };
  for (const auto& c : spans) {
    SCOPED_TRACE(std::string(c.s) + " in " + std::string(c.set));
    U8 s = Z(c.s);
    U8 set = Z(c.set);
    EXPECT_EQ(f.cspn(s.data(), set.data()), c.offset);
  }

  U8 empty = Z("");
  U8 abc = Z("abc");
  EXPECT_EQ(f.str(empty.data(), empty.data()), nullptr);
  EXPECT_EQ(f.str(abc.data(), empty.data()), abc.data());
  U8 bc = Z("bc");
  EXPECT_EQ(f.str(abc.data(), bc.data()), abc.data() + 1);
  U8 abcd = Z("abcd");
  EXPECT_EQ(f.str(abc.data(), abcd.data()), nullptr);
  U8 mixed = Z("xABc");
  U8 sub = Z("bC");
  EXPECT_EQ(f.istr(mixed.data(), sub.data()), mixed.data() + 2);
  EXPECT_EQ(f.str(mixed.data(), sub.data()), nullptr);

  U8 latin = Z("xA\xE9");
  EXPECT_EQ(f.chr(latin.data(), 0), latin.data() + 3);
  EXPECT_EQ(f.chr(latin.data(), 0x141), latin.data() + 1);
  EXPECT_EQ(f.chr(latin.data(), 0xE9), latin.data() + 2);
  EXPECT_EQ(f.chr(latin.data(), 'q'), nullptr);
}

TEST_P(ByteFamilyTest, ClassesAndCaseUseTheLowByte) {
  const ByteFamily& f = GetParam();
  EXPECT_EQ(f.isalpha(0x141), 1u);
  EXPECT_EQ(f.isalpha(0xE9), 0u);
  EXPECT_EQ(f.isalpha('@'), 0u);
  EXPECT_EQ(f.isalpha('['), 0u);
  EXPECT_EQ(f.isxdigit('F'), 1u);
  EXPECT_EQ(f.isxdigit('f'), 1u);
  EXPECT_EQ(f.isxdigit('g'), 0u);
  EXPECT_EQ(f.toupper('a'), static_cast<uint32_t>('A'));
  EXPECT_EQ(f.toupper(0x161), static_cast<uint32_t>('A'));
  EXPECT_EQ(f.toupper(0xE9), 0xE9u);
  char s[] = "ab\xE9z";
  EXPECT_EQ(f.upr(s), s);
  EXPECT_STREQ(s, "AB\xE9Z");
}

TEST_P(ByteFamilyTest, EveryByteIsOneCharacterOfOneColumn) {
  const ByteFamily& f = GetParam();
  for (std::string_view text : {"", "abc", "\x82\xA0", "\xC3\xA9\xE4\xB8\x80", "\xFF\x80"}) {
    U8 s = Z(text);
    EXPECT_EQ(f.len(s.data()), text.size());
    EXPECT_EQ(f.dsplen(s.data()), text.size());
  }
}

TEST_P(ByteFamilyTest, EditsInPlace) {
  const ByteFamily& f = GetParam();
  const struct {
    std::string_view s;
    uint32_t n;
    std::string_view rest;
  } deletes[] = {{"abcdef", 2, "cdef"}, {"ab", 5, ""}, {"", 1, ""}, {"ab", 0, "ab"}};
  for (const auto& c : deletes) {
    SCOPED_TRACE(std::string(c.s));
    U8 s = Z(c.s);
    EXPECT_EQ(f.del(s.data(), c.n), s.data());
    EXPECT_EQ(Read(s.data()), Bytes(c.rest));
  }
  char buffer[16] = "cd";
  U8 ab = Z("ab");
  EXPECT_EQ(f.ins(buffer, ab.data()), buffer);
  EXPECT_STREQ(buffer, "abcd");
  char empty[8] = "";
  EXPECT_EQ(f.ins(empty, ab.data()), empty);
  EXPECT_STREQ(empty, "ab");
  EXPECT_EQ(f.index(ab.data(), 1), ab.data() + 1);
  EXPECT_EQ(f.index(ab.data(), 9), ab.data() + 2);
}

INSTANTIATE_TEST_SUITE_P(Families, ByteFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ByteToUtf16Test, SingleByteWidensLatin1AndNarrowsToAscii) {
  EXPECT_EQ(Convert(SbcsToUtf16,
                    Bytes("\xE9"
                          "a\xFF"),
                    10),
            (U16{0xE9, 'a', 0xFF}));
  EXPECT_EQ(Convert(SbcsToUtf16, Bytes("abc"), 3), (U16{'a', 'b'}));
  EXPECT_EQ(Convert(SbcsToUtf16, Bytes("abc"), 0), U16{});
  EXPECT_EQ(Convert(Utf16ToSbcs, U16{0xE9}, 10), Bytes("#"));
  EXPECT_EQ(Convert(Utf16ToSbcs, U16{0xD83D, 0xDE00, 'a'}, 10), Bytes("##a"));
  EXPECT_EQ(Convert(Utf16ToSbcs, U16{'a', 'b', 'c', 'd', 'e'}, 4), Bytes("abc"));
  EXPECT_EQ(Convert(Utf16ToSbcs, U16{'a', 'b'}, 1), U8{});
  EXPECT_EQ(Convert(Utf16ToSbcs, U16{'a', 'b'}, 0), U8{});
  EXPECT_EQ(Convert(Utf16ToSbcs, U16{0x7F, 0x80}, 10), Bytes("\x7F#"));
}

TEST(ByteToUtf16Test, LocalTextIsAscii) {
  EXPECT_EQ(Convert(MbcsToUtf16,
                    Bytes("\xE9"
                          "a"),
                    10),
            (U16{'#', 'a'}));
  EXPECT_EQ(Convert(MbcsToUtf16, Bytes("\x7F\x80"), 10), (U16{0x7F, '#'}));
  EXPECT_EQ(Convert(MbcsToUtf16, Bytes("abc"), 2), (U16{'a'}));
  EXPECT_EQ(Convert(MbcsToUtf16, Bytes("abc"), 0), U16{});
  EXPECT_EQ(Convert(Utf16ToMbcs, U16{0xE9}, 10), Bytes("#"));
  EXPECT_EQ(Convert(Utf16ToMbcs, U16{0x7F, 0x80}, 10), Bytes("\x7F#"));
  EXPECT_EQ(Convert(Utf16ToMbcs, U16{0xD83D, 0xDE00}, 10), Bytes("##"));
  EXPECT_EQ(Convert(Utf16ToMbcs, U16{'a'}, 1), U8{});
}

}  // namespace
