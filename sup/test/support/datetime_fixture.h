// Test helpers for dates and times: time values of calendar dates, a test clock that the
// clock functions read instead of the operating system's, with the time settings reset, and
// the support catalog with its names, suffixes and designators.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "datetime_int.h"
#include "kernel_int.h"
#include "message_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "thread_int.h"

namespace datetime_test {

inline uint32_t TimeOf(uint32_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                       uint32_t minute = 0, uint32_t second = 0) {
  _tagSYSDATETIME f{year, month, day, hour, minute, second, 0, 0};
  uint32_t time = 1;
  EXPECT_EQ(SvcConvertFromLocalTime(&f, &time), 0u);
  return time;
}

inline _tagSYSDATETIME FieldsOf(uint32_t time) {
  _tagSYSDATETIME f{};
  EXPECT_EQ(SvcConvertToLocalTime(time, &f), 0u);
  return f;
}

// The wall clock and the kernel's monotonic clock as the test sets them.
struct TestClock {
  static inline std::atomic<uint32_t> local{0};
  static inline std::atomic<uint32_t> localStatus{0};
  static inline std::atomic<uint64_t> milliseconds{0};

  static uint32_t LocalSystemTime(uint32_t* time) {
    *time = localStatus.load() == 0 ? local.load() : 0;
    return localStatus.load();
  }
  static uint64_t KernelMilliseconds(void*) { return milliseconds.load(); }

  // Both clocks move on together, as they do in real life.
  static void Advance(uint32_t seconds) {
    local += seconds;
    milliseconds += 1000ull * seconds;
  }

  static void Install() {
    PrvSetKernelLocalClock(LocalSystemTime);
    PrvSetKernelClock(KernelMilliseconds, nullptr);
  }
  static void Remove() {
    PrvSetKernelLocalClock(nullptr);
    PrvSetKernelClock(nullptr, nullptr);
  }
};

inline void ResetTimeSettings() {
  EXPECT_EQ(SvcSetTime(0), 0u);
  PrvSetTimeOffset(0, nullptr);
  PrvSetDateOrder(DATE_ORDER_MDY);
  for (uint32_t kind = 0; kind <= TIME_FIXED; ++kind) {
    EXPECT_EQ(PrvSetDateTimePattern(kind, nullptr), 0u);
  }
}

// Runs each test on the test clock, set to `start`, with the time settings as at start-up.
class ClockTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartMilliseconds = 5000500;

  void SetUp() override {
    TestClock::local = start;
    TestClock::localStatus = 0;
    TestClock::milliseconds = kStartMilliseconds;
    TestClock::Install();
    ResetTimeSettings();
  }
  void TearDown() override {
    ResetTimeSettings();
    TestClock::Remove();
  }

  uint32_t Now() {
    uint32_t time = 0;
    EXPECT_EQ(SvcGetTime(&time), 0u);
    return time;
  }

  const uint32_t start = TimeOf(2024, 6, 15, 10, 20, 30);
};

// The support catalog as the build compiles it into the program directory KR_BIN_DIR, on the
// managers that loading needs.
struct SupportTexts {
  static void Load() {
    ASSERT_EQ(OsdInitSemaphoreManager(), 0u);
    ASSERT_EQ(OsdInitMemoryManager(), 0u);
    ASSERT_EQ(PrvInitMemoryManager(), 0u);
    ASSERT_EQ(PrvInitMessageManager(), 0u);
    const char* directory = std::getenv("KR_BIN_DIR");
    ASSERT_NE(directory, nullptr) << "KR_BIN_DIR names the directory of the built catalogs";
    PrvSetResourceDirectory(directory);
    ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), 0u);
  }
  static void Unload() {
    SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMessageManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
  }
};

}  // namespace datetime_test
