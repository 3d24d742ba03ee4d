// Device alerts of the mount code on a prepared drive: the drive's tape alerts reach the
// runner's handler and the job log, the default processing follows only severity 3 (a release
// in mode 7), and an unanswered alert is e-mailed once, at the first check an hour after it
// was raised on the process's clock.
#include <gtest/gtest.h>

#include <string>

#include "dbsxalert_int.h"
#include "joblog_records.h"
#include "mount_fixture.h"
#include "sup/datetime.h"

namespace {

using namespace mount_fixture;

constexpr uint32_t kTapeAlert = 4100;

// A runner's handler over the default processing: the alert is raised for the device.
uint32_t RaiseForDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t status,
                        uint32_t severity) {
  _tagDTBALERT_RQU record{};
  record.code = status;
  record.objectIds[0] = device->head.item.tag;
  uint32_t level = severity;
  const uint32_t result = PrvMNTProcessDefaultAlert(context, device, status, &level, &record);
  if (result != SVC_OK) return result;
  device->alertCode = status;
  // The alert's own status does not stop the device.
  SUP_IGNORE_STATUS(PrvMNTRaiseAlert(context, device, level, &record));
  return SVC_OK;
}

std::vector<uint8_t> AlertList(uint32_t code, uint32_t severity) {
  std::vector<uint8_t> blob(12);
  Put32(blob.data(), code);
  Put32(blob.data() + 4, severity);
  Put32(blob.data() + 8, 0);
  return blob;
}

class DeviceAlertTest : public PreparedTest {
 protected:
  std::vector<joblog_records::Line> Lines() {
    return joblog_records::Lines(HiveBytes(job_, Task()->logNumber));
  }
  uint32_t CheckAlerts(uint32_t code, uint32_t severity) {
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS),
                    {SVC_OK, {}, AlertList(code, severity), 0, 0, 0});
    return LclMNTCheckTapeAlerts(Mount(), Device());
  }
};

struct SeverityCase {
  const char* name;
  uint32_t severity;
  bool followed;  // the device keeps the alert and is released in mode 7
};

class SeverityTest : public DeviceAlertTest, public ::testing::WithParamInterface<SeverityCase> {};

