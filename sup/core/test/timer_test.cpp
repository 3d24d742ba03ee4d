// Tests of timers: when they fire on the kernel clock, what their routines get, pausing,
// postponing and disabling, releases during a call, and the manager's stop.
#include "sup/timer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_points.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "thread_fixture.h"
#include "timer_int.h"

namespace {

using handle_fixture::WaitUntil;
using thread_fixture::Gate;
using thread_fixture::kTestWait;
using thread_fixture::PointerVariant;

uint64_t ManualClock(void* context) {
  return static_cast<std::atomic<uint64_t>*>(context)->load();
}

// What a timer's routine saw; the timer's user variant points to one.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> elapsed;
  std::vector<SVC_HANDLE> timers;
  std::string threadName;
  uint32_t answer = SVC_OK;
  bool blockFirst = false;
  Gate gate;
  bool resetAfterCall = false;  // due again at the next pass
  bool releaseItself = false;
  uint32_t releaseAnswer = 0xFFFFFFFF;
  std::atomic<bool> returned{false};

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kTestWait, [&] { return elapsed.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return elapsed.size();
  }
  uint32_t Elapsed(size_t index) {
    std::lock_guard<std::mutex> hold(mutex);
    return elapsed.at(index);
  }
};

uint32_t Routine(uint32_t elapsed, SVC_VARIANT* arguments) {
  auto* calls = static_cast<Calls*>(arguments[0].value.pointer);
  SVC_HANDLE self = arguments[1].type == SVC_VT_HANDLE ? arguments[1].value.handle : 0;
  bool first;
  {
    std::lock_guard<std::mutex> hold(calls->mutex);
    first = calls->elapsed.empty();
    calls->elapsed.push_back(elapsed);
    calls->timers.push_back(self);
    char name[SVC_THREAD_NAME_BYTES];
    if (SvcGetThreadName(sizeof name, name) == SVC_OK) calls->threadName = name;
    calls->changed.notify_all();
  }
  if (calls->releaseItself) calls->releaseAnswer = SvcReleaseTimer(self);
  if (first && calls->blockFirst && !calls->gate.Wait()) return SVC_TIMEOUT;
  if (calls->resetAfterCall) SUP_IGNORE_STATUS(SvcSetTimerLastServiceTime(self, 0));
  calls->returned.store(true);
  return calls->answer;
}

class TimerTest : public thread_fixture::KernelThreadTest {
 protected:
  void SetUp() override {
    KernelThreadTest::SetUp();
    PrvSetKernelClock(ManualClock, &clock_);
    ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
    ASSERT_EQ(PrvInitTimerManager(), SVC_OK);
    probe_.resetAfterCall = true;
    ASSERT_EQ(Allocate(probe_, 1, 0, &probeTimer_, "Test: Probe"), SVC_OK);
  }

  void TearDown() override {
    PrvDeinitTimerManager();
    PrvDeinitWorkManager();
    KernelThreadTest::TearDown();
  }

  static uint32_t Allocate(Calls& calls, uint32_t frequency, uint32_t startNow, SVC_HANDLE* timer,
                           const char* name = "Test: Timer") {
    SVC_VARIANT user = PointerVariant(&calls);
    return SvcAllocateTimerEx(Routine, name, frequency, startNow, 0, &user, timer);
  }

  void Advance(uint64_t milliseconds) { clock_.fetch_add(milliseconds); }

  // The probe fires at every pass; after it fired `passes` more times every other timer has
  // been checked at least passes - 1 times.
  void LetPassesGo(size_t passes = 3) { ASSERT_TRUE(probe_.WaitFor(probe_.Count() + passes)); }

  // The calls a timer has had once the clock moved on and the service thread looked again.
  size_t CallsAfter(Calls& calls, uint64_t milliseconds) {
    Advance(milliseconds);
    LetPassesGo();
    return calls.Count();
  }

  // Routines may still run until the timers go in TearDown, so what they write outlives the
  // test body.
  Calls& NewCalls() { return calls_.emplace_back(); }

  std::atomic<uint64_t> clock_{1000000};
  std::list<Calls> calls_;
  Calls probe_;
  SVC_HANDLE probeTimer_ = 0;
};

