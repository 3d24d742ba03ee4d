// Tests of the queue manager on a test clock, with the start of a job recorded (and refused
// where a case needs it) in place of the engine's run control: the hold-off after start, one
// run at a time, the back-off after a locked job, the write-back of a finished run, the
// templates container, a restored catalog, a completion that fails, immediate runs and the scan
// period.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datetime_fixture.h"
#include "dbsxjlog_int.h"
#include "dbsxoid_int.h"
#include "dbsxque_int.h"
#include "dbsxtsk_int.h"
#include "dtb/schedule.h"
#include "store_fixture.h"
#include "sup/handle.h"
#include "sup/timer.h"
#include "task_standin.h"
#include "thread_int.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kBackup = 0x340;
constexpr uint32_t kDay = 86400;

// The arguments of one start, copied by value, because the queue passes the ids as pointers that
// need not outlive the call.
struct StartCall {
  SVC_GUID jobId;
  SVC_GUID ownerId;
  uint32_t scheduledTime;
};

// What the queue asked to start, and what it is answered.
struct Starts {
  // Guards the lists below: with the scan timer running, starts are recorded on another thread
  // than the one on which the case reads them.
  std::mutex mutex;
  std::vector<StartCall> starts;
  // The last answer stays and is given again: with {A, B} the first start gets A and each later
  // one B, and a single entry answers all retries alike.
  std::deque<uint32_t> answers;  // empty: 0
  std::vector<uint32_t> delays;
  bool startTask = true;  // a started job's task reports its start, as the task runner does
  uint32_t now = 0;
};
// The starter is a plain function without a context argument, so it reaches the running case's
// record through this pointer, which is set only between SetUp and TearDown.
Starts* g_starts = nullptr;

uint32_t RecordStart(const _tagDTBRQU*, const SVC_GUID* jobId, const SVC_GUID* ownerId,
                     uint32_t scheduledTime) {
  uint32_t answer = 0;
  bool startTask = false;
  {
    std::lock_guard<std::mutex> hold(g_starts->mutex);
    g_starts->starts.push_back(StartCall{*jobId, *ownerId, scheduledTime});
    if (!g_starts->answers.empty()) {
      answer = g_starts->answers.front();
      if (g_starts->answers.size() > 1) g_starts->answers.pop_front();
    }
    // Only an accepted start leads to a running task. Both values are taken under the lock, and
    // the task is then reported without it, so the queue is never called with the mutex held.
    startTask = answer == 0 && g_starts->startTask;
  }
  if (startTask) {
    DTB_QUEUE_TASK task{};
    task.jobId = *jobId;
    task.classId = kBackup;
    task.startTime = g_starts->now;
    // A start without a scheduled time counts as scheduled for the present moment.
    task.scheduledTime = scheduledTime != 0 ? scheduledTime : g_starts->now;
    EXPECT_EQ(PrvStartQueueTask(&task), SVC_OK);
  }
  return answer;
}
// Notes the wait asked for without sleeping: the fourteen waits of 500 ms of a locked job would
// otherwise take seven real seconds.
void RecordDelay(uint32_t milliseconds) {
  std::lock_guard<std::mutex> hold(g_starts->mutex);
  g_starts->delays.push_back(milliseconds);
}

using Record = std::vector<uint8_t>;
_tagDTBPRP_QUEUE* Q(Record& record) {
  return reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
}

