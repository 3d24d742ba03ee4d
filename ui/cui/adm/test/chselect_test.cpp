// Tests of the tree's marking in the catalog's selection and of the instance pick on F5, of the
// instance details, and of the selection dialogs: what a dialog hands back and which objects it
// lets the user choose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxins_int.h"
#include "dbsxoid_int.h"
#include "dbsxsel_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dtb/clipboard.h"
#include "dtb/filter.h"
#include "dtb/query.h"
#include "dtb/walk.h"
#include "sup/guid.h"
#include "sup/memory.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::kFolderClass;
using tree_fixture::TreeTest;

// Key codes as the form reads them: F5 marks the current item, and F6 takes the mark off again.
constexpr uint32_t kF5 = 0x3F00;
constexpr uint32_t kF6 = 0x4000;
constexpr uint32_t kMediumClass = 0x361;
constexpr uint32_t kSelectionView = 128;
constexpr uint32_t kAny = 0xFFFFFFFF;  // a selection's value for any instance
// Session times double as instance identities here: AddInstance opens the session at such a time,
// and the selection point of a picked instance is expected to carry that same number as its value.
constexpr uint32_t kFirstTime = 0x5F000000;
constexpr uint32_t kSecondTime = 0x5F001000;
constexpr uint32_t kPrinterClass = 0x291;

// Moves the cursor count lines down, then plays the given keys: Downs(2, {F10}) is Down, Down,
// F10, and a count of 0 leaves just the given keys.
std::vector<uint32_t> Downs(uint32_t count, std::vector<uint32_t> then) {
  std::vector<uint32_t> keys(count, WIN_KEY_DOWN);
  keys.insert(keys.end(), then.begin(), then.end());
  return keys;
}

class SelectTest : public TreeTest {
 protected:
  // The object may carry the catalog's selection mark.
  void Gate(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The whole object is read, changed and written back, so the update keeps its other fields and
    // adds one flag.
    _tagDTBOBJECT object{};
    ASSERT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    object.flags |= DTB_OBJECT_SELECTABLE;
    ASSERT_EQ(DtbClsUpdateObject(&engine_, &id, 0, &object), SVC_OK);
  }

  // An instance of the object on a medium of its own, in a session of that time.
  SVC_GUID AddInstance(const SVC_GUID& object, const char* medium, uint32_t time, uint32_t flags,
                       uint64_t size = 0) {
    const SVC_GUID mediumId = AddMedium(medium);
    const PrvDatabaseGuard lock;
    // This function returns a value, so gtest's ASSERT macros, which return nothing, cannot be
    // used; a failed step is recorded and the rest still runs.
    EXPECT_TRUE(lock.held());
    SVC_HANDLE session = 0;
    EXPECT_EQ(DtbClsOpenSession(0, &mediumId, time, &session), SVC_OK);
    DTBINSTANCE instance{};
    instance.mediumObjectId = mediumId;
    // The caller's flags travel in the first version word. The details test relies on it: 0x1 |
    // 0x200 makes the kind text appear, while 0x4 does not.
    instance.firstVersion = flags;
    instance.secondVersion = 1;
    instance.location = 1;
    instance.dataSize = size;
    // Two different words, so their order on the details screen can be checked: 11 and 22 must
    // show as "22 / 11", the second word first.
    instance.writerWord1 = 11;
    instance.writerWord2 = 22;
    SVC_GUID id{};
    EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
    return id;
  }

  // The tree dialog on the folder over the view, marking in the catalog's selection; only
  // folders may be marked.
  uint32_t Browse(SVC_HANDLE view, uint32_t instancePick, std::vector<Step> steps) {
    // With instancePick 0, F5 marks the object at once for any instance; with 1, F5 first opens
    // the instance list and the line taken there decides the point's value.
    return BrowseTree(std::move(steps), view, CAD_SELECT_CATALOG, kFolderClass, instancePick);
  }

