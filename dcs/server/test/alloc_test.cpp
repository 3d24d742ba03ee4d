// Tests of drive allocation over the request protocol against the catalog of this process:
// who may allocate, connect and ask, how references keep a drive allocated, and what a dead
// connection takes with it.
#include <gtest/gtest.h>

#include "dcs_fixture.h"
#include "dtb/status.h"

namespace {

using namespace dcs_fixture;

constexpr uint32_t kRights = DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY;

class AllocTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    Assign(user_, Object("A"), kRights);
    Assign(user_, Object("D"), kRights);
    ada_ = TicketOf(user_);
    bob_ = TicketOf(other_);
  }

  _tagDTBTKT ada_{};
  _tagDTBTKT bob_{};
  const _tagDTBTKT none_{};
};

TEST_F(AllocTest, ATicketWithRightsAllocatesAndASecondAllocationGets4000) {
  SVC_HANDLE b = Remote();
  const Allocation first = Allocate(b, 1, Object("A"), ada_);
  ASSERT_EQ(first.status, SVC_OK);
  EXPECT_EQ(first.length, 32u);
  EXPECT_EQ(first.handle, drive1_);
  EXPECT_EQ(Owner(drive1_), b);
  EXPECT_EQ(Rights(drive1_), UserRights(user_, Object("A")));

  SVC_HANDLE d = Remote();
  const Allocation second = Allocate(d, 1, Object("A"), ada_);
  EXPECT_EQ(second.status, DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(second.length, 32u);
  EXPECT_EQ(second.handle, 0u);
  EXPECT_EQ(Owner(drive1_), b);
}

}  // namespace
