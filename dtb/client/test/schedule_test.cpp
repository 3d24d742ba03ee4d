// Tests of schedule records: slot lengths and map sizes by the enabled kinds, the runs of the
// rotation presets and month rules, fixed slots through rebuilds, the next-run rule of every
// schedule type, preset and slot errors, and runs that keep their local hour across the
// daylight-saving changes of a zone.
#include "dtb/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "datetime_fixture.h"
#include "sup/status.h"

namespace {

using datetime_test::FieldsOf;
using datetime_test::TestClock;
using datetime_test::TimeOf;

constexpr uint32_t kLastTime = 0xFFFFFFFFu;

_tagDTBQUEUE_SET_INFO Info(uint32_t type, uint32_t count, uint32_t interval, uint32_t dayRule = 0,
                           uint32_t dayValue = 0, uint32_t monthMask = 0) {
  return {1, type, count, 0, interval, dayRule, dayValue, monthMask};
}

// The clock stands on Saturday 15 June 2024, so new schedules start that day at 23:00.
class ScheduleTest : public datetime_test::ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    record = std::make_unique<_tagDTBPRP_QUEUE>();
  }

  // A "repeatedly" schedule whose only enabled record is the one given.
  void Repeatedly(uint32_t kind, _tagDTBQUEUE_SET_INFO info) {
    ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
    ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), kind, &info), SVC_OK);
  }

  void RotatingPreset(uint32_t preset) {
    record->rotationAllowed = 1;
    ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
    ASSERT_EQ(EntQueueSetRotationType(record.get(), preset), SVC_OK);
  }

  uint32_t KindAt(uint32_t time) {
    uint32_t kind = 99;
    EXPECT_EQ(EntQueueGetEventByTime(record.get(), time, &kind), SVC_OK);
    return kind;
  }

  uint32_t Kind(uint32_t slot) {
    uint32_t kind = 99;
    EXPECT_EQ(EntQueueGetEvent(record.get(), slot, &kind), SVC_OK);
    return kind;
  }

  uint32_t NextRun() {
    uint32_t time = 0;
    EXPECT_EQ(EntQueueGetNextRunTime(record.get(), &time), SVC_OK);
    return time;
  }

  const uint32_t saturday2300 = TimeOf(2024, 6, 15, 23);
  std::unique_ptr<_tagDTBPRP_QUEUE> record;
};

TEST_F(ScheduleTest, SlotLengthAndMapSizeFollowTheFinestEnabledKind) {
  struct Row {
    uint32_t kind;
    uint32_t interval;
    uint32_t minutesPerSlot;
    uint32_t subDaily;
    uint32_t firstWeekdaySlot;  // the first run after slot 0, on Monday 00:00 or later
  } rows[] = {
      {DTB_QUEUE_KIND_MINUTE, 45, 15, 1, 102}, {DTB_QUEUE_KIND_MINUTE, 20, 10, 1, 150},
      {DTB_QUEUE_KIND_MINUTE, 7, 1, 1, 1505},  {DTB_QUEUE_KIND_MINUTE, 90, 30, 1, 51},
      {DTB_QUEUE_KIND_MINUTE, 0, 1, 1, 1500},  {DTB_QUEUE_KIND_HOUR, 1, 60, 1, 25},
      {DTB_QUEUE_KIND_DAY, 1, 1440, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " interval " << row.interval);
    record = std::make_unique<_tagDTBPRP_QUEUE>();
    Repeatedly(row.kind, Info(DTB_QUEUE_SET_INCREMENTAL, 4, row.interval));
    EXPECT_EQ(record->minutesPerSlot, row.minutesPerSlot);
    EXPECT_EQ(record->subDaily, row.subDaily);
    uint32_t reach = (kLastTime - saturday2300) / row.minutesPerSlot / 60;
    EXPECT_EQ(record->slotCount, std::min<uint32_t>(reach, DTB_QUEUE_MAX_SLOTS));
    if (row.minutesPerSlot <= 60) {
      EXPECT_EQ(record->slotCount, DTB_QUEUE_MAX_SLOTS);
    }
    // The first run is a weekend slot 0; the queue manager serves it by fixing it empty.
    EXPECT_EQ(Kind(0), row.kind);
    ASSERT_EQ(EntQueueSetEvent(record.get(), 0, 0), SVC_OK);
    EXPECT_EQ(NextRun(), saturday2300 + row.firstWeekdaySlot * row.minutesPerSlot * 60);
  }
}