  // The selection's points: object record and value.
  static std::vector<std::pair<uint32_t, uint32_t>> SelectionPoints(SVC_HANDLE view) {
    _tagDTBSELPOINT* points = nullptr;
    EXPECT_EQ(EntGetSelectionPoints(view, &points), SVC_OK);
    std::vector<std::pair<uint32_t, uint32_t>> found;
    // A selection without points may come back as a null pointer; that counts as empty, and there
    // is then no block to measure or release.
    if (points == nullptr) return found;
    uint32_t size = 0;
    // The call returns no count, so the number of points comes from the size of the memory block,
    // which the caller owns and must release.
    EXPECT_EQ(SvcGetMemorySize(points, &size), SVC_OK);
    for (uint32_t at = 0; at < size / sizeof *points; ++at)
      found.emplace_back(points[at].objectId.data[3], points[at].value);
    EXPECT_EQ(SvcReleaseMemory(points), SVC_OK);
    return found;
  }

  // A job's selection view, its objects showing the catalog's selection marks; it shows
  // folders and every other object here.
  SVC_HANDLE SelectionView() {
    ServiceFilters();
    const SVC_HANDLE view = View(kSelectionView);
    DTBFILTER filter{};
    EXPECT_EQ(EntGetViewFilter(view, &filter), SVC_OK);
    // The view must already filter by selection on its own. The flag is checked here and kept,
    // because the filter is edited in place and not built anew.
    EXPECT_NE(filter.filterFlags & DTB_FILTER_SELECTION, 0u);
    filter.excludedFlags = 0;
    filter.showContainers = 1;
    filter.showObjects = 1;
    EXPECT_EQ(EntSetViewFilter(view, &filter), SVC_OK);
    return view;
  }

  // Whether the running dialog shows the item marked.
  bool Marked(const std::string& name) {
    // Reads the form held in record_, so it must run while the dialog is up, that is, inside a
    // step's callback.
    uint32_t flags = 0;
    EXPECT_EQ(WinGetItemFlags(record_.form, CAD_TREE_FIELD, IndexOf(name), &flags), SVC_OK);
    return (flags & WIN_ITEM_MARKED) != 0;
  }
};

// A step's callback runs before that step's keys, so it sees what the previous step did:
// afterMark, taken in the second step, shows the F5 pressed on A in the first, and afterTape shows
// the F5 pressed on Tape.
TEST_F(SelectTest, MarkingSelectsTheObjectInTheCatalogAndTheItemShowsIt) {
  const SVC_GUID a = Add(top_, "A");
  const SVC_GUID b = Add(top_, "B");
  const SVC_GUID tape = Add(top_, "Tape", kMediumClass);
  // Tape gets the selectable flag too, so its refusal can come from its class alone and not from a
  // missing flag.
  for (const SVC_GUID& id : {a, b, tape}) ASSERT_NO_FATAL_FAILURE(Gate(id));
  const SVC_HANDLE view = SelectionView();
  std::vector<std::pair<uint32_t, uint32_t>> afterMark, afterTape, afterUnmark;
  // Each flag starts opposite to the value expected of it, so a callback that did not run makes
  // the test fail.
  bool markedA = false, markedB = true, unmarkedA = true;
  // The items: Top, A, B, Tape.
  EXPECT_EQ(
      Browse(view, 0,
             {{"Tape", {WIN_KEY_DOWN, kF5}},
              {"A",
               {WIN_KEY_DOWN, WIN_KEY_DOWN, kF5},
               [&] {
                 afterMark = SelectionPoints(view);
                 markedA = Marked("A");
                 markedB = Marked("B");
               }},
              {"Tape", {WIN_KEY_UP, WIN_KEY_UP, kF6}, [&] { afterTape = SelectionPoints(view); }},
              {"A",
               {WIN_KEY_ESCAPE},
               [&] {
                 afterUnmark = SelectionPoints(view);
                 unmarkedA = Marked("A");
               }}}),
      CAD_CANCELLED);
  using Points = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(afterMark, (Points{{a.data[3], kAny}}));
  EXPECT_TRUE(markedA) << "the item shows the catalog's mark at once";
  EXPECT_FALSE(markedB);
  EXPECT_EQ(afterTape, afterMark) << "an object of a class the tree does not choose stays out";
  EXPECT_TRUE(afterUnmark.empty());
  EXPECT_FALSE(unmarkedA);
}

