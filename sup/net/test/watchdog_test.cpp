// The connection watchdog of a running kernel, driven by a test clock: a quiet client
// connection is pinged on the sixth run after its last traffic, a failed ping marks it dead and
// tells its handlers once, local, server-side and dead connections are left alone, and a ping
// stuck on a peer that does not read holds up neither other connections' pings nor other timers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "conn_int.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "msock_int.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "socket_int.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/timer.h"
#include "thread_int.h"
#include "trace_int.h"

namespace {

using handle_fixture::TraceLines;
using handle_fixture::WaitUntil;

constexpr uint32_t kFlags = SVC_START_CONSOLE_PROGRAM;
constexpr uint64_t kPeriodMs = 60000;
constexpr uint32_t kIdleStep = 60;
constexpr uint32_t kRunsBeforePing = 5;

std::atomic<uint64_t> g_now{1000};
uint64_t TestClock(void*) {
  return g_now.load();
}

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> seen;
};

uint32_t OnConnectionEvent(SVC_HANDLE, uint32_t event, SVC_VARIANT* context) {
  auto* events = static_cast<Events*>(context->value.pointer);
  std::lock_guard<std::mutex> hold(events->mutex);
  events->seen.push_back(event);
  events->changed.notify_all();
  return SVC_OK;
}

class WatchdogTest : public testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    PrvSetKernelClock(TestClock, nullptr);
    uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    ASSERT_EQ(tree_.Start(kFlags, kernel_tree::LoopbackProfile(port)), SVC_OK);
  }

  void TearDown() override {
    for (SVC_HANDLE connection : connections_) EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
    tree_.Stop();
    PrvSetKernelClock(nullptr, nullptr);
    PrvSetTraceSink(nullptr, nullptr);
  }

  SVC_HANDLE Connection(uint32_t kind) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(kind, &connection), SVC_OK);
    connections_.push_back(connection);
    return connection;
  }

  static uint32_t Idle(SVC_HANDLE handle) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, handle, &object), SVC_OK);
    uint32_t idle = static_cast<_tagSYSCON*>(object)->idleCount.load();
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, handle, &object), SVC_OK);
    return idle;
  }

  static uint32_t Flags(SVC_HANDLE handle) {
    uint32_t flags = 0;
    EXPECT_EQ(SvcGetConnectionFlags(handle, &flags), SVC_OK);
    return flags;
  }

  // One period on the test clock, then waits until the witness shows the run's idle count.
  static bool Run(SVC_HANDLE witness, uint32_t expectedIdle) {
    g_now += kPeriodMs;
    return WaitUntil([&] { return Idle(witness) == expectedIdle; });
  }

  void Watch(SVC_HANDLE connection) {
    SVC_VARIANT context{};
    context.type = SVC_VT_POINTER;
    context.value.pointer = &events_;
    ASSERT_EQ(SvcSetConnectionEventHandler(connection, 0, OnConnectionEvent, &context), SVC_OK);
  }

  std::vector<uint32_t> Seen() {
    std::lock_guard<std::mutex> hold(events_.mutex);
    return events_.seen;
  }

  bool WaitForEvent(uint32_t event) {
    std::unique_lock<std::mutex> hold(events_.mutex);
    return events_.changed.wait_for(hold, handle_fixture::kTestWait, [&] {
      return std::find(events_.seen.begin(), events_.seen.end(), event) != events_.seen.end();
    });
  }

  TraceLines trace_;
  kernel_tree::KernelTree tree_;
  std::vector<SVC_HANDLE> connections_;
  Events events_;
};

// A client record without a socket: its ping cannot go out, which is how a vanished peer
// looks to the watchdog.
constexpr uint32_t kClient = 0;

TEST_F(WatchdogTest, QuietClientIsPingedOnTheSixthRunAndAFailedPingMarksItDeadOnce) {
  SVC_HANDLE client = Connection(kClient);
  Watch(client);
  for (uint32_t run = 1; run <= kRunsBeforePing; ++run) {
    ASSERT_TRUE(Run(client, run * kIdleStep)) << run;
    EXPECT_EQ(Flags(client) & SVC_CONNECTION_MARKED_DEAD, 0u) << run;
    EXPECT_TRUE(Seen().empty()) << run;
  }
  g_now += kPeriodMs;
  ASSERT_TRUE(WaitForEvent(SVC_CONNECTION_EVENT_LOST));
  EXPECT_NE(Flags(client) & SVC_CONNECTION_MARKED_DEAD, 0u);
  EXPECT_EQ(SvcIsConnectionDead(client), SVC_CONNECTION_DEAD);
  std::vector<handle_fixture::TraceLine> drops = trace_.Matching("Ses: Connection to host");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].traceClass, static_cast<uint32_t>(TRACE_CRITICAL));

  // A dead connection is not looked at again: no second event, no more idle count.
  SVC_HANDLE witness = Connection(kClient);
  const uint32_t idleWhenDead = Idle(client);
  ASSERT_TRUE(Run(witness, kIdleStep));
  ASSERT_TRUE(Run(witness, 2 * kIdleStep));
  EXPECT_EQ(Idle(client), idleWhenDead);
  EXPECT_EQ(Seen(), std::vector<uint32_t>{SVC_CONNECTION_EVENT_LOST});
}

