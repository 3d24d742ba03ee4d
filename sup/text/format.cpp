// The system's printf-style formatter. One call parses the format into segments (a literal
// run and at most one field each), reads the arguments in the order of their indexes, so a
// translated text may reorder its fields, and then writes the segments. Everything lives on
// the caller's stack: no allocation, no shared state besides the console receiver.
#include "sup/format.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "format_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/handle.h"
#include "sup/netaddr.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint16_t kNotGiven = 0xFFFF;
constexpr uint32_t kMaxSegments = 32;
constexpr uint32_t kMaxArguments = 32;
constexpr uint8_t kNoSlot = 0xFF;
constexpr uint32_t kNumericBytes = 64;
constexpr uint32_t kTextBytes = 256;

// Support texts around the number of an error field.
constexpr uint32_t kMsgErrorBefore = SvcMessageId(MSG_GROUP_SUPPORT, 181);
constexpr uint32_t kMsgErrorAfter = SvcMessageId(MSG_GROUP_SUPPORT, 182);

enum : uint16_t {
  FLAG_LEFT = 0x0001,
  FLAG_PLUS = 0x0002,
  FLAG_BLANK = 0x0004,
  FLAG_WIDE = 0x0008,
  FLAG_NARROW = 0x0010,
  FLAG_HEX = 0x0020,
  FLAG_SKIP = 0x0040,
  FLAG_ZERO = 0x0080,
  FLAG_UPPER = 0x0100,
  FLAG_LONG = 0x0200,  // "l": a long, 64 bits on this host
};

// Field kinds: they decide how the argument is read.
enum : uint8_t {
  KIND_NONE = 0,
  KIND_NUMBER16 = 1,
  KIND_NUMBER32 = 2,
  KIND_NUMBER64 = 3,
  KIND_CHAR = 4,
  KIND_TEXT = 5,
  KIND_GUID = 6,
  KIND_TIME = 7,
  KIND_ADDRESS = 8,
  KIND_FLOAT = 9,
  KIND_DOUBLE = 10,
  KIND_HANDLE = 11,
  KIND_POINTER = 12,
};

// Variant types of the argument slots.
enum : uint8_t {
  SLOT_NUMBER16 = 4,
  SLOT_NUMBER32 = 5,
  SLOT_NUMBER64 = 6,
  SLOT_BYTE = 9,
  SLOT_HANDLE = 14,
  SLOT_FLOAT = 17,
  SLOT_DOUBLE = 18,
  SLOT_GUID = 106,
  SLOT_DATA = 107,
  SLOT_TEXT = 110,
};

struct Field {
  uint8_t kind;
  uint8_t index;  // kNoSlot beyond the argument slots
  uint16_t flags;
  char letter;
  bool named;  // the index was written, not taken in turn
  uint16_t width;
  uint16_t precision;
};

struct Segment {
  const char* literal;  // every "%" in it is the first of a "%%" pair
  uint32_t literalBytes;
  bool percentPairs;
  Field field;
};

struct Slot {
  uint8_t type;
  union {
    uint64_t number;
    double real;
    const void* pointer;
  };
};

struct Parser {
  const char* p;
  uint32_t nextIndex;
};

// Where the output goes. A full buffer takes no more bytes; the total counts them all.
struct Output {
  char* buffer;
  uint32_t written;
  uint32_t limit;
  uint32_t total;
  bool full;
  bool console;
  PRV_CONSOLE_OUTPUT_HOOK hook;
  void* context;
};

struct ConsoleHook {
  std::atomic<PRV_CONSOLE_OUTPUT_HOOK> hook;
  std::atomic<void*> context;
};

ConsoleHook g_consoleHook;

// ---- Output step ----

uint32_t CharSize(const char* p, uint32_t remaining) {
  if (static_cast<unsigned char>(*p) < 0x80) return 1;
  uint32_t size = Utf8chrsize(p);
  return size < remaining ? size : remaining;
}

void SendToConsole(const Output& out, const char* bytes, uint32_t count) {
  if (out.hook == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    out.hook(PRV_EVENT_CONSOLE_BYTE, static_cast<uint8_t>(bytes[i]), out.context);
  }
}

