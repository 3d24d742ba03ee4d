// Task signals and the task requests: served only for a connection logged in with the task's
// ticket, with the task's flags in the answer; a stranger gets 1001 and nothing changes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxpath_int.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "joblog_records.h"
#include "task_fixture.h"

namespace {

using store_fixture::Get32;
using store_fixture::Get64;
using store_fixture::Put32;
using store_fixture::Put64;
using store_fixture::Reply;
using store_fixture::Same;
using task_fixture::TaskTest;

// These tests send numbered requests over server-side connections and check the status, length and
// body of each reply. SetUp logs the client in again as a known user, so that a job it runs yields
// a ticket with which a second connection can log in. Authenticate makes that second connection,
// and the tests then send signals, lookups by task handle or command results on it. Several tests
// send the same requests from a connection with full rights but no ticket, which must be refused.
constexpr uint32_t kCmdAuthenticate = 30;
constexpr uint32_t kCmdTaskSignal = 36;
constexpr uint32_t kCmdTaskName = 50;
constexpr uint32_t kCmdTaskObject = 52;
constexpr uint32_t kCmdCommandResult = 55;

class TaskSignalTest : public TaskTest {
 protected:
  // The client already has a login from the base set-up; it is dropped before the new one is set.
  // Jobs run by client_ afterwards run as Ada, which the ticket test confirms from the login its
  // ticket gives.
  void SetUp() override {
    TaskTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    // The run-as user must be a user the catalog knows, for its ticket to log in.
    ada_ = AddUser("Ada");
    DTB_LOGIN login{};
    login.connection = client_;
    login.user = ada_;
    login.rootRights = store_fixture::kFullRights;
    ASSERT_EQ(PrvForgetConnectionLogin(client_), SVC_OK);
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  }

  // A connection logged in with the running task's ticket, as a data mover's is.
  SVC_HANDLE TicketConnection(DTBTASK* task, uint32_t* status = nullptr) {
    _tagDTBTKT ticket{};
    EXPECT_EQ(PrvGetTaskTicket(task, &ticket), SVC_OK);
    return Authenticate(ticket, status);
  }

  // Without a status pointer the login must succeed. With one, the caller gets the status and
  // judges it, so a refused ticket can be tested; the connection is returned in both cases.
  SVC_HANDLE Authenticate(const _tagDTBTKT& ticket, uint32_t* status = nullptr) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    connections_.push_back(connection);
    std::vector<uint8_t> body(DTB_TICKET_WIRE_BYTES);
    EXPECT_EQ(DtbClsPut_DTBTKT(&ticket, DTB_TICKET_WIRE_BYTES, body.data()), SVC_OK);
    const Reply reply = Request(connection, kCmdAuthenticate, body);
    if (status != nullptr) {
      *status = reply.status;
    } else {
      EXPECT_EQ(reply.status, SVC_OK);
    }
    return connection;
  }

  // The kind is at 0, the task handle at 4 and the answer word at 224. The other bytes count
  // upwards, so one that was changed or moved shows in a comparison, and the marker in the answer
  // word tells a word left alone from one written, even with 0.
  static std::vector<uint8_t> Signal(uint32_t kind, SVC_HANDLE task) {
    std::vector<uint8_t> body(DTB_TSK_SIG_BYTES);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0x40 + i);
    Put32(body.data(), kind);
    Put64(body.data() + 4, task);
    Put32(body.data() + 224, 0xA5A5A5A5);
    return body;
  }

  // Pauses or stops through the run controls, as an operator does.
  void Give(uint32_t code) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    ASSERT_EQ(Control(ClientRequest(client_), job_, code, variants), SVC_OK);
  }

  SVC_GUID ada_{};
};

struct SignalCase {
  const char* name;
  uint32_t kind;
  uint32_t control;  // given before the signal; 0 for none
  uint32_t status;
  uint32_t flags;  // the answer word at 224
};

class TaskSignalKindTest : public TaskSignalTest,
                           public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TaskSignalKindTest, TheAnswerCarriesTheStatusAndTheTaskFlags) {
  // The Stopping case needs a task that is still there when the signal arrives, so the runner must
  // not end on the stop.
  script_.endOnStop = false;
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = TicketConnection(task);
  if (GetParam().control != 0) Give(GetParam().control);
  const std::vector<uint8_t> sent = Signal(GetParam().kind, script_.handle);
  const Reply reply = Request(mover, kCmdTaskSignal, sent);
  EXPECT_EQ(reply.status, GetParam().status);
  // An ASSERT, because the read at 224 below needs a full-length body.
  ASSERT_EQ(reply.length, 248u);
  EXPECT_EQ(Get32(reply.body.data() + 224), GetParam().flags);
  // Only the answer word changed.
  std::vector<uint8_t> expected = sent;
  Put32(expected.data() + 224, GetParam().flags);
  EXPECT_EQ(reply.body, expected);
}

