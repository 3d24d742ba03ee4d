// The process clock (clock.cpp): the operating system's local wall clock with the time offset
// of the settings, or the value SvcSetTime gave, advancing on the kernel clock. The core keeps
// it, since GUIDs take its seconds; the text area reads the offset from the profile and stores
// it here. Also the version protocol of settings that change as a group.
#pragma once

#include <atomic>
#include <cstdint>

#include "thread_int.h"

// The operating system's local wall clock as a time value, without the offset (osuxtime.cpp).
[[nodiscard]] uint32_t OsdGetLocalSystemTime(uint32_t* time);

// The time offset in seconds that the clock adds to the local wall clock.
void PrvStoreTimeOffset(uint32_t seconds);

namespace sup {

// Settings that are read without a lock by any thread but change as a group: a writer makes
// the version odd while it stores, and a reader retries until it saw the same even version
// before and after its loads, so it never sees half of a change.
inline uint32_t BeginSettingsRead(const std::atomic<uint32_t>& version) {
  for (;;) {
    uint32_t seen = version.load(std::memory_order_acquire);
    if ((seen & 1) == 0) return seen;
    OsdYieldProcessor();
  }
}

inline bool EndSettingsRead(const std::atomic<uint32_t>& version, uint32_t seen) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return version.load(std::memory_order_relaxed) == seen;
}

inline uint32_t BeginSettingsWrite(std::atomic<uint32_t>& version) {
  uint32_t seen = version.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & 1) == 0 && version.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
      break;
    }
    if ((seen & 1) != 0) {
      OsdYieldProcessor();
      seen = version.load(std::memory_order_relaxed);
    }
  }
  std::atomic_thread_fence(std::memory_order_release);
  return seen;
}

inline void EndSettingsWrite(std::atomic<uint32_t>& version, uint32_t seen) {
  version.store(seen + 2, std::memory_order_release);
}

}  // namespace sup
