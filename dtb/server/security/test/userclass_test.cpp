// Tests of the user and group classes: what adding a user or group makes (the name without at
// signs, its home container, profile and screen profiles, the login defaults, the default
// group, its own rights), the default folders its logins make, renames that the home
// container follows, rebuilt profiles, and the deletes no login may make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "dbsxdel_int.h"
#include "dbsxlogin_int.h"
#include "dbsxuser_int.h"
#include "rights_fixture.h"
#include "sup/datetime.h"
#include "sup/message.h"

namespace {

using namespace rights_fixture;

// Objects are added as the engine, and the tests then follow the ids in the new user's record to
// its home, profiles and folders. The helpers here that touch the catalog take the database lock
// for their own call, so the tests keep their own guards in inner blocks and call these helpers
// outside them.
class UserClassTest : public RightsFixture {
 protected:
  // Status and id travel together so that a test can assert the status before it relies on the id.
  struct Made {
    uint32_t status;
    SVC_GUID id;
  };
  Made Add(uint32_t classId, const char* name) {
    Made made{};
    const PrvDatabaseGuard lock;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_TRUE(lock.held());
    made.status = DtbClsAddSimpleObject(&engine_, &security_, 0, classId, 0, name, &made.id);
    return made;
  }
  std::vector<uint8_t> Record(const SVC_GUID& id) {
    std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &id, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, 0,
                                record.data()),
              SVC_OK);
    return record;
  }
  static uint32_t Word(const std::vector<uint8_t>& record, uint32_t at) {
    return Get32(record.data() + at);
  }
  static SVC_GUID IdAt(const std::vector<uint8_t>& record, uint32_t at) {
    return GetId(record.data() + at);
  }
  // The object's parent, class and name.
  void ExpectObject(const SVC_GUID& id, const SVC_GUID& parent, uint32_t classId,
                    const std::string& name) {
    // An id that fails this check ends the function, so Primary is not asked about it. The calling
    // test goes on, since a fatal assertion leaves only the function it stands in.
    ASSERT_EQ(EntCheckObjectId(&id), SVC_OK) << name;
    const DTBOBJ_PRI primary = Primary(id);
    EXPECT_TRUE(Same(primary.parentObjectId, parent)) << name;
    EXPECT_EQ(primary.classId, classId) << name;
    EXPECT_EQ(FullName(id), name);
  }
  bool Exists(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // Whatever status other than SVC_OK the read gives counts as absent, so a deleted object is an
    // answer here and not a test failure.
    const bool exists = DtbClsReadPrimary(&engine_, &id, &primary) == SVC_OK;
    return exists;
  }
  uint32_t Now() {
    uint32_t now = 0;
    EXPECT_EQ(SvcGetTime(&now), SVC_OK);
    return now;
  }
};

