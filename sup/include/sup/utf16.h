// UTF-16 strings: 16-bit units in host byte order, the form of wide interfaces. A unit
// 0xD800-0xDBFF starts a two-unit character (its pair); a lone surrogate, and a high one
// just before the terminator, is a character of one unit. Offers every string family
// operation with the prefix Utf16.
#pragma once

#include "sup/memory.h"
#include "sup/strfamily.h"

SUP_DECLARE_STRING_FAMILY(Utf16, uint16_t);

// A tagged copy that records the caller's source file and line for the memory report.
#define Utf16dup(s) Dbg_Utf16dup(SUP_SOURCE_FILE, __LINE__, (s))
