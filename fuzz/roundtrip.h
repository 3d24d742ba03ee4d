// The round trip the codec fuzz targets hold every decoder to: any input gives 0 or 36, never
// an overrun; what decodes encodes, and its encoding decodes and encodes to the same body.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sup/status.h"

namespace roundtrip {

constexpr uint32_t kHeader = 20;

inline void Require(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
using PutFn = uint32_t (*)(const T*, uint32_t, uint8_t*, uint32_t*);
template <typename T>
using GetFn = uint32_t (*)(const uint8_t*, uint32_t, T*);

// Encodes `record` into a buffer that already holds the packet's data behind the header, as a
// sender that builds in place does, with `slack` bytes of room beyond it.
template <typename T>
std::vector<uint8_t> Encode(const T& record, PutFn<T> put, const uint8_t* packet, uint32_t length,
                            uint32_t slack) {
  std::vector<uint8_t> out(packet, packet + length);
  out.resize(length + slack);
  uint32_t written = 0;
  Require(put(&record, static_cast<uint32_t>(out.size()), out.data(), &written) == SVC_OK);
  Require(written <= out.size());
  out.resize(written);
  return out;
}

template <typename T>
void Body(const uint8_t* packet, uint32_t length, GetFn<T> get, PutFn<T> put, uint32_t slack) {
  T record{};
  const uint32_t status = get(packet, length, &record);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  if (status != SVC_OK) return;
  const std::vector<uint8_t> first = Encode(record, put, packet, length, slack);
  T again{};
  Require(get(first.data(), static_cast<uint32_t>(first.size()), &again) == SVC_OK);
  const std::vector<uint8_t> second =
      Encode(again, put, first.data(), static_cast<uint32_t>(first.size()), slack);
  Require(first.size() == second.size());
  Require(std::memcmp(first.data() + kHeader, second.data() + kHeader, first.size() - kHeader) ==
          0);
}

}  // namespace roundtrip
