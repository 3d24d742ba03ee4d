// Backup and restore jobs: selections and their versions, deselections and the backup job mode
// bits against the catalog stand-in; the job's catalog object, its options, filters and the
// catalog requests its selections make against the catalog service itself; tasks and
// data-stream objects against the data-stream stand-in.
#include "ods++/kentjob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalog_service.h"
#include "catalog_standin.h"
#include "dtb/class.h"
#include "dtb/path.h"
#include "handle_fixture.h"
#include "kbase_fixture.h"
#include "ods/protocol.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "task_calls.h"

namespace {

using kbase_fixture::RaisedBy;
using Selections = std::vector<std::pair<std::string, uint32_t>>;

// Flattens the job's selections into plain string and number pairs, in the order the job hands
// them out, so a test can compare the whole list, order included, with one EXPECT_EQ.
Selections Texts(DTB::KEntJob const& job) {
  Selections out;
  for (auto const& [path, version] : job.GetSelections()) {
    out.emplace_back(static_cast<char const*>(path), version);
  }
  return out;
}

class KEntJobTest : public standin::CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CatalogTest::SetUp());
    context_ = std::make_unique<DTB::KEntContext>(LoggedIn(), "KEntContext");
  }
  void TearDown() override {
    context_.reset();
    CatalogTest::TearDown();
  }
  std::unique_ptr<DTB::KEntContext> context_;
};

TEST_F(KEntJobTest, SelectingAPathAgainChangesOnlyItsVersion) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  // The qualified call runs the selection of the base class itself, whatever the restore job
  // declares under the same name. The paths here are therefore plain text and need not exist in
  // any catalog.
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 1);
  job.KEntJob::SelectObject(KB::KString("/host/D:/Other"), 2);
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 3);
  // The third call finds the first path again and turns its version from 1 into 3. The entry keeps
  // its place in front of /host/D:/Other, and no third entry appears.
  EXPECT_EQ(Texts(job), (Selections{{"/host/C:/Data", 3}, {"/host/D:/Other", 2}}));
  EXPECT_TRUE(job.HasPathBeenSelected(KB::KString("/host/D:/Other")));
  // The parent of a selected path does not count as selected: the lookup compares whole paths.
  EXPECT_FALSE(job.HasPathBeenSelected(KB::KString("/host/D:")));
}

TEST_F(KEntJobTest, AVersionOfAPathNeverSelectedIsNotFound) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 1);
  // The path asked for begins with the whole text of the selected /host/C:/Data, so a lookup by
  // prefix would wrongly find it and change its version to 4.
  EXPECT_EQ(RaisedBy([&] { job.UpdateVersionSelection(KB::KString("/host/C:/Database"), 4); }).code,
            DTB::KEntJob::STATUS_NOT_FOUND);
  EXPECT_EQ(Texts(job), (Selections{{"/host/C:/Data", 1}}));
}

TEST_F(KEntJobTest, APathIsDeselectedOnce) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  EXPECT_FALSE(job.HasPathBeenDeSelected(KB::KString("/host/C:/Temp")));
  job.DeSelectObject(KB::KString("/host/C:/Temp"));
  // Deselecting the same path again must not raise. Deselections are also kept apart from
  // selections, so the path does not show up as selected below.
  job.DeSelectObject(KB::KString("/host/C:/Temp"));
  EXPECT_TRUE(job.HasPathBeenDeSelected(KB::KString("/host/C:/Temp")));
  EXPECT_FALSE(job.HasPathBeenSelected(KB::KString("/host/C:/Temp")));
}

TEST_F(KEntJobTest, JobsCarryTheirClassAndHaveNoHostsBeforeTheyStart) {
  DTB::KEntBackupJob backup(*context_, "KEntJob");
  DTB::KEntRestoreJob restore(*context_, "KEntJob");
  DTB::KObjId host;
  EXPECT_FALSE(backup.IsHostPresent(host));
  // A host without a task is reported by raising, not by an empty result; IsHostPresent is the way
  // to ask without an exception.
  EXPECT_EQ(RaisedBy([&] { (void)backup.GetHostTask(host); }).code, DTB::KEntJob::STATUS_NOT_FOUND);
  // Stopping without tasks sends nothing and leaves nothing behind.
  restore.StopHostTasks();
  EXPECT_FALSE(restore.IsHostPresent(host));
}