// Runs the queue manager on a clock that the cases move by hand. They call the scans directly, so
// a case can count exactly which scan started what.
class QueueTest : public StoreTest {
 protected:
  void SetUp() override {
    datetime_test::TestClock::local = kNow;
    datetime_test::TestClock::localStatus = 0;
    // The kernel clock stands still unless a test moves it, so the real scan period never
    // fires in the middle of a case.
    datetime_test::TestClock::milliseconds = PrvGetKernelMilliseconds();
    datetime_test::TestClock::Install();
    starts_.now = kNow;
    // Set before the starter is installed, since RecordStart and RecordDelay use the pointer
    // without checking it.
    g_starts = &starts_;
    PrvSetQueueStarter(RecordStart, RecordDelay);
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    tasks_.emplace();
    // A due job wakes the scan timer: the cases run their scans themselves, so it is paused
    // unless a case times the scans.
    ASSERT_NE(QueueTimer(), 0u);
    // A frequency of 0 pauses the timer. Without it a scan of the timer's own could start a job
    // between two steps of a case and upset the counts.
    ASSERT_EQ(SvcSetTimerFrequency(QueueTimer(), 0), SVC_OK);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The ids of both containers are written straight into the process-wide table, which is where
    // the queue manager looks for them; TearDown clears them again.
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, 0x210, 0, "Tasks",
                                    &DtbWellKnownIds().tasks),
              SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, 0x300, 0, "Templates",
                                    &DtbWellKnownIds().templates),
              SVC_OK);
  }
  void TearDown() override {
    tasks_.reset();
    StoreTest::TearDown();
    DtbWellKnownIds().tasks = SVC_GUID{};
    DtbWellKnownIds().templates = SVC_GUID{};
    // The starter goes before the pointer it uses; in the other order a late start would go
    // through a null pointer.
    PrvSetQueueStarter(nullptr, nullptr);
    g_starts = nullptr;
    datetime_test::TestClock::Remove();
  }

  // Finds the timer by its description, beginning the walk at handle 0, and returns 0 when there
  // is none, which SetUp treats as fatal.
  static SVC_HANDLE QueueTimer() {
    SVC_HANDLE handle = 0;
    while (SvcGetNextHandle(HANDLE_TYPE_TIMER, &handle) == SVC_OK) {
      SVC_HANDLE_INFO info{};
      if (SvcGetHandleInfo(HANDLE_TYPE_TIMER, handle, &info) == SVC_OK &&
          std::string(info.description) == "Sup: Queue Timer")
        return handle;
    }
    return 0;
  }
  SVC_GUID AddJob(const char* given, const SVC_GUID* parent = nullptr) {
    // The running number keeps names apart when a case adds the same job in a loop: "Locked 1",
    // then "Locked 2".
    const std::string name = given + std::string(" ") + std::to_string(++jobs_);
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, parent != nullptr ? parent : &home_,
                                      DTB_OPTION_UNCHECKED, kBackup, 0, name.c_str(), &id),
                SVC_OK);
    }
    return id;
  }
  // A record of the type, on behalf of the owner.
  Record Schedule(uint32_t type) {
    Record record(DTB_QUEUE_BYTES, 0);
    EXPECT_EQ(EntQueueSetQueueType(Q(record), type), SVC_OK);
    if (type == DTB_QUEUE_REPEATEDLY) {
      // Only the repeating type gets a day set here. A case that wants its sets from a rotation
      // starts from another type and changes it afterwards.
      _tagDTBQUEUE_SET_INFO day{1, DTB_QUEUE_SET_FULL, 1, 0, 1, 0, 0, 0};
      EXPECT_EQ(EntQueueSetMediaSetInfo(Q(record), DTB_QUEUE_KIND_DAY, &day), SVC_OK);
    }
    Q(record)->ownerId = owner_;
    return record;
  }
  // "Selected" days: daily slots from `first`, the listed ones marked.
  Record Selected(uint32_t first, std::initializer_list<uint32_t> slots) {
    // Slot n lies n days after `first`. With `first` two days before kNow, slot 0 is 10 June, slot
    // 2 tonight and slot 3 tomorrow, all at 23:30. A marked slot has kind 3, a finished one kind
    // 0.
    Record record = Schedule(DTB_QUEUE_SELECTED);
    EXPECT_EQ(EntQueueSetStartTime(Q(record), first), SVC_OK);
    for (uint32_t slot : slots) EXPECT_EQ(EntQueueSetEvent(Q(record), slot, 3), SVC_OK);
    return record;
  }
  // Storing the record is what queues the job; with type "none" it is stored but gets no queued
  // object.
  SVC_GUID Scheduled(const char* name, Record record) {
    const SVC_GUID job = AddJob(name);
    EXPECT_EQ(Put(engine_, job, DTB_PRP_QUEUE, record), SVC_OK);
    return job;
  }
  // Empty when the job has no queued object, so a case has to check for a value before it reads a
  // field.
  std::optional<DTB_QUEUE_INFO> Info(const SVC_GUID& job) { return task_standin::QueueInfo(job); }
  void Scan(uint32_t times = 1) {
    for (uint32_t i = 0; i < times; ++i) EXPECT_EQ(PrvRunQueueScan(), SVC_OK);
  }
  // Returns a copy, so the case can go through it while further starts are being recorded.
  std::vector<StartCall> Started() {
    std::lock_guard<std::mutex> hold(starts_.mutex);
    return starts_.starts;
  }
  void ForgetStarts() {
    std::lock_guard<std::mutex> hold(starts_.mutex);
    starts_.starts.clear();
  }
  // Reports the end of a run under the database lock and hands back the status, because one case
  // expects the completion to fail.
  uint32_t Complete(const SVC_GUID& job, uint32_t scheduledTime, uint32_t startTime) {
    DTB_QUEUE_TASK task{};
    task.jobId = job;
    task.classId = kBackup;
    task.scheduledTime = scheduledTime;
    task.startTime = startTime;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = PrvCompleteQueueTask(&task);
    }
    return status;
  }
  void SetNow(uint32_t now) {
    // Moves the local time and the starter's copy of it together, so a task started next reports
    // the same time as the queue sees. The kernel clock is left alone, and so no timer comes due.
    datetime_test::TestClock::local = now;
    starts_.now = now;
  }
  static bool Has(const std::vector<StartCall>& starts, const SVC_GUID& job) {
    for (const StartCall& start : starts)
      if (Same(start.jobId, job)) return true;
    return false;
  }

  // Wednesday 12 June 2024, 23:30 local.
  const uint32_t kNow = datetime_test::TimeOf(2024, 6, 12, 23, 30);
  const SVC_GUID owner_{{0x1002, 7, 7, 7}};
  Starts starts_;
  uint32_t jobs_ = 0;
  std::optional<task_standin::TaskClassStandIn> tasks_;
};

