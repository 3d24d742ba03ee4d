// Internal side of the system manager: the support texts it shows and the seed of its
// fallback random accumulator.
#pragma once

#include <cstdint>

// Support texts.
enum : uint32_t {
  MSG_START_BANNER = 0x2800B8,
  MSG_DEFAULT_DOMAIN_NAME = 0x2805E4,
};

// Start value of the random accumulator, which stands in only when the operating system's
// random source fails.
constexpr uint32_t kRandomSeedStart = 0x2F6B1D35u;
