// Linux OS layer: conversions between UTF-16 and the local single-byte text.
#include "convert_int.h"
#include "sup/osd.h"
#include "sup/status.h"

namespace {

// Values up to and including 128 pass unchanged.
constexpr uint32_t kLastPassingValue = 128;

template <typename Out>
Out Narrow(uint32_t unit) {
  return static_cast<Out>(unit <= kLastPassingValue ? unit : '#');
}

}  // namespace

uint32_t OsdConvertUtf16ToMbcs(char* out, const uint16_t* text, uint32_t capacity) {
  sup::MapUnits(out, text, capacity, [](uint16_t unit) { return Narrow<char>(unit); });
  return SVC_OK;
}

uint32_t OsdConvertMbcsToUtf16(uint16_t* out, const char* text, uint32_t capacity) {
  sup::MapUnits(out, text, capacity,
                [](char byte) { return Narrow<uint16_t>(static_cast<unsigned char>(byte)); });
  return SVC_OK;
}
