// What a schedule record shows its users: the media set each run writes to, the projected
// sequence of sets, interval texts and the calendar views (hour grid, month grid, run list).
// Only the caller's record, state and buffers are touched.
#include <cstring>
#include <iterator>

#include "dbcxsched_int.h"
#include "dbcxtext_int.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

using dbcx_sched::LocalFields;
using dbcx_sched::SlotsInMap;
using dbcx_sched::SlotTime;
using dbcx_sched::SlotValue;

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kMinutesPerHour = 60;
constexpr uint32_t kHoursPerDay = 24;
constexpr uint32_t kDaysPerWeek = 7;
constexpr uint32_t kMonthRows = 6;
constexpr uint32_t kLongForm = 1;
constexpr uint32_t kOrdinalBytes = 16;
constexpr uint32_t kWordBytes = 64;

// Adds the support message group to a bare number, so the tables below list only the numbers.
constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

// Set kind names and the first part of a set's name by number, indexed by kind.
constexpr uint32_t kKindNames[] = {0,           Msg(0x0925), Msg(0x0926), Msg(0x089B),
                                   Msg(0x089C), Msg(0x089D), Msg(0x089F)};
// Index 0 means no run and holds 0, which TextOf turns into an empty text. Both kind tables must
// keep one entry per kind in the same order.
constexpr uint32_t kFirstParts[] = {0,           Msg(0x0929), Msg(0x092A), Msg(0x01D3),
                                    Msg(0x01D4), Msg(0x01D5), Msg(0x01D7)};
// Indexed directly by a set's setType, 0 to 3. Go through SetTypeText, since a value read from a
// record may lie outside the table.
constexpr uint32_t kSetTypeTexts[] = {Msg(0x094E), Msg(0x094F), Msg(0x0950), Msg(0x0951)};
constexpr uint32_t kMsgSetNumber = Msg(0x01DE);
constexpr uint32_t kMsgMinuteByDate = Msg(0x092B);
constexpr uint32_t kMsgHourByDate = Msg(0x092C);
constexpr uint32_t kMsgDayOfWeekInMonth = Msg(0x092D);
constexpr uint32_t kMsgDayOfWeekByWeek = Msg(0x092E);
constexpr uint32_t kMsgDayOfMonth = Msg(0x092F);
constexpr uint32_t kMsgDayOfYear = Msg(0x0930);
constexpr uint32_t kMsgWeekOfMonth = Msg(0x0931);
constexpr uint32_t kMsgMonthOfCycle = Msg(0x0932);
constexpr uint32_t kMsgYearly = Msg(0x0933);
constexpr uint32_t kMsgYearOfCycle = Msg(0x0934);
constexpr uint32_t kMsgRotationFolder = Msg(0x0899);
constexpr uint32_t kMsgAppend = Msg(0x0935);
constexpr uint32_t kMsgOverwrite = Msg(0x0936);
constexpr uint32_t kMsgRotationInterval = Msg(0x0937);
constexpr uint32_t kMsgProjectedSet = Msg(0x0938);
constexpr uint32_t kMsgNotScheduled = Msg(0x0939);
// This and kMsgIntervals each start a block of ten consecutive messages, reached by adding an
// IntervalRow offset of 0 to 9. The first block runs from 0x093A to 0x0943, the second from 0x0944
// to 0x094D, and 0x094E already belongs to kSetTypeTexts, so neither block can grow in place.
constexpr uint32_t kMsgIntervalsWithCounts = Msg(0x093A);
constexpr uint32_t kMsgIntervals = Msg(0x0944);

// A header copy or a whole record, read field by field from its first 336 bytes.
struct Header {
  uint32_t queueType;
  uint8_t rotationAllowed;
  uint32_t startTime;
  uint32_t slotCount;
  uint32_t rotationFlags;
  uint32_t rotationType;
  _tagDTBQUEUE_SET_INFO mediaSetInfo[DTB_QUEUE_SET_KINDS];
};

// Copies instead of casting, because a header copy is a plain byte array with no promised
// alignment. The length comes from the destination, so each Header field must have the same width
// as the record field it is read from.
template <class T>
void Read(const uint8_t* bytes, size_t offset, T& value) {
  std::memcpy(&value, bytes + offset, sizeof value);
}

// The bytes must reach at least to the end of mediaSetInfo. Nothing is validated here; ranges are
// checked where the fields are used.
Header HeaderOf(const uint8_t* bytes) {
  Header h{};
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, queueType), h.queueType);
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, rotationAllowed), h.rotationAllowed);
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, startTime), h.startTime);
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, slotCount), h.slotCount);
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, rotationFlags), h.rotationFlags);
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, rotationType), h.rotationType);
  Read(bytes, offsetof(_tagDTBPRP_QUEUE, mediaSetInfo), h.mediaSetInfo);
  return h;
}

// Lets a live record and the header copy of a set enumeration go through the same code in
// FindSetNames.
Header HeaderOf(const _tagDTBPRP_QUEUE& record) {
  return HeaderOf(reinterpret_cast<const uint8_t*>(&record));
}

