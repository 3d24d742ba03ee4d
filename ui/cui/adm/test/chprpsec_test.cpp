// Tests of the object-set field on the security pages: what the pick list offers, moves and the
// record a save writes, the rights editor, and a full set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chint.h"
#include "cui/form.h"
#include "cui/list.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "sup/status.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kUserClass = 0x271;
constexpr uint32_t kGroupClass = 0x272;
constexpr uint32_t kMembers = 0x22010108;
constexpr uint32_t kTrustees = 0x24010107;
// Field number of the member list in the page's form; Lines passes it to read the items back.
constexpr uint32_t kSetField = 256;
// F5 marks the current line and leaves the cursor there. The cases count on that when they go on
// with Down from the line just marked.
constexpr uint32_t kF5 = 0x3F00;
// F8 moves the current line one place up and Shift-F8 one place down. The cursor stays with the
// moved line, so pressing the key again moves the same member further.
constexpr uint32_t kF8 = 0x4200;
constexpr uint32_t kF15 = 0x5800;  // marks every line
constexpr uint32_t kShiftF8 = 0x5B00;

// Runs the page for real against the test database: Put stores a set record, EditPage opens the
// page and plays keys into it, and Get reads back what was saved. Expected records come from
// Record, so a test can compare whole records byte by byte.
class SetPageTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so without this
    // check the lines below would go on with a view that may not be open.
    if (HasFatalFailure()) return;
    hDatabaseView = view_;
    security_ = EntGetFixedObjectIdEx(3);
    group_ = Add(security_, "Staff", kGroupClass);
    // The order here fixes the indexes used throughout: users_[0] is Ann, 1 is Bob, 2 is Cid and 3
    // is Dee.
    for (const char* name : {"Ann", "Bob", "Cid", "Dee"})
      users_.push_back(Add(security_, name, kUserClass));
  }
  void TearDown() override {
    // The global goes back to 0 before the base class tears down, so it does not outlive this
    // test's view.
    hDatabaseView = 0;
    TreeTest::TearDown();
  }

  // A set record with these members at these entries, each with the value {5, 0, mask}.
  static _tagDTBPRP_SET Record(const std::vector<std::pair<uint32_t, SVC_GUID>>& members,
                               uint32_t mask) {
    // Zeroes first, then whatever EntClearSet puts into unused entries. The tests compare records
    // with memcmp, so the entries nobody fills must match those of a saved record too.
    _tagDTBPRP_SET set{};
    EntClearSet(&set);
    // The entry is used as an array index without a check; callers stay within 0 to 99.
    for (const auto& [entry, id] : members) {
      set.members[entry] = id;
      set.values[entry].type = 5;
      set.values[entry].value.u32 = mask;
    }
    return set;
  }
  // The ASSERT leaves only Put itself, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void Put(const SVC_GUID& object, uint32_t property, const _tagDTBPRP_SET& set) {
    ASSERT_EQ(EntPutProperty(view_, &object, property, sizeof set, 0, &set), SVC_OK);
  }
  // A function that returns a value cannot use ASSERT, so a failed read is recorded and the set is
  // returned all the same; the comparison after it then runs on whatever it holds.
  _tagDTBPRP_SET Get(const SVC_GUID& object, uint32_t property) {
    _tagDTBPRP_SET set{};
    EXPECT_EQ(EntGetProperty(view_, &object, property, sizeof set, 0, &set), SVC_OK);
    return set;
  }

  // The page of the property edited with the script, then destroyed with save 1.
  uint32_t EditPage(const SVC_GUID& object, uint32_t property, std::vector<Step> steps,
                    std::vector<std::string>* lines = nullptr) {
    void* page = nullptr;
    const uint32_t created = PrvCreateObjSetPage(view_, property, &object, &page);
    EXPECT_EQ(created, SVC_OK);
    // Without a page there is no form to edit, so the script is not played and the status of the
    // creation goes back.
    if (page == nullptr) return created;
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    // The keys must be queued before WinEditForm, which returns only when one of them ends the
    // edit.
    Play(std::move(steps));
    const uint32_t edited = WinEditForm(form);
    ExpectPlayed();
    // The lines are read while the form still exists, that is before the page is destroyed. They
    // show the list as edited, even when Escape means that nothing is saved.
    if (lines != nullptr) *lines = Lines(form);
    // The page is destroyed on both ways out, but the save argument is 1 only if the edit ended
    // with SVC_OK. After Escape the edit gives 66 and the argument is 0.
    const uint32_t saved = PrvDestroyObjSetPage(view_, &object, edited == SVC_OK ? 1 : 0, page);
    // The status of the edit comes before that of the save, so SVC_OK means that both succeeded
    // and 66 tells of a cancelled edit.
    return edited != SVC_OK ? edited : saved;
  }
  static std::vector<std::string> Lines(SVC_HANDLE form) {
    std::vector<std::string> lines;
    uint32_t count = 0;
    EXPECT_EQ(WinGetNumberOfItems(form, kSetField, &count), SVC_OK);
    for (uint32_t item = 0; item < count; ++item) {
      char text[256] = {};
      EXPECT_EQ(WinGetItemText(form, kSetField, item, text, sizeof text), SVC_OK);
      lines.push_back(text);
    }
    return lines;
  }

  SVC_GUID security_{};
  SVC_GUID group_{};
  std::vector<SVC_GUID> users_;
};

