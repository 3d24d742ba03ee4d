// Tasks: allocation with a login's ticket that the catalog service checks, the job's commands
// around the task's life, release once only, clean-up when the runner's connection goes, the
// pause that a cancel ends at once, and the gate's task rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dtb/view.h"
#include "handle_int.h"
#include "ods_fixture.h"
#include "sup/instance.h"
#include "sup/ticket.h"

namespace {

using ods_fixture::OdsReply;
using ods_fixture::OdsTest;
using server_fixture::Reply;
namespace fs = std::filesystem;

constexpr uint32_t kCmdGetTicket = 29;
constexpr uint32_t kJobClass = 830;
constexpr SVC_GUID kSettingObject{{0x1002, 0, 0, 0xFFFF0000}};

std::string Key(const SVC_GUID& id) {
  return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

// The catalog a task reads: tickets go to the catalog service of this process, which checks
// them and delegates the issuer's views; objects and properties come from the test's table.
class TaskTest : public OdsTest {
 public:
  static TaskTest*& Current() {
    static TaskTest* current = nullptr;
    return current;
  }

  struct Stored {
    DTBOBJECT record;
    std::map<uint32_t, std::vector<uint8_t>> properties;
  };
  std::map<std::string, Stored> objects_;
  std::vector<SVC_HANDLE> contexts_;
  std::vector<SVC_HANDLE> views_;  // a task view is its index plus one; released: 0
  std::vector<uint32_t> stopCodes_;
  struct Logged {
    uint32_t type;
    uint32_t exitCode;
    uint32_t status;
    std::string output;
  };
  std::vector<Logged> logged_;
  uint32_t hostRights_ = 0;

  uint32_t Authenticate(SVC_HANDLE context, const _tagDTBTKT& ticket) {
    std::vector<uint8_t> body(DTB_TICKET_WIRE_BYTES);
    DtbEncodeTicket(ticket, body.data());
    return Request(context, DTB_REQUEST_AUTHENTICATE, body).status;
  }

 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = (fs::temp_directory_path() / "odstaskXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    Current() = this;
    PrvOdsSetCatalogCalls(&Calls());
    host_ = Object("D");
    {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      ASSERT_EQ(support.status(), SVC_OK);
      support->objectId = host_;
    }
    Store(host_, 0x180, "host");
    Store(kSettingObject, 0x230, "control");
    Property(kSettingObject, ODS_CATALOG_SETTING_PROPERTY, std::vector<uint8_t>(4, 0));
    job_ = Object("B");
    Store(job_, kJobClass, "nightly");
    options_.assign(ODS_JOB_OPTIONS_BYTES, 0);
    for (uint32_t i = 0; i < options_.size(); ++i) options_[i] = static_cast<uint8_t>(i + 1);
    Property(job_, ODS_JOB_OPTIONS_PROPERTY, options_);
    ASSERT_EQ(StartOds(), SVC_OK);
  }

  void TearDown() override {
    StopOds();
    PrvOdsSetCatalogCalls(nullptr);
    PrvOdsSetPauseStep(0);
    for (SVC_HANDLE context : contexts_) SUP_IGNORE_STATUS(PrvReleaseConnection(context));
    Current() = nullptr;
    fs::remove_all(folder_);
    OdsTest::TearDown();
  }

  void Store(const SVC_GUID& id, uint32_t classId, const char* name) {
    Stored& stored = objects_[Key(id)];
    stored.record.objectId = id;
    stored.record.classId = classId;
    std::snprintf(stored.record.name, sizeof stored.record.name, "%s", name);
  }

  void Property(const SVC_GUID& id, uint32_t property, const std::vector<uint8_t>& value) {
    objects_[Key(id)].properties[property] = value;
  }

  // The job's command property: the lines and the exit-code rule of the pre command.
  void Commands(const std::string& pre, const std::string& post, const std::string& fail) {
    std::vector<uint8_t> value(ODS_COMMAND_PROPERTY_BYTES, 0);
    const std::string lines[] = {pre, post, fail};
    for (uint32_t type = 0; type < 3; ++type) {
      std::memcpy(value.data() + 255 * type, lines[type].data(), lines[type].size());
      bytes::PutU32(value.data() + 777 + 4 * type, 1);  // on all hosts
    }
    Property(job_, ODS_COMMAND_PROPERTY, value);
  }

  std::string In(const char* name) { return (folder_ / name).string(); }

  std::string Read(const char* name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  _tagDTBTKT TicketOf(const SVC_GUID& user, SVC_HANDLE* issuer, uint64_t* view) {
    *issuer = LoggedIn(user);
    *view = OwnView(*issuer);
    const Reply reply = Request(*issuer, kCmdGetTicket, {});
    EXPECT_EQ(reply.status, SVC_OK);
    if (reply.body.size() < DTB_TICKET_WIRE_BYTES) return _tagDTBTKT{};
    return DtbDecodeTicket(reply.body.data());
  }

  OdsReply AllocateTask(SVC_HANDLE connection, const _tagDTBTKT& ticket, uint64_t view,
                        uint64_t* task) {
    ODS_ALLOCATE_TASK_REQUEST request{};
    request.job = job_;
    request.task = 0x1234;
    request.view = view;
    request.ticket = ticket;
    std::vector<uint8_t> packet(200, 0);
    uint32_t length = 0;
    EXPECT_EQ(OdsPutRequest_ALLOCATE_TASK(&request, 200, packet.data(), &length), SVC_OK);
    const OdsReply reply =
        Send(connection, ODS_REQUEST_ALLOCATE_TASK, {packet.begin() + 20, packet.begin() + length});
    *task = reply.status == SVC_OK && reply.packet.size() >= 28
                ? bytes::GetU64(reply.packet.data() + 20)
                : 0;
    return reply;
  }

  // A task allocated on a new connection with a ticket of the first user's login.
  uint64_t NewTask(SVC_HANDLE* runner) {
    SVC_HANDLE issuer = 0;
    uint64_t view = 0;
    const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
    *runner = Remote();
    uint64_t task = 0;
    EXPECT_EQ(AllocateTask(*runner, ticket, view, &task).status, SVC_OK);
    return task;
  }

  OdsReply AllocateDummy(SVC_HANDLE connection, const _tagDTBTKT& ticket, uint64_t view,
                         uint64_t* task) {
    ODS_ALLOCATE_DUMMY_TASK_REQUEST request{ticket, view};
    std::vector<uint8_t> packet(200, 0);
    uint32_t length = 0;
    EXPECT_EQ(OdsPutRequest_ALLOCATE_DUMMY_TASK(&request, 200, packet.data(), &length), SVC_OK);
    const OdsReply reply = Send(connection, ODS_REQUEST_ALLOCATE_DUMMY_TASK,
                                {packet.begin() + 20, packet.begin() + length});
    *task = reply.status == SVC_OK && reply.packet.size() >= 28
                ? bytes::GetU64(reply.packet.data() + 20)
                : 0;
    return reply;
  }

  OdsReply Release(SVC_HANDLE connection, uint64_t task, uint32_t jobStatus) {
    ODS_TASK_WORD request{task, jobStatus};
    std::vector<uint8_t> packet(64, 0);
    uint32_t length = 0;
    EXPECT_EQ(OdsPutRequest_TaskWord(&request, 64, packet.data(), &length), SVC_OK);
    return Send(connection, ODS_REQUEST_RELEASE_TASK,
                {packet.begin() + 20, packet.begin() + length});
  }

  OdsReply Message(SVC_HANDLE connection, uint64_t task) {
    ODS_TASK_MESSAGE request{1, task};
    std::vector<uint8_t> packet(64, 0);
    uint32_t length = 0;
    EXPECT_EQ(OdsPutRequest_TASK(&request, 64, packet.data(), &length), SVC_OK);
    return Send(connection, ODS_REQUEST_TASK, {packet.begin() + 20, packet.begin() + length});
  }

  // The connection's clean-up runs on the work pool: wait, bounded, for the task to go.
  bool TaskGone(uint64_t task) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      _tagODSTSK* record = nullptr;
      if (PrvGetOdsTaskEx(task, &record) != SVC_OK) return true;
      SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  uint32_t OpenViews() const {
    uint32_t open = 0;
    for (SVC_HANDLE view : views_) open += view != 0 ? 1 : 0;
    return open;
  }

  static const ODS_CATALOG_CALLS& Calls();

  fs::path folder_;
  SVC_GUID host_{};
  SVC_GUID job_{};
  std::vector<uint8_t> options_;
};

namespace calls {

uint32_t AllocateContext(SVC_HANDLE* context) {
  const uint32_t status = PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, context);
  if (status == SVC_OK) TaskTest::Current()->contexts_.push_back(*context);
  return status;
}

uint32_t Authenticate(SVC_HANDLE context, const _tagDTBTKT* ticket) {
  return TaskTest::Current()->Authenticate(context, *ticket);
}

uint32_t ConnectView(SVC_HANDLE context, SVC_HANDLE, SVC_HANDLE* view) {
  auto& views = TaskTest::Current()->views_;
  views.push_back(context);
  *view = views.size();
  return SVC_OK;
}

uint32_t GetObject(SVC_HANDLE view, const SVC_GUID* id, DTBOBJECT* object) {
  TaskTest* test = TaskTest::Current();
  if (view == 0 || view > test->views_.size() || test->views_[view - 1] == 0) return 36;
  auto found = test->objects_.find(Key(*id));
  if (found == test->objects_.end()) return SVC_NOT_FOUND;
  *object = found->second.record;
  return SVC_OK;
}

uint32_t GetProperty(SVC_HANDLE view, const SVC_GUID* id, uint32_t property, uint32_t size,
                     void* value) {
  TaskTest* test = TaskTest::Current();
  if (view == 0 || view > test->views_.size() || test->views_[view - 1] == 0) return 36;
  auto found = test->objects_.find(Key(*id));
  if (found == test->objects_.end()) return SVC_NOT_FOUND;
  auto prop = found->second.properties.find(property);
  if (prop == found->second.properties.end()) return SVC_NOT_FOUND;
  std::memcpy(value, prop->second.data(), std::min<size_t>(size, prop->second.size()));
  return SVC_OK;
}

uint32_t ObjectRights(const _tagDTBTKT*, const SVC_GUID*, uint32_t* rights) {
  *rights = TaskTest::Current()->hostRights_;
  return SVC_OK;
}

uint32_t StopJob(SVC_HANDLE, const SVC_GUID*, uint32_t code) {
  TaskTest::Current()->stopCodes_.push_back(code);
  return SVC_OK;
}

uint32_t LogResult(SVC_HANDLE, SVC_HANDLE, uint32_t type, const SVC_GUID*, const SVC_GUID*,
                   const BVR_PREPOSTCMD_RESULT* result) {
  TaskTest::Current()->logged_.push_back({type, result->exitCode, result->status, result->output});
  return SVC_OK;
}

uint32_t ReleaseView(SVC_HANDLE view) {
  auto& views = TaskTest::Current()->views_;
  if (view == 0 || view > views.size()) return 36;
  views[view - 1] = 0;
  return SVC_OK;
}

uint32_t ReleaseContext(SVC_HANDLE context) {
  auto& contexts = TaskTest::Current()->contexts_;
  for (auto at = contexts.begin(); at != contexts.end(); ++at) {
    if (*at != context) continue;
    contexts.erase(at);
    return PrvReleaseConnection(context);
  }
  return 36;
}

}  // namespace calls

const ODS_CATALOG_CALLS& TaskTest::Calls() {
  static const ODS_CATALOG_CALLS table = {
      calls::AllocateContext, calls::Authenticate,   calls::ConnectView, calls::GetObject,
      calls::GetProperty,     calls::ObjectRights,   calls::StopJob,     calls::LogResult,
      calls::ReleaseView,     calls::ReleaseContext,
  };
  return table;
}

TEST_F(TaskTest, ALoginsTicketMakesATaskThatReadsItsJobAndHost) {
  Commands("printf '%s' $jobname$ > " + In("pre"), "", "");
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  const SVC_HANDLE runner = Remote();
  uint64_t task = 0;
  const OdsReply reply = AllocateTask(runner, ticket, view, &task);
  ASSERT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, ODS_TASK_REPLY_BYTES);
  ASSERT_NE(task, 0u);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  EXPECT_EQ(record->jobClass, kJobClass);
  EXPECT_STREQ(record->job.name, "nightly");
  EXPECT_EQ(std::memcmp(&record->hostId, &host_, sizeof host_), 0);
  EXPECT_EQ(std::memcmp(record->jobOptions, options_.data(), options_.size()), 0);
  EXPECT_EQ(record->catalogSetting, 0u);
  EXPECT_EQ(record->catalogTask, 0x1234u);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  EXPECT_EQ(Read("pre"), "nightly");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].type, ODS_COMMAND_PRE);
  // The runner's connection now acts for the ticket's login.
  _tagDTBTKT recorded{};
  ASSERT_EQ(SvcGetConnectionTicketLogin(runner, &recorded), SVC_OK);
  EXPECT_EQ(recorded.check1, ticket.check1);
}

