// Tasks and objects on the host's own data. Against the catalog and data-stream stand-ins in
// one kernel: what a dummy task's request carries, its one release, the release of the task
// held before each allocation, and the request of an object on task 0. Against the data
// stream module itself: the private task such an object gets, and loses with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "catalog_standin.h"
#include "dtb++/kentcontext.h"
#include "kbase_fixture.h"
#include "kernel_tree.h"
#include "ods++/kentodsobject.h"
#include "ods++/kentodstask.h"
#include "ods/protocol.h"
#include "standin_client.h"
#include "standin_object.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kbase_fixture::RaisedBy;

using standin_object::kObject;
using standin_object::kTask;
using standin_object::Stream;
constexpr SVC_HANDLE kDummy = 0x7000400000000051ull;
constexpr SVC_HANDLE kOtherObject = 0x700020000000000Aull;
constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};
constexpr uint32_t kDummyViewFlags = 128;

// The body of ALLOCATE_DUMMY_TASK as it should travel: the ticket, then the catalog's view.
Bytes DummyRequestBody(_tagDTBTKT const& ticket, uint64_t view) {
  Bytes body(uint32_t{ODS_ALLOCATE_DUMMY_TASK_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES, 0);
  bytes::PutU64(body.data(), ticket.issuer);
  bytes::PutU64(body.data() + 8, ticket.connection);
  bytes::PutU32(body.data() + 16, ticket.check1);
  bytes::PutU32(body.data() + 20, ticket.check2);
  bytes::PutU64(body.data() + 24, view);
  return body;
}

class HostTaskTest : public standin::CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CatalogTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(tree_.Program().parent_path()));
    context_ = std::make_unique<DTB::KEntContext>(LoggedIn(), "KEntContext");
  }
  void TearDown() override {
    context_.reset();
    standIn_.Unload();
    CatalogTest::TearDown();
  }

  void Script(uint32_t call, uint32_t status, std::vector<uint64_t> words = {}) {
    standIn_.Script(call, {status, std::move(words), {}, 0, 0, 0});
  }
  std::vector<standin_client::Logged> CallsOf(uint32_t id) { return standIn_.CallsOf(id); }
  // The data-stream requests in the order they came.
  std::vector<uint32_t> StreamRequests() {
    std::vector<uint32_t> ids;
    for (auto const& call : standIn_.Calls()) {
      if (call.id > ZSD_CALL_STREAM && call.id <= Stream(ODS_REQUEST_RELEASE_DUMMY_TASK))
        ids.push_back(call.id - ZSD_CALL_STREAM);
    }
    return ids;
  }
  KB::KConnection Connection() const { return KB::KConnection(context_->GetConnection()); }
  void AllocateJobTask(ODS::KEntOdsTask& task) {
    Script(Stream(ODS_REQUEST_ALLOCATE_TASK), SVC_OK, {kTask});
    task.Allocate(Connection(), DTB::KObjId(), DTB::KObjId(), 0xAB, 0x11, 0x22, kTicket, 0x5EED);
  }

  standin_client::StandIn standIn_;
  std::unique_ptr<DTB::KEntContext> context_;
};

