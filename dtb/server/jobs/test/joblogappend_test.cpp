// A running task's job log through the hive write request: the engine's hive, no client's, yet
// the data stream or device controller logged in with the task's ticket appends its lines to it.
// Nothing else of the log is theirs, and no other connection adds to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dtb/hive.h"
#include "dtb/status.h"
#include "dtb/task.h"
#include "sup/connection.h"
#include "task_fixture.h"

namespace {

using store_fixture::Put32;
using store_fixture::Put64;
using task_fixture::TaskTest;

constexpr uint32_t kAppend = 0xFFFFFFFF;

class JobLogAppendTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LogInClientAs("Ada"));
    ASSERT_EQ(RunAsClient(job_), SVC_OK);
    task_ = WaitForStart();
    ASSERT_NE(task_, nullptr);
    {
      const PrvTaskGuard lock(task_);
      log_ = task_->log;
      owner_ = task_->request.connection;
    }
    ASSERT_NE(log_, 0u);
    // A view of the task's own connection, as a runner's open of the job gives one.
    const store_fixture::Reply view = Request(owner_, 2, ViewBody(0, 0, 1));
    ASSERT_EQ(view.status, SVC_OK);
    ASSERT_GE(view.body.size(), 8u);
    view_ = store_fixture::Get64(view.body.data());
    ASSERT_NO_FATAL_FAILURE(LogInWithTicket(task_, &mover_));
  }

  void TearDown() override {
    if (task_ != nullptr) {
      Release(0);
      WaitForEnd();
    }
    TaskTest::TearDown();
  }

  uint32_t Write(SVC_HANDLE connection, uint64_t view, SVC_HANDLE hive, uint32_t offset,
                 const std::string& data) {
    std::vector<uint8_t> body(24 + data.size());
    Put64(body.data(), view);
    Put64(body.data() + 8, hive);
    Put32(body.data() + 16, static_cast<uint32_t>(data.size()));
    Put32(body.data() + 20, offset);
    std::copy(data.begin(), data.end(), body.begin() + 24);
    return Request(connection, DTB_REQUEST_HIVE_WRITE, body).status;
  }

  std::string LogBytes() {
    uint32_t size = 0;
    EXPECT_EQ(DtbClsGetHiveSize(&engine_, log_, &size), SVC_OK);
    std::string bytes(size, '\0');
    if (size != 0) {
      EXPECT_EQ(DtbClsReadHive(&engine_, log_, 0, size, bytes.data()), SVC_OK);
    }
    return bytes;
  }

  DTBTASK* task_ = nullptr;
  SVC_HANDLE log_ = 0;
  SVC_HANDLE owner_ = 0;
  uint64_t view_ = 0;
  SVC_HANDLE mover_ = 0;
};

TEST_F(JobLogAppendTest, TheTasksTicketAppendsToItsLogAndNothingElseReachesIt) {
  uint64_t own = 0;
  const SVC_HANDLE stranger = Client(store_fixture::kFullRights, &own);
  SVC_HANDLE other = 0;
  // A log hive of the job that is not the task's.
  constexpr uint32_t kOtherLog = 78;
  ASSERT_EQ(DtbClsOpenHive(&engine_, &job_, kOtherLog, DTB_LOG_OPEN_FLAGS, &other), SVC_OK);
  struct Case {
    const char* what;
    SVC_HANDLE connection;
    uint64_t view;
    SVC_HANDLE hive;
    uint32_t offset;
    uint32_t status;
  };
  const Case cases[] = {
      {"an append by the task's ticket", mover_, view_, log_, kAppend, SVC_OK},
      {"another append by the task's ticket", mover_, view_, log_, kAppend, SVC_OK},
      {"a write in place by the task's ticket", mover_, view_, log_, 0, DTB_STATUS_NO_RIGHTS},
      {"an append by another login", stranger, own, log_, kAppend, DTB_STATUS_NO_RIGHTS},
      {"an append to another hive of the job", mover_, view_, other, kAppend, DTB_STATUS_NO_RIGHTS},
      {"an append to no hive", mover_, view_, 0, kAppend, DTB_STATUS_NO_RIGHTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = LogBytes();
    const std::string line = std::string(c.what) + "\n";
    EXPECT_EQ(Write(c.connection, c.view, c.hive, c.offset, line), c.status);
    const std::string after = LogBytes();
    if (c.status == SVC_OK) {
      EXPECT_EQ(after, before + line);
    } else {
      EXPECT_EQ(after, before);
    }
  }
  uint32_t size = 0;
  EXPECT_EQ(DtbClsGetHiveSize(&engine_, other, &size), SVC_OK);
  EXPECT_EQ(size, 0u) << "the other hive is unchanged";
  EXPECT_EQ(DtbClsCloseHive(&engine_, other), SVC_OK);
}

}  // namespace
