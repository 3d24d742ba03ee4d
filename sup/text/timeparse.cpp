// Dates and times as users type them: numbers in the configured date order, month words
// matched against the beginnings of the month names, and the morning and afternoon words.
// Whatever cannot be read keeps the value of the base time.
#include <cstring>
#include <utility>

#include "datetime_int.h"
#include "sup/errtext.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kLastYear = 2999;
// Longer runs of digits stop growing here; such a value is out of every field's range.
constexpr uint64_t kNumberCap = 10000000000ull;

struct Number {
  bool set;
  uint64_t value;
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Skips to the next digit and reads its run; unset at the end of the text.
Number ReadNumber(const char*& p) {
  while (*p != '\0' && !IsDigit(*p)) ++p;
  if (*p == '\0') return {};
  uint64_t value = 0;
  for (; IsDigit(*p); ++p) {
    if (value < kNumberCap) value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return {true, value};
}

// True when the word is the beginning of the text, ignoring ASCII case.
bool IsBeginningOf(const char* word, size_t length, const char* text) {
  return length != 0 && std::strlen(text) >= length &&
         Utf8incmp(word, text, static_cast<uint32_t>(length)) == 0;
}

// A month as a number, or as a word: the first month whose long name it begins.
Number ReadMonth(const char*& p) {
  while (*p != '\0' && !IsLetter(*p) && !IsDigit(*p)) ++p;
  if (IsDigit(*p)) return ReadNumber(p);
  const char* word = p;
  while (IsLetter(*p)) ++p;
  size_t length = static_cast<size_t>(p - word);
  for (uint32_t month = 1; month <= 12; ++month) {
    if (IsBeginningOf(word, length, SvcGetMessagePtr(MSG_MONTH_LONG + month - 1))) {
      return {true, month};
    }
  }
  return {};
}

bool InRange(const Number& n, uint64_t low, uint64_t high) {
  return n.set && n.value >= low && n.value <= high;
}

void ParseDate(const char* text, _tagSYSDATETIME& f) {
  const char* p = SkipBlanks(text);
  Number day{}, month{}, year{};
  switch (PrvGetDateOrder()) {
    case DATE_ORDER_DMY:
      day = ReadNumber(p);
      month = ReadMonth(p);
      year = ReadNumber(p);
      break;
    case DATE_ORDER_YMD:
      year = ReadNumber(p);
      month = ReadMonth(p);
      day = ReadNumber(p);
      if (!day.set && !month.set && year.set) std::swap(day, year);
      break;
    default:
      month = ReadMonth(p);
      day = ReadNumber(p);
      year = ReadNumber(p);
      if (!day.set && !year.set && month.set) std::swap(day, month);
      break;
  }
  if (InRange(year, 0, kLastYear)) f.year = static_cast<uint32_t>(year.value);
  if (InRange(month, 1, 12)) f.month = static_cast<uint32_t>(month.value);
  if (InRange(day, 1, PrvMonthLength(f.year, f.month))) f.day = static_cast<uint32_t>(day.value);
  if (f.year < 100) f.year += f.year < 70 ? 2000 : 1900;
}

// The first run of letters anywhere in the text.
const char* DesignatorWord(const char* text, size_t& length) {
  while (*text != '\0' && !IsLetter(*text)) ++text;
  const char* end = text;
  while (IsLetter(*end)) ++end;
  length = static_cast<size_t>(end - text);
  return text;
}

void ParseTime(const char* text, _tagSYSDATETIME& f) {
  const char* p = SkipBlanks(text);
  Number hour = ReadNumber(p);
  Number minute = ReadNumber(p);
  Number second = ReadNumber(p);
  if (InRange(hour, 0, 23)) f.hour = static_cast<uint32_t>(hour.value);
  if (InRange(minute, 0, 59)) f.minute = static_cast<uint32_t>(minute.value);
  if (InRange(second, 0, 59)) f.second = static_cast<uint32_t>(second.value);
  size_t length = 0;
  const char* word = DesignatorWord(text, length);
  if (IsBeginningOf(word, length, SvcGetMessagePtr(MSG_DESIGNATOR_AM))) {
    if (f.hour == 12) f.hour = 0;
  } else if (IsBeginningOf(word, length, SvcGetMessagePtr(MSG_DESIGNATOR_PM))) {
    if (f.hour < 12) f.hour += 12;
  }
}

}  // namespace

uint32_t SvcParseDateTimeString(uint32_t base, const char* date, const char* time,
                                uint32_t* result) {
  _tagSYSDATETIME f;
  SUP_IGNORE_STATUS(SvcConvertToLocalTime(base == SVC_TIME_NONE ? SVC_TIME_NOW : base, &f));
  if (date != nullptr) ParseDate(date, f);
  if (time != nullptr) ParseTime(time, f);
  return SvcConvertFromLocalTime(&f, result);
}
