// Tasks: allocation with a login's ticket that the catalog service checks, the job's commands
// around the task's life, release once only, clean-up when the runner's connection goes, the
// pause that a cancel ends at once, and the gate's task rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "dbsxstore_int.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/view.h"
#include "fault_points.h"
#include "handle_int.h"
#include "ods/classdrv.h"
#include "ods_fixture.h"
#include "odsxcmd_int.h"
#include "odsxflt_int.h"
#include "odsxgate_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "osux_fixture.h"
#include "socket_int.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/ticket.h"
#include "testagent.h"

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
  // A connection authenticated by a dummy task with the task's own ticket is served the task;
  // one authenticated with another login's is refused.
  void ExpectServedOnItsTicketOnly(uint64_t task, const _tagDTBTKT& ticket, uint64_t view,
                                   const _tagDTBTKT& otherTicket, uint64_t otherView) {
    const SVC_HANDLE same = Remote();
    uint64_t dummy = 0;
    ASSERT_EQ(AllocateDummy(same, ticket, view, &dummy).status, SVC_OK);
    EXPECT_EQ(Message(same, task).status, SVC_NOT_HANDLED);
    const SVC_HANDLE another = Remote();
    uint64_t otherDummy = 0;
    ASSERT_EQ(AllocateDummy(another, otherTicket, otherView, &otherDummy).status, SVC_OK);
    EXPECT_EQ(Message(another, task).status, ODS_STATUS_NO_RIGHTS);
  }
  static TaskTest*& Current() {
    static TaskTest* current = nullptr;
    return current;
  }

  struct Stored {
    DTBOBJECT record;
    std::map<uint32_t, std::vector<uint8_t>> properties;
  };
  std::map<std::string, Stored> objects_;
  std::map<std::string, std::string> paths_;  // by object: its path as "/"-separated names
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
    PrvSetNetworkSupport(1);
    PrvOdsSetCatalogCalls(nullptr);
    fault_points::SetValue(kOdsPauseStepPoint, 0);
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
  // A release withdraws the handle before it runs the end command and frees the record, so the
  // task is gone only once no task handle is left allocated (each test holds just this one).
  bool TaskGone(uint64_t task) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      _tagODSTSK* record = nullptr;
      if (PrvGetOdsTaskEx(task, &record) == SVC_OK) {
        SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
      } else if (HandleCount(ODS_HANDLE_TASK) == 0) {
        return true;
      }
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

uint32_t GetPath(SVC_HANDLE view, const SVC_GUID* id, uint32_t size, DTBPATH* path) {
  TaskTest* test = TaskTest::Current();
  if (view == 0 || view > test->views_.size() || test->views_[view - 1] == 0) return 36;
  auto found = test->paths_.find(Key(*id));
  if (found == test->paths_.end()) return SVC_NOT_FOUND;
  return EntGetPathFromString(found->second.c_str(), size, path);
}

uint32_t HostReport(SVC_HANDLE, uint32_t, const uint8_t*, uint32_t) {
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
      calls::ReleaseView,     calls::ReleaseContext, calls::GetPath,     calls::HostReport,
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

// "jobpath" holds the job's display path when the catalog gives one, and is unset otherwise.
TEST_F(TaskTest, ThePreCommandSeesTheJobsDisplayPath) {
  const struct {
    const char* stored;  // nullptr: the catalog has no path
    const char* seen;
  } cases[] = {
      {"Jobs/Nightly run", "/Jobs/Nightly run"},
      {"Jobs/a\";touch x;\"", "/Jobs/a\";touch x;\""},
      {nullptr, ""},
  };
  Commands("printf '%s' $jobpath$ > " + In("pre"), "", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    paths_.clear();
    if (c.stored != nullptr) paths_[Key(job_)] = c.stored;
    SVC_HANDLE runner = 0;
    const uint64_t task = NewTask(&runner);
    ASSERT_NE(task, 0u);
    EXPECT_EQ(Read("pre"), c.seen);
    EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  }
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists(In("x")));
}

// The task's reads through the catalog client itself: the job and host objects and the
// properties as this process's catalog service keeps them.
TEST_F(TaskTest, TheCatalogServiceGivesTheTaskItsJobHostAndProperties) {
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &job_, ODS_JOB_OPTIONS_PROPERTY,
                                static_cast<uint32_t>(options_.size()), 0, options_.data()),
              SVC_OK);
    const uint8_t setting[4] = {7, 0, 0, 0};
    EXPECT_EQ(DtbClsPutProperty(&engine_, &root_, ODS_CATALOG_SETTING_PROPERTY, sizeof setting, 0,
                                setting),
              SVC_OK);
    Commands("printf '%s' $jobpath$ > " + In("pre"), "", "");
    const std::vector<uint8_t>& commands = objects_[Key(job_)].properties[ODS_COMMAND_PROPERTY];
    EXPECT_EQ(DtbClsPutProperty(&engine_, &job_, ODS_COMMAND_PROPERTY,
                                static_cast<uint32_t>(commands.size()), 0, commands.data()),
              SVC_OK);
  }
  Assign(user_, root_, DTB_RIGHT_SUPERVISOR);
  // The catalog client's own calls, served by this process's catalog.
  PrvOdsSetCatalogCalls(nullptr);
  PrvSetNetworkSupport(0);
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  EXPECT_STREQ(record->job.name, "B");
  EXPECT_EQ(std::memcmp(&record->job.objectId, &job_, sizeof job_), 0);
  EXPECT_STREQ(record->host.name, "D");
  EXPECT_EQ(std::memcmp(record->jobOptions, options_.data(), options_.size()), 0);
  EXPECT_EQ(record->catalogSetting, 7u);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  // The job's path from the catalog's top, whose name is the catalog server's.
  const std::string path = Read("pre");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_GT(path.size(), std::string("/A/B").size());
  EXPECT_TRUE(path.ends_with("/A/B")) << path;
  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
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

