// The schedule page over queue records the client builds: what each schedule type shows, a change
// of type written as the client resets the record, a wizard opening with type 1, the level keys
// of the calendar and the hour list, the weekday and hour keys, and Escape writing nothing. The
// record expected is the one read with the same client calls applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cui/date.h"
#include "cui/form.h"
#include "dtb/schedule.h"
#include "memory_driver.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

using page_fixture::Bytes;
using page_fixture::WritesOf;

constexpr uint32_t kF5 = 0x3F00, kF6 = 0x4000;
constexpr uint32_t kDay = 86400;

using Queue = std::unique_ptr<_tagDTBPRP_QUEUE>;

Queue NewQueue(uint32_t type, uint32_t rotation = 0, bool hourly = false) {
  Queue queue = std::make_unique<_tagDTBPRP_QUEUE>();
  std::memset(queue.get(), 0, sizeof *queue);
  queue->rotationAllowed = 1;
  EXPECT_EQ(EntQueueSetQueueType(queue.get(), type), SVC_OK);
  if (rotation != 0) {
    EXPECT_EQ(EntQueueSetRotationType(queue.get(), rotation), SVC_OK);
  }
  if (hourly) {
    _tagDTBQUEUE_SET_INFO info = {1, DTB_QUEUE_SET_FULL, 1, 0, 1, 0, 0, 0};
    EXPECT_EQ(EntQueueSetMediaSetInfo(queue.get(), DTB_QUEUE_KIND_HOUR, &info), SVC_OK);
  }
  return queue;
}

Bytes BytesOf(const _tagDTBPRP_QUEUE& queue) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&queue);
  return Bytes(bytes, bytes + sizeof queue);
}

Queue Copy(const _tagDTBPRP_QUEUE& queue) {
  Queue copy = std::make_unique<_tagDTBPRP_QUEUE>();
  std::memcpy(copy.get(), &queue, sizeof queue);
  return copy;
}

// Today's or a later day's local time of day.
uint32_t LocalAt(uint32_t days, uint32_t hour, uint32_t minute, uint32_t second) {
  uint32_t now = 0;
  EXPECT_EQ(SvcGetTime(&now), SVC_OK);
  _tagSYSDATETIME fields{};
  EXPECT_EQ(SvcConvertToLocalTime(now + days * kDay, &fields), SVC_OK);
  fields.hour = hour;
  fields.minute = minute;
  fields.second = second;
  uint32_t time = 0;
  EXPECT_EQ(SvcConvertFromLocalTime(&fields, &time), SVC_OK);
  return time;
}

uint32_t SlotAt(const _tagDTBPRP_QUEUE& queue, uint32_t time) {
  uint32_t slot = 0;
  EXPECT_EQ(EntQueueGetOffsetOfTime(&queue, time, &slot), SVC_OK);
  return slot;
}

// The level a toggle gives the slot.
uint32_t Toggled(const _tagDTBPRP_QUEUE& queue, uint32_t slot, uint32_t level) {
  uint32_t was = 0;
  EXPECT_EQ(EntQueueGetEvent(&queue, slot, &was), SVC_OK);
  return was == 0 ? level : 0;
}

// Keys typed on a field, and the client calls that give the record they must write.
struct KeyCase {
  const char* what;
  std::vector<uint32_t> keys;
  std::function<void(_tagDTBPRP_QUEUE*)> expect;
};

class SchedulePageTest : public page_fixture::PageTest {
 protected:
  // Each case's keys after those that reach the field, then F10.
  void ExpectKeys(const _tagDTBPRP_QUEUE& queue, const std::vector<uint32_t>& toField,
                  const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
      SCOPED_TRACE(c.what);
      Serve(queue);
      Queue expected = Copy(queue);
      c.expect(expected.get());
      std::vector<uint32_t> keys = toField;
      keys.insert(keys.end(), c.keys.begin(), c.keys.end());
      EXPECT_EQ(Saved(keys), BytesOf(*expected)) << (seen_.empty() ? "" : seen_.back());
    }
  }
  void Serve(const _tagDTBPRP_QUEUE& queue) {
    record_standin::Reset();
    record_standin::Serve(DTB_PRP_QUEUE, BytesOf(queue));
  }
  // The page edited by the keys, then F10; the record written.
  Bytes Saved(const std::vector<uint32_t>& keys, std::function<void()> meanwhile = nullptr) {
    std::vector<uint32_t> typed = keys;
    typed.push_back(WIN_KEY_F10);
    EXPECT_EQ(EditPage(object_, DTB_PRP_QUEUE, {{Message(0xB025D), typed, meanwhile}}), SVC_OK);
    const std::vector<Bytes> writes = WritesOf(DTB_PRP_QUEUE);
    EXPECT_EQ(writes.size(), 1u);
    return writes.empty() ? Bytes() : writes.front();
  }
};