void Clear(uint32_t size, char* text) {
  if (text != nullptr && size != 0) text[0] = 0;
}

// Only a null target is checked here; the size is passed on to bound the copy.
void Copy(const char* from, uint32_t size, char* text) {
  if (text != nullptr) Utf8ncpy(text, from, size);
}

// An index outside the table, or an entry of 0, gives an empty text rather than a null pointer, so
// callers can pass the result straight to a format.
const char* TextOf(const uint32_t* table, size_t count, uint32_t index) {
  return index < count && table[index] != 0 ? SvcGetMessagePtr(table[index]) : "";
}

const char* SetTypeText(uint32_t setType) {
  return TextOf(kSetTypeTexts, std::size(kSetTypeTexts), setType);
}

// Used as a temporary inside a format call: the object lives until the end of that full
// expression, so its text stays valid for the whole call. Do not keep the pointer beyond it. The
// buffer is zeroed before the constructor body runs.
struct Ordinal {
  explicit Ordinal(uint32_t number) {
    SUP_IGNORE_STATUS(SvcGetSpecifierString(number, sizeof text, text));
  }
  char text[kOrdinalBytes] = {};
};

struct Weekday {
  explicit Weekday(uint32_t day) {
    SUP_IGNORE_STATUS(SvcGetDayOfWeekString(day, kLongForm, sizeof text, text));
  }
  char text[kWordBytes] = {};
};

struct MonthName {
  explicit MonthName(uint32_t month) {
    SUP_IGNORE_STATUS(SvcGetMonthString(month, kLongForm, sizeof text, text));
  }
  char text[kWordBytes] = {};
};

// Wraps a position into a cycle of sets. A count of 0, which a record can carry, gives 0 instead
// of a division by zero.
uint32_t CycleIndex(uint32_t value, uint32_t count) {
  return count == 0 ? 0 : value % count;
}

// Fixed naming: the name depends on the run's date alone.
void NameByDate(const Header& s, uint32_t kind, uint32_t time, uint32_t size, char* name) {
  _tagSYSDATETIME f = LocalFields(time);
  uint32_t q = s.mediaSetInfo[kind].setCount;
  uint32_t fixed = s.rotationFlags & DTB_QUEUE_FIXED_NAMING;
  // Counts calendar years, not full years passed: a schedule started in December 2023 has the
  // value 1 for a run in January 2024. Month and year cycles therefore move on at New Year.
  uint32_t years = f.year - LocalFields(s.startTime).year;
  char when[DTB_QUEUE_DATE_BYTES];
  switch (kind) {
    case DTB_QUEUE_KIND_MINUTE:
    case DTB_QUEUE_KIND_HOUR:
      SUP_IGNORE_STATUS(SvcGetDateTimeString(time, TIME_SHORT, sizeof when, when));
      Txtsnprintf(
          name, size,
          SvcGetMessagePtr(kind == DTB_QUEUE_KIND_MINUTE ? kMsgMinuteByDate : kMsgHourByDate),
          when);
      return;
    case DTB_QUEUE_KIND_DAY: {
      // With fewer than two daily sets there is no cycle to number, so the weekday alone names the
      // set and the fixed naming rule is not consulted.
      if (q < 2) {
        Copy(Weekday(f.dayOfWeek).text, size, name);
        return;
      }
      uint32_t firstOfMonth = 0;
      SUP_IGNORE_STATUS(SvcGetDayOfWeek(f.year, f.month, 1, &firstOfMonth));
      switch (fixed) {
        case DTB_ROTATION_FIXED_BY_WEEK_OF_MONTH: {
          // Counts calendar rows, so the week changes where the calendar row does. If the 1st
          // falls on weekday 3, day 4 gives (4 + 3 - 1) / 7 = 0 and day 5 gives 7 / 7 = 1, shown
          // as week 2. Row numbers at or above the set count wrap to the start.
          uint32_t i = CycleIndex((f.day + firstOfMonth - 1) / kDaysPerWeek, q);
          Txtsnprintf(name, size, SvcGetMessagePtr(kMsgDayOfWeekByWeek), Weekday(f.dayOfWeek).text,
                      i + 1, Ordinal(i + 1).text);
          return;
        }
        case DTB_ROTATION_FIXED_BY_DAY_OF_WEEK: {
          // Counts occurrences of the weekday, whatever weekday the month began on: days 1 to 7
          // are the first, 8 to 14 the second. With four sets, day 29 gives 4, which wraps to 0
          // and shares the first set's name.
          uint32_t i = CycleIndex((f.day - 1) / kDaysPerWeek, q);
          Txtsnprintf(name, size, SvcGetMessagePtr(kMsgDayOfWeekInMonth), i + 1,
                      Ordinal(i + 1).text, Weekday(f.dayOfWeek).text);
          return;
        }
        // This rule and the day of year rule take their number from the date without wrapping it
        // by the set count.
        case DTB_ROTATION_FIXED_BY_DAY_OF_MONTH:
          Txtsnprintf(name, size, SvcGetMessagePtr(kMsgDayOfMonth), f.day, Ordinal(f.day).text);
          return;
        case DTB_ROTATION_FIXED_BY_DAY_OF_YEAR:
          Txtsnprintf(name, size, SvcGetMessagePtr(kMsgDayOfYear), f.dayOfYear);
          return;
        // Writes nothing, so the name keeps whatever the caller put there before the call.
        default:
          return;
      }
    }
    case DTB_QUEUE_KIND_WEEK: {
      // Weeks are blocks of seven days counted from the 1st, not calendar rows: day 7 is still in
      // week 1 and day 8 is in week 2.
      uint32_t i = CycleIndex((f.day - 1) / kDaysPerWeek, q);
      Txtsnprintf(name, size, SvcGetMessagePtr(kMsgWeekOfMonth), i + 1, Ordinal(i + 1).text);
      return;
    }
    case DTB_QUEUE_KIND_MONTH: {
      if (q < 2) {
        Copy(MonthName(f.month).text, size, name);
        return;
      }
      // The cycle number comes from the year, so all months of one calendar year share it. With
      // three sets and a start in 2022, the runs of 2025 have years = 3 and are back at number 1.
      uint32_t i = CycleIndex(years, q);
      Txtsnprintf(name, size, SvcGetMessagePtr(kMsgMonthOfCycle), i + 1, Ordinal(i + 1).text,
                  MonthName(f.month).text);
      return;
    }
    case DTB_QUEUE_KIND_YEAR: {
      if (q < 2) {
        Copy(SvcGetMessagePtr(kMsgYearly), size, name);
        return;
      }
      uint32_t i = CycleIndex(years, q);
      Txtsnprintf(name, size, SvcGetMessagePtr(kMsgYearOfCycle), i + 1, Ordinal(i + 1).text);
      return;
    }
    default:
      return;
  }
}

