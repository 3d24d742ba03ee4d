// The connection watchdog of a running kernel, driven by a test clock: a quiet client
// connection is pinged on the sixth run after its last traffic, a failed ping marks it dead and
// tells its handlers once, and local, server-side and dead connections are left alone.
#include <gtest/gtest.h>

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
#include "sup/status.h"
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

}  // namespace
