// Multi-byte strings in the local code page, and their converters to and from UTF-16.
// Every byte is one character: the family shares the single-byte implementation.
#include "sup/mbcs.h"

#include "convert_int.h"
#include "strfamily_int.h"

SUP_DEFINE_STRING_FAMILY(Mbcs, char, sup::ByteFamily)

// The local code page on Linux is ASCII.
SUP_EXPORT uint16_t* MbcsToUtf16(uint16_t* dst, const char* src, uint32_t n) {
  return sup::MapUnits(dst, src, n, [](char b) {
    return static_cast<uint16_t>(sup::NarrowToAscii(static_cast<unsigned char>(b)));
  });
}

SUP_EXPORT char* Utf16ToMbcs(char* dst, const uint16_t* src, uint32_t n) {
  return sup::MapUnits(dst, src, n, sup::NarrowToAscii);
}
