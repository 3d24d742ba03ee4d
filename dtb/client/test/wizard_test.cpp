// Tests of the wizard driver: a scripted page callback walks the pages forward and back,
// renames on the name page and answers the name-taken questions; the catalog is the
// in-process real service, so the objects a wizard creates and deletes are real ones.
#include "dtb/wizard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "catalog_service.h"
#include "dbsxlogin_int.h"
#include "dtb/class.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/status.h"
#include "dtb/util.h"
#include "sup/event.h"
#include "sup/status.h"

namespace {

using catalog_service::ServiceTest;

constexpr uint32_t kBackupWizard = 0xFF8000;
constexpr uint32_t kEjectWizard = 0xFF8404;
constexpr uint32_t kRecoveryDisc = 0xFF8300;
constexpr uint32_t kVirtualLoader = 0xFF8320;
constexpr uint32_t kNamePage = DTB_WIZARD_NAME_PAGE;

// One edit of a page: where the user goes, and the name typed first when there is one.
struct Edit {
  uint32_t navigation;
  std::string name;
  bool rename = false;
};

struct Script {
  std::deque<Edit> edits;
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // step, page id
  uint32_t replaceAnswer = 0;
  uint32_t failStep = 0;  // a step the callback fails with 14
  uint32_t failPage = 0;
};

uint32_t Callback(_tagDTBWIZ* w, uint32_t step, void* value) {
  auto* s = static_cast<Script*>(value);
  const uint32_t page = w->pageIds[w->currentPage];
  s->calls.emplace_back(step, page);
  if (step == s->failStep && (s->failPage == 0 || s->failPage == page)) return SVC_NO_MEMORY;
  if (step == DTB_WIZARD_STEP_EDIT) {
    if (s->edits.empty()) {
      w->navigation = DTB_WIZARD_GO_BACK;  // a runaway script cancels
      return SVC_OK;
    }
    const Edit edit = s->edits.front();
    s->edits.pop_front();
    if (edit.rename) std::snprintf(w->objectName, sizeof w->objectName, "%s", edit.name.c_str());
    w->navigation = edit.navigation;
  }
  if (step == DTB_WIZARD_STEP_REPLACE) return s->replaceAnswer;
  return SVC_OK;
}

Edit Next(const std::string& name = "") {
  return Edit{DTB_WIZARD_GO_NEXT, name, !name.empty()};
}
Edit Back() {
  return Edit{DTB_WIZARD_GO_BACK, "", false};
}

constexpr char kWizardUser[] = "Wizard";
constexpr char kPassword[] = "wizard-2";

// A new user sets a password at its first login; this one takes the test's.
uint32_t SetFirstPassword(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != DTB_EVENT_LOGIN_WARNING || arguments == nullptr) return SVC_NOT_HANDLED;
  if (arguments[0].value.u32 != DTB_STATUS_PASSWORD_REQUIRED) return SVC_NOT_HANDLED;
  const SVC_GUID user = arguments[2].value.guid;
  return EntChangePassword(arguments[1].value.handle, &user, "", kPassword);
}

// The wizards run for a user of the catalog's own, whose home holds what they create.
class WizardTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetUserStore(nullptr);
    DtbWellKnownIds().security = security_;
    user_ = AddUser(kWizardUser);
    ASSERT_EQ(
        SvcAllocateEventHandler(SetFirstPassword, "Test: first password", 0, nullptr, &handler_),
        SVC_OK);
    ASSERT_EQ(EntAllocateContext(&context_), SVC_OK);
    ASSERT_EQ(EntLoginEx(context_, "", kWizardUser, "", 0, 0, nullptr), SVC_OK);
    ASSERT_EQ(EntAllocateView(context_, nullptr, 7, &view_), SVC_OK);
    jobs_ = EntGetFixedObjectIdEx(6);
    ASSERT_EQ(EntNormalizeObjectId(view_, &jobs_), SVC_OK);
    ASSERT_EQ(EntCheckObjectId(&jobs_), 0u) << "the fixed id names the login's home";
  }
  void TearDown() override {
    if (context_ != 0) {
      EXPECT_EQ(EntReleaseContext(context_), SVC_OK);
    }
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    DtbWellKnownIds().security = SVC_GUID{};
    ServiceTest::TearDown();
  }

  uint32_t Run(uint32_t command, SVC_GUID* result) {
    EntInvalidateObjectId(result);
    return EntWizard(view_, command, 0, nullptr, Callback, &script_, result);
  }

  bool Exists(const char* name, SVC_GUID* id = nullptr) {
    SVC_GUID found{};
    const uint32_t status = EntFindObject(view_, &jobs_, name, 0, &found);
    if (id != nullptr) *id = found;
    return status == SVC_OK;
  }

  uint32_t Count(uint32_t step, uint32_t page = 0) const {
    uint32_t n = 0;
    for (const auto& [s, p] : script_.calls) n += s == step && (page == 0 || p == page) ? 1 : 0;
    return n;
  }

  SVC_GUID user_{};
  SVC_HANDLE handler_ = 0;
  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
  SVC_GUID jobs_{};
  Script script_;
};

