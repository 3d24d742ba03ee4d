// Text and number helpers: 64-bit halves arithmetic, percentages, alignment, byte swaps,
// in-place text trimming and shortening, number and GUID parsing, length-prefixed strings.
#include "sup/txtutil.h"

#include <cstring>

#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Floats hold 24 bits exactly; larger values lose their low byte before the division.
constexpr uint32_t kFloatExact = 0xFFFFFF;
constexpr uint32_t kMaxPrefixed = 255;
constexpr size_t kGuidTextBytes = 37;
constexpr size_t kGuidCopyBytes = 64;
constexpr uint32_t kGuidGroupDigits = 8;
constexpr uint32_t kGuidGroupStride = 9;
constexpr const char kDots[] = "...";
constexpr uint32_t kDotsWidth = 3;

uint64_t Load(const SVC_QWORD* q) {
  return (static_cast<uint64_t>(q->high) << 32) | q->low;
}

void Store(uint64_t value, SVC_QWORD* q) {
  q->low = static_cast<uint32_t>(value);
  q->high = static_cast<uint32_t>(value >> 32);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Value of a hexadecimal digit of either case, or -1.
int32_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Cuts the text after the last whole character that fits in width columns.
void CutToWidth(char* text, uint32_t width) {
  char* p = text;
  for (uint32_t used = 0; *p != 0; p = Utf8next(p)) {
    uint32_t columns = Utf8chrdsp(p);
    if (used + columns > width) break;
    used += columns;
  }
  *p = 0;
}

struct Head {
  char* end;
  uint32_t width;
};

// The leading part kept before the dots: at most half the budget wide, ending just after
// the last separator inside it when there is one.
Head FindHead(char* text, uint32_t limit) {
  Head walked{text, 0};
  Head atSeparator{nullptr, 0};
  while (*walked.end != 0) {
    uint32_t columns = Utf8chrdsp(walked.end);
    if (walked.width + columns > limit) break;
    bool separator = IsSeparator(*walked.end);
    walked.width += columns;
    walked.end = Utf8next(walked.end);
    if (separator) atSeparator = walked;
  }
  return atSeparator.end != nullptr ? atSeparator : walked;
}

// The trailing part kept after the dots: the shortest end that fits in room columns,
// widened to begin at a separator when one follows.
char* FindTail(char* from, uint32_t restWidth, uint32_t room) {
  char* tail = from;
  while (restWidth > room && *tail != 0) {
    restWidth -= Utf8chrdsp(tail);
    tail = Utf8next(tail);
  }
  for (char* p = tail; *p != 0; p = Utf8next(p)) {
    if (IsSeparator(*p)) return p;
  }
  return tail;
}

}  // namespace

uint32_t SvcSetQword(uint32_t high, uint32_t low, SVC_QWORD* out) {
  out->high = high;
  out->low = low;
  return 0;
}

uint32_t SvcAddDwordToQword(uint32_t value, SVC_QWORD* quantity) {
  Store(Load(quantity) + value, quantity);
  return 0;
}

uint32_t SvcSubDwordFromQword(uint32_t value, SVC_QWORD* quantity) {
  Store(Load(quantity) - value, quantity);
  return 0;
}

uint32_t SvcAddQword(const SVC_QWORD* a, const SVC_QWORD* b, SVC_QWORD* out) {
  Store(Load(a) + Load(b), out);
  return 0;
}

uint32_t SvcSubQword(const SVC_QWORD* a, const SVC_QWORD* b, SVC_QWORD* out) {
  Store(Load(a) - Load(b), out);
  return 0;
}

int32_t SvcCmpQword(const SVC_QWORD* a, const SVC_QWORD* b) {
  uint64_t x = Load(a);
  uint64_t y = Load(b);
  return (x > y) - (x < y);
}

uint32_t SvcShiftQwordRight(const SVC_QWORD* source, uint32_t count, SVC_QWORD* out) {
  Store(count >= 64 ? 0 : Load(source) >> count, out);
  return 0;
}

uint32_t SvcShiftQwordLeft(const SVC_QWORD* source, uint32_t count, SVC_QWORD* out) {
  Store(count >= 64 ? 0 : Load(source) << count, out);
  return 0;
}

uint32_t SvcDwordPercentage(uint32_t total, uint32_t part) {
  if (total > kFloatExact) {
    total >>= 8;
    part >>= 8;
  }
  if (part > total) part = total;
  if (total == 0) return 0;
  float ratio = static_cast<float>(part) * 100.0f / static_cast<float>(total) + 0.5f;
  uint32_t percent = static_cast<uint32_t>(ratio);
  return percent > 100 ? 100 : percent;
}

