// The device controller's read and write reports as the stand-in sends them, logged in with a
// running task's ticket: a begin and an end write ten seconds later (test clock) reach the
// drive's statistics and the medium's information record.
#include <gtest/gtest.h>

#include <vector>

#include "dbsxdrive_int.h"
#include "dbsxmedia_int.h"
#include "dcs/device.h"
#include "standin_fixture.h"
#include "sup/datetime.h"

namespace {

using standin_fixture::JobRun;
using standin_fixture::StandInTest;

constexpr SVC_HANDLE kDevice = 0x5151;
constexpr uint32_t kStart = 0x60000000;
constexpr uint64_t kBytes = 1000;

// Every drive counts as registered and ready, as a node's registration would leave it.
uint32_t Ready(const SVC_GUID*, bool) {
  return SVC_OK;
}
uint32_t Cleared(const SVC_GUID*) {
  return SVC_OK;
}
constexpr DTB_DEVICE_REGISTRY kReady{Ready, Cleared, nullptr};

class DeviceStatisticsTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    PrvSetDeviceRegistry(&kReady);
  }
  void TearDown() override {
    PrvSetDeviceRegistry(nullptr);
    SUP_IGNORE_STATUS(SvcSetTime(0));
    StandInTest::TearDown();
  }
  std::vector<uint8_t> Property(const SVC_GUID& id, uint32_t property, uint32_t bytes) {
    std::vector<uint8_t> data(bytes);
    EXPECT_EQ(Get(engine_, id, property, &data), SVC_OK);
    return data;
  }
};

TEST_F(DeviceStatisticsTest, BeginAndEndWriteReportsUpdateTheDriveAndTheMedium) {
  const SVC_GUID machine = Add(home_, 0x403, "alpha");
  const SVC_GUID drive = Add(machine, 0x251, "Drive 1");
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape 1");
  ScriptDevice(kDevice);
  standIn_.Script(DCS_CONTROL_EJECT, {SVC_OK, {}, {}, 0, 0, 0});
  const JobRun run = RunJob(AddJob(DTB_JOB_EJECT, "Holds a ticket"));
  ASSERT_EQ(run.allocated, SVC_OK);

  ASSERT_EQ(SvcSetTime(kStart), SVC_OK);
  EXPECT_EQ(standIn_.Control(DCS_DRIVE_BEGIN_WRITE, drive, 0, run.handle), SVC_OK);
  EXPECT_EQ(standIn_.Control(DTB_MEDIA_WRITE_BEGIN, medium, 0, run.handle), SVC_OK);
  ASSERT_EQ(SvcSetTime(kStart + 10), SVC_OK);
  EXPECT_EQ(standIn_.Control(DCS_DRIVE_END_WRITE, drive, kBytes, run.handle), SVC_OK);
  EXPECT_EQ(standIn_.Control(DTB_MEDIA_WRITE_END, medium, kBytes, run.handle), SVC_OK);
  Release(run.handle);

  const std::vector<uint8_t> statistics =
      Property(drive, DTB_DRIVE_STATISTICS, DTB_DRIVE_STATISTICS_BYTES);
  EXPECT_EQ(store_fixture::Get32(statistics.data() + 4), 10u) << "write time";
  EXPECT_EQ(store_fixture::Get64(statistics.data() + 8), kBytes) << "bytes written";
  EXPECT_EQ(store_fixture::Get32(statistics.data() + 36), 10u) << "time since cleaning";
  EXPECT_EQ(store_fixture::Get64(statistics.data() + 40), kBytes) << "bytes since cleaning";
  const std::vector<uint8_t> info = Property(medium, DTB_MEDIA_INFO_PROPERTY, DTB_MEDIA_INFO_BYTES);
  EXPECT_EQ(store_fixture::Get64(info.data() + 12), kBytes) << "bytes written";
  EXPECT_EQ(store_fixture::Get32(info.data() + 20), 1u) << "writes";
  EXPECT_EQ(store_fixture::Get32(info.data() + 24), 10u) << "seconds writing";
}

}  // namespace