TEST_F(TimerTest, FiresAtTheFirstPassThenOncePerFrequency) {
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer, "Test: Every second"), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  {
    std::lock_guard<std::mutex> hold(calls.mutex);
    EXPECT_EQ(calls.timers[0], timer);
    EXPECT_EQ(calls.threadName, "Test: Every second");
  }
  EXPECT_EQ(CallsAfter(calls, 999), 1u);
  Advance(1);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Elapsed(1), 1000u);
  Advance(2500);
  ASSERT_TRUE(calls.WaitFor(3));
  EXPECT_EQ(calls.Elapsed(2), 2500u);
  EXPECT_EQ(CallsAfter(calls, 0), 3u);
}

TEST_F(TimerTest, StartNowWaitsOneFrequency) {
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 1, &timer), SVC_OK);
  EXPECT_EQ(CallsAfter(calls, 999), 0u);
  Advance(1);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.Elapsed(0), 1000u);
}

TEST_F(TimerTest, FrequencyZeroPausesUntilAFrequencyIsSet) {
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 0, 0, &timer), SVC_OK);
  EXPECT_EQ(CallsAfter(calls, 100000), 0u);
  ASSERT_EQ(SvcSetTimerFrequency(timer, 500), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  uint32_t frequency = 0;
  ASSERT_EQ(SvcGetTimerFrequency(timer, &frequency), SVC_OK);
  EXPECT_EQ(frequency, 500u);
}

TEST_F(TimerTest, FailingRoutineIsNeverCalledAgainButTheTimerStays) {
  Calls& calls = NewCalls();
  calls.answer = SVC_NOT_FOUND;
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  for (int round = 0; round < 3; ++round) EXPECT_EQ(CallsAfter(calls, 5000), 1u);
  uint32_t frequency = 0;
  EXPECT_EQ(SvcGetTimerFrequency(timer, &frequency), SVC_OK);
  EXPECT_EQ(frequency, 1000u);
  EXPECT_EQ(SvcSetTimerLastServiceTime(timer, 0), SVC_OK);
  EXPECT_EQ(CallsAfter(calls, 0), 1u);
  EXPECT_EQ(SvcReleaseTimer(timer), SVC_OK);
}

TEST_F(TimerTest, QueuedCallPostponesTheNextCall) {
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  Advance(500);
  ASSERT_EQ(SvcQueueTimerCall(timer, 5000), SVC_OK);
  EXPECT_EQ(CallsAfter(calls, 4999), 1u);
  Advance(1);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Elapsed(1), 5000u);
}

TEST_F(TimerTest, LastServiceTimeZeroMakesTheTimerDue) {
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 60000, 1, &timer), SVC_OK);
  EXPECT_EQ(CallsAfter(calls, 0), 0u);
  ASSERT_EQ(SvcSetTimerLastServiceTime(timer, 0), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
}

TEST_F(TimerTest, SlowRoutineIsNotStartedAgainUntilItReturns) {
  Calls& calls = NewCalls();
  calls.blockFirst = true;
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  for (int round = 0; round < 3; ++round) EXPECT_EQ(CallsAfter(calls, 10000), 1u);
  calls.gate.Open();
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Elapsed(1), 30000u);
}

TEST_F(TimerTest, ReleaseDuringACallReturnsAfterTheRoutine) {
  Calls& calls = NewCalls();
  calls.blockFirst = true;
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  std::atomic<bool> returnedFirst{false};
  uint32_t status = 0xFFFFFFFF;
  std::thread releaser([&] {
    status = SvcReleaseTimer(timer);
    returnedFirst.store(calls.returned.load());
  });
  ASSERT_TRUE(WaitUntil([&] {
    SVC_HANDLE_INFO info;
    return SvcGetHandleInfo(HANDLE_TYPE_TIMER, timer, &info) != SVC_OK ||
           (info.flags & HANDLE_FLAG_READY) == 0;
  }));
  calls.gate.Open();
  releaser.join();
  EXPECT_EQ(status, SVC_OK);
  EXPECT_TRUE(returnedFirst.load()) << "the release returned while the routine still ran";
  uint32_t frequency = 0;
  EXPECT_EQ(SvcGetTimerFrequency(timer, &frequency), SVC_INVALID_HANDLE);
}

