// Tests of what a schedule shows: media set names by set number (with the rotation advancing
// through an enumeration, daily append) and by date, interval and projected set texts, and
// the calendar views with their refusals and early stop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "datetime_fixture.h"
#include "dtb/schedule.h"
#include "sup/status.h"

namespace {

using datetime_test::TestClock;
using datetime_test::TimeOf;

struct SetRun {
  std::string kindName;
  std::string setName;
  uint32_t runTime;
};

// The clock stands on Saturday 15 June 2024, so new schedules start that day at 23:00.
class ScheduleTextTest : public datetime_test::ClockTest {
 protected:
  static void SetUpTestSuite() { datetime_test::SupportTexts::Load(); }
  static void TearDownTestSuite() { datetime_test::SupportTexts::Unload(); }

  void SetUp() override {
    ClockTest::SetUp();
    record = std::make_unique<_tagDTBPRP_QUEUE>();
  }

  void Rotating(uint32_t preset) {
    record->rotationAllowed = 1;
    ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
    ASSERT_EQ(EntQueueSetRotationType(record.get(), preset), SVC_OK);
  }

  std::vector<SetRun> Enumerate(uint32_t count) {
    std::vector<SetRun> runs;
    _tagDTBQUEUE_SET_ENUM state{};
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(EntQueueEnumSets(record.get(), &state), SVC_OK);
      runs.push_back({state.setKindName, state.setName, state.runTime});
    }
    return runs;
  }

  struct Names {
    uint32_t status;
    uint32_t kind, index, setType, append;
    std::string kindName, name;
  };

  Names NamesAt(uint32_t time, uint32_t ownSlot = 0) {
    Names n{};
    char kindName[DTB_QUEUE_NAME_BYTES] = "x";
    char name[DTB_QUEUE_NAME_BYTES] = "x";
    n.status = EntQueueGetMediaSetNamesEx(record.get(), record.get(), ownSlot, time, &n.kind,
                                          &n.index, &n.setType, &n.append, sizeof kindName,
                                          kindName, sizeof name, name);
    n.kindName = kindName;
    n.name = name;
    return n;
  }

  std::string Interval(uint32_t kind, uint32_t size = 512) {
    char text[512] = "x";
    EXPECT_EQ(EntQueueGetIntervalInfoText(record.get(), kind, size, text), SVC_OK);
    return text;
  }

  std::unique_ptr<_tagDTBPRP_QUEUE> record;
};

TEST_F(ScheduleTextTest, YearlySetsAlternateAsTheRotationAdvances) {
  Rotating(DTB_ROTATION_GFS30);
  Names first = NamesAt(TimeOf(2024, 6, 15, 23));
  EXPECT_EQ(first.status, SVC_OK);
  EXPECT_EQ(first.kind, DTB_QUEUE_KIND_YEAR);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.setType, DTB_QUEUE_SET_FULL);
  EXPECT_EQ(first.kindName, "Yearly");
  EXPECT_EQ(first.name, "Yearly set 1");

  std::vector<std::string> yearly;
  _tagDTBQUEUE_SET_ENUM state{};
  while (yearly.size() < 3) {
    ASSERT_EQ(EntQueueEnumSets(record.get(), &state), SVC_OK);
    if (std::string(state.setKindName) == "Yearly") yearly.push_back(state.setName);
  }
  EXPECT_EQ(yearly, (std::vector<std::string>{"Yearly set 1", "Yearly set 2", "Yearly set 1"}));
  EXPECT_EQ(state.runTime, TimeOf(2025, 12, 31, 23));
  // The record itself is left as it was; only the state's header copy advanced.
  EXPECT_EQ(record->mediaSetInfo[DTB_QUEUE_KIND_YEAR].currentSet, 0u);

  record->mediaSetInfo[DTB_QUEUE_KIND_YEAR].currentSet = 1;
  EXPECT_EQ(NamesAt(TimeOf(2024, 6, 15, 23)).name, "Yearly set 2");
  record->mediaSetInfo[DTB_QUEUE_KIND_YEAR].currentSet = 2;
  EXPECT_EQ(NamesAt(TimeOf(2024, 6, 15, 23)).status, SVC_BAD_ARGUMENT);
}

