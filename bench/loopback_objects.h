// The files the benchmark's agent module gives and the benchmark reads over loopback.
#pragma once

#include <cstdint>
#include <string>

namespace loopback_objects {

constexpr char kBigName[] = "big-random";
constexpr uint32_t kBigBytes = 16 << 20;
constexpr uint32_t kSmallBytes = 4 << 10;
constexpr uint32_t kSmallNames = 512;

inline std::string SmallName(uint32_t index) {
  return "small-" + std::to_string(index);
}

}  // namespace loopback_objects