// The group holds Bob, so the pick list offers admin, Ann, Cid and Dee, and what is picked is
// added after Bob. Each script ends with Escape on the page, so nothing is stored and one Put
// serves all the cases.
TEST_F(SetPageTest, ThePickListAddsNeitherMembersNorTheEditedObject) {
  ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, Record({{0, users_[1]}}, 0)));
  // In the second case Down goes to Ann, F5 marks her, and two more Downs pass Cid and stop on
  // Dee. F10 then takes the marked Ann together with the current Dee, but not Cid.
  const struct {
    const char* name;
    std::vector<uint32_t> keys;  // in the pick list, which starts on the logged-in user
    std::vector<std::string> lines;
  } cases[] = {
      // Every line marked: the member and the group itself were never there to mark.
      {"all marked", {kF15, WIN_KEY_F10}, {"Bob", "admin", "Ann", "Cid", "Dee"}},
      {"one marked and the current one",
       {WIN_KEY_DOWN, kF5, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_F10},
       {"Bob", "Ann", "Dee"}},
      {"cancelled", {kF5, WIN_KEY_ESCAPE}, {"Bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    EXPECT_EQ(
        EditPage(group_, kMembers,
                 {{"Bob", {WIN_KEY_INSERT}}, {"admin", c.keys}, {"Bob", {WIN_KEY_ESCAPE}}}, &lines),
        66u);
    EXPECT_EQ(lines, c.lines);
  }
}

// The keys act on the list Ann, Bob, Cid. F8 on the first line and Shift-F8 on the last change
// nothing, while Shift-F8 twice from the first line carries Ann past Bob and Cid, giving Bob, Cid,
// Ann.
TEST_F(SetPageTest, MovesChangeOnlyTheOrderThatASaveWrites) {
  // Members spread over the entries; the save writes them from the first entry on.
  const _tagDTBPRP_SET read = Record({{5, users_[0]}, {17, users_[1]}, {40, users_[2]}}, 0);
  ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, read));
  const struct {
    const char* name;
    std::vector<uint32_t> keys;
    std::vector<uint32_t> order;  // users in the saved order
  } cases[] = {
      {"first line up, last line down", {kF8, WIN_KEY_END, kShiftF8, WIN_KEY_F10}, {0, 1, 2}},
      {"second line up", {WIN_KEY_DOWN, kF8, WIN_KEY_F10}, {1, 0, 2}},
      {"first line down twice", {kShiftF8, kShiftF8, WIN_KEY_F10}, {1, 2, 0}},
      {"delete the second", {WIN_KEY_DOWN, WIN_KEY_DELETE, WIN_KEY_F10}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save of the case before has rewritten the record, so every case starts by storing the
    // spread one again.
    ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, read));
    EXPECT_EQ(EditPage(group_, kMembers, {{"Ann", c.keys}}), SVC_OK);
    std::vector<std::pair<uint32_t, SVC_GUID>> members;
    // The size of the list so far is the next entry number: the order 1, 0, 2 becomes Bob at 0,
    // Ann at 1 and Cid at 2.
    for (uint32_t user : c.order)
      members.push_back({static_cast<uint32_t>(members.size()), users_[user]});
    const _tagDTBPRP_SET expected = Record(members, 0);
    const _tagDTBPRP_SET written = Get(group_, kMembers);
    // Comparing the whole record also proves that the old entries 5, 17 and 40 are empty again
    // after the save.
    EXPECT_EQ(std::memcmp(&written, &expected, sizeof written), 0);
  }
}

