// Text fields on the memory screen driver: the cleaned buffer, joining and splitting lines,
// leaving at the first and last lines, paging, capacities and whole UTF-8 characters.
#include "cui/text.h"

#include <cstring>
#include <string>
#include <vector>

#include "cui/keys.h"
#include "window_fixture.h"

namespace {

// Edits text fields on a real form with queued keys, then compares the caller's buffer, the cells
// of the form's window or the log of field exits. Most tests go through Edit, which fills the
// buffer, adds field 1 over it, runs WinEditForm up to F10 and removes the field again. The field
// works on the caller's memory, so the buffer has to stay in place while the field is on the form.
// Form and window handles come from SetUp, and g_exits is emptied there for each test.
std::vector<std::string> g_exits;

// Event 103 reports that a field is left, with the key that caused it in the second variant; the
// entry reads "id:key".
uint32_t LogExit(SVC_HANDLE, uint32_t id, uint32_t event, SVC_VARIANT* variants) {
  if (event == 103)
    g_exits.push_back(std::to_string(id) + ":" + std::to_string(variants[1].value.u32));
  return 0;
}

class TextTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_exits.clear();
    ASSERT_EQ(WinAllocateForm("text", WIN_STYLE_SINGLE, -1, -1, 12, 40, 0, 0, &form_), 0u);
    ASSERT_EQ(WinGetFormWindow(form_, &window_), 0u);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(WinReleaseForm(form_));
    WindowTest::TearDown();
  }
  // Adds a field over the text in a buffer of `size` bytes, types the keys and F10.
  std::string Edit(const std::string& text, uint32_t capacity, const std::vector<uint32_t>& keys,
                   int32_t height = 10, size_t size = 64) {
    // The text has to be shorter than `size`, so that a zero byte remains behind it.
    buffer_.assign(size, '\0');
    std::memcpy(buffer_.data(), text.data(), text.size());
    EXPECT_EQ(WinAddTextToForm(form_, 1, 0, 1, 1, height, 30, capacity, buffer_.data()), 0u);
    for (uint32_t key : keys) Screen().keys.push_back(key);
    Screen().keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(WinEditForm(form_), 0u);
    // Removing the field frees id 1 for the next call and ends its use of the buffer before that
    // is filled again.
    EXPECT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
    return std::string(buffer_.data());
  }
  std::string RowText(uint32_t row) {
    WinPin pin(window_);
    std::string text;
    // Columns 1 to 30 are those of the field, which starts at column 1 and is 30 wide.
    for (uint32_t k = 1; k <= 30; ++k) {
      uint32_t c = pin.get()->cells[row * pin.get()->bufferColumns + k].character;
      text += c < 0x80 ? static_cast<char>(c) : '*';
    }
    // On a blank row the search gives npos, and npos + 1 is 0, so the result is an empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  SVC_HANDLE form_ = 0;
  SVC_HANDLE window_ = 0;
  std::vector<char> buffer_;
};

