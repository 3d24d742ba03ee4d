// Text forms of dates and times: pattern expansion, weekday and month names, ordinal
// suffixes, elapsed times in words and the zone text. Every word comes from the support texts.
#include <cstring>

#include "datetime_int.h"
#include "sup/environment.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kLastOrdinal = 31;
constexpr uint32_t kWorkBytes = 256;  // one expanded pattern or elapsed time
constexpr uint32_t kZoneTextBytes = 6;

// Number styles by modifier digit; 1 and 2 select names instead.
enum : uint32_t {
  STYLE_LONG_NAME = 1,
  STYLE_SHORT_NAME = 2,
  STYLE_PLAIN = 3,
  STYLE_BLANK_TWO = 5,
  STYLE_ORDINAL = 6,
  STYLE_LAST = 8,
};
constexpr const char* kStyleFormats[] = {
    "%2.2d", nullptr, nullptr, "%d", "%2.2d", "%2d", "%d%s", "%2.2d%s", "%2d%s",
};

// Text built in the work area: whole characters only, and nothing more once a piece was cut.
struct WorkText {
  char text[kWorkBytes];
  uint32_t used;
  bool full;
};

void Append(WorkText& out, const char* bytes, uint32_t count) {
  if (out.full) return;
  uint32_t room = kWorkBytes - 1 - out.used;
  if (count > room) {
    out.full = true;
    uint32_t fit = 0;
    while (fit < count) {
      uint32_t size = Utf8chrsize(bytes + fit);
      if (fit + size > room) break;
      fit += size;
    }
    count = fit;
  }
  std::memcpy(out.text + out.used, bytes, count);
  out.used += count;
  out.text[out.used] = '\0';
}

void AppendText(WorkText& out, const char* text) {
  Append(out, text, static_cast<uint32_t>(std::strlen(text)));
}

void AppendNumber(WorkText& out, const char* format, uint32_t value) {
  char number[48];
  Txtsnprintf(number, sizeof number, format, value);
  AppendText(out, number);
}

void CopyOut(const char* text, uint32_t size, char* out) {
  if (out == nullptr || size == 0) return;
  Utf8ncpy(out, text, size);
}

const char* OrdinalSuffix(uint32_t number) {
  if (number > kLastOrdinal) return "";
  return SvcGetMessagePtr(MSG_ORDINAL_SUFFIX + number);
}

// The calendar's month 1 to 12 as an index into a name table; other months wrap around.
uint32_t MonthIndex(uint32_t month) {
  return (month % 12 + 11) % 12;
}

const char* WeekdayName(uint32_t dayOfWeek, bool longForm) {
  return SvcGetMessagePtr((longForm ? MSG_WEEKDAY_LONG : MSG_WEEKDAY_SHORT) + dayOfWeek % 7);
}

const char* MonthName(uint32_t month, bool longForm) {
  return SvcGetMessagePtr((longForm ? MSG_MONTH_LONG : MSG_MONTH_SHORT) + MonthIndex(month));
}

bool IsNameStyle(uint32_t style) {
  return style == STYLE_LONG_NAME || style == STYLE_SHORT_NAME;
}

// A number in one of the numeric styles; the name styles give nothing here.
void AppendStyled(WorkText& out, uint32_t value, uint32_t style) {
  if (IsNameStyle(style) || style > STYLE_LAST) return;
  if (style < STYLE_ORDINAL) return AppendNumber(out, kStyleFormats[style], value);
  char number[80];
  Txtsnprintf(number, sizeof number, kStyleFormats[style], value, OrdinalSuffix(value));
  AppendText(out, number);
}

void ExpandHour(WorkText& out, const _tagSYSDATETIME& f, uint32_t style) {
  if (style == 0) return AppendStyled(out, f.hour, style);
  if (style >= STYLE_PLAIN && style <= STYLE_BLANK_TWO) {
    uint32_t hour = f.hour % 12;
    return AppendStyled(out, hour == 0 ? 12 : hour, style);
  }
  if (style >= STYLE_ORDINAL) AppendStyled(out, f.hour, style - 3);
}

