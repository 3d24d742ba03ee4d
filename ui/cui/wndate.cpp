// Date, time and calendar fields: formatted texts edited with the string editor, and a month
// grid whose selection moves across months and years, with a calendar pop-up for dates.
#include <cstring>

#include "cui/date.h"
#include "cui/keys.h"
#include "cui/strfield.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr const char* kFieldTag = "Win: FldCtl";
constexpr const char* kCalendarTag = "Win: WinCal";
constexpr uint32_t kTextBytes = 128;
constexpr uint32_t kIdlePeriodMs = 100;
constexpr uint32_t kEventNoKey = 55;
constexpr uint32_t kNextFieldKey = 0xFFF1;
constexpr uint32_t kCells = 42;
constexpr uint32_t kPopupStyle = 10;
constexpr uint32_t kPopupFlags = 0x250;
constexpr int32_t kPopupRows = 11;
constexpr int32_t kPopupColumns = 29;
constexpr uint32_t kNoDays = 0x0008;

struct DateField {
  WinFldCtl common;
  SVC_HANDLE window;
  char text[kTextBytes];
  uint32_t format;
  bool time;
};

struct Date {
  int32_t year;
  int32_t month;
  int32_t day;
  bool operator==(const Date&) const = default;
};

struct WinCal {
  WinFldCtl common;
  SVC_HANDLE window;
  uint32_t columnStep;
  uint32_t rowStep;
  uint32_t numberOffset;
  int32_t firstYear;
  int32_t lastYear;
  Date today;
  uint32_t dayTitleMask;
  Date shown;
  uint32_t firstCell;
  uint32_t daysInMonth;
};

using Number = decltype(&PrvNumberVariant);
constexpr Number kNumber = PrvNumberVariant;

bool EndsField(uint32_t key) {
  switch (key) {
    case WIN_KEY_ESCAPE:
    case WIN_KEY_F10:
    case WIN_KEY_LEFT:
    case WIN_KEY_RIGHT:
    case WIN_PREVIOUS_FIELD_KEY:
    case kNextFieldKey:
    case WIN_KEY_TAB:
    case WIN_KEY_UP:
    case WIN_KEY_DOWN:
      return true;
    default:
      return false;
  }
}

bool EndsEdit(uint32_t key) {
  return key == WIN_KEY_TAB || key == WIN_KEY_ENTER || key == WIN_KEY_F10 || key == WIN_KEY_UP ||
         key == WIN_KEY_PAGE_UP || key == WIN_KEY_RIGHT || key == WIN_KEY_DOWN ||
         key == WIN_KEY_PAGE_DOWN;
}

Date LocalDate(uint32_t seconds) {
  _tagSYSDATETIME fields = {};
  SUP_IGNORE_STATUS(SvcConvertToLocalTime(seconds, &fields));
  return {static_cast<int32_t>(fields.year), static_cast<int32_t>(fields.month),
          static_cast<int32_t>(fields.day)};
}

// Date and time fields.

WinStringEdit Editor(const DateField* d) {
  uint32_t width = d->common.width > 0 ? static_cast<uint32_t>(d->common.width) : 1;
  return {d->window, d->common.row, d->common.column, d->common.flags, kTextBytes, width};
}

void DrawDate(DateField* d) {
  SUP_IGNORE_STATUS(SvcGetDateTimeString(*static_cast<uint32_t*>(d->common.value), d->format,
                                         sizeof d->text, d->text));
  PrvDisplayGenericString(Editor(d), d->text);
}

uint32_t Popup(SVC_HANDLE form, DateField* d);

uint32_t EditDate(SVC_HANDLE form, uint32_t id, DateField* d) {
  auto* value = static_cast<uint32_t*>(d->common.value);
  if ((d->common.flags & WIN_STRING_KEEP_COLOR) == 0) SUP_IGNORE_STATUS(WinSetColor(d->window, 7));
  DrawDate(d);
  for (;;) {
    SVC_VARIANT replaced = kNumber(PrvReadTextKey(d->window));
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, 107, &replaced));
    uint32_t key = replaced.value.u32;
    if (EndsField(key)) return key;
    if (key == WIN_KEY_ENTER) key = 0;
    bool digit = key == 0 || (key >= '0' && key <= '9');
    if (d->time || digit) {
      SUP_IGNORE_STATUS(
          SvcGetDateTimeString(*value, d->time ? TIME_FIXED : DATE_FIXED, sizeof d->text, d->text));
      key = PrvEditGenericString(Editor(d), d->text, key);
      uint32_t parsed = *value;
      SUP_IGNORE_STATUS(SvcParseDateTimeString(*value, d->time ? nullptr : d->text,
                                               d->time ? d->text : nullptr, &parsed));
      *value = parsed;
    } else {
      key = Popup(form, d) == SVC_OK ? uint32_t{WIN_KEY_ENTER} : 0u;
    }
    DrawDate(d);
    if (EndsEdit(key)) return key;
  }
}

