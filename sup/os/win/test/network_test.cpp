// The network through the Windows layer: the interface towards an address (its bytes reach
// Windows in network order, the longest matching route wins, a missing route or function is an
// error, not an interface); the adapter list and interface table fetched whole after at most
// one resize, nothing left behind when Windows fails; the installed protocols.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "machine_world.h"
#include "memory_int.h"
#include "sup/memory.h"
#include "sup/osdwinnet.h"
#include "sup/trace.h"
#include "trace_int.h"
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
    // The bytes are cast to int because a uint8_t would be streamed as a character.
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
    // The fields are compared as bytes in memory, so the check holds the network order whatever
    // the host's own order is. A route without a gateway is expected to have a next hop of four
    // zero bytes.
    EXPECT_EQ(std::memcmp(&route.dwForwardDest, c.destination, 4), 0);
    EXPECT_EQ(std::memcmp(&route.dwForwardMask, c.mask, 4), 0);
    EXPECT_EQ(std::memcmp(&route.dwForwardNextHop, c.nextHop, 4), 0);
    EXPECT_EQ(route.dwForwardIfIndex, c.index);
  }
  const uint8_t nowhere[4] = {10, 0, 0, 1};
  // The address does have a route in this world, through interface 8, so the 122 below comes from
  // the armed failure alone.
  W32SimFailCalls("GetBestRoute", 1, ERROR_NETWORK_UNREACHABLE);
  MIB_IPFORWARDROW route{};
  EXPECT_EQ(SvcExtGetBestRoute(nowhere, &route), 122u);
}

// Adapters more than one record holds: the list needs a resize.
std::string Adapters(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    text += "[a" + n + "]\nindex=" + std::to_string(10 + i) + "\nname={ADAPTER-" + n +
            "}\ndescription=Card " + n + "\naddress=00-1A-2B-3C-4D-0" + n + "\nip=10.0." + n +
            ".5/24\ngateway=10.0." + n + ".1\nmtu=" + std::to_string(1400 + i) + "\n";
  }
  return text;
}

// Collects the trace lines of one class and reads the number of memory blocks in use, so that a
// test can check both what a call said and whether it left memory behind.
class WindowsAdapterTest : public MachineWorldFixture {
 protected:
  void SetUp() override {
    MachineWorldFixture::SetUp();
    PrvSetTraceSink(&Sink, this);
    SvcEnableMessage(kSocketTrace);
  }
  void TearDown() override {
    // The sink was given a raw pointer to this object, so it is taken away before the base fixture
    // is torn down.
    PrvSetTraceSink(nullptr, nullptr);
    MachineWorldFixture::TearDown();
  }
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<WindowsAdapterTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    // The continuation flag is masked off first, so that the continued part of a message is kept
    // along with its start.
    if ((traceClass & ~TRACE_CONTINUATION) == kSocketTrace) self->lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    // The lines are copied out under the lock, so a caller compares them without holding it.
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  static uint32_t Blocks() {
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    return statistics.blocksInUse;
  }