TEST_F(QueueTest, DuringTheHoldOffOnlyNowJobsStart) {
  const SVC_GUID now = Scheduled("Now", Schedule(DTB_QUEUE_NOW));
  // Two days overdue, so the hold-off is the only thing that can keep it from starting.
  const SVC_GUID selected = Scheduled("Selected", Selected(kNow - 2 * kDay, {0}));
  const SVC_GUID repeatedly = Scheduled("Repeatedly", Schedule(DTB_QUEUE_REPEATEDLY));
  ASSERT_TRUE(Info(selected).has_value());
  ASSERT_TRUE(Info(repeatedly).has_value());
  ASSERT_LE(Info(repeatedly)->nextRunTime, kNow) << "tonight's 23:00 run is due";

  Scan();
  std::vector<StartCall> first = Started();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(Same(first[0].jobId, now));
  EXPECT_TRUE(Same(first[0].ownerId, owner_)) << "the job starts on behalf of its owner";
  // With the scan above this makes twenty; the twenty-first, below, is the first to start the
  // other types.
  Scan(19);
  EXPECT_EQ(Started().size(), 1u) << "20 scans hold the other types back";
  Scan();
  const std::vector<StartCall> after = Started();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(Has(after, selected));
  EXPECT_TRUE(Has(after, repeatedly));
}

