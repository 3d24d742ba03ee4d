// Schedule records: schedule types, rotation presets, media set records, the rebuild of the
// event map and the next-run rule. Everything works on a record in the caller's memory and
// takes no lock; the catalog service calls these under its catalog lock.
#include <cstring>
#include <iterator>

#include "dbcxsched_int.h"
#include "sup/status.h"

namespace {

using dbcx_sched::HasSlotGrid;
using dbcx_sched::LocalFields;
using dbcx_sched::PutSlotValue;
using dbcx_sched::SlotsInMap;
using dbcx_sched::SlotTime;
using dbcx_sched::SlotValue;

constexpr uint32_t kLastTime = 0xFFFFFFFFu;
constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kMinutesPerHour = 60;
constexpr uint32_t kMinutesPerDay = 1440;
constexpr uint32_t kMinutesPerWeek = 10080;
constexpr uint32_t kDaysPerWeek = 7;
constexpr uint32_t kRunHour = 23;  // new schedules start today at 23:00
constexpr uint32_t kEveryDay = 0x7F;
constexpr uint32_t kMondayToFriday = 0x3E;
constexpr uint32_t kEveryHour = 0xFFFFFF;
constexpr uint32_t kEveryMonth = 0xFFF;
constexpr uint32_t kFriday = 5;
constexpr uint32_t kLastPreset = DTB_ROTATION_DAILY_APPEND;
constexpr uint32_t kNoPreset = 11;
constexpr uint32_t kMoveBackAny = 0x7FFFFFFF;
// Sub-daily slot lengths, longest first: the first that divides the minute interval wins.
constexpr uint32_t kMinuteSlotLengths[] = {60, 30, 15, 12, 10, 5, 4, 3, 2};

// Month rules.
enum : uint32_t {
  MONTH_ON_DAY = 0,
  MONTH_LAST_DAY = 1,
  MONTH_FIRST_WEEK = 2,
  MONTH_LAST_WEEK = 6,
};

struct PresetSet {
  uint32_t kind;
  _tagDTBQUEUE_SET_INFO info;
};

struct Preset {
  uint32_t count;
  PresetSet sets[6];
};

constexpr _tagDTBQUEUE_SET_INFO Set(uint32_t type, uint32_t count, uint32_t interval = 1,
                                    uint32_t dayRule = 0, uint32_t monthMask = 0) {
  return {1, type, count, 0, interval, dayRule, 0, monthMask};
}

constexpr uint32_t kIncr = DTB_QUEUE_SET_INCREMENTAL;
constexpr uint32_t kDiff = DTB_QUEUE_SET_DIFFERENTIAL;
constexpr uint32_t kFull = DTB_QUEUE_SET_FULL;

constexpr Preset Gfs(uint32_t days, uint32_t weeks, uint32_t months) {
  return {4,
          {{DTB_QUEUE_KIND_DAY, Set(kIncr, days)},
           {DTB_QUEUE_KIND_WEEK, Set(kFull, weeks, 1, kFriday)},
           {DTB_QUEUE_KIND_MONTH, Set(kFull, months, 1, MONTH_LAST_DAY, kEveryMonth)},
           {DTB_QUEUE_KIND_YEAR, Set(kFull, 2, 1, 1)}}};
}

constexpr Preset Simple(uint32_t dayType, uint32_t days, uint32_t weeks, uint32_t months) {
  return {3,
          {{DTB_QUEUE_KIND_DAY, Set(dayType, days)},
           {DTB_QUEUE_KIND_WEEK, Set(kFull, weeks, 1, kFriday)},
           {DTB_QUEUE_KIND_MONTH, Set(kFull, months, 1, MONTH_LAST_DAY, kEveryMonth)}}};
}

// Indexed by preset; 11 is no preset and is refused before this table is read.
constexpr Preset kPresets[] = {
    {1, {{DTB_QUEUE_KIND_DAY, Set(kFull, 1)}}},
    Gfs(12, 8, 8),
    Gfs(8, 8, 7),
    Gfs(6, 6, 6),
    Simple(kIncr, 4, 4, 4),
    Simple(kIncr, 4, 4, 3),
    Simple(kIncr, 4, 3, 3),
    Simple(kFull, 3, 1, 2),
    Simple(kFull, 2, 1, 1),
    {5,
     {{DTB_QUEUE_KIND_HOUR, Set(kIncr, 24)},
      {DTB_QUEUE_KIND_DAY, Set(kFull, 12)},
      {DTB_QUEUE_KIND_WEEK, Set(kFull, 8, 1, kFriday)},
      {DTB_QUEUE_KIND_MONTH, Set(kFull, 8, 1, MONTH_LAST_DAY, kEveryMonth)},
      {DTB_QUEUE_KIND_YEAR, Set(kFull, 2, 1, 1)}}},
    {6,
     {{DTB_QUEUE_KIND_MINUTE, Set(kIncr, 12, 15)},
      {DTB_QUEUE_KIND_HOUR, Set(kDiff, 24)},
      {DTB_QUEUE_KIND_DAY, Set(kFull, 8)},
      {DTB_QUEUE_KIND_WEEK, Set(kFull, 8, 1, kFriday)},
      {DTB_QUEUE_KIND_MONTH, Set(kFull, 8, 1, MONTH_LAST_DAY, kEveryMonth)},
      {DTB_QUEUE_KIND_YEAR, Set(kFull, 2, 1, 1)}}},
    {},
    Gfs(12, 8, 8),
    {2, {{DTB_QUEUE_KIND_DAY, Set(kIncr, 4)}, {DTB_QUEUE_KIND_WEEK, Set(kFull, 4, 1, kFriday)}}},
};
static_assert(std::size(kPresets) == kLastPreset + 1);

// What a disabled record reads as, by kind.
constexpr _tagDTBQUEUE_SET_INFO kDefaults[DTB_QUEUE_SET_KINDS] = {
    {},
    {0, kDiff, 10, 0, 15, 0, 0, 0},
    {0, kDiff, 24, 0, 1, 0, 0, 0},
    {0, kFull, 10, 0, 1, 0, 0, 0},
    {0, kFull, 5, 0, 1, kFriday, 0, 0},
    {0, kFull, 12, 0, 1, MONTH_LAST_DAY, 5, kEveryMonth},
    {0, kFull, 5, 0, 1, 1, 365, 0},
    {},
};

uint32_t DayOfWeekOf(const _tagDTBPRP_QUEUE& record, uint32_t slot) {
  return LocalFields(SlotTime(record, slot)).dayOfWeek;
}

bool Has(uint32_t mask, uint32_t bit) {
  return bit < 32 && ((mask >> bit) & 1u) != 0;
}

uint32_t DaysInMonth(const _tagSYSDATETIME& fields) {
  uint32_t days = 0;
  SUP_IGNORE_STATUS(SvcGetNumberOfDaysInMonth(fields.year, fields.month, &days));
  return days;
}

uint32_t SlotCountFrom(uint32_t startTime, uint32_t minutesPerSlot) {
  uint32_t count = (kLastTime - startTime) / minutesPerSlot / kSecondsPerMinute;
  return std::min<uint32_t>(count, DTB_QUEUE_MAX_SLOTS);
}

uint32_t TodayAtRunHour() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  _tagSYSDATETIME fields = LocalFields(now);
  fields.hour = kRunHour;
  fields.minute = 0;
  fields.second = 0;
  uint32_t time = 0;
  SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&fields, &time));
  return time;
}

