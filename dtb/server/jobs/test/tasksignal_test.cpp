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

constexpr uint32_t kCmdAuthenticate = 30;
constexpr uint32_t kCmdTaskSignal = 36;
constexpr uint32_t kCmdNextStream = 48;
constexpr uint32_t kCmdTaskName = 50;
constexpr uint32_t kCmdTaskObject = 52;
constexpr uint32_t kCmdCommandResult = 55;

class TaskSignalTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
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
  script_.endOnStop = false;
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = TicketConnection(task);
  if (GetParam().control != 0) Give(GetParam().control);
  const std::vector<uint8_t> sent = Signal(GetParam().kind, script_.handle);
  const Reply reply = Request(mover, kCmdTaskSignal, sent);
  EXPECT_EQ(reply.status, GetParam().status);
  ASSERT_EQ(reply.length, 248u);
  EXPECT_EQ(Get32(reply.body.data() + 224), GetParam().flags);
  // Only the answer word changed.
  std::vector<uint8_t> expected = sent;
  Put32(expected.data() + 224, GetParam().flags);
  EXPECT_EQ(reply.body, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TaskSignalKindTest,
    ::testing::Values(
        SignalCase{"Alive", 28, 0, SVC_OK, DTB_TASK_FLAGS_CREATED},
        SignalCase{"StreamError", 30, 0, SVC_OK, DTB_TASK_FLAGS_CREATED},
        SignalCase{"Unknown31", 31, 0, SVC_NOT_HANDLED, DTB_TASK_FLAGS_CREATED},
        SignalCase{"Below16", 3, 0, SVC_NOT_HANDLED, DTB_TASK_FLAGS_CREATED},
        SignalCase{"Paused", 28, DTB_CONTROL_PAUSE, SVC_OK,
                   DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_PAUSE},
        SignalCase{"Stopping", 28, DTB_CONTROL_STOP, SVC_STOP_REQUESTED,
                   DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_STOP},
        // A copy or import task asks for its flags before every object.
        SignalCase{"TaskFlags", 64, 0, SVC_OK, DTB_TASK_FLAGS_CREATED},
        SignalCase{"TaskFlagsPaused", 64, DTB_CONTROL_PAUSE, SVC_OK,
                   DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_PAUSE},
        SignalCase{"TaskFlagsStopping", 64, DTB_CONTROL_STOP, SVC_STOP_REQUESTED,
                   DTB_TASK_FLAGS_CREATED | DTB_TASK_FLAG_STOP},
        // Copy signals reach only a copy task's runner.
        SignalCase{"CopiedObjectElsewhere", 66, 0, SVC_NOT_HANDLED, DTB_TASK_FLAGS_CREATED},
        SignalCase{"CopyEndElsewhere", 67, 0, SVC_NOT_HANDLED, DTB_TASK_FLAGS_CREATED}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// The end of a medium or of its data reserves a backup, restore or verify runner's context; a
// job of another class has none to reserve.
INSTANTIATE_TEST_SUITE_P(
    EndOfMedia, TaskSignalKindTest,
    ::testing::Values(SignalCase{"EndOfData", 48, 0, SVC_BAD_ARGUMENT, DTB_TASK_FLAGS_CREATED},
                      SignalCase{"EndOfMedia", 49, 0, SVC_BAD_ARGUMENT, DTB_TASK_FLAGS_CREATED}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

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
  for (SVC_HANDLE handle : {script_.handle, script_.handle + 1, SVC_HANDLE{0}}) {
    const std::vector<uint8_t> sent = Signal(28, handle);
    const Reply reply = Request(stranger, kCmdTaskSignal, sent);
    EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS) << handle;
    EXPECT_EQ(reply.body, sent);
    std::vector<uint8_t> byHandle(8);
    Put64(byHandle.data(), handle);
    EXPECT_EQ(Request(stranger, kCmdTaskObject, byHandle).status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(Request(stranger, kCmdTaskName, byHandle).status, DTB_STATUS_NO_RIGHTS);
    std::vector<uint8_t> walk(40);
    Put64(walk.data(), handle);
    const Reply stream = Request(stranger, kCmdNextStream, walk);
    EXPECT_EQ(stream.status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(stream.length, 44u);
    EXPECT_EQ(stream.body, std::vector<uint8_t>(24, 0));
  }
  const PrvTaskGuard lock(task);
  EXPECT_EQ(task->userCount, 0u);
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
  EXPECT_TRUE(Same(store_fixture::GetId(object.body.data()), job_));
  const Reply names = Request(mover, kCmdTaskName, byHandle);
  EXPECT_EQ(names.status, SVC_OK);
  ASSERT_EQ(names.length, 788u);
  EXPECT_STREQ(reinterpret_cast<const char*>(names.body.data()), "Nightly");

  Release(0);
  WaitForEnd();
  ASSERT_EQ(StopCatalog(), SVC_OK);  // returns once the task is gone
  ASSERT_EQ(StartCatalog(), SVC_OK);
  uint32_t status = 0;
  const SVC_HANDLE late = Authenticate(ticket, &status);
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(PrvGetConnectionLogin(late, &login), DTB_STATUS_NO_RIGHTS);
}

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

  EXPECT_EQ(Request(stranger, kCmdCommandResult,
                    CommandResult(script_.handle, command, 2, home_, "by a stranger"))
                .status,
            DTB_STATUS_NO_RIGHTS);
  std::vector<uint8_t> unterminated = CommandResult(script_.handle, command, 2, home_, "");
  std::fill(unterminated.begin() + 44 + 16, unterminated.begin() + 44 + 16 + 8192, 'x');
  EXPECT_EQ(Request(mover, kCmdCommandResult, unterminated).status, SVC_BAD_ARGUMENT);
  const Reply logged = Request(mover, kCmdCommandResult,
                               CommandResult(script_.handle, command, 2, home_, "disk not ready"));
  EXPECT_EQ(logged.status, SVC_OK);
  EXPECT_EQ(logged.length, 20u);

  char path[1024] = {};
  char forPath[1024] = {};
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetDisplayPath(&engine_, &command, 0, sizeof path, path), SVC_OK);
    ASSERT_EQ(DtbClsGetDisplayPath(&engine_, &home_, 0, sizeof forPath, forPath), SVC_OK);
    SVC_HANDLE hive = 0;
    ASSERT_EQ(DtbClsOpenHive(&engine_, &job_, task->logNumber, 0x21, &hive), SVC_OK);
    size = 0;
    EXPECT_EQ(DtbClsGetHiveSize(&engine_, hive, &size), SVC_OK);
    bytes.resize(size);
    EXPECT_EQ(DtbClsReadHive(&engine_, hive, 0, size, bytes.data()), SVC_OK);
    SUP_IGNORE_STATUS(DtbClsCloseHive(&engine_, hive));
  }
  const std::vector<joblog_records::Line> lines = joblog_records::Lines(bytes);
  // The heading, type, text, the object it ran for, start, end and result, all in the section
  // of pre- and post-commands; a failure command's type and a failed result are error lines.
  struct Expected {
    uint32_t kind;
    std::string first, second;
    uint32_t value;
  };
  const std::vector<Expected> expected = {
      {DTB_LOG_SUBSECTION_HEADING, path, "", 0},
      {DTB_LOG_ERROR_STRING_STRING, "Command type", "Job failure command", 0},
      {DTB_LOG_STRING_STRING, "Command", "disk not ready", 0},
      {DTB_LOG_STRING_STRING, "Run for", forPath, 0},
      {DTB_LOG_STRING_DATE, "Started", "", 1000},
      {DTB_LOG_STRING_DATE, "Ended", "", 1010},
      {DTB_LOG_ERROR_STRING_STRING, "Result", "Failed (5)", 0}};
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].type & DTB_LOG_SECTION_MASK, 0xF000000u) << i;
    EXPECT_EQ(lines[i].type & ~uint32_t{DTB_LOG_SECTION_MASK}, expected[i].kind) << i;
    EXPECT_EQ(lines[i].first, expected[i].first) << i;
    EXPECT_EQ(lines[i].second, expected[i].second) << i;
    EXPECT_EQ(lines[i].value, expected[i].value) << i;
  }
}

