// The small field kinds with the library's catalog, on the memory screen driver: menu and
// yes/no fields over bits of one word, number bounds, links, static areas and boxes.
#include "cui/fields.h"

#include <string>
#include <vector>

#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "library_fixture.h"

namespace {

// Filled by LogEvents as "id:event" strings. It outlives each test, so SetUp empties it, and a
// test that checks a second step empties it again in between.
std::vector<std::string> g_events;

// Keeps only three kinds of event, so that the expected lists need not name the others a form
// sends while it runs. The answer is 0 throughout, since another answer can refuse what the field
// is about to do.
uint32_t LogEvents(SVC_HANDLE, uint32_t id, uint32_t event, SVC_VARIANT*) {
  if (event == 102 || event == WIN_EVENT_LINK_CHOSEN || event == WIN_EVENT_STATIC_DRAW) {
    g_events.push_back(std::to_string(id) + ":" + std::to_string(event));
  }
  return 0;
}

class FieldsTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper. The wrapper makes SetUp stop as
    // well, so no form is allocated without a running library.
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
    g_events.clear();
    ASSERT_EQ(WinAllocateForm("fields", WIN_STYLE_SINGLE, -1, -1, 8, 60, 0, 0, &form_), 0u);
    ASSERT_EQ(WinGetFormWindow(form_, &window_), 0u);
  }
  // The form goes first because its menu fields refer to the menus. This also runs after a SetUp
  // that failed, so handles may be 0 and the statuses are ignored.
  void TearDown() override {
    SUP_IGNORE_STATUS(WinReleaseForm(form_));
    for (SVC_HANDLE menu : menus_) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
    LibraryTest::TearDown();
  }
  // Builds a menu from text and value pairs and notes its handle for TearDown, so tests never
  // release it themselves. An empty list gives a menu without options. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  SVC_HANDLE Menu(std::initializer_list<std::pair<const char*, uint32_t>> options) {
    SVC_HANDLE menu = 0;
    EXPECT_EQ(WinAllocateMenu("Pick", 0, &menu), 0u);
    for (const auto& [text, value] : options) {
      EXPECT_EQ(WinAddMenuOption(menu, text, nullptr, value), 0u);
    }
    menus_.push_back(menu);
    return menu;
  }
  void Log(uint32_t id) { ASSERT_EQ(WinSetFieldCallback(form_, id, LogEvents), 0u); }
  // Queues keys behind those already waiting. They are read only once a form or menu runs, so call
  // this before WinEditForm.
  void Type(std::initializer_list<uint32_t> keys) {
    for (uint32_t key : keys) memory_driver::Current().keys.push_back(key);
  }
  // Reads the window's own cell buffer, not the driver's screen. Cells lie row after row: with 60
  // buffer columns, row 1 column 1 is cell 61. The caller keeps the range inside the buffer.
  std::string RowText(uint32_t row, uint32_t column, uint32_t count) {
    WinPin pin(window_);
    std::string text;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t c = pin.get()->cells[row * pin.get()->bufferColumns + column + k].character;
      // The test for graphics comes first: a frame cell reads as '#', ASCII as itself and any
      // other character as '*'.
      text += c >= WIN_GRAPHIC ? '#' : c < 0x80 ? static_cast<char>(c) : '*';
    }
    return text;
  }

  SVC_HANDLE form_ = 0;
  SVC_HANDLE window_ = 0;
  // Released after the form. A menu that the library makes for a test has to be added here by that
  // test.
  std::vector<SVC_HANDLE> menus_;
};

TEST_F(FieldsTest, AMenuFieldShowsTheOptionOfItsValue) {
  // 9 matches none of the options, so the refresh falls back to the first one and writes its 1
  // into the variable.
  uint32_t value = 9;
  SVC_HANDLE menu = Menu({{"one", 1}, {"two", 2}, {"three", 3}});
  ASSERT_EQ(WinAddMenuToForm(form_, 1, menu, 0, 1, 1, &value), 0u);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(RowText(1, 1, 5), "one  ");
  // The field works through the pointer it was given, so a change made from outside shows at the
  // next refresh.
  value = 3;
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  EXPECT_EQ(RowText(1, 1, 5), "three");
  // An empty menu shows nothing and leaves the value.
  uint32_t other = 7;
  ASSERT_EQ(WinAddMenuToForm(form_, 2, Menu({}), 0, 2, 1, &other), 0u);
  ASSERT_EQ(WinRefreshField(form_, 2), 0u);
  EXPECT_EQ(other, 7u);
}

