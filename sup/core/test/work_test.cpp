// Tests of the work pool: running, waiting for, cancelling and giving up work items, the
// workers' limit and names, owners, and the pool's stop.
#include "sup/work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sup/handle.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "thread_fixture.h"
#include "work_int.h"

namespace {

using handle_fixture::WaitUntil;
using thread_fixture::Gate;
using thread_fixture::kTestWait;
using thread_fixture::NumberVariant;
using thread_fixture::PointerVariant;

// What a routine saw; the first argument of every item points to one.
struct Job {
  Gate gate;  // the routine waits here when `block` is set
  bool block = false;
  Gate started;  // opened by the routine
  std::atomic<bool> ran{false};
  std::atomic<uint32_t> result{0};
  std::atomic<SVC_HANDLE> ownHandle{0};
  std::atomic<uint32_t> cancelAnswer{0xFFFFFFFF};
  std::atomic<uint32_t> ownerPins{0};
  SVC_HANDLE owner = 0;
  std::mutex mutex;
  std::vector<SVC_VARIANT> arguments;
  std::string threadName;
};

Job* JobOf(SVC_VARIANT* arguments) {
  return static_cast<Job*>(arguments[0].value.pointer);
}

uint32_t RecordingRoutine(SVC_HANDLE item, uint32_t count, SVC_VARIANT* arguments) {
  Job* job = JobOf(arguments);
  job->ownHandle.store(item);
  {
    std::lock_guard<std::mutex> hold(job->mutex);
    job->arguments.assign(arguments, arguments + count);
    char name[SVC_THREAD_NAME_BYTES];
    if (SvcGetThreadName(sizeof name, name) == SVC_OK) job->threadName = name;
  }
  if (job->owner != 0) {
    uint32_t pins = 0;
    if (SvcGetHandleReferenceCount(HANDLE_TYPE_INSTANCE, job->owner, &pins) == SVC_OK) {
      job->ownerPins.store(pins);
    }
  }
  job->ran.store(true);
  job->started.Open();
  if (job->block && !job->gate.Wait()) return SVC_TIMEOUT;
  job->cancelAnswer.store(SvcHasWorkBeenCancelled(item));
  return job->result.load();
}

uint32_t CountingRoutine(SVC_HANDLE, uint32_t, SVC_VARIANT* arguments) {
  static_cast<std::atomic<uint32_t>*>(arguments[0].value.pointer)->fetch_add(1);
  return SVC_OK;
}

uint32_t ThrowingRoutine(SVC_HANDLE, uint32_t, SVC_VARIANT* arguments) {
  if (arguments[0].value.u32 == 0) throw std::bad_alloc();
  throw std::runtime_error("failed");
}

class WorkPoolTest : public thread_fixture::KernelThreadTest {
 protected:
  void SetUp() override {
    KernelThreadTest::SetUp();
    ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
  }

  void TearDown() override {
    PrvDeinitWorkManager();
    KernelThreadTest::TearDown();
  }

  static uint32_t Submit(Job& job, SVC_HANDLE* item, const char* name = "Test: Job") {
    SVC_VARIANT argument = PointerVariant(&job);
    return SvcSubmitWork(RecordingRoutine, name, job.owner, 1, &argument, item);
  }

  static PRV_WORK_POOL_COUNTS Counts() {
    PRV_WORK_POOL_COUNTS counts;
    PrvGetWorkPoolCounts(&counts);
    return counts;
  }
};

TEST_F(WorkPoolTest, WaitGivesTheRoutinesResultAndClearsTheHandle) {
  Job job;
  job.result = 77;
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(job, &item), SVC_OK);
  ASSERT_NE(item, 0u);
  EXPECT_EQ(item >> 32, HANDLE_TYPE_WORK);
  EXPECT_EQ(SvcWaitForWorkToComplete(&item), 77u);
  EXPECT_EQ(item, 0u);
  EXPECT_TRUE(job.ran.load());
}

struct ArgumentCase {
  uint32_t submitted;
  uint32_t seen;
};

