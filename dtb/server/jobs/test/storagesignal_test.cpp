// The device controller's signals to a running catalog restore or import, on a running task
// whose runner data is an element job context with two drives: the copies a restore begins and
// ends across the job's media (an older copy skipped, a failed one not counted, a begin that
// waits for another drive's copy ended by a stop), what a signal naming no drive of the job
// does, and an imported object counted on its drive.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxelmrun_int.h"
#include "dbsxstor_int.h"
#include "dtb/objectid.h"

namespace {

using bvr_fixture::RunnerTest;

constexpr uint32_t kTapeDrive = 0x251;
constexpr int kNoDrive = -1;  // a drive id the job does not hold
constexpr uint32_t kCopyFailed = 9;

struct Step {
  uint32_t kind;
  int drive;  // 0 or 1, or kNoDrive
  uint32_t sequence;
  uint32_t status;    // the status word the record carries
  bool stopped;       // a stop came while the handler runs
  uint32_t expected;  // the handler's answer
};

struct Case {
  const char* name;
  uint32_t jobClass;
  std::vector<Step> steps;
  uint32_t lastCopy;
  uint32_t currentCopy;
  int copyDrive;  // kNoDrive: none
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class StorageSignalTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < 2; ++i) {
      DTBELJ_ELEMENT& drive = drives_[i];
      drive.key = SVC_GUID{{0x1002, 0x5A, 1, i + 1}};
      std::strcpy(drive.name, i == 0 ? "Drive 1" : "Drive 2");
      drive.classId = kTapeDrive;
      drive.inLoader = 1;
      drive.address = i + 1;
      drive.target = 1;
    }
    drives_[0].next = &drives_[1];
    context_.task = task_;
    context_.elements = &drives_[0];
  }

  void TearDown() override {
    if (task_ != nullptr) {
      const PrvTaskGuard lock(task_);
      if (task_->runnerData == &context_) task_->runnerData = &script_;
    }
    RunnerTest::TearDown();
  }

  void Attach(uint32_t jobClass) {
    As(jobClass, 0);
    const PrvTaskGuard lock(task_);
    context_.flags = jobClass == DTB_JOB_IMPORT ? uint32_t{DTB_ELJ_IMPORT} : 0u;
    task_->runnerData = &context_;
  }

  SVC_GUID DriveId(int drive) const {
    return drive == kNoDrive ? SVC_GUID{{0x1002, 0x5A, 9, 9}} : drives_[drive].key;
  }

  // The signal with the task locked, as the dispatch hands it over; a stop that comes while
  // the handler runs is set and taken back under the same hold, so the runner never sees it.
  uint32_t Send(const Step& step, DTBTSK_SIG* signal) {
    signal->code = step.kind;
    signal->streamId = DriveId(step.drive);
    signal->deviceStream = step.sequence;
    signal->words[14] = step.status;
    return Locked([&] {
      if (step.stopped) task_->flags |= DTB_TASK_FLAG_STOP;
      const uint32_t status = PrvCatch_StrSignal(task_, signal);
      task_->flags &= ~uint32_t{DTB_TASK_FLAG_STOP};
      return status;
    });
  }

  DTBELJ_ELEMENT drives_[2]{};
  DTBELJ_CTX context_{};
};

class CopySequenceTest : public StorageSignalTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CopySequenceTest, EachCopyIsRestoredOnceAndOlderOnesAreSkipped) {
  const Case& c = GetParam();
  Attach(c.jobClass);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    DTBTSK_SIG signal{};
    EXPECT_EQ(Send(c.steps[i], &signal), c.steps[i].expected) << "step " << i;
  }
  Locked([&] {
    EXPECT_EQ(context_.lastCopy, c.lastCopy);
    EXPECT_EQ(context_.currentCopy, c.currentCopy);
    EXPECT_EQ(context_.copyDrive, c.copyDrive == kNoDrive ? nullptr : &drives_[c.copyDrive]);
    return uint32_t{SVC_OK};
  });
}

constexpr uint32_t kBegin = DTB_SIG_RSTDTB_BEGIN;
constexpr uint32_t kEnd = DTB_SIG_RSTDTB_END;
constexpr uint32_t kRestore = DTB_JOB_RESTORE_CATALOG;

