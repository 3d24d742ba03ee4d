// Tests of the class layer's text: construction and UTF-8/UTF-16 conversion, the lazy caches,
// character positions, cutting, splitting, replacing, formatting, base64 and number texts.
#include "sup++/kstring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup++/kglobalbase.h"
#include "sup++/kqword.h"
#include "sup/status.h"
#include "sup/utf16.h"

namespace {

using KB::KString;
constexpr unsigned int kNone = KString::NOT_FOUND;

using kbase_fixture::RaisedBy;

class KStringTest : public kbase_fixture::ClassLayerTest {};

std::string Str(KString const& s) {
  return std::string(static_cast<char const*>(s));
}

std::u16string Units(unsigned short const* p) {
  std::u16string units;
  for (; *p != 0; ++p) units += static_cast<char16_t>(*p);
  return units;
}

struct TextCase {
  char const* utf8;
  std::u16string utf16;
  unsigned int length;
  unsigned int byteSize;
};

class KStringTextTest : public KStringTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(KStringTextTest, MeasuresAndConvertsBothWays) {
  TextCase const& c = GetParam();
  KString text(c.utf8);
  EXPECT_EQ(text.GetLength(), c.length);
  EXPECT_EQ(text.GetByteSize(), c.byteSize);
  EXPECT_EQ(text.IsEmpty(), c.length == 0);
  EXPECT_EQ(Units(text.CreateCachedUtf16String()), c.utf16);

  std::vector<unsigned short> units(c.utf16.begin(), c.utf16.end());
  units.push_back(0);
  KString back(units.data());
  EXPECT_EQ(Str(back), c.utf8);
  EXPECT_EQ(back.GetLength(), c.length);
}

INSTANTIATE_TEST_SUITE_P(Texts, KStringTextTest,
                         ::testing::Values(TextCase{"", u"", 0, 1}, TextCase{"abc", u"abc", 3, 4},
                                           TextCase{"\u00E9", u"\u00E9", 1, 3},
                                           TextCase{"a\u00E9b", u"a\u00E9b", 3, 5},
                                           TextCase{"\u20AC 1", u"\u20AC 1", 3, 6},
                                           TextCase{"\U0001D11E!", u"\xD834\xDD1E!", 2, 6}));

TEST_F(KStringTest, NullTextsGiveEmptyStringsAndNullAssignmentKeepsTheText) {
  EXPECT_TRUE(KString(static_cast<char const*>(nullptr)).IsEmpty());
  EXPECT_TRUE(KString(static_cast<unsigned char const*>(nullptr)).IsEmpty());
  EXPECT_TRUE(KString(static_cast<unsigned short const*>(nullptr)).IsEmpty());
  KString text("keep");
  text = static_cast<char const*>(nullptr);
  EXPECT_EQ(Str(text), "keep");
  text = static_cast<unsigned char const*>(nullptr);
  EXPECT_EQ(Str(text), "keep");
}

TEST_F(KStringTest, StandardStringIsCopiedUpToItsFirstZeroByte) {
  EXPECT_EQ(Str(KString(std::string("ab\0cd", 5))), "ab");
}

TEST_F(KStringTest, EmptyStringConvertsToAnEmptyTextNeverNull) {
  KString empty;
  ASSERT_NE(static_cast<char const*>(empty), nullptr);
  EXPECT_STREQ(static_cast<char const*>(empty), "");
  EXPECT_EQ(*static_cast<unsigned short const*>(empty), 0);
}

TEST_F(KStringTest, Utf16CopyIsReusedUntilTheTextChanges) {
  KString text("abc");
  unsigned short const* first = text.CreateCachedUtf16String();
  EXPECT_EQ(static_cast<unsigned short const*>(text), first);
  text += "d";
  EXPECT_EQ(Units(text.CreateCachedUtf16String()), u"abcd");
  text[0] = 'x';
  EXPECT_EQ(Units(text.CreateCachedUtf16String()), u"xbcd");
  text.Empty();
  EXPECT_EQ(Units(text.CreateCachedUtf16String()), u"");
}

TEST_F(KStringTest, CopyTakesItsOwnUtf16Copy) {
  KString original("\u00E9t\u00E9");
  unsigned short const* cache = original.CreateCachedUtf16String();
  KString copy(original);
  unsigned short const* copied = copy.CreateCachedUtf16String();
  EXPECT_NE(copied, cache);
  EXPECT_EQ(Units(copied), u"\u00E9t\u00E9");
  EXPECT_EQ(copy.GetLength(), 3u);
  original = "other";
  EXPECT_EQ(Units(copy.CreateCachedUtf16String()), u"\u00E9t\u00E9");
}

TEST_F(KStringTest, SelfAssignmentKeepsTextAndUtf16Copy) {
  KString text("same");
  unsigned short const* cache = text.CreateCachedUtf16String();
  KString& alias = text;
  text = alias;
  EXPECT_EQ(Str(text), "same");
  EXPECT_EQ(text.CreateCachedUtf16String(), cache);
}

TEST_F(KStringTest, ThreadsAskingOneStringForUtf16ShareOneCopy) {
  KString const shared("shared between threads \u20AC");
  constexpr int kThreads = 8;
  std::vector<unsigned short const*> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = shared.CreateCachedUtf16String();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(Units(seen[0]), u"shared between threads \u20AC");
}

// With the class layer started the global object's shared lock guards the copies; the thread
// that holds it may still build them.
class KStringGlobalTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcDeinitializeGlobal());
    ClassLayerTest::TearDown();
  }
};

