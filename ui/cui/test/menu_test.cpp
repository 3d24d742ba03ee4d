// Menus, the yes/no question and the message boxes, with the library's catalog, on the memory
// screen driver. What a running menu or box shows is looked at from the idle handler, which
// then types the test's keys.
#include "cui/menu.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cui/keys.h"
#include "library_fixture.h"
#include "sup/errtext.h"

namespace {

// What the idle handler saw of the topmost window the first time keys ran out.
struct Seen {
  // Guards the snapshot: while it is set, later idle calls leave the picture alone.
  bool called = false;
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint32_t style = 0;
  // The text inside the window's own position and size, one string for each row, as Row() renders
  // it.
  std::vector<std::string> lines;
  // The whole screen, frames and titles included.
  std::vector<std::string> screen;
};

// Global because the idle handler is a plain function without a context argument. Keys() resets
// both variables before each run.
Seen g_seen;
std::vector<uint32_t> g_keys;

// Runs when the library waits and has no key. The first call takes the snapshot, and the keys are
// pushed only afterwards, so g_seen shows the menu or box before any of the test's keys acted on
// it.
uint32_t Idle(uint32_t) {
  if (!g_seen.called) {
    g_seen.called = true;
    // The topmost shown window.
    SVC_HANDLE window = 0;
    // The list is read from the front, where the topmost window stands, and a zero slot ends it.
    // Hidden windows are passed over, and the search stops at the first visible one.
    for (uint32_t i = 0; i < WIN_ZORDER_SLOTS && WinZOrder[i] != 0 && window == 0; ++i) {
      uint32_t style = 0;
      if (WinGetWindowStyle(WinZOrder[i], &style) == 0 && (style & WIN_STYLE_HIDDEN) == 0) {
        window = WinZOrder[i];
      }
    }
    if (window != 0) {
      SUP_IGNORE_STATUS(WinGetWindowSize(window, &g_seen.rows, &g_seen.columns));
      SUP_IGNORE_STATUS(WinGetWindowStyle(window, &g_seen.style));
      uint32_t row = 0, column = 0;
      SUP_IGNORE_STATUS(WinGetWindowPos(window, &row, &column));
      // The window's rows are cut out of the screen at its position, so this checks what was
      // really drawn and not the window's buffer.
      for (uint32_t r = 0; r < g_seen.rows; ++r) {
        g_seen.lines.push_back(memory_driver::Current().Row(row + r, column, g_seen.columns));
      }
      for (uint32_t r = 0; r < memory_driver::Current().rows; ++r) {
        g_seen.screen.push_back(memory_driver::Current().Row(r));
      }
    }
  }
  for (uint32_t key : g_keys) SUP_IGNORE_STATUS(WinPushKeyStroke(key));
  // Each script is typed once. Without this the next idle call would push the same keys again.
  g_keys.clear();
  return 0;
}

// Fixture for code that waits for keys inside the library. A test calls Keys() with its script and
// then the menu or box function, which reaches Idle() once it finds no key, gets the script and
// returns. The test then looks at g_seen.
class MenuTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(WinInstallNullKey(Idle), 0u);
    g_seen = {};
    g_keys.clear();
  }
  void TearDown() override {
    if (menu_ != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu_));
    SUP_IGNORE_STATUS(WinRemoveNullKey());
    LibraryTest::TearDown();
  }
  // To be called before each run; otherwise g_seen still holds the previous picture and Idle()
  // takes no new one.
  void Keys(std::vector<uint32_t> keys) {
    g_seen = {};
    g_keys = std::move(keys);
  }
  // Replaces menu_ by one with the options "option 1" to "option n", whose values are 1 to n, so 0
  // belongs to no option.
  void NewMenu(const char* title, uint32_t options) {
    if (menu_ != 0) {
      ASSERT_EQ(WinReleaseMenu(menu_), 0u);
    }
    // Cleared before the allocation, so that TearDown does not release the old handle a second
    // time if allocating fails.
    menu_ = 0;
    ASSERT_EQ(WinAllocateMenu(title, WIN_STYLE_SINGLE, &menu_), 0u);
    texts_.clear();
    // All texts are built before the first c_str() is taken, because a growing vector moves its
    // strings. The old menu has already been released when its texts are cleared.
    for (uint32_t i = 1; i <= options; ++i) texts_.push_back("option " + std::to_string(i));
    for (uint32_t i = 0; i < options; ++i) {
      ASSERT_EQ(WinAddMenuOption(menu_, texts_[i].c_str(), nullptr, i + 1), 0u);
    }
  }
  // A window's buffer row as text.
  static std::string BufferRow(SVC_HANDLE window, uint32_t row) {
    // Reads the window's cells directly, so the result does not depend on what covers the window
    // on the screen. The row must lie inside the buffer.
    WinPin pin(window);
    std::string text;
    for (uint32_t c = 0; c < pin.get()->bufferColumns; ++c) {
      uint32_t character = pin.get()->cells[row * pin.get()->bufferColumns + c].character;
      text += character < 0x80 ? static_cast<char>(character) : '#';
    }
    return text;
  }

  SVC_HANDLE menu_ = 0;
  std::vector<std::string> texts_;
};

