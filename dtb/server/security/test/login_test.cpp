// Logins of catalog connections over a fixture user store: the account checks in their
// order, what a refused login leaves, password changes and their history, the stored form of
// passwords, and tickets that delegate a login and end with their connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dbsxalert_int.h"
#include "dbsxlogin_int.h"
#include "dbsxthrottle_int.h"
#include "dbsxval_int.h"
#include "dtb/objectid.h"
#include "fault_points.h"
#include "server_fixture.h"
#include "store_fixture.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/profile.h"
#include "sup/scramble.h"
#include "thread_int.h"

namespace {

using server_fixture::Get32;
using server_fixture::Reply;
using server_fixture::ServerTest;

constexpr uint32_t kDay = 86400;
constexpr char kPassword[] = "Secret-42";

// Users of the fixture catalog, by name; records as the user class keeps them.
struct Users {
  std::map<std::string, SVC_GUID> ids;
  std::map<uint32_t, std::vector<uint8_t>> records;  // by id word 3
  uint32_t writes = 0;
  bool machineKnown = false;
  SVC_GUID machine{{0x1002, 9, 9, 77}};
  // Runs before each read of a record, with the count of reads so far: a test changes the
  // record there, as a change that lands while a digest runs would.
  std::function<void(uint32_t reads)> beforeRead;
  uint32_t reads = 0;
};
Users* gUsers = nullptr;

uint32_t Find(const char* name, SVC_GUID* user) {
  auto found = gUsers->ids.find(name);
  if (found == gUsers->ids.end()) return DTB_STATUS_NOT_FOUND;
  *user = found->second;
  return SVC_OK;
}
uint32_t Read(const SVC_GUID& user, uint8_t* record) {
  if (gUsers->beforeRead) gUsers->beforeRead(++gUsers->reads);
  auto found = gUsers->records.find(user.data[3]);
  if (found == gUsers->records.end()) return DTB_STATUS_NOT_FOUND;
  std::memcpy(record, found->second.data(), DTB_USER_RECORD_BYTES);
  return SVC_OK;
}
uint32_t Write(const SVC_GUID& user, const uint8_t* record) {
  auto found = gUsers->records.find(user.data[3]);
  if (found == gUsers->records.end()) return DTB_STATUS_NOT_FOUND;
  found->second.assign(record, record + DTB_USER_RECORD_BYTES);
  ++gUsers->writes;
  return SVC_OK;
}
uint32_t Machine(SVC_HANDLE, SVC_GUID* machine) {
  if (!gUsers->machineKnown) return DTB_STATUS_NOT_FOUND;
  *machine = gUsers->machine;
  return SVC_OK;
}
// The fixture's users hold no assignments.
uint32_t Rights(const SVC_GUID&, DTB_RIGHTS_LIST** list) {
  return PrvAllocateRightsList(list);
}
// Nor home containers to hold default folders.
uint32_t Folders(const SVC_GUID&, DTB_LOGIN*) {
  return SVC_OK;
}
constexpr DTB_USER_STORE kStore = {Find, Read, Write, Machine, Rights, Folders};

std::vector<uint8_t> Scrambled(const std::string& text) {
  std::vector<uint8_t> field(DTB_PASSWORD_FIELD_BYTES);
  EXPECT_EQ(
      SvcEncrypt2(reinterpret_cast<char*>(field.data()), text.c_str(), DTB_PASSWORD_FIELD_BYTES),
      SVC_OK);
  return field;
}

std::string Field(const std::vector<uint8_t>& record, uint32_t at) {
  const char* text = reinterpret_cast<const char*>(record.data() + at);
  return std::string(text, strnlen(text, DTB_PASSWORD_FIELD_BYTES));
}

// A login record with the login defaults of a new user and the password given, stored as the
// password change stores it.
std::vector<uint8_t> NewUserRecord(const std::string& password) {
  std::vector<uint8_t> bytes(DTB_USER_RECORD_BYTES);
  auto put = [&](uint32_t at, uint32_t value) { bytes::PutU32(bytes.data() + at, value); };
  put(DTB_UR_MAY_CHANGE, 1);
  put(DTB_UR_GRACE_ENABLED, 1);
  put(DTB_UR_GRACE_ALLOWED, 6);
  put(DTB_UR_MAX_LOGINS, 9999);
  put(DTB_UR_MIN_LENGTH, 5);
  put(DTB_UR_LIFETIME_DAYS, 40);
  put(DTB_UR_GRACE_LEFT, 6);
  PrvSecret clear;
  EXPECT_EQ(PrvPasswordFromText(password.c_str(), &clear), SVC_OK);
  EXPECT_EQ(PrvStorePassword(clear, bytes.data() + DTB_UR_PASSWORD), SVC_OK);
  return bytes;
}

// LOGIN as the client sends it; a null password leaves the packet without its field.
std::vector<uint8_t> LoginBody(const std::string& name, const char* password) {
  std::vector<uint8_t> body(password == nullptr ? 256 : 400);
  std::memcpy(body.data(), name.data(), name.size());
  if (password != nullptr) {
    std::vector<uint8_t> field = Scrambled(password);
    std::memcpy(body.data() + 256, field.data(), field.size());
  }
  return body;
}

class LoginTest : public ServerTest {
 public:
  void SetUp() override {
    SetUpNode(true, "passwordIterations=1000\n");
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    gUsers = &users_;
    PrvSetUserStore(&kStore);
    _tagSYSDATETIME noon{2026, 6, 15, 12, 0, 0, 0, 0};
    ASSERT_EQ(SvcConvertFromLocalTime(&noon, &now_), SVC_OK);
    ASSERT_EQ(SvcSetTime(now_), SVC_OK);
    today_ = now_ - 12 * 3600;
    for (SVC_HANDLE* connection : {&first_, &second_}) {
      ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, connection), SVC_OK);
    }
    AddUser("alice", 0x501, kPassword);
  }
  void TearDown() override {
    for (SVC_HANDLE connection : {first_, second_}) {
      if (connection != 0) {
        EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
      }
    }
    PrvSetUserStore(nullptr);
    gUsers = nullptr;
    SUP_IGNORE_STATUS(SvcSetTime(0));
    ServerTest::TearDown();
  }

  SVC_GUID AddUser(const std::string& name, uint32_t record, const std::string& password) {
    SVC_GUID id{{0x1002, 1, 1, record}};
    users_.ids[name] = id;
    users_.records[record] = NewUserRecord(password);
    return id;
  }
  std::vector<uint8_t>& Record(const std::string& name) {
    return users_.records[users_.ids[name].data[3]];
  }
  void Set(const std::string& name, uint32_t at, uint32_t value) {
    bytes::PutU32(Record(name).data() + at, value);
  }
  uint32_t Get(const std::string& name, uint32_t at) {
    return bytes::GetU32(Record(name).data() + at);
  }

  Reply Login(SVC_HANDLE connection, const std::string& name, const char* password) {
    return Request(connection, 24, LoginBody(name, password));
  }
  Reply ChangePassword(SVC_HANDLE connection, uint64_t view, const SVC_GUID& user,
                       const std::string& oldPassword, const std::string& newPassword) {
    std::vector<uint8_t> body(280);
    bytes::PutU64(body.data(), view);
    DtbPutObjectId(body.data() + 8, user);
    std::vector<uint8_t> oldField = Scrambled(oldPassword);
    std::vector<uint8_t> newField = Scrambled(newPassword);
    std::memcpy(body.data() + 24, oldField.data(), oldField.size());
    std::memcpy(body.data() + 152, newField.data(), newField.size());
    return Request(connection, 23, body);
  }
  bool LoggedIn(SVC_HANDLE connection) {
    DTB_LOGIN login{};
    return PrvGetConnectionLogin(connection, &login) == SVC_OK;
  }
  std::vector<uint8_t> Ticket(SVC_HANDLE connection) {
    Reply reply = Request(connection, 29, {});
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, 36u);
    return reply.body;
  }

  Users users_;
  uint32_t now_ = 0;
  uint32_t today_ = 0;
  SVC_HANDLE first_ = 0;
  SVC_HANDLE second_ = 0;
};

