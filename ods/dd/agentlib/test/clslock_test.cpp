// The class lock of an agent module, through the frame's class commands 0x6000018 and
// 0x6000019 on an agent of the test's own: shared holders share, an exclusive request waits for
// their release, a wait gives up after 900 s of the injectable clock, and a cancelled task ends
// it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fault_points.h"
#include "frame.h"
#include "obj_fixture.h"
#include "ods/classdrv.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/semaphore.h"
#include "thread_int.h"
#include "utl.h"

namespace {

constexpr uint32_t kLockedClass = 0x710;
constexpr uint32_t kClasses[] = {kLockedClass};

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtDefer(instance, command, arguments);
}

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

AGENT_MODULE g_agent = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "zlk", MODULE_FLAG_REENTRANT,
     "Locked test agent", "", "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    nullptr,
    nullptr,
    nullptr,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(&g_agent, instance, command, arguments);
}

// The clock of the lock's waits: real waits that tell the test each time one begins, or, with
// `virtualTime`, waits that pass at once and move the clock on by their length. `onWait` runs
// at the start of every wait.
struct TestClock {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t waits = 0;
  bool virtualTime = false;
  uint32_t now = 5000;
  uint32_t (*onWait)(TestClock&) = nullptr;
};
TestClock* g_clock = nullptr;

uint64_t Milliseconds(void*) {
  std::lock_guard<std::mutex> hold(g_clock->mutex);
  return g_clock->now;
}

// The probe of the lock's wait: 1 when the wait passed virtually, 0 for the lock's real wait.
uint64_t Wait(void*, uint64_t, uint64_t milliseconds, uint64_t) {
  std::lock_guard<std::mutex> hold(g_clock->mutex);
  ++g_clock->waits;
  if (g_clock->onWait != nullptr) g_clock->onWait(*g_clock);
  if (g_clock->virtualTime) g_clock->now += static_cast<uint32_t>(milliseconds);
  g_clock->changed.notify_all();
  return g_clock->virtualTime ? 1 : 0;
}

class ClassLockTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    g_clock = &clock_;
    PrvSetKernelClock(Milliseconds, nullptr);
    points_.Probe(kAgentLockWaitPoint, Wait, nullptr);
    ASSERT_EQ(SvcRegisterModule(&g_agent.descriptor), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, g_agent.descriptor.moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "zlk", "zlk1", &agent_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(agent_, 0), SVC_OK);
    for (SVC_HANDLE& handle : objects_) {
      ASSERT_EQ(PrvAllocateObjectHandle(0, &handle), SVC_OK);
      void* record = nullptr;
      ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
      pinned_.push_back(static_cast<_tagODSOBJECT*>(record));
      pinned_.back()->classId = kLockedClass;
    }
  }

  void TearDown() override {
    for (size_t at = 0; at < pinned_.size(); ++at) {
      void* record = pinned_[at];
      SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, objects_[at], &record));
      SUP_IGNORE_STATUS(PrvReleaseObjectHandle(objects_[at]));
    }
    if (agent_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(agent_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(&g_agent.descriptor));
    points_.Clear(kAgentLockWaitPoint);
    PrvSetKernelClock(nullptr, nullptr);
    g_clock = nullptr;
    OdsTest::TearDown();
  }

  uint32_t Command(uint32_t command, uint32_t shared, _tagODSOBJECT* object) {
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = shared;
    arguments[1].type = SVC_VT_POINTER;
    arguments[1].value.pointer = object;
    return SvcCallDriverByHandle(agent_, command, arguments);
  }
  uint32_t Take(uint32_t shared, _tagODSOBJECT* object) {
    return Command(AGENT_IOCMD_LOCK, shared, object);
  }
  uint32_t Give(uint32_t shared, _tagODSOBJECT* object) {
    return Command(AGENT_IOCMD_UNLOCK, shared, object);
  }

  // Waits (bounded) until the lock's waits reached the count.
  bool WaitsReach(uint32_t count) {
    std::unique_lock<std::mutex> hold(clock_.mutex);
    return clock_.changed.wait_for(hold, std::chrono::seconds(30),
                                   [&] { return clock_.waits >= count; });
  }

  TestClock clock_;
  fault_points::Guard points_;
  SVC_HANDLE agent_ = 0;
  SVC_HANDLE objects_[2]{};
  std::vector<_tagODSOBJECT*> pinned_;
};

