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
#include "sup/guid.h"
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