// A save would move the members from entries 3 and 9 to 0 and 1, so it would show in the
// comparison even if the move made by Shift-F8 were lost.
TEST_F(SetPageTest, EscapeWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, Record({{3, users_[0]}, {9, users_[1]}}, 0)));
  const _tagDTBPRP_SET stored = Get(group_, kMembers);
  EXPECT_EQ(EditPage(group_, kMembers, {{"Ann", {kShiftF8, WIN_KEY_ESCAPE}}}), 66u);
  const _tagDTBPRP_SET after = Get(group_, kMembers);
  EXPECT_EQ(std::memcmp(&after, &stored, sizeof after), 0);
}

TEST_F(SetPageTest, EnterEditsRightsOnlyOnRightsSets) {
  // Every right removed: the member stays, with the mask 0.
  ASSERT_NO_FATAL_FAILURE(Put(top_, kTrustees, Record({{0, users_[0]}}, 0x3F)));
  // The mask 0x3F has six bits and so gives six lines in the editor; one Delete for each empties
  // it, and F10 accepts the empty list.
  std::vector<uint32_t> removeAll(6, WIN_KEY_DELETE);
  removeAll.push_back(WIN_KEY_F10);
  std::string editor;
  EXPECT_EQ(EditPage(top_, kTrustees,
                     {{"Ann", {WIN_KEY_ENTER}},
                      {Message(0xB008A, 6), removeAll, [&] { editor = Screen(); }},
                      {"Ann", {WIN_KEY_F10}}}),
            SVC_OK);
  EXPECT_EQ(editor.find(Message(0xB0092, 10)), std::string::npos)
      << "supervisor is not in the mask 0x3F";
  const _tagDTBPRP_SET written = Get(top_, kTrustees);
  const _tagDTBPRP_SET expected = Record({{0, users_[0]}}, 0);
  EXPECT_EQ(std::memcmp(&written, &expected, sizeof written), 0);

  // On a members set Enter opens nothing: the next key reaches the page itself.
  ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, Record({{0, users_[0]}}, 0)));
  // The second step's F10 must save the page and end the edit. Had Enter opened an editor, that
  // key would have gone there, and the editor's text would be on the screen kept here.
  std::string after;
  EXPECT_EQ(EditPage(group_, kMembers,
                     {{"Ann", {WIN_KEY_ENTER}}, {"Ann", {WIN_KEY_F10}, [&] { after = Screen(); }}}),
            SVC_OK);
  EXPECT_EQ(after.find(Message(0xB0193, 6)), std::string::npos) << "no rights editor:\n" << after;
}

