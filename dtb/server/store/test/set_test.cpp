// Tests of object sets and bound sets: the set record's layout, members and values, and the
// update that keeps each member's twin set listing the owner with the same value.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dbsxset_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kForward = 0x24019901;  // zero default, forward direction
// The twin id differs from the forward one only in its direction bits: 0x04000000 is set in the
// one and 0x02000000 in the other. The id 0x20019901 used further down has neither.
constexpr uint32_t kTwin = 0x22019901;

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// Puts the members into every second slot from firstSlot on, so the code under test has to pass
// over free slots. Two members from slot 3 go into slots 3 and 5. The caller has to keep the last
// slot below DTB_SET_MEMBERS, as it is not checked here.
_tagDTBPRP_SET SetOf(const std::vector<std::pair<SVC_GUID, uint32_t>>& members,
                     uint32_t firstSlot = 0) {
  _tagDTBPRP_SET set{};
  PrvClearSet(&set);
  uint32_t slot = firstSlot;
  for (const auto& [id, value] : members) {
    set.members[slot] = id;
    set.values[slot] = Number(value);
    slot += 2;
  }
  return set;
}

class SetTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"x", "y", "z", "w"}) users_.push_back(AddUser(name));
  }
  const SVC_GUID& X() { return users_[0]; }
  const SVC_GUID& Y() { return users_[1]; }
  const SVC_GUID& Z() { return users_[2]; }
  const SVC_GUID& W() { return users_[3]; }

  // A set that was never stored must read as an empty one with SVC_OK, as the tests also ask for
  // sets of objects that no one has listed yet.
  _tagDTBPRP_SET Read(const SVC_GUID& id, uint32_t propertyId) {
    _tagDTBPRP_SET set{};
    EXPECT_EQ(LclGetObjectSet(&engine_, &id, propertyId, &set), SVC_OK);
    return set;
  }
  // The member's value in the set, or ~0 when it is no member.
  uint32_t ValueIn(const SVC_GUID& owner, uint32_t propertyId, const SVC_GUID& member) {
    const _tagDTBPRP_SET set = Read(owner, propertyId);
    SVC_VARIANT value{};
    // The value ~0 stands for no member, so the tests do not give it to a member.
    if (PrvGetObjectValueInSet(&set, &member, &value) != SVC_OK) return ~0u;
    return value.value.u32;
  }
  // Replaces the forward set of the object and lets Record add each reported change to seen_. The
  // list grows over several updates unless a test clears it.
  uint32_t Update(const SVC_GUID& id, const _tagDTBPRP_SET& set) {
    return PrvUpdateBoundSetEx(&engine_, Record, &seen_, &id, kForward, &set);
  }
  // The update hands its argument back as a plain pointer, here the address of seen_. The first
  // number of an entry is 1 for a member that came and 0 for one that left.
  static void Record(const _tagDTBRQU*, uint32_t added, const SVC_GUID* member, void* argument) {
    static_cast<std::vector<std::pair<uint32_t, SVC_GUID>>*>(argument)->push_back({added, *member});
  }

  std::vector<SVC_GUID> users_;
  std::vector<std::pair<uint32_t, SVC_GUID>> seen_;
};

TEST(SetRecordTest, TheRecordKeepsIdsAndValuesAtTheirPlacesAndRefusesPointers) {
  _tagDTBPRP_SET set{};
  PrvClearSet(&set);
  // Slot 99 is the last one, so its places show both strides of the record. The id is at 16 * 99 =
  // 1584 and the value at 1600 + 24 * 99 = 3976, which ends the record at byte 4000.
  set.members[99] = SVC_GUID{{0x1002, 7, 8, 9}};
  set.values[99] = Number(0x11223344);
  std::vector<uint8_t> bytes(DTB_SET_BYTES, 0xEE);
  PrvPutSetRecord(set, bytes.data());
  EXPECT_EQ(Get32(bytes.data() + 16 * 99 + 12), 9u);
  EXPECT_EQ(Get32(bytes.data() + 1600), uint32_t{SVC_VT_NUMBER}) << "a free slot holds number 0";
  EXPECT_EQ(Get32(bytes.data() + 1600 + 8), 0u);
  EXPECT_EQ(Get32(bytes.data() + 1600 + 24 * 99), uint32_t{SVC_VT_NUMBER});
  EXPECT_EQ(Get32(bytes.data() + 1600 + 24 * 99 + 4), 0u);
  EXPECT_EQ(Get32(bytes.data() + 1600 + 24 * 99 + 8), 0x11223344u);
  _tagDTBPRP_SET back{};
  ASSERT_EQ(PrvGetSetRecord(bytes.data(), &back), SVC_OK);
  // The first buffer started as 0xEE and this one starts as 0. They can be equal only if writing
  // the record sets each of its bytes, gaps included.
  std::vector<uint8_t> again(DTB_SET_BYTES);
  PrvPutSetRecord(back, again.data());
  EXPECT_EQ(again, bytes);
  uint32_t slot = 0;
  EXPECT_EQ(LclFindObjectInSet(&back, &set.members[99], &slot), SVC_OK);
  EXPECT_EQ(slot, 99u);
  // Differs from the stored member in the last word alone, so a match on part of the id would be
  // caught.
  const SVC_GUID stranger{{0x1002, 7, 8, 10}};
  EXPECT_EQ(LclFindObjectInSet(&back, &stranger, &slot), uint32_t{DTB_SET_NOT_MEMBER});

  // Slot 3 has no member, yet a text type in its value makes the whole record fail. The type check
  // therefore covers free slots too.
  Put32(bytes.data() + 1600 + 24 * 3, SVC_VT_PUTF8);
  EXPECT_EQ(PrvGetSetRecord(bytes.data(), &back), SVC_BAD_ARGUMENT);
}