TEST_F(KStringGlobalTest, Utf16CopiesUnderTheGlobalObjectsLock) {
  ASSERT_NE(SvcGetGlobal(), nullptr);
  KString const shared("global \u20AC");
  constexpr int kThreads = 6;
  std::vector<unsigned short const*> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = shared.CreateCachedUtf16String();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  KB::KCritSecScopeLock held(SvcGetGlobal()->GetCriticalSection(), "KCritSecScopeLock");
  KString text("held");
  EXPECT_EQ(Units(text.CreateCachedUtf16String()), u"held");
  KString copy(text);
  EXPECT_EQ(Units(copy.CreateCachedUtf16String()), u"held");
}

TEST_F(KStringTest, LongUtf16TextConverts) {
  std::vector<unsigned short> units(100000, 0x20AC);
  units.push_back(0);
  KString text(units.data());
  EXPECT_EQ(text.GetLength(), 100000u);
  EXPECT_EQ(text.GetByteSize(), 300001u);
}

struct CompareCase {
  char const* a;
  char const* b;
  bool caseSensitive;
  unsigned int count;
  int expected;
};

TEST_F(KStringTest, CompareCountsCharactersOrFoldedBytes) {
  CompareCase const cases[] = {
      {"abc", "abc", true, kNone, 0},       {"abc", "abd", true, kNone, -1},
      {"abd", "abc", true, kNone, 1},       {"ABC", "abc", true, kNone, -1},
      {"ABC", "abc", false, kNone, 0},      {"abcx", "abcy", true, 3, 0},
      {"\u00E9x", "\u00E9y", true, 1, 0},   {"\u00E9x", "\u00E9y", false, 2, 0},
      {"\u00E9x", "\u00E9y", false, 3, -1}, {"", "a", true, kNone, -1},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(KString(c.a).Compare(c.b, c.caseSensitive, c.count), c.expected)
        << c.a << " vs " << c.b << " count " << c.count;
  }
}

TEST_F(KStringTest, EqualityIsExactBytes) {
  KString text("Abc");
  EXPECT_TRUE(text == "Abc");
  EXPECT_FALSE(text == "abc");
  EXPECT_TRUE(text != KString("abc"));
  EXPECT_TRUE(text == KString("Abc"));
  EXPECT_FALSE(text != reinterpret_cast<unsigned char const*>("Abc"));
}