// The mode occupies the bits 0x1C00. ApplyJobMode clears these and puts the new mode in: 0x1403
// without 0x1C00 is 0x0003, and with mode 0x800 it becomes 0x803. Mode 0 on all ones leaves
// 0xFFFFE3FF, so each bit outside the mask survives.
TEST(KEntBackupJobMode, TheModeReplacesOnlyTheModeBits) {
  struct Case {
    uint32_t flags, mode, expected;
  };
  for (Case const& c : {Case{0x1403, 0x800, 0x803}, Case{0x0003, 0x1C00, 0x1C03},
                        Case{0xFFFFFFFF, 0, 0xFFFFE3FF}, Case{0x1C00, 0x400, 0x400}}) {
    EXPECT_EQ(DTB::KEntBackupJob::ApplyJobMode(c.flags, c.mode), c.expected)
        << std::hex << c.flags << " " << c.mode;
  }
}

using task_calls::Stream;
constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};

// A backup job whose hosts are reached on the stand-in's connection rather than through the
// catalog, so the task and object traffic can be read back.
class LinkedJob : public DTB::KEntBackupJob {
 public:
  LinkedJob(DTB::KEntContext const& context, SVC_HANDLE connection)
      : KEntBackupJob(context, "KEntJob"), connection_(connection) {}
  // The tasks are given up here, while this class's overrides are still in force. Once the base
  // destructor runs, a virtual call to Unlink would reach the base version and not the counter
  // below.
  ~LinkedJob() override { Abandon(); }
  int links = 0;
  int unlinks = 0;
  // The hosts in the order they were linked, one entry for each call, so a host linked twice would
  // show up twice.
  std::vector<DTB::KObjId> linked;

 protected:
  HostLink LinkToHost(DTB::KObjId const& host) override {
    ++links;
    linked.push_back(host);
    return HostLink{connection_, 0x11, kTicket};
  }
  // Only counts. The connection was passed in by the test and is shared by all links, so it must
  // stay open when one host is unlinked.
  void Unlink(SVC_HANDLE) noexcept override { ++unlinks; }

 private:
  SVC_HANDLE connection_;
};

// Runs LinkedJob against the scripted data stream. The answers a request needs must be scripted
// before the call that sends it, including the requests a job sends from its destructor.
class KEntJobHostTest : public task_calls::TaskCallsTest {
 protected:
  void SetUp() override {
    TaskCallsTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntAllocateContext(&contextHandle_), SVC_OK);
    context_ = std::make_unique<DTB::KEntContext>(contextHandle_, "KEntContext");
  }
  void TearDown() override {
    context_.reset();
    // The handle is zero when SetUp stopped before allocating it. Otherwise the fixture gives it
    // back itself, after the wrapper that uses it is gone.
    if (contextHandle_ != 0) {
      EXPECT_EQ(EntReleaseContext(contextHandle_), SVC_OK);
    }
    TaskCallsTest::TearDown();
  }
  // Allocation and the two begin messages of a backup task answer `beginStatus` last.
  void ScriptTask(uint32_t beginStatus = SVC_OK) {
    // The answers stand in the order of the requests: allocation, first begin message, second
    // begin message. With ScriptTask(5) the allocation and the first message succeed and the
    // second one fails.
    Script(Stream(ODS_REQUEST_ALLOCATE_TASK), SVC_OK, {kTask});
    Script(Stream(ODS_REQUEST_TASK), SVC_OK);
    Script(Stream(ODS_REQUEST_TASK), beginStatus);
  }
  SVC_HANDLE contextHandle_ = 0;
  std::unique_ptr<DTB::KEntContext> context_;
  DTB::KObjId host_;
};

