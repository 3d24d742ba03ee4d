// The task manager: a run becomes a task with its login, job lock, link and log, and ends
// with its figures in the job object and the task status hive; stop, pause and continue;
// the run-as user; and the shut-down that waits for every task.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "dbsxalert_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "task_fixture.h"

namespace {

using store_fixture::Get32;
using store_fixture::Same;
using task_fixture::TaskTest;

// The children of the task container whose name is the job id in "%g".
uint32_t TaskLinks(const _tagDTBRQU& engine, const SVC_GUID& job) {
  // The walk hands its callback only a variant, so the wanted name and the running count travel
  // together in one local struct behind the variant's pointer. The struct lives on this stack
  // frame, which works because the walk has finished before the function returns.
  char name[64] = {};
  Txtsnprintf(name, sizeof name, "%g", &job);
  struct Seen {
    const char* name;
    uint32_t count;
  } seen{name, 0};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &seen;
  // The callback captures nothing and reaches its state through the variant alone. It checks the
  // class as well as the name, so another kind of child with the same name is not counted, and it
  // returns SVC_OK whether or not the child matched.
  auto count = [](const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* d) -> uint32_t {
    auto* s = static_cast<Seen*>(d->value.pointer);
    if (std::strcmp(object->name, s->name) == 0 && object->classId == DTB_CLASS_TASK_LINK)
      ++s->count;
    return SVC_OK;
  };
  PrvDatabaseGuard lock;
  EXPECT_TRUE(lock.held());
  // The walk's status is dropped and only the count is reported, so a walk that fails shows up in
  // a test as a count that is too low.
  SUP_IGNORE_STATUS(DtbClsEnumObjectChildren(&engine, &DtbWellKnownIds().tasks,
                                             DTB_OPTION_LINK_ITSELF, count, &data));
  return seen.count;
}

// The first half looks at the task while the scripted runner waits, the second at what is left
// once it has ended. The order matters: the link, the lock and the running state can be checked
// reliably only before Release lets the runner go.
TEST_F(TaskTest, ARunBecomesATaskThatEndsWithItsFiguresKept) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(script_.startFlags, DTB_TASK_FLAGS_CREATED);
  DTB_LOGIN caller{};
  ASSERT_EQ(PrvGetConnectionLogin(client_, &caller), SVC_OK);
  EXPECT_TRUE(Same(script_.startUser, caller.user));
  EXPECT_EQ(TaskLinks(engine_, job_), 1u);
  EXPECT_TRUE(PrvIsObjectLocked(job_));
  DTBTASK* found = nullptr;
  ASSERT_EQ(PrvFindTaskEx(nullptr, 0, &job_, &found), SVC_OK);
  EXPECT_EQ(found->handle, script_.handle);
  EXPECT_NE(found->log, 0u);
  uint32_t state = 0;
  EXPECT_EQ(DtbClsGetTaskState(found, &state), SVC_OK);
  EXPECT_EQ(state, DTB_TASK_RUNNING);
  // The task got from PrvFindTaskEx is handed back here, before the runner is released, and is not
  // used afterwards.
  EXPECT_EQ(PrvPutTaskEx(nullptr, 0, &found), SVC_OK);

  // The status given here is the one the run ends with, so the 7 must come back as the job's
  // completion code in word 13.
  Release(7);
  WaitForEnd();
  const _tagDTBOBJECT record = Read(job_);
  EXPECT_EQ(record.otherInfo[0], DTB_TASK_ENDED);
  EXPECT_EQ(record.otherInfo[13], 7u);
  EXPECT_NE(record.otherInfo[1], 0u);
  // The end that WaitForEnd sees can come before the task has given up the job's lock. Stopping
  // the catalog waits for the tasks to go, so the handle count is compared with zero only after
  // it.
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(TaskHandles(), 0u);
}

// The link is there before any run. That is why tests of a refused run expect one link rather than
// none: a second one would mean that the run had left its own behind.
TEST_F(TaskTest, AJobHasItsTaskLinkFromItsCreationUnlessItIsATemplate) {
  EXPECT_EQ(TaskLinks(engine_, job_), 1u);
  SVC_GUID templateJob{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The class is that of an ordinary job; what sets this object apart is its parent, the
    // templates container.
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &DtbWellKnownIds().templates, DTB_OPTION_UNCHECKED,
                                    OBJ_JOB_OF_JOBS, 0, "Template job", &templateJob),
              SVC_OK);
  }
  EXPECT_EQ(TaskLinks(engine_, templateJob), 0u);
}