// One rebuild of the event map: the grid of the record and the marks of one kind.
class Rebuild {
 public:
  explicit Rebuild(_tagDTBPRP_QUEUE& record) : r_(record) {}

  void Run() {
    // Intervals of 0 count as 1 before the slot length is chosen: 0 would divide by every
    // length and leave the minute kind without a step.
    for (_tagDTBQUEUE_SET_INFO& info : r_.mediaSetInfo) {
      if (info.enabled != 0 && info.interval == 0) info.interval = 1;
    }
    uint32_t length = SlotLength();
    r_.slotCount = SlotCountFrom(r_.startTime, length);
    Clear(length);
    r_.minutesPerSlot = length;
    count_ = r_.slotCount;
    daySlots_ = kMinutesPerDay / length;
    uint32_t highest = 0;
    for (uint32_t kind = 0; kind < DTB_QUEUE_SET_KINDS; ++kind) {
      _tagDTBQUEUE_SET_INFO& info = r_.mediaSetInfo[kind];
      if (info.enabled == 0) continue;
      highest = kind;
      MarkKind(kind, info);
    }
    if (count_ > 0) Mark(0, highest);
  }

 private:
  uint32_t SlotLength() {
    const _tagDTBQUEUE_SET_INFO& minute = r_.mediaSetInfo[DTB_QUEUE_KIND_MINUTE];
    r_.subDaily = 1;
    if (minute.enabled != 0) {
      for (uint32_t length : kMinuteSlotLengths) {
        if (minute.interval % length == 0) return length;
      }
      return 1;
    }
    if (r_.mediaSetInfo[DTB_QUEUE_KIND_HOUR].enabled != 0) return kMinutesPerHour;
    r_.subDaily = 0;
    return kMinutesPerDay;
  }

