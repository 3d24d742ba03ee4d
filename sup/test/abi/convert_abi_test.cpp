// The converters and the UTF-16, UTF-32, single-byte and local string families are
// reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include "sup/convert.h"
#include "sup/mbcs.h"
#include "sup/sbcs.h"
#include "sup/utf16.h"
#include "sup/utf32.h"

namespace {

TEST(ConvertAbiTest, ConvertersAndFamiliesAreExported) {
  uint16_t wide[4] = {};
  ASSERT_EQ(Utf8ToUtf16(wide, "\xF0\x9F\x98\x80", 4), wide);
  EXPECT_EQ(wide[0], 0xD83D);
  EXPECT_EQ(wide[1], 0xDE00);
  EXPECT_EQ(Utf16len(wide), 1u);

  const uint32_t comma = 0x3001;
  EXPECT_EQ(Utf32chrdsp(&comma), 2u);
  EXPECT_EQ(Utf8Valid("\xC3"), 0u);

  char narrow[8] = {};
  EXPECT_STREQ(Utf8ToSbcs(narrow, "\xC3\xA9x", sizeof narrow), "#x");
  EXPECT_STREQ(MbcsToUtf8(narrow, "ab", sizeof narrow), "ab");
  EXPECT_EQ(Sbcsicmp("ABC", "abc"), 0);
  EXPECT_EQ(Mbcscspn("a:b", ":"), 1);
}

}  // namespace