TEST_F(TextTest, EditingJoinsSplitsAndInsertsWholeCharacters) {
  struct {
    const char* name;
    std::string text;
    // Counted in bytes, not characters: with "ab" stored and a capacity of 3, the two bytes of
    // 0xE9 would make 4, so neither is stored.
    uint32_t capacity;
    // The cursor starts before the first character, and Edit adds the closing F10. In the
    // whole-character case 'x' goes in front of the accented letter, Right passes both its bytes
    // and Backspace removes both, leaving "x".
    std::vector<uint32_t> keys;
    std::string stored;
  } cases[] = {
      {"tabs and carriage returns are dropped at once", "a\tb\rc\nd", 40, {}, "abc\nd"},
      {"Backspace at the start of line 3 joins it to line 2",
       "one\ntwo\nthree",
       40,
       {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_BACKSPACE, 'X'},
       "one\ntwoXthree"},
      {"Enter splits the line",
       "abcd",
       40,
       {WIN_KEY_RIGHT, WIN_KEY_RIGHT, WIN_KEY_ENTER, 'Y'},
       "ab\nYcd"},
      {"Delete at a line's end joins the next",
       "ab\ncd",
       40,
       {WIN_KEY_RIGHT, WIN_KEY_RIGHT, WIN_KEY_DELETE},
       "abcd"},
      {"Right at a line's end goes to the next line",
       "ab\ncd",
       40,
       {WIN_KEY_RIGHT, WIN_KEY_RIGHT, WIN_KEY_RIGHT, 'Z'},
       "ab\nZcd"},
      {"a typed character is stored as its UTF-8 bytes", "", 40, {0xE9}, "\xC3\xA9"},
      {"the cursor moves over a whole character",
       "\xC3\xA9",
       40,
       {WIN_KEY_RIGHT, WIN_KEY_LEFT, 'x', WIN_KEY_RIGHT, WIN_KEY_BACKSPACE},
       "x"},
      {"a full text refuses characters and line feeds", "ab", 2, {'c', WIN_KEY_ENTER}, "ab"},
      {"a character that would overfill it is refused whole", "ab", 3, {WIN_KEY_RIGHT, 0xE9}, "ab"},
      {"characters standing for keys are typed", "", 40, {'?', '=', '[', ']', '`'}, "?=[]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Edit(c.text, c.capacity, c.keys), c.stored);
  }
}

TEST_F(TextTest, UpOnTheFirstLineAndDownOnTheLastLeaveTheField) {
  char first[16] = "a\nb", second[16] = "c";
  ASSERT_EQ(WinAddTextToForm(form_, 1, 0, 1, 1, 3, 20, 15, first), 0u);
  ASSERT_EQ(WinAddTextToForm(form_, 2, 0, 5, 1, 3, 20, 15, second), 0u);
  ASSERT_EQ(WinSetFieldCallback(form_, 1, LogExit), 0u);
  ASSERT_EQ(WinSetFieldCallback(form_, 2, LogExit), 0u);
  // The first Down moves to line "b" and logs nothing; the second leaves field 1. Up on the single
  // line of field 2 goes back to field 1, where F10 ends the edit.
  for (uint32_t key : {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_UP, WIN_KEY_F10}) {
    Screen().keys.push_back(key);
  }
  EXPECT_EQ(WinEditForm(form_), 0u);
  std::string down = std::to_string(WIN_KEY_DOWN), up = std::to_string(WIN_KEY_UP);
  EXPECT_EQ(g_exits,
            (std::vector<std::string>{"1:" + down, "2:" + up, "1:" + std::to_string(WIN_KEY_F10)}));
}

TEST_F(TextTest, PageDownMovesToTheLastRowThenByAPage) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line" + std::to_string(i) + "\n";
  // Without its last line feed the text has exactly 30 lines, not an empty one after them.
  text.pop_back();
  std::vector<char> buffer(400, '\0');
  std::memcpy(buffer.data(), text.data(), text.size());
  ASSERT_EQ(WinAddTextToForm(form_, 1, 0, 1, 1, 10, 30, 390, buffer.data()), 0u);
  for (uint32_t key :
       std::vector<uint32_t>{WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_DOWN, '#', WIN_KEY_F10}) {
    Screen().keys.push_back(key);
  }
  ASSERT_EQ(WinEditForm(form_), 0u);
  EXPECT_NE(std::string(buffer.data()).find("\n#line17\n"), std::string::npos);
  // The view scrolled by 8 lines: its first row shows line 8, its last line 17.
  EXPECT_EQ(RowText(1), "line8");
  EXPECT_EQ(RowText(10), "#line17");
  ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
  std::string stored =
      Edit(text, 390, {WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_DOWN, WIN_KEY_PAGE_UP, '#'}, 10, 400);
  EXPECT_NE(stored.find("\n#line8\n"), std::string::npos);
}

TEST_F(TextTest, ACapacityOfZeroLeavesRoomFor8192Bytes) {
  // Ten keys more than fit; the buffer has 64 spare bytes, so accepting them would show as a
  // longer string.
  std::vector<uint32_t> keys(WIN_TEXT_GROWTH + 10, 'a');
  std::string stored = Edit("", 0, keys, 1, WIN_TEXT_GROWTH + 64);
  EXPECT_EQ(stored, std::string(WIN_TEXT_GROWTH, 'a'));
}

}  // namespace