TEST_F(TaskTest, AChangedCheckValueFailsWithTheCatalogsStatusLeavingNothing) {
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  ticket.check2 ^= 1;
  SVC_HANDLE probe = Remote();
  const uint32_t refused = Authenticate(probe, ticket);
  ASSERT_NE(refused, SVC_OK);
  const uint32_t tasks = HandleCount(ODS_HANDLE_TASK);
  const SVC_HANDLE runner = Remote();
  uint64_t task = 0;
  EXPECT_EQ(AllocateTask(runner, ticket, view, &task).status, refused);
  EXPECT_EQ(task, 0u);
  EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), tasks);
  EXPECT_TRUE(contexts_.empty());
  EXPECT_EQ(OpenViews(), 0u);
  _tagDTBTKT recorded{};
  EXPECT_TRUE(SvcGetConnectionTicketLogin(runner, &recorded) != SVC_OK || recorded.check1 == 0);
}

TEST_F(TaskTest, ReleaseRunsThePostCommandWithTheStatusOnceOnly) {
  Commands("", "printf '%s' $jobccode$ >> " + In("post"),
           "printf '%s' $jobccode$ >> " + In("fail"));
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  EXPECT_EQ(Read("post"), "0");
  EXPECT_NE(Release(runner, task, 0).status, SVC_OK);
  EXPECT_EQ(Read("post"), "0");
  EXPECT_EQ(Read("fail"), "");
  EXPECT_TRUE(contexts_.empty());
  EXPECT_EQ(OpenViews(), 0u);
}

