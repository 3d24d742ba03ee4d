// Test fixture for code on typed handles: runs the memory and handle managers for each test
// and collects the trace lines written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_points.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "sup/status.h"
#include "trace_int.h"

namespace handle_fixture {

// The handle manager's report period and shut-down bound for the test; 0 gives back the default.
inline void SetWaitTimes(uint32_t reportPeriodMs, uint32_t shutdownWaitMs) {
  fault_points::SetValue(kPrvHandleReportPeriodPoint, reportPeriodMs);
  fault_points::SetValue(kPrvHandleShutdownWaitPoint, shutdownWaitMs);
}

// Every wait of a test is bounded by this.
constexpr std::chrono::seconds kTestWait{20};

// For states that no event announces: checks `done` until it holds or the bound runs out.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct TraceLine {
  uint32_t traceClass;
  std::string text;
};

class TraceLines {
 public:
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<TraceLines*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.push_back({traceClass, line});
    self->changed_.notify_all();
  }

  // Waits until at least `count` lines hold `text`; false when the bound ran out.
  bool WaitFor(const std::string& text, size_t count = 1) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kTestWait, [&] { return CountLocked(text) >= count; });
  }

  std::vector<TraceLine> Matching(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<TraceLine> found;
    for (const TraceLine& line : lines_) {
      if (line.text.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  size_t CountLocked(const std::string& text) const {
    size_t count = 0;
    for (const TraceLine& line : lines_) count += line.text.find(text) != std::string::npos;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TraceLine> lines_;
};

class HandleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    handlesRunning_ = true;
  }

  void TearDown() override {
    StopHandleManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
    SetWaitTimes(0, 0);
    PrvSetTraceSink(nullptr, nullptr);
  }

  void StopHandleManager() {
    if (!handlesRunning_) return;
    handlesRunning_ = false;
    PrvDeinitHandleManager();
  }

  TraceLines trace_;
  bool handlesRunning_ = false;
};

}  // namespace handle_fixture
