// Tests of the console administrator's catalog tree: the merge of a refresh keeps every item
// and expansion the catalog still has, a find that matches nothing says so once, and F10
// chooses only an object of a selectable class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "sup/guid.h"
#include "sup/thread.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using cad_fixture::Typed;
using tree_fixture::kFolderClass;
using tree_fixture::TreeTest;

std::vector<uint32_t> Keys(std::vector<uint32_t> keys, uint32_t last) {
  keys.push_back(last);
  return keys;
}

constexpr uint32_t kF4 = 0x3E00;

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

TEST_F(TreeTest, StarExpandsUpToTheNextSiblingAndEscapeStopsIt) {
  const SVC_GUID a = Add(top_, "A");
  const SVC_GUID a1 = Add(a, "A1");
  Add(a1, "A11");
  const SVC_GUID b = Add(top_, "B");
  Add(b, "B1");
  ASSERT_NO_FATAL_FAILURE(OpenTree());
  busy_ = Message(0xB006D);
  Play({});
  ASSERT_EQ(PrvExpandAll(&record_, IndexOf("A")), SVC_OK);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  A+", "    A1+", "      A11", "  B"}));
  EXPECT_TRUE(seen_.empty()) << "the walk read no key";

  // Escape waiting: the walk stops after the first item.
  ASSERT_EQ(PrvCollapseLevel(&record_, IndexOf("A")), SVC_OK);
  memory_driver::Current().keys.push_back(WIN_KEY_ESCAPE);
  ASSERT_EQ(PrvExpandAll(&record_, IndexOf("A")), SVC_OK);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  A+", "    A1", "  B"}));
}

TEST_F(TreeTest, TheInformationAreaIsFilledOnlyWhenWiderThanNineColumns) {
  const struct {
    int32_t columns;
    bool filled;
  } cases[] = {{9, false}, {10, true}, {22, true}};
  // The service in the test's process leaves the context information to the relay.
  SetContextInfo(top_, _tagDTBCTX{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    if (form_ != 0) {
      ASSERT_EQ(WinReleaseForm(form_), SVC_OK);
    }
    form_ = 0;
    PrvDeinitView(&record_);
    ASSERT_NO_FATAL_FAILURE(OpenTree(c.columns));
    // The form stands unframed at the screen's top left; the test shows it without an edit.
    ASSERT_EQ(WinShowWindow(record_.window), SVC_OK);
    ASSERT_EQ(PrvUpdateInfoBar(&record_), SVC_OK);
    EXPECT_EQ(record_.infoInterval < 0, !c.filled);
    ASSERT_EQ(WinUpdateScreen(), SVC_OK);
    // The area shows the current object's information: its name among it.
    std::string area;
    for (uint32_t row = 0; row < 15; ++row)
      area += memory_driver::Current().Row(row, 0, static_cast<uint32_t>(c.columns)) + "\n";
    EXPECT_EQ(area.find("Top") != std::string::npos, c.filled) << area;
  }
}

TEST_F(TreeTest, ControlBytesInAnObjectsNameStayInsideTheInformationArea) {
  top_ = Add(home_, "Left\rRight\x1b");
  SetContextInfo(top_, _tagDTBCTX{});
  ASSERT_NO_FATAL_FAILURE(OpenTree(22));
  ASSERT_EQ(WinShowWindow(record_.window), SVC_OK);
  ASSERT_EQ(PrvUpdateInfoBar(&record_), SVC_OK);
  ASSERT_EQ(WinUpdateScreen(), SVC_OK);
  std::string area;
  for (uint32_t row = 0; row < 15; ++row) {
    const std::string line = memory_driver::Current().Row(row, 0, 22);
    // The area's text starts one column in: column 0 stays blank.
    EXPECT_EQ(line[0], ' ') << row << ": " << line;
    area += line + "\n";
  }
  EXPECT_NE(area.find("Left Right "), std::string::npos) << area;
}

TEST_F(TreeTest, ACurrentTaskListFollowsTheCatalogOnIdleOnceItsIntervalPassed) {
  constexpr uint32_t kTaskList = 0x210;
  const SVC_GUID tasks = Add(top_, "Tasks", kTaskList);
  Add(tasks, "T1");
  const struct {
    int32_t interval;
    std::vector<std::string> items;
  } cases[] = {
      {60000, {"Top+", "  Tasks"}},
      {0, {"Top+", "  Tasks+", "    T1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    if (form_ != 0) {
      ASSERT_EQ(WinReleaseForm(form_), SVC_OK);
    }
    form_ = 0;
    PrvDeinitView(&record_);
    ASSERT_NO_FATAL_FAILURE(OpenTree(20));
    ASSERT_EQ(WinSetCurrentItem(form_, CAD_TREE_FIELD, IndexOf("Tasks")), SVC_OK);
    record_.infoInterval = c.interval;
    ASSERT_EQ(SvcGetTimeInMilliseconds(&record_.infoTime), SVC_OK);
    ASSERT_EQ(PrvTreeIdle(&record_), SVC_OK);
    EXPECT_EQ(Items(), c.items);
  }
  // A task that comes meanwhile is shown at the next idle tick.
  Add(tasks, "T2");
  record_.infoInterval = 0;
  ASSERT_EQ(PrvTreeIdle(&record_), SVC_OK);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  Tasks+", "    T1", "    T2"}));
}

class TreeDialogTest : public TreeTest {
 protected:
  // The tree dialog on the folder, 14 rows, with only objects of the class selectable (any
  // with 0); its result.
  uint32_t Browse(std::vector<Step> steps, uint32_t selectable = 0,
                  const SVC_GUID* root = nullptr) {
    return BrowseTree(std::move(steps), view_, CAD_SELECT_LIST, selectable, 0, root);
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
  // The main tree names the catalog's root by its fixed id, whose object the parents the
  // catalog hands back name by its own id.
  const SVC_GUID catalogRoot = EntGetFixedObjectIdEx(0);
  const struct {
    const char* name;
    const SVC_GUID* root;
    std::vector<Step> steps;
  } cases[] = {
      {"the folder",
       &top_,
       {{"Weekly", {kF4}},
        {Message(0xB00B4), Keys(Typed("D?ily"), WIN_KEY_F10)},
        {"Daily", {WIN_KEY_F10}}}},
      {"the catalog's root by its fixed id",
       &catalogRoot,
       {{"", {kF4}},
        {Message(0xB00B4), Keys(Typed("D?ily"), WIN_KEY_F10)},
        {"Daily", {WIN_KEY_F10}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrvDeinitView(&record_);
    EXPECT_EQ(Browse(c.steps, 0, c.root), SVC_OK);
    EXPECT_EQ(SvcCompareGuid(&record_.chosen, &daily), 0);
    EXPECT_EQ(SvcCompareGuid(&record_.found, &daily), 0);
  }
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