TEST_F(ScheduleTextTest, Simple4CyclesTheDailySetsBetweenWeeklyAndMonthlyRuns) {
  Rotating(DTB_ROTATION_SIMPLE4);
  std::vector<SetRun> runs = Enumerate(12);
  const char* expected[][2] = {
      {"Monthly", "Monthly set 1"}, {"Daily", "Daily set 1"},     {"Daily", "Daily set 2"},
      {"Daily", "Daily set 1"},     {"Daily", "Daily set 2"},     {"Weekly", "Weekly set 1"},
      {"Daily", "Daily set 1"},     {"Daily", "Daily set 2"},     {"Daily", "Daily set 1"},
      {"Daily", "Daily set 2"},     {"Monthly", "Monthly set 1"}, {"Daily", "Daily set 1"},
  };
  const uint32_t days[] = {15, 17, 18, 19, 20, 21, 24, 25, 26, 27, 28};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].kindName, expected[i][0]);
    EXPECT_EQ(runs[i].setName, expected[i][1]);
    if (i < std::size(days)) {
      EXPECT_EQ(runs[i].runTime, TimeOf(2024, 6, days[i], 23));
    }
  }
}

TEST_F(ScheduleTextTest, DailyAppendRunsWriteToTheLastWeeklySet) {
  Rotating(DTB_ROTATION_DAILY_APPEND);
  ASSERT_EQ(EntQueueSetEvent(record.get(), 0, 0), SVC_OK);  // the first run was served
  struct Row {
    uint32_t weeklyCurrent;
    uint32_t index;
    const char* name;
  } rows[] = {{0, 3, "Daily set 4"}, {2, 1, "Daily set 2"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.weeklyCurrent);
    record->mediaSetInfo[DTB_QUEUE_KIND_WEEK].currentSet = row.weeklyCurrent;
    Names n = NamesAt(TimeOf(2024, 6, 18, 23, 30));
    ASSERT_EQ(n.status, SVC_OK);
    EXPECT_EQ(n.kind, DTB_QUEUE_KIND_DAY);
    EXPECT_EQ(n.append, 1u);
    EXPECT_EQ(n.index, row.index);
    EXPECT_EQ(n.setType, DTB_QUEUE_SET_INCREMENTAL);
    EXPECT_EQ(n.kindName, "Weekly");
    EXPECT_EQ(n.name, row.name);
  }
  // Friday's own run is the weekly one and overwrites.
  Names friday = NamesAt(TimeOf(2024, 6, 21, 23, 30), 1);
  EXPECT_EQ(friday.kind, DTB_QUEUE_KIND_WEEK);
  EXPECT_EQ(friday.append, 0u);
  EXPECT_EQ(Interval(DTB_QUEUE_KIND_DAY), "Incremental (append), 4 sets, every 1 day(s)");
  EXPECT_EQ(Interval(DTB_QUEUE_KIND_WEEK), "Full (overwrite), 4 sets, every 1 week(s) on Friday");
}

