// The Windows build's environment calls on a world: variables, the computer name and the time
// zone's bias, in the wide forms and the Windows 95 family's single-byte ones.
#include "sup/environment.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel_int.h"
#include "sup/convert.h"
#include "sup/macro.h"
#include "sup/program.h"
#include "world_fixture.h"

namespace {

class WindowsEnvironmentTest : public WorldFixture, public ::testing::WithParamInterface<int> {
 protected:
  void Start(const std::map<std::string, std::string>& files) {
    auto all = files;
    all["version"] = "[version]\nplatform=" + std::to_string(GetParam()) + "\n";
    all["environment"] = "[variables]\nPath=C:\\\\bin\nCafe=caf\xC3\xA9\nEMPTY=\n";
    Open(all);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    WorldFixture::TearDown();
  }
};

// A variable that is not set is 2, as on every system; one set, even to nothing, is 0.
TEST_P(WindowsEnvironmentTest, AVariableIsItsValueWholeOrEmptyAndTwoWhenNotSet) {
  Start({});
  const struct {
    const char* name;
    uint32_t size;
    const char* text;
    uint32_t status;
  } cases[] = {
      {"PATH", 64, "C:\\bin", 0},     {"path", 7, "C:\\bin", 0}, {"Path", 6, "", 0},
      {"CAFE", 64, "caf\xC3\xA9", 0}, {"Cafe", 5, "", 0},        {"UNSET", 64, "", 2},
      {"EMPTY", 64, "", 0},
  };
  for (const auto& c : cases) {
    std::string buffer(64, 'x');
    EXPECT_EQ(OsdGetEnvironmentString(c.name, c.size, buffer.data()), c.status) << c.name;
    EXPECT_STREQ(buffer.c_str(), c.text) << c.name << " " << c.size;
  }
  EXPECT_EQ(SvcGetEnvironmentString("UNSET", 8, std::string(8, 'x').data()), 2u);
}

// The kernel's expansion takes a variable's value, an empty one too, and leaves the macro of a
// variable that is not set as it was written.
TEST_P(WindowsEnvironmentTest, AMacroOfAVariableNotSetStaysInTheText) {
  Start({});
  char text[128] = "[$Cafe$] [$EMPTY$] [$NoSuchVariable$] \\\\host\\c$\\backup\\d$";
  EXPECT_EQ(SvcExpandString(sizeof text, text), 0u);
  EXPECT_STREQ(text, "[caf\xC3\xA9] [] [$NoSuchVariable$] \\\\host\\c$\\backup\\d$");
}

TEST_P(WindowsEnvironmentTest, TheComputerNameIsWholeOrTheCallFails) {
  Start({{"identity", "[machine]\nname=BACKUP-01\n"}});
  char name[16] = "x";
  EXPECT_EQ(OsdGetLocalMachineName(sizeof name, name), 0u);
  EXPECT_STREQ(name, "BACKUP-01");
  EXPECT_EQ(OsdGetLocalMachineName(9, name), 3u);
  EXPECT_STREQ(name, "");
  W32SimFailCalls("GetComputerName", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdGetLocalMachineName(sizeof name, name), 3u);
}

INSTANTIATE_TEST_SUITE_P(WideAndSingleByteForms, WindowsEnvironmentTest, ::testing::Values(2, 1));

class UtcBiasTest : public WorldFixture {};

TEST_F(UtcBiasTest, TheBiasTakesTheDaylightBiasWhileDaylightTimeHolds) {
  const struct {
    const char* zone;
    uint32_t status;
    int32_t bias;
  } cases[] = {
      {"bias=300\ndaylightBias=-60\nstate=daylight\n", 0, 240},
      {"bias=300\ndaylightBias=-60\nstate=standard\n", 0, 300},
      {"bias=300\ndaylightBias=-60\n", 0, 300},
      {"bias=-60\ndaylightBias=-60\nstate=daylight\n", 0, -120},
      {"bias=-330\nstate=standard\n", 0, -330},
      {"bias=lots\n", 122, 7},
  };
  for (const auto& c : cases) {
    Open({{"timezone", std::string("[zone]\n") + c.zone}});
    int32_t bias = 7;
    EXPECT_EQ(OsdGetUtcBiasTime(&bias), c.status) << c.zone;
    EXPECT_EQ(bias, c.bias) << c.zone;
  }
  W32SimFailCalls("GetTimeZoneInformation", 1, ERROR_ACCESS_DENIED);
  int32_t bias = 7;
  EXPECT_EQ(OsdGetUtcBiasTime(&bias), 99u);
}

}  // namespace

namespace {

// As "sup/osd.h" declares them; that header's errno mapping is the Linux build's.
extern "C" uint32_t OsdConvertUtf16ToMbcs(char* out, const uint16_t* text, uint32_t capacity);
extern "C" uint32_t OsdConvertMbcsToUtf16(uint16_t* out, const char* text, uint32_t capacity);

using CodePageTest = WorldFixture;

TEST_F(CodePageTest, TheAnsiCodePageIs1252AndAConversionThatDoesNotFitIsEmpty) {
  Open({});
  const std::u16string wide = u"caf\u00E9 \u20AC \u4E2D";
  char bytes[16] = "x";
  EXPECT_EQ(OsdConvertUtf16ToMbcs(bytes, reinterpret_cast<const uint16_t*>(wide.c_str()), 16), 0u);
  EXPECT_STREQ(bytes, "caf\xE9 \x80 ?");
  EXPECT_EQ(OsdConvertUtf16ToMbcs(bytes, reinterpret_cast<const uint16_t*>(wide.c_str()), 8), 36u);
  EXPECT_STREQ(bytes, "");

  uint16_t back[16] = {1};
  EXPECT_EQ(OsdConvertMbcsToUtf16(back, "caf\xE9 \x80", 16), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(back)), u"caf\u00E9 \u20AC");
  EXPECT_EQ(OsdConvertMbcsToUtf16(back, "caf\xE9 \x80", 6), 36u);
  EXPECT_EQ(back[0], 0u);

  // The kernel's local-code-page texts are the same code page.
  char single[8] = "x";
  EXPECT_STREQ(Utf8ToMbcs(single, "caf\xC3\xA9", sizeof single), "caf\xE9");
  char utf8[8] = "x";
  EXPECT_STREQ(MbcsToUtf8(utf8, "caf\xE9", sizeof utf8), "caf\xC3\xA9");
}

}  // namespace
