// List fields and tree lists on the memory screen driver: the current item under inserts and
// removals, marks, the edit loop's keys and events, type-ahead, drawing and the tree walks.
#include "cui/list.h"

#include <string>
#include <vector>

#include "cui/keys.h"
#include "window_fixture.h"

namespace {

constexpr uint32_t kList = 1;

// The log ListEvents keeps, in order of arrival: "1:401:0" means that item 0 of list 1 became
// current, "1:exit:" and a key code that list 1 was left with that key.
std::vector<std::string> g_events;
// Whether item 0 was marked when event 400 came, and at each key read.
std::vector<uint32_t> g_markedAtChoice;
std::vector<uint32_t> g_markedAtKey;
// Handed back in the draw event: 1 tells the list that the callback drew the item, 0 leaves the
// drawing to the list.
uint32_t g_drawItself = 0;

// Set on each list that AddList makes. It records what it sees in the globals above and answers 0
// throughout; the draw event is answered through its variants, not through the return value.
uint32_t ListEvents(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT* variants) {
  switch (event) {
    case WIN_EVENT_LIST_CHOSEN:
      // Asked during the event, because the mark that Enter sets may be gone once the event is
      // over.
      g_markedAtChoice.push_back(WinIsItemMarked(form, id, variants[0].value.u32));
      break;
    case WIN_EVENT_KEY:
      // Item 0 is asked about whichever item is current, so tests that use this record keep their
      // choice on item 0.
      g_markedAtKey.push_back(WinIsItemMarked(form, id, 0));
      break;
    case WIN_EVENT_LIST_CURRENT:
      g_events.push_back(std::to_string(id) + ":401:" + std::to_string(variants[0].value.u32));
      break;
    case WIN_EVENT_LIST_DRAW_ITEM:
      variants[6].value.u32 = g_drawItself;
      break;
    case 103:
      g_events.push_back(std::to_string(id) + ":exit:" + std::to_string(variants[1].value.u32));
      break;
    default:
      break;
  }
  return 0;
}

// The rest of the record is zeroed, so two records made from the same number are alike, as the
// search by value needs.
WinItemData Data(uint32_t value) {
  WinItemData data = {};
  data.type = SVC_VT_NUMBER;
  data.value.u32 = value;
  return data;
}

// Gives each test an empty form of 12 rows by 40 columns. Drawing is checked in the form window's
// own buffer rather than on the screen, so the place of the form on the screen does not matter.
class ListTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_events.clear();
    g_markedAtChoice.clear();
    g_markedAtKey.clear();
    g_drawItself = 0;
    ASSERT_EQ(WinAllocateForm("list", WIN_STYLE_SINGLE, -1, -1, 12, 40, 0, 0, &form_), 0u);
    ASSERT_EQ(WinGetFormWindow(form_, &window_), 0u);
  }
  void TearDown() override {
    // The form goes before the base class takes down what it was built on. It is still 0 when
    // SetUp failed to allocate it.
    if (form_ != 0) SUP_IGNORE_STATUS(WinReleaseForm(form_));
    WindowTest::TearDown();
  }
  // The default list takes rows 1 to 5, so tests that need a second list put it at row 7. The
  // callback is set before items are added, so it is in place for their events as well.
  void AddList(uint32_t flags, int32_t height = 5, uint32_t id = kList, int32_t row = 1) {
    ASSERT_EQ(WinAddListToForm(form_, id, flags, row, 1, height, 20, nullptr), 0u);
    ASSERT_EQ(WinSetFieldCallback(form_, id, ListEvents), 0u);
  }
  void AddItems(std::initializer_list<const char*> texts, uint32_t id = kList) {
    uint32_t value = 0;
    for (const char* text : texts) {
      // Data values count from 1 while indexes count from 0: the item at index 1 carries the value
      // 2. Tests that look items up by value rely on this.
      WinItemData data = Data(++value);
      ASSERT_EQ(WinAddItem(form_, id, text, &data, nullptr), 0u);
    }
  }
  uint32_t Current(uint32_t id = kList) {
    // A failed query leaves this value, which cannot be mistaken for a real index.
    uint32_t index = UINT32_MAX;
    EXPECT_EQ(WinGetCurrentItem(form_, id, &index), 0u);
    return index;
  }
  // Runs the form over the keys and F10; the list's current item after.
  uint32_t EditThenCurrent(const std::vector<uint32_t>& keys) {
    for (uint32_t key : keys) Screen().keys.push_back(key);
    Screen().keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(WinEditForm(form_), 0u);
    return Current();
  }
  void Type(std::initializer_list<uint32_t> keys) {
    for (uint32_t key : keys) Screen().keys.push_back(key);
  }
  // The character word the form's window holds at a buffer position.
  uint32_t CellAt(uint32_t row, uint32_t column) {
    // The pin holds the window while its cells are read. Cells lie row after row, bufferColumns to
    // a row, and the position has to be inside the buffer.
    WinPin pin(window_);
    return pin.get()->cells[row * pin.get()->bufferColumns + column].character;
  }
  // A buffer row as text: graphics as "#".
  std::string RowText(uint32_t row, uint32_t column, uint32_t count) {
    std::string text;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t c = CellAt(row, column + k);
      // Graphics are tested first, as their words carry WIN_GRAPHIC. Other characters outside
      // ASCII become "*", so one cell always gives one character and columns can be counted in the
      // text.
      text += c >= WIN_GRAPHIC ? '#' : c < 0x80 ? static_cast<char>(c) : '*';
    }
    return text;
  }
  uint32_t Flags(uint32_t index) {
    uint32_t flags = 0;
    EXPECT_EQ(WinGetItemFlags(form_, kList, index, &flags), 0u);
    return flags;
  }

  SVC_HANDLE form_ = 0;
  SVC_HANDLE window_ = 0;
};