  // A new slot length drops every slot, fixed ones too; otherwise fixed slots keep their
  // place, and one whose record is disabled keeps it without a run.
  void Clear(uint32_t length) {
    if (length != r_.minutesPerSlot) {
      std::memset(r_.events, 0, sizeof r_.events);
      return;
    }
    for (uint32_t slot = 0; slot < r_.slotCount; ++slot) {
      uint32_t value = SlotValue(r_, slot);
      if ((value & DTB_QUEUE_EVENT_FIXED) == 0) {
        PutSlotValue(r_, slot, 0);
      } else if (r_.mediaSetInfo[value & DTB_QUEUE_EVENT_KIND].enabled == 0) {
        PutSlotValue(r_, slot, DTB_QUEUE_EVENT_FIXED);
      }
    }
  }

  void Mark(uint32_t slot, uint32_t kind) {
    if ((SlotValue(r_, slot) & DTB_QUEUE_EVENT_FIXED) != 0) return;
    PutSlotValue(r_, slot, kind);
  }

  // Runs of weeks, months and years move back to the nearest allowed day, never before the
  // first day of the map.
  void MarkMovedBack(uint32_t slot, uint32_t kind) {
    uint32_t allowed = r_.dayOfWeekMask & kMoveBackAny;
    if (allowed != 0 && allowed != kMoveBackAny) {
      while (!Has(allowed, DayOfWeekOf(r_, slot))) {
        if (slot < daySlots_) return;
        slot -= daySlots_;
      }
    }
    Mark(slot, kind);
  }

  void MarkKind(uint32_t kind, const _tagDTBQUEUE_SET_INFO& info) {
    switch (kind) {
      case DTB_QUEUE_KIND_MINUTE:
        return MarkWithinDays(kind, info.interval / r_.minutesPerSlot);
      case DTB_QUEUE_KIND_HOUR:
        return MarkWithinDays(kind, info.interval * kMinutesPerHour / r_.minutesPerSlot);
      case DTB_QUEUE_KIND_DAY:
        return MarkDays(kind, info.interval);
      case DTB_QUEUE_KIND_WEEK:
        return MarkWeeks(kind, info);
      case DTB_QUEUE_KIND_MONTH:
        if (info.dayRule <= MONTH_LAST_DAY) return MarkMatchingDays(kind, info);
        return MarkWeeksOfMonth(kind, info);
      case DTB_QUEUE_KIND_YEAR:
        return MarkMatchingDays(kind, info);
      default:
        return;
    }
  }

  void MarkWithinDays(uint32_t kind, uint32_t step) {
    for (uint64_t slot = 0; slot < count_; slot += step) {
      _tagSYSDATETIME f = LocalFields(SlotTime(r_, static_cast<uint32_t>(slot)));
      if (Has(r_.hourOfDayMask, f.hour) && Has(r_.dayOfWeekMask, f.dayOfWeek)) {
        Mark(static_cast<uint32_t>(slot), kind);
      }
    }
  }