TEST_F(WizardTest, OnlyTheTableCommandsAreWizards) {
  for (const uint32_t command :
       {0xFF8000u, 0xFF8004u, 0xFF8100u, 0xFF8300u, 0xFF8320u, 0xFF840Du, 0xFF840Fu}) {
    EXPECT_EQ(EntIsCommandWizardLike(command), 1u) << std::hex << command;
  }
  for (const uint32_t command : {0xFF8403u, 0xFF840Bu, 0xFF840Cu, 0xFF8005u, 0u}) {
    EXPECT_EQ(EntIsCommandWizardLike(command), 0u) << std::hex << command;
  }
  SVC_GUID result{};
  EXPECT_EQ(Run(0xFF840B, &result), SVC_NOT_HANDLED);
  EXPECT_TRUE(script_.calls.empty()) << "no page of a command that is not a wizard is called";
}

TEST_F(WizardTest, AFinishedWizardKeepsItsObjectUnderTheNameGiven) {
  script_.edits = {Next("Eject weekly"), Next()};
  SVC_GUID result{};
  ASSERT_EQ(Run(kEjectWizard, &result), SVC_OK);
  SVC_GUID id{};
  ASSERT_TRUE(Exists("Eject weekly", &id));
  EXPECT_TRUE(store_fixture::Same(id, result));
  uint32_t command = 0;
  ASSERT_EQ(EntGetProperty(view_, &id, 0x10300, sizeof command, 0, &command), SVC_OK);
  EXPECT_EQ(command, kEjectWizard);
  // Every page set up once, released once; the start step once for page 0.
  EXPECT_EQ(Count(DTB_WIZARD_STEP_SETUP), 2u);
  EXPECT_EQ(Count(DTB_WIZARD_STEP_RELEASE), 2u);
  EXPECT_EQ(Count(DTB_WIZARD_STEP_START, kNamePage), 1u);
  EXPECT_EQ(Count(DTB_WIZARD_STEP_NEXT, kNamePage), 1u);
}

TEST_F(WizardTest, BackOnTheFirstPageCancelsAndDeletesTheObjectMade) {
  script_.edits = {Next("Eject nightly"), Back(), Back()};
  SVC_GUID result{};
  EXPECT_EQ(Run(kEjectWizard, &result), SVC_STOP_REQUESTED);
  EXPECT_FALSE(Exists("Eject nightly"));
  EXPECT_NE(EntCheckObjectId(&result), 0u) << "the result is not written on failure";
  EXPECT_EQ(Count(DTB_WIZARD_STEP_SETUP), Count(DTB_WIZARD_STEP_RELEASE));
}

TEST_F(WizardTest, LeavingTheNamePageAgainCreatesOnceAndARenameCreatesAgain) {
  // Same name twice: one object. Then a new name: the first goes, one of the new name stays.
  script_.edits = {Next("Eject A"), Back(), Next(), Back(), Next("Eject B"), Next()};
  SVC_GUID result{};
  ASSERT_EQ(Run(kEjectWizard, &result), SVC_OK);
  EXPECT_FALSE(Exists("Eject A"));
  SVC_GUID id{};
  ASSERT_TRUE(Exists("Eject B", &id));
  EXPECT_TRUE(store_fixture::Same(id, result));
  // The page after the name page was released and set up again for the rename.
  EXPECT_EQ(Count(DTB_WIZARD_STEP_SETUP, 0x40010202), 2u);
  EXPECT_EQ(Count(DTB_WIZARD_STEP_RELEASE, 0x40010202), 2u);
}

TEST_F(WizardTest, ANameTooLongIsCutOnAWholeCharacter) {
  const struct {
    std::string name;
    size_t kept;
  } kCases[] = {
      {std::string(200, 'a'), 192},
      // 191 ASCII bytes then a two-byte character that would end at byte 193: it goes.
      {std::string(191, 'b') + "\xC3\xA9" + "tail", 191},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kept);
    script_ = Script{};
    script_.edits = {Next(c.name), Next()};
    SVC_GUID result{};
    ASSERT_EQ(Run(kEjectWizard, &result), SVC_OK);
    _tagDTBOBJECT record{};
    ASSERT_EQ(EntGetObject(view_, &result, 0, &record), SVC_OK);
    EXPECT_EQ(std::string(record.name), c.name.substr(0, c.kept));
  }
}

