// Tests of the property pages' link and id-list fields: a link shows its object and takes the
// one chosen, Escape changing nothing; a list follows its array, frees the entries of an object
// removed or gone, and adds chosen objects only into free entries and only once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/strfield.h"
#include "dbsxoid_int.h"
#include "dtb/client.h"
#include "sup/guid.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kF5 = 0x3F00;
constexpr uint32_t kField = 1;
constexpr uint32_t kNextField = 2;
constexpr uint32_t kMediumClass = 0x361;
constexpr uint32_t kNetworkClass = 0x401;
constexpr uint32_t kMachineClass = 0x403;
constexpr uint32_t kDriveClass = 0x256;

// A number of Downs followed by other keys: Downs(2, {WIN_KEY_F10}) gives Down, Down, F10, and a
// count of 0 gives only the keys that follow.
std::vector<uint32_t> Downs(uint32_t count, std::vector<uint32_t> then) {
  std::vector<uint32_t> keys(count, WIN_KEY_DOWN);
  keys.insert(keys.end(), then.begin(), then.end());
  return keys;
}

// Holds the page that carries the field under test. NewPage replaces it, so a test can run several
// cases, each on a fresh form, and TearDown releases the last one.
class FieldTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    // The media and device dialogs run on views of their own from the program's context.
    hContext = contexts_.back();
  }
  void TearDown() override {
    // The page goes first, while the fixture that serves its fields is still up. The context and
    // the network id are shared by the whole program and are cleared so that the next test does
    // not find this one's values.
    if (page_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(page_));
    hContext = 0;
    DtbWellKnownIds().network = SVC_GUID{};
    TreeTest::TearDown();
  }
  void NewPage() {
    if (page_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(page_));
    // Cleared before the new form is asked for: if that fails, TearDown finds 0 and does not
    // release the old form a second time.
    page_ = 0;
    ASSERT_EQ(WinAllocateForm("Page", CAD_STYLE_FORM, -1, -1, 8, 60, 0, 0, &page_), SVC_OK);
  }
  // The page's list lines in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    uint32_t count = 0;
    EXPECT_EQ(WinGetNumberOfItems(page_, kField, &count), SVC_OK);
    for (uint32_t line = 0; line < count; ++line) {
      char text[256] = {};
      EXPECT_EQ(WinGetItemText(page_, kField, line, text, sizeof text), SVC_OK);
      lines.emplace_back(text);
    }
    return lines;
  }

  SVC_HANDLE page_ = 0;
  char next_[8] = "";
};

