// Tests of the console administrator's object commands on a tree: delete and rename of marked
// objects, a new object where no class may be made, the view commands, the password change
// whose two new texts differ, a move of several marked objects and a paste onto an object that
// holds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chview.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/render.h"
#include "dtb/view.h"
#include "sup/guid.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using cad_fixture::Typed;
using tree_fixture::TreeTest;

constexpr uint32_t kDelete = 0xFF3004;
constexpr uint32_t kRename = 0xFF3005;
constexpr uint32_t kMove = 0xFF3003;
constexpr uint32_t kPassword = 0xFFF012;
constexpr uint32_t kCut = 0xFF3000;
constexpr uint32_t kPaste = 0xFF3002;
constexpr uint32_t kVerifyJobClass = 0x342;  // a job: no container, allowed in a folder

// Joins two key lists. Both come by value, so brace lists can be passed and calls nested:
// Then({WIN_KEY_END}, Then(Typed("ngle"), {WIN_KEY_F10})) gives End, the four letters, then F10.
std::vector<uint32_t> Then(std::vector<uint32_t> keys, std::vector<uint32_t> more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

// Starts each test from an open tree showing Top with A, B and C below it. The helpers share
// record_: Select leaves the selection there and Command hands it on, so a test calls Select
// before Command.
class CommandTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // A fatal failure in the base set-up returns only from that function; without this check the
    // set-up would go on with a fixture that was never finished.
    if (HasFatalFailure()) return;
    a_ = Add(top_, "A");
    b_ = Add(top_, "B");
    c_ = Add(top_, "C");
    ASSERT_NO_FATAL_FAILURE(OpenTree());
  }

  // The current item and the marked ones, as the tree's keys leave them.
  void Select(const std::string& current, const std::vector<std::string>& marked) {
    // The marks and the current item are set in the form first, because the sync at the end copies
    // them into record_, where Command reads them.
    for (const std::string& name : marked)
      ASSERT_EQ(WinMarkItem(form_, CAD_TREE_FIELD, IndexOf(name)), SVC_OK);
    ASSERT_EQ(WinSetCurrentItem(form_, CAD_TREE_FIELD, IndexOf(current)), SVC_OK);
    ASSERT_EQ(LclSyncSelectedObjectIds(&record_), SVC_OK);
  }

  // Queues the answers, runs the command on the selection held in record_ and then checks that the
  // script was used up. The status is kept in a local so that this check comes before the return.
  // An empty list stands for a command that should open nothing.
  uint32_t Command(uint32_t command, std::vector<Step> steps) {
    Play(std::move(steps));
    const uint32_t status =
        PrvProcessCommand(view_, &record_, command, record_.selectionCount, record_.selection);
    ExpectPlayed();
    return status;
  }

  // Reads the name from the catalog by id and not from the tree's lines, so a test sees what was
  // stored even where the tree was not redrawn.
  std::string Name(const SVC_GUID& id) {
    _tagDTBOBJECT object{};
    EXPECT_EQ(EntGetObject(view_, &id, 0, &object), SVC_OK);
    return object.name;
  }
  SVC_GUID Parent(const SVC_GUID& id) {
    _tagDTBOBJECT object{};
    EXPECT_EQ(EntGetObject(view_, &id, 0, &object), SVC_OK);
    return object.parentObjectId;
  }

  SVC_GUID a_{}, b_{}, c_{};
};

TEST_F(CommandTest, DeletingThreeMarkedObjectsAsksOnceAndDeletesThemAll) {
  ASSERT_NO_FATAL_FAILURE(Select("A", {"B", "C"}));
  // A is only the current item and B and C are the marked ones, so a count of 3 shows that the
  // sync takes the current item along with the marks.
  ASSERT_EQ(record_.selectionCount, 3u);
  EXPECT_EQ(Command(kDelete, {{Message(0xB0041), {WIN_KEY_ENTER}}}), SVC_OK);
  EXPECT_EQ(seen_.size(), 1u) << "one question";
  // The single answer covers the whole selection, yet each object has a delete request of its own.
  EXPECT_EQ(Served(DTB_REQUEST_DELETE_OBJECT), 3u);
  // With the last child gone Top also loses its plus sign; the next test shows the same line as
  // "Top+" while the children are there.
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top"}));
}

