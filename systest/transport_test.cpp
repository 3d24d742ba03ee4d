// End to end over loopback: real product processes, each from an install tree of its own bound
// to localhost on a free port of the test's own. Who becomes primary and secondary, pings and
// transfer tests in every mode plain and scrambled, hang-up and lost connections, and the
// watchdog's pings on a test clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "conn_int.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "program_tree.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/transfer.h"
#include "thread_int.h"

namespace {

namespace fs = std::filesystem;
using handle_fixture::WaitUntil;
using program_tree::InstallTree;
using program_tree::Process;

constexpr uint32_t kPings = 1000;
constexpr uint32_t kTransferMs = 10000;
// Lets the transfer test accept 9998 ms as the full ten seconds.
constexpr uint32_t kClockGrainMs = 2;
// How far the test clock is moved for one watchdog run; the idle count then rises by 60, so it
// counts seconds.
constexpr uint32_t kWatchdogPeriodMs = 60000;
// Runs that only raise the idle count, up to 300; the next one pings.
constexpr uint32_t kRunsBeforePing = 5;
constexpr uint32_t kClientLevelScrambled = 2;
constexpr int kServiceRefusedExit = 1;

const std::vector<std::string> kTransportPrograms = {"krlinsdr", "krsyspeer"};
constexpr char kConsoleFlags[] = "3F";

// Server and client have install trees of their own but share one port, so whichever starts first
// becomes primary and the other has to be a secondary. The server is always a separate process;
// the client is mostly this process, through client_.
class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    server_tree_ = std::make_unique<InstallTree>(port_, kTransportPrograms);
    client_tree_ = std::make_unique<InstallTree>(port_, kTransportPrograms);
  }

  // The connection is released while the client's kernel still runs, and the clock is put back
  // only after that kernel has stopped, so it never changes clocks midway.
  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    client_.Stop();
    PrvSetKernelClock(nullptr, nullptr);
  }

  // Waiting for "mode 0" makes sure the server is primary before a client is started; otherwise
  // the client could take the port first.
  void StartPeerServer() {
    ASSERT_TRUE(server_.Start(server_tree_->Bin() / "krsyspeer", {kConsoleFlags}));
    ASSERT_EQ(server_.WaitForLine("mode"), "mode 0");
  }

  void StartServiceServer() {
    ASSERT_TRUE(server_.Start(server_tree_->Bin() / "krlinsdr", {}));
    ASSERT_EQ(server_.WaitForLine("krlinsdr:"), "krlinsdr: running");
  }

  // This process as a client from its own tree: the server holds the port, so it comes up
  // as a secondary and reaches the primary over TCP.
  void StartClient() {
    ASSERT_EQ(client_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port_)),
              SVC_OK);
    uint32_t mode = SVC_SESSION_NOT_BOUND;
    ASSERT_EQ(SvcGetSessionMode(&mode), SVC_OK);
    ASSERT_EQ(mode, SVC_SESSION_SECONDARY);
  }

  // Asks this process's kernel for the primary, checks that it is the server on the test's port,
  // and connects. The last check proves that the traffic is not taking a local path within one
  // process.
  void Connect() {
    _tagSYSADR primary{};
    ASSERT_EQ(SvcGetPrimaryAddress(&primary), SVC_OK);
    ASSERT_EQ(primary.port, port_);
    ASSERT_EQ(SvcAllocateConnection(&primary, "Test: Transport", &connection_), SVC_OK);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection_, &flags), SVC_OK);
    ASSERT_EQ(flags & SVC_CONNECTION_LOCAL, 0u);
  }

  uint32_t port_ = 0;
  // Declared before the processes and the client kernel, so destroyed after them: the install
  // trees outlast what runs from them.
  std::unique_ptr<InstallTree> server_tree_;
  std::unique_ptr<InstallTree> client_tree_;
  Process server_;
  kernel_tree::KernelTree client_;
  // 0 means none. A test that releases the connection itself must set this back to 0, or TearDown
  // would release it a second time.
  SVC_HANDLE connection_ = 0;
};