uint32_t DateKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK) return WIN_UNKNOWN_FIELD;
  auto* d = reinterpret_cast<DateField*>(field);
  switch (message) {
    case WIN_MSG_DISPLAY:
      SUP_IGNORE_STATUS(WinSetColor(d->window, variants != nullptr && variants->value.u32 ? 7 : 5));
      DrawDate(d);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = EditDate(form, id, d);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_ERASE:
      PrvDisplayGenericString(Editor(d), "");
      return SVC_OK;
    default:
      return SVC_OK;
  }
}

uint32_t AddDate(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                 int32_t width, uint32_t* value, bool time) {
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  void* memory = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(sizeof(DateField), 0, kFieldTag, &memory);
  if (status == SVC_OK) {
    auto* d = static_cast<DateField*>(memory);
    std::memset(d, 0, sizeof *d);
    if ((flags & WIN_STRING_EMPTY_AT_START) != 0) SUP_IGNORE_STATUS(SvcGetTime(value));
    d->common.kind = DateKind;
    d->common.flags = flags;
    d->common.row = row;
    d->common.column = column;
    d->common.height = 1;
    d->common.width = width <= 0 ? 30 : width > 60 ? 60 : width;
    d->common.value = value;
    d->common.valueSize = sizeof *value;
    d->window = window;
    d->time = time;
    d->format = (flags & WIN_DATE_OWN_FORMAT) != 0 ? (flags >> 16) & 0xFF
                : time                             ? TIME_SHORT
                                                   : DATE_FIXED;
    status = WinAddFieldToForm(form, id, &d->common);
    if (status == SVC_OK) return SVC_OK;
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  }
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}

// Calendars.

uint32_t CalendarWidth(const WinCal* c) {
  return 7 * (c->columnStep - 1) + 8;
}

uint32_t CalendarHeight(const WinCal* c) {
  uint32_t h = c->rowStep - 1;
  if ((c->common.flags & WIN_CALENDAR_COMPACT) == 0) return 6 * h + 10;
  return (c->common.flags & WIN_CALENDAR_NO_FRAME) != 0 ? 6 * h + 2 : 6 * h + 5;
}

const uint8_t* LineSet(const WinCal* c) {
  return (c->common.flags & (WIN_CALENDAR_SINGLE | WIN_CALENDAR_DOUBLE)) == WIN_CALENDAR_SINGLE
             ? kLineSingle
             : kLineDouble;
}

bool Inactive(const WinCal* c) {
  return (c->common.flags & WIN_CALENDAR_INACTIVE) != 0;
}

void At(const WinCal* c, uint32_t row, uint32_t column, uint32_t character) {
  SUP_IGNORE_STATUS(PrvPutCharacterAt(c->window, c->common.row + static_cast<int32_t>(row),
                                      c->common.column + static_cast<int32_t>(column), character));
}

void Line(const WinCal* c, uint32_t row, uint32_t column, const char* text, uint32_t limit) {
  uint32_t used = 0;
  for (const char* p = text; *p != '\0' && used < limit; p = PrvNextChar(p), ++used) {
    At(c, row, column + used, WinPrintableCharacter(PrvGetChar(p)));
  }
}

uint32_t Glyph(const WinCal* c, uint32_t index) {
  return WIN_GRAPHIC | LineSet(c)[index];
}

void SetupMonth(SVC_HANDLE form, uint32_t id, WinCal* c) {
  if (c->shown.year < c->firstYear) c->shown = {c->firstYear, 1, 1};
  if (c->shown.year > c->lastYear) c->shown = {c->lastYear, 12, 31};
  uint32_t days = 0, weekday = 0;
  auto year = static_cast<uint32_t>(c->shown.year);
  auto month = static_cast<uint32_t>(c->shown.month);
  SUP_IGNORE_STATUS(SvcGetNumberOfDaysInMonth(year, month, &days));
  SUP_IGNORE_STATUS(SvcGetDayOfWeek(year, month, 1, &weekday));
  c->daysInMonth = days;
  c->firstCell = weekday % 7;
  if (c->shown.day > static_cast<int32_t>(days)) c->shown.day = static_cast<int32_t>(days);
  if (c->shown.day < 1) c->shown.day = 1;
  SVC_VARIANT event[3] = {kNumber(year), kNumber(month),
                          kNumber(static_cast<uint32_t>(c->shown.day))};
  SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_CALENDAR_MONTH, event));
}