TEST_F(ClassLockTest, SharedHoldersShareAndAnExclusiveRequestWaitsForTheirRelease) {
  _tagODSOBJECT* first = pinned_[0];
  ASSERT_EQ(Take(1, first), SVC_OK);
  ASSERT_EQ(Take(1, first), SVC_OK);
  EXPECT_EQ(g_agent.lock.shared, 2u);
  EXPECT_EQ(g_agent.lock.holderClass, kLockedClass);
  std::atomic<uint32_t> result{~0u};
  std::thread waiter([&] { result = Take(0, pinned_[1]); });
  ASSERT_TRUE(WaitsReach(1));
  // One shared hold left: the woken request waits on.
  EXPECT_EQ(Give(1, first), SVC_OK);
  ASSERT_TRUE(WaitsReach(2));
  EXPECT_EQ(result.load(), ~0u);
  EXPECT_EQ(Give(1, first), SVC_OK);
  waiter.join();
  EXPECT_EQ(result.load(), SVC_OK);
  EXPECT_EQ(g_agent.lock.exclusive, 1u);
  EXPECT_EQ(g_agent.lock.shared, 0u);
  // A shared request waits for the exclusive holder in turn.
  clock_.virtualTime = true;
  EXPECT_EQ(Take(1, first), UTL_STATUS_TIMED_OUT);
  EXPECT_EQ(Give(0, pinned_[1]), SVC_OK);
  EXPECT_EQ(g_agent.lock.holderClass, 0u);
  // Counts never go below 0.
  EXPECT_EQ(Give(0, pinned_[1]), SVC_OK);
  EXPECT_EQ(g_agent.lock.exclusive, 0u);
  EXPECT_EQ(Take(0, first), SVC_OK);
}

TEST_F(ClassLockTest, AWaitGivesUpAfter900SecondsOfItsClock) {
  clock_.virtualTime = true;
  ASSERT_EQ(Take(0, pinned_[0]), SVC_OK);
  EXPECT_EQ(Take(0, pinned_[1]), UTL_STATUS_TIMED_OUT);
  EXPECT_EQ(clock_.waits, 900u);
  EXPECT_EQ(clock_.now, 5000u + 900000u);
  EXPECT_EQ(g_agent.lock.waiters, 0u);
  // A clock that goes backwards ends the wait after its first step.
  clock_.waits = 0;
  clock_.onWait = [](TestClock& clock) {
    clock.now -= 2000;
    return 0u;
  };
  EXPECT_EQ(Take(0, pinned_[1]), UTL_STATUS_TIMED_OUT);
  EXPECT_EQ(clock_.waits, 1u);
}

TEST_F(ClassLockTest, ACancelledTaskEndsTheWaitAtOnce) {
  clock_.virtualTime = true;
  ASSERT_EQ(Take(0, pinned_[0]), SVC_OK);
  LclTaskCancel(pinned_[1]->task);
  EXPECT_EQ(Take(0, pinned_[1]), SVC_STOP_REQUESTED);
  EXPECT_EQ(clock_.waits, 0u);
}

TEST_F(ClassLockTest, ACancelDuringTheWaitEndsItAfterThatStep) {
  clock_.virtualTime = true;
  ASSERT_EQ(Take(0, pinned_[0]), SVC_OK);
  static _tagODSTSK* task = nullptr;
  task = pinned_[1]->task;
  clock_.onWait = [](TestClock& clock) {
    if (clock.waits == 3) LclTaskCancel(task);
    return 0u;
  };
  EXPECT_EQ(Take(0, pinned_[1]), SVC_STOP_REQUESTED);
  EXPECT_EQ(clock_.waits, 3u);
}

}  // namespace