  static constexpr uint32_t kSocketTrace = 12;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ListCase {
  const char* name;
  int adapters;
  // How many times GetAdaptersInfo must have run: 1 when the first buffer is large enough, 2 when
  // the list is fetched again after the resize.
  uint64_t calls;
};

class AdapterListTest : public WindowsAdapterTest, public testing::WithParamInterface<ListCase> {};

TEST_P(AdapterListTest, TheListComesWholeAfterAtMostOneResize) {
  const ListCase& c = GetParam();
  Start({{"adapters", Adapters(c.adapters)}}, {});
  void* list = nullptr;
  ASSERT_EQ(SvcExtGetAdaptersInfo(&list), 0u);
  EXPECT_EQ(W32SimCallCount("GetAdaptersInfo"), c.calls);
  char tag[64] = {};
  uint32_t size = 0;
  // The description is found by the list's own address, which shows that the list is a block of
  // the memory layer. The caller therefore owns it and gives it back with SvcReleaseMemory below.
  ASSERT_EQ(SvcGetMemoryDescription(list, sizeof tag, tag, &size), 0u);
  EXPECT_STREQ(tag, "Osd: Windows adpater info buffer");
  int seen = 0;
  // The walk follows the Next links, and seen serves as both position and count. A list cut short
  // passes the checks inside the loop and is caught by the comparison after it.
  for (auto* adapter = static_cast<const IP_ADAPTER_INFO*>(list); adapter != nullptr;
       adapter = adapter->Next, ++seen) {
    const std::string n = std::to_string(seen + 1);
    EXPECT_EQ(adapter->Index, static_cast<DWORD>(10 + seen));
    EXPECT_EQ(std::string(adapter->AdapterName), "{ADAPTER-" + n + "}");
    EXPECT_EQ(std::string(adapter->Description), "Card " + n);
    // The length has to be right before the sixth byte is read; that byte is the adapter's number.
    ASSERT_EQ(adapter->AddressLength, 6u);
    EXPECT_EQ(adapter->Address[5], static_cast<BYTE>(seen + 1));
    EXPECT_EQ(std::string(adapter->IpAddressList.IpAddress), "10.0." + n + ".5");
    EXPECT_EQ(std::string(adapter->IpAddressList.IpMask), "255.255.255.0");
    EXPECT_EQ(std::string(adapter->GatewayList.IpAddress), "10.0." + n + ".1");
  }
  EXPECT_EQ(seen, c.adapters);
  EXPECT_EQ(SvcReleaseMemory(list), 0u);
  EXPECT_TRUE(Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterListTest,
                         testing::Values(ListCase{"OneFitsTheFirstGuess", 1, 1},
                                         ListCase{"ThreeNeedOneResize", 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  int adapters;
  uint64_t passing;  // the calls that pass before the one that fails; none fails with UINT64_MAX
  // The code expected in the trace line. It is also the injected error, except for NoAdapter,
  // where nothing is injected and 232 comes from asking a world without adapters.
  uint32_t error;
};

class AdapterFailureTest : public WindowsAdapterTest,
                           public testing::WithParamInterface<FailureCase> {};

TEST_P(AdapterFailureTest, AFailureFreesTheListAndSaysWhy) {
  const FailureCase& c = GetParam();
  Start({{"adapters", Adapters(c.adapters)}}, {});
  if (c.passing != UINT64_MAX) W32SimFailCallAfter("GetAdaptersInfo", c.passing, c.error);
  // Counted after the world is started, so that what the start allocates does not hide or imitate
  // a leak of the call.
  const uint32_t before = Blocks();
  // A marker that is never dereferenced. Starting from null could not tell a pointer left alone
  // from one that was cleared.
  void* list = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(SvcExtGetAdaptersInfo(&list), 122u);
  EXPECT_EQ(list, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(Blocks(), before);
  // The whole vector is compared, so a second line would fail the test too. The return value is
  // 122 for all three errors; the trace alone tells them apart.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Sock: Unexpected os error " +
                                               std::to_string(c.error) +
                                               " when getting adapter info"}));
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterFailureTest,
                         testing::Values(FailureCase{"NoAdapter", 0, UINT64_MAX, 232},
                                         FailureCase{"TheFirstCall", 1, 0, 1231},
                                         FailureCase{"TheCallAfterTheResize", 3, 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsAdapterTest, TheInterfaceTableHoldsEveryAdapterAndFailsWithoutAWord) {
  Start({{"adapters", Adapters(2)}}, {});
  void* table = nullptr;
  ASSERT_EQ(SvcExtGetIfTable(&table), 0u);
  EXPECT_EQ(W32SimCallCount("GetIfTable"), 2u);
  const auto* interfaces = static_cast<const MIB_IFTABLE*>(table);
  // The entry count must be right before the rows are indexed.
  ASSERT_EQ(interfaces->dwNumEntries, 2u);
  for (DWORD i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const MIB_IFROW& row = interfaces->table[i];
    EXPECT_EQ(row.dwIndex, 10 + i);
    EXPECT_EQ(row.dwMtu, 1400 + i);
    EXPECT_EQ(row.dwPhysAddrLen, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.bDescr)),
              "Card " + std::to_string(i + 1));
  }
  EXPECT_EQ(SvcReleaseMemory(table), 0u);

  // One call passes and the second fails, so the failure comes after the size is known, when a
  // buffer may already be held. The equal block counts show that it was given back.
  W32SimFailCallAfter("GetIfTable", 1, 8);
  const uint32_t before = Blocks();
  table = nullptr;
  EXPECT_EQ(SvcExtGetIfTable(&table), 122u);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(Blocks(), before);
  // Unlike a failed adapter list, a failed interface table traces nothing, although the class is
  // enabled here as well.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(WindowsAdapterTest, WithoutTheHelperFunctionsNeitherIsSupported) {
  // An adapter is present, so the 105 answers come from the missing functions and not from an
  // empty world.
  Start({{"adapters", Adapters(1)}, {"modules", Modules({}, {"GetAdaptersInfo", "GetIfTable"})}},
        {});
  void* list = nullptr;
  EXPECT_EQ(SvcExtGetAdaptersInfo(&list), 105u);
  EXPECT_EQ(SvcExtGetIfTable(&list), 105u);
  EXPECT_EQ(list, nullptr);
}

const char kProtocols[] =
    "[tcp]\nname=TCP/IP\ntype=1\nprotocol=6\nentry=1001\n"
    "[udp]\nname=UDP/IP\ntype=2\nprotocol=17\nentry=1002\n";

TEST_F(WindowsNetworkTest, TheProtocolsFitOrSayTheLengthTheyNeed) {
  Start({{"protocols", kProtocols}}, {});
  std::vector<WSAPROTOCOL_INFOW> records(2);
  // The length is in bytes, and goes in as the room and comes out as the need. It claims one
  // record although the vector holds two, so the first call gives 123 and raises it to two, which
  // the second call then uses as it stands.
  uint32_t length = sizeof(WSAPROTOCOL_INFOW);
  uint32_t count = 0;
  EXPECT_EQ(SvcExtWSAEnumProtocols(nullptr, records.data(), &length, &count), 123u);
  EXPECT_EQ(length, 2 * sizeof(WSAPROTOCOL_INFOW));
  ASSERT_EQ(SvcExtWSAEnumProtocols(nullptr, records.data(), &length, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(records[0].iProtocol, 6);
  EXPECT_EQ(records[0].iSocketType, 1);
  EXPECT_EQ(records[0].dwCatalogEntryId, 1001u);
  EXPECT_EQ(std::u16string(records[1].szProtocol), u"UDP/IP");

  // A filter keeps only the protocols it names.
  const int32_t udp[] = {17, 0};
  // The length is set anew because the calls write to it. The filter is a list of protocol numbers
  // ended by a zero, and a single match brings the length down to one record.
  length = static_cast<uint32_t>(records.size() * sizeof(WSAPROTOCOL_INFOW));
  ASSERT_EQ(SvcExtWSAEnumProtocols(udp, records.data(), &length, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(records[0].iProtocol, 17);
  EXPECT_EQ(length, sizeof(WSAPROTOCOL_INFOW));
}

TEST_F(WindowsNetworkTest, NoProtocolIsItsOwnAnswerAndAFailureIsMapped) {
  Start({{"protocols", kProtocols}}, {});
  WSAPROTOCOL_INFOW record{};
  uint32_t length = sizeof record;
  uint32_t count = 0;
  const int32_t none[] = {99, 0};
  EXPECT_EQ(SvcExtWSAEnumProtocols(none, &record, &length, &count), 57u);
  // With no filter, two protocols would not fit the single record and the answer would be 123 with
  // a larger length. The 122 and the unchanged length show that the injected error was reported
  // instead.
  W32SimFailCalls("WSAEnumProtocolsW", 1, 10054);
  EXPECT_EQ(SvcExtWSAEnumProtocols(nullptr, &record, &length, &count), 122u);
  EXPECT_EQ(length, sizeof record);
}

}  // namespace