TEST_F(ScheduleTextTest, FixedNamingNamesARunByItsDateWhateverTheCurrentSet) {
  Rotating(DTB_ROTATION_GFS30);
  _tagDTBQUEUE_SET_INFO day = record->mediaSetInfo[DTB_QUEUE_KIND_DAY];
  day.setCount = 31;
  ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), DTB_QUEUE_KIND_DAY, &day), SVC_OK);
  ASSERT_EQ(EntQueueSetDayOfWeekMask(record.get(), 0x7F), SVC_OK);
  ASSERT_EQ(EntQueueSetRotationFlags(record.get(), DTB_ROTATION_FIXED_BY_DAY_OF_MONTH), SVC_OK);
  for (uint32_t current : {0u, 5u, 30u}) {
    SCOPED_TRACE(current);
    record->mediaSetInfo[DTB_QUEUE_KIND_DAY].currentSet = current;
    Names n = NamesAt(TimeOf(2026, 3, 7, 23, 30));  // a Saturday
    ASSERT_EQ(n.status, SVC_OK);
    EXPECT_EQ(n.kind, DTB_QUEUE_KIND_DAY);
    EXPECT_EQ(n.index, 0u);
    EXPECT_EQ(n.name, "7th day of the month");
  }
  struct Row {
    uint32_t flags;
    const char* name;
  } rows[] = {
      {DTB_ROTATION_FIXED_BY_DAY_OF_WEEK, "1st Saturday"},
      {DTB_ROTATION_FIXED_BY_DAY_OF_YEAR, "Day 66 of the year"},
      {DTB_ROTATION_FIXED_BY_WEEK_OF_MONTH, "Saturday of week 1st"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(EntQueueSetRotationFlags(record.get(), row.flags), SVC_OK);
    EXPECT_EQ(NamesAt(TimeOf(2026, 3, 7, 23, 30)).name, row.name);
  }
  // A day without a run has no set.
  ASSERT_EQ(EntQueueSetEvent(record.get(), 5, 0), SVC_OK);
  EXPECT_EQ(NamesAt(TimeOf(2024, 6, 20, 23, 30)).status, SVC_NOT_FOUND);
}

TEST_F(ScheduleTextTest, WithoutRotationNamesAreEmptyAndTextsPlain) {
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(EntQueueSetRotationType(record.get(), DTB_ROTATION_GFS30), SVC_OK);
  Names n = NamesAt(TimeOf(2024, 6, 18, 23));
  EXPECT_EQ(n.status, SVC_OK);
  EXPECT_EQ(n.kind, 0u);
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.kindName, "");
  char next[64] = "x";
  EntQueueGetNextMediaSet(record.get(), sizeof next, next);
  EXPECT_STREQ(next, "");
  EXPECT_EQ(Interval(DTB_QUEUE_KIND_DAY), "Every 1 day(s)");
  EXPECT_EQ(Interval(DTB_QUEUE_KIND_WEEK), "Not scheduled");

  struct Row {
    uint32_t kind;
    _tagDTBQUEUE_SET_INFO info;
    const char* text;
  } rows[] = {
      {5, {1, 2, 3, 0, 2, 0, 15, 0xFFF}, "Every 2 month(s) on the 15th"},
      {5, {1, 2, 3, 0, 1, 3, 1, 0xFFF}, "Every 1 month(s) on the 2nd Monday"},
      {5, {1, 2, 3, 0, 1, 6, 5, 0xFFF}, "Every 1 month(s) on the last Friday"},
      {6, {1, 2, 3, 0, 1, 1, 0, 0}, "Every 1 year(s) on 31 December"},
      {1, {1, 0, 3, 0, 30, 0, 0, 0}, "Every 30 minute(s)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    record->mediaSetInfo[row.kind] = row.info;
    EXPECT_EQ(Interval(row.kind), row.text);
  }
  EXPECT_EQ(Interval(DTB_QUEUE_KIND_DAY, 6), "Every");
}

TEST_F(ScheduleTextTest, NextSetAndProjectedTextFollowThePendingRuns) {
  Rotating(DTB_ROTATION_SIMPLE4);
  char text[512] = "x";
  EntQueueGetNextMediaSet(record.get(), sizeof text, text);
  EXPECT_STREQ(text, "Monthly set 1");
  EntQueueGetNextMediaSet(record.get(), 8, text);
  EXPECT_STREQ(text, "Monthly");
  ASSERT_EQ(EntQueueSetEvent(record.get(), 0, 0), SVC_OK);
  EntQueueGetNextMediaSet(record.get(), sizeof text, text);
  EXPECT_STREQ(text, "Daily set 1");

  // Slot 4 is Wednesday's run, the third of the enumeration after the served first.
  ASSERT_EQ(EntQueueGetProjectedMediaSetInfoText(record.get(), 4, sizeof text, text), SVC_OK);
  char date[128];
  char time[128];
  ASSERT_EQ(SvcGetDateTimeString(TimeOf(2024, 6, 19, 23), DATE_LONG, sizeof date, date), SVC_OK);
  ASSERT_EQ(SvcGetDateTimeString(TimeOf(2024, 6, 19, 23), TIME_SHORT, sizeof time, time), SVC_OK);
  EXPECT_EQ(std::string(text),
            std::string("Full (overwrite), Daily: Daily set 1, ") + date + " " + time);

  char folder[8];
  EntQueueGetMainRotationFolderName(sizeof folder, folder);
  EXPECT_STREQ(folder, "Media r");
}