TEST_F(QueueTest, AJobWhoseTaskRunsIsNotStartedAgainUntilItCompletes) {
  // Uses up the hold-off of twenty scans; otherwise the job would stay idle for that reason and
  // the case would prove nothing.
  Scan(20);
  const SVC_GUID job = Scheduled("Daily", Selected(kNow - 2 * kDay, {0, 1, 2, 3}));
  DTB_QUEUE_TASK byHand{};
  // A run by hand carries the job's id and no scheduled time, and reaches the queue without
  // passing through the starter, so no start is recorded.
  byHand.jobId = job;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvStartQueueTask(&byHand), SVC_OK);
  }
  ASSERT_EQ(Info(job)->state, uint32_t{DTB_QUEUE_STATE_WAITING}) << "a run by hand keeps it";
  Scan(3);
  EXPECT_TRUE(Started().empty()) << "its task still runs";

  // The run by hand started now: it serves every slot up to tonight's, which collapse into it.
  ASSERT_EQ(Complete(job, kNow, kNow), SVC_OK);
  const std::vector<uint8_t> stored = tasks_->Stored(job);
  ASSERT_FALSE(stored.empty());
  Record copy = stored;
  for (uint32_t slot = 0; slot <= 2; ++slot) {
    // Begins at a value that is neither done nor marked, so a call that left it untouched could
    // not pass for a finished slot.
    uint32_t kind = 9;
    EXPECT_EQ(EntQueueGetEvent(Q(copy), slot, &kind), SVC_OK);
    EXPECT_EQ(kind, 0u) << "slot " << slot << " is done";
  }
  uint32_t kind = 0;
  EXPECT_EQ(EntQueueGetEvent(Q(copy), 3, &kind), SVC_OK);
  EXPECT_EQ(kind, 3u);
  EXPECT_EQ(Q(copy)->lastRunTime, kNow);
  ASSERT_TRUE(Info(job).has_value());
  // Slot 3 counted from two days ago: kNow - 2 days + 3 days.
  EXPECT_EQ(Info(job)->nextRunTime, kNow + kDay);
  EXPECT_EQ(Info(job)->running, 0u);
  Scan();
  EXPECT_TRUE(Started().empty()) << "tomorrow's slot is not due";
}

// A run lost with the catalog's process is closed as failed at the next start without the
// queue hearing of its end: the slot it served is still due and starts again, while a job
// run by hand, whose next slot lies ahead, is not started.
TEST_F(QueueTest, ARunLostWithTheProcessLeavesItsSlotDueAndARunByHandIsNotRerun) {
  Scan(20);
  // Slot 1 was yesterday and is still due, while slot 3 is tomorrow. The other job has only slot
  // 3, so its next run lies ahead.
  const SVC_GUID scheduled = Scheduled("Nightly", Selected(kNow - 2 * kDay, {1, 3}));
  const SVC_GUID byHand = Scheduled("Weekly", Selected(kNow - 2 * kDay, {3}));
  ASSERT_LE(Info(scheduled)->nextRunTime, kNow) << "yesterday's slot is due";
  ASSERT_GT(Info(byHand)->nextRunTime, kNow);
  // Taken before the lost runs are closed and compared whole afterwards, so that a change anywhere
  // in the record shows, not just in the slots.
  const Record schedules[] = {tasks_->Stored(scheduled), tasks_->Stored(byHand)};
  // Each had a run whose log the process left open.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (const SVC_GUID& job : {scheduled, byHand}) {
      SVC_HANDLE log = 0;
      ASSERT_EQ(DtbClsAllocateLogEx(&engine_, &job, kNow - kDay, nullptr, &log), SVC_OK);
      // Gives back the handle without completing the run, which leaves the log open as a process
      // that died would.
      ASSERT_EQ(DtbClsReleaseLog(&engine_, log), SVC_OK);
    }
  }

  ASSERT_EQ(PrvCloseLostRuns(), SVC_OK);
  for (const SVC_GUID& job : {scheduled, byHand})
    EXPECT_EQ(Read(job).otherInfo[DTB_JOB_INFO_COMPLETION], 66u) << "the lost run is recorded";
  EXPECT_EQ(tasks_->Stored(scheduled), schedules[0]) << "no slot is marked done";
  EXPECT_EQ(tasks_->Stored(byHand), schedules[1]);
  Scan();
  const std::vector<StartCall> started = Started();
  // One start is the whole point: the overdue slot is served again and the job with the future
  // slot is left alone.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(Same(started[0].jobId, scheduled));
}

