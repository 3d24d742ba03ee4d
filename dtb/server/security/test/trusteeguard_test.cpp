// Tests of the guard over users' security fields: a user cannot write its own rights,
// memberships, equivalences or login policy, a supervisor of another user can, an assignment
// grants only what the writer holds, the last user with all rights on the root keeps them,
// and a client neither reads nor writes password digests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbsxlogin_int.h"
#include "dbsxrights_int.h"
#include "dbsxuser_int.h"
#include "rights_fixture.h"

namespace {

using namespace rights_fixture;

constexpr uint32_t kPut = DTB_OPTION_CLIENT | DTB_PUT_AS_RECORD;

// The puts under test go through the request of a logged-in client, while engine_ prepares the
// objects and reads back what is stored, so a refused change is judged by the catalog and not by
// the client's view.
class TrusteeGuardTest : public RightsFixture {
 protected:
  void SetUp() override {
    RightsFixture::SetUp();
    // A fatal failure in the base's SetUp leaves only that function, so it is checked before its
    // objects are used.
    if (HasFatalFailure()) return;
    // Ada may change her own preferences; Bob holds every right; the group is the
    // administrators'.
    Assign(user_, user_, DTB_RIGHTS_USER_ON_SELF);
    Assign(other_, Object("root"), 0x7F);
    Assign(group_, Object("root"), 0x7F);
    // Ada gets a node so that the attempt that clears it has something to change; otherwise the
    // wanted record would equal the stored one.
    SetNode(user_, SVC_GUID{{0x1002, 1, 5, 4242}});
  }

  void SetNode(const SVC_GUID& user, const SVC_GUID& node) {
    // The whole record is read, 16 bytes are changed and all of it is written back, so the other
    // fields keep their values. Record has released the database lock before the guard below takes
    // it.
    std::vector<uint8_t> record = Record(engine_, user, 0);
    DtbPutObjectId(record.data() + DTB_UR_NODES, node);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, 0,
                                record.data()),
              SVC_OK);
  }

  std::vector<uint8_t> Record(const _tagDTBRQU& request, const SVC_GUID& user, uint32_t options) {
    std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&request, &user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES,
                                options, record.data()),
              SVC_OK);
    return record;
  }

  uint32_t Put(SVC_HANDLE connection, const SVC_GUID& target, uint32_t property, const void* data,
               uint32_t length) {
    const _tagDTBRQU request = ClientRequest(connection);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsPutProperty(&request, &target, property, length, kPut, data);
    return status;
  }

  // The escalations a user may try on a target, each with the bytes it would leave.
  struct Attempt {
    const char* name;
    uint32_t property;
    // A function, since the record attempt must start from what the target holds at that moment;
    // the set attempts ignore the target.
    std::function<std::vector<uint8_t>(const SVC_GUID& target)> bytes;
  };
  std::vector<Attempt> Attempts() {
    // The attempts run after Attempts has returned, so they hold this lambda by copy; a reference
    // to it would dangle.
    auto set = [](std::vector<SVC_GUID> members, uint32_t rights) {
      const DTB_OBJECT_SET s = SetOf(members, rights);
      return std::vector<uint8_t>(s.bytes, s.bytes + DTB_SET_BYTES);
    };
    return {
        {"all rights on the root", DTB_PROPERTY_RIGHTS_SET,
         [=, this](const SVC_GUID&) { return set({Object("root")}, 0x7F); }},
        {"joining the administrators' group", DTB_PROPERTY_GROUPS,
         [=, this](const SVC_GUID&) { return set({group_}, 0); }},
        {"the administrator as an equivalence", DTB_PROPERTY_EQUIVALENCES,
         [=, this](const SVC_GUID&) { return set({other_}, 0); }},
        {"no allowed nodes", DTB_USER_RECORD_PROPERTY,
         [this](const SVC_GUID& target) {
           std::vector<uint8_t> record = Record(engine_, target, 0);
           // Just the entry that SetNode fills is cleared, which makes the node the sole change
           // the put asks for.
           std::memset(record.data() + DTB_UR_NODES, 0, 16);
           return record;
         }},
    };
  }

  std::vector<uint8_t> Stored(const SVC_GUID& target, uint32_t property) {
    if (property == DTB_USER_RECORD_PROPERTY) return Record(engine_, target, 0);
    const DTB_OBJECT_SET s = ReadSet(target, property);
    return std::vector<uint8_t>(s.bytes, s.bytes + DTB_SET_BYTES);
  }
};