void ExpandDesignator(WorkText& out, const _tagSYSDATETIME& f) {
  const char* text = SvcGetMessagePtr(f.hour < 12 ? MSG_DESIGNATOR_AM : MSG_DESIGNATOR_PM);
  if (text[0] != '*') AppendText(out, text);
}

void ExpandDayOfYear(WorkText& out, const _tagSYSDATETIME& f, uint32_t style) {
  if (style == 0 || style == 4) return AppendNumber(out, "%3.3d", f.dayOfYear);
  if (style == STYLE_PLAIN) return AppendNumber(out, "%d", f.dayOfYear);
  if (style == STYLE_BLANK_TWO) AppendNumber(out, "%3d", f.dayOfYear);
}

// Minutes and seconds know only the plain number styles.
void ExpandClockField(WorkText& out, uint32_t value, uint32_t style) {
  if (style == 0 || (style >= STYLE_PLAIN && style <= STYLE_BLANK_TWO)) {
    AppendStyled(out, value, style);
  }
}

void ExpandYear(WorkText& out, uint32_t year, uint32_t style) {
  switch (style) {
    case 0:
      return AppendNumber(out, "%4.4d", year);
    case 1:
      return AppendNumber(out, "%2.2d", year % 100);
    case 2:
      return AppendNumber(out, "%2d", year % 100);
    case 3:
      return AppendNumber(out, "%2.2d", year / 100);
    case 4:
      return AppendNumber(out, "%2d", year / 100);
    default:
      return;
  }
}

void ExpandSpecifier(WorkText& out, const _tagSYSDATETIME& f, char letter, uint32_t style) {
  switch (letter) {
    case 'c':
      return AppendStyled(out, f.year / 100 + 1, style);
    case 'd':
      if (IsNameStyle(style)) return AppendText(out, WeekdayName(f.dayOfWeek, style == 1));
      return AppendStyled(out, f.day, style);
    case 'h':
      return ExpandHour(out, f, style);
    case 'i':
      return ExpandDesignator(out, f);
    case 'j':
      return ExpandDayOfYear(out, f, style);
    case 'm':
      if (IsNameStyle(style)) return AppendText(out, MonthName(f.month, style == 1));
      return AppendStyled(out, f.month, style);
    case 'n':
      return ExpandClockField(out, f.minute, style);
    case 's':
      return ExpandClockField(out, f.second, style);
    case 'x': {
      uint32_t time = 0;
      SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&f, &time));
      return AppendNumber(out, "%8.8x", time);
    }
    case 'y':
      return ExpandYear(out, f.year, style);
    default:
      return;
  }
}

void ExpandPattern(WorkText& out, const char* p, const _tagSYSDATETIME& fields) {
  while (*p != '\0') {
    if (*p != '%') {
      const char* run = p;
      while (*p != '\0' && *p != '%') ++p;
      Append(out, run, static_cast<uint32_t>(p - run));
      continue;
    }
    ++p;
    uint32_t style = 0;
    if (*p >= '0' && *p <= '8') style = static_cast<uint32_t>(*p++ - '0');
    if (*p == '\0') return;
    char letter = *p;
    p += Utf8chrsize(p);
    ExpandSpecifier(out, fields, letter, style);
  }
}

// One unit of an elapsed time: nothing for 0, else the one or several text with the count.
void AppendUnit(WorkText& out, uint32_t count, uint32_t one, uint32_t several) {
  if (count == 0) return;
  char piece[kWorkBytes];
  Txtsnprintf(piece, sizeof piece, SvcGetMessagePtr(count == 1 ? one : several),
              static_cast<long>(count));
  if (piece[0] == '\0') return;
  if (out.used != 0) AppendText(out, ",");
  AppendText(out, piece);
}