TEST_F(CommandTest, NoToTheQuestionDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(Select("B", {}));
  // A single object is named in the question, where several get the common message 0xB0041. Enter
  // alone would take the first answer, yes; Down moves to no first.
  EXPECT_EQ(Command(kDelete, {{"Delete \"B\"", {WIN_KEY_DOWN, WIN_KEY_ENTER}}}), CAD_CANCELLED);
  EXPECT_EQ(Served(DTB_REQUEST_DELETE_OBJECT), 0u);
  EXPECT_EQ(Items(), (std::vector<std::string>{"Top+", "  A", "  B", "  C"}));
}

TEST_F(CommandTest, EscapeInTheSecondRenameLeavesTheThirdAndShowsNoBox) {
  ASSERT_NO_FATAL_FAILURE(Select("A", {"B", "C"}));
  // The forms come in the order of the selection, the current item first. In the first, End puts
  // the cursor behind "A", so the typed "ngle" makes "Angle". Escape in the second ends the loop:
  // A keeps its new name and C is never asked about.
  EXPECT_EQ(Command(kRename, {{"Rename A", Then({WIN_KEY_END}, Then(Typed("ngle"), {WIN_KEY_F10}))},
                              {"Rename B", {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  EXPECT_EQ(seen_.size(), 2u) << "no error box after the cancelled form";
  EXPECT_EQ(Name(a_), "Angle");
  EXPECT_EQ(Name(b_), "B");
  EXPECT_EQ(Name(c_), "C");
  EXPECT_EQ(Served(DTB_REQUEST_RENAME_OBJECT), 1u);
}

TEST_F(CommandTest, ANewObjectWhereNoClassMayBeMadeShowsNoForm) {
  // An empty context for Top leaves no class that could be created in it, so the command has
  // nothing to offer and returns SVC_OK without a form.
  SetContextInfo(top_, _tagDTBCTX{});
  SVC_GUID ids[1] = {top_};
  Play({});
  EXPECT_EQ(PrvCreateNewObject(view_, ids), SVC_OK);
  EXPECT_TRUE(seen_.empty());
  // The call gets the id array as writable, so this checks that it did not put another id in place
  // of Top's when nothing was created.
  EXPECT_EQ(SvcCompareGuid(&ids[0], &top_), 0);
}

TEST_F(CommandTest, AViewCommandOpensATreeOfItsKindOnlyOnAnObject) {
  Play({});
  EXPECT_EQ(PrvProcessCommand(view_, nullptr, 0xFEFE02, 0, nullptr), SVC_OK);
  EXPECT_TRUE(seen_.empty()) << "nothing opens without an object";
  // The tree gets a view of its own kind through the program's context (the test's here).
  hContext = contexts_.back();
  Play({{Message(0xB001B), {WIN_KEY_ESCAPE}}});
  SVC_GUID ids[1] = {top_};
  EXPECT_EQ(PrvProcessCommand(view_, nullptr, 0xFEFE02, 1, ids), SVC_OK);
  // The program's context outlives this test, so it is cleared before the assertions below, one of
  // which can leave the test early.
  hContext = 0;
  ExpectPlayed();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_NE(seen_[0].find("Top"), std::string::npos) << seen_[0];
}

TEST_F(CommandTest, DifferingNewPasswordsAreRefusedAndTheFormStays) {
  SVC_GUID ids[1] = {root_};
  // The first Down leaves the form's first line untouched. The two texts differ in their last
  // letter only, "pass" against "past".
  const std::vector<uint32_t> keys =
      Then(Then({WIN_KEY_DOWN}, Typed("n3w-pass")), Then({WIN_KEY_DOWN}, Typed("n3w-past")));
  Play({{Message(CAD_MSG_PASSWORD_NEW), Then(keys, {WIN_KEY_F10})},
        {Message(CAD_MSG_PASSWORDS_DIFFER), {WIN_KEY_ENTER}},
        {Message(CAD_MSG_PASSWORD_NEW), {WIN_KEY_ESCAPE}}});
  EXPECT_EQ(PrvProcessCommand(view_, nullptr, kPassword, 1, ids), CAD_CANCELLED);
  ExpectPlayed();
  // The two texts are compared before the catalog is asked, so no password request may arrive, not
  // even a refused one.
  EXPECT_EQ(Served(DTB_REQUEST_PASSWORD), 0u);
}

TEST_F(CommandTest, AMoveOfSeveralMarkedObjectsMovesTheCurrentOnesOnly) {
  // The selection holds two objects here, but only the current one, A, gets a new parent; B is
  // marked and must stay under Top.
  ASSERT_NO_FATAL_FAILURE(Select("A", {"B"}));
  // The destination browser shows the tree's root and its children; C is the fourth item.
  EXPECT_EQ(
      Command(kMove, {{Message(0xB003F), {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_F10}}}),
      SVC_OK);
  // The parents are kept in locals because SvcCompareGuid takes addresses and Parent returns a
  // temporary.
  const SVC_GUID aParent = Parent(a_);
  const SVC_GUID bParent = Parent(b_);
  EXPECT_EQ(SvcCompareGuid(&aParent, &c_), 0);
  EXPECT_EQ(SvcCompareGuid(&bParent, &top_), 0);
}

TEST_F(CommandTest, APasteOntoAnObjectThatHoldsNothingPastesIntoItsParent) {
  // The job is added after SetUp opened the tree, so B has to be expanded before IndexOf can find
  // a "Verify" line to select.
  const SVC_GUID job = Add(b_, "Verify", kVerifyJobClass);
  ASSERT_EQ(PrvExpandLevel(&record_, static_cast<int32_t>(IndexOf("B"))), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(Select("A", {}));
  EXPECT_EQ(Command(kCut, {}), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(Select("Verify", {}));
  // This command's own selection is only the target, Verify; what to paste was left by the cut
  // before it, so the order of the two matters.
  EXPECT_EQ(Command(kPaste, {}), SVC_OK);
  EXPECT_TRUE(seen_.empty()) << "no error box";
  const SVC_GUID aParent = Parent(a_);
  const SVC_GUID jobParent = Parent(job);
  EXPECT_EQ(SvcCompareGuid(&aParent, &b_), 0) << "A went into the job's folder";
  EXPECT_EQ(SvcCompareGuid(&jobParent, &b_), 0);
}

TEST_F(CommandTest, AnObjectWithoutInstancesListsOnlyTheAnyLine) {
  // The value 7 matches no expected outcome, so the -1 found later must have been written by the
  // call.
  int32_t picked = 7;
  Play({{Message(0xB0086), {WIN_KEY_DOWN, WIN_KEY_F10}}});
  EXPECT_EQ(PrvViewInstances(view_, 1, &a_, &picked), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(picked, -1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].find(Message(0xB0085)), std::string::npos) << "no instance line";
  // The command lists the instances without the any line; Escape leaves it unshown.
  SVC_GUID ids[1] = {a_};
  Play({{Message(0xB037F), {WIN_KEY_ESCAPE}}});
  EXPECT_EQ(PrvProcessCommand(view_, nullptr, 0xFFF013, 1, ids), CAD_CANCELLED);
  ExpectPlayed();
  // Play starts seen_ afresh, so one screen here means one for the second script, not one more
  // after the first.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].find(Message(0xB0086)), std::string::npos) << seen_[0];
}

}  // namespace