TEST_F(KStringTest, CharacterOffsetsToByteOffsets) {
  struct {
    char const* text;
    unsigned int n;
    unsigned int expected;
  } const cases[] = {
      {"abc", 0, 0},          {"abc", 2, 2},          {"abc", 3, kNone},          {"", 0, kNone},
      {"\u00E9\u00E9", 1, 2}, {"\u00E9\u00E9", 2, 4}, {"\u00E9\u00E9", 3, kNone},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(KString(c.text).ConvertCharacterOffsetToByteOffset(c.n), c.expected)
        << c.text << " at " << c.n;
  }
}

TEST_F(KStringTest, PointersToCharacterOffsets) {
  KString text("a\u00E9b");
  auto const* p = static_cast<unsigned char const*>(text);
  EXPECT_EQ(text.ConvertCharacterPointerToCharacterOffset(p), 0u);
  EXPECT_EQ(text.ConvertCharacterPointerToCharacterOffset(p + 1), 1u);
  EXPECT_EQ(text.ConvertCharacterPointerToCharacterOffset(p + 3), 2u);
  EXPECT_EQ(text.ConvertCharacterPointerToCharacterOffset(p + 2), kNone);
  EXPECT_EQ(text.ConvertCharacterPointerToCharacterOffset(p + 4), 3u);
}