TEST_F(KEntJobHostTest, AHostGetsOneTaskAndStoppingReleasesItWithStatusZero) {
  LinkedJob job(*context_, connection_);
  ScriptTask();
  job.ConnectToHost(host_);
  // The second connect finds the host's task and sends nothing: one link is counted, and the
  // messages stay at the single begin pair 32, 16.
  job.ConnectToHost(host_);
  EXPECT_EQ(job.links, 1);
  EXPECT_TRUE(job.IsHostPresent(host_));
  EXPECT_EQ(static_cast<unsigned long long>(job.GetHostTask(host_)), kTask);
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 16}));

  // A stop needs three answers: one for each of the two end messages and one for the release of
  // the task.
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  job.StopHostTasks();
  // The end messages 17 and 33 follow the begin messages 32 and 16, and the release carries status
  // 0 as the mark of an orderly stop.
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 16, 17, 33}));
  EXPECT_EQ(Releases(), (std::vector<std::vector<uint64_t>>{{kTask, 0}}));
  EXPECT_EQ(job.unlinks, 1);
  EXPECT_FALSE(job.IsHostPresent(host_));
}

TEST_F(KEntJobHostTest, AJobDroppedWithoutStoppingReleasesItsTaskWith47) {
  {
    LinkedJob job(*context_, connection_);
    ScriptTask();
    job.ConnectToHost(host_);
    // Scripted inside the block because the release is sent by the job's destructor at the closing
    // brace.
    Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  }
  // A dropped job sends no end messages. Only the release goes out, and its status 47 sets it
  // apart from the 0 of an orderly stop.
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 16}));
  EXPECT_EQ(Releases(), (std::vector<std::vector<uint64_t>>{{kTask, 47}}));
}

TEST_F(KEntJobHostTest, AFailedBeginLeavesNoTaskAndNoConnection) {
  LinkedJob job(*context_, connection_);
  ScriptTask(5);
  // The failing connect cleans up after itself: the task was already allocated when the begin
  // message failed, so it has to be released before the error reaches the caller.
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  EXPECT_EQ(RaisedBy([&] { job.ConnectToHost(host_); }).code, 5u);
  EXPECT_FALSE(job.IsHostPresent(host_));
  // The link is already undone while the job still lives, so the later destructor has nothing left
  // to give back for this host.
  EXPECT_EQ(job.unlinks, 1);
  EXPECT_EQ(Releases(), (std::vector<std::vector<uint64_t>>{{kTask, 47}}));
}

TEST_F(KEntJobHostTest, AReleasedObjectIsReusedAndTwoHeldObjectsAreTwo) {
  LinkedJob job(*context_, connection_);
  ScriptTask();
  job.ConnectToHost(host_);
  ODS::KEntOdsTask* task = &job.GetHostTask(host_);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5001});
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5002});
  // Both objects are held at the same time, so the second call may not hand out the first one
  // again and a second request goes to the host.
  unsigned long long first = job.AllocateOdsObject(task, false);
  unsigned long long second = job.AllocateOdsObject(task, false);
  EXPECT_NE(first, second);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), 2u);

  job.ReleaseOdsObject(second);
  job.ReleaseOdsObject(second);  // already free: nothing happens
  // The freed object comes back under its old handle, and the request count stays at 2: releasing
  // an object only marks it free for the next caller and sends nothing to the host.
  EXPECT_EQ(job.AllocateOdsObject(task, false), second);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), 2u);
  // An object's handle also leads back to the task it was allocated on.
  EXPECT_EQ(&job.GetHostTask(first), task);
  // Answers for the end of the job: two objects, then the task. The object released above is in
  // use again, but either way both still exist on the host.
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
}

TEST_F(KEntJobHostTest, AFailedOpenGivesTheHandleBackForTheNextOpen) {
  LinkedJob job(*context_, connection_);
  ScriptTask();
  job.ConnectToHost(host_);
  DTB::KEntPath path(KB::KString("/Host/C:/data"), "KEntPath");
  // The open takes two requests: the allocation succeeds with 0x5001, then the open itself is
  // refused with 3075.
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5001});
  Script(Stream(ODS_REQUEST_OBJECT), 3075);
  unsigned long long failed = 0;
  EXPECT_EQ(RaisedBy([&] { failed = job.OpenOdsObject(1, 0, host_, path, 4); }).code, 3075u);
  EXPECT_EQ(failed, 0u);
  ODS::KEntOdsTask* task = &job.GetHostTask(host_);
  size_t sent = CallsOf(Stream(ODS_REQUEST_OBJECT)).size();
  unsigned long long reused = job.AllocateOdsObject(task, false);
  // The count has not moved, so the handle came from the failed open and not from a new request.
  // Had the open kept it, the allocation would have needed another answer.
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), sent);
  // The reused handle is in use again: a second allocation makes a new object.
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5002});
  EXPECT_NE(job.AllocateOdsObject(task, false), reused);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), sent + 1);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
}