TEST_F(UserClassTest, AddingAUserMakesItsHomeProfilesAndLoginDefaults) {
  // The default group is found by its name from the message table and has to exist before the user
  // is added; the membership check further down looks for this id.
  const SVC_GUID users = Add(OBJ_GROUP, SvcGetMessagePtr(DTB_MSG_DEFAULT_GROUP)).id;
  // Taken before the add and compared with a second reading afterwards, so the expiry set in
  // between is bounded from both sides without knowing the exact second.
  const uint32_t before = Now();
  const Made made = Add(OBJ_USER, "a@b");
  ASSERT_EQ(made.status, SVC_OK);
  EXPECT_EQ(FullName(made.id), "a_b");
  const std::vector<uint8_t> record = Record(made.id);
  const SVC_GUID home = IdAt(record, DTB_UR_CONTAINER);
  ExpectObject(home, home_, CNT_USER, "a_b");
  // The profile itself is reached as the parent of the GUI profile. Its own parent, class and name
  // are checked next, and the console profile must then hang below the same profile.
  const SVC_GUID gui = IdAt(record, DTB_UR_GUI_PROFILE);
  ExpectObject(gui, Primary(gui).parentObjectId, DTB_CLASS_GUI_PROFILE,
               SvcGetMessagePtr(DTB_MSG_GUI_PROFILE));
  const SVC_GUID profile = Primary(gui).parentObjectId;
  ExpectObject(profile, home, DTB_CLASS_PROFILE, SvcGetMessagePtr(DTB_MSG_PROFILE));
  ExpectObject(IdAt(record, DTB_UR_CONSOLE_PROFILE), profile, DTB_CLASS_CONSOLE_PROFILE,
               SvcGetMessagePtr(DTB_MSG_CONSOLE_PROFILE));

  const struct {
    uint32_t at;
    uint32_t value;
  } defaults[] = {
      {DTB_UR_DISABLED, 0},         {DTB_UR_ACCOUNT_EXPIRES, 0}, {DTB_UR_MAY_CHANGE, 1},
      {DTB_UR_REQUIRED, 1},         {DTB_UR_GRACE_ENABLED, 1},   {DTB_UR_GRACE_ALLOWED, 6},
      {DTB_UR_PASSWORD_EXPIRES, 0}, {DTB_UR_UNIQUE, 0},          {DTB_UR_MAX_LOGINS, 9999},
      {DTB_UR_MIN_LENGTH, 5},       {DTB_UR_LIFETIME_DAYS, 40},  {DTB_UR_GRACE_LEFT, 6},
  };
  for (const auto& d : defaults) EXPECT_EQ(Word(record, d.at), d.value) << d.at;
  // A lifetime of 40 days is 40 * 86400 = 3456000 seconds, counted from the moment of the add.
  const uint32_t expiry = Word(record, DTB_UR_PASSWORD_EXPIRY);
  EXPECT_GE(expiry, before + 40 * 86400);
  EXPECT_LE(expiry, Now() + 40 * 86400);
  _tagSYSDATETIME now{};
  _tagSYSDATETIME account{};
  ASSERT_EQ(SvcConvertToLocalTime(before, &now), SVC_OK);
  ASSERT_EQ(SvcConvertToLocalTime(Word(record, DTB_UR_ACCOUNT_EXPIRY), &account), SVC_OK);
  EXPECT_EQ(account.day, 1u);
  // The account expiry falls on the first day of the next month in local time. June gives 6 % 12 +
  // 1 = 7 in the same year; December gives 12 % 12 + 1 = 1, and the year goes up by one.
  EXPECT_EQ(account.month, now.month % 12 + 1);
  EXPECT_EQ(account.year, now.year + (now.month == 12 ? 1 : 0));
  for (uint32_t at = DTB_UR_PASSWORD; at < DTB_UR_JOB_MEDIA; ++at)
    ASSERT_EQ(record[at], 0) << "no password and no allowed node yet, at " << at;

  // The default group, its own object and its home.
  EXPECT_NE(ReadSet(made.id, DTB_PROPERTY_GROUPS).Find(users), uint32_t{DTB_SET_MEMBERS});
  const DTB_OBJECT_SET rights = ReadSet(made.id, DTB_PROPERTY_RIGHTS_SET);
  const uint32_t self = rights.Find(made.id);
  const uint32_t onHome = rights.Find(home);
  // Both slots are asserted before Rights is called with them.
  ASSERT_NE(self, uint32_t{DTB_SET_MEMBERS});
  ASSERT_NE(onHome, uint32_t{DTB_SET_MEMBERS});
  EXPECT_EQ(rights.Rights(self), 0x34u);
  // On its home the user holds 0x3F, which is 0x7F without the supervisor right 0x40.
  EXPECT_EQ(rights.Rights(onHome), 0x3Fu);
  uint8_t preferences[DTB_PREFERENCES_BYTES] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &made.id, DTB_PROPERTY_PREFERENCES, sizeof preferences, 0,
                                preferences),
              SVC_OK);
  }
  // The preferences are read as 32-bit words. Those at byte offsets 4, 16 and 304 start as 1, the
  // others as 0.
  for (uint32_t at = 0; at < DTB_PREFERENCES_BYTES; at += 4) {
    EXPECT_EQ(Get32(preferences + at), at == 4 || at == 16 || at == 304 ? 1u : 0u) << at;
  }
}

