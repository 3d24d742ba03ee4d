// Tests of the console administrator's start-up and login: the argument vector and form sizes,
// the leave question, the login form's refusals and retries, the password demands of a login,
// the once-asked notice, the catalog tree after a login and the exit key from deep inside.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cad_fixture.h"
#include "chint.h"
#include "dbsxlogin_int.h"
#include "dbsxpwd_int.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/status.h"
#include "dtb/view.h"
#include "install_fixture.h"
#include "sup/event.h"
#include "sup/profile.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;
using cad_fixture::CadTest;
using cad_fixture::Step;
using cad_fixture::Typed;

constexpr uint32_t kF4 = 0x3E00;

// Strings key lists together in the order given, so that single keys and typed texts can be mixed
// in one step.
std::vector<uint32_t> Keys(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> keys;
  for (const auto& part : parts) keys.insert(keys.end(), part.begin(), part.end());
  return keys;
}

// Server and user typed into the login form (the cursor starts on the user), then F10.
std::vector<uint32_t> LoginKeys(const std::string& server, const std::string& user,
                                const std::string& password = "") {
  // Up goes from the user to the server line, and the two Downs come back over the user to the
  // password. An empty password types nothing and leaves its field empty.
  return Keys({{WIN_KEY_UP},
               Typed(server),
               {WIN_KEY_DOWN},
               Typed(user),
               {WIN_KEY_DOWN},
               Typed(password),
               {WIN_KEY_F10}});
}