TEST_F(ListTest, TheCurrentItemStaysTheSameItemUnderInsertsAndRemovals) {
  AddList(0);
  AddItems({"a", "b", "c", "d"});
  ASSERT_EQ(WinSetCurrentItem(form_, kList, 2), 0u);
  // The cases share one list and each starts where the last one ended, so their order matters.
  // Index 3 in the last case is the item that was current at index 2 at the start, moved by two
  // inserts and one removal.
  struct {
    const char* name;
    int32_t insertAt;  // -2: remove instead
    uint32_t removeAt;
    uint32_t current;
  } cases[] = {
      {"appending keeps it", -1, 0, 2},
      {"inserting after it keeps it", 4, 0, 2},
      {"inserting at it advances it", 2, 0, 3},
      {"inserting before it advances it", 0, 0, 4},
      {"removing after it keeps it", -2, 6, 4},
      {"removing before it moves it back", -2, 0, 3},
      {"removing it leaves the next one current", -2, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.insertAt != -2) {
      ASSERT_EQ(WinInsertItem(form_, kList, c.insertAt, "new", nullptr), 0u);
    } else {
      ASSERT_EQ(WinRemoveItem(form_, kList, c.removeAt), 0u);
    }
    EXPECT_EQ(Current(), c.current);
  }
  uint32_t count = 0;
  ASSERT_EQ(WinGetNumberOfItems(form_, kList, &count), 0u);
  // Four items, four inserts and three removals leave five, so index 5 below is the first one
  // refused.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(WinRemoveItem(form_, kList, 5), WIN_UNKNOWN_FIELD);
  // Removing the last item makes the new last one current.
  ASSERT_EQ(WinSetCurrentItem(form_, kList, 4), 0u);
  ASSERT_EQ(WinRemoveItem(form_, kList, 4), 0u);
  EXPECT_EQ(Current(), 3u);
  ASSERT_EQ(WinClearList(form_, kList), 0u);
  uint32_t index = 0;
  // An emptied list has no current item, and even index 0 cannot be made current.
  EXPECT_EQ(WinGetCurrentItem(form_, kList, &index), WIN_UNKNOWN_FIELD);
  EXPECT_EQ(WinSetCurrentItem(form_, kList, 0), WIN_UNKNOWN_FIELD);
}