TEST_F(UserClassTest, ANewUserSetsAPasswordAtItsFirstLogin) {
  const Made made = Add(OBJ_USER, "Newcomer");
  ASSERT_EQ(made.status, SVC_OK);
  SVC_HANDLE connection = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
  connections_.push_back(connection);
  // An empty secret is still checked as a password. A null pointer in its place, as in the test of
  // the rebuilt profile below, lets a user who is just as new log in.
  PrvSecret empty;
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(PrvLogin(connection, made.id, &empty), DTB_STATUS_PASSWORD_REQUIRED);
  DTB_LOGIN login{};
  // The refusal must also leave the connection without a login, so a caller cannot go on as this
  // user by ignoring the status.
  EXPECT_NE(PrvGetConnectionLogin(connection, &login), SVC_OK) << "not logged in";
}

TEST_F(UserClassTest, LoginsMakeTheDefaultFoldersOnceAndTellTheLogin) {
  const Made made = Add(OBJ_USER, "Folders");
  ASSERT_EQ(made.status, SVC_OK);
  const SVC_GUID home = IdAt(Record(made.id), DTB_UR_CONTAINER);
  SVC_HANDLE connection = LoggedIn(made.id);
  // Read again after the login, because the login is what writes the folder ids into the record.
  const std::vector<uint8_t> record = Record(made.id);
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(connection, &login), SVC_OK);
  // inLogin refers into the login structure above, which therefore has to be filled before and
  // outlive the table. The two action media ids lie next to each other in the record, 16 bytes
  // apart.
  const struct {
    uint32_t at;
    uint32_t classId;
    uint32_t name;
    const SVC_GUID& inLogin;
  } folders[] = {
      {DTB_UR_JOB_MEDIA, DTB_CLASS_JOB_MEDIA, DTB_MSG_JOB_MEDIA, login.jobMedia},
      {DTB_UR_ACTION_MEDIA, DTB_CLASS_ACTION_MEDIA, DTB_MSG_ACTION_MEDIA_1, login.actionMedia[0]},
      {DTB_UR_ACTION_MEDIA + 16, DTB_CLASS_ACTION_MEDIA, DTB_MSG_ACTION_MEDIA_2,
       login.actionMedia[1]},
  };
  for (const auto& f : folders) {
    const SVC_GUID id = IdAt(record, f.at);
    ExpectObject(id, home, f.classId, SvcGetMessagePtr(f.name));
    EXPECT_TRUE(Same(id, f.inLogin)) << f.at;
  }
  EXPECT_NE(Primary(IdAt(record, DTB_UR_JOB_MEDIA)).flags & DTB_OBJECT_FLAG_HIDDEN, 0u);
  // The next login finds them and keeps their ids.
  LogInAgain(connection, made.id);
  // Comparing the whole record shows that the second login neither made new folders nor changed
  // another field.
  EXPECT_EQ(Record(made.id), record);
}

TEST_F(UserClassTest, AnExistingHomeContainerIsTakenAndAGroupGetsOneOfItsOwn) {
  SVC_GUID existing{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The container stands under home_ with the coming user's name before that user exists, so the
    // add meets it instead of making one.
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &home_, 0, CNT_USER, 0, "Returning", &existing),
              SVC_OK);
  }
  const Made user = Add(OBJ_USER, "Returning");
  ASSERT_EQ(user.status, SVC_OK);
  EXPECT_TRUE(Same(IdAt(Record(user.id), DTB_UR_CONTAINER), existing));
  const DTB_OBJECT_SET rights = ReadSet(user.id, DTB_PROPERTY_RIGHTS_SET);
  ASSERT_NE(rights.Find(existing), uint32_t{DTB_SET_MEMBERS});
  // A container that was found gets the same 0x3F as one that was made.
  EXPECT_EQ(rights.Rights(rights.Find(existing)), 0x3Fu);

  const Made group = Add(OBJ_GROUP, "Night@Shift");
  ASSERT_EQ(group.status, SVC_OK);
  const std::vector<uint8_t> record = Record(group.id);
  ExpectObject(IdAt(record, DTB_UR_CONTAINER), home_, DTB_CLASS_GROUP_HOME, "Night_Shift");
  // From the GUI profile's id to the end a group's record stays zero: a group gets a home but no
  // profiles.
  for (uint32_t at = DTB_UR_GUI_PROFILE; at < DTB_USER_RECORD_BYTES; ++at)
    ASSERT_EQ(record[at], 0) << at;
  const DTB_OBJECT_SET groupRights = ReadSet(group.id, DTB_PROPERTY_RIGHTS_SET);
  const uint32_t slot = groupRights.Find(IdAt(record, DTB_UR_CONTAINER));
  ASSERT_NE(slot, uint32_t{DTB_SET_MEMBERS});
  // 0x3E is the user's 0x3F without 0x01.
  EXPECT_EQ(groupRights.Rights(slot), 0x3Eu);
}