// What FindSetNames learned about one run. The zeros are also the answer when rotation is off, so
// kind 0 means that no set applies.
struct SetNames {
  uint32_t kind = 0;
  uint32_t index = 0;
  uint32_t setType = 0;
  uint32_t append = 0;
};

// A larger kind number outranks a smaller one, and empty slots count as 0. Kinds 3, 0, 4, 0 in
// slots 0 to 3 give 4 for slot 3, although that slot is empty. The slot must already be within the
// map, as one from OffsetOfTime is.
uint32_t HighestPendingKind(const _tagDTBPRP_QUEUE& events, uint32_t slot) {
  uint32_t highest = 0;
  for (uint32_t n = 0; n <= slot; ++n) {
    highest = std::max(highest, SlotValue(events, n) & DTB_QUEUE_EVENT_KIND);
  }
  return highest;
}

// Finds the slot of the time, picks a kind, then names the set either by date or by its place in
// the rotation. The slots and the set type come from `e`; the slot count, flags, current sets and
// set counts come from `s`. Both text buffers may be null. They are not cleared here, so callers
// must start them empty if a failure should leave no text.
uint32_t FindSetNames(const _tagDTBPRP_QUEUE& e, const Header& s, uint32_t ownSlot, uint32_t time,
                      SetNames& out, uint32_t kindNameSize, char* kindName, uint32_t nameSize,
                      char* name) {
  // Without rotation this succeeds and leaves `out` and both texts untouched, so success alone
  // does not mean that a set was found.
  if (s.rotationAllowed == 0 || s.rotationType == DTB_ROTATION_NONE) return SVC_OK;
  uint32_t slot = 0;
  uint32_t status = dbcx_sched::OffsetOfTime(e, s, time, &slot);
  if (status != SVC_OK) return status;
  uint32_t own = SlotValue(e, slot) & DTB_QUEUE_EVENT_KIND;
  uint32_t kind = own;
  if ((s.rotationFlags & DTB_QUEUE_FIXED_NAMING) != 0) {
    // Fixed naming looks only at the slot's own kind, whatever ownSlot says, so an empty slot has
    // no name.
    if (kind == 0) return SVC_NOT_FOUND;
    if (name != nullptr) NameByDate(s, kind, time, nameSize, name);
  } else {
    // A caller asking about a time wants the highest kind due up to then, while one stepping
    // through the runs passes a nonzero ownSlot to get each run's own kind.
    if (ownSlot == 0) kind = HighestPendingKind(e, slot);
    if (kind == 0) return SVC_NOT_FOUND;
    // An appending daily run has no set of its own to write to, so the count, the current set and
    // the index are taken from the weekly entry.
    bool appends = s.rotationType == DTB_ROTATION_DAILY_APPEND && kind == DTB_QUEUE_KIND_DAY;
    const _tagDTBQUEUE_SET_INFO& set = s.mediaSetInfo[appends ? DTB_QUEUE_KIND_WEEK : kind];
    // This also rejects a set count of 0, which would make the setCount - 1 below wrap. The weekly
    // current set is the one the next weekly run takes, so an append goes one back: with four
    // sets, current set 0 gives index 3 and current set 2 gives index 1.
    if (set.currentSet >= set.setCount) return SVC_BAD_ARGUMENT;
    out.append = appends ? 1 : 0;
    // An appending daily run writes to the set of the last weekly run.
    out.index =
        !appends ? set.currentSet : (set.currentSet == 0 ? set.setCount - 1 : set.currentSet - 1);
    if (name != nullptr) {
      Copy(TextOf(kFirstParts, std::size(kFirstParts), kind), nameSize, name);
      char number[DTB_QUEUE_NAME_BYTES];
      // Indexes are zero based inside the program, but the name shows them from 1.
      Txtsnprintf(number, sizeof number, SvcGetMessagePtr(kMsgSetNumber), out.index + 1);
      PrvAppendText(number, nameSize, name);
    }
  }
  if (kind < DTB_QUEUE_KIND_MINUTE || kind > DTB_QUEUE_KIND_YEAR) return SVC_BAD_ARGUMENT;
  out.kind = kind;
  out.setType = e.mediaSetInfo[kind].setType;
  // Only the displayed kind name changes to the weekly one. out.kind stays daily, and
  // EntQueueEnumSets relies on that to advance the daily entry and leave the weekly one in place.
  bool weekName = kind == DTB_QUEUE_KIND_DAY && s.rotationType == DTB_ROTATION_DAILY_APPEND;
  Copy(SvcGetMessagePtr(kKindNames[weekName ? DTB_QUEUE_KIND_WEEK : kind]), kindNameSize, kindName);
  return SVC_OK;
}

