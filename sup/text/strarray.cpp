// Splitting and joining of string arrays.
#include "sup/strarray.h"

#include <cstring>

#include "sup/status.h"

namespace {

constexpr char kSeparator = ',';
constexpr char kListEnd = ';';
constexpr char kQuote = '"';

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char* SkipBlanks(char* text) {
  while (IsBlank(*text)) ++text;
  return text;
}

// Copies the quoted item starting after its opening quote onto itself, undoubling quotes.
// Returns the position after the closing quote, or null when there is none.
char* TakeQuotedItem(char* start) {
  char* read = start;
  char* write = start;
  for (;;) {
    if (*read == '\0') return nullptr;
    if (*read == kQuote) {
      if (read[1] != kQuote) break;
      ++read;
    }
    *write++ = *read++;
  }
  *write = '\0';
  return read + 1;
}

// Terminates and trims the unquoted item at `start`; returns the character that ended it.
char TakeUnquotedItem(char* start, char** next) {
  char* end = start + std::strcspn(start, ",;");
  char ending = *end;
  *next = ending == '\0' ? end : end + 1;
  while (end > start && IsBlank(end[-1])) --end;
  *end = '\0';
  return ending;
}

bool NeedsQuotes(const char* item) {
  size_t length = std::strlen(item);
  if (length == 0) return true;
  if (IsBlank(item[0]) || IsBlank(item[length - 1])) return true;
  return std::strpbrk(item, ",;\"") != nullptr;
}

// Writes into a bounded buffer; once a byte does not fit, the text is cut before the
// character it belongs to and nothing more is written.
struct BoundedWriter {
  char* buffer;
  uint32_t size;
  uint32_t used;
  bool cut;

  void Put(char c) {
    if (cut) return;
    if (used + 1 >= size) {
      cut = true;
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) DropPartialCharacter();
      return;
    }
    buffer[used++] = c;
  }

  void DropPartialCharacter() {
    while (used > 0 && (static_cast<unsigned char>(buffer[used - 1]) & 0xC0) == 0x80) --used;
    if (used > 0 && static_cast<unsigned char>(buffer[used - 1]) >= 0xC0) --used;
  }

  void PutItem(const char* item) {
    if (!NeedsQuotes(item)) {
      for (const char* p = item; *p != '\0'; ++p) Put(*p);
      return;
    }
    Put(kQuote);
    for (const char* p = item; *p != '\0'; ++p) {
      if (*p == kQuote) Put(kQuote);
      Put(*p);
    }
    Put(kQuote);
  }
};

}  // namespace

SUP_STATUS SvcParseStringArray(char* text, uint32_t limit, uint32_t* count, char** items) {
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  *count = 0;
  if (text == nullptr || (limit > 0 && items == nullptr)) return SVC_BAD_ARGUMENT;
  char* next = text;
  while (*count < limit) {
    char* start = SkipBlanks(next);
    if (*start == '\0' || *start == kListEnd) break;
    if (*start == kQuote) {
      next = TakeQuotedItem(start + 1);
      if (next == nullptr) return SVC_BAD_ARGUMENT;
      items[(*count)++] = start + 1;
      next = SkipBlanks(next);
      if (*next != kSeparator) break;
      ++next;
      continue;
    }
    char ending = TakeUnquotedItem(start, &next);
    items[(*count)++] = start;
    if (ending != kSeparator) break;
  }
  return SVC_OK;
}

SUP_STATUS SvcFormatStringArray(uint32_t count, const char* const* items, uint32_t size,
                                char* buffer) {
  if (buffer == nullptr || (count > 0 && items == nullptr)) return SVC_BAD_ARGUMENT;
  if (size == 0) return SVC_BUFFER_TOO_SMALL;
  BoundedWriter writer{buffer, size, 0, false};
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) writer.Put(kSeparator);
    writer.PutItem(items[i] != nullptr ? items[i] : "");
  }
  buffer[writer.used] = '\0';
  return writer.cut ? SVC_BUFFER_TOO_SMALL : SVC_OK;
}
