// Tests of jobs of jobs: members run one after another or all together as tasks of their own,
// the group's counts and log lines, the members it leaves out, a failed member with and
// without going on, and a stop of the group while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxhive_int.h"
#include "dbsxjoj_int.h"
#include "dbsxtsk_int.h"
#include "joblog_records.h"
#include "store_fixture.h"
#include "sup/osdfile.h"

namespace {

using namespace store_fixture;

// Runs groups through the catalog's control call and judges them by what they leave behind: the
// info words of the job records, the member lines of the group's log, and counts of ended runs.
// The fixture puts a watcher in the group class's ControlObject slot, which notes log numbers and
// ends and hands the call on to the saved handler. Apart from one folder, the members are empty
// groups, so the same watcher sees them end. A test waits for an end first and reads records
// afterwards.
constexpr auto kBound = std::chrono::seconds(60);
constexpr uint32_t kFolder = 0x240;
constexpr uint32_t kInfoSelected = 4;
constexpr uint32_t kInfoCompleted = 5;
constexpr uint32_t kInfoNotAttempted = 6;
constexpr uint32_t kInfoFailed = 7;

// What the runs of the jobs did, as the class saw them start and end.
struct Runs {
  // Guards both maps. The watcher fills them on the thread that makes the control call, and the
  // test reads them from its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint32_t, uint32_t> ends;  // by the job's record number
  std::map<uint32_t, uint32_t> logs;  // the log number of each job's last run
};

// The swapped slot belongs to the class descriptor, not to the fixture, so TearDown must put the
// saved handler back, or later calls on the class would run into a finished test.
class JobOfJobsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Set before the slot is swapped, because the watcher uses this pointer without testing it.
    g_runs = &runs_;
    descriptor_ = EntGetClassEx(OBJ_JOB_OF_JOBS);
    ASSERT_NE(descriptor_, nullptr);
    g_engineControl = descriptor_->ControlObject;
    descriptor_->ControlObject = &JobOfJobsTest::GroupControl;
  }
  void TearDown() override {
    if (descriptor_ != nullptr) {
      // Stopping the catalog waits for every task; only then may the slot change back.
      SUP_IGNORE_STATUS(StopCatalog());
      descriptor_->ControlObject = g_engineControl;
    }
    g_runs = nullptr;
    StoreTest::TearDown();
  }

  // The group class's own handler, watched: the log of each run is noted at its start, and
  // every end is counted.
  static uint32_t GroupControl(void* block) {
    auto* call = static_cast<DTB_CONTROL_CALL*>(block);
    if (call->code == DTB_CONTROL_TASK_START) {
      auto* task = static_cast<DTBTASK*>(call->variants[0].value.pointer);
      {
        // The log number is noted before the engine's handler runs, and the lock is dropped first
        // so that other jobs' calls can record themselves while the handler works.
        std::lock_guard<std::mutex> hold(g_runs->mutex);
        g_runs->logs[task->jobId.data[3]] = task->logNumber;
      }
      return g_engineControl(block);
    }
    if (call->code == DTB_CONTROL_TASK_END) {
      // The engine finishes its part of the end before the count goes up, so a test woken by the
      // count finds that work done.
      const uint32_t status = g_engineControl(block);
      std::lock_guard<std::mutex> hold(g_runs->mutex);
      ++g_runs->ends[call->objectId->data[3]];
      g_runs->changed.notify_all();
      return status;
    }
    return g_engineControl(block);
  }

  // Slot i starts at byte 16 * i, so a second member lies at bytes 16 to 31; slots left over stay
  // zero. The members given must fit the record.
  SVC_GUID Group(const char* name, uint32_t options, const std::vector<SVC_GUID>& members) {
    const SVC_GUID id = Add(home_, OBJ_JOB_OF_JOBS, name);
    std::vector<uint8_t> word(4);
    Put32(word.data(), options);
    EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_JOJ_OPTIONS, word), SVC_OK);
    std::vector<uint8_t> slots(DTB_JOJ_MEMBER_BYTES);
    for (size_t i = 0; i < members.size(); ++i) PutId(slots, 16 * i, members[i]);
    EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_JOJ_MEMBERS, slots, DTB_PUT_AS_RECORD), SVC_OK);
    return id;
  }

  uint32_t Control(const SVC_GUID& id, uint32_t code) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    const _tagDTBRQU request = ClientRequest(client_);
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &id, code, variants);
    }
    return status;
  }
  // The predicate is tested before sleeping, so an end that came earlier is seen too. Counts are
  // not reset: a job run twice would satisfy a second wait at once, so a test needs a new group
  // for each run.
  bool WaitForEnd(const SVC_GUID& id) {
    std::unique_lock<std::mutex> hold(runs_.mutex);
    return runs_.changed.wait_for(hold, kBound, [&] { return runs_.ends[id.data[3]] >= 1; });
  }
  // Runs the group as the client and waits for its end.
  void RunToEnd(const SVC_GUID& group) {
    ASSERT_EQ(Control(group, DTB_CONTROL_RUN), SVC_OK);
    ASSERT_TRUE(WaitForEnd(group));
  }

  uint32_t Info(const SVC_GUID& id, uint32_t word) { return Read(id).otherInfo[word]; }
  uint32_t Ends(const SVC_GUID& id) {
    std::lock_guard<std::mutex> hold(runs_.mutex);
    return runs_.ends[id.data[3]];
  }

  // Finds the hive by the number the watcher noted for the job's last run, then keeps the lines of
  // the members section, so other lines of the log do not disturb the counts.
  std::vector<joblog_records::Line> LogLines(const SVC_GUID& job) {
    uint32_t number = 0;
    {
      std::lock_guard<std::mutex> hold(runs_.mutex);
      number = runs_.logs[job.data[3]];
    }
    const std::vector<uint8_t> bytes = HiveBytes(job, number);
    std::vector<joblog_records::Line> members;
    for (const auto& line : joblog_records::Lines(bytes)) {
      if ((line.type & DTB_LOG_SECTION_MASK) == DTB_LOG_SECTION_MEMBERS) members.push_back(line);
    }
    return members;
  }

  static inline Runs* g_runs = nullptr;
  static inline DTB_CLASS_OPERATION g_engineControl = nullptr;
  Runs runs_;
  _tagDTBCLS* descriptor_ = nullptr;
  SVC_HANDLE client_ = 0;

  void StartClient() { client_ = Client(kFullRights); }
};