TEST_F(QueueTest, ALockedJobIsTriedFifteenTimesThenWaitsFiveMinutes) {
  struct Case {
    uint32_t answer;
    size_t attempts;
  };
  // A locked object is worth another try, so it gets fifteen attempts; the other error gets a
  // single one. Both end in the same five-minute wait.
  for (const Case& c : {Case{DTB_STATUS_OBJECT_LOCKED, 15}, Case{1001, 1}}) {
    {
      std::lock_guard<std::mutex> hold(starts_.mutex);
      starts_.answers = {c.answer};
      starts_.delays.clear();
    }
    ForgetStarts();
    const SVC_GUID job = Scheduled("Locked", Schedule(DTB_QUEUE_NOW));
    Scan();
    EXPECT_EQ(Started().size(), c.attempts) << c.answer;
    {
      std::lock_guard<std::mutex> hold(starts_.mutex);
      // The waits lie between attempts: fourteen for fifteen attempts, and none when there is just
      // one.
      EXPECT_EQ(starts_.delays, std::vector<uint32_t>(c.attempts - 1, 500u));
    }
    ASSERT_TRUE(Info(job).has_value());
    EXPECT_EQ(Info(job)->nextRunTime, kNow + 300);
    EXPECT_EQ(Info(job)->state, uint32_t{DTB_QUEUE_STATE_WAITING});
    ForgetStarts();
    Scan();
    EXPECT_TRUE(Started().empty()) << "not before the five minutes are up";
    // Five minutes on, the job is due to the second; together with the scan before it this pins
    // down both sides of the limit.
    SetNow(kNow + 300);
    {
      std::lock_guard<std::mutex> hold(starts_.mutex);
      starts_.answers = {0};
    }
    Scan();
    EXPECT_TRUE(Has(Started(), job));
    // Back to the start, as the second case expects its next run at kNow + 300 too.
    SetNow(kNow);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Removes this case's job, which could otherwise add starts to the next one's count.
    EXPECT_EQ(PrvReleaseQueueObject(&job), SVC_OK);
  }
}

TEST_F(QueueTest, AOneTimeRunEndsItsScheduleAndReleasesTheQueuedObject) {
  // An "on" job is held back during the first twenty scans, unlike a "now" job, so the hold-off
  // has to be over before the loop.
  Scan(20);
  for (uint32_t type : {uint32_t{DTB_QUEUE_NOW}, uint32_t{DTB_QUEUE_ON}}) {
    Record record = Schedule(type);
    if (type == DTB_QUEUE_ON) {
      EXPECT_EQ(EntQueueSetStartTime(Q(record), kNow - 60), SVC_OK);
    }
    const SVC_GUID job = Scheduled("Once", record);
    ForgetStarts();
    Scan();
    ASSERT_EQ(Started().size(), 1u) << type;
    EXPECT_EQ(Info(job)->state, uint32_t{DTB_QUEUE_STATE_STARTED});
    ASSERT_EQ(Complete(job, kNow, kNow), SVC_OK);
    // Completion writes the end of the schedule back into the job's own record, whose type turns
    // to "none", and does not merely drop the queue entry.
    Record stored = tasks_->Stored(job);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(Q(stored)->queueType, uint32_t{DTB_QUEUE_NONE});
    EXPECT_FALSE(Info(job).has_value()) << "no next run: the queued object is gone";
  }
}

TEST_F(QueueTest, TheTemplatesContainerIsNeverQueued) {
  const SVC_GUID templated = AddJob("Template", &DtbWellKnownIds().templates);
  // The property itself is accepted; only the queue entry is left out. A "now" job is used because
  // the first scan would start it if it were queued.
  ASSERT_EQ(Put(engine_, templated, DTB_PRP_QUEUE, Schedule(DTB_QUEUE_NOW)), SVC_OK);
  EXPECT_FALSE(Info(templated).has_value());
  Scan();
  EXPECT_TRUE(Started().empty());
}