TEST_F(FieldsTest, MenuFieldsOverOneWordChangeOnlyTheirBits) {
  // The low digit 1 is "one", the middle digit 2 is "twenty", and 0x100 belongs to neither field
  // and has to survive both choices.
  uint32_t word = 0x121;
  ASSERT_EQ(WinAddMenuToForm(form_, 1, Menu({{"one", 1}, {"two", 2}}), 0, 1, 1, &word), 0u);
  // With the mask the field compares 0x121 & 0x0F = 1 with its options; the whole word would match
  // none of them.
  ASSERT_EQ(WinSetMenuBitmask(form_, 1, 0x0F), 0u);
  ASSERT_EQ(WinAddMenuToForm(form_, 2, Menu({{"ten", 0x10}, {"twenty", 0x20}}), 0, 2, 1, &word),
            0u);
  ASSERT_EQ(WinSetMenuBitmask(form_, 2, 0xF0), 0u);
  // Field 1: Enter opens the menu, Down and Enter choose "two"; field 2: Up and Enter "ten".
  Type({WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER,
        WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  // Field 1 turns 0x121 into 0x122, then field 2 replaces 0x20 by 0x10, giving 0x112.
  EXPECT_EQ(word, 0x112u);
  uint32_t shown = 0;
  ASSERT_EQ(WinGetCurrentMenuOptionValue(form_, 2, &shown), 0u);
  // The value comes back as the masked bits in their place: 0x10, not 1 and not the whole 0x112.
  EXPECT_EQ(shown, 0x10u);
}

TEST_F(FieldsTest, AYesNoFieldSetsAndClearsItsBit) {
  // The mask is 0x04: yes makes 0x03 | 0x04 = 0x07, no makes 0x0F without 0x04 = 0x0B. In the last
  // case Escape closes only the menu, so the form goes on to F10 and still returns 0.
  struct {
    const char* name;
    uint32_t before;
    std::vector<uint32_t> keys;
    uint32_t after;
  } cases[] = {
      {"yes sets bit 2", 0x03, {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER, WIN_KEY_F10}, 0x07},
      {"no clears it", 0x0F, {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_F10}, 0x0B},
      {"leaving the menu changes nothing", 0x0F, {'y', WIN_KEY_ESCAPE, WIN_KEY_F10}, 0x0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = c.before;
    SVC_HANDLE menu = 0;
    ASSERT_EQ(WinAddYesNoMenuToForm(form_, 1, &menu, 0, 1, 1, &value), 0u);
    // The library allocated this menu, but it is handed back to the test, so TearDown has to
    // release it.
    menus_.push_back(menu);
    ASSERT_EQ(WinSetMenuBitmask(form_, 1, 0x04), 0u);
    for (uint32_t key : c.keys) memory_driver::Current().keys.push_back(key);
    EXPECT_EQ(WinEditForm(form_), 0u);
    EXPECT_EQ(value, c.after);
    // Frees id 1 for the next case, as a form refuses an id it already holds.
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
  }
}

TEST_F(FieldsTest, ANumberStaysWithinItsBounds) {
  // Each case starts at 11 with a minimum of 10. The ten digits are 2^32, one more than a uint32_t
  // holds. Escape restores 11 and leaves the form running, so the F10 queued after it is still
  // needed.
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t value;
  } cases[] = {
      {"below the minimum is typed again", {'5', WIN_KEY_ENTER, '1', '5', WIN_KEY_ENTER}, 15},
      {"above 32 bits is refused, not wrapped",
       {'4', '2', '9', '4', '9', '6', '7', '2', '9', '6', WIN_KEY_ENTER, '1', '2', WIN_KEY_ENTER},
       12},
      {"Escape while typed again puts the number back", {'5', WIN_KEY_ENTER, WIN_KEY_ESCAPE}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = 11, next = 0;
    ASSERT_EQ(WinAddNumberToForm(form_, 1, 0, 1, 1, 12, &value), 0u);
    ASSERT_EQ(WinSetMinimumValue(form_, 1, 10), 0u);
    // A second field gives the accepted Enter somewhere to go; F10 is then read there.
    ASSERT_EQ(WinAddNumberToForm(form_, 2, 0, 2, 1, 12, &next), 0u);
    Log(1);
    Log(2);
    g_events.clear();
    for (uint32_t key : c.keys) memory_driver::Current().keys.push_back(key);
    memory_driver::Current().keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(WinEditForm(form_), 0u);
    EXPECT_EQ(value, c.value);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 2), 0u);
  }
  // A number wider than its field is shown cut; leaving the form without typing in the field
  // keeps it whole, typing replaces it.
  const struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t value;
  } wide[] = {
      {"F10", {WIN_KEY_F10}, 538976288},
      {"Escape", {WIN_KEY_ESCAPE}, 538976288},
      {"typed", {'7', WIN_KEY_F10}, 7},
  };
  for (const auto& c : wide) {
    SCOPED_TRACE(c.name);
    uint32_t copies = 538976288;
    // Five columns cannot show the nine digits, so what is on screen must not be read back as the
    // value.
    ASSERT_EQ(WinAddNumberToForm(form_, 1, 0, 1, 1, 5, &copies), 0u);
    for (uint32_t key : c.keys) memory_driver::Current().keys.push_back(key);
    // The status differs between the cases, 0 for F10 and WIN_ESCAPED for Escape; only the value
    // matters here.
    SUP_IGNORE_STATUS(WinEditForm(form_));
    EXPECT_EQ(copies, c.value);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
  }
  uint32_t value = 30;
  ASSERT_EQ(WinAddNumberToForm(form_, 1, 0, 1, 1, 12, &value), 0u);
  ASSERT_EQ(WinSetMaximumValue(form_, 1, 20), 0u);
  // Setting the maximum pulls 30 down to 20 at once, without a refresh or an edit.
  EXPECT_EQ(value, 20u);
  // Id 3 is unused, so the 36 is not for a duplicate: the field is only one column wide.
  EXPECT_EQ(WinAddNumberToForm(form_, 3, 0, 1, 1, 1, &value), 36u);
}