  void MarkDays(uint32_t kind, uint32_t interval) {
    uint64_t step = static_cast<uint64_t>(interval) * daySlots_;
    for (uint64_t slot = 0; slot < count_; slot += step) {
      if (Has(r_.dayOfWeekMask, DayOfWeekOf(r_, static_cast<uint32_t>(slot)))) {
        Mark(static_cast<uint32_t>(slot), kind);
      }
    }
  }

  // The first day slot that falls on the weekday, or the slot count when none does.
  uint32_t FirstWeekday(uint32_t dayOfWeek) {
    for (uint32_t slot = 0; slot < count_; slot += daySlots_) {
      if (DayOfWeekOf(r_, slot) == dayOfWeek) return slot;
    }
    return count_;
  }

  void MarkWeeks(uint32_t kind, const _tagDTBQUEUE_SET_INFO& info) {
    uint64_t step = static_cast<uint64_t>(info.interval) * kMinutesPerWeek / r_.minutesPerSlot;
    for (uint64_t slot = FirstWeekday(info.dayRule); slot < count_; slot += step) {
      MarkMovedBack(static_cast<uint32_t>(slot), kind);
    }
  }

  bool Matches(uint32_t kind, const _tagDTBQUEUE_SET_INFO& info, const _tagSYSDATETIME& f) {
    if (kind == DTB_QUEUE_KIND_YEAR) {
      return info.dayRule == 0 ? f.dayOfYear == info.dayValue : (f.month == 12 && f.day == 31);
    }
    return info.dayRule == MONTH_ON_DAY ? f.day == info.dayValue : f.day == DaysInMonth(f);
  }

  // The first matching day runs, then every interval-th matching day; a month outside the
  // mask still counts as the run it would have been.
  void MarkMatchingDays(uint32_t kind, const _tagDTBQUEUE_SET_INFO& info) {
    uint32_t counter = info.interval;
    for (uint32_t slot = 0; slot < count_; slot += daySlots_) {
      _tagSYSDATETIME f = LocalFields(SlotTime(r_, slot));
      if (!Matches(kind, info, f)) continue;
      if (counter == info.interval) {
        if (kind == DTB_QUEUE_KIND_YEAR || Has(info.monthMask, f.month - 1)) {
          MarkMovedBack(slot, kind);
        }
        counter = 0;
      }
      ++counter;
    }
  }

  void MarkWeeksOfMonth(uint32_t kind, const _tagDTBQUEUE_SET_INFO& info) {
    if (info.dayRule > MONTH_LAST_WEEK) return;
    uint32_t step = kDaysPerWeek * daySlots_;
    for (uint32_t slot = FirstWeekday(info.dayValue); slot < count_; slot += step) {
      _tagSYSDATETIME f = LocalFields(SlotTime(r_, slot));
      if (!Has(info.monthMask, f.month - 1)) continue;
      bool inWeek = info.dayRule == MONTH_LAST_WEEK
                        ? f.day + kDaysPerWeek > DaysInMonth(f)
                        : (f.day - 1) / kDaysPerWeek == info.dayRule - MONTH_FIRST_WEEK;
      if (inWeek) MarkMovedBack(slot, kind);
    }
  }

  _tagDTBPRP_QUEUE& r_;
  uint32_t count_ = 0;
  uint32_t daySlots_ = 1;
};

void RebuildEvents(_tagDTBPRP_QUEUE& record) {
  if (record.queueType != DTB_QUEUE_REPEATEDLY) return;
  Rebuild(record).Run();
}