// Here no idle handler is installed. The whole key script lies in the driver's queue, so the keys
// take the path of real typing, which is what the macro recorder listens to.
class MacroMenuTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    // Most tests have already stopped both, so the statuses don't matter; a test that fails midway
    // must not leave a macro running for the next one.
    SUP_IGNORE_STATUS(WinStopMacroPlay());
    SUP_IGNORE_STATUS(WinStopMacroRecord());
    LibraryTest::TearDown();
  }
};

TEST_F(MenuTest, AMenuIsSizedToItsOptionsAndTitle) {
  std::string longTitle;
  // Gives 20 times 5, or 100 characters, too many for one line in the 70 columns expected below.
  for (int i = 0; i < 20; ++i) longTitle += "word ";
  struct {
    const char* name;
    const char* title;
    uint32_t options;
    uint32_t rows;
    uint32_t columns;
    uint32_t titleBits;
  } cases[] = {
      {"one short option", "", 1, 2, 15, 0},
      {"twenty options scroll in fifteen rows", "", 20, 15, 15, 0},
      {"a short title", "Pick", 3, 3, 15, WIN_STYLE_TITLE1},
      {"a long title flows into two lines", longTitle.c_str(), 3, 3, 70, WIN_STYLE_TITLE2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewMenu(c.title, c.options));
    // End moves to the last option, so the value returned equals the number of options. With
    // twenty options in fifteen rows this also needs the menu to scroll.
    Keys({WIN_KEY_END, WIN_KEY_ENTER});
    uint32_t value = 0;
    EXPECT_EQ(WinEditMenu(menu_, &value), 0u);
    EXPECT_EQ(value, c.options);
    ASSERT_TRUE(g_seen.called);
    EXPECT_EQ(g_seen.rows, c.rows);
    EXPECT_EQ(g_seen.columns, c.columns);
    EXPECT_EQ(g_seen.style & (WIN_STYLE_TITLE1 | WIN_STYLE_TITLE2 | WIN_STYLE_TITLE3), c.titleBits);
    // Option text begins at column 2. The first option is still in the top row because the picture
    // was taken before End was typed.
    EXPECT_EQ(g_seen.lines[0].substr(2, 8), "option 1");
  }
}

