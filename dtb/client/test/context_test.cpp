// Tests of the catalog client's contexts against the catalog stand-in: login and its body,
// refusals and what they leave behind, where a server name leads, login warnings, tickets,
// passwords on the wire and in trace lines, password change, and the client SDK's login.
#include "dtb/context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog_standin.h"
#include "dbcxctx_int.h"
#include "dtb/sdk.h"
#include "dtb/view.h"
#include "handle_fixture.h"
#include "sup/domain.h"
#include "sup/event.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/sysmgr.h"

namespace {

using standin::CatalogTest;

bool AllZero(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != 0) return false;
  }
  return true;
}

class ContextTest : public CatalogTest {
 protected:
  // The stored credentials are wiped and the context holds no login.
  void ExpectForgotten(SVC_HANDLE context) {
    DtbPinnedContext record(context);
    ASSERT_EQ(record.status(), SVC_OK);
    EXPECT_TRUE(AllZero(record->user, sizeof record->user));
    EXPECT_TRUE(AllZero(record->password, sizeof record->password));
    EXPECT_EQ(record->state, 0u);
    ASSERT_EQ(record.reset(), SVC_OK);
    EXPECT_EQ(EntIsConnectionDead(context), uint32_t{DTB_STATUS_NOT_CONNECTED});
  }

  uint32_t StoredPort(SVC_HANDLE context) {
    DtbPinnedContext record(context);
    EXPECT_EQ(record.status(), SVC_OK);
    return record.get() != nullptr ? record->server.port : 0;
  }
};

TEST_F(ContextTest, LoginSendsTheDocumentedBody) {
  SVC_HANDLE context = NewContext();
  EXPECT_EQ(EntIsConnectionDead(context), uint32_t{DTB_STATUS_NOT_CONNECTED}) << "never connected";
  char domain[64] = "junk";
  ASSERT_EQ(EntLoginEx(context, "", " alice ", "secret", 0, sizeof domain, domain), SVC_OK);
  EXPECT_STREQ(domain, "Domain Z");
  EXPECT_EQ(EntIsConnectionDead(context), SVC_OK);
  standin::Report login = Report(DTB_REQUEST_LOGIN);
  ASSERT_EQ(login.last.size(), 400u);
  std::vector<uint8_t> user(256, 0);
  std::memcpy(user.data(), "alice", 5);
  EXPECT_EQ(std::vector<uint8_t>(login.last.begin(), login.last.begin() + 256), user)
      << "trimmed, zero-filled";
  const char* letters = reinterpret_cast<const char*>(&login.last[256]);
  ASSERT_EQ(std::strlen(letters), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(letters[i] >= 'A' && letters[i] <= 'P');
  char plain[16] = {};
  ASSERT_EQ(SvcDecrypt2(plain, letters, sizeof plain), SVC_OK);
  EXPECT_STREQ(plain, "secret");
  for (size_t i = 256 + 12; i < 384; ++i) ASSERT_EQ(login.last[i], 0) << i;
  const std::vector<uint8_t> node = {0x01, 0x10, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
                                     0xF0, 0xDE, 0xBC, 0x9A, 0x0D, 0xF0, 0xAD, 0x0B};
  EXPECT_EQ(std::vector<uint8_t>(login.last.begin() + 384, login.last.end()), node);
  EXPECT_EQ(EntLogin(context, "", "alice", "secret"), uint32_t{SVC_BAD_ARGUMENT})
      << "a second login needs a logout first";
  ASSERT_EQ(EntLogout(context), SVC_OK);
  ExpectForgotten(context);
}

struct Refusal {
  const char* what;
  const char* user;
  const char* password;
  const char* node;  // the node id the stand-in wants; empty: any
  uint32_t status;
};

class LoginRefusalTest : public ContextTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LoginRefusalTest, LeavesTheContextLoggedOutAndForgetsTheCredentials) {
  const Refusal& c = GetParam();
  SetStandIn("node", c.node);
  SVC_HANDLE context = NewContext();
  EXPECT_EQ(EntLogin(context, "", c.user, c.password), c.status);
  ExpectForgotten(context);
  SetStandIn("node", "");
  EXPECT_EQ(EntLogin(context, "", "alice", "secret"), SVC_OK) << "the context logs in later";
}