// A piece of one to two words: its first and its last word, overlapping in the middle.
template <typename Word>
void CopyEnds(char* to, const char* from, uint32_t count) {
  Word head = 0;
  Word tail = 0;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + count - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + count - sizeof tail, &tail, sizeof tail);
}

// Most pieces are a few bytes: a call to memcpy costs more than the copy, and a byte loop
// more than two overlapping word copies.
void CopySmall(char* to, const char* from, uint32_t count) {
  if (count >= 8 && count <= 16) return CopyEnds<uint64_t>(to, from, count);
  if (count >= 4 && count < 8) return CopyEnds<uint32_t>(to, from, count);
  if (count > 16) return static_cast<void>(std::memcpy(to, from, count));
  for (uint32_t i = 0; i < count; ++i) to[i] = from[i];
}

// bytes[0..count) holds whole characters; a bounded buffer is cut before the character that
// would reach its last byte.
void EmitBytes(Output& out, const char* bytes, uint32_t count) {
  out.total += count;
  if (out.console) return SendToConsole(out, bytes, count);
  if (out.full) return;
  uint32_t room = out.limit - out.written;
  if (count < room) {
    CopySmall(out.buffer + out.written, bytes, count);
    out.written += count;
    return;
  }
  uint32_t fit = 0;
  while (fit < count) {
    uint32_t size = CharSize(bytes + fit, count - fit);
    if (fit + size >= room) break;
    fit += size;
  }
  std::memcpy(out.buffer + out.written, bytes, fit);
  out.written += fit;
  out.full = true;
}

// A terminated text: the platform's strlen and memcpy outrun a byte loop already on short
// texts; the cut at a whole character is left to EmitBytes.
void EmitText(Output& out, const char* text) {
  size_t length = std::strlen(text);
  if (!out.console && !out.full && length < out.limit - out.written) {
    std::memcpy(out.buffer + out.written, text, length);
    out.written += static_cast<uint32_t>(length);
    out.total += static_cast<uint32_t>(length);
    return;
  }
  EmitBytes(out, text, static_cast<uint32_t>(length));
}

void EmitFill(Output& out, uint16_t flags, uint32_t count) {
  char fill = (flags & FLAG_ZERO) != 0 ? '0' : ' ';
  if (count == 0) return;
  out.total += count;
  if (out.console) {
    for (uint32_t i = 0; i < count; ++i) SendToConsole(out, &fill, 1);
    return;
  }
  if (out.full) return;
  uint32_t room = out.limit - out.written;
  if (count >= room) {
    count = room - 1;
    out.full = true;
  }
  std::memset(out.buffer + out.written, fill, count);
  out.written += count;
}

// The format's own text: each "%%" stands for one "%".
void EmitLiteral(Output& out, const char* p, uint32_t count) {
  while (count != 0) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', count));
    if (percent == nullptr) return EmitBytes(out, p, count);
    uint32_t before = static_cast<uint32_t>(percent - p);
    EmitBytes(out, p, before + 1);
    p = percent + 2;
    count -= before + 2;
  }
}

// ---- Field printing ----

void OutputString(Output& out, const char* text, uint16_t flags, uint16_t width,
                  uint16_t precision) {
  if (text == nullptr) return;
  if (width == kNotGiven && precision == kNotGiven) return EmitText(out, text);
  uint32_t length = Utf8len(text);
  uint32_t field = (width == kNotGiven || width < length) ? length : width;
  if (precision != kNotGiven && precision < field) field = precision;
  uint32_t fill = field > length ? field - length : 0;
  uint32_t chars = field < length ? field : length;
  uint32_t bytes = static_cast<uint32_t>(Utf8index(text, chars) - text);
  if ((flags & FLAG_LEFT) == 0) EmitFill(out, flags, fill);
  EmitBytes(out, text, bytes);
  if ((flags & FLAG_LEFT) != 0) EmitFill(out, flags, fill);
}