class SkippedKindTest : public WatchdogTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(SkippedKindTest, LocalAndServerSideConnectionsAreNeverCountedOrPinged) {
  SVC_HANDLE skipped = Connection(GetParam());
  Watch(skipped);
  SVC_HANDLE witness = Connection(kClient);
  for (uint32_t run = 1; run <= kRunsBeforePing; ++run) {
    ASSERT_TRUE(Run(witness, run * kIdleStep)) << run;
  }
  g_now += kPeriodMs;
  ASSERT_TRUE(WaitUntil([&] { return (Flags(witness) & SVC_CONNECTION_MARKED_DEAD) != 0; }));
  EXPECT_EQ(Idle(skipped), 0u);
  EXPECT_EQ(Flags(skipped) & SVC_CONNECTION_MARKED_DEAD, 0u);
  EXPECT_TRUE(Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SkippedKindTest,
                         testing::Values(PRV_CONNECTION_LOCAL, PRV_CONNECTION_SERVER_SIDE));

TEST_F(WatchdogTest, StopReleasesTheTimerSoTheClockNoLongerDrivesRuns) {
  SVC_HANDLE client = Connection(kClient);
  ASSERT_TRUE(Run(client, kIdleStep));
  EXPECT_EQ(PrvDeinitWatchdog(), SVC_OK);
  EXPECT_EQ(PrvDeinitWatchdog(), SVC_OK);
  // A run started by hand still works, so the count below proves no timer ran in between.
  g_now += 3 * kPeriodMs;
  PrvRunWatchdog();
  EXPECT_EQ(Idle(client), 2 * kIdleStep);
  ASSERT_EQ(PrvInitWatchdog(), SVC_OK);
  ASSERT_TRUE(Run(client, 3 * kIdleStep));
}

// ---- A peer that never takes its ping ----

std::atomic<uint32_t> g_ticks{0};

uint32_t CountTick(uint32_t, SVC_VARIANT*) {
  g_ticks.fetch_add(1);
  return SVC_OK;
}

class StuckPeerTest : public WatchdogTest {
 protected:
  void SetUp() override {
    WatchdogTest::SetUp();
    ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &listener_), SVC_OK);
    ASSERT_EQ(SvcBindSocket(&listener_, "127.0.0.1", 0), SVC_OK);
    ASSERT_EQ(SvcListen(&listener_, 4), SVC_OK);
    ASSERT_EQ(OsdGetLocalSocketAddress(&listener_, &address_), SVC_OK);
  }

  void TearDown() override {
    if (timer_ != 0) {
      EXPECT_EQ(SvcReleaseTimer(timer_), SVC_OK);
    }
    for (SVC_HANDLE connection : connections_) {
      _tagSYSSOCK* socket = &Record(connection)->socket;
      if (socket->open != 0) {
        EXPECT_EQ(SvcReleaseSocket(socket), SVC_OK);
      }
    }
    for (_tagSYSSOCK& peer : peers_) {
      if (peer.open != 0) {
        EXPECT_EQ(SvcReleaseSocket(&peer), SVC_OK);
      }
    }
    SUP_IGNORE_STATUS(SvcReleaseSocket(&listener_));
    WatchdogTest::TearDown();
  }

  // The connection's record stays while the test holds the connection.
  static _tagSYSCON* Record(SVC_HANDLE handle) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, handle, &object), SVC_OK);
    auto* connection = static_cast<_tagSYSCON*>(object);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, handle, &object), SVC_OK);
    return connection;
  }

  // A client connection on a socket to a peer of the test's, quiet for a ping already; the
  // peer's socket is peers_[index].
  SVC_HANDLE QuietConnection(size_t* index) {
    SVC_HANDLE handle = Connection(kClient);
    _tagSYSCON* connection = Record(handle);
    EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &connection->socket),
              SVC_OK);
    EXPECT_EQ(OsdSetSocketSendBufferSize(&connection->socket, 4096), SVC_OK);
    EXPECT_EQ(SvcConnect(&connection->socket, &address_), SVC_OK);
    EXPECT_EQ(SvcSetSocketSendTimeout(&connection->socket, 60000), SVC_OK);
    peers_.emplace_back();
    *index = peers_.size() - 1;
    _tagSYSADR from{};
    EXPECT_EQ(SvcAccept(&listener_, &peers_.back(), &from), SVC_OK);
    EXPECT_EQ(SvcSetSocketRecvTimeout(&peers_.back(), 20000), SVC_OK);
    connection->idleCount.store(300);
    return handle;
  }

  // Fills the socket's way to the peer, so that the next send waits for the peer to read.
  // How many bytes it took.
  static size_t Fill(SVC_HANDLE handle) {
    int descriptor = static_cast<int>(Record(handle)->socket.descriptor);
    char chunk[4096] = {};
    size_t filled = 0;
    for (int round = 0; round < 100000; ++round) {
      ssize_t sent = send(descriptor, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) return filled;
      filled += static_cast<size_t>(sent);
    }
    ADD_FAILURE() << "the peer's buffer never filled";
    return filled;
  }

  // The peer reads at last: everything that was queued, then the ping; true when the ping
  // came behind the filling.
  static bool DrainFindsThePing(_tagSYSSOCK* peer, size_t filled) {
    std::vector<uint8_t> bytes(filled + SVC_PACKET_HEADER_BYTES);
    if (SvcRecv(peer, static_cast<uint32_t>(bytes.size()), bytes.data()) != SVC_OK) return false;
    return (bytes[filled] | bytes[filled + 1] << 8) == SVC_PACKET_PING;
  }

  _tagSYSSOCK listener_{};
  _tagSYSADR address_{};
  std::vector<_tagSYSSOCK> peers_;
  SVC_HANDLE timer_ = 0;
};