void DrawFrame(WinCal* c) {
  uint32_t width = CalendarWidth(c), height = CalendarHeight(c);
  uint32_t w = c->columnStep - 1;
  SUP_IGNORE_STATUS(WinSetColor(c->window, Inactive(c) ? 6 : 0));
  bool frame = (c->common.flags & WIN_CALENDAR_NO_FRAME) == 0;
  if (frame) {
    for (uint32_t k = 1; k + 1 < width; ++k) {
      At(c, 0, k, Glyph(c, 9));
      At(c, height - 1, k, Glyph(c, 9));
    }
    for (uint32_t r = 1; r + 1 < height; ++r) {
      At(c, r, 0, Glyph(c, 10));
      At(c, r, width - 1, Glyph(c, 10));
    }
    At(c, 0, 0, Glyph(c, 0));
    At(c, 0, width - 1, Glyph(c, 2));
    At(c, height - 1, 0, Glyph(c, 6));
    At(c, height - 1, width - 1, Glyph(c, 8));
  }
  auto across = [&](uint32_t row) {
    At(c, row, 0, Glyph(c, 3));
    for (uint32_t k = 1; k + 1 < width; ++k) At(c, row, k, Glyph(c, 9));
    At(c, row, width - 1, Glyph(c, 5));
  };
  if ((c->common.flags & WIN_CALENDAR_COMPACT) == 0) {
    for (uint32_t row = 3; row < height - 2; row += c->rowStep) across(row);
    for (uint32_t column = c->columnStep; column < width - 1; column += c->columnStep) {
      At(c, 3, column, Glyph(c, 1));
      for (uint32_t row = 4; row <= height - 2; ++row) {
        At(c, row, column, Glyph(c, (row - 3) % c->rowStep == 0 ? 4 : 10));
      }
      At(c, height - 1, column, Glyph(c, 7));
    }
  } else if (frame) {
    across(3);
  }
  for (uint32_t i = 0; i < 7; ++i) {
    char name[32] = "";
    if ((c->dayTitleMask & (1u << i)) != 0) {
      SUP_IGNORE_STATUS(SvcGetDayOfWeekString(i, 0, sizeof name, name));
    }
    uint32_t length = 0;
    for (const char* p = name; *p != '\0' && length < w; p = PrvNextChar(p)) ++length;
    for (uint32_t k = 0; k < w; ++k) At(c, 2, 1 + i * c->columnStep + k, ' ');
    Line(c, 2, 1 + i * c->columnStep + (c->columnStep - length) / 2, name, length);
  }
}

uint32_t WeekRow(const WinCal* c, uint32_t week) {
  if ((c->common.flags & WIN_CALENDAR_COMPACT) == 0) return 4 + week * c->rowStep;
  uint32_t h = c->rowStep - 1;
  return 3 + ((c->common.flags & WIN_CALENDAR_NO_FRAME) == 0 ? 1 : 0) + week * h;
}

void DrawCell(SVC_HANDLE form, uint32_t id, WinCal* c, uint32_t cell) {
  uint32_t w = c->columnStep - 1, h = c->rowStep - 1;
  uint32_t row = WeekRow(c, cell / 7);
  uint32_t column = 1 + (cell % 7) * c->columnStep;
  int32_t day = static_cast<int32_t>(cell) - static_cast<int32_t>(c->firstCell) + 1;
  bool inMonth = day >= 1 && day <= static_cast<int32_t>(c->daysInMonth);
  SUP_IGNORE_STATUS(WinSetColor(c->window, Inactive(c) ? 6 : 0));
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t k = 0; k < w; ++k) At(c, row + r, column + k, ' ');
  }
  if (!inMonth) return;
  bool selected = day == c->shown.day;
  bool today = Date{c->shown.year, c->shown.month, day} == c->today;
  SUP_IGNORE_STATUS(WinSetColor(c->window, Inactive(c) ? (selected ? 0 : 6) : (selected ? 7 : 0)));
  SVC_VARIANT event[12] = {kNumber(static_cast<uint32_t>(c->shown.year)),
                           kNumber(static_cast<uint32_t>(c->shown.month)),
                           kNumber(static_cast<uint32_t>(day)),
                           kNumber(0),
                           kNumber(c->common.row + row),
                           kNumber(c->common.column + column),
                           kNumber(Inactive(c) ? 0 : 1),
                           kNumber(today ? 1 : 0),
                           kNumber(selected ? 1 : 0),
                           kNumber(selected && !Inactive(c) ? 1 : 0),
                           kNumber(cell),
                           kNumber(0)};
  event[3].type = SVC_VT_HANDLE;
  event[3].value.u64 = c->window;
  SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_CALENDAR_DRAW_DAY, event));
  if (event[11].value.u32 == 0) {
    char text[16];
    SUP_IGNORE_STATUS(
        Txtsnprintf(text, sizeof text, "%2u%c", static_cast<uint32_t>(day), today ? '*' : ' '));
    Line(c, row, column + c->numberOffset, text, w > c->numberOffset ? w - c->numberOffset : 0);
  }
  SUP_IGNORE_STATUS(WinSetColor(c->window, 0));
}