TEST_F(QueueTest, AfterARestoredCatalogEveryScheduledJobComesUpHeld) {
  const SVC_GUID now = Scheduled("Now", Schedule(DTB_QUEUE_NOW));
  const SVC_GUID days = Scheduled("Days", Selected(kNow + kDay, {0, 1}));
  const SVC_GUID none = Scheduled("None", Schedule(DTB_QUEUE_NONE));
  // Whether the catalog was restored is read when the queue manager starts, so it is stopped and
  // started again with the jobs already stored.
  ASSERT_EQ(PrvDeinitQueueManager(), SVC_OK);
  DtbGlobals().databaseRestored = 1;
  const uint32_t status = PrvInitQueueManager(0);
  // Cleared before the status is checked, so a failed start cannot leave the flag set for later
  // cases.
  DtbGlobals().databaseRestored = 0;
  ASSERT_EQ(status, SVC_OK);
  for (const SVC_GUID& job : {now, days}) {
    ASSERT_TRUE(Info(job).has_value());
    EXPECT_EQ(Info(job)->flags, 1u);
    EXPECT_EQ(Info(job)->state, uint32_t{DTB_QUEUE_STATE_HELD});
    Record stored = tasks_->Stored(job);
    EXPECT_EQ(Q(stored)->flags & DTB_QUEUE_HELD, uint32_t{DTB_QUEUE_HELD}) << "held as stored";
  }
  EXPECT_FALSE(Info(none).has_value());
  // Five scans more than the hold-off, so it is the held state that keeps the jobs from starting.
  Scan(25);
  EXPECT_TRUE(Started().empty());

  const uint32_t next = Info(days)->nextRunTime;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvContinueQueue(&now), SVC_OK);
    EXPECT_EQ(PrvContinueQueue(&days), SVC_OK);
    // The job of type "none" has no queue entry, and pausing it reports that instead of creating
    // one.
    EXPECT_EQ(PrvPauseQueue(&none), SVC_NOT_FOUND);
  }
  EXPECT_EQ(Info(days)->nextRunTime, next) << "hold and release keep the next run";
  EXPECT_EQ(Info(days)->state, uint32_t{DTB_QUEUE_STATE_WAITING});
  Scan();
  // Both jobs are released, but the first slot of the other one is tomorrow.
  EXPECT_EQ(Started().size(), 1u);
  EXPECT_TRUE(Has(Started(), now));
}

TEST_F(QueueTest, ACompletionThatFailsMidwayLeavesTheJobWaiting) {
  Scan(20);
  // Slots 0 and 1 are yesterday and tonight, both due; slot 3 is two days ahead.
  const SVC_GUID job = Scheduled("Fragile", Selected(kNow - kDay, {0, 1, 3}));
  Scan();
  ASSERT_EQ(Started().size(), 1u);
  ASSERT_EQ(Info(job)->state, uint32_t{DTB_QUEUE_STATE_STARTED});
  // Makes access to one property fail with 1001, so the completion breaks off partway; the call
  // with 0 below lifts this again.
  tasks_->Fail(DTB_PROPERTY_COPY_POLICY_WORDS, 1001);
  EXPECT_EQ(Complete(job, kNow, kNow), 1001u);
  tasks_->Fail(DTB_PROPERTY_COPY_POLICY_WORDS, 0);
  ASSERT_TRUE(Info(job).has_value());
  EXPECT_EQ(Info(job)->state, uint32_t{DTB_QUEUE_STATE_WAITING});
  EXPECT_EQ(Info(job)->running, 0u);
  ForgetStarts();
  // No time has passed, so the job can start only if the failed completion cleared its running
  // mark and kept a run due.
  Scan();
  EXPECT_EQ(Started().size(), 1u) << "the job can start again";
}