// Lets callers pass null for a number they do not need.
void Put(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

// runTime, append and setType must be set before this is called. The append and set type texts are
// kept as pointers, while the date and time are written into the state's own buffers.
void FillTexts(_tagDTBQUEUE_SET_ENUM& state) {
  state.appendText = SvcGetMessagePtr(state.append != 0 ? kMsgAppend : kMsgOverwrite);
  SUP_IGNORE_STATUS(
      SvcGetDateTimeString(state.runTime, DATE_LONG, sizeof state.dateText, state.dateText));
  SUP_IGNORE_STATUS(
      SvcGetDateTimeString(state.runTime, TIME_SHORT, sizeof state.timeText, state.timeText));
  state.setTypeText = SetTypeText(state.setType);
}

// Moves the rotation on in the state's header copy, so projecting future runs never changes the
// caller's record. With three sets the index goes 0, 1, 2 and back to 0; with a count of 0 it
// stays 0.
void AdvanceCurrentSet(_tagDTBQUEUE_SET_ENUM& state, uint32_t kind) {
  size_t at = offsetof(_tagDTBPRP_QUEUE, mediaSetInfo) + kind * sizeof(_tagDTBQUEUE_SET_INFO);
  _tagDTBQUEUE_SET_INFO set;
  std::memcpy(&set, state.header + at, sizeof set);
  if (++set.currentSet >= set.setCount) set.currentSet = 0;
  std::memcpy(state.header + at, &set, sizeof set);
}

// One interval text row: the rotation message takes the set count first.
struct IntervalRow {
  uint32_t offset;  // from the first message of each form
  uint32_t shape;
};

// N is the interval, W a weekday name and O an ordinal text. The order given is the order in which
// FormatInterval passes the arguments, so it must match the placeholders of the messages that use
// the shape.
enum : uint32_t {
  SHAPE_INTERVAL,          // N
  SHAPE_WEEKDAY,           // N, W(dayRule)
  SHAPE_DAY,               // N, dayValue, O(dayValue)
  SHAPE_WEEK_OF_MONTH,     // N, dayRule - 1, O(dayRule - 1), W(dayValue)
  SHAPE_WEEKDAY_OF_VALUE,  // N, W(dayValue)
};

// Chooses message and arguments by kind and dayRule. A false result means the combination has no
// text; the row is then left as it was and must not be used.
bool IntervalRowOf(uint32_t kind, uint32_t rule, IntervalRow& row) {
  switch (kind) {
    case DTB_QUEUE_KIND_MINUTE:
    case DTB_QUEUE_KIND_HOUR:
    case DTB_QUEUE_KIND_DAY:
      // The first three kinds use offsets 0 to 2 in kind order, which is why the weekly row starts
      // at 3.
      row = {kind - 1, SHAPE_INTERVAL};
      return true;
    case DTB_QUEUE_KIND_WEEK:
      row = {3, SHAPE_WEEKDAY};
      return true;
    case DTB_QUEUE_KIND_MONTH:
      // Rules 2 to 5 share one message and carry the week as dayRule - 1, so rule 3 with dayValue
      // 1 gives week 2 and the name of weekday 1. Rule 6 has its own message, which takes the
      // weekday without a week number.
      if (rule == 0) row = {4, SHAPE_DAY};
      if (rule == 1) row = {5, SHAPE_DAY};
      if (rule >= 2 && rule <= 5) row = {6, SHAPE_WEEK_OF_MONTH};
      if (rule == 6) row = {7, SHAPE_WEEKDAY_OF_VALUE};
      return rule <= 6;
    case DTB_QUEUE_KIND_YEAR:
      if (rule == 0) row = {8, SHAPE_DAY};
      if (rule == 1) row = {9, SHAPE_INTERVAL};
      return rule <= 1;
    default:
      return false;
  }
}

// Formats the row with or without the set count in front.
void FormatInterval(const IntervalRow& row, const _tagDTBQUEUE_SET_INFO& set, bool withCount,
                    uint32_t size, char* text) {
  // Both blocks list their rows in the same order, so one offset serves both forms: offset 3 is
  // message 0x093D with the set count and 0x0947 without.
  const char* format =
      SvcGetMessagePtr((withCount ? kMsgIntervalsWithCounts : kMsgIntervals) + row.offset);
  uint32_t n = set.interval;
  switch (row.shape) {
    case SHAPE_INTERVAL:
      if (withCount) Txtsnprintf(text, size, format, set.setCount, n);
      if (!withCount) Txtsnprintf(text, size, format, n);
      return;
    case SHAPE_WEEKDAY: {
      Weekday w(set.dayRule);
      if (withCount) Txtsnprintf(text, size, format, set.setCount, n, w.text);
      if (!withCount) Txtsnprintf(text, size, format, n, w.text);
      return;
    }
    case SHAPE_DAY: {
      Ordinal o(set.dayValue);
      if (withCount) Txtsnprintf(text, size, format, set.setCount, n, set.dayValue, o.text);
      if (!withCount) Txtsnprintf(text, size, format, n, set.dayValue, o.text);
      return;
    }
    case SHAPE_WEEK_OF_MONTH: {
      // Cannot wrap below 0, because IntervalRowOf assigns this shape only to rules 2 to 5.
      uint32_t week = set.dayRule - 1;
      Ordinal o(week);
      Weekday w(set.dayValue);
      if (withCount) Txtsnprintf(text, size, format, set.setCount, n, week, o.text, w.text);
      if (!withCount) Txtsnprintf(text, size, format, n, week, o.text, w.text);
      return;
    }
    // Handles SHAPE_WEEKDAY_OF_VALUE. It differs from SHAPE_WEEKDAY only in taking the weekday
    // from dayValue instead of dayRule.
    default: {
      Weekday w(set.dayValue);
      if (withCount) Txtsnprintf(text, size, format, set.setCount, n, w.text);
      if (!withCount) Txtsnprintf(text, size, format, n, w.text);
      return;
    }
  }
}

// The calendar views.
class Calendar {
 public:
  // Keeps a reference to the record and hands its address to each callback, so the record must
  // outlive the object.
  Calendar(const _tagDTBPRP_QUEUE& record, DTB_QUEUE_EVENT_CALLBACK callback, void* user)
      : r_(record), callback_(callback), user_(user) {}

  // Sends a table of 24 hours by `days` columns, for slots of at most an hour. A slot of 15
  // minutes gives 4 cells per hour. The first callback result other than SVC_OK ends the view and
  // is returned, and the closing codes are then not sent.
  uint32_t Hours(uint32_t time, uint32_t days) {
    uint32_t g = r_.minutesPerSlot;
    if (g == 0 || g > kMinutesPerHour) return SVC_BAD_ARGUMENT;
    uint32_t cells = kMinutesPerHour / g;
    _tagSYSDATETIME f = LocalFields(time);
    f.hour = 0;
    // Shifts the grid by the start time's minute within a slot, so the cell times shown are the
    // times slots begin. A start at 10:20 with 15 minute slots gives 20 % 15 = 5, and the cells
    // read 00:05, 00:20 and so on.
    f.minute = LocalFields(r_.startTime).minute % g;
    f.second = 0;
    uint32_t base = 0;
    SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&f, &base));
    uint32_t status = Call(DTB_QUEUE_HOURS_BEGIN, kHoursPerDay, cells);
    if (status == SVC_OK) status = Call(DTB_QUEUE_HOURS_DAYS_BEGIN);
    if (status == SVC_OK) status = Call(DTB_QUEUE_HOURS_DAYS_HEAD);
    for (uint32_t i = 0; status == SVC_OK && i < days; ++i) {
      status = Call(DTB_QUEUE_HOURS_DAY, i, Clamp(base + uint64_t{i} * kSecondsPerDay));
    }
    if (status == SVC_OK) status = Call(DTB_QUEUE_HOURS_DAYS_END);
    // Runs on through all hours without being reset, and is 64 bits wide so that days near the end
    // of the 32-bit range do not wrap.
    uint64_t cell = base;
    for (uint32_t j = 0; status == SVC_OK && j < kHoursPerDay; ++j) {
      char hourText[DTB_QUEUE_DATE_BYTES];
      // The hour heading shows the full hour, while the cells keep the shifted minutes held in
      // `cell`.
      f.minute = 0;
      f.hour = j;
      uint32_t hour = 0;
      SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&f, &hour));
      TimeText(hour, hourText);
      status = Call(DTB_QUEUE_HOURS_HOUR, j, cells, 0, 0, 0, hourText);
      for (uint32_t k = 0; status == SVC_OK && k < cells; ++k) {
        status = Cell(j, k, cells, days, cell);
        // The factor 60 turns the slot's minutes into seconds here.
        cell += uint64_t{g} * kMinutesPerHour;
      }
      if (status == SVC_OK) status = Call(DTB_QUEUE_HOURS_HOUR_END, j);
    }
    if (status == SVC_OK) status = Call(DTB_QUEUE_HOURS_END);
    return status;
  }

  // Sends six rows of seven days, for slots longer than an hour; shorter ones, including a length
  // of 0, are refused. As in Hours, a callback result other than SVC_OK stops the view at once.
  uint32_t Month(uint32_t time) {
    if (r_.minutesPerSlot <= kMinutesPerHour) return SVC_BAD_ARGUMENT;
    _tagSYSDATETIME f = LocalFields(time);
    uint32_t first = 0;
    uint32_t days = 0;
    SUP_IGNORE_STATUS(SvcGetDayOfWeek(f.year, f.month, 1, &first));
    SUP_IGNORE_STATUS(SvcGetNumberOfDaysInMonth(f.year, f.month, &days));
    uint32_t status = Call(DTB_QUEUE_MONTH_BEGIN, kMonthRows);
    if (status == SVC_OK) status = Call(DTB_QUEUE_MONTH_TITLE, f.year, f.month);
    for (uint32_t i = 0; status == SVC_OK && i < kMonthRows; ++i) {
      status = Call(DTB_QUEUE_MONTH_ROW, i);
      for (uint32_t j = 0; status == SVC_OK && j < kDaysPerWeek; ++j) {
        // The cell's position in the whole grid. If the 1st falls on weekday 3 in a month of 30
        // days, positions 3 to 32 are real days, and position 10 is day 10 - 3 + 1 = 8.
        uint32_t m = kDaysPerWeek * i + j;
        if (m < first || m >= first + days) {
          // Cells before the 1st and after the last day are still sent, with day 0 and no slot, so
          // the receiver gets seven cells in each row.
          status = Call(DTB_QUEUE_MONTH_DAY, i, j, 0, 0, DTB_QUEUE_NO_SLOT);
          continue;
        }
        _tagSYSDATETIME day = f;
        day.day = m - first + 1;
        // Asks for the last second of the day, to find a slot that begins at any hour of it. With
        // daily slots starting at 22:00 on the 1st, the end of the 2nd lies 25:59:59 after the
        // start and gives slot 1, whereas midnight would still give slot 0.
        day.hour = 23;
        day.minute = 59;
        day.second = 59;
        uint32_t at = 0;
        SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&day, &at));
        uint32_t slot = DTB_QUEUE_NO_SLOT;
        uint32_t kind = KindAt(at, slot);
        status = Call(DTB_QUEUE_MONTH_DAY, i, j, day.day, kind, slot);
      }
      if (status == SVC_OK) status = Call(DTB_QUEUE_MONTH_ROW_END, i);
    }
    if (status == SVC_OK) status = Call(DTB_QUEUE_MONTH_END);
    return status;
  }

  uint32_t List(uint32_t time, uint32_t count, bool runsOnly) {
    // A time before the schedule begins is moved to its start; OffsetOfTime would otherwise refuse
    // it.
    uint32_t from = std::max(time, r_.startTime);
    uint32_t slot = 0;
    // A time past the last slot, or a queue type without a slot grid, is an empty list: success
    // with no callback at all, not even the begin and end codes.
    if (dbcx_sched::OffsetOfTime(r_, r_, from, &slot) != SVC_OK) return SVC_OK;
    uint32_t status = Call(DTB_QUEUE_LIST_BEGIN);
    uint32_t end = SlotsInMap(r_);
    for (uint32_t shown = 0; status == SVC_OK && slot < end && shown < count; ++slot) {
      uint32_t kind = SlotValue(r_, slot) & DTB_QUEUE_EVENT_KIND;
      // Skipped slots do not count towards `count`, so the caller gets that many runs if the grid
      // holds them.
      if (runsOnly && kind == 0) continue;
      status = Call(DTB_QUEUE_LIST_ENTRY, Clamp(SlotTime(r_, slot)), kind, slot);
      ++shown;
    }
    if (status == SVC_OK) status = Call(DTB_QUEUE_LIST_END);
    return status;
  }

 private:
  // Holds a late time at the highest 32-bit value instead of letting it wrap to an early date.
  static uint32_t Clamp(uint64_t time) {
    return time > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(time);
  }

  static void TimeText(uint64_t time, char (&text)[DTB_QUEUE_DATE_BYTES]) {
    SUP_IGNORE_STATUS(SvcGetDateTimeString(Clamp(time), TIME_SHORT, sizeof text, text));
  }

  // Tells two empty cases apart: kind 0 with a slot number is a slot without a run, while
  // DTB_QUEUE_NO_SLOT means the time lies outside the grid.
  uint32_t KindAt(uint64_t time, uint32_t& slot) {
    slot = DTB_QUEUE_NO_SLOT;
    uint32_t found = 0;
    if (time > 0xFFFFFFFFu) return 0;
    if (dbcx_sched::OffsetOfTime(r_, r_, static_cast<uint32_t>(time), &found) != SVC_OK) return 0;
    slot = found;
    return SlotValue(r_, found) & DTB_QUEUE_EVENT_KIND;
  }

  // Sends one time of day across all day columns, stepping 86400 seconds per column.
  uint32_t Cell(uint32_t j, uint32_t k, uint32_t cells, uint32_t days, uint64_t time) {
    char text[DTB_QUEUE_DATE_BYTES];
    TimeText(time, text);
    uint32_t status = Call(DTB_QUEUE_HOURS_CELL, j, k, cells, 0, 0, text);
    for (uint32_t i = 0; status == SVC_OK && i < days; ++i) {
      uint32_t slot = DTB_QUEUE_NO_SLOT;
      uint32_t kind = KindAt(time + uint64_t{i} * kSecondsPerDay, slot);
      // A column outside the grid gets an empty text but is still sent, which keeps the columns
      // aligned.
      status = Call(DTB_QUEUE_HOURS_CELL_DAY, j, k, i, kind, slot,
                    slot == DTB_QUEUE_NO_SLOT ? "" : text);
    }
    if (status == SVC_OK) status = Call(DTB_QUEUE_HOURS_CELL_END, j, k);
    return status;
  }

  // Values that a code does not use arrive as 0, and the text as null. The callback's result is
  // returned unchanged, which is how it can stop a view.
  uint32_t Call(uint32_t code, uint32_t v1 = 0, uint32_t v2 = 0, uint32_t v3 = 0, uint32_t v4 = 0,
                uint32_t v5 = 0, const char* text = nullptr) {
    return callback_(&r_, code, v1, v2, v3, v4, v5, text, user_);
  }

  const _tagDTBPRP_QUEUE& r_;
  DTB_QUEUE_EVENT_CALLBACK callback_;
  void* user_;
};

}  // namespace

