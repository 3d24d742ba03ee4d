// UTF-32 strings and the display-width table of all string families.
#include "sup/utf32.h"

#include "strfamily_int.h"

namespace {

struct WideRange {
  uint32_t from;
  uint32_t to;
};

// East Asian wide ranges, inclusive, tested in this order. U+3000 and the fullwidth forms
// are deliberately absent: they count one column.
constexpr WideRange kWideRanges[] = {
    {0x1100, 0x1159},   {0x115F, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3001, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312C},   {0x3131, 0x318E},
    {0x3190, 0x31B7},   {0x31F0, 0x321E},   {0x3220, 0x3243},   {0x3250, 0x327D},
    {0x327F, 0x32FE},   {0x3300, 0x33FF},   {0x3400, 0x4DB5},   {0x4E00, 0x9FA5},
    {0xA000, 0xA48C},   {0xA490, 0xA4C6},   {0xAC00, 0xD7A3},   {0xF900, 0xFA2D},
    {0xFA30, 0xFA6A},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},
    {0x20000, 0x2A6D6}, {0x2A6D7, 0x2F7FF}, {0x2F800, 0x2FA1D}, {0x2FA1E, 0x2FFFD},
    {0x30000, 0x3FFFD},
};
static_assert(sizeof(kWideRanges) / sizeof(kWideRanges[0]) == 33);

uint32_t CodePointColumns(uint32_t cp) {
  if (cp < 0x80) return 1;
  for (const WideRange& range : kWideRanges) {
    if (cp >= range.from && cp <= range.to) return 2;
  }
  return 1;
}

struct Utf32Traits {
  static uint32_t ChrSize(const uint32_t*) { return 1; }
  static uint32_t ChrDsp(const uint32_t* p) { return CodePointColumns(*p); }
};

using Utf32Family = sup::StringFamily<uint32_t, Utf32Traits>;

}  // namespace

SUP_DEFINE_STRING_FAMILY(Utf32, uint32_t, Utf32Family)
