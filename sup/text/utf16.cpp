// UTF-16 strings: a high surrogate and the unit after it are one character.
#include "sup/utf16.h"

#include "strfamily_int.h"
#include "sup/convert.h"
#include "sup/utf32.h"

namespace {

struct Utf16Traits {
  // A high surrogate just before the terminator stands alone, so no walk steps past it.
  static uint32_t ChrSize(const uint16_t* p) {
    return (p[0] >= 0xD800 && p[0] <= 0xDBFF && p[1] != 0) ? 2 : 1;
  }
  static uint32_t ChrDsp(const uint16_t* p) {
    if (p[0] < 0x80) return 1;
    uint32_t cp = 0;
    Utf16ToUtf32Char(&cp, p, 1);
    return Utf32chrdsp(&cp);
  }
};

using Utf16Family = sup::StringFamily<uint16_t, Utf16Traits>;

}  // namespace

SUP_DEFINE_STRING_FAMILY(Utf16, uint16_t, Utf16Family)
