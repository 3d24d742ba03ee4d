// Tab windows with the library's catalogs, on the memory screen driver: the page an edit starts
// on, Left and Right between pages, Escape with and without changes, the slots, and the tab
// row's arrows when its tabs do not fit.
#include "cui/tab.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cui/form.h"
#include "cui/keys.h"
#include "cui/strfield.h"
#include "library_fixture.h"

namespace {

// Drives a tab window from a queue of prepared keys and checks what comes out: status codes, field
// buffers, screen cells and the order in which pages were entered. The fixture opens an empty tab
// window; Page makes a form whose callback appends the form's handle to g_started, and
// WinAddFormToTab gives that form the next slot. Keys have to be queued before WinEditTab, which
// takes them until one ends the edit. The forms and their buffers belong to the fixture, and
// TearDown releases the forms before it closes the tab window.
std::vector<SVC_HANDLE> g_started;

// Event 50 comes when the edit of a page starts, so the list holds the pages in the order they
// were entered, repeats included.
uint32_t LogStart(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event == 50) g_started.push_back(form);
  return 0;
}

class TabTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
    // The list is global and outlives a test, so entries from the test before have to go.
    g_started.clear();
    ASSERT_EQ(WinOpen("tabs", WIN_STYLE_TAB | 1, 10, 40, 5, 5, 10, 40, &tab_), 0u);
  }
  void TearDown() override {
    for (SVC_HANDLE form : forms_) SUP_IGNORE_STATUS(WinReleaseForm(form));
    SUP_IGNORE_STATUS(WinClose(tab_));
    LibraryTest::TearDown();
  }
  // A page with one string field over its own buffer.
  SVC_HANDLE Page(const char* title) {
    SVC_HANDLE form = 0;
    EXPECT_EQ(WinAllocateForm(title, WIN_STYLE_SINGLE, -1, -1, 5, 30, 0, 0, &form), 0u);
    buffers_.push_back(std::string(16, '\0'));
    // Three of the 16 zero bytes are overwritten, which leaves the text terminated.
    std::memcpy(buffers_.back().data(), "old", 3);
    EXPECT_EQ(WinAddStringToForm(form, 1, 0, 0, 0, 16, buffers_.back().data()), 0u);
    EXPECT_EQ(WinSetFormCallback(form, LogStart), 0u);
    // Being listed here gets the form released in TearDown; tests also rely on the index being the
    // order of creation.
    forms_.push_back(form);
    return form;
  }
  void Type(std::initializer_list<uint32_t> keys) {
    for (uint32_t key : keys) memory_driver::Current().keys.push_back(key);
  }
  uint32_t Cell(uint32_t row, uint32_t column) {
    return memory_driver::Current().At(row, column).character;
  }
  bool Hidden() {
    uint32_t style = 0;
    EXPECT_EQ(WinGetWindowStyle(tab_, &style), 0u);
    return (style & WIN_STYLE_HIDDEN) != 0;
  }

  SVC_HANDLE tab_ = 0;
  std::vector<SVC_HANDLE> forms_;
  // A deque keeps every buffer where it is: the fields point into them.
  std::deque<std::string> buffers_;
};

TEST_F(TabTest, TheEditStartsOnTheCurrentPageAndGoesRound) {
  SVC_HANDLE a = Page("Alpha"), b = Page("Beta"), c = Page("Gamma");
  for (SVC_HANDLE form : {a, b, c}) ASSERT_EQ(WinAddFormToTab(tab_, form), 0u);
  // Slots count from 0, so the first case starts on Beta. The cases depend on their order: the
  // second starts on Beta again, passes Gamma and comes round to Alpha, and the third starts on
  // Alpha because the second ended there.
  ASSERT_EQ(WinSetCurrentTabForm(tab_, 1), 0u);
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    std::vector<SVC_HANDLE> pages;
    uint32_t result;
  } cases[] = {
      {"F10 on the current page", {WIN_KEY_F10}, {b}, 0},
      {"Right twice comes round to the first",
       {WIN_KEY_RIGHT, WIN_KEY_RIGHT, WIN_KEY_F10},
       {b, c, a},
       0},
      {"Left from the first goes to the last", {WIN_KEY_LEFT, WIN_KEY_ESCAPE}, {a, c}, 66},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    g_started.clear();
    for (uint32_t key : test.keys) memory_driver::Current().keys.push_back(key);
    EXPECT_EQ(WinEditTab(tab_), test.result);
    EXPECT_EQ(g_started, test.pages);
    EXPECT_TRUE(Hidden());
  }
  // The edits above left the current slot where they ended.
  g_started.clear();
  ASSERT_EQ(WinSetCurrentTabForm(tab_, 1), 0u);
  // Slot 40 lies past the last slot; the call still returns 0 and leaves slot 1 current, as the
  // start on Beta shows.
  ASSERT_EQ(WinSetCurrentTabForm(tab_, 40), 0u);
  Type({WIN_KEY_RIGHT, WIN_KEY_RIGHT, WIN_KEY_F10});
  EXPECT_EQ(WinEditTab(tab_), 0u);
  EXPECT_EQ(g_started, (std::vector<SVC_HANDLE>{b, c, a}));
}