TEST_F(ListTest, MarksFollowTheListsMarkingMode) {
  // With one mark allowed, marking item 1 takes the mark from item 0, and the refused item 2 does
  // not take it from item 1. Marking all then changes nothing in that mode.
  struct {
    const char* name;
    uint32_t flags;
    std::vector<uint32_t> afterTwoMarks;
    std::vector<uint32_t> afterMarkAll;
  } cases[] = {
      {"no marking", 0, {0, 0, 0}, {0, 0, 0}},
      {"one mark", WIN_LIST_MARK_ONE, {0, 1, 0}, {0, 1, 0}},
      {"several marks, the third unmarkable", WIN_LIST_MARK_MANY, {1, 1, 0}, {1, 1, 0}},
  };
  uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a list of its own under a new id. The lists lie over one another, which does
    // no harm because this test neither edits nor looks at the drawing.
    ++id;
    AddList(c.flags, 5, id);
    AddItems({"a", "b", "c"}, id);
    ASSERT_EQ(WinSetItemFlags(form_, id, 2, 0, WIN_ITEM_NO_MARK), 0u);
    ASSERT_EQ(WinMarkItem(form_, id, 0), 0u);
    ASSERT_EQ(WinMarkItem(form_, id, 1), 0u);
    // Item 2 may not be marked, yet the call answers 0, as does the one below for an index past
    // the end. Callers cannot tell from the status whether a mark was set.
    ASSERT_EQ(WinMarkItem(form_, id, 2), 0u);
    EXPECT_EQ(WinMarkItem(form_, id, 9), 0u);
    std::vector<uint32_t> marks;
    for (uint32_t i = 0; i < 3; ++i) marks.push_back(WinIsItemMarked(form_, id, i));
    EXPECT_EQ(marks, c.afterTwoMarks);
    ASSERT_EQ(WinUnmarkItem(form_, id, 0), 0u);
    ASSERT_EQ(WinMarkAllItems(form_, id), 0u);
    marks.clear();
    for (uint32_t i = 0; i < 3; ++i) marks.push_back(WinIsItemMarked(form_, id, i));
    EXPECT_EQ(marks, c.afterMarkAll);
    ASSERT_EQ(WinUnmarkAllItems(form_, id), 0u);
    EXPECT_EQ(WinIsItemMarked(form_, id, 1), 0u);
    EXPECT_EQ(WinIsItemMarked(form_, id, 7), 0u);
  }
}

TEST_F(ListTest, CopiedMarksFindItemsByTheirData) {
  AddList(WIN_LIST_MARK_MANY, 5, 1);
  AddList(WIN_LIST_MARK_MANY, 5, 2, 7);
  AddItems({"a", "b", "c"}, 1);
  // The second list holds the same data in another order.
  for (uint32_t value : {3u, 2u, 1u}) {
    WinItemData data = Data(value);
    ASSERT_EQ(WinAddItem(form_, 2, "x", &data, nullptr), 0u);
  }
  // This mark is there to be lost: copying replaces the marks of the target list and does not add
  // to them.
  ASSERT_EQ(WinMarkItem(form_, 2, 1), 0u);
  ASSERT_EQ(WinMarkItem(form_, 1, 2), 0u);
  ASSERT_EQ(WinMarkItem(form_, 1, 0), 0u);
  // The target comes first. List 1 has its marks on the values 3 and 1, which list 2 holds at
  // indexes 0 and 2.
  ASSERT_EQ(WinCopyMarks(form_, 2, form_, 1), 0u);
  EXPECT_EQ(WinIsItemMarked(form_, 2, 0), 1u);
  EXPECT_EQ(WinIsItemMarked(form_, 2, 1), 0u);
  EXPECT_EQ(WinIsItemMarked(form_, 2, 2), 1u);
  uint32_t found = 0;
  WinItemData two = Data(2);
  ASSERT_EQ(WinFindItemByValue(form_, 2, &two, &found), 0u);
  EXPECT_EQ(found, 1u);
  WinItemData none = Data(9);
  EXPECT_EQ(WinFindItemByValue(form_, 2, &none, &found), WIN_UNKNOWN_FIELD);
}

TEST_F(ListTest, EnterMarksWhileTheChoiceIsSignalled) {
  struct {
    const char* name;
    uint32_t flags;
    std::vector<uint32_t> keys;
    std::vector<uint32_t> atChoice;
    std::vector<uint32_t> atKey;
    uint32_t markedAtEnd;
  } cases[] = {
      {"Enter marks during the event and unmarks after; F10 ends marked",
       WIN_LIST_MARK_ONE,
       {WIN_KEY_ENTER, WIN_KEY_F10},
       {1, 1},
       {0, 0},
       1},
      {"with Enter ending the field the mark stays",
       WIN_LIST_MARK_ONE | uint32_t{WIN_FIELD_ENTER_ENDS},
       {WIN_KEY_ENTER},
       {1},
       {0},
       1},
      {"a list whose Enter does not mark",
       WIN_LIST_MARK_ONE | WIN_LIST_ENTER_NO_MARK,
       {WIN_KEY_ENTER, WIN_KEY_F10},
       {0, 0},
       {0, 0},
       0},
  };
  uint32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (id > 20) {
      // The list of the case before has to go, or the edit loop would start in it.
      ASSERT_EQ(WinRemoveFieldFromForm(form_, id), 0u);
    }
    ++id;
    AddList(c.flags, 5, id);
    AddItems({"a", "b"}, id);
    g_markedAtChoice.clear();
    g_markedAtKey.clear();
    g_events.clear();
    for (uint32_t key : c.keys) Screen().keys.push_back(key);
    EXPECT_EQ(WinEditForm(form_), 0u);
    EXPECT_EQ(g_markedAtChoice, c.atChoice);
    EXPECT_EQ(g_markedAtKey, c.atKey);
    EXPECT_EQ(WinIsItemMarked(form_, id, 0), c.markedAtEnd);
    // The exit reports F10 in the second case as well, although the key that ended the field was
    // Enter.
    EXPECT_EQ(g_events.back(), std::to_string(id) + ":exit:" + std::to_string(WIN_KEY_F10));
  }
}