TEST_F(SetTest, ReplacingASetMovesTheOwnerBetweenTheMembersTwinSets) {
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(Update(X(), SetOf({{Y(), 1}, {Z(), 2}})), SVC_OK);
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 1u);
  EXPECT_EQ(ValueIn(Z(), kTwin, X()), 2u);
  // Drops the two arrivals that the first update reported, so the counts below are those of the
  // second alone.
  seen_.clear();

  ASSERT_EQ(Update(X(), SetOf({{Z(), 5}, {W(), 6}}, 3)), SVC_OK);
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), ~0u) << "Y left";
  EXPECT_EQ(ValueIn(Z(), kTwin, X()), 5u) << "Z stays with the new value";
  EXPECT_EQ(ValueIn(W(), kTwin, X()), 6u) << "W came";
  // Z is in both the old and the new set, so it is not reported although its value changed. The
  // arrival of W comes before the departure of Y.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].first, 1u);
  EXPECT_TRUE(Same(seen_[0].second, W()));
  EXPECT_EQ(seen_[1].first, 0u);
  EXPECT_TRUE(Same(seen_[1].second, Y()));
  const _tagDTBPRP_SET stored = Read(X(), kForward);
  EXPECT_TRUE(Same(stored.members[0], Z())) << "the result fills from slot 0";
  EXPECT_TRUE(Same(stored.members[1], W()));
  // The new members were passed in slots 3 and 5 but are stored in 0 and 1, so slot 2 must be free
  // again.
  EXPECT_NE(EntCheckObjectId(&stored.members[2]), uint32_t{SVC_OK});
}

TEST_F(SetTest, AMemberListedTwiceIsStoredOnceWithItsFirstValue) {
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(Update(X(), SetOf({{Y(), 1}, {Y(), 2}})), SVC_OK);
  const _tagDTBPRP_SET stored = Read(X(), kForward);
  EXPECT_EQ(ValueIn(X(), kForward, Y()), 1u);
  EXPECT_NE(EntCheckObjectId(&stored.members[1]), uint32_t{SVC_OK});
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 1u);
  // The repeated member is also reported only once.
  EXPECT_EQ(seen_.size(), 1u);
}

// Y's twin set is stored with a tail past the set record: only a rewrite of it loses the tail.
TEST_F(SetTest, AMemberThatListsTheOwnerWithTheSameValueIsNotWritten) {
  std::vector<uint8_t> stored(DTB_PROPERTY_DATA_BYTES, 0xAB);
  // X is placed in slot 5, so the update has to find the owner by its id and cannot rely on slot
  // 0.
  PrvPutSetRecord(SetOf({{X(), 1}}, 5), stored.data());
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // Storing as a record keeps the full length with its 0xAB tail and does not touch X. A bound put
  // would write a plain set record in its place.
  ASSERT_EQ(DtbClsPutProperty(&engine_, &Y(), kTwin, DTB_PROPERTY_DATA_BYTES, DTB_PUT_AS_RECORD,
                              stored.data()),
            SVC_OK);
  const auto tail = [&] {
    std::vector<uint8_t> read(DTB_PROPERTY_DATA_BYTES);
    EXPECT_EQ(DtbClsGetProperty(&engine_, &Y(), kTwin, DTB_PROPERTY_DATA_BYTES, 0, read.data()),
              SVC_OK);
    return read.back();
  };
  // Y's twin already lists X with value 1, which is what this update would write, so the write is
  // left out.
  ASSERT_EQ(Update(X(), SetOf({{Y(), 1}})), SVC_OK);
  EXPECT_EQ(tail(), 0xAB) << "unwritten";
  ASSERT_EQ(Update(X(), SetOf({{Y(), 2}})), SVC_OK);
  // The new value forces a write of the set record alone, and the bytes past it then read as 0.
  EXPECT_EQ(tail(), 0) << "rewritten for the new value";
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 2u);
}