// No run is needed to get a status hive: a task block on the stack that names just the job is
// enough for LclUpdateTaskStatus to write an entry.
TEST_F(TaskTest, DeletingAJobTakesItsTaskStatusHive) {
  DTBTASK task{};
  task.jobId = job_;
  char name[DTB_HIVE_NAME_BYTES] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(LclUpdateTaskStatus(&task), SVC_OK);
    SVC_HANDLE hive = 0;
    // Opening the hive first proves that it exists. Without this step the final check that the
    // file is gone would also pass if the hive had never been made.
    ASSERT_EQ(DtbClsOpenHive(&engine_, &job_, DTB_HISTORY_HIVE, 0x21, &hive), SVC_OK);
    SUP_IGNORE_STATUS(DtbClsCloseHive(&engine_, hive));
    // The file name is fetched while the job still exists, and kept for the check after the
    // deletion.
    ASSERT_EQ(DtbClsGetHiveFileName(&job_, DTB_HISTORY_HIVE, sizeof name, name), SVC_OK);
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &job_, 0), SVC_OK);
  }
  EXPECT_FALSE(std::filesystem::exists(database_ / name));
  EXPECT_EQ(TaskLinks(engine_, job_), 0u);
}

TEST_F(TaskTest, ARunWhileTheCatalogStopsLeavesNothing) {
  // Only the flag of a stopping catalog is raised; the catalog itself keeps running. The flag is
  // lowered again before the first check, so a failed check cannot leave it set for the calls that
  // follow.
  DtbGlobals().databaseDeiniting.store(1);
  const uint32_t status = RunAsClient(job_);
  DtbGlobals().databaseDeiniting.store(0);
  EXPECT_EQ(status, SVC_NOT_HANDLED);
  EXPECT_EQ(TaskHandles(), 0u);
  EXPECT_EQ(TaskLinks(engine_, job_), 1u) << "only the job's own link";
  // The buffer starts as 0xEE bytes, so the zeros compared below must come from the read and
  // cannot be left over from the setup.
  std::vector<uint8_t> slots(1000, 0xEE);
  EXPECT_EQ(Get(engine_, job_, 0x20010600, &slots), SVC_OK);
  EXPECT_EQ(slots, std::vector<uint8_t>(1000, 0)) << "no log was made";
}

// The two halves differ in who holds the job's lock before the run. A lock of the calling
// connection passes to the task, while a lock of another connection makes the run fail with
// DTB_STATUS_OBJECT_LOCKED.
TEST_F(TaskTest, TheCallersOwnLockMovesToTheTaskAndAnotherConnectionsLockRefuses) {
  const _tagDTBRQU caller = ClientRequest(client_);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&caller, &job_), SVC_OK);
  }
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  // It starts at 1 so that the 0 expected below has to be written by the call.
  uint32_t own = 1;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObjectLockByConn(&caller, &job_, &own, 0, nullptr, 0, nullptr), SVC_OK);
  }
  EXPECT_EQ(own, 0u) << "the lock belongs to the task now";
  EXPECT_TRUE(PrvIsObjectLocked(job_));

  const SVC_GUID other = AddJob("Weekly");
  const SVC_HANDLE stranger = Client(store_fixture::kFullRights);
  const _tagDTBRQU strangerRequest = ClientRequest(stranger);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&strangerRequest, &other), SVC_OK);
  }
  EXPECT_EQ(RunAsClient(other), DTB_STATUS_OBJECT_LOCKED);
  // The refused run must leave no trace: no task to be found and no link beyond the job's own. The
  // one handle still counted belongs to the first job's task, which is still running.
  EXPECT_EQ(PrvFindTaskEx(nullptr, 0, &other, nullptr), SVC_NOT_FOUND);
  EXPECT_EQ(TaskLinks(engine_, other), 1u) << "only the job's own link";
  EXPECT_EQ(TaskHandles(), 1u);
}

