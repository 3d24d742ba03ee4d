// The process's time settings (the clock that reads them is the core's, core/clock.cpp), and
// the calendar arithmetic of time values: calendar records, the packed FAT date and time, day
// flags and intervals. The calendar is the
// Gregorian one over the whole range of a time value; sums that could pass 32 bits are taken
// in 64.
#include "sup/datetime.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "clock_int.h"
#include "datetime_int.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "thread_int.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kFirstYear = 1970;
constexpr uint32_t kDosFirstYear = 1980;
constexpr uint64_t kLastTime = 0xFFFFFFFFu;
constexpr uint32_t kPatternKinds = TIME_FIXED + 1;
constexpr uint32_t kPatternWords = kPatternSlotBytes / sizeof(uint64_t);

constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Built-in patterns by kind, until the kernel start-up sets the profile's.
constexpr const char* kBuiltInPatterns[kPatternKinds] = {
    "%2d %2m %6d, %y %4h:%n:%s %i",  // DATETIME_LONG
    "%d-%2m-%y %4h:%n %i",           // DATETIME_SHORT
    "%m/%d/%y %h:%n:%s",             // DATETIME_FIXED
    "%2d %2m %6d, %y",               // DATE_LONG
    "%d-%2m-%y",                     // DATE_SHORT
    "%m/%d/%y",                      // DATE_FIXED
    "%4h:%n:%s %i",                  // TIME_LONG
    "%4h:%n %i",                     // TIME_SHORT
    "%h:%n:%s",                      // TIME_FIXED
};

// Profile keys of the patterns by kind, in section "international".
constexpr const char* kPatternKeys[kPatternKinds] = {
    "dateTimeLong", "dateTimeShort", "dateTimeFixed", "dateLong",  "dateShort",
    "dateFixed",    "timeLong",      "timeShort",     "timeFixed",
};

constexpr char kInternationalSection[] = "international";
constexpr char kDateOrderKey[] = "dateFormat";
constexpr char kDebugSection[] = "debug";
constexpr char kOffsetKey[] = "systemTimeOffset";
constexpr char kOffsetUnitsKey[] = "systemTimeOffsetUnits";
constexpr char kDefaultOffset[] = "0";
constexpr char kDefaultOffsetUnits[] = "days";
constexpr uint32_t kOffsetTextBytes = 64;

const struct {
  const char* name;
  uint32_t seconds;
} kOffsetUnits[] = {{"seconds", 1}, {"minutes", 60}, {"hours", 3600}, {"days", kSecondsPerDay}};

struct PatternTable {
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> setKinds;  // bit per kind: the slot holds a pattern set at start-up
  std::atomic<uint64_t> words[kPatternKinds][kPatternWords];
};

constinit PatternTable gPatterns{};
constinit std::atomic<uint32_t> gDateOrder{DATE_ORDER_MDY};

// Leap years from year 1 through the given year.
uint64_t LeapYearsThrough(uint64_t year) {
  return year / 4 - year / 100 + year / 400;
}

// Days from 1 January 1970 to 1 January of the year (1970 or later).
uint64_t DaysBeforeYear(uint64_t year) {
  return 365 * (year - kFirstYear) + LeapYearsThrough(year - 1) - LeapYearsThrough(kFirstYear - 1);
}

// Days of the months before the given one; months past December count the whole year.
uint32_t DaysBeforeMonth(uint32_t year, uint32_t month) {
  uint32_t days = 0;
  for (uint32_t m = 1; m < month && m <= 12; ++m) days += PrvMonthLength(year, m);
  return days;
}

bool IsConvertible(const _tagSYSDATETIME& f) {
  return f.year >= kFirstYear && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31;
}

// Seconds since 1970 of a convertible record, in 64 bits.
uint64_t SecondsOf(const _tagSYSDATETIME& f) {
  uint64_t days = DaysBeforeYear(f.year) + DaysBeforeMonth(f.year, f.month) + f.day - 1;
  return days * kSecondsPerDay + 3600ull * f.hour + 60ull * f.minute + f.second;
}

// Year, month and day of a count of days since 1 January 1970.
void SetCalendarDate(uint32_t days, _tagSYSDATETIME& f) {
  uint32_t year = kFirstYear + days / 366;
  while (DaysBeforeYear(year + 1) <= days) ++year;
  uint32_t rest = days - static_cast<uint32_t>(DaysBeforeYear(year));
  uint32_t month = 1;
  while (rest >= PrvMonthLength(year, month)) rest -= PrvMonthLength(year, month++);
  f.year = year;
  f.month = month;
  f.day = rest + 1;
}

bool IsQuarterMonth(uint32_t month, uint32_t base) {
  return month == base + 1 || month == base + 4 || month == base + 7 || month == base + 10;
}