// The sign goes before any fill and takes one column of a given width.
void OutputDigits(Output& out, char sign, const char* digits, uint32_t count, uint16_t flags,
                  uint16_t width) {
  if (sign == '-' || (flags & FLAG_PLUS) != 0) {
    EmitBytes(out, &sign, 1);
    if (width != kNotGiven && width != 0) --width;
  }
  if (width == kNotGiven || width <= count) return EmitBytes(out, digits, count);
  uint32_t field = width;
  if ((flags & FLAG_LEFT) == 0) EmitFill(out, flags, field - count);
  EmitBytes(out, digits, count);
  if ((flags & FLAG_LEFT) != 0) EmitFill(out, flags, field - count);
}

void OutputDecimal(Output& out, uint64_t magnitude, bool negative, uint16_t flags, uint16_t width) {
  char area[kNumericBytes];
  char* end = area + sizeof area;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  OutputDigits(out, negative ? '-' : '+', p, static_cast<uint32_t>(end - p), flags, width);
}

// The lowest digitCount hexadecimal digits of value (an even count), a byte's two at a time.
void PutHex(char* to, uint64_t value, uint32_t digitCount, uint16_t flags) {
  const char* alphabet = (flags & FLAG_UPPER) != 0 ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint32_t i = digitCount; i != 0; i -= 2) {
    to[i - 1] = alphabet[value & 0xF];
    to[i - 2] = alphabet[(value >> 4) & 0xF];
    value >>= 8;
  }
}

// All digits of the value's size are built; a smaller width keeps only the lowest of them.
void OutputHex(Output& out, uint64_t value, uint32_t digitCount, uint16_t flags, uint16_t width) {
  char area[kNumericBytes];
  PutHex(area, value, digitCount, flags);
  uint32_t shown = (width == kNotGiven || width >= digitCount) ? digitCount : width;
  OutputDigits(out, '+', area + digitCount - shown, shown, flags, width);
}

// The platform renders floating point; a rendering that does not fit the work area is
// refused rather than cut into a different number.
void OutputReal(Output& out, double value, uint16_t precision) {
  char area[kNumericBytes];
  int length = (precision == kNotGiven || precision == 0)
                   ? std::snprintf(area, sizeof area, "%f", value)
                   : std::snprintf(area, sizeof area, "%.*f", static_cast<int>(precision), value);
  if (length < 0 || static_cast<uint32_t>(length) >= sizeof area) return;
  EmitBytes(out, area, static_cast<uint32_t>(length));
}

void OutputGuid(Output& out, const SVC_GUID* guid, const Field& f) {
  if (guid == nullptr) return;
  EmitBytes(out, "{", 1);
  for (uint32_t i = 0; i < 4; ++i) {
    if (i != 0) EmitBytes(out, "-", 1);
    OutputHex(out, guid->data[i], 8, f.flags, f.width);
  }
  EmitBytes(out, "}", 1);
}

void OutputHandle(Output& out, SVC_HANDLE handle, const Field& f) {
  uint32_t type = static_cast<uint32_t>(handle >> 32);
  OutputString(out, SvcGetHandleTypeName(type), f.flags, f.width, f.precision);
  // Each half is a number of its own: "+" puts a sign before both.
  char area[kNumericBytes] = {':', '0', 'x'};
  uint32_t used = 3;
  for (uint32_t half : {type, static_cast<uint32_t>(handle)}) {
    if ((f.flags & FLAG_PLUS) != 0) area[used++] = '+';
    PutHex(area + used, half, 8, f.flags);
    used += 8;
  }
  EmitBytes(out, area, used);
}

void OutputTime(Output& out, uint32_t time, uint16_t pattern) {
  if (time == SVC_TIME_NOW) SUP_IGNORE_STATUS(SvcGetTime(&time));
  char text[kTextBytes];
  SUP_IGNORE_STATUS(SvcGetDateTimeString(time, pattern, sizeof text, text));
  EmitText(out, text);
}

void OutputAddress(Output& out, const _tagSYSADR* address) {
  if (address == nullptr) return;
  char text[kTextBytes];
  if (SvcGetStringFromAddress(address, sizeof text, text) != SVC_OK) return;
  EmitText(out, text);
}

void OutputError(Output& out, uint32_t code, const Field& f) {
  OutputString(out, SvcGetMessagePtr(kMsgErrorBefore), f.flags, f.width, f.precision);
  OutputDecimal(out, code, false, f.flags, f.width);
  OutputString(out, SvcGetMessagePtr(kMsgErrorAfter), f.flags, f.width, f.precision);
  OutputString(out, SvcGetErrorMessage(code), f.flags, f.width, f.precision);
}

