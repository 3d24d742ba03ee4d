// Tests of the shared utilities: size and rate texts from a catalog of the test's own, base64,
// options on command lines, line-end conversion of files, and the in-place text helpers.
#include "sup/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "catalog_managers.h"
#include "file_fixture.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "macro_int.h"
#include "message_int.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

SVC_QWORD Qword(uint64_t value) {
  return SVC_QWORD{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// ---- Size and rate texts ----

// Every unit text names its unit and form; the bytes and gigabytes texts also show the two
// halves of the count, so that their order is checked.
constexpr char kSizeCatalog[] =
    "group 0x28\n"
    "language eng\n"
    "0x28004E\t%ld,%2.2ld\n"
    "0x28004F\t%s GiB long\n"
    "0x280050\t%s MiB long\n"
    "0x280051\t%s KiB long\n"
    "0x280052\t%s GiB <%u|%u>\n"
    "0x280053\t%s MiB\n"
    "0x280054\t%s K\xE2\x82\xAC\n"
    "0x280055\t%s B <%u|%u>\n"
    "0x280056\t%s GiB/s\n"
    "0x280057\t%s MiB/s\n"
    "0x280058\t%s KiB/s\n"
    "0x280059\t%s B/s\n"
    "0x28005A\t%s GiB/min\n"
    "0x28005B\t%s MiB/min\n"
    "0x28005C\t%s KiB/min\n"
    "0x28005D\t%s B/min\n";

class SizeTextTest : public catalog_managers::CatalogManagersTest {
 protected:
  void SetUp() override {
    CatalogManagersTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Compile("xxxsup", kSizeCatalog).exitCode, 0);
    ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
    CatalogManagersTest::TearDown();
  }
};

using SizeCall = uint32_t (*)(const SVC_QWORD*, uint32_t, char*);

uint32_t LongSize(const SVC_QWORD* value, uint32_t size, char* buffer) {
  return SvcGetSizeStringFromQwordEx(value, size, buffer, 1);
}

// The text in a buffer of the given size, checked not to run past it.
std::string Text(SizeCall call, uint64_t value, uint32_t size = 128) {
  std::vector<char> buffer(size + 1, '\x7F');
  SVC_QWORD quantity = Qword(value);
  EXPECT_EQ(call(&quantity, size, buffer.data()), SVC_OK);
  EXPECT_EQ(buffer[size], '\x7F') << "wrote past the size";
  return size != 0 ? std::string(buffer.data()) : std::string();
}

struct SizeCase {
  uint64_t value;
  const char* expected;
};

TEST_F(SizeTextTest, ShortSizeTextPicksNumberAndUnitByMagnitude) {
  constexpr uint64_t kGiB = 1ull << 30;
  const SizeCase cases[] = {
      {0, "0 B <0|0>"},
      {10000, "10000 B <10000|0>"},
      {10001, "10 K\xE2\x82\xAC"},
      {1048576, "1024 K\xE2\x82\xAC"},
      {1048577, "1 MiB"},
      {1000000000, "953 MiB"},
      {1000000001, "0,93 GiB <1000000001|0>"},
      {kGiB + kGiB / 2, "1,50 GiB <1610612736|0>"},
      {1ull << 32, "4,00 GiB <0|1>"},
      {(1ull << 32) + 5, "4,00 GiB <5|1>"},
      {0xFFFFFFFFull * kGiB, "4294967295,00 GiB <3221225472|1073741823>"},
      // Whole gigabytes beyond 32 bits are shown without hundredths.
      {UINT64_MAX, "17179869183 GiB <4294967295|4294967295>"},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(Text(SvcGetSizeStringFromQword, c.value), c.expected) << c.value;
  }
}

TEST_F(SizeTextTest, LongFormSpellsUnitsOutButKeepsTheBytesText) {
  const SizeCase cases[] = {
      {10000, "10000 B <10000|0>"},
      {10001, "10 KiB long"},
      {1048577, "1 MiB long"},
      {1000000001, "0,93 GiB long"},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(Text(LongSize, c.value), c.expected) << c.value;
}

TEST_F(SizeTextTest, RateTextsUseTheirOwnUnitTexts) {
  struct RateCase {
    SizeCall call;
    uint64_t value;
    const char* expected;
  };
  const RateCase cases[] = {
      {SvcGetPerSecRateStringFromQword, 512, "512 B/s"},
      {SvcGetPerSecRateStringFromQword, 20480, "20 KiB/s"},
      {SvcGetPerSecRateStringFromQword, 5ull << 20, "5 MiB/s"},
      {SvcGetPerSecRateStringFromQword, 3ull << 30, "3,00 GiB/s"},
      {SvcGetPerMinRateStringFromQword, 10000, "10000 B/min"},
      {SvcGetPerMinRateStringFromQword, 10001, "10 KiB/min"},
      {SvcGetPerMinRateStringFromQword, 1048577, "1 MiB/min"},
      {SvcGetPerMinRateStringFromQword, 1ull << 40, "1024,00 GiB/min"},
  };
  for (const RateCase& c : cases) EXPECT_EQ(Text(c.call, c.value), c.expected) << c.value;
}

TEST_F(SizeTextTest, TextIsCutAtAWholeCharacter) {
  // "10 K" and a three-byte character: seven bytes do not hold it with the terminator.
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 10001, 8), "10 K\xE2\x82\xAC");
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 10001, 7), "10 K");
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 10001, 1), "");
  EXPECT_EQ(Text(SvcGetPerMinRateStringFromQword, 10001, 5), "10 K");
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 10001, 0), "");
}