TEST_F(ScheduleTest, RepeatedlyWithPresetNoneRunsWeekdaysAndAlwaysSlotZero) {
  // A record that may not rotate takes preset "none" for any preset asked for.
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(EntQueueSetRotationType(record.get(), DTB_ROTATION_GFS30), SVC_OK);
  uint32_t preset = 99;
  ASSERT_EQ(EntQueueGetRotationType(record.get(), &preset), SVC_OK);
  EXPECT_EQ(preset, DTB_ROTATION_NONE);
  const _tagDTBQUEUE_SET_INFO& day = record->mediaSetInfo[DTB_QUEUE_KIND_DAY];
  EXPECT_EQ(day.enabled, 1u);
  EXPECT_EQ(day.setType, DTB_QUEUE_SET_FULL);
  EXPECT_EQ(day.setCount, 1u);
  EXPECT_EQ(record->dayOfWeekMask, 0x3Eu);
  EXPECT_EQ(record->minutesPerSlot, 1440u);
  // Saturday, Sunday, Monday to Friday, Saturday, Sunday, Monday.
  const uint32_t expected[] = {3, 0, 3, 3, 3, 3, 3, 0, 0, 3};
  for (uint32_t slot = 0; slot < std::size(expected); ++slot) {
    EXPECT_EQ(Kind(slot), expected[slot]) << "slot " << slot;
    uint32_t time = 0;
    ASSERT_EQ(EntQueueGetTimeOfOffset(record.get(), slot, &time), SVC_OK);
    EXPECT_EQ(FieldsOf(time).hour, 23u);
  }
  EXPECT_EQ(NextRun(), saturday2300);
}

TEST_F(ScheduleTest, Gfs30RunsTheHighestKindOfEachDay) {
  RotatingPreset(DTB_ROTATION_GFS30);
  EXPECT_EQ(EntQueueIsQueueRotation(record.get()), 1u);
  EXPECT_EQ(Kind(0), DTB_QUEUE_KIND_YEAR);
  struct Row {
    uint32_t year, month, day;
    uint32_t kind;
  } rows[] = {
      {2024, 6, 18, 3},   // Tuesday
      {2024, 6, 21, 4},   // Friday
      {2024, 6, 28, 5},   // Friday that carries Sunday's month end
      {2024, 6, 30, 0},   // Sunday
      {2024, 7, 30, 3},   // Tuesday
      {2024, 7, 31, 5},   // Wednesday, month end
      {2024, 12, 27, 4},  // Friday
      {2024, 12, 31, 6},  // Tuesday, year end over month end
      {2025, 1, 31, 5},   // Friday and month end: the month wins
      {2025, 5, 30, 5},   // Friday that carries Saturday's month end
      {2025, 5, 31, 0},   // Saturday
      {2025, 12, 31, 6},  // Wednesday, the next yearly run
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.year << "-" << row.month << "-" << row.day);
    EXPECT_EQ(KindAt(TimeOf(row.year, row.month, row.day, 23, 30)), row.kind);
  }
}