// The stream walk over a runner's table: host A's streams 5 (three fork points), 7 (bound) and
// 9 (none), host B's 6.
class StreamWalkTest : public TaskSignalTest {
 protected:
  void SetUp() override {
    TaskSignalTest::SetUp();
    if (HasFatalFailure()) return;
    script_.streams = {Stream(hostA_, 5, 0x51, false, 3), Stream(hostB_, 6, 0x61, false, 1),
                       Stream(hostA_, 7, 0x71, true, 2), Stream(hostA_, 9, 0x91, false, 0)};
  }

  DTBTSK_PREALLOCATED_STREAM Stream(const SVC_GUID& node, uint32_t word3, uint32_t word, bool bound,
                                    uint32_t forks) {
    DTBTSK_PREALLOCATED_STREAM stream{};
    stream.node = node;
    stream.id = SVC_GUID{{0x1002, 0x77, 0x88, word3}};
    stream.word = word;
    stream.bound = bound;
    stream.forkCount = forks;
    stream.forkPoints = forks_;
    return stream;
  }

  std::vector<uint8_t> Walk(SVC_HANDLE task, const SVC_GUID& node, uint32_t cursorWord3) {
    std::vector<uint8_t> body(40);
    Put64(body.data(), task);
    store_fixture::PutId(body, 8, node);
    store_fixture::PutId(body, 24, SVC_GUID{{0x1002, 0x77, 0x88, cursorWord3}});
    return body;
  }