// ---- Argument slots ----

uint8_t SlotType(uint8_t kind) {
  switch (kind) {
    case KIND_NUMBER16:
      return SLOT_NUMBER16;
    case KIND_NUMBER32:
    case KIND_TIME:
      return SLOT_NUMBER32;
    case KIND_NUMBER64:
      return SLOT_NUMBER64;
    case KIND_CHAR:
      return SLOT_BYTE;
    case KIND_TEXT:
      return SLOT_TEXT;
    case KIND_GUID:
      return SLOT_GUID;
    case KIND_ADDRESS:
    case KIND_POINTER:
      return SLOT_DATA;
    case KIND_FLOAT:
      return SLOT_FLOAT;
    case KIND_DOUBLE:
      return SLOT_DOUBLE;
    case KIND_HANDLE:
      return SLOT_HANDLE;
    default:
      return 0;
  }
}

bool IsNumberSlot(uint8_t type) {
  return type == SLOT_NUMBER16 || type == SLOT_NUMBER32 || type == SLOT_NUMBER64 ||
         type == SLOT_BYTE || type == SLOT_HANDLE;
}

bool IsRealSlot(uint8_t type) {
  return type == SLOT_FLOAT || type == SLOT_DOUBLE;
}

// Fields that share an index read it by the last one's kind; another field prints it only
// when it holds the same class of value, so a number is never taken for a pointer.
bool SlotFits(uint8_t kind, uint8_t type) {
  uint8_t wanted = SlotType(kind);
  if (wanted == type) return true;
  if (IsNumberSlot(wanted) && IsNumberSlot(type)) return true;
  return IsRealSlot(wanted) && IsRealSlot(type);
}

void ReadArgument(Slot& slot, uint8_t kind, va_list& args) {
  slot.type = SlotType(kind);
  switch (kind) {
    case KIND_NUMBER16:
      slot.number = va_arg(args, uint32_t) & 0xFFFF;
      return;
    case KIND_NUMBER32:
    case KIND_TIME:
      slot.number = va_arg(args, uint32_t);
      return;
    case KIND_CHAR:
      slot.number = va_arg(args, uint32_t) & 0xFF;
      return;
    case KIND_NUMBER64:
    case KIND_HANDLE:
      slot.number = va_arg(args, uint64_t);
      return;
    case KIND_TEXT:
    case KIND_GUID:
    case KIND_ADDRESS:
    case KIND_POINTER:
      slot.pointer = va_arg(args, const void*);
      return;
    case KIND_FLOAT:
      slot.real = static_cast<float>(va_arg(args, double));
      return;
    case KIND_DOUBLE:
      slot.real = va_arg(args, double);
      return;
    default:
      slot.type = SLOT_NUMBER32;
      slot.number = 0;
      return;
  }
}

// The field's own view of a number slot.
uint64_t FieldNumber(const Field& f, const Slot& slot) {
  switch (f.kind) {
    case KIND_NUMBER16:
      return slot.number & 0xFFFF;
    case KIND_CHAR:
      return slot.number & 0xFF;
    case KIND_NUMBER64:
    case KIND_HANDLE:
      return slot.number;
    default:
      return slot.number & 0xFFFFFFFFu;
  }
}

void OutputSigned(Output& out, const Field& f, const Slot& slot) {
  int64_t value = 0;
  if (f.kind == KIND_NUMBER64) {
    value = static_cast<int64_t>(slot.number);
  } else if (f.kind == KIND_NUMBER32) {
    value = static_cast<int32_t>(static_cast<uint32_t>(slot.number));
  } else {
    value = static_cast<int64_t>(FieldNumber(f, slot));
  }
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  OutputDecimal(out, magnitude, value < 0, f.flags, f.width);
}