void DrawMonth(SVC_HANDLE form, uint32_t id, WinCal* c) {
  if ((c->common.flags & kNoDays) != 0) return;
  uint32_t width = CalendarWidth(c);
  SUP_IGNORE_STATUS(WinBeginDefer(c->window));
  SUP_IGNORE_STATUS(WinSetColor(c->window, Inactive(c) ? 6 : 0));
  char month[64] = "", title[96];
  SUP_IGNORE_STATUS(
      SvcGetMonthString(static_cast<uint32_t>(c->shown.month), 1, sizeof month, month));
  SUP_IGNORE_STATUS(
      Txtsnprintf(title, sizeof title, "%s %u", month, static_cast<uint32_t>(c->shown.year)));
  for (uint32_t k = 1; k + 1 < width; ++k) At(c, 1, k, ' ');
  uint32_t length = 0;
  for (const char* p = title; *p != '\0' && length < width - 2; p = PrvNextChar(p)) ++length;
  Line(c, 1, (width - length) / 2, title, length);
  for (uint32_t cell = 0; cell < kCells; ++cell) DrawCell(form, id, c, cell);
  SUP_IGNORE_STATUS(WinEndDefer(c->window));
}

void DrawCalendar(SVC_HANDLE form, uint32_t id, WinCal* c) {
  SUP_IGNORE_STATUS(WinBeginDefer(c->window));
  DrawFrame(c);
  DrawMonth(form, id, c);
  SUP_IGNORE_STATUS(WinEndDefer(c->window));
}

void PreviousMonth(WinCal* c) {
  if (--c->shown.month < 1) {
    c->shown.month = 12;
    --c->shown.year;
  }
}

void NextMonth(WinCal* c) {
  if (++c->shown.month > 12) {
    c->shown.month = 1;
    ++c->shown.year;
  }
}

SVC_VARIANT* Selection(const WinCal* c, SVC_VARIANT* out) {
  out[0] = kNumber(static_cast<uint32_t>(c->shown.year));
  out[1] = kNumber(static_cast<uint32_t>(c->shown.month));
  out[2] = kNumber(static_cast<uint32_t>(c->shown.day));
  out[3] = kNumber(c->firstCell + static_cast<uint32_t>(c->shown.day) - 1);
  return out;
}

// One key; true when it ends the edit.
bool CalendarKey(SVC_HANDLE form, uint32_t id, WinCal* c, uint32_t key) {
  int32_t days = static_cast<int32_t>(c->daysInMonth);
  switch (key) {
    case WIN_KEY_ENTER: {
      SVC_VARIANT chosen[4];
      SUP_IGNORE_STATUS(
          WinSignalFieldEvent(form, id, WIN_EVENT_CALENDAR_CHOSEN, Selection(c, chosen)));
      return (c->common.flags & WIN_FIELD_ENTER_ENDS) != 0;
    }
    case WIN_KEY_ESCAPE:
    case WIN_KEY_F10:
    case WIN_KEY_TAB:
    case WIN_PREVIOUS_FIELD_KEY:
    case kNextFieldKey:
      return true;
    case WIN_KEY_UP:
      if (c->shown.day < 8) return true;
      c->shown.day -= 7;
      break;
    case WIN_KEY_DOWN:
      if (c->shown.day + 7 > days) return true;
      c->shown.day += 7;
      break;
    case WIN_KEY_LEFT:
      if (c->shown.day > 1) {
        --c->shown.day;
        break;
      }
      PreviousMonth(c);
      c->shown.day = 31;
      SetupMonth(form, id, c);
      break;
    case WIN_KEY_RIGHT:
      if (c->shown.day < days) {
        ++c->shown.day;
        break;
      }
      NextMonth(c);
      c->shown.day = 1;
      SetupMonth(form, id, c);
      break;
    case WIN_KEY_PAGE_UP:
      PreviousMonth(c);
      SetupMonth(form, id, c);
      break;
    case WIN_KEY_PAGE_DOWN:
      NextMonth(c);
      SetupMonth(form, id, c);
      break;
    default:
      return false;
  }
  DrawMonth(form, id, c);
  return false;
}

