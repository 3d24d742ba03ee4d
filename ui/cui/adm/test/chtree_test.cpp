// Tests of the console administrator's catalog tree: the merge of a refresh keeps every item
// and expansion the catalog still has, a find that matches nothing says so once, and F10
// chooses only an object of a selectable class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cad_fixture.h"
#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "dbsxdel_int.h"
#include "dtb/object.h"
#include "sup/guid.h"

namespace {

using cad_fixture::CadTest;
using cad_fixture::Step;
using cad_fixture::Typed;

std::vector<uint32_t> Keys(std::vector<uint32_t> keys, uint32_t last) {
  keys.push_back(last);
  return keys;
}

constexpr uint32_t kFolderClass = 0x320;  // a folder that holds folders
constexpr uint32_t kF4 = 0x3E00;

class TreeTest : public CadTest {
 protected:
  void SetUp() override {
    CadTest::SetUp();
    if (HasFatalFailure()) return;
    view_ = View();
    ASSERT_NE(view_, 0u);
    top_ = Add(home_, "Top");
  }
  void TearDown() override {
    if (form_ != 0) {
      EXPECT_EQ(WinReleaseForm(form_), SVC_OK);
    }
    PrvDeinitView(&record_);
    CadTest::TearDown();
  }

  // Catalog changes come from the engine, as another client's would.
  SVC_GUID Add(const SVC_GUID& parent, const char* name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(
        DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, kFolderClass, 0, name, &id),
        SVC_OK)
        << name;
    return id;
  }
  void Delete(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &id, 0), SVC_OK);
  }

  // A tree on the folder, the folder itself as its first item, in a form that is not edited.
  void OpenTree() {
    PrvInitView(&record_);
    record_.view = view_;
    record_.root = top_;
    record_.showRoot = 1;
    record_.selectionMode = CAD_SELECT_LIST;
    record_.treeRows = 15;
    record_.treeColumns = 40;
    ASSERT_EQ(WinAllocateForm("tree", 0, -1, -1, 16, 60, 0, 0, &form_), SVC_OK);
    ASSERT_EQ(PrvAddViewToForm(form_, &record_), SVC_OK);
  }

  // Every item as its level's indentation and text, with "+" for an expanded one.
  std::vector<std::string> Items() {
    std::vector<std::string> items;
    uint32_t count = 0;
    EXPECT_EQ(WinGetNumberOfItems(form_, CAD_TREE_FIELD, &count), SVC_OK);
    for (uint32_t item = 0; item < count; ++item) {
      char text[256] = {};
      EXPECT_EQ(WinGetItemText(form_, CAD_TREE_FIELD, item, text, sizeof text), SVC_OK);
      uint32_t level = 0;
      uint32_t expanded = 0;
      EXPECT_EQ(WinGetTreeItemLevel(form_, CAD_TREE_FIELD, item, &level), SVC_OK);
      EXPECT_EQ(WinIsItemExpanded(form_, CAD_TREE_FIELD, item, &expanded), SVC_OK);
      items.push_back(std::string(level * 2, ' ') + text + (expanded != 0 ? "+" : ""));
    }
    return items;
  }

  uint32_t IndexOf(const std::string& name) {
    std::vector<std::string> items = Items();
    for (uint32_t item = 0; item < items.size(); ++item) {
      if (items[item].find(name) != std::string::npos) return item;
    }
    ADD_FAILURE() << name << " is no item";
    return 0;
  }

  SVC_HANDLE view_ = 0;
  SVC_GUID top_{};
  ViewCtl record_{};
  SVC_HANDLE form_ = 0;
};

TEST_F(TreeTest, ARefreshMergesTheCatalogAndKeepsEveryExpansion) {
  const SVC_GUID a = Add(top_, "A");
  const SVC_GUID b = Add(top_, "B");
  const SVC_GUID c = Add(top_, "C");
  Add(a, "A1");
  Add(b, "B1");
  Add(c, "C1");
  ASSERT_NO_FATAL_FAILURE(OpenTree());
  // Branches are read only when expanded.
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  A", "  B", "  C"}));
  ASSERT_EQ(PrvExpandLevel(&record_, static_cast<int32_t>(IndexOf("B"))), SVC_OK);
  ASSERT_EQ(PrvExpandLevel(&record_, static_cast<int32_t>(IndexOf("C"))), SVC_OK);
  const std::vector<std::string> before = {"Top+", "  A", "  B+", "    B1", "  C+", "    C1"};
  ASSERT_EQ(Items(), before);

  // Unchanged, a refresh changes nothing.
  ASSERT_EQ(PrvRefreshTree(&record_), SVC_OK);
  EXPECT_EQ(Items(), before);

  // The first child goes, a last one comes: exactly those two items change.
  Delete(a);
  Add(top_, "D");
  ASSERT_EQ(PrvRefreshTree(&record_), SVC_OK);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  B+", "    B1", "  C+", "    C1", "  D"}));

  // A child that comes between two expanded ones, and one that goes inside a branch.
  Add(top_, "BB");
  const SVC_GUID c2 = Add(c, "C2");
  ASSERT_EQ(PrvRefreshTree(&record_), SVC_OK);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  B+", "    B1", "  BB", "  C+", "    C1",
                                               "    C2", "  D"}));
  Delete(c2);
  ASSERT_EQ(PrvRefreshTree(&record_), SVC_OK);
  EXPECT_EQ(Items(),
            (std::vector<std::string>{"Top+", "  B+", "    B1", "  BB", "  C+", "    C1", "  D"}));
}