TEST_F(KEntJobHostTest, EachHostGetsOneTaskOfItsOwnLinkedToThatHost) {
  LinkedJob job(*context_, connection_);
  DTB::KObjId const other(_tagGuid{{0x1002, 0x5A51, 7, 7}});
  ScriptTask();
  job.ConnectToHost(host_);
  Script(Stream(ODS_REQUEST_ALLOCATE_TASK), SVC_OK, {kTask + 1});
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  job.ConnectToHost(other);
  // Connecting again in mixed order must find each host's own task. Only two allocations are
  // scripted and only two are counted below.
  job.ConnectToHost(host_);
  job.ConnectToHost(other);
  EXPECT_EQ(job.linked, (std::vector<DTB::KObjId>{host_, other}));
  EXPECT_EQ(static_cast<unsigned long long>(job.GetHostTask(host_)), kTask);
  EXPECT_EQ(static_cast<unsigned long long>(job.GetHostTask(other)), kTask + 1);
  EXPECT_EQ(job.GetHostTask(other).GetHostObjectId(), other);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_ALLOCATE_TASK)).size(), 2u);
  // One release for each host's task when the job is dropped; no objects were allocated, so none
  // are released.
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
}

TEST_F(KEntJobHostTest, AClosedObjectIsOpenedAgainUnderItsOwnHandle) {
  handle_fixture::TraceLines lines;
  // The sink writes into a local object, so it has to be taken out again before the test returns.
  // The job lives in the inner block so that what its destructor traces still finds the sink in
  // place.
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines);
  {
    LinkedJob job(*context_, connection_);
    ScriptTask();
    job.ConnectToHost(host_);
    DTB::KEntPath path(KB::KString("/Host/C:/data"), "KEntPath");
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5001});
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    unsigned long long first = job.OpenOdsObject(1, 0, host_, path, 0);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    job.CloseOdsObject(first, 1);
    size_t sent = CallsOf(Stream(ODS_REQUEST_OBJECT)).size();
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    // Closing keeps the object on the host, so a new open on that host gets the same handle and
    // costs one request where the first open cost two.
    EXPECT_EQ(job.OpenOdsObject(1, 0, host_, path, 0), first);
    // Only the open went out: no object was allocated for it.
    EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), sent + 1);
    EXPECT_EQ(lines.Matching("Allocated new ods object handle ").size(), 1u);
    EXPECT_EQ(lines.Matching("Re-using closed ods object handle ").size(), 1u);
    // While the first is open, another open on the host makes an object of its own.
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5002});
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    EXPECT_NE(job.OpenOdsObject(1, 0, host_, path, 0), first);
    EXPECT_EQ(lines.Matching("Allocated new ods object handle ").size(), 2u);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  }
  PrvSetTraceSink(nullptr, nullptr);
}

// ---- Against the catalog service itself ----

constexpr unsigned int kOptionsBytes = sizeof(_tagDTBPRP_BVR_OPTIONS);
// Byte offsets of 32-bit words in the stored options record, read with Word and written with
// bytes::PutU32.
constexpr uint32_t kJobFlagsAt = 0;
constexpr uint32_t kAutoSelectionAt = 20;
constexpr uint32_t kAdvancedAt = 24;
// A bit in the flags of the catalog object, not in the job's options record.
constexpr uint32_t kTemporaryFlag = 0x100;
constexpr uint32_t kFolderClass = 0x600;
constexpr uint32_t kUserClass = 0x301;
constexpr char kJobs[] = "/Catalog/Home/Alice";
// Where a MAP_PATH_TO_OBJECT_ID body carries the path's component count.
constexpr size_t kMapCountAt = 16;

_tagDTBCOMP Component(uint32_t classId, char const* name) {
  _tagDTBCOMP component{};
  component.classId = classId;
  // The record starts out zeroed and at most size minus one bytes are copied, so the name stays
  // terminated even when it is cut.
  std::strncpy(component.name, name, sizeof component.name - 1);
  return component;
}