INSTANTIATE_TEST_SUITE_P(Refusals, LoginRefusalTest,
                         ::testing::Values(Refusal{"WrongPassword", "alice", "secreT", "", 1021},
                                           Refusal{"UnknownUser", "mallory", "secret", "", 1021},
                                           Refusal{"EmptyPassword", "alice", "", "", 1021},
                                           Refusal{"OtherMachine", "alice", "secret",
                                                   "{00001001-00000000-00000000-00000001}", 1019}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return info.param.what;
                         });

TEST_F(ContextTest, ServerNamesLeadToTheDomainServerUnlessForced) {
  struct Case {
    const char* server;
    uint32_t flags;
    uint32_t port;
  };
  _tagSYSADR domain{};
  ASSERT_EQ(SvcGetDomainAddress(&domain), SVC_OK);
  ASSERT_NE(domain.port, 4555u);
  for (const Case& c :
       {Case{"", 0, domain.port}, Case{nullptr, 0, domain.port},
        Case{"localhost:4555", 0, domain.port}, Case{"localhost:4555", DTB_LOGIN_ANY_SERVER, 4555},
        Case{" 127.0.0.1:4556 ", DTB_LOGIN_ANY_SERVER, 4556}}) {
    SVC_HANDLE context = NewContext();
    ASSERT_EQ(EntLoginEx(context, c.server, "alice", "secret", c.flags, 0, nullptr), SVC_OK)
        << (c.server != nullptr ? c.server : "null");
    EXPECT_EQ(StoredPort(context), c.port) << (c.server != nullptr ? c.server : "null");
  }
}

TEST_F(ContextTest, AServerNameThatDoesNotResolveChangesNothing) {
  PrvSetNetworkSupport(1);
  SVC_HANDLE context = NewContext();
  uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  EXPECT_EQ(EntLogin(context, "0.0.0.0", "alice", "secret"), uint32_t{SVC_NO_CATALOG_SERVER});
  PrvSetNetworkSupport(0);
  EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins);
  ExpectForgotten(context);
}

struct WarningSeen {
  uint32_t answer;
  uint32_t calls;
  std::vector<SVC_VARIANT> arguments;
  std::string user;
};

uint32_t OnWarning(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  if (eventId != DTB_EVENT_LOGIN_WARNING) return SVC_NOT_HANDLED;
  auto* seen = static_cast<WarningSeen*>(user->value.pointer);
  ++seen->calls;
  seen->arguments.assign(arguments, arguments + 4);
  seen->user = arguments[3].value.text;
  return seen->answer;
}

TEST_F(ContextTest, AWarningStandsOnlyWhenAHandlerAnswersZero) {
  SetStandIn("warning", "1026");
  SVC_HANDLE context = NewContext();
  EXPECT_EQ(EntLogin(context, "", "alice", "secret"), 1026u) << "no handler takes it";
  ExpectForgotten(context);

  WarningSeen seen{0, 0, {}, {}};
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &seen;
  SVC_HANDLE handler = 0;
  ASSERT_EQ(SvcAllocateEventHandlerEx(OnWarning, "Test: Login warning", SVC_EVENT_MASK_ALL, 0, 0,
                                      &user, &handler),
            SVC_OK);
  EXPECT_EQ(EntLogin(context, "", "alice", "secret"), SVC_OK);
  ASSERT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.arguments[0].type, uint32_t{SVC_VT_STATUS});
  EXPECT_EQ(seen.arguments[0].value.u32, 1026u);
  EXPECT_EQ(seen.arguments[1].type, uint32_t{SVC_VT_HANDLE});
  EXPECT_EQ(seen.arguments[1].value.handle, context);
  EXPECT_EQ(seen.arguments[2].type, uint32_t{SVC_VT_GUID});
  EXPECT_EQ(std::memcmp(&seen.arguments[2].value.guid, &standin::kAlice, 16), 0);
  EXPECT_EQ(seen.arguments[3].type, uint32_t{SVC_VT_PUTF8});
  EXPECT_EQ(seen.user, "alice");
  EXPECT_EQ(EntIsConnectionDead(context), SVC_OK);
  ASSERT_EQ(EntLogout(context), SVC_OK);
  seen.answer = 5;
  EXPECT_EQ(EntLogin(context, "", "alice", "secret"), 1026u);
  ExpectForgotten(context);
  EXPECT_EQ(SvcReleaseEventHandler(handler), SVC_OK);
}

