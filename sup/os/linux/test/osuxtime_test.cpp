// The Linux wall clock under time zones set with TZ: local time values across daylight-saving
// changes, in step with the zone's UTC offset; the zone text; and calendar conversions, which
// ignore the zone.
// These tests change TZ for the whole process; nothing here runs threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "datetime_fixture.h"
#include "datetime_int.h"
#include "osux_int.h"
#include "sup/datetime.h"
#include "sup/environment.h"

namespace {

using datetime_test::FieldsOf;
using datetime_test::TimeOf;

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) saved_ = zone;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static void UseZone(const char* zone) {
    ASSERT_EQ(setenv("TZ", zone, 1), 0);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

uint32_t LocalOf(int64_t instant) {
  uint32_t time = 0;
  EXPECT_EQ(OsdGetLocalTimeOfInstant(instant, &time), 0u);
  return time;
}

int32_t BiasOf(int64_t instant) {
  int32_t minutes = 12345;
  EXPECT_EQ(PrvGetUtcBiasAt(instant, &minutes), 0u);
  return minutes;
}

struct Moment {
  uint32_t year, month, day, hour, minute, second;
};

struct Change {
  const char* zone;
  Moment utc;          // the instant of the change
  Moment localBefore;  // local time one second before it
  Moment localAt;
  int32_t biasBefore;
  int32_t biasAt;
};

const Change kChanges[] = {
    {kCentralEurope,
     {2024, 3, 31, 1, 0, 0},
     {2024, 3, 31, 1, 59, 59},
     {2024, 3, 31, 3, 0, 0},
     -60,
     -120},
    {kCentralEurope,
     {2024, 10, 27, 1, 0, 0},
     {2024, 10, 27, 2, 59, 59},
     {2024, 10, 27, 2, 0, 0},
     -120,
     -60},
    {kUsEastern,
     {2024, 3, 10, 7, 0, 0},
     {2024, 3, 10, 1, 59, 59},
     {2024, 3, 10, 3, 0, 0},
     300,
     240},
    {kUsEastern,
     {2024, 11, 3, 6, 0, 0},
     {2024, 11, 3, 1, 59, 59},
     {2024, 11, 3, 1, 0, 0},
     240,
     300},
    {kSydney, {2024, 4, 6, 16, 0, 0}, {2024, 4, 7, 2, 59, 59}, {2024, 4, 7, 2, 0, 0}, -660, -600},
    {kSydney,
     {2024, 10, 5, 16, 0, 0},
     {2024, 10, 6, 1, 59, 59},
     {2024, 10, 6, 3, 0, 0},
     -600,
     -660},
};

uint32_t ValueOf(const Moment& m) {
  return TimeOf(m.year, m.month, m.day, m.hour, m.minute, m.second);
}

TEST_F(TimeZoneTest, LocalTimeAndBiasAcrossDaylightSavingChanges) {
  for (const Change& c : kChanges) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.utc.year << "-" << c.utc.month);
    UseZone(c.zone);
    // Time values count seconds the way the epoch does, so a UTC record gives the instant.
    int64_t instant = ValueOf(c.utc);
    EXPECT_EQ(LocalOf(instant - 1), ValueOf(c.localBefore));
    EXPECT_EQ(LocalOf(instant), ValueOf(c.localAt));
    EXPECT_EQ(BiasOf(instant - 1), c.biasBefore);
    EXPECT_EQ(BiasOf(instant), c.biasAt);
  }
}

// Over a whole year the local time value is the instant less the bias in force then.
TEST_F(TimeZoneTest, LocalTimeIsTheInstantLessTheBiasAllYear) {
  for (const char* zone : {kCentralEurope, kUsEastern, kSydney}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    const int64_t first = TimeOf(2024, 1, 1);
    const int64_t last = TimeOf(2025, 1, 1);
    for (int64_t instant = first; instant < last; instant += 1800) {
      ASSERT_EQ(static_cast<int64_t>(LocalOf(instant)), instant - 60 * BiasOf(instant)) << instant;
    }
  }
}

// Calendar records of time values carry no zone: the local times that a change skips or
// repeats convert both ways unchanged in every zone.
TEST_F(TimeZoneTest, ConversionsIgnoreTheZone) {
  const _tagSYSDATETIME records[] = {
      {2024, 3, 31, 2, 30, 0, 0, 91},   // skipped in Central Europe
      {2024, 11, 3, 1, 30, 0, 0, 308},  // repeated in the US East
      {2024, 6, 15, 12, 0, 0, 6, 167},
  };
  for (const char* zone : {"UTC0", kCentralEurope, kUsEastern, kSydney}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    for (const _tagSYSDATETIME& r : records) {
      uint32_t time = TimeOf(r.year, r.month, r.day, r.hour, r.minute, r.second);
      std::time_t reference = static_cast<std::time_t>(time);
      std::tm want{};
      ASSERT_NE(gmtime_r(&reference, &want), nullptr);
      _tagSYSDATETIME f = FieldsOf(time);
      EXPECT_EQ(f.hour, r.hour);
      EXPECT_EQ(f.minute, r.minute);
      EXPECT_EQ(f.day, static_cast<uint32_t>(want.tm_mday));
      EXPECT_EQ(f.dayOfYear, r.dayOfYear);
      uint32_t dos = 0;
      uint32_t back = 0;
      EXPECT_EQ(SvcConvertTimeToDOS(time, &dos), 0u);
      EXPECT_EQ(SvcConvertDOSToTime(dos, &back), 0u);
      EXPECT_EQ(back, time);
    }
  }
}

TEST_F(TimeZoneTest, ZoneTextOfTheBias) {
  const struct {
    const char* zone;
    int32_t bias;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "+0000"},      {"CET-1", -60, "+0100"},   {"IST-5:30", -330, "+0530"},
      {"XST5:30", 330, "-0530"}, {"NST3:30", 210, "-0330"}, {"LINT-14", -840, "+1400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    int32_t bias = 1;
    EXPECT_EQ(SvcGetUtcBiasTime(&bias), 0u);
    EXPECT_EQ(bias, c.bias);
    char text[16] = "x";
    EXPECT_EQ(SvcGetUtcBiasTimeString(sizeof text, text), 0u);
    EXPECT_STREQ(text, c.text);
  }
  UseZone("IST-5:30");
  char cut[4];
  EXPECT_EQ(SvcGetUtcBiasTimeString(sizeof cut, cut), 0u);
  EXPECT_STREQ(cut, "+05");
}

// The operating system's clock in a fixed zone, against the C library's UTC clock.
TEST_F(TimeZoneTest, LocalSystemTimeIsShiftedByTheZone) {
  const struct {
    const char* zone;
    int64_t east;
  } cases[] = {{"UTC0", 0}, {"XST5:30", -19800}, {"IST-5:30", 19800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    // The bracket reads the clock the kernel reads: time() may use a coarse clock that lags
    // it across a second's turn.
    const auto now = [] {
      std::timespec t{};
      EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &t), 0);
      return static_cast<int64_t>(t.tv_sec);
    };
    int64_t before = now() + c.east;
    uint32_t local = 0;
    EXPECT_EQ(OsdGetLocalSystemTime(&local), 0u);
    int64_t after = now() + c.east;
    EXPECT_GE(static_cast<int64_t>(local), before);
    EXPECT_LE(static_cast<int64_t>(local), after);
  }
}

}  // namespace
