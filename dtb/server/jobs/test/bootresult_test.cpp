// Tests of bootable-media results on a running backup task of the in-process catalog: which
// statuses are recorded on the medium and which raise the device's boot alert (with its code,
// flags and objects), that a medium takes one result only, that a new failure cancels the
// device's previous alert, and the answers for media, devices and jobs the task does not have.
#include <gtest/gtest.h>

#include <cstring>

#include "bvr_fixture.h"
#include "dbsxalert_int.h"
#include "dbsxbootres_int.h"
#include "dbsxmntmed_int.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kTape = 0x251;

class BootResultTest : public bvr_fixture::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(home_, CNT_DRV_MACHINE, "alpha");
    runner_->mount.options = DTB_MNT_OPTION_BOOTABLE;
    device_ = AddDevice(kDevice, kTape);
    As(CNT_JOB_BACKUP, 0, true);
  }

  DTBTSK_DEVICE* AddDevice(const SVC_GUID& id, uint32_t classId) {
    auto* device = AddItem<DTBTSK_DEVICE>(&runner_->devices, id);
    device->head.classId = classId;
    device->host = host_;
    return device;
  }

  DTBTSK_MEDIA* AddMedia(const SVC_GUID& id) { return AddItem<DTBTSK_MEDIA>(&runner_->media, id); }

  // Signal 52 as the device controller sends it, answered with the task lock held.
  uint32_t Signal(const SVC_GUID& device, const SVC_GUID& media, uint32_t alertCode,
                  uint32_t status) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIGNAL_BOOT_RESULT;
    signal.streamId = device;
    signal.signalObjectId2 = media;
    signal.words[DTB_BOOT_ALERT_CODE_WORD] = alertCode;
    signal.words[DTB_BOOT_STATUS_WORD] = status;
    return Locked([&] { return PrvCatch_LtfBootPreperationResult(task_, &signal); });
  }

  // The open alert's record; false when the handle names no open alert.
  bool OpenAlert(SVC_HANDLE alert, _tagDTBALERT_RQU* record) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsGetAlertRequest(&engine_, alert, record);
    }
    return status == SVC_OK;
  }

  static constexpr SVC_GUID kDevice{{0x1002, 0xD, 0xD, 1}};
  SVC_GUID host_{};
  DTBTSK_DEVICE* device_ = nullptr;
};

struct BootCase {
  uint32_t status;
  uint32_t alertCode;
  bool recorded;
  uint32_t raised;  // the code of the alert raised; 0 for none
};

TEST_F(BootResultTest, StatusesAreRecordedAndFailuresAlerted) {
  const BootCase cases[] = {
      {4456, 4100, false, 0}, {4459, 4100, true, 0},    {4460, 4100, true, 0},
      {5033, 4100, true, 0},  {5024, 4101, true, 5015}, {4102, 4103, true, 4103},
      {4104, 0, true, 0},     {0, 4105, true, 4105},
  };
  uint32_t n = 0;
  for (const BootCase& c : cases) {
    const SVC_GUID medium{{0x1002, 0xE, 0xE, ++n}};
    DTBTSK_MEDIA* media = AddMedia(medium);
    const SVC_HANDLE before = device_->bootAlert;
    EXPECT_EQ(Signal(kDevice, medium, c.alertCode, c.status), SVC_OK) << c.status;
    EXPECT_EQ((media->bootFlags & DTB_MNT_BOOT_RECORDED) != 0, c.recorded) << c.status;
    EXPECT_EQ(media->bootResult, c.recorded ? c.status : 0u) << c.status;
    if (c.raised == 0) {
      // A status that is only recorded leaves the device's alert as it was.
      if (c.recorded && c.alertCode == 0) {
        EXPECT_EQ(device_->bootAlert, 0u) << c.status;
      } else {
        EXPECT_EQ(device_->bootAlert, before) << c.status;
      }
      continue;
    }
    ASSERT_NE(device_->bootAlert, 0u) << c.status;
    _tagDTBALERT_RQU alert{};
    ASSERT_TRUE(OpenAlert(device_->bootAlert, &alert)) << c.status;
    EXPECT_EQ(alert.code, c.raised);
    EXPECT_EQ(alert.flags, uint32_t{DTB_BOOT_ALERT_FLAGS});
    EXPECT_TRUE(DtbSameObjectId(alert.objectIds[0], task_->runJobId));
    EXPECT_TRUE(DtbSameObjectId(alert.objectIds[1], host_));
    EXPECT_TRUE(DtbSameObjectId(alert.objectIds[2], kDevice));
    EXPECT_TRUE(DtbSameObjectId(alert.objectIds[3], medium));
    if (before != 0) {
      EXPECT_FALSE(OpenAlert(before, &alert)) << "the previous failure's alert is cancelled";
    }
  }
}

