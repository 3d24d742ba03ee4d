// Tests of what a login carries beyond its rights: a ticket login that may use the handles of
// the connection its ticket was issued on and of no other, until that connection ends; the
// profile a login names; and the supervisor right on the user that waives the old password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn_int.h"
#include "dbsxlogin_int.h"
#include "dbsxuser_int.h"
#include "rights_fixture.h"
#include "sup/message.h"

namespace {

using namespace rights_fixture;

constexpr uint32_t kCmdGetTicket = 29;
constexpr uint32_t kCmdAuthenticate = 30;
constexpr uint32_t kCmdCheckRights = 62;

// The tests reach the server in two ways: Request sends a numbered command over a connection, and
// the Dtb calls work on the catalog directly, under a PrvDatabaseGuard held for that stretch.
class DelegationTest : public RightsFixture {
 protected:
  // The connection has no login yet, so a test can try a ticket on it. Holders are put on
  // connections_ by the caller; the issuer is not, because its test releases it itself.
  SVC_HANDLE Bare() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    return connection;
  }
  // The body is 24 bytes: the low 32 bits of the view at 0, the 16-byte object id at 4 and the
  // rights mask at 20. The command's status is the answer.
  uint32_t Check(SVC_HANDLE connection, uint64_t view, const SVC_GUID& object) {
    std::vector<uint8_t> body(24);
    Put32(body.data(), static_cast<uint32_t>(view));
    PutId(body, 4, object);
    Put32(body.data() + 20, DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY);
    return Request(connection, kCmdCheckRights, body).status;
  }
};

TEST_F(DelegationTest, ATicketLoginUsesTheIssuersHandlesAndNoOthersUntilTheIssuerEnds) {
  Assign(user_, Object("A"), DTB_RIGHT_MODIFY);
  SVC_HANDLE issuer = Bare();
  LogInAgain(issuer, user_);
  const uint64_t view = OwnView(issuer);
  const Reply ticket = Request(issuer, kCmdGetTicket, {});
  ASSERT_EQ(ticket.status, SVC_OK);
  ASSERT_EQ(ticket.body.size(), 16u);

  SVC_HANDLE holder = Bare();
  connections_.push_back(holder);
  // The ticket's 16-byte reply goes back unchanged as the body of the authenticate command, and
  // the answer starts with the id of the user it stands for.
  const Reply authenticated = Request(holder, kCmdAuthenticate, ticket.body);
  ASSERT_EQ(authenticated.status, SVC_OK);
  EXPECT_TRUE(Same(GetId(authenticated.body.data()), user_));
  EXPECT_EQ(Check(holder, view, Object("C")), SVC_OK) << "the issuer's view";
  EXPECT_EQ(Check(issuer, view, Object("C")), SVC_OK);

  // The same user logged in on its own connection has no part in the issuer's handles.
  SVC_HANDLE stranger = LoggedIn(user_);
  // User and rights equal the issuer's here, so the refusal can only come from whose connection
  // the view belongs to.
  EXPECT_EQ(Check(stranger, view, Object("C")), DTB_STATUS_NO_RIGHTS);
  // Nor has the holder's own ticket: it names the holder, not the issuer.
  const Reply second = Request(holder, kCmdGetTicket, {});
  ASSERT_EQ(second.status, SVC_OK);
  SVC_HANDLE third = Bare();
  connections_.push_back(third);
  ASSERT_EQ(Request(third, kCmdAuthenticate, second.body).status, SVC_OK);
  // Delegation reaches one step: the third login may use the holder's handles, but not those the
  // holder itself only borrows.
  EXPECT_EQ(Check(third, view, Object("C")), DTB_STATUS_NO_RIGHTS);

  // Everything that needs a living issuer has to be checked before this release. The view, the
  // unused power of the ticket and the delegator link all end with it.
  ASSERT_EQ(PrvReleaseConnection(issuer), SVC_OK);
  EXPECT_NE(Check(holder, view, Object("C")), SVC_OK) << "gone with the issuer";
  SVC_HANDLE late = Bare();
  connections_.push_back(late);
  EXPECT_NE(Request(late, kCmdAuthenticate, ticket.body).status, SVC_OK);
  DTB_LOGIN login{};
  // The refused ticket must leave no login behind on the connection.
  EXPECT_NE(PrvGetConnectionLogin(late, &login), SVC_OK);
  ASSERT_EQ(PrvGetConnectionLogin(holder, &login), SVC_OK);
  // The holder stays logged in after the issuer ends; only its link to the issuer is cleared to 0.
  EXPECT_EQ(login.delegator, 0u);
}

