// Tests of rights: the rights list built from a user's assignments, its groups and
// equivalences (inheritance, an explicit 0 that hides, the supervisor override, a group that
// adds to the user's own rights, cycles visited once), the check of requested bits, trustee
// assignments, request CHECK_RIGHTS over a connection logged in as the user, and the rights of
// objects a virtual view added.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbsxlogin_int.h"
#include "dbsxrec_int.h"
#include "dbsxrights_int.h"
#include "rights_fixture.h"

namespace {

using namespace rights_fixture;

// Gives a user, a group and a third trustee rights on a small object tree and compares the
// resulting masks, computed without a connection, over a login, and in views that hold virtual
// objects. A login keeps the rights it started with, so the tests assign first and log in
// afterwards, except where that very rule is tested. Direct adds, removals and rights reads on the
// engine run while a PrvDatabaseGuard is held in the calling scope.
constexpr uint32_t kCmdCheckRights = 62;
constexpr uint32_t V = DTB_RIGHT_VISIBLE;

// A rights value of 0 is an assignment of its own, which hides the object; it differs from having
// no Grant for it.
struct Grant {
  const char* trustee;  // "user", "group", "other"
  const char* object;
  uint32_t rights;
};
struct Expect {
  const char* object;
  uint32_t rights;
};
struct Case {
  const char* name;
  std::vector<Grant> grants;
  std::vector<const char*> groups;        // the user's memberships
  std::vector<const char*> equivalences;  // the user's equivalences
  std::vector<Expect> expect;
};

class RightsTest : public RightsFixture {
 protected:
  // Grants are stored for whichever trustee they name; those of "group" and "other" reach the user
  // through the two member lists, which are written even when empty.
  void Apply(const Case& c) {
    for (const Grant& g : c.grants) Assign(Trustee(g.trustee), Object(g.object), g.rights);
    SetMembers(user_, DTB_PROPERTY_GROUPS, Trustees(c.groups));
    SetMembers(user_, DTB_PROPERTY_EQUIVALENCES, Trustees(c.equivalences));
  }
  std::vector<SVC_GUID> Trustees(const std::vector<const char*>& names) {
    std::vector<SVC_GUID> ids;
    for (const char* name : names) ids.push_back(Trustee(name));
    return ids;
  }
  // Any name besides "user" and "group" yields other_, so a misspelt name in a case raises no
  // error here.
  SVC_GUID Trustee(const std::string& name) {
    if (name == "user") return user_;
    if (name == "group") return group_;
    return other_;
  }
};

// Masks combine by OR along the path from the root. With 0x04 for the user on A and 0x08 for the
// group on B, B and C get 0x04 | 0x08 = 0x0C, while A keeps 0x04 because the group's grant lies
// below it.
TEST_F(RightsTest, TheRightsListGivesEachCaseItsMask) {
  const std::vector<Case> cases = {
      {"modify on a container reaches everything below it; its ancestors are visible only",
       {{"user", "A", 0x04}},
       {},
       {},
       {{"A", V | 0x04}, {"B", V | 0x04}, {"C", V | 0x04}, {"root", V}, {"D", 0}}},
      {"an explicit 0 below hides the object and its subtree",
       {{"user", "A", 0x04}, {"user", "B", 0}},
       {},
       {},
       {{"A", V | 0x04}, {"B", 0}, {"C", 0}, {"A2", V | 0x04}}},
      {"below a supervisor assignment an explicit 0 is overridden to all rights",
       {{"user", "A", 0x40}, {"user", "B", 0}},
       {},
       {},
       {{"A", 0x4000007F}, {"B", 0x4000007F}, {"C", 0x4000007F}, {"root", V}, {"D", 0}}},
      {"a group granting delete below the user's modify adds to it",
       {{"user", "A", 0x04}, {"group", "B", 0x08}},
       {"group"},
       {},
       {{"A", V | 0x04}, {"B", V | 0x0C}, {"C", V | 0x0C}}},
      {"two groups on one object give one entry with both rights",
       {{"group", "B", 0x02}, {"other", "B", 0x08}},
       {"group", "other"},
       {},
       {{"B", V | 0x0A}, {"C", V | 0x0A}, {"A", V}, {"A2", 0}}},
      {"an equivalence gives its assignments too",
       {{"other", "D", 0x20}},
       {},
       {"other"},
       {{"D", V | 0x20}, {"A", 0}}},
      {"nothing assigned: nothing visible", {}, {}, {}, {{"root", 0}, {"A", 0}, {"C", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree and one set of trustees, so a grant left from the case before, such
    // as an explicit 0 on B, would change this one's masks.
    ResetTrustees();
    // Has to come before the login further down, which takes its rights list from what is assigned
    // at that moment.
    Apply(c);
    for (const Expect& e : c.expect) {
      EXPECT_EQ(UserRights(user_, Object(e.object)), e.rights) << e.object;
    }
    // A login's own list answers the same as one built without a connection.
    SVC_HANDLE connection = LoggedIn(user_);
    for (const Expect& e : c.expect) {
      EXPECT_EQ(ConnectionRights(connection, Object(e.object)), e.rights) << e.object;
    }
  }
}

TEST_F(RightsTest, AGroupReachedTwiceOrThroughACycleIsVisitedOnce) {
  // The group is one of the user's groups and equivalences, and names the user back.
  Assign(group_, Object("B"), 0x08);
  Assign(user_, Object("A"), 0x04);
  SetMembers(user_, DTB_PROPERTY_GROUPS, {group_});
  SetMembers(user_, DTB_PROPERTY_EQUIVALENCES, {group_});
  // Closes two cycles, group to user and group to itself; a walk that did not remember its visits
  // would not end.
  SetMembers(group_, DTB_PROPERTY_EQUIVALENCES, {user_, group_});
  // 0x04 comes down from the user's own grant on A and 0x08 from the group's on B.
  EXPECT_EQ(UserRights(user_, Object("B")), V | 0x0C);
  EXPECT_EQ(UserRights(user_, Object("A")), V | 0x04);
}

TEST_F(RightsTest, ACheckIsGrantedOnlyWhenEveryRequestedBitIsHeld) {
  Assign(user_, Object("A"), 0x04);
  SVC_HANDLE connection = LoggedIn(user_);
  uint64_t view = OwnView(connection);
  // The user holds V and 0x04 on A and below, V alone on the root, and nothing on D. Asking for V
  // | 0x08 on C fails although V is held, and asking for 0 on D passes because no requested bit is
  // lacking.
  const struct {
    const char* object;
    uint32_t requested;
    uint32_t status;
  } rows[] = {
      {"C", V | 0x04, SVC_OK},
      {"C", V | 0x08, DTB_STATUS_NO_RIGHTS},
      {"root", V, SVC_OK},
      {"root", 0x04, DTB_STATUS_NO_RIGHTS},
      {"D", V, DTB_STATUS_NO_RIGHTS},
      {"D", 0, SVC_OK},
  };
  for (const auto& row : rows) {
    // The body is the view in bytes 0 to 3, the object id in 4 to 19 and the requested mask in 20
    // to 23.
    std::vector<uint8_t> body(24);
    Put32(body.data(), static_cast<uint32_t>(view));
    PutId(body, 4, Object(row.object));
    Put32(body.data() + 20, row.requested);
    const Reply reply = Request(connection, kCmdCheckRights, body);
    EXPECT_EQ(reply.status, row.status) << row.object << " " << row.requested;
    // A refusal has the same reply length as a grant.
    EXPECT_EQ(reply.length, 44u);
  }
  // Another connection's view is not this one's to use.
  SVC_HANDLE other = LoggedIn(user_);
  // The requested mask stays 0 here, which the row for D shows to be granted even without rights,
  // so the refusal comes from the foreign view and not from the mask.
  std::vector<uint8_t> body(24);
  Put32(body.data(), static_cast<uint32_t>(view));
  PutId(body, 4, Object("C"));
  EXPECT_EQ(Request(other, kCmdCheckRights, body).status, DTB_STATUS_NO_RIGHTS);
  // Ten bytes end inside the object id, so there is no mask to check.
  EXPECT_NE(Request(connection, kCmdCheckRights, std::vector<uint8_t>(10)).status, SVC_OK);
}

TEST_F(RightsTest, RightsOfALoginAreFixedUntilItsNextLogin) {
  SVC_HANDLE connection = LoggedIn(user_);
  EXPECT_EQ(ConnectionRights(connection, Object("A")), 0u);
  Assign(user_, Object("A"), 0x04);
  // The assignment is stored by now, but this login's list was built before it.
  EXPECT_EQ(ConnectionRights(connection, Object("A")), 0u);
  LogInAgain(connection, user_);
  EXPECT_EQ(ConnectionRights(connection, Object("A")), V | 0x04);
}

TEST_F(RightsTest, TrusteesAreAddedUntilTheSetIsFullAndRemovedByObject) {
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddTrustee(&engine_, &user_, &Object("A"), 0x04), SVC_OK);
    EXPECT_EQ(DtbClsAddTrustee(&engine_, &user_, &Object("D"), 0x20), SVC_OK);
  }
  EXPECT_EQ(UserRights(user_, Object("C")), V | 0x04);
  EXPECT_EQ(UserRights(user_, Object("D")), V | 0x20);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsRemoveTrustee(&engine_, &user_, &Object("A")), SVC_OK);
    // Removing an assignment that is not there is answered as success.
    EXPECT_EQ(DtbClsRemoveTrustee(&engine_, &user_, &Object("A")), SVC_OK) << "none left";
  }
  EXPECT_EQ(UserRights(user_, Object("C")), 0u);
  EXPECT_EQ(UserRights(user_, Object("D")), V | 0x20);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // One entry, D with 0x20, is left after the removal, so counting from 1 adds DTB_SET_MEMBERS - 1
  // more and fills the set. Repeated adds for D each take a place; if they were merged, the add
  // for A after the loop would still fit.
  for (uint32_t n = 1; n < DTB_SET_MEMBERS; ++n)
    EXPECT_EQ(DtbClsAddTrustee(&engine_, &user_, &Object("D"), 0x10), SVC_OK) << n;
  EXPECT_EQ(DtbClsAddTrustee(&engine_, &user_, &Object("A"), 0x04), DTB_STATUS_SET_FULL);
}