TEST_F(ListTest, MovesPastEitherEndLeaveTheField) {
  AddList(0, 5, 1);
  AddList(0, 5, 2, 7);
  AddItems({"a", "b"}, 1);
  AddItems({"c", "d"}, 2);
  // The first Down moves to item 1 and the second, at the end, leaves list 1 for list 2. Up at the
  // top of list 2 goes back, and list 1 still has item 1 as its current one.
  Type({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_UP, WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  std::vector<std::string> expected = {
      "1:401:0",
      "1:401:1",
      "1:exit:" + std::to_string(WIN_KEY_DOWN),
      "2:401:0",
      "2:exit:" + std::to_string(WIN_KEY_UP),
      "1:401:1",
      "1:exit:" + std::to_string(WIN_KEY_F10),
  };
  EXPECT_EQ(g_events, expected);
  // The result record took the current item's data.
  WinItemData data = {};
  ASSERT_EQ(WinGetCurrentItemData(form_, 1, &data), 0u);
  // Item "b" is at index 1 and AddItems gave it the value 2.
  EXPECT_EQ(data.value.u32, 2u);
}

TEST_F(ListTest, PagingAndTheEndsMoveTheCurrentItem) {
  AddList(0, 5);
  AddItems({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  // With five rows a page moves by four: 0 to 4, 4 to 8, and then 11 instead of 12. From End, at
  // 11, Page Up goes back to 7.
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t current;
  } cases[] = {
      {"Page Down goes to the bottom row first", {WIN_KEY_PAGE_DOWN}, 4},
      {"then a page less one row", {WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_DOWN}, 8},
      {"not past the last",
       {WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_DOWN},
       11},
      {"End and Page Up", {WIN_KEY_END, WIN_KEY_PAGE_UP}, 7},
      {"End and Home", {WIN_KEY_END, WIN_KEY_HOME}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WinSetCurrentItem(form_, kList, 0), 0u);
    EXPECT_EQ(EditThenCurrent(c.keys), c.current);
  }
}

TEST_F(ListTest, TypeAheadFindsItemsByTheirFirstLetters) {
  AddList(0);
  AddItems({"Alpha", "Abacus", "Beta"});
  // Letters match in either case: "a" finds Alpha and "ab" Abacus. In the last case Up goes from 1
  // to 0 and clears the letters, so "b" finds Beta; kept letters would make it "abb", which
  // matches nothing.
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t current;
  } cases[] = {
      {"a then b", {WIN_KEY_HOME, 'a', 'b'}, 1},
      {"an unmatched key is not added", {WIN_KEY_HOME, 'a', 'b', 'q'}, 1},
      // With "ABQ" kept, Backspace would leave "AB" and Abacus.
      {"Backspace drops the last kept letter", {WIN_KEY_HOME, 'a', 'b', 'q', WIN_KEY_BACKSPACE}, 0},
      {"a move clears it", {WIN_KEY_HOME, 'a', 'b', WIN_KEY_UP, 'b'}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beta is current at the start of each case, so Home has a real move to make before the first
    // letter.
    ASSERT_EQ(WinSetCurrentItem(form_, kList, 2), 0u);
    EXPECT_EQ(EditThenCurrent(c.keys), c.current);
  }
}

TEST_F(ListTest, ItemsAreDrawnWithTheirScrollColumnAndPrintableText) {
  AddList(0, 3);
  AddItems({"one", "t\x01o", "three", "four"});
  ASSERT_EQ(WinRefreshList(form_, kList), 0u);
  // The first column is for the scroll marks and is blank here since nothing lies above; a line
  // follows it, then the text. The control character in the next item is drawn as "?".
  EXPECT_EQ(RowText(1, 1, 20), " #one" + std::string(15, ' '));
  EXPECT_EQ(RowText(2, 1, 20), " #t?o" + std::string(15, ' '));
  // Three rows show four items, so the bottom row has the mark for more below. Once the last item
  // is current, the mark for more above appears in the top row instead.
  EXPECT_EQ(CellAt(3, 1), WIN_GRAPHIC | kLineSingle[16]);
  ASSERT_EQ(WinSetCurrentItem(form_, kList, 3), 0u);
  EXPECT_EQ(CellAt(1, 1), WIN_GRAPHIC | kLineSingle[15]);
  // The current item is centred: three, four, and a blank row.
  EXPECT_EQ(RowText(2, 3, 4), "four");
  EXPECT_EQ(RowText(3, 1, 6), " #    ");
  // A callback that draws the item itself leaves the text to it.
  g_drawItself = 1;
  ASSERT_EQ(WinSetItemText(form_, kList, 3, "fifth"), 0u);
  // The new text is stored but not drawn, so the row still shows the old one until the refresh
  // below, where the callback leaves the drawing to the list.
  EXPECT_EQ(RowText(2, 3, 5), "four ");
  g_drawItself = 0;
  ASSERT_EQ(WinRefreshList(form_, kList), 0u);
  EXPECT_EQ(RowText(2, 3, 5), "fifth");
  EXPECT_EQ(Current(), 3u);
}

TEST_F(ListTest, ItemTextsAreCutOnACharacterBoundary) {
  AddList(0);
  AddItems({"h\xC3\xA9llo"});
  // The size counts the closing null. With 3 there is room for two bytes, and the second would be
  // half of the two-byte letter, so only "h" is copied; with 4 the whole letter fits.
  struct {
    uint32_t size;
    std::string text;
  } cases[] = {{3, "h"}, {4, "h\xC3\xA9"}, {10, "h\xC3\xA9llo"}, {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char text[16];
    ASSERT_EQ(WinGetItemText(form_, kList, 0, text, c.size), 0u);
    EXPECT_EQ(std::string(text), c.text);
  }
  char text[4];
  // A size of 0 has no room even for the closing null and is refused, unlike a size of 1, which
  // gives an empty text.
  EXPECT_EQ(WinGetItemText(form_, kList, 0, text, 0), 36u);
  EXPECT_EQ(WinGetItemText(form_, kList, 5, text, sizeof text), WIN_UNKNOWN_FIELD);
  EXPECT_EQ(WinGetItemText(form_, 99, 0, text, sizeof text), WIN_UNKNOWN_FIELD);
}

TEST_F(ListTest, TreeItemsCarryTheirLinesAndLevels) {
  AddList(0, 8);
  AddItems({"R"});
  uint32_t a = 0, b = 0, a1 = 0;
  ASSERT_EQ(WinAddTreeItem(form_, kList, 0, "A", nullptr, &a), 0u);
  ASSERT_EQ(WinAddTreeItem(form_, kList, a, "A1", nullptr, &a1), 0u);
  // B is added under item 0 and lands after A's whole subtree, at index 3 and not 2. The indexes
  // in a and a1 stay right because nothing was put ahead of them.
  ASSERT_EQ(WinAddTreeItem(form_, kList, 0, "B", nullptr, &b), 0u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(a1, 2u);
  EXPECT_EQ(b, 3u);
  ASSERT_EQ(WinRefreshList(form_, kList), 0u);
  // Text column 3: A with a tee, A1 under a line that goes on to B, B with a corner.
  EXPECT_EQ(CellAt(2, 3), WIN_GRAPHIC | kLineSingle[3]);
  EXPECT_EQ(CellAt(2, 4), WIN_GRAPHIC | kLineSingle[9]);
  EXPECT_EQ(CellAt(3, 3), WIN_GRAPHIC | kLineSingle[10]);
  EXPECT_EQ(CellAt(3, 5), WIN_GRAPHIC | kLineSingle[6]);
  // Each level takes two columns for its lines, so texts start at column 5 on level 1 and at
  // column 7 on level 2.
  EXPECT_EQ(RowText(3, 7, 2), "A1");
  EXPECT_EQ(CellAt(4, 3), WIN_GRAPHIC | kLineSingle[6]);
  EXPECT_EQ(RowText(4, 5, 1), "B");
  char text[8];
  ASSERT_EQ(WinGetItemText(form_, kList, 2, text, sizeof text), 0u);
  // The text comes back without the lines drawn ahead of it.
  EXPECT_EQ(std::string(text), "A1");
  uint32_t level = 0;
  ASSERT_EQ(WinGetTreeItemLevel(form_, kList, 2, &level), 0u);
  EXPECT_EQ(level, 2u);

  // One signature for all the walks, so that they can share a table. A walk that finds nothing
  // answers 2003 and sets the result to -1.
  struct {
    const char* name;
    uint32_t (*walk)(SVC_HANDLE, uint32_t, int32_t, int32_t*);
    int32_t from;
    uint32_t status;
    int32_t found;
  } walks[] = {
      {"first child",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         return WinGetFirstTreeChild(f, id, static_cast<uint32_t>(i), o);
       },
       0, 0, 1},
      {"a leaf has no child",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         return WinGetFirstTreeChild(f, id, static_cast<uint32_t>(i), o);
       },
       3, 2003, -1},
      {"next sibling over a subtree",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         *o = i;
         // The sibling walk takes its start and leaves its answer in the same variable, so the
         // start is stored there first. A loop can pass the variable back in until it turns -1,
         // and -1 itself is accepted as a start.
         return WinGetNextTreeSibling(f, id, o);
       },
       1, 0, 3},
      {"the last child has none",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         *o = i;
         return WinGetNextTreeSibling(f, id, o);
       },
       3, 2003, -1},
      {"from -1",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         *o = i;
         return WinGetNextTreeSibling(f, id, o);
       },
       -1, 2003, -1},
      {"parent",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         return WinGetTreeParent(f, id, static_cast<uint32_t>(i), o);
       },
       2, 0, 1},
      {"a top-level item has none",
       [](SVC_HANDLE f, uint32_t id, int32_t i, int32_t* o) {
         return WinGetTreeParent(f, id, static_cast<uint32_t>(i), o);
       },
       0, 2003, -1},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    // Neither an index in this tree nor -1, so a walk that wrote nothing is noticed.
    int32_t found = 99;
    EXPECT_EQ(w.walk(form_, kList, w.from, &found), w.status);
    EXPECT_EQ(found, w.found);
  }

  // Removing B makes A the last child; removing A, with its child, clears R's expanded bit.
  ASSERT_EQ(WinRemoveTreeItem(form_, kList, b), 0u);
  EXPECT_NE(Flags(a) & WIN_ITEM_LAST_CHILD, 0u);
  EXPECT_NE(Flags(0) & WIN_ITEM_EXPANDED, 0u);
  ASSERT_EQ(WinRemoveTreeItem(form_, kList, a), 0u);
  EXPECT_EQ(Flags(0) & WIN_ITEM_EXPANDED, 0u);
  uint32_t count = 0;
  ASSERT_EQ(WinGetNumberOfItems(form_, kList, &count), 0u);
  // Four items less B, then less A and its child, leave R alone.
  EXPECT_EQ(count, 1u);
}

