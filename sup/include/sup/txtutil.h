// Small text and number helpers used everywhere: 64-bit values held as two 32-bit halves,
// percentages for progress displays, alignment, byte swapping, trimming and cutting UTF-8
// text, shortening paths for display, parsing numbers and GUIDs, length-prefixed strings.
// None keeps state. Each returns 0 unless its comment says otherwise.
#pragma once

#include "sup/base.h"

// A 64-bit quantity: low half first, the memory image of a little-endian 64-bit value.
// Arithmetic on it is unsigned and wraps modulo 2^64.
struct _tagQword {
  uint32_t low;
  uint32_t high;
};
static_assert(sizeof(_tagQword) == 8);

typedef _tagQword SVC_QWORD;

SUP_EXPORT uint32_t SvcSetQword(uint32_t high, uint32_t low, SVC_QWORD* out);
SUP_EXPORT uint32_t SvcAddDwordToQword(uint32_t value, SVC_QWORD* quantity);
SUP_EXPORT uint32_t SvcSubDwordFromQword(uint32_t value, SVC_QWORD* quantity);
SUP_EXPORT uint32_t SvcAddQword(const SVC_QWORD* a, const SVC_QWORD* b, SVC_QWORD* out);
SUP_EXPORT uint32_t SvcSubQword(const SVC_QWORD* a, const SVC_QWORD* b, SVC_QWORD* out);
// -1 when a < b, 1 when a > b, 0 when equal.
SUP_EXPORT int32_t SvcCmpQword(const SVC_QWORD* a, const SVC_QWORD* b);
// Counts of 64 or more give 0.
SUP_EXPORT uint32_t SvcShiftQwordRight(const SVC_QWORD* source, uint32_t count, SVC_QWORD* out);
SUP_EXPORT uint32_t SvcShiftQwordLeft(const SVC_QWORD* source, uint32_t count, SVC_QWORD* out);

// 0 to 100, rounded; a part above the total counts as the total, a total of 0 gives 0.
SUP_EXPORT uint32_t SvcDwordPercentage(uint32_t total, uint32_t part);
SUP_EXPORT uint32_t SvcQwordPercentage(const SVC_QWORD* total, const SVC_QWORD* part);

// Rounds the value up to a multiple of n, a power of 2.
SUP_EXPORT uint32_t SvcAlignN(uint32_t n, uint32_t* value);
SUP_EXPORT uint32_t SvcAlign32(uint32_t* value);  // to 4 bytes
SUP_EXPORT uint32_t SvcAlign64(uint32_t* value);  // to 8 bytes

// The two low bytes exchanged, and the four bytes reversed.
SUP_EXPORT uint16_t SvcSwapWord(uint32_t value);
SUP_EXPORT uint32_t SvcSwapDword(uint32_t value);

// In place: removes blanks and tabs at both ends; other white space stays.
SUP_EXPORT uint32_t SvcTrim(char* text);
// In place: keeps the whole characters that fit in size bytes with the terminator.
SUP_EXPORT uint32_t SvcTruncate(uint32_t size, char* text);
// In place: shortens a text wider than width display columns, replacing a middle part by
// "..." and preferring to cut at path separators. The text never grows.
SUP_EXPORT uint32_t SvcDotDotDot(uint32_t width, char* text);

// Unsigned decimal, or hexadecimal after an "x" or "0x"; stops at the first other character,
// wraps modulo 2^32; out is 0 when no digit was read.
SUP_EXPORT uint32_t SvcParseDword(const char* text, uint32_t* out);
// The 37-character form "{XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX}", blanks and tabs around it
// allowed, digits of either case. SVC_BAD_ARGUMENT for any other text; out is then unchanged.
SUP_STATUS SvcParseGuid(const char* text, SVC_GUID* out);

// Length-prefixed strings: one length byte, then that many bytes, no terminator.
SUP_EXPORT uint32_t Strltoz(uint8_t* buffer);
// SVC_BAD_ARGUMENT, buffer unchanged, for a text of 256 bytes or more (the length byte
// cannot hold it).
SUP_STATUS Strztol(uint8_t* buffer);
// Negative, 0 or positive: the first unequal byte decides, then the lengths.
SUP_EXPORT int32_t Strlcmp(const uint8_t* a, const uint8_t* b);