TEST_F(TrusteeGuardTest, AUserCannotRaiseItsOwnRightsAndNothingChanges) {
  SVC_HANDLE ada = LoggedIn(user_);
  for (const Attempt& attempt : Attempts()) {
    SCOPED_TRACE(attempt.name);
    const std::vector<uint8_t> before = Stored(user_, attempt.property);
    const std::vector<uint8_t> wanted = attempt.bytes(user_);
    // If the two were equal, the check below for an unchanged value would hold even after a put
    // that went through.
    ASSERT_NE(wanted, before);
    EXPECT_EQ(
        Put(ada, user_, attempt.property, wanted.data(), static_cast<uint32_t>(wanted.size())),
        DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(Stored(user_, attempt.property), before);
  }
  // The supervisor right on one's own object does not open them either.
  Assign(user_, user_, 0x40);
  LogInAgain(ada, user_);
  // A copy, because the vector that Attempts returns is gone at the end of this statement. Entry 0
  // is the 0x7F on the root.
  const Attempt first = Attempts()[0];
  const std::vector<uint8_t> wanted = first.bytes(user_);
  EXPECT_EQ(Put(ada, user_, first.property, wanted.data(), DTB_SET_BYTES), DTB_STATUS_NO_RIGHTS);
}

TEST_F(TrusteeGuardTest, ASupervisorDoesTheSameForAnotherUser) {
  SVC_HANDLE bob = LoggedIn(other_);
  for (const Attempt& attempt : Attempts()) {
    SCOPED_TRACE(attempt.name);
    const std::vector<uint8_t> wanted = attempt.bytes(user_);
    EXPECT_EQ(
        Put(bob, user_, attempt.property, wanted.data(), static_cast<uint32_t>(wanted.size())),
        SVC_OK);
    EXPECT_EQ(Stored(user_, attempt.property), wanted);
  }
  // The 0x7F was put on the root and shows on C, although this test assigns nothing on C itself.
  EXPECT_EQ(UserRights(user_, Object("C")), 0x4000007Fu) << "the rights reach Ada's next login";
}

TEST_F(TrusteeGuardTest, AnAssignmentGrantsOnlyWhatTheWriterHolds) {
  // A supervisor of Ada alone, with modify on D and nothing on the root.
  const SVC_GUID carol = AddTrustee("Carol", OBJ_USER);
  Assign(carol, user_, 0x40);
  Assign(carol, Object("D"), 0x04);
  SVC_HANDLE connection = LoggedIn(carol);
  const struct {
    const char* object;
    uint32_t rights;
    uint32_t status;
  } rows[] = {
      {"root", 0x7F, DTB_STATUS_NO_RIGHTS},
      {"D", 0x0C, DTB_STATUS_NO_RIGHTS},
      {"D", 0x04, SVC_OK},
      {"A", 0x04, DTB_STATUS_NO_RIGHTS},
  };
  // A row starts from Ada's stored set and overwrites slot 5, so a refused row leaves nothing
  // behind. Carol holds 0x04 on D: 0x0C asks for 0x08 more and is refused whole, while 0x04
  // passes. The same 0x04 on A fails, as she was given nothing there.
  for (const auto& row : rows) {
    DTB_OBJECT_SET set = ReadSet(user_, DTB_PROPERTY_RIGHTS_SET);
    set.Put(5, Object(row.object), row.rights);
    EXPECT_EQ(Put(connection, user_, DTB_PROPERTY_RIGHTS_SET, set.bytes, DTB_SET_BYTES), row.status)
        << row.object << " " << row.rights;
  }
  // Rights Ada already has stay writable by her supervisor: only what is added is checked.
  DTB_OBJECT_SET set = ReadSet(user_, DTB_PROPERTY_RIGHTS_SET);
  // The set goes back as it was read, including the 0x04 on D that the third row stored, so
  // nothing is added.
  EXPECT_EQ(Put(connection, user_, DTB_PROPERTY_RIGHTS_SET, set.bytes, DTB_SET_BYTES), SVC_OK);
}

TEST_F(TrusteeGuardTest, TheLastUserWithAllRightsOnTheRootKeepsThem) {
  // 0x3F is 0x7F without 0x40, so losing that one right is refused like losing them all. The
  // group's 0x7F on the root, given in SetUp, does not stand in for a second user.
  const std::vector<std::pair<const char*, DTB_OBJECT_SET>> takes = {
      {"an empty set", SetOf({})},
      {"the root with less than all rights", SetOf({Object("root")}, 0x3F)},
  };
  for (const auto& take : takes) {
    SCOPED_TRACE(take.first);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // The put comes from engine_ without the client option: the rule binds the engine's own
      // writes too.
      EXPECT_EQ(DtbClsPutProperty(&engine_, &other_, DTB_PROPERTY_RIGHTS_SET, DTB_SET_BYTES,
                                  DTB_PUT_AS_RECORD, take.second.bytes),
                DTB_STATUS_LAST_ADMINISTRATOR);
    }
    EXPECT_EQ(UserRights(other_, Object("root")), 0x4000007Fu);
  }
  // With a second such user either may lose them.
  Assign(user_, Object("root"), 0x7F);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &other_, DTB_PROPERTY_RIGHTS_SET, DTB_SET_BYTES,
                                DTB_PUT_AS_RECORD, SetOf({}).bytes),
              SVC_OK);
  }
  EXPECT_EQ(UserRights(other_, Object("root")), 0u);
}