class WorkArgumentTest : public WorkPoolTest, public ::testing::WithParamInterface<ArgumentCase> {};

// The routine gets its own copies: the caller's array changes before the routine runs.
TEST_P(WorkArgumentTest, RoutineSeesCopiesOfAtMostSixteen) {
  const ArgumentCase& test = GetParam();
  Job job;
  job.block = true;
  std::vector<SVC_VARIANT> arguments(test.submitted);
  arguments[0] = PointerVariant(&job);
  for (uint32_t index = 1; index < test.submitted; ++index) {
    arguments[index] = NumberVariant(1000 + index);
  }
  SVC_HANDLE item = 0;
  ASSERT_EQ(SvcSubmitWork(RecordingRoutine, "Test: Arguments", 0, test.submitted, arguments.data(),
                          &item),
            SVC_OK);
  for (uint32_t index = 1; index < test.submitted; ++index) arguments[index].value.u32 = 0;
  job.gate.Open();
  ASSERT_EQ(SvcWaitForWorkToComplete(&item), SVC_OK);
  ASSERT_EQ(job.arguments.size(), test.seen);
  EXPECT_EQ(job.arguments[0].value.pointer, &job);
  for (uint32_t index = 1; index < test.seen; ++index) {
    EXPECT_EQ(job.arguments[index].type, SVC_VT_NUMBER);
    EXPECT_EQ(job.arguments[index].value.u32, 1000 + index) << index;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, WorkArgumentTest,
                         ::testing::Values(ArgumentCase{1, 1}, ArgumentCase{2, 2},
                                           ArgumentCase{16, 16}, ArgumentCase{17, 16},
                                           ArgumentCase{20, 16}));

TEST_F(WorkPoolTest, WorkerCarriesTheItemsNameCutToAThreadName) {
  Job job;
  SVC_HANDLE item = 0;
  const std::string name = "Test: A work item with a rather long name";
  ASSERT_EQ(Submit(job, &item, name.c_str()), SVC_OK);
  ASSERT_EQ(SvcWaitForWorkToComplete(&item), SVC_OK);
  EXPECT_EQ(job.threadName, name.substr(0, SVC_THREAD_NAME_BYTES - 1));
}

// The record of a finished item is reused, but its old handle no longer reaches it.
TEST_F(WorkPoolTest, CollectedHandleCannotReachTheNextJob) {
  Job first;
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(first, &item), SVC_OK);
  SVC_HANDLE stale = item;
  ASSERT_EQ(SvcWaitForWorkToComplete(&item), SVC_OK);

  Job second;
  second.block = true;
  second.result = 5;
  SVC_HANDLE current = 0;
  ASSERT_EQ(Submit(second, &current), SVC_OK);
  ASSERT_TRUE(second.started.Wait());
  EXPECT_EQ(Counts().items, 1u) << "the record was not reused";
  EXPECT_NE(current, stale);

  EXPECT_EQ(SvcCancelWork(stale), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcDetachWork(stale), SVC_INVALID_HANDLE);
  EXPECT_EQ(SvcHasWorkCompleted(stale), 1u);
  EXPECT_EQ(SvcHasWorkBeenCancelled(stale), SVC_INVALID_HANDLE);
  SVC_HANDLE staleCopy = stale;
  EXPECT_EQ(SvcWaitForWorkToComplete(&staleCopy), SVC_INVALID_HANDLE);
  EXPECT_EQ(staleCopy, 0u);

  EXPECT_EQ(SvcHasWorkCompleted(current), 0u);
  EXPECT_EQ(SvcHasWorkBeenCancelled(current), SVC_OK);
  second.gate.Open();
  EXPECT_EQ(SvcWaitForWorkToComplete(&current), 5u);
  EXPECT_EQ(second.cancelAnswer.load(), SVC_OK);
}

