// Date, time and calendar fields with the library's and the support library's catalogs, on
// the memory screen driver: the calendar's size, its moves across days, months and its range,
// today's mark, the date field's text and pop-up, and formats carried in the flags.
#include "cui/date.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cui/keys.h"
#include "cui/strfield.h"
#include "library_fixture.h"
#include "sup/datetime.h"

namespace {

// Field exits in the order they happened, as "field:key". It is global because the field callback
// is a plain function, and it must be cleared before each edit whose exits are checked.
std::vector<std::string> g_exits;

// Logs event 103 alone, with the key by which the field was left taken from the second variant.
// Other events pass unlogged, and the answer is 0 for them all.
uint32_t LogExit(SVC_HANDLE, uint32_t id, uint32_t event, SVC_VARIANT* variants) {
  if (event == 103) {
    g_exits.push_back(std::to_string(id) + ":" + std::to_string(variants[1].value.u32));
  }
  return 0;
}

// Turns a local date into the seconds the fields edit. Minutes and seconds are zero; the hour is
// there so that tests can see it survive a change of date.
uint32_t Seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour = 12) {
  _tagSYSDATETIME fields = {};
  fields.year = year;
  fields.month = month;
  fields.day = day;
  fields.hour = hour;
  uint32_t seconds = 0;
  EXPECT_EQ(SvcConvertFromLocalTime(&fields, &seconds), 0u);
  return seconds;
}

// The inverse of Seconds, also through local time, so a date comes back the same in whatever zone
// the test runs.
_tagSYSDATETIME Fields(uint32_t seconds) {
  _tagSYSDATETIME fields = {};
  EXPECT_EQ(SvcConvertToLocalTime(seconds, &fields), 0u);
  return fields;
}

class DateTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    // An ASSERT that fails inside a helper returns from that helper only; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
    g_exits.clear();
    ASSERT_EQ(WinAllocateForm("dates", WIN_STYLE_SINGLE, -1, -1, 20, 60, 0, 0, &form_), 0u);
    ASSERT_EQ(WinGetFormWindow(form_, &window_), 0u);
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(WinReleaseForm(form_));
    LibraryTest::TearDown();
  }
  // Queues keys for the driver. They must all be queued before WinEditForm is called, since the
  // test gets control back only when the edit has ended.
  void Type(const std::vector<uint32_t>& keys) {
    for (uint32_t key : keys) memory_driver::Current().keys.push_back(key);
  }
  // Reads a row from the window's own buffer rather than from the screen. Each cell gives exactly
  // one character, so an index in the string is a column: '#' for a graphic, '*' for anything
  // beyond ASCII.
  std::string RowText(uint32_t row) {
    WinPin pin(window_);
    std::string text;
    for (uint32_t k = 0; k < pin.get()->bufferColumns; ++k) {
      uint32_t c = pin.get()->cells[row * pin.get()->bufferColumns + k].character;
      text += c >= WIN_GRAPHIC ? '#' : c < 0x80 ? static_cast<char>(c) : '*';
    }
    return text;
  }
  // A failed lookup is reported but does not stop the test, and the result is then null.
  WinFldCtl* Field(uint32_t id) {
    WinFldCtl* field = nullptr;
    EXPECT_EQ(WinGetField(form_, id, &field), 0u);
    return field;
  }

  SVC_HANDLE form_ = 0;
  SVC_HANDLE window_ = 0;
};

// Seven cells, each with a dividing column, and one closing column make the width: 7 * (3 + 1) + 1
// = 29, or 7 * (4 + 1) + 1 = 36. A cell one line higher adds six lines for the six week rows, from
// 16 to 22. Leaving out the frame takes three lines off the compact height and nothing off the
// width.
TEST_F(DateTest, ACalendarIsSizedByItsCells) {
  struct {
    uint32_t flags;
    uint32_t cellHeight;
    uint32_t cellWidth;
    int32_t height;
    int32_t width;
  } cases[] = {
      {0, 1, 3, 16, 29},
      {WIN_CALENDAR_COMPACT, 1, 3, 11, 29},
      {WIN_CALENDAR_COMPACT | WIN_CALENDAR_NO_FRAME, 1, 3, 8, 29},
      {0, 2, 4, 22, 36},
  };
  uint32_t value = Seconds(2030, 6, 5);
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    // Earlier calendars stay on the form, so each case needs an id of its own.
    ASSERT_EQ(WinAddCalendarToForm(form_, id, c.flags, 0, 0, c.cellHeight, c.cellWidth, &value),
              0u);
    EXPECT_EQ(Field(id)->height, c.height);
    EXPECT_EQ(Field(id)->width, c.width);
    ++id;
  }
}