TEST_F(BootResultTest, AMediumTakesOneResultOnly) {
  const SVC_GUID medium{{0x1002, 0xE, 0xE, 1}};
  DTBTSK_MEDIA* media = AddMedia(medium);
  // 4456 leaves it unmarked: the next result is still taken.
  EXPECT_EQ(Signal(kDevice, medium, 4100, 4456), SVC_OK);
  EXPECT_EQ(media->bootFlags & DTB_MNT_BOOT_RECORDED, 0u);
  EXPECT_EQ(Signal(kDevice, medium, 4100, 4102), SVC_OK);
  EXPECT_EQ(media->bootResult, 4102u);
  const SVC_HANDLE first = device_->bootAlert;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(Signal(kDevice, medium, 4200, 4201), SVC_OK);
  EXPECT_EQ(media->bootResult, 4102u);
  EXPECT_EQ(device_->bootAlert, first);
  _tagDTBALERT_RQU alert{};
  EXPECT_TRUE(OpenAlert(first, &alert));
  EXPECT_EQ(alert.code, 4100u);
}

TEST_F(BootResultTest, NothingIsNotedWhereNoBootableMediaAreMade) {
  const SVC_GUID virtualTape{{0x1002, 0xD, 0xD, 2}};
  DTBTSK_DEVICE* vtd = AddDevice(virtualTape, DTB_CLASS_VIRTUAL_TAPE);
  const SVC_GUID medium{{0x1002, 0xE, 0xE, 1}};
  DTBTSK_MEDIA* media = AddMedia(medium);
  EXPECT_EQ(Signal(virtualTape, medium, 4100, 4102), SVC_OK);
  EXPECT_EQ(media->bootFlags, 0u);
  EXPECT_EQ(vtd->bootAlert, 0u);

  runner_->autoVerifyPhase = 1;
  EXPECT_EQ(Signal(kDevice, medium, 4100, 4102), SVC_OK);
  EXPECT_EQ(media->bootFlags, 0u);
  runner_->autoVerifyPhase = 0;

  runner_->mount.options = 0;
  EXPECT_EQ(Signal(kDevice, medium, 4100, 4102), SVC_OK);
  EXPECT_EQ(media->bootFlags, 0u);
  EXPECT_EQ(device_->bootAlert, 0u);
}

TEST_F(BootResultTest, AnswersForWhatTheTaskDoesNotHold) {
  const SVC_GUID medium{{0x1002, 0xE, 0xE, 1}};
  const SVC_GUID other{{0x1002, 0xE, 0xE, 2}};
  DTBTSK_MEDIA* media = AddMedia(medium);
  const SVC_GUID strange{{0x1002, 0xD, 0xD, 9}};
  EXPECT_EQ(Signal(strange, medium, 4100, 4102), uint32_t{SVC_LIST_EMPTY});
  EXPECT_EQ(Signal(kDevice, other, 4100, 4102), uint32_t{SVC_LIST_EMPTY});
  EXPECT_EQ(media->bootFlags, 0u);

  // A host the catalog cannot read is the answer; the result stays recorded.
  device_->host = SVC_GUID{{0x1002, 0x99, 0x99, 0x99}};
  EXPECT_NE(Signal(kDevice, medium, 4100, 4102), SVC_OK);
  EXPECT_EQ(device_->bootAlert, 0u);
  device_->host = host_;

  runner_->mount.finalRelease = 1;
  EXPECT_EQ(Signal(kDevice, other, 4100, 4102), uint32_t{SVC_STOP_REQUESTED});
  runner_->mount.finalRelease = 0;

  {
    const PrvTaskGuard lock(task_);
    task_->jobClass = OBJ_JOB_OF_JOBS;
  }
  DTBTSK_MEDIA* untouched = AddMedia(other);
  EXPECT_EQ(Signal(kDevice, other, 4100, 4102), SVC_OK);
  EXPECT_EQ(untouched->bootFlags, 0u);
}

}  // namespace
