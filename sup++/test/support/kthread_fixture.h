// Test fixture for class-layer threads and timers: the kernel's thread, work and timer
// managers beneath the class layer, a kernel clock the test moves by hand, and the bounded
// signals that runs report through.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kbase_fixture.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "thread_fixture.h"
#include "thread_int.h"

namespace kthread_fixture {

using handle_fixture::kTestWait;

// Counts raises; waits for a count are bounded.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }
  bool WaitFor(unsigned int count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, kTestWait, [&] { return m_count >= count; });
  }
  unsigned int Count() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  unsigned int m_count = 0;
};

using thread_fixture::Gate;

inline uint64_t ManualClock(void* context) {
  return static_cast<std::atomic<uint64_t>*>(context)->load();
}

// The kernel's memory refuses every block while installed.
inline uint32_t RefuseMemory(uint64_t, uint32_t, void**) {
  return SVC_NO_MEMORY;
}

class KernelWorkTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetKernelClock(ManualClock, &m_clock);
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    m_semaphores = true;
    ASSERT_EQ(PrvInitThreadManager(), SVC_OK);
    m_threads = true;
    ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
    m_work = true;
    ASSERT_EQ(PrvInitTimerManager(), SVC_OK);
    m_timers = true;
  }

  void TearDown() override {
    PrvSetOsAllocate(nullptr);
    StopTimerManager();
    StopWorkManager();
    if (m_threads) PrvDeinitThreadManager();
    if (m_semaphores) PrvDeinitSemaphoreManager();
    PrvSetKernelClock(nullptr, nullptr);
    ClassLayerTest::TearDown();
  }

 public:
  // A start that needs the manager is refused from here on.
  void StopTimerManager() {
    if (m_timers) PrvDeinitTimerManager();
    m_timers = false;
  }

  void StopWorkManager() {
    StopTimerManager();
    if (m_work) PrvDeinitWorkManager();
    m_work = false;
  }

  void Advance(uint64_t milliseconds) { m_clock.fetch_add(milliseconds); }

 private:
  std::atomic<uint64_t> m_clock{1000000};
  bool m_semaphores = false;
  bool m_threads = false;
  bool m_work = false;
  bool m_timers = false;
};

}  // namespace kthread_fixture