// One sequence of controls sent to a single running task. The flags and the state are those
// expected after the last code, not after each one.
struct ControlCase {
  const char* name;
  std::vector<uint32_t> codes;  // given in order while the runner waits
  uint32_t flags;               // of 0x01, 0x02, 0x04
  uint32_t state;
};

class TaskControlTest : public TaskTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(TaskControlTest, StopIsFinalAndPauseWaitsForContinue) {
  // The runner must not end by itself on a stop; otherwise the task could be gone before its flags
  // and state are read below.
  script_.endOnStop = false;
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  // The runner stays attached while the task is only paused.
  for (uint32_t code : GetParam().codes) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_STATUS;
    variants[0].value.u32 = 5;
    EXPECT_EQ(Control(ClientRequest(client_), job_, code, variants), SVC_OK);
  }
  DTBTASK* found = nullptr;
  ASSERT_EQ(PrvFindTaskEx(nullptr, 0, &job_, &found), SVC_OK);
  uint32_t flags = 0;
  uint32_t state = 0;
  uint32_t after = 0;
  {
    // Flags and state are read under one hold of the task's lock, so they belong to the same
    // moment. The scope drops the lock before the task is handed back.
    const PrvTaskGuard lock(found);
    flags = found->flags & 0x07;
    state = found->state;
    // A working state never replaces a pending pause or stop.
    EXPECT_EQ(DtbClsSetLockedTaskState(found, 23), SVC_OK);
    after = found->state;
  }
  EXPECT_EQ(PrvPutTaskEx(nullptr, 0, &found), SVC_OK);
  EXPECT_EQ(flags, GetParam().flags);
  EXPECT_EQ(state, GetParam().state);
  // State 23 stands for a working state here. After pause and continue the task is running, so 23
  // is taken over; after a pause alone the call still returns SVC_OK, but the state stays
  // DTB_TASK_PAUSED.
  EXPECT_EQ(after, GetParam().state == DTB_TASK_RUNNING ? 23u : GetParam().state);
}

// Stop wins in either order: after a pause it replaces flag 0x01 with 0x02, and a later pause or
// continue changes nothing. The case names become part of the test names, so they must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codes, TaskControlTest,
    ::testing::Values(
        ControlCase{"Pause", {DTB_CONTROL_PAUSE}, 0x01, DTB_TASK_PAUSED},
        ControlCase{
            "PauseContinue", {DTB_CONTROL_PAUSE, DTB_CONTROL_CONTINUE}, 0, DTB_TASK_RUNNING},
        ControlCase{"PauseStop", {DTB_CONTROL_PAUSE, DTB_CONTROL_STOP}, 0x02, DTB_TASK_STOPPED},
        ControlCase{"StopPause", {DTB_CONTROL_STOP, DTB_CONTROL_PAUSE}, 0x02, DTB_TASK_STOPPED},
        ControlCase{
            "StopContinue", {DTB_CONTROL_STOP, DTB_CONTROL_CONTINUE}, 0x02, DTB_TASK_STOPPED}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(TaskTest, AStopStatusGivenBeforeTheRunnerEndsIsTheCompletionCode) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  {
    // The runner's own thread uses the script too, so its status is changed under the mutex. The
    // runner would now end with 9, while the stop below carries 5, which shows which of the two is
    // kept.
    std::lock_guard<std::mutex> hold(script_.mutex);
    script_.status = 9;
  }
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_STATUS;
  variants[0].value.u32 = 5;
  ASSERT_EQ(Control(ClientRequest(client_), job_, DTB_CONTROL_STOP, variants), SVC_OK);
  // There is no Release before this wait: the stop itself makes the scripted runner end.
  WaitForEnd();
  EXPECT_EQ(Read(job_).otherInfo[13], 5u);
  EXPECT_EQ(Read(job_).otherInfo[0], DTB_TASK_ENDED);
}

