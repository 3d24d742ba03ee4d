// Single-byte (Latin-1) strings and their converters to and from UTF-16.
#include "sup/sbcs.h"

#include "convert_int.h"
#include "strfamily_int.h"

SUP_DEFINE_STRING_FAMILY(Sbcs, char, sup::ByteFamily)

SUP_EXPORT uint16_t* SbcsToUtf16(uint16_t* dst, const char* src, uint32_t n) {
  return sup::MapUnits(dst, src, n,
                       [](char b) { return static_cast<uint16_t>(static_cast<unsigned char>(b)); });
}

SUP_EXPORT char* Utf16ToSbcs(char* dst, const uint16_t* src, uint32_t n) {
  return sup::MapUnits(dst, src, n, sup::NarrowToAscii);
}