// Once the first release is through, the handle is gone: a second release is refused like any
// handle the connection does not own, and runs nothing.
TEST_F(TaskTest, ReleaseRunsThePostCommandWithTheStatusOnceOnly) {
  Commands("", "printf '%s' $jobccode$ >> " + In("post"),
           "printf '%s' $jobccode$ >> " + In("fail"));
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  EXPECT_EQ(Read("post"), "0");
  EXPECT_EQ(Release(runner, task, 0).status, ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(Read("post"), "0");
  EXPECT_EQ(Read("fail"), "");
  EXPECT_TRUE(contexts_.empty());
  EXPECT_EQ(OpenViews(), 0u);
}

// A command's result goes to the catalog once: logging again sends nothing, and the release
// logs its post command's result without the pre command's again.
TEST_F(TaskTest, ACommandResultIsLoggedOnce) {
  Commands("true", "true", "true");
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].type, ODS_COMMAND_PRE);
  EXPECT_EQ(OdsClsExecLogCommandByTask(task), SVC_OK);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  EXPECT_EQ(OdsClsExecLogCommandByTaskPtr(record), SVC_OK);
  EXPECT_EQ(OdsClsExecLogCommand(record->command), SVC_OK);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  EXPECT_EQ(logged_.size(), 1u);
  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[1].type, ODS_COMMAND_POST);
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
  fault_points::SetValue(kOdsPauseStepPoint, 600000);
  blocked_thread::Call check([record] { return OdsClsCheckTaskCancel(record, 0); });
  EXPECT_TRUE(check.WaitUntilBlocked());
  EXPECT_FALSE(check.Ended()) << "the paused check did not wait";
  LclTaskCancel(record);
  EXPECT_EQ(check.Result(), ODS_STATUS_CANCELLED);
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
  // The node's own code is served another connection's task.
  EXPECT_EQ(Message(Local(), task).status, SVC_NOT_HANDLED);

  // A foreign task: served after a dummy task with its own ticket, refused after another's.
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  record->foreign = 1;
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  ExpectServedOnItsTicketOnly(task, ticket, view, otherTicket, otherView);
  EXPECT_EQ(Message(Local(), task).status, SVC_NOT_HANDLED);
}

// A host task the catalog allocated over the wire is reached by the restore's other
// connection that authenticated with the same ticket; another login's connection and one
// without a ticket are refused. Its owner stays served after a dummy task of another login
// authenticated the owner's connection again, as the catalog's scans of the host do.
TEST_F(TaskTest, AHostTaskAllocatedOverTheWireServesItsTicketOnAnotherConnection) {
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  SVC_HANDLE otherIssuer = 0;
  uint64_t otherView = 0;
  const _tagDTBTKT otherTicket = TicketOf(other_, &otherIssuer, &otherView);
  const SVC_HANDLE owner = Remote();
  uint64_t task = 0;
  ASSERT_EQ(AllocateTask(owner, ticket, view, &task).status, SVC_OK);
  EXPECT_EQ(Message(owner, task).status, SVC_NOT_HANDLED);
  uint64_t scanDummy = 0;
  ASSERT_EQ(AllocateDummy(owner, otherTicket, otherView, &scanDummy).status, SVC_OK);
  EXPECT_EQ(Message(owner, task).status, SVC_NOT_HANDLED);

  ExpectServedOnItsTicketOnly(task, ticket, view, otherTicket, otherView);
  EXPECT_EQ(Message(Remote(), task).status, ODS_STATUS_NO_RIGHTS);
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
// with 173 and its line kept as the output; the bare name runs. A line that fills its field
// with no end is refused with 36 before the restriction reads it, and runs nothing.
TEST_F(TaskTest, RestrictedCommandsRefuseAProgramGivenWithADirectory) {
  Property(kSettingObject, ODS_CATALOG_SETTING_PROPERTY, {1, 0, 0, 0});
  std::string unterminated = "/usr/bin/touch " + In("ran") + " ";
  unterminated.resize(ODS_COMMAND_LINE_BYTES, 'x');
  const struct {
    std::string line;
    uint32_t status;
  } cases[] = {
      {"/usr/bin/true", ODS_STATUS_COMMAND_REFUSED},
      {"true", SVC_OK},
      {unterminated, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Commands(c.line, "", "");
    logged_.clear();
    SVC_HANDLE runner = 0;
    const uint64_t task = NewTask(&runner);
    ASSERT_NE(task, 0u);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0].status, c.status);
    if (c.status == ODS_STATUS_COMMAND_REFUSED) {
      EXPECT_EQ(logged_[0].output, c.line);
    } else if (c.status != SVC_OK) {
      EXPECT_EQ(logged_[0].output, "");
    }
    EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  }
  EXPECT_FALSE(fs::exists(In("ran")));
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

// A job's post command that is not for every host is skipped on a node that is not the
// catalog's, and the trace names the skipped command in full.
TEST_F(TaskTest, ACommandSkippedOnThisHostIsNamedInTheTrace) {
  const std::string line = "touch " + In("ran") + " # 100% skipped";
  Commands("", line, "");
  std::vector<uint8_t> value = objects_[Key(job_)].properties[ODS_COMMAND_PROPERTY];
  bytes::PutU32(value.data() + 781, 0);  // the post command on this host only
  Property(job_, ODS_COMMAND_PROPERTY, value);
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  osux_fixture::TraceCapture trace;
  // This process holds the catalog; the command runs as on a node that does not.
  _tagSVCGLOBALDATA* global = SvcGetGlobalDataEx();
  const auto databaseServer = global->isDatabaseServer;
  global->isDatabaseServer = 0;
  const uint32_t status = OdsClsExecPostCommandByTaskPtr(record);
  global->isDatabaseServer = databaseServer;
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  EXPECT_EQ(status, SVC_OK);
  EXPECT_FALSE(fs::exists(In("ran")));
  const std::vector<std::string> texts = trace.Texts(ODS_TRACE_EXEC);
  const std::string expected =
      "OdsExec: Run on all hosts not enabled, and host not database, not attempting command " +
      line;
  EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end())
      << testing::PrintToString(texts);
  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
}

}  // namespace