TEST_F(TrusteeGuardTest, AClientNeitherReadsNorWritesPasswordDigests) {
  PrvSecret none;
  PrvSecret first;
  PrvSecret second;
  ASSERT_EQ(PrvPasswordFromText("Secret-42", &first), SVC_OK);
  ASSERT_EQ(PrvPasswordFromText("Secret-43", &second), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsChangePassword(nullptr, user_, none, first), SVC_OK);
    // The first change sets a password where there was none; the second replaces it, which leaves
    // a digest of the old one in the history.
    EXPECT_EQ(DtbClsChangePassword(nullptr, user_, first, second), SVC_OK);
  }
  const std::vector<uint8_t> stored = Record(engine_, user_, 0);
  // With an empty history, the zeros checked below would not show that old digests are withheld.
  ASSERT_NE(stored[DTB_UR_HISTORY], 0) << "a digest in the history";
  SVC_HANDLE bob = LoggedIn(other_);
  const std::vector<uint8_t> seen = Record(ClientRequest(bob), user_, DTB_OPTION_CLIENT);
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + DTB_UR_PASSWORD, seen.begin() + DTB_UR_NODES),
            std::vector<uint8_t>(DTB_UR_NODES - DTB_UR_PASSWORD, 0));
  EXPECT_TRUE(std::equal(seen.begin() + DTB_UR_NODES, seen.end(), stored.begin() + DTB_UR_NODES));
  // Writing the zeroed record back, or one with other digests, keeps the stored ones.
  std::vector<uint8_t> forged = seen;
  // The last byte of the field keeps the zero it has in seen, so the field still ends as a string.
  std::memset(forged.data() + DTB_UR_PASSWORD, 'A', DTB_PASSWORD_FIELD_BYTES - 1);
  for (const std::vector<uint8_t>& record : {seen, forged}) {
    EXPECT_EQ(Put(bob, user_, DTB_USER_RECORD_PROPERTY, record.data(), DTB_USER_RECORD_BYTES),
              SVC_OK);
    // The whole record is compared: the put succeeds, yet neither the zeros nor the forged bytes
    // replace a digest, and no other field moves.
    EXPECT_EQ(Record(engine_, user_, 0), stored);
  }
}

}  // namespace