// The handler of a warning: whether the server holds the login while it runs, and a password
// change on the context's connection when asked for.
struct DueSeen {
  uint32_t answer;
  bool change;
  uint32_t calls;
  uint32_t ticketStatus;
  uint32_t changeStatus;
};

uint32_t OnDuePassword(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  if (eventId != DTB_EVENT_LOGIN_WARNING) return SVC_NOT_HANDLED;
  auto* seen = static_cast<DueSeen*>(user->value.pointer);
  ++seen->calls;
  const SVC_HANDLE context = arguments[1].value.handle;
  _tagDTBTKT ticket{};
  seen->ticketStatus = EntGetContextTicket(context, &ticket);
  if (seen->change) {
    seen->changeStatus = EntChangePassword(context, &arguments[2].value.guid, "secret", "fresh");
  }
  return seen->answer;
}

TEST_F(ContextTest, TheContextIsLoggedInAfterAWarningExactlyWhenTheServerIs) {
  constexpr uint32_t kNoHandler = ~0u;
  constexpr uint32_t kNoRights = 1001;
  struct Row {
    uint32_t warning;
    uint32_t answer;  // kNoHandler: no handler takes the event
    bool change;
    uint32_t result;
    uint32_t ticketDuringEvent;  // GET_TICKET while the handler runs: the server's login
  };
  const Row rows[] = {
      {1026, kNoHandler, false, 1026, 0}, {1026, 5, false, 1026, SVC_OK},
      {1026, 0, false, SVC_OK, SVC_OK},   {1025, kNoHandler, false, 1025, 0},
      {1025, 5, true, 1025, kNoRights},   {1025, 0, false, 1025, kNoRights},
      {1025, 0, true, SVC_OK, kNoRights}, {1027, 5, false, 1027, kNoRights},
      {1027, 0, false, 1027, kNoRights},  {1027, 0, true, SVC_OK, kNoRights},
      {1028, kNoHandler, false, 1028, 0}, {1028, 0, false, 1028, kNoRights},
      {1028, 0, true, SVC_OK, kNoRights},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.warning << " answer " << row.answer << " change " << row.change);
    SetStandIn("password", "secret");
    SetStandIn("warning", std::to_string(row.warning));
    DueSeen seen{row.answer, row.change, 0, 0, 0};
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &seen;
    SVC_HANDLE handler = 0;
    if (row.answer != kNoHandler) {
      ASSERT_EQ(SvcAllocateEventHandlerEx(OnDuePassword, "Test: Due password", SVC_EVENT_MASK_ALL,
                                          0, 0, &user, &handler),
                SVC_OK);
    }
    SVC_HANDLE context = NewContext();
    EXPECT_EQ(EntLogin(context, "", "alice", "secret"), row.result);
    if (handler != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler), SVC_OK);
      EXPECT_EQ(seen.calls, 1u);
      EXPECT_EQ(seen.ticketStatus, row.ticketDuringEvent);
      if (row.change) {
        EXPECT_EQ(seen.changeStatus, SVC_OK);
      }
    }
    _tagDTBTKT ticket{};
    if (row.result == SVC_OK) {
      {
        DtbPinnedContext record(context);
        ASSERT_EQ(record.status(), SVC_OK);
        EXPECT_EQ(record->state & DTB_CONTEXT_LOGGED_IN, uint32_t{DTB_CONTEXT_LOGGED_IN});
        if (row.change) {
          EXPECT_STREQ(record->password, "fresh") << "kept for logging in again";
        }
      }
      EXPECT_EQ(EntGetContextTicket(context, &ticket), SVC_OK) << "the server holds the login";
      ASSERT_EQ(EntLogout(context), SVC_OK);
    }
    ExpectForgotten(context);
  }
}