TEST_F(WorkPoolTest, ItemWithoutHandlePlaceIsReusedAndItsHandleGoesStale) {
  Job first;
  ASSERT_EQ(Submit(first, nullptr), SVC_OK);
  ASSERT_TRUE(first.started.Wait());
  ASSERT_TRUE(WaitUntil([] { return Counts().free == 1; }));
  SVC_HANDLE stale = first.ownHandle.load();
  ASSERT_NE(stale, 0u);

  Job second;
  second.block = true;
  SVC_HANDLE current = 0;
  ASSERT_EQ(Submit(second, &current), SVC_OK);
  ASSERT_TRUE(second.started.Wait());
  PRV_WORK_POOL_COUNTS counts = Counts();
  EXPECT_EQ(counts.items, 1u);
  EXPECT_EQ(counts.free, 0u);
  EXPECT_EQ(SvcCancelWork(stale), SVC_INVALID_HANDLE);
  second.gate.Open();
  EXPECT_EQ(SvcWaitForWorkToComplete(&current), SVC_OK);
  EXPECT_EQ(second.cancelAnswer.load(), SVC_OK) << "the stale handle cancelled the new job";
}

TEST_F(WorkPoolTest, DetachedRunningItemIsGivenUpWhenItCompletes) {
  Job job;
  job.block = true;
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(job, &item), SVC_OK);
  ASSERT_TRUE(job.started.Wait());
  ASSERT_EQ(SvcDetachWork(item), SVC_OK);
  SVC_HANDLE copy = item;
  EXPECT_EQ(SvcWaitForWorkToComplete(&copy), SVC_INVALID_HANDLE) << "a detached item was waited on";
  EXPECT_EQ(Counts().free, 0u);
  job.gate.Open();
  ASSERT_TRUE(WaitUntil([] { return Counts().free == 1; }));
  EXPECT_EQ(SvcHasWorkCompleted(item), 1u);
  EXPECT_EQ(SvcCancelWork(item), SVC_INVALID_HANDLE);
}

TEST_F(WorkPoolTest, DetachingACompletedItemGivesItUpAtOnce) {
  Job job;
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(job, &item), SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return SvcHasWorkCompleted(item) == 1; }));
  EXPECT_EQ(Counts().free, 0u);
  ASSERT_EQ(SvcDetachWork(item), SVC_OK);
  EXPECT_EQ(Counts().free, 1u);
  EXPECT_EQ(SvcDetachWork(item), SVC_INVALID_HANDLE);
}

// Forty blocking items: 32 run, one worker each; the rest wait, and a waiting one can be
// cancelled without ever running.
TEST_F(WorkPoolTest, FortyBlockingItemsRunOnThirtyTwoWorkersAndQueuedOnesCancel) {
  constexpr uint32_t kItems = 40;
  std::vector<SVC_HANDLE> items(kItems);
  std::vector<Job> blocked(kItems);
  for (uint32_t index = 0; index < kItems; ++index) {
    blocked[index].block = true;
    blocked[index].result = index;
    ASSERT_EQ(Submit(blocked[index], &items[index]), SVC_OK);
  }
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t running = 0;
    for (Job& job : blocked) running += job.ran.load() ? 1 : 0;
    return running == SVC_WORK_MAX_WORKERS;
  }));
  PRV_WORK_POOL_COUNTS counts = Counts();
  EXPECT_EQ(counts.workers, SVC_WORK_MAX_WORKERS);
  EXPECT_EQ(counts.busy, SVC_WORK_MAX_WORKERS);
  EXPECT_EQ(counts.queued, kItems - SVC_WORK_MAX_WORKERS);

  uint32_t last = kItems - 1;
  ASSERT_FALSE(blocked[last].ran.load());
  ASSERT_EQ(SvcCancelWork(items[last]), SVC_OK);
  EXPECT_EQ(SvcHasWorkCompleted(items[last]), 1u);
  EXPECT_EQ(SvcHasWorkBeenCancelled(items[last]), SVC_CANCELLED);
  EXPECT_EQ(SvcWaitForWorkToComplete(&items[last]), SVC_CANCELLED);
  for (Job& job : blocked) job.gate.Open();
  for (uint32_t index = 0; index < last; ++index) {
    EXPECT_EQ(SvcWaitForWorkToComplete(&items[index]), index);
  }
  EXPECT_FALSE(blocked[last].ran.load());
  EXPECT_EQ(Counts().workers, SVC_WORK_MAX_WORKERS);
}