// Seconds shown beside minutes: to 5 s up to two minutes, to 15 s beyond.
uint32_t ShownSeconds(uint32_t total) {
  uint32_t seconds = total % 60;
  if (total > 120) return seconds - seconds % 15;
  if (total > 30) return seconds - seconds % 5;
  return seconds;
}

}  // namespace

uint32_t SvcFormatDateTimeString(uint32_t time, const char* pattern, uint32_t size, char* text) {
  if (time == SVC_TIME_NONE) {
    CopyOut(SvcGetMessagePtr(MSG_NO_TIME), size, text);
    return SVC_OK;
  }
  _tagSYSDATETIME fields;
  SUP_IGNORE_STATUS(SvcConvertToLocalTime(time, &fields));
  WorkText out{};
  if (pattern != nullptr) ExpandPattern(out, pattern, fields);
  CopyOut(out.text, size, text);
  return SVC_OK;
}

uint32_t SvcGetDateTimeString(uint32_t time, uint32_t kind, uint32_t size, char* text) {
  if (kind > TIME_FIXED) {
    CopyOut("", size, text);
    return SVC_OK;
  }
  char pattern[kPatternSlotBytes];
  PrvGetDateTimePattern(kind, pattern);
  return SvcFormatDateTimeString(time, pattern, size, text);
}

uint32_t SvcGetDayOfWeekString(uint32_t dayOfWeek, uint32_t longForm, uint32_t size, char* text) {
  CopyOut(WeekdayName(dayOfWeek, longForm != 0), size, text);
  return SVC_OK;
}

uint32_t SvcGetMonthString(uint32_t month, uint32_t longForm, uint32_t size, char* text) {
  CopyOut(MonthName(month, longForm != 0), size, text);
  return SVC_OK;
}

uint32_t SvcGetSpecifierString(uint32_t number, uint32_t size, char* text) {
  CopyOut(number == 0 ? "" : OrdinalSuffix(number), size, text);
  return SVC_OK;
}

uint32_t SvcGetElapsedTimeString(uint32_t seconds, uint32_t size, char* text) {
  if (seconds == 0) {
    CopyOut(SvcGetMessagePtr(MSG_NO_TIME), size, text);
    return SVC_OK;
  }
  uint32_t weeks = seconds / 604800;
  uint32_t days = seconds % 604800 / 86400;
  WorkText out{};
  AppendUnit(out, weeks, MSG_ONE_WEEK, MSG_WEEKS);
  AppendUnit(out, days, MSG_DAYS, MSG_DAYS);
  AppendUnit(out, seconds % 86400 / 3600, MSG_ONE_HOUR, MSG_HOURS);
  if (weeks == 0) AppendUnit(out, seconds % 3600 / 60, MSG_ONE_MINUTE, MSG_MINUTES);
  if (weeks == 0 && days == 0) AppendUnit(out, ShownSeconds(seconds), MSG_ONE_SECOND, MSG_SECONDS);
  CopyOut(out.text, size, text);
  return SVC_OK;
}

uint32_t SvcGetUtcBiasTime(int32_t* minutes) {
  return OsdGetUtcBiasTime(minutes);
}

uint32_t SvcGetUtcBiasTimeString(uint32_t size, char* text) {
  int32_t bias = 0;
  SUP_IGNORE_STATUS(SvcGetUtcBiasTime(&bias));
  // East of UTC (bias 0 or below) reads "+", so the zone an hour east is "+0100".
  const char* format = bias > 0 ? "-%02d%02d" : "+%02d%02d";
  int64_t magnitude = bias > 0 ? bias : -static_cast<int64_t>(bias);
  char zone[kZoneTextBytes];
  Txtsnprintf(zone, sizeof zone, format, static_cast<uint32_t>(magnitude / 60),
              static_cast<uint32_t>(magnitude % 60));
  CopyOut(zone, size, text);
  return SVC_OK;
}