TEST_F(FieldTest, ALinkShowsItsObjectAndTakesOnlyAChosenOne) {
  const SVC_GUID network = Add(root_, "Network", kNetworkClass);
  // Set before the device dialog is opened. From that dialog's root, one Down reaches Host, the
  // network's only child, and '+' opens it to show the drives.
  DtbWellKnownIds().network = network;
  const SVC_GUID host = Add(network, "Host", kMachineClass);
  const SVC_GUID objects[] = {Add(root_, "Left"), Add(root_, "Right")};
  const SVC_GUID media[] = {Add(home_, "Tape A", kMediumClass), Add(home_, "Tape B", kMediumClass)};
  const SVC_GUID drives[] = {Add(host, "Drive A", kDriveClass), Add(host, "Drive B", kDriveClass)};
  const struct {
    const char* name;
    WinCallback callback;
    uint32_t title;
    std::vector<uint32_t> open;  // from the dialog's root to the parent's children
    SVC_GUID parent;
    const SVC_GUID* ids;
  } kinds[] = {{"object", PrvObjectCallback, CAD_MSG_CHOOSE_OBJECT, {}, root_, objects},
               {"medium", PrvMediaCallback, 0xB0035, {}, home_, media},
               {"device", PrvDeviceCallback, 0xB0037, {WIN_KEY_DOWN, '+'}, host, drives}};
  // Every kind runs the same two cases on a link that starts at its first object: Escape in the
  // chooser must keep that object, and F10 on the second must replace it.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Looked up and not fixed, since the parent can hold other children too: root_ has Network
    // besides Left and Right.
    const uint32_t second = ChildPosition(kind.parent, kind.ids[1]);
    // The names are read from the catalog, so the link's text is compared with what the catalog
    // holds and not with the literals above.
    _tagDTBOBJECT names[2] = {};
    for (uint32_t at = 0; at < 2; ++at)
      ASSERT_EQ(EntGetObject(view_, &kind.ids[at], 0, &names[at]), SVC_OK);
    std::vector<uint32_t> toSecond = kind.open;
    for (uint32_t key : Downs(second, {WIN_KEY_F10})) toSecond.push_back(key);
    const struct {
      const char* name;
      std::vector<Step> keys;  // in the chooser
      uint32_t chosen;
    } cases[] = {{"Escape", {{Message(kind.title), {WIN_KEY_ESCAPE}}}, 0},
                 {"F10 on the second", {{Message(kind.title), toSecond}}, 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(NewPage());
      SVC_GUID id = kind.ids[0];
      ASSERT_EQ(WinAddLinkToForm(page_, kField, 0, 1, 20, ""), SVC_OK);
      ASSERT_EQ(PrvInitObjectField(page_, kField, view_, &id), SVC_OK);
      ASSERT_EQ(WinSetFieldCallback(page_, kField, kind.callback), SVC_OK);
      ASSERT_EQ(WinAddStringToForm(page_, kNextField, 0, 3, 20, sizeof next_, next_), SVC_OK);
      std::string after;
      // The form's start shows the object the id names.
      std::vector<Step> steps = {{names[0].name, {WIN_KEY_ENTER}}};
      steps.insert(steps.end(), c.keys.begin(), c.keys.end());
      // The hook keeps the page's screen after the chooser has closed and before F10 ends the
      // page; once WinEditForm returns it could no longer be read there.
      steps.push_back({"Page", {WIN_KEY_F10}, [&] { after = Screen(); }});
      Play(steps);
      EXPECT_EQ(WinEditForm(page_), SVC_OK);
      ExpectPlayed();
      // The id, the field's text and the drawn screen are checked one by one, because each of them
      // could be left behind when the others are updated.
      EXPECT_EQ(SvcCompareGuid(&id, &kind.ids[c.chosen]), 0);
      char text[WIN_LINK_TEXT_BYTES] = "";
      ASSERT_EQ(WinGetLinkText(page_, kField, text, sizeof text), SVC_OK);
      EXPECT_EQ(std::string(text), names[c.chosen].name);
      EXPECT_NE(after.find(names[c.chosen].name), std::string::npos) << after;
    }
  }
}

// A device link takes a device only; a device list takes the containers on the way too.
TEST_F(FieldTest, OnlyADeviceListTakesTheMachineThatHoldsTheDevices) {
  const SVC_GUID network = Add(root_, "Network", kNetworkClass);
  DtbWellKnownIds().network = network;
  const SVC_GUID host = Add(network, "Host", kMachineClass);
  const SVC_GUID drive = Add(host, "Drive A", kDriveClass);
  const std::string title = Message(0xB0037);
  // F10 on the machine; where that is refused the dialog stays and Escape leaves it.
  const struct {
    const char* name;
    bool list;
    std::vector<Step> chooser;
    uint32_t held;
  } cases[] = {
      {"link",
       false,
       {{title, {WIN_KEY_DOWN, WIN_KEY_F10}}, {title, {WIN_KEY_ESCAPE}}},
       drive.data[3]},
      {"list", true, {{title, {WIN_KEY_DOWN, WIN_KEY_F10}}}, host.data[3]},
  };
  // Both cases press F10 on Host. The link refuses it, so the dialog is expected a second time,
  // Escape leaves it and the link still holds Drive A. The list accepts it at once, and its only
  // entry becomes Host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewPage());
    SVC_GUID ids[1] = {drive};
    // Declared outside the branch so that it lives as long as the page that uses it is being
    // edited.
    WinItemData storage{};
    std::vector<Step> steps;
    if (c.list) {
      // Insert fills free entries only, so the list's single entry starts out free; the link case
      // keeps the drive as its starting object.
      ids[0] = SVC_GUID{};
      ASSERT_EQ(WinAddListToForm(page_, kField, 0, 1, 1, 5, 40, &storage), SVC_OK);
      ASSERT_EQ(PrvInitDeviceListField(page_, kField, view_, 1, ids), SVC_OK);
      ASSERT_EQ(WinSetFieldCallback(page_, kField, PrvDeviceListCallback), SVC_OK);
      steps.push_back({"Page", {WIN_KEY_INSERT}});
    } else {
      ASSERT_EQ(WinAddLinkToForm(page_, kField, 0, 1, 20, ""), SVC_OK);
      ASSERT_EQ(PrvInitDeviceField(page_, kField, view_, &ids[0]), SVC_OK);
      ASSERT_EQ(WinSetFieldCallback(page_, kField, PrvDeviceCallback), SVC_OK);
      steps.push_back({"Drive A", {WIN_KEY_ENTER}});
    }
    steps.insert(steps.end(), c.chooser.begin(), c.chooser.end());
    steps.push_back({"Page", {WIN_KEY_ESCAPE}});
    Play(steps);
    SUP_IGNORE_STATUS(WinEditForm(page_));
    ExpectPlayed();
    // The fourth word names the object, so this is enough to tell Host from Drive A.
    EXPECT_EQ(ids[0].data[3], c.held);
  }
}

