// The formatter and the texts it draws on are reachable by their C names from the shared
// library alone.
#include <gtest/gtest.h>

#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/netaddr.h"

namespace {

TEST(FormatAbiTest, FormatterAndItsTextSourcesAreExported) {
  char text[64];
  EXPECT_EQ(Txtsnprintf(text, sizeof text, "%s-%05d", "a", 42), 8u);
  EXPECT_STREQ(text, "a-00042");
  EXPECT_EQ(Txtsprintf(text, "%2x", 0xAB), 3u);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(Txtprintf("%d", 123), 4u);

  _tagSYSADR address{};
  address.family = SYSADR_FAMILY_IPV4;
  address.address[0] = 192;
  address.port = 7;
  ASSERT_EQ(SvcGetStringFromAddress(&address, sizeof text, text), 0u);
  EXPECT_STREQ(text, "192.0.0.0:7");

  EXPECT_STREQ(SvcGetMessagePtr(0), "");
  EXPECT_NE(SvcGetErrorMessage(64), nullptr);

  uint32_t now = 0;
  ASSERT_EQ(SvcGetTime(&now), 0u);
  EXPECT_NE(now, 0u);
  _tagSYSDATETIME fields{2024, 3, 5, 14, 7, 9, 0, 0};
  uint32_t time = 0;
  ASSERT_EQ(SvcConvertFromLocalTime(&fields, &time), 0u);
  ASSERT_EQ(SvcGetDateTimeString(time, DATETIME_FIXED, sizeof text, text), 0u);
  EXPECT_STREQ(text, "03/05/2024 14:07:09");
  EXPECT_EQ(SvcIsLeapYear(2024), 1u);
}

}  // namespace
