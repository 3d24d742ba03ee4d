// The small task operations runners use: the pause and stop check, the state that a pending
// pause or stop keeps, the clamped not-attempted count, the completion test and the locked
// bit operations, on a task record of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dbsxtsk_int.h"
#include "server_fixture.h"
#include "sup/semaphore.h"

namespace {

// Exercises the task helpers on a zeroed task record that the fixture owns, given a mutex and a
// wake event but no runner. The tests write flags and figures straight into the record, call a
// helper and compare its answer. The pause check needs a second thread, because it waits until
// another thread changes the flags under the task lock and signals the event. The base fixture
// must be up before the two handles are allocated, and they go back before it is torn down.
class TaskStateTest : public server_fixture::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcAllocateResourceLockEx("Test: Task Mutex", &task_.mutex, &task_.pMutex), SVC_OK);
    ASSERT_EQ(SvcAllocateSignalEvent("Test: Task Wake", &task_.wakeEvent), SVC_OK);
    task_.state = DTB_TASK_RUNNING;
    task_.flags = DTB_TASK_FLAGS_CREATED;
  }
  void TearDown() override {
    // SetUp can stop halfway, and task_ starts out zeroed, so a handle that is still 0 was not
    // allocated and is not released.
    if (task_.wakeEvent != 0) {
      EXPECT_EQ(SvcReleaseSignalEvent(task_.wakeEvent), SVC_OK);
    }
    if (task_.mutex != 0) {
      EXPECT_EQ(SvcReleaseResourceLockEx(task_.mutex, &task_.pMutex), SVC_OK);
    }
    ServerTest::TearDown();
  }

  // Changes the flags as the task manager does: under the lock, waking a waiting check.
  void SetFlags(uint32_t set, uint32_t clear) {
    {
      const PrvTaskGuard lock(&task_);
      // Clearing comes last, so a bit given in both set and clear ends up clear.
      task_.flags = (task_.flags | set) & ~clear;
    }
    // Signalled once the guard's block has ended, so the woken check does not have to wait for
    // this thread's lock.
    ASSERT_EQ(SvcSignalEvent(task_.wakeEvent), SVC_OK);
  }

  static uint32_t Announce(uint32_t phase, void* data) {
    static_cast<std::vector<uint32_t>*>(data)->push_back(phase);
    return SVC_OK;
  }

  // Runs the check on a thread of its own until it returns; the test changes the flags once
  // the check is waiting, which the lock depth shows: the waiting check does not hold it.
  uint32_t CheckWhile(uint32_t heldFlags, uint32_t set, uint32_t clear,
                      std::vector<uint32_t>* phases) {
    // Set before the thread exists, so the check meets the held flag on its first look.
    SetFlags(heldFlags, 0);
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::atomic<bool> entered{false};
    std::thread checker([&] {
      const PrvTaskGuard lock(&task_);
      entered = true;
      result = DtbClsCheckLockedTaskFlagsEx(&task_, Announce, phases);
    });
    while (!entered) std::this_thread::yield();
    // The checker sets entered with the lock already held, so this call blocks until the waiting
    // check lets go of it. The flags therefore cannot change before the check has seen the held
    // ones.
    SetFlags(set, clear);
    checker.join();
    return result;
  }

  DTBTASK task_{};
};

