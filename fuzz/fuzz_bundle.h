// The bundle of an agent's restore taken from a fuzz input: the object's data stream as the
// bundle engine reads it, its end where the input ends, and nothing put or flushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bnd.h"

namespace fuzz_bundle {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t read = 0;
  static uint32_t Get(void* object, uint32_t length, void* destination) {
    auto* self = static_cast<Input*>(object);
    if (self->size - self->read < length) return bnd::kStatusEndOfObject;
    std::memcpy(destination, self->data + self->read, length);
    self->read += length;
    return 0;
  }
  static uint32_t Put(void*, uint32_t, const void*) { return 0; }
  static uint32_t Flush(void*) { return 0; }
};

inline constexpr BND_STREAM_CALLS kCalls{Input::Put, Input::Get, Input::Flush, nullptr};

}  // namespace fuzz_bundle