TEST_F(ListTest, InsertingAmongChildrenAndCollapsing) {
  AddList(0, 8);
  AddItems({"R", "S"});
  uint32_t index = 0;
  ASSERT_EQ(WinAddTreeItem(form_, kList, 0, "A", nullptr, &index), 0u);
  ASSERT_EQ(WinAddTreeItem(form_, kList, 0, "C", nullptr, &index), 0u);
  // The 1 is a place among R's children, not an item index: B goes before C, the second child, and
  // gets index 2.
  ASSERT_EQ(WinInsertTreeItem(form_, kList, 0, 1, "B", nullptr, &index), 0u);
  EXPECT_EQ(index, 2u);
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < 5; ++i) {
    char text[8];
    ASSERT_EQ(WinGetItemText(form_, kList, i, text, sizeof text), 0u);
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"R", "A", "B", "C", "S"}));
  // B went in between, so C keeps the last child's flag that it got when it was appended.
  EXPECT_EQ(Flags(2) & WIN_ITEM_LAST_CHILD, 0u);
  EXPECT_NE(Flags(3) & WIN_ITEM_LAST_CHILD, 0u);
  uint32_t expanded = 0;
  ASSERT_EQ(WinIsItemExpanded(form_, kList, 0, &expanded), 0u);
  EXPECT_EQ(expanded, 1u);
  ASSERT_EQ(WinCollapseTreeItem(form_, kList, 0), 0u);
  ASSERT_EQ(WinIsItemExpanded(form_, kList, 0, &expanded), 0u);
  EXPECT_EQ(expanded, 0u);
  uint32_t count = 0;
  ASSERT_EQ(WinGetNumberOfItems(form_, kList, &count), 0u);
  // Collapsing removes the children from the list and does not merely hide them: R and S remain.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(WinAddTreeItem(form_, kList, 7, "x", nullptr, &index), WIN_UNKNOWN_FIELD);
}