// An arrow that would step a week out of the month leaves the field instead: 5 - 7 is below 1, and
// 25 + 7 = 32 is beyond 30. Left does cross into the month before. Escape drops the move, so "Down
// a week" ends on day 5, not 12.
TEST_F(DateTest, TheSelectionMovesAcrossDaysMonthsAndTheRange) {
  struct {
    const char* name;
    uint32_t start;
    std::vector<uint32_t> keys;
    uint32_t year, month, day;
    uint32_t exit;
  } cases[] = {
      {"Right on the range's last day stays",
       Seconds(2031, 12, 31),
       {WIN_KEY_RIGHT, WIN_KEY_F10},
       2031,
       12,
       31,
       WIN_KEY_F10},
      {"Left on the first of a month goes to the last day before",
       Seconds(2030, 3, 1),
       {WIN_KEY_LEFT, WIN_KEY_F10},
       2030,
       2,
       28,
       WIN_KEY_F10},
      {"Page Down cuts the day to the month",
       Seconds(2030, 1, 31),
       {WIN_KEY_PAGE_DOWN, WIN_KEY_F10},
       2030,
       2,
       28,
       WIN_KEY_F10},
      {"Up on day 5 leaves", Seconds(2030, 6, 5), {WIN_KEY_UP}, 2030, 6, 5, WIN_KEY_UP},
      {"Down on day 25 of a 30-day month leaves",
       Seconds(2030, 6, 25),
       {WIN_KEY_DOWN},
       2030,
       6,
       25,
       WIN_KEY_DOWN},
      {"Down a week",
       Seconds(2030, 6, 5),
       {WIN_KEY_DOWN, WIN_KEY_ESCAPE},
       2030,
       6,
       5,
       WIN_KEY_ESCAPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = c.start, other = 0;
    ASSERT_EQ(WinAddCalendarToForm(form_, 1, 0, 0, 0, 1, 3, &value), 0u);
    // A second field gives the arrows that leave the calendar somewhere to go.
    ASSERT_EQ(WinAddTimeToForm(form_, 2, 0, 17, 1, 10, &other), 0u);
    ASSERT_EQ(WinSetFieldCallback(form_, 1, LogExit), 0u);
    g_exits.clear();
    Type(c.keys);
    // Ends the edit where the case's own keys only leave the calendar, as Up does. After F10 or
    // Escape it may stay unread, which is why the queue is cleared at the end of each round.
    memory_driver::Current().keys.push_back(WIN_KEY_ESCAPE);
    SUP_IGNORE_STATUS(WinEditForm(form_));
    _tagSYSDATETIME fields = Fields(value);
    EXPECT_EQ(fields.year, c.year);
    EXPECT_EQ(fields.month, c.month);
    EXPECT_EQ(fields.day, c.day);
    EXPECT_EQ(fields.hour, 12u);
    ASSERT_FALSE(g_exits.empty());
    // Only the first exit belongs to the case.
    EXPECT_EQ(g_exits.front(), "1:" + std::to_string(c.exit));
    // The ids are used again in the next round, and the fields were given the addresses of
    // variables local to this one.
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 1), 0u);
    ASSERT_EQ(WinRemoveFieldFromForm(form_, 2), 0u);
    memory_driver::Current().keys.clear();
  }
}

