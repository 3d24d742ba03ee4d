// Text forms of dates and times with the support catalog loaded: patterns and
// their kinds, weekday and month names, ordinal suffixes, elapsed times; and
// what shows without catalog.
#include <gtest/gtest.h>

#include <string>

#include "datetime_fixture.h"
#include "datetime_int.h"
#include "sup/datetime.h"
#include "sup/message.h"

namespace {

using datetime_test::ClockTest;
using datetime_test::SupportTexts;
using datetime_test::TimeOf;

// The size must not exceed the 256 bytes of the local array, since the formatter trusts it as the
// room it has. The start text would show up in the result if the call wrote nothing.
std::string Format(uint32_t time, const char* pattern, uint32_t size = 256) {
  char text[256] = "unwritten";
  EXPECT_EQ(SvcFormatDateTimeString(time, pattern, size, text), 0u);
  return text;
}

std::string Kind(uint32_t time, uint32_t kind, uint32_t size = 64) {
  char text[64] = "unwritten";
  EXPECT_EQ(SvcGetDateTimeString(time, kind, size, text), 0u);
  return text;
}

class DateTimeTexts : public ClockTest {
 protected:
  static void SetUpTestSuite() { SupportTexts::Load(); }
  static void TearDownTestSuite() { SupportTexts::Unload(); }
};

// These values are computed during static initialisation, before a fixture has loaded the catalog
// or set the clock.
const uint32_t kMarch5 = TimeOf(2024, 3, 5, 14, 7, 9);    // a Tuesday afternoon
const uint32_t kMidnight5 = TimeOf(2024, 3, 5, 0, 5, 0);  // five past midnight
const uint32_t kJanuary9 = TimeOf(2007, 1, 9, 9, 0, 4);   // a Tuesday morning
const uint32_t kJune1 = TimeOf(2024, 6, 1, 13, 0, 0);

// A digit between the percent sign and the letter chooses the form, and its meaning depends on the
// letter. For days, 1 and 2 give the long and short name, 3 no padding, 5 a leading blank, and 6
// to 8 add the ordinal suffix. For hours, 4 gives the 12-hour clock, so five past midnight is
// 12:05 AM. For 2024, %3c gives century 21.
TEST_F(DateTimeTexts, SpecifiersAndModifiers) {
  // A digit that has no form for its letter yields nothing, as in %1h. A 9 is no modifier: %9d
  // drops the percent sign and the 9 and leaves a plain d. A doubled percent sign yields nothing,
  // nor does one at the end. An unknown letter is dropped as a whole character, both bytes of it
  // in the last row.
  const struct {
    uint32_t time;
    const char* pattern;
    const char* want;
  } cases[] = {
      {kMarch5, "%m/%d/%y %h:%n:%s", "03/05/2024 14:07:09"},
      {kMidnight5, "%4h:%n %i", "12:05 AM"},
      {kJanuary9, "%3h", "9"},
      {kJanuary9, "%7h", "09"},
      {kJanuary9, "%8h", " 9"},
      {kMarch5, "%6h", "14"},
      {kJune1, "%4h %i", "01 PM"},
      {kJune1, "%0h", "13"},
      {kJune1, "%1h%2h", ""},
      {kMarch5, "%5d", " 5"},
      {kMarch5, "%3d", "5"},
      {kMarch5, "%1d, %2d", "Tuesday, Tue"},
      {kMarch5, "%1m, %2m", "March, Mar"},
      {kMarch5, "%6d", "5th"},
      {kJanuary9, "%7d", "09th"},
      {kJanuary9, "%8m", " 1st"},
      {kMarch5, "%3c %6c", "21 21st"},
      {kMarch5, "%1c%2c", ""},
      {kJanuary9, "%1y", "07"},
      {kJanuary9, "%2y", " 7"},
      {kJanuary9, "%3y|%4y", "20|20"},
      {kJanuary9, "%5y%8y", ""},
      {kJanuary9, "%j", "009"},
      {kJanuary9, "%3j|%5j", "9|  9"},
      {kJanuary9, "%1j%6j", ""},
      {kJanuary9, "%5n|%5s|%0s", " 0| 4|04"},
      {kJanuary9, "%1n%6s", ""},
      {kMarch5, "%x", "65e7270d"},
      {kMarch5, "%7x", "65e7270d"},
      {kMarch5, "a%%b", "ab"},
      {kMarch5, "%9d", "d"},
      {kMarch5, "end%", "end"},
      {kMarch5, "end%4", "end"},
      {kMarch5, "%q|%\xC3\xA9|", "||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Format(c.time, c.pattern), c.want);
  }
}

// Time 0 means that there is no time, so the pattern is not expanded at all and the catalog's text
// is shown instead.
TEST_F(DateTimeTexts, TimeZeroShowsTheNoTimeText) {
  EXPECT_EQ(Format(0, "%m/%d/%y"), "None");
  EXPECT_EQ(Kind(0, DATE_FIXED), "None");
}

TEST_F(DateTimeTexts, ExpansionStopsAtTheWorkAreaOnAWholeCharacter) {
  // At most 255 bytes fit beside the terminator. After 254 letters the two-byte character does not
  // fit, and expansion ends there: the b is not moved up into the free byte.
  std::string pattern(254, 'a');
  pattern +=
      "\xC3\xA9"
      "b%y";
  EXPECT_EQ(Format(TimeOf(2024, 1, 1), pattern.c_str()), std::string(254, 'a'));
  // After 253 letters two bytes are left, so the year 2024 is cut to 20. Digits are single bytes
  // and may be cut anywhere.
  std::string digits(253, 'a');
  digits += "%y";
  EXPECT_EQ(Format(TimeOf(2024, 1, 1), digits.c_str()), std::string(253, 'a') + "20");
}

TEST_F(DateTimeTexts, OutputIsCutAtAWholeCharacter) {
  EXPECT_EQ(Format(kMarch5, "%1m", 4), "Mar");
  // Three bytes fit beside the terminator. The second two-byte character would be split, so it is
  // left out.
  EXPECT_EQ(Format(kMarch5, "\xC3\xA9\xC3\xA9", 4), "\xC3\xA9");
  char untouched[4] = "abc";
  EXPECT_EQ(SvcFormatDateTimeString(kMarch5, "%y", 0, untouched), 0u);
  EXPECT_STREQ(untouched, "abc");
}

TEST_F(DateTimeTexts, KindsSelectTheirPatterns) {
  // The kind number is the index here, so the texts must stand in the order of the kind constants
  // and reach up to TIME_FIXED.
  const char* want[] = {
      "Tue Mar 5th, 2024 02:07:09 PM",
      "05-Mar-2024 02:07 PM",
      "03/05/2024 14:07:09",
      "Tue Mar 5th, 2024",
      "05-Mar-2024",
      "03/05/2024",
      "02:07:09 PM",
      "02:07 PM",
      "14:07:09",
  };
  for (uint32_t kind = 0; kind <= TIME_FIXED; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Kind(kMarch5, kind), want[kind]);
  }
  // A kind past the last one gives an empty text and still reports success.
  EXPECT_EQ(Kind(kMarch5, TIME_FIXED + 1), "");
  EXPECT_EQ(Kind(kMarch5, DATETIME_FIXED, 6), "03/05");
}

// Each kind has a pattern of its own: changing DATE_FIXED must not alter the date inside
// DATETIME_FIXED.
TEST_F(DateTimeTexts, KindsFollowTheSetPatterns) {
  ASSERT_EQ(PrvSetDateTimePattern(DATE_FIXED, "%y-%m-%d"), 0u);
  EXPECT_EQ(Kind(kMarch5, DATE_FIXED), "2024-03-05");
  EXPECT_EQ(Kind(kMarch5, DATETIME_FIXED), "03/05/2024 14:07:09");
}

TEST_F(DateTimeTexts, NowIsTheClock) {
  ASSERT_EQ(SvcSetTime(kMarch5), 0u);
  EXPECT_EQ(Kind(SVC_TIME_NOW, DATETIME_FIXED), "03/05/2024 14:07:09");
  EXPECT_EQ(Format(SVC_TIME_NOW, "%1d"), "Tuesday");
}

TEST_F(DateTimeTexts, WeekdayAndMonthNames) {
  const char* longDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                            "Thursday", "Friday", "Saturday"};
  const char* shortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // The loop runs past Saturday because the day is taken modulo 7: 7 is Sunday again and 8 is
  // Monday.
  for (uint32_t day = 0; day < 9; ++day) {
    SCOPED_TRACE(day);
    char text[16];
    EXPECT_EQ(SvcGetDayOfWeekString(day, 1, sizeof text, text), 0u);
    EXPECT_STREQ(text, longDays[day % 7]);
    EXPECT_EQ(SvcGetDayOfWeekString(day, 0, sizeof text, text), 0u);
    EXPECT_STREQ(text, shortDays[day % 7]);
  }
  // Months count from 1 and wrap as well: 13 is January and 0 is December.
  const struct {
    uint32_t month;
    const char* longName;
    const char* shortName;
  } months[] = {{1, "January", "Jan"},   {2, "February", "Feb"}, {9, "September", "Sep"},
                {12, "December", "Dec"}, {13, "January", "Jan"}, {0, "December", "Dec"}};
  for (const auto& m : months) {
    SCOPED_TRACE(m.month);
    char text[16];
    EXPECT_EQ(SvcGetMonthString(m.month, 1, sizeof text, text), 0u);
    EXPECT_STREQ(text, m.longName);
    EXPECT_EQ(SvcGetMonthString(m.month, 0, sizeof text, text), 0u);
    EXPECT_STREQ(text, m.shortName);
  }
  char cut[4];
  EXPECT_EQ(SvcGetDayOfWeekString(3, 1, sizeof cut, cut), 0u);
  EXPECT_STREQ(cut, "Wed");
}

