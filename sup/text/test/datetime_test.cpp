// Calendar arithmetic of time values, the packed FAT form, day flags, intervals, the clock
// with its set time and offset, and the date and time pattern slots.
#include "sup/datetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "datetime_fixture.h"
#include "datetime_int.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "system_profile_fixture.h"

namespace {

using datetime_test::ClockTest;
using datetime_test::FieldsOf;
using datetime_test::TestClock;
using datetime_test::TimeOf;

// Compares the derived fields dayOfWeek and dayOfYear as well as the six calendar ones. EXPECT
// does not stop the test, so one wrong record reports each field that differs.
void ExpectFields(const _tagSYSDATETIME& got, const _tagSYSDATETIME& want) {
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.month, want.month);
  EXPECT_EQ(got.day, want.day);
  EXPECT_EQ(got.hour, want.hour);
  EXPECT_EQ(got.minute, want.minute);
  EXPECT_EQ(got.second, want.second);
  EXPECT_EQ(got.dayOfWeek, want.dayOfWeek);
  EXPECT_EQ(got.dayOfYear, want.dayOfYear);
}

// Initialisers run year, month, day, hour, minute, second, dayOfWeek, dayOfYear. Days of the week
// count from 0 for Sunday and days of the year from 1, so time 0, a Thursday, ends in 4, 1.
struct CalendarCase {
  uint32_t time;
  _tagSYSDATETIME fields;
};

// Each row must hold in both directions. For example, 94608000 is 1095 whole days; 1970 and 1971
// take 730 of them, which leaves 365 within the leap year 1972 and gives 31 December, day 366.
const CalendarCase kCalendarCases[] = {
    {0, {1970, 1, 1, 0, 0, 0, 4, 1}},
    {951827696, {2000, 2, 29, 12, 34, 56, 2, 60}},
    {94608000, {1972, 12, 31, 0, 0, 0, 0, 366}},
    {68169600, {1972, 2, 29, 0, 0, 0, 2, 60}},
    {68256000, {1972, 3, 1, 0, 0, 0, 3, 61}},
    {978307200, {2001, 1, 1, 0, 0, 0, 1, 1}},
    {1709647629, {2024, 3, 5, 14, 7, 9, 2, 65}},
    {4102444799u, {2099, 12, 31, 23, 59, 59, 4, 365}},
    // 2100 is no leap year: 28 February is followed by 1 March.
    {4107499200u, {2100, 2, 28, 12, 0, 0, 0, 59}},
    {4107542400u, {2100, 3, 1, 0, 0, 0, 1, 60}},
    {4233772799u, {2104, 2, 29, 23, 59, 59, 5, 60}},
    {0xFFFFFFFEu, {2106, 2, 7, 6, 28, 14, 0, 38}},
};

TEST(DateTimeCalendar, KnownTimesConvertBothWays) {
  for (const CalendarCase& c : kCalendarCases) {
    SCOPED_TRACE(c.time);
    ExpectFields(FieldsOf(c.time), c.fields);
    // Starts at 1 because the first row expects 0, which an untouched output would otherwise
    // satisfy.
    uint32_t time = 1;
    EXPECT_EQ(SvcConvertFromLocalTime(&c.fields, &time), 0u);
    EXPECT_EQ(time, c.time);
  }
}

// Time values carry no zone shift, so the C library's UTC breakdown is the reference.
TEST(DateTimeCalendar, AgreesWithTheReferenceCalendarOverTheWholeRange) {
  // The step is 7 hours and 13 seconds. It shifts the time of day on each pass, and being shorter
  // than a third of a day it skips no calendar day.
  const uint32_t step = 25213;
  // The counter needs 64 bits: the last pass is at 4294958911, and one more step goes past 2^32.
  // In 32 bits it would wrap to 16828 and sweep the range again.
  for (uint64_t t = 0; t < 0xFFFFFFFFu; t += step) {
    uint32_t time = static_cast<uint32_t>(t);
    std::time_t reference = static_cast<std::time_t>(time);
    std::tm want{};
    ASSERT_NE(gmtime_r(&reference, &want), nullptr);
    _tagSYSDATETIME f = FieldsOf(time);
    // tm_year counts from 1900, and tm_mon and tm_yday from 0, while the record holds the full
    // year and counts months and days of the year from 1. ASSERT ends the sweep at the first
    // mismatch.
    ASSERT_EQ(f.year, static_cast<uint32_t>(want.tm_year + 1900)) << time;
    ASSERT_EQ(f.month, static_cast<uint32_t>(want.tm_mon + 1)) << time;
    ASSERT_EQ(f.day, static_cast<uint32_t>(want.tm_mday)) << time;
    ASSERT_EQ(f.hour, static_cast<uint32_t>(want.tm_hour)) << time;
    ASSERT_EQ(f.minute, static_cast<uint32_t>(want.tm_min)) << time;
    ASSERT_EQ(f.second, static_cast<uint32_t>(want.tm_sec)) << time;
    ASSERT_EQ(f.dayOfWeek, static_cast<uint32_t>(want.tm_wday)) << time;
    ASSERT_EQ(f.dayOfYear, static_cast<uint32_t>(want.tm_yday + 1)) << time;
    ASSERT_EQ(TimeOf(f.year, f.month, f.day, f.hour, f.minute, f.second), time);
  }
}

