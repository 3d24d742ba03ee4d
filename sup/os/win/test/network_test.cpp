// The interface towards an address through the Windows layer: the address's bytes reach
// Windows in network order, the longest matching route wins, and a missing route or function
// is an error, not an interface.
#include <gtest/gtest.h>

#include <cstring>

#include "machine_world.h"
#include "sup/osdwinnet.h"
#include "w32sim/system.h"
#include "w32sim/world.h"

namespace {

// 1.0.0.10 is 10.0.0.1 with its bytes reversed: a wrong byte order picks interface 9.
const char kRoutes[] =
    "[default]\ndestination=0.0.0.0/0\ninterface=2\n"
    "[ten]\ndestination=10.0.0.0/8\ninterface=7\ngateway=10.9.8.1\n"
    "[ten-zero]\ndestination=10.0.0.0/24\ninterface=8\n"
    "[one]\ndestination=1.0.0.0/8\ninterface=9\n";

using WindowsNetworkTest = MachineWorldFixture;

TEST_F(WindowsNetworkTest, TheBestInterfaceIsTheLongestRouteToTheAddress) {
  Start({{"routes", kRoutes}}, {});
  struct Case {
    uint8_t address[4];
    uint32_t index;
  };
  const Case cases[] = {
      {{10, 0, 0, 1}, 8},
      {{10, 0, 1, 1}, 7},
      {{1, 0, 0, 10}, 9},
      {{192, 168, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.address[0]) << "." << int(c.address[1]) << "."
                                    << int(c.address[2]) << "." << int(c.address[3]));
    uint32_t index = 0;
    EXPECT_EQ(SvcExtGetBestInterface(c.address, &index), 0u);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(WindowsNetworkTest, WithoutARouteThereIsNoInterface) {
  Start({{"routes", "[one]\ndestination=1.0.0.0/8\ninterface=9\n"}}, {});
  const uint8_t address[4] = {10, 0, 0, 1};
  uint32_t index = 77;
  EXPECT_EQ(SvcExtGetBestInterface(address, &index), 122u);
  EXPECT_EQ(index, 77u);
}

TEST_F(WindowsNetworkTest, WithoutTheHelperFunctionItIsNotSupported) {
  Start({{"routes", kRoutes}, {"modules", Modules({}, {"GetBestInterface"})}}, {});
  const uint8_t address[4] = {10, 0, 0, 1};
  uint32_t index = 77;
  EXPECT_EQ(SvcExtGetBestInterface(address, &index), 105u);
  EXPECT_EQ(index, 77u);
}

// The route's record holds its destination, mask and next hop in network order.
TEST_F(WindowsNetworkTest, TheBestRouteIsTheLongestRouteToTheAddress) {
  Start({{"routes", kRoutes}}, {});
  struct Case {
    uint8_t address[4];
    uint8_t destination[4];
    uint8_t mask[4];
    uint8_t nextHop[4];
    uint32_t index;
  };
  const Case cases[] = {
      {{10, 0, 1, 1}, {10, 0, 0, 0}, {255, 0, 0, 0}, {10, 9, 8, 1}, 7},
      {{10, 0, 0, 1}, {10, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}, 8},
      {{1, 0, 0, 10}, {1, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.address[0]) << "." << int(c.address[1]) << "."
                                    << int(c.address[2]) << "." << int(c.address[3]));
    MIB_IPFORWARDROW route{};
    ASSERT_EQ(SvcExtGetBestRoute(c.address, &route), 0u);
    EXPECT_EQ(std::memcmp(&route.dwForwardDest, c.destination, 4), 0);
    EXPECT_EQ(std::memcmp(&route.dwForwardMask, c.mask, 4), 0);
    EXPECT_EQ(std::memcmp(&route.dwForwardNextHop, c.nextHop, 4), 0);
    EXPECT_EQ(route.dwForwardIfIndex, c.index);
  }
  const uint8_t nowhere[4] = {10, 0, 0, 1};
  W32SimFailCalls("GetBestRoute", 1, ERROR_NETWORK_UNREACHABLE);
  MIB_IPFORWARDROW route{};
  EXPECT_EQ(SvcExtGetBestRoute(nowhere, &route), 122u);
}

}  // namespace
