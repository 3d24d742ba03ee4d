// Date, time and calendar fields of the console window library, over a caller's 32-bit time
// value: date and time texts edited with the string editor, and a month grid.
#pragma once

#include <cstdint>

#include "cui/form.h"

// Calendar flags besides the common ones.
enum : uint32_t {
  WIN_CALENDAR_SINGLE = 0x10,
  WIN_CALENDAR_DOUBLE = 0x20,
  WIN_CALENDAR_INACTIVE = 0x80,
  WIN_CALENDAR_COMPACT = 0x200,
  WIN_CALENDAR_NO_FRAME = 0x10000,
  // A date or time field whose format number is in bits 16-23.
  WIN_DATE_OWN_FORMAT = 0x80000000,
};

// Calendar events.
enum : uint32_t {
  WIN_EVENT_CALENDAR_DRAW_DAY = 500,
  WIN_EVENT_CALENDAR_CHOSEN = 501,
  WIN_EVENT_CALENDAR_SELECTION = 502,
  WIN_EVENT_CALENDAR_MONTH = 503,
};

WIN_STATUS WinAddDateToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, int32_t width, uint32_t* value);
WIN_STATUS WinAddTimeToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, int32_t width, uint32_t* value);
WIN_STATUS WinSetDateFormat(SVC_HANDLE form, uint32_t id, uint32_t format);
WIN_STATUS WinSetTimeFormat(SVC_HANDLE form, uint32_t id, uint32_t format);
// Cell height 1 or 2, cell width 2 to 10.
WIN_STATUS WinAddCalendarToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                                int32_t column, uint32_t cellHeight, uint32_t cellWidth,
                                uint32_t* value);
WIN_STATUS WinSetCalendarDate(SVC_HANDLE form, uint32_t id, uint32_t seconds);
WIN_STATUS WinSetCalendarDateOffset(SVC_HANDLE form, uint32_t id, uint32_t columns);
WIN_STATUS WinSetDayTitleMask(SVC_HANDLE form, uint32_t id, uint32_t mask);
WIN_STATUS WinSetCalendarRange(SVC_HANDLE form, uint32_t id, int32_t firstYear, int32_t lastYear);
