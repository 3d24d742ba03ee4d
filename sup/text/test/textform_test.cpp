// Version texts and hexadecimal texts of bytes.
#include "sup/textform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

struct VersionCase {
  const char* text;
  uint32_t status;
  uint32_t parts[4];
};

// The numbers are decimal even with leading zeros, so 010 is 10. The first must not be zero, in
// whatever spelling, while the later ones may be. Each must fit 32 bits: 4294967295 is accepted
// and 4294967296 refused. The parts of refused rows are not compared.
const VersionCase kVersionCases[] = {
    {"8.9.0.59646", SVC_OK, {8, 9, 0, 59646}},
    {"1.0.0.0", SVC_OK, {1, 0, 0, 0}},
    {"4294967295.4294967295.4294967295.4294967295",
     SVC_OK,
     {4294967295u, 4294967295u, 4294967295u, 4294967295u}},
    {"007.08.09.010", SVC_OK, {7, 8, 9, 10}},
    {"8.9", SVC_BAD_VERSION, {}},
    {"8.9.0", SVC_BAD_VERSION, {}},
    {"0.1.2.3", SVC_BAD_VERSION, {}},
    {"00.1.2.3", SVC_BAD_VERSION, {}},
    {"", SVC_BAD_VERSION, {}},
    {".1.2.3", SVC_BAD_VERSION, {}},
    {"8.9.0.", SVC_BAD_VERSION, {}},
    {"8.9..1", SVC_BAD_VERSION, {}},
    {"8..9.0.1", SVC_BAD_VERSION, {}},
    {"8.9.0.1.", SVC_BAD_VERSION, {}},
    {"8.9.0.1.2", SVC_BAD_VERSION, {}},
    {"8.9.0.1x", SVC_BAD_VERSION, {}},
    {"8x.9.0.1", SVC_BAD_VERSION, {}},
    {" 8.9.0.1", SVC_BAD_VERSION, {}},
    {"8.-9.0.1", SVC_BAD_VERSION, {}},
    {"8.+9.0.1", SVC_BAD_VERSION, {}},
    {"4294967296.1.2.3", SVC_BAD_VERSION, {}},
    {"1.2.3.99999999999999999999", SVC_BAD_VERSION, {}},
    {"v8.9.0.1", SVC_BAD_VERSION, {}},
};

TEST(VersionText, ParsesFourNumbersOrGives200) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.text);
    // Four different start values show whether a refused text has changed an output, and which
    // one; a parse that stored numbers as it went would fail on 8.9.0.
    uint32_t parts[4] = {111, 222, 333, 444};
    EXPECT_EQ(SvcParseVersionString(c.text, &parts[0], &parts[1], &parts[2], &parts[3]), c.status);
    const uint32_t* expected = c.status == SVC_OK ? c.parts : nullptr;
    const uint32_t untouched[4] = {111, 222, 333, 444};
    if (expected == nullptr) expected = untouched;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(parts[i], expected[i]) << "part " << i;
  }
}

TEST(VersionText, RefusesMissingArguments) {
  uint32_t a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(SvcParseVersionString(nullptr, &a, &b, &c, &d), SVC_BAD_VERSION);
  // A missing output is an argument error, whereas a missing text counts as a bad version.
  EXPECT_EQ(SvcParseVersionString("1.2.3.4", &a, &b, nullptr, &d), SVC_BAD_ARGUMENT);
}

// The hex text is returned in a block of the memory manager, so the manager must be running before
// each test and is shut down after it.
class HexText : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PrvInitMemoryManager(), SVC_OK); }
  void TearDown() override { PrvDeinitMemoryManager(); }
};

TEST_F(HexText, TwoLowerCaseDigitsPerByteInATaggedBlock) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0F, 0xA0, 0xFF}, "0fa0ff"},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "123456789abcdef0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* text = nullptr;
    ASSERT_EQ(SvcConvertToHexString(static_cast<uint32_t>(c.bytes.size()), c.bytes.data(), &text),
              SVC_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    uint32_t size = 0;
    ASSERT_EQ(SvcGetMemorySize(text, &size), SVC_OK);
    // Two digits per byte and a terminator are the least that is needed, so 3 bytes take 7. The
    // block itself may be larger.
    EXPECT_GE(size, c.bytes.size() * 2 + 1);
    char description[128] = {};
    uint32_t length = 0;
    ASSERT_EQ(SvcGetMemoryDescription(text, sizeof description, description, &length), SVC_OK);
    EXPECT_STREQ(description, "Active: Hex string conversion buffer");
    // The caller owns the block and has to release it, here once per case and before the manager
    // is shut down.
    EXPECT_EQ(SvcReleaseMemory(text), SVC_OK);
  }
}

TEST_F(HexText, RefusesMissingArgumentsAndImpossibleSizes) {
  // The start value is non-null, so the null check after the call proves that a refused conversion
  // clears the output.
  char* text = reinterpret_cast<char*>(this);
  EXPECT_EQ(SvcConvertToHexString(2, nullptr, &text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(text, nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(SvcConvertToHexString(1, &byte, nullptr), SVC_BAD_ARGUMENT);
  text = reinterpret_cast<char*>(this);
  // Doubling 0x80000000 and adding the terminator gives 0x100000001, which wraps to 1 in 32 bits.
  // The size must be refused before any reading, because only one byte lies behind the pointer.
  EXPECT_EQ(SvcConvertToHexString(0x80000000u, &byte, &text), SVC_NO_MEMORY);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