TEST_F(TaskTest, AClosedRunnerConnectionRunsTheFailCommandWith47) {
  Commands("", "printf post > " + In("post"), "printf '%s' $jobccode$ > " + In("fail"));
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  SVC_HANDLE runner = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &runner), SVC_OK);
  uint64_t task = 0;
  ASSERT_EQ(AllocateTask(runner, ticket, view, &task).status, SVC_OK);
  ASSERT_EQ(PrvReleaseConnection(runner), SVC_OK);
  ASSERT_TRUE(TaskGone(task));
  EXPECT_EQ(Read("fail"), "47");
  EXPECT_EQ(Read("post"), "");
}

TEST_F(TaskTest, APausedCheckEndsAsSoonAsTheTaskIsCancelled) {
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  record->flags.store(ODS_TASK_PAUSED);
  PrvOdsSetPauseStep(600000);
  auto check =
      std::async(std::launch::async, [record] { return OdsClsCheckTaskCancel(record, 0); });
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  LclTaskCancel(record);
  ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(check.get(), ODS_STATUS_CANCELLED);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
}

TEST_F(TaskTest, TaskMessagesAfterTheReleaseBeganAreCancelled) {
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  EXPECT_EQ(Message(runner, task).status, SVC_NOT_HANDLED);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  record->releaseBegun.store(1);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  EXPECT_EQ(Message(runner, task).status, ODS_STATUS_CANCELLED);
  record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  record->releaseBegun.store(0);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
}

