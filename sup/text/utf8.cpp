// The UTF-8 string family: the shared family operations over bytes, with the character size
// taken from the lead byte and display widths measured on the decoded code point.
#include "sup/utf8.h"

#include <array>

#include "strfamily_int.h"
#include "sup/convert.h"
#include "sup/utf32.h"

namespace {

constexpr std::array<uint8_t, 256> MakeSizeTable() {
  std::array<uint8_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    if (b >= 0xC0 && b <= 0xDF) {
      table[b] = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      table[b] = 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      table[b] = 4;
    } else if (b >= 0xF8 && b <= 0xFB) {
      table[b] = 5;
    } else if (b >= 0xFC && b <= 0xFD) {
      table[b] = 6;
    } else {
      table[b] = 1;
    }
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCharSize = MakeSizeTable();

uint8_t LeadSize(const char* p) {
  return kCharSize[static_cast<uint8_t>(*p)];
}

struct Utf8Traits {
  // The announced size, ending early at a terminator inside it.
  static uint32_t ChrSize(const char* p) {
    uint32_t size = LeadSize(p);
    uint32_t taken = 1;
    while (taken < size && p[taken] != 0) ++taken;
    return taken;
  }
  // A character of one byte (ASCII, a stray continuation byte, 0xFE, 0xFF) is never wide;
  // so a character never has more columns than bytes, which lets text shortened for
  // display keep to its buffer.
  static uint32_t ChrDsp(const char* p) {
    if (LeadSize(p) == 1) return 1;
    uint32_t codePoint = 0;
    Utf8ToUtf32Char(&codePoint, p, 1);
    return Utf32chrdsp(&codePoint);
  }
};

using Utf8Family = sup::StringFamily<char, Utf8Traits>;

}  // namespace

SUP_DEFINE_STRING_FAMILY(Utf8, char, Utf8Family)