TEST_F(TaskStateTest, ThePauseCheckAnnouncesAPauseWaitsAndEndsOnContinueOrStop) {
  struct Case {
    const char* name;
    uint32_t held;
    uint32_t set;
    uint32_t clear;
    uint32_t status;
    std::vector<uint32_t> phases;
  };
  // Phase 0 announces a pause and phase 1 its end. A pause cut short by a stop gives 0 alone; a
  // suspend gives no 0, but still a 1 when it is lifted.
  const Case cases[] = {
      {"paused, continued", DTB_TASK_FLAG_PAUSE, 0, DTB_TASK_FLAG_PAUSE, SVC_OK, {0, 1}},
      {"paused, stopped", DTB_TASK_FLAG_PAUSE, DTB_TASK_FLAG_STOP, 0, SVC_STOP_REQUESTED, {0}},
      {"suspended, resumed", DTB_TASK_FLAG_SUSPEND, 0, DTB_TASK_FLAG_SUSPEND, SVC_OK, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_.flags = DTB_TASK_FLAGS_CREATED;
    std::vector<uint32_t> phases;
    EXPECT_EQ(CheckWhile(c.held, c.set, c.clear, &phases), c.status);
    EXPECT_EQ(phases, c.phases);
  }
  // With both flags set the stop wins. The call runs on the test's own thread with nobody to wake
  // it, so a check that waited here would hang.
  task_.flags = DTB_TASK_FLAG_STOP | DTB_TASK_FLAG_PAUSE;
  EXPECT_EQ(DtbClsCheckTaskFlags(&task_), SVC_STOP_REQUESTED);
  task_.flags = DTB_TASK_FLAGS_CREATED;
  EXPECT_EQ(DtbClsCheckTaskFlags(&task_), SVC_OK);
}

TEST_F(TaskStateTest, AWorkingStateWaitsForThePendingPauseOrStop) {
  const struct {
    uint32_t flags;
    uint32_t state;
  } cases[] = {
      {0, 23}, {DTB_TASK_FLAG_PAUSE, DTB_TASK_PAUSED}, {DTB_TASK_FLAG_STOP, DTB_TASK_STOPPED}};
  for (const auto& c : cases) {
    task_.flags = c.flags;
    // The record starts in the state that belongs to the pending flag. With the pause flag and
    // PAUSED, setting 23 answers SVC_OK but PAUSED stays; with no flag, RUNNING gives way to 23.
    task_.state = c.state == 23 ? DTB_TASK_RUNNING : c.state;
    EXPECT_EQ(DtbClsSetTaskState(&task_, 23), SVC_OK);
    uint32_t state = 0;
    EXPECT_EQ(DtbClsGetTaskState(&task_, &state), SVC_OK);
    EXPECT_EQ(state, c.state) << c.flags;
  }
}

TEST_F(TaskStateTest, NotAttemptedNeverTakesTheTotalsBeyondTheSelected) {
  uint64_t selected = 500;
  uint64_t completed = 200;
  uint64_t failed = 100;
  ASSERT_EQ(DtbClsAddTaskSelected(&task_, 5, &selected), SVC_OK);
  ASSERT_EQ(DtbClsAddTaskCompletion(&task_, 2, &completed), SVC_OK);
  ASSERT_EQ(DtbClsAddTaskFailure(&task_, 1, &failed), SVC_OK);
  uint64_t many = 1000;
  ASSERT_EQ(DtbClsAddTaskNotAttempted(&task_, 10, &many), SVC_OK);
  // Of 5 selected, 2 completed and 1 failed, so 2 of the 10 are counted; for the bytes, 500 - 200
  // - 100 leaves 200 of the 1000.
  EXPECT_EQ(task_.figures.notAttemptedCount, 2u);
  EXPECT_EQ(task_.figures.notAttemptedBytes, 200u);
  task_.figures.notAttemptedCount = 0;
  ASSERT_EQ(DtbClsAddTaskNotAttempted(&task_, 1, nullptr), SVC_OK);
  EXPECT_EQ(task_.figures.notAttemptedCount, 1u) << "within the selected it simply adds";
  EXPECT_EQ(task_.figures.notAttemptedBytes, 200u) << "no bytes given, none added";
}

TEST_F(TaskStateTest, ATaskIsCompleteOnceNoStreamIsOpenAndTheCountsAddUp) {
  task_.figures.selectedCount = 3;
  task_.figures.completedCount = 2;
  EXPECT_EQ(DtbClsCheckTaskComplete(&task_), 0u);
  task_.figures.failedCount = 1;
  EXPECT_EQ(DtbClsCheckTaskComplete(&task_), 1u);
  ASSERT_EQ(DtbClsAddTaskStream(&task_), SVC_OK);
  EXPECT_EQ(DtbClsCheckTaskComplete(&task_), 0u) << "a stream is open";
  ASSERT_EQ(DtbClsRemoveTaskStream(&task_), SVC_OK);
  // One stream was added and this is the second removal, so it meets a count of 0 and still
  // answers SVC_OK.
  ASSERT_EQ(DtbClsRemoveTaskStream(&task_), SVC_OK);
  uint32_t streams = 9;
  ASSERT_EQ(DtbClsGetNumberOfTaskStreams(&task_, &streams), SVC_OK);
  EXPECT_EQ(streams, 0u) << "never below 0";
  task_.figures.failedCount = 0;
  // The counts are back to 2 of 3, yet with this flag as the whole flag word the answer is 1.
  task_.flags = DTB_TASK_FLAG_SELECTED_KNOWN;
  EXPECT_EQ(DtbClsCheckTaskComplete(&task_), 1u) << "the selected count is not final";
}

TEST_F(TaskStateTest, FlagWordOperationsAnswerTheWordUnderTheTaskLock) {
  uint32_t word = 0x6;
  // 0x6 without 0x4 is 0x2, and adding 0x1 gives 0x3. Set and clear answer the whole new word,
  // while a check answers just the bits asked for and leaves the word alone.
  EXPECT_EQ(PrvTaskClearFlag(&task_, &word, 0x4), 0x2u);
  EXPECT_EQ(PrvTaskSetFlag(&task_, &word, 0x1), 0x3u);
  EXPECT_EQ(PrvTaskCheckFlag(&task_, &word, 0x4), 0u);
  EXPECT_EQ(PrvTaskCheckFlag(&task_, &word, 0x2), 0x2u);
  EXPECT_EQ(word, 0x3u);
  EXPECT_EQ(task_.lockDepth, 0u);
}

}  // namespace