namespace {

// Requests of the object slots, as a client sends them.
std::vector<uint8_t> ObjectRequestBody(uint32_t operation, uint64_t object, uint64_t task) {
  ODS_OBJECT_REQUEST request{};
  request.operation = operation;
  request.object = object;
  request.task = task;
  request.mode = ODS_OPEN_BACKUP;
  if (operation == ODS_OBJECT_OPEN) {
    _tagDTBCOMP leaf{};
    leaf.classId = 0x603;
    std::strcpy(leaf.name, "a");
    EXPECT_EQ(EntAppendPathComponent(&request.path, &leaf, sizeof request.path), SVC_OK);
  }
  std::vector<uint8_t> packet(ODS_PATH_MAX_BYTES + 200, 0);
  uint32_t length = 0;
  EXPECT_EQ(
      OdsPutRequest_OBJECT(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length),
      SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

std::vector<uint8_t> ReadRequestBody(uint64_t object) {
  ODS_HANDLE_BODY request{object};
  std::vector<uint8_t> packet(200, 0);
  uint32_t length = 0;
  EXPECT_EQ(OdsPutRequest_READ_OBJECT(&request, 200, packet.data(), &length), SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

std::vector<uint8_t> WriteRequestBody(uint64_t object) {
  ODS_DATA_HEADER request{};
  request.object = object;
  std::vector<uint8_t> packet(200, 0);
  uint32_t length = 0;
  EXPECT_EQ(OdsPutRequest_WRITE_OBJECT(&request, 200, packet.data(), &length), SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

// A caller of a slot that reaches the host's own data, the host's rights it is given, and the
// status the slot answers it.
struct HostCase {
  const char* what;
  SVC_HANDLE caller;
  uint64_t task;
  uint32_t rights;
  uint32_t status;
};

// Task 0 and a dummy task reach the host's own data for an in-process caller, or for a login
// holding 0x40 on the host's machine object; a stranger never.
std::vector<HostCase> HostDataCases(SVC_HANDLE stranger, SVC_HANDLE login, uint64_t dummy,
                                    SVC_HANDLE local) {
  return {
      {"stranger, task 0", stranger, 0, ODS_RIGHT_SUPERVISOR, ODS_STATUS_NO_RIGHTS},
      {"stranger, another's dummy", stranger, dummy, ODS_RIGHT_SUPERVISOR, ODS_STATUS_NO_RIGHTS},
      {"login without 0x40, task 0", login, 0, 0x3F, ODS_STATUS_NO_RIGHTS},
      {"login without 0x40, its dummy", login, dummy, 0x3F, ODS_STATUS_NO_RIGHTS},
      {"login with 0x40, task 0", login, 0, ODS_RIGHT_SUPERVISOR, SVC_OK},
      {"login with 0x40, its dummy", login, dummy, ODS_RIGHT_SUPERVISOR, SVC_OK},
      {"local, task 0", local, 0, 0, SVC_OK},
  };
}

// The task fixture with the test agent driving its two classes.
class ObjectGateTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(testagent::Start(&agent_), SVC_OK);
  }

  void TearDown() override {
    testagent::Stop(agent_);
    fault_points::SetValue(kOdsObjectCapPoint, 0);
    TaskTest::TearDown();
  }

  SVC_HANDLE agent_ = 0;

  // The object handle of an allocation's reply, 0 when refused.
  uint64_t AllocateObject(SVC_HANDLE connection, uint64_t task, uint32_t* status) {
    const OdsReply reply =
        Send(connection, ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_ALLOCATE, 0, task));
    *status = reply.status;
    return reply.status == SVC_OK && reply.packet.size() >= 32
               ? bytes::GetU64(reply.packet.data() + 24)
               : 0;
  }

  static bool ObjectExists(uint64_t object) {
    uint32_t info[ODS_OBJECT_INFO_WORDS]{};
    return PrvGetObjectInfo(object, info) == SVC_OK;
  }

  // Opens the object for backup on the agent's "held" directory, whose read the agent holds
  // until it is released, and waits until the read is under way.
  void OpenHeldRead(SVC_HANDLE runner, uint64_t object) {
    ODS_OBJECT_REQUEST open{};
    open.operation = ODS_OBJECT_OPEN;
    open.object = object;
    open.mode = ODS_OPEN_BACKUP;
    _tagDTBCOMP leaf{};
    leaf.classId = testagent::kDirectoryClass;
    std::strcpy(leaf.name, "held");
    ASSERT_EQ(EntAppendPathComponent(&open.path, &leaf, sizeof open.path), SVC_OK);
    std::vector<uint8_t> packet(ODS_PATH_MAX_BYTES + 200, 0);
    uint32_t length = 0;
    ASSERT_EQ(
        OdsPutRequest_OBJECT(&open, static_cast<uint32_t>(packet.size()), packet.data(), &length),
        SVC_OK);
    ASSERT_EQ(
        Send(runner, ODS_REQUEST_OBJECT, {packet.begin() + 20, packet.begin() + length}).status,
        SVC_OK);
    ASSERT_TRUE(testagent::WaitHeld("held"));
  }

  // A connection authenticated through a dummy task of the user's login.
  SVC_HANDLE LoggedIn(uint64_t* dummy) {
    SVC_HANDLE issuer = 0;
    uint64_t view = 0;
    const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
    const SVC_HANDLE connection = Remote();
    EXPECT_EQ(AllocateDummy(connection, ticket, view, dummy).status, SVC_OK);
    return connection;
  }
};

// Operations 2-4, READ_OBJECT and WRITE_OBJECT serve the object's allocator only: a
// connection owning a task of its own, a login holding the supervisor right on the host and a
// stranger all get 1001 and the object stays as it was; the allocator then releases it.
TEST_F(ObjectGateTest, ObjectsServeTheirAllocatorOnly) {
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  uint32_t status = 0;
  const uint64_t object = AllocateObject(runner, task, &status);
  ASSERT_EQ(status, SVC_OK);
  ASSERT_NE(object, 0u);

  SVC_HANDLE neighbour = 0;
  ASSERT_NE(NewTask(&neighbour), 0u);
  uint64_t dummy = 0;
  const SVC_HANDLE supervisor = LoggedIn(&dummy);
  hostRights_ = ODS_RIGHT_SUPERVISOR;
  const SVC_HANDLE callers[] = {neighbour, supervisor, Remote()};
  const struct {
    uint32_t command;
    std::vector<uint8_t> body;
  } cases[] = {
      {ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_OPEN, object, 0)},
      {ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_CLOSE, object, 0)},
      {ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_RELEASE, object, 0)},
      {ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_ALLOCATE, 0, task)},
      {ODS_REQUEST_READ_OBJECT, ReadRequestBody(object)},
      {ODS_REQUEST_WRITE_OBJECT, WriteRequestBody(object)},
  };
  const uint32_t objects = HandleCount(ODS_HANDLE_OBJECT);
  for (SVC_HANDLE caller : callers) {
    for (const auto& c : cases) {
      const OdsReply reply = Send(caller, c.command, c.body);
      EXPECT_EQ(reply.status, ODS_STATUS_NO_RIGHTS) << c.command;
      EXPECT_EQ(reply.length, ODS_HEADER_ONLY_REPLY_BYTES) << c.command;
    }
  }
  EXPECT_EQ(HandleCount(ODS_HANDLE_OBJECT), objects);
  EXPECT_TRUE(ObjectExists(object));
  const OdsReply released =
      Send(runner, ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_RELEASE, object, 0));
  EXPECT_EQ(released.status, SVC_OK);
  EXPECT_FALSE(ObjectExists(object));
}