// The status is 0 even for these records. The only sign of failure is a time of 0, which midnight
// on 1 January 1970 gives as well. The row with the largest clock fields needs a sum wider than 32
// bits: its hours alone come to about 1.5 * 10^13 seconds.
TEST(DateTimeCalendar, RecordsWithoutATimeValueConvertToZero) {
  const _tagSYSDATETIME records[] = {
      {1969, 12, 31, 23, 59, 59, 0, 0},
      {2024, 0, 1, 0, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},
      {2024, 1, 32, 0, 0, 0, 0, 0},
      {2106, 2, 7, 6, 28, 16, 0, 0},  // one second past the last time value
      {2107, 1, 1, 0, 0, 0, 0, 0},
      {0xFFFFFFFFu, 12, 31, 23, 59, 59, 0, 0},
      {2024, 1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
  };
  for (const _tagSYSDATETIME& f : records) {
    SCOPED_TRACE(f.year);
    uint32_t time = 1;
    EXPECT_EQ(SvcConvertFromLocalTime(&f, &time), 0u);
    EXPECT_EQ(time, 0u);
  }
}

// Hours, minutes and seconds are simply added up: 90 minutes and 61 seconds make 5461 seconds, or
// 1:31:01, and hour 24 is midnight of the next day. The last line reaches the highest time value;
// one second more converts to 0, as the test above shows.
TEST(DateTimeCalendar, ClockFieldsAreNotRangeChecked) {
  EXPECT_EQ(TimeOf(2024, 3, 5, 24, 0, 0), TimeOf(2024, 3, 6));
  EXPECT_EQ(TimeOf(2024, 3, 5, 0, 90, 61), TimeOf(2024, 3, 5, 1, 31, 1));
  EXPECT_EQ(TimeOf(2106, 2, 7, 6, 28, 15), 0xFFFFFFFFu);
}

// SvcIsLeapYear returns its answer directly, as exactly 0 or 1, while the day counts come through
// a pointer beside a status. The century years matter: 1900 and 2100 are not leap years, but 2000
// is, since it divides by 400.
TEST(DateTimeCalendar, LeapYearsAndMonthLengths) {
  const struct {
    uint32_t year;
    uint32_t leap;
  } years[] = {{1900, 0}, {1970, 0}, {1972, 1}, {2000, 1}, {2023, 0}, {2024, 1}, {2100, 0}};
  for (const auto& y : years) {
    SCOPED_TRACE(y.year);
    EXPECT_EQ(SvcIsLeapYear(y.year), y.leap);
    uint32_t days = 0;
    EXPECT_EQ(SvcGetNumberOfDaysInYear(y.year, &days), 0u);
    EXPECT_EQ(days, 365 + y.leap);
    EXPECT_EQ(SvcGetNumberOfDaysInMonth(y.year, 2, &days), 0u);
    EXPECT_EQ(days, 28 + y.leap);
  }
  // Indexed by month number. Months 0, 13 and 14 have 0 days but still report status 0, so the
  // status does not reveal a bad month. The 99 put into days shows that the 0 is really written.
  const uint32_t lengths[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0, 0};
  for (uint32_t month = 0; month < 15; ++month) {
    SCOPED_TRACE(month);
    uint32_t days = 99;
    EXPECT_EQ(SvcGetNumberOfDaysInMonth(2023, month, &days), 0u);
    EXPECT_EQ(days, lengths[month]);
  }
}

// 1 March shows the leap day: 31 + 28 + 1 = 60 in 2023 and 2100, but 61 in 2024.
TEST(DateTimeCalendar, DaysOfYearAndWeek) {
  const struct {
    uint32_t year, month, day, dayOfYear, dayOfWeek;
  } cases[] = {
      {1970, 1, 1, 1, 4},     {2000, 2, 29, 60, 2},  {2023, 3, 1, 60, 3}, {2024, 3, 1, 61, 5},
      {2024, 12, 31, 366, 2}, {2024, 6, 15, 167, 6}, {2100, 3, 1, 60, 1}, {2100, 12, 31, 365, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    uint32_t value = 0;
    EXPECT_EQ(SvcGetDayOfYear(c.year, c.month, c.day, &value), 0u);
    EXPECT_EQ(value, c.dayOfYear);
    EXPECT_EQ(SvcGetDayOfWeek(c.year, c.month, c.day, &value), 0u);
    EXPECT_EQ(value, c.dayOfWeek);
  }
  uint32_t value = 0;
  // Month 13 is not rejected here: the 365 days of the twelve months of 2023 are counted and the
  // day is added, giving 370. SvcConvertFromLocalTime turns the same month into time 0.
  EXPECT_EQ(SvcGetDayOfYear(2023, 13, 5, &value), 0u);
  EXPECT_EQ(value, 365u + 5);
}

// Packed FAT date and time.

TEST(DateTimeDos, PacksAndUnpacksKnownValues) {
  // The upper half of the packed value is the date and the lower half the time. 0x5865 splits into
  // 44 years after 1980, month 3 and day 5; 0x70E4 into hour 14, minute 7 and 4 two-second steps,
  // so 14:07:08. The times in the table have even seconds, as an odd one would not survive the way
  // back.
  const struct {
    uint32_t time;
    uint32_t dos;
  } cases[] = {
      {TimeOf(1980, 1, 1), 0x00210000},
      {TimeOf(2024, 3, 5, 14, 7, 8), 0x586570E4},
      // The whole 7-bit year field is used: no wrap after 2078.
      {TimeOf(2079, 1, 1), 0xC6210000},
      {TimeOf(2106, 2, 7, 6, 28, 14), 0xFC473387},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    uint32_t dos = 0;
    EXPECT_EQ(SvcConvertTimeToDOS(c.time, &dos), 0u);
    EXPECT_EQ(dos, c.dos);
    uint32_t time = 0;
    EXPECT_EQ(SvcConvertDOSToTime(c.dos, &time), 0u);
    EXPECT_EQ(time, c.time);
  }
}

TEST(DateTimeDos, OddSecondsRoundDownToTheTwoSecondStep) {
  // The step of 435599 seconds is odd, so odd and even seconds take turns. The sweep has to start
  // at 1980, as earlier times are refused.
  for (uint64_t t = TimeOf(1980, 1, 1); t < 0xFFFFFFFFu; t += 86400 * 5 + 3599) {
    uint32_t dos = 0;
    ASSERT_EQ(SvcConvertTimeToDOS(static_cast<uint32_t>(t), &dos), 0u);
    uint32_t back = 0;
    ASSERT_EQ(SvcConvertDOSToTime(dos, &back), 0u);
    // Clearing the lowest bit of the time equals rounding the seconds field down, because a minute
    // has an even number of seconds: second 9 comes back as 8.
    ASSERT_EQ(back, static_cast<uint32_t>(t) & ~1u) << t;
  }
}

TEST(DateTimeDos, TimesBefore1980AreRefused) {
  // The last entry is one second before the earliest time that can be packed.
  const uint32_t times[] = {0, 1, TimeOf(1979, 12, 31, 23, 59, 59)};
  for (uint32_t time : times) {
    // A refusal overwrites the old content with 0, which cannot be mistaken for a packed date,
    // since its month and day would both be 0.
    uint32_t dos = 0xDEADBEEF;
    EXPECT_EQ(SvcConvertTimeToDOS(time, &dos), SVC_BEFORE_1980);
    EXPECT_EQ(dos, 0u);
  }
}

// The first value is a single two-second step above 0xFC473387, the last one that converts; its
// 06:28:16 lies one second past 0xFFFFFFFF. Dates that are too late report an error status, unlike
// the impossible dates in the next test.
TEST(DateTimeDos, PackedDatesBeyondTheLastTimeValueAreRefused) {
  const uint32_t refused[] = {
      0xFC473388,  // 2106-02-07 06:28:16
      0xFC480000,  // 2106-02-08
      0xFF9FBF7D,  // 2107-12-31 23:59:58
  };
  for (uint32_t dos : refused) {
    SCOPED_TRACE(dos);
    uint32_t time = 1;
    EXPECT_EQ(SvcConvertDOSToTime(dos, &time), SVC_BAD_ARGUMENT);
    EXPECT_EQ(time, 0u);
  }
}

// Each value has one bad field in the year 1980: 0x01A1 splits into year 0, month 13, day 1. The
// status is 0, so a caller has to look for a time of 0.
TEST(DateTimeDos, ImpossiblePackedDatesGiveNoTime) {
  const uint32_t dates[] = {
      0x00200000,  // day 0
      0x00010000,  // month 0
      0x01A10000,  // month 13
  };
  for (uint32_t dos : dates) {
    SCOPED_TRACE(dos);
    uint32_t time = 1;
    EXPECT_EQ(SvcConvertDOSToTime(dos, &time), 0u);
    EXPECT_EQ(time, 0u);
  }
}

// Day flags and intervals.

TEST(DateTimeDayFlags, FlagsOfDates) {
  // A month ends a quarter when its number less one, modulo 3, equals quarterPhase: 2 for March, 0
  // for January. Flags come in pairs of first and last day: 0x01 and 0x02 for the week, 0x04 and
  // 0x08 the month, 0x10 and 0x20 the quarter, 0x40 and 0x80 the year. The year ignores the phase:
  // 1 January 2024 with phase 0 keeps 0x40 but not 0x10, as its quarter began in November.
  const struct {
    uint32_t year, month, day, lastDayOfWeek, quarterPhase, flags;
  } cases[] = {
      // Monday 1 January, weeks ending on Sunday, calendar quarters.
      {2024, 1, 1, 0, 2, 0x01 | 0x04 | 0x10 | 0x40},
      // Tuesday 31 December, weeks ending on Tuesday.
      {2024, 12, 31, 2, 2, 0x02 | 0x08 | 0x20 | 0x80},
      {2024, 2, 29, 6, 2, 0x08},
      {2023, 2, 28, 6, 2, 0x08},
      {2024, 2, 28, 6, 2, 0},
      {2024, 6, 15, 6, 2, 0x02},
      // Quarters ending in January, April, July and October.
      {2024, 1, 31, 6, 0, 0x08 | 0x20},
      {2024, 2, 1, 6, 0, 0x04 | 0x10},
      {2024, 1, 1, 6, 0, 0x04 | 0x40},
      // Quarters ending in February, May, August and November; Friday 1 March.
      {2024, 3, 1, 5, 1, 0x02 | 0x04 | 0x10},
      {2024, 11, 30, 6, 1, 0x02 | 0x08 | 0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " L"
                                    << c.lastDayOfWeek << " Q" << c.quarterPhase);
    // Noon instead of midnight shows that the hour has no influence on the flags.
    uint32_t time = TimeOf(c.year, c.month, c.day, 12);
    _tagSYSDATETIME f = FieldsOf(time);
    // With bits already set in the output, the flags must be assigned and not merely added; the
    // row that expects 0 depends on it.
    uint32_t flags = 0xFFFF;
    EXPECT_EQ(SvcGetDayFlagsEx(&f, c.lastDayOfWeek, c.quarterPhase, &flags), 0u);
    EXPECT_EQ(flags, c.flags);
    flags = 0xFFFF;
    EXPECT_EQ(SvcGetDayFlags(time, c.lastDayOfWeek, c.quarterPhase, &flags), 0u);
    EXPECT_EQ(flags, c.flags);
  }
}

// The record is changed in place and its derived fields move along: two hours after 23:00 on 31
// December 2024 the weekday goes from 2 to 3 and the day of the year from 366 back to 1.
TEST(DateTimeInterval, AddingSecondsRollsTheCalendarOver) {
  const struct {
    _tagSYSDATETIME from;
    uint32_t seconds;
    _tagSYSDATETIME to;
  } cases[] = {
      {{2024, 2, 28, 23, 59, 59, 3, 59}, 1, {2024, 2, 29, 0, 0, 0, 4, 60}},
      {{2023, 2, 28, 23, 59, 59, 2, 59}, 1, {2023, 3, 1, 0, 0, 0, 3, 60}},
      {{2024, 12, 31, 23, 0, 0, 2, 366}, 7200, {2025, 1, 1, 1, 0, 0, 3, 1}},
      {{2024, 6, 15, 10, 20, 30, 6, 167}, 0, {2024, 6, 15, 10, 20, 30, 6, 167}},
      {{2024, 6, 15, 10, 20, 30, 6, 167}, 29, {2024, 6, 15, 10, 20, 59, 6, 167}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    _tagSYSDATETIME f = c.from;
    EXPECT_EQ(SvcAddInterval(&f, c.seconds), 0u);
    ExpectFields(f, c.to);
  }
}

TEST(DateTimeInterval, AgreesWithConvertingTheSum) {
  const uint32_t starts[] = {0, TimeOf(2024, 2, 28, 23, 59, 59), TimeOf(2099, 12, 31, 23, 0, 0),
                             TimeOf(2000, 1, 31, 12, 0, 0)};
  // These cross a minute, an hour, a day, 31 days, 366 days and several years. The largest sum,
  // about 4225.9 million, stays below 2^32, so start + seconds below does not wrap.
  const uint32_t intervals[] = {1, 59, 61, 3600, 86399, 86400, 2678400, 31622400, 123456789};
  for (uint32_t start : starts) {
    for (uint32_t seconds : intervals) {
      SCOPED_TRACE(testing::Message() << start << " + " << seconds);
      _tagSYSDATETIME f = FieldsOf(start);
      ASSERT_EQ(SvcAddInterval(&f, seconds), 0u);
      _tagSYSDATETIME want = FieldsOf(start + seconds);
      EXPECT_EQ(f.year, want.year);
      EXPECT_EQ(f.month, want.month);
      EXPECT_EQ(f.day, want.day);
      EXPECT_EQ(f.hour, want.hour);
      EXPECT_EQ(f.minute, want.minute);
      EXPECT_EQ(f.second, want.second);
      EXPECT_EQ(f.dayOfWeek, want.dayOfWeek);
      EXPECT_EQ(f.dayOfYear, want.dayOfYear);
    }
  }
}

// The clock, on the test clock.

using DateTimeClock = ClockTest;

TEST_F(DateTimeClock, RunsFreeWithTheLocalClock) {
  EXPECT_EQ(Now(), start);
  TestClock::Advance(10);
  EXPECT_EQ(Now(), start + 10);
  EXPECT_EQ(SvcGetTimeEx(), start + 10);
  uint32_t local = 0;
  EXPECT_EQ(SvcGetLocalSystemTime(&local), 0u);
  EXPECT_EQ(local, start + 10);
}

TEST_F(DateTimeClock, OffsetRunsTheClockAhead) {
  // Units are matched without regard to case, and an unknown or null unit counts as seconds.
  // Offsets stop at 730 days, or 730 * 86400 = 63072000 seconds, which also keeps the largest
  // amount of days from overflowing.
  const struct {
    uint32_t amount;
    const char* units;
    uint32_t seconds;
  } cases[] = {
      {5, "seconds", 5},       {3, "MINUTES", 180},      {2, "hours", 7200},
      {730, "days", 63072000}, {1000, "days", 63072000}, {0xFFFFFFFFu, "Days", 63072000},
      {7, "fortnights", 7},    {7, nullptr, 7},          {0, "days", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units == nullptr ? "null" : c.units);
    // Each call replaces the offset before it. If offsets added up, the second row would give 185
    // seconds instead of 180.
    PrvSetTimeOffset(c.amount, c.units);
    uint32_t local = 0;
    EXPECT_EQ(SvcGetLocalSystemTime(&local), 0u);
    EXPECT_EQ(local - start, c.seconds);
    EXPECT_EQ(Now() - start, c.seconds);
  }
}

// The failure is passed on and the time becomes 0, not the 3600 that adding the offset to nothing
// would give.
TEST_F(DateTimeClock, AFailingLocalClockGetsNoOffset) {
  PrvSetTimeOffset(1, "hours");
  TestClock::localStatus = SVC_OS_ERROR;
  uint32_t local = 1;
  EXPECT_EQ(SvcGetLocalSystemTime(&local), SVC_OS_ERROR);
  EXPECT_EQ(local, 0u);
  EXPECT_EQ(Now(), 0u);
}

TEST_F(DateTimeClock, SetTimeContinuesFromTheValueOnTheMonotonicClock) {
  const uint32_t set = TimeOf(2030, 1, 2, 3, 4, 5);
  EXPECT_EQ(SvcSetTime(set), 0u);
  EXPECT_EQ(Now(), set);
  // Advance moves both the monotonic and the local clock; the end of this test relies on the local
  // one having gained these 100 seconds too.
  TestClock::Advance(100);
  EXPECT_EQ(Now(), set + 100);
  // Only whole seconds since the setting count: 999 further milliseconds change nothing, and the
  // next one completes the second.
  TestClock::milliseconds += 999;
  EXPECT_EQ(Now(), set + 100);
  TestClock::milliseconds += 1;
  EXPECT_EQ(Now(), set + 101);
  // A step of the wall clock alone does not move the set clock.
  TestClock::local += 3600;
  EXPECT_EQ(Now(), set + 101);
  // Setting 0 drops the set time and returns to the local clock, which has gained 100 and 3600
  // seconds. The 1000 milliseconds above were added to the monotonic clock alone and do not
  // appear.
  EXPECT_EQ(SvcSetTime(0), 0u);
  EXPECT_EQ(Now(), start + 100 + 3600);
  EXPECT_EQ(SvcGetTimeEx(), start + 100 + 3600);
}

// The value set already includes the offset in force at that moment, so Now() returns it
// unchanged. A later change moves the clock by the difference: from 2 hours to 3 adds 3600
// seconds, and no offset at all gives 7200 less than the value set.
TEST_F(DateTimeClock, OffsetChangesMoveTheSetClock) {
  PrvSetTimeOffset(2, "hours");
  const uint32_t set = TimeOf(2030, 1, 2, 3, 4, 5);
  EXPECT_EQ(SvcSetTime(set), 0u);
  EXPECT_EQ(Now(), set);
  PrvSetTimeOffset(3, "hours");
  EXPECT_EQ(Now(), set + 3600);
  PrvSetTimeOffset(0, "hours");
  EXPECT_EQ(Now(), set - 7200);
}

// 0xFFFFFF00 + 0x1000 exceeds 32 bits. Wrapping would put the clock back into 1970, so it stays at
// the highest value.
TEST_F(DateTimeClock, SetClockStopsAtTheLastTimeValue) {
  EXPECT_EQ(SvcSetTime(0xFFFFFF00u), 0u);
  TestClock::Advance(0x1000);
  EXPECT_EQ(Now(), 0xFFFFFFFFu);
}

TEST_F(DateTimeClock, NowInConversionsIsTheClock) {
  const uint32_t set = TimeOf(2030, 1, 1, 3, 4, 6);
  EXPECT_EQ(SvcSetTime(set), 0u);
  ExpectFields(FieldsOf(SVC_TIME_NOW), FieldsOf(set));
  uint32_t dos = 0;
  uint32_t want = 0;
  EXPECT_EQ(SvcConvertTimeToDOS(SVC_TIME_NOW, &dos), 0u);
  EXPECT_EQ(SvcConvertTimeToDOS(set, &want), 0u);
  EXPECT_EQ(dos, want);
  uint32_t flags = 0;
  EXPECT_EQ(SvcGetDayFlags(SVC_TIME_NOW, 6, 2, &flags), 0u);
  // 1 January 2030 is a Tuesday and weeks end on Saturday here, so no week flag is set.
  EXPECT_EQ(flags, DAY_FIRST_OF_MONTH | DAY_FIRST_OF_QUARTER | DAY_FIRST_OF_YEAR);
}

// The real clock, for once.
TEST(DateTimeRealClock, FollowsTheLocalWallClock) {
  // Time values hold local wall time, so the fields from localtime_r are converted as they are.
  // The reference is read first, so the clock may be ahead of it, by 5 seconds at most, but not
  // behind.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  uint32_t want =
      TimeOf(static_cast<uint32_t>(local.tm_year + 1900), static_cast<uint32_t>(local.tm_mon + 1),
             static_cast<uint32_t>(local.tm_mday), static_cast<uint32_t>(local.tm_hour),
             static_cast<uint32_t>(local.tm_min), static_cast<uint32_t>(local.tm_sec));
  uint32_t got = 0;
  EXPECT_EQ(SvcGetTime(&got), 0u);
  EXPECT_GE(got, want);
  EXPECT_LE(got - want, 5u);
}

// Pattern slots.

std::string Pattern(uint32_t kind) {
  // The getter is given no buffer size, so a caller has to provide a whole slot.
  char pattern[kPatternSlotBytes];
  PrvGetDateTimePattern(kind, pattern);
  return pattern;
}

// Patterns outlive a single test, so they are reset after each one; the test of the built-in
// patterns would otherwise see what another had set.
class DateTimePatternSlots : public ::testing::Test {
 protected:
  void TearDown() override { datetime_test::ResetTimeSettings(); }
};

TEST_F(DateTimePatternSlots, BuiltInPatternsByKind) {
  // Kinds index this array, so its order is that of the kind numbers and it needs an entry for
  // each one up to TIME_FIXED. A kind past the last yields an empty string.
  const char* want[] = {
      "%2d %2m %6d, %y %4h:%n:%s %i",
      "%d-%2m-%y %4h:%n %i",
      "%m/%d/%y %h:%n:%s",
      "%2d %2m %6d, %y",
      "%d-%2m-%y",
      "%m/%d/%y",
      "%4h:%n:%s %i",
      "%4h:%n %i",
      "%h:%n:%s",
  };
  for (uint32_t kind = 0; kind <= TIME_FIXED; ++kind) EXPECT_EQ(Pattern(kind), want[kind]);
  EXPECT_EQ(Pattern(TIME_FIXED + 1), "");
}

TEST_F(DateTimePatternSlots, SetPatternsReplaceOneKindUntilRestored) {
  EXPECT_EQ(PrvSetDateTimePattern(DATE_FIXED, "%y-%m-%d"), 0u);
  EXPECT_EQ(Pattern(DATE_FIXED), "%y-%m-%d");
  EXPECT_EQ(Pattern(DATE_SHORT), "%d-%2m-%y");
  // An empty string is a pattern in its own right and prints nothing; only a null pointer brings
  // the built-in pattern back.
  EXPECT_EQ(PrvSetDateTimePattern(DATE_SHORT, ""), 0u);
  EXPECT_EQ(Pattern(DATE_SHORT), "");
  EXPECT_EQ(PrvSetDateTimePattern(DATE_FIXED, nullptr), 0u);
  EXPECT_EQ(Pattern(DATE_FIXED), "%m/%d/%y");
}

TEST_F(DateTimePatternSlots, PatternsMustFitTheSlot) {
  const std::string fits(kPatternSlotBytes - 1, 'a');
  EXPECT_EQ(PrvSetDateTimePattern(TIME_FIXED, fits.c_str()), 0u);
  EXPECT_EQ(Pattern(TIME_FIXED), fits);
  // One character more leaves no room for the terminator. Such a pattern is refused, not cut, and
  // the slot keeps what it had.
  const std::string tooLong(kPatternSlotBytes, 'b');
  EXPECT_EQ(PrvSetDateTimePattern(TIME_FIXED, tooLong.c_str()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Pattern(TIME_FIXED), fits);
  EXPECT_EQ(PrvSetDateTimePattern(TIME_FIXED + 1, "%y"), SVC_BAD_ARGUMENT);
}

// Readers on other threads see one whole pattern or the other, never a mix.
TEST_F(DateTimePatternSlots, ReadersNeverSeeHalfAChange) {
  // The two patterns differ in length and content, so a copy taken halfway through a change would
  // equal neither.
  const std::string first(kPatternSlotBytes - 1, 'a');
  const std::string second = "%y";
  ASSERT_EQ(PrvSetDateTimePattern(DATE_LONG, first.c_str()), 0u);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string seen = Pattern(DATE_LONG);
        if (seen != first && seen != second) torn++;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    // The slot already holds the first pattern, so writing the second on even passes makes every
    // write a real change.
    ASSERT_EQ(PrvSetDateTimePattern(DATE_LONG, (i % 2 == 0 ? second : first).c_str()), 0u);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
}

// ---- Settings kept in the profile ----

// The system profile lives in the test's folder; the clock is the test clock.
class TimeSettingsTest : public system_profile_fixture::SystemProfileTest {
 protected:
  static constexpr uint32_t kStart = 1700000000;

  void SetUp() override {
    SystemProfileTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    TestClock::local = kStart;
    TestClock::localStatus = 0;
    TestClock::Install();
  }
  void TearDown() override {
    TestClock::Remove();
    datetime_test::ResetTimeSettings();
    SystemProfileTest::TearDown();
  }

  // The test clock stands still at kStart, so the difference is exactly the offset in seconds.
  static uint32_t Offset() {
    uint32_t local = 0;
    EXPECT_EQ(SvcGetLocalSystemTime(&local), SVC_OK);
    return local - kStart;
  }

  // The preset 7 and "x" show that both outputs are written, even when the call is expected to
  // fail.
  static std::pair<uint32_t, std::string> Settings(SVC_HANDLE profile, uint32_t expected = 0) {
    uint32_t amount = 7;
    char units[64] = "x";
    EXPECT_EQ(SvcGetTimeOffsetSettings(profile, &amount, units, sizeof units), expected);
    return {amount, units};
  }
};

TEST_F(TimeSettingsTest, OffsetIsRecordedInTheSystemProfileAndDeletedWithZero) {
  SystemProfile("[debug]\ndebugOutput=backup\n");
  // Profile 0 stands for the system profile. The amount is recorded as given, 1000, while the
  // clock uses the capped value.
  EXPECT_EQ(SvcSetTimeOffset(0, 1000, "days"), SVC_OK);
  EXPECT_EQ(Offset(), 63072000u) << "capped at 730 days";
  std::string bytes = SystemProfileBytes();
  EXPECT_NE(bytes.find("systemTimeOffset=1000"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("systemTimeOffsetUnits=days"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("debugOutput=backup"), std::string::npos) << bytes;
  EXPECT_EQ(Settings(0), std::make_pair(1000u, std::string("days")));

  EXPECT_EQ(SvcSetTimeOffset(0, 3, "Hours"), SVC_OK);
  EXPECT_EQ(Offset(), 10800u);
  EXPECT_EQ(Settings(0), std::make_pair(3u, std::string("Hours")));

  EXPECT_EQ(SvcSetTimeOffset(0, 0, "hours"), SVC_OK);
  EXPECT_EQ(Offset(), 0u);
  bytes = SystemProfileBytes();
  // This name is also the beginning of systemTimeOffsetUnits, so one search shows that both
  // entries are gone.
  EXPECT_EQ(bytes.find("systemTimeOffset"), std::string::npos) << bytes;
  EXPECT_EQ(Settings(0), std::make_pair(0u, std::string("days"))) << "the defaults";
}

TEST_F(TimeSettingsTest, AGivenProfileIsUsedAndStaysOpen) {
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcCreateProfile(PATH_MAP_CONFIG, "other.ini", nullptr, &profile), SVC_OK);
  EXPECT_EQ(SvcSetTimeOffset(profile, 90, "minutes"), SVC_OK);
  EXPECT_EQ(Offset(), 5400u);
  EXPECT_EQ(Settings(profile), std::make_pair(90u, std::string("minutes")));
  char text[16];
  EXPECT_EQ(SvcGetProfileString(profile, "debug", "systemTimeOffset", "", sizeof text, text),
            SVC_OK);
  EXPECT_STREQ(text, "90");
  // Writing to the given profile must not create the system one. The successful close that follows
  // shows that the handle was left open.
  EXPECT_FALSE(kprofile_fixture::fs::exists(SystemProfilePath()));
  EXPECT_EQ(SvcCloseProfile(profile), SVC_OK);
}

TEST_F(TimeSettingsTest, StoredValuesAreReadAsTheyStand) {
  // Amounts are read up to the first character that is not a digit, so 12abc gives 12; too large a
  // number becomes 0xFFFFFFFF and a negative one 0. Missing or empty units mean days, and units
  // are cut to the buffer, so four bytes hold "min".
  const struct {
    const char* debug;
    uint32_t amount;
    const char* units;
    uint32_t unitsSize;
  } kCases[] = {
      {"systemTimeOffset=12abc\nsystemTimeOffsetUnits=minutes\n", 12, "minutes", 64},
      {"systemTimeOffset=99999999999\n", 0xFFFFFFFFu, "days", 64},
      {"systemTimeOffset=-5\nsystemTimeOffsetUnits=\n", 0, "days", 64},
      {"systemTimeOffsetUnits=minutes\n", 0, "min", 4},
      {"", 0, "", 1},
  };
  for (const auto& c : kCases) {
    SystemProfile(("[debug]\n" + std::string(c.debug)).c_str());
    uint32_t amount = 7;
    // The extra byte lies just past the size passed to the call and must keep its value.
    std::string units(c.unitsSize + 1, '\x7F');
    EXPECT_EQ(SvcGetTimeOffsetSettings(0, &amount, units.data(), c.unitsSize), SVC_OK) << c.debug;
    EXPECT_EQ(amount, c.amount) << c.debug;
    EXPECT_STREQ(units.c_str(), c.units) << c.debug;
    EXPECT_EQ(units[c.unitsSize], '\x7F') << c.debug;
  }
}

TEST_F(TimeSettingsTest, WithoutASystemProfileTheOffsetStillActsAndTheFailureIsReported) {
  EXPECT_EQ(Settings(0, SVC_PROFILE_UNREADABLE), std::make_pair(0u, std::string("days")));
  // The offset takes effect although it cannot be recorded, so an error here does not mean that
  // the clock is unchanged.
  EXPECT_EQ(SvcSetTimeOffset(0, 2, "hours"), SVC_PROFILE_UNREADABLE);
  EXPECT_EQ(Offset(), 7200u);
  uint32_t amount = 0;
  EXPECT_EQ(SvcGetTimeOffsetSettings(0, nullptr, nullptr, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetTimeOffsetSettings(0, &amount, nullptr, 8), SVC_BAD_ARGUMENT);
}

TEST_F(TimeSettingsTest, StartUpReadsTheOffsetPatternsAndDateOrder) {
  // Loading is more lenient than PrvSetDateTimePattern: too long a pattern is cut to the 31
  // characters a slot holds, not refused, and an empty entry leaves the built-in pattern in place.
  SystemProfile(
      "[debug]\nsystemTimeOffset=2\nsystemTimeOffsetUnits=hours\n"
      "[international]\ndateFixed=%y-%m-%d\n"
      "timeFixed=%h.%n.%s and a good deal more than fits\n"
      "dateTimeLong=\ndateFormat=2\n");
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(PrvLoadTimeSettings(profile), SVC_OK);
  EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);

  EXPECT_EQ(Offset(), 7200u);
  EXPECT_EQ(PrvGetDateOrder(), DATE_ORDER_YMD);
  const struct {
    uint32_t kind;
    const char* pattern;
  } kCases[] = {
      {DATE_FIXED, "%y-%m-%d"},
      {TIME_FIXED, "%h.%n.%s and a good deal more t"},
      {DATETIME_LONG, "%2d %2m %6d, %y %4h:%n:%s %i"},
      {DATETIME_FIXED, "%m/%d/%y %h:%n:%s"},
  };
  for (const auto& c : kCases) {
    char pattern[kPatternSlotBytes];
    PrvGetDateTimePattern(c.kind, pattern);
    EXPECT_STREQ(pattern, c.pattern) << c.kind;
  }
  char text[64];
  // Shows that a loaded pattern also reaches the text conversion, not just the slot.
  ASSERT_EQ(SvcGetDateTimeString(TimeOf(2024, 3, 5), DATE_FIXED, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "2024-03-05");
}

}  // namespace