// Moves the record on by whole days, a month at a time, keeping the weekday and day of year.
void AddDays(_tagSYSDATETIME& f, uint64_t days) {
  f.dayOfWeek = static_cast<uint32_t>((f.dayOfWeek + days) % 7);
  while (days > 0) {
    uint32_t length = PrvMonthLength(f.year, f.month);
    uint64_t left = f.day < length ? length - f.day : 0;
    if (days <= left) {
      f.day += static_cast<uint32_t>(days);
      f.dayOfYear += static_cast<uint32_t>(days);
      return;
    }
    days -= left + 1;
    f.dayOfYear += static_cast<uint32_t>(left + 1);
    f.day = 1;
    if (++f.month > 12) {
      f.month = 1;
      f.year += 1;
      f.dayOfYear = 1;
    }
  }
}

// Leading decimal digits; a number past 32 bits stays at the largest.
uint32_t ParseUnsigned(const char* text) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

// The given profile, or the system profile opened for the call (*opened then set).
uint32_t UseProfile(SVC_HANDLE given, SVC_HANDLE* profile, bool* opened) {
  *opened = given == 0;
  *profile = given;
  if (!*opened) return SVC_OK;
  return SvcOpenSystemProfile(profile);
}

// The first failure of the call, or the close's.
uint32_t DoneWithProfile(SVC_HANDLE profile, bool opened, uint32_t status) {
  if (!opened) return status;
  uint32_t closed = SvcCloseSystemProfile(profile);
  return status != SVC_OK ? status : closed;
}

uint32_t RecordTimeOffset(SVC_HANDLE profile, uint32_t amount, const char* units) {
  if (amount == 0) {
    uint32_t status = SvcDeleteProfileKey(profile, kDebugSection, kOffsetKey);
    uint32_t unitsStatus = SvcDeleteProfileKey(profile, kDebugSection, kOffsetUnitsKey);
    return status != SVC_OK ? status : unitsStatus;
  }
  char text[kOffsetTextBytes];
  std::snprintf(text, sizeof text, "%u", amount);
  uint32_t status = SvcPutProfileString(profile, kDebugSection, kOffsetKey, text);
  if (status != SVC_OK) return status;
  return SvcPutProfileString(profile, kDebugSection, kOffsetUnitsKey, units);
}

uint32_t ReadTimeOffset(SVC_HANDLE profile, uint32_t* amount, char* units, uint32_t unitsSize) {
  char text[kOffsetTextBytes];
  uint32_t status =
      SvcGetProfileString(profile, kDebugSection, kOffsetKey, kDefaultOffset, sizeof text, text);
  *amount = status == SVC_OK ? ParseUnsigned(text) : 0;
  if (status != SVC_OK) return status;
  return SvcGetProfileString(profile, kDebugSection, kOffsetUnitsKey, kDefaultOffsetUnits,
                             unitsSize, units);
}

uint32_t ReadPatterns(SVC_HANDLE profile) {
  for (uint32_t kind = 0; kind < kPatternKinds; ++kind) {
    char pattern[kPatternSlotBytes];
    uint32_t status = SvcGetProfileString(profile, kInternationalSection, kPatternKeys[kind],
                                          kBuiltInPatterns[kind], sizeof pattern, pattern);
    if (status != SVC_OK) return status;
    status = PrvSetDateTimePattern(kind, pattern);
    if (status != SVC_OK) return status;
  }
  uint32_t order = DATE_ORDER_MDY;
  uint32_t status =
      SvcGetProfileDword(profile, kInternationalSection, kDateOrderKey, DATE_ORDER_MDY, &order);
  PrvSetDateOrder(order);
  return status;
}

}  // namespace

uint32_t PrvSetDateTimePattern(uint32_t kind, const char* pattern) {
  if (kind >= kPatternKinds) return SVC_BAD_ARGUMENT;
  char slot[kPatternSlotBytes] = {};
  if (pattern != nullptr) {
    size_t length = std::strlen(pattern);
    if (length >= kPatternSlotBytes) return SVC_BAD_ARGUMENT;
    std::memcpy(slot, pattern, length);
  }
  uint64_t words[kPatternWords];
  std::memcpy(words, slot, sizeof words);
  uint32_t version = sup::BeginSettingsWrite(gPatterns.version);
  for (uint32_t i = 0; i < kPatternWords; ++i) {
    gPatterns.words[kind][i].store(words[i], std::memory_order_relaxed);
  }
  uint32_t bit = 1u << kind;
  if (pattern != nullptr) {
    gPatterns.setKinds.fetch_or(bit, std::memory_order_relaxed);
  } else {
    gPatterns.setKinds.fetch_and(~bit, std::memory_order_relaxed);
  }
  sup::EndSettingsWrite(gPatterns.version, version);
  return SVC_OK;
}