TEST_F(WizardTest, ATakenJobNameIsReplacedOnlyWhenTheUserAgrees) {
  _tagDTBOBJECT record = ServiceTest::Named(0x354, "Eject taken");
  SVC_GUID existing{};
  ASSERT_EQ(EntAddObject(view_, &jobs_, 64, &record, &existing), SVC_OK);

  script_.replaceAnswer = 1;  // keep the existing one: the wizard ends with that answer
  script_.edits = {Next("Eject taken")};
  SVC_GUID result{};
  EXPECT_EQ(Run(kEjectWizard, &result), 1u);
  SVC_GUID id{};
  ASSERT_TRUE(Exists("Eject taken", &id));
  EXPECT_TRUE(store_fixture::Same(id, existing));

  script_ = Script{};
  script_.edits = {Next("Eject taken"), Next()};
  ASSERT_EQ(Run(kEjectWizard, &result), SVC_OK);
  EXPECT_EQ(Count(DTB_WIZARD_STEP_REPLACE, kNamePage), 1u);
  ASSERT_TRUE(Exists("Eject taken", &id));
  EXPECT_TRUE(store_fixture::Same(id, result));
  EXPECT_FALSE(store_fixture::Same(id, existing));
}

TEST_F(WizardTest, AFailingPageEndsTheWizardAndLeavesNothingBehind) {
  const struct {
    uint32_t step;
    uint32_t page;
  } kCases[] = {
      {DTB_WIZARD_STEP_SETUP, 0x40010202},  // the page after the name page, set up on leaving
      {DTB_WIZARD_STEP_EDIT_DONE, 0x40010202},
      {DTB_WIZARD_STEP_START, kNamePage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.step);
    script_ = Script{};
    script_.failStep = c.step;
    script_.failPage = c.page;
    script_.edits = {Next("Eject failing"), Next()};
    SVC_GUID result{};
    EXPECT_EQ(Run(kEjectWizard, &result), SVC_NO_MEMORY);
    EXPECT_FALSE(Exists("Eject failing"));
    EXPECT_EQ(Count(DTB_WIZARD_STEP_RELEASE),
              Count(DTB_WIZARD_STEP_SETUP) - (c.step == DTB_WIZARD_STEP_SETUP ? 1u : 0u))
        << "every page set up is released";
  }
}

TEST_F(WizardTest, TheRecoveryDiscWizardCreatesNothing) {
  script_.edits = {Next(), Next(), Next()};
  SVC_GUID result{};
  ASSERT_EQ(Run(kRecoveryDisc, &result), SVC_OK);
  EXPECT_NE(EntCheckObjectId(&result), 0u) << "no object id";
  EXPECT_EQ(Count(DTB_WIZARD_STEP_SETUP), 3u);
}

TEST_F(WizardTest, AVirtualLoaderNeedsTheNodesDevicesContainer) {
  // This test's node is not registered, so it has no devices container to hold the library.
  script_.edits = {Next("Library")};
  SVC_GUID result{};
  EXPECT_EQ(Run(kVirtualLoader, &result), SVC_NOT_FOUND);
  EXPECT_EQ(Count(DTB_WIZARD_STEP_SETUP), Count(DTB_WIZARD_STEP_RELEASE));
}

TEST_F(WizardTest, TheBackupWizardsPageTitlesCarryTheName) {
  std::vector<std::string> titles;
  struct Recorder {
    Script script;
    std::vector<std::string>* titles;
  } recorder{{}, &titles};
  recorder.script.edits = {Next("Nightly"), Back(), Back()};
  SVC_GUID result{};
  const auto record = [](_tagDTBWIZ* w, uint32_t step, void* value) -> uint32_t {
    auto* r = static_cast<Recorder*>(value);
    if (step == DTB_WIZARD_STEP_EDIT) r->titles->emplace_back(w->pageTitle);
    return Callback(w, step, &r->script);
  };
  EXPECT_EQ(EntWizard(view_, kBackupWizard, 0, nullptr, record, &recorder, &result),
            SVC_STOP_REQUESTED);
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_NE(titles[1].find("Nightly"), std::string::npos) << titles[1];
  EXPECT_FALSE(Exists("Nightly"));
}

}  // namespace