TEST_F(SetTest, AGenericPutOfABoundSetUpdatesTheTwinsUnlessItAsksForTheRecord) {
  uint8_t bytes[DTB_SET_BYTES];
  PrvPutSetRecord(SetOf({{Y(), 4}}), bytes);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(DtbClsPutProperty(&engine_, &X(), kForward, sizeof bytes, 0, bytes), SVC_OK);
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 4u);
  PrvPutSetRecord(SetOf({{Z(), 4}}), bytes);
  ASSERT_EQ(DtbClsPutProperty(&engine_, &X(), kForward, sizeof bytes, DTB_PUT_AS_RECORD, bytes),
            SVC_OK);
  EXPECT_EQ(ValueIn(X(), kForward, Z()), 4u);
  EXPECT_EQ(ValueIn(Z(), kTwin, X()), ~0u) << "stored as it is";
  // After the record put the two sides disagree: Y still lists X although X now lists only Z. A
  // caller that asks for the record has to keep the twins in step itself.
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 4u);
  // A bound put needs the whole set record, so a length of 100 is refused before the buffer is
  // taken as a set.
  EXPECT_EQ(DtbClsPutProperty(&engine_, &X(), kForward, 100, 0, bytes), SVC_BAD_ARGUMENT);
}

TEST_F(SetTest, AddRemoveAndClearKeepBothSides) {
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  const SVC_VARIANT three = Number(3);
  const SVC_VARIANT nine = Number(9);
  ASSERT_EQ(PrvAddObjectToBoundSet(&engine_, &X(), kForward, &Y(), &three), SVC_OK);
  ASSERT_EQ(PrvAddObjectToBoundSet(&engine_, &X(), kForward, &Z(), &three), SVC_OK);
  ASSERT_EQ(PrvAddObjectToBoundSet(&engine_, &X(), kForward, &Y(), &nine), SVC_OK);
  EXPECT_EQ(ValueIn(X(), kForward, Y()), 3u) << "a member keeps its old value";
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 3u);

  // Removing an object that is no member is a success and changes nothing.
  EXPECT_EQ(PrvRemoveObjectFromBoundSet(&engine_, &X(), kForward, &W()), SVC_OK);
  ASSERT_EQ(PrvRemoveObjectFromBoundSet(&engine_, &X(), kForward, &Y()), SVC_OK);
  EXPECT_EQ(ValueIn(X(), kForward, Y()), ~0u);
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), ~0u);
  // Z shares X's set with Y, and removing Y must not disturb its entry.
  EXPECT_EQ(ValueIn(Z(), kTwin, X()), 3u);

  ASSERT_EQ(PrvClearBoundSet(&engine_, &X(), kForward), SVC_OK);
  EXPECT_EQ(ValueIn(Z(), kTwin, X()), ~0u);
  EXPECT_EQ(ValueIn(X(), kForward, Z()), ~0u);

  // The twin direction works the same way back.
  ASSERT_EQ(PrvAddObjectToBoundSet(&engine_, &W(), kTwin, &X(), &nine), SVC_OK);
  // An add through the twin id of W writes the forward set of X, so either side can start the
  // change.
  EXPECT_EQ(ValueIn(X(), kForward, W()), 9u);
}

TEST_F(SetTest, AFullSetAnUndirectedIdAndAFailedMemberChangeNothingOfTheOwner) {
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  _tagDTBPRP_SET full{};
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    // These ids name no real objects. LclPutObjectSet stores the set as given and does not look
    // its members up, which makes it easy to fill every slot.
    full.members[i] = SVC_GUID{{0x1002, 1, 1, 1000 + i}};
    full.values[i] = Number(i);
  }
  ASSERT_EQ(LclPutObjectSet(&engine_, &W(), kForward, &full), SVC_OK);
  const SVC_VARIANT one = Number(1);
  EXPECT_EQ(PrvAddObjectToBoundSet(&engine_, &W(), kForward, &X(), &one),
            uint32_t{DTB_STATUS_SET_FULL});
  // The full set has to be noticed before the twin is written, or X would list an owner that does
  // not list it.
  EXPECT_EQ(ValueIn(X(), kTwin, W()), ~0u);

  // An id without a direction has no twin to update, so the call refuses it.
  EXPECT_EQ(PrvUpdateBoundSet(&engine_, &X(), 0x20019901, &full), SVC_BAD_ARGUMENT);

  // The second member names no object: Y's twin already lists X, X's own set is unchanged.
  ASSERT_EQ(Update(X(), SetOf({{Z(), 7}})), SVC_OK);
  const SVC_GUID missing{{0x1002, 1, 1, 0x7FFFFF}};
  // The arrivals are written first, in order: Y's twin gets value 8 and then the missing object
  // fails. The update stops there, before it stores X's own set or takes X out of Z's twin. What
  // was already written to Y is not undone.
  EXPECT_NE(Update(X(), SetOf({{Y(), 8}, {missing, 8}})), uint32_t{SVC_OK});
  EXPECT_EQ(ValueIn(Y(), kTwin, X()), 8u);
  EXPECT_EQ(ValueIn(X(), kForward, Z()), 7u);
  EXPECT_EQ(ValueIn(X(), kForward, Y()), ~0u);
  EXPECT_EQ(ValueIn(Z(), kTwin, X()), 7u) << "the members that would leave are not touched";
}

}  // namespace
