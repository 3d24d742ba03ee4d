// The UTF-8 string family: the shared family operations over bytes, with the character size
// taken from the lead byte and display widths measured on the decoded code point.
#include "sup/utf8.h"

#include "strfamily_int.h"
#include "sup/convert.h"
#include "sup/utf32.h"
#include "utf8lead_int.h"

namespace {

// The size from the lead byte (the core's, whose names need it too); a character of one byte
// (ASCII, a stray continuation byte, 0xFE, 0xFF) is never wide, so a character never has more
// columns than bytes, which lets text shortened for display keep to its buffer.
struct Utf8Traits : sup::Utf8SizeTraits {
  static uint32_t ChrDsp(const char* p) {
    if (sup::Utf8LeadSize(p) == 1) return 1;
    uint32_t codePoint = 0;
    Utf8ToUtf32Char(&codePoint, p, 1);
    return Utf32chrdsp(&codePoint);
  }
};

using Utf8Family = sup::StringFamily<char, Utf8Traits>;

}  // namespace

// The bounded copy, append and folding comparison are the core's (core/utf8name.cpp).
SUP_DEFINE_STRING_OTHERS(Utf8, char, Utf8Family)