uint32_t EntQueueGetMediaSetNamesEx(const _tagDTBPRP_QUEUE* events,
                                    const _tagDTBPRP_QUEUE* settings, uint32_t ownSlot,
                                    uint32_t time, uint32_t* kind, uint32_t* index,
                                    uint32_t* setType, uint32_t* append, uint32_t kindNameSize,
                                    char* kindName, uint32_t nameSize, char* name) {
  // Emptied first, so the early returns in FindSetNames leave empty texts. The numbers are stored
  // after a failure as well, as far as they were found.
  Clear(kindNameSize, kindName);
  Clear(nameSize, name);
  SetNames found;
  uint32_t status = FindSetNames(*events, HeaderOf(*settings), ownSlot, time, found, kindNameSize,
                                 kindName, nameSize, name);
  Put(kind, found.kind);
  Put(index, found.index);
  Put(setType, found.setType);
  Put(append, found.append);
  return status;
}

uint32_t EntQueueGetMediaSetNames(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t* kind,
                                  uint32_t* index, uint32_t* setType, uint32_t* append,
                                  uint32_t kindNameSize, char* kindName, uint32_t nameSize,
                                  char* name) {
  // With ownSlot 0, an empty slot still reports the highest kind due up to it, unless fixed naming
  // is on.
  return EntQueueGetMediaSetNamesEx(record, record, 0, time, kind, index, setType, append,
                                    kindNameSize, kindName, nameSize, name);
}

