// Tests of class-layer timers and throughput timers: ticks on the kernel clock, pauses, the
// running interval, stopping while a tick runs, and the throughput average and its text.
#include "sup++/ktimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "kthread_fixture.h"
#include "message_int.h"
#include "sup++/kthroughputtimer.h"
#include "sup++/kutil.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/timer.h"

namespace {

using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;
using kthread_fixture::Gate;
using kthread_fixture::Signal;

constexpr unsigned int kInterval = 100;

enum class Act {
  Return,
  AwaitTerminate,  // then some last work, so that a stop that does not wait is caught
  CheckPause,
  ThrowKError,
  StopItself,
};

// What the test tells a tick to do and what the ticks saw; it outlives the timer.
struct Script {
  std::atomic<Act> act{Act::Return};
  Signal ticks;
  Signal returned;
  std::atomic<bool> pauseAnswer{false};
  std::atomic<bool> activeAfterOwnStop{false};
};

// Does what the script says, reaching the timer only as its KTimer part, whose destructor
// waits for a running tick.
void Perform(KB::KTimer& timer, Script* script, Act act) {
  switch (act) {
    case Act::Return:
      return;
    case Act::AwaitTerminate:
      EXPECT_TRUE(handle_fixture::WaitUntil([&] { return timer.IsTerminated(); }));
      for (int pass = 0; pass < 2000; ++pass) SUP_IGNORE_STATUS(SvcDispatch());
      return;
    case Act::CheckPause:
      script->pauseAnswer = timer.CheckPause();
      return;
    case Act::ThrowKError:
      KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "Run");
    case Act::StopItself:
      timer.Stop();
      script->activeAfterOwnStop = timer.IsActive();
      return;
  }
}

// The tick takes what it needs of the probe before it says it has begun.
class ProbeTimer : public KB::KTimer {
 public:
  ProbeTimer(Script& script, unsigned int interval, bool delayFirst)
      : KTimer(interval, delayFirst, "Test: Timer"), m_script(&script) {}

  void Run() override {
    KB::KTimer& timer = *this;
    Script* script = m_script;
    Act act = script->act.load();
    // Later ticks only count.
    script->act = Act::Return;
    script->ticks.Raise();
    try {
      Perform(timer, script, act);
    } catch (...) {
      script->returned.Raise();
      throw;
    }
    script->returned.Raise();
  }

 private:
  Script* m_script;
};

// A kernel timer due at every pass of the timer service, so that once it has fired a few more
// times every other timer has been looked at.
uint32_t PassRoutine(uint32_t, SVC_VARIANT* arguments) {
  static_cast<Signal*>(arguments[0].value.pointer)->Raise();
  SUP_IGNORE_STATUS(SvcSetTimerLastServiceTime(arguments[1].value.handle, 0));
  return SVC_OK;
}

class KTimerTest : public kthread_fixture::KernelWorkTest {
 protected:
  void SetUp() override {
    KernelWorkTest::SetUp();
    if (HasFatalFailure()) return;
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &m_passes;
    ASSERT_EQ(SvcAllocateTimerEx(PassRoutine, "Test: Passes", 1, 0, 0, &user, &m_passTimer),
              SVC_OK);
  }

  void TearDown() override {
    ReleasePassTimer();
    KernelWorkTest::TearDown();
  }

  void ReleasePassTimer() {
    if (m_passTimer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(m_passTimer));
    m_passTimer = 0;
  }

  void LetPassesGo() { ASSERT_TRUE(m_passes.WaitFor(m_passes.Count() + 3)); }

  // The ticks a timer has had once the clock moved on and the service looked again. A tick
  // submitted in a pass may run after it, so the ticks expected are waited for first; the
  // passes after that show that no further tick came.
  unsigned int TicksAfter(uint64_t milliseconds, unsigned int expected) {
    Advance(milliseconds);
    if (expected > 0) static_cast<void>(m_script.ticks.WaitFor(expected));
    LetPassesGo();
    return m_script.ticks.Count();
  }

  Script m_script;

 private:
  Signal m_passes;
  SVC_HANDLE m_passTimer = 0;
};