// The codes of the open alerts on the job.
std::vector<uint32_t> JobAlerts(const _tagDTBRQU& engine, const SVC_GUID& job) {
  std::vector<uint32_t> codes;
  PrvDatabaseGuard lock;
  EXPECT_TRUE(lock.held());
  // The handle is the cursor of the walk: it starts at 0 and is passed back unchanged to each
  // call. Any status other than SVC_OK ends the loop, so an error looks like the end of the list.
  SVC_HANDLE alert = 0;
  _tagDTBALERT_RQU record{};
  while (DtbClsGetNextAlertRequest(&engine, &alert, &record) == SVC_OK) {
    if (Same(record.objectIds[0], job)) codes.push_back(record.code);
  }
  return codes;
}

TEST_F(TaskTest, AFailedRunLeavesAnAlertOnTheJobThatTheNextRunClears) {
  const struct {
    uint32_t status;
    std::vector<uint32_t> alerts;
  } cases[] = {{5, {5}}, {SVC_STOP_REQUESTED, {}}, {0, {}}};
  // The script goes on counting starts and ends across the catalog restarts in this loop, so each
  // round waits for its own number. A fixed 1 would be satisfied by the first round's run.
  uint32_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(RunAsClient(job_), SVC_OK);
    ASSERT_NE(WaitForStart(++runs), nullptr);
    // This check has weight in the second round, where the alert with code 5 from the first round
    // must be gone while the new run is still waiting. A stop request and a status of 0 then leave
    // no alert of their own.
    EXPECT_EQ(JobAlerts(engine_, job_), std::vector<uint32_t>{}) << "the run cleared them";
    Release(c.status);
    WaitForEnd(runs);
    EXPECT_EQ(JobAlerts(engine_, job_), c.alerts);
    // The next run starts once this task has given up the job's lock: a stop of the catalog
    // waits for that. The start wires the classes and forgets the logins anew.
    ASSERT_EQ(StopCatalog(), SVC_OK);
    ASSERT_EQ(StartCatalog(), SVC_OK);
    // These steps repeat the test's setup on the restarted catalog: a fresh copy of the engine's
    // request, the fixture's home, the scripted control in the class descriptor and the client's
    // login. They have to follow StartCatalog, which would undo them, and come before the next
    // RunAsClient.
    engine_ = DtbGlobals().globalRequest;
    DtbWellKnownIds().home = home_;
    descriptor_->ControlObject = &TaskTest::ScriptedControl;
    LogIn(client_, store_fixture::kFullRights);
  }
}

TEST_F(TaskTest, ControlsWithoutATaskGive64) {
  for (uint32_t code : {DTB_CONTROL_STOP, DTB_CONTROL_PAUSE, DTB_CONTROL_CONTINUE})
    EXPECT_EQ(Control(ClientRequest(client_), job_, code), SVC_NOT_FOUND) << code;
}

// Every right but the modify right: the object is seen, its task is not changed.
constexpr uint32_t kAllButModify = store_fixture::kFullRights & ~uint32_t{DTB_RIGHT_MODIFY};

TEST_F(TaskTest, RunControlsNeedTheModifyRight) {
  const SVC_HANDLE reader = Client(kAllButModify);
  const uint32_t codes[] = {
      DTB_CONTROL_RUN,           DTB_CONTROL_STOP,           DTB_CONTROL_PAUSE,
      DTB_CONTROL_CONTINUE,      DTB_CONTROL_PAUSE_SCHEDULE, DTB_CONTROL_CONTINUE_SCHEDULE,
      DTB_CONTROL_RUN_NEXT_EVENT};
  for (uint32_t code : codes)
    EXPECT_EQ(Control(ClientRequest(reader), job_, code), DTB_STATUS_NO_RIGHTS) << code;
  // The refused DTB_CONTROL_RUN must be turned away before a task is made, not cleaned up
  // afterwards with a handle left over.
  EXPECT_EQ(TaskHandles(), 0u);
}

// The task class's base class, with a recorder of the control codes that reach it.
class BaseControlRecorder {
 public:
  // The base class is used without a null check, so the caller makes sure beforehand that the task
  // class has one. The hook is installed last, once the original operation is stored and the old
  // codes are cleared, because Record needs both.
  BaseControlRecorder() : base_(EntGetClassEx(OBJ_PUR_TASK)->baseClass) {
    original_ = base_->ControlObject;
    g_original = original_;
    g_codes.clear();
    base_->ControlObject = &BaseControlRecorder::Record;
  }
  // The class descriptor is shared by the whole process, so the original operation goes back even
  // when a test leaves early on a failed assertion.
  ~BaseControlRecorder() { base_->ControlObject = original_; }
  // The operation is a plain function pointer without an object, so the codes and the original are
  // static. Only one recorder may exist at a time: a second would store Record as its original,
  // and Record would then call itself.
  static inline std::vector<uint32_t> g_codes;

