// The Windows-build node and the Linux build over real loopback, both ways: this process's
// Linux kernel connects to krsyswinhost (the kernel of libkrwinsup.so on a stand-in world) for
// pings and checked transfers, plain and scrambled; the Windows node connects to krlinsdr, the
// catalog server from its own install tree, plain and announcing the level that scrambles, and
// to this process's kernel serving scrambled.
// SIGTERM then stops the Windows node cleanly, closes its port and leaves it no thread but its
// main one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "conn_int.h"
#include "kernel_tree.h"
#include "sup/connection.h"
#include "sup/netaddr.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/transfer.h"
#include "win_node.h"

namespace {

using program_tree::Process;
using win_node::WindowsNode;

constexpr uint32_t kPings = 1000;
constexpr uint32_t kPingLength = 28;
constexpr uint32_t kPingLengths = 64;
constexpr uint32_t kPlainLevel = 1;
// Announced by either end, it makes the serving node's handshake decide for scrambled bodies.
constexpr uint32_t kScrambledLevel = 2;
constexpr uint8_t kRequestFill = 0xFE;
constexpr uint8_t kReplyFill = 0xFF;
// The payload bytes one checked exchange of each mode counts.
constexpr uint32_t kModeBytes[SVC_TRANSFER_MODES] = {
    256, SVC_TRANSFER_MAX_PAYLOAD, SVC_TRANSFER_MAX_PAYLOAD, 2 * SVC_TRANSFER_MAX_PAYLOAD};

std::string Loopback(uint32_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The numbers of a host's answer after its word.
std::vector<uint64_t> Numbers(const std::string& answer) {
  std::istringstream words(answer);
  std::string word;
  words >> word;
  std::vector<uint64_t> numbers;
  for (uint64_t number = 0; words >> number;) numbers.push_back(number);
  return numbers;
}

class WindowsTransportTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    catalog_client::CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = std::make_unique<WindowsNode>(catalog_.port(), "");
    ASSERT_NO_FATAL_FAILURE(node_->Start(&host_));
    // This process's kernel is the primary of a port of its own, so it serves too.
    ownPort_ = kernel_tree::FreePort();
    ASSERT_EQ(kernel_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(ownPort_)),
              SVC_OK);
    uint32_t mode = SVC_SESSION_NOT_BOUND;
    ASSERT_EQ(SvcGetSessionMode(&mode), SVC_OK);
    ASSERT_EQ(mode, SVC_SESSION_PRIMARY);
  }

  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    kernel_.Stop();
    catalog_client::CatalogClientTest::TearDown();
  }

  // A connection of this process's kernel to the Windows node at the security level.
  void ConnectToWindows(uint32_t level) {
    PrvSetSecurityLevel(level);
    ASSERT_EQ(SvcAllocateConnectionByString(Loopback(node_->port()).c_str(), "Test: Windows",
                                            &connection_),
              SVC_OK);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection_, &flags), SVC_OK);
    EXPECT_EQ(flags & SVC_CONNECTION_LOCAL, 0u);
    EXPECT_EQ((flags & SVC_CONNECTION_SCRAMBLED) != 0, level == kScrambledLevel);
    _tagSYSADR peer{};
    ASSERT_EQ(SvcGetConnectionAddress(connection_, &peer), SVC_OK);
    EXPECT_EQ(peer.port, node_->port());
  }

  std::string Command(const std::string& line) { return WindowsNode::Command(&host_, line); }

  std::unique_ptr<WindowsNode> node_;
  Process host_;
  kernel_tree::KernelTree kernel_;
  uint32_t ownPort_ = 0;
  SVC_HANDLE connection_ = 0;
};

// ---- Linux to Windows ----

struct LevelCase {
  uint32_t level;
  const char* name;
};

void PrintTo(const LevelCase& c, std::ostream* out) {
  *out << c.name;
}

class LinuxToWindowsTest : public WindowsTransportTest,
                           public testing::WithParamInterface<LevelCase> {};