// Adds three media under home and a page whose list works directly on a test's vector. Tests
// change the list by keys and then look at the vector.
class ListFieldTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"Tape 1", "Tape 2", "Tape 3"})
      media_.push_back(Add(home_, name, kMediumClass));
  }
  // A page whose media list edits the array.
  void OpenList(std::vector<SVC_GUID>* ids) {
    ASSERT_NO_FATAL_FAILURE(NewPage());
    ASSERT_EQ(WinAddListToForm(page_, kField, 0, 1, 1, 5, 40, &storage_), SVC_OK);
    // The field gets a pointer to the vector's own entries and writes to them, so the vector must
    // keep its size and outlive the editing of the page.
    ASSERT_EQ(PrvInitMediaListField(page_, kField, view_, static_cast<uint32_t>(ids->size()),
                                    ids->data()),
              SVC_OK);
    ASSERT_EQ(WinSetFieldCallback(page_, kField, PrvMediaListCallback), SVC_OK);
  }
  static SVC_GUID Free() { return SVC_GUID{}; }
  // Entries by the object they name (its fourth word), 0 for a free one.
  static std::vector<uint32_t> Objects(const std::vector<SVC_GUID>& ids) {
    std::vector<uint32_t> objects;
    // An entry counts as taken if its id passes the check. Only the object's word is kept, so two
    // ids of one medium with different serial numbers give the same value.
    for (const SVC_GUID& id : ids)
      objects.push_back(EntCheckObjectId(&id) == SVC_OK ? id.data[3] : 0);
    return objects;
  }

  std::vector<SVC_GUID> media_;
  WinItemData storage_{};
};

TEST_F(ListFieldTest, TheListFollowsTheArrayAndDeleteFreesEveryEntryOfTheObject) {
  // Added and deleted again to get a well-formed id that no longer names an object.
  const SVC_GUID gone = Add(home_, "Gone", kMediumClass);
  Delete(gone);
  // The first medium twice: once as the catalog hands it, once with any serial number.
  SVC_GUID again = media_[0];
  again.data[2] = DTB_ANY_SERIAL;
  // Lines and entries do not have the same index: entry 1 is free and entry 3 is gone, so the
  // list's three lines stand for entries 0, 2 and 4.
  std::vector<SVC_GUID> ids = {media_[1], Free(), media_[0], gone, again};
  ASSERT_NO_FATAL_FAILURE(OpenList(&ids));
  std::vector<std::string> atStart, afterDelete;
  std::vector<uint32_t> freedAtStart;
  // The first hook runs before its keys and so sees what the set-up of the field left. Then Down
  // goes to the second line, which is entry 2, and Delete frees every entry of the same object,
  // entry 4 included.
  Play({{"Tape 2",
         {WIN_KEY_DOWN, WIN_KEY_DELETE},
         [&] {
           atStart = Lines();
           freedAtStart = Objects(ids);
         }},
        {"Page", {WIN_KEY_ESCAPE}, [&] { afterDelete = Lines(); }}});
  SUP_IGNORE_STATUS(WinEditForm(page_));
  ExpectPlayed();
  EXPECT_EQ(atStart, (std::vector<std::string>{"Tape 2", "Tape 1", "Tape 1"}));
  EXPECT_EQ(freedAtStart,
            (std::vector<uint32_t>{media_[1].data[3], 0, media_[0].data[3], 0, media_[0].data[3]}))
      << "a gone object's entry is freed";
  EXPECT_EQ(afterDelete, (std::vector<std::string>{"Tape 2"}));
  // Entries are freed where they stand and nothing is moved up: Tape 2 stays in entry 0 and the
  // other four read as free.
  EXPECT_EQ(Objects(ids), (std::vector<uint32_t>{media_[1].data[3], 0, 0, 0, 0}));
}