// Does not check the length: the record must hold at least four bytes from the offset on.
uint32_t Word(std::vector<uint8_t> const& record, uint32_t at) {
  return bytes::GetU32(record.data() + at);
}

// A network with machine "Node1" holding folder "Files", a user's container that holds jobs,
// and a context logged in as the catalog's root whose home is that container.
class KEntJobCatalogTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    // This id lies outside the fixture, so TearDown clears it again to keep one test's network
    // from showing in the next.
    DtbWellKnownIds().network = network_;
    machine_ = Add(network_, CNT_DRV_MACHINE, "Node1");
    Add(machine_, kFolderClass, "Files");
    user_ = Add(home_, kUserClass, "Alice");
    // An open job's view is made by the service: its filters are the service's to answer.
    ServiceFilters();
    SVC_HANDLE context = 0;
    ASSERT_EQ(EntAllocateContext(&context), SVC_OK);
    contexts_.push_back(context);
    ASSERT_EQ(EntLogin(context, "", catalog_service::kUser, "any"), SVC_OK);
    // The root's login has no home of its own: give it one, as a user's record would.
    DTB_LOGIN login{};
    SVC_HANDLE connection = DtbPinnedContext(context)->connection;
    // The login is read, changed in one field and stored back, so everything else the real login
    // set stays as it was. Temporary jobs are created in this container.
    ASSERT_EQ(PrvGetConnectionLogin(connection, &login), SVC_OK);
    login.userContainer = user_;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
    context_ = std::make_unique<DTB::KEntContext>(context, "KEntContext");
    view_ = std::make_unique<DTB::KEntView>(*context_, 7u, "KEntView");
  }
  void TearDown() override {
    // Reverse order of creation: the view was made on the context.
    view_.reset();
    context_.reset();
    DtbWellKnownIds().network = SVC_GUID{};
    ServiceTest::TearDown();
  }

  // As the catalog serves them to its own engine.
  _tagDTBOBJECT Stored(DTB::KObjId const& id) {
    _tagDTBOBJECT record{};
    SVC_GUID raw = id;
    {
      // The engine is read directly, past the client code under test, and that needs the database
      // lock. It is held for the read only.
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &raw, 0, &record), SVC_OK);
    }
    return record;
  }
  std::vector<uint8_t> Options(DTB::KObjId const& id) {
    // Filled with 0xEE so that bytes the engine leaves unwritten stand out and do not pass for
    // zeros.
    std::vector<uint8_t> record(kOptionsBytes, 0xEE);
    SVC_GUID raw = id;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetProperty(&engine_, &raw, DTB::KEntJob::PROPERTY_BVR_OPTIONS, kOptionsBytes,
                                  0, record.data()),
                SVC_OK);
    }
    return record;
  }
  void StoreOptions(DTB::KObjId const& id, std::vector<uint8_t> const& record) {
    SVC_GUID raw = id;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // Replaces the whole record, so callers start from what Options returned and change single
    // words in it.
    EXPECT_EQ(DtbClsPutProperty(&engine_, &raw, DTB::KEntJob::PROPERTY_BVR_OPTIONS, kOptionsBytes,
                                0, record.data()),
              SVC_OK);
  }
  // The component count of the last path the catalog was asked to map.
  uint32_t LastMappedCount() {
    std::vector<uint8_t> body = LastBody(DTB_REQUEST_MAP_PATH_TO_OBJECT_ID);
    // The count is a four-byte word at 16, so a body shorter than 20 bytes gives 0, which no
    // expected count in these tests equals.
    return body.size() >= kMapCountAt + 4 ? Word(body, kMapCountAt) : 0;
  }

  SVC_GUID network_{}, machine_{}, user_{};
  std::unique_ptr<DTB::KEntContext> context_;
  std::unique_ptr<DTB::KEntView> view_;
};