void OutputField(Output& out, const Field& f, const Slot* slots) {
  if ((f.flags & FLAG_SKIP) != 0 || f.index == kNoSlot) return;
  const Slot& slot = slots[f.index];
  if (!SlotFits(f.kind, slot.type)) return;
  switch (f.letter) {
    case 'd':
    case 'D':
    case 'u':
    case 'U':
      return OutputDecimal(out, FieldNumber(f, slot), false, f.flags, f.width);
    case 'i':
    case 'I':
      return OutputSigned(out, f, slot);
    case 'x':
    case 'X':
      return OutputHex(out, FieldNumber(f, slot), f.kind == KIND_NUMBER64 ? 16 : 8, f.flags,
                       f.width);
    case 'p':
    case 'P':
      return OutputHex(out, reinterpret_cast<uintptr_t>(slot.pointer), 2 * sizeof(void*), f.flags,
                       f.width);
    case 'c':
    case 'C': {
      char byte = static_cast<char>(FieldNumber(f, slot));
      if (byte != '\0') EmitBytes(out, &byte, 1);
      return;
    }
    case 's':
    case 'S':
    case 't':
    case 'T':
      return OutputString(out, static_cast<const char*>(slot.pointer), f.flags, f.width,
                          f.precision);
    case 'f':
    case 'F':
      return OutputReal(out, f.kind == KIND_FLOAT ? static_cast<float>(slot.real) : slot.real,
                        f.precision);
    case 'g':
    case 'G':
      return OutputGuid(out, static_cast<const SVC_GUID*>(slot.pointer), f);
    case 'h':
    case 'H':
      return OutputHandle(out, FieldNumber(f, slot), f);
    case 'm':
    case 'M':
      return OutputTime(out, static_cast<uint32_t>(FieldNumber(f, slot)), f.width);
    case 'a':
    case 'A':
      return OutputAddress(out, static_cast<const _tagSYSADR*>(slot.pointer));
    case 'e':
      return OutputError(out, static_cast<uint32_t>(FieldNumber(f, slot)), f);
    default:
      return;
  }
}

// ---- Parsing ----

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Values past the 16-bit range read as "not given".
uint16_t ReadNumber(const char*& p) {
  uint32_t value = 0;
  while (IsDigit(*p)) {
    value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    if (value > kNotGiven) value = kNotGiven;
  }
  return static_cast<uint16_t>(value);
}

uint16_t FlagBit(char c) {
  switch (c) {
    case '-':
      return FLAG_LEFT;
    case '+':
      return FLAG_PLUS;
    case ' ':
      return FLAG_BLANK;
    case '!':
      return FLAG_SKIP;
    case '0':
      return FLAG_ZERO;
    default:
      return 0;
  }
}

// Size letters: "l" reads a long, "n" narrows and "w" widens.
bool IsSizeLetter(char c, uint16_t& bit) {
  switch (c) {
    case 'l':
    case 'L':
      bit = FLAG_LONG;
      return true;
    case 'n':
    case 'N':
      bit = FLAG_NARROW;
      return true;
    case 'w':
    case 'W':
      bit = FLAG_WIDE;
      return true;
    default:
      return false;
  }
}

uint8_t NumberKind(uint16_t flags) {
  if ((flags & FLAG_NARROW) != 0) return KIND_NUMBER16;
  return (flags & (FLAG_WIDE | FLAG_LONG)) != 0 ? KIND_NUMBER64 : KIND_NUMBER32;
}

// An integer field with "l" reads a whole long; the letter still decides what of it is shown.
uint8_t LongOr(uint16_t flags, uint8_t kind) {
  if ((flags & FLAG_LONG) != 0) return KIND_NUMBER64;
  return kind;
}

