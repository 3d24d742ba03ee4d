// A world whose services' pending times and the kernel's waits share one test clock: a wait
// moves the clock on instead of sleeping, and the waits are counted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "thread_int.h"
#include "w32sim/service.h"
#include "world_fixture.h"

class ServiceClockFixture : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    milliseconds_ = 1000;
    sleeps_ = 0;
    PrvSetKernelClock(Now, nullptr);
    PrvSetKernelSleep(Sleep, nullptr);
    W32SimSetClock(Now, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(W32SimOpenServiceHandleCount(), 0u);
    W32SimSetClock(nullptr, nullptr);
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    WorldFixture::TearDown();
  }
  static uint64_t Now(void*) { return milliseconds_.load(); }
  static void Sleep(uint32_t milliseconds, void*) {
    milliseconds_ += milliseconds;
    ++sleeps_;
  }

  static inline std::atomic<uint64_t> milliseconds_{0};
  static inline std::atomic<uint32_t> sleeps_{0};
};