struct Call {
  uint32_t code;
  uint32_t v[5];
  std::string text;
};

uint32_t Record(const _tagDTBPRP_QUEUE*, uint32_t code, uint32_t v1, uint32_t v2, uint32_t v3,
                uint32_t v4, uint32_t v5, const char* text, void* user) {
  auto* calls = static_cast<std::vector<Call>*>(user);
  calls->push_back({code, {v1, v2, v3, v4, v5}, text != nullptr ? text : "(null)"});
  return calls->size() == 1000 ? 77 : 0;
}

std::vector<Call> CallsOf(const std::vector<Call>& calls, uint32_t code) {
  std::vector<Call> found;
  for (const Call& c : calls) {
    if (c.code == code) found.push_back(c);
  }
  return found;
}

TEST_F(ScheduleTextTest, MonthGridShowsEachDayOfTheMonthInItsWeekdayColumn) {
  Rotating(DTB_ROTATION_SIMPLE4);
  std::vector<Call> calls;
  ASSERT_EQ(EntQueueEnumEvents(record.get(), TimeOf(2024, 6, 20), 0, Record, &calls), SVC_OK);
  ASSERT_EQ(calls.front().code, DTB_QUEUE_MONTH_BEGIN);
  EXPECT_EQ(calls.front().v[0], 6u);
  EXPECT_EQ(calls[1].code, DTB_QUEUE_MONTH_TITLE);
  EXPECT_EQ(calls[1].v[0], 2024u);
  EXPECT_EQ(calls[1].v[1], 6u);
  EXPECT_EQ(calls.back().code, DTB_QUEUE_MONTH_END);
  std::vector<Call> days = CallsOf(calls, DTB_QUEUE_MONTH_DAY);
  ASSERT_EQ(days.size(), 42u);
  // 1 June 2024 is a Saturday: the first row's last column.
  EXPECT_EQ(days[5].v[2], 0u);
  EXPECT_EQ(days[5].v[4], DTB_QUEUE_NO_SLOT);
  EXPECT_EQ(days[6].v[2], 1u);
  EXPECT_EQ(days[6].v[4], DTB_QUEUE_NO_SLOT);  // before the schedule starts
  const Call& saturday15 = days[20];
  EXPECT_EQ(saturday15.v[2], 15u);
  EXPECT_EQ(saturday15.v[3], DTB_QUEUE_KIND_MONTH);
  EXPECT_EQ(saturday15.v[4], 0u);
  const Call& tuesday18 = days[23];
  EXPECT_EQ(tuesday18.v[2], 18u);
  EXPECT_EQ(tuesday18.v[3], DTB_QUEUE_KIND_DAY);
  EXPECT_EQ(tuesday18.v[4], 3u);
  EXPECT_EQ(days[35].v[2], 30u);
  EXPECT_EQ(days[36].v[2], 0u);
  EXPECT_EQ(days[36].v[4], DTB_QUEUE_NO_SLOT);

  EXPECT_EQ(EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_HOURS, TimeOf(2024, 6, 20), 2, Record,
                                 &calls),
            SVC_BAD_ARGUMENT);
}