// Access, 0x1, is the one right listed at first. In the picker F5 marks supervisor, Down goes to
// create, and F10 takes both; the next F10 closes the editor and the last one saves the page.
TEST_F(SetPageTest, TheEditorAddsRightsFromThePickerAndKeepsOnlyTheMapsBits) {
  // 0x80 is no right the editor offers: it is not kept.
  ASSERT_NO_FATAL_FAILURE(Put(top_, kTrustees, Record({{0, users_[0]}}, 0x1 | 0x80)));
  EXPECT_EQ(EditPage(top_, kTrustees,
                     {{"Ann", {WIN_KEY_ENTER}},
                      {Message(0xB008A, 6), {WIN_KEY_INSERT}},
                      // The picker: supervisor first, then create (access is listed already).
                      {Message(0xB0092, 10), {kF5, WIN_KEY_DOWN, WIN_KEY_F10}},
                      {Message(0xB008B, 6), {WIN_KEY_F10}},
                      {"Ann", {WIN_KEY_F10}}}),
            SVC_OK);
  const _tagDTBPRP_SET written = Get(top_, kTrustees);
  // Supervisor adds 0x40 and create 0x2 to the 0x1 already there, which makes 0x43; the stored
  // 0x80 is dropped.
  EXPECT_EQ(written.values[0].value.u32, 0x1u | 0x40u | 0x2u);
}

TEST_F(SetPageTest, AFullSetTakesNoMoreMembers) {
  std::vector<std::pair<uint32_t, SVC_GUID>> members;
  for (uint32_t entry = 0; entry < 100; ++entry) {
    // Names run from M100 to M199, all with three digits, so none of them is the beginning of
    // another when the script looks for M100.
    const std::string name = "M" + std::to_string(100 + entry);
    members.push_back({entry, Add(security_, name.c_str(), kUserClass)});
  }
  const _tagDTBPRP_SET full = Record(members, 0);
  ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, full));
  std::vector<std::string> lines;
  // Marking everything in the pick list and accepting it is no error for the page: the edit goes
  // on and the final F10 still saves.
  EXPECT_EQ(
      EditPage(
          group_, kMembers,
          {{"M100", {WIN_KEY_INSERT}}, {"admin", {kF15, WIN_KEY_F10}}, {"M100", {WIN_KEY_F10}}},
          &lines),
      SVC_OK);
  EXPECT_EQ(lines.size(), 100u);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Ann"), lines.end()) << "no free entry";
  const _tagDTBPRP_SET written = Get(group_, kMembers);
  // The members already fill entries 0 to 99 in order, so a correct save gives back exactly the
  // record that was stored.
  EXPECT_EQ(std::memcmp(&written, &full, sizeof written), 0);
}

TEST_F(SetPageTest, AGroupsSheetOpensOnItsMembersPageAndSavesIt) {
  ASSERT_NO_FATAL_FAILURE(Put(group_, kMembers, Record({{0, users_[0]}, {1, users_[1]}}, 0)));
  DTBPAGE pages{};
  ASSERT_EQ(EntGetPages(view_, &group_, &pages), SVC_OK);
  ASSERT_NE(std::find(pages.ids, pages.ids + pages.count, kMembers), pages.ids + pages.count);
  // Bob is only the text the step waits for. The cursor starts on the first line, so Delete
  // removes Ann, and Bob moves from entry 1 to entry 0.
  Play({{"Bob", {WIN_KEY_DELETE, WIN_KEY_F10}}});
  EXPECT_EQ(PrvEditProperties(view_, &group_, kMembers), SVC_OK);
  ExpectPlayed();
  const _tagDTBPRP_SET written = Get(group_, kMembers);
  const _tagDTBPRP_SET expected = Record({{0, users_[1]}}, 0);
  EXPECT_EQ(std::memcmp(&written, &expected, sizeof written), 0);
}

TEST_F(SetPageTest, ASetThatCannotBeReadFailsThePage) {
  // The pointer starts as a non-null value, so the check for nullptr proves that the failing call
  // cleared it.
  void* page = reinterpret_cast<void*>(1);
  SVC_GUID gone = users_[2];
  // Flipping bits with a non-zero pattern always gives an id other than Cid's, here one that none
  // of the added objects has.
  gone.data[3] ^= 0x77770000u;
  EXPECT_NE(PrvCreateObjSetPage(view_, kMembers, &gone, &page), SVC_OK);
  EXPECT_EQ(page, nullptr);
}

}  // namespace