uint32_t ReadCalendarKey(SVC_HANDLE form, uint32_t id, WinCal* c) {
  uint32_t key = 0;
  while (WinGetKey(c->window, &key) != SVC_OK) {
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, kEventNoKey, nullptr));
    PrvPhyWait(kIdlePeriodMs);
  }
  SVC_VARIANT replaced[5];
  replaced[0] = kNumber(key);
  Selection(c, replaced + 1);
  SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, 107, replaced));
  return replaced[0].value.u32;
}

uint32_t EditCalendar(SVC_HANDLE form, uint32_t id, WinCal* c) {
  while (c->common.deferCount > 0) SUP_IGNORE_STATUS(WinEndDeferField(form, id));
  Date signalled = {0, 0, 0};
  uint32_t key = 0;
  for (;;) {
    if (!(c->shown == signalled)) {
      signalled = c->shown;
      SVC_VARIANT selection[4];
      SUP_IGNORE_STATUS(
          WinSignalFieldEvent(form, id, WIN_EVENT_CALENDAR_SELECTION, Selection(c, selection)));
    }
    key = ReadCalendarKey(form, id, c);
    if (CalendarKey(form, id, c, key)) break;
  }
  if (key != WIN_KEY_ESCAPE) {
    auto* value = static_cast<uint32_t*>(c->common.value);
    _tagSYSDATETIME fields = {};
    SUP_IGNORE_STATUS(SvcConvertToLocalTime(*value, &fields));
    fields.year = static_cast<uint32_t>(c->shown.year);
    fields.month = static_cast<uint32_t>(c->shown.month);
    fields.day = static_cast<uint32_t>(c->shown.day);
    uint32_t converted = 0;
    if (SvcConvertFromLocalTime(&fields, &converted) == SVC_OK && converted != 0) {
      *value = converted;
    }
  }
  return key;
}

uint32_t CalendarKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK) return WIN_UNKNOWN_FIELD;
  auto* c = reinterpret_cast<WinCal*>(field);
  switch (message) {
    case WIN_MSG_DISPLAY:
      if (variants != nullptr && variants->value.u32 != 0) {
        c->common.flags &= ~WIN_CALENDAR_INACTIVE;
      } else {
        c->common.flags |= WIN_CALENDAR_INACTIVE;
      }
      DrawCalendar(form, id, c);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = EditCalendar(form, id, c);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_ERASE:
      SUP_IGNORE_STATUS(WinSetColor(c->window, 0));
      for (uint32_t r = 0; r < CalendarHeight(c) + 2; ++r) {
        for (uint32_t k = 0; k < CalendarWidth(c); ++k) At(c, r, k, ' ');
      }
      return SVC_OK;
    default:
      return SVC_OK;
  }
}

WinCal* CalendarOf(SVC_HANDLE form, uint32_t id) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK || field->kind != CalendarKind) return nullptr;
  return reinterpret_cast<WinCal*>(field);
}

uint32_t Popup(SVC_HANDLE form, DateField* d) {
  SVC_HANDLE window = 0;
  uint32_t row = 0, column = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  if (status == SVC_OK) status = WinGetWindowPos(window, &row, &column);
  if (status != SVC_OK) return status;
  int32_t r = static_cast<int32_t>(row) + d->common.row;
  int32_t c = static_cast<int32_t>(column) + d->common.column;
  if (static_cast<int32_t>(WinColumns) < c + kPopupColumns) {
    c = static_cast<int32_t>(WinColumns) - kPopupColumns;
  }
  if (static_cast<int32_t>(WinRows) < r + kPopupRows) r -= kPopupRows - 1;
  SVC_HANDLE popup = 0;
  status = WinAllocateForm("", kPopupStyle, r, c, kPopupRows, kPopupColumns, 0, 0, &popup);
  if (status != SVC_OK) return status;
  status = WinAddCalendarToForm(popup, 1, kPopupFlags, 0, 0, 1, 3,
                                static_cast<uint32_t*>(d->common.value));
  if (status == SVC_OK) status = WinSetCalendarDateOffset(popup, 1, 0);
  if (status == SVC_OK) status = WinEditForm(popup);
  SUP_IGNORE_STATUS(WinReleaseForm(popup));
  return status;
}

}  // namespace