TEST_F(UserClassTest, TheHomeContainerFollowsARename) {
  // The casts give both constants one type, which the braced list needs to deduce its own.
  for (uint32_t classId : {uint32_t{OBJ_USER}, uint32_t{OBJ_GROUP}}) {
    const Made made = Add(classId, classId == OBJ_USER ? "Before" : "Team before");
    ASSERT_EQ(made.status, SVC_OK);
    const std::string renamed = classId == OBJ_USER ? "After" : "Team after";
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // The rename names just the user or group; the container is not mentioned.
      EXPECT_EQ(DtbClsRenameObject(&engine_, &made.id, 0, 0, renamed.c_str()), SVC_OK);
    }
    EXPECT_EQ(FullName(made.id), renamed);
    // The container is looked up through the id in the record, so this also shows that the link
    // outlasts the rename.
    EXPECT_EQ(FullName(IdAt(Record(made.id), DTB_UR_CONTAINER)), renamed);
  }
}

TEST_F(UserClassTest, RebuildingTheDefaultProfileReplacesItWithBothScreenProfiles) {
  const Made made = Add(OBJ_USER, "Rebuilt");
  ASSERT_EQ(made.status, SVC_OK);
  // The default name in capitals must count as the default profile too, so the names are compared
  // without regard to case.
  std::string upper = SvcGetMessagePtr(DTB_MSG_PROFILE);
  // toupper is undefined for negative values, which a plain char may hold, hence the unsigned
  // parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The second round rebuilds what the first one made, so the ids are read anew in each.
  for (const char* name : {"", upper.c_str()}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> before = Record(made.id);
    const SVC_GUID home = IdAt(before, DTB_UR_CONTAINER);
    const SVC_GUID oldGui = IdAt(before, DTB_UR_GUI_PROFILE);
    const SVC_GUID oldConsole = IdAt(before, DTB_UR_CONSOLE_PROFILE);
    const SVC_GUID oldProfile = Primary(oldGui).parentObjectId;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvCreateProfile(&engine_, made.id, home, name), SVC_OK);
    }
    for (const SVC_GUID& gone : {oldGui, oldConsole, oldProfile})
      EXPECT_FALSE(Exists(gone)) << "the old profile is deleted whole";
    const std::vector<uint8_t> after = Record(made.id);
    const SVC_GUID gui = IdAt(after, DTB_UR_GUI_PROFILE);
    const SVC_GUID profile = Primary(gui).parentObjectId;
    // An empty name gives the profile its default name, while a given one is kept as written,
    // capitals included.
    ExpectObject(profile, home, DTB_CLASS_PROFILE,
                 name[0] != 0 ? name : SvcGetMessagePtr(DTB_MSG_PROFILE));
    ExpectObject(gui, profile, DTB_CLASS_GUI_PROFILE, SvcGetMessagePtr(DTB_MSG_GUI_PROFILE));
    ExpectObject(IdAt(after, DTB_UR_CONSOLE_PROFILE), profile, DTB_CLASS_CONSOLE_PROFILE,
                 SvcGetMessagePtr(DTB_MSG_CONSOLE_PROFILE));
  }
}