// ---- Binding ----

TEST_F(TransportTest, FirstProcessIsPrimarySecondIsSecondaryServiceRefusesToBeSecondary) {
  StartPeerServer();
  Process second;
  ASSERT_TRUE(second.Start(client_tree_->Bin() / "krsyspeer", {kConsoleFlags}));
  EXPECT_EQ(second.WaitForLine("mode"), "mode 1");

  // The service is tried while both peers are running, so the port is certainly taken.
  Process service;
  ASSERT_TRUE(service.Start(client_tree_->Bin() / "krlinsdr", {}));
  std::string refusal = service.WaitForLine("krlinsdr:");
  EXPECT_NE(refusal.find("Primary active (status 165): port " + std::to_string(port_)),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("does not run as a secondary"), std::string::npos) << refusal;
  EXPECT_EQ(service.WaitForExit(), kServiceRefusedExit);

  // A peer ends with 0 once its input is closed; the secondary goes first, while its primary is
  // still there.
  second.CloseInput();
  EXPECT_EQ(second.WaitForExit(), 0);
  server_.CloseInput();
  EXPECT_EQ(server_.WaitForExit(), 0);
}

// ---- Pings ----

TEST_F(TransportTest, ServiceAnswersAThousandPingsOfCheckedEchoesAndStopsOnSigterm) {
  StartServiceServer();
  StartClient();
  Connect();
  // The lengths go round from 28 to 91: run 63 sends 91 and run 64 starts again at 28.
  for (uint32_t i = 0; i < kPings; ++i) ASSERT_EQ(SvcPing(connection_, 28 + i % 64), SVC_OK) << i;
  for (uint32_t length :
       {0u, 28u, 16404u, 16405u, 65536u, static_cast<uint32_t>(SVC_PACKET_MAX_LENGTH)}) {
    EXPECT_EQ(SvcPing(connection_, length), SVC_OK) << length;
  }
  // One more than the maximum is refused as a bad argument, and the ping after it shows that the
  // refusal left the connection usable.
  EXPECT_EQ(SvcPing(connection_, SVC_PACKET_MAX_LENGTH + 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcPing(connection_, 40), SVC_OK);

  EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
  connection_ = 0;
  server_.Terminate();
  EXPECT_EQ(server_.WaitForLine("krlinsdr: stopped"), "krlinsdr: stopped");
  EXPECT_EQ(server_.WaitForExit(), 0);
}

TEST_F(TransportTest, PingTestReportsEachRoundTripAndACallbackOf2StopsItAsSuccess) {
  StartServiceServer();
  StartClient();
  Connect();
  struct Seen {
    std::vector<uint32_t> iterations;
  } seen;
  // Without captures the lambda can be passed as a plain function pointer, so what it sees travels
  // through the user pointer.
  auto callback = [](uint32_t iteration, uint32_t, void* user) -> uint32_t {
    auto* s = static_cast<Seen*>(user);
    s->iterations.push_back(iteration);
    // 0 asks for another round. 2 ends the test, which still returns SVC_OK, and the round that
    // returned it is counted, hence 0, 1, 2.
    return iteration == 2 ? 2u : 0u;
  };
  EXPECT_EQ(SvcPingTest(connection_, callback, &seen), SVC_OK);
  EXPECT_EQ(seen.iterations, (std::vector<uint32_t>{0, 1, 2}));
}

// ---- Transfers ----

struct TransferCase {
  // Also the index into the expected counts of the test, so it must lie between 0 and 3.
  uint32_t mode;
  bool scrambled;
};

class TransferTest : public TransportTest, public testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, TenSecondsOfCheckedTransfersGiveARate) {
  StartServiceServer();
  StartClient();
  // Nodes of this version talk plain to each other; announcing level 2 makes the serving
  // node's handshake decide for scrambled bodies.
  if (GetParam().scrambled) PrvSetSecurityLevel(kClientLevelScrambled);
  // Must come after the level is set, because the handshake made here settles scrambling for the
  // connection. The flags read next confirm which way it went.
  Connect();
  uint32_t flags = 0;
  ASSERT_EQ(SvcGetConnectionFlags(connection_, &flags), SVC_OK);
  EXPECT_EQ((flags & SVC_CONNECTION_SCRAMBLED) != 0, GetParam().scrambled);

