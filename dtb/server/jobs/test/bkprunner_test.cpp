// The backup runner on a running task's runner context: its device-alert table (a busy device
// raises nothing, a used-up medium asks an operator only for a stand-alone drive, a missing
// medium asks for the wanted one when the device has one), the first medium it offers, and
// the cleanup of a lost host or device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxbkp_int.h"
#include "dbsxdrive_int.h"
#include "dbsxmnt_int.h"
#include "dbsxobj_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"

namespace {

using bvr_fixture::RunnerTest;

// Builds a catalog object id in which the kind word keeps the lists apart: 0x33 for hosts, 0x44
// for devices, 0x55 for media. The last word numbers the objects of one kind.
SVC_GUID Id(uint32_t kind, uint32_t n) {
  return SVC_GUID{{0x1002, kind, 0, n}};
}

constexpr uint32_t kTaskBusyState = 35;
constexpr uint32_t kVerifyFull = 0x4;
constexpr uint8_t kWriting = 2;  // a drive's element action

// Runs each test on a task set up as a backup job. The helpers fill the runner's lists directly,
// and calls into the runner go through Locked, so they run under the task lock.
class BackupRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the job setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    As(CNT_JOB_BACKUP, 0, true);
  }

  void TearDown() override {
    // Device work is ended first, while the fixture it was started from still stands.
    EndDeviceWork();
    RunnerTest::TearDown();
  }

  // State 0 is a medium neither used, failed nor written. The order of the calls matters to tests
  // that expect the first fitting entry.
  DTBTSK_MEDIA* Medium(uint32_t n, uint32_t state = 0) {
    auto* media = AddItem<DTBTSK_MEDIA>(&runner_->media, Id(0x55, n), "tape");
    media->state = state;
    return media;
  }

  // The id is fixed, so a test can make just one device this way.
  DTBTSK_DEVICE* Device(uint32_t state) {
    auto* device = AddItem<DTBTSK_DEVICE>(&runner_->devices, Id(0x44, 1), "drive");
    device->state = state;
    return device;
  }

  // Returns the status of the call, not the alert. Which alert was raised is read from the
  // device's alertCode, and alert is nonzero while one is outstanding.
  uint32_t Raise(DTBTSK_DEVICE* device, uint32_t code) {
    return Locked([&] { return LclBkpRaiseDeviceAlert(&runner_->mount, device, code, 0); });
  }

  uint32_t TaskState() {
    // Stays 0 if the state can't be read, which then fails the comparison with the expected state.
    uint32_t state = 0;
    Locked([&] { return DtbClsGetLockedTaskState(task_, &state); });
    return state;
  }
};

TEST_F(BackupRunnerTest, ABusyDeviceSetsTheTaskWaitingAndRaisesNothing) {
  DTBTSK_DEVICE* device = Device(DTB_DEV_CONNECTED);
  EXPECT_EQ(Raise(device, 4000), SVC_OK);
  EXPECT_EQ(TaskState(), kTaskBusyState);
  EXPECT_EQ(device->alertCode, 0u);
  EXPECT_EQ(device->alert, 0u);
  EXPECT_EQ(Raise(device, 0), SVC_OK) << "code 0 is no alert";
  EXPECT_EQ(device->alert, 0u);
}

struct UsedUpCase {
  const char* name;
  uint32_t code;
  uint32_t state;      // of the device
  uint32_t jobMode;    // the job's mode flags
  uint32_t raised;     // the alert's code, 0 when none
  uint32_t mediaFlag;  // the medium's state afterwards
};

class UsedUpTest : public BackupRunnerTest, public ::testing::WithParamInterface<UsedUpCase> {};

TEST_P(UsedUpTest, AUsedUpMediumAsksAnOperatorOnlyForAStandAloneDrive) {
  const UsedUpCase& c = GetParam();
  // The mode flags are the first word of the job options, which is where the verify choice is read
  // from.
  std::memcpy(runner_->jobOptions, &c.jobMode, sizeof c.jobMode);
  DTBTSK_MEDIA* medium = Medium(1, DTB_MEDIA_USED);
  DTBTSK_DEVICE* device = Device(c.state);
  // The entry pointer and the id name the same medium, as they do for a mounted one.
  device->mountedEntry = medium;
  device->currentMedium = medium->head.item.tag;
  EXPECT_EQ(Raise(device, c.code), SVC_OK);
  EXPECT_EQ(device->alertCode, c.raised);
  EXPECT_EQ(device->alert != 0, c.raised != 0);
  // Only the expected bits are compared, because the medium starts with DTB_MEDIA_USED and may
  // keep it.
  EXPECT_EQ(medium->state & c.mediaFlag, c.mediaFlag);
}

