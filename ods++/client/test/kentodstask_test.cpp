// Data-stream task holders against the stand-in module serving the data stream: allocation and
// release with the job status, ownership across assignment, and the order of the begin and end
// messages when one of them fails.
#include "ods++/kentodstask.h"

#include <gtest/gtest.h>

#include <vector>

#include "kbase_fixture.h"
#include "ods/protocol.h"
#include "sup/status.h"
#include "task_calls.h"

namespace {

using kbase_fixture::RaisedBy;

using task_calls::Stream;
constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr SVC_HANDLE kOtherTask = 0x7000400000000043ull;
constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};

class KEntOdsTaskTest : public task_calls::TaskCallsTest {
 protected:
  template <typename Task>
  void Allocate(Task& task, SVC_HANDLE handle) {
    Script(Stream(ODS_REQUEST_ALLOCATE_TASK), SVC_OK, {handle});
    task.Allocate(KB::KConnection(connection_), DTB::KObjId(), DTB::KObjId(), 0xAB, 0x11, 0x22,
                  kTicket, 0x5EED);
  }
};

TEST_F(KEntOdsTaskTest, AnAllocatedTaskIsReleasedOnceWithItsJobStatus) {
  ODS::KEntOdsBackupTask task("KEntOdsTask");
  EXPECT_EQ(RaisedBy([&] { (void)static_cast<unsigned long long>(task); }).code, SVC_BAD_ARGUMENT);
  Allocate(task, kTask);
  EXPECT_EQ(static_cast<unsigned long long>(task), kTask);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  task.Release();
  task.Release();
  EXPECT_EQ(Releases(), (std::vector<std::vector<uint64_t>>{{kTask, 0}}));

  Allocate(task, kOtherTask);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  task.Release(ODS::KEntOdsTask::JOB_STATUS_ABANDONED);
  EXPECT_EQ(Releases().back(), (std::vector<uint64_t>{kOtherTask, 47}));
}

TEST_F(KEntOdsTaskTest, AFailedAllocationLeavesNoTask) {
  ODS::KEntOdsRestoreTask task("KEntOdsRestoreTask");
  Script(Stream(ODS_REQUEST_ALLOCATE_TASK), 1001);
  kbase_fixture::Raised raised = RaisedBy([&] {
    task.Allocate(KB::KConnection(connection_), DTB::KObjId(), DTB::KObjId(), 0, 0, 0, kTicket, 0);
  });
  EXPECT_EQ(raised.code, 1001u);
  EXPECT_EQ(raised.function, "Allocate");
  EXPECT_FALSE(task.IsAllocated());
  task.Release();
  EXPECT_TRUE(Releases().empty());
}

TEST_F(KEntOdsTaskTest, AnOwnerAssignedATaskReleasesItsOwnAndTheCopyNever) {
  ODS::KEntOdsBackupTask owner("KEntOdsTask");
  ODS::KEntOdsBackupTask other("KEntOdsTask");
  Allocate(owner, kTask);
  Allocate(other, kOtherTask);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  owner = other;
  EXPECT_EQ(Releases(), (std::vector<std::vector<uint64_t>>{{kTask, 0}}));
  EXPECT_EQ(static_cast<unsigned long long>(owner), kOtherTask);
  EXPECT_FALSE(owner.IsOwner());
  // The copy lets go without a request, assigned again or released.
  owner = other;
  owner.Release();
  EXPECT_EQ(Releases().size(), 1u);
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  other.Release();
  EXPECT_EQ(Releases().back(), (std::vector<uint64_t>{kOtherTask, 0}));
}

TEST_F(KEntOdsTaskTest, BackupBeginAndEndKeepTheirOrderWhenOneFails) {
  ODS::KEntOdsBackupTask task("KEntOdsTask");
  Allocate(task, kTask);
  Script(Stream(ODS_REQUEST_TASK), 3);
  kbase_fixture::Raised raised = RaisedBy([&] { (void)task.Begin(); });
  EXPECT_EQ(raised.code, 3u);
  EXPECT_EQ(raised.function, "BackupBegin");
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32}));

  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  EXPECT_EQ(task.Begin(), SVC_OK);
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 32, 16}));

  Script(Stream(ODS_REQUEST_TASK), 66);
  Script(Stream(ODS_REQUEST_TASK), 67);
  EXPECT_EQ(task.End(), 67u);
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{32, 32, 16, 17, 33}));
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  task.Release();
}

TEST_F(KEntOdsTaskTest, RestoreBeginSelectsFirstAndEndSendsItsMessage) {
  ODS::KEntOdsRestoreTask task("KEntOdsRestoreTask");
  Allocate(task, kTask);
  Script(Stream(ODS_REQUEST_TASK), 5);
  EXPECT_EQ(RaisedBy([&] { (void)task.Begin(); }).function, "RestoreSelection");
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  EXPECT_EQ(task.Begin(), SVC_OK);
  Script(Stream(ODS_REQUEST_TASK), 9);
  EXPECT_EQ(task.End(), 9u);
  EXPECT_EQ(Messages(), (std::vector<uint64_t>{80, 80, 48, 49}));
  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  task.Release();
}

}  // namespace