TEST_F(WorkPoolTest, CancelledRunningItemRunsOnAndSeesTheRequest) {
  Job job;
  job.block = true;
  job.result = 9;
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(job, &item), SVC_OK);
  ASSERT_TRUE(job.started.Wait());
  EXPECT_EQ(SvcHasWorkBeenCancelled(item), SVC_OK);
  ASSERT_EQ(SvcCancelWork(item), SVC_OK);
  EXPECT_EQ(SvcHasWorkCompleted(item), 0u);
  job.gate.Open();
  EXPECT_EQ(SvcWaitForWorkToComplete(&item), 9u);
  EXPECT_EQ(job.cancelAnswer.load(), SVC_CANCELLED);
}

enum class OwnerState { kNone, kAlive, kNotReady, kReleased };

struct OwnerCase {
  const char* label;
  OwnerState state;
  bool called;
  uint32_t result;
};

class WorkOwnerTest : public WorkPoolTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(WorkOwnerTest, RoutineRunsOnlyWithItsOwnerPinned) {
  const OwnerCase& test = GetParam();
  Job job;
  job.result = 3;
  if (test.state != OwnerState::kNone) {
    void* object = nullptr;
    ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_INSTANCE, 16, "Test: Instance", &job.owner, &object),
              SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_INSTANCE, job.owner), SVC_OK);
  }
  if (test.state == OwnerState::kNotReady || test.state == OwnerState::kReleased) {
    ASSERT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, job.owner, nullptr), SVC_OK);
  }
  if (test.state == OwnerState::kReleased) {
    ASSERT_EQ(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, job.owner), SVC_OK);
  }
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(job, &item), SVC_OK);
  EXPECT_EQ(SvcWaitForWorkToComplete(&item), test.result);
  EXPECT_EQ(job.ran.load(), test.called);
  if (test.state == OwnerState::kAlive) {
    EXPECT_EQ(job.ownerPins.load(), 1u);
    uint32_t pins = 99;
    ASSERT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_INSTANCE, job.owner, &pins), SVC_OK);
    EXPECT_EQ(pins, 0u);
  }
  if (test.state == OwnerState::kAlive || test.state == OwnerState::kNotReady) {
    if (test.state == OwnerState::kAlive) {
      ASSERT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, job.owner, nullptr), SVC_OK);
    }
    EXPECT_EQ(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, job.owner), SVC_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, WorkOwnerTest,
    ::testing::Values(OwnerCase{"None", OwnerState::kNone, true, 3},
                      OwnerCase{"Alive", OwnerState::kAlive, true, 3},
                      OwnerCase{"NotReady", OwnerState::kNotReady, false, SVC_NOT_READY},
                      OwnerCase{"Released", OwnerState::kReleased, false, SVC_INVALID_HANDLE}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.label; });

TEST_F(WorkPoolTest, RoutineExceptionsBecomeTheResult) {
  struct Case {
    uint32_t kind;
    uint32_t result;
  };
  for (const Case& test : {Case{0, SVC_NO_MEMORY}, Case{1, SVC_BAD_ARGUMENT}}) {
    SVC_VARIANT argument = NumberVariant(test.kind);
    SVC_HANDLE item = 0;
    ASSERT_EQ(SvcSubmitWork(ThrowingRoutine, "Test: Throws", 0, 1, &argument, &item), SVC_OK);
    EXPECT_EQ(SvcWaitForWorkToComplete(&item), test.result) << test.kind;
  }
  EXPECT_EQ(trace_.Matching("Sup: Work item ended by an exception").size(), 1u);
}