TEST_F(TreeTest, TheLastChildsRemovalKeepsItsParentAndTheItemsAfterIt) {
  const SVC_GUID a = Add(top_, "A");
  const SVC_GUID a1 = Add(a, "A1");
  Add(top_, "B");
  ASSERT_NO_FATAL_FAILURE(OpenTree());
  ASSERT_EQ(PrvExpandLevel(&record_, static_cast<int32_t>(IndexOf("A"))), SVC_OK);
  ASSERT_EQ(Items(), (std::vector<std::string>{"Top+", "  A+", "    A1", "  B"}));
  Delete(a1);
  ASSERT_EQ(PrvRefreshTree(&record_), SVC_OK);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  A", "  B"}));
}

class TreeDialogTest : public TreeTest {
 protected:
  // The tree dialog on the folder, 14 rows, with only objects of the class selectable (any
  // with 0); its result.
  uint32_t Browse(std::vector<Step> steps, uint32_t selectable = 0) {
    PrvInitView(&record_);
    record_.selectable[0] = selectable;
    record_.view = view_;
    record_.root = top_;
    record_.showRoot = 1;
    record_.selectionMode = CAD_SELECT_LIST;
    record_.style = CAD_STYLE_FORM;
    record_.title = "Objects";
    record_.formRow = -1;
    record_.formColumn = -1;
    record_.formRows = 14;
    record_.formColumns = 66;
    record_.treeColumn = 22;
    record_.treeRows = 14;
    record_.treeColumns = 44;
    Play(std::move(steps));
    const uint32_t status = PrvBrowseView(&record_);
    ExpectPlayed();
    return status;
  }
};

TEST_F(TreeDialogTest, APatternThatMatchesNothingIsReportedOnce) {
  Add(top_, "Daily");
  Add(top_, "Weekly");
  const std::string notFound = Message(CAD_MSG_NOT_FOUND);
  EXPECT_EQ(Browse({{"Weekly", {kF4}},
                    {Message(0xB00B4), Keys(Typed("M?nthly"), WIN_KEY_F10)},
                    {notFound, {WIN_KEY_ENTER}},
                    {"Weekly", {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[3].find(notFound), std::string::npos) << seen_[3];
}

TEST_F(TreeDialogTest, FindGoesToTheMatchAndOpensItsBranch) {
  const SVC_GUID jobs = Add(top_, "Jobs");
  Add(top_, "Weekly");
  const SVC_GUID daily = Add(jobs, "Daily");
  EXPECT_EQ(Browse({{"Weekly", {kF4}},
                    {Message(0xB00B4), Keys(Typed("D?ily"), WIN_KEY_F10)},
                    {"Daily", {WIN_KEY_F10}}}),
            SVC_OK);
  EXPECT_EQ(SvcCompareGuid(&record_.chosen, &daily), 0);
  EXPECT_EQ(SvcCompareGuid(&record_.found, &daily), 0);
}

TEST_F(TreeDialogTest, F10ChoosesOnlyAnObjectOfASelectableClass) {
  Add(top_, "Job");
  const struct {
    uint32_t selectable;
    std::vector<Step> steps;
    uint32_t status;
  } cases[] = {
      {kFolderClass, {{"Job", {WIN_KEY_F10}}}, SVC_OK},
      // F10 is refused and the dialog stays until Escape.
      {0x7A7, {{"Job", {WIN_KEY_F10}}, {"Job", {WIN_KEY_ESCAPE}}}, CAD_CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selectable);
    EXPECT_EQ(Browse(c.steps, c.selectable), c.status);
    EXPECT_EQ(SvcCompareGuid(&record_.chosen, &top_) == 0, c.status == SVC_OK);
  }
}

}  // namespace