TEST_F(TimerTest, RoutineCannotReleaseItsOwnTimer) {
  Calls& calls = NewCalls();
  calls.releaseItself = true;
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer), SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return calls.returned.load(); }));
  EXPECT_EQ(calls.releaseAnswer, SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcReleaseTimer(timer), SVC_OK);
}

TEST_F(TimerTest, ElapsedTimeSurvivesTheClockWrap) {
  clock_.store(0x1FFFFFF00ull);
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(CallsAfter(calls, 999), 1u);
  Advance(1);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Elapsed(1), 1000u);
}

TEST_F(TimerTest, OwnerMustBeAliveForACall) {
  SVC_HANDLE owner = 0;
  void* object = nullptr;
  ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_INSTANCE, 16, "Test: Instance", &owner, &object), SVC_OK);
  Calls& calls = NewCalls();
  SVC_VARIANT user = PointerVariant(&calls);
  SVC_HANDLE timer = 0;
  ASSERT_EQ(SvcAllocateTimer(Routine, "Test: Owned", 1000, owner, &user, &timer), SVC_OK);
  EXPECT_EQ(CallsAfter(calls, 0), 0u) << "called while the owner was not ready";
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_INSTANCE, owner), SVC_OK);
  Advance(kPrvTimerRetryRestMs);
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_EQ(SvcReleaseTimer(timer), SVC_OK);
  ASSERT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, owner, nullptr), SVC_OK);
  EXPECT_EQ(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, owner), SVC_OK);
}

TEST_F(TimerTest, UserVariantDefaultsToNumberZero) {
  struct Seen {
    std::atomic<uint32_t> type{0};
    std::atomic<uint32_t> value{99};
  };
  static Seen seen;
  auto routine = [](uint32_t, SVC_VARIANT* arguments) -> uint32_t {
    seen.value.store(arguments[0].value.u32);
    seen.type.store(arguments[0].type);
    return SVC_OK;
  };
  SVC_HANDLE timer = 0;
  ASSERT_EQ(SvcAllocateTimer(routine, "Test: No user", 1000, 0, nullptr, &timer), SVC_OK);
  ASSERT_TRUE(WaitUntil([] { return seen.type.load() != 0; }));
  EXPECT_EQ(seen.type.load(), SVC_VT_NUMBER);
  EXPECT_EQ(seen.value.load(), 0u);
}

TEST_F(TimerTest, ServicingLinesWhenTheTimerClassIsEnabled) {
  SUP_IGNORE_STATUS(SvcEnableMessage(TRACE_TIMER));
  Calls& calls = NewCalls();
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &timer, "Test: Traced"), SVC_OK);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_TRUE(trace_.WaitFor("Timer: Servicing timer Test: Traced"));
  EXPECT_TRUE(trace_.WaitFor("Timer: Done servicing timer Test: Traced"));
  EXPECT_EQ(SvcDisableMessage(TRACE_TIMER), SVC_OK);
}