TEST_F(DelegationTest, ALoginTakesTheScreenProfilesOfTheProfileItNames) {
  SVC_GUID user{};
  SVC_GUID work{};
  SVC_GUID workGui{};
  SVC_GUID workConsole{};
  SVC_GUID standard{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Adding the user through its class also makes the home container and the default profile,
    // whose ids are then read from the login record.
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_USER, 0, "Prof", &user), SVC_OK);
    uint8_t record[DTB_USER_RECORD_BYTES];
    EXPECT_EQ(
        DtbClsGetProperty(&engine_, &user, DTB_USER_RECORD_PROPERTY, sizeof record, 0, record),
        SVC_OK);
    const SVC_GUID home = GetId(record + DTB_UR_CONTAINER);
    standard = GetId(record + DTB_UR_GUI_PROFILE);
    // The profile has to lie in the user's own home, since a login looks up the name there.
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &home, 0, DTB_CLASS_PROFILE, 0, "Work", &work),
              SVC_OK);
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &work, 0, DTB_CLASS_GUI_PROFILE, 0,
                                    SvcGetMessagePtr(DTB_MSG_GUI_PROFILE), &workGui),
              SVC_OK);
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &work, 0, DTB_CLASS_CONSOLE_PROFILE, 0,
                                    SvcGetMessagePtr(DTB_MSG_CONSOLE_PROFILE), &workConsole),
              SVC_OK);
  }
  SVC_HANDLE connection = LoggedIn(user);
  const struct {
    const char* profile;
    // All rows log in on one connection. The empty name after "Work" shows that the default comes
    // back, and "Missing" that an unknown name does not fail the login but leaves the default
    // screen profiles in place.
    const SVC_GUID& gui;
  } rows[] = {{"Work", workGui}, {"", standard}, {"Missing", standard}};
  for (const auto& row : rows) {
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvLogin(connection, user, nullptr, row.profile), SVC_OK) << row.profile;
    }
    DTB_LOGIN login{};
    ASSERT_EQ(PrvGetConnectionLogin(connection, &login), SVC_OK);
    EXPECT_TRUE(Same(login.guiProfile, row.gui)) << row.profile;
    // Only the console profile made above has a known id here, so the other rows compare the GUI
    // profile alone.
    if (Same(row.gui, workGui)) {
      EXPECT_TRUE(Same(login.consoleProfile, workConsole));
    }
  }
}

// The request gate reads what the login holds on the catalog root.
TEST_F(DelegationTest, SupervisorSlotsOpenForTheSupervisorRightOnTheRootOnly) {
  constexpr uint32_t kSupervisorSlot = 65;
  const struct {
    const char* object;
    uint32_t rights;
    uint32_t status;
  } rows[] = {
      {"root", 0x40, SVC_BAD_ARGUMENT},  // past the gate: the handler refuses the empty body
      {"root", 0x3F, DTB_STATUS_NO_RIGHTS},
      {"A", 0x40, DTB_STATUS_NO_RIGHTS},
  };
  // Bob keeps all rights on the root, so Ada's may be taken again.
  Assign(other_, Object("root"), 0x7F);
  for (const auto& row : rows) {
    // The set is emptied first, or the 0x40 on the root from the first row would still count in
    // the later ones.
    SetMembers(user_, DTB_PROPERTY_RIGHTS_SET, {});
    Assign(user_, Object(row.object), row.rights);
    // Each row needs a new login made after the assignment, because the gate looks at the rights
    // the login holds.
    SVC_HANDLE connection = LoggedIn(user_);
    EXPECT_EQ(Request(connection, kSupervisorSlot, {}).status, row.status)
        << row.object << " " << row.rights;
  }
}

TEST_F(DelegationTest, TheSupervisorRightOnTheUserWaivesTheOldPassword) {
  const SVC_GUID carol = AddTrustee("Carol", OBJ_USER);
  // Carol gets the right on user_ alone, which makes other_ the counterexample below.
  Assign(carol, user_, DTB_RIGHT_SUPERVISOR);
  SVC_HANDLE connection = LoggedIn(carol);
  DTB_LOGIN caller{};
  ASSERT_EQ(PrvGetConnectionLogin(connection, &caller), SVC_OK);
  PrvSecret wrong;
  PrvSecret fresh;
  ASSERT_EQ(PrvPasswordFromText("not-the-one", &wrong), SVC_OK);
  ASSERT_EQ(PrvPasswordFromText("Fresh-pass1", &fresh), SVC_OK);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // A null caller sets the password without an old one. This gives other_ a stored password that
  // the wrong one fails to match in the last call.
  ASSERT_EQ(DtbClsChangePassword(nullptr, other_, PrvSecret(), fresh), SVC_OK);
  // Both calls pass the same caller and the same wrong old password; only the target differs, and
  // so does the result.
  EXPECT_EQ(DtbClsChangePassword(&caller, user_, wrong, fresh), SVC_OK) << "Ada's supervisor";
  EXPECT_EQ(DtbClsChangePassword(&caller, other_, wrong, fresh), DTB_STATUS_WRONG_PASSWORD)
      << "no supervisor of Bob";
}

}  // namespace