// Kinds 28 and 30 are accepted, 31 and 3 are not handled, yet the flags are filled in for all
// four. A pause only adds its flag and leaves the status alone, whereas a stop changes both.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TaskSignalKindTest,
    ::testing::Values(SignalCase{"Alive", 28, 0, SVC_OK, DTB_TASK_FLAGS_CREATED},
                      SignalCase{"StreamError", 30, 0, SVC_OK, DTB_TASK_FLAGS_CREATED},
                      SignalCase{"Unknown31", 31, 0, SVC_NOT_HANDLED, DTB_TASK_FLAGS_CREATED},
                      SignalCase{"Below16", 3, 0, SVC_NOT_HANDLED, DTB_TASK_FLAGS_CREATED},
                      SignalCase{"Paused", 28, DTB_CONTROL_PAUSE, SVC_OK,
                                 DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_PAUSE},
                      SignalCase{"Stopping", 28, DTB_CONTROL_STOP, SVC_STOP_REQUESTED,
                                 DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_STOP}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// The ticket still logs in, so it is the signal itself that is turned down. No flags are written
// either: the marker at 224 must come back as it was sent.
TEST_F(TaskSignalTest, ASignalBeforeTheRunnerAttachedGives66AndTheRecordAsSent) {
  script_.attach = false;
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = TicketConnection(task);
  const std::vector<uint8_t> sent = Signal(28, script_.handle);
  const Reply reply = Request(mover, kCmdTaskSignal, sent);
  EXPECT_EQ(reply.status, SVC_STOP_REQUESTED);
  EXPECT_EQ(reply.body, sent);
}

TEST_F(TaskSignalTest, AConnectionWithoutTheTasksTicketGets1001ForAnyHandle) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE stranger = Client(store_fixture::kFullRights);
  // The real handle, the one next to it and 0 all get the same answer, so a refusal does not tell
  // whether the handle names a task. Full rights on the connection do not help.
  for (SVC_HANDLE handle : {script_.handle, script_.handle + 1, SVC_HANDLE{0}}) {
    const std::vector<uint8_t> sent = Signal(28, handle);
    const Reply reply = Request(stranger, kCmdTaskSignal, sent);
    EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS) << handle;
    EXPECT_EQ(reply.body, sent);
    std::vector<uint8_t> byHandle(8);
    Put64(byHandle.data(), handle);
    EXPECT_EQ(Request(stranger, kCmdTaskObject, byHandle).status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(Request(stranger, kCmdTaskName, byHandle).status, DTB_STATUS_NO_RIGHTS);
  }
  PrvDtbTaskLock(task, nullptr, 0);
  // Read under the task lock; 0 shows that the refused requests left no user counted on the task.
  EXPECT_EQ(task->userCount, 0u);
  PrvDtbTaskUnlock(task, nullptr, 0);
}

TEST_F(TaskSignalTest, TheTicketLogsInAsTheRunAsUserAndDiesWithTheTask) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  _tagDTBTKT ticket{};
  ASSERT_EQ(PrvGetTaskTicket(task, &ticket), SVC_OK);
  const SVC_HANDLE mover = Authenticate(ticket);
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(mover, &login), SVC_OK);
  EXPECT_TRUE(Same(login.user, ada_));

  std::vector<uint8_t> byHandle(8);
  Put64(byHandle.data(), script_.handle);
  const Reply object = Request(mover, kCmdTaskObject, byHandle);
  EXPECT_EQ(object.status, SVC_OK);
  ASSERT_EQ(object.length, 556u);
  // The object record starts with the id of the task's job, and the name record below with the
  // job's name.
  EXPECT_TRUE(Same(store_fixture::GetId(object.body.data()), job_));
  const Reply names = Request(mover, kCmdTaskName, byHandle);
  EXPECT_EQ(names.status, SVC_OK);
  ASSERT_EQ(names.length, 788u);
  EXPECT_STREQ(reinterpret_cast<const char*>(names.body.data()), "Nightly");

  // The runner is let go and the catalog restarted, so the ticket is tried against a running
  // catalog in which its task no longer exists.
  Release(0);
  WaitForEnd();
  ASSERT_EQ(StopCatalog(), SVC_OK);  // returns once the task is gone
  ASSERT_EQ(StartCatalog(), SVC_OK);
  uint32_t status = 0;
  const SVC_HANDLE late = Authenticate(ticket, &status);
  EXPECT_NE(status, SVC_OK);
  // Authenticate hands back the connection even though the login failed, so it can be shown that
  // no login was left on it.
  EXPECT_EQ(PrvGetConnectionLogin(late, &login), DTB_STATUS_NO_RIGHTS);
}