TEST_F(WorkPoolTest, BadArgumentsAndUnknownHandles) {
  void* object = nullptr;
  SVC_HANDLE gone = 0;
  ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_WORK, 16, "Test: Gone", &gone, &object), SVC_OK);
  ASSERT_EQ(SvcReleaseHandle(HANDLE_TYPE_WORK, gone), SVC_OK);
  SVC_HANDLE wrongType = SVC_HANDLE{HANDLE_TYPE_TIMER} << 32 | 0x800000;

  EXPECT_EQ(SvcWaitForWorkToComplete(nullptr), SVC_BAD_ARGUMENT);
  SVC_HANDLE zero = 0;
  EXPECT_EQ(SvcWaitForWorkToComplete(&zero), SVC_BAD_ARGUMENT);
  for (SVC_HANDLE handle : {gone, wrongType}) {
    EXPECT_EQ(SvcHasWorkCompleted(handle), 1u);
    EXPECT_NE(SvcHasWorkBeenCancelled(handle), SVC_OK);
    EXPECT_NE(SvcHasWorkBeenCancelled(handle), SVC_CANCELLED);
    EXPECT_NE(SvcCancelWork(handle), SVC_OK);
    EXPECT_NE(SvcDetachWork(handle), SVC_OK);
    SVC_HANDLE place = handle;
    EXPECT_NE(SvcWaitForWorkToComplete(&place), SVC_OK);
    EXPECT_EQ(place, 0u);
  }
  SVC_HANDLE item = 1;
  EXPECT_EQ(SvcSubmitWork(nullptr, "Test: None", 0, 0, nullptr, &item), SVC_BAD_ARGUMENT);
  EXPECT_EQ(item, 0u);
  EXPECT_EQ(SvcSubmitWork(CountingRoutine, "Test: None", 0, 1, nullptr, &item), SVC_BAD_ARGUMENT);
}

// Once the stop has begun nothing new is taken, but everything queued before still runs, and
// the stop returns only when every worker has ended.
TEST_F(WorkPoolTest, StopRefusesNewWorkAndFinishesTheQueue) {
  std::vector<Job> blocked(SVC_WORK_MAX_WORKERS);
  for (Job& job : blocked) {
    job.block = true;
    ASSERT_EQ(Submit(job, nullptr), SVC_OK);
  }
  for (Job& job : blocked) ASSERT_TRUE(job.started.Wait());
  Job queued;
  ASSERT_EQ(Submit(queued, nullptr), SVC_OK);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    PrvDeinitWorkManager();
    stopped.store(true);
  });
  std::atomic<uint32_t> late{0};
  SVC_VARIANT argument = PointerVariant(&late);
  uint32_t accepted = 0;
  bool refused = WaitUntil([&] {
    uint32_t status = SvcSubmitWork(CountingRoutine, "Test: Late", 0, 1, &argument, nullptr);
    if (status == SVC_OK) ++accepted;
    return status == SVC_POOL_CLOSED;
  });
  EXPECT_TRUE(refused);
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(queued.ran.load());
  for (Job& job : blocked) job.gate.Open();
  stopper.join();
  EXPECT_TRUE(queued.ran.load());
  EXPECT_EQ(late.load(), accepted);
  PRV_WORK_POOL_COUNTS counts = Counts();
  EXPECT_EQ(counts.workers, 0u);
  EXPECT_EQ(counts.items, 0u);
  EXPECT_EQ(SvcSubmitWork(CountingRoutine, "Test: After", 0, 1, &argument, nullptr),
            SVC_POOL_CLOSED);
  uint32_t handles = 99;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_WORK, &handles), SVC_OK);
  EXPECT_EQ(handles, 0u);
}

// A handle still held at the stop is withdrawn there; its holder gets a failure, not a hang.
TEST_F(WorkPoolTest, HandleHeldOverTheStopIsWithdrawn) {
  Job job;
  SVC_HANDLE item = 0;
  ASSERT_EQ(Submit(job, &item), SVC_OK);
  ASSERT_TRUE(job.started.Wait());
  PrvDeinitWorkManager();
  EXPECT_EQ(SvcHasWorkCompleted(item), 1u);
  EXPECT_NE(SvcWaitForWorkToComplete(&item), SVC_OK);
  EXPECT_EQ(item, 0u);
}

}  // namespace