 private:
  static uint32_t Record(void* block) {
    g_codes.push_back(static_cast<DTB_CONTROL_CALL*>(block)->code);
    return g_original(block);
  }
  static inline DTB_CLASS_OPERATION g_original = nullptr;
  _tagDTBCLS* base_;
  DTB_CLASS_OPERATION original_;
};

// The task class itself, asked by a caller without the modify right: the editing codes go on
// to its base class, the run controls are refused there.
TEST_F(TaskTest, ACallerWithoutTheModifyRightOpensSavesAndClosesThroughTheBaseClass) {
  ASSERT_NE(EntGetClassEx(OBJ_PUR_TASK)->baseClass, nullptr);
  const _tagDTBRQU request = ClientRequest(Client(kAllButModify));
  BaseControlRecorder recorder;
  const uint32_t codes[] = {DTB_CONTROL_OPEN,    DTB_CONTROL_CLOSE, DTB_CONTROL_SAVE,
                            DTB_CONTROL_RUN,     DTB_CONTROL_STOP,  DTB_CONTROL_PAUSE,
                            DTB_CONTROL_CONTINUE};
  std::vector<uint32_t> passed;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (uint32_t code : codes) {
      // The call block is filled by hand and given straight to the task class's operation. The
      // rights are therefore exactly those set here, and no earlier layer can refuse the call
      // first.
      DTB_CONTROL_CALL call{};
      call.request = &request;
      call.rights = kAllButModify;
      call.descriptor = EntGetClassEx(OBJ_JOB_OF_JOBS);
      call.objectId = &job_;
      call.code = code;
      const uint32_t status = PrvControlObject_OBJ_PUR_TASK(&call);
      // The editing codes lie at or above DTB_CONTROL_OPEN and the run controls below it. The
      // status of a forwarded code is left unchecked, since it is the base class's answer; what
      // counts is that the code arrived.
      if (code >= DTB_CONTROL_OPEN) {
        passed.push_back(code);
      } else {
        EXPECT_EQ(status, DTB_STATUS_NO_RIGHTS) << std::hex << code;
      }
    }
  }
  // Comparing whole lists checks the order too, and shows that no refused run control reached the
  // base class.
  EXPECT_EQ(BaseControlRecorder::g_codes, passed);
  EXPECT_EQ(TaskHandles(), 0u);
}

// The same variants, naming another user, are sent twice. From the client the name is ignored and
// the run starts as the caller; from the engine's own request it decides the user.
TEST_F(TaskTest, AClientRunsAsItselfWhateverItNamesAndOnlyTheEngineNamesAnOwner) {
  const SVC_GUID someoneElse = AddUser("Grace");
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_GUID;
  variants[0].value.guid = someoneElse;
  ASSERT_EQ(Control(ClientRequest(client_), job_, DTB_CONTROL_RUN, variants), SVC_OK);
  ASSERT_NE(WaitForStart(1), nullptr);
  DTB_LOGIN caller{};
  ASSERT_EQ(PrvGetConnectionLogin(client_, &caller), SVC_OK);
  EXPECT_TRUE(Same(script_.startUser, caller.user));
  Release(0);
  WaitForEnd(1);

  const SVC_GUID owned = AddJob("Owned");
  ASSERT_EQ(Control(engine_, owned, DTB_CONTROL_RUN, variants), SVC_OK);
  ASSERT_NE(WaitForStart(2), nullptr);
  EXPECT_TRUE(Same(script_.startUser, someoneElse));

  // Zeroed variants name no owner. The engine has no user of its own to fall back on, so the run
  // is refused.
  SVC_VARIANT nobody[DTB_CONTROL_VARIANTS] = {};
  const SVC_GUID second = AddJob("Monthly");
  EXPECT_EQ(Control(engine_, second, DTB_CONTROL_RUN, nobody), DTB_STATUS_NO_RIGHTS);
}