void EntQueueGetNextMediaSet(const _tagDTBPRP_QUEUE* record, uint32_t size, char* buffer) {
  Clear(size, buffer);
  uint32_t next = 0;
  if (EntQueueGetNextRunTime(record, &next) != SVC_OK) return;
  // The name is built locally and copied only on success, so the caller's buffer holds either the
  // finished name or the empty text set above.
  char name[DTB_QUEUE_NAME_BYTES] = {};
  SetNames found;
  if (FindSetNames(*record, HeaderOf(*record), 0, next, found, 0, nullptr, sizeof name, name) !=
      SVC_OK) {
    return;
  }
  Copy(name, size, buffer);
}

void EntQueueGetMainRotationFolderName(uint32_t size, char* buffer) {
  Copy(SvcGetMessagePtr(kMsgRotationFolder), size, buffer);
}

// Each call reports the next run and moves the state on. The caller must zero the state before the
// first call and pass it back unchanged, since the header copy in it carries the rotation from run
// to run.
uint32_t EntQueueEnumSets(const _tagDTBPRP_QUEUE* record, _tagDTBQUEUE_SET_ENUM* state) {
  _tagDTBQUEUE_SET_ENUM& s = *state;
  // Taken once at the start. Copying again later would undo the advances made by
  // AdvanceCurrentSet.
  if (s.nextSlot == 0) std::memcpy(s.header, record, sizeof s.header);
  for (;;) {
    uint32_t slot = s.nextSlot++;
    uint32_t kind = 0;
    uint32_t status = EntQueueGetEvent(record, slot, &kind);
    if (status == SVC_OK) status = EntQueueGetTimeOfOffset(record, slot, &s.runTime);
    if (status != SVC_OK) {
      // Steps back so that the next call asks for the same slot again instead of moving past the
      // end.
      --s.nextSlot;
      return status;
    }
    if (kind != 0) break;
  }
  SetNames found;
  // The 1 asks for the slot's own kind, because the enumeration reports each run separately.
  uint32_t status = FindSetNames(*record, HeaderOf(s.header), 1, s.runTime, found,
                                 sizeof s.setKindName, s.setKindName, sizeof s.setName, s.setName);
  if (status != SVC_OK) return status;
  s.setType = found.setType;
  s.append = found.append;
  FillTexts(s);
  // Must come after the names are made: this run uses the current set and the next run of the same
  // kind uses the following one.
  AdvanceCurrentSet(s, found.kind);
  return SVC_OK;
}