TEST_F(ScheduleTest, MonthRulesOfWeeksMarkTheirWeekdayOfEachMonth) {
  struct Row {
    uint32_t rule;
    uint32_t month, day;
    bool runs;
  } rows[] = {
      {6, 6, 28, true},  {6, 7, 26, true},  {6, 8, 30, true},  {6, 9, 27, true},  {6, 11, 29, true},
      {6, 12, 27, true}, {6, 6, 21, false}, {6, 7, 19, false}, {6, 8, 23, false}, {6, 11, 1, false},
      {2, 7, 5, true},   {2, 7, 26, false}, {2, 11, 1, true},  {3, 7, 12, true},  {3, 7, 5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "rule " << row.rule << " 2024-" << row.month << "-" << row.day);
    record = std::make_unique<_tagDTBPRP_QUEUE>();
    Repeatedly(DTB_QUEUE_KIND_MONTH, Info(DTB_QUEUE_SET_FULL, 2, 1, row.rule, 5, 0xFFF));
    EXPECT_EQ(KindAt(TimeOf(2024, row.month, row.day, 23)), row.runs ? 5u : 0u);
  }
  // A month outside the mask has no run.
  record = std::make_unique<_tagDTBPRP_QUEUE>();
  Repeatedly(DTB_QUEUE_KIND_MONTH, Info(DTB_QUEUE_SET_FULL, 2, 1, 6, 5, 0xFFF & ~(1u << 6)));
  EXPECT_EQ(KindAt(TimeOf(2024, 7, 26, 23)), 0u);
  EXPECT_EQ(KindAt(TimeOf(2024, 8, 30, 23)), 5u);
}

TEST_F(ScheduleTest, FixedSlotsKeepTheirPlaceThroughRebuilds) {
  Repeatedly(DTB_QUEUE_KIND_DAY, Info(DTB_QUEUE_SET_FULL, 1, 1));
  // A slot fixed with a disabled kind, outside the map or with no kind at all is refused.
  EXPECT_EQ(EntQueueSetEvent(record.get(), 3, DTB_QUEUE_KIND_MONTH), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Kind(3), 3u);
  EXPECT_EQ(EntQueueSetEvent(record.get(), record->slotCount, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntQueueSetEvent(record.get(), 3, 8), SVC_BAD_ARGUMENT);
  uint32_t kind = 99;
  EXPECT_EQ(EntQueueGetEvent(record.get(), record->slotCount, &kind), SVC_BAD_ARGUMENT);
  EXPECT_EQ(kind, 99u);

  _tagDTBQUEUE_SET_INFO week = Info(DTB_QUEUE_SET_FULL, 2, 1, 5);
  ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), DTB_QUEUE_KIND_WEEK, &week), SVC_OK);
  ASSERT_EQ(EntQueueSetEvent(record.get(), 2, 0), SVC_OK);                    // Monday
  ASSERT_EQ(EntQueueSetEvent(record.get(), 1, DTB_QUEUE_KIND_WEEK), SVC_OK);  // Sunday
  ASSERT_EQ(EntQueueSetDayOfWeekMask(record.get(), 0x7F), SVC_OK);
  EXPECT_EQ(Kind(2), 0u);
  EXPECT_EQ(Kind(1), DTB_QUEUE_KIND_WEEK);
  EXPECT_EQ(Kind(8), DTB_QUEUE_KIND_DAY);  // Sunday now allowed

  // Disabling the kind of a fixed slot leaves it fixed with no run.
  week.enabled = 0;
  ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), DTB_QUEUE_KIND_WEEK, &week), SVC_OK);
  EXPECT_EQ(Kind(1), 0u);
  EXPECT_EQ(record->events[0] >> 4, DTB_QUEUE_EVENT_FIXED);

  // A new slot length drops the fixed slots.
  _tagDTBQUEUE_SET_INFO hour = Info(DTB_QUEUE_SET_INCREMENTAL, 24, 1);
  ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), DTB_QUEUE_KIND_HOUR, &hour), SVC_OK);
  EXPECT_EQ(record->minutesPerSlot, 60u);
  EXPECT_EQ(Kind(48), DTB_QUEUE_KIND_DAY);  // Monday 23:00, no longer fixed empty
  EXPECT_EQ(Kind(49), DTB_QUEUE_KIND_HOUR);
}

