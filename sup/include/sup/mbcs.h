// Multi-byte strings in the local code page of the operating system. Every byte is one
// character, so in behaviour the family is the single-byte one; it offers every string
// family operation with the prefix Mbcs, and the converters between local text and UTF-16.
#pragma once

#include "sup/memory.h"
#include "sup/strfamily.h"

SUP_DECLARE_STRING_FAMILY(Mbcs, char);

// The local code page on Linux is ASCII: a value below 0x80 passes, any other becomes "#",
// one unit for one byte. n counts units (bytes) of dst, terminator included; with n of 0
// nothing is written. Both return dst.
SUP_EXPORT uint16_t* MbcsToUtf16(uint16_t* dst, const char* src, uint32_t n);
SUP_EXPORT char* Utf16ToMbcs(char* dst, const uint16_t* src, uint32_t n);

// A tagged copy that records the caller's source file and line for the memory report.
#define Mbcsdup(s) Dbg_Mbcsdup(SUP_SOURCE_FILE, __LINE__, (s))