TEST_F(RightsTest, UsersWithAllRightsOnTheRootAreFoundAndGroupsSkipped) {
  Assign(other_, Object("root"), 0x7F);
  Assign(group_, Object("root"), 0x7F);
  // 0x3F lacks the bit 0x40 of the 0x7F searched for, so this user must not be found.
  Assign(user_, Object("root"), 0x3F);
  std::vector<SVC_GUID> found;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvFindUsersWithRights(0x7F, &found), SVC_OK);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(Same(found[0], other_));
}

// A view in virtual-object mode (a restore job's) keeps the objects it adds to itself.
class VirtualViewRightsTest : public RightsTest {
 protected:
  // Goes over both views even when a test set up just one; a view that is still zeroed must come
  // through with SVC_OK too. The records are released before the list that holds them, and the
  // fixture's own teardown comes last.
  void TearDown() override {
    for (DTBVIEW& view : views_) {
      PrvReleaseVirtualRecords(&view);
      EXPECT_EQ(SvcDeinitializeTaggedList(&view.virtualRecords), SVC_OK);
    }
    RightsTest::TearDown();
  }
  // The request points into views_, so it stays usable until the fixture is torn down. Use each
  // index once per test, as a further call would initialize the list again over its records. The
  // counter starts at the same number in each view.
  _tagDTBRQU VirtualRequest(SVC_HANDLE connection, size_t which) {
    DTBVIEW& view = views_[which];
    view.filter.filterFlags = DTB_FILTER_VIRTUAL_OBJECTS;
    view.virtualRecordCounter = DTB_VIRTUAL_RECORD_FIRST;
    EXPECT_EQ(SvcInitializeTaggedList(0, DTB_VIRTUAL_ITEM_BYTES, &view.virtualRecords), SVC_OK);
    return _tagDTBRQU{connection, 0, &view};
  }
  // A stored file system below the object, as a backup leaves it in the catalog.
  SVC_GUID StoredFiles(const char* below) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // Goes through engine_ and not through a view's request, which makes this a stored object, and
    // unchecked, so the user's rights play no part.
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &Object(below), DTB_OPTION_UNCHECKED, kFileSystem, 0,
                                    "files", &id),
              SVC_OK);
    return id;
  }
  // Directories one below the other from the parent, then a file, each added through the view.
  std::vector<SVC_GUID> AddChain(const _tagDTBRQU& request, const SVC_GUID& parent,
                                 uint32_t directories) {
    std::vector<SVC_GUID> chain;
    SVC_GUID at = parent;
    // Runs directories + 1 times: for 3, level0 to level2 are directories and level3 is the file,
    // giving four ids.
    for (uint32_t i = 0; i <= directories; ++i) {
      const std::string name = "level" + std::to_string(i);
      SVC_GUID id{};
      {
        const PrvDatabaseGuard lock;
        EXPECT_TRUE(lock.held());
        // Options are 0 here, so the add is checked against the user's rights and needs the create
        // right on the parent.
        EXPECT_EQ(DtbClsAddSimpleObject(&request, &at, 0, i < directories ? kDirectory : kFile, 0,
                                        name.c_str(), &id),
                  SVC_OK)
            << name;
      }
      chain.push_back(id);
      at = id;
    }
    return chain;
  }
  uint32_t RightsIn(const _tagDTBRQU& request, const SVC_GUID& object) {
    // A value no test expects, so a call that answers SVC_OK without writing the mask is noticed.
    uint32_t rights = 0xDEAD;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetRights(&request, nullptr, &object, &rights), SVC_OK);
    return rights;
  }
  static constexpr uint32_t kFileSystem = 0x600;
  static constexpr uint32_t kDirectory = 0x602;
  static constexpr uint32_t kFile = 0x603;
  DTBVIEW views_[2] = {};
};