TEST_F(FieldsTest, AChosenLinkSignalsAndEndsTheForm) {
  ASSERT_EQ(
      WinAddLinkToForm(form_, 1, uint32_t{WIN_FIELD_ENTER_ENDS} | WIN_LINK_BUTTON, 1, 1, "Details"),
      0u);
  Log(1);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  EXPECT_EQ(RowText(1, 1, 10), " Details  ");
  // 'x' does not choose the link and is passed over. No F10 is queued, because Enter on this field
  // ends the form.
  Type({'x', WIN_KEY_ENTER});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"1:102", "1:200"}));
  std::string longText(600, 'a');
  ASSERT_EQ(WinSetLinkText(form_, 1, longText.c_str()), 0u);
  // Larger than the stored text can be, so the cut to 511 characters below comes from the field
  // and not from this buffer.
  char text[WIN_LINK_TEXT_BYTES + 8];
  ASSERT_EQ(WinGetLinkText(form_, 1, text, sizeof text), 0u);
  EXPECT_EQ(std::string(text), std::string(511, 'a'));
  // The size counts the closing zero: 4 bytes hold three characters.
  ASSERT_EQ(WinGetLinkText(form_, 1, text, 4), 0u);
  EXPECT_EQ(std::string(text), "aaa");
}

TEST_F(FieldsTest, AStaticFieldIsSkippedAndDrawnAtEveryRefresh) {
  uint32_t value = 0;
  ASSERT_EQ(WinAddStaticToForm(form_, 1, 0, 1, 1, 2, 10), 0u);
  ASSERT_EQ(WinAddNumberToForm(form_, 2, 0, 4, 1, 5, &value), 0u);
  Log(1);
  Log(2);
  Type({WIN_KEY_UP, WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  // Field 2 is the only one to edit, so Up goes round to it again and it gets 102 twice. The
  // static field is drawn but never entered.
  EXPECT_EQ(g_events, (std::vector<std::string>{"1:300", "2:102", "2:102"}));
  g_events.clear();
  // Ending a deferral that was never begun refreshes the form.
  ASSERT_EQ(WinEndDeferForm(form_), 0u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"1:300"}));
}