// Appends to a tree level go straight after the child appended last; whatever changed the
// list in between, every item lands under its own parent, in order, with the right last child.
TEST_F(ListTest, AppendsToALevelFollowEveryChangeBetweenThem) {
  // kInsertTop reads a step's index as a place in the list, kAppend and kInsertChild as the
  // parent, and the others as the item to change.
  enum Op { kAppend, kInsertChild, kInsertTop, kRemove, kWiden, kCollapse };
  struct Step {
    Op op;
    uint32_t index;  // the parent, or the item acted on
    const char* text;
    // The place among the parent's children, used by kInsertChild alone.
    int32_t before = -1;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* outline;  // dots per level, "$" a last child, "+" expanded
  };
  // Step indexes are those at the time of the step. With two parents in turn, a and b start at 1
  // and 2; a1 goes in at 2 and moves b to 3, which is why b1 is added under 3.
  const Case cases[] = {
      {"a child of the last child, then the level again",
       {{kAppend, 0, "a"}, {kAppend, 0, "b"}, {kAppend, 2, "b1"}, {kAppend, 0, "c"}},
       "R+ .a .b+ ..b1$ .c$"},
      {"two parents in turn",
       {{kAppend, 0, "a"},
        {kAppend, 0, "b"},
        {kAppend, 1, "a1"},
        {kAppend, 3, "b1"},
        {kAppend, 1, "a2"},
        {kAppend, 0, "c"}},
       "R+ .a+ ..a1 ..a2$ .b+ ..b1$ .c$"},
      {"an item put above the parent",
       {{kAppend, 0, "a"}, {kInsertTop, 0, "Q"}, {kAppend, 0, "q1"}, {kAppend, 2, "b"}},
       "Q+ .q1$ R+ .a .b$"},
      {"the last child removed",
       {{kAppend, 0, "a"}, {kAppend, 0, "b"}, {kRemove, 2, ""}, {kAppend, 0, "c"}},
       "R+ .a .c$"},
      {"the last child given a wider text",
       {{kAppend, 0, "a"}, {kWiden, 1, "alpha-long"}, {kAppend, 0, "b"}},
       "R+ .alpha-long .b$"},
      {"a child inserted among the others",
       {{kAppend, 0, "a"}, {kAppend, 0, "c"}, {kInsertChild, 0, "b", 1}, {kAppend, 0, "d"}},
       "R+ .a .b .c .d$"},
      {"the level collapsed and filled again",
       {{kAppend, 0, "a"}, {kAppend, 0, "b"}, {kCollapse, 0, ""}, {kAppend, 0, "x"}},
       "R+ .x$"},
  };
  AddList(0, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is used again for each case, and clearing it makes R item 0 every time.
    ASSERT_EQ(WinClearList(form_, kList), 0u);
    AddItems({"R"});
    for (const Step& step : c.steps) {
      uint32_t added = 0;
      switch (step.op) {
        case kAppend:
          ASSERT_EQ(WinAddTreeItem(form_, kList, step.index, step.text, nullptr, &added), 0u);
          break;
        case kInsertChild:
          ASSERT_EQ(
              WinInsertTreeItem(form_, kList, step.index, step.before, step.text, nullptr, &added),
              0u);
          break;
        case kInsertTop:
          ASSERT_EQ(
              WinInsertItem(form_, kList, static_cast<int32_t>(step.index), step.text, nullptr),
              0u);
          break;
        case kRemove:
          ASSERT_EQ(WinRemoveTreeItem(form_, kList, step.index), 0u);
          break;
        case kWiden:
          ASSERT_EQ(WinSetItemText(form_, kList, step.index, step.text), 0u);
          break;
        case kCollapse:
          ASSERT_EQ(WinCollapseTreeItem(form_, kList, step.index), 0u);
          break;
      }
      // The index handed back has to name the new item, which is checked at once because a later
      // step may move it.
      if (step.op == kAppend || step.op == kInsertChild) {
        char text[32] = "";
        ASSERT_EQ(WinGetItemText(form_, kList, added, text, sizeof text), 0u);
        EXPECT_EQ(std::string(text), step.text);
      }
    }
    std::string outline;
    uint32_t count = 0;
    ASSERT_EQ(WinGetNumberOfItems(form_, kList, &count), 0u);
    for (uint32_t item = 0; item < count; ++item) {
      char text[32] = "";
      uint32_t level = 0;
      ASSERT_EQ(WinGetItemText(form_, kList, item, text, sizeof text), 0u);
      ASSERT_EQ(WinGetTreeItemLevel(form_, kList, item, &level), 0u);
      if (item != 0) outline += ' ';
      // For example, b1 on level 2 as a last child is written "..b1$". Comparing one string checks
      // order, levels and flags together.
      outline += std::string(level, '.') + text;
      if ((Flags(item) & WIN_ITEM_LAST_CHILD) != 0) outline += '$';
      if ((Flags(item) & WIN_ITEM_EXPANDED) != 0) outline += '+';
    }
    EXPECT_EQ(outline, c.outline);
  }
}