TEST_F(ContextTest, AfterLogoutTheContextLogsInAsAnotherUserWithoutItsViews) {
  SVC_HANDLE context = LoggedIn();
  SVC_HANDLE view = ActiveView(context);
  ASSERT_EQ(EntLogout(context), SVC_OK);
  _tagDTBTKT ticket{};
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
  EXPECT_NE(EntGetViewTicket(view, &ticket), SVC_OK);
  SetStandIn("user", "bob");
  SetStandIn("password", "hunter2");
  ASSERT_EQ(EntLogin(context, "", "bob", "hunter2"), SVC_OK);
  standin::Report login = Report(DTB_REQUEST_LOGIN);
  EXPECT_STREQ(reinterpret_cast<const char*>(login.last.data()), "bob");
}

TEST_F(ContextTest, AContextTicketStopsWorkingWhenItsIssuerDisconnects) {
  SVC_HANDLE issuer = LoggedIn();
  _tagDTBTKT ticket{};
  ASSERT_EQ(EntGetContextTicket(issuer, &ticket), SVC_OK);
  EXPECT_EQ(ticket.connection, static_cast<uint32_t>(ConnectionOf(issuer)));
  SVC_HANDLE follower = NewContext();
  ASSERT_EQ(EntAuthenticate(follower, &ticket), SVC_OK);
  EXPECT_EQ(EntIsConnectionDead(follower), SVC_OK);
  EXPECT_EQ(EntCheckRightsByTicket(&ticket, &standin::kObject, 0x40), SVC_OK);
  _tagDTBTKT forged = ticket;
  forged.check2 ^= 1;
  EXPECT_EQ(EntCheckRightsByTicket(&forged, &standin::kObject, 0x40), 1023u);
  ASSERT_EQ(EntLogout(issuer), SVC_OK);
  SVC_HANDLE late = NewContext();
  EXPECT_NE(EntAuthenticate(late, &ticket), SVC_OK);
  EXPECT_NE(EntCheckRightsByTicket(&ticket, &standin::kObject, 0x40), SVC_OK);
  EXPECT_NE(EntGetContextTicket(issuer, &ticket), SVC_OK) << "not connected";
}

TEST_F(ContextTest, ARefusedTicketLeavesTheContextFreeForALogin) {
  SVC_HANDLE context = NewContext();
  const _tagDTBTKT forged{0x5A51, 1, 2, 3};
  EXPECT_NE(EntAuthenticate(context, &forged), SVC_OK);
  uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  ASSERT_EQ(EntLogin(context, "", "alice", "secret"), SVC_OK);
  EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins + 1);
  EXPECT_EQ(EntAuthenticate(context, &forged), uint32_t{SVC_BAD_ARGUMENT}) << "logged in";
}