struct LoginCase {
  const char* name;
  const char* user;
  const char* password;  // null: the packet carries no password
  void (*prepare)(LoginTest*, uint32_t today);
  uint32_t status;
  bool loggedIn;
};

TEST_F(LoginTest, AccountChecksGiveTheirStatusAndARefusalLeavesNoLogin) {
  const LoginCase cases[] = {
      {"right password", "alice", kPassword, nullptr, 0, true},
      {"profile after an at sign", "alice@work", kPassword, nullptr, 0, true},
      {"wrong password", "alice", "Secret-43", nullptr, 1021, false},
      {"empty password", "alice", "", nullptr, 1021, false},
      {"absent password", "alice", nullptr, nullptr, 1021, false},
      {"unknown user", "mallory", kPassword, nullptr, 1021, false},
      {"disabled", "alice", kPassword,
       [](LoginTest* t, uint32_t) { t->Set("alice", DTB_UR_DISABLED, 1); }, 1022, false},
      {"account expires today", "alice", kPassword,
       [](LoginTest* t, uint32_t today) {
         t->Set("alice", DTB_UR_ACCOUNT_EXPIRES, 1);
         t->Set("alice", DTB_UR_ACCOUNT_EXPIRY, today + 3600);
       },
       1023, false},
      {"account expires tomorrow", "alice", kPassword,
       [](LoginTest* t, uint32_t today) {
         t->Set("alice", DTB_UR_ACCOUNT_EXPIRES, 1);
         t->Set("alice", DTB_UR_ACCOUNT_EXPIRY, today + kDay + 3600);
       },
       0, true},
      {"expired, grace logins off", "alice", kPassword,
       [](LoginTest* t, uint32_t today) {
         t->Set("alice", DTB_UR_REQUIRED, 1);
         t->Set("alice", DTB_UR_PASSWORD_EXPIRES, 1);
         t->Set("alice", DTB_UR_PASSWORD_EXPIRY, today - kDay);
         t->Set("alice", DTB_UR_GRACE_ENABLED, 0);
       },
       1028, false},
      {"no logins allowed", "alice", kPassword,
       [](LoginTest* t, uint32_t) { t->Set("alice", DTB_UR_MAX_LOGINS, 0); }, 1024, false},
      {"machine list set, peer maps to none", "alice", kPassword,
       [](LoginTest* t, uint32_t) {
         DtbPutObjectId(t->Record("alice").data() + DTB_UR_NODES + 16 * 5, {{0x1002, 9, 9, 78}});
       },
       1019, false},
      {"machine list set, peer's machine not in it", "alice", kPassword,
       [](LoginTest* t, uint32_t) {
         t->users_.machineKnown = true;
         DtbPutObjectId(t->Record("alice").data() + DTB_UR_NODES + 16 * 5, {{0x1002, 9, 9, 78}});
       },
       1019, false},
      {"machine list holds the peer's machine", "alice", kPassword,
       [](LoginTest* t, uint32_t) {
         t->users_.machineKnown = true;
         DtbPutObjectId(t->Record("alice").data() + DTB_UR_NODES + 16 * 7, t->users_.machine);
       },
       0, true},
  };
  const std::vector<uint8_t> pristine = Record("alice");
  for (const LoginCase& row : cases) {
    SCOPED_TRACE(row.name);
    Record("alice") = pristine;
    users_.machineKnown = false;
    if (row.prepare != nullptr) row.prepare(this, today_);
    // Each row starts logged in, so a refusal must also undo an earlier login.
    LogIn(first_);
    Reply reply = Login(first_, row.user, row.password);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.length, 40u);
    EXPECT_EQ(LoggedIn(first_), row.loggedIn);
    if (row.loggedIn) {
      EXPECT_EQ(DtbGetObjectId(reply.body.data() + 4).data[3], 0x501u);
      DTB_LOGIN login{};
      ASSERT_EQ(PrvGetConnectionLogin(first_, &login), SVC_OK);
      EXPECT_EQ(login.flags, uint32_t{DTB_LOGIN_VALID | DTB_LOGIN_INTERACTIVE});
    } else {
      // The warnings that log no one in still name the user, who sets a password with it.
      const bool warning = row.status >= 1025 && row.status <= 1028;
      EXPECT_EQ(DtbGetObjectId(reply.body.data() + 4).data[3], warning ? 0x501u : 0u);
    }
  }
  EXPECT_EQ(Lines("no such user").size(), 1u);
  EXPECT_EQ(Lines("wrong password").size(), 3u);
  EXPECT_TRUE(Lines(kPassword).empty()) << "a password reached a trace line";
}