TEST_F(KTimerTest, TicksAtTheIntervalUntilStopped) {
  ProbeTimer timer(m_script, kInterval, true);
  EXPECT_FALSE(timer.IsActive());
  timer.Start();
  EXPECT_TRUE(timer.IsActive());
  EXPECT_EQ(TicksAfter(kInterval - 1, 0), 0u);
  Advance(1);
  ASSERT_TRUE(m_script.ticks.WaitFor(1));
  Advance(kInterval);
  ASSERT_TRUE(m_script.ticks.WaitFor(2));
  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
  EXPECT_TRUE(timer.IsTerminated());
  EXPECT_EQ(TicksAfter(10 * kInterval, 2), 2u);
}

TEST_F(KTimerTest, WithoutDelayTheFirstTickComesAtTheNextPass) {
  ProbeTimer timer(m_script, kInterval, false);
  timer.Start();
  ASSERT_TRUE(m_script.ticks.WaitFor(1));
  EXPECT_EQ(TicksAfter(kInterval - 1, 1), 1u);
}

TEST_F(KTimerTest, AnIntervalOfZeroNeverTicks) {
  ProbeTimer timer(m_script, 0, false);
  timer.Start();
  EXPECT_TRUE(timer.IsActive());
  EXPECT_EQ(TicksAfter(100000, 0), 0u);
}

TEST_F(KTimerTest, StartWhileRunningKeepsOneKernelTimer) {
  ProbeTimer timer(m_script, kInterval, true);
  timer.Start();
  timer.Start();
  EXPECT_EQ(TicksAfter(kInterval, 1), 1u);
  EXPECT_EQ(TicksAfter(kInterval, 2), 2u);
  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
  EXPECT_EQ(TicksAfter(kInterval, 2), 2u);
}

TEST_F(KTimerTest, TheWaitIntervalIsTheRunningTimers) {
  ProbeTimer timer(m_script, kInterval, true);
  EXPECT_EQ(timer.GetWaitInterval(), 0u);
  timer.SetWaitInterval(500);
  timer.Start();
  EXPECT_EQ(timer.GetWaitInterval(), kInterval);
  timer.SetWaitInterval(500);
  EXPECT_EQ(timer.GetWaitInterval(), 500u);
  EXPECT_EQ(TicksAfter(kInterval, 0), 0u);
  EXPECT_EQ(TicksAfter(500 - kInterval, 1), 1u);
  timer.Stop();
  EXPECT_EQ(timer.GetWaitInterval(), 0u);
  // Every start takes the interval given at construction.
  timer.Start();
  EXPECT_EQ(timer.GetWaitInterval(), kInterval);
}

TEST_F(KTimerTest, StopWaitsForARunningTick) {
  ProbeTimer timer(m_script, kInterval, false);
  m_script.act = Act::AwaitTerminate;
  timer.Start();
  ASSERT_TRUE(m_script.ticks.WaitFor(1));
  timer.Stop(false);
  EXPECT_EQ(m_script.returned.Count(), 1u);
  EXPECT_FALSE(timer.IsActive());
}

TEST_F(KTimerTest, ATickThatThrowsLeavesItsErrorUntilTheNextTick) {
  ProbeTimer timer(m_script, kInterval, false);
  m_script.act = Act::ThrowKError;
  timer.Start();
  ASSERT_TRUE(m_script.ticks.WaitFor(1));
  // The error is kept once the tick has left its run.
  ASSERT_TRUE(handle_fixture::WaitUntil(
      [&] { return RaisedBy([&] { timer.CheckRunError(); }).code != 0; }));
  Raised raised = RaisedBy([&] { timer.CheckRunError(); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.function, "Run");
  EXPECT_EQ(timer.GetRunThreadId(), 0u);
  EXPECT_TRUE(timer.IsActive());
  // The timer goes on ticking, and a good tick clears the error.
  EXPECT_EQ(TicksAfter(kInterval, 2), 2u);
  ASSERT_TRUE(m_script.returned.WaitFor(2));
  EXPECT_EQ(RaisedBy([&] { timer.CheckRunError(); }).code, 0u);
  EXPECT_NE(timer.GetRunThreadId(), 0u);
}

// The kernel cannot release a timer from its own tick; the object keeps it, so the owner's
// stop still ends it.
TEST_F(KTimerTest, AStopFromTheTimersOwnTickKeepsTheTimerForTheOwner) {
  ProbeTimer timer(m_script, kInterval, false);
  m_script.act = Act::StopItself;
  timer.Start();
  ASSERT_TRUE(m_script.returned.WaitFor(1));
  EXPECT_TRUE(m_script.activeAfterOwnStop.load());
  EXPECT_TRUE(timer.IsActive());
  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
  EXPECT_EQ(TicksAfter(10 * kInterval, 1), 1u);
}

TEST_F(KTimerTest, DestroyingATimerStopsIt) {
  auto* timer = new ProbeTimer(m_script, kInterval, false);
  m_script.act = Act::AwaitTerminate;
  timer->Start();
  ASSERT_TRUE(m_script.ticks.WaitFor(1));
  delete timer;
  EXPECT_EQ(m_script.returned.Count(), 1u);
  EXPECT_EQ(TicksAfter(10 * kInterval, 1), 1u);
}

TEST_F(KTimerTest, AStartTheKernelRefusesLeavesTheTimerIdle) {
  ProbeTimer timer(m_script, kInterval, false);
  ReleasePassTimer();
  StopTimerManager();
  StopHandleManager();
  Raised raised = RaisedBy([&] { timer.Start(); });
  EXPECT_EQ(raised.code, SVC_NOT_HANDLED);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "StartInternal");
  EXPECT_FALSE(timer.IsActive());
  EXPECT_FALSE(timer.IsThreadActive());
}