TEST_F(TimerTest, BadArgumentsAndStaleHandles) {
  Calls& calls = NewCalls();
  SVC_HANDLE stale = 0;
  ASSERT_EQ(Allocate(calls, 1000, 0, &stale), SVC_OK);
  ASSERT_EQ(SvcReleaseTimer(stale), SVC_OK);
  uint32_t frequency = 0;
  EXPECT_EQ(SvcReleaseTimer(stale), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcGetTimerFrequency(stale, &frequency), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcSetTimerFrequency(stale, 1), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcSetTimerLastServiceTime(stale, 1), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcQueueTimerCall(stale, 1), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcGetTimerFrequency(probeTimer_, nullptr), SVC_BAD_ARGUMENT);
  SVC_HANDLE timer = 1;
  EXPECT_EQ(SvcAllocateTimer(nullptr, "Test: None", 1000, 0, nullptr, &timer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(timer, 0u);
  EXPECT_EQ(SvcAllocateTimer(Routine, "Test: None", 1000, 0, nullptr, nullptr), SVC_BAD_ARGUMENT);
}

// The stop ends the service thread and releases every timer, waiting for a call in progress.
TEST_F(TimerTest, StopReleasesEveryTimer) {
  Calls& slow = NewCalls();
  slow.blockFirst = true;
  Calls& idle = NewCalls();
  SVC_HANDLE timers[2] = {};
  ASSERT_EQ(Allocate(slow, 1000, 0, &timers[0]), SVC_OK);
  ASSERT_EQ(Allocate(idle, 1000, 1, &timers[1]), SVC_OK);
  ASSERT_TRUE(slow.WaitFor(1));
  std::atomic<bool> returnedFirst{false};
  std::thread stopper([&] {
    PrvDeinitTimerManager();
    returnedFirst.store(slow.returned.load());
  });
  ASSERT_TRUE(WaitUntil([&] {
    SVC_HANDLE_INFO info;
    return SvcGetHandleInfo(HANDLE_TYPE_TIMER, timers[0], &info) != SVC_OK ||
           (info.flags & HANDLE_FLAG_READY) == 0;
  }));
  slow.gate.Open();
  stopper.join();
  EXPECT_TRUE(returnedFirst.load());
  uint32_t count = 99;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_TIMER, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(PrvDeinitTimerManager(), SVC_OK);
}

// What the service thread's passes saw, through the rest test point: each pass's rest and
// the timers waiting. Every rest is made short, so passes come quickly on the real clock while
// the held kernel clock brings no timer due.
struct Passes {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
  uint64_t waiting = 0;  // at the last pass
  uint64_t rest = 0;     // the rest the last pass chose

  static uint64_t Probe(void* context, uint64_t waiting, uint64_t, uint64_t rest) {
    auto* passes = static_cast<Passes*>(context);
    std::lock_guard<std::mutex> hold(passes->mutex);
    ++passes->count;
    passes->waiting = waiting;
    passes->rest = rest;
    passes->changed.notify_all();
    return kShortRestMs;
  }

  // Until `more` passes after the last seen that found `waiting` timers.
  bool WaitFor(uint64_t more, uint64_t waiting) {
    std::unique_lock<std::mutex> hold(mutex);
    uint64_t until = count;
    return changed.wait_for(hold, kTestWait, [&] {
      if (this->waiting != waiting) until = count;
      return count >= until + more;
    });
  }

  static constexpr uint64_t kShortRestMs = 1;
};

// On the monotonic clock: the service thread sleeps until the earliest due timer, so these
// look at when calls come, not at passes.
class TimerWakeTest : public thread_fixture::KernelThreadTest {
 protected:
  using Clock = std::chrono::steady_clock;

  struct Fired {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> frequencies;   // in call order
    std::vector<Clock::duration> after;  // since the test's start
    Clock::time_point start = Clock::now();

    bool WaitFor(size_t count) {
      std::unique_lock<std::mutex> hold(mutex);
      return changed.wait_for(hold, kTestWait, [&] { return frequencies.size() >= count; });
    }
  };

  struct Tag {
    Fired* fired;
    uint32_t frequency;
  };

  // Only a timer's first call counts: its routine then fails, which disables the timer.
  static uint32_t Record(uint32_t, SVC_VARIANT* arguments) {
    auto* tag = static_cast<Tag*>(arguments[0].value.pointer);
    std::lock_guard<std::mutex> hold(tag->fired->mutex);
    tag->fired->frequencies.push_back(tag->frequency);
    tag->fired->after.push_back(Clock::now() - tag->fired->start);
    tag->fired->changed.notify_all();
    return SVC_NOT_FOUND;
  }

  void SetUp() override {
    KernelThreadTest::SetUp();
    ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
    ASSERT_EQ(PrvInitTimerManager(), SVC_OK);
  }

  void TearDown() override {
    PrvDeinitTimerManager();
    PrvDeinitWorkManager();
    KernelThreadTest::TearDown();
  }

  uint32_t Allocate(Tag* tag, SVC_HANDLE* timer) {
    SVC_VARIANT user = PointerVariant(tag);
    return SvcAllocateTimerEx(Record, "Test: Wake", tag->frequency, 1, 0, &user, timer);
  }

  // For a test that holds the kernel clock and watches the passes: both outlive the timer
  // manager, which TearDown stops.
  std::atomic<uint64_t> heldClock_{1000000};
  Passes passes_;
};

TEST_F(TimerWakeTest, TimersFireInDueOrderAndNeverEarly) {
  Fired fired;
  Tag tags[] = {{&fired, 600}, {&fired, 200}, {&fired, 400}};
  SVC_HANDLE timers[3] = {};
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(Allocate(&tags[i], &timers[i]), SVC_OK);
  ASSERT_TRUE(fired.WaitFor(3));
  std::lock_guard<std::mutex> hold(fired.mutex);
  EXPECT_EQ(fired.frequencies, (std::vector<uint32_t>{200, 400, 600}));
  // The kernel clock counts whole milliseconds, so a start time can read up to one early.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(fired.after[i], std::chrono::milliseconds(fired.frequencies[i] - 1))
        << "a timer of " << fired.frequencies[i] << " ms fired early";
  }
}

TEST_F(TimerWakeTest, ATimerDueBeforeTheHeadWakesTheService) {
  Fired fired;
  Tag late{&fired, 600000};
  Tag soon{&fired, 20};
  SVC_HANDLE timers[2] = {};
  ASSERT_EQ(Allocate(&late, &timers[0]), SVC_OK);
  ASSERT_EQ(Allocate(&soon, &timers[1]), SVC_OK);
  ASSERT_TRUE(fired.WaitFor(1));
  std::lock_guard<std::mutex> hold(fired.mutex);
  EXPECT_EQ(fired.frequencies[0], 20u);
  EXPECT_LT(fired.after[0], std::chrono::milliseconds(kPrvTimerIdleRestMs / 2));
}

TEST_F(TimerWakeTest, ANewerEarlierLastServiceTimeWakesTheService) {
  Fired fired;
  Tag tag{&fired, 600000};
  SVC_HANDLE timer = 0;
  ASSERT_EQ(Allocate(&tag, &timer), SVC_OK);
  ASSERT_EQ(SvcSetTimerLastServiceTime(timer, 0), SVC_OK);
  ASSERT_TRUE(fired.WaitFor(1));
}

// Many idle timers cost nothing between their expiries: the service thread rests until the
// earliest is due, and a pass that finds none due looks at no timer, so a thousand passes over
// ten thousand waiting timers take far less processor time than one look at each would.
TEST_F(TimerWakeTest, AnIdleKernelWithManyTimersUsesNoCpu) {
  constexpr uint32_t kTimers = 10000;
  constexpr uint32_t kFrequency = 45000;  // below the idle rest, so the head decides the rest
  constexpr uint64_t kPasses = 1000;
  PrvSetKernelClock(ManualClock, &heldClock_);
  fault_points::Guard points;
  Passes& passes = passes_;
  points.Probe(kPrvTimerRestPoint, Passes::Probe, &passes);
  Fired fired;
  std::vector<Tag> tags(kTimers, Tag{&fired, kFrequency});
  std::vector<SVC_HANDLE> timers(kTimers);
  for (uint32_t i = 0; i < kTimers; ++i) ASSERT_EQ(Allocate(&tags[i], &timers[i]), SVC_OK);
  ASSERT_TRUE(passes.WaitFor(1, kTimers));
  {
    std::lock_guard<std::mutex> hold(passes.mutex);
    EXPECT_EQ(passes.rest, kFrequency) << "the service rests until the earliest timer is due";
  }
  auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  auto before = cpu();
  ASSERT_TRUE(passes.WaitFor(kPasses, kTimers));
  auto used = cpu() - before;
  EXPECT_LT(used, std::chrono::milliseconds(100)) << "for " << kPasses << " passes";
  {
    std::lock_guard<std::mutex> hold(fired.mutex);
    EXPECT_TRUE(fired.frequencies.empty()) << "a timer fired before it was due";
  }
  ASSERT_EQ(SvcSetTimerLastServiceTime(timers[kTimers / 2], 0), SVC_OK);
  ASSERT_TRUE(fired.WaitFor(1));
  for (SVC_HANDLE timer : timers) ASSERT_EQ(SvcReleaseTimer(timer), SVC_OK);
}

}  // namespace