TEST_F(LoginTest, GraceLoginsCountDownThenTheExpiredPasswordMustBeChanged) {
  Set("alice", DTB_UR_REQUIRED, 1);
  Set("alice", DTB_UR_PASSWORD_EXPIRES, 1);
  Set("alice", DTB_UR_PASSWORD_EXPIRY, today_);
  Set("alice", DTB_UR_GRACE_LEFT, 2);
  for (uint32_t expected : {1026u, 1026u}) {
    Reply reply = Login(first_, "alice", kPassword);
    EXPECT_EQ(reply.status, expected);
    EXPECT_TRUE(LoggedIn(first_)) << "a grace login is made";
  }
  EXPECT_EQ(Get("alice", DTB_UR_GRACE_LEFT), 0u);
  Reply last = Login(first_, "alice", kPassword);
  EXPECT_EQ(last.status, 1027u);
  EXPECT_FALSE(LoggedIn(first_));
  EXPECT_EQ(DtbGetObjectId(last.body.data() + 4).data[3], 0x501u) << "the id to change it with";

  Reply changed = ChangePassword(first_, 0, users_.ids["alice"], kPassword, "Fresh-1");
  EXPECT_EQ(changed.status, SVC_OK);
  EXPECT_EQ(changed.length, 20u);
  EXPECT_EQ(Get("alice", DTB_UR_GRACE_LEFT), 6u);
  EXPECT_EQ(Get("alice", DTB_UR_PASSWORD_EXPIRY), now_ + 40 * kDay);
  EXPECT_EQ(Login(first_, "alice", "Fresh-1").status, SVC_OK);
  EXPECT_TRUE(LoggedIn(first_));
}

TEST_F(LoginTest, ARequiredEmptyPasswordIsSetBeforeTheFirstLogin) {
  const SVC_GUID bob = AddUser("bob", 0x502, "");
  bytes::PutU32(Record("bob").data() + DTB_UR_REQUIRED, 1);
  Reply refused = Login(first_, "bob", "");
  EXPECT_EQ(refused.status, 1025u);
  EXPECT_FALSE(LoggedIn(first_));
  EXPECT_EQ(ChangePassword(first_, 0, bob, "", "abc").status, 1029u) << "shorter than 5";
  EXPECT_EQ(ChangePassword(first_, 0, bob, "", "").status, 1025u);
  EXPECT_EQ(ChangePassword(first_, 0, bob, "", "bobs-first").status, SVC_OK);
  EXPECT_EQ(Login(first_, "bob", "bobs-first").status, SVC_OK);
  EXPECT_TRUE(LoggedIn(first_));
}

