// The master socket in a kernel started from a tree of the test's own, bound to loopback on a
// free port: primary or secondary by whether the port is taken, the service process that
// refuses to be a secondary, bind texts naming no address of this node, the forced
// secondary's port scan, stop and restart, and the node's address list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "msock_int.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/transfer.h"
#include "trace_int.h"

namespace {

using handle_fixture::TraceLines;

constexpr uint32_t kConsole = SVC_START_CONSOLE_PROGRAM;
constexpr uint32_t kService = SVC_START_SERVICE_PROCESS | SVC_START_CONSOLE_PROGRAM;
constexpr uint32_t kForced = SVC_START_FORCED_SECONDARY | SVC_START_CONSOLE_PROGRAM;
constexpr char kRefusal[] =
    "Msk: Not starting in secondary since service driver and active instance already running.";

// A raw loopback socket: bound to a free port, or to the port asked for; -1 when that fails.
class RawSocket {
 public:
  explicit RawSocket(uint32_t port = 0, bool listening = true) {
    descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(descriptor_, 4) != 0) ||
        getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(descriptor_);
      descriptor_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RawSocket() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  bool Bound() const { return descriptor_ >= 0; }
  uint32_t Port() const { return port_; }
  void Close() {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
  }

 private:
  int descriptor_ = -1;
  uint32_t port_ = 0;
};

// 1 when something accepts connections on the loopback port.
bool Listening(uint32_t port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(descriptor);
  return connected;
}

_tagSYSADR Loopback(uint32_t port) {
  _tagSYSADR address{};
  address.address[0] = 127;
  address.address[3] = 1;
  address.family = SYSADR_FAMILY_IPV4;
  address.port = port;
  return address;
}

class MasterSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
  }

  void TearDown() override {
    tree_.Stop();
    PrvSetTraceSink(nullptr, nullptr);
  }

  uint32_t Start(uint32_t flags, const std::string& bindTo, uint32_t port) {
    return tree_.Start(flags, kernel_tree::LoopbackProfile(port, bindTo));
  }

  static uint32_t Mode() {
    uint32_t mode = 99;
    EXPECT_EQ(SvcGetSessionMode(&mode), SVC_OK);
    return mode;
  }

  static _tagSYSADR Instance() {
    _tagSYSADR address{};
    EXPECT_EQ(SvcGetInstanceAddress(&address), SVC_OK);
    return address;
  }

  static _tagSYSADR Primary() {
    _tagSYSADR address{};
    EXPECT_EQ(SvcGetPrimaryAddress(&address), SVC_OK);
    return address;
  }

  TraceLines trace_;
  kernel_tree::KernelTree tree_;
  uint32_t port_ = 0;
};

void ExpectAddress(const _tagSYSADR& actual, const _tagSYSADR& expected) {
  EXPECT_EQ(SvcCompareAddress(&actual, &expected, 1), 0)
      << int(actual.address[0]) << "." << int(actual.address[3]) << ":" << actual.port;
}

// ---- Primary and secondary ----

struct BindCase {
  const char* name;
  const char* bindTo;
  bool portTaken;
  uint32_t mode;
};

class BindTest : public MasterSocketTest, public testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, FreePortMakesAPrimaryTakenPortASecondaryOnAPortOfItsOwn) {
  const BindCase& c = GetParam();
  RawSocket taken(c.portTaken ? port_ : 0);
  ASSERT_TRUE(taken.Bound());
  ASSERT_EQ(Start(kConsole, c.bindTo, port_), SVC_OK);
  EXPECT_EQ(Mode(), c.mode);
  EXPECT_EQ(PrvIsMasterSocketRunning(), 1u);
  ExpectAddress(Primary(), Loopback(port_));
  uint32_t listening = SvcGetGlobalDataEx()->masterPort.load();
  if (c.mode == SVC_SESSION_PRIMARY) {
    ExpectAddress(Instance(), Loopback(port_));
    EXPECT_EQ(listening, port_);
    EXPECT_EQ(SvcGetGlobalDataEx()->isSecondary.load(), 0u);
  } else {
    ExpectAddress(Instance(), Loopback(0));
    EXPECT_NE(listening, port_);
    EXPECT_NE(listening, 0u);
    EXPECT_EQ(SvcGetGlobalDataEx()->isSecondary.load(), 1u);
  }
  EXPECT_TRUE(Listening(listening));
  EXPECT_TRUE(trace_.WaitFor("Msk: Master socket is now running"));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, BindTest,
    testing::Values(BindCase{"LocalhostFree", "localhost", false, SVC_SESSION_PRIMARY},
                    BindCase{"DottedLoopbackFree", "127.0.0.1", false, SVC_SESSION_PRIMARY},
                    BindCase{"LocalhostTaken", "localhost", true, SVC_SESSION_SECONDARY},
                    BindCase{"UpperCaseLocalhostTaken", "LOCALHOST", true, SVC_SESSION_SECONDARY}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST_F(MasterSocketTest, ServiceProcessRefusesToBecomeASecondaryAndLeavesNoMasterSocket) {
  RawSocket taken(port_);
  ASSERT_TRUE(taken.Bound());
  EXPECT_EQ(Start(kService, "localhost", port_), SVC_PRIMARY_ACTIVE);
  EXPECT_EQ(PrvIsMasterSocketRunning(), 0u);
  std::vector<handle_fixture::TraceLine> refusals = trace_.Matching(kRefusal);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].traceClass, static_cast<uint32_t>(TRACE_CRITICAL));
  EXPECT_FALSE(trace_.Matching("Msk: Binding as secondary").size() > 0);
}