void PrvGetDateTimePattern(uint32_t kind, char (&pattern)[kPatternSlotBytes]) {
  pattern[0] = '\0';
  if (kind >= kPatternKinds) return;
  uint64_t words[kPatternWords];
  bool set = false;
  uint32_t version = 0;
  do {
    version = sup::BeginSettingsRead(gPatterns.version);
    set = (gPatterns.setKinds.load(std::memory_order_relaxed) & (1u << kind)) != 0;
    for (uint32_t i = 0; i < kPatternWords; ++i) {
      words[i] = gPatterns.words[kind][i].load(std::memory_order_relaxed);
    }
  } while (!sup::EndSettingsRead(gPatterns.version, version));
  if (!set) {
    Utf8ncpy(pattern, kBuiltInPatterns[kind], kPatternSlotBytes);
    return;
  }
  std::memcpy(pattern, words, kPatternSlotBytes);
  pattern[kPatternSlotBytes - 1] = '\0';
}

void PrvSetDateOrder(uint32_t order) {
  gDateOrder.store(order, std::memory_order_relaxed);
}

uint32_t PrvGetDateOrder(void) {
  return gDateOrder.load(std::memory_order_relaxed);
}

void PrvSetTimeOffset(uint32_t amount, const char* units) {
  uint64_t unit = 1;
  for (const auto& u : kOffsetUnits) {
    if (units != nullptr && Utf8icmp(units, u.name) == 0) unit = u.seconds;
  }
  uint64_t offset = amount * unit;
  if (offset > kMaxTimeOffset) offset = kMaxTimeOffset;
  PrvStoreTimeOffset(static_cast<uint32_t>(offset));
}

uint32_t PrvLoadTimeSettings(SVC_HANDLE profile) {
  uint32_t amount = 0;
  char units[kOffsetTextBytes];
  uint32_t status = SvcGetTimeOffsetSettings(profile, &amount, units, sizeof units);
  if (status != SVC_OK) return status;
  status = SvcSetTimeOffset(profile, amount, units);
  uint32_t patterns = ReadPatterns(profile);
  return status != SVC_OK ? status : patterns;
}

uint32_t SvcSetTimeOffset(SVC_HANDLE profile, uint32_t amount, const char* units) {
  PrvSetTimeOffset(amount, units);
  SVC_HANDLE used = 0;
  bool opened = false;
  uint32_t status = UseProfile(profile, &used, &opened);
  if (status != SVC_OK) return status;
  return DoneWithProfile(used, opened, RecordTimeOffset(used, amount, units));
}

uint32_t SvcGetTimeOffsetSettings(SVC_HANDLE profile, uint32_t* amount, char* units,
                                  uint32_t unitsSize) {
  if (amount == nullptr || (units == nullptr && unitsSize != 0)) return SVC_BAD_ARGUMENT;
  *amount = 0;
  Utf8ncpy(units, kDefaultOffsetUnits, unitsSize);
  SVC_HANDLE used = 0;
  bool opened = false;
  uint32_t status = UseProfile(profile, &used, &opened);
  if (status != SVC_OK) return status;
  return DoneWithProfile(used, opened, ReadTimeOffset(used, amount, units, unitsSize));
}

uint32_t PrvMonthLength(uint32_t year, uint32_t month) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && SvcIsLeapYear(year)) return 29;
  return kMonthDays[month - 1];
}

uint32_t SvcIsLeapYear(uint32_t year) {
  return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0;
}

uint32_t SvcGetNumberOfDaysInMonth(uint32_t year, uint32_t month, uint32_t* days) {
  *days = PrvMonthLength(year, month);
  return SVC_OK;
}

uint32_t SvcGetNumberOfDaysInYear(uint32_t year, uint32_t* days) {
  *days = SvcIsLeapYear(year) ? 366 : 365;
  return SVC_OK;
}

uint32_t SvcGetDayOfYear(uint32_t year, uint32_t month, uint32_t day, uint32_t* dayOfYear) {
  *dayOfYear = DaysBeforeMonth(year, month) + day;
  return SVC_OK;
}

uint32_t SvcGetDayOfWeek(uint32_t year, uint32_t month, uint32_t day, uint32_t* dayOfWeek) {
  uint64_t y = static_cast<uint64_t>(year) - 1;
  uint64_t days = 365 * y + y / 4 - y / 100 + y / 400 + DaysBeforeMonth(year, month) + day;
  *dayOfWeek = static_cast<uint32_t>(days % 7);
  return SVC_OK;
}