TEST_F(LoginTest, TheOldPasswordIsCheckedUnlessASupervisorChangesAnotherUser) {
  const SVC_GUID alice = users_.ids["alice"];
  const SVC_GUID bob = AddUser("bob", 0x502, "bobs-first");
  EXPECT_EQ(ChangePassword(first_, 0, alice, "guess", "Other-1").status, 1021u);
  EXPECT_EQ(ChangePassword(first_, 0, alice, "", "Other-1").status, 1021u);
  // A supervisor login: another user without the old one, its own user only with it.
  DTB_LOGIN supervisor{};
  supervisor.connection = second_;
  supervisor.user = bob;
  supervisor.rootRights = DTB_RIGHT_SUPERVISOR;
  supervisor.flags = DTB_LOGIN_VALID | DTB_LOGIN_INTERACTIVE;
  ASSERT_EQ(PrvSetConnectionLogin(supervisor), SVC_OK);
  EXPECT_EQ(ChangePassword(second_, 0, alice, "", "Other-1").status, SVC_OK);
  EXPECT_EQ(ChangePassword(second_, 0, bob, "", "Other-2").status, 1021u);
  EXPECT_EQ(Login(first_, "alice", "Other-1").status, SVC_OK);
  // A view from the wire binds only the asker's own.
  Reply view = Request(first_, 2, ViewBody(0, 0, 1));
  ASSERT_EQ(view.status, SVC_OK);
  EXPECT_EQ(
      ChangePassword(second_, server_fixture::Get64(view.body.data()), alice, "", "X-12345").status,
      DTB_STATUS_NO_RIGHTS);
  Set("alice", DTB_UR_MAY_CHANGE, 0);
  EXPECT_EQ(ChangePassword(first_, 0, alice, "Other-1", "Other-3").status, 1031u);
}

TEST_F(LoginTest, StoredPasswordsAreSaltedDigestsAndTheHistoryStillRefusesReuse) {
  const SVC_GUID alice = users_.ids["alice"];
  AddUser("carol", 0x503, kPassword);
  const std::string scrambled(reinterpret_cast<const char*>(Scrambled(kPassword).data()));
  const std::string aliceField = Field(Record("alice"), DTB_UR_PASSWORD);
  const std::string carolField = Field(Record("carol"), DTB_UR_PASSWORD);
  EXPECT_NE(aliceField, carolField) << "the same password, two users";
  for (const std::string& field : {aliceField, carolField}) {
    EXPECT_EQ(field.find(kPassword), std::string::npos);
    EXPECT_NE(field, scrambled);
    EXPECT_EQ(field.rfind("$pbkdf2-sha256$1000$", 0), 0u);
  }

  // The older scrambled form verifies once and is replaced at that login.
  std::memset(Record("carol").data() + DTB_UR_PASSWORD, 0, DTB_PASSWORD_FIELD_BYTES);
  std::memcpy(Record("carol").data() + DTB_UR_PASSWORD, scrambled.data(), scrambled.size());
  EXPECT_EQ(Login(second_, "carol", "secret-42").status, 1021u) << "case counts";
  EXPECT_EQ(Field(Record("carol"), DTB_UR_PASSWORD), scrambled) << "unchanged by a refusal";
  EXPECT_EQ(Login(second_, "carol", kPassword).status, SVC_OK);
  const std::string replaced = Field(Record("carol"), DTB_UR_PASSWORD);
  EXPECT_NE(replaced, scrambled);
  EXPECT_EQ(replaced.find(kPassword), std::string::npos);
  EXPECT_EQ(Login(second_, "carol", kPassword).status, SVC_OK);

  // History: re-use within the last eight is refused; the ninth-oldest is accepted again.
  Set("alice", DTB_UR_UNIQUE, 1);
  std::vector<std::string> passwords = {kPassword};
  for (int change = 1; change <= 9; ++change) {
    passwords.push_back("Change-" + std::to_string(change));
    ASSERT_EQ(ChangePassword(first_, 0, alice, passwords[change - 1], passwords[change]).status,
              SVC_OK);
    const std::string history = Field(Record("alice"), DTB_UR_HISTORY);
    EXPECT_EQ(history.find(passwords[change - 1]), std::string::npos);
  }
  EXPECT_EQ(ChangePassword(first_, 0, alice, passwords[9], passwords[6]).status, 1030u);
  EXPECT_EQ(ChangePassword(first_, 0, alice, passwords[9], passwords[1]).status, 1030u);
  EXPECT_EQ(ChangePassword(first_, 0, alice, passwords[9], passwords[0]).status, SVC_OK);
  EXPECT_TRUE(Lines(kPassword).empty());
}