TEST_F(JobOfJobsTest, MembersRunAsTasksAndAreCountedAndLogged) {
  StartClient();
  for (uint32_t options : {0u, uint32_t{DTB_JOJ_PARALLEL}}) {
    SCOPED_TRACE(options);
    // Both passes work in one catalog and folder, so the second uses other names.
    const SVC_GUID first = Group(options == 0 ? "First" : "First in parallel", 0, {});
    const SVC_GUID second = Group(options == 0 ? "Second" : "Second in parallel", 0, {});
    const SVC_GUID group = Group(options == 0 ? "Group" : "Parallel", options, {first, second});
    RunToEnd(group);
    for (const SVC_GUID& member : {first, second}) {
      EXPECT_EQ(Ends(member), 1u);
      EXPECT_EQ(Info(member, DTB_JOB_INFO_TASK_STATE), uint32_t{DTB_TASK_ENDED});
      EXPECT_EQ(Info(member, DTB_JOB_INFO_TASK_RESULT), 0u);
    }
    EXPECT_EQ(Info(group, DTB_JOB_INFO_TASK_RESULT), 0u);
    EXPECT_EQ(Info(group, kInfoSelected), 2u);
    EXPECT_EQ(Info(group, kInfoCompleted), 2u);
    EXPECT_EQ(Info(group, kInfoFailed), 0u);
    const auto lines = LogLines(group);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].type & 0xFFFFFF, uint32_t{DTB_LOG_ERROR_STRING});
    EXPECT_EQ(lines[0].value, 0u);
    EXPECT_EQ(lines[0].first, Read(first).name);
    // The lines stand in slot order in the parallel pass as well, whichever member ends first.
    EXPECT_EQ(lines[1].first, Read(second).name);
  }
}

