// What tests may ask of the test driver module beyond the kernel's own commands.
#pragma once

#include <atomic>
#include <cstdint>

enum : uint32_t {
  // A call that stays inside the driver until the test lets it go. Argument: a pointer to a
  // ZQT_GATE; the answer is the instance's start count, read from its record once let go.
  ZQT_IOCMD_SLOW_CALL = 0x7001001,
};

struct ZQT_GATE {
  std::atomic<uint32_t> entered{0};
  std::atomic<uint32_t> release{0};
  std::atomic<uint32_t> starts{0};
};