TEST_F(LoginTest, ATicketLogsInAsItsUserUntilItsConnectionEnds) {
  ASSERT_EQ(Login(first_, "alice", kPassword).status, SVC_OK);
  std::vector<uint8_t> ticket = Ticket(first_);
  EXPECT_EQ(Get32(ticket.data()), static_cast<uint32_t>(first_ >> 32));
  EXPECT_EQ(Get32(ticket.data() + 4), static_cast<uint32_t>(first_));
  EXPECT_EQ(Ticket(first_), ticket) << "one ticket per login";

  // The high half is not read: the connection type stands for it.
  std::vector<uint8_t> sent = ticket;
  server_fixture::Put32(sent.data(), 0);
  Reply accepted = Request(second_, 30, sent);
  EXPECT_EQ(accepted.status, SVC_OK);
  EXPECT_EQ(accepted.length, 36u);
  EXPECT_EQ(DtbGetObjectId(accepted.body.data()).data[3], 0x501u);
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(second_, &login), SVC_OK);
  EXPECT_EQ(login.flags, uint32_t{DTB_LOGIN_VALID}) << "not interactive";

  for (uint32_t word : {2u, 3u}) {
    std::vector<uint8_t> forged = ticket;
    forged[4 * word] ^= 1;
    Reply refused = Request(second_, 30, forged);
    EXPECT_EQ(refused.status, 1023u);
    EXPECT_EQ(refused.length, 36u);
    EXPECT_FALSE(LoggedIn(second_));
  }

  Set("alice", DTB_UR_MAX_LOGINS, 0);
  EXPECT_EQ(Request(second_, 30, ticket).status, 1024u) << "a ticket login counts too";
  Set("alice", DTB_UR_MAX_LOGINS, 9999);

  EXPECT_EQ(Request(first_, 25, {}).status, SVC_OK);
  EXPECT_FALSE(LoggedIn(first_));
  EXPECT_EQ(Request(second_, 30, ticket).status, 1023u) << "the ticket ended with the login";

  ASSERT_EQ(Login(first_, "alice", kPassword).status, SVC_OK);
  ticket = Ticket(first_);
  ASSERT_EQ(Request(second_, 30, ticket).status, SVC_OK);
  ASSERT_EQ(PrvReleaseConnection(first_), SVC_OK);
  first_ = 0;
  EXPECT_NE(Request(second_, 30, ticket).status, SVC_OK) << "its connection is gone";
  EXPECT_FALSE(LoggedIn(second_));
}

TEST_F(LoginTest, ATicketOfTheEnginesOwnLoginLogsInAsTheRoot) {
  // What the catalog shows other nodes: they check it with the catalog as any ticket.
  const SVC_GUID& root = DtbWellKnownIds().root;
  const std::vector<uint8_t> ticket = Ticket(DtbGlobals().globalRequest.connection);
  Reply accepted = Request(second_, 30, ticket);
  ASSERT_EQ(accepted.status, SVC_OK);
  const SVC_GUID replied = DtbGetObjectId(accepted.body.data());
  EXPECT_EQ(std::memcmp(&replied, &root, sizeof root), 0) << "the root's id";
  DTB_LOGIN login{};
  ASSERT_EQ(PrvGetConnectionLogin(second_, &login), SVC_OK);
  EXPECT_EQ(std::memcmp(&login.user, &root, sizeof root), 0);
}

TEST_F(LoginTest, ALoginCountsTheOpenAlertsItMaySee) {
  _tagDTBRQU engine = DtbGlobals().globalRequest;
  _tagDTBALERT_RQU open{};
  open.code = 1001;
  open.flags = DTB_ALERT_UNRESTRICTED | DTB_ALERT_EXPECTS_REPLY;
  _tagDTBALERT_RQU silent = open;
  silent.flags |= DTB_ALERT_SILENT;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE alerts[2] = {};
    EXPECT_EQ(DtbClsRaiseAlert(&engine, &open, &alerts[0]), SVC_OK);
    EXPECT_EQ(DtbClsRaiseAlert(&engine, &silent, &alerts[1]), SVC_OK);
  }
  // Counted once although the connection was there when the alert was raised.
  ASSERT_EQ(Login(first_, "alice", kPassword).status, SVC_OK);
  PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION> connection(first_);
  ASSERT_EQ(connection.status(), SVC_OK);
  EXPECT_EQ(connection->alertPending.load(), 1u);
}

TEST_F(LoginTest, AMalformedLoginEndsTheEarlierOne) {
  ASSERT_EQ(Login(first_, "alice", kPassword).status, SVC_OK);
  std::vector<uint8_t> body(400, 'a');  // a name without its terminator
  Reply reply = Request(first_, 24, body);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(reply.length, 40u);
  EXPECT_FALSE(LoggedIn(first_));
}