TEST_F(ContextTest, DefaultLoginComesFromTheSystemProfile) {
  char server[64] = "x";
  char user[64] = "x";
  char password[64] = "x";
  ASSERT_EQ(EntGetDefaultLogin(sizeof server, server, sizeof user, user, sizeof password, password),
            SVC_OK);
  EXPECT_STREQ(server, "");
  EXPECT_STREQ(user, "admin");
  EXPECT_STREQ(password, "");
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "configuration", "lastUser", "carol"), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "configuration", "defaultPassword", "KLMN"), SVC_OK);
  ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  ASSERT_EQ(SvcAddDomainAddress("cat-one:4101"), SVC_OK);
  ASSERT_EQ(EntGetDefaultLogin(5, server, sizeof user, user, 0, nullptr), SVC_OK);
  EXPECT_STREQ(server, "cat-");
  EXPECT_STREQ(user, "carol");
  ASSERT_EQ(EntGetDefaultLogin(sizeof server, server, 0, nullptr, sizeof password, password),
            SVC_OK);
  EXPECT_STREQ(server, "cat-one:4101");
  EXPECT_STREQ(password, "KLMN");
  EXPECT_EQ(EntSetDefaultLogin("cat-two", "dave"), SVC_OK);
  ASSERT_EQ(EntGetDefaultLogin(0, nullptr, sizeof user, user, 0, nullptr), SVC_OK);
  EXPECT_STREQ(user, "carol") << "setting the default changes nothing";
}

TEST_F(ContextTest, APasswordTooLongForItsFieldIsRefusedNotCut) {
  SVC_HANDLE context = NewContext();
  const uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  const uint32_t changes = Report(DTB_REQUEST_PASSWORD).count;
  const struct {
    size_t length;
    uint32_t flags;
  } refused[] = {{64, 0}, {70, 0}, {128, DTB_LOGIN_SCRAMBLED}};
  for (const auto& row : refused) {
    SCOPED_TRACE(row.length);
    const std::string sent(row.length, row.flags != 0 ? 'K' : 'p');
    SetStandIn("password", sent.substr(0, 63));
    EXPECT_EQ(EntLoginEx(context, "", "alice", sent.c_str(), row.flags, 0, nullptr),
              uint32_t{SVC_BAD_ARGUMENT});
    EXPECT_EQ(EntIsConnectionDead(context), uint32_t{DTB_STATUS_NOT_CONNECTED});
    EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins) << "nothing was sent";
  }
  const std::string tooLong(64, 'q');
  EXPECT_EQ(EntChangePassword(0, &standin::kAlice, "secret", tooLong.c_str()),
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(EntChangePassword(0, &standin::kAlice, tooLong.c_str(), "fresh"),
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(Report(DTB_REQUEST_PASSWORD).count, changes);

  const std::string longest(63, 'p');
  SetStandIn("password", longest);
  ASSERT_EQ(EntLogin(context, "", "alice", longest.c_str()), SVC_OK);
  standin::Report login = Report(DTB_REQUEST_LOGIN);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&login.last[256])), 126u);
}

TEST_F(ContextTest, TheKeptPasswordIsWipedAtLogout) {
  SVC_HANDLE context = NewContext();
  ASSERT_EQ(EntLogin(context, "", "alice", "secret"), SVC_OK);
  const char zeros[DTB_TEXT_BYTES] = {};
  {
    DtbPinnedContext record(context);
    ASSERT_EQ(record.status(), SVC_OK);
    EXPECT_STREQ(record->password, "secret") << "kept for a login after a lost connection";
  }
  ASSERT_EQ(EntLogout(context), SVC_OK);
  DtbPinnedContext record(context);
  ASSERT_EQ(record.status(), SVC_OK);
  EXPECT_EQ(std::memcmp(record->password, zeros, sizeof zeros), 0);
  EXPECT_EQ(std::memcmp(record->user, zeros, sizeof zeros), 0);
}

TEST_F(ContextTest, AScrambledPasswordIsSentAsGiven) {
  char letters[128] = {};
  ASSERT_EQ(SvcEncrypt2(letters, "secret", sizeof letters), SVC_OK);
  SVC_HANDLE context = NewContext();
  ASSERT_EQ(EntLoginEx(context, "", "alice", letters, DTB_LOGIN_SCRAMBLED, 0, nullptr), SVC_OK);
  standin::Report login = Report(DTB_REQUEST_LOGIN);
  EXPECT_STREQ(reinterpret_cast<const char*>(&login.last[256]), letters);
}