// Runs the login loop against a started database, with the notice already answered so that the
// login form is the first thing shown. The steps common to most scripts are prepared in SetUp, and
// seen_ holds the screens of the latest script.
class LoginTest : public CadTest {
 protected:
  void SetUp() override {
    CadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvStartDatabase(), SVC_OK);
    // The notice was answered before; its own test starts without the file.
    std::ofstream(SettingsPath()) << "[configuration]\nskipCUIDeprecatedMsg=Yes\n";
    // Enter takes the first answer of a question, which is yes; tests that want no go Down first.
    notice_ = {Message(CAD_MSG_NOTICE), {WIN_KEY_ENTER}};
    login_ = Message(CAD_MSG_LOGIN_SERVER);
    leave_ = {Message(CAD_MSG_EXIT), {WIN_KEY_ENTER}};
  }

  fs::path SettingsPath() const {
    return install_fixture::ConfigDirectory(tree_.path()) / SvcGetMessagePtr(0x280028);
  }

  // A file that does not exist reads as an empty string, so the checks that a key is absent also
  // hold before the file is first written.
  std::string Settings() const {
    std::ifstream in(SettingsPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Looks through every screen of the latest Play and not only the last one, so it can show that a
  // question never came up in between.
  bool EverShown(const std::string& text) const {
    for (const std::string& screen : seen_) {
      if (screen.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Set once the catalog is loaded.
  Step notice_;
  std::string login_;
  Step leave_;
};

TEST(CadStartTest, OnlyTheFirstSixtyThreeArgumentsFollowThePath) {
  const struct {
    int given;
    uint32_t passed;
  } cases[] = {{1, 1}, {2, 2}, {64, 64}, {65, 64}, {70, 64}};
  // The path takes the place of argument 0, and 63 of the given arguments fit behind it: with 65
  // given, a1 to a63 are passed and a64 is dropped.
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (int index = 0; index < c.given; ++index) texts.push_back("a" + std::to_string(index));
    std::vector<char*> argv;
    // A second loop, because the pointers may be taken only when texts has stopped growing; a
    // later push_back could move the strings and leave the earlier pointers dangling.
    for (std::string& text : texts) argv.push_back(text.data());
    char path[] = "/tree/lin/x86_64/krlincad";
    char* vector[CAD_MAX_ARGUMENTS] = {};
    ASSERT_EQ(PrvBuildArguments(c.given, argv.data(), path, vector), c.passed) << c.given;
    EXPECT_EQ(vector[0], path);
    // Compares pointers, not texts: the entries must be the caller's own strings, passed through
    // without a copy.
    for (uint32_t index = 1; index < c.passed; ++index) EXPECT_EQ(vector[index], argv[index]);
  }
}

TEST(CadStartTest, PagesAndWizardsTakeTheirHeightFromTheScreen) {
  const struct {
    uint32_t rows, columns;
    int32_t pageRows, wizardRows;
  } cases[] = {{40, 120, 32, 20}, {24, 80, 16, 16}, {28, 80, 20, 20}, {29, 80, 21, 20}};
  // In these cases a page has 8 rows less than the screen, and a wizard has the same up to a limit
  // of 20: 28 rows give 20 and 20, 29 rows give 21 and 20. Both are 2 columns narrower than the
  // screen.
  for (const auto& c : cases) {
    PrvSetFormSizes(c.rows, c.columns);
    EXPECT_EQ(STD_PROP_ROWS, c.pageRows) << c.rows;
    EXPECT_EQ(STD_WIZ_ROWS, c.wizardRows) << c.rows;
    EXPECT_EQ(STD_PROP_COLUMNS, static_cast<int32_t>(c.columns) - 2);
    EXPECT_EQ(STD_WIZ_COLUMNS, static_cast<int32_t>(c.columns) - 2);
  }
}

TEST_F(LoginTest, LeavingTheLoginFormAsksWhetherCatalogHandlesAreOpen) {
  const struct {
    bool connected;
    uint32_t asked, notAsked;
  } cases[] = {{false, CAD_MSG_EXIT, CAD_MSG_EXIT_WITH_HANDLES},
               {true, CAD_MSG_EXIT_WITH_HANDLES, CAD_MSG_EXIT}};
  // The case without a view runs first: nothing here closes the view the other one opens, and with
  // it still open the plain question would not be asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connected);
    // A view opened while the form is up, as a dialog that was not closed would leave it.
    std::function<void()> openView = nullptr;
    // Opened by the hook while the form is up, so the handle is there by the time Escape makes the
    // program choose its question.
    if (c.connected) openView = [this] { View(); };
    Play({{login_, {WIN_KEY_ESCAPE}, openView}, {Message(c.asked), {WIN_KEY_ENTER}}});
    EXPECT_EQ(PrvUserLogin(), SVC_OK);
    ExpectPlayed();
    EXPECT_FALSE(EverShown(Message(c.notAsked)));
  }
}

TEST_F(LoginTest, NoToTheLeaveQuestionShowsTheFormAgain) {
  // No can be given in two ways, Down and Enter or Escape, and both must bring the login form
  // back. Only the third question is answered with yes and ends the loop.
  Play({{login_, {WIN_KEY_ESCAPE}},
        {Message(CAD_MSG_EXIT), {WIN_KEY_DOWN, WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        {Message(CAD_MSG_EXIT), {WIN_KEY_ESCAPE}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
}

TEST_F(LoginTest, AnEmptyServerIsRefusedBeforeAnyLogin) {
  // The cursor starts on the user, so these keys leave the server line empty.
  Play({{login_, Keys({Typed(catalog_service::kUser), {WIN_KEY_F10}})},
        {Message(CAD_MSG_NO_SERVER), {WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  // The empty server is caught by the form itself, so no login request reaches the catalog.
  EXPECT_EQ(Served(DTB_REQUEST_LOGIN), 0u);
}

TEST_F(LoginTest, AWrongPasswordIsTriedOnceMoreUnscrambledAndShownOnce) {
  Play({{login_, LoginKeys("localhost", "nobody", "pw")},
        {"1021", {WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  // One F10 costs two requests, the scrambled password and then the plain one, while the script
  // has room for just one box with the refusal.
  EXPECT_EQ(Served(DTB_REQUEST_LOGIN), 2u);
}

// A known user's wrong password: the scrambled try and the plain one are both refused, the
// refusal is shown once and the form comes back without the password, which is wiped once
// tried; the right password logs in at the first try, and the form after the logout holds no
// password either.
TEST_F(LoginTest, AKnownUsersWrongPasswordIsTriedOnceMoreAndShownOnce) {
  PrvSetUserStore(nullptr);
  // Shared by the whole program, so it is put back at the end of the test.
  DtbWellKnownIds().security = security_;
  const SVC_GUID user = AddUser("Operator");
  {
    // The fewest digest rounds the catalog takes: the test's logins stay fast.
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    ASSERT_EQ(SvcPutProfileDword(profile, "configuration", "passwordIterations", 0,
                                 DTB_PASSWORD_ITERATIONS_MIN),
              SVC_OK);
    ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
    PrvSecret none;
    PrvSecret chosen;
    ASSERT_EQ(PrvPasswordFromText("", &none), SVC_OK);
    ASSERT_EQ(PrvPasswordFromText("0per-pass", &chosen), SVC_OK);
    // The password is set by a direct call and not through a request, so the test has to hold the
    // database guard itself. The end of the block lets it go before the first login starts.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsChangePassword(nullptr, user, none, chosen), SVC_OK);
  }
  const struct {
    const char* password;
    uint32_t logins;
    std::vector<Step> steps;
  } cases[] = {
      {"0per-past",
       2,
       {{login_, LoginKeys("localhost", "Operator", "0per-past")},
        {"1021", {WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_}},
      {"0per-pass",
       1,
       {{login_, LoginKeys("localhost", "Operator", "0per-pass")},
        {"Home", {WIN_KEY_ESCAPE}},
        {Message(CAD_MSG_LOGOUT), {WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // The count runs on through both cases, so each one is measured as a difference.
    const uint32_t loginsBefore = Served(DTB_REQUEST_LOGIN);
    Play(c.steps);
    EXPECT_EQ(PrvUserLogin(), SVC_OK);
    ExpectPlayed();
    EXPECT_EQ(Served(DTB_REQUEST_LOGIN) - loginsBefore, c.logins);
    uint32_t refusals = 0;
    for (const std::string& screen : seen_) {
      if (screen.find("1021") != std::string::npos) ++refusals;
    }
    // Two requests mean two refusals but one box, and the single request of the right password
    // means none.
    EXPECT_EQ(refusals, c.logins - 1) << "one box for the two refusals";
    // The form as it is shown again: its password field is empty.
    ASSERT_GE(seen_.size(), 3u);
    std::istringstream rows(seen_[seen_.size() - 2]);
    // Without this flag the test would also pass on a screen that has no password line at all.
    bool found = false;
    for (std::string row; std::getline(rows, row);) {
      if (row.find(Message(CAD_MSG_LOGIN_PASSWORD)) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(row.find('*'), std::string::npos) << row;
    }
    EXPECT_TRUE(found) << seen_[seen_.size() - 2];
  }
  DtbWellKnownIds().security = SVC_GUID{};
}

TEST_F(LoginTest, ALoginShowsTheCatalogTreeAndForgetsThePassword) {
  // The root's name as the catalog gives it.
  SVC_GUID rootId{};
  ASSERT_EQ(EntGetFixedObjectId(0, &rootId), SVC_OK);
  _tagDTBOBJECT rootObject{};
  ASSERT_EQ(EntGetObject(View(), &rootId, 0, &rootObject), SVC_OK);
  const std::string root = rootObject.name;
  // An empty name would be found in any text, and the check of the tree's screen would prove
  // nothing.
  ASSERT_FALSE(root.empty());
  Play({{login_, LoginKeys("localhost", catalog_service::kUser, "secret")},
        {"Home", {WIN_KEY_ESCAPE}},
        {Message(CAD_MSG_LOGOUT), {WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  // The screens follow the script: 0 is the login form, 1 the tree, 2 the logout question and 3
  // the form again, so four are needed before the last is read.
  ASSERT_GE(seen_.size(), 4u);
  // The root is the first item and its children are shown at once.
  EXPECT_NE(seen_[1].find(root), std::string::npos) << seen_[1];
  EXPECT_NE(seen_[1].find("Home"), std::string::npos) << seen_[1];
  // Back in the form, the password field is empty.
  std::istringstream rows(seen_[3]);
  for (std::string row; std::getline(rows, row);) {
    if (row.find(Message(CAD_MSG_LOGIN_PASSWORD)) == std::string::npos) continue;
    EXPECT_EQ(row.find('*'), std::string::npos) << row;
  }
  EXPECT_EQ(Served(DTB_REQUEST_LOGOUT), 1u);
}

TEST_F(LoginTest, AUserWithoutAPasswordSetsOneAtOnceAndIsLoggedIn) {
  PrvSetUserStore(nullptr);
  DtbWellKnownIds().security = security_;
  AddUser("Operator");
  // The login is answered with 1025 and the password form follows straight away. Its first line is
  // skipped by a Down, the new password is typed twice, and the tree then opens without a second
  // trip through the login form.
  Play({{login_, LoginKeys("localhost", "Operator")},
        {"1025", {WIN_KEY_ENTER}},
        {"Operator", Keys({{WIN_KEY_DOWN},
                           Typed("0per-pass"),
                           {WIN_KEY_DOWN},
                           Typed("0per-pass"),
                           {WIN_KEY_F10}})},
        {"Home", {WIN_KEY_ESCAPE}},
        {Message(CAD_MSG_LOGOUT), {WIN_KEY_ENTER}},
        {login_, {WIN_KEY_ESCAPE}},
        leave_});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  EXPECT_FALSE(EverShown(Message(CAD_MSG_CHANGE_NOW)));
  // A login from a fresh context shows that the catalog stored the new password, not just that the
  // form accepted it.
  SVC_HANDLE context = 0;
  ASSERT_EQ(EntAllocateContext(&context), SVC_OK);
  EXPECT_EQ(EntLogin(context, "", "Operator", "0per-pass"), SVC_OK);
  EXPECT_EQ(EntReleaseContext(context), SVC_OK);
  DtbWellKnownIds().security = SVC_GUID{};
}

TEST_F(LoginTest, APasswordDemandAsksFirstOnlyForAGraceLogin) {
  // Only the grace login has a choice. No, by Down and Enter, lets the login go on with SVC_OK;
  // yes opens the password form. The other two go to that form directly. Escape in it gives
  // CAD_NOT_HANDLED in every case, so the demand remains unmet.
  const struct {
    uint32_t status;
    std::vector<Step> steps;
    uint32_t result;
    bool asked;
  } cases[] = {
      {DTB_STATUS_GRACE_LOGIN,
       {{"1026", {WIN_KEY_ENTER}}, {Message(CAD_MSG_CHANGE_NOW), {WIN_KEY_DOWN, WIN_KEY_ENTER}}},
       SVC_OK,
       true},
      {DTB_STATUS_GRACE_LOGIN,
       {{"1026", {WIN_KEY_ENTER}},
        {Message(CAD_MSG_CHANGE_NOW), {WIN_KEY_ENTER}},
        {"Ada", {WIN_KEY_ESCAPE}}},
       CAD_NOT_HANDLED,
       true},
      {DTB_STATUS_NO_GRACE_LEFT,
       {{"1027", {WIN_KEY_ENTER}}, {"Ada", {WIN_KEY_ESCAPE}}},
       CAD_NOT_HANDLED,
       false},
      {DTB_STATUS_PASSWORD_EXPIRED,
       {{"1028", {WIN_KEY_ENTER}}, {"Ada", {WIN_KEY_ESCAPE}}},
       CAD_NOT_HANDLED,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The handler is called directly with the arguments of the event by position: the status, a
    // handle left at zero, the user's id and the user's name, which the password form then shows.
    SVC_VARIANT arguments[4] = {};
    arguments[0].type = SVC_VT_STATUS;
    arguments[0].value.u32 = c.status;
    arguments[1].type = SVC_VT_HANDLE;
    arguments[2].type = SVC_VT_GUID;
    arguments[2].value.guid = root_;
    arguments[3].type = SVC_VT_PUTF8;
    arguments[3].value.text = "Ada";
    Play(c.steps);
    EXPECT_EQ(LclLoginEventHandler(DTB_EVENT_LOGIN_WARNING, arguments, nullptr), c.result);
    ExpectPlayed();
    EXPECT_EQ(EverShown(Message(CAD_MSG_CHANGE_NOW)), c.asked);
  }
}

TEST_F(LoginTest, TheNoticeAnsweredYesIsNeverAskedAgainAndNoEndsTheProgram) {
  // SetUp wrote the answer already, so the file has to go first. The three parts build on one
  // another through it: no leaves no answer behind, yes writes it, and the last login finds it and
  // asks nothing.
  fs::remove(SettingsPath());
  Play({{Message(CAD_MSG_NOTICE), {WIN_KEY_DOWN, WIN_KEY_ENTER}}});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  EXPECT_FALSE(EverShown(login_)) << "no login form after no";
  EXPECT_EQ(Settings().find("skipCUIDeprecatedMsg=Yes"), std::string::npos);

  Play({notice_});
  EXPECT_EQ(LclDisplayDepMsg(), SVC_OK);
  ExpectPlayed();
  EXPECT_NE(Settings().find("skipCUIDeprecatedMsg=Yes"), std::string::npos) << Settings();

  Play({{login_, {WIN_KEY_ESCAPE}}, leave_});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  EXPECT_FALSE(EverShown(Message(CAD_MSG_NOTICE)));
}

TEST_F(LoginTest, AnAnswerThatCannotBeWrittenIsShownAndAskedAgain) {
  fs::remove(SettingsPath());
  {
    // The faults last only for this block, so the second attempt below can write the file.
    syscall_faults::Guard faults;
    // The settings reach their place by a rename; making it fail leaves the answer unsaved
    // although the rest of the write went through.
    faults.FailFrom(syscall_faults::Call::kRename, 1, EIO);
    Play({notice_, {"33", {WIN_KEY_ENTER}}});
    // The failure is shown in a box, but the call still returns SVC_OK: yes counts for this run,
    // and the notice comes up again next time.
    EXPECT_EQ(LclDisplayDepMsg(), SVC_OK);
    ExpectPlayed();
  }
  EXPECT_EQ(Settings().find("skipCUIDeprecatedMsg"), std::string::npos) << Settings();
  Play({notice_});
  EXPECT_EQ(LclDisplayDepMsg(), SVC_OK);
  ExpectPlayed();
  EXPECT_NE(Settings().find("skipCUIDeprecatedMsg=Yes"), std::string::npos) << Settings();
}

TEST_F(LoginTest, TheExitKeyEndsEveryOpenFormWithoutAQuestion) {
  // F4 in the tree opens a further form, so the exit key is pressed with two levels above the
  // login form. The script ends there, and any question on the way out would find no answer.
  Play({{login_, LoginKeys("localhost", catalog_service::kUser, "secret")},
        {"Home", {kF4}},
        {Message(0xB00B4), {cad_fixture::kCtrlE}}});
  EXPECT_EQ(PrvUserLogin(), SVC_OK);
  ExpectPlayed();
  // The exit key leaves its mark in a flag that the outer forms can see, which is how they close
  // in turn without keys of their own.
  EXPECT_EQ(ExitRequest.load(), 1u);
  EXPECT_FALSE(EverShown(Message(CAD_MSG_LOGOUT)));
  EXPECT_FALSE(EverShown(Message(CAD_MSG_EXIT)));
  // Skipping the questions does not skip the logout: the catalog still gets its one request.
  EXPECT_EQ(Served(DTB_REQUEST_LOGOUT), 1u);
}

}  // namespace