// 11, 12 and 13 take th in spite of their last digit, while 21 to 23 follow it. 0 and 32 lie
// outside the days of a month and get an empty suffix.
TEST_F(DateTimeTexts, OrdinalSuffixes) {
  const struct {
    uint32_t number;
    const char* suffix;
  } cases[] = {{0, ""},    {1, "st"},  {2, "nd"},  {3, "rd"},  {4, "th"},  {11, "th"}, {12, "th"},
               {13, "th"}, {21, "st"}, {22, "nd"}, {23, "rd"}, {30, "th"}, {31, "st"}, {32, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The start text shows that an empty suffix is really written and not just skipped.
    char text[8] = "x";
    EXPECT_EQ(SvcGetSpecifierString(c.number, sizeof text, text), 0u);
    EXPECT_STREQ(text, c.suffix);
  }
}

// Small remainders are dropped, more coarsely as the time grows: 47 seconds show as 45, 66 as one
// minute and 5 seconds, and 134 as 2 minutes, where 135 still shows its 15 seconds. From an hour
// on no seconds are shown: 3725 is 1 hour, 2 minutes and 5 seconds, and the 5 is lost. With weeks
// the minutes go too, as in 694861.
TEST_F(DateTimeTexts, ElapsedTimesInWords) {
  const struct {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "None"},
      {1, "1 second"},
      {30, "30 seconds"},
      {31, "30 seconds"},
      {45, "45 seconds"},
      {47, "45 seconds"},
      {60, "1 minute"},
      {61, "1 minute"},
      {66, "1 minute,5 seconds"},
      {120, "2 minutes"},
      {134, "2 minutes"},
      {135, "2 minutes,15 seconds"},
      {3725, "1 hour,2 minutes"},
      {7200, "2 hours"},
      {86400, "1 day(s)"},
      {90061, "1 day(s),1 hour,1 minute"},
      {172800, "2 day(s)"},
      {604800, "1 week"},
      {1209600, "2 weeks"},
      {691200, "1 week,1 day(s)"},
      {694861, "1 week,1 day(s),1 hour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    char text[64] = "unwritten";
    EXPECT_EQ(SvcGetElapsedTimeString(c.seconds, sizeof text, text), 0u);
    EXPECT_STREQ(text, c.text);
  }
  char cut[6];
  EXPECT_EQ(SvcGetElapsedTimeString(3725, sizeof cut, cut), 0u);
  EXPECT_STREQ(cut, "1 hou");
}

// Without the support catalog the marker texts show like any text, except that
// a designator marker is dropped.
TEST(DateTimeTextsWithoutCatalog, MarkersShowExceptForTheDesignator) {
  // This test uses no fixture, so it does not load the catalog itself; it needs the suite above to
  // have unloaded it.
  const uint32_t morning = TimeOf(2024, 3, 5, 9, 0, 0);
  EXPECT_EQ(Format(morning, "[%i]"), "[]");
  // Month messages are numbered from January at offset 0, so March is at offset 2.
  EXPECT_EQ(Format(morning, "%1m %h"), std::string(SvcGetMessagePtr(MSG_MONTH_LONG + 2)) + " 09");
  EXPECT_EQ(SvcGetMessagePtr(MSG_MONTH_LONG + 2)[0], '*');
}

}  // namespace