TEST_F(ContextTest, NoPasswordReachesATraceLine) {
  handle_fixture::TraceLines lines;
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines);
  const char* password = "Sesame4711";
  char letters[128] = {};
  ASSERT_EQ(SvcEncrypt2(letters, password, sizeof letters), SVC_OK);
  SetStandIn("password", password);
  SVC_HANDLE context = NewContext();
  ASSERT_EQ(EntLogin(context, "", "alice", password), SVC_OK);
  ASSERT_EQ(EntLogout(context), SVC_OK);
  EXPECT_EQ(EntLogin(context, "", "alice", "Sesame4712"), 1021u);
  ASSERT_EQ(EntChangePassword(0, &standin::kAlice, password, "Other0815"), SVC_OK);
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(SvcPutProfileString(profile, "configuration", "defaultPassword", "Stored4242"), SVC_OK);
  ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  char stored[64] = {};
  ASSERT_EQ(EntGetDefaultLogin(0, nullptr, 0, nullptr, sizeof stored, stored), SVC_OK);
  EXPECT_STREQ(stored, "Stored4242");
  ASSERT_EQ(EntLogout(context), SVC_OK);
  PrvSetTraceSink(nullptr, nullptr);
  EXPECT_FALSE(lines.Matching("Conn:").empty()) << "the capture saw the login's lines";
  for (const char* secret :
       {password, static_cast<const char*>(letters), "Sesame4712", "Other0815", "Stored4242"}) {
    EXPECT_TRUE(lines.Matching(secret).empty()) << secret;
  }
}

TEST_F(ContextTest, PasswordChangeWorksWithoutAContextAndChecksTheOldOne) {
  EXPECT_EQ(EntChangePassword(0, &standin::kAlice, "wrong", "fresh"), 1021u);
  EXPECT_EQ(EntChangePassword(0, &standin::kAlice, "secret", ""), 1025u);
  ASSERT_EQ(EntChangePassword(0, &standin::kAlice, "secret", "fresh"), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 0u);
  standin::Report change = Report(DTB_REQUEST_PASSWORD);
  ASSERT_EQ(change.last.size(), 280u);
  EXPECT_EQ(bytes::GetU64(&change.last[0]), 0u);
  EXPECT_EQ(bytes::GetU32(&change.last[8]), 0x1002u);
  SVC_HANDLE context = NewContext();
  EXPECT_EQ(EntLogin(context, "", "alice", "fresh"), SVC_OK);
  SVC_HANDLE view = 0;
  ASSERT_EQ(EntAllocateView(context, nullptr, 7, &view), SVC_OK);
  char letters[128] = {};
  ASSERT_EQ(SvcEncrypt2(letters, "fresh", sizeof letters), SVC_OK);
  EXPECT_EQ(EntChangePasswordEx(view, &standin::kAlice, letters, letters), SVC_OK);
}

TEST_F(ContextTest, RequireOldPasswordAsksOnlyForOtherUsers) {
  uint32_t required = 7;
  ASSERT_EQ(EntRequireOldPassword(0, &standin::kOtherUser, &required), SVC_OK);
  EXPECT_EQ(required, 1u);
  SVC_HANDLE view = 0;
  ASSERT_EQ(EntAllocateView(LoggedIn(), nullptr, 7, &view), SVC_OK);
  uint32_t reads = Report(DTB_REQUEST_GET_PROPERTY).count;
  ASSERT_EQ(EntRequireOldPassword(view, &standin::kAlice, &required), SVC_OK);
  EXPECT_EQ(required, 1u);
  EXPECT_EQ(Report(DTB_REQUEST_GET_PROPERTY).count, reads) << "own user: nothing read";
  SetStandIn("passwordPolicy", "0x40");
  ASSERT_EQ(EntRequireOldPassword(view, &standin::kOtherUser, &required), SVC_OK);
  EXPECT_EQ(required, 0u);
  standin::Report read = Report(DTB_REQUEST_GET_PROPERTY);
  ASSERT_EQ(read.last.size(), 48u);
  EXPECT_EQ(bytes::GetU32(&read.last[36]), 0x40010100u);
  EXPECT_EQ(bytes::GetU32(&read.last[44]), 348u);
  SetStandIn("passwordPolicy", "0");
  ASSERT_EQ(EntRequireOldPassword(view, &standin::kOtherUser, &required), SVC_OK);
  EXPECT_EQ(required, 1u);
}

