// Backup and restore jobs against the catalog stand-in: selections and their versions,
// deselections, the backup job mode bits, and lookups of hosts and objects the job never made.
#include "ods++/kentjob.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog_standin.h"
#include "kbase_fixture.h"
#include "ods/protocol.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "task_calls.h"

namespace {

using kbase_fixture::RaisedBy;
using Selections = std::vector<std::pair<std::string, uint32_t>>;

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
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 1);
  job.KEntJob::SelectObject(KB::KString("/host/D:/Other"), 2);
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 3);
  EXPECT_EQ(Texts(job), (Selections{{"/host/C:/Data", 3}, {"/host/D:/Other", 2}}));
  EXPECT_TRUE(job.HasPathBeenSelected(KB::KString("/host/D:/Other")));
  EXPECT_FALSE(job.HasPathBeenSelected(KB::KString("/host/D:")));
}

TEST_F(KEntJobTest, AVersionOfAPathNeverSelectedIsNotFound) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 1);
  EXPECT_EQ(RaisedBy([&] { job.UpdateVersionSelection(KB::KString("/host/C:/Database"), 4); }).code,
            DTB::KEntJob::STATUS_NOT_FOUND);
  EXPECT_EQ(Texts(job), (Selections{{"/host/C:/Data", 1}}));
}

TEST_F(KEntJobTest, APathIsDeselectedOnce) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  EXPECT_FALSE(job.HasPathBeenDeSelected(KB::KString("/host/C:/Temp")));
  job.DeSelectObject(KB::KString("/host/C:/Temp"));
  job.DeSelectObject(KB::KString("/host/C:/Temp"));
  EXPECT_TRUE(job.HasPathBeenDeSelected(KB::KString("/host/C:/Temp")));
  EXPECT_FALSE(job.HasPathBeenSelected(KB::KString("/host/C:/Temp")));
}

TEST_F(KEntJobTest, JobsCarryTheirClassAndHaveNoHostsBeforeTheyStart) {
  DTB::KEntBackupJob backup(*context_, "KEntJob");
  DTB::KEntRestoreJob restore(*context_, "KEntJob");
  DTB::KObjId host;
  EXPECT_FALSE(backup.IsHostPresent(host));
  EXPECT_EQ(RaisedBy([&] { (void)backup.GetHostTask(host); }).code, DTB::KEntJob::STATUS_NOT_FOUND);
  // Stopping without tasks sends nothing and leaves nothing behind.
  restore.StopHostTasks();
  EXPECT_FALSE(restore.IsHostPresent(host));
}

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
  ~LinkedJob() override { Abandon(); }
  int links = 0;
  int unlinks = 0;

 protected:
  HostLink LinkToHost(DTB::KObjId const&) override {
    ++links;
    return HostLink{connection_, 0x11, kTicket};
  }
  void Unlink(SVC_HANDLE) noexcept override { ++unlinks; }

 private:
  SVC_HANDLE connection_;
};

class KEntJobHostTest : public task_calls::TaskCallsTest {
 protected:
  void SetUp() override {
    TaskCallsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntAllocateContext(&contextHandle_), SVC_OK);
    context_ = std::make_unique<DTB::KEntContext>(contextHandle_, "KEntContext");
  }
  void TearDown() override {
    context_.reset();
    if (contextHandle_ != 0) {
      EXPECT_EQ(EntReleaseContext(contextHandle_), SVC_OK);
    }
    TaskCallsTest::TearDown();
  }
  // Allocation and the two begin messages of a backup task answer `beginStatus` last.
  void ScriptTask(uint32_t beginStatus = SVC_OK) {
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
  job.ConnectToHost(host_);
  EXPECT_EQ(job.links, 1);
  EXPECT_TRUE(job.IsHostPresent(host_));
  EXPECT_EQ(static_cast<unsigned long long>(job.GetHostTask(host_)), kTask);
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 16}));

  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  job.StopHostTasks();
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
    Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  }
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 16}));
  EXPECT_EQ(Releases(), (std::vector<std::vector<uint64_t>>{{kTask, 47}}));
}

TEST_F(KEntJobHostTest, AFailedBeginLeavesNoTaskAndNoConnection) {
  LinkedJob job(*context_, connection_);
  ScriptTask(5);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  EXPECT_EQ(RaisedBy([&] { job.ConnectToHost(host_); }).code, 5u);
  EXPECT_FALSE(job.IsHostPresent(host_));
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
  unsigned long long first = job.AllocateOdsObject(task, false);
  unsigned long long second = job.AllocateOdsObject(task, false);
  EXPECT_NE(first, second);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), 2u);

  job.ReleaseOdsObject(second);
  job.ReleaseOdsObject(second);  // already free: nothing happens
  EXPECT_EQ(job.AllocateOdsObject(task, false), second);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), 2u);
  EXPECT_EQ(&job.GetHostTask(first), task);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
}

TEST_F(KEntJobHostTest, AFailedOpenGivesTheHandleBackForTheNextOpen) {
  LinkedJob job(*context_, connection_);
  ScriptTask();
  job.ConnectToHost(host_);
  DTB::KEntPath path(KB::KString("/Host/C:/data"), "KEntPath");
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5001});
  Script(Stream(ODS_REQUEST_OBJECT), 3075);
  unsigned long long failed = 0;
  EXPECT_EQ(RaisedBy([&] { failed = job.OpenOdsObject(1, 0, host_, path, 4); }).code, 3075u);
  EXPECT_EQ(failed, 0u);
  ODS::KEntOdsTask* task = &job.GetHostTask(host_);
  size_t sent = CallsOf(Stream(ODS_REQUEST_OBJECT)).size();
  unsigned long long reused = job.AllocateOdsObject(task, false);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), sent);
  // The reused handle is in use again: a second allocation makes a new object.
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0x5002});
  EXPECT_NE(job.AllocateOdsObject(task, false), reused);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).size(), sent + 1);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
}

}  // namespace