// The fields each schedule type shows: time, date, rotation type, fixed type, the legend (heading
// and six links), the calendar and the hour list.
TEST_F(SchedulePageTest, EachScheduleTypeShowsItsFields) {
  const uint32_t fields[] = {2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    const char* what;
    uint32_t type, rotation;
    bool hourly;
    std::string shown;  // per field above, 1 shown
  };
  const Case cases[] = {
      {"none", 0, 0, false, "0000000000000"},
      {"now", 1, 0, false, "0000000000000"},
      {"once", 2, 0, false, "1100000000000"},
      {"selected days", 3, 0, false, "1000000000010"},
      {"repeatedly by the hour", 4, 0, true, "1110111111101"},
      {"repeatedly without rotation", 4, 0, false, "1110111111110"},
      {"repeatedly with rotation", 4, DTB_ROTATION_GFS30, false, "1111111111110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue queue = NewQueue(c.type, c.rotation, c.hourly);
    Serve(*queue);
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &object_, DTB_PRP_QUEUE, nullptr, CAD_PAGE_SHEET, &page),
              SVC_OK);
    ASSERT_NE(page, nullptr);
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    std::string shown;
    for (uint32_t field : fields) {
      WinFldCtl* control = nullptr;
      ASSERT_EQ(WinGetField(form, field, &control), SVC_OK) << field;
      shown += (control->flags & WIN_FIELD_HIDDEN) == 0 ? '1' : '0';
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(PrvDestroyPage(view_, &object_, DTB_PRP_QUEUE, 0, page), SVC_OK);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// A new type resets the schedule as the client does, and the fields follow it at once.
TEST_F(SchedulePageTest, ANewTypeIsWrittenAsTheClientResetsTheSchedule) {
  struct Case {
    const char* what;
    uint32_t from, to;
    std::vector<uint32_t> keys;
    bool timeShown;
  };
  const Case cases[] = {
      {"once to none", 2, 0, {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_UP, WIN_KEY_ENTER}, false},
      {"once to selected", 2, 3, {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER}, true},
      {"none to once", 0, 2, {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue queue = NewQueue(c.from);
    Serve(*queue);
    Queue expected = Copy(*queue);
    ASSERT_EQ(EntQueueSetQueueType(expected.get(), c.to), SVC_OK);
    std::vector<uint32_t> keys = c.keys;
    keys.push_back(WIN_KEY_TAB);  // leaving the field applies the type
    bool timeShown = !c.timeShown;
    const Bytes written = Saved(keys, nullptr);
    EXPECT_EQ(written, BytesOf(*expected));
    // Again, looking at the fields after the change.
    Serve(*queue);
    keys.pop_back();
    EXPECT_EQ(EditPage(object_, DTB_PRP_QUEUE,
                       {{Message(0xB025D), keys},
                        {"", {WIN_KEY_ESCAPE}, [&] { timeShown = Shows(Message(0xB025E)); }}}),
              CAD_CANCELLED);
    EXPECT_EQ(timeShown, c.timeShown);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

TEST_F(SchedulePageTest, InAWizardThePageOpensWithTypeOne) {
  Queue queue = NewQueue(3);
  Serve(*queue);
  void* page = nullptr;
  ASSERT_EQ(PrvCreatePage(view_, &object_, DTB_PRP_QUEUE, nullptr, CAD_PAGE_WIZARD, &page), SVC_OK);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(PrvDestroyPage(view_, &object_, DTB_PRP_QUEUE, 1, page), SVC_OK);
  Queue expected = Copy(*queue);
  ASSERT_EQ(EntQueueSetQueueType(expected.get(), DTB_QUEUE_NOW), SVC_OK);
  ASSERT_EQ(WritesOf(DTB_PRP_QUEUE).size(), 1u);
  EXPECT_EQ(WritesOf(DTB_PRP_QUEUE).front(), BytesOf(*expected));
}

// The calendar: Space toggles the cursor day between no run and a day run, a letter sets its
// level, F5 and F6 change only the cursor day's weekday in the mask.
TEST_F(SchedulePageTest, CalendarKeysChangeTheCursorDaysSlotOrWeekday) {
  const std::vector<uint32_t> toCalendar = {WIN_KEY_TAB, WIN_KEY_TAB};
  Queue queue = NewQueue(3);
  const uint32_t today = SlotAt(*queue, LocalAt(0, 23, 59, 59));
  _tagSYSDATETIME fields{};
  ASSERT_EQ(SvcConvertToLocalTime(LocalAt(0, 12, 0, 0), &fields), SVC_OK);
  const uint32_t weekday = 1u << fields.dayOfWeek;
  const uint32_t mask = queue->dayOfWeekMask;
  const std::vector<KeyCase> cases = {
      {"space",
       {' '},
       [&](_tagDTBPRP_QUEUE* q) {
         ASSERT_EQ(EntQueueSetEvent(q, today, Toggled(*q, today, 3)), SVC_OK);
       }},
      {"space twice",
       {' ', ' '},
       [&](_tagDTBPRP_QUEUE* q) {
         for (int twice = 0; twice < 2; ++twice)
           ASSERT_EQ(EntQueueSetEvent(q, today, Toggled(*q, today, 3)), SVC_OK);
       }},
      {"x", {'x'}, [&](_tagDTBPRP_QUEUE* q) { ASSERT_EQ(EntQueueSetEvent(q, today, 0), SVC_OK); }},
      {"F6",
       {kF6},
       [&](_tagDTBPRP_QUEUE* q) {
         ASSERT_EQ(EntQueueSetDayOfWeekMask(q, mask & ~weekday), SVC_OK);
       }},
      {"F6 then F5",
       {kF6, kF5},
       [&](_tagDTBPRP_QUEUE* q) {
         ASSERT_EQ(EntQueueSetDayOfWeekMask(q, mask & ~weekday), SVC_OK);
         ASSERT_EQ(EntQueueSetDayOfWeekMask(q, mask), SVC_OK);
       }},
  };
  ExpectKeys(*queue, toCalendar, cases);
}

// The hour list (an hourly schedule) of tomorrow (Right): Space toggles a slot between no run and
// an hour run; F6 on an hour heading takes the hour out of the mask, and passes on once the hour is
// out.
TEST_F(SchedulePageTest, HourListKeysChangeTheCurrentRowsSlotOrHour) {
  // Time, date, rotation type and the six legend links come before the list.
  const std::vector<uint32_t> toList(10, WIN_KEY_TAB);
  Queue queue = NewQueue(4, 0, true);
  const uint32_t midnight = SlotAt(*queue, LocalAt(1, 0, 0, 0));
  const uint32_t hours = queue->hourOfDayMask;
  const std::vector<KeyCase> cases = {
      {"space",
       {WIN_KEY_RIGHT, WIN_KEY_DOWN, ' '},
       [&](_tagDTBPRP_QUEUE* q) {
         ASSERT_EQ(EntQueueSetEvent(q, midnight, Toggled(*q, midnight, 2)), SVC_OK);
       }},
      {"space twice",
       {WIN_KEY_RIGHT, WIN_KEY_DOWN, ' ', ' '},
       [&](_tagDTBPRP_QUEUE* q) {
         for (int twice = 0; twice < 2; ++twice)
           ASSERT_EQ(EntQueueSetEvent(q, midnight, Toggled(*q, midnight, 2)), SVC_OK);
       }},
      {"n",
       {WIN_KEY_RIGHT, WIN_KEY_DOWN, 'n'},
       [&](_tagDTBPRP_QUEUE* q) {
         // The minute level is not enabled: the client refuses it and nothing changes.
         EXPECT_NE(EntQueueSetEvent(q, midnight, 1), SVC_OK);
       }},
      {"F6 on the first heading",
       {kF6},
       [&](_tagDTBPRP_QUEUE* q) { ASSERT_EQ(EntQueueSetHourOfDayMask(q, hours & ~1u), SVC_OK); }},
      {"F6 twice",
       {kF6, kF6},
       [&](_tagDTBPRP_QUEUE* q) { ASSERT_EQ(EntQueueSetHourOfDayMask(q, hours & ~1u), SVC_OK); }},
  };
  ExpectKeys(*queue, toList, cases);
}

// The clock stands at one time while a page is open: the page's day shown starts there.
std::atomic<uint32_t> gNow{0};
uint32_t FixedClock(uint32_t* time) {
  *time = gNow.load();
  return SVC_OK;
}
class FixedTime {
 public:
  explicit FixedTime(uint32_t now) {
    gNow = now;
    PrvSetKernelLocalClock(FixedClock);
  }
  ~FixedTime() { PrvSetKernelLocalClock(nullptr); }
};

// The hour list's Left and Right move the day shown above it by a day while it lies above the
// first day (86,400) or below 0xFF000000, and hold it once it reached either. The page shows the
// day of the clock from its midnight; the calendar behind the list is opened to the years of the
// stops, which it would otherwise bring within its own.
TEST_F(SchedulePageTest, LeftAndRightHoldTheDayShownAtTheirStops) {
  _tagSYSDATETIME second{};
  second.year = 1970;
  second.month = 1;
  second.day = 2;
  uint32_t midnight = 0;
  ASSERT_EQ(SvcConvertFromLocalTime(&second, &midnight), SVC_OK);
  if (midnight != kDay) GTEST_SKIP() << "the stops fall on midnights in UTC only";
  const std::vector<uint32_t> toList(10, WIN_KEY_TAB);
  constexpr uint32_t kLast = 0xFF000000u;
  constexpr uint32_t kLastMidnight = kLast / kDay * kDay;  // the day before the stop
  struct Case {
    const char* what;
    uint32_t now, key, times, shown;
  };
  const Case cases[] = {
      {"left below its stop", kDay - 1, WIN_KEY_LEFT, 1, 0},
      {"left at its stop", kDay + 7, WIN_KEY_LEFT, 1, kDay},
      {"left a day above its stop", 2 * kDay + 7, WIN_KEY_LEFT, 1, kDay},
      {"left a day above its stop, then twice more", 2 * kDay + 7, WIN_KEY_LEFT, 3, kDay},
      {"left three days above its stop", 4 * kDay, WIN_KEY_LEFT, 2, 2 * kDay},
      {"right below its stop", kLast - 1, WIN_KEY_RIGHT, 1, kLastMidnight + kDay},
      {"right below its stop, then twice more", kLast - 1, WIN_KEY_RIGHT, 3, kLastMidnight + kDay},
      {"right two days below its stop", kLastMidnight - kDay, WIN_KEY_RIGHT, 1, kLastMidnight},
      {"right above its stop", kLast + kDay, WIN_KEY_RIGHT, 2, kLastMidnight + kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue queue = NewQueue(4, 0, true);
    Serve(*queue);
    char wanted[64] = "";
    ASSERT_EQ(SvcGetDateTimeString(c.shown, 3, sizeof wanted, wanted), SVC_OK);
    std::vector<uint32_t> keys = toList;
    keys.insert(keys.end(), c.times, c.key);
    std::string shown;
    {
      const FixedTime clock(c.now);
      void* page = nullptr;
      ASSERT_EQ(PrvCreatePage(view_, &object_, DTB_PRP_QUEUE, nullptr, CAD_PAGE_SHEET, &page),
                SVC_OK);
      ASSERT_NE(page, nullptr);
      const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
      EXPECT_EQ(WinSetCalendarRange(form, 14, 1970, 2105), SVC_OK);
      Play({{Message(0xB025D), keys}, {"", {WIN_KEY_ESCAPE}, [&] { shown = Screen(); }}});
      EXPECT_EQ(WinEditForm(form), CAD_CANCELLED);
      ExpectPlayed();
      EXPECT_EQ(PrvDestroyPage(view_, &object_, DTB_PRP_QUEUE, 0, page), SVC_OK);
    }
    EXPECT_NE(shown.find(wanted), std::string::npos) << wanted << " on\n" << shown;
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// The legend's six bands are as wide as its longest text, each in a colour of its own run.
TEST_F(SchedulePageTest, TheLegendBandsAreAsWideAsTheLongestText) {
  Queue queue = NewQueue(4, DTB_ROTATION_GFS30);
  Serve(*queue);
  std::vector<uint32_t> widths;
  size_t longest = 0;
  for (uint32_t text = 0xB0264; text <= 0xB0269; ++text)
    longest = std::max(longest, std::string(SvcGetMessagePtr(text)).size());
  EXPECT_EQ(
      EditPage(object_, DTB_PRP_QUEUE,
               {{Message(0xB0263),
                 {WIN_KEY_ESCAPE},
                 [&] {
                   memory_driver::Screen& screen = memory_driver::Current();
                   for (uint32_t text = 0xB0264; text <= 0xB0269; ++text) {
                     const std::string wanted = SvcGetMessagePtr(text);
                     for (uint32_t row = 0; row < screen.rows; ++row) {
                       const size_t at = screen.Row(row).find(wanted);
                       if (at == std::string::npos) continue;
                       // The band: the cells of the text's colour around it.
                       const uint32_t colour = screen.At(row, at).attribute;
                       size_t from = at, to = at;
                       while (from > 0 && screen.At(row, from - 1).attribute == colour) --from;
                       while (to + 1 < screen.columns && screen.At(row, to + 1).attribute == colour)
                         ++to;
                       widths.push_back(static_cast<uint32_t>(to - from + 1));
                       break;
                     }
                   }
                 }}}),
      CAD_CANCELLED);
  ASSERT_EQ(widths.size(), 6u);
  for (uint32_t width : widths) {
    EXPECT_EQ(width, widths.front());
    EXPECT_GE(width, longest);
  }
}

// Against the catalog itself: a backup job's schedule set to run once, tomorrow at 02:00, by
// typing the time and the date; the queue record read back starts then and runs then.
TEST_F(SchedulePageTest, AJobSetToRunOnceTomorrowAtTwoStartsThen) {
  const SVC_GUID job = Add(top_, "Console", 0x340);
  Queue read = NewQueue(0);
  ASSERT_EQ(EntGetProperty(view_, &job, DTB_PRP_QUEUE, sizeof *read, 0, read.get()), SVC_OK);
  std::vector<uint32_t> keys = {WIN_KEY_ENTER};
  for (uint32_t type = read->queueType; type < DTB_QUEUE_ON; ++type) keys.push_back(WIN_KEY_DOWN);
  for (uint32_t type = read->queueType; type > DTB_QUEUE_ON; --type) keys.push_back(WIN_KEY_UP);
  keys.push_back(WIN_KEY_ENTER);  // chooses and moves on to the start time
  const uint32_t when = LocalAt(1, 2, 0, 0);
  for (uint32_t kind : {TIME_FIXED, DATE_FIXED}) {
    char text[64] = "";
    ASSERT_EQ(SvcGetDateTimeString(when, kind, sizeof text, text), SVC_OK);
    keys.insert(keys.end(), text, text + std::strlen(text));
    keys.push_back(WIN_KEY_ENTER);
  }
  keys.push_back(WIN_KEY_F10);
  EXPECT_EQ(EditPage(job, DTB_PRP_QUEUE, {{Message(0xB025D), keys}}), SVC_OK);
  Queue stored = NewQueue(0);
  ASSERT_EQ(EntGetProperty(view_, &job, DTB_PRP_QUEUE, sizeof *stored, 0, stored.get()), SVC_OK);
  EXPECT_EQ(stored->queueType, DTB_QUEUE_ON);
  EXPECT_EQ(stored->startTime, when) << (seen_.empty() ? "" : seen_.back());
  uint32_t next = 0;
  EXPECT_EQ(EntQueueGetNextRunTime(stored.get(), &next), SVC_OK);
  EXPECT_EQ(next, when);
}

TEST_F(SchedulePageTest, EscapeWritesNothing) {
  Queue queue = NewQueue(3);
  Serve(*queue);
  EXPECT_EQ(EditPage(object_, DTB_PRP_QUEUE,
                     {{Message(0xB025D),
                       {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER, WIN_KEY_TAB, WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  EXPECT_TRUE(record_standin::Writes().empty());
}

}  // namespace
