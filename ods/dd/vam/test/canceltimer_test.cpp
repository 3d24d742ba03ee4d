// The job cancel timer and the client context's cancel event, on the kernel's held clock: the
// timer runs only while the context has a task, notices a cancelled task one interval after its
// start, telling the context's cancel waiters, stops asking once the context is cancelled, and
// takes a failed question for a cancel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fault_points.h"
#include "kclientctx.h"
#include "kjobcanceltimer.h"
#include "odsxtask_int.h"
#include "thread_int.h"
#include "timer_int.h"
#include "vam_fixture.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr auto kBound = std::chrono::seconds(30);
constexpr uint64_t kStart = 9000 * 1000;

// The kernel's clock as the test moves it, and counts of what the kernel's threads reached.
struct Watch {
  std::atomic<uint64_t> now{kStart};
  std::mutex lock;
  std::condition_variable changed;
  uint64_t servicePasses = 0;
  uint64_t pauseSteps = 0;
  uint64_t runs = 0;
  uint64_t cancels = 0;

  void Count(uint64_t Watch::*counter) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      ++(this->*counter);
    }
    changed.notify_all();
  }
  uint64_t Read(uint64_t Watch::*counter) {
    const std::lock_guard<std::mutex> hold(lock);
    return this->*counter;
  }
  bool WaitFor(uint64_t Watch::*counter, uint64_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kBound, [&] { return this->*counter >= count; });
  }
};

// The kernel's threads may look at it until the process ends, so it outlives every test.
Watch& TheWatch() {
  static Watch watch;
  return watch;
}

uint64_t ReadClock(void*) {
  return TheWatch().now.load();
}

// The timer service looks at its timers every few milliseconds, so a moved clock is seen at
// once; each look is counted.
uint64_t ServicePass(void*, uint64_t, uint64_t, uint64_t) {
  TheWatch().Count(&Watch::servicePasses);
  return 2;
}

// Every step of a paused task's wait is a question the data stream was asked.
uint64_t PauseStep(void*, uint64_t, uint64_t, uint64_t) {
  TheWatch().Count(&Watch::pauseSteps);
  return 5;
}

// The context's timer as the kernel's timer service runs it, with each check counted.
class CountedTimer : public vam::KJobCancelTimer {
 public:
  CountedTimer() : KJobCancelTimer("KJobCancelTimer") {}
  ~CountedTimer() override { Stop(true); }
  void Run() override {
    KJobCancelTimer::Run();
    TheWatch().Count(&Watch::runs);
  }
};

// A wait on the context's cancel event.
struct CancelWatch : vam::KCancelWaiter {
  void OnCancel() override { TheWatch().Count(&Watch::cancels); }
};

class CancelTimerTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    {
      const std::lock_guard<std::mutex> hold(watch_.lock);
      watch_.now.store(kStart);
      watch_.servicePasses = 0;
      watch_.pauseSteps = 0;
      watch_.runs = 0;
      watch_.cancels = 0;
    }
    PrvSetKernelClock(ReadClock, nullptr);
    points_.Probe(kPrvTimerRestPoint, ServicePass, nullptr);
    points_.Probe(kOdsPauseStepPoint, PauseStep, nullptr);
  }
  void TearDown() override {
    points_.Clear(kOdsPauseStepPoint);
    points_.Clear(kPrvTimerRestPoint);
    PrvSetKernelClock(nullptr, nullptr);
    VamTest::TearDown();
  }
  // Moves the clock on and waits until the timer service has looked at its timers since.
  void Advance(uint64_t milliseconds) {
    watch_.now.fetch_add(milliseconds);
    const uint64_t seen = watch_.Read(&Watch::servicePasses);
    ASSERT_TRUE(watch_.WaitFor(&Watch::servicePasses, seen + 2));
  }

  Watch& watch_ = TheWatch();
  fault_points::Guard points_;
};

TEST_F(CancelTimerTest, OnlyAContextWithATaskRunsItsTimer) {
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  vam::KClientCtx listing(nullptr, 0);
  EXPECT_FALSE(listing.GetCancelTimer().IsActive());
  vam::KClientCtx tasked(nullptr, task->handle);
  EXPECT_TRUE(tasked.GetCancelTimer().IsActive());
  // A context that goes back to no task stops it; a task starts it again.
  tasked.InitializeVariables(0);
  EXPECT_FALSE(tasked.GetCancelTimer().IsActive());
  listing.InitializeVariables(task->handle);
  EXPECT_TRUE(listing.GetCancelTimer().IsActive());
  // Without a task there is nothing to ask: a cancelled task of another context stays unseen.
  LclTaskCancel(task);
  tasked.GetCancelTimer().Run();
  EXPECT_FALSE(tasked.IsCancelled());
}