TEST_F(HostTaskTest, ADummyTaskSendsItsViewsTicketAndCatalogViewAndIsReleasedOnce) {
  ODS::KEntOdsBackupTask task("KEntOdsTask");
  Script(Stream(ODS_REQUEST_ALLOCATE_DUMMY_TASK), SVC_OK, {kDummy});
  task.AllocateDummyTask(*context_);
  EXPECT_EQ(static_cast<unsigned long long>(task), kDummy);
  EXPECT_EQ(task.GetConnection(), context_->GetConnection());
  DTB::KEntView* view = task.GetDummyView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->GetViewType(), kDummyViewFlags);
  EXPECT_EQ(view->GetContext(), context_->GetHandleValue());

  // The ticket is the one the catalog issued for the view, and the view the catalog's own
  // handle of it, not the client's.
  const _tagDTBTKT ticket = view->GetTicket();
  EXPECT_NE(ticket.check1, 0u);
  const uint64_t catalogView = view->GetServerSideView();
  EXPECT_NE(catalogView, 0u);
  EXPECT_NE(catalogView, view->GetHandleValue());
  std::vector<standin_client::Logged> sent = CallsOf(Stream(ODS_REQUEST_ALLOCATE_DUMMY_TASK));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].blob, DummyRequestBody(ticket, catalogView));

  // A dummy task goes back by the dummy release, once.
  Script(Stream(ODS_REQUEST_RELEASE_DUMMY_TASK), SVC_OK);
  task.Release();
  task.Release();
  std::vector<standin_client::Logged> released = CallsOf(Stream(ODS_REQUEST_RELEASE_DUMMY_TASK));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].words, (std::vector<uint64_t>{kDummy}));
  EXPECT_TRUE(CallsOf(Stream(ODS_REQUEST_RELEASE_TASK)).empty());
  EXPECT_FALSE(task.IsAllocated());
}

TEST_F(HostTaskTest, EachAllocationFirstReleasesTheHeldTaskByItsOwnKindOfRelease) {
  ODS::KEntOdsRestoreTask task("KEntOdsRestoreTask");
  AllocateJobTask(task);
  // A job task held: released with status 0 before the dummy task is asked for.
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_ALLOCATE_DUMMY_TASK), SVC_OK, {kDummy});
  task.AllocateDummyTask(*context_);
  // A dummy task held: released by the dummy release before the job task is asked for, and the
  // job task then goes by RELEASE_TASK again.
  Script(Stream(ODS_REQUEST_RELEASE_DUMMY_TASK), SVC_OK);
  AllocateJobTask(task);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  task.Release();
  EXPECT_EQ(StreamRequests(),
            (std::vector<uint32_t>{ODS_REQUEST_ALLOCATE_TASK, ODS_REQUEST_RELEASE_TASK,
                                   ODS_REQUEST_ALLOCATE_DUMMY_TASK, ODS_REQUEST_RELEASE_DUMMY_TASK,
                                   ODS_REQUEST_ALLOCATE_TASK, ODS_REQUEST_RELEASE_TASK}));
  std::vector<standin_client::Logged> released = CallsOf(Stream(ODS_REQUEST_RELEASE_TASK));
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].words, (std::vector<uint64_t>{kTask, 0}));
  EXPECT_EQ(released[1].words, (std::vector<uint64_t>{kTask, 0}));
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_RELEASE_DUMMY_TASK)).at(0).words,
            (std::vector<uint64_t>{kDummy}));
}

TEST_F(HostTaskTest, ARefusedDummyTaskIsRaisedAndLeavesNoTask) {
  ODS::KEntOdsBackupTask task("KEntOdsTask");
  AllocateJobTask(task);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_ALLOCATE_DUMMY_TASK), 1001);
  kbase_fixture::Raised raised = RaisedBy([&] { task.AllocateDummyTask(*context_); });
  EXPECT_EQ(raised.code, 1001u);
  EXPECT_EQ(raised.function, "AllocateDummyTask");
  EXPECT_FALSE(task.IsAllocated());
  EXPECT_EQ(RaisedBy([&] { (void)static_cast<unsigned long long>(task); }).code, SVC_BAD_ARGUMENT);
  // The job task held before went back first; nothing is left to release.
  task.Release();
  EXPECT_EQ(StreamRequests(),
            (std::vector<uint32_t>{ODS_REQUEST_ALLOCATE_TASK, ODS_REQUEST_RELEASE_TASK,
                                   ODS_REQUEST_ALLOCATE_DUMMY_TASK}));
}