// A tick paused in CheckPause: what it answers once the pauses are undone or the timer stops.
TEST_F(KTimerTest, PausesNestAndATickWaitsThemOut) {
  struct Case {
    char const* name;
    int pauses;
    int resumesBefore;  // before the start; more than the pauses are ignored
    int resumesAfter;   // once the tick waits
    bool stop;          // then stop the timer
    bool answer;
  } const cases[] = {
      {"resumed", 1, 0, 1, false, false},
      {"nested, resumed once, stopped", 2, 0, 1, true, true},
      {"nested, resumed twice", 2, 0, 2, false, false},
      {"surplus resumes ignored", 1, 3, 1, false, false},
      {"stopped while paused", 1, 0, 0, true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.act = Act::CheckPause;
    ProbeTimer timer(script, kInterval, false);
    for (int i = 0; i < c.resumesBefore; ++i) timer.Resume();
    for (int i = 0; i < c.pauses; ++i) timer.Pause();
    timer.Start();
    ASSERT_TRUE(script.ticks.WaitFor(1));
    for (int i = 0; i < c.resumesAfter; ++i) timer.Resume();
    if (c.stop) timer.Stop();
    ASSERT_TRUE(script.returned.WaitFor(1));
    EXPECT_EQ(script.pauseAnswer.load(), c.answer);
    timer.Stop();
  }
}

TEST_F(KTimerTest, CheckPauseWithoutAPauseAnswersAtOnce) {
  ProbeTimer timer(m_script, kInterval, false);
  timer.Resume();
  EXPECT_FALSE(timer.CheckPause());
  timer.Pause();
  timer.Stop(true);
  EXPECT_TRUE(timer.CheckPause());
}

// ---- throughput ----

// Reaches the average directly, which a tick only asks for with two samples or more.
class ProbeThroughput : public KB::KThroughputTimer {
 public:
  explicit ProbeThroughput(unsigned int interval) : KThroughputTimer(interval, "Test: Rate") {}
  using KThroughputTimer::CalculateAverageThroughput;
};

class KThroughputTimerTest : public KTimerTest {
 protected:
  // One sample per second of `bytes` more each.
  void Feed(ProbeThroughput& timer, unsigned int seconds, unsigned long long bytes) {
    for (unsigned int second = 0; second < seconds; ++second) {
      timer.ReportData(bytes);
      Advance(1000);
      timer.Run();
    }
  }
};

TEST_F(KThroughputTimerTest, TheAverageSpansTheLastTwentyNineSeconds) {
  ProbeThroughput timer(1000);
  timer.Run();
  EXPECT_EQ(timer.GetDataPointCount(), 1u);
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 0u);
  Feed(timer, 40, 1000);
  EXPECT_EQ(timer.GetDataPointCount(), KB::KThroughputTimer::MAX_DATA_POINTS);
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 1000u);
  EXPECT_EQ(timer.GetCurrentBytesProcessed().GetDword64(), 40000u);

  // Only the samples still held count: 28 seconds of 1000, then 28 of 3000.
  Feed(timer, 28, 3000);
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 3000u);
}