// Objects on task 0 or on a dummy task reach the host's own data: an in-process caller, or a
// login holding 0x40 on the host's machine object.
TEST_F(ObjectGateTest, HostObjectsNeedALocalCallerOrTheSupervisorRight) {
  uint64_t dummy = 0;
  const SVC_HANDLE login = LoggedIn(&dummy);
  ASSERT_NE(dummy, 0u);
  const SVC_HANDLE stranger = Remote();
  const SVC_HANDLE local = Local();
  const std::vector<HostCase> cases = HostDataCases(stranger, login, dummy, local);
  for (const auto& c : cases) {
    hostRights_ = c.rights;
    const uint32_t objects = HandleCount(ODS_HANDLE_OBJECT);
    uint32_t status = 0;
    const uint64_t object = AllocateObject(c.caller, c.task, &status);
    EXPECT_EQ(status, c.status) << c.what;
    if (c.status != SVC_OK) {
      EXPECT_EQ(HandleCount(ODS_HANDLE_OBJECT), objects) << c.what;
      continue;
    }
    ASSERT_NE(object, 0u) << c.what;
    EXPECT_EQ(
        Send(c.caller, ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_RELEASE, object, 0)).status,
        SVC_OK)
        << c.what;
    EXPECT_EQ(HandleCount(ODS_HANDLE_OBJECT), objects) << c.what;
  }
}