TEST_F(LoginTest, TicketAndLogoutNeedALogin) {
  EXPECT_EQ(Request(first_, 29, {}).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Request(first_, 25, {}).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_NE(Request(second_, 30, std::vector<uint8_t>(16)).status, SVC_OK);
  EXPECT_FALSE(LoggedIn(second_));
}

// Holds a repair at its test point until the test lets it go, or for 30 s at most.
struct RepairHold {
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> seen{false};
  bool letGo = false;

  static uint64_t Probe(void* context, uint64_t, uint64_t, uint64_t value) {
    auto* self = static_cast<RepairHold*>(context);
    if (self->seen.exchange(true)) return value;
    self->reached.set_value();
    self->released.wait_for(std::chrono::seconds(30));
    return value;
  }
  void LetGo() {
    if (letGo) return;
    letGo = true;
    release.set_value();
  }
};

// A start that must repair the catalog first has the catalog service answer while the repair
// runs: every request, a login among them, gets 1621 and a bare reply, so a client tells a
// catalog being repaired from a node with no catalog. Once the start has ended, the normal
// requests are served.
TEST_F(LoginTest, DuringAStartRepairTheServiceAnswersThatTheCatalogIsBeingRepaired) {
  ASSERT_EQ(StopCatalog(), SVC_OK);
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(SvcPutProfileYesNo(profile, "configuration", "repairDatabase", 1), SVC_OK);
  ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);

  RepairHold hold;
  fault_points::Guard points;
  points.Probe(kDtbRepairRunningPoint, &RepairHold::Probe, &hold);
  std::future<uint32_t> started = std::async(std::launch::async, [this] { return StartCatalog(); });
  // Lets the repair go on whatever way the test ends, before the start is waited for.
  const struct LetGo {
    RepairHold* hold;
    ~LetGo() { hold->LetGo(); }
  } letGo{&hold};
  ASSERT_EQ(hold.reached.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);

  SVC_HANDLE served = 0;
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &served), SVC_OK);
  EXPECT_EQ(served, instance_);
  const struct {
    const char* what;
    uint32_t command;
    std::vector<uint8_t> body;
  } requests[] = {
      {"login", 24, LoginBody("alice", kPassword)},
      {"ticket login", 30, std::vector<uint8_t>(16)},
      {"query", 1, {}},
      {"view", 2, ViewBody(0, 0, 1)},
      {"logout", 25, {}},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.what);
    const Reply reply = Request(first_, request.command, request.body);
    EXPECT_EQ(reply.status, uint32_t{DTB_STATUS_REPAIRING});
    EXPECT_EQ(reply.length, server_fixture::kHeader) << "nothing of the request comes back";
  }
  EXPECT_FALSE(LoggedIn(first_));

  hold.LetGo();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(started.get(), SVC_OK);
  EXPECT_EQ(Lines("Repairing database is completed", TRACE_CRITICAL).size(), 1u);
  EXPECT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &served), SVC_OK);
  EXPECT_EQ(served, instance_);
  EXPECT_EQ(Login(first_, "alice", kPassword).status, SVC_OK);
  EXPECT_TRUE(LoggedIn(first_));
}

// Logins by name over the catalog itself: users are the user objects directly below the
// Security container, found whatever the letter case, each with its login record.
class LoginByNameTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    WriteSystemProfile("isDatabaseServer=yes\npasswordIterations=1000\n");
    DtbWellKnownIds().root = root_;
    DtbWellKnownIds().security = security_;
    alice_ = AddUser("alice");
    Store(alice_, NewUserRecord(kPassword));
    // Neither a group of that name nor a user further down is a user to log in as.
    SVC_GUID group{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &security_, 0, OBJ_GROUP, 0, "bob", &group),
                SVC_OK);
    }
    Store(group, NewUserRecord(kPassword));
    SVC_GUID deeper{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &group, DTB_OPTION_UNCHECKED, OBJ_USER, 0, "carol",
                                      &deeper),
                SVC_OK);
    }
    Store(deeper, NewUserRecord(kPassword));
  }
  void TearDown() override {
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    StoreTest::TearDown();
  }
  // The login record as the user's class made it, with the policy and password of `record`.
  void Store(const SVC_GUID& user, const std::vector<uint8_t>& record) {
    std::vector<uint8_t> stored(DTB_USER_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    const uint32_t read = DtbClsGetProperty(&engine_, &user, DTB_USER_RECORD_PROPERTY,
                                            DTB_USER_RECORD_BYTES, 0, stored.data());
    if (read != SVC_OK) stored.assign(DTB_USER_RECORD_BYTES, 0);
    for (uint32_t at :
         {DTB_UR_MAY_CHANGE, DTB_UR_REQUIRED, DTB_UR_GRACE_ENABLED, DTB_UR_GRACE_ALLOWED,
          DTB_UR_MAX_LOGINS, DTB_UR_MIN_LENGTH, DTB_UR_LIFETIME_DAYS, DTB_UR_GRACE_LEFT})
      std::memcpy(stored.data() + at, record.data() + at, 4);
    std::memcpy(stored.data() + DTB_UR_PASSWORD, record.data() + DTB_UR_PASSWORD,
                DTB_UR_HISTORY - DTB_UR_PASSWORD);
    EXPECT_EQ(DtbClsPutProperty(&engine_, &user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, 0,
                                stored.data()),
              SVC_OK);
  }
  SVC_GUID alice_{};
};