TEST_F(DateTest, TodaysCellIsMarked) {
  uint32_t value = 0;
  ASSERT_EQ(WinAddCalendarToForm(form_, 1, WIN_STRING_EMPTY_AT_START, 0, 0, 1, 3, &value), 0u);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  uint32_t now = 0;
  ASSERT_EQ(SvcGetTime(&now), 0u);
  // The day is padded to two places as in its cell, so day 5 is looked for as " 5*" and day 15 as
  // "15*". RowText shows a mark beyond ASCII as '*'.
  char mark[8];
  std::snprintf(mark, sizeof mark, "%2u*", Fields(now).day);
  int found = 0;
  for (uint32_t row = 4; row < 16; ++row) found += RowText(row).find(mark) != std::string::npos;
  EXPECT_EQ(found, 1);
}

TEST_F(DateTest, ADateFieldEditsItsTextOrPicksFromThePopup) {
  uint32_t value = Seconds(2030, 6, 5, 9), next = 0;
  ASSERT_EQ(WinAddDateToForm(form_, 1, 0, 1, 1, 20, &value), 0u);
  ASSERT_EQ(WinAddTimeToForm(form_, 2, 0, 3, 1, 20, &next), 0u);
  ASSERT_EQ(WinSetFieldCallback(form_, 1, LogExit), 0u);
  // A digit starts the text from empty: the whole date is typed.
  char text[64];
  ASSERT_EQ(SvcGetDateTimeString(Seconds(2031, 2, 3), DATE_FIXED, sizeof text, text), 0u);
  // Each character of the formatted date becomes one key, so the test follows whatever DATE_FIXED
  // looks like.
  std::vector<uint32_t> keys(text, text + std::strlen(text));
  keys.push_back(WIN_KEY_ENTER);
  Type(keys);
  Type({WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  _tagSYSDATETIME fields = Fields(value);
  EXPECT_EQ(fields.year, 2031u);
  EXPECT_EQ(fields.month, 2u);
  EXPECT_EQ(fields.day, 3u);
  // The typed text carries a date only; the hour of the old value is kept.
  EXPECT_EQ(fields.hour, 9u);
  // A letter opens the pop-up: Right and Enter choose the next day and move on.
  value = Seconds(2030, 6, 5, 9);
  g_exits.clear();
  // The edit before may have ended on the time field, so the date field is made current again.
  ASSERT_EQ(WinSetCurrentFormField(form_, 1), 0u);
  Type({'x', WIN_KEY_RIGHT, WIN_KEY_ENTER, WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Fields(value).day, 6u);
  // A choice in the pop-up leaves the field as Down would, not as Enter; F10 then ends the edit
  // from the next field.
  EXPECT_EQ(g_exits.front(), "1:" + std::to_string(WIN_KEY_DOWN));
  // Escape in the pop-up comes back to the date field unchanged.
  value = Seconds(2030, 6, 5, 9);
  g_exits.clear();
  ASSERT_EQ(WinSetCurrentFormField(form_, 1), 0u);
  Type({'x', WIN_KEY_RIGHT, WIN_KEY_ESCAPE, WIN_KEY_F10});
  EXPECT_EQ(WinEditForm(form_), 0u);
  EXPECT_EQ(Fields(value).day, 5u);
  // The whole log is compared: Escape closes the pop-up without counting as an exit of the field,
  // and F10 is the only one.
  EXPECT_EQ(g_exits, (std::vector<std::string>{"1:" + std::to_string(WIN_KEY_F10)}));
}

TEST_F(DateTest, AFormatInTheFlagsIsUsedAndCentresTheText) {
  uint32_t value = Seconds(2030, 6, 5);
  // The format number travels in the flags from bit 16 up; the same 5 is given to
  // SvcGetDateTimeString for the expected text.
  ASSERT_EQ(WinAddDateToForm(form_, 1, WIN_DATE_OWN_FORMAT | (5u << 16), 1, 0, 30, &value), 0u);
  ASSERT_EQ(WinRefreshField(form_, 1), 0u);
  char text[64];
  ASSERT_EQ(SvcGetDateTimeString(value, 5, sizeof text, text), 0u);
  std::string shown = RowText(1).substr(0, 30);
  size_t length = std::strlen(text);
  // An odd blank goes to the right: a text of 17 leaves 13 blanks, 6 before it and 7 after.
  EXPECT_EQ(shown, std::string((30 - length) / 2, ' ') + text +
                       std::string(30 - length - (30 - length) / 2, ' '));
}

}  // namespace
