// Field helpers and codes shared by the simulator's sources. SCSI fields are big-endian.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace scsisim::detail {

// Moves numbers of two to four bytes and space-padded text between host values and SCSI fields,
// and names the sense keys that commands end with. None of the helpers checks a bound, so a caller
// must know that the field lies wholly inside its buffer.
enum : uint8_t {
  kNoSense = 0x0,
  kNotReady = 0x2,
  kMediumError = 0x3,
  kIllegalRequest = 0x5,
  kUnitAttention = 0x6,
  kDataProtect = 0x7,
  kBlankCheck = 0x8,
  kVolumeOverflow = 0xD,
};

inline uint32_t Get2(const uint8_t* p) {
  return (uint32_t{p[0]} << 8) | p[1];
}

inline uint32_t Get3(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

inline uint32_t Get4(const uint8_t* p) {
  return (Get2(p) << 16) | Get2(p + 2);
}

inline void Put2(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline void Put3(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 16);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value);
}

inline void Put4(uint8_t* p, uint32_t value) {
  Put2(p, value >> 16);
  Put2(p + 2, value & 0xFFFF);
}

// Text longer than the field is cut and shorter text is followed by blanks, with no terminating
// zero: "U-516" in a field of 8 becomes "U-516" and three spaces.
inline void PutText(uint8_t* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace scsisim::detail
