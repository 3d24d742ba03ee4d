// The world's file format, its text conversions, and its open and save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "w32sim_int.h"
#include "world_fixture.h"

namespace {

using namespace w32sim;

// Both the order and the duplicates of keys are kept in a section's entries, while a lookup by
// name settles on the first match.
TEST(WorldFileTest, SectionsKeysAndEscapesReadAsWritten) {
  TextFile file;
  // The doubled backslashes reach the parser as escapes to decode, but the \r\n after \\t is a
  // real line end: its carriage return must not become part of the value.
  ASSERT_TRUE(
      ParseTextFile("# a comment\n\n[one]\nkey=a\\r\\nb\\\\c\\x01\\t\r\n"
                    "key=second\n[two words]\nempty=\n",
                    &file));
  ASSERT_EQ(file.sections.size(), 2u);
  EXPECT_EQ(file.sections[0].name, "one");
  ASSERT_EQ(file.sections[0].entries.size(), 2u);
  EXPECT_EQ(file.sections[0].entries[0].value, std::string("a\r\nb\\c\x01\t"));
  EXPECT_EQ(file.sections[0].entries[1].value, "second");
  EXPECT_EQ(file.Value("one", "key"), std::string("a\r\nb\\c\x01\t"));
  // An empty value still counts as present, so the fallback is used only when the key or its whole
  // section is missing.
  EXPECT_EQ(file.Value("two words", "empty", "fallback"), "");
  EXPECT_EQ(file.Value("two words", "absent", "fallback"), "fallback");
  EXPECT_EQ(file.Value("absent", "key", "fallback"), "fallback");
}

TEST(WorldFileTest, MalformedFilesAreRefused) {
  // Entries need a section opened before them, a section name and a key may not be empty, and a
  // backslash must start a complete known escape: "\x4" has one hex digit where two are needed,
  // and "\x" followed by "G0" has none.
  const char* const cases[] = {
      "key=before any section\n",
      "[open\n",
      "[]\n",
      "[s]\nno equals sign\n",
      "[s]\n=no key\n",
      "[s]\nk=bad escape \\q\n",
      "[s]\nk=cut escape \\\n",
      "[s]\nk=short hex \\x4\n",
      "[s]\nk=bad hex \\xG0\n",
  };
  for (const char* bytes : cases) {
    TextFile file;
    EXPECT_FALSE(ParseTextFile(bytes, &file)) << bytes;
  }
}

TEST(WorldFileTest, FormattedFilesReadBackTheSame) {
  TextFile file;
  file.sections.push_back(
      {"s", {{"k", std::string("\x7F\x1F\r\n\t\\=[x]\xE2\x82\xAC", 12)}, {"k", ""}}});
  // Backslashes in a section name must come back as themselves; a module's path serves as such a
  // name.
  file.sections.push_back({"C:\\Windows\\System32\\kernel32.dll", {{"export", "A"}}});
  const std::string bytes = FormatTextFile(file);
  TextFile again;
  ASSERT_TRUE(ParseTextFile(bytes, &again));
  // Formatting the parsed copy once more compares everything at once, including the second, empty
  // "k" that has no check of its own below.
  EXPECT_EQ(FormatTextFile(again), bytes);
  ASSERT_EQ(again.sections.size(), 2u);
  EXPECT_EQ(again.sections[0].entries[0].value, file.sections[0].entries[0].value);
  EXPECT_EQ(again.sections[1].name, file.sections[1].name);
}

TEST(WorldTextTest, UnpairedSurrogatesRoundTrip) {
  const std::u16string cases[] = {u"plain",
                                  std::u16string(1, char16_t(0xD800)),
                                  std::u16string(1, char16_t(0xDFFF)),
                                  std::u16string{u'a', char16_t(0xDC80), u'b'},
                                  u"\U0001F600",
                                  u"\u00E9\u20AC"};
  for (const std::u16string& text : cases) {
    std::u16string back;
    ASSERT_TRUE(Utf16FromWtf8(Wtf8FromUtf16(text), &back));
    EXPECT_EQ(back, text);
  }
  // A proper pair must be joined into one code point first: D83D DE00 gives a single four-byte
  // sequence, not two three-byte ones.
  EXPECT_EQ(Wtf8FromUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(WorldTextTest, BytesThatAreNoTextAreRefused) {
  // The cases cover a continuation byte with no lead, sequences cut short, and overlong forms: C1
  // BF would spell 0x7F in two bytes, F0 8F BF BF would spell U+FFFF in four. F4 90 80 80 would be
  // 0x110000, one past the last code point, and F8 leads no valid sequence.
  const char* const cases[] = {
      "\x80",     "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\x80",
      "\xE2\x82", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
      "a\xC3"};
  for (const char* bytes : cases) {
    std::u16string out;
    EXPECT_FALSE(Utf16FromWtf8(bytes, &out)) << bytes;
  }
}

TEST(WorldTextTest, NumbersAreDecimalOrHexAndFit32Bits) {
  const struct {
    const char* text;
    bool valid;
    uint32_t value;
  } cases[] = {
      {"0", true, 0},           {"317", true, 317}, {"0x13D", true, 317}, {"0XFFFFFFFF", true, ~0u},
      {"4294967296", false, 0}, {"0x", false, 0},   {"", false, 0},       {"12a", false, 0},
      {"-1", false, 0}};
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(ParseNumber(c.text, &value), c.valid) << c.text;
    // What a refused parse leaves in the output is not pinned down here.
    if (c.valid) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

using WorldSaveTest = WorldFixture;

TEST_F(WorldSaveTest, ASavedWorldOpensAsItWas) {
  Open({{"identity", "[machine]\nname=HOST\n"},
        {"messages", "[system]\n5=Access is denied.\\r\\n\n"},
        {"extra", "[kept]\nx=y\n"}});
  const std::string before = Read("messages");
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Read("messages"), before);
  EXPECT_EQ(Read("extra"), "[kept]\nx=y\n");
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Read("identity"), "[machine]\nname=HOST\n");
}

TEST_F(WorldSaveTest, ASaveCutShortKeepsThePreviousFileAndNoTemporary) {
  // A save writes no comments, so the "# hand-written" line marks the old file: as long as it can
  // be read, nothing has replaced the file.
  Open({{"identity", "# hand-written\n[machine]\nname=HOST\n"}});
  for (const char* step : {"save.write", "save.flush", "save.rename"}) {
    // Each fault is armed for one call and used up by the save below it, so the next step, and the
    // last save after the loop, start with none pending.
    W32SimFailCalls(step, 1, ERROR_DISK_FULL);
    EXPECT_EQ(W32SimSaveWorld(), ERROR_DISK_FULL) << step;
    EXPECT_EQ(Read("identity"), "# hand-written\n[machine]\nname=HOST\n") << step;
    EXPECT_FALSE(std::filesystem::exists(directory_ + "/identity.tmp")) << step;
  }
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  EXPECT_EQ(Read("identity"), "[machine]\nname=HOST\n");
}

TEST_F(WorldSaveTest, AWorldThatCannotBeReadLeavesTheOpenOne) {
  Open({{"environment", "[variables]\nKEEP=1\n"}});
  const std::string bad = directory_ + "/bad";
  std::filesystem::create_directory(bad);
  std::ofstream(bad + "/environment") << "[variables]\nno equals\n";
  EXPECT_EQ(W32SimOpenWorld(bad.c_str()), ERROR_INVALID_DATA);
  EXPECT_EQ(W32SimOpenWorld((directory_ + "/absent").c_str()), ERROR_PATH_NOT_FOUND);
  WCHAR value[4] = {};
  // The returned length leaves out the terminator: 1 for "1".
  EXPECT_EQ(GetEnvironmentVariableW(u"KEEP", value, 4), 1u);
  EXPECT_EQ(std::u16string(value), u"1");
}

TEST_F(WorldSaveTest, ArmedFaultsFailTheNextCallsOnlyAndCallsAreCounted) {
  Open({{"environment", "[variables]\nA=1\n"}});
  W32SimFailCalls("GetEnvironmentVariableW", 2, ERROR_NOT_ENOUGH_MEMORY);
  WCHAR value[4] = {};
  for (int i = 0; i < 2; ++i) {
    // Clearing the last error first proves that the code read below was set by this very call.
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"A", value, 4), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  EXPECT_EQ(GetEnvironmentVariableW(u"A", value, 4), 1u);
  // Calls that were made to fail count too: two failed and one passed.
  EXPECT_EQ(W32SimCallCount("GetEnvironmentVariableW"), 3u);
  EXPECT_EQ(W32SimCallCount("SetEnvironmentVariableW"), 0u);
}

// The countdown counts the calls of its prefix whatever their names, fails one, and is done.
TEST_F(WorldSaveTest, ACountdownFailsTheCallOfItsPrefixAfterThoseThatPass) {
  Open({{"environment", "[variables]\nA=1\n"}});
  WCHAR value[4] = {};
  const auto get = [&value] { return GetEnvironmentVariableW(u"A", value, 4) == 1u; };
  const auto set = [] { return SetEnvironmentVariableW(u"B", u"2") != FALSE; };
  struct Case {
    const char* prefix;
    uint64_t passing;
    std::vector<bool> results;  // get, set, get, set
  };
  // With "" and 3, get, set and get pass and the second set fails; SetLastError takes no part in
  // the count. With "Set" and 1 the gets are skipped over, so again the second set fails. With
  // "GetEnvironment" and 2 both gets are spent as passing calls and nothing fails.
  const Case cases[] = {{"", 0, {false, true, true, true}},
                        {"", 3, {true, true, true, false}},
                        {"Set", 1, {true, true, true, false}},
                        {"GetEnvironment", 1, {true, true, false, true}},
                        {"GetEnvironment", 2, {true, true, true, true}},
                        {"Other", 0, {true, true, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::to_string(c.passing));
    W32SimFailCallsAfter(c.prefix, c.passing, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(W32SimCountdownArmed());
    std::vector<bool> results;
    for (int i = 0; i < 2; ++i) {
      SetLastError(0);
      results.push_back(get());
      if (!results.back()) {
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
      }
      results.push_back(set());
    }
    EXPECT_EQ(results, c.results);
    const bool fired = std::find(c.results.begin(), c.results.end(), false) != c.results.end();
    // A countdown that never reached its failing call stays armed, as with "Other".
    EXPECT_EQ(W32SimCountdownArmed() != FALSE, !fired);
    // A null prefix disarms, which keeps an unfired countdown out of the next case.
    W32SimFailCallsAfter(nullptr, 0, 0);
    EXPECT_FALSE(W32SimCountdownArmed());
  }
}

}  // namespace
