// GUID values and their text form: the written form, the two read forms, and every malformed
// text refused with 176.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "sup++/win/kwinutil.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

using KB::KWinUtil::GuidFromString;
using KB::KWinUtil::GuidToString;
using KB::KWinUtil::KWinGuid;

class WinGuidTest : public WorldClassLayerTest {};

const KWinGuid kSample(0x6b29fc40, 0xca47, 0x1067, 0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda);
constexpr char kSampleText[] = "6B29FC40-CA47-1067-B31D-00DD010662DA";

bool SameBytes(GUID const& a, GUID const& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

TEST_F(WinGuidTest, TextFormIsUpperCaseWithoutBraces) {
  EXPECT_STREQ(GuidToString(kSample), kSampleText);
  EXPECT_STREQ(kSample.GetString(), kSampleText);
  EXPECT_STREQ(GuidToString(KWinGuid()), "00000000-0000-0000-0000-000000000000");
  const KWinGuid high(0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
  EXPECT_STREQ(high.GetString(), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
}

TEST_F(WinGuidTest, BracedAndBareFormsOfEitherCaseReadAsTheSameGuid) {
  for (const char* text :
       {"{6b29fc40-ca47-1067-b31d-00dd010662da}", kSampleText,
        "6b29fc40-CA47-1067-b31d-00DD010662da", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"}) {
    SCOPED_TRACE(text);
    const GUID read = GuidFromString(text);
    EXPECT_TRUE(SameBytes(read, kSample));
    EXPECT_STREQ(GuidToString(read), kSampleText);
  }
  // The last part's bytes are taken high byte first, as written.
  const GUID ordered = GuidFromString("00000001-0002-0003-0405-060708090A0B");
  const KWinGuid expected(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  EXPECT_TRUE(SameBytes(ordered, expected));
}

TEST_F(WinGuidTest, MalformedTextsThrow176) {
  struct Case {
    const char* text;
    KB::TRACE_MESSAGE mask;
  };
  const Case cases[] = {
      {"", KB::TRACE_CRITICAL},
      {"6B29FC40-CA47", KB::TRACE_SUP_EXC},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA-0000", KB::TRACE_SUP_EXC},  // a sixth section
      {"6B29FC40-CA47-1067-B31D-00DD010662DA0", KB::TRACE_SUP_EXC},      // 13 digits
      {"6B29FC40-CA47-1067-B31D-00DD010662D", KB::TRACE_SUP_EXC},        // one missing
      {"6B29FC40-CA47-1067-B31D", KB::TRACE_SUP_EXC},
      {"6B29FC4-0CA47-1067-B31D-00DD010662DA", KB::TRACE_SUP_EXC},
      {"6B29FC40-CA47-1067-B31D-00DD01066GDA", KB::TRACE_SUP_EXC},
      {"6B29FC40 CA47-1067-B31D-00DD010662DA", KB::TRACE_SUP_EXC},
      {"+B29FC40-CA47-1067-B31D-00DD010662DA", KB::TRACE_SUP_EXC},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA", KB::TRACE_SUP_EXC},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA}", KB::TRACE_SUP_EXC},
      {"{{6B29FC40-CA47-1067-B31D-00DD010662DA}}", KB::TRACE_SUP_EXC},
      {"{}", KB::TRACE_SUP_EXC},
      {"}", KB::TRACE_SUP_EXC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const KB::KError error = Thrown([&] { (void)GuidFromString(c.text); });
    ASSERT_TRUE(error.IsErrorSet());
    EXPECT_EQ(error.GetOriginalCcode(), SVC_NOT_A_NUMBER);
    EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
    EXPECT_EQ(error.GetMessageMask(), c.mask);
  }
  EXPECT_TRUE(Thrown([] { KWinGuid guid(KB::KString("x")); }).IsErrorSet());
}

TEST_F(WinGuidTest, NullGuidAndItsClear) {
  KWinGuid guid;
  EXPECT_TRUE(guid.IsNull());
  guid = static_cast<GUID>(kSample);
  EXPECT_FALSE(guid.IsNull());
  EXPECT_TRUE(SameBytes(guid, kSample));
  guid.Clear();
  EXPECT_TRUE(guid.IsNull());
  // One byte anywhere makes a GUID non-null.
  for (int byte = 0; byte < 8; ++byte) {
    GUID raw{};
    raw.Data4[byte] = 1;
    EXPECT_FALSE(KWinGuid(&raw).IsNull());
  }
  EXPECT_FALSE(KWinGuid(KB::KString(kSampleText)).IsNull());
}

TEST_F(WinGuidTest, NewGuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const KB::KString text = KB::KWinUtil::GetGuidString();
    ASSERT_EQ(text.GetLength(), 36u);
    const GUID read = GuidFromString(text);
    EXPECT_EQ(read.Data3 >> 12, 4);
    EXPECT_EQ(read.Data4[0] >> 6, 2);
    EXPECT_TRUE(seen.insert(static_cast<const char*>(text)).second);
  }
}

TEST_F(WinGuidTest, FailedGuidCreationThrowsItsComResult) {
  constexpr DWORD kFailure = 0x80004005;
  W32SimFailCalls("CoCreateGuid", 1, kFailure);
  const KB::KError error = Thrown([] { (void)KB::KWinUtil::GetGuidString(); });
  ASSERT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetOriginalCcode(), kFailure);
  EXPECT_EQ(error.GetType(), KB::KErrorBase::COM_ERROR);
  EXPECT_EQ(error.GetMessageMask(), KB::TRACE_CRITICAL);
  EXPECT_EQ(KB::KWinUtil::GetGuidString().GetLength(), 36u);
}

}  // namespace
