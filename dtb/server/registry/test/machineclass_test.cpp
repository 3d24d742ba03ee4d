// The machine class's own adds and stream set: one machine of a name in the network tree, so
// a second add of that name lands beside the first and finds it present; and a stream set
// that keeps only the machine's own objects, each member's stream flag following it.
#include <gtest/gtest.h>

#include <vector>

#include "dbsxfind_int.h"
#include "dbsxroot_int.h"
#include "rights_fixture.h"
#include "sup/bytes.h"

namespace {

using rights_fixture::RightsFixture;
using namespace store_fixture;

class MachineClassTest : public RightsFixture {
 protected:
  void SetUp() override {
    RightsFixture::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    east_ = Add(network_, CNT_WORKGROUP, "East");
    west_ = Add(network_, CNT_WORKGROUP, "West");
  }

  uint32_t AddMachine(const _tagDTBRQU& request, const SVC_GUID& parent, const char* name,
                      SVC_GUID* id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status =
        DtbClsAddSimpleObject(&request, &parent, 0, CNT_DRV_MACHINE, 0, name, id);
    return status;
  }

  bool InStreamSet(const SVC_GUID& machine, const SVC_GUID& member) {
    DTB_OBJECT_SET set{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvReadObjectSet(&engine_, machine, DTB_PROPERTY_STREAM_SET, &set), SVC_OK);
    }
    return set.Find(member) < DTB_SET_MEMBERS;
  }
  uint32_t PutStreamSet(const SVC_GUID& machine, const std::vector<SVC_GUID>& members) {
    DTB_OBJECT_SET set{};
    for (uint32_t slot = 0; slot < members.size(); ++slot) set.Put(slot, members[slot], 1);
    return Put(engine_, machine, DTB_PROPERTY_STREAM_SET,
               std::vector<uint8_t>(set.bytes, set.bytes + DTB_SET_BYTES));
  }
  bool Streamed(const SVC_GUID& id) { return (Primary(id).flags & DTB_OBJECT_FLAG_STREAM) != 0; }

  SVC_GUID network_{}, east_{}, west_{};
};

// A machine's name is the node's: a second machine of that name elsewhere in the network tree
// would split the node's objects, so the add goes beside the first one and finds it there, and
// only for a caller who may create there.
TEST_F(MachineClassTest, AMachineOfAKnownNameIsAddedBesideTheFirst) {
  SVC_GUID first{};
  ASSERT_EQ(AddMachine(engine_, east_, "alpha", &first), SVC_OK);
  SVC_GUID second{};
  EXPECT_EQ(AddMachine(engine_, west_, "alpha", &second), uint32_t{SVC_ALREADY_PRESENT});
  SVC_GUID found{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsFindObject(&engine_, &west_, "alpha", 0, &found), uint32_t{SVC_NOT_FOUND})
        << "no machine of that name in the other workgroup";
  }

  // Create on the workgroup asked for is not create where the machine stands.
  Assign(user_, west_, DTB_RIGHT_CREATE | DTB_RIGHT_MODIFY | DTB_RIGHT_VISIBLE);
  const SVC_HANDLE client = LoggedIn(user_);
  EXPECT_EQ(AddMachine(ClientRequest(client), west_, "alpha", &second),
            uint32_t{DTB_STATUS_NO_RIGHTS});
  // Another name stays where it was asked for.
  EXPECT_EQ(AddMachine(ClientRequest(client), west_, "beta", &second), SVC_OK);
  EXPECT_TRUE(Same(Primary(second).parentObjectId, west_));
}

// Members of another machine are dropped from the set; each member's stream flag follows its
// membership, and a member that leaves loses it.
TEST_F(MachineClassTest, TheStreamSetKeepsOnlyTheMachinesOwnObjects) {
  SVC_GUID alpha{}, beta{};
  ASSERT_EQ(AddMachine(engine_, east_, "alpha", &alpha), SVC_OK);
  ASSERT_EQ(AddMachine(engine_, east_, "beta", &beta), SVC_OK);
  const SVC_GUID own = Add(alpha, CNT_VOLUME, "data");
  const SVC_GUID second = Add(alpha, CNT_VOLUME, "logs");
  const SVC_GUID foreign = Add(beta, CNT_VOLUME, "data");

  ASSERT_EQ(PutStreamSet(alpha, {own, foreign, second}), SVC_OK);
  EXPECT_TRUE(InStreamSet(alpha, own));
  EXPECT_TRUE(InStreamSet(alpha, second));
  EXPECT_FALSE(InStreamSet(alpha, foreign));
  EXPECT_TRUE(Streamed(own));
  EXPECT_TRUE(Streamed(second));
  EXPECT_FALSE(Streamed(foreign));

  ASSERT_EQ(PutStreamSet(alpha, {second}), SVC_OK);
  EXPECT_FALSE(InStreamSet(alpha, own));
  EXPECT_FALSE(Streamed(own)) << "it left the set";
  EXPECT_TRUE(Streamed(second));

  std::vector<uint8_t> shortRecord(DTB_SET_BYTES - 1);
  EXPECT_EQ(Put(engine_, alpha, DTB_PROPERTY_STREAM_SET, shortRecord), uint32_t{SVC_BAD_ARGUMENT});
}

}  // namespace
