// Little-endian fields of request and reply bodies, read and written byte by byte so that
// neither host order nor alignment reaches the wire.
#pragma once

#include <cstdint>

namespace wire {

inline uint32_t GetU32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline uint64_t GetU64(const uint8_t* at) {
  return uint64_t{GetU32(at)} | uint64_t{GetU32(at + 4)} << 32;
}

inline void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutU64(uint8_t* at, uint64_t value) {
  PutU32(at, static_cast<uint32_t>(value));
  PutU32(at + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace wire