uint32_t WinAddDateToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                          int32_t width, uint32_t* value) {
  return AddDate(form, id, flags, row, column, width, value, false);
}

uint32_t WinAddTimeToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                          int32_t width, uint32_t* value) {
  return AddDate(form, id, flags, row, column, width, value, true);
}

uint32_t WinSetDateFormat(SVC_HANDLE form, uint32_t id, uint32_t format) {
  WinFldCtl* field = nullptr;
  uint32_t status = WinGetField(form, id, &field);
  if (status != SVC_OK) return status;
  if (field->kind != DateKind) return WIN_UNKNOWN_FIELD;
  reinterpret_cast<DateField*>(field)->format = format;
  return WinRefreshField(form, id);
}

uint32_t WinSetTimeFormat(SVC_HANDLE form, uint32_t id, uint32_t format) {
  return WinSetDateFormat(form, id, format);
}

uint32_t WinAddCalendarToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                              int32_t column, uint32_t cellHeight, uint32_t cellWidth,
                              uint32_t* value) {
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  void* memory = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(sizeof(WinCal), 0, kCalendarTag, &memory);
  if (status == SVC_OK) {
    auto* c = static_cast<WinCal*>(memory);
    std::memset(c, 0, sizeof *c);
    if ((flags & WIN_STRING_EMPTY_AT_START) != 0) SUP_IGNORE_STATUS(SvcGetTime(value));
    uint32_t h = cellHeight == 2 ? 2 : 1;
    uint32_t w = cellWidth < 2 ? 2 : cellWidth > 10 ? 10 : cellWidth;
    c->common.kind = CalendarKind;
    c->common.flags = flags;
    c->common.row = row;
    c->common.column = column;
    c->common.value = value;
    c->common.valueSize = sizeof *value;
    c->window = window;
    c->columnStep = w + 1;
    c->rowStep = h + 1;
    c->numberOffset = c->columnStep > 4 ? 1 : 0;
    c->firstYear = 1997;
    c->lastYear = 2031;
    c->dayTitleMask = 127;
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTime(&now));
    c->today = LocalDate(now);
    c->shown = LocalDate(*value);
    c->common.width = static_cast<int32_t>(CalendarWidth(c));
    c->common.height = static_cast<int32_t>(CalendarHeight(c));
    status = WinAddFieldToForm(form, id, &c->common);
    if (status == SVC_OK) {
      SetupMonth(form, id, c);
      return SVC_OK;
    }
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  }
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}

uint32_t WinSetCalendarDate(SVC_HANDLE form, uint32_t id, uint32_t seconds) {
  WinCal* c = CalendarOf(form, id);
  if (c == nullptr) return WIN_UNKNOWN_FIELD;
  *static_cast<uint32_t*>(c->common.value) = seconds;
  Date date = LocalDate(seconds);
  if (!(date == c->shown)) {
    c->shown = date;
    SetupMonth(form, id, c);
  }
  return SVC_OK;
}

uint32_t WinSetCalendarDateOffset(SVC_HANDLE form, uint32_t id, uint32_t columns) {
  WinCal* c = CalendarOf(form, id);
  if (c == nullptr) return WIN_UNKNOWN_FIELD;
  c->numberOffset = columns;
  return SVC_OK;
}

uint32_t WinSetDayTitleMask(SVC_HANDLE form, uint32_t id, uint32_t mask) {
  WinCal* c = CalendarOf(form, id);
  if (c == nullptr) return WIN_UNKNOWN_FIELD;
  c->dayTitleMask = mask;
  return WinRefreshField(form, id);
}

uint32_t WinSetCalendarRange(SVC_HANDLE form, uint32_t id, int32_t firstYear, int32_t lastYear) {
  WinCal* c = CalendarOf(form, id);
  if (c == nullptr) return WIN_UNKNOWN_FIELD;
  c->firstYear = firstYear;
  c->lastYear = lastYear;
  return SVC_OK;
}
