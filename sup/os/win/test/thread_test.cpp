// The Windows build's threads: the stack sizes they ask for, the stand-in's thread handles,
// priorities by the kernel's levels, and each thread's COM apartment.
#include "sup/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oswin_int.h"
#include "sup/status.h"
#include "thread_int.h"
#include "trace_int.h"

namespace {

TEST(WindowsThreadTest, TheStackAskedForIsClampedAndRoundedDownTo16) {
  const struct {
    uint32_t requested;
    uint32_t stack;
  } cases[] = {{0, 2048},    {2047, 2048},   {2048, 2048},   {2050, 2048},
               {3000, 2992}, {65535, 65520}, {65536, 65536}, {100000, 65536}};
  for (const auto& c : cases) {
    EXPECT_EQ(oswin::ClampStack(c.requested), c.stack) << c.requested;
  }
}

DWORD Answer(LPVOID parameter) {
  auto* started = static_cast<std::atomic<int>*>(parameter);
  started->fetch_add(1);
  return 42;
}

TEST(WindowsThreadTest, AThreadHandleIsSignalledAtTheEndAndClosingItJoinsTheThread) {
  std::atomic<int> started{0};
  HANDLE thread = CreateThread(nullptr, 2992, Answer, &started, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(W32SimThreadStackSize(thread), 2992u);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(started.load(), 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(W32SimThreadCount(), 1u);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(W32SimThreadCount(), 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(thread));
}

// Holds its thread until the test lets it go.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
};

DWORD WaitAtGate(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  std::unique_lock<std::mutex> hold(gate->lock);
  gate->changed.wait(hold, [gate] { return gate->open; });
  return 0;
}

TEST(WindowsThreadTest, AWaitOnARunningThreadTimesOutAndAClosedRunningThreadEndsAlone) {
  // Static: the thread, left to end alone, still leaves the gate after the test has gone on.
  static Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(W32SimThreadCount(), 0u);
  {
    const std::lock_guard<std::mutex> hold(gate.lock);
    gate.open = true;
  }
  gate.changed.notify_all();
}

TEST(WindowsThreadTest, TheKernelsPrioritiesBecomeWindowsThreadPriorities) {
  const struct {
    uint32_t level;
    int priority;
  } cases[] = {{SVC_PRIORITY_LOWEST, -15},     {SVC_PRIORITY_NORMAL, 0},
               {SVC_PRIORITY_ABOVE_NORMAL, 1}, {SVC_PRIORITY_HIGH, 2},
               {SVC_PRIORITY_HIGHEST, 15},     {7, 0}};
  std::thread([&cases] {
    for (const auto& c : cases) {
      // From a priority other than the one expected, so each level is seen to set it.
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), 99));
      EXPECT_EQ(SvcSetPriority(c.level), SVC_OK);
      EXPECT_EQ(GetThreadPriority(GetCurrentThread()), c.priority) << c.level;
    }
  }).join();
}

class ThreadEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { PrvSetTraceSink(&Sink, this); }
  void TearDown() override { PrvSetTraceSink(nullptr, nullptr); }
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<ThreadEnvironmentTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    if ((traceClass & ~TRACE_CONTINUATION) == TRACE_CRITICAL) self->critical_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> critical_;
};

TEST_F(ThreadEnvironmentTest, AThreadJoinsTheMultithreadedApartmentAndAnApartmentThreadFails) {
  std::thread([] {
    ASSERT_EQ(OsdInitThreadEnvironment(), SVC_OK);
    BOOL single = TRUE;
    EXPECT_EQ(W32SimApartmentDepth(&single), 1u);
    EXPECT_FALSE(single);
    // Again on the same thread: COM counts it, and both leave.
    EXPECT_EQ(OsdInitThreadEnvironment(), SVC_OK);
    EXPECT_EQ(OsdDeinitThreadEnvironment(), SVC_OK);
    EXPECT_EQ(OsdDeinitThreadEnvironment(), SVC_OK);
    EXPECT_EQ(W32SimApartmentDepth(nullptr), 0u);
  }).join();
  EXPECT_TRUE(critical_.empty());

  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(OsdInitThreadEnvironment(), SVC_NOT_HANDLED);
    BOOL single = FALSE;
    EXPECT_EQ(W32SimApartmentDepth(&single), 1u);
    EXPECT_TRUE(single);
    CoUninitialize();
  }).join();
  EXPECT_EQ(critical_,
            std::vector<std::string>{"Osd: Failed to initialize com security (2147549446)"});
}

}  // namespace