TEST_F(LoginByNameTest, TheUserIsFoundByNameAndAnUnknownNameGivesTheWrongPasswordsStatus) {
  const struct {
    const char* name;
    const char* user;
    const char* password;
    uint32_t status;
    bool loggedIn;
  } cases[] = {
      {"right password", "alice", kPassword, 0, true},
      {"another letter case", "ALICE", kPassword, 0, true},
      {"a profile after the at sign", "alice@home", kPassword, 0, true},
      {"wrong password", "alice", "Secret-43", 1021, false},
      {"absent password", "alice", nullptr, 1021, false},
      {"unknown user", "mallory", kPassword, 1021, false},
      {"a wildcard is no pattern", "al*", kPassword, 1021, false},
      {"a group of that name", "bob", kPassword, 1021, false},
      {"a user below another container", "carol", kPassword, 1021, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row starts logged in, so a refusal must also undo an earlier login.
    const SVC_HANDLE connection = Client(store_fixture::kFullRights);
    Reply reply = Request(connection, 24, LoginBody(row.user, row.password));
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.length, 40u);
    DTB_LOGIN login{};
    EXPECT_EQ(PrvGetConnectionLogin(connection, &login) == SVC_OK, row.loggedIn);
    if (row.loggedIn) {
      EXPECT_TRUE(store_fixture::Same(login.user, alice_));
      EXPECT_TRUE(store_fixture::Same(DtbGetObjectId(reply.body.data() + 4), alice_));
    } else {
      EXPECT_EQ(DtbGetObjectId(reply.body.data() + 4).data[3], 0u);
    }
  }
  EXPECT_TRUE(Lines(kPassword).empty()) << "a password reached a trace line";
}

}  // namespace

namespace {

TEST(LoginFailureWaitTest, FiveFailuresAreFreeThenTheWaitDoublesFromOneSecondToThirty) {
  const struct {
    uint32_t failures;
    uint32_t waitMs;
  } table[] = {{0, 0},    {1, 0},      {5, 0},      {6, 1000},   {7, 2000},   {8, 4000},
               {9, 8000}, {10, 16000}, {11, 30000}, {12, 30000}, {40, 30000}, {UINT32_MAX, 30000}};
  for (const auto& row : table) {
    EXPECT_EQ(PrvLoginFailureWaitMs(row.failures), row.waitMs) << row.failures;
  }
}

// The waits a login makes, recorded instead of slept, and the kernel clock, moved by the test:
// the back-off runs on the kernel clock and no test waits it out.
struct KernelTime {
  std::mutex lock;  // guessers of a storm wait on threads of their own
  std::vector<uint32_t> waits;
  std::atomic<uint64_t> nowMs{1000000};
  bool lockHeldInAWait = false;
};

uint64_t TestClock(void* context) {
  return static_cast<KernelTime*>(context)->nowMs.load();
}
void TestSleep(uint32_t milliseconds, void* context) {
  auto* time = static_cast<KernelTime*>(context);
  const std::lock_guard<std::mutex> hold(time->lock);
  time->waits.push_back(milliseconds);
  if (PrvHoldsDatabaseLock()) time->lockHeldInAWait = true;
}

class LoginCostTest : public LoginTest {
 public:
  void SetUp() override {
    LoginTest::SetUp();
    PrvSetKernelClock(TestClock, &time_);
    PrvSetKernelSleep(TestSleep, &time_);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    LoginTest::TearDown();
  }
  // The waits of `count` refused logins as `name` with `password`.
  std::vector<uint32_t> Refusals(const std::string& name, const char* password, uint32_t count) {
    std::vector<uint32_t> waits;
    for (uint32_t i = 0; i < count; ++i) {
      time_.waits.clear();
      EXPECT_EQ(Login(first_, name, password).status, DTB_STATUS_WRONG_PASSWORD);
      waits.push_back(time_.waits.empty() ? 0 : time_.waits.back());
      EXPECT_LE(time_.waits.size(), 1u);
    }
    return waits;
  }
  void UseIterations(uint32_t iterations) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    ASSERT_EQ(SvcPutProfileDword(profile, "configuration", "passwordIterations", 0, iterations),
              SVC_OK);
    ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  }

  KernelTime time_;
};

TEST_F(LoginCostTest, RepeatedFailuresWaitLongerUntilASuccessAndNeverLockTheAccount) {
  const std::vector<uint32_t> expected = {0,    0,    0,    0,     0,     1000,
                                          2000, 4000, 8000, 16000, 30000, 30000};
  EXPECT_EQ(Refusals("alice", "wrong-one", 12), expected);
  // The failures count for the user whatever the letter case of the name.
  EXPECT_EQ(Refusals("ALICE", "wrong-one", 1), std::vector<uint32_t>{30000});
  EXPECT_FALSE(time_.lockHeldInAWait) << "a wait held the database lock";
  // Another user is not held up by alice's failures.
  AddUser("bob", 0x502, kPassword);
  EXPECT_EQ(Refusals("bob", "wrong-one", 1), std::vector<uint32_t>{0});
  // The right password still logs in at once, and the count starts again.
  time_.waits.clear();
  EXPECT_EQ(Login(first_, "alice", kPassword).status, SVC_OK);
  EXPECT_TRUE(time_.waits.empty());
  EXPECT_TRUE(LoggedIn(first_));
  EXPECT_EQ(Refusals("alice", "wrong-one", 6), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1000}));
}

TEST_F(LoginCostTest, NamesThatAreNoUsersCountAndFailuresAreForgottenAfterAQuarterHour) {
  EXPECT_EQ(Refusals("mallory", "guess", 7), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1000, 2000}));
  time_.nowMs += DTB_LOGIN_FAILURE_MEMORY_MS - 1;
  EXPECT_EQ(Refusals("mallory", "guess", 1), std::vector<uint32_t>{4000});
  time_.nowMs += DTB_LOGIN_FAILURE_MEMORY_MS;
  EXPECT_EQ(Refusals("mallory", "guess", 6), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1000}));
}