// Builds the request body: task handle at 0, command id at 8, kind at 24, host id at 28, and the
// result record from 44 (28 plus the 16 bytes of the id).
std::vector<uint8_t> CommandResult(SVC_HANDLE task, const SVC_GUID& command, uint32_t kind,
                                   const SVC_GUID& host, const char* output) {
  std::vector<uint8_t> body(44 + DTB_COMMAND_RESULT_BYTES);
  Put64(body.data(), task);
  store_fixture::PutId(body, 8, command);
  Put32(body.data() + 24, kind);
  store_fixture::PutId(body, 28, host);
  BVR_PREPOSTCMD_RESULT result{};
  result.executed = 1;
  result.logged = 1;
  result.status = 5;
  result.startTime = 1000;
  result.endTime = 1010;
  // At most one byte less than the field is copied, and the record starts zeroed, so the text
  // always ends in a zero.
  std::strncpy(result.output, output, sizeof result.output - 1);
  EXPECT_EQ(DtbClsPut_BVR_PREPOSTCMD_RESULT(&result, DTB_COMMAND_RESULT_BYTES, body.data() + 44),
            SVC_OK);
  return body;
}

TEST_F(TaskSignalTest, ACommandResultIsASubsectionOfTheTaskLogHeadedByTheCommandsPath) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = TicketConnection(task);
  const SVC_HANDLE stranger = Client(store_fixture::kFullRights);
  const SVC_GUID command = AddJob("Pre-command holder");

  // The stranger's text differs from the mover's, so the last check of the test can tell whether
  // any of it reached the log.
  EXPECT_EQ(Request(stranger, kCmdCommandResult,
                    CommandResult(script_.handle, command, 2, home_, "by a stranger"))
                .status,
            DTB_STATUS_NO_RIGHTS);
  std::vector<uint8_t> unterminated = CommandResult(script_.handle, command, 2, home_, "");
  // The output text starts 16 bytes into the record, at 44 + 16 = 60. Filling all 8192 bytes of it
  // leaves no terminating zero, and the request must be refused.
  std::fill(unterminated.begin() + 44 + 16, unterminated.begin() + 44 + 16 + 8192, 'x');
  EXPECT_EQ(Request(mover, kCmdCommandResult, unterminated).status, SVC_BAD_ARGUMENT);
  const Reply logged = Request(mover, kCmdCommandResult,
                               CommandResult(script_.handle, command, 2, home_, "disk not ready"));
  EXPECT_EQ(logged.status, SVC_OK);
  EXPECT_EQ(logged.length, 20u);

  char path[1024] = {};
  ASSERT_EQ(Lock(), SVC_OK);
  ASSERT_EQ(DtbClsGetDisplayPath(&engine_, &command, 0, sizeof path, path), SVC_OK);
  SVC_HANDLE hive = 0;
  // The hive is opened, measured, read whole and closed under one hold of the database lock, and
  // decoded after it is released.
  ASSERT_EQ(DtbClsOpenHive(&engine_, &job_, task->logNumber, 0x21, &hive), SVC_OK);
  uint32_t size = 0;
  EXPECT_EQ(DtbClsGetHiveSize(&engine_, hive, &size), SVC_OK);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(DtbClsReadHive(&engine_, hive, 0, size, bytes.data()), SVC_OK);
  SUP_IGNORE_STATUS(DtbClsCloseHive(&engine_, hive));
  Unlock();
  const std::vector<joblog_records::Line> lines = joblog_records::Lines(bytes);
  // Checked first, as the next lines index the heading and the output line directly.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, path);
  // This is the status 5 that CommandResult puts into the record.
  EXPECT_EQ(lines[1].value, 5u) << "a failure command's line carries its status";
  EXPECT_EQ(lines[1].first, "disk not ready");
  for (const auto& line : lines) EXPECT_NE(line.first, "by a stranger");
}

}  // namespace