uint32_t SvcQwordPercentage(const SVC_QWORD* total, const SVC_QWORD* part) {
  uint64_t whole = Load(total);
  uint64_t piece = Load(part);
  while (whole > kFloatExact) {
    whole >>= 8;
    piece >>= 8;
  }
  if (piece > whole) piece = whole;
  return SvcDwordPercentage(static_cast<uint32_t>(whole), static_cast<uint32_t>(piece));
}

uint32_t SvcAlignN(uint32_t n, uint32_t* value) {
  uint32_t over = *value & (n - 1);
  if (over != 0) *value = *value + n - over;
  return 0;
}

uint32_t SvcAlign32(uint32_t* value) {
  return SvcAlignN(4, value);
}

uint32_t SvcAlign64(uint32_t* value) {
  return SvcAlignN(8, value);
}

uint16_t SvcSwapWord(uint32_t value) {
  return static_cast<uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
}

uint32_t SvcSwapDword(uint32_t value) {
  return (value << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

uint32_t SvcTrim(char* text) {
  size_t lead = 0;
  while (IsBlank(text[lead])) ++lead;
  if (lead != 0) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
  size_t length = std::strlen(text);
  while (length != 0 && IsBlank(text[length - 1])) text[--length] = 0;
  return 0;
}

uint32_t SvcTruncate(uint32_t size, char* text) {
  if (size == 0) {
    *text = 0;
    return 0;
  }
  Utf8ncpy(text, text, size);
  return 0;
}

uint32_t SvcDotDotDot(uint32_t width, char* text) {
  uint32_t total = Utf8dsplen(text);
  if (total <= width) return 0;
  if (width < kDotsWidth) {
    CutToWidth(text, width);
    return 0;
  }
  uint32_t budget = width - kDotsWidth;
  Head head = FindHead(text, budget / 2);
  char* tail = FindTail(head.end, total - head.width, budget - head.width);
  // Every skipped column is at least one byte and at least four columns go, so the dots
  // always fit in the gap.
  std::memmove(head.end + kDotsWidth, tail, Utf8bytesz(tail));
  std::memcpy(head.end, kDots, kDotsWidth);
  return 0;
}

uint32_t SvcParseDword(const char* text, uint32_t* out) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  uint32_t base = 10;
  uint32_t value = 0;
  for (;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * base + static_cast<uint32_t>(*p - '0');
    } else if ((*p == 'x' || *p == 'X') && base == 10 && value == 0) {
      base = 16;
    } else if (base == 16 && HexDigit(*p) >= 0) {
      value = value * base + static_cast<uint32_t>(HexDigit(*p));
    } else {
      break;
    }
  }
  *out = value;
  return 0;
}

uint32_t SvcParseGuid(const char* text, SVC_GUID* out) {
  size_t length = strnlen(text, kGuidCopyBytes);
  if (length >= kGuidCopyBytes) return SVC_BAD_ARGUMENT;
  char copy[kGuidCopyBytes];
  std::memcpy(copy, text, length + 1);
  SvcTrim(copy);
  if (std::strlen(copy) != kGuidTextBytes || copy[0] != '{' || copy[9] != '-' || copy[18] != '-' ||
      copy[27] != '-' || copy[36] != '}') {
    return SVC_BAD_ARGUMENT;
  }
  Utf8upr(copy);
  SVC_GUID guid;
  for (uint32_t group = 0; group < 4; ++group) {
    const char* digits = copy + 1 + kGuidGroupStride * group;
    uint32_t word = 0;
    for (uint32_t i = 0; i < kGuidGroupDigits; ++i) {
      int32_t digit = HexDigit(digits[i]);
      if (digit < 0) return SVC_BAD_ARGUMENT;
      word = (word << 4) | static_cast<uint32_t>(digit);
    }
    guid.data[group] = word;
  }
  *out = guid;
  return SVC_OK;
}

uint32_t Strltoz(uint8_t* buffer) {
  uint8_t length = buffer[0];
  std::memmove(buffer, buffer + 1, length);
  buffer[length] = 0;
  return 0;
}

uint32_t Strztol(uint8_t* buffer) {
  size_t length = std::strlen(reinterpret_cast<const char*>(buffer));
  if (length > kMaxPrefixed) return SVC_BAD_ARGUMENT;
  std::memmove(buffer + 1, buffer, length);
  buffer[0] = static_cast<uint8_t>(length);
  return SVC_OK;
}

int32_t Strlcmp(const uint8_t* a, const uint8_t* b) {
  uint32_t shorter = a[0] < b[0] ? a[0] : b[0];
  for (uint32_t i = 1; i <= shorter; ++i) {
    if (a[i] != b[i]) return a[i] - b[i];
  }
  return a[0] - b[0];
}