// Sets kind, flags, width and precision by the conversion letter; false for no conversion.
bool Convert(Field& f) {
  switch (f.letter) {
    case 'd':
    case 'D':
    case 'u':
    case 'U':
    case 'i':
    case 'I':
      f.kind = NumberKind(f.flags);
      if (f.precision != kNotGiven) f.flags |= FLAG_ZERO;
      return true;
    case 'x':
      f.kind = LongOr(f.flags, KIND_NUMBER32);
      f.flags |= FLAG_HEX;
      return true;
    case 'X':
      f.kind = LongOr(f.flags, KIND_NUMBER32);
      f.flags |= FLAG_HEX | FLAG_UPPER;
      return true;
    case 'e':
      f.kind = LongOr(f.flags, KIND_NUMBER32);
      return true;
    case 'p':
    case 'P':
      f.kind = KIND_POINTER;
      f.flags |= FLAG_HEX;
      return true;
    case 'c':
    case 'C':
      f.kind = LongOr(f.flags, KIND_CHAR);
      return true;
    case 's':
    case 'S':
      f.kind = KIND_TEXT;
      return true;
    case 't':
    case 'T':
      f.kind = KIND_TEXT;
      f.flags |= FLAG_LEFT;
      if (f.precision == kNotGiven) f.precision = f.width;
      return true;
    case 'f':
    case 'F':
      f.kind = (f.flags & FLAG_WIDE) != 0 ? KIND_DOUBLE : KIND_FLOAT;
      return true;
    case 'g':
    case 'G':
      f.kind = KIND_GUID;
      f.flags |= FLAG_HEX | FLAG_UPPER;
      return true;
    case 'h':
    case 'H':
      f.kind = KIND_HANDLE;
      f.flags |= FLAG_HEX | FLAG_UPPER;
      return true;
    case 'm':
    case 'M':
      f.kind = LongOr(f.flags, KIND_TIME);
      if (f.width == kNotGiven) f.width = 1;
      return true;
    case 'a':
    case 'A':
      f.kind = KIND_ADDRESS;
      return true;
    default:
      return false;
  }
}

// p is just past the "%"; returns the position after the specifier. A specifier without a
// conversion leaves the field's kind KIND_NONE.
const char* ParseSpecifier(const char* p, uint32_t& nextIndex, Field& f) {
  f = Field{KIND_NONE, kNoSlot, 0, '\0', false, kNotGiven, kNotGiven};
  // "0:" is the index 0, not the zero flag: a translated text must be able to name it.
  for (uint16_t bit = FlagBit(*p); bit != 0 && !(p[0] == '0' && p[1] == ':'); bit = FlagBit(*p)) {
    f.flags |= bit;
    ++p;
  }
  bool haveNumber = IsDigit(*p);
  uint16_t number = haveNumber ? ReadNumber(p) : kNotGiven;
  bool haveIndex = false;
  if (*p == ':') {
    ++p;
    haveIndex = haveNumber;
    if (IsDigit(*p)) f.width = ReadNumber(p);
  } else {
    f.width = number;
  }
  if (*p == '.') {
    ++p;
    if (IsDigit(*p)) f.precision = ReadNumber(p);
  }
  if (*p == '\0') return p;
  uint16_t size = 0;
  if (IsSizeLetter(*p, size)) {
    f.flags |= size;
    if (*++p == '\0') return p;
  }
  f.letter = *p;
  p += static_cast<unsigned char>(*p) < 0x80 ? 1 : Utf8chrsize(p);
  if (!Convert(f)) {
    f.kind = KIND_NONE;
    return p;
  }
  f.named = haveIndex;
  uint32_t index = haveIndex ? number : nextIndex++;
  f.index = index < kMaxArguments ? static_cast<uint8_t>(index) : kNoSlot;
  return p;
}

// A literal run up to a "%" that is not part of a "%%" pair, then that specifier.
void ParseSegment(Parser& parser, Segment& segment) {
  const char* start = parser.p;
  const char* p = start;
  segment.percentPairs = false;
  for (;;) {
    p = strchrnul(p, '%');
    if (*p != '%' || p[1] != '%') break;
    segment.percentPairs = true;
    p += 2;
  }
  segment.literal = start;
  segment.literalBytes = static_cast<uint32_t>(p - start);
  segment.field.kind = KIND_NONE;
  segment.field.named = false;
  if (*p == '%') p = ParseSpecifier(p + 1, parser.nextIndex, segment.field);
  parser.p = p;
}

void NoteKind(const Field& f, uint8_t* kinds, int32_t& highest) {
  if (f.kind == KIND_NONE || f.index == kNoSlot) return;
  kinds[f.index] = f.kind;
  if (f.index > highest) highest = f.index;
}