TEST_F(KEntJobCatalogTest, CreateAddsAJobOfItsClassBelowTheContainerAndOpensIt) {
  DTB::KEntBackupJob backup(*context_, "KEntJob");
  DTB::KEntRestoreJob restore(*context_, "KEntJob");
  struct Case {
    DTB::KEntJob* job;
    char const* name;
    unsigned int classId;
  };
  for (Case const& c : {Case{&backup, "Nightly", DTB::KEntJob::CLASS_BACKUP_JOB},
                        Case{&restore, "Back again", DTB::KEntJob::CLASS_RESTORE_JOB}}) {
    SCOPED_TRACE(c.name);
    c.job->Create(KB::KString(kJobs), KB::KString(c.name));
    _tagDTBOBJECT added = Stored(c.job->GetJobObjectId());
    EXPECT_EQ(added.classId, c.classId);
    EXPECT_STREQ(added.name, c.name);
    // The path given as text was resolved to the user's container, and the job sits directly below
    // it.
    EXPECT_TRUE(DtbSameObjectId(added.parentObjectId, user_));
    EXPECT_EQ(added.flags & kTemporaryFlag, 0u);
    // Open: the open job's view is there to write into.
    EXPECT_NE(c.job->GetOpenJobView().GetHandleValue(), 0u);
  }
  EXPECT_NE(backup.GetJobObjectId(), restore.GetJobObjectId());
}

TEST_F(KEntJobCatalogTest, ALongNameIsCutToTheNameFieldOnAWholeCharacter) {
  struct Case {
    std::string name, stored;
  };
  std::string const accent = "\xC3\xA9";
  // The name field holds 255 bytes. The accent takes two bytes: after 254 letters it would end at
  // 256, so it is dropped whole and 254 remain; after 253 letters it ends exactly at 255 and is
  // kept.
  for (Case const& c : {Case{std::string(300, 'n'), std::string(255, 'n')},
                        Case{std::string(254, 'n') + accent, std::string(254, 'n')},
                        Case{std::string(253, 'n') + accent, std::string(253, 'n') + accent}}) {
    DTB::KEntBackupJob job(*context_, "KEntJob");
    job.Create(KB::KString(kJobs), KB::KString(c.name.c_str()));
    EXPECT_EQ(std::string(Stored(job.GetJobObjectId()).name), c.stored) << c.name.size();
  }
}

TEST_F(KEntJobCatalogTest, CreateBelowAPathThatIsNotThereAddsNothing) {
  DTB::KEntBackupJob job(*context_, "KEntJob");
  uint32_t const adds = Served(6);
  EXPECT_NE(RaisedBy([&] { job.Create(KB::KString("/Catalog/Nowhere"), KB::KString("Job")); }).code,
            0u);
  // The count of request 6 is unchanged, so the missing container was noticed before any object
  // was added, and the job is left without an id.
  EXPECT_EQ(Served(6), adds);
  EXPECT_FALSE(job.GetJobObjectId().IsValid());
}

TEST_F(KEntJobCatalogTest, ATemporaryJobIsFlaggedInTheUsersHomeWithoutItsVerifyBits) {
  DTB::KEntBackupJob plain(*context_, "KEntJob");
  plain.Create(KB::KString(kJobs), KB::KString("Plain"));
  // A job made the ordinary way supplies the default options that the temporary job's record is
  // compared with.
  std::vector<uint8_t> defaults = Options(plain.GetJobObjectId());
  // Without this the test would prove nothing: if the default had neither bit of 0x0C set,
  // clearing them could not be seen.
  ASSERT_NE(Word(defaults, kJobFlagsAt) & 0x0C, 0u) << "the default verifies";

  DTB::KEntBackupJob job(*context_, "KEntJob");
  job.CreateTemporary();
  _tagDTBOBJECT added = Stored(job.GetJobObjectId());
  EXPECT_EQ(added.classId, DTB::KEntJob::CLASS_BACKUP_JOB);
  EXPECT_STREQ(added.name, "Temporary");
  EXPECT_NE(added.flags & kTemporaryFlag, 0u);
  EXPECT_TRUE(DtbSameObjectId(added.parentObjectId, user_));
  std::vector<uint8_t> options = Options(job.GetJobObjectId());
  std::vector<uint8_t> expected = defaults;
  bytes::PutU32(expected.data() + kJobFlagsAt, Word(defaults, kJobFlagsAt) & ~0x0Cu);
  EXPECT_EQ(options, expected);
  EXPECT_NE(job.GetOpenJobView().GetHandleValue(), 0u);
}