TEST_F(ScheduleTest, MediaSetRecordsAreCappedAndDisabledOnesReadAsDefaults) {
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
  _tagDTBQUEUE_SET_INFO info = Info(DTB_QUEUE_SET_FULL, 0, 12000);
  ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), DTB_QUEUE_KIND_DAY, &info), SVC_OK);
  EXPECT_EQ(info.interval, 9999u);
  EXPECT_EQ(info.setCount, 1u);
  EXPECT_EQ(record->mediaSetInfo[DTB_QUEUE_KIND_DAY].interval, 9999u);
  EXPECT_EQ(EntQueueSetMediaSetInfo(record.get(), 8, &info), SVC_BAD_ARGUMENT);

  struct Row {
    uint32_t kind;
    _tagDTBQUEUE_SET_INFO defaults;
  } rows[] = {
      {1, {0, 1, 10, 0, 15, 0, 0, 0}}, {2, {0, 1, 24, 0, 1, 0, 0, 0}},
      {4, {0, 2, 5, 0, 1, 5, 0, 0}},   {5, {0, 2, 12, 0, 1, 1, 5, 0xFFF}},
      {6, {0, 2, 5, 0, 1, 1, 365, 0}}, {7, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    record->mediaSetInfo[row.kind] = {0, 3, 3, 3, 3, 3, 3, 3};
    _tagDTBQUEUE_SET_INFO read{};
    ASSERT_EQ(EntQueueGetMediaSetInfo(record.get(), row.kind, &read), SVC_OK);
    EXPECT_EQ(std::memcmp(&read, &row.defaults, sizeof read), 0);
  }
  _tagDTBQUEUE_SET_INFO read{};
  ASSERT_EQ(EntQueueGetMediaSetInfo(record.get(), DTB_QUEUE_KIND_DAY, &read), SVC_OK);
  EXPECT_EQ(read.interval, 9999u);
}

TEST_F(ScheduleTest, PresetsApplyOnlyToRepeatedSchedulesAndRefuseUnknownOnes) {
  record->rotationAllowed = 1;
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_SELECTED), SVC_OK);
  EXPECT_EQ(EntQueueSetRotationType(record.get(), DTB_ROTATION_GFS30), SVC_OK);
  EXPECT_EQ(record->rotationType, 0u);
  EXPECT_EQ(record->mediaSetInfo[DTB_QUEUE_KIND_WEEK].enabled, 0u);

  RotatingPreset(DTB_ROTATION_GFS62);
  EXPECT_EQ(record->minutesPerSlot, 15u);
  EXPECT_EQ(record->mediaSetInfo[DTB_QUEUE_KIND_HOUR].setType, DTB_QUEUE_SET_DIFFERENTIAL);
  for (uint32_t refused : {11u, 14u}) {
    SCOPED_TRACE(refused);
    record->dayOfWeekMask = 0x7F;
    record->rotationFlags = 0x3;
    EXPECT_EQ(EntQueueSetRotationType(record.get(), refused), SVC_BAD_ARGUMENT);
    EXPECT_EQ(record->rotationType, DTB_ROTATION_GFS62);
    EXPECT_EQ(record->dayOfWeekMask, 0x3Eu);
    EXPECT_EQ(record->rotationFlags, 0u);
    for (const _tagDTBQUEUE_SET_INFO& info : record->mediaSetInfo) EXPECT_EQ(info.enabled, 0u);
  }
  record->queueType = 5;
  EXPECT_EQ(EntQueueSetRotationType(record.get(), DTB_ROTATION_GFS30), SVC_BAD_ARGUMENT);
}