TEST_F(QueueTest, AnImmediateRunServesEachPendingSlotOnceThenStops) {
  struct Case {
    uint32_t rotationType;
    size_t runs;
  };
  // With the custom rotation each pending slot gets a run of its own. Without rotation a single
  // run is enough, although the same two slots are marked.
  for (const Case& c : {Case{DTB_ROTATION_CUSTOM, 2}, Case{0, 1}}) {
    // Both slots lie ahead, on the next day and two days after it, so a start can come only from
    // the immediate run.
    Record record = Selected(kNow + kDay, {0, 2});
    Q(record)->rotationType = c.rotationType;
    Q(record)->immediateRun = 1;
    const SVC_GUID job = Scheduled("Immediate", record);
    // The header is the leading part of the same record, stored as a property of its own with the
    // same rotation type and immediate mark.
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_SCHEDULE_HEADER,
                  Record(record.begin(), record.begin() + DTB_QUEUE_HEADER_BYTES)),
              SVC_OK);
    ForgetStarts();
    std::vector<uint32_t> served;
    // Four rounds for at most two expected runs, so that one run too many would show. Both cases
    // together make eight scans, still within the hold-off, which does not keep immediate runs
    // back.
    for (int round = 0; round < 4; ++round) {
      const size_t before = Started().size();
      Scan();
      if (Started().size() == before) continue;
      const uint32_t time = Started().back().scheduledTime;
      served.push_back(time);
      // A run without a scheduled time is completed as one scheduled for now.
      ASSERT_EQ(Complete(job, time != 0 ? time : kNow, kNow), SVC_OK);
    }
    ASSERT_EQ(served.size(), c.runs) << "rotation " << c.rotationType;
    if (c.rotationType != 0) {
      // Served under the slots' own dates, kNow plus one and plus three days, although the clock
      // has not moved.
      EXPECT_EQ(served[0], kNow + kDay);
      EXPECT_EQ(served[1], kNow + 3 * kDay);
    }
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvReleaseQueueObject(&job), SVC_OK);
  }
}

TEST_F(QueueTest, AQueuedRunOfARotatingJobMovesItsSetGroupOn) {
  Scan(20);
  Record record = Schedule(DTB_QUEUE_NONE);
  Q(record)->rotationAllowed = 1;
  // The record began as type "none" so that rotation is already allowed when the type changes to
  // repeating.
  ASSERT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(EntQueueSetRotationType(Q(record), DTB_ROTATION_SIMPLE4), SVC_OK);
  // Every used group gets three sets, so a move shows.
  for (_tagDTBQUEUE_SET_INFO& set : Q(record)->mediaSetInfo)
    if (set.enabled != 0) set.setCount = 3;
  const SVC_GUID job = Scheduled("Rotating", record);
  Scan();
  ASSERT_EQ(Started().size(), 1u);
  std::vector<uint8_t> state(1568);
  ASSERT_EQ(Get(engine_, job, 0x20010880, &state), SVC_OK);
  EXPECT_EQ(Get32(state.data()), kNow) << "the rotation is set up for the run";
  // The stored state names the group the run takes its media from. It is checked against the
  // number of groups because it is compared with an index below.
  const uint32_t group = Get32(state.data() + 4);
  ASSERT_LT(group, uint32_t{DTB_QUEUE_SET_KINDS});
  // Read after the start and before the completion, so the difference is the completion's work
  // alone.
  Record before = tasks_->Stored(job);
  ASSERT_EQ(Complete(job, kNow, kNow), SVC_OK);
  Record after = tasks_->Stored(job);
  for (uint32_t g = 0; g < DTB_QUEUE_SET_KINDS; ++g) {
    const uint32_t was = Q(before)->mediaSetInfo[g].currentSet;
    // Just the group that was used moves on by one set; a change in any other group fails the
    // case.
    EXPECT_EQ(Q(after)->mediaSetInfo[g].currentSet, g == group ? was + 1 : was) << "group " << g;
  }
}

