// Small services that many components share: 64-bit byte counts and rates as display texts,
// base64 encoding, an option's value on a command line, line ends of a text file, shifting
// text in its buffer, accelerator marks and instance ids.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/txtutil.h"

// Units of the size and rate texts, in steps of 1024.
enum : uint32_t {
  UTIL_UNIT_BYTES = 0,
  UTIL_UNIT_KILOBYTES = 1,
  UTIL_UNIT_MEGABYTES = 2,
  UTIL_UNIT_GIGABYTES = 3,
};

// Up to 10,000 the count itself; up to 1,000,000,000 the kilobytes rounded up, or above 1,024
// of them the megabytes rounded down; above that (and for every count with a high half) the
// gigabytes with two decimals rounded down. The unit's catalog text is formatted with the
// number text, then the count's low and high halves, and cut at a whole character to size
// bytes with the terminator. 36 for a null count, or a null buffer with a nonzero size.
SUP_STATUS SvcGetSizeStringFromQword(const SVC_QWORD* value, uint32_t size, char* buffer);
// longForm not 0 takes the spelled-out unit texts.
SUP_STATUS SvcGetSizeStringFromQwordEx(const SVC_QWORD* value, uint32_t size, char* buffer,
                                       uint32_t longForm);
// The same numbers as the size text, formatted with the number text alone.
SUP_STATUS SvcGetPerSecRateStringFromQword(const SVC_QWORD* value, uint32_t size, char* buffer);
SUP_STATUS SvcGetPerMinRateStringFromQword(const SVC_QWORD* value, uint32_t size, char* buffer);

// The bytes in the standard base64 alphabet with "=" padding, no line breaks, terminated. The
// number of characters written without the terminator, or -1 when they and the terminator do
// not fit the capacity (a partial text may then be in the buffer).
SUP_EXPORT int32_t SvcConvertTextToBase64(const void* data, uint32_t count, char* buffer,
                                          uint32_t capacity);

// Flag of SvcGetStringFromCommandLine: the value's macros stay unexpanded.
enum : uint32_t {
  UTIL_COMMAND_LINE_NO_MACROS = 0x8,
  UTIL_COMMAND_LINE_NAME_LIMIT = 127,  // longest key or namespace, in bytes
};

// The value of "-namespace.key=", "-namespace.key:" or "-key=" (letter case ignored) in the
// given command line (may be null), else in the process's own. The value runs to the next
// blank or tab, or inside single or double quotes to the closing one; it is cut at a whole
// character to size bytes with the terminator and its macros are expanded. 64 when neither
// line holds the key; 96, and nothing found, for a key or namespace longer than
// UTIL_COMMAND_LINE_NAME_LIMIT bytes or a zero size; 36 for a null key or buffer.
SUP_STATUS SvcGetStringFromCommandLine(uint32_t flags, const char* commandLine,
                                       const char* nameSpace, const char* key, uint32_t size,
                                       char* buffer);

// Line-end codes of SvcConvertFileFormat; any other code drops line ends.
enum : uint32_t {
  UTIL_LINE_END_CRLF = 0,
  UTIL_LINE_END_CR = 1,
  UTIL_LINE_END_LF = 2,
};

// Rewrites the text file with every line end (LF, CR, or CR LF) in the given form; the text
// ends at its first zero byte or Ctrl-Z. The file must be open for reading and writing; the
// new text replaces the old one whole, so a failure leaves the old one. 14 for a file too
// large for the conversion's buffers.
SUP_STATUS SvcConvertFileFormat(PATH_MAP map, const char* path, uint32_t format);

// Moves the text and its terminator count bytes towards the end; the first count bytes stay
// as they were, and the buffer must have the room. Returns count, 0 for a null or empty text.
SUP_EXPORT uint32_t SvcShiftStringRight(uint32_t count, char* text);
// Drops the first count bytes (all of them when the text is not longer). Returns count, 0 for
// a null or empty text.
SUP_EXPORT uint32_t SvcShiftStringLeft(uint32_t count, char* text);
// Removes every "&" in place. 0.
SUP_EXPORT uint32_t SvcRemoveAmpersands(char* text);

// Negative, 0 or positive as the 16 bytes compare; a null id sorts first.
SUP_EXPORT int32_t SvcCompareInsId(const SVC_GUID* a, const SVC_GUID* b);