TEST_F(KEntJobCatalogTest, EachOptionChangesOnlyItsOwnBitsOfTheStoredOptions) {
  struct Case {
    char const* what;
    std::function<void(DTB::KEntRestoreJob&)> change;
    uint32_t at;
    // Gives the expected new word from the one stored before the change; all other bytes of the
    // record must stay equal.
    std::function<uint32_t(uint32_t)> expected;
  };
  Case const cases[] = {
      {"auto selection", [](auto& job) { job.DisableAutoSelection(); }, kAutoSelectionAt,
       [](uint32_t) { return 1u; }},
      {"native streams", [](auto& job) { job.DisableNativeDataStreams(); }, kAdvancedAt,
       [](uint32_t word) { return word | 0x1000; }},
      {"snapshots", [](auto& job) { job.DisableFileSystemSnapshots(); }, kAdvancedAt,
       [](uint32_t word) { return word | 0x400; }},
      {"authoritative", [](auto& job) { job.EnableAuthoritativeRestore(); }, kAdvancedAt,
       [](uint32_t word) { return word | 0x40000; }},
      {"finalization", [](auto& job) { job.DisableDatabaseFinalization(); }, kAdvancedAt,
       [](uint32_t word) { return word | 0x1000000; }},
      {"add", [](auto& job) { job.AddOdsAdvancedOption(0x20003); }, kAdvancedAt,
       [](uint32_t word) { return word | 0x20003; }},
      {"remove",
       [](auto& job) {
         // Adding 0x1401 and then removing 0x401 leaves only 0x1000 of the added bits. On the
         // stored 0x80000002 that makes 0x80001403 and then 0x80001002.
         job.AddOdsAdvancedOption(0x1401);
         job.RemoveOdsAdvancedOption(0x401);
       },
       kAdvancedAt, [](uint32_t word) { return (word | 0x1000) & ~0x401u; }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    DTB::KEntRestoreJob job(*context_, "KEntJob");
    job.Create(KB::KString(kJobs), KB::KString(c.what));
    // Bits already stored next to the ones changed stay.
    std::vector<uint8_t> before = Options(job.GetJobObjectId());
    bytes::PutU32(before.data() + kAdvancedAt, 0x80000002);
    StoreOptions(job.GetJobObjectId(), before);
    // Read back after storing, because the service derives part of the record on reading;
    // comparing with the bytes as written could differ there.
    before = Options(job.GetJobObjectId());
    c.change(job);
    std::vector<uint8_t> expected = before;
    bytes::PutU32(expected.data() + c.at, c.expected(Word(before, c.at)));
    EXPECT_EQ(Options(job.GetJobObjectId()), expected);
  }
}

TEST_F(KEntJobCatalogTest, TheJobModeReplacesTheModeBitsOfTheStoredFlags) {
  DTB::KEntBackupJob job(*context_, "KEntJob");
  job.Create(KB::KString(kJobs), KB::KString("Mode"));
  std::vector<uint8_t> before = Options(job.GetJobObjectId());
  // Holds old mode bits (0x1400) next to other flags (0x0003), so the result 0x803 shows both the
  // replacement and what is kept.
  bytes::PutU32(before.data() + kJobFlagsAt, 0x1403);
  StoreOptions(job.GetJobObjectId(), before);
  job.SetJobMode(0x800);
  std::vector<uint8_t> after = Options(job.GetJobObjectId());
  EXPECT_EQ(Word(after, kJobFlagsAt), 0x803u);
  // The derived word at 4 follows the mode on every read; everything behind it stays.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 8, after.end()),
            std::vector<uint8_t>(before.begin() + 8, before.end()));
}

TEST_F(KEntJobCatalogTest, WildcardFiltersAreTheOpenJobsOwn) {
  DTB::KEntBackupJob job(*context_, "KEntJob");
  job.Create(KB::KString(kJobs), KB::KString("Filtered"));
  job.SetIncludeWildcardFilter(KB::KString("*.doc"));
  job.SetExcludeWildcardFilter(KB::KString("~*.tmp"));
  EXPECT_STREQ(static_cast<char const*>(job.GetIncludeWildcardFilter()), "*.doc");
  EXPECT_STREQ(static_cast<char const*>(job.GetExcludeWildcardFilter()), "~*.tmp");
  // The job's own view keeps the filters it was made with.
  EXPECT_STREQ(static_cast<char const*>(job.GetDtbView().GetIncludeWildcardFilter()), "");
}