// B is marked in the list alone and the catalog knows nothing of it. A refresh in list mode
// therefore leaves the mark, while in catalog mode it replaces it with the catalog's state, which
// is unmarked.
TEST_F(TreeTest, ARefreshKeepsTheListsOwnMarksAndTakesTheCatalogsOtherwise) {
  Add(top_, "A");
  Add(top_, "B");
  const struct {
    uint32_t mode;
    bool kept;
  } cases[] = {{CAD_SELECT_LIST, true}, {CAD_SELECT_CATALOG, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case needs a fresh tree: the old form is released and its handle cleared before the
    // view record is torn down and opened again.
    if (form_ != 0) {
      ASSERT_EQ(WinReleaseForm(form_), SVC_OK);
    }
    form_ = 0;
    PrvDeinitView(&record_);
    ASSERT_NO_FATAL_FAILURE(OpenTree());
    // Set after the tree is opened, so what differs between the cases is the marking and the
    // refresh, not the opening.
    record_.selectionMode = c.mode;
    ASSERT_EQ(WinMarkItem(form_, CAD_TREE_FIELD, IndexOf("B")), SVC_OK);
    ASSERT_EQ(PrvRefreshTree(&record_), SVC_OK);
    EXPECT_EQ(WinIsItemMarked(form_, CAD_TREE_FIELD, IndexOf("B")) != 0, c.kept);
    EXPECT_EQ(WinIsItemMarked(form_, CAD_TREE_FIELD, IndexOf("A")), 0u);
  }
}

TEST_F(SelectTest, TheInstancePickedIsTheOneTheSelectionStandsFor) {
  const SVC_GUID a = Add(top_, "A");
  ASSERT_NO_FATAL_FAILURE(Gate(a));
  AddInstance(a, "First", kFirstTime, 0x1);
  AddInstance(a, "Second", kSecondTime, 0x2);
  // The text of the any line, which the second step waits for as the sign that the instance list
  // is up.
  const std::string any = Message(0xB0086);
  using Points = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char* name;
    std::vector<uint32_t> pick;  // in the instance list: the any line, then one per instance
    Points points;
  } cases[] = {
      {"the any line", {WIN_KEY_F10}, {{a.data[3], kAny}}},
      {"the second instance",
       {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_F10},
       {{a.data[3], kSecondTime}}},
      {"the first instance", {WIN_KEY_DOWN, WIN_KEY_F10}, {{a.data[3], kFirstTime}}},
      {"Escape", {WIN_KEY_ESCAPE}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view for each case, so the points read at the end belong to this case's pick and not
    // to an earlier one.
    const SVC_HANDLE view = SelectionView();
    Points points;
    std::string list;
    // The dialog is left with Escape, hence the cancelled status even where an instance was
    // picked; the points are read just before that key.
    EXPECT_EQ(Browse(view, 1,
                     {{"A", {WIN_KEY_DOWN, kF5}},
                      {any, c.pick, [&] { list = cad_fixture::CadTest::Screen(); }},
                      {"A", {WIN_KEY_ESCAPE}, [&] { points = SelectionPoints(view); }}}),
              CAD_CANCELLED);
    EXPECT_EQ(points, c.points);
    EXPECT_NE(list.find("Second"), std::string::npos) << list;
    PrvDeinitView(&record_);
  }
}

TEST_F(SelectTest, AnInstanceGoneBeforeItIsTakenIsThatFailureNotTheAnyLine) {
  const SVC_GUID a = Add(top_, "A");
  const SVC_GUID instance = AddInstance(a, "First", kFirstTime, 0x1);
  // A value that is neither the any value nor the instance's time, so any write to it shows.
  int32_t picked = 7;
  // The line was listed; the instance goes while the list is shown.
  Play({{Message(0xB037F), {WIN_KEY_DOWN, WIN_KEY_F10}, [&] {
           // The guard lives only as long as the callback, so it is gone before the keys that take
           // the line are played.
           const PrvDatabaseGuard lock;
           ASSERT_TRUE(lock.held());
           ASSERT_EQ(DtbClsDeleteInstance(&engine_, &instance), SVC_OK);
         }}});
  EXPECT_NE(PrvViewInstances(view_, 1, &a, &picked), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(picked, 7) << "nothing picked, least of all any instance";
}

TEST_F(SelectTest, AnInstancesDetailsShowItsMediumSizeVersionsAndKind) {
  const SVC_GUID a = Add(top_, "A");
  // Braced to 64 bits before the shift: 3 << 30 is 3221225472, too large for a 32-bit int.
  AddInstance(a, "Tape7", kFirstTime, 0x1 | 0x200, uint64_t{3} << 30);
  AddInstance(a, "Plain", kSecondTime, 0x4, 512);
  const std::string kind = Message(0xB0388);
  const struct {
    const char* name;
    uint32_t downs;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"with a kind", 0, {"Tape7", "3 GB", "22 / 11", Message(0xB0088), kind}, {"Plain"}},
      {"without a kind", 1, {"Plain", "512 bytes"}, {kind, "Tape7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string details;
    int32_t picked = 0;
    // Enter opens the details, Escape returns to the list with the cursor where it was, and F10
    // then takes that line.
    Play({{Message(0xB037F), Downs(c.downs, {WIN_KEY_ENTER})},
          {Message(0xB0380), {WIN_KEY_ESCAPE}, [&] { details = Screen(); }},
          {Message(0xB037F), {WIN_KEY_F10}}});
    // With 0 the list has no any line, so no Down at all stands on the first instance; with 1, as
    // in the test above, reaching it takes one Down.
    EXPECT_EQ(PrvViewInstances(view_, 0, &a, &picked), SVC_OK);
    ExpectPlayed();
    // The details stood over the list; what they show is their own.
    const size_t title = details.find(Message(0xB0380));
    // Must stop here: a search starting from npos finds nothing, so the checks for hidden texts
    // below would pass without having looked at the details.
    ASSERT_NE(title, std::string::npos) << details;
    for (const std::string& text : c.shown)
      EXPECT_NE(details.find(text, title), std::string::npos) << text << " on\n" << details;
    for (const std::string& text : c.hidden)
      EXPECT_EQ(details.find(text, title), std::string::npos) << text << " on\n" << details;
    // Enter only showed the details: F10 still took the line.
    EXPECT_EQ(static_cast<uint32_t>(picked), c.downs == 0 ? kFirstTime : kSecondTime);
  }
}

// The number is cut, not rounded: 1536 bytes are 1.5 KB and show as "1 KB". GB is the largest
// unit, so 2^40 bytes show as "1024 GB".
TEST_F(SelectTest, ASizeShowsInTheLargestUnitItReaches) {
  const struct {
    uint64_t size;
    const char* text;
  } cases[] = {{0, "0 bytes"},
               {512, "512 bytes"},
               {1536, "1 KB"},
               {uint64_t{5} << 20, "5 MB"},
               {uint64_t{3} << 30, "3 GB"},
               {uint64_t{1} << 40, "1024 GB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The function is given no length, so the buffer must have the size its constant sets.
    char text[CAD_SIZE_TEXT_BYTES] = "";
    LclGetQwordSizeString(c.size, text);
    EXPECT_EQ(std::string(text), c.text);
  }
}

class DialogTest : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check,
    // back() could be called on an empty vector.
    if (HasFatalFailure()) return;
    hContext = contexts_.back();
  }
  // hContext and the printers id outlive the fixture object, so both are cleared before the base
  // class tears down, and the next test starts without them.
  void TearDown() override {
    hContext = 0;
    DtbWellKnownIds().printers = SVC_GUID{};
    SelectTest::TearDown();
  }
};

TEST_F(DialogTest, ADialogHandsBackTheChosenObjectFirstAndAtMostItsCapacity) {
  const SVC_GUID r1 = Add(root_, "R1");
  const SVC_GUID r2 = Add(root_, "R2");
  const SVC_GUID r3 = Add(root_, "R3");
  const uint32_t p1 = ChildPosition(root_, r1), p2 = ChildPosition(root_, r2),
                 p3 = ChildPosition(root_, r3);
  // The key counts below are unsigned differences such as p2 - p1; out of order they would wrap
  // around to huge numbers of Downs.
  ASSERT_LT(p1, p2);
  ASSERT_LT(p2, p3);
  // The object under the cursor at F10 comes first, then the marked ones in tree order. Capacity 2
  // thus yields R3 and R1 and drops R2, while capacity 5 yields all three.
  const struct {
    uint32_t capacity;
    std::vector<SVC_GUID> ids;
  } cases[] = {{1, {r3}}, {2, {r3, r1}}, {5, {r3, r1, r2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Mark R1 and R2, choose R3 with F10.
    Play({{"R1", Downs(p1, {kF5})},
          {"R2", Downs(p2 - p1, {kF5})},
          {"R3", Downs(p3 - p2, {WIN_KEY_F10})}});
    SVC_GUID ids[5] = {};
    // Goes in as the capacity of ids and comes back as the number of objects written.
    uint32_t count = c.capacity;
    EXPECT_EQ(PrvSelectObject(view_, "Pick", &count, ids), SVC_OK);
    ExpectPlayed();
    ASSERT_EQ(count, c.ids.size());
    for (uint32_t at = 0; at < count; ++at)
      EXPECT_EQ(SvcCompareGuid(&ids[at], &c.ids[at]), 0) << at;
    // Entries past the returned count must still be null, which shows that nothing was written
    // beyond it.
    for (uint32_t at = count; at < 5; ++at) EXPECT_NE(SvcIsNullGuid(&ids[at]), 0) << at;
  }
}

TEST_F(DialogTest, ThePrinterDialogChoosesOnlyAPrinterAndEscapeWritesNothing) {
  const SVC_GUID printers = Add(root_, "Printers");
  // The dialog finds its folder through this id, so it must be set before the dialog opens;
  // TearDown clears it.
  DtbWellKnownIds().printers = printers;
  const SVC_GUID notes = Add(printers, "Notes");
  const SVC_GUID laser = Add(printers, "Laser", kPrinterClass);
  // Positions count from the top line. After the refused F10 the cursor stands on Notes, so the
  // steps press Home before counting down to Laser.
  const uint32_t pNotes = ChildPosition(printers, notes), pLaser = ChildPosition(printers, laser);
  const std::string title = Message(0xB0034);
  const SVC_GUID none{};
  const struct {
    const char* name;
    std::vector<Step> steps;
    uint32_t status;
    uint32_t count;
    SVC_GUID id;
  } cases[] = {
      // F10 on the folder is refused; the dialog stays until a printer is chosen.
      {"F10 on a folder, then on the printer",
       {{title, Downs(pNotes, {WIN_KEY_F10})},
        {title, {WIN_KEY_HOME}},
        {"Laser", Downs(pLaser, {WIN_KEY_F10})}},
       SVC_OK,
       1,
       laser},
      {"Escape", {{title, {WIN_KEY_ESCAPE}}}, CAD_CANCELLED, 7, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Play(c.steps);
    SVC_GUID id{};
    // For Escape, 7 goes in and must come back unchanged, and the id must stay null; for the
    // printer, 1 is the room for a single id.
    uint32_t count = c.count == 1 ? 1 : 7;
    EXPECT_EQ(PrvSelectPrinter(view_, &count, &id), c.status);
    ExpectPlayed();
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(SvcCompareGuid(&id, &c.id), 0);
  }
}

}  // namespace