TEST_F(LoginCostTest, ARecordChangedDuringTheDigestIsCheckedAgain) {
  const std::vector<uint8_t> changed = NewUserRecord("Changed-77");
  const uint32_t user = users_.ids["alice"].data[3];
  struct Case {
    const char* name;
    const char* password;
    uint32_t changeAtRead;  // the read before which the record changes each time; 0: once
    uint32_t status;
  };
  const Case cases[] = {
      // Read 1 is the login's, read 2 the check after the digest.
      {"the old password, changed under its check", kPassword, 2, DTB_STATUS_WRONG_PASSWORD},
      {"the new password, checked on the new record", "Changed-77", 2, SVC_OK},
      {"a record that changes under every check", kPassword, 0, DTB_STATUS_USER_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_.records[user] = NewUserRecord(kPassword);
    users_.reads = 0;
    users_.beforeRead = [&, c](uint32_t reads) {
      if (c.changeAtRead != 0) {
        if (reads == c.changeAtRead) users_.records[user] = changed;
        return;
      }
      // A different record before every read after the first.
      if (reads > 1) {
        users_.records[user] = NewUserRecord(reads % 2 == 0 ? "Changed-77" : "Changed-78");
      }
    };
    EXPECT_EQ(Login(first_, "alice", c.password).status, c.status);
    EXPECT_EQ(LoggedIn(first_), c.status == SVC_OK);
    users_.beforeRead = nullptr;
  }
}

// The work an answer costs for an unknown user and for a wrong password, measured in turns.
// The request runs on the test's thread, so that thread's processor time is the answer's work,
// apart from what other programs on the machine take of its wall time. Other programs still
// slow a processor's instructions (a busy sibling thread, a lower clock), so the two kinds are
// compared pair by pair, each pair measured back to back under the same load, and the median
// of the pairs' ratios stands for the whole.
double ThreadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST_F(LoginCostTest, AnUnknownUserCostsWhatAWrongPasswordCosts) {
  UseIterations(40000);
  AddUser("carol", 0x503, kPassword);  // stored with the iteration count above
  std::vector<double> unknown;
  std::vector<double> wrong;
  std::vector<double> ratios;
  auto timed = [&](const char* name) {
    const double start = ThreadMilliseconds();
    EXPECT_EQ(Login(first_, name, "not-it").status, DTB_STATUS_WRONG_PASSWORD);
    return ThreadMilliseconds() - start;
  };
  for (int i = 0; i < 21; ++i) {
    // Which kind goes first alternates, so neither always meets a cache the other warmed.
    const bool unknownFirst = i % 2 == 0;
    const double first = timed(unknownFirst ? "nobody-here" : "carol");
    const double second = timed(unknownFirst ? "carol" : "nobody-here");
    unknown.push_back(unknownFirst ? first : second);
    wrong.push_back(unknownFirst ? second : first);
    ratios.push_back(unknown.back() / wrong.back());
  }
  auto median = [](std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  };
  const double ratio = median(ratios);
  EXPECT_LT(std::abs(ratio - 1.0) / std::max(ratio, 1.0), 0.10)
      << "unknown " << median(unknown) << " ms, wrong " << median(wrong)
      << " ms (medians), unknown over wrong " << ratio << " (median of the pairs)";
}

// Logins that fail in numbers, from many connections at once, leave the database lock to the
// catalog's readers: the digests run outside it.
TEST_F(LoginCostTest, AStormOfWrongPasswordsDoesNotHoldUpTheCatalogsReaders) {
  UseIterations(60000);
  AddUser("dave", 0x504, kPassword);
  constexpr int kGuessers = 8;
  constexpr int kGuessesEach = 25;
  std::vector<SVC_HANDLE> connections(kGuessers);
  for (SVC_HANDLE& connection : connections) {
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> guessers;
  for (SVC_HANDLE connection : connections) {
    guessers.emplace_back([&, connection] {
      for (int i = 0; i < kGuessesEach; ++i) {
        if (Login(connection, i % 2 == 0 ? "dave" : "nobody", "guess").status ==
            DTB_STATUS_WRONG_PASSWORD) {
          ++refused;
        }
      }
    });
  }
  std::vector<double> waits;
  const std::vector<uint8_t> expected = Record("alice");
  while (refused.load() < kGuessers * kGuessesEach && waits.size() < 100000) {
    const auto start = std::chrono::steady_clock::now();
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
      ASSERT_EQ(Read(users_.ids["alice"], record.data()), SVC_OK);
      ASSERT_EQ(record, expected);
    }
    waits.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    std::this_thread::yield();
  }
  for (std::thread& guesser : guessers) guesser.join();
  for (SVC_HANDLE connection : connections) EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
  EXPECT_EQ(refused.load(), kGuessers * kGuessesEach);
  ASSERT_GE(waits.size(), 100u);
  std::sort(waits.begin(), waits.end());
  EXPECT_LT(waits[waits.size() * 99 / 100], 50.0) << "reads " << waits.size();
}

}  // namespace