// Code 4008 finishes the medium in both cases, but only the drive outside a loader gets alert
// 1412. Code 4039 sets bit 0x4 on the medium, and the job's verify flag chooses between alerts
// 1410 and 1411.
INSTANTIATE_TEST_SUITE_P(
    Codes, UsedUpTest,
    ::testing::Values(
        UsedUpCase{"EndedStandAlone", 4008, DTB_DEV_CONNECTED, 0, 1412, DTB_MEDIA_FINISHED},
        UsedUpCase{"EndedInLoader", 4008, DTB_DEV_CONNECTED | DTB_DEV_IN_LOADER, 0, 0,
                   DTB_MEDIA_FINISHED},
        UsedUpCase{"FailedWithVerify", 4039, DTB_DEV_CONNECTED, kVerifyFull, 1410, 0x4},
        UsedUpCase{"FailedWithoutVerify", 4039, DTB_DEV_CONNECTED, 0, 1411, 0x4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupRunnerTest, AMissingMediumAsksForAnyOrForTheWantedOne) {
  DTBTSK_DEVICE* device = Device(DTB_DEV_CONNECTED);
  EXPECT_EQ(Raise(device, 4038), SVC_OK);
  EXPECT_EQ(device->alertCode, 1401u);
  ASSERT_NE(device->alert, 0u);
  // The first alert is cancelled and its fields cleared, so that the second raise starts from a
  // device with no alert outstanding.
  Locked([&] { return PrvMNTCancelDeviceAlert(&runner_->mount, device); });
  device->alert = 0;
  device->alertCode = 0;
  // A requested medium in the mount rules turns the same code 4038 from alert 1401 into 1413.
  runner_->mount.rules.requestedMedium = Id(0x55, 9);
  EXPECT_EQ(Raise(device, 4038), SVC_OK);
  EXPECT_EQ(device->alertCode, 1413u);
}

TEST_F(BackupRunnerTest, TheOfferedMediumIsTheFirstNeitherFailedNorWritten) {
  DTBTSK_DEVICE* device = Device(DTB_DEV_CONNECTED);
  SVC_GUID offered{};
  // Locked expects a status from its callable, so the offered id comes out through the captured
  // variable.
  Locked([&] {
    offered = LclBkpGetCompatibleMedia(runner_.get(), device);
    return uint32_t{SVC_OK};
  });
  EXPECT_NE(EntCheckObjectId(&offered), SVC_OK) << "no medium: an invalid id";
  // Medium 1 is failed (0x4) and medium 2 written (0x20), so both are passed over. Media 3 and 4
  // both fit, and the fourth shows that the earlier entry wins.
  Medium(1, 0x4);
  Medium(2, 0x20);
  Medium(3);
  Medium(4);
  Locked([&] {
    offered = LclBkpGetCompatibleMedia(runner_.get(), device);
    return uint32_t{SVC_OK};
  });
  EXPECT_TRUE(DtbSameObjectId(offered, Id(0x55, 3)));
}

TEST_F(BackupRunnerTest, ALostHostIsCleanedUpOnceAndKeepsItsFirstError) {
  auto* host = AddItem<DTBTSK_HOST>(&runner_->hosts, Id(0x33, 1), "alpha");
  host->state = DTB_HOST_RUNNING;
  Locked([&] {
    LclBkpCleanupHost(runner_.get(), host, 1037);
    // The second call brings another error, 66. The host must still show 1037 afterwards.
    LclBkpCleanupHost(runner_.get(), host, 66);
    return uint32_t{SVC_OK};
  });
  EXPECT_EQ(host->flags & DTB_HOST_CLEANED_UP, uint32_t{DTB_HOST_CLEANED_UP});
  EXPECT_EQ(host->state, uint32_t{DTB_HOST_FINISHED});
  EXPECT_EQ(host->firstError, 1037u);
  DTBTSK_DEVICE* device = Device(DTB_DEV_CONNECTED);
  Locked([&] {
    LclBkpCleanupDevice(runner_.get(), device, 1037);
    return uint32_t{SVC_OK};
  });
  EXPECT_NE(device->state & DTB_DEV_DROPPED, 0u);
}

// The wait loop's device pass: every fifth pass reads each device's drive object and keeps
// its throughput per minute when it writes (a medium, not dropped, a stream), the task's rate
// their sum; the passes between only look after alerts.
TEST_F(BackupRunnerTest, DeviceThroughputIsSampledOnEveryFifthPass) {
  // The shown value is perSecond times 60 for a writing device, so 10 gives 600 and 5 gives 300.
  // Each of the last three rows lacks one condition and must stay at 0, although its drive reports
  // 7.
  const struct {
    const char* name;
    uint32_t state;
    bool stream;
    uint32_t perSecond;
    uint32_t shown;  // per minute after the first pass
  } kDevices[] = {
      {"writing", DTB_DEV_MOUNTED, true, 10, 600},
      {"also writing", DTB_DEV_MOUNTED | DTB_DEV_CONNECTED, true, 5, 300},
      {"no medium", DTB_DEV_CONNECTED, true, 7, 0},
      {"dropped", DTB_DEV_MOUNTED | DTB_DEV_DROPPED, true, 7, 0},
      {"idle", DTB_DEV_MOUNTED, false, 7, 0},
  };
  // Both vectors follow the order of kDevices, so one index names the same device in all three.
  std::vector<DTBTSK_DEVICE*> devices;
  std::vector<SVC_GUID> ids;
  uint32_t streams = 0;
  const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
  for (const auto& d : kDevices) {
    const SVC_GUID id = Add(machine, bvr_fixture::kTapeDrive, d.name);
    // A registered drive shows the throughput the device controller reports while it writes.
    MarkRegistered(id);
    // The first byte of the action attribute is the element action. Every drive is set to writing,
    // so the zeros expected below come from the runner's own conditions, not from the drive.
    std::vector<uint8_t> writes(DTB_DRIVE_ACTION_BYTES);
    writes[0] = kWriting;
    ASSERT_EQ(Put(engine_, id, DTB_DRIVE_ACTION, writes), SVC_OK);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsUpdateObjectInfo(&engine_, &id, DTB_DRIVE_THROUGHPUT_WORD, d.perSecond),
                SVC_OK);
    }
    auto* device = AddItem<DTBTSK_DEVICE>(&runner_->devices, id, d.name);
    device->state = d.state;
    if (d.stream) {
      auto* stream = AddItem<DTBTSK_STREAM>(&runner_->streams, SVC_GUID{{0x1001, 0, 0, ++streams}});
      // This id is what ties a stream to its device. The idle device gets no stream and so counts
      // as not writing.
      stream->device = id;
    }
    devices.push_back(device);
    ids.push_back(id);
  }
  const auto pass = [&] {
    Locked([&] {
      PrvBVRProcessDevices(runner_.get());
      return uint32_t{SVC_OK};
    });
  };
  // The very first pass already samples, so the next sample falls on the sixth.
  pass();
  for (size_t i = 0; i < devices.size(); ++i)
    EXPECT_EQ(devices[i]->throughput, kDevices[i].shown) << kDevices[i].name;
  // 600 + 300; the three devices that do not write add nothing.
  EXPECT_EQ(task_->figures.kbPerMinute, 900u);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The drive now reports 20, but the runner should not see it before its next sampling pass.
    ASSERT_EQ(DtbClsUpdateObjectInfo(&engine_, &ids[0], DTB_DRIVE_THROUGHPUT_WORD, 20), SVC_OK);
  }
  // Passes two to five leave both the device's figure and the task's rate as they were.
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(devices[0]->throughput, 600u) << "sampled on every fifth pass only";
  EXPECT_EQ(task_->figures.kbPerMinute, 900u);
  pass();
  EXPECT_EQ(devices[0]->throughput, 1200u);
  // The first device now gives 20 * 60 = 1200, and the second still adds its 300.
  EXPECT_EQ(task_->figures.kbPerMinute, 1500u);
  Locked([&] {
    // Clearing resets the task's rate together with the devices' figures, without waiting for a
    // sampling pass.
    PrvBVRClearDeviceThroughput(runner_.get());
    return uint32_t{SVC_OK};
  });
  EXPECT_EQ(devices[0]->throughput, 0u);
  EXPECT_EQ(task_->figures.kbPerMinute, 0u);
}

}  // namespace