uint32_t ApplyPreset(_tagDTBPRP_QUEUE& record, uint32_t preset) {
  if (preset == record.rotationType) return SVC_OK;
  if (record.rotationAllowed == 0) preset = DTB_ROTATION_NONE;
  if (record.queueType < DTB_QUEUE_REPEATEDLY) return SVC_OK;
  if (record.queueType > DTB_QUEUE_REPEATEDLY) return SVC_BAD_ARGUMENT;
  record.dayOfWeekMask = kMondayToFriday;
  record.hourOfDayMask = kEveryHour;
  record.rotationFlags = 0;
  std::memset(record.mediaSetInfo, 0, sizeof record.mediaSetInfo);
  if (preset == kNoPreset || preset > kLastPreset) return SVC_BAD_ARGUMENT;
  const Preset& p = kPresets[preset];
  for (uint32_t i = 0; i < p.count; ++i) record.mediaSetInfo[p.sets[i].kind] = p.sets[i].info;
  record.rotationType = preset;
  RebuildEvents(record);
  return SVC_OK;
}

uint32_t StoreAndRebuild(_tagDTBPRP_QUEUE* record, uint32_t _tagDTBPRP_QUEUE::*field,
                         uint32_t value) {
  if (record->*field == value) return SVC_OK;
  record->*field = value;
  RebuildEvents(*record);
  return SVC_OK;
}

uint32_t Get(const _tagDTBPRP_QUEUE* record, uint32_t _tagDTBPRP_QUEUE::*field, uint32_t* value) {
  *value = record->*field;
  return SVC_OK;
}

}  // namespace

uint32_t EntQueueSetQueueType(_tagDTBPRP_QUEUE* record, uint32_t type) {
  _tagDTBPRP_QUEUE& r = *record;
  if (type == r.queueType) return SVC_OK;
  uint32_t today = TodayAtRunHour();
  r.queueType = type;
  std::memset(r.events, 0, sizeof r.events);
  switch (type) {
    case DTB_QUEUE_NONE:
    case DTB_QUEUE_NOW:
    case DTB_QUEUE_ON:
      r.startTime = type == DTB_QUEUE_NONE ? 0 : today;
      r.minutesPerSlot = 0;
      r.dayOfWeekMask = 0;
      r.hourOfDayMask = 0;
      r.subDaily = 0;
      SUP_IGNORE_STATUS(ApplyPreset(r, DTB_ROTATION_NONE));
      break;
    case DTB_QUEUE_SELECTED:
      r.startTime = today;
      r.dayOfWeekMask = kEveryDay;
      r.hourOfDayMask = kEveryHour;
      SUP_IGNORE_STATUS(ApplyPreset(r, DTB_ROTATION_NONE));
      r.minutesPerSlot = kMinutesPerDay;
      r.subDaily = 0;
      r.slotCount = SlotCountFrom(r.startTime, kMinutesPerDay);
      std::memset(r.events, 0, sizeof r.events);
      {
        _tagDTBQUEUE_SET_INFO& day = r.mediaSetInfo[DTB_QUEUE_KIND_DAY];
        uint32_t current = day.currentSet;
        day = Set(kFull, 1);
        day.currentSet = current;
      }
      break;
    case DTB_QUEUE_REPEATEDLY:
      r.startTime = today;
      r.dayOfWeekMask = kMondayToFriday;
      r.hourOfDayMask = kEveryHour;
      r.subDaily = 0;
      SUP_IGNORE_STATUS(ApplyPreset(r, DTB_ROTATION_NONE));
      RebuildEvents(r);
      break;
    default:
      break;
  }
  return SVC_OK;
}

uint32_t EntQueueGetQueueType(const _tagDTBPRP_QUEUE* record, uint32_t* type) {
  return Get(record, &_tagDTBPRP_QUEUE::queueType, type);
}

uint32_t EntQueueSetRotationType(_tagDTBPRP_QUEUE* record, uint32_t preset) {
  return ApplyPreset(*record, preset);
}

uint32_t EntQueueGetRotationType(const _tagDTBPRP_QUEUE* record, uint32_t* preset) {
  *preset = record->rotationAllowed != 0 ? record->rotationType : DTB_ROTATION_NONE;
  return SVC_OK;
}

uint32_t EntQueueSetDayOfWeekMask(_tagDTBPRP_QUEUE* record, uint32_t mask) {
  return StoreAndRebuild(record, &_tagDTBPRP_QUEUE::dayOfWeekMask, mask);
}