  uint32_t rate = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(SvcGetConnectionTransferRate(connection_, 1, GetParam().mode, kTransferMs, &rate),
            SVC_OK);
  // The kernel's clock counts whole milliseconds, so it may see the duration a little early.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kTransferMs - kClockGrainMs));
  EXPECT_GT(rate, 0u);
  std::printf("mode %u %s: %u KiB/s\n", GetParam().mode,
              GetParam().scrambled ? "scrambled" : "plain", rate);

  // One exchange more with fills of our own: every payload byte is checked on both sides.
  uint32_t counted = 0;
  EXPECT_EQ(SvcSimulateTransfer(connection_, GetParam().mode, 0xFE, 0xFF, 1, &counted), SVC_OK);
  // By mode: 256 for mode 0, one full payload for modes 1 and 2, and two for mode 3. A new mode
  // needs an entry here.
  const uint32_t expected[] = {256, SVC_TRANSFER_MAX_PAYLOAD, SVC_TRANSFER_MAX_PAYLOAD,
                               2 * SVC_TRANSFER_MAX_PAYLOAD};
  EXPECT_EQ(counted, expected[GetParam().mode]);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, TransferTest,
                         testing::Values(TransferCase{0, false}, TransferCase{1, false},
                                         TransferCase{2, false}, TransferCase{3, false},
                                         TransferCase{0, true}, TransferCase{1, true},
                                         TransferCase{2, true}, TransferCase{3, true}),
                         [](const testing::TestParamInfo<TransferCase>& info) {
                           // Test names have to be unique and without punctuation, as in
                           // Mode2Scrambled.
                           return "Mode" + std::to_string(info.param.mode) +
                                  (info.param.scrambled ? "Scrambled" : "Plain");
                         });

