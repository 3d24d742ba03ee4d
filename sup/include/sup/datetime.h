// Calendar and clock arithmetic on time values (unsigned 32-bit seconds of local wall-clock
// time since 1970-01-01 00:00, no zone shift), their packed FAT form and their text forms.
// None of these functions allocates memory; each returns 0 unless its comment says otherwise.
#pragma once

#include "sup/base.h"

// Time value 0 means "no time" to the formatters; 0xFFFFFFFF given for conversion means now.
enum : uint32_t {
  SVC_TIME_NONE = 0,
  SVC_TIME_NOW = 0xFFFFFFFFu,
};

// Kinds of SvcGetDateTimeString: date and time, date only, time only; long, short, fixed.
enum : uint32_t {
  DATETIME_LONG = 0,
  DATETIME_SHORT = 1,
  DATETIME_FIXED = 2,
  DATE_LONG = 3,
  DATE_SHORT = 4,
  DATE_FIXED = 5,
  TIME_LONG = 6,
  TIME_SHORT = 7,
  TIME_FIXED = 8,
};

// Day flags of SvcGetDayFlagsEx.
enum : uint32_t {
  DAY_FIRST_OF_WEEK = 0x01,
  DAY_LAST_OF_WEEK = 0x02,
  DAY_FIRST_OF_MONTH = 0x04,
  DAY_LAST_OF_MONTH = 0x08,
  DAY_FIRST_OF_QUARTER = 0x10,
  DAY_LAST_OF_QUARTER = 0x20,
  DAY_FIRST_OF_YEAR = 0x40,
  DAY_LAST_OF_YEAR = 0x80,
};

struct _tagSYSDATETIME {
  uint32_t year;       // full year
  uint32_t month;      // 1 to 12
  uint32_t day;        // 1 to 31
  uint32_t hour;       // 0 to 23
  uint32_t minute;     // 0 to 59
  uint32_t second;     // 0 to 59
  uint32_t dayOfWeek;  // 0 Sunday to 6 Saturday
  uint32_t dayOfYear;  // 1 for 1 January
};
static_assert(sizeof(_tagSYSDATETIME) == 32);

// Clock. The local system time is the operating system's local wall clock plus the process's
// time offset; SvcGetTime follows it, or continues from the value given to SvcSetTime.
SUP_STATUS SvcGetLocalSystemTime(uint32_t* time);
SUP_STATUS SvcGetTime(uint32_t* time);
SUP_EXPORT uint32_t SvcGetTimeEx(void);
// 0 lets the clock run free again.
SUP_STATUS SvcSetTime(uint32_t time);

// The process's time offset, for tests of long schedules: amount times the unit ("seconds",
// "minutes", "hours", "days", any case; another counts seconds), at most 730 days, recorded
// in section "debug" of the profile (0: the system profile, opened and closed around the
// call); amount 0 deletes the record. Unlike the calendar functions these go through the
// profile functions. The offset takes effect in any case; the result is the status of
// recording it.
SUP_STATUS SvcSetTimeOffset(SVC_HANDLE profile, uint32_t amount, const char* units);
// The recorded amount (0 when none) and units ("days" when none), cut to unitsSize bytes.
// 36 for a null output; 32 when the system profile cannot be read, with the defaults given.
SUP_STATUS SvcGetTimeOffsetSettings(SVC_HANDLE profile, uint32_t* amount, char* units,
                                    uint32_t unitsSize);

// Calendar helpers. A month outside 1 to 12 has no days.
SUP_EXPORT uint32_t SvcIsLeapYear(uint32_t year);
SUP_STATUS SvcGetNumberOfDaysInMonth(uint32_t year, uint32_t month, uint32_t* days);
SUP_STATUS SvcGetNumberOfDaysInYear(uint32_t year, uint32_t* days);
SUP_STATUS SvcGetDayOfYear(uint32_t year, uint32_t month, uint32_t day, uint32_t* dayOfYear);
SUP_STATUS SvcGetDayOfWeek(uint32_t year, uint32_t month, uint32_t day, uint32_t* dayOfWeek);

// Conversions. A record before 1970, with a month or day out of range, or past the last time
// value (2106-02-07 06:28:15) converts to 0. Hour, minute and second are not range-checked.
SUP_STATUS SvcConvertToLocalTime(uint32_t time, _tagSYSDATETIME* fields);
SUP_STATUS SvcConvertFromLocalTime(const _tagSYSDATETIME* fields, uint32_t* time);

// FAT directory-entry date and time: date in the high 16 bits (bits 15-9 year - 1980, 8-5
// month, 4-0 day), time in the low 16 (bits 15-11 hour, 10-5 minute, 4-0 seconds / 2).
// SVC_BEFORE_1980 and 0 for a time before 1980. A packed date past the last time value is
// refused with SVC_BAD_ARGUMENT and time 0; other impossible dates give time 0.
SUP_STATUS SvcConvertTimeToDOS(uint32_t time, uint32_t* dosDateTime);
SUP_STATUS SvcConvertDOSToTime(uint32_t dosDateTime, uint32_t* time);

// Text forms, cut to size bytes (terminator included) at a whole character.
SUP_STATUS SvcFormatDateTimeString(uint32_t time, const char* pattern, uint32_t size, char* text);
// A kind above TIME_FIXED gives an empty text.
SUP_STATUS SvcGetDateTimeString(uint32_t time, uint32_t kind, uint32_t size, char* text);
SUP_STATUS SvcGetDayOfWeekString(uint32_t dayOfWeek, uint32_t longForm, uint32_t size, char* text);
SUP_STATUS SvcGetMonthString(uint32_t month, uint32_t longForm, uint32_t size, char* text);
// The ordinal suffix of 1 to 31; empty for other numbers.
SUP_STATUS SvcGetSpecifierString(uint32_t number, uint32_t size, char* text);
SUP_STATUS SvcGetElapsedTimeString(uint32_t seconds, uint32_t size, char* text);

// Minutes to add to local time to reach UTC (west of UTC positive), and that offset as a zone
// text such as "+0100" or "-0530".
SUP_STATUS SvcGetUtcBiasTime(int32_t* minutes);
SUP_STATUS SvcGetUtcBiasTimeString(uint32_t size, char* text);

// Replaces the date fields of the base (0 for now) by what the date text gives and the time
// fields by what the time text gives (either may be null); unreadable fields keep the base's.
SUP_STATUS SvcParseDateTimeString(uint32_t base, const char* date, const char* time,
                                  uint32_t* result);

// Calendar records: day flags of a date, L the last day of the week (0 Sunday to 6), Q the
// quarter phase (2 for calendar quarters); and a record advanced by a number of seconds.
SUP_STATUS SvcGetDayFlagsEx(const _tagSYSDATETIME* fields, uint32_t lastDayOfWeek,
                            uint32_t quarterPhase, uint32_t* flags);
SUP_STATUS SvcGetDayFlags(uint32_t time, uint32_t lastDayOfWeek, uint32_t quarterPhase,
                          uint32_t* flags);
SUP_STATUS SvcAddInterval(_tagSYSDATETIME* fields, uint32_t seconds);
