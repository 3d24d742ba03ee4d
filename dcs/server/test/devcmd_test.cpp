// Tests of the device commands the allocation, release, open and close send a drive: each goes
// to the driver as a parameter block of its own code through the command counters, and a
// driver that does not serve it has nothing to do.
#include <gtest/gtest.h>

#include "dcs/status.h"
#include "dcs_fixture.h"

namespace {

using namespace dcs_fixture;

class DeviceCommandTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device_), SVC_OK);
  }

  void TearDown() override {
    if (device_ != nullptr) {
      EXPECT_EQ(Rel_DcsClsPutDEV(&device_), SVC_OK);
    }
    DcsTest::TearDown();
  }

  _tagDCSDEV* device_ = nullptr;
};

struct CommandCase {
  uint32_t driverStatus;  // what the driver answers
  uint32_t expected;      // what the caller gets
};

TEST_F(DeviceCommandTest, EachCommandReachesTheDriverCountedAndItsAnswerIsKept) {
  const uint32_t commands[] = {DCS_CMD_START_ACCESS, DCS_CMD_STOP_ACCESS, DCS_CMD_RELEASE_UNIT,
                               DCS_CMD_RESERVE_UNIT};
  // A driver that does not serve the command (3) has nothing to do; any other failure stays.
  const CommandCase cases[] = {{SVC_OK, SVC_OK},
                               {SVC_NOT_HANDLED, SVC_OK},
                               {DCS_STATUS_ALREADY_ALLOCATED, DCS_STATUS_ALREADY_ALLOCATED},
                               {SVC_NOT_RUNNING, SVC_NOT_RUNNING}};
  for (uint32_t command : commands) {
    for (const CommandCase& one : cases) {
      memdrive::ClearFaults();
      memdrive::SetFault(command, one.driverStatus);
      const uint32_t issued = device_->commandsIssued.load();
      const uint32_t completed = device_->commandsCompleted.load();
      EXPECT_EQ(PrvDcsDeviceCommand(device_, command), one.expected)
          << std::hex << command << " " << std::dec << one.driverStatus;
      EXPECT_EQ(memdrive::Calls(command), 1u) << std::hex << command;
      EXPECT_EQ(device_->commandsIssued.load() - issued, 1u) << std::hex << command;
      EXPECT_EQ(device_->commandsCompleted.load() - completed, 1u) << std::hex << command;
    }
  }
}

TEST_F(DeviceCommandTest, AnAllocationAndItsReleaseCountTheirDeviceCommands) {
  const uint32_t issued = device_->commandsIssued.load();
  SVC_HANDLE local = Local();
  const Allocation allocation = Allocate(local, 1, Object("A"), _tagDTBTKT{});
  ASSERT_EQ(allocation.status, SVC_OK);
  EXPECT_EQ(memdrive::Calls(DCS_CMD_START_ACCESS), 1u);
  EXPECT_EQ(memdrive::Calls(DCS_CMD_RESERVE_UNIT), 1u);
  // Start access and reserve at least; what else the allocation sends is counted too.
  EXPECT_GE(device_->commandsIssued.load() - issued, 2u);
  const uint32_t allocated = device_->commandsIssued.load();
  ASSERT_EQ(ReleaseRequest(local, 1, allocation.handle).status, SVC_OK);
  EXPECT_EQ(memdrive::Calls(DCS_CMD_RELEASE_UNIT), 1u);
  EXPECT_EQ(memdrive::Calls(DCS_CMD_STOP_ACCESS), 1u);
  EXPECT_GE(device_->commandsIssued.load() - allocated, 2u);
  EXPECT_EQ(device_->commandsIssued.load(), device_->commandsCompleted.load());
}

// However the last holder goes, the next one finds no locked medium of the last one's (the
// stream and its buffer: the data path's end-to-end test of a killed writer).
TEST_F(DeviceCommandTest, TheLastHoldersGoingLeavesNoLockedMedium) {
  enum class Going { kRelease, kConnectionEnds };
  for (Going going : {Going::kRelease, Going::kConnectionEnds}) {
    SVC_HANDLE local = Local();
    const Allocation allocation = Allocate(local, 1, Object("A"), _tagDTBTKT{});
    ASSERT_EQ(allocation.status, SVC_OK);
    PrvDcsLockDevice(&device_->common);
    device_->mediaLocked = 1;
    PrvDcsUnlockDevice(&device_->common);
    if (going == Going::kRelease) {
      ASSERT_EQ(ReleaseRequest(local, 1, allocation.handle).status, SVC_OK);
    } else {
      Close(local);
    }
    PrvDcsLockDevice(&device_->common);
    EXPECT_EQ(device_->allocated, 0u) << static_cast<int>(going);
    EXPECT_EQ(device_->mediaLocked, 0u) << static_cast<int>(going);
    PrvDcsUnlockDevice(&device_->common);
  }
}

TEST_F(DeviceCommandTest, NoDriveIsRefused) {
  EXPECT_EQ(PrvDcsDeviceCommand(nullptr, DCS_CMD_START_ACCESS), SVC_BAD_ARGUMENT);
}

}  // namespace