TEST_F(ScheduleTest, NextRunFollowsTheScheduleType) {
  uint32_t time = 7;
  EXPECT_EQ(EntQueueGetNextRunTime(record.get(), &time), SVC_NOT_FOUND);

  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_NOW), SVC_OK);
  EXPECT_EQ(NextRun(), start);
  TestClock::Advance(3600);
  EXPECT_EQ(NextRun(), start + 3600);

  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_ON), SVC_OK);
  ASSERT_EQ(EntQueueSetStartTime(record.get(), saturday2300 + 600), SVC_OK);
  record->events[0] = 0x33;
  EXPECT_EQ(NextRun(), saturday2300 + 600);
  EXPECT_EQ(EntQueueGetTimeOfOffset(record.get(), 0, &time), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntQueueGetOffsetOfTime(record.get(), saturday2300, &time), SVC_BAD_ARGUMENT);

  // "selected" has a daily grid and one full record, but no run until a day is fixed.
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_SELECTED), SVC_OK);
  EXPECT_EQ(record->events[0], 0u);
  EXPECT_EQ(record->minutesPerSlot, 1440u);
  EXPECT_EQ(record->slotCount, (kLastTime - saturday2300) / 1440 / 60);
  EXPECT_EQ(record->mediaSetInfo[DTB_QUEUE_KIND_DAY].enabled, 1u);
  EXPECT_EQ(EntQueueGetNextRunTime(record.get(), &time), SVC_NOT_FOUND);
  ASSERT_EQ(EntQueueSetEvent(record.get(), 4, DTB_QUEUE_KIND_DAY), SVC_OK);
  EXPECT_EQ(NextRun(), saturday2300 + 4 * 86400);

  record->queueType = 7;
  time = 7;
  EXPECT_EQ(EntQueueGetNextRunTime(record.get(), &time), SVC_OK);
  EXPECT_EQ(time, 7u);
}

TEST_F(ScheduleTest, FixedNamingLooksForTheNextRunFromNow) {
  Repeatedly(DTB_QUEUE_KIND_DAY, Info(DTB_QUEUE_SET_FULL, 1, 1));
  ASSERT_EQ(EntQueueSetRotationFlags(record.get(), DTB_ROTATION_FIXED_BY_DAY_OF_WEEK), SVC_OK);
  EXPECT_EQ(NextRun(), saturday2300);  // before startTime: from slot 0
  TestClock::local = TimeOf(2024, 6, 19, 23, 30);
  EXPECT_EQ(NextRun(), TimeOf(2024, 6, 19, 23));
  TestClock::local = TimeOf(2024, 6, 23, 12);
  EXPECT_EQ(NextRun(), TimeOf(2024, 6, 24, 23));
  ASSERT_EQ(EntQueueSetRotationFlags(record.get(), 0), SVC_OK);
  EXPECT_EQ(NextRun(), saturday2300);

  // Past the end of the map the lookup of now fails.
  ASSERT_EQ(EntQueueSetRotationFlags(record.get(), DTB_ROTATION_FIXED_BY_DAY_OF_MONTH), SVC_OK);
  uint32_t lateStart = kLastTime - 3 * 86400 - 100;
  ASSERT_EQ(EntQueueSetStartTime(record.get(), lateStart), SVC_OK);
  EXPECT_EQ(record->slotCount, 3u);
  TestClock::local = lateStart + 3 * 86400 + 50;
  uint32_t time = 0;
  EXPECT_EQ(EntQueueGetNextRunTime(record.get(), &time), SVC_BAD_ARGUMENT);
}