// A connection holds at most 256 objects: the 257th gives 14, another connection still gets
// its own, and a freed place can be taken again.
TEST_F(ObjectGateTest, The257thObjectOfAConnectionGives14) {
  const SVC_HANDLE local = Local();
  std::vector<uint64_t> objects;
  uint32_t status = SVC_OK;
  for (int made = 0; made < 256 && status == SVC_OK; ++made) {
    objects.push_back(AllocateObject(local, 0, &status));
  }
  ASSERT_EQ(status, SVC_OK);
  const uint32_t held = HandleCount(ODS_HANDLE_OBJECT);
  EXPECT_EQ(AllocateObject(local, 0, &status), 0u);
  EXPECT_EQ(status, SVC_NO_MEMORY);
  EXPECT_EQ(HandleCount(ODS_HANDLE_OBJECT), held);
  const SVC_HANDLE other = Local();
  const uint64_t others = AllocateObject(other, 0, &status);
  EXPECT_EQ(status, SVC_OK);
  EXPECT_NE(others, 0u);
  EXPECT_EQ(
      Send(local, ODS_REQUEST_OBJECT, ObjectRequestBody(ODS_OBJECT_RELEASE, objects[0], 0)).status,
      SVC_OK);
  EXPECT_NE(AllocateObject(local, 0, &status), 0u);
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(PrvReleaseObjectsOfConnection(local), SVC_OK);
  EXPECT_EQ(PrvReleaseObjectsOfConnection(other), SVC_OK);
  EXPECT_EQ(HandleCount(ODS_HANDLE_OBJECT), 0u);
}

// A task's release ends the objects made on it, whichever connection allocated them, and sends
// the end messages it still owes: snapshot, backup, restore, each from the highest class down
// to the classes whose bit is set; verify's is not the release's to send.
TEST_F(ObjectGateTest, ReleaseEndsTheTasksObjectsAndTheActivitiesItBegan) {
  using testagent::ClassMessage;
  using testagent::kDirectoryClass;
  using testagent::kFileClass;
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  uint32_t status = 0;
  const uint64_t mine = AllocateObject(runner, task, &status);
  ASSERT_EQ(status, SVC_OK);
  SVC_HANDLE direct = 0;
  ASSERT_EQ(PrvAllocateObjectHandle(task, &direct), SVC_OK);
  SVC_HANDLE elsewhere = 0;
  ASSERT_EQ(PrvAllocateObjectHandle(0, &elsewhere), SVC_OK);
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  record->classBits[kFileClass].store(ODS_BEGIN_BACKUP | ODS_BEGIN_RESTORE | ODS_BEGIN_SNAPSHOT |
                                      ODS_BEGIN_VERIFY);
  record->classBits[kDirectoryClass].store(ODS_BEGIN_BACKUP | ODS_BEGIN_SNAPSHOT);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));

  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  EXPECT_FALSE(ObjectExists(mine));
  EXPECT_FALSE(ObjectExists(direct));
  EXPECT_TRUE(ObjectExists(elsewhere));
  const std::vector<ClassMessage> expected = {
      {IOCMD_ODS_END_SNAPSHOT, kFileClass}, {IOCMD_ODS_END_SNAPSHOT, kDirectoryClass},
      {IOCMD_ODS_END_BACKUP, kFileClass},   {IOCMD_ODS_END_BACKUP, kDirectoryClass},
      {IOCMD_ODS_END_RESTORE, kFileClass},
  };
  EXPECT_EQ(testagent::ClassMessages(), expected);
  EXPECT_EQ(PrvReleaseObjectHandle(elsewhere), SVC_OK);
}

// A release of the owner's that arrives while another release of the task is under way (the
// connection's clean-up, the module's stop) answers 0 and runs nothing: the first release,
// held here while it ends the task's objects, runs the post command once.
TEST_F(ObjectGateTest, ASecondReleaseWhileTheFirstIsUnderWayAnswersZeroAndRunsNothing) {
  Commands("", "printf '%s' $jobccode$ >> " + In("post"),
           "printf '%s' $jobccode$ >> " + In("fail"));
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  uint32_t status = 0;
  const uint64_t object = AllocateObject(runner, task, &status);
  ASSERT_EQ(status, SVC_OK);
  testagent::SetContent("held", std::string(5000, 'h'));
  testagent::HoldRead("held");
  ASSERT_NO_FATAL_FAILURE(OpenHeldRead(runner, object));

  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  std::atomic<pid_t> releasing{0};
  auto first = std::async(std::launch::async, [task, &releasing] {
    releasing.store(blocked_thread::Self());
    return PrvReleaseOdsTask(task, 0);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (record->released.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const bool begun = record->released.load() != 0;
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  ASSERT_TRUE(begun);
  // The first release waits for the held read to end before it goes on.
  EXPECT_TRUE(blocked_thread::WaitUntilBlocked(releasing));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const size_t results = logged_.size();
  EXPECT_EQ(Release(runner, task, 47).status, SVC_OK);
  EXPECT_EQ(Read("post"), "");
  EXPECT_EQ(Read("fail"), "");
  EXPECT_EQ(logged_.size(), results);

  testagent::Release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), SVC_OK);
  EXPECT_TRUE(TaskGone(task));
  EXPECT_FALSE(ObjectExists(object));
  EXPECT_EQ(Read("post"), "0");
  EXPECT_EQ(Read("fail"), "");
}

// A filter added through the module's I/O entry is sent to every class the agent drives.
TEST_F(ObjectGateTest, FiltersThroughTheIoEntryReachEveryClassDriver) {
  using testagent::ClassMessage;
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = ODS_FILTER_OBJECT_EXCLUDE;
  char text[] = "*.bak";
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = text;
  for (uint32_t command : {uint32_t{ODS_IOCMD_ADD_FILTER}, uint32_t{ODS_IOCMD_REMOVE_FILTER}}) {
    EXPECT_EQ(SvcCallDriverByHandle(ods_, command, arguments), SVC_OK);
  }
  const std::vector<ClassMessage> expected = {
      {IOCMD_ODS_ADD_FILTER, testagent::kDirectoryClass},
      {IOCMD_ODS_ADD_FILTER, testagent::kFileClass},
      {IOCMD_ODS_REMOVE_FILTER, testagent::kDirectoryClass},
      {IOCMD_ODS_REMOVE_FILTER, testagent::kFileClass},
  };
  EXPECT_EQ(testagent::ClassMessages(), expected);
}

// A closed connection's clean-up ends the objects it allocated along with its task.
TEST_F(ObjectGateTest, AClosedConnectionTakesItsObjectsWithIt) {
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  const _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  SVC_HANDLE runner = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &runner), SVC_OK);
  uint64_t task = 0;
  ASSERT_EQ(AllocateTask(runner, ticket, view, &task).status, SVC_OK);
  uint32_t status = 0;
  const uint64_t object = AllocateObject(runner, task, &status);
  ASSERT_EQ(status, SVC_OK);
  ASSERT_EQ(PrvReleaseConnection(runner), SVC_OK);
  ASSERT_TRUE(TaskGone(task));
  EXPECT_FALSE(ObjectExists(object));
}

}  // namespace