uint32_t SvcConvertToLocalTime(uint32_t time, _tagSYSDATETIME* fields) {
  if (time == SVC_TIME_NOW) SUP_IGNORE_STATUS(SvcGetTime(&time));
  _tagSYSDATETIME f{};
  f.second = time % 60;
  f.minute = (time / 60) % 60;
  f.hour = (time / 3600) % 24;
  SetCalendarDate(time / kSecondsPerDay, f);
  SUP_IGNORE_STATUS(SvcGetDayOfYear(f.year, f.month, f.day, &f.dayOfYear));
  SUP_IGNORE_STATUS(SvcGetDayOfWeek(f.year, f.month, f.day, &f.dayOfWeek));
  *fields = f;
  return SVC_OK;
}

uint32_t SvcConvertFromLocalTime(const _tagSYSDATETIME* fields, uint32_t* time) {
  *time = SVC_TIME_NONE;
  if (!IsConvertible(*fields)) return SVC_OK;
  uint64_t seconds = SecondsOf(*fields);
  if (seconds <= kLastTime) *time = static_cast<uint32_t>(seconds);
  return SVC_OK;
}

uint32_t SvcConvertTimeToDOS(uint32_t time, uint32_t* dosDateTime) {
  _tagSYSDATETIME f;
  SUP_IGNORE_STATUS(SvcConvertToLocalTime(time, &f));
  *dosDateTime = 0;
  if (f.year < kDosFirstYear) return SVC_BEFORE_1980;
  // Fields of a time value are in range, and its last year (2106) fits the 7-bit year field.
  uint32_t date = (f.year - kDosFirstYear) << 9 | f.month << 5 | f.day;
  uint32_t clock = f.hour << 11 | f.minute << 5 | f.second / 2;
  *dosDateTime = date << 16 | clock;
  return SVC_OK;
}

uint32_t SvcConvertDOSToTime(uint32_t dosDateTime, uint32_t* time) {
  uint32_t date = dosDateTime >> 16;
  uint32_t clock = dosDateTime & 0xFFFF;
  _tagSYSDATETIME f{};
  f.year = kDosFirstYear + (date >> 9);
  f.month = (date >> 5) & 0xF;
  f.day = date & 0x1F;
  f.hour = clock >> 11;
  f.minute = (clock >> 5) & 0x3F;
  f.second = 2 * (clock & 0x1F);
  *time = SVC_TIME_NONE;
  if (!IsConvertible(f)) return SVC_OK;
  uint64_t seconds = SecondsOf(f);
  if (seconds > kLastTime) return SVC_BAD_ARGUMENT;
  *time = static_cast<uint32_t>(seconds);
  return SVC_OK;
}

uint32_t SvcGetDayFlagsEx(const _tagSYSDATETIME* fields, uint32_t lastDayOfWeek,
                          uint32_t quarterPhase, uint32_t* flags) {
  const _tagSYSDATETIME& f = *fields;
  uint32_t out = 0;
  if (f.dayOfWeek == (lastDayOfWeek + 1) % 7) {
    out |= DAY_FIRST_OF_WEEK;
  } else if (f.dayOfWeek == lastDayOfWeek) {
    out |= DAY_LAST_OF_WEEK;
  }
  bool lastOfMonth = f.day > 27 && f.day == PrvMonthLength(f.year, f.month);
  if (f.day == 1) out |= DAY_FIRST_OF_MONTH;
  if (lastOfMonth) out |= DAY_LAST_OF_MONTH;
  if (f.day == 1 && IsQuarterMonth(f.month, (quarterPhase + 1) % 3)) out |= DAY_FIRST_OF_QUARTER;
  if (lastOfMonth && IsQuarterMonth(f.month, quarterPhase)) out |= DAY_LAST_OF_QUARTER;
  if (f.month == 1 && f.day == 1) out |= DAY_FIRST_OF_YEAR;
  if (f.month == 12 && f.day == 31) out |= DAY_LAST_OF_YEAR;
  *flags = out;
  return SVC_OK;
}

uint32_t SvcGetDayFlags(uint32_t time, uint32_t lastDayOfWeek, uint32_t quarterPhase,
                        uint32_t* flags) {
  _tagSYSDATETIME f;
  SUP_IGNORE_STATUS(SvcConvertToLocalTime(time, &f));
  return SvcGetDayFlagsEx(&f, lastDayOfWeek, quarterPhase, flags);
}

uint32_t SvcAddInterval(_tagSYSDATETIME* fields, uint32_t seconds) {
  _tagSYSDATETIME& f = *fields;
  uint64_t second = static_cast<uint64_t>(f.second) + seconds;
  uint64_t minute = f.minute;
  uint64_t hour = f.hour;
  if (second >= 60) {
    minute += second / 60;
    second %= 60;
  }
  if (minute >= 60) {
    hour += minute / 60;
    minute %= 60;
  }
  f.second = static_cast<uint32_t>(second);
  f.minute = static_cast<uint32_t>(minute);
  f.hour = static_cast<uint32_t>(hour % 24);
  AddDays(f, hour / 24);
  return SVC_OK;
}
