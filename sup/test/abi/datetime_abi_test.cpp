// The date and time functions are reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include <cstring>

#include "sup/datetime.h"
#include "sup/status.h"

namespace {

TEST(DateTimeAbiTest, CalendarAndClockAreExported) {
  _tagSYSDATETIME f{2024, 2, 29, 23, 59, 58, 0, 0};
  uint32_t time = 0;
  ASSERT_EQ(SvcConvertFromLocalTime(&f, &time), 0u);
  EXPECT_EQ(time, 1709251198u);
  _tagSYSDATETIME back{};
  ASSERT_EQ(SvcConvertToLocalTime(time, &back), 0u);
  EXPECT_EQ(back.dayOfWeek, 4u);
  EXPECT_EQ(back.dayOfYear, 60u);

  uint32_t value = 0;
  EXPECT_EQ(SvcGetNumberOfDaysInMonth(2024, 2, &value), 0u);
  EXPECT_EQ(value, 29u);
  EXPECT_EQ(SvcGetNumberOfDaysInYear(2023, &value), 0u);
  EXPECT_EQ(value, 365u);
  EXPECT_EQ(SvcGetDayOfYear(2024, 3, 1, &value), 0u);
  EXPECT_EQ(value, 61u);
  EXPECT_EQ(SvcGetDayOfWeek(2024, 3, 1, &value), 0u);
  EXPECT_EQ(value, 5u);

  uint32_t dos = 0;
  EXPECT_EQ(SvcConvertTimeToDOS(time, &dos), 0u);
  EXPECT_EQ(dos, 0x585DBF7Du);
  EXPECT_EQ(SvcConvertDOSToTime(dos, &value), 0u);
  EXPECT_EQ(value, time);
  EXPECT_EQ(SvcConvertTimeToDOS(1, &dos), SVC_BEFORE_1980);

  EXPECT_EQ(SvcGetDayFlagsEx(&back, 6, 2, &value), 0u);
  EXPECT_EQ(value, uint32_t{DAY_LAST_OF_MONTH});
  EXPECT_EQ(SvcGetDayFlags(time, 6, 2, &value), 0u);
  EXPECT_EQ(value, uint32_t{DAY_LAST_OF_MONTH});
  EXPECT_EQ(SvcAddInterval(&back, 2), 0u);
  EXPECT_EQ(back.month, 3u);
  EXPECT_EQ(back.day, 1u);

  ASSERT_EQ(SvcSetTime(time), 0u);
  EXPECT_GE(SvcGetTimeEx(), time);
  EXPECT_LE(SvcGetTimeEx() - time, 5u);
  ASSERT_EQ(SvcSetTime(0), 0u);
  uint32_t local = 0;
  EXPECT_EQ(SvcGetLocalSystemTime(&local), 0u);
  EXPECT_GT(local, time);
}

TEST(DateTimeAbiTest, TextFormsAndParsingAreExported) {
  char text[64];
  _tagSYSDATETIME f{2024, 3, 5, 14, 7, 9, 0, 0};
  uint32_t time = 0;
  ASSERT_EQ(SvcConvertFromLocalTime(&f, &time), 0u);
  EXPECT_EQ(SvcFormatDateTimeString(time, "%y-%m-%d", sizeof text, text), 0u);
  EXPECT_STREQ(text, "2024-03-05");
  EXPECT_EQ(SvcGetDateTimeString(time, TIME_FIXED, sizeof text, text), 0u);
  EXPECT_STREQ(text, "14:07:09");
  EXPECT_EQ(SvcGetSpecifierString(0, sizeof text, text), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(SvcGetDayOfWeekString(2, 1, sizeof text, text), 0u);
  EXPECT_NE(std::strlen(text), 0u);
  EXPECT_EQ(SvcGetMonthString(3, 0, sizeof text, text), 0u);
  EXPECT_NE(std::strlen(text), 0u);
  EXPECT_EQ(SvcGetElapsedTimeString(3725, sizeof text, text), 0u);
  EXPECT_NE(std::strchr(text, ','), nullptr);
  int32_t bias = 0;
  EXPECT_EQ(SvcGetUtcBiasTime(&bias), 0u);
  EXPECT_EQ(SvcGetUtcBiasTimeString(sizeof text, text), 0u);
  EXPECT_EQ(std::strlen(text), 5u);
  uint32_t parsed = 0;
  EXPECT_EQ(SvcParseDateTimeString(time, "12/25/2030", "1:02:03", &parsed), 0u);
  _tagSYSDATETIME want{2030, 12, 25, 1, 2, 3, 0, 0};
  uint32_t expected = 0;
  ASSERT_EQ(SvcConvertFromLocalTime(&want, &expected), 0u);
  EXPECT_EQ(parsed, expected);
}

}  // namespace