TEST_F(TaskTest, GateServesTasksToTheirOwnerAndForeignTasksToTheirTicket) {
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  SVC_HANDLE otherIssuer = 0;
  uint64_t otherView = 0;
  const _tagDTBTKT otherTicket = TicketOf(other_, &otherIssuer, &otherView);
  const SVC_HANDLE owner = Remote();
  uint64_t task = 0;
  ASSERT_EQ(AllocateTask(owner, ticket, view, &task).status, SVC_OK);
  // A connection that owns a task of its own may not touch another's.
  const SVC_HANDLE neighbour = Remote();
  uint64_t neighbours = 0;
  ASSERT_EQ(AllocateTask(neighbour, otherTicket, otherView, &neighbours).status, SVC_OK);
  EXPECT_EQ(Release(neighbour, task, 0).status, ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Message(neighbour, task).status, ODS_STATUS_NO_RIGHTS);

  // A foreign task: served after a dummy task with its own ticket, refused after another's.
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  record->foreign = 1;
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  const SVC_HANDLE same = Remote();
  uint64_t dummy = 0;
  ASSERT_EQ(AllocateDummy(same, ticket, view, &dummy).status, SVC_OK);
  EXPECT_EQ(Message(same, task).status, SVC_NOT_HANDLED);
  const SVC_HANDLE another = Remote();
  uint64_t otherDummy = 0;
  ASSERT_EQ(AllocateDummy(another, otherTicket, otherView, &otherDummy).status, SVC_OK);
  EXPECT_EQ(Message(another, task).status, ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Message(Local(), task).status, SVC_NOT_HANDLED);
}