TEST_F(ScheduleTextTest, HourGridWalksTheCellsOfEachDay) {
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
  _tagDTBQUEUE_SET_INFO minute = {1, 0, 4, 0, 30, 0, 0, 0};
  ASSERT_EQ(EntQueueSetMediaSetInfo(record.get(), DTB_QUEUE_KIND_MINUTE, &minute), SVC_OK);
  ASSERT_EQ(record->subDaily, 1u);
  std::vector<Call> calls;
  ASSERT_EQ(EntQueueEnumEvents(record.get(), TimeOf(2024, 6, 17, 9), 2, Record, &calls), SVC_OK);
  EXPECT_EQ(calls.front().code, DTB_QUEUE_HOURS_BEGIN);
  EXPECT_EQ(calls.front().v[0], 24u);
  EXPECT_EQ(calls.front().v[1], 2u);
  EXPECT_EQ(calls.back().code, DTB_QUEUE_HOURS_END);
  std::vector<Call> dayHeads = CallsOf(calls, DTB_QUEUE_HOURS_DAY);
  ASSERT_EQ(dayHeads.size(), 2u);
  EXPECT_EQ(dayHeads[1].v[1], TimeOf(2024, 6, 18));
  EXPECT_EQ(CallsOf(calls, DTB_QUEUE_HOURS_HOUR).size(), 24u);
  std::vector<Call> cells = CallsOf(calls, DTB_QUEUE_HOURS_CELL_DAY);
  ASSERT_EQ(cells.size(), 24u * 2 * 2);
  // Hour 9, second cell (09:30), second day (Tuesday): Monday 00:00 is slot 50 of the
  // 30-minute grid from Saturday 23:00, so Tuesday 09:30 is slot 50 + 48 + 19.
  const Call& cell = cells[(9 * 2 + 1) * 2 + 1];
  EXPECT_EQ(cell.v[0], 9u);
  EXPECT_EQ(cell.v[1], 1u);
  EXPECT_EQ(cell.v[2], 1u);
  EXPECT_EQ(cell.v[3], DTB_QUEUE_KIND_MINUTE);
  EXPECT_EQ(cell.v[4], 50u + 48 + 19);

  // The callback's own status ends the walk and is returned.
  calls.assign(999, Call{});
  EXPECT_EQ(EntQueueEnumEvents(record.get(), TimeOf(2024, 6, 17), 2, Record, &calls), 77u);
  EXPECT_EQ(calls.size(), 1000u);

  EXPECT_EQ(EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_MONTH, TimeOf(2024, 6, 17), 0, Record,
                                 &calls),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntQueueEnumEventsEx(record.get(), 4, TimeOf(2024, 6, 17), 0, Record, &calls),
            SVC_BAD_ARGUMENT);
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_NOW), SVC_OK);
  EXPECT_EQ(EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_RUNS, 0, 5, Record, &calls),
            SVC_BAD_ARGUMENT);
}

TEST_F(ScheduleTextTest, ListsStopAtTheirCountOrTheEndOfTheMap) {
  ASSERT_EQ(EntQueueSetQueueType(record.get(), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(EntQueueSetRotationType(record.get(), DTB_ROTATION_SIMPLE4), SVC_OK);
  std::vector<Call> calls;
  ASSERT_EQ(EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_RUNS, 0, 3, Record, &calls), SVC_OK);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].code, DTB_QUEUE_LIST_BEGIN);
  EXPECT_EQ(calls[1].v[2], 0u);  // from startTime, not time 0
  EXPECT_EQ(calls[2].v[2], 2u);  // Sunday has no run
  EXPECT_EQ(calls[2].v[0], TimeOf(2024, 6, 17, 23));
  EXPECT_EQ(calls[3].v[1], DTB_QUEUE_KIND_DAY);
  EXPECT_EQ(calls[4].code, DTB_QUEUE_LIST_END);

  calls.clear();
  ASSERT_EQ(EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_SLOTS, TimeOf(2024, 6, 16, 23, 5), 2,
                                 Record, &calls),
            SVC_OK);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].v[2], 1u);
  EXPECT_EQ(calls[1].v[1], 0u);

  // Near the end of the time range the map holds three slots.
  ASSERT_EQ(EntQueueSetStartTime(record.get(), 0xFFFFFFFFu - 3 * 86400 - 100), SVC_OK);
  ASSERT_EQ(record->slotCount, 3u);
  calls.clear();
  ASSERT_EQ(EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_SLOTS, 0, 10, Record, &calls),
            SVC_OK);
  EXPECT_EQ(calls.size(), 5u);
  calls.clear();
  EXPECT_EQ(
      EntQueueEnumEventsEx(record.get(), DTB_QUEUE_VIEW_SLOTS, 0xFFFFFFF0u, 10, Record, &calls),
      SVC_OK);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