// The scan period on the kernel clock, with a probe timer that shows the timer service has
// looked at its timers after each step of the clock.
struct Probe {
  std::mutex mutex;
  std::condition_variable fired;
  uint64_t count = 0;
  // The timer hands back the user argument it was allocated with, here the address of the probe.
  // The count changes under the mutex, so the waiting thread cannot miss it.
  static uint32_t Routine(uint32_t, SVC_VARIANT* arguments) {
    auto* self = static_cast<Probe*>(arguments[0].value.pointer);
    std::lock_guard<std::mutex> hold(self->mutex);
    ++self->count;
    self->fired.notify_all();
    return SVC_OK;
  }
  bool Passes(uint64_t passes) {
    std::unique_lock<std::mutex> hold(mutex);
    const uint64_t target = count + passes;
    // The limit is twenty seconds of real time, so a timer service that stands still fails the
    // case instead of hanging it.
    return fired.wait_for(hold, std::chrono::seconds(20), [&] { return count >= target; });
  }
};

TEST_F(QueueTest, FutureJobsCostFourScansAMinuteAndOnlyADueJobWakesTheScan) {
  std::vector<SVC_GUID> future;
  {
    // One lock for all thousand jobs, which is why they are added directly and not through AddJob,
    // which takes the lock itself for each.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (uint32_t i = 0; i < 1000; ++i) {
      SVC_GUID job{};
      const std::string name = "Future " + std::to_string(i);
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, kBackup, 0,
                                      name.c_str(), &job),
                SVC_OK);
      Record record = Schedule(DTB_QUEUE_ON);
      // A day ahead and one second apart, so none comes due while the case runs.
      ASSERT_EQ(EntQueueSetStartTime(Q(record), kNow + kDay + i), SVC_OK);
      // Queues the job from the record in memory, without storing it as a property first.
      ASSERT_EQ(PrvUpdateQueue(&job, 1, record.data()), SVC_OK);
      future.push_back(job);
    }
  }
  // SetUp paused this timer; here its own period is what is being measured.
  ASSERT_EQ(SvcSetTimerFrequency(QueueTimer(), DTB_QUEUE_SCAN_MS), SVC_OK);
  Probe probe;
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &probe;
  SVC_HANDLE timer = 0;
  // Due with every second of the clock: once it fired, the scans due by then were handed out.
  ASSERT_EQ(SvcAllocateTimerEx(Probe::Routine, "Test: Probe", 1000, 1, 0, &user, &timer), SVC_OK);
  // The count is not reset for a case, so the checks below work with the difference.
  const uint32_t before = PrvGetQueueScanCount();
  // Scans come at 15, 30, 45 and 60 seconds. The loop stops at 74, one second short of a fifth.
  for (int second = 1; second <= 74; ++second) {
    if (second == 30) {
      // Reading a job with a future run, as a client's refresh does, wakes nothing.
      ASSERT_TRUE(Info(future.front()).has_value());
    }
    datetime_test::TestClock::milliseconds += 1000;
    ASSERT_TRUE(probe.Passes(1)) << second;
    if (second == 60) {
      // The minute's last scan may still be running on the work pool.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Waits in real time, which the test clock does not affect, and gives up at the deadline so
      // that a missing scan fails the check below.
      while (PrvGetQueueScanCount() - before < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      EXPECT_EQ(PrvGetQueueScanCount() - before, 4u) << "a scan every 15 seconds";
    }
  }
  EXPECT_EQ(PrvGetQueueScanCount() - before, 4u) << "and no scan in between";

  // A due job wakes the scan at once, without the clock moving on.
  ASSERT_EQ(Put(engine_, future.back(), DTB_PRP_QUEUE, Schedule(DTB_QUEUE_NOW)), SVC_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The kernel clock stays at 74 seconds, so a fifth scan can come only from the wake-up.
  while (PrvGetQueueScanCount() - before < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Its start pins it again while it is due, which may wake one more scan.
  EXPECT_GE(PrvGetQueueScanCount() - before, 5u) << "the due job's scan came early";
  EXPECT_TRUE(Has(Started(), future.back()));
  // The routine writes into the probe through a bare pointer, so the timer is released while the
  // probe still exists.
  EXPECT_EQ(SvcReleaseTimer(timer), SVC_OK);
  // However many scans the wake-up brought, the due job started once and the 999 future ones not
  // at all.
  EXPECT_EQ(Started().size(), 1u);
}

}  // namespace