// Objects on task 0 or a dummy task reach the host's own data: a login holding 0x40 on the
// machine object, else 1001.
TEST_F(TaskTest, HostDataNeedsTheSupervisorRightOnTheMachine) {
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  const SVC_HANDLE caller = Remote();
  uint64_t dummy = 0;
  ASSERT_EQ(AllocateDummy(caller, ticket, view, &dummy).status, SVC_OK);
  ODS_CALLER facts{};
  ASSERT_EQ(PrvOdsGetCaller(caller, &facts), SVC_OK);
  EXPECT_TRUE(facts.authenticated);
  hostRights_ = 0x3F;
  EXPECT_EQ(PrvOdsCheckHostRight(facts), ODS_STATUS_NO_RIGHTS);
  hostRights_ = ODS_RIGHT_SUPERVISOR;
  EXPECT_EQ(PrvOdsCheckHostRight(facts), SVC_OK);
  ODS_CALLER stranger{};
  ASSERT_EQ(PrvOdsGetCaller(Remote(), &stranger), SVC_OK);
  EXPECT_EQ(PrvOdsCheckHostRight(stranger), ODS_STATUS_NO_RIGHTS);
}

}  // namespace

namespace {

// The module's stop releases its tasks with 47 while the filters still stand, then takes the
// filters down: nothing of either is left.
TEST_F(TaskTest, StopReleasesTasksWithTheFailCommandAndThenTheFilters) {
  Commands("", "", "printf '%s' $jobccode$ > " + In("fail"));
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  const uint32_t tasks = HandleCount(ODS_HANDLE_TASK);
  ASSERT_NE(OdsClsGetGlobalExcludeList()->first, nullptr);
  StopOds();
  EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), tasks - 1);
  EXPECT_EQ(Read("fail"), "47");
  EXPECT_EQ(OdsClsGetGlobalExcludeList()->first, nullptr);
  EXPECT_TRUE(contexts_.empty());
}

}  // namespace

namespace {

// With the catalog's setting on, a pre command naming its program with a directory is refused
// with 173 and its line kept as the output; the bare name runs.
TEST_F(TaskTest, RestrictedCommandsRefuseAProgramGivenWithADirectory) {
  Property(kSettingObject, ODS_CATALOG_SETTING_PROPERTY, {1, 0, 0, 0});
  const struct {
    const char* line;
    uint32_t status;
  } cases[] = {{"/usr/bin/true", ODS_STATUS_COMMAND_REFUSED}, {"true", SVC_OK}};
  for (const auto& c : cases) {
    Commands(c.line, "", "");
    logged_.clear();
    SVC_HANDLE runner = 0;
    const uint64_t task = NewTask(&runner);
    ASSERT_NE(task, 0u);
    ASSERT_EQ(logged_.size(), 1u) << c.line;
    EXPECT_EQ(logged_[0].status, c.status) << c.line;
    if (c.status == ODS_STATUS_COMMAND_REFUSED) {
      EXPECT_EQ(logged_[0].output, c.line);
    }
    EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  }
}

// A pre command's exit code stops the job only outside the range of its bounds.
TEST_F(TaskTest, PreCommandExitCodeOutsideTheRangeStopsTheJob) {
  const struct {
    const char* line;
    size_t stops;
  } cases[] = {{"exit 3", 0}, {"exit 7", 1}};
  for (const auto& c : cases) {
    Commands(c.line, "", "");
    std::vector<uint8_t> value = objects_[Key(job_)].properties[ODS_COMMAND_PROPERTY];
    bytes::PutU32(value.data() + 793, 1);
    bytes::PutU32(value.data() + 797, 1);
    bytes::PutU32(value.data() + 801, 5);
    bytes::PutU32(value.data() + 805, 1);
    Property(job_, ODS_COMMAND_PROPERTY, value);
    stopCodes_.clear();
    SVC_HANDLE runner = 0;
    const uint64_t task = NewTask(&runner);
    ASSERT_NE(task, 0u);
    EXPECT_EQ(stopCodes_.size(), c.stops) << c.line;
    if (c.stops != 0) {
      EXPECT_EQ(stopCodes_[0], ODS_STATUS_JOB_STOPPED);
    }
    EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  }
}

}  // namespace