// The set of a run depends on the runs before it, so the enumeration is replayed from slot 0. For
// an empty slot the text describes the next run: with runs in slots 4 and 7, asking for slot 5
// describes slot 7. `settings` decides only whether there is any rotation to show.
uint32_t EntQueueGetProjectedMediaSetInfoTextEx(const _tagDTBPRP_QUEUE* record,
                                                const _tagDTBPRP_QUEUE* settings, uint32_t slot,
                                                uint32_t size, char* buffer) {
  Clear(size, buffer);
  if (EntQueueIsQueueRotation(settings) == 0) return SVC_OK;
  _tagDTBQUEUE_SET_ENUM state{};
  while (state.nextSlot <= slot) {
    uint32_t status = EntQueueEnumSets(record, &state);
    if (status != SVC_OK) return status;
  }
  Txtsnprintf(buffer, size, SvcGetMessagePtr(kMsgProjectedSet), state.setTypeText, state.appendText,
              state.setKindName, state.setName, state.dateText, state.timeText);
  return SVC_OK;
}

uint32_t EntQueueGetProjectedMediaSetInfoText(const _tagDTBPRP_QUEUE* record, uint32_t slot,
                                              uint32_t size, char* buffer) {
  return EntQueueGetProjectedMediaSetInfoTextEx(record, record, slot, size, buffer);
}

