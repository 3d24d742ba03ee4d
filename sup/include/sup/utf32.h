// UTF-32 strings: one 32-bit unit (host byte order) per character, the form used to
// measure display widths. Offers every string family operation with the prefix Utf32.
// Utf32chrdsp holds the one display-width table that every family goes through: 2 columns
// for a code point in the East Asian wide ranges, 1 for every other (never 0).
#pragma once

#include "sup/memory.h"
#include "sup/strfamily.h"

SUP_DECLARE_STRING_FAMILY(Utf32, uint32_t);

// A tagged copy that records the caller's source file and line for the memory report.
#define Utf32dup(s) Dbg_Utf32dup(SUP_SOURCE_FILE, __LINE__, (s))
