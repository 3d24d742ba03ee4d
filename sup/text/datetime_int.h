// Internal side of dates and times: the operating-system clock (the kernel clock, thread_int.h,
// carries the source tests swap), the process's time settings and the support texts the
// formatter and the parser share.
#pragma once

#include <cstdint>

#include "clock_int.h"
#include "sup/datetime.h"

// Support texts of dates and times.
enum : uint32_t {
  MSG_ORDINAL_SUFFIX = 0x2808A5,  // + number 0 to 31
  MSG_NO_TIME = 0x2808C5,         // zero time value or zero elapsed time
  MSG_WEEKDAY_SHORT = 0x2808C6,   // + day of week
  MSG_MONTH_SHORT = 0x2808CD,     // + month - 1
  MSG_WEEKDAY_LONG = 0x2808D9,
  MSG_MONTH_LONG = 0x2808E0,
  MSG_DESIGNATOR_AM = 0x2808EC,
  MSG_DESIGNATOR_PM = 0x2808ED,
  MSG_ONE_SECOND = 0x280031,  // unit texts: formats of the count
  MSG_SECONDS = 0x280032,
  MSG_ONE_HOUR = 0x280033,
  MSG_HOURS = 0x280034,
  MSG_ONE_MINUTE = 0x280035,
  MSG_MINUTES = 0x280036,
  MSG_DAYS = 0x280038,  // one day and several
  MSG_ONE_WEEK = 0x280039,
  MSG_WEEKS = 0x28003A,
};

// Date orders of the parser.
enum : uint32_t {
  DATE_ORDER_MDY = 0,
  DATE_ORDER_DMY = 1,
  DATE_ORDER_YMD = 2,
};

constexpr uint32_t kPatternSlotBytes = 32;     // 31 bytes of pattern and the terminator
constexpr uint32_t kMaxTimeOffset = 63072000;  // 730 days

// The local time value of an instant (seconds since 1970 UTC) follows the zone rules the C
// library has loaded; tzset refreshes them. The local wall clock itself is the core's
// (clock_int.h).
[[nodiscard]] uint32_t OsdGetLocalTimeOfInstant(int64_t instant, uint32_t* time);

// Time settings. The kernel start-up fills them from the system profile.
// A pattern of more than 31 bytes or a kind above TIME_FIXED is refused (SVC_BAD_ARGUMENT,
// the slot unchanged); a null pattern restores the built-in one.
[[nodiscard]] uint32_t PrvSetDateTimePattern(uint32_t kind, const char* pattern);
// The pattern of a kind (at most TIME_FIXED) into a slot-sized buffer.
void PrvGetDateTimePattern(uint32_t kind, char (&pattern)[kPatternSlotBytes]);
void PrvSetDateOrder(uint32_t order);
uint32_t PrvGetDateOrder(void);
// amount times the unit ("seconds", "minutes", "hours", "days", any case; another or null
// counts seconds), at most kMaxTimeOffset.
void PrvSetTimeOffset(uint32_t amount, const char* units);

// The start-up's reading of the system profile: the stored time offset applied, then the
// nine patterns of section "international" (each cut to its slot) and the date order.
// Statuses of the profile functions; every setting not read keeps its default.
[[nodiscard]] uint32_t PrvLoadTimeSettings(SVC_HANDLE profile);

// Days of a month of a year, 0 for a month outside 1 to 12.
uint32_t PrvMonthLength(uint32_t year, uint32_t month);