TEST_F(ListTest, AFramedListDrawsItsHeadingInsideTheWindow) {
  // A list at row 0 has its frame's top row above the buffer: nothing is written there and
  // nothing wraps to another row.
  ASSERT_EQ(WinAddListToForm(form_, kList, WIN_LIST_SINGLE_FRAME, 2, 2, 3, 12, nullptr), 0u);
  ASSERT_EQ(WinSetListText(form_, kList, "Items"), 0u);
  AddItems({"x"});
  ASSERT_EQ(WinRefreshList(form_, kList), 0u);
  // Two cells of frame, the five letters of the heading and seven more cells make up the 14
  // columns.
  EXPECT_EQ(RowText(1, 1, 14), "##Items#######");
  EXPECT_EQ(CellAt(5, 1), WIN_GRAPHIC | kLineSingle[6]);
  EXPECT_EQ(CellAt(5, 14), WIN_GRAPHIC | kLineSingle[8]);
  // Far larger than the form as well, so the sides and the bottom of the frame also fall outside
  // the buffer.
  ASSERT_EQ(WinAddListToForm(form_, 2, WIN_LIST_DOUBLE_FRAME, 0, 20, 200, 9000, nullptr), 0u);
  ASSERT_EQ(WinRefreshList(form_, 2), 0u);
  EXPECT_EQ(CellAt(0, 0), static_cast<uint32_t>(' '));
}