namespace {

std::vector<uint8_t> TaskWordRequestBody(uint64_t task, uint32_t value) {
  ODS_TASK_WORD request{task, value};
  std::vector<uint8_t> packet(200, 0);
  uint32_t length = 0;
  EXPECT_EQ(OdsPutRequest_TaskWord(&request, 200, packet.data(), &length), SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

std::vector<uint8_t> ReleaseDummyRequestBody(uint64_t task) {
  ODS_HANDLE_BODY request{task};
  std::vector<uint8_t> packet(200, 0);
  uint32_t length = 0;
  EXPECT_EQ(OdsPutRequest_RELEASE_DUMMY_TASK(&request, 200, packet.data(), &length), SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

std::vector<uint8_t> TaskMessageRequestBody(uint64_t task) {
  ODS_TASK_MESSAGE request{1, task};
  std::vector<uint8_t> packet(200, 0);
  uint32_t length = 0;
  EXPECT_EQ(OdsPutRequest_TASK(&request, 200, packet.data(), &length), SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

std::vector<uint8_t> ScanRequestBody(uint32_t operation, uint64_t task, uint64_t scan) {
  ODS_SCAN_REQUEST request{};
  request.operation = operation;
  request.task = task;
  request.scan = scan;
  if (operation >= ODS_SCAN_FIRST && operation <= ODS_SCAN_CLOSE) {
    _tagDTBCOMP leaf{};
    leaf.classId = testagent::kDirectoryClass;
    std::strcpy(leaf.name, "a");
    EXPECT_EQ(EntAppendPathComponent(&request.path, &leaf, sizeof request.path), SVC_OK);
  }
  std::vector<uint8_t> packet(ODS_PATH_MAX_BYTES + 200, 0);
  uint32_t length = 0;
  EXPECT_EQ(
      OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length),
      SVC_OK);
  return {packet.begin() + ODS_PACKET_HEADER_BYTES, packet.begin() + length};
}

// The kernel threads of this process as the system lists them.
std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Without(const std::vector<std::string>& all,
                                 const std::vector<std::string>& known) {
  std::vector<std::string> rest;
  std::set_difference(all.begin(), all.end(), known.begin(), known.end(), std::back_inserter(rest));
  return rest;
}

class HostGateTest : public ObjectGateTest {
 protected:
  // The scan handle of an allocation's reply, 0 when refused.
  uint64_t AllocateScan(SVC_HANDLE connection, uint64_t task, uint32_t* status) {
    const OdsReply reply =
        Send(connection, ODS_REQUEST_SCAN, ScanRequestBody(ODS_SCAN_ALLOCATE, task, 0));
    *status = reply.status;
    return reply.status == SVC_OK && reply.packet.size() >= ODS_SCAN_REPLY_FIXED_BYTES
               ? bytes::GetU64(reply.packet.data() + ODS_PACKET_HEADER_BYTES)
               : 0;
  }

  static bool ScanExists(uint64_t scan) {
    uint32_t ownerType = 0;
    SVC_HANDLE owner = 0;
    return SvcGetOwner(ODS_HANDLE_SCAN, scan, &ownerType, &owner) == SVC_OK;
  }

  // What a refused request must leave of a task: the handle, no release begun, no backup.
  static void ExpectUntouched(uint64_t task) {
    _tagODSTSK* record = nullptr;
    ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
    EXPECT_EQ(record->released.load(), 0u);
    EXPECT_EQ(record->releaseBegun.load(), 0u);
    EXPECT_EQ(record->flags.load() & ODS_TASK_CANCELLED, 0u);
    EXPECT_EQ(record->throttlers.load(), 0u);
    EXPECT_EQ(record->backupEnded, 0u);
    EXPECT_EQ(record->streams, nullptr);
    SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  }
};

// RUN_BACKUP_TASK, RELEASE_DUMMY_TASK, RELEASE_TASK and TASK on a real task of another
// connection: a connection owning a task of its own, a login holding 0x40 on the host and a
// stranger get 1001; no backup starts, no command runs and the owner is served as before.
// The same holds for another connection's dummy task.
TEST_F(HostGateTest, TaskSlotsRefuseAnotherConnectionsTaskAndChangeNothing) {
  Commands("", "printf post >> " + In("post"), "printf fail >> " + In("fail"));
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  uint64_t ownersDummy = 0;
  const SVC_HANDLE dummyOwner = LoggedIn(&ownersDummy);
  ASSERT_NE(ownersDummy, 0u);
  SVC_HANDLE neighbour = 0;
  ASSERT_NE(NewTask(&neighbour), 0u);
  uint64_t supervisorsDummy = 0;
  const SVC_HANDLE supervisor = LoggedIn(&supervisorsDummy);
  hostRights_ = ODS_RIGHT_SUPERVISOR;
  const SVC_HANDLE callers[] = {neighbour, supervisor, Remote()};
  for (const uint64_t target : {task, ownersDummy}) {
    const struct {
      uint32_t command;
      std::vector<uint8_t> body;
    } cases[] = {
        {ODS_REQUEST_RUN_BACKUP_TASK, TaskWordRequestBody(target, 1)},
        {ODS_REQUEST_RELEASE_DUMMY_TASK, ReleaseDummyRequestBody(target)},
        {ODS_REQUEST_RELEASE_TASK, TaskWordRequestBody(target, 0)},
        {ODS_REQUEST_TASK, TaskMessageRequestBody(target)},
    };
    const uint32_t tasks = HandleCount(ODS_HANDLE_TASK);
    for (SVC_HANDLE caller : callers) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "task " << target << " caller " << caller << " command " << c.command);
        const OdsReply reply = Send(caller, c.command, c.body);
        EXPECT_EQ(reply.status, ODS_STATUS_NO_RIGHTS);
        EXPECT_EQ(reply.length, ODS_HEADER_ONLY_REPLY_BYTES);
        ExpectUntouched(target);
      }
    }
    EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), tasks);
  }
  EXPECT_FALSE(fs::exists(In("post")));
  EXPECT_FALSE(fs::exists(In("fail")));
  EXPECT_EQ(Message(runner, task).status, SVC_NOT_HANDLED);
  EXPECT_EQ(
      Send(dummyOwner, ODS_REQUEST_RELEASE_DUMMY_TASK, ReleaseDummyRequestBody(ownersDummy)).status,
      SVC_OK);
  EXPECT_EQ(Release(runner, task, 0).status, SVC_OK);
  EXPECT_EQ(Read("post"), "post");
  EXPECT_FALSE(fs::exists(In("fail")));
}

// SCAN operations 2-5 serve the scan's own connection only: another in-process connection, a
// login holding 0x40 on the host and a stranger get 1001 and the scan stays; its owner then
// releases it.
TEST_F(HostGateTest, ScanOperationsServeTheScansOwnConnectionOnly) {
  const SVC_HANDLE owner = Local();
  uint32_t status = 0;
  const uint64_t scan = AllocateScan(owner, 0, &status);
  ASSERT_EQ(status, SVC_OK);
  ASSERT_NE(scan, 0u);
  uint64_t dummy = 0;
  const SVC_HANDLE supervisor = LoggedIn(&dummy);
  hostRights_ = ODS_RIGHT_SUPERVISOR;
  const SVC_HANDLE callers[] = {Local(), supervisor, Remote()};
  const uint32_t operations[] = {ODS_SCAN_FIRST, ODS_SCAN_NEXT, ODS_SCAN_CLOSE, ODS_SCAN_RELEASE};
  const uint32_t scans = HandleCount(ODS_HANDLE_SCAN);
  for (SVC_HANDLE caller : callers) {
    for (uint32_t operation : operations) {
      SCOPED_TRACE(testing::Message() << "caller " << caller << " operation " << operation);
      const OdsReply reply = Send(caller, ODS_REQUEST_SCAN, ScanRequestBody(operation, 0, scan));
      EXPECT_EQ(reply.status, ODS_STATUS_NO_RIGHTS);
      EXPECT_EQ(reply.length, ODS_HEADER_ONLY_REPLY_BYTES);
      EXPECT_TRUE(ScanExists(scan));
    }
  }
  EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), scans);
  EXPECT_EQ(Send(owner, ODS_REQUEST_SCAN, ScanRequestBody(ODS_SCAN_RELEASE, 0, scan)).status,
            SVC_OK);
  EXPECT_FALSE(ScanExists(scan));
}

