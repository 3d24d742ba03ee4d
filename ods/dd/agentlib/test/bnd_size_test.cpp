// The size thread: started once per instance, asked to stop and waited for at stop, on a kernel
// clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "bnd.h"
#include "bndsize.h"
#include "thread_fixture.h"
#include "thread_int.h"

namespace {

// The kernel clock: every reading is counted, and a reading after `jumpAfter` others moves it
// by `jump` milliseconds.
struct Clock {
  std::mutex mutex;
  std::condition_variable read;
  uint32_t reads = 0;
  uint32_t jumpAfter = ~0u;
  uint64_t jump = 0;
  uint64_t now = 9000000;

  static uint64_t Read(void* context) {
    auto* self = static_cast<Clock*>(context);
    std::lock_guard<std::mutex> hold(self->mutex);
    if (++self->reads > self->jumpAfter) self->now += self->jump;
    self->read.notify_all();
    return self->now;
  }
  bool WaitForReads(uint32_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return read.wait_for(hold, std::chrono::seconds(10), [&] { return reads >= count; });
  }
};

// The agent's routine: tells it started, waits until the test lets it go, and notes the state
// word it then finds.
struct Routine {
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> goFuture = go.get_future().share();
  std::atomic<uint32_t> seenState{0};
  std::atomic<SVC_HANDLE> seenUser{0};
};
Routine* g_routine = nullptr;

uint32_t Measure(uint64_t* bytes, uint32_t* objects, SVC_HANDLE user, uint32_t* state) {
  g_routine->seenUser = user;
  *bytes = 1;
  *objects = 1;
  g_routine->started.set_value();
  if (g_routine->goFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return 3016;
  }
  g_routine->seenState = std::atomic_ref<uint32_t>(*state).load();
  return 0;
}

class SizeThreadTest : public thread_fixture::KernelThreadTest {
 protected:
  void SetUp() override {
    KernelThreadTest::SetUp();
    PrvSetKernelClock(Clock::Read, &clock_);
    ASSERT_EQ(BndInitSizeLock(&lock_), 0u);
    g_routine = &routine_;
  }
  void TearDown() override {
    // The thread manager's stop joins a thread still running before its lock goes.
    StopThreadManager();
    BndFreeSizeLock(&lock_);
    g_routine = nullptr;
    KernelThreadTest::TearDown();
  }

  void StartAndWaitUntilMeasuring() {
    ASSERT_EQ(BndStartSizeThread(Measure, 77, &lock_, &state_), 0u);
    ASSERT_EQ(routine_.started.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
  }

  Clock clock_;
  BND_SIZE_LOCK lock_{};
  uint32_t state_ = 0;
  Routine routine_;
};

TEST_F(SizeThreadTest, TheStopAsksTheRunningThreadToStopAndWaitsUntilItHasEnded) {
  StartAndWaitUntilMeasuring();
  EXPECT_EQ(routine_.seenUser.load(), 77u);
  EXPECT_EQ(state_, uint32_t{BND_SIZE_RUNNING});
  EXPECT_EQ(BndStartSizeThread(Measure, 77, &lock_, &state_), BND_STATUS_BAD_ARGUMENT);

  uint32_t reads = 0;
  {
    std::lock_guard<std::mutex> hold(clock_.mutex);
    reads = clock_.reads;
  }
  std::future<uint32_t> stop =
      std::async(std::launch::async, [this] { return BndWaitSizeThread(&lock_, &state_); });
  // Its second reading of the clock comes after it asked for the stop.
  ASSERT_TRUE(clock_.WaitForReads(reads + 2));
  EXPECT_NE(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  routine_.go.set_value();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 0u);
  EXPECT_EQ(routine_.seenState.load(), uint32_t{BND_SIZE_STOP});
  EXPECT_EQ(state_, uint32_t{BND_SIZE_IDLE});
}

TEST_F(SizeThreadTest, TheWaitGivesUpAfter900SecondsOnTheKernelClock) {
  StartAndWaitUntilMeasuring();
  {
    std::lock_guard<std::mutex> hold(clock_.mutex);
    clock_.jumpAfter = clock_.reads + 1;
    clock_.jump = BND_SIZE_WAIT_MS;
  }
  EXPECT_EQ(BndWaitSizeThread(&lock_, &state_), BND_STATUS_TIMED_OUT);
  routine_.go.set_value();
}

TEST_F(SizeThreadTest, WithoutARunningThreadTheWaitReturnsAtOnceAndNoThreadStartsAfterIt) {
  EXPECT_EQ(BndWaitSizeThread(&lock_, &state_), 0u);
  EXPECT_EQ(state_, uint32_t{BND_SIZE_STOP});
  EXPECT_EQ(BndStartSizeThread(Measure, 77, &lock_, &state_), BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(BndWaitSizeThread(&lock_, nullptr), BND_STATUS_BAD_ARGUMENT);
}

TEST_F(SizeThreadTest, TheBodyTakesExactlyItsFourVariants) {
  state_ = 0;
  EXPECT_EQ(BndStartSizeThread(nullptr, 77, &lock_, &state_), BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(BndStartSizeThread(Measure, 77, &lock_, nullptr), BND_STATUS_BAD_ARGUMENT);
  SVC_VARIANT variants[4]{};
  EXPECT_EQ(BndSizeThreadBody(4, variants), BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(BndSizeThreadBody(3, variants), BND_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(state_, 0u);
}

}  // namespace