TEST_F(UserClassTest, AnotherProfileNameMakesOnlyAnEmptyProfile) {
  const Made made = Add(OBJ_USER, "Traveller");
  ASSERT_EQ(made.status, SVC_OK);
  const std::vector<uint8_t> before = Record(made.id);
  const SVC_GUID home = IdAt(before, DTB_UR_CONTAINER);
  // The second round finds the profile already there and must succeed as well.
  for (int round = 0; round < 2; ++round) {
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvCreateProfile(&engine_, made.id, home, "Travel"), SVC_OK) << "and again";
    }
    uint32_t record = 0;
    EXPECT_EQ(FindKey(home, DTB_CLASS_PROFILE, "Travel", DTB_OBJECT_FLAG_CONTAINER, &record),
              SVC_OK);
    // The record must match byte for byte, so a profile of another name is not linked to the user.
    EXPECT_EQ(Record(made.id), before) << "the screen profiles stay the default profile's";
    const SVC_GUID gui = IdAt(before, DTB_UR_GUI_PROFILE);
    EXPECT_TRUE(Exists(gui)) << "the default profile stays";
  }
}

TEST_F(UserClassTest, ALoginThatAsksForTheProfileRebuildsItAndUsesTheNewOne) {
  const Made made = Add(OBJ_USER, "Fresh");
  ASSERT_EQ(made.status, SVC_OK);
  const SVC_GUID oldGui = IdAt(Record(made.id), DTB_UR_GUI_PROFILE);
  SVC_HANDLE connection = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
  connections_.push_back(connection);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The last two arguments ask for a rebuild of the profile with the empty name, which stands
    // for the default one.
    EXPECT_EQ(PrvLogin(connection, made.id, nullptr, "", true), SVC_OK);
  }
  const std::vector<uint8_t> record = Record(made.id);
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(connection, &login), SVC_OK);
  EXPECT_FALSE(Same(IdAt(record, DTB_UR_GUI_PROFILE), oldGui));
  // The login must carry the ids of the new profiles, so they have to be taken from the record
  // after the rebuild and not before it.
  EXPECT_TRUE(Same(login.guiProfile, IdAt(record, DTB_UR_GUI_PROFILE)));
  EXPECT_TRUE(Same(login.consoleProfile, IdAt(record, DTB_UR_CONSOLE_PROFILE)));
}

// No login deletes its own user or home container, and the last user holding all rights on
// the root stays, whoever asks.
TEST_F(UserClassTest, DeletesThatWouldLockEveryoneOutAreRefused) {
  const Made ada = Add(OBJ_USER, "Admin A");
  const Made bob = Add(OBJ_USER, "Admin B");
  const Made eve = Add(OBJ_USER, "Plain");
  ASSERT_EQ(ada.status, SVC_OK);
  ASSERT_EQ(bob.status, SVC_OK);
  ASSERT_EQ(eve.status, SVC_OK);
  Assign(ada.id, root_, 0x7F);
  const SVC_GUID adaHome = IdAt(Record(ada.id), DTB_UR_CONTAINER);
  const SVC_GUID eveHome = IdAt(Record(eve.id), DTB_UR_CONTAINER);
  const _tagDTBRQU asAda = ClientRequest(LoggedIn(ada.id));
  auto erase = [&](const _tagDTBRQU& request, const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsDeleteObject(&request, &id, 0);
    return status;
  };
  // Ada alone holds 0x7F on the root here, and the refusal meets the engine's request as well as a
  // client's.
  EXPECT_EQ(erase(engine_, ada.id), DTB_STATUS_LAST_ADMINISTRATOR);
  Assign(bob.id, root_, 0x7F);
  // The rows run in order and build on each other. Bob is still there when Ada tries to delete
  // herself, so that refusal comes from the rule on one's own user and not from the one on the
  // last administrator. Deleting Bob then makes Ada the last, which the final row relies on.
  const struct {
    const char* name;
    const _tagDTBRQU& request;
    SVC_GUID id;
    uint32_t status;
  } kCases[] = {
      {"its own user", asAda, ada.id, DTB_STATUS_NO_RIGHTS},
      {"its own home", asAda, adaHome, DTB_STATUS_NO_RIGHTS},
      {"another user's home", asAda, eveHome, SVC_OK},
      {"another user", asAda, eve.id, SVC_OK},
      {"an administrator with another beside it", engine_, bob.id, SVC_OK},
      {"then the last one", engine_, ada.id, DTB_STATUS_LAST_ADMINISTRATOR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(erase(c.request, c.id), c.status);
    // A refused delete must leave the object in place, and a successful one must remove it.
    EXPECT_EQ(Exists(c.id), c.status != SVC_OK);
  }
}

}  // namespace