TEST_F(FieldsTest, ABoxDrawsItsFrameAndTitle) {
  ASSERT_EQ(WinAddBoxToForm(form_, 1, WIN_LIST_SINGLE_FRAME, 1, 1, 3, 12, "Options"), 0u);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  // Height 3 and width 12 reach from corner to corner, so the frame covers rows 1 to 4 and columns
  // 1 to 13. The title starts two columns in.
  EXPECT_EQ(RowText(1, 1, 13), "##Options####");
  EXPECT_EQ(RowText(4, 1, 13), "#############");
  ASSERT_EQ(WinSetBoxText(form_, 1, std::string(100, 'b').c_str()), 0u);
  // The new title shows without a refresh. It is cut to 10 characters, columns 3 to 12, so the
  // corner at column 13 stays.
  EXPECT_EQ(RowText(1, 3, 11), std::string(10, 'b') + "#");
  ASSERT_EQ(WinHideField(form_, 1), 0u);
  EXPECT_EQ(RowText(1, 1, 13), std::string(13, ' '));
}

}  // namespace

// Keys typed ahead, all queued before the form opens: each reaches, in order, the form or the
// menu open when it is read, so a fast typist or a script loses none.
TEST_F(FieldsTest, KeysTypedAheadReachTheMenuAndTheFieldsAfterItInOrder) {
  // The form opens on the menu field. In the menu, 't' fits both "two" and "three" and the 'h'
  // after it settles on "three".
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t chosen;
    std::string name_typed;
  } cases[] = {
      {"Down to the name at once", {WIN_KEY_DOWN, 'a', 'b', WIN_KEY_F10}, 1, "ab"},
      {"a choice in the menu, then the name",
       {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER, 'a', WIN_KEY_F10},
       2,
       "a"},
      {"a choice typed in the menu, then the name",
       {WIN_KEY_ENTER, 't', 'h', WIN_KEY_ENTER, 'x', 'y', WIN_KEY_F10},
       3,
       "xy"},
      // A choice already moves to the name: a Down after it goes round to the menu.
      {"a choice, then Down and Down again to the name",
       {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_DOWN, 'z', WIN_KEY_F10},
       2,
       "z"},
      {"the name, Up to the menu and a choice",
       {WIN_KEY_DOWN, 'n', WIN_KEY_UP, WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER,
        WIN_KEY_F10},
       3,
       "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t chosen = 1;
    char name[16] = "";
    ASSERT_EQ(
        WinAddMenuToForm(form_, 1, Menu({{"one", 1}, {"two", 2}, {"three", 3}}), 0, 1, 15, &chosen),
        0u);
    ASSERT_EQ(WinAddStringToForm(form_, 2, 0, 2, 15, sizeof name, name), 0u);
    for (uint32_t key : c.keys) memory_driver::Current().keys.push_back(key);
    EXPECT_EQ(WinEditForm(form_), 0u);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(std::string(name), c.name_typed);
    // An empty queue shows that the form did not end before it had read every key.
    EXPECT_TRUE(memory_driver::Current().keys.empty());
    // EXPECT does not stop the loop, so keys left by a failed case are dropped before they reach
    // the next one.
    memory_driver::Current().keys.clear();
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 2), 0u);
  }
}

// The save question typed ahead: the Down queued before the question opens moves to "No".
TEST_F(FieldsTest, AQuestionTypedAheadTakesEveryKey) {
  struct {
    const char* name;
    std::vector<uint32_t> keys;
    uint32_t answer;
  } cases[] = {
      {"Enter keeps yes", {WIN_KEY_ENTER}, 1},
      {"Down then Enter says no", {WIN_KEY_DOWN, WIN_KEY_ENTER}, 0},
      {"Down, Up then Enter says yes", {WIN_KEY_DOWN, WIN_KEY_UP, WIN_KEY_ENTER}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t key : c.keys) memory_driver::Current().keys.push_back(key);
    // The second argument is the answer the question starts on: 1 is yes, which Enter alone
    // returns.
    EXPECT_EQ(WinYesNoMenu("Save?", 1), c.answer);
    EXPECT_TRUE(memory_driver::Current().keys.empty());
    memory_driver::Current().keys.clear();
  }
}