TEST_F(VirtualViewRightsTest, ObjectsAddedBelowVirtualOnesInheritTheStoredAncestorsRights) {
  // Without the create right the chain itself could not be added.
  const uint32_t granted = DTB_RIGHT_CREATE | 0x04;
  Assign(user_, Object("A"), granted);
  const SVC_GUID files = StoredFiles("B");
  const SVC_GUID elsewhere = StoredFiles("D");
  SVC_HANDLE connection = LoggedIn(user_);
  const _tagDTBRQU request = VirtualRequest(connection, 0);
  // From the second level on, each parent is an object only this view holds: the rights come
  // from A above them.
  const std::vector<SVC_GUID> chain = AddChain(request, files, 3);
  ASSERT_EQ(chain.size(), 4u);
  for (const SVC_GUID& id : chain) {
    uint32_t record = 0;
    ASSERT_EQ(DtbClsGetRecordId(&id, &record), SVC_OK);
    // Shows that the object is virtual, as the view's counter starts at this number.
    EXPECT_GE(record, uint32_t{DTB_VIRTUAL_RECORD_FIRST});
    EXPECT_EQ(RightsIn(request, id), V | granted);
  }
  // Where the user has no create right, nothing is added, virtually or not.
  SVC_GUID refused{};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // D lies outside A, so the stored file system below it gives the user no rights.
  EXPECT_EQ(DtbClsAddSimpleObject(&request, &elsewhere, 0, kDirectory, 0, "y", &refused),
            DTB_STATUS_NO_RIGHTS);
}