void OutputSegment(Output& out, const Segment& segment, const Slot* slots) {
  if (segment.percentPairs) {
    EmitLiteral(out, segment.literal, segment.literalBytes);
  } else if (segment.literalBytes != 0) {
    EmitBytes(out, segment.literal, segment.literalBytes);
  }
  if (segment.field.kind != KIND_NONE) OutputField(out, segment.field, slots);
}

// Without named indexes the fields read their arguments in the order they appear, so each
// segment can be written as soon as it is parsed. False, with the output left to be redone,
// at the first named index. Every step is inlined here: the output state then stays in
// registers instead of going through memory between the many small pieces of a line.
__attribute__((flatten)) bool ProcessInOrder(Output& out, const char* format, va_list& args) {
  Parser parser{format, 0};
  Slot slots[kMaxArguments];
  while (*parser.p != '\0') {
    Segment segment;
    ParseSegment(parser, segment);
    const Field& f = segment.field;
    if (f.named) return false;
    if (f.kind != KIND_NONE && f.index != kNoSlot) ReadArgument(slots[f.index], f.kind, args);
    OutputSegment(out, segment, slots);
  }
  return true;
}

// Formats beyond the segment table are parsed a second time while they are written.
uint32_t ProcessString(Output& out, const char* format, va_list args) {
  if (format == nullptr) format = "";
  // Console bytes cannot be taken back, so only a buffer tries the one-pass form.
  if (!out.console) {
    Output trial = out;
    va_list list;
    va_copy(list, args);
    bool done = ProcessInOrder(trial, format, list);
    va_end(list);
    if (done) {
      out = trial;
      return out.total + 1;
    }
  }
  Segment segments[kMaxSegments];
  uint32_t count = 0;
  uint8_t kinds[kMaxArguments] = {};
  int32_t highest = -1;
  Parser parser{format, 0};
  while (*parser.p != '\0' && count < kMaxSegments) {
    ParseSegment(parser, segments[count]);
    NoteKind(segments[count++].field, kinds, highest);
  }
  Parser rest = parser;
  while (*parser.p != '\0') {
    Segment segment;
    ParseSegment(parser, segment);
    NoteKind(segment.field, kinds, highest);
  }
  Slot slots[kMaxArguments];
  va_list list;
  va_copy(list, args);
  for (int32_t i = 0; i <= highest; ++i) ReadArgument(slots[i], kinds[i], list);
  va_end(list);
  for (uint32_t i = 0; i < count; ++i) OutputSegment(out, segments[i], slots);
  while (*rest.p != '\0') {
    Segment segment;
    ParseSegment(rest, segment);
    OutputSegment(out, segment, slots);
  }
  return out.total + 1;
}

uint32_t FormatToBuffer(char* buffer, uint32_t size, const char* format, va_list args) {
  Output out{};
  out.buffer = buffer;
  out.limit = buffer == nullptr ? 0 : size;
  out.full = out.limit == 0;
  if (!out.full) buffer[0] = '\0';
  uint32_t result = ProcessString(out, format, args);
  if (out.limit != 0) buffer[out.written] = '\0';
  return result;
}

}  // namespace

void PrvSetConsoleOutputHook(PRV_CONSOLE_OUTPUT_HOOK hook, void* context) {
  g_consoleHook.context.store(context);
  g_consoleHook.hook.store(hook);
}

uint32_t Txtvsnprintf(char* buffer, uint32_t size, const char* format, va_list args) {
  return FormatToBuffer(buffer, size, format, args);
}

uint32_t Txtvsprintf(char* buffer, const char* format, va_list args) {
  return FormatToBuffer(buffer, UINT32_MAX, format, args);
}

uint32_t Txtsnprintf(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t result = FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return result;
}

uint32_t Txtsprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t result = FormatToBuffer(buffer, UINT32_MAX, format, args);
  va_end(args);
  return result;
}

uint32_t Txtprintf(const char* format, ...) {
  Output out{};
  out.console = true;
  out.hook = g_consoleHook.hook.load();
  out.context = g_consoleHook.context.load();
  va_list args;
  va_start(args, format);
  uint32_t result = ProcessString(out, format, args);
  va_end(args);
  if (out.hook != nullptr) out.hook(PRV_EVENT_CONSOLE_DONE, 0, out.context);
  return result;
}