uint32_t EntQueueGetIntervalInfoTextEx(const _tagDTBPRP_QUEUE*, const _tagDTBPRP_QUEUE* settings,
                                       uint32_t kind, uint32_t size, char* buffer) {
  // Written first as the answer for the cases below that return early: a kind out of range, a
  // disabled set or a rule without a text. All of these count as success.
  Copy(SvcGetMessagePtr(kMsgNotScheduled), size, buffer);
  if (kind >= DTB_QUEUE_SET_KINDS) return SVC_OK;
  const _tagDTBQUEUE_SET_INFO& set = settings->mediaSetInfo[kind];
  IntervalRow row{};
  if (set.enabled == 0 || !IntervalRowOf(kind, set.dayRule, row)) return SVC_OK;
  bool rotation = settings->rotationAllowed == 1 && settings->rotationType != DTB_ROTATION_NONE;
  char interval[DTB_QUEUE_INTERVAL_BYTES];
  // The same flag selects the message form with the set count, because a count matters only when
  // sets rotate.
  FormatInterval(row, set, rotation, sizeof interval, interval);
  if (!rotation) {
    Copy(interval, size, buffer);
    return SVC_OK;
  }
  bool appends = kind == DTB_QUEUE_KIND_DAY && settings->rotationType == DTB_ROTATION_DAILY_APPEND;
  Txtsnprintf(buffer, size, SvcGetMessagePtr(kMsgRotationInterval), SetTypeText(set.setType),
              SvcGetMessagePtr(appends ? kMsgAppend : kMsgOverwrite), interval);
  return SVC_OK;
}

uint32_t EntQueueGetIntervalInfoText(const _tagDTBPRP_QUEUE* record, uint32_t kind, uint32_t size,
                                     char* buffer) {
  return EntQueueGetIntervalInfoTextEx(record, record, kind, size, buffer);
}

// The meaning of `count` depends on the view: days in the hour grid, entries in the two lists, and
// nothing in the month grid.
uint32_t EntQueueEnumEventsEx(const _tagDTBPRP_QUEUE* record, uint32_t view, uint32_t time,
                              uint32_t count, DTB_QUEUE_EVENT_CALLBACK callback, void* user) {
  if (record->queueType == DTB_QUEUE_NONE || record->queueType == DTB_QUEUE_NOW) {
    return SVC_BAD_ARGUMENT;
  }
  Calendar calendar(*record, callback, user);
  switch (view) {
    case DTB_QUEUE_VIEW_HOURS:
      return calendar.Hours(time, count);
    case DTB_QUEUE_VIEW_MONTH:
      return calendar.Month(time);
    case DTB_QUEUE_VIEW_RUNS:
    case DTB_QUEUE_VIEW_SLOTS:
      return calendar.List(time, count, view == DTB_QUEUE_VIEW_RUNS);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

uint32_t EntQueueEnumEvents(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t count,
                            DTB_QUEUE_EVENT_CALLBACK callback, void* user) {
  // Chooses the view by subDaily, but Hours and Month check the slot length themselves and may
  // still refuse it.
  uint32_t view = record->subDaily == 1 ? DTB_QUEUE_VIEW_HOURS : DTB_QUEUE_VIEW_MONTH;
  return EntQueueEnumEventsEx(record, view, time, count, callback, user);
}