TEST_F(TransportTest, TransferTestRunsUntilItsCallbackStopsItAndRefusesUnknownModes) {
  StartServiceServer();
  StartClient();
  Connect();
  struct Seen {
    std::vector<uint32_t> iterations;
    uint32_t lastRate = 0;
  } seen;
  auto callback = [](uint32_t iteration, uint32_t rate, void* user) -> uint32_t {
    auto* s = static_cast<Seen*>(user);
    s->iterations.push_back(iteration);
    s->lastRate = rate;
    // Ends after five rounds, 0 to 4, by the same rule as in the ping test: 2 stops with success.
    return iteration == 4 ? 2u : 0u;
  };
  EXPECT_EQ(SvcTransferTest(connection_, 1, SVC_TRANSFER_MODE_BOTH, callback, &seen), SVC_OK);
  EXPECT_EQ(seen.iterations, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_GT(seen.lastRate, 0u);

  // A result other than 0 or 2 also stops the test but is handed back as its status, here
  // SVC_TIMEOUT after the first round.
  auto stop = [](uint32_t, uint32_t, void*) -> uint32_t { return SVC_TIMEOUT; };
  EXPECT_EQ(SvcTransferTest(connection_, 0, SVC_TRANSFER_MODE_SMALL, stop, nullptr), SVC_TIMEOUT);
  // A marker: still finding 7 afterwards shows that a refused call leaves the count untouched.
  uint32_t counted = 7;
  EXPECT_EQ(SvcSimulateTransfer(connection_, SVC_TRANSFER_MODES, 1, 2, 1, &counted),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(counted, 7u);
  // The connection still serves after the refusal.
  EXPECT_EQ(SvcPing(connection_, 0), SVC_OK);
}

// ---- Ending connections ----

TEST_F(TransportTest, ReleasingTheClientHangsUpSoTheServerSeesNoLoss) {
  StartPeerServer();
  StartClient();
  Connect();
  ASSERT_EQ(SvcPing(connection_, 0), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
  connection_ = 0;
  // Waiting for the end of the connection first means that a "lost" line printed before it would
  // already be among the lines searched below.
  EXPECT_EQ(server_.WaitForLine("ended"), "ended 0");
  for (const std::string& line : server_.Seen())
    EXPECT_EQ(line.rfind("lost", 0), std::string::npos);
  server_.CloseInput();
  EXPECT_EQ(server_.WaitForExit(), 0);
}

// The client is a process of its own here, since it is killed without a chance to hang up. The
// server must then print "lost" where a released connection gives "ended".
TEST_F(TransportTest, KillingTheClientMakesTheServerRaiseTheLostConnectionEvent) {
  StartPeerServer();
  Process client;
  ASSERT_TRUE(client.Start(client_tree_->Bin() / "krsyspeer", {kConsoleFlags, "connect"}));
  ASSERT_EQ(client.WaitForLine("mode"), "mode 1");
  // The kill has to wait for this line; before it there may be no connection to lose.
  ASSERT_EQ(client.WaitForLine("connected"), "connected");
  client.Kill();
  EXPECT_EQ(server_.WaitForLine("lost"), "lost 0");
  server_.CloseInput();
  EXPECT_EQ(server_.WaitForExit(), 0);
}

// ---- The watchdog on a test clock ----

std::atomic<uint64_t> g_clock{1000};

// Time stands still until the test adds to g_clock. The value is atomic because the kernel's
// threads may read it while the test moves it.
uint64_t TestClock(void*) {
  return g_clock.load();
}

// The client's own record of the connection, read while pinned.
struct Counters {
  uint32_t idle;
  uint32_t packetsSent;
};

// Copies both counts between the get that pins the record and the put that lets it go, so the
// caller keeps no pointer into it. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
Counters Read(SVC_HANDLE handle) {
  void* object = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, handle, &object), SVC_OK);
  auto* connection = static_cast<_tagSYSCON*>(object);
  Counters counters{connection->idleCount.load(), connection->packetsSent.load()};
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, handle, &object), SVC_OK);
  return counters;
}

// Five runs take the idle count through 60, 120, 180, 240 and 300 with nothing sent. The sixth
// sends one packet, and the count is back at 0 instead of reaching 360.
TEST_F(TransportTest, AnIdleConnectionIsPingedOnTheSixthWatchdogRunAndStaysAlive) {
  StartPeerServer();
  // Set before the client starts, so that its kernel never sees the real time and no run comes due
  // by itself.
  PrvSetKernelClock(TestClock, nullptr);
  StartClient();
  Connect();
  // Real traffic first, so that the count starts from 0 and the packets sent so far can serve as
  // the base.
  ASSERT_EQ(SvcPing(connection_, 0), SVC_OK);
  const Counters before = Read(connection_);
  ASSERT_EQ(before.idle, 0u);
  for (uint32_t run = 1; run <= kRunsBeforePing; ++run) {
    g_clock += kWatchdogPeriodMs;
    // Each run is awaited before the clock moves again; two moves at once could be seen as a
    // single run and spoil the count.
    ASSERT_TRUE(WaitUntil([&] { return Read(connection_).idle == run * 60; })) << run;
    EXPECT_EQ(Read(connection_).packetsSent, before.packetsSent) << run;
  }
  g_clock += kWatchdogPeriodMs;
  // The packet is awaited first; the idle count is then read once and has to be 0 already.
  ASSERT_TRUE(WaitUntil([&] { return Read(connection_).packetsSent == before.packetsSent + 1; }));
  EXPECT_EQ(Read(connection_).idle, 0u);
  EXPECT_EQ(SvcIsConnectionDead(connection_), SVC_OK);
  EXPECT_EQ(SvcPing(connection_, 0), SVC_OK);
  for (const std::string& line : server_.Seen())
    EXPECT_EQ(line.rfind("lost", 0), std::string::npos);
}

}  // namespace