TEST_F(MasterSocketTest, ServiceProcessOnAFreePortIsThePrimary) {
  ASSERT_EQ(Start(kService, "localhost", port_), SVC_OK);
  EXPECT_EQ(Mode(), SVC_SESSION_PRIMARY);
  EXPECT_TRUE(Listening(port_));
}

TEST_F(MasterSocketTest, BindTextOfAnotherMachineFailsWithoutFallingBackToLocalhost) {
  // 198.51.100.1 is reserved for documentation: never an address of this node.
  EXPECT_EQ(Start(kConsole, "198.51.100.1", port_), SVC_NOT_LOCAL_ADDRESS);
  EXPECT_EQ(trace_.Matching("Msk: Binding to localhost").size(), 0u);
  EXPECT_EQ(trace_.Matching("Msk: Failed to initialize master socket").size(), 1u);
  EXPECT_FALSE(Listening(port_));
}

// ---- The forced secondary ----

TEST_F(MasterSocketTest, ForcedSecondaryTakesTheHighestFreePortBelow5000SkippingItsOwn) {
  // One test covers the scan, as every forced secondary starts it at 5000.
  struct ScanCase {
    uint32_t configured;
    uint32_t held;  // 0: none
    uint32_t expected;
  };
  const ScanCase cases[] = {{5000, 0, 4999}, {5000, 4999, 4998}, {port_, 0, 5000}};
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " holding " + std::to_string(c.held));
    std::unique_ptr<RawSocket> held;
    if (c.held != 0) held = std::make_unique<RawSocket>(c.held);
    ASSERT_EQ(Start(kForced, "localhost", c.configured), SVC_OK);
    EXPECT_EQ(Mode(), SVC_SESSION_SECONDARY);
    EXPECT_EQ(SvcGetGlobalDataEx()->masterPort.load(), c.expected);
    ExpectAddress(Instance(), Loopback(0));
    ExpectAddress(Primary(), Loopback(c.configured));
    EXPECT_TRUE(Listening(c.expected));
    tree_.Stop();
  }
}

// ---- Stop and restart ----

TEST_F(MasterSocketTest, StopEndsTheListeningThreadAndFreesThePortForARestart) {
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
  EXPECT_EQ(PrvIsMasterSocketRunning(), 0u);
  EXPECT_TRUE(trace_.WaitFor("Msk: Master socket is now stopped"));
  EXPECT_FALSE(Listening(port_));
  {
    RawSocket again(port_);
    EXPECT_TRUE(again.Bound());
  }
  ASSERT_EQ(PrvInitMasterSocket(), SVC_OK);
  EXPECT_EQ(Mode(), SVC_SESSION_PRIMARY);
  EXPECT_TRUE(Listening(port_));
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
}

// ---- The node's addresses ----

TEST_F(MasterSocketTest, AddressListHoldsTheNodesAddressesThenLoopbackWithTheConfiguredPort) {
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  std::vector<_tagSYSADR> node;
  _tagSYSADRENUM walk{};
  for (uint32_t s = SvcFindFirstLocalAddress(&walk); s == SVC_OK;
       s = SvcFindNextLocalAddress(&walk)) {
    node.push_back(walk.current);
  }
  SUP_IGNORE_STATUS(SvcFindLocalAddressClose(&walk));

  SVC_LIST list{};
  ASSERT_EQ(SvcInitializeList(LIST_KIND_PLAIN, &list), SVC_OK);
  ASSERT_EQ(PrvBuildIpList(&list, 1, 0), SVC_OK);
  std::vector<PRV_IP_ENTRY*> entries;
  for (SVC_LIST_ITEM* item = list.first; item != nullptr; item = item->next) {
    entries.push_back(reinterpret_cast<PRV_IP_ENTRY*>(item));
  }
  ASSERT_EQ(entries.size(), node.size() + 1);
  for (size_t i = 0; i < node.size(); ++i) {
    EXPECT_EQ(std::memcmp(entries[i]->address.address, node[i].address, 32), 0) << i;
    EXPECT_EQ(entries[i]->address.port, port_);
  }
  const PRV_IP_ENTRY& last = *entries.back();
  ExpectAddress(last.address, Loopback(port_));
  EXPECT_EQ(std::string(last.text), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(last.probeStatus, 0u);

  PRV_IP_ENTRY* found = nullptr;
  EXPECT_EQ(PrvIsIpPresentByString(&list, "localhost:1", &found), 1u);
  EXPECT_EQ(found, &last);
  _tagSYSADR otherPort = Loopback(4);
  EXPECT_EQ(PrvIsIpPresentByAddress(&list, &otherPort, nullptr), 1u);
  EXPECT_EQ(PrvIsIpPresentByString(&list, "198.51.100.1", nullptr), 0u);
  EXPECT_EQ(PrvIsIpPresentByString(&list, "no such host name.invalid", nullptr), 0u);
  EXPECT_EQ(PrvIsIpPresentByString(&list, nullptr, nullptr), 0u);
  PrvReleaseIpList(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(SvcDeinitializeList(&list), SVC_OK);
}

TEST_F(MasterSocketTest, SessionModeNeedsAPlaceForTheAnswer) {
  EXPECT_EQ(SvcGetSessionMode(nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