// One menu serves all the cases, so each run also shows that the choice of the run before is not
// remembered. F10 accepts like Enter. After Escape the value is still 2 although Down had moved to
// 3.
TEST_F(MenuTest, TheMenuStartsOnThePreselectedValue) {
  ASSERT_NO_FATAL_FAILURE(NewMenu("Pick", 4));
  struct {
    const char* name;
    uint32_t preselected;
    std::vector<uint32_t> keys;
    uint32_t status;
    uint32_t value;
  } cases[] = {
      {"an option's value", 3, {WIN_KEY_ENTER}, 0, 3},
      {"a value no option has starts on the first", 9, {WIN_KEY_ENTER}, 0, 1},
      {"moving from it", 2, {WIN_KEY_DOWN, WIN_KEY_F10}, 0, 3},
      {"Escape keeps the value and says so", 2, {WIN_KEY_DOWN, WIN_KEY_ESCAPE}, WIN_ESCAPED, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys(c.keys);
    uint32_t value = c.preselected;
    EXPECT_EQ(WinEditMenu(menu_, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(MenuTest, OptionsAreAddedFoundAndRemoved) {
  ASSERT_EQ(WinAllocateMenu("t", 0, &menu_), 0u);
  ASSERT_EQ(WinAddMenuOption(menu_, "first", nullptr, 7), 0u);
  // A plain add takes a value that is already there; only the Ex form with a first argument of 1
  // after the menu refuses it.
  EXPECT_EQ(WinAddMenuOption(menu_, "again", nullptr, 7), 0u);
  EXPECT_EQ(WinMenuCreateError(menu_), 0u);
  EXPECT_EQ(WinAddMenuOptionEx(menu_, 1, "unique", nullptr, 7), WIN_MENU_DUPLICATE);
  ASSERT_EQ(WinAddMenuOptionEx(menu_, 1, "caf\xC3\xA9 au lait", nullptr, 8), 0u);
  // The add just before succeeded, so the menu keeps its earlier error and does not clear it on
  // success.
  EXPECT_EQ(WinMenuCreateError(menu_), WIN_MENU_DUPLICATE);
  uint32_t width = 0;
  ASSERT_EQ(WinGetMenuWidth(menu_, &width), 0u);
  // The longest text has 12 characters but 13 bytes, since the accented letter takes two in UTF-8.
  // The width counts characters.
  EXPECT_EQ(width, 12u);
  WinItemData eight = {};
  eight.type = SVC_VT_NUMBER;
  eight.value.u32 = 8;
  char text[5];
  ASSERT_EQ(WinGetMenuOptionText(menu_, &eight, text, sizeof text), 0u);
  // The buffer holds four bytes and a terminator. "caf" leaves room for one byte, but the next
  // letter needs two, so the text is cut before it and not in its middle.
  EXPECT_EQ(std::string(text), "caf");
  WinItemData data = {};
  // Index 2, because the two options of value 7 fill 0 and 1 and the refused one took no place.
  ASSERT_EQ(WinGetMenuOptionValue(menu_, 2, &data), 0u);
  EXPECT_EQ(data.value.u32, 8u);
  EXPECT_EQ(WinGetMenuOptionValue(menu_, 3, &data), WIN_UNKNOWN_FIELD);
  // The first of the two options of value 7 goes; the second stays.
  ASSERT_EQ(WinRemoveMenuOption(menu_, 7), 0u);
  ASSERT_EQ(WinGetMenuOptionValue(menu_, 0, &data), 0u);
  EXPECT_EQ(data.value.u32, 7u);
  // Removing a value that no option has counts as success.
  EXPECT_EQ(WinRemoveMenuOption(menu_, 99), 0u);
  ASSERT_EQ(WinRemoveAllMenuItems(menu_), 0u);
  EXPECT_EQ(WinGetMenuOptionValue(menu_, 0, &data), WIN_UNKNOWN_FIELD);
  ASSERT_EQ(WinGetMenuWidth(menu_, &width), 0u);
  // An emptied menu still reports a width of 3, not 0.
  EXPECT_EQ(width, 3u);
}

TEST_F(MenuTest, TheYesNoQuestionAnswersOneZeroOr66) {
  struct {
    const char* name;
    uint32_t yes;
    std::vector<uint32_t> keys;
    uint32_t answer;
  } cases[] = {
      {"yes by default", 1, {WIN_KEY_ENTER}, 1},
      {"no by default", 0, {WIN_KEY_ENTER}, 0},
      {"moved to no", 1, {WIN_KEY_DOWN, WIN_KEY_ENTER}, 0},
      {"left without an answer", 1, {WIN_KEY_ESCAPE}, WIN_ESCAPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys(c.keys);
    EXPECT_EQ(WinYesNoMenu("Go on?", c.yes), c.answer);
    // "Yes" stands in the first row whichever answer is preselected. at() throws if the idle
    // handler saw no window, where an index would read past the end.
    EXPECT_NE(g_seen.lines.at(0).find("Yes"), std::string::npos);
  }
}

// A box is its text plus a margin of one cell on each side: "a" and "bbb" give 3 + 2 columns and 2
// + 2 rows. A leading "!" asks for left alignment and is not shown. A title can widen the box:
// "Title!" gives 6 + 2 columns, and the single "x" then stands at column 3, with the odd blank on
// its right.
TEST_F(MenuTest, APlainBoxIsSizedToItsText) {
  struct {
    const char* name;
    const char* title;
    const char* text;
    uint32_t rows;
    uint32_t columns;
    std::vector<std::string> buffer;
  } cases[] = {
      {"left-aligned", "", "!a\nbb", 4, 4, {"    ", " a  ", " bb ", "    "}},
      {"centred", "", "a\nbbb", 4, 5, {"     ", "  a  ", " bbb ", "     "}},
      {"a wider title", "Title!", "x", 3, 8, {"        ", "   x    ", "        "}},
      {"control bytes show as ?", "", "!a\tb", 3, 5, {"     ", " a?b ", "     "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE window = 0;
    // This box does not wait for a key. It comes back open, and the test has to close it.
    ASSERT_EQ(WinBox(c.title, 0x450, c.text, &window), 0u);
    uint32_t rows = 0, columns = 0;
    ASSERT_EQ(WinGetWindowSize(window, &rows, &columns), 0u);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(columns, c.columns);
    for (uint32_t r = 0; r < c.buffer.size(); ++r) EXPECT_EQ(BufferRow(window, r), c.buffer[r]);
    ASSERT_EQ(WinClose(window), 0u);
  }
}

TEST_F(MenuTest, WaitingBoxesReturnTheirKey) {
  struct {
    const char* name;
    uint32_t kind;
    std::vector<uint32_t> keys;
    uint32_t key;
  } cases[] = {
      {"Enter counts as F10", 0, {WIN_KEY_ENTER}, WIN_KEY_F10},
      {"other keys wait on", 0, {'x', WIN_KEY_DOWN, WIN_KEY_ESCAPE}, WIN_KEY_ESCAPE},
      {"an HTML box", WIN_BOX_HTML, {WIN_KEY_F10}, WIN_KEY_F10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys(c.keys);
    uint32_t key = 0;
    EXPECT_EQ(WinWarningBox(&key, c.kind, "Note", "%s %u", "value", 42u), 0u);
    EXPECT_EQ(key, c.key);
    ASSERT_TRUE(g_seen.called);
    bool shown = false;
    // Looks through all the rows, as the plain and the HTML box need not put the text in the same
    // place.
    for (const std::string& line : g_seen.lines)
      shown |= line.find("value 42") != std::string::npos;
    EXPECT_TRUE(shown);
  }
  Keys({WIN_KEY_ENTER});
  uint32_t key = 0;
  // The text must be formatted exactly once. "%%" becomes "%" in the first pass, and a second pass
  // would take the "% d" of "100% done" for a conversion.
  EXPECT_EQ(WinErrorBox(&key, "100%% %s", "done"), 0u);
  EXPECT_EQ(key, WIN_KEY_F10);
  bool shown = false;
  for (const std::string& line : g_seen.lines) shown |= line.find("100% done") != std::string::npos;
  EXPECT_TRUE(shown);
  Keys({'q'});
  // Unlike the warning box, which waited on after "x", this one ends with any ordinary key and
  // returns it unchanged. The title may be null.
  EXPECT_EQ(WinDisplayBox(nullptr, &key, "%s", "any key"), 0u);
  EXPECT_EQ(key, static_cast<uint32_t>('q'));
}

TEST_F(MenuTest, ADisplayBoxStaysOpenUntilClosed) {
  SVC_HANDLE window = 0;
  ASSERT_EQ(WinOpenDisplayBox("Working", &window, "%u files", 12u), 0u);
  ASSERT_NE(window, 0u);
  // Row 1 and column 1, just inside the margin.
  EXPECT_EQ(BufferRow(window, 1).find("12 files"), 1u);
  EXPECT_EQ(WinCloseDisplayBox(window), 0u);
  EXPECT_EQ(WinCloseDisplayBox(0), 0u);
  // Closing the window again has to fail, which proves that WinCloseDisplayBox really closed it. A
  // zero handle, by contrast, is accepted there.
  EXPECT_NE(WinClose(window), 0u);
}

TEST_F(MenuTest, CatchShowsTheRenderedTextOfAStatus) {
  for (uint32_t status : {0u, 66u}) {
    SCOPED_TRACE(status);
    // No box is expected for these two statuses. The Enter is there so that a box shown by mistake
    // closes and the test fails on the check below instead of hanging.
    Keys({WIN_KEY_ENTER});
    EXPECT_EQ(WinCatch(status), 0u);
    EXPECT_FALSE(g_seen.called);
  }
  struct {
    const char* name;
    uint32_t key;
    uint32_t result;
  } cases[] = {
      {"confirmed", WIN_KEY_ENTER, 0},
      {"left", WIN_KEY_ESCAPE, WIN_ESCAPED},
  };
  std::string message = SvcGetErrorMessage(1006);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys({c.key});
    EXPECT_EQ(WinCatch(1006), c.result);
    ASSERT_TRUE(g_seen.called);
    EXPECT_EQ(g_seen.rows, 14u);
    EXPECT_EQ(g_seen.columns, 60u);
    // The title lies in the frame, outside the window's own rows, so it is looked for in
    // g_seen.screen. Only the first 20 bytes of the message are compared, since the box is 60
    // columns wide and may cut a longer title.
    std::string title = "Error 1006: " + message.substr(0, 20);
    bool shown = false;
    for (const std::string& line : g_seen.screen) shown |= line.find(title) != std::string::npos;
    EXPECT_TRUE(shown) << title;
  }
}

// Shift+F1 opens the macro menu from inside WinGetKey. While recording, the same Down and Enter
// that started it stop it. The keys that work the menu reach neither the caller nor the macro
// file.
TEST_F(MacroMenuTest, KeysRecordedThroughTheMenuPlayBackTheSame) {
  constexpr uint32_t kShiftF1 = 0x5400;
  constexpr uint32_t kF5 = 0x3F00;
  memory_driver::Current().keys = {
      // Record into the preset file name.
      kShiftF1, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_ENTER, 'a', kF5, 'b',
      // Stop recording.
      kShiftF1, WIN_KEY_DOWN, WIN_KEY_ENTER,
      // Play the same file.
      kShiftF1, WIN_KEY_ENTER, WIN_KEY_ENTER};
  std::vector<uint32_t> read;
  // More rounds than keys expected: a call without a key returns a status other than 0 and adds
  // nothing, while a menu key that leaked through would show up in the list.
  for (int i = 0; i < 20; ++i) {
    uint32_t key = 0;
    if (WinGetKey(0, &key) == 0) read.push_back(key);
  }
  // The first three keys are the typed ones, the second three come from the file.
  EXPECT_EQ(read, (std::vector<uint32_t>{'a', kF5, 'b', 'a', kF5, 'b'}));
  std::ifstream in(install_fixture::ProgramDirectory(tree_.path()) / "Macro.Mac");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "\"a\"\nKEYF5\n\"b\"\n");
}

// Each menu choice writes to the file at the point where it was made. The refused "x" leaves 1 and
// 5, so the delay is 15. The comment is framed by two separator lines. Only "z" reaches the
// caller, and recording is stopped before the file is read.
TEST_F(MacroMenuTest, DelaysAndCommentsAreWrittenWhileRecording) {
  constexpr uint32_t kShiftF1 = 0x5400;
  memory_driver::Current().keys = {
      kShiftF1, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_ENTER,
      // A delay: letters are refused by the digits-only prompt.
      kShiftF1, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER, '1', 'x', '5', WIN_KEY_ENTER,
      // A comment.
      kShiftF1, WIN_KEY_END, WIN_KEY_ENTER, 'h', 'i', WIN_KEY_ENTER,
      // Left without a choice: nothing is written.
      kShiftF1, WIN_KEY_ESCAPE, 'z', kShiftF1, WIN_KEY_DOWN, WIN_KEY_ENTER};
  std::vector<uint32_t> read;
  for (int i = 0; i < 10; ++i) {
    uint32_t key = 0;
    if (WinGetKey(0, &key) == 0) read.push_back(key);
  }
  EXPECT_EQ(read, (std::vector<uint32_t>{'z'}));
  std::ifstream in(install_fixture::ProgramDirectory(tree_.path()) / "Macro.Mac");
  std::stringstream text;
  text << in.rdbuf();
  std::string separator = ";" + std::string(45, '-') + "\n";
  EXPECT_EQ(text.str(), "DELAY 15\n" + separator + "; hi\n" + separator + "\"z\"\n");
}

}  // namespace
