// Unit-by-unit maps between the byte encodings and UTF-16, shared by the single-byte and
// the local multi-byte families; and the plain, character-at-a-time forms of the UTF-8 and
// UTF-16 converters, the measure of their block-at-a-time forms.
#pragma once

#include <cstdint>

namespace sup {

uint16_t* PlainUtf8ToUtf16(uint16_t* dst, const char* src, uint32_t n);
char* PlainUtf16ToUtf8(char* dst, const uint16_t* src, uint32_t n);

// Writes map(unit) for each source unit while more than one unit of room is left, then
// terminates. n of 0 writes nothing.
template <typename D, typename S, typename Map>
D* MapUnits(D* dst, const S* src, uint32_t n, Map map) {
  if (n == 0) return dst;
  D* d = dst;
  for (; *src != 0 && n > 1; ++src, ++d, --n) *d = map(*src);
  *d = 0;
  return dst;
}

// ASCII passes; every other value becomes "#".
inline char NarrowToAscii(uint32_t unit) {
  return unit < 0x80 ? static_cast<char>(unit) : '#';
}

}  // namespace sup