TEST_F(TaskTest, ShutDownStopsEveryTaskAndWaitsUntilAllAreGone) {
  const SVC_GUID second = AddJob("Hourly");
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(1), nullptr);
  ASSERT_EQ(RunAsClient(second), SVC_OK);
  ASSERT_NE(WaitForStart(2), nullptr);
  EXPECT_EQ(TaskHandles(), 2u);
  // Neither runner is released by the test, so both end only because the shut-down stops them. The
  // count of ends below shows that each runner really finished.
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(TaskHandles(), 0u);
  std::lock_guard<std::mutex> hold(script_.mutex);
  EXPECT_EQ(script_.ends, 2u);
}

std::vector<uint8_t> TaskStatusRecord(const _tagDTBRQU& engine, const SVC_GUID& job,
                                      uint32_t* status) {
  // Filling the record with 0xEE makes bytes that the property leaves alone visible to the caller,
  // which checks one of them just behind the part that is written.
  std::vector<uint8_t> record(DTB_TASK_STATUS_RECORD_BYTES, 0xEE);
  PrvDatabaseGuard lock;
  EXPECT_TRUE(lock.held());
  *status = DtbClsGetProperty(&engine, &job, DTB_PROPERTY_TASK_STATUS,
                              static_cast<uint32_t>(record.size()), 0, record.data());
  return record;
}

TEST_F(TaskTest, TheTaskStatusRecordAndAClientsReadShowTheRunningTaskThenTheLastRun) {
  uint32_t status = 0;
  TaskStatusRecord(engine_, job_, &status);
  EXPECT_EQ(status, SVC_NOT_FOUND) << "never run";

  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(DtbClsAddTaskSelected(task, 5, nullptr), SVC_OK);
  std::vector<uint8_t> running = TaskStatusRecord(engine_, job_, &status);
  ASSERT_EQ(status, SVC_OK);
  // The figures start at byte 20 and are laid out like an 88-byte entry of the status hive:
  // completion code at 16, selected count at 36. The word at 24, zero in the hive, holds the
  // current time here. The entry ends at 20 + 88 = 108, where the next word is read.
  EXPECT_EQ(Get32(&running[4]), DTB_TASK_RUNNING);
  EXPECT_EQ(Get32(&running[8]), DTB_TASK_FLAGS_CREATED);
  EXPECT_EQ(Get32(&running[12]), uint32_t{OBJ_JOB_OF_JOBS});
  EXPECT_EQ(Get32(&running[20 + 16]), 0u) << "no completion while running";
  EXPECT_NE(Get32(&running[20 + 24]), 0u) << "the current time";
  EXPECT_EQ(Get32(&running[20 + 36]), 5u);
  EXPECT_EQ(Get32(&running[108]), 0u);
  EXPECT_EQ(running[112], 0xEE) << "the action entries are not touched";

  _tagDTBOBJECT seen{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetObject(&engine_, &job_, DTB_OPTION_CLIENT, &seen), SVC_OK);
  }
  EXPECT_EQ(seen.otherInfo[0], DTB_TASK_RUNNING);
  EXPECT_EQ(seen.otherInfo[3], DTB_TASK_FLAGS_CREATED);
  EXPECT_EQ(seen.otherInfo[4], 5u);
  DTB_LOGIN caller{};
  ASSERT_EQ(PrvGetConnectionLogin(client_, &caller), SVC_OK);
  // The run's user id takes the sixteen bytes of words 9 to 12, right before the completion code
  // in word 13.
  EXPECT_EQ(std::memcmp(&seen.otherInfo[9], caller.user.data, 16), 0);

  Release(4);
  WaitForEnd();
  // After the restart no task of this run is left in memory, so the second record can come only
  // from what the run stored: code 4 from Release and the 5 selected while it ran.
  ASSERT_EQ(StopCatalog(), SVC_OK);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  engine_ = DtbGlobals().globalRequest;
  std::vector<uint8_t> ended = TaskStatusRecord(engine_, job_, &status);
  ASSERT_EQ(status, SVC_OK);
  EXPECT_EQ(Get32(&ended[4]), DTB_TASK_ENDED);
  EXPECT_EQ(Get32(&ended[20 + 16]), 4u) << "the completion code of the last run";
  EXPECT_EQ(Get32(&ended[20 + 36]), 5u);
}

