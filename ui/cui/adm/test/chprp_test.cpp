// Tests of the property-page and wizard frame: which pages a sheet shows and on which it opens,
// which pages are read-only and which are asked to save, a link's sheet, the commands that open
// a sheet on a given page, and a wizard's way back and out. The pages are the test's own modules,
// each a form with one text field that names its page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chint.h"
#include "cui/form.h"
#include "cui/strfield.h"
#include "dbsxobj_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/status.h"
#include "sup/guid.h"
#include "sup/status.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kFailing = SVC_NO_MEMORY;
constexpr uint32_t kWizardPages[] = {0x40010305, 0x40010306, 0x40010307};
constexpr uint32_t kModules = 8;
constexpr uint32_t kReportClass = 0x2A3;  // a class that lists pages

struct TestPage {
  UsrForm usr;
  char text[32];
};

struct Destroyed {
  uint32_t id;
  uint32_t save;
  SVC_GUID object;
  bool operator==(const Destroyed& other) const {
    return id == other.id && save == other.save && SvcCompareGuid(&object, &other.object) == 0;
  }
};

// The test's page modules: module N serves the id in slot N; a slot may be made to fail.
uint32_t g_ids[kModules] = {};
bool g_fails[kModules] = {};
std::vector<uint32_t> g_created;
std::vector<uint32_t> g_createFlags;
std::vector<Destroyed> g_destroyed;
std::vector<SVC_HANDLE> g_forms;  // the forms of the pages made, in the order made

std::string PageText(uint32_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "page-%08X", id);
  return text;
}

template <uint32_t N>
uint32_t Create(SVC_HANDLE, const SVC_GUID*, SVC_VARIANT*, uint32_t flags, void** page) {
  g_created.push_back(g_ids[N]);
  g_createFlags.push_back(flags);
  if (g_fails[N]) return kFailing;
  auto* made = new TestPage{};
  std::snprintf(made->text, sizeof made->text, "%s", PageText(g_ids[N]).c_str());
  uint32_t status =
      WinAllocateForm(made->text, WIN_STYLE_SINGLE, -1, -1, 5, 40, 0, 0, &made->usr.form);
  if (status == SVC_OK)
    status = WinAddStringToForm(made->usr.form, 1, 0, 1, 1, sizeof made->text, made->text);
  if (status != SVC_OK) {
    if (made->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(made->usr.form));
    delete made;
    return status;
  }
  g_forms.push_back(made->usr.form);
  *page = made;
  return SVC_OK;
}

template <uint32_t N>
uint32_t Destroy(SVC_HANDLE, const SVC_GUID* object, uint32_t save, void* page) {
  auto* made = static_cast<TestPage*>(page);
  g_destroyed.push_back({g_ids[N], save, *object});
  SUP_IGNORE_STATUS(WinReleaseForm(made->usr.form));
  delete made;
  return SVC_OK;
}

CadPageModule g_table[kModules] = {
    {0, Create<0>, Destroy<0>}, {0, Create<1>, Destroy<1>}, {0, Create<2>, Destroy<2>},
    {0, Create<3>, Destroy<3>}, {0, Create<4>, Destroy<4>}, {0, Create<5>, Destroy<5>},
    {0, Create<6>, Destroy<6>}, {0, Create<7>, Destroy<7>},
};

class FrameTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    g_created.clear();
    g_createFlags.clear();
    g_destroyed.clear();
    g_forms.clear();
  }
  void TearDown() override {
    PrvUsePageModules(nullptr, 0);
    TreeTest::TearDown();
  }

  // Modules for these ids, in this order; the failing ones answer with a status.
  void Modules(const std::vector<uint32_t>& ids, const std::vector<uint32_t>& failing = {}) {
    ASSERT_LE(ids.size(), kModules);
    for (uint32_t slot = 0; slot < kModules; ++slot) {
      g_ids[slot] = slot < ids.size() ? ids[slot] : 0;
      g_table[slot].id = g_ids[slot];
      g_fails[slot] = false;
      for (uint32_t id : failing) g_fails[slot] = g_fails[slot] || id == g_ids[slot];
    }
    PrvUsePageModules(g_table, static_cast<uint32_t>(ids.size()));
  }

  // A report below the tree's folder, listing at least `fewest` pages, each served by a module.
  void AddReport(uint32_t fewest, SVC_GUID* report, DTBPAGE* pages) {
    *report = Add(top_, "Report", kReportClass);
    ASSERT_EQ(EntGetPages(view_, report, pages), SVC_OK);
    ASSERT_GE(pages->count, fewest);
    ASSERT_LE(pages->count, kModules);
    ASSERT_NO_FATAL_FAILURE(Modules(std::vector<uint32_t>(pages->ids, pages->ids + pages->count)));
  }

  static DTBPAGE List(const std::vector<uint32_t>& ids, const std::vector<uint32_t>& modes = {}) {
    DTBPAGE pages{};
    pages.count = static_cast<uint32_t>(ids.size());
    for (uint32_t index = 0; index < ids.size(); ++index) {
      pages.ids[index] = ids[index];
      pages.modes[index] = index < modes.size() ? modes[index] : 0;
    }
    return pages;
  }

  // Which of the pages made are locked, while the sheet is edited.
  static std::vector<bool> LockedForms() {
    std::vector<bool> locked;
    for (SVC_HANDLE form : g_forms) {
      uint32_t flag = 0;
      EXPECT_EQ(WinIsFormLocked(form, &flag), SVC_OK);
      locked.push_back(flag != 0);
    }
    return locked;
  }

  std::vector<uint32_t> Saves() const {
    std::vector<uint32_t> saves;
    for (const Destroyed& destroyed : g_destroyed) saves.push_back(destroyed.save);
    return saves;
  }
};