TEST_F(StuckPeerTest, AStuckPingHoldsUpNeitherTheOtherPingsNorAnotherTimer) {
  peers_.reserve(2);
  size_t stuckPeer = 0;
  size_t quietPeer = 0;
  SVC_HANDLE stuck = QuietConnection(&stuckPeer);
  SVC_HANDLE quiet = QuietConnection(&quietPeer);
  Watch(stuck);
  const size_t filled = Fill(stuck);
  g_ticks.store(0);
  ASSERT_EQ(SvcAllocateTimerEx(CountTick, "Test: Other timer", 100, 1, 0, nullptr, &timer_),
            SVC_OK);

  g_now += kPeriodMs;
  // The stuck connection comes first in handle order; its ping waits for the peer to read.
  ASSERT_TRUE(trace_.WaitFor("Ses: Sending ping to", 2));
  uint8_t ping[SVC_PACKET_HEADER_BYTES];
  ASSERT_EQ(SvcRecv(&peers_[quietPeer], sizeof ping, ping), SVC_OK);
  EXPECT_EQ(ping[0] | ping[1] << 8, SVC_PACKET_PING);
  // The count is set back once the send returned, which may be just after the peer has it.
  EXPECT_TRUE(WaitUntil([&] { return Idle(quiet) == 0; }));

  const uint32_t ticks = g_ticks.load();
  g_now += 100;
  EXPECT_TRUE(WaitUntil([&] { return g_ticks.load() > ticks; }));
  // Both happened while the stuck ping still waited.
  EXPECT_EQ(Flags(stuck) & SVC_CONNECTION_MARKED_DEAD, 0u);
  EXPECT_TRUE(Seen().empty());

  EXPECT_TRUE(DrainFindsThePing(&peers_[stuckPeer], filled));
  EXPECT_TRUE(WaitUntil([&] { return Idle(stuck) == 0; }));
  EXPECT_EQ(Flags(stuck) & SVC_CONNECTION_MARKED_DEAD, 0u);
  EXPECT_TRUE(Seen().empty());
}

TEST_F(StuckPeerTest, AConnectionWhosePingWaitsGetsNoSecondOneFromTheNextRun) {
  peers_.reserve(1);
  size_t peer = 0;
  SVC_HANDLE stuck = QuietConnection(&peer);
  const size_t filled = Fill(stuck);
  g_now += kPeriodMs;
  ASSERT_TRUE(trace_.WaitFor("Ses: Sending ping to"));
  SVC_HANDLE witness = Connection(kClient);
  ASSERT_TRUE(Run(witness, kIdleStep));
  ASSERT_TRUE(Run(witness, 2 * kIdleStep));
  EXPECT_EQ(trace_.Matching("Ses: Sending ping to").size(), 1u);
  EXPECT_TRUE(DrainFindsThePing(&peers_[peer], filled));
  // Nothing but the one ping followed the filling.
  EXPECT_EQ(SvcWaitForRecv(&peers_[peer], 200), SVC_TIMEOUT);
}

}  // namespace