// A client's read of a running job needs the task's lock, which comes before the database
// lock: the read gives the database lock up while it waits, so a runner that holds its task
// lock and asks for the database lock goes on.
TEST_F(TaskTest, AReadOfARunningJobGivesUpTheDatabaseLockWhileItWaitsForTheTask) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(DtbClsAddTaskSelected(task, 3, nullptr), SVC_OK);

  // The test plays the runner that holds its task's lock. A relockable guard is used because the
  // lock must be dropped in the middle of the test, before the threads are joined.
  PrvRelockableTaskGuard taskLock(task);
  _tagDTBOBJECT seen{};
  // The value ~0u means that the read has not returned yet; the read's own status replaces it.
  std::atomic<uint32_t> read{~0u};
  std::promise<void> reading;
  std::thread reader([&] {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // The signal is given before the check of the lock, so the test goes on at once even when the
    // reader could not get it.
    reading.set_value();
    if (!lock.held()) return;
    EXPECT_TRUE(PrvHoldsDatabaseLock());
    read = DtbClsGetObject(&engine_, &job_, DTB_OPTION_CLIENT, &seen);
    EXPECT_TRUE(PrvHoldsDatabaseLock()) << "the read ends with the lock it began with";
  });
  // The runner asks once the reader holds the database lock: it gets it only when the read
  // gives it up, and the read cannot end while this test holds the task lock.
  EXPECT_EQ(reading.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::promise<uint32_t> locked;
  std::future<uint32_t> gotLock = locked.get_future();
  std::thread runner([&] {
    PrvDatabaseGuard lock;
    // The thread reports what the read's status was at the moment it got the database lock. A
    // value of ~0u proves that the read was still under way, so the lock was given up in the
    // middle of it.
    if (lock.held()) locked.set_value(read.load());
  });
  const bool runnerLocked = gotLock.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // From the start of the threads to the joins only EXPECT checks are used: an ASSERT would return
  // with a joinable thread, and destroying that ends the process. The timed wait turns a lock that
  // is never given up into a failure, not a hang.
  EXPECT_TRUE(runnerLocked) << "the reader kept the database lock while it waited for the task's";
  if (runnerLocked) {
    EXPECT_EQ(gotLock.get(), ~0u) << "the read ended without the task lock";
  }
  // The task lock is dropped on both outcomes. The read can then finish and free the database
  // lock, so both joins return even after a failed check.
  taskLock.Unlock();
  runner.join();
  reader.join();
  EXPECT_EQ(read, SVC_OK);
  EXPECT_EQ(seen.otherInfo[0], DTB_TASK_RUNNING);
  EXPECT_EQ(seen.otherInfo[4], 3u);

  Release(0);
  WaitForEnd();
}