TEST_F(SizeTextTest, MissingCountOrBufferIsRefused) {
  char buffer[16] = "untouched";
  SVC_QWORD value = Qword(1);
  EXPECT_EQ(SvcGetSizeStringFromQword(nullptr, sizeof buffer, buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetPerSecRateStringFromQword(nullptr, sizeof buffer, buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetSizeStringFromQwordEx(&value, sizeof buffer, nullptr, 0), SVC_BAD_ARGUMENT);
  EXPECT_STREQ(buffer, "untouched");
}

// The library's own catalog gives the texts that users see.
TEST_F(SizeTextTest, LibraryCatalogFormatsEveryUnit) {
  SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
  PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
  ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 512), "512 bytes");
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 10001), "10 KB");
  EXPECT_EQ(Text(LongSize, 1048577), "1 megabytes");
  EXPECT_EQ(Text(SvcGetSizeStringFromQword, 1000000001), "0.93 GB");
  EXPECT_EQ(Text(SvcGetPerMinRateStringFromQword, 3ull << 30), "3.00 GB/min");
}

// ---- Base64 ----

std::string Base64(const std::string& data, uint32_t capacity, int32_t* result) {
  std::vector<char> buffer(capacity + 1, '\x7F');
  *result = SvcConvertTextToBase64(data.data(), static_cast<uint32_t>(data.size()), buffer.data(),
                                   capacity);
  EXPECT_EQ(buffer[capacity], '\x7F') << "wrote past the capacity";
  return std::string(buffer.data(), capacity);
}

TEST(Base64Test, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string data;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
      {std::string("\x00", 1), "AA=="},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    std::string text = Base64(c.data, 64, &result);
    EXPECT_EQ(result, static_cast<int32_t>(std::strlen(c.expected))) << c.expected;
    EXPECT_STREQ(text.c_str(), c.expected);
  }
}

TEST(Base64Test, CapacityMustHoldEveryCharacterAndTheTerminator) {
  struct Case {
    std::string data;
    uint32_t capacity;
    int32_t result;
  };
  const Case cases[] = {
      {"", 0, -1},  {"", 1, 0},  {"foo", 4, -1},  {"foo", 5, 4},  {"f", 3, -1},
      {"f", 4, -1}, {"f", 5, 4}, {"foob", 8, -1}, {"foob", 9, 8}, {"foobar", 7, -1},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    Base64(c.data, c.capacity, &result);
    EXPECT_EQ(result, c.result) << c.data << " in " << c.capacity;
  }
}

