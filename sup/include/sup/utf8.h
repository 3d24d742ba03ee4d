// UTF-8 strings, the form of all text inside the system. Offers every string family
// operation with the prefix Utf8; lengths and limits count bytes where the family counts
// units.
//
// A character's byte count comes from its first byte alone (the six-byte scheme: 0xC0-0xDF 2,
// 0xE0-0xEF 3, 0xF0-0xF7 4, 0xF8-0xFB 5, 0xFC-0xFD 6, every other byte 1, a stray
// continuation byte included). Malformed text is not reported here (Utf8Valid checks it);
// a lead byte whose announced bytes run into the terminator ends there, so no walk passes
// the end. A character is 1 display column, or 2 in the East Asian wide ranges.
#pragma once

#include "sup/memory.h"
#include "sup/strfamily.h"

SUP_DECLARE_STRING_FAMILY(Utf8, char);

// A tagged copy that records the caller's source file and line for the memory report.
#define Utf8dup(s) Dbg_Utf8dup(SUP_SOURCE_FILE, __LINE__, (s))
