// Converters between the text encodings: UTF-8, UTF-16 and UTF-32 (host byte order),
// single-byte (Latin-1) and local multi-byte text.
//
// UTF-8 is the extended six-byte scheme with one more form: values of 0x80000000 and above
// take 7 bytes (lead byte 0xFE). Surrogates and values above U+10FFFF are encoded like any
// other value. Every limit n counts units of the destination, terminator included.
#pragma once

#include "sup/base.h"

// 1 if every character of s is well formed (lead byte and its continuation bytes), else 0.
// Overlong forms, surrogates and values above U+10FFFF pass: only the form is checked.
SUP_EXPORT uint32_t Utf8Valid(const char* s);

// Character converters: write one character of the target encoding at out and return out,
// or return null and write nothing when it does not fit in n units. No terminator is
// written. Decoding never reads past a terminator inside the source character.
SUP_EXPORT uint32_t* Utf8ToUtf32Char(uint32_t* out, const char* p, uint32_t n);
SUP_EXPORT char* Utf32ToUtf8Char(char* out, const uint32_t* p, uint32_t n);
SUP_EXPORT uint32_t* Utf16ToUtf32Char(uint32_t* out, const uint16_t* p, uint32_t n);
SUP_EXPORT uint16_t* Utf32ToUtf16Char(uint16_t* out, const uint32_t* p, uint32_t n);
SUP_EXPORT uint16_t* Utf8ToUtf16Char(uint16_t* out, const char* p, uint32_t n);
SUP_EXPORT char* Utf16ToUtf8Char(char* out, const uint16_t* p, uint32_t n);

// String converters: convert whole characters of src while they fit in n units of dst,
// terminator included, and return dst. With n of 1 or more the result is always
// terminated; with n of 0 nothing is written.
SUP_EXPORT uint32_t* Utf8ToUtf32(uint32_t* dst, const char* src, uint32_t n);
SUP_EXPORT char* Utf32ToUtf8(char* dst, const uint32_t* src, uint32_t n);
SUP_EXPORT uint32_t* Utf16ToUtf32(uint32_t* dst, const uint16_t* src, uint32_t n);
SUP_EXPORT uint16_t* Utf32ToUtf16(uint16_t* dst, const uint32_t* src, uint32_t n);
SUP_EXPORT uint16_t* Utf8ToUtf16(uint16_t* dst, const char* src, uint32_t n);
SUP_EXPORT char* Utf16ToUtf8(char* dst, const uint16_t* src, uint32_t n);

// Cross converters through UTF-16. A character that the byte encodings cannot hold
// becomes one "#" per UTF-16 unit. Should the work area for a long text not be available,
// dst is left empty.
SUP_EXPORT char* SbcsToUtf8(char* dst, const char* src, uint32_t n);
SUP_EXPORT char* Utf8ToSbcs(char* dst, const char* src, uint32_t n);
SUP_EXPORT char* MbcsToUtf8(char* dst, const char* src, uint32_t n);
SUP_EXPORT char* Utf8ToMbcs(char* dst, const char* src, uint32_t n);
SUP_EXPORT char* SbcsToMbcs(char* dst, const char* src, uint32_t n);
SUP_EXPORT char* MbcsToSbcs(char* dst, const char* src, uint32_t n);