// ---- The stand-in checks what it is sent ----

uint32_t Send(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body) {
  return PrvDtbRequest(connection, command, body.data(), static_cast<uint32_t>(body.size()),
                       {nullptr, 0, false});
}

TEST_F(ContextTest, TheStandInRefusesMalformedBodiesAndForeignViews) {
  SVC_HANDLE view = ActiveView(LoggedIn());
  _tagDTBTKT ticket{};
  standin::Report filter = Report(DTB_REQUEST_FILTER);
  const uint64_t foreign = bytes::GetU64(&filter.last[4]);
  SVC_HANDLE connection = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
  std::vector<uint8_t> login(400, 0);
  std::memcpy(login.data(), "alice", 5);
  char letters[128] = {};
  ASSERT_EQ(SvcEncrypt2(letters, "secret", sizeof letters), SVC_OK);
  std::memcpy(&login[256], letters, std::strlen(letters));
  std::vector<uint8_t> unterminatedUser = login;
  std::memset(unterminatedUser.data(), 'a', 256);
  std::vector<uint8_t> unterminatedLetters = login;
  std::memset(&unterminatedLetters[256], 'A', 128);
  std::vector<uint8_t> release(16, 0);
  bytes::PutU32(&release[0], 1);
  bytes::PutU64(&release[4], foreign);
  std::vector<uint8_t> read(12 + DTB_FILTER_BYTES, 0);
  bytes::PutU64(&read[4], foreign);
  std::vector<uint8_t> rights(24, 0);
  bytes::PutU32(&rights[0], static_cast<uint32_t>(foreign));
  struct Case {
    const char* what;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t status;
  };
  const Case cases[] = {
      {"short login", DTB_REQUEST_LOGIN, std::vector<uint8_t>(login.begin(), login.end() - 1), 36},
      {"unterminated user", DTB_REQUEST_LOGIN, unterminatedUser, 36},
      {"unterminated password", DTB_REQUEST_LOGIN, unterminatedLetters, 36},
      {"view before login", DTB_REQUEST_VIEW, std::vector<uint8_t>(16, 0), 1001},
      {"login", DTB_REQUEST_LOGIN, login, 0},
      {"long view", DTB_REQUEST_VIEW, std::vector<uint8_t>(17, 0), 36},
      {"foreign view release", DTB_REQUEST_VIEW, release, 36},
      {"foreign filter", DTB_REQUEST_FILTER, read, 36},
      {"foreign rights view", DTB_REQUEST_CHECK_RIGHTS, rights, 36},
      {"ticket with a body", DTB_REQUEST_GET_TICKET, std::vector<uint8_t>(4, 0), 36},
      {"short password change", DTB_REQUEST_PASSWORD, std::vector<uint8_t>(279, 0), 36},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(connection, c.command, c.body), c.status) << c.what;
  EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
  EXPECT_EQ(EntGetViewTicket(view, &ticket), SVC_OK) << "the owner's view is untouched";
}

// ---- The client SDK's login ----

class SdkTest : public ContextTest {
 protected:
  std::vector<uint32_t> Counts() {
    return std::vector<uint32_t>(Global().managerCount, Global().managerCount + 32);
  }
};