TEST_F(TabTest, APageWhoseFormIsGoneIsLeftOut) {
  SVC_HANDLE a = Page("Alpha"), b = Page("Beta"), c = Page("Gamma");
  for (SVC_HANDLE form : {a, b, c}) ASSERT_EQ(WinAddFormToTab(tab_, form), 0u);
  ASSERT_EQ(WinReleaseForm(b), 0u);
  // Beta is already released, so it must leave the list that TearDown goes through.
  forms_.erase(forms_.begin() + 1);
  // Slot 2 still means Gamma: releasing Beta does not move the later pages down. Right then goes
  // from Gamma round to Alpha.
  ASSERT_EQ(WinSetCurrentTabForm(tab_, 2), 0u);
  Type({WIN_KEY_RIGHT, WIN_KEY_F10});
  EXPECT_EQ(WinEditTab(tab_), 0u);
  EXPECT_EQ(g_started, (std::vector<SVC_HANDLE>{c, a}));
}

TEST_F(TabTest, EscapeOnAChangedPageAsksFirst) {
  SVC_HANDLE a = Page("Alpha");
  ASSERT_EQ(WinAddFormToTab(tab_, a), 0u);
  // The cases share one buffer and run in order: "no" leaves "old" in it, so the "yes" case starts
  // from the same text.
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t result;
    std::string stored;
  } cases[] = {
      {"unchanged leaves at once", {WIN_KEY_ESCAPE}, 66, "old"},
      // The question starts on "no".
      {"no discards the edit",
       {'n', 'e', 'w', WIN_KEY_DOWN, WIN_KEY_ESCAPE, WIN_KEY_ENTER},
       66,
       "old"},
      {"yes keeps it",
       {'n', 'e', 'w', WIN_KEY_DOWN, WIN_KEY_ESCAPE, WIN_KEY_UP, WIN_KEY_ENTER},
       0,
       "new"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (uint32_t key : test.keys) memory_driver::Current().keys.push_back(key);
    EXPECT_EQ(WinEditTab(tab_), test.result);
    // The string is 16 bytes long, zeros included; going through c_str() cuts it at the first zero
    // so that it can equal a short text.
    EXPECT_EQ(std::string(buffers_[0].c_str()), test.stored);
    // A key left over would mean the edit ended too early, for example without asking, and the
    // next case would read it.
    EXPECT_TRUE(memory_driver::Current().keys.empty());
  }
}

TEST_F(TabTest, ATabWindowHoldsThirtyTwoPages) {
  // No key is queued here: without pages the edit returns 66 by itself.
  EXPECT_EQ(WinEditTab(tab_), 66u);
  EXPECT_TRUE(Hidden());
  // The 33rd call returns 0 as well, although its form gets no slot; the checks below look for it
  // in vain.
  for (int i = 0; i < 33; ++i) ASSERT_EQ(WinAddFormToTab(tab_, Page("p")), 0u);
  WinPin pin(tab_);
  for (uint32_t slot = 0; slot < WIN_TAB_FORMS; ++slot)
    EXPECT_EQ(pin.get()->tabForms[slot], forms_[slot]);
  for (SVC_HANDLE form : pin.get()->tabForms) EXPECT_NE(form, forms_[32]);
}

// Above the client area: the frame's corners, the tabs, and the joining line under them,
// which is open only below the current tab.
TEST_F(TabTest, TheTabRowClosesTheFrameAboveTheClientArea) {
  for (const char* title : {"First", "Second"}) ASSERT_EQ(WinAddFormToTab(tab_, Page(title)), 0u);
  ASSERT_EQ(WinShowWindow(tab_), 0u);
  uint32_t row = 0, column = 0;
  ASSERT_EQ(WinGetWindowPos(tab_, &row, &column), 0u);
  auto& screen = memory_driver::Current();
  // From the column left of the client area to the one right of it, 42 cells.
  EXPECT_EQ(screen.Row(row - 3, column - 1, 42),
            "  " + std::string(18, '#') + std::string(22, ' '));
  // A title has a blank on either side and neighbours share a border: 3 borders, 7 cells for First
  // and 8 for Second make the 18 of the row above.
  EXPECT_EQ(screen.Row(row - 2, column - 1, 42), "  # First # Second #" + std::string(22, ' '));
  // The gap of 7 cells lies under " First ", the current tab.
  EXPECT_EQ(screen.Row(row - 1, column - 1, 42), "###       " + std::string(32, '#'));
}

TEST_F(TabTest, TabsThatDoNotFitScrollBehindArrows) {
  // With their blanks the six titles take 44 cells and their borders 7 more, 51 in all against 40
  // columns.
  for (const char* title : {"First", "Second", "Third", "Fourth", "Fifth", "Sixth"}) {
    ASSERT_EQ(WinAddFormToTab(tab_, Page(title)), 0u);
  }
  ASSERT_EQ(WinShowWindow(tab_), 0u);
  uint32_t row = 0, column = 0;
  ASSERT_EQ(WinGetWindowPos(tab_, &row, &column), 0u);
  uint32_t right = WIN_GRAPHIC | kLineSingle[14];
  uint32_t left = WIN_GRAPHIC | kLineSingle[13];
  EXPECT_EQ(memory_driver::Current().Row(row - 2, column + 1, 9), "# First #");
  // The arrows stand just outside the client area, at column - 1 and column + 40, so the searches
  // over 40 columns below do not include them.
  EXPECT_EQ(Cell(row - 2, column + 40), right);
  EXPECT_NE(Cell(row - 2, column - 1), left);
  // The shown window is drawn again by this call alone; no second WinShowWindow is needed.
  ASSERT_EQ(WinSetCurrentTabForm(tab_, 5), 0u);
  EXPECT_EQ(Cell(row - 2, column - 1), left);
  EXPECT_NE(memory_driver::Current().Row(row - 2, column, 40).find("Sixth"), std::string::npos);
  EXPECT_EQ(memory_driver::Current().Row(row - 2, column, 40).find("First"), std::string::npos);
}

}  // namespace