  const SVC_GUID hostA_{{0x1002, 0xA, 0, 0x100}};
  const SVC_GUID hostB_{{0x1002, 0xB, 0, 0x200}};
  const SVC_GUID forks_[3] = {
      {{0x1002, 1, 0, 0x31}}, {{0x1002, 2, 0, 0x32}}, {{0x1002, 3, 0, 0x33}}};
};

TEST_F(StreamWalkTest, EachAnswerIsTheNodesNextUnboundStreamAfterTheCursor) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = TicketConnection(task);
  struct Case {
    const char* name;
    bool hostA;
    uint32_t cursor;  // word 3
    uint32_t status;
    uint32_t stream;  // word 3 of the answer
    uint32_t word;
    uint32_t forks;
  };
  const Case cases[] = {
      {"a cleared cursor starts at the first", true, 0, SVC_OK, 5, 0x51, 3},
      {"the bound one and the other host's are passed over", true, 5, SVC_OK, 9, 0x91, 0},
      {"a cursor between streams", true, 8, SVC_OK, 9, 0x91, 0},
      {"after the last", true, 9, SVC_NOT_FOUND, 0, 0, 0},
      {"the other host's only stream", false, 0, SVC_OK, 6, 0x61, 1},
      {"the other host after its stream", false, 6, SVC_NOT_FOUND, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply =
        Request(mover, kCmdNextStream, Walk(script_.handle, c.hostA ? hostA_ : hostB_, c.cursor));
    EXPECT_EQ(reply.status, c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(reply.length, 44u);
      EXPECT_EQ(reply.body, std::vector<uint8_t>(24, 0));
      continue;
    }
    ASSERT_EQ(reply.length, 44u + 16 * c.forks);
    EXPECT_EQ(Get32(reply.body.data()), c.word);
    EXPECT_TRUE(Same(store_fixture::GetId(reply.body.data() + 4),
                     SVC_GUID{{0x1002, 0x77, 0x88, c.stream}}));
    EXPECT_EQ(Get32(reply.body.data() + 20), c.forks);
    for (uint32_t i = 0; i < c.forks; ++i)
      EXPECT_TRUE(Same(store_fixture::GetId(reply.body.data() + 24 + 16 * i), forks_[i])) << i;
  }
  // A short request is answered with the header alone.
  std::vector<uint8_t> shortBody = Walk(script_.handle, hostA_, 0);
  shortBody.resize(39);
  const Reply refused = Request(mover, kCmdNextStream, shortBody);
  EXPECT_EQ(refused.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(refused.length, 20u);
}

TEST_F(StreamWalkTest, ATaskWithoutAStreamTableOrRunnerDataHasNoStreamToHandOut) {
  struct Case {
    const char* name;
    bool attach;
    bool table;
    uint32_t status;
  };
  for (const Case& c : {Case{"no table", true, false, SVC_NOT_FOUND},
                        Case{"no runner data", false, true, SVC_STOP_REQUESTED}}) {
    SCOPED_TRACE(c.name);
    script_.attach = c.attach;
    if (c.table) {
      script_.streams = {Stream(hostA_, 5, 0x51, false, 3)};
    } else {
      script_.streams.clear();
    }
    const uint32_t starts = script_.starts + 1;
    // A job of its own: the last case's task may still hold its job while it ends.
    ASSERT_EQ(RunAsClient(AddJob(c.name)), SVC_OK);
    DTBTASK* task = WaitForStart(starts);
    ASSERT_NE(task, nullptr);
    const SVC_HANDLE mover = TicketConnection(task);
    const Reply reply = Request(mover, kCmdNextStream, Walk(script_.handle, hostA_, 0));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.length, 44u);
    Release(0);
    WaitForEnd(starts);
  }
}

}  // namespace
