// Text form of network address records.
#include "sup/netaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/status.h"

namespace {

_tagSYSADR Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port) {
  _tagSYSADR address{};
  address.address[0] = a;
  address.address[1] = b;
  address.address[2] = c;
  address.address[3] = d;
  address.family = SYSADR_FAMILY_IPV4;
  address.port = port;
  return address;
}

TEST(NetAddrText, DottedOctetsInNetworkOrderAndThePort) {
  const struct {
    _tagSYSADR address;
    const char* want;
  } cases[] = {
      {Ipv4(10, 1, 2, 3, 3817), "10.1.2.3:3817"},
      {Ipv4(127, 0, 0, 1, 0), "127.0.0.1:0"},
      {Ipv4(255, 255, 255, 255, 65535), "255.255.255.255:65535"},
      {Ipv4(1, 20, 0, 200, 4294967295u), "1.20.0.200:4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char text[64];
    ASSERT_EQ(SvcGetStringFromAddress(&c.address, sizeof text, text), SVC_OK);
    EXPECT_STREQ(text, c.want);
  }
}

TEST(NetAddrText, TextIsCutToTheBuffer) {
  _tagSYSADR address = Ipv4(10, 1, 2, 3, 3817);
  for (uint32_t size = 1; size <= 14; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> text(size, 'x');
    ASSERT_EQ(SvcGetStringFromAddress(&address, size, text.data()), SVC_OK);
    EXPECT_EQ(std::string(text.data()), std::string("10.1.2.3:3817").substr(0, size - 1));
  }
}

TEST(NetAddrText, RefusesWhatIsNotAnIpv4Record) {
  _tagSYSADR empty{};
  char text[16] = "x";
  EXPECT_EQ(SvcGetStringFromAddress(&empty, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_STREQ(text, "");
  std::strcpy(text, "x");
  EXPECT_EQ(SvcGetStringFromAddress(nullptr, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_STREQ(text, "");
  _tagSYSADR address = Ipv4(1, 2, 3, 4, 5);
  EXPECT_EQ(SvcGetStringFromAddress(&address, 0, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetStringFromAddress(&address, sizeof text, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
