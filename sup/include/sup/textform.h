// Small text forms of the kernel: version texts and the hexadecimal text of bytes.
#pragma once

#include "sup/base.h"

// Reads "major.minor.revision.build": four decimal numbers separated by single dots and
// nothing else, the major number not 0, each within 32 bits. 200 otherwise; the out values
// are written only on success.
SUP_STATUS SvcParseVersionString(const char* text, uint32_t* major, uint32_t* minor,
                                 uint32_t* revision, uint32_t* build);

// A new tagged block holding two lower-case hexadecimal digits per byte and a terminator;
// the caller releases it. 14 when memory is short.
SUP_STATUS SvcConvertToHexString(uint32_t count, const void* bytes, char** text);