TEST_F(KStringTest, AtGivesTheFirstByteOfACharacterAndRefusesPositionsOutside) {
  KString text("a\u00E9b");
  EXPECT_EQ(text.At(2), 'b');
  EXPECT_EQ(text.At(1), 0xC3);
  auto raised = RaisedBy([&] { text.At(4); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "At");
}

TEST_F(KStringTest, FindReturnsCharacterPositions) {
  struct {
    char const* text;
    char const* pattern;  // one byte: the character form
    unsigned int start;
    bool caseSensitive;
    unsigned int expected;
  } const cases[] = {
      {"abc", "b", 0, true, 1},      {"abc", "B", 0, true, kNone}, {"abc", "B", 0, false, 1},
      {"a\u00E9b", "b", 0, true, 2}, {"abcabc", "a", 1, true, 3},  {"abc", "a", 3, true, kNone},
      {"", "a", 0, true, kNone},
  };
  for (auto const& c : cases) {
    KString text(c.text);
    auto ch = static_cast<unsigned char>(c.pattern[0]);
    EXPECT_EQ(text.Find(ch, c.start, c.caseSensitive), c.expected) << c.text;
    EXPECT_EQ(text.Find(KString(c.pattern), c.start, c.caseSensitive), c.expected) << c.text;
  }
}

TEST_F(KStringTest, FindOfATextMatchesWholeSequences) {
  KString text("x\u00E9y\u00E9Z");
  EXPECT_EQ(text.Find(KString("\u00E9"), 0, true), 1u);
  EXPECT_EQ(text.Find(KString("\u00E9"), 2, true), 3u);
  EXPECT_EQ(text.Find(KString("\u00E9z"), 0, false), 3u);
  EXPECT_EQ(text.Find(KString(""), 2, true), 2u);
  // A byte inside a two-byte character is no one-byte character.
  EXPECT_EQ(text.Find(static_cast<unsigned char>(0xA9), 0, true), kNone);
}

TEST_F(KStringTest, LeftRightMidCountCharacters) {
  KString text("ab\u00E9d");
  struct {
    KString result;
    char const* expected;
  } const cases[] = {
      {text.Left(0), ""},
      {text.Left(3), "ab\u00E9"},
      {text.Left(9), "ab\u00E9d"},
      {text.Right(2), "\u00E9d"},
      {text.Right(0), ""},
      {text.Right(4), "ab\u00E9d"},
      {text.Mid(1, kNone), "b\u00E9d"},
      {text.Mid(2, 1), "\u00E9"},
      {text.Mid(2, 10), "\u00E9d"},
      {text.Mid(3, 1), "d"},
      {text.Mid(4, 1), ""},
      {text.Mid(1, 0), ""},
      {KString("abcd").Mid(4, 1), ""},
      {KString().Right(0), ""},
      {KString().Right(3), ""},
      {KString().Left(2), ""},
      {KString().Mid(0, 1), ""},
  };
  for (auto const& c : cases) EXPECT_EQ(Str(c.result), c.expected);
}

TEST_F(KStringTest, TruncateAndTrimByCount) {
  KString text("ab\u00E9d");
  text.Truncate(3);
  EXPECT_EQ(Str(text), "ab\u00E9");
  text.Truncate(10);
  EXPECT_EQ(Str(text), "ab\u00E9");
  text.TrimRight(5u);
  EXPECT_EQ(Str(text), "ab\u00E9");
  text.TrimRight(1u);
  EXPECT_EQ(Str(text), "ab");
  EXPECT_EQ(text.GetLength(), 2u);
  text.TrimRight(2u);
  EXPECT_EQ(Str(text), "");
}

TEST_F(KStringTest, TrimCharactersAndWhiteSpace) {
  struct {
    char const* text;
    void (*trim)(KString&);
    char const* expected;
  } const cases[] = {
      {"xxaxx", [](KString& s) { s.TrimRight('x'); }, "xxa"},
      {"xxaxx", [](KString& s) { s.TrimLeft('x'); }, "axx"},
      {"xxx", [](KString& s) { s.TrimRight('x'); }, ""},
      {"xxx", [](KString& s) { s.TrimLeft('x'); }, ""},
      {"", [](KString& s) { s.TrimLeft('x'); }, ""},
      {" \t a b\t \t", [](KString& s) { s.TrimWhiteSpaces(); }, "a b"},
      {" \t a b\t \t", [](KString& s) { s.TrimWhiteSpacesLeft(); }, "a b\t \t"},
      {" \t a b\t \t", [](KString& s) { s.TrimWhiteSpacesRight(); }, " \t a b"},
      {"\n a \n", [](KString& s) { s.TrimWhiteSpaces(); }, "\n a \n"},
  };
  for (auto const& c : cases) {
    KString text(c.text);
    c.trim(text);
    EXPECT_EQ(Str(text), c.expected) << "from \"" << c.text << "\"";
    EXPECT_EQ(text.GetByteSize(), std::string(c.expected).size() + 1);
  }
}

TEST_F(KStringTest, CatAppendsWholeCharacters) {
  KString text("a");
  EXPECT_EQ(text.Cat(reinterpret_cast<unsigned char const*>("\u00E9bc"), 2), 2u);
  EXPECT_EQ(Str(text), "a\u00E9b");
  EXPECT_EQ(text.Cat(reinterpret_cast<unsigned char const*>("xy"), 9), 2u);
  EXPECT_EQ(Str(text), "a\u00E9bxy");
  EXPECT_EQ(text.GetLength(), 5u);
}

TEST_F(KStringTest, AppendingAndConcatenation) {
  KString text("ab");
  text += "c";
  text += KString("d");
  text += text;
  EXPECT_EQ(Str(text), "abcdabcd");
  KString sum = KString("x") + "y" + KString("z");
  EXPECT_EQ(Str(sum), "xyz");
  EXPECT_EQ(sum.GetLength(), 3u);
}

TEST_F(KStringTest, AppendingAfterAWrittenZeroContinuesTheVisibleText) {
  KString text("abc");
  text[1] = 0;
  text += "z";
  EXPECT_EQ(Str(text), "az");
  EXPECT_EQ(text.GetByteSize(), 3u);
}

TEST_F(KStringTest, MakeLowerFoldsAsciiOnly) {
  KString text("AbC\u00C9Z");
  text.MakeLower();
  EXPECT_EQ(Str(text), "abc\u00C9z");
}

TEST_F(KStringTest, SplitAtCharacters) {
  struct {
    char const* text;
    unsigned char separator1;
    unsigned char separator2;
    bool caseSensitive;
    bool escape;
    char const* left;
    char const* right;
  } const cases[] = {
      {"a\\=b=c", '=', ';', true, true, "a\\=b", "c"},
      {"a\\=b=c", '=', ';', true, false, "a\\", "b=c"},
      {"abc", '=', ';', true, true, "abc", ""},
      {"=abc", '=', ';', true, true, "", "abc"},
      {"ab;c=d", '=', ';', true, true, "ab", "c=d"},
      {"a\\;b", '=', ';', true, true, "a\\", "b"},
      {"keyXvalue", 'x', 0, false, false, "key", "value"},
      {"keyXvalue", 'x', 0, true, false, "keyXvalue", ""},
      {"\u00E9=\u00E9", '=', 0, true, false, "\u00E9", "\u00E9"},
      {"", '=', ';', true, true, "", ""},
  };
  for (auto const& c : cases) {
    auto parts = KString(c.text).Split(c.separator1, c.separator2, c.caseSensitive, c.escape);
    EXPECT_EQ(Str(parts.first), c.left) << c.text;
    EXPECT_EQ(Str(parts.second), c.right) << c.text;
  }
}

TEST_F(KStringTest, SplitAtAText) {
  struct {
    char const* text;
    char const* separator;
    bool caseSensitive;
    char const* left;
    char const* right;
  } const cases[] = {
      {"k:v", ":", true, "k", "v"},
      {"kv", ":", true, "kv", ""},
      {"key::value", "::", true, "key", "value"},
      {"keyABvalue", "ab", false, "key", "value"},
      {"keyABvalue", "ab", true, "keyABvalue", ""},
      {"k::", "::", true, "k", ""},
      {"", ":", true, "", ""},
  };
  for (auto const& c : cases) {
    auto parts = KString(c.text).Split(KString(c.separator), 0, c.caseSensitive);
    EXPECT_EQ(Str(parts.first), c.left) << c.text;
    EXPECT_EQ(Str(parts.second), c.right) << c.text;
  }
}

TEST_F(KStringTest, SectionVectorSplitsAtEverySeparator) {
  struct {
    char const* text;
    std::vector<std::string> expected;
  } const cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b"}},
      {"", {""}},
      {"abc", {"abc"}},
      {",a", {"", "a"}},
      {"\u00E9,\u00E9\u00E9,x", {"\u00E9", "\u00E9\u00E9", "x"}},
  };
  for (auto const& c : cases) {
    std::vector<std::string> got;
    for (auto const& s : KString(c.text).SectionVector(',', true)) got.push_back(Str(s));
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST_F(KStringTest, SectionReportsWhereTheNextSectionStarts) {
  KString text("ab,cd,ef");
  unsigned int next = 3;
  EXPECT_EQ(Str(text.Section(',', 3, &next, true)), "cd");
  EXPECT_EQ(next, 6u);
  EXPECT_EQ(Str(text.Section(',', 6, &next, true)), "ef");
  EXPECT_EQ(next, kNone);
}

TEST_F(KStringTest, ReplaceTexts) {
  struct {
    char const* text;
    char const* from;
    char const* to;
    unsigned int start;
    unsigned int maxCount;
    bool caseSensitive;
    char const* expected;
    unsigned int count;
  } const cases[] = {
      {"aaa", "a", "aa", 0, 0, true, "aaaaaa", 3},
      {"aaa", "a", "aa", 0, 2, true, "aaaaa", 2},
      {"abcabc", "b", "", 0, 0, true, "acac", 2},
      {"abcabc", "B", "x", 0, 0, false, "axcaxc", 2},
      {"abcabc", "B", "x", 0, 0, true, "abcabc", 0},
      {"abcabc", "a", "x", 1, 0, true, "abcxbc", 1},
      {"\u00E9\u00E9", "\u00E9", "e", 1, 0, true, "\u00E9e", 1},
      {"", "a", "b", 5, 0, true, "", 0},
      {"abc", "", "b", 9, 0, true, "abc", 0},
  };
  for (auto const& c : cases) {
    KString text(c.text);
    EXPECT_EQ(text.Replace(c.from, c.to, c.start, c.maxCount, c.caseSensitive), c.count) << c.text;
    EXPECT_EQ(Str(text), c.expected) << c.text;
    EXPECT_EQ(text.GetLength(), KString(c.expected).GetLength());
  }
}

TEST_F(KStringTest, ReplaceFromAPositionOutsideTheTextThrows) {
  KString text("abc");
  auto raised = RaisedBy([&] { text.Replace("a", "b", 3, 0, true); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "Replace");
  EXPECT_EQ(Str(text), "abc");
}

TEST_F(KStringTest, ReplaceWithTheStringItselfAsReplacement) {
  KString text("abab");
  EXPECT_EQ(text.Replace(KString("ab"), text, 0, 0, true), 2u);
  EXPECT_EQ(Str(text), "abababab");
}

TEST_F(KStringTest, ReplaceCharactersIgnoresStartAndCount) {
  KString text("xXx\u00E9x");
  EXPECT_EQ(text.Replace('x', 'y', 5, 1, true), 3u);
  EXPECT_EQ(Str(text), "yXy\u00E9y");
  EXPECT_EQ(text.Replace('x', 'z', 0, 0, false), 1u);
  EXPECT_EQ(Str(text), "yzy\u00E9y");
  KString empty;
  EXPECT_EQ(empty.Replace('x', 'y', 0, 0, true), 0u);
}

TEST_F(KStringTest, FormatUsesTheSystemFormatterAndGrowsForLongOutput) {
  KString text;
  text.Format("%s-%d-%4.4x", "ab", 42, 0xBEEFu);
  EXPECT_EQ(Str(text), "ab-42-beef");
  EXPECT_EQ(text.GetLength(), 10u);

  std::string longPart(300, 'q');
  text.Format("<%s>", longPart.c_str());
  EXPECT_EQ(Str(text), "<" + longPart + ">");

  SVC_GUID guid{{0x1, 0x20, 0x300, 0xABCDEF}};
  text.Format("%g", &guid);
  EXPECT_EQ(Str(text), "{00000001-00000020-00000300-00ABCDEF}");
}

TEST_F(KStringTest, FormatMayReadItsOwnText) {
  KString text("self");
  text.Format("%s+%s", static_cast<char const*>(text), static_cast<char const*>(text));
  EXPECT_EQ(Str(text), "self+self");
}

TEST_F(KStringTest, ExpandReplacesMacrosWithinItsRoom) {
  ASSERT_EQ(setenv("KSTRING_TEST_MACRO", "value", 1), 0);
  KString text("<$KSTRING_TEST_MACRO$> $$ $NO_SUCH_MACRO_DEFINED$");
  text.Expand();
  EXPECT_EQ(Str(text), "<value> $ $NO_SUCH_MACRO_DEFINED$");
  EXPECT_EQ(text.GetLength(), 33u);

  // Without room for the replacement the placeholder stays.
  ASSERT_EQ(setenv("KSTR_LONG", "a replacement longer than its name", 1), 0);
  KString tight("$KSTR_LONG$");
  tight.Expand(tight.GetByteSize());
  EXPECT_EQ(Str(tight), "$KSTR_LONG$");
  tight.Expand(1);
  EXPECT_EQ(Str(tight), "$KSTR_LONG$");
  tight.Expand();
  EXPECT_EQ(Str(tight), "a replacement longer than its name");
  ASSERT_EQ(unsetenv("KSTR_LONG"), 0);
  ASSERT_EQ(unsetenv("KSTRING_TEST_MACRO"), 0);
}

TEST_F(KStringTest, StreamsItsText) {
  std::ostringstream stream;
  stream << KString("t\u00E9xt");
  EXPECT_EQ(stream.str(), "t\u00E9xt");
}

TEST(Base64, EncodesByTheStandardAlphabet) {
  struct {
    std::string bytes;
    std::string text;
  } const cases[] = {
      {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (auto const& c : cases) {
    auto const* data = reinterpret_cast<unsigned char const*>(c.bytes.data());
    EXPECT_EQ(KB::base64_encode(data, static_cast<unsigned int>(c.bytes.size())), c.text);
    EXPECT_EQ(KB::base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  struct {
    char const* text;
    std::string bytes;
  } const cases[] = {
      {"YWI=", "ab"},     {"YW I=", "a"}, {"Y", ""},     {"YWJj\nZA==", "abc"},
      {"YWJjZA", "abcd"}, {"YWJ", "ab"},  {"=YWJj", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(KB::base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, AlphabetMembership) {
  int members = 0;
  for (int c = 0; c < 256; ++c) members += KB::is_base64(static_cast<unsigned char>(c)) ? 1 : 0;
  EXPECT_EQ(members, 64);
  EXPECT_TRUE(KB::is_base64('+'));
  EXPECT_TRUE(KB::is_base64('/'));
  EXPECT_FALSE(KB::is_base64('='));
  EXPECT_FALSE(KB::is_base64('-'));
}

TEST_F(KStringTest, NumbersToText) {
  using KB::KUtil::NumberToString;
  EXPECT_EQ(Str(NumberToString<unsigned int>(255, true)), "0xff");
  EXPECT_EQ(Str(NumberToString<unsigned int>(255, false)), "255");
  EXPECT_EQ(Str(NumberToString<unsigned int>(0xFFFFFFFFu, false)), "4294967295");
  EXPECT_EQ(Str(NumberToString<bool>(true, false)), "1");
  EXPECT_EQ(Str(NumberToString<bool>(false, false)), "0");
  EXPECT_EQ(Str(NumberToString<unsigned short>(65535, true)), "0xffff");
  EXPECT_EQ(Str(NumberToString<unsigned long long>(0x123456789ABCull, true)), "0x123456789abc");
  EXPECT_EQ(Str(NumberToString<unsigned long long>(18446744073709551615ull, false)),
            "18446744073709551615");
  EXPECT_EQ(Str(NumberToString<_tagQword>(_tagQword{0x1, 0x2}, false)), "8589934593");
  EXPECT_EQ(Str(NumberToString<_tagQword>(_tagQword{0xABC, 0x1}, true)), "0x100000abc");
}

TEST_F(KStringTest, TextToNumbers) {
  using KB::KUtil::StringToNumber;
  struct {
    char const* text;
    bool hex;
    unsigned int expected;
  } const cases[] = {
      {"0X1f", false, 31},
      {"0x1F", true, 31},
      {"12abc", false, 12},
      {"  42", false, 42},
      {"ff", true, 255},
      {"10", true, 16},
      {"4294967295", false, 4294967295u},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(StringToNumber<unsigned int>(KString(c.text), c.hex), c.expected) << c.text;
  }
  EXPECT_EQ(StringToNumber<unsigned short>(KString("65535"), false), 65535);
}

TEST_F(KStringTest, TextThatIsNoNumberThrows) {
  using KB::KUtil::StringToNumber;
  char const* const bad[] = {"abc", "", "4294967296", "-1", "0x", "zz"};
  for (char const* text : bad) {
    auto raised = RaisedBy([&] { StringToNumber<unsigned int>(KString(text), false); });
    EXPECT_EQ(raised.code, SVC_NOT_A_NUMBER) << text;
    EXPECT_EQ(raised.mask, KB::TRACE_SUP_EXC);
    EXPECT_EQ(raised.function, "StringToNumber");
  }
  EXPECT_EQ(RaisedBy([] { StringToNumber<unsigned short>(KString("65536"), false); }).code,
            SVC_NOT_A_NUMBER);
}

}  // namespace
