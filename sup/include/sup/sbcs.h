// Single-byte strings: one byte per character, Latin-1 values. Offers every string family
// operation with the prefix Sbcs, and the converters between single-byte text and UTF-16.
#pragma once

#include "sup/memory.h"
#include "sup/strfamily.h"

SUP_DECLARE_STRING_FAMILY(Sbcs, char);

// Each byte becomes the UTF-16 unit of the same value; n counts units of dst, terminator
// included, and with n of 0 nothing is written. Returns dst.
SUP_EXPORT uint16_t* SbcsToUtf16(uint16_t* dst, const char* src, uint32_t n);
// Each unit below 0x80 becomes its byte, any other unit (each half of a pair too) "#";
// n counts bytes of dst, terminator included. Returns dst.
SUP_EXPORT char* Utf16ToSbcs(char* dst, const uint16_t* src, uint32_t n);

// A tagged copy that records the caller's source file and line for the memory report.
#define Sbcsdup(s) Dbg_Sbcsdup(SUP_SOURCE_FILE, __LINE__, (s))