uint32_t EntQueueGetDayOfWeekMask(const _tagDTBPRP_QUEUE* record, uint32_t* mask) {
  return Get(record, &_tagDTBPRP_QUEUE::dayOfWeekMask, mask);
}

uint32_t EntQueueSetHourOfDayMask(_tagDTBPRP_QUEUE* record, uint32_t mask) {
  return StoreAndRebuild(record, &_tagDTBPRP_QUEUE::hourOfDayMask, mask);
}

uint32_t EntQueueGetHourOfDayMask(const _tagDTBPRP_QUEUE* record, uint32_t* mask) {
  return Get(record, &_tagDTBPRP_QUEUE::hourOfDayMask, mask);
}

uint32_t EntQueueSetStartTime(_tagDTBPRP_QUEUE* record, uint32_t time) {
  return StoreAndRebuild(record, &_tagDTBPRP_QUEUE::startTime, time);
}

uint32_t EntQueueGetStartTime(const _tagDTBPRP_QUEUE* record, uint32_t* time) {
  return Get(record, &_tagDTBPRP_QUEUE::startTime, time);
}

uint32_t EntQueueSetRotationFlags(_tagDTBPRP_QUEUE* record, uint32_t flags) {
  record->rotationFlags = flags;
  return SVC_OK;
}

uint32_t EntQueueGetRotationFlags(const _tagDTBPRP_QUEUE* record, uint32_t* flags) {
  return Get(record, &_tagDTBPRP_QUEUE::rotationFlags, flags);
}

uint32_t EntQueueSetMediaSetInfo(_tagDTBPRP_QUEUE* record, uint32_t kind,
                                 _tagDTBQUEUE_SET_INFO* info) {
  if (kind >= DTB_QUEUE_SET_KINDS) return SVC_BAD_ARGUMENT;
  info->interval = std::min<uint32_t>(info->interval, DTB_QUEUE_MAX_INTERVAL);
  if (info->enabled != 0 && info->setCount == 0) info->setCount = 1;
  record->mediaSetInfo[kind] = *info;
  RebuildEvents(*record);
  return SVC_OK;
}

uint32_t EntQueueGetMediaSetInfoEx(const _tagDTBPRP_QUEUE*, const _tagDTBPRP_QUEUE* settings,
                                   uint32_t kind, _tagDTBQUEUE_SET_INFO* info) {
  if (kind >= DTB_QUEUE_SET_KINDS) return SVC_BAD_ARGUMENT;
  const _tagDTBQUEUE_SET_INFO& stored = settings->mediaSetInfo[kind];
  *info = stored.enabled != 0 ? stored : kDefaults[kind];
  return SVC_OK;
}

uint32_t EntQueueGetMediaSetInfo(const _tagDTBPRP_QUEUE* record, uint32_t kind,
                                 _tagDTBQUEUE_SET_INFO* info) {
  return EntQueueGetMediaSetInfoEx(record, record, kind, info);
}

uint32_t EntQueueSetEvent(_tagDTBPRP_QUEUE* record, uint32_t slot, uint32_t kind) {
  if (slot >= SlotsInMap(*record) || kind > DTB_QUEUE_EVENT_KIND) return SVC_BAD_ARGUMENT;
  if (kind != 0 && record->mediaSetInfo[kind].enabled == 0) return SVC_BAD_ARGUMENT;
  PutSlotValue(*record, slot, kind | DTB_QUEUE_EVENT_FIXED);
  return SVC_OK;
}

uint32_t EntQueueGetEvent(const _tagDTBPRP_QUEUE* record, uint32_t slot, uint32_t* kind) {
  if (slot >= SlotsInMap(*record)) return SVC_BAD_ARGUMENT;
  *kind = SlotValue(*record, slot) & DTB_QUEUE_EVENT_KIND;
  return SVC_OK;
}