TEST_F(ScheduleTest, SlotTimesAndOffsetsConvertBothWays) {
  Repeatedly(DTB_QUEUE_KIND_HOUR, Info(DTB_QUEUE_SET_INCREMENTAL, 24, 1));
  uint32_t slot = 0;
  ASSERT_EQ(EntQueueGetOffsetOfTime(record.get(), saturday2300 + 3 * 3600 + 3599, &slot), SVC_OK);
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(EntQueueGetOffsetOfTime(record.get(), saturday2300 - 1, &slot), SVC_BAD_ARGUMENT);
  uint32_t time = 0;
  ASSERT_EQ(EntQueueGetTimeOfOffset(record.get(), 3, &time), SVC_OK);
  EXPECT_EQ(time, saturday2300 + 3 * 3600);
  // A slot far past the map would pass the last time value.
  EXPECT_EQ(EntQueueGetTimeOfOffset(record.get(), 0xFFFFFFF0u, &time), SVC_BAD_ARGUMENT);
  // A record from the wire claiming more slots than its map holds reads only its map.
  record->slotCount = 0xFFFFFFFF;
  EXPECT_EQ(EntQueueGetEvent(record.get(), DTB_QUEUE_MAX_SLOTS, &slot), SVC_BAD_ARGUMENT);
  record->minutesPerSlot = 0;
  EXPECT_EQ(EntQueueGetOffsetOfTime(record.get(), saturday2300, &slot), SVC_BAD_ARGUMENT);
  // A slot length whose seconds pass 32 bits: every later time lies in the first slot.
  record->minutesPerSlot = 0x40000000;
  ASSERT_EQ(EntQueueGetOffsetOfTime(record.get(), saturday2300 + 86400, &slot), SVC_OK);
  EXPECT_EQ(slot, 0u);
}

TEST_F(ScheduleTest, IntervalsReadFromARecordCannotStallTheRebuild) {
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
  // Uncapped intervals whose steps in slots would wrap to 0 in 32 bits.
  record->mediaSetInfo[DTB_QUEUE_KIND_HOUR] = {1, 0, 1, 0, 0x40000000, 0, 0, 0};
  record->mediaSetInfo[DTB_QUEUE_KIND_WEEK] = {1, 2, 1, 0, 0x80000000, 5, 0, 0};
  ASSERT_EQ(EntQueueSetStartTime(record.get(), saturday2300 + 60), SVC_OK);
  EXPECT_EQ(record->minutesPerSlot, 60u);
  EXPECT_EQ(Kind(0), DTB_QUEUE_KIND_WEEK);
  EXPECT_EQ(Kind(1), 0u);
  EXPECT_EQ(Kind(6 * 24), DTB_QUEUE_KIND_WEEK);  // the first Friday, 23:01
  EXPECT_EQ(Kind(13 * 24), 0u);
}

