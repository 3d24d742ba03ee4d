// Parsing dates and times as users type them, against a base time on the test
// clock, with the support catalog's month names and designators.
#include <gtest/gtest.h>

#include <string>

#include "datetime_fixture.h"
#include "datetime_int.h"
#include "sup/datetime.h"

namespace {

using datetime_test::ClockTest;
using datetime_test::SupportTexts;
using datetime_test::TimeOf;

struct DateCase {
  const char* text;
  uint32_t year, month, day;
};

struct TimeCase {
  const char* text;
  uint32_t hour, minute, second;
};

// The base is the test clock's start, Saturday 2024-06-15 10:20:30.
class DateTimeParse : public ClockTest {
 protected:
  static void SetUpTestSuite() { SupportTexts::Load(); }
  static void TearDownTestSuite() { SupportTexts::Unload(); }

  // A null date or time leaves that half to the base, and base 0 stands for the current clock
  // time. The result starts at 1 so that a returned 0 is known to have been stored by the call.
  uint32_t Parse(const char* date, const char* time, uint32_t base = 0) {
    uint32_t result = 1;
    EXPECT_EQ(SvcParseDateTimeString(base, date, time, &result), 0u);
    return result;
  }

  void ExpectDates(uint32_t order, const DateCase* cases, size_t count) {
    // The parser takes no order argument, so the order has to be set before the first case is
    // parsed.
    PrvSetDateOrder(order);
    for (size_t i = 0; i < count; ++i) {
      const DateCase& c = cases[i];
      SCOPED_TRACE(testing::Message() << "order " << order << " \"" << c.text << "\"");
      // No time text is given, so the time of day in each result is the base's 10:20:30.
      EXPECT_EQ(Parse(c.text, nullptr, start), TimeOf(c.year, c.month, c.day, 10, 20, 30));
    }
  }
};

// Each part is checked for itself and falls back to the base alone: 13/1/2024 keeps day 1 and year
// 2024 and takes June, and 6/31 takes day 15 because June has 30 days. A lone number is the day.
// Two-digit years turn over at 70: 69 is 2069, 70 is 1970.
TEST_F(DateTimeParse, MonthDayYear) {
  const DateCase cases[] = {
      {"12/25/99", 1999, 12, 25},
      {"7", 2024, 6, 7},
      {"February 30, 2023", 2023, 2, 15},  // no 30 February: the base's day
      {"May 1", 2024, 5, 1},
      {"ma 3", 2024, 3, 3},  // the first month that begins so
      {"J 9", 2024, 1, 9},
      {"SEPT 3 2025", 2025, 9, 3},
      {"Septembers 3", 2024, 6, 3},  // longer than any name: no month
      {" \t12-24-2030", 2030, 12, 24},
      {"2/29/24", 2024, 2, 29},
      {"2/29/23", 2023, 2, 15},
      {"13/1/2024", 2024, 6, 1},
      {"6/31", 2024, 6, 15},
      {"1/2/3000", 2024, 1, 2},
      {"1/2/69", 2069, 1, 2},
      {"1/2/70", 1970, 1, 2},
      {"99999999999999999999999/1/2024", 2024, 6, 1},
      {"", 2024, 6, 15},
      {"xyz", 2024, 6, 15},
  };
  ExpectDates(DATE_ORDER_MDY, cases, std::size(cases));
}

// An unknown word still takes up the month's place: in 1 Foo 2026 the month comes from the base,
// and 2026 is still read as the year.
TEST_F(DateTimeParse, DayMonthYear) {
  const DateCase cases[] = {
      {"25/12/1999", 1999, 12, 25}, {"3 March 2025", 2025, 3, 3}, {"7", 2024, 6, 7},
      {"31.4.2024", 2024, 4, 15},   {"1 Foo 2026", 2026, 6, 1},
  };
  ExpectDates(DATE_ORDER_DMY, cases, std::size(cases));
}

// A lone 7 is the day in this order too, although the year comes first. In 2023 Feb the day is
// missing and comes from the base.
TEST_F(DateTimeParse, YearMonthDay) {
  const DateCase cases[] = {
      {"2023-02-10", 2023, 2, 10},
      {"7", 2024, 6, 7},
      {"2023 Feb", 2023, 2, 15},
      {"99 dec 31", 1999, 12, 31},
  };
  ExpectDates(DATE_ORDER_YMD, cases, std::size(cases));
}

TEST_F(DateTimeParse, OtherOrdersReadMonthDayYear) {
  const DateCase cases[] = {{"12/25/99", 1999, 12, 25}};
  ExpectDates(7, cases, std::size(cases));
}

// Missing or impossible parts come from the base, and the designator is applied afterwards: 25:10
// PM takes hour 10, which becomes 22. A lone p does the same to the base's hour. 12 AM is hour 0
// and 12 PM stays 12. In 3:60:61 only the hour is usable.
TEST_F(DateTimeParse, Times) {
  const TimeCase cases[] = {
      {"12:30 AM", 0, 30, 30},  {"1:05 pm", 13, 5, 30},
      {"25:10 PM", 22, 10, 30},  // hour out of range: the base's, then afternoon
      {"23:59:59", 23, 59, 59}, {"7", 7, 20, 30},
      {"a", 10, 20, 30},        {"p", 22, 20, 30},
      {"12 PM", 12, 20, 30},    {"12 noon", 12, 20, 30},
      {"x 3:04:05", 3, 4, 5},   {"3:60:61", 3, 20, 30},
      {"\t 4.5.6", 4, 5, 6},    {"", 10, 20, 30},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(nullptr, c.text, start), TimeOf(2024, 6, 15, c.hour, c.minute, c.second));
  }
}

TEST_F(DateTimeParse, DateAndTimeTogether) {
  EXPECT_EQ(Parse("12/25/2030", "6:07:08 pm", start), TimeOf(2030, 12, 25, 18, 7, 8));
  EXPECT_EQ(Parse(nullptr, nullptr, start), start);
}

TEST_F(DateTimeParse, BaseZeroIsNow) {
  EXPECT_EQ(Parse("7", nullptr), TimeOf(2024, 6, 7, 10, 20, 30));
  // Moving the clock shows that base 0 is looked up at each call: 6 pm now falls on 2 January 2030
  // and keeps that clock's 4 minutes and 5 seconds.
  ASSERT_EQ(SvcSetTime(TimeOf(2030, 1, 2, 3, 4, 5)), 0u);
  EXPECT_EQ(Parse(nullptr, "6 pm"), TimeOf(2030, 1, 2, 18, 4, 5));
}

// Time values are 32-bit seconds counted from 1970, so 1969 lies before their range and 2200
// beyond its end in 2106. The result is then 0 with a status of success, not the base's year.
TEST_F(DateTimeParse, YearsWithoutATimeValueGiveNone) {
  EXPECT_EQ(Parse("1/2/1969", nullptr, start), 0u);
  EXPECT_EQ(Parse("1/2/2200", nullptr, start), 0u);
}

}  // namespace