TEST_P(SeverityTest, OnlySeverityThreeIsFollowed) {
  const SeverityCase& c = GetParam();
  WithTaskLock([&] { return Mount()->alertHandler = RaiseForDevice; });
  const size_t before = Lines().size();
  if (c.followed) ScriptClose();
  EXPECT_EQ(CheckAlerts(kTapeAlert, c.severity), SVC_OK);
  const uint32_t state = SettledState(Device());
  const SVC_HANDLE alert = WithTaskLock([&] { return Device()->alert; });
  if (c.followed) {
    EXPECT_NE(alert, 0u);
    EXPECT_EQ(state, uint32_t{DTB_DEV_CONNECTED});
    WithTaskLock([&] { return PrvMNTCancelDeviceAlert(Mount(), Device()); });
  } else {
    EXPECT_EQ(alert, 0u);
    EXPECT_NE(state & DTB_DEV_READY, 0u);
  }
  // One line for the alert: the device's name, " : " and the code's description.
  const std::vector<joblog_records::Line> lines = Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().value, kTapeAlert);
  EXPECT_EQ((lines.back().type & 0xFF000000), uint32_t{DTB_MNT_LOG_TAPE_ALERT});
  const std::string text = lines.back().first + lines.back().second;
  EXPECT_NE(text.find("Tape : "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Severities, SeverityTest,
                         ::testing::Values(SeverityCase{"Information", 1, false},
                                           SeverityCase{"Warning", 2, false},
                                           SeverityCase{"Critical", 3, true}),
                         [](const ::testing::TestParamInfo<SeverityCase>& info) {
                           return info.param.name;
                         });

struct StorageCase {
  const char* name;
  uint32_t status;
  bool ends;  // the device ends for the job, its status logged, and no alert waits
};

class StorageStatusTest : public DeviceAlertTest,
                          public ::testing::WithParamInterface<StorageCase> {};

// Storage that takes no write is not cured by another cartridge of the device: the device ends
// for the job with the status in its log instead of waiting for an operator. Other statuses
// raise the alert as before.
TEST_P(StorageStatusTest, AStorageThatTakesNoWriteEndsTheDeviceInsteadOfWaiting) {
  const StorageCase& c = GetParam();
  const size_t before = Lines().size();
  ScriptClose();
  const uint32_t raised = WithTaskLock([&] {
    _tagDTBALERT_RQU record{};
    record.code = c.status;
    record.objectIds[0] = Device()->head.item.tag;
    uint32_t level = 0;
    // As a runner's alert does: the code is the device's before the default processing.
    Device()->alertCode = c.status;
    const uint32_t status = PrvMNTProcessDefaultAlert(Mount(), Device(), c.status, &level, &record);
    return status != SVC_OK ? status : PrvMNTRaiseAlert(Mount(), Device(), level, &record);
  });
  ASSERT_EQ(raised, SVC_OK);
  const auto [alert, state] = WithTaskLock([&] {
    return std::pair{Device()->alert, Device()->state};
  });
  const std::vector<joblog_records::Line> lines = Lines();
  if (c.ends) {
    EXPECT_EQ(alert, 0u);
    EXPECT_NE(state & DTB_DEV_DEAD, 0u);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().value, c.status);
  } else {
    EXPECT_NE(alert, 0u);
    EXPECT_EQ(state & DTB_DEV_DEAD, 0u);
    EXPECT_EQ(lines.size(), before);
    WithTaskLock([&] { return PrvMNTCancelDeviceAlert(Mount(), Device()); });
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, StorageStatusTest,
                         ::testing::Values(StorageCase{"PoolFull", 4067, true},
                                           StorageCase{"NoSpace", SVC_OS_NO_SPACE, true},
                                           StorageCase{"ReadOnly", SVC_READ_ONLY, true},
                                           StorageCase{"OtherError", SVC_OS_ERROR, false}),
                         [](const ::testing::TestParamInfo<StorageCase>& info) {
                           return info.param.name;
                         });

TEST_F(DeviceAlertTest, WithoutAHandlerTapeAlertsAreNeitherHandledNorLogged) {
  const size_t before = Lines().size();
  EXPECT_EQ(CheckAlerts(kTapeAlert, 3), SVC_OK);
  EXPECT_EQ(Lines().size(), before);
  EXPECT_EQ(WithTaskLock([&] { return Device()->alert; }), 0u);
  EXPECT_NE(SettledState(Device()) & DTB_DEV_READY, 0u);
}

TEST_F(DeviceAlertTest, AnUnansweredAlertIsMailedOnceAnHourAfterItWasRaised) {
  std::strcpy(reinterpret_cast<char*>(Task()->logOptions) + 516, "ops@example.test");
  const uint32_t raised = WithTaskLock([&] {
    _tagDTBALERT_RQU record{};
    record.code = kTapeAlert;
    record.flags = 0x1040005;
    record.objectIds[0] = Device()->head.item.tag;
    Device()->alertCode = kTapeAlert;
    return PrvMNTRaiseAlert(Mount(), Device(), 3, &record);
  });
  ASSERT_EQ(raised, SVC_OK);
  const auto check = [&] {
    return WithTaskLock([&] {
      const uint32_t status = PrvMNTProcessDeviceAlert(Mount(), Device());
      return std::pair{status, Device()->alertMailed};
    });
  };
  // Unanswered and younger than an hour: not mailed.
  auto [status, mailed] = check();
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(mailed, 0u);
  // An hour later on the process's clock: mailed at this check, and never again.
  ASSERT_EQ(SvcSetTimeOffset(0, 3601, "seconds"), SVC_OK);
  std::tie(status, mailed) = check();
  EXPECT_EQ(mailed, 1u);
  std::tie(status, mailed) = check();
  EXPECT_EQ(mailed, 1u);
  SUP_IGNORE_STATUS(SvcSetTimeOffset(0, 0, "seconds"));
  // The operator's answer clears the alert; cancel marks the device dead.
  DTBALERT_RPL reply{};
  reply.value = DTB_MNT_REPLY_CANCEL;
  const SVC_HANDLE alert = WithTaskLock([&] { return Device()->alert; });
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsReplyToAlert(&engine_, alert, &reply), SVC_OK);
  }
  std::tie(status, mailed) = check();
  EXPECT_EQ(status, uint32_t{SVC_NO_MORE});
  EXPECT_EQ(mailed, 0u);
  EXPECT_NE(WithTaskLock([&] { return Device()->state; }) & DTB_DEV_DEAD, 0u);
  WithTaskLock([&] { return Device()->state &= ~uint32_t{DTB_DEV_DEAD}; });
}

}  // namespace