TEST_F(ScheduleTest, RotationChangesAreSeenInTheirFieldsOnly) {
  RotatingPreset(DTB_ROTATION_GFS30);
  auto other = std::make_unique<_tagDTBPRP_QUEUE>(*record);
  EXPECT_EQ(EntQueueHasRotationChanged(record.get(), other.get()), 0u);
  struct Row {
    const char* name;
    void (*change)(_tagDTBPRP_QUEUE&);
    uint32_t changed;
  } rows[] = {
      {"type", [](_tagDTBPRP_QUEUE& r) { r.queueType = 3; }, 1},
      {"preset", [](_tagDTBPRP_QUEUE& r) { r.rotationType = 2; }, 1},
      {"flags", [](_tagDTBPRP_QUEUE& r) { r.rotationFlags = 1; }, 1},
      {"enabled", [](_tagDTBPRP_QUEUE& r) { r.mediaSetInfo[7].enabled = 1; }, 1},
      {"interval", [](_tagDTBPRP_QUEUE& r) { r.mediaSetInfo[3].interval = 2; }, 1},
      {"count", [](_tagDTBPRP_QUEUE& r) { r.mediaSetInfo[6].setCount = 3; }, 1},
      {"current", [](_tagDTBPRP_QUEUE& r) { r.mediaSetInfo[4].currentSet = 1; }, 1},
      {"set type", [](_tagDTBPRP_QUEUE& r) { r.mediaSetInfo[5].setType = 0; }, 1},
      {"day rule", [](_tagDTBPRP_QUEUE& r) { r.mediaSetInfo[4].dayRule = 1; }, 0},
      {"masks", [](_tagDTBPRP_QUEUE& r) { r.dayOfWeekMask = 1; }, 0},
      {"start", [](_tagDTBPRP_QUEUE& r) { r.startTime = 1; }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    *other = *record;
    row.change(*other);
    EXPECT_EQ(EntQueueHasRotationChanged(record.get(), other.get()), row.changed);
  }
  record->rotationType = 0;
  EXPECT_EQ(EntQueueIsQueueRotation(record.get()), 0u);
}

// Instants of local 23:00 in a zone with daylight saving, worked out by the C library.
class ScheduleZoneTest : public ScheduleTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone = old != nullptr;
    if (hadZone) oldZone = old;
    ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
    tzset();
    // Without the zone database the C library falls back to UTC and nothing here would change.
    ASSERT_EQ(InstantOf(2027, 1, 15, 12) - InstantOf(2027, 7, 15, 12) + 181 * 86400, 3600)
        << "the zone has no daylight saving: is the time-zone database installed?";
    ScheduleTest::SetUp();
  }
  void TearDown() override {
    ScheduleTest::TearDown();
    if (hadZone) {
      setenv("TZ", oldZone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static int64_t InstantOf(uint32_t year, uint32_t month, uint32_t day, uint32_t hour) {
    std::tm local{};
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
  }

  // The time value the kernel's clock reads at an instant.
  static uint32_t ClockAt(int64_t instant) {
    uint32_t time = 0;
    EXPECT_EQ(OsdGetLocalTimeOfInstant(instant, &time), SVC_OK);
    return time;
  }

  bool hadZone = false;
  std::string oldZone;
};

TEST_F(ScheduleZoneTest, DailyRunStaysAtItsLocalHourAcrossBothChangesOfAYear) {
  // The zone really changes: the spring night has 23 hours, the autumn one 25.
  ASSERT_EQ(InstantOf(2027, 3, 28, 23) - InstantOf(2027, 3, 27, 23), 23 * 3600);
  ASSERT_EQ(InstantOf(2027, 10, 31, 23) - InstantOf(2027, 10, 30, 23), 25 * 3600);

  TestClock::local = ClockAt(InstantOf(2027, 1, 10, 12));
  Repeatedly(DTB_QUEUE_KIND_DAY, Info(DTB_QUEUE_SET_FULL, 1, 1));
  ASSERT_EQ(EntQueueSetDayOfWeekMask(record.get(), 0x7F), SVC_OK);
  uint32_t first = ClockAt(InstantOf(2027, 1, 10, 23));
  EXPECT_EQ(record->startTime, first);
  for (uint32_t slot = 0; slot < 365; ++slot) {
    _tagSYSDATETIME day = FieldsOf(first + slot * 86400u);
    uint32_t expected = ClockAt(InstantOf(day.year, day.month, day.day, 23));
    uint32_t time = 0;
    ASSERT_EQ(EntQueueGetTimeOfOffset(record.get(), slot, &time), SVC_OK);
    ASSERT_EQ(time, expected) << day.year << "-" << day.month << "-" << day.day;
    ASSERT_EQ(Kind(slot), DTB_QUEUE_KIND_DAY);
  }

  // Served as the queue manager serves runs, the next run after each change is that day's
  // 23:00, which the clock reaches at the zone's 23:00 and not a second before.
  for (uint32_t changeDay : {0u, 1u}) {
    int64_t evening = changeDay == 0 ? InstantOf(2027, 3, 28, 23) : InstantOf(2027, 10, 31, 23);
    SCOPED_TRACE(evening);
    uint32_t slot = 0;
    ASSERT_EQ(EntQueueGetOffsetOfTime(record.get(), ClockAt(evening), &slot), SVC_OK);
    for (uint32_t served = 0; served < slot; ++served) {
      ASSERT_EQ(EntQueueSetEvent(record.get(), served, 0), SVC_OK);
    }
    uint32_t run = NextRun();
    EXPECT_EQ(run, ClockAt(evening));
    EXPECT_EQ(FieldsOf(run).hour, 23u);
    EXPECT_LT(ClockAt(evening - 1), run);
  }
}

}  // namespace
