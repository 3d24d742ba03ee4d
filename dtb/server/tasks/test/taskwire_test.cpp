// The task class joined to the queue: a task's start and end reach the job's queued object,
// the schedule controls hold, release and start it, a continue on a job that no task runs
// releases its schedule, and a deleted job leaves the queue.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxque_int.h"
#include "dtb/schedule.h"
#include "sup/datetime.h"
#include "task_fixture.h"
#include "task_standin.h"

namespace {

using store_fixture::Same;
using task_fixture::TaskTest;

using Record = std::vector<uint8_t>;
// Follows a job's queued object through the real task and queue code, comparing the live entry
// that Info reads with the stored record that Q views as a queue header. Tests first store a
// schedule with ScheduleAhead, which also puts the job in the queue, then send controls, run or
// delete the job. For a run, WaitForStart must come before the running count is read, and Release
// before WaitForEnd. Q's pointer lasts as long as the vector's buffer, so an empty record must be
// ruled out before it is used.
_tagDTBPRP_QUEUE* Q(Record& record) {
  return reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
}

constexpr uint32_t kDay = 86400;

class TaskQueueTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    if (HasFatalFailure()) return;
    schedules_.emplace();
    DTB_LOGIN login{};
    ASSERT_EQ(PrvGetConnectionLogin(client_, &login), SVC_OK);
    owner_ = login.user;
  }
  void TearDown() override {
    schedules_.reset();
    TaskTest::TearDown();
  }

  // A schedule whose one run is a day ahead, so no scan starts it meanwhile.
  void ScheduleAhead(const SVC_GUID& job) {
    Record record(DTB_QUEUE_BYTES, 0);
    uint32_t now = 0;
    ASSERT_EQ(SvcGetTime(&now), SVC_OK);
    ASSERT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_SELECTED), SVC_OK);
    ASSERT_EQ(EntQueueSetStartTime(Q(record), now + kDay), SVC_OK);
    ASSERT_EQ(EntQueueSetEvent(Q(record), 0, 3), SVC_OK);
    // The owner is the client's own user, and it is the user a run started from the schedule is
    // expected to have.
    Q(record)->ownerId = owner_;
    ASSERT_EQ(Put(engine_, job, DTB_PRP_QUEUE, record), SVC_OK);
    // Storing the property is enough to queue the job; no separate call adds it.
    ASSERT_TRUE(Info(job).has_value());
  }
  std::optional<DTB_QUEUE_INFO> Info(const SVC_GUID& job) { return task_standin::QueueInfo(job); }
  uint32_t StoredFlags(const SVC_GUID& job) {
    Record stored = schedules_->Stored(job);
    // All bits set marks a job with no stored record, which keeps it apart from a record whose
    // flags are 0.
    return stored.empty() ? 0xFFFFFFFF : Q(stored)->flags;
  }

  std::optional<task_standin::TaskClassStandIn> schedules_;
  SVC_GUID owner_{};
};

TEST_F(TaskQueueTest, ScheduleControlsHoldAndReleaseAndAContinueWithoutATaskReleases) {
  ScheduleAhead(job_);
  struct Step {
    uint32_t code;
    uint32_t state;
  };
  // The second pause holds the schedule again, so that the plain continue has something to
  // release.
  const Step steps[] = {
      {DTB_CONTROL_PAUSE_SCHEDULE, DTB_QUEUE_STATE_HELD},
      {DTB_CONTROL_CONTINUE_SCHEDULE, DTB_QUEUE_STATE_WAITING},
      {DTB_CONTROL_PAUSE_SCHEDULE, DTB_QUEUE_STATE_HELD},
      {DTB_CONTROL_CONTINUE, DTB_QUEUE_STATE_WAITING},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    EXPECT_EQ(Control(ClientRequest(client_), job_, step.code), SVC_OK);
    ASSERT_TRUE(Info(job_).has_value());
    EXPECT_EQ(Info(job_)->state, step.state);
    const uint32_t held = step.state == DTB_QUEUE_STATE_HELD ? uint32_t{DTB_QUEUE_HELD} : 0u;
    EXPECT_EQ(Info(job_)->flags & DTB_QUEUE_HELD, held);
    EXPECT_EQ(StoredFlags(job_) & DTB_QUEUE_HELD, held) << "the stored header follows";
  }
  EXPECT_EQ(TaskHandles(), 0u) << "a continue without a task starts none";

  // Without a schedule these controls have no queued object to act on, and the plain continue
  // finds no task either, so all four answer SVC_NOT_FOUND.
  const SVC_GUID bare = AddJob("Never scheduled");
  const uint32_t codes[] = {DTB_CONTROL_PAUSE_SCHEDULE, DTB_CONTROL_CONTINUE_SCHEDULE,
                            DTB_CONTROL_RUN_NEXT_EVENT, DTB_CONTROL_CONTINUE};
  for (uint32_t code : codes)
    EXPECT_EQ(Control(ClientRequest(client_), bare, code), SVC_NOT_FOUND) << code;
}

TEST_F(TaskQueueTest, ARunByHandReachesTheQueueAtItsStartAndItsEnd) {
  ScheduleAhead(job_);
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  ASSERT_TRUE(Info(job_).has_value());
  EXPECT_EQ(Info(job_)->running, 1u);
  Release(0);
  WaitForEnd();
  ASSERT_TRUE(Info(job_).has_value()) << "the run a day ahead is still due";
  // Back to 0 shows that the task's end reached the queue, while the entry stays because the
  // manual run did not use up the scheduled one.
  EXPECT_EQ(Info(job_)->running, 0u);
  Record stored = schedules_->Stored(job_);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(Q(stored)->lastRunTime, Read(job_).otherInfo[1]) << "the run's start is the last run";
}

TEST_F(TaskQueueTest, RunningTheNextEventStartsATaskAsTheOwner) {
  ScheduleAhead(job_);
  // Past the start-up hold-off, which keeps scheduled runs back; the run a day ahead is not
  // due at any of these scans.
  for (uint32_t scan = 0; scan < DTB_QUEUE_HOLD_OFF_SCANS; ++scan)
    ASSERT_EQ(PrvRunQueueScan(), SVC_OK);
  // No task may exist yet, so the one awaited below comes from the control and not from a scan.
  ASSERT_EQ(TaskHandles(), 0u);
  ASSERT_EQ(Control(ClientRequest(client_), job_, DTB_CONTROL_RUN_NEXT_EVENT), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  EXPECT_TRUE(Same(script_.startUser, owner_));
  ASSERT_TRUE(Info(job_).has_value());
  EXPECT_EQ(Info(job_)->running, 1u);
  EXPECT_EQ(Info(job_)->state, uint32_t{DTB_QUEUE_STATE_STARTED});
  Release(0);
  WaitForEnd();
  Record stored = schedules_->Stored(job_);
  ASSERT_FALSE(stored.empty());
  // ScheduleAhead stored a zeroed last run time, so any other value was written by this run.
  EXPECT_NE(Q(stored)->lastRunTime, 0u);
  // The schedule's one run has now been started, so the entry may be gone; its running count is
  // checked just when it is still there.
  if (Info(job_).has_value()) {
    EXPECT_EQ(Info(job_)->running, 0u);
  }
}

TEST_F(TaskQueueTest, ADeletedJobLeavesTheQueue) {
  ScheduleAhead(job_);
  {
    // The delete runs under the database lock, and the block releases it before the queue is
    // asked.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &job_, 0), SVC_OK);
  }
  EXPECT_FALSE(Info(job_).has_value());
}

}  // namespace