// A scan on task 0 or on a dummy task reaches the host's own data: an in-process caller, or a
// login holding 0x40 on the host's machine object; a scan on a real task needs a task of the
// caller's. Every refusal is 1001 with no scan made.
TEST_F(HostGateTest, HostScansNeedALocalCallerOrTheSupervisorRight) {
  uint64_t dummy = 0;
  const SVC_HANDLE login = LoggedIn(&dummy);
  ASSERT_NE(dummy, 0u);
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  SVC_HANDLE neighbour = 0;
  ASSERT_NE(NewTask(&neighbour), 0u);
  const SVC_HANDLE stranger = Remote();
  const SVC_HANDLE local = Local();
  std::vector<HostCase> cases = HostDataCases(stranger, login, dummy, local);
  cases.insert(cases.end(),
               {
                   {"login with 0x40, another's task", login, task, ODS_RIGHT_SUPERVISOR,
                    ODS_STATUS_NO_RIGHTS},
                   {"another task's owner, the task", neighbour, task, 0, ODS_STATUS_NO_RIGHTS},
                   {"the task's owner, its task", runner, task, 0, SVC_OK},
                   {"local, a login's dummy", local, dummy, 0, SVC_OK},
               });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostRights_ = c.rights;
    const uint32_t scans = HandleCount(ODS_HANDLE_SCAN);
    uint32_t status = 0;
    const uint64_t scan = AllocateScan(c.caller, c.task, &status);
    EXPECT_EQ(status, c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(scan, 0u);
      EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), scans);
      continue;
    }
    ASSERT_NE(scan, 0u);
    EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), scans + 1);
    EXPECT_EQ(Send(c.caller, ODS_REQUEST_SCAN, ScanRequestBody(ODS_SCAN_RELEASE, 0, scan)).status,
              SVC_OK);
    EXPECT_EQ(HandleCount(ODS_HANDLE_SCAN), scans);
  }
}