TEST_F(KEntJobCatalogTest, ARestorePathSelectedTwiceIsAddedAndSelectedTwiceWithEveryVersion) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  job.Create(KB::KString(kJobs), KB::KString("Restore"));
  DTB::KEntPath path(*view_, machine_, 0, "KEntPath");
  // The folder "Restored" is not among the objects SetUp made; selecting the path has to add it.
  path.AddComponent(Component(kFolderClass, "Restored"));
  uint32_t const adds = Served(6);
  job.SelectObject(path);
  job.SelectObject(path);
  // Each selection adds the path's machine and folder below the network container.
  EXPECT_EQ(Served(6) - adds, 4u);
  // Selecting by KEntPath adds an entry each time, unlike the text selection of the base class,
  // which changes the version of the entry it finds.
  ASSERT_EQ(job.GetSelections().size(), 2u);
  for (auto const& [text, version] : job.GetSelections()) {
    EXPECT_EQ(text, KB::KString(path));
    EXPECT_EQ(version, 0xFFFFFFFFu);
  }
}

TEST_F(KEntJobCatalogTest, ABackupSelectionLoadsItsContainersShortestFirst) {
  struct Case {
    char const* path;
    uint32_t loads;       // paths the catalog was asked to map
    uint32_t lastLoaded;  // components of the last of them
    bool selected;
  };
  Case const cases[] = {
      // The leaf itself is not loaded: it need not be in the catalog yet.
      {"/Catalog/Network/Node1/New", 3, 3, true},
      // The first missing container ends the loads: the longer ones are never asked for.
      {"/Catalog/Nowhere/Node1/Files", 2, 2, false},
      {"/Catalog", 1, 1, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    DTB::KEntBackupJob job(*context_, "KEntJob");
    uint32_t const mapped = Served(DTB_REQUEST_MAP_PATH_TO_OBJECT_ID);
    unsigned int code = RaisedBy([&] { job.SelectObject(KB::KString(c.path), 2); }).code;
    // RaisedBy gives 0 when nothing was raised, so a path that counts as selected must go with a
    // call that did not raise, and the other way round.
    EXPECT_EQ(code == 0, c.selected) << code;
    EXPECT_EQ(Served(DTB_REQUEST_MAP_PATH_TO_OBJECT_ID) - mapped, c.loads);
    EXPECT_EQ(LastMappedCount(), c.lastLoaded);
    EXPECT_EQ(job.HasPathBeenSelected(KB::KString(c.path)), c.selected);
  }
}

TEST_F(KEntJobCatalogTest, TheHostTaskOfAPathIsLookedUpByItsMachine) {
  DTB::KEntBackupJob job(*context_, "KEntJob");
  job.Create(KB::KString(kJobs), KB::KString("Hosts"));
  // The path resolves to its machine, which has no task yet.
  DTB::KEntPath path(KB::KString("/Catalog/Network/Node1/Files"), "KEntPath");
  // The error is the one for a host without a task, which shows that the path itself was resolved;
  // a path that could not be resolved would have failed earlier.
  EXPECT_EQ(RaisedBy([&] { (void)job.GetHostTask(path); }).code, DTB::KEntJob::STATUS_NOT_FOUND);
  EXPECT_EQ(trace_.Matching("GetHostTask").size(), 1u);
}

TEST_F(KEntJobCatalogTest, ARestorePathThatCannotBeNormalisedIsTracedAndRaised) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  job.Create(KB::KString(kJobs), KB::KString("Normalise"));
  // Node1 exists but has no "Gone" below it. The failure must reach the caller as well as the
  // trace, where the line names the whole path that was asked for.
  EXPECT_NE(
      RaisedBy([&] { job.OpenOdsObject(1, 0, KB::KString("/Catalog/Network/Node1/Gone")); }).code,
      0u);
  EXPECT_EQ(trace_.Matching("Failed to normalize ods path /Catalog/Network/Node1/Gone").size(), 1u);
}

}  // namespace