TEST(Base64Test, TooSmallBufferKeepsTheGroupsThatFitted) {
  int32_t result = 0;
  std::string text = Base64("foobar", 6, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(text.substr(0, 4), "Zm9v");
}

TEST(Base64Test, MissingDataOrBufferFails) {
  char buffer[8];
  EXPECT_EQ(SvcConvertTextToBase64(nullptr, 3, buffer, sizeof buffer), -1);
  EXPECT_EQ(SvcConvertTextToBase64("abc", 3, nullptr, 8), -1);
  EXPECT_EQ(SvcConvertTextToBase64(nullptr, 0, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

// ---- Command-line options ----

class CommandLineTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitMacroManager(), SVC_OK);
  }
  void TearDown() override {
    SvcGetGlobalDataEx()->commandLine[0] = 0;
    PrvDeinitMacroManager();
    HandleManagerTest::TearDown();
  }

  static void SetProcessCommandLine(const char* text) {
    std::snprintf(SvcGetGlobalDataEx()->commandLine, GLOBAL_COMMAND_LINE_BYTES, "%s", text);
  }

  // The status, and the value in a buffer of the given size checked not to run past it.
  static uint32_t Find(const char* line, const char* nameSpace, const char* key, std::string* value,
                       uint32_t size = 64, uint32_t flags = 0) {
    std::vector<char> buffer(size + 1, '\x7F');
    uint32_t status = SvcGetStringFromCommandLine(flags, line, nameSpace, key, size, buffer.data());
    EXPECT_EQ(buffer[size], '\x7F') << "wrote past the size";
    *value = status == SVC_OK ? buffer.data() : "";
    return status;
  }
};

TEST_F(CommandLineTest, FindsTheValueOfEachForm) {
  struct Case {
    const char* line;
    const char* nameSpace;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"-Section.Key=\"a b\" -key=c", "section", "key", "a b"},
      {"-Section.Key=\"a b\" -key=c", nullptr, "key", "c"},
      {"prog -SECTION.KEY:'x y' z", "section", "key", "x y"},
      {"-s.k:colon -s.k=equals", "s", "k", "equals"},
      {"-s.k:colon", "s", "k", "colon"},
      {"-other=1 -key=2", "s", "key", "2"},
      {"-key=  \tspaced rest", nullptr, "key", "spaced"},
      {"-key=\"open to the end", nullptr, "key", "open to the end"},
      {"-key='a \"b\" c' d", nullptr, "key", "a \"b\" c"},
      {"-key=", nullptr, "key", ""},
      {"-Key=MixedCase", nullptr, "KEY", "MixedCase"},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(Find(c.line, c.nameSpace, c.key, &value), SVC_OK) << c.line;
    EXPECT_EQ(value, c.expected) << c.line;
  }
}

TEST_F(CommandLineTest, PlainKeyIsNotTakenWithAColon) {
  std::string value;
  EXPECT_EQ(Find("-key:value", nullptr, "key", &value), SVC_NOT_FOUND);
}

TEST_F(CommandLineTest, ProcessCommandLineAnswersWhenTheGivenOneHasNoValue) {
  SetProcessCommandLine("krlinkrn -s.k=process -only=here");
  std::string value;
  EXPECT_EQ(Find("-s.k=given", "s", "k", &value), SVC_OK);
  EXPECT_EQ(value, "given");
  EXPECT_EQ(Find("-unrelated=1", "s", "k", &value), SVC_OK);
  EXPECT_EQ(value, "process");
  EXPECT_EQ(Find(nullptr, nullptr, "only", &value), SVC_OK);
  EXPECT_EQ(value, "here");
  EXPECT_EQ(Find("-x=1", nullptr, "missing", &value), SVC_NOT_FOUND);
}

TEST_F(CommandLineTest, ValueIsCutAtAWholeCharacter) {
  std::string value;
  EXPECT_EQ(Find("-key=abcdef", nullptr, "key", &value, 3), SVC_OK);
  EXPECT_EQ(value, "ab");
  EXPECT_EQ(Find("-key=a\xE2\x82\xAC", nullptr, "key", &value, 4), SVC_OK);
  EXPECT_EQ(value, "a");
  EXPECT_EQ(Find("-key=a\xE2\x82\xAC", nullptr, "key", &value, 5), SVC_OK);
  EXPECT_EQ(value, "a\xE2\x82\xAC");
  EXPECT_EQ(Find("-key=abc", nullptr, "key", &value, 1), SVC_OK);
  EXPECT_EQ(value, "");
}