TEST_F(TaskTest, SystemEventsSuspendResumeAndAtShutDownStopEveryTask) {
  // The task has to outlive DTB_EVENT_STOP_TASKS, so that its stop flag can be read before the
  // shut-down event.
  script_.endOnStop = false;
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  auto flags = [&] {
    DTBTASK* found = nullptr;
    EXPECT_EQ(PrvFindTaskEx(nullptr, 0, &job_, &found), SVC_OK);
    // A missing task gives a value that matches none of the expected flags, so the comparison
    // fails without a null pointer being used.
    if (found == nullptr) return 0xFFFFFFFFu;
    uint32_t value = 0;
    {
      const PrvTaskGuard lock(found);
      value = found->flags;
    }
    SUP_IGNORE_STATUS(PrvPutTaskEx(nullptr, 0, &found));
    return value;
  };
  // SVC_NOT_HANDLED is the expected answer even though the event took effect; the effect is seen
  // in the task's flags. Resume takes away exactly the flag that suspend added.
  EXPECT_EQ(SvcRaiseEvent(DTB_EVENT_SUSPEND, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(flags(), DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_SUSPEND);
  EXPECT_EQ(SvcRaiseEvent(DTB_EVENT_RESUME, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(flags(), DTB_TASK_FLAGS_CREATED);
  EXPECT_EQ(SvcRaiseEvent(DTB_EVENT_STOP_TASKS, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(flags(), DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_STOP);
  // The shut-down event returns only once the task is gone; the runner is let go meanwhile
  // as it would end at its next check.
  std::thread release([&] { Release(0); });
  EXPECT_EQ(SvcRaiseEvent(DTB_EVENT_SHUTDOWN, nullptr), SVC_NOT_HANDLED);
  release.join();
  EXPECT_EQ(TaskHandles(), 0u);
}

// The status hive after many runs: entries written in a ring of 250, the count held at 250.
TEST_F(TaskTest, TheTaskStatusHiveKeepsTheLast250RunsByteForByte) {
  DTBTASK task{};
  task.jobId = job_;
  task.userId = SVC_GUID{{0x1002, 0x11, 0x22, 0x33}};
  uint32_t size = 0;
  // The hive is a 40-byte header followed by 250 entries of 88 bytes, 22040 bytes in all.
  std::vector<uint8_t> bytes(40 + 88 * 250);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (uint32_t run = 1; run <= 251; ++run) {
      task.flags = run;
      // Most figures depend on the run number, so an entry tells which run wrote it. The selected
      // bytes lie above 32 bits on purpose: for run 251 the low word is 251 and the high word 1,
      // which shows that both halves are stored.
      task.figures = DTB_TASK_FIGURES{
          run, 1000 + run, 2000 + run, 3, 0x100000000ull + run, 4, 5, 6, 7, 8, 9, run * 2};
      ASSERT_EQ(LclUpdateTaskStatus(&task), SVC_OK) << run;
    }
    SVC_HANDLE hive = 0;
    ASSERT_EQ(DtbClsOpenHive(&engine_, &job_, DTB_HISTORY_HIVE, 0x21, &hive), SVC_OK);
    ASSERT_EQ(DtbClsReadHive(&engine_, hive, 0, static_cast<uint32_t>(bytes.size()), bytes.data()),
              SVC_OK);
    size = 0;
    EXPECT_EQ(DtbClsGetHiveSize(&engine_, hive, &size), SVC_OK);
    SUP_IGNORE_STATUS(DtbClsCloseHive(&engine_, hive));
  }
  // The size is still that of 250 entries after 251 runs, so the last run reused a slot and did
  // not lengthen the hive.
  EXPECT_EQ(size, bytes.size());
  // The first header word is the index of the entry written last: run 251 goes to (251 - 1) % 250
  // = 0. The second word is the number of entries, which stays at 250.
  EXPECT_EQ(Get32(bytes.data()), 0u) << "the 251st run took the oldest slot";
  EXPECT_EQ(Get32(bytes.data() + 4), 250u);
  for (size_t i = 8; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // Numbers are stored low byte first: the start 1000 + 251 = 1251 is 0x04E3 and appears as E3 04,
  // and the rate 2 * 251 = 502 is 0x01F6 and appears as F6 01.
  const uint8_t expected[88] = {
      0x02, 0x10, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0,  // user id
      251,  0,    0, 0,                                               // completion code
      0xE3, 0x04, 0, 0,                                               // start 1251
      0,    0,    0, 0,                                               // zero
      0xCB, 0x08, 0, 0,                                               // end 2251
      251,  0,    0, 0,                                               // flags
      3,    0,    0, 0,                                               // selected
      251,  0,    0, 0, 1,    0, 0, 0,                                // selected bytes
      4,    0,    0, 0, 5,    0, 0, 0, 0,    0, 0, 0,                 // completed
      6,    0,    0, 0, 7,    0, 0, 0, 0,    0, 0, 0,                 // failed
      8,    0,    0, 0, 9,    0, 0, 0, 0,    0, 0, 0,                 // not attempted
      0xF6, 0x01, 0, 0,                                               // KB per minute 502
  };
  EXPECT_EQ(std::memcmp(bytes.data() + 40, expected, sizeof expected), 0);
  // Entry 1 begins at 40 + 88 = 128. Its completion code is still 2, so the wrap replaced the
  // first run alone and moved no other entry.
  EXPECT_EQ(Get32(bytes.data() + 40 + 88 + 16), 2u) << "entry 1 still holds the second run";
}

}  // namespace