TEST_F(VirtualViewRightsTest, TwoViewsOfOneLoginReusingAVirtualRecordKeepTheirOwnRights) {
  Assign(user_, Object("A"), DTB_RIGHT_CREATE | 0x04);
  Assign(user_, Object("D"), DTB_RIGHT_CREATE);
  const SVC_GUID inA = StoredFiles("B");
  const SVC_GUID inD = StoredFiles("D");
  SVC_HANDLE connection = LoggedIn(user_);
  const _tagDTBRQU first = VirtualRequest(connection, 0);
  const _tagDTBRQU second = VirtualRequest(connection, 1);
  // Each chain is one directory and one file, so element 1 lies below a virtual parent in its own
  // view.
  const std::vector<SVC_GUID> belowA = AddChain(first, inA, 1);
  const std::vector<SVC_GUID> belowD = AddChain(second, inD, 1);
  ASSERT_EQ(belowA.size(), 2u);
  ASSERT_EQ(belowD.size(), 2u);
  // Both views number their records alike: the same ids below different stored parents.
  EXPECT_EQ(std::memcmp(&belowA[0], &belowD[0], sizeof belowA[0]), 0);
  EXPECT_EQ(RightsIn(first, belowA[1]), V | DTB_RIGHT_CREATE | 0x04);
  EXPECT_EQ(RightsIn(second, belowD[1]), V | DTB_RIGHT_CREATE);
  // Asked again after the second view's answer: rights remembered for the login by object id alone
  // would mix up the two, since the ids are equal.
  EXPECT_EQ(RightsIn(first, belowA[1]), V | DTB_RIGHT_CREATE | 0x04);
}

}  // namespace