uint32_t EntQueueGetEventByTime(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t* kind) {
  uint32_t slot = 0;
  uint32_t status = EntQueueGetOffsetOfTime(record, time, &slot);
  if (status != SVC_OK) return status;
  return EntQueueGetEvent(record, slot, kind);
}

uint32_t EntQueueGetTimeOfOffsetEx(const _tagDTBPRP_QUEUE* events, const _tagDTBPRP_QUEUE* settings,
                                   uint32_t slot, uint32_t* time) {
  if (!HasSlotGrid(*settings)) return SVC_BAD_ARGUMENT;
  uint64_t at = SlotTime(*events, slot);
  if (at > kLastTime) return SVC_BAD_ARGUMENT;
  *time = static_cast<uint32_t>(at);
  return SVC_OK;
}

uint32_t EntQueueGetTimeOfOffset(const _tagDTBPRP_QUEUE* record, uint32_t slot, uint32_t* time) {
  return EntQueueGetTimeOfOffsetEx(record, record, slot, time);
}

uint32_t EntQueueGetOffsetOfTimeEx(const _tagDTBPRP_QUEUE* events, const _tagDTBPRP_QUEUE* settings,
                                   uint32_t time, uint32_t* slot) {
  return dbcx_sched::OffsetOfTime(*events, *settings, time, slot);
}

uint32_t EntQueueGetOffsetOfTime(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t* slot) {
  return EntQueueGetOffsetOfTimeEx(record, record, time, slot);
}

uint32_t EntQueueGetNextRunTimeEx(const _tagDTBPRP_QUEUE* events, const _tagDTBPRP_QUEUE* settings,
                                  uint32_t* time) {
  switch (settings->queueType) {
    case DTB_QUEUE_NONE:
      return SVC_NOT_FOUND;
    case DTB_QUEUE_NOW:
      return SvcGetTime(time);
    case DTB_QUEUE_ON:
      *time = settings->startTime;
      return SVC_OK;
    case DTB_QUEUE_SELECTED:
    case DTB_QUEUE_REPEATEDLY:
      break;
    default:
      return SVC_OK;
  }
  // Under fixed naming a past run keeps the name of its own date, so the search starts now.
  uint32_t first = 0;
  if ((settings->rotationFlags & DTB_QUEUE_FIXED_NAMING) != 0) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTime(&now));
    uint32_t status = EntQueueGetOffsetOfTimeEx(events, settings, now, &first);
    if (status != SVC_OK) {
      if (now >= settings->startTime) return status;
      first = 0;
    }
  }
  uint32_t count = std::min(SlotsInMap(*settings), SlotsInMap(*events));
  for (uint32_t slot = first; slot < count; ++slot) {
    if ((SlotValue(*events, slot) & DTB_QUEUE_EVENT_KIND) == 0) continue;
    return EntQueueGetTimeOfOffsetEx(events, settings, slot, time);
  }
  return SVC_NOT_FOUND;
}

uint32_t EntQueueGetNextRunTime(const _tagDTBPRP_QUEUE* record, uint32_t* time) {
  return EntQueueGetNextRunTimeEx(record, record, time);
}

uint32_t EntQueueIsQueueRotation(const _tagDTBPRP_QUEUE* record) {
  return record->queueType == DTB_QUEUE_REPEATEDLY && record->rotationType != 0 ? 1 : 0;
}

uint32_t EntQueueHasRotationChanged(const _tagDTBPRP_QUEUE* first, const _tagDTBPRP_QUEUE* second) {
  if (first->queueType != second->queueType || first->rotationType != second->rotationType ||
      first->rotationFlags != second->rotationFlags) {
    return 1;
  }
  for (uint32_t kind = 0; kind < DTB_QUEUE_SET_KINDS; ++kind) {
    const _tagDTBQUEUE_SET_INFO& a = first->mediaSetInfo[kind];
    const _tagDTBQUEUE_SET_INFO& b = second->mediaSetInfo[kind];
    if (a.enabled != b.enabled || a.interval != b.interval || a.setCount != b.setCount ||
        a.currentSet != b.currentSet || a.setType != b.setType) {
      return 1;
    }
  }
  return 0;
}