TEST_F(JobOfJobsTest, LeavesOutItselfRepeatsAndSlotsBeyondTheHundredth) {
  StartClient();
  const SVC_GUID member = Group("Member", 0, {});
  const SVC_GUID late = Group("Late", 0, {});
  // Built by hand because the group must exist before its own id can go into slot 0.
  const SVC_GUID group = Add(home_, OBJ_JOB_OF_JOBS, "Group");
  std::vector<uint8_t> slots(DTB_JOJ_MEMBER_BYTES);
  PutId(slots, 0, group);
  PutId(slots, 16, member);
  PutId(slots, 32, member);
  // The first slot past those that are read. Of the four filled slots the group itself, the repeat
  // and this one drop out, which leaves one selected.
  PutId(slots, 16 * DTB_JOJ_MEMBERS_READ, late);
  ASSERT_EQ(Put(engine_, group, DTB_PROPERTY_JOJ_MEMBERS, slots, DTB_PUT_AS_RECORD), SVC_OK);
  RunToEnd(group);
  EXPECT_EQ(Info(group, kInfoSelected), 1u);
  EXPECT_EQ(Info(group, kInfoCompleted), 1u);
  EXPECT_EQ(Ends(member), 1u);
  EXPECT_EQ(Ends(late), 0u);
  EXPECT_EQ(LogLines(group).size(), 1u);
}

TEST_F(JobOfJobsTest, AFailedMemberStopsTheGroupUnlessItGoesOn) {
  StartClient();
  // A folder is no job: running it fails.
  const SVC_GUID notAJob = Add(home_, kFolder, "Not a job");
  // Without the go-on option the failure ends the run: one failed, none completed, one not
  // attempted, and the group's own result is a stop. With it the second member still runs and the
  // group ends with SVC_OK despite the failure.
  const struct {
    uint32_t options;
    uint32_t result;
    uint32_t completed;
    uint32_t notAttempted;
  } kCases[] = {{0, SVC_STOP_REQUESTED, 0, 1}, {DTB_JOJ_GO_ON, SVC_OK, 1, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    const std::string suffix = std::to_string(c.options);
    const SVC_GUID after = Group(("After " + suffix).c_str(), 0, {});
    const SVC_GUID group = Group(("Group " + suffix).c_str(), c.options, {notAJob, after});
    RunToEnd(group);
    EXPECT_EQ(Info(group, DTB_JOB_INFO_TASK_RESULT), c.result);
    EXPECT_EQ(Info(group, kInfoFailed), 1u);
    EXPECT_EQ(Info(group, kInfoCompleted), c.completed);
    EXPECT_EQ(Info(group, kInfoNotAttempted), c.notAttempted);
    EXPECT_EQ(Ends(after), c.completed);
    const auto lines = LogLines(group);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].type & 0xFFFFFF, uint32_t{DTB_LOG_ERROR_STRING});
    EXPECT_NE(lines[0].value, 0u);
    EXPECT_EQ(lines[0].first, "Not a job");
    if (c.notAttempted != 0) {
      EXPECT_EQ(lines[1].type & 0xFFFFFF, uint32_t{DTB_LOG_STRING_STRING});
      EXPECT_EQ(lines[1].first, "Not attempted");
      EXPECT_EQ(lines[1].second, Read(after).name);
    }
  }
}

TEST_F(JobOfJobsTest, AStopDuringTheWaitEndsTheGroupAtOnce) {
  StartClient();
  const SVC_GUID first = Group("First", 0, {});
  const SVC_GUID second = Group("Second", 0, {});
  const SVC_GUID group = Group("Group", 0, {first, second});
  ASSERT_EQ(Control(group, DTB_CONTROL_RUN), SVC_OK);
  // The first member has ended while the group waits before it looks again.
  ASSERT_TRUE(WaitForEnd(first));
  // Members run in turn here, so the second can start only at the group's next look; the stop has
  // to arrive before that. The counts then read two selected, one completed, one not attempted.
  ASSERT_EQ(Control(group, DTB_CONTROL_STOP), SVC_OK);
  ASSERT_TRUE(WaitForEnd(group));
  EXPECT_EQ(Info(group, DTB_JOB_INFO_TASK_RESULT), uint32_t{SVC_STOP_REQUESTED});
  EXPECT_EQ(Info(group, kInfoSelected), 2u);
  EXPECT_EQ(Info(group, kInfoCompleted), 1u);
  EXPECT_EQ(Info(group, kInfoNotAttempted), 1u);
  EXPECT_EQ(Ends(second), 0u);
}

}  // namespace