TEST_F(KThroughputTimerTest, TheAverageIsTruncatedBytesOverSeconds) {
  struct Case {
    unsigned int seconds;
    unsigned long long bytesPerStep;
    unsigned long long total;  // set after the steps
    unsigned long long expected;
  } const cases[] = {
      {3, 0, 1000, 333},    // 1000 bytes in 3 s
      {1, 0, 999, 999},     // 999 bytes in 1 s
      {2, 500, 1001, 500},  // 1001 bytes in 2 s
      {7, 0, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.expected);
    ProbeThroughput timer(1000);
    timer.Run();
    Feed(timer, c.seconds - 1, c.bytesPerStep);
    timer.ReportTotalData(c.total);
    Advance(1000);
    timer.Run();
    EXPECT_EQ(timer.GetCurrentBytesProcessed().GetDword64(), c.total);
    EXPECT_EQ(timer.GetThroughput().GetDword64(), c.expected);
  }
}

TEST_F(KThroughputTimerTest, SamplesWithinOneSecondLeaveOnePoint) {
  ProbeThroughput timer(1000);
  timer.ReportData(100);
  timer.Run();
  timer.ReportData(100);
  Advance(999);
  timer.Run();
  EXPECT_EQ(timer.GetDataPointCount(), 1u);
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 0u);
  // The later sample of the second is the one kept.
  Advance(1);
  timer.Run();
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 0u);
  timer.ReportData(50);
  Advance(1000);
  timer.Run();
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 25u);
}

TEST_F(KThroughputTimerTest, TooFewSamplesForAnAverageIsAnError) {
  ProbeThroughput timer(1000);
  Mark();
  Raised raised = RaisedBy([&] { timer.CalculateAverageThroughput(); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, "CalculateAverageThroughput");
  EXPECT_EQ(Lines("Location:CalculateAverageThroughput:").size(), 1u);
  timer.Run();
  EXPECT_EQ(RaisedBy([&] { timer.CalculateAverageThroughput(); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KThroughputTimerTest, TicksSampleTheCounterAndStartAndStopForgetTheSamples) {
  ProbeThroughput timer(1000);
  timer.ReportTotalData(7000);
  Feed(timer, 3, 1000);
  ASSERT_EQ(timer.GetThroughput().GetDword64(), 1000u);

  // The first tick comes at the next pass and is the only sample then.
  timer.Start();
  ASSERT_TRUE(handle_fixture::WaitUntil([&] { return timer.GetDataPointCount() == 1; }));
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 0u);
  EXPECT_EQ(timer.GetCurrentBytesProcessed().GetDword64(), 10000u);
  timer.ReportData(4000);
  Advance(1000);
  ASSERT_TRUE(handle_fixture::WaitUntil([&] { return timer.GetDataPointCount() == 2; }));
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 4000u);

  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
  EXPECT_EQ(timer.GetDataPointCount(), 0u);
  EXPECT_EQ(timer.GetThroughput().GetDword64(), 0u);
  EXPECT_EQ(timer.GetCurrentBytesProcessed().GetDword64(), 14000u);
}

TEST_F(KThroughputTimerTest, TheDisplayTextShowsBytesPerSecondAndPerMinute) {
  char const* directory = std::getenv("KR_BIN_DIR");
  ASSERT_NE(directory, nullptr) << "KR_BIN_DIR names the directory of the built catalogs";
  ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
  PrvSetResourceDirectory(directory);
  ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
  std::string second(KB::KUtil::ConvertToDisplaySize(KB::KQword(1000)));
  std::string minute(KB::KUtil::ConvertToDisplaySize(KB::KQword(60000)));
  ASSERT_NE(second, minute);

  ProbeThroughput timer(1000);
  timer.Run();
  Feed(timer, 40, 1000);
  ASSERT_EQ(timer.GetThroughput().GetDword64(), 1000u);
  EXPECT_EQ(std::string(timer.GetThroughputDisplayString(false)), second + "/sec");
  EXPECT_EQ(std::string(timer.GetThroughputDisplayString(true)),
            minute + "/min  (" + second + "/sec)");

  SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
  PrvSetResourceDirectory(nullptr);
  PrvDeinitMessageManager();
}

}  // namespace