TEST_P(LinuxToWindowsTest, TheWindowsNodeEchoesAThousandPingsAndEveryTransferModeChecked) {
  ASSERT_NO_FATAL_FAILURE(ConnectToWindows(GetParam().level));
  for (uint32_t i = 0; i < kPings; ++i) {
    ASSERT_EQ(SvcPing(connection_, kPingLength + i % kPingLengths), SVC_OK) << i;
  }
  // Around the packet's split into pieces and at the largest packet.
  for (const uint32_t length :
       {16404u, 16405u, 65536u, static_cast<uint32_t>(SVC_PACKET_MAX_LENGTH)}) {
    EXPECT_EQ(SvcPing(connection_, length), SVC_OK) << length;
  }
  for (uint32_t mode = 0; mode < SVC_TRANSFER_MODES; ++mode) {
    uint32_t counted = 0;
    EXPECT_EQ(SvcSimulateTransfer(connection_, mode, kRequestFill, kReplyFill, 1, &counted), SVC_OK)
        << mode;
    EXPECT_EQ(counted, kModeBytes[mode]) << mode;
  }
  // The node's own support service answers who it is.
  SVC_GUID guid{};
  char name[64] = {};
  EXPECT_EQ(SvcGetRemoteNodeGuid(connection_, &guid, sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, win_node::kNodeName);
  EXPECT_NE(guid.data[0] | guid.data[1] | guid.data[2] | guid.data[3], 0u);
  // A refused request leaves the connection serving.
  uint32_t counted = 7;
  EXPECT_EQ(SvcSimulateTransfer(connection_, SVC_TRANSFER_MODES, 1, 2, 1, &counted),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(counted, 7u);
  EXPECT_EQ(SvcPing(connection_, 0), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Levels, LinuxToWindowsTest,
                         testing::Values(LevelCase{kPlainLevel, "Plain"},
                                         LevelCase{kScrambledLevel, "Scrambled"}),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Windows to Linux ----

enum class Target { kCatalogServer, kThisProcess };

struct TargetCase {
  Target target;
  uint32_t level;      // this process's, where it serves
  uint32_t nodeLevel;  // the Windows node's, which its handshake announces
  const char* name;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
  *out << c.name;
}

class WindowsToLinuxTest : public WindowsTransportTest,
                           public testing::WithParamInterface<TargetCase> {
 protected:
  std::string Address() {
    return Loopback(GetParam().target == Target::kCatalogServer ? catalog_.port() : ownPort_);
  }
};

TEST_P(WindowsToLinuxTest, TheLinuxNodeEchoesAThousandPingsAndEveryTransferModeChecked) {
  PrvSetSecurityLevel(GetParam().level);
  ASSERT_EQ(Command("security " + std::to_string(GetParam().nodeLevel)), "security 0");
  const std::string pinged = Command("ping " + Address() + " " + std::to_string(kPings));
  const std::vector<uint64_t> ping = Numbers(pinged);
  ASSERT_EQ(ping.size(), 4u) << pinged;
  EXPECT_EQ(ping[0], SVC_OK) << pinged;
  EXPECT_EQ(ping[1], kPings) << pinged;
  EXPECT_LE(ping[2], ping[3]) << "the median above the 99th percentile: " << pinged;
  // krlinsdr serves at level 1, as every node of this version does.
  const uint32_t serverLevel =
      GetParam().target == Target::kThisProcess ? GetParam().level : kPlainLevel;
  const bool scrambled = serverLevel == kScrambledLevel || GetParam().nodeLevel == kScrambledLevel;
  for (uint32_t mode = 0; mode < SVC_TRANSFER_MODES; ++mode) {
    const std::string answer = Command("transfer " + Address() + " " + std::to_string(mode));
    EXPECT_EQ(Numbers(answer), (std::vector<uint64_t>{SVC_OK, kModeBytes[mode], scrambled}))
        << answer;
  }
  const std::string refused =
      Command("transfer " + Address() + " " + std::to_string(SVC_TRANSFER_MODES));
  EXPECT_EQ(Numbers(refused).at(0), SVC_BAD_ARGUMENT) << refused;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WindowsToLinuxTest,
    testing::Values(
        TargetCase{Target::kCatalogServer, kPlainLevel, kPlainLevel, "CatalogServerPlain"},
        TargetCase{Target::kCatalogServer, kPlainLevel, kScrambledLevel, "CatalogServerScrambled"},
        TargetCase{Target::kThisProcess, kPlainLevel, kPlainLevel, "ThisProcessPlain"},
        TargetCase{Target::kThisProcess, kScrambledLevel, kPlainLevel, "ThisProcessScrambled"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// ---- Failures and the stop ----

TEST_F(WindowsTransportTest, ANodeNobodyServesFailsEachCommandAndSigtermStopsTheWindowsNode) {
  const std::string nobody = Loopback(kernel_tree::FreePort());
  for (const std::string& line : {"ping " + nobody + " 1", "transfer " + nobody + " 0"}) {
    const std::string answer = Command(line);
    const std::vector<uint64_t> numbers = Numbers(answer);
    ASSERT_FALSE(numbers.empty()) << line << ": " << answer;
    EXPECT_NE(numbers[0], SVC_OK) << line << ": " << answer;
  }
  // A level the handshake does not know is refused.
  EXPECT_EQ(Command("security 4"), "security 36");
  // The failures left the node serving.
  ASSERT_NO_FATAL_FAILURE(ConnectToWindows(kPlainLevel));
  EXPECT_EQ(SvcPing(connection_, 0), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
  connection_ = 0;

  node_->Stop(&host_);
  EXPECT_FALSE(kernel_tree::AcceptsConnections(node_->port()));
  // The kernel's stop joined every thread it and the stand-in started: the main one is left.
  const std::vector<std::string>& seen = host_.Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "krsyswinhost: threads 1"), seen.end())
      << testing::PrintToString(seen);
}

}  // namespace