TEST_F(FrameTest, AFailingPageIsLeftOutAndTheFirstPageCountsAmongTheOthers) {
  const std::vector<uint32_t> ids = {0x10001, 0x10002, 0x10003, 0x10004, 0x10005};
  ASSERT_NO_FATAL_FAILURE(Modules(ids, {0x10002}));
  const DTBPAGE pages = List(ids);
  std::string tabs;
  Play({
      {"", {WIN_KEY_ENTER}},  // the failing page's error box
      {PageText(0x10003), {WIN_KEY_RIGHT}, [&] { tabs = Screen(); }},
      {PageText(0x10004), {WIN_KEY_F10}},
  });
  EXPECT_EQ(PrvShowPages(view_, &top_, "Top", &pages, true, 0x10003), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(g_created, ids) << "every page is asked for, in list order";
  EXPECT_EQ(g_forms.size(), 4u) << "four tabs";
  for (uint32_t id : {0x10001u, 0x10003u, 0x10004u, 0x10005u})
    EXPECT_NE(tabs.find(PageText(id)), std::string::npos) << PageText(id) << " on\n" << tabs;
  EXPECT_EQ(tabs.find(PageText(0x10002)), std::string::npos) << "no tab of the failed page";
  const std::vector<Destroyed> destroyed = {
      {0x10001, 1, top_}, {0x10003, 1, top_}, {0x10004, 1, top_}, {0x10005, 1, top_}};
  EXPECT_EQ(g_destroyed, destroyed) << "the made pages only, in list order, each saved";
}

TEST_F(FrameTest, ReadOnlyPagesAndWhatIsSaved) {
  const uint32_t kGeneral = 0x40010100;
  const uint32_t kOther = 0x40010900;
  const struct {
    const char* name;
    bool locked;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> modes;
    uint32_t key;
    uint32_t result;
    std::vector<bool> readOnly;
    std::vector<uint32_t> saves;
  } cases[] = {
      {"locked object, accepted",
       true,
       {kGeneral, kOther},
       {0, 0},
       WIN_KEY_F10,
       0,
       {false, false},
       {1, 1}},
      {"locked object, left",
       true,
       {kGeneral, kOther},
       {0, 0},
       WIN_KEY_ESCAPE,
       66,
       {false, false},
       {0, 0}},
      {"a read-only page is never saved",
       true,
       {kGeneral, kOther},
       {0x1, 0},
       WIN_KEY_F10,
       0,
       {true, false},
       {0, 1}},
      {"failed lock: all but the logs page read-only",
       false,
       {kGeneral, CAD_PAGE_LOGS, kOther},
       {0, 0, 0},
       WIN_KEY_F10,
       0,
       {true, false, true},
       {0, 1, 0}},
      {"failed lock, read-only logs page",
       false,
       {CAD_PAGE_LOGS},
       {0x1},
       WIN_KEY_F10,
       0,
       {true},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_created.clear();
    g_destroyed.clear();
    g_forms.clear();
    ASSERT_NO_FATAL_FAILURE(Modules(c.ids));
    const DTBPAGE pages = List(c.ids, c.modes);
    std::vector<bool> readOnly;
    Play({{PageText(c.ids[0]), {c.key}, [&] { readOnly = LockedForms(); }}});
    EXPECT_EQ(PrvShowPages(view_, &top_, "Top", &pages, c.locked, c.ids[0]), c.result);
    ExpectPlayed();
    EXPECT_EQ(readOnly, c.readOnly);
    EXPECT_EQ(Saves(), c.saves);
  }
}

TEST_F(FrameTest, AnObjectWithoutPagesShowsNoSheet) {
  ASSERT_NO_FATAL_FAILURE(Modules({0x10001}));
  const struct {
    const char* name;
    DTBPAGE pages;
  } cases[] = {{"empty list", List({})}, {"ids without a module", List({0x7777, 0x8888})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Play({});
    EXPECT_EQ(PrvShowPages(view_, &top_, "Top", &c.pages, true, 0), 66u);
    EXPECT_TRUE(seen_.empty()) << "nothing waited for a key";
    EXPECT_TRUE(g_destroyed.empty());
  }
}

TEST_F(FrameTest, ALinkOpensItsTargetsSheetAndLocksTheTarget) {
  const SVC_GUID target = Add(top_, "Target", kReportClass);
  _tagDTBOBJECT link{};
  link.classId = kReportClass;
  link.flags = DTB_OBJECT_FLAG_LINK;
  link.link = target;
  std::strcpy(link.name, "Link");
  SVC_GUID linkId{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddObject(&engine_, &top_, DTB_OPTION_UNCHECKED, &link, &linkId), SVC_OK);
  }
  DTBPAGE pages{};
  ASSERT_EQ(EntGetPages(view_, &target, &pages), SVC_OK);
  ASSERT_GT(pages.count, 0u) << "the folder class lists pages";
  ASSERT_LE(pages.count, kModules);
  ASSERT_NO_FATAL_FAILURE(Modules(std::vector<uint32_t>(pages.ids, pages.ids + pages.count)));
  bool targetLocked = false;
  Play({{PageText(pages.ids[0]), {WIN_KEY_F10}, [&] {
           targetLocked = EntLockObject(view_, &target) == DTB_STATUS_OBJECT_LOCKED;
         }}});
  EXPECT_EQ(PrvEditProperties(view_, &linkId, pages.ids[0]), SVC_OK);
  ExpectPlayed();
  EXPECT_TRUE(targetLocked) << "the target is locked while its sheet is open";
  ASSERT_EQ(g_destroyed.size(), pages.count);
  for (const Destroyed& destroyed : g_destroyed)
    EXPECT_EQ(SvcCompareGuid(&destroyed.object, &target), 0) << "the target's pages";
  EXPECT_EQ(EntLockObject(view_, &target), SVC_OK) << "unlocked after the sheet";
  EXPECT_EQ(EntUnlockObject(view_, &target), SVC_OK);
}

TEST_F(FrameTest, AnObjectLockedElsewhereShowsReadOnlyPagesAndKeepsThatLock) {
  SVC_GUID report{};
  DTBPAGE pages{};
  ASSERT_NO_FATAL_FAILURE(AddReport(1, &report, &pages));
  ASSERT_EQ(EntLockObject(view_, &report), SVC_OK);
  std::vector<bool> readOnly;
  Play({{PageText(pages.ids[0]), {WIN_KEY_F10}, [&] { readOnly = LockedForms(); }}});
  EXPECT_EQ(PrvEditProperties(view_, &report, pages.ids[0]), SVC_OK) << "F10 still gives 0";
  ExpectPlayed();
  for (uint32_t index = 0; index < readOnly.size(); ++index)
    EXPECT_EQ(readOnly[index], pages.ids[index] != CAD_PAGE_LOGS) << std::hex << pages.ids[index];
  for (uint32_t save : Saves()) EXPECT_EQ(save, pages.ids[0] == CAD_PAGE_LOGS ? 1u : 0u);
  EXPECT_EQ(EntLockObject(view_, &report), uint32_t{DTB_STATUS_OBJECT_LOCKED})
      << "the other holder's lock stays";
  EXPECT_EQ(EntUnlockObject(view_, &report), SVC_OK);
}

TEST_F(FrameTest, AWizardGoesBackOnEscapeAndEndsOnTheFirstPage) {
  ASSERT_NO_FATAL_FAILURE(
      Modules(std::vector<uint32_t>(std::begin(kWizardPages), std::end(kWizardPages))));
  SVC_GUID none{};
  ASSERT_EQ(EntInvalidateObjectId(&none), SVC_OK);
  SVC_GUID created = none;
  Play({
      {PageText(kWizardPages[0]), {WIN_KEY_F10}},
      {PageText(kWizardPages[1]), {WIN_KEY_ESCAPE}},
      {PageText(kWizardPages[0]), {WIN_KEY_ESCAPE}},
  });
  EXPECT_EQ(PrvWizard(view_, 0xFF8300, 0, nullptr, &created), 66u);
  ExpectPlayed();
  EXPECT_EQ(seen_.size(), 3u) << "no error box after the wizard was left";
  EXPECT_EQ(SvcCompareGuid(&created, &none), 0) << "nothing was made";
  for (uint32_t flags : g_createFlags) EXPECT_EQ(flags, uint32_t{CAD_PAGE_WIZARD});
  ASSERT_EQ(g_destroyed.size(), g_created.size()) << "every page made is destroyed";
  for (const Destroyed& destroyed : g_destroyed) EXPECT_EQ(destroyed.save, 1u);
}

TEST_F(FrameTest, TheWizardCommandsAreRoutedToTheFrame) {
  ASSERT_NO_FATAL_FAILURE(Modules({0x4001030B}));
  ASSERT_NO_FATAL_FAILURE(OpenTree());
  ASSERT_EQ(LclSyncSelectedObjectIds(&record_), SVC_OK);
  ASSERT_EQ(record_.selectionCount, 1u);
  Play({{PageText(0x4001030B), {WIN_KEY_ESCAPE}}});
  EXPECT_EQ(PrvProcessCommand(view_, &record_, 0xFF840D, 1, record_.selection), 66u);
  ExpectPlayed();
  EXPECT_EQ(seen_.size(), 1u) << "no error box";
  EXPECT_EQ(g_created, std::vector<uint32_t>{0x4001030B});
}

}  // namespace

namespace {

TEST_F(FrameTest, F3InTheTreeOpensTheCurrentObjectsSheet) {
  SVC_GUID report{};
  DTBPAGE pages{};
  ASSERT_NO_FATAL_FAILURE(AddReport(1, &report, &pages));
  ASSERT_NO_FATAL_FAILURE(OpenTree());
  Play({{"Top", {'+', WIN_KEY_DOWN, 0x3D00}},
        {PageText(pages.ids[0]), {WIN_KEY_F10}},
        {"Report", {WIN_KEY_ESCAPE}}});
  SUP_IGNORE_STATUS(WinEditForm(form_));
  ExpectPlayed();
  ASSERT_EQ(g_destroyed.size(), pages.count);
  for (const Destroyed& destroyed : g_destroyed) {
    EXPECT_EQ(SvcCompareGuid(&destroyed.object, &report), 0) << "the current item's pages";
    EXPECT_EQ(destroyed.save, 1u);
  }
}

// How often a text is on the screen: a sheet shows each page's title on its tab and the open
// page's text field below the tabs as well.
size_t Occurrences(const std::string& screen, const std::string& text) {
  size_t count = 0;
  for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
    ++count;
  return count;
}

// The general command opens the sheet on the page the object's record names as its own (a
// driver instance's page, in other-information word 2); properties open on the general page,
// which the report does not list, so on its first. Either way the object is made current.
TEST_F(FrameTest, TheGeneralCommandOpensTheObjectsOwnPage) {
  SVC_GUID report{};
  DTBPAGE pages{};
  ASSERT_NO_FATAL_FAILURE(AddReport(2, &report, &pages));
  const uint32_t own = pages.ids[pages.count - 1];
  const struct {
    uint32_t command;
    uint32_t ownWord;
    uint32_t opened;
  } cases[] = {
      {0xFF2005, own, own},
      {0xFF2005, 0, pages.ids[0]},
      {0xFF2004, own, pages.ids[0]},
  };
  ASSERT_NO_FATAL_FAILURE(OpenTree());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SCOPED_TRACE(c.ownWord);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsUpdateObjectInfo(&engine_, &report, 2, c.ownWord), SVC_OK);
    }
    ASSERT_EQ(WinSetCurrentItem(form_, CAD_TREE_FIELD, 0), SVC_OK);
    std::string shown;
    Play({{PageText(c.opened), {WIN_KEY_F10}, [&] { shown = Screen(); }}});
    SVC_GUID ids[1] = {report};
    EXPECT_EQ(PrvProcessCommand(view_, &record_, c.command, 1, ids), SVC_OK);
    ExpectPlayed();
    for (uint32_t index = 0; index < pages.count; ++index) {
      const uint32_t id = pages.ids[index];
      EXPECT_EQ(Occurrences(shown, PageText(id)), id == c.opened ? 2u : 1u)
          << PageText(id) << " on\n"
          << shown;
    }
    uint32_t current = 0;
    ASSERT_EQ(WinGetCurrentItem(form_, CAD_TREE_FIELD, &current), SVC_OK);
    EXPECT_EQ(current, IndexOf("Report")) << "the object is made current";
  }
}

}  // namespace
