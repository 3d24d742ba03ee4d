// The Windows build's semaphore records: a resource lock its holder takes again, signals that
// let as many waits through, timed waits that end in time, conditions woken from another
// thread, and records that were never made or could not be.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oswin_int.h"
#include "semaphore_int.h"
#include "sup/status.h"
#include "world_fixture.h"

namespace {

constexpr DWORD kComOutOfMemory = 0x8007000E;

class WindowsSemaphoreTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({});
  }
  // A record of the kind, made as the kernel makes it.
  static uint32_t Make(uint32_t kind, SVC_SEMAPHORE* record) {
    record->kind = kind;
    const uint32_t status = OsdCreateSemaphore(record);
    record->valid = status == SVC_OK ? 1 : 0;
    return status;
  }
};

TEST_F(WindowsSemaphoreTest, TheHolderOfAResourceLockTakesItAgain) {
  SVC_SEMAPHORE lock{};
  ASSERT_EQ(Make(SEMAPHORE_KIND_RESOURCE_LOCK, &lock), SVC_OK);
  ASSERT_EQ(OsdWaitSemaphore(&lock), SVC_OK);
  ASSERT_EQ(OsdWaitSemaphore(&lock), SVC_OK);
  EXPECT_EQ(OsdSignalSemaphore(&lock), SVC_OK);
  EXPECT_EQ(OsdSignalSemaphore(&lock), SVC_OK);
  // Left as often as it was taken, it is free for another thread.
  uint32_t other = SVC_OS_ERROR;
  std::thread([&lock, &other] {
    other = OsdWaitSemaphore(&lock);
    if (other == SVC_OK) other = OsdSignalSemaphore(&lock);
  }).join();
  EXPECT_EQ(other, SVC_OK);
  EXPECT_EQ(OsdDestroySemaphore(&lock), SVC_OK);
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);
}

TEST_F(WindowsSemaphoreTest, ThreeSignalsPassThreeWaitsAndATimedWaitEndsInTime) {
  SVC_SEMAPHORE event{};
  ASSERT_EQ(Make(SEMAPHORE_KIND_SIGNAL_EVENT, &event), SVC_OK);
  for (int signal = 0; signal < 3; ++signal) ASSERT_EQ(OsdSignalSemaphore(&event), SVC_OK);
  for (int wait = 0; wait < 3; ++wait) EXPECT_EQ(OsdWaitSemaphore(&event), SVC_OK);
  EXPECT_EQ(OsdWaitSignalEventTimeout(&event, 0), SVC_TIMEOUT);
  EXPECT_EQ(OsdWaitSignalEventTimeout(&event, 10), SVC_TIMEOUT);
  // A signal from another thread ends a wait.
  std::thread signaller([&event] { EXPECT_EQ(OsdSignalSemaphore(&event), SVC_OK); });
  EXPECT_EQ(OsdWaitSignalEventTimeout(&event, 60000), SVC_OK);
  signaller.join();
  SVC_SEMAPHORE lock{};
  ASSERT_EQ(Make(SEMAPHORE_KIND_RESOURCE_LOCK, &lock), SVC_OK);
  EXPECT_EQ(OsdWaitSignalEventTimeout(&lock, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdDestroySemaphore(&event), SVC_OK);
  EXPECT_EQ(OsdDestroySemaphore(&lock), SVC_OK);
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);
}

TEST_F(WindowsSemaphoreTest, AConditionTimesOutAndIsWokenByABroadcast) {
  SVC_SEMAPHORE lock{};
  ASSERT_EQ(Make(SEMAPHORE_KIND_RESOURCE_LOCK, &lock), SVC_OK);
  PRV_CONDITION condition{};
  ASSERT_EQ(OsdCreateCondition(&condition), SVC_OK);
  ASSERT_EQ(OsdWaitSemaphore(&lock), SVC_OK);
  EXPECT_EQ(OsdWaitConditionFor(&condition, &lock, 0), SVC_TIMEOUT);
  bool ready = false;  // guarded by lock
  std::thread waker([&] {
    EXPECT_EQ(OsdWaitSemaphore(&lock), SVC_OK);
    ready = true;
    EXPECT_EQ(OsdSignalSemaphore(&lock), SVC_OK);
    EXPECT_EQ(OsdBroadcastCondition(&condition), SVC_OK);
  });
  while (!ready) ASSERT_EQ(OsdWaitConditionFor(&condition, &lock, 60000), SVC_OK);
  // The wait gave the lock back held: the holder leaves it once.
  EXPECT_EQ(OsdSignalSemaphore(&lock), SVC_OK);
  waker.join();
  EXPECT_EQ(OsdDestroyCondition(&condition), SVC_OK);
  EXPECT_EQ(OsdDestroyCondition(&condition), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdDestroySemaphore(&lock), SVC_OK);
}

TEST_F(WindowsSemaphoreTest, RecordsNeverMadeOrThatCouldNotBeAreRefused) {
  const struct {
    const char* call;
    uint32_t kind;
  } cases[] = {{"CreateSemaphoreA", SEMAPHORE_KIND_SIGNAL_EVENT},
               {"InitializeCriticalSectionAndSpinCount", SEMAPHORE_KIND_RESOURCE_LOCK}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.call);
    W32SimFailCalls(row.call, 1, kComOutOfMemory);
    SVC_SEMAPHORE record{};
    EXPECT_EQ(Make(row.kind, &record), SVC_SEM_CREATE);
    // What the kernel never marked usable is refused by every call.
    EXPECT_EQ(OsdWaitSemaphore(&record), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OsdSignalSemaphore(&record), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OsdDestroySemaphore(&record), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);
}

}  // namespace