TEST_F(CancelTimerTest, ACancelledTaskIsSeenTenSecondsOfTheKernelClockAfterTheStart) {
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  // Outlives the context, which tells it once more as it is torn down.
  CancelWatch waiter;
  vam::KClientCtx context(nullptr, task->handle);
  context.AddCancelWaiter(&waiter);
  LclTaskCancel(task);
  ASSERT_NO_FATAL_FAILURE(Advance(vam::kCancelPollMs - 1));
  EXPECT_FALSE(context.IsCancelled());
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  EXPECT_TRUE(watch_.WaitFor(&Watch::cancels, 1));
  EXPECT_TRUE(context.IsCancelled());
  try {
    context.CheckCancel();
    ADD_FAILURE() << "no cancel raised";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetOriginalCcode(), vam::kStatusCancelled);
  }
}

// A paused task holds the question inside the data stream, so each question shows as pause
// steps: once the context is cancelled the ticks go on without asking.
TEST_F(CancelTimerTest, OnceTheContextIsCancelledTheTicksAskNothing) {
  _tagODSTSK* const task = NewTask();
  ASSERT_NE(task, nullptr);
  vam::KClientCtx context(nullptr, task->handle);
  context.GetCancelTimer().Stop(true);
  task->flags.fetch_or(ODS_TASK_PAUSED);
  CountedTimer timer;
  // Whatever fails, a question still held by the pause ends before the timer is stopped.
  struct Unpause {
    _tagODSTSK* task;
    ~Unpause() { task->flags.store(0); }
  } const unpause{task};
  timer.SetClientCtx(&context);
  timer.Start();
  // Not cancelled yet: the tick asks and waits while the task is paused, until it is cancelled.
  ASSERT_NO_FATAL_FAILURE(Advance(vam::kCancelPollMs));
  ASSERT_TRUE(watch_.WaitFor(&Watch::pauseSteps, 1));
  EXPECT_EQ(watch_.Read(&Watch::runs), 0u);
  LclTaskCancel(task);
  ASSERT_TRUE(watch_.WaitFor(&Watch::runs, 1));
  EXPECT_TRUE(context.IsCancelled());
  // Cancelled: two more ticks, no question.
  task->flags.store(ODS_TASK_PAUSED);
  const uint64_t asked = watch_.Read(&Watch::pauseSteps);
  for (uint64_t tick = 2; tick <= 3; ++tick) {
    ASSERT_NO_FATAL_FAILURE(Advance(vam::kCancelPollMs));
    ASSERT_TRUE(watch_.WaitFor(&Watch::runs, tick));
  }
  EXPECT_EQ(watch_.Read(&Watch::pauseSteps), asked);
  EXPECT_TRUE(timer.IsActive());
}

TEST_F(CancelTimerTest, EveryAnswerButZeroCancelsTheContext) {
  enum class Task { kRunning, kCancelled, kReleased };
  struct Row {
    char const* what;
    Task task;
    bool cancelled;
  };
  const Row rows[] = {
      {"running", Task::kRunning, false},
      {"cancelled", Task::kCancelled, true},
      // The data stream no longer knows the handle.
      {"released", Task::kReleased, true},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    _tagODSTSK* const task = NewTask();
    ASSERT_NE(task, nullptr);
    vam::KClientCtx context(nullptr, task->handle);
    context.GetCancelTimer().Stop(true);
    vam::KJobCancelTimer timer("KJobCancelTimer");
    timer.SetClientCtx(&context);
    if (row.task == Task::kCancelled) LclTaskCancel(task);
    if (row.task == Task::kReleased) ReleaseTask(task);
    timer.Run();
    EXPECT_EQ(context.IsCancelled(), row.cancelled);
    // A stopped timer asks nothing more.
    if (!row.cancelled) {
      timer.Stop(true);
      LclTaskCancel(task);
      timer.Run();
      EXPECT_FALSE(context.IsCancelled());
    }
  }
}

}  // namespace