// A dummy task asked for with a ticket the catalog refuses fails with the catalog's status and
// leaves nothing: no task, no catalog connection or view, and the connection stays
// unauthenticated, so it reaches no host data even when the ticket's login would hold 0x40.
TEST_F(HostGateTest, ADummyTaskWithARefusedTicketLeavesTheConnectionUnauthenticated) {
  SVC_HANDLE issuer = 0;
  uint64_t view = 0;
  _tagDTBTKT ticket = TicketOf(user_, &issuer, &view);
  ticket.check1 ^= 1;
  const uint32_t refused = Authenticate(Remote(), ticket);
  ASSERT_NE(refused, SVC_OK);
  const uint32_t tasks = HandleCount(ODS_HANDLE_TASK);
  const SVC_HANDLE caller = Remote();
  uint64_t dummy = 0;
  const OdsReply reply = AllocateDummy(caller, ticket, view, &dummy);
  EXPECT_EQ(reply.status, refused);
  EXPECT_EQ(dummy, 0u);
  EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), tasks);
  EXPECT_TRUE(contexts_.empty());
  EXPECT_EQ(OpenViews(), 0u);
  ODS_CALLER facts{};
  ASSERT_EQ(PrvOdsGetCaller(caller, &facts), SVC_OK);
  EXPECT_FALSE(facts.authenticated);
  hostRights_ = ODS_RIGHT_SUPERVISOR;
  uint32_t status = 0;
  EXPECT_EQ(AllocateScan(caller, 0, &status), 0u);
  EXPECT_EQ(status, ODS_STATUS_NO_RIGHTS);
  EXPECT_EQ(AllocateObject(caller, 0, &status), 0u);
  EXPECT_EQ(status, ODS_STATUS_NO_RIGHTS);
}

// A task's release ends the objects that pin it, a read under way included, and joins their
// service threads: once the release has answered, no thread that the object started is left.
TEST_F(HostGateTest, ATasksReleaseLeavesNoThreadOfItsObjects) {
  SVC_HANDLE runner = 0;
  const uint64_t task = NewTask(&runner);
  ASSERT_NE(task, 0u);
  const std::vector<std::string> before = ThreadIds();
  uint32_t status = 0;
  const uint64_t object = AllocateObject(runner, task, &status);
  ASSERT_EQ(status, SVC_OK);
  testagent::SetContent("held", std::string(5000, 'h'));
  testagent::HoldRead("held");
  // A failed assertion must not leave the read held past the test.
  struct Unhold {
    ~Unhold() { testagent::Release(); }
  } unhold;
  ASSERT_NO_FATAL_FAILURE(OpenHeldRead(runner, object));
  // The held read runs on the object's service thread, which the allocation started.
  const std::vector<std::string> started = Without(ThreadIds(), before);
  ASSERT_FALSE(started.empty());

  std::atomic<pid_t> releasing{0};
  auto release = std::async(std::launch::async, [&] {
    releasing.store(blocked_thread::Self());
    return Release(runner, task, 0).status;
  });
  // The release cancels the task and then waits for the read to give up the object.
  EXPECT_TRUE(blocked_thread::WaitUntilBlocked(releasing));
  EXPECT_EQ(release.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  testagent::Release();
  ASSERT_EQ(release.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(release.get(), SVC_OK);
  EXPECT_FALSE(ObjectExists(object));
  EXPECT_TRUE(TaskGone(task));
  // A joined thread has left its entry; the system drops it from the list a moment later.
  std::vector<std::string> left = started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> now = ThreadIds();
    std::vector<std::string> still;
    std::set_intersection(left.begin(), left.end(), now.begin(), now.end(),
                          std::back_inserter(still));
    left = still;
  }
  EXPECT_TRUE(left.empty()) << left.size() << " thread(s) of the object left";
}

}  // namespace