TEST_F(CommandLineTest, MacrosAreExpandedUnlessTheFlagSaysOtherwise) {
  std::string value;
  EXPECT_EQ(Find("-key=cost$$5", nullptr, "key", &value), SVC_OK);
  EXPECT_EQ(value, "cost$5");
  EXPECT_EQ(Find("-key=cost$$5", nullptr, "key", &value, 64, UTIL_COMMAND_LINE_NO_MACROS), SVC_OK);
  EXPECT_EQ(value, "cost$$5");
}

TEST_F(CommandLineTest, OverlongNamesAreRefusedNotCut) {
  const std::string longest(UTIL_COMMAND_LINE_NAME_LIMIT, 'k');
  const std::string overlong(UTIL_COMMAND_LINE_NAME_LIMIT + 1, 'k');
  const std::string line = "-" + longest + "." + longest + "=ok -" + overlong + "=no -" + overlong +
                           "." + longest + "=no";
  std::string value;
  EXPECT_EQ(Find(line.c_str(), longest.c_str(), longest.c_str(), &value), SVC_OK);
  EXPECT_EQ(value, "ok");
  EXPECT_EQ(Find(line.c_str(), nullptr, overlong.c_str(), &value), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(Find(line.c_str(), overlong.c_str(), longest.c_str(), &value), SVC_BUFFER_TOO_SMALL);
}

TEST_F(CommandLineTest, UnusableArgumentsAreRefused) {
  char buffer[8];
  EXPECT_EQ(SvcGetStringFromCommandLine(0, "-key=1", nullptr, nullptr, sizeof buffer, buffer),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetStringFromCommandLine(0, "-key=1", nullptr, "key", 8, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetStringFromCommandLine(0, "-key=1", nullptr, "key", 0, buffer),
            SVC_BUFFER_TOO_SMALL);
}

// ---- Line ends ----

class ConvertFileTest : public file_fixture::FileLayerTest {
 protected:
  // Writes the content, converts it and gives the status; *after is what the file holds then.
  uint32_t Convert(const std::string& content, uint32_t format, std::string* after) {
    std::string path = folder_ / "text.txt";
    file_fixture::WriteFile(path, content);
    uint32_t status = SvcConvertFileFormat(PATH_MAP_NONE, path.c_str(), format);
    *after = file_fixture::ReadFile(path);
    return status;
  }
};

TEST_F(ConvertFileTest, EveryLineEndTakesTheChosenForm) {
  struct Case {
    std::string content;
    uint32_t format;
    std::string expected;
  };
  const Case cases[] = {
      {"a\r\nb\nc\rd", UTIL_LINE_END_LF, "a\nb\nc\nd"},
      {"a\r\nb\nc\rd\n", UTIL_LINE_END_CRLF, "a\r\nb\r\nc\r\nd\r\n"},
      {"a\r\nb\nc\r", UTIL_LINE_END_CR, "a\rb\rc\r"},
      {"a\n\n\r\n\r\rb", UTIL_LINE_END_LF, "a\n\n\n\n\nb"},
      {"\n\r\n\r", UTIL_LINE_END_CRLF, "\r\n\r\n\r\n"},
      {"a\r\nb\nc", 7, "abc"},
      {"head\ntail\x1Agone\n", UTIL_LINE_END_CRLF, "head\r\ntail"},
      {std::string("kept\n\0dropped", 13), UTIL_LINE_END_CRLF, "kept\r\n"},
      {"", UTIL_LINE_END_CRLF, ""},
  };
  for (const Case& c : cases) {
    std::string after;
    EXPECT_EQ(Convert(c.content, c.format, &after), SVC_OK);
    EXPECT_EQ(after, c.expected);
  }
}

TEST_F(ConvertFileTest, FileThatCannotBeOpenedStaysAsItWas) {
  std::string missing = folder_ / "missing.txt";
  EXPECT_NE(SvcConvertFileFormat(PATH_MAP_NONE, missing.c_str(), UTIL_LINE_END_LF), SVC_OK);
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::string directory = folder_ / "folder";
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  EXPECT_NE(SvcConvertFileFormat(PATH_MAP_NONE, directory.c_str(), UTIL_LINE_END_LF), SVC_OK);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

TEST_F(ConvertFileTest, ReadOnlyFileStaysAsItWas) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  std::string path = folder_ / "locked.txt";
  file_fixture::WriteFile(path, "a\r\nb");
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  EXPECT_NE(SvcConvertFileFormat(PATH_MAP_NONE, path.c_str(), UTIL_LINE_END_LF), SVC_OK);
  EXPECT_EQ(file_fixture::ReadFile(path), "a\r\nb");
}

TEST_F(ConvertFileTest, NullPathIsRefused) {
  EXPECT_EQ(SvcConvertFileFormat(PATH_MAP_NONE, nullptr, UTIL_LINE_END_LF), SVC_BAD_ARGUMENT);
}

// ---- Text helpers ----

TEST(ShiftStringTest, RightMovesTextAndTerminatorAndKeepsTheGap) {
  char text[16] = "abc";
  EXPECT_EQ(SvcShiftStringRight(2, text), 2u);
  EXPECT_EQ(std::string(text, 6), std::string("ababc\0", 6));
  text[0] = '>';
  text[1] = ' ';
  EXPECT_STREQ(text, "> abc");
  EXPECT_EQ(SvcShiftStringRight(0, text), 0u);
  EXPECT_STREQ(text, "> abc");
}

TEST(ShiftStringTest, LeftDropsTheFirstBytes) {
  struct Case {
    uint32_t count;
    const char* expected;
  };
  const Case cases[] = {{0, "abcdef"}, {2, "cdef"}, {5, "f"}, {6, ""}, {100, ""}};
  for (const Case& c : cases) {
    char text[16] = "abcdef";
    EXPECT_EQ(SvcShiftStringLeft(c.count, text), c.count);
    EXPECT_STREQ(text, c.expected) << c.count;
  }
}

TEST(ShiftStringTest, EmptyOrMissingTextGivesZero) {
  char empty[4] = "";
  EXPECT_EQ(SvcShiftStringRight(3, empty), 0u);
  EXPECT_EQ(SvcShiftStringLeft(3, empty), 0u);
  EXPECT_EQ(SvcShiftStringRight(3, nullptr), 0u);
  EXPECT_EQ(SvcShiftStringLeft(3, nullptr), 0u);
  EXPECT_EQ(std::string(empty, 4), std::string(4, '\0'));
}

TEST(RemoveAmpersandsTest, DropsEveryMarkAndKeepsWholeCharacters) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"&File", "File"},
      {"Save &As...", "Save As..."},
      {"Fish && Chips", "Fish  Chips"},
      {"&\xC3\x84nderung &\xE2\x82\xAC&", "\xC3\x84nderung \xE2\x82\xAC"},
      {"&&&", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    EXPECT_EQ(SvcRemoveAmpersands(text.data()), SVC_OK);
    EXPECT_STREQ(text.data(), c.expected) << c.text;
  }
  EXPECT_EQ(SvcRemoveAmpersands(nullptr), SVC_OK);
}

TEST(CompareInsIdTest, OrdersByRawBytes) {
  SVC_GUID low{};
  SVC_GUID high{};
  // The words' memory order decides, not their values: byte 0 of word 0 is the first byte.
  low.data[0] = 0x00000002;
  high.data[0] = 0x00000100;
  EXPECT_LT(SvcCompareInsId(&high, &low), 0);
  EXPECT_GT(SvcCompareInsId(&low, &high), 0);
  SVC_GUID same = low;
  EXPECT_EQ(SvcCompareInsId(&low, &same), 0);
  same.data[3] = 1;
  EXPECT_LT(SvcCompareInsId(&low, &same), 0);
  EXPECT_LT(SvcCompareInsId(nullptr, &low), 0);
  EXPECT_GT(SvcCompareInsId(&low, nullptr), 0);
  EXPECT_EQ(SvcCompareInsId(nullptr, nullptr), 0);
}

}  // namespace
