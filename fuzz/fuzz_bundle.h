// The bundle of an agent's restore taken from a fuzz input: the object's data stream as the
// bundle engine reads it, its end where the input ends, and nothing put or flushed; and the
// host files the restore targets lay out and compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

inline void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASCII letters folded, as Windows names compare.
inline std::string Folded(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return text;
}

}  // namespace fuzz_bundle