// Items are found by index after every kind of change, whatever index was looked up before.
TEST_F(ListTest, AnIndexNamesTheRightItemAfterEveryChange) {
  AddList(0);
  AddItems({"a", "b", "c", "d", "e"});
  // Gives the texts in list order, then "/" and the last one read again. The list must not be
  // empty, since count - 1 would wrap.
  const auto texts = [&] {
    std::string all;
    uint32_t count = 0;
    EXPECT_EQ(WinGetNumberOfItems(form_, kList, &count), 0u);
    // From the last to the first, then the last again: walks start wherever the last ended.
    for (uint32_t index = count; index-- > 0;) {
      char text[32] = "";
      EXPECT_EQ(WinGetItemText(form_, kList, index, text, sizeof text), 0u);
      // Items are read from the end, so each text goes in front of those already collected.
      all.insert(0, text);
    }
    char last[32] = "";
    EXPECT_EQ(WinGetItemText(form_, kList, count - 1, last, sizeof last), 0u);
    return all + "/" + last;
  };
  char text[32] = "";
  // Each change below comes straight after a lookup, so a place remembered from that lookup has to
  // be corrected or dropped. This one is at 3, behind the item then removed at 1.
  ASSERT_EQ(WinGetItemText(form_, kList, 3, text, sizeof text), 0u);
  ASSERT_EQ(WinRemoveItem(form_, kList, 1), 0u);
  EXPECT_EQ(texts(), "acde/e");
  ASSERT_EQ(WinGetItemText(form_, kList, 2, text, sizeof text), 0u);
  ASSERT_EQ(WinInsertItem(form_, kList, 0, "z", nullptr), 0u);
  EXPECT_EQ(texts(), "zacde/e");
  // A lookup at the end, with the insert at 2 ahead of it.
  ASSERT_EQ(WinGetItemText(form_, kList, 4, text, sizeof text), 0u);
  ASSERT_EQ(WinInsertItem(form_, kList, 2, "y", nullptr), 0u);
  EXPECT_EQ(texts(), "zaycde/e");
  // Here the item looked up is the very one whose text is replaced by a longer one.
  ASSERT_EQ(WinGetItemText(form_, kList, 3, text, sizeof text), 0u);
  ASSERT_EQ(WinSetItemText(form_, kList, 3, "wider"), 0u);
  EXPECT_EQ(texts(), "zaywiderde/e");
  // The list filled again has two items, so a place remembered at 5 would lie past its end.
  ASSERT_EQ(WinGetItemText(form_, kList, 5, text, sizeof text), 0u);
  ASSERT_EQ(WinClearList(form_, kList), 0u);
  AddItems({"p", "q"});
  EXPECT_EQ(texts(), "pq/q");
}

}  // namespace
