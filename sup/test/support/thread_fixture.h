// Test fixture for code on kernel threads: runs the memory, handle, semaphore and thread
// managers for each test, with the small helpers such tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "handle_fixture.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"
#include "sup/variant.h"
#include "thread_int.h"

namespace thread_fixture {

using handle_fixture::kTestWait;

// A door that threads wait at until the test opens it; every wait is bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kTestWait, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

inline SVC_VARIANT PointerVariant(void* pointer) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = pointer;
  return variant;
}

inline SVC_VARIANT NumberVariant(uint32_t number) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = number;
  return variant;
}

// A kernel clock that moves one second on every reading, so that waits of seconds pass at
// once. The context is a std::atomic<uint64_t>.
inline uint64_t RacingClock(void* context) {
  return static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1000);
}

class KernelThreadTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(PrvInitThreadManager(), SVC_OK);
    threadsRunning_ = true;
  }

  void TearDown() override {
    StopThreadManager();
    PrvSetKernelClock(nullptr, nullptr);
    PrvSetOsAllocate(nullptr);
    PrvDeinitSemaphoreManager();
    HandleManagerTest::TearDown();
  }

  void StopThreadManager() {
    if (!threadsRunning_) return;
    threadsRunning_ = false;
    PrvDeinitThreadManager();
  }

  // For tests that stop the manager on a thread of their own.
  void HandOverThreadManagerStop() { threadsRunning_ = false; }

  void UseRacingClock() { PrvSetKernelClock(RacingClock, &clock_); }

 private:
  bool threadsRunning_ = false;
  std::atomic<uint64_t> clock_{0};
};

}  // namespace thread_fixture