TEST_F(ListFieldTest, InsertFillsFreeEntriesOnlyAndAddsAnObjectOnce) {
  const uint32_t p1 = ChildPosition(home_, media_[0]);
  const uint32_t p2 = ChildPosition(home_, media_[1]);
  const uint32_t p3 = ChildPosition(home_, media_[2]);
  // The key scripts depend on this order: p3 - p1 is unsigned and would wrap to a huge number of
  // Downs if Tape 3 came before Tape 1.
  ASSERT_LT(p1, p2);
  ASSERT_LT(p2, p3);
  const uint32_t m1 = media_[0].data[3], m2 = media_[1].data[3], m3 = media_[2].data[3];
  const std::string title = Message(0xB0035);
  // In the chooser: Tape 1 and Tape 3 marked, F10 on Tape 2, so the dialog hands back Tape 2,
  // Tape 1, Tape 3 as far as the free entries go.
  const std::vector<Step> chooseAll = {{title, Downs(p1, {kF5})},
                                       {"Tape 2", Downs(p3 - p1, {kF5})},
                                       {"Tape 3", {WIN_KEY_UP, WIN_KEY_F10}}};
  // Traced for the second case: two entries are free, so the dialog hands back two of its three
  // choices, Tape 2 and Tape 1. Tape 1 is already held and is left out, so only Tape 2 is written,
  // into the first free entry, and the last one stays free. With four free entries all three go
  // in, the current line first.
  const struct {
    const char* name;
    std::vector<SVC_GUID> ids;
    std::vector<Step> chooser;
    std::vector<uint32_t> objects;
  } cases[] = {
      {"no free entry: no dialog", {media_[0]}, {}, {m1}},
      {"two free: the held one is left out", {media_[0], Free(), Free()}, chooseAll, {m1, m2, 0}},
      {"one free: the chosen one", {Free(), media_[2]}, chooseAll, {m2, m3}},
      {"three free: all in order", {Free(), Free(), Free(), Free()}, chooseAll, {m2, m1, m3, 0}},
      {"Escape in the chooser", {Free(), Free()}, {{title, {WIN_KEY_ESCAPE}}}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the page writes into the array while the case's own ids are constant.
    std::vector<SVC_GUID> ids = c.ids;
    ASSERT_NO_FATAL_FAILURE(OpenList(&ids));
    std::vector<Step> steps = {{"Page", {WIN_KEY_INSERT}}};
    steps.insert(steps.end(), c.chooser.begin(), c.chooser.end());
    std::vector<std::string> lines;
    steps.push_back({"Page", {WIN_KEY_ESCAPE}, [&] { lines = Lines(); }});
    Play(steps);
    SUP_IGNORE_STATUS(WinEditForm(page_));
    ExpectPlayed();
    EXPECT_EQ(Objects(ids), c.objects);
    // The list must show one line for each taken entry and none for a free one.
    EXPECT_EQ(lines.size(), static_cast<size_t>(std::count_if(c.objects.begin(), c.objects.end(),
                                                              [](uint32_t o) { return o != 0; })));
    const bool chooserShown = std::any_of(seen_.begin(), seen_.end(), [&](const std::string& seen) {
      return seen.find(title) != std::string::npos;
    });
    // A case without chooser steps is the one with no free entry; there Insert must not open the
    // dialog at all.
    EXPECT_EQ(chooserShown, !c.chooser.empty());
  }
}

}  // namespace