INSTANTIATE_TEST_SUITE_P(
    Signals, CopySequenceTest,
    ::testing::Values(
        Case{"AnOlderCopyOnALaterMediumIsSkipped",
             kRestore,
             {{kBegin, 0, 5, 0, false, SVC_OK},
              {kEnd, 0, 5, 0, false, SVC_OK},
              {kBegin, 1, 3, 0, false, DTB_STR_NOTHING_FOUND}},
             5,
             0,
             kNoDrive},
        Case{"AFailedCopyIsNotTheLastWholeOne",
             kRestore,
             {{kBegin, 0, 5, 0, false, SVC_OK},
              {kEnd, 0, 5, kCopyFailed, false, SVC_OK},
              {kBegin, 1, 3, 0, false, SVC_OK}},
             0,
             3,
             1},
        Case{"AnEndWithNoCopyBegunKeepsTheLastWholeCopy",
             kRestore,
             {{kBegin, 0, 5, 0, false, SVC_OK},
              {kEnd, 0, 5, 0, false, SVC_OK},
              {kEnd, 1, 0, 0, false, SVC_OK},
              {kBegin, 1, 3, 0, false, DTB_STR_NOTHING_FOUND}},
             5,
             0,
             kNoDrive},
        Case{"AnEndOfAnotherCopyIsIgnored",
             kRestore,
             {{kBegin, 0, 5, 0, false, SVC_OK}, {kEnd, 0, 4, 0, false, SVC_OK}},
             0,
             5,
             0},
        Case{"ABeginWaitingForAnotherDrivesCopyEndsAtOnceOnAStop",
             kRestore,
             {{kBegin, 0, 5, 0, false, SVC_OK}, {kBegin, 1, 6, 0, true, SVC_STOP_REQUESTED}},
             0,
             5,
             0},
        Case{"ADrivesOwnBeginEndsTheCopyItNeverReportedEnded",
             kRestore,
             {{kBegin, 0, 5, 0, false, SVC_OK}, {kBegin, 0, 6, 0, false, SVC_OK}},
             0,
             6,
             0},
        // A copy no drive of the job holds would never be cleared by a drive's end: the next
        // drive's begin would wait for it until the task stops.
        Case{"ABeginOfNoDriveOfTheJobIsRefusedAndHoldsNothing",
             kRestore,
             {{kBegin, kNoDrive, 4, 0, false, SVC_NOT_FOUND}, {kBegin, 1, 5, 0, true, SVC_OK}},
             0,
             5,
             1},
        Case{"AnImportFollowsTheSameCopies",
             DTB_JOB_IMPORT,
             {{kBegin, 1, 2, 0, false, SVC_OK},
              {kEnd, 1, 2, 0, false, SVC_OK},
              {kBegin, 0, 1, 0, false, DTB_STR_NOTHING_FOUND}},
             2,
             0,
             kNoDrive}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(StorageSignalTest, AnImportedObjectCountsOnTheDriveItNames) {
  Attach(DTB_JOB_IMPORT);
  const SVC_GUID object{{0x1002, 0x5A, 7, 1}};
  const struct {
    int drive;
    uint64_t bytes;
    uint32_t expected;
  } kSignals[] = {{1, 4096, SVC_OK}, {1, uint64_t{1} << 40, SVC_OK}, {kNoDrive, 7, SVC_NOT_FOUND}};
  for (const auto& s : kSignals) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIG_IMP_COMPLETED_OBJECT;
    signal.streamId = DriveId(s.drive);
    signal.currentObjectId = object;
    signal.words[8] = static_cast<uint32_t>(s.bytes);
    signal.words[9] = static_cast<uint32_t>(s.bytes >> 32);
    EXPECT_EQ(Locked([&] { return PrvCatch_StrSignal(task_, &signal); }), s.expected);
  }
  Locked([&] {
    EXPECT_EQ(drives_[0].importedBytes, 0u);
    EXPECT_EQ(drives_[1].importedBytes, 4096 + (uint64_t{1} << 40));
    EXPECT_TRUE(DtbSameObjectId(drives_[1].secondId, object));
    EXPECT_EQ(task_->figures.completedCount, 2u);
    EXPECT_EQ(task_->figures.completedBytes, 4096 + (uint64_t{1} << 40));
    return uint32_t{SVC_OK};
  });
}

TEST_F(StorageSignalTest, ATaskOfAnotherClassIsNotServed) {
  As(CNT_JOB_BACKUP, 0, true);
  constexpr uint32_t kKinds[] = {DTB_SIG_IMP_COMPLETED_OBJECT, DTB_SIG_IMP_RSTDTB_FINISHED,
                                 DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE, kBegin, kEnd};
  for (uint32_t kind : kKinds) {
    DTBTSK_SIG signal{};
    signal.code = kind;
    signal.streamId = DriveId(0);
    EXPECT_EQ(Locked([&] { return PrvCatch_StrSignal(task_, &signal); }), SVC_NOT_HANDLED) << kind;
  }
}

}  // namespace