// Task 0: the host makes the object a private task of its own. An allocated object asked to
// allocate again gives its object back first; a refusal leaves it without one.
TEST_F(HostTaskTest, AnObjectOnTaskZeroAsksForAPrivateTask) {
  ODS::KEntOdsObject object("KEntOdsObject");
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {kObject});
  object.Allocate(Connection(), DTB::KObjId(), 0);
  EXPECT_TRUE(object.IsAllocated());
  EXPECT_EQ(static_cast<unsigned long long>(object), kObject);
  std::vector<standin_client::Logged> sent = CallsOf(Stream(ODS_REQUEST_OBJECT));
  ASSERT_EQ(sent.size(), 1u);
  // Operation 1 at 20, object 0 at 24, task 0 at 32, nothing else, 60 bytes in all.
  Bytes body(uint32_t{ODS_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES, 0);
  bytes::PutU32(body.data(), ODS_OBJECT_ALLOCATE);
  EXPECT_EQ(sent[0].blob, body);

  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {kOtherObject});
  object.Allocate(Connection(), DTB::KObjId(), 0);
  EXPECT_EQ(static_cast<unsigned long long>(object), kOtherObject);
  sent = CallsOf(Stream(ODS_REQUEST_OBJECT));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].words[0], ODS_OBJECT_RELEASE);
  EXPECT_EQ(sent[1].words[1], kObject);
  EXPECT_EQ(sent[2].blob, body);

  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), 1001);
  kbase_fixture::Raised raised = RaisedBy([&] { object.Allocate(Connection(), DTB::KObjId(), 0); });
  EXPECT_EQ(raised.code, 1001u);
  EXPECT_EQ(raised.function, "Allocate");
  EXPECT_FALSE(object.IsAllocated());
  object.Release();
  sent = CallsOf(Stream(ODS_REQUEST_OBJECT));
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].words[0], ODS_OBJECT_RELEASE);
  EXPECT_EQ(sent[3].words[1], kOtherObject);
}

// The data stream module itself in a kernel of the test's own, reached in-process.
class LocalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_CONSOLE_PROGRAM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    const std::filesystem::path bin = tree_.Program().parent_path();
    const std::filesystem::path built = catalog_fixture::ProgramDirectory();
    std::filesystem::copy_file(built / "libkrlinods.so", bin / "libkrlinods.so");
    std::filesystem::copy_file(built / "krxxxods.msg", bin / "resource" / "krxxxods.msg");
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "ods", "ods", &ods_), SVC_OK);
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Client", SVC_CONNECT_LOCAL, &connection_),
              SVC_OK);
  }
  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    if (ods_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(ods_), SVC_OK);
    }
    tree_.Stop();
  }
  static uint32_t Count(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  kernel_tree::KernelTree tree_;
  SVC_HANDLE ods_ = 0;
  SVC_HANDLE connection_ = 0;
};

// Each object on task 0 brings a task of its own on the host; allocated again, the object
// gives back the old one with its task first, and its release leaves nothing behind.
TEST_F(LocalStreamTest, AnObjectOnTaskZeroGetsAPrivateTaskThatGoesWithIt) {
  const uint32_t objects = Count(HANDLE_TYPE_ODSOBJECT);
  const uint32_t tasks = Count(HANDLE_TYPE_ODSTSK);
  ODS::KEntOdsObject object("KEntOdsObject");
  object.Allocate(KB::KConnection(connection_), DTB::KObjId(), 0);
  EXPECT_NE(static_cast<unsigned long long>(object), 0u);
  EXPECT_EQ(Count(HANDLE_TYPE_ODSOBJECT), objects + 1);
  EXPECT_EQ(Count(HANDLE_TYPE_ODSTSK), tasks + 1);

  object.Allocate(KB::KConnection(connection_), DTB::KObjId(), 0);
  EXPECT_NE(static_cast<unsigned long long>(object), 0u);
  EXPECT_EQ(Count(HANDLE_TYPE_ODSOBJECT), objects + 1);
  EXPECT_EQ(Count(HANDLE_TYPE_ODSTSK), tasks + 1);

  object.Release();
  EXPECT_FALSE(object.IsAllocated());
  EXPECT_EQ(Count(HANDLE_TYPE_ODSOBJECT), objects);
  EXPECT_EQ(Count(HANDLE_TYPE_ODSTSK), tasks);
}

}  // namespace