TEST_F(SdkTest, LoginHandsOutAContextAndAViewAndLogoutUndoesIt) {
  const std::vector<uint32_t> before = Counts();
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  ASSERT_EQ(KbSdkInitializeAndLogin(program_.c_str(), "", "alice", "secret", &context, &view, 12),
            SVC_OK);
  EXPECT_NE(context, 0u);
  EXPECT_NE(view, 0u);
  uint32_t type = 0;
  ASSERT_EQ(EntGetViewType(view, &type), SVC_OK);
  EXPECT_EQ(type, 12u);
  EXPECT_EQ(EntIsConnectionDead(context), SVC_OK);
  EXPECT_NE(Counts(), before);
  EXPECT_EQ(KbSdkDeInitializeAndLogout(context, view), SVC_OK);
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
}

TEST_F(SdkTest, AFailingStepReleasesWhatWasMadeAndStopsTheKernelAgain) {
  struct Case {
    const char* program;
    const char* password;
    uint32_t status;
  };
  const std::vector<uint32_t> before = Counts();
  for (const Case& c :
       {Case{nullptr, "secret", SVC_NOT_FOUND}, Case{program_.c_str(), "wrong", 1021}}) {
    SVC_HANDLE context = 0;
    SVC_HANDLE view = 0;
    EXPECT_EQ(KbSdkInitializeAndLogin(c.program, "", "alice", c.password, &context, &view, 7),
              c.status);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(view, 0u);
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTCTX), 0u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ENTVIEW), 0u);
  }
}

// A connection logged in on the server's side is used as it is: no login goes out, a second one
// is refused, and the caller gets it back whole, without a logout.
TEST_F(ContextTest, AnAttachedConnectionIsUsedAsItIsAndHandedBack) {
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "attached", SVC_CONNECT_LOCAL, &connection), SVC_OK);
  const uint32_t logins = Report(DTB_REQUEST_LOGIN).count;
  const uint32_t logouts = Report(DTB_REQUEST_LOGOUT).count;
  SVC_HANDLE context = NewContext();
  ASSERT_EQ(EntAttachContextConnection(context, connection, &standin::kAlice), SVC_OK);
  EXPECT_EQ(ConnectionOf(context), connection);
  EXPECT_EQ(EntIsConnectionDead(context), SVC_OK);
  EXPECT_EQ(EntAttachContextConnection(context, connection, &standin::kAlice), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntLogin(context, "", "alice", "secret"), SVC_BAD_ARGUMENT) << "logged in already";

  // The view uses the server view it is bound to: no VIEW allocation goes out first.
  SVC_HANDLE view = 0;
  ASSERT_EQ(EntAllocateView(context, nullptr, 7, &view), SVC_OK);
  uint64_t previous = 1;
  ASSERT_EQ(EntSetServerView(view, 0x12345678, &previous), SVC_OK);
  EXPECT_EQ(previous, 0u);
  const uint32_t views = Report(DTB_REQUEST_VIEW).count;
  SUP_IGNORE_STATUS(EntCheckRights(view, &standin::kObject, 1));
  standin::Report rights = Report(DTB_REQUEST_CHECK_RIGHTS);
  ASSERT_GE(rights.last.size(), 4u);
  EXPECT_EQ(bytes::GetU32(rights.last.data()), 0x12345678u);
  EXPECT_EQ(Report(DTB_REQUEST_VIEW).count, views);
  ASSERT_EQ(EntSetServerView(view, 0, &previous), SVC_OK);
  EXPECT_EQ(previous, 0x12345678u);

  SVC_HANDLE back = 0;
  ASSERT_EQ(EntDetachContextConnection(context, &back), SVC_OK);
  EXPECT_EQ(back, connection);
  EXPECT_EQ(EntIsConnectionDead(context), uint32_t{DTB_STATUS_NOT_CONNECTED});
  ReleaseContexts();
  EXPECT_EQ(Report(DTB_REQUEST_LOGIN).count, logins);
  EXPECT_EQ(Report(DTB_REQUEST_LOGOUT).count, logouts);
  uint32_t flags = 0;
  EXPECT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK) << "the connection is the caller's";
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

}  // namespace
