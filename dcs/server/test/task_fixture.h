// Test fixture of the device controller's tasks: the "dcs" instance with its drives, and drive1
// allocated by a connection of the test's own, its record pinned for the test.
#pragma once

#include "dcs_fixture.h"
#include "dcsxtask_int.h"
#include "fault_int.h"

namespace task_fixture {

using namespace dcs_fixture;

class AllocatedDriveTest : public DcsTest {
 protected:
  static constexpr uint32_t kRights = DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY;

  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    Assign(user_, Object("A"), kRights);
    Assign(user_, Object("D"), kRights);
    ada_ = TicketOf(user_);
    owner_ = Remote();
    const Allocation allocation = Allocate(owner_, 1, Object("A"), ada_);
    ASSERT_EQ(allocation.status, SVC_OK);
    handle_ = allocation.handle;
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device_), SVC_OK);
  }

  // Tasks still running end before the record is let go.
  void TearDown() override {
    if (device_ != nullptr) SUP_IGNORE_STATUS(PrvDcsStopDeviceTasks(device_));
    PrvClearTestPoint(kDcsTaskWaitPoint);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    DcsTest::TearDown();
  }

  _tagDTBTKT ada_{};
  SVC_HANDLE owner_ = 0;
  uint64_t handle_ = 0;
  _tagDCSDEV* device_ = nullptr;
};

}  // namespace task_fixture
