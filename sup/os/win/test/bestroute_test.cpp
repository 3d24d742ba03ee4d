// The local address towards a peer in the Windows build: the first address of the adapter
// whose interface the longest matching route names; no adapter of that interface is 64, and
// every failure of the adapter list or the route comes back as its status with the list freed.
#include <gtest/gtest.h>

#include <cstring>

#include "machine_world.h"
#include "memory_int.h"
#include "socket_int.h"
#include "sup/socket.h"
#include "w32sim/world.h"

namespace {

const char kRoutes[] =
    "[default]\ndestination=0.0.0.0/0\ninterface=2\n"
    "[ten]\ndestination=10.0.0.0/8\ninterface=7\n"
    "[ten-zero]\ndestination=10.0.0.0/24\ninterface=8\n";
const char kAdapters[] =
    "[wide]\nindex=7\nname={WIDE}\ndescription=Wide\naddress=00-1A-2B-3C-4D-01\nip=10.1.0.5/8\n"
    "[narrow]\nindex=8\nname={NARROW}\ndescription=Narrow\naddress=00-1A-2B-3C-4D-02\n"
    "ip=10.0.0.77/24\n";

// The kernel's address parser serves only while network support is loaded.
class WindowsBestRouteTest : public MachineWorldFixture {
 protected:
  void SetUp() override {
    MachineWorldFixture::SetUp();
    PrvSetNetworkSupport(1);
  }
  void TearDown() override {
    PrvSetNetworkSupport(0);
    MachineWorldFixture::TearDown();
  }
  static uint32_t Blocks() {
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    return statistics.blocksInUse;
  }
  static _tagSYSADR Address(const char* text) {
    _tagSYSADR address{};
    EXPECT_EQ(SvcGetAddressFromString(text, &address), SVC_OK) << text;
    return address;
  }
};

TEST_F(WindowsBestRouteTest, TheAdapterOfTheRoutesInterfaceGivesTheLocalAddress) {
  Start({{"routes", kRoutes}, {"adapters", kAdapters}}, {});
  struct Case {
    const char* peer;
    uint32_t status;
    const char* local;  // null: the record is left as it was
  };
  const Case cases[] = {
      {"10.200.1.1", SVC_OK, "10.1.0.5"},
      {"10.0.0.9", SVC_OK, "10.0.0.77"},
      // The default route's interface has no adapter.
      {"192.168.1.1", SVC_NOT_FOUND, nullptr},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.peer);
    const uint32_t before = Blocks();
    const _tagSYSADR peer = Address(one.peer);
    _tagSYSADR local{};
    std::memset(&local, 0xA5, sizeof local);
    const _tagSYSADR untouched = local;
    EXPECT_EQ(OsdGetBestRoute(&peer, &local), one.status);
    if (one.local != nullptr) {
      const _tagSYSADR expected = Address(one.local);
      EXPECT_EQ(std::memcmp(&local, &expected, sizeof local), 0);
      EXPECT_EQ(local.family, static_cast<uint32_t>(SYSADR_FAMILY_IPV4));
    } else {
      EXPECT_EQ(std::memcmp(&local, &untouched, sizeof local), 0);
    }
    EXPECT_EQ(Blocks(), before);
  }
}

TEST_F(WindowsBestRouteTest, AFailingListOrRouteIsItsStatusAndFreesTheList) {
  Start({{"routes", kRoutes}, {"adapters", kAdapters}}, {});
  const _tagSYSADR peer = Address("10.0.0.9");
  struct Case {
    const char* call;
    uint32_t status;
  };
  for (const Case& one :
       {Case{"GetAdaptersInfo", SVC_OS_ERROR}, Case{"GetBestInterface", SVC_OS_ERROR}}) {
    SCOPED_TRACE(one.call);
    const uint32_t before = Blocks();
    W32SimFailCalls(one.call, 1, ERROR_NOT_ENOUGH_MEMORY);
    _tagSYSADR local{};
    EXPECT_EQ(OsdGetBestRoute(&peer, &local), one.status);
    W32SimFailCalls(one.call, 0, 0);
    EXPECT_EQ(Blocks(), before);
  }
  // A record that is not IPv4 has no octets to route.
  _tagSYSADR other = peer;
  other.family = 0;
  _tagSYSADR local{};
  EXPECT_EQ(OsdGetBestRoute(&other, &local), SVC_BAD_ARGUMENT);
}

}  // namespace
