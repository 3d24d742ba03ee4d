// The stand-in's events and semaphores: what each wait lets through, a waiter on another
// thread woken, the count's bound, and handles that are closed or were never made.
#include "w32sim/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "w32sim/file.h"
#include "w32sim/thread.h"
#include "world_fixture.h"

namespace {

using SyncTest = WorldFixture;

TEST_F(SyncTest, EventsLetWaitsThroughByTheirKind) {
  Open({});
  const struct {
    BOOL manualReset;
    BOOL initialState;
    DWORD first, second;
  } cases[] = {
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      // A set event that resets itself lets one wait through.
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
      // One reset by hand stays set for every wait.
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << row.manualReset << " set " << row.initialState);
    HANDLE event = CreateEventW(nullptr, row.manualReset, row.initialState, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), row.first);
    EXPECT_EQ(WaitForSingleObject(event, 0), row.second);
    // From here every row behaves alike, however it began. A manual event is still set after the
    // wait, so ResetEvent is what makes the last wait time out. An automatic one was already
    // cleared by the wait.
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
  }
  // Every row closes its own event, so a handle left behind by any of them shows up here.
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);
}

TEST_F(SyncTest, ASetEventWakesAWaiterOnAnotherThread) {
  Open({});
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // Starts as a value the test doesn't expect, so WAIT_OBJECT_0 can only come from the waiter's
  // own assignment.
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(event, 60000); });
  // This may run before or after the waiter starts waiting. Both orders work, because an automatic
  // event stays set until a wait consumes it.
  ASSERT_TRUE(SetEvent(event));
  // The join comes before the read of result, which the other thread writes without a lock.
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(SyncTest, SemaphoreReleasesPassAsManyWaitsAndNoMoreThanItsMaximum) {
  Open({});
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 4, nullptr);
  ASSERT_NE(semaphore, nullptr);
  // A count is never negative, so reading 0 afterwards shows that the call stored the old count.
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
  EXPECT_EQ(previous, 0);
  for (int wait = 0; wait < 3; ++wait) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  // The waits above drained the count to 0, so releasing 4 fills it exactly to its maximum.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 4, nullptr));
  // A release past the maximum fails and leaves the count as it was.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  // Exactly four passes show that the refused release neither added to the count nor cleared it.
  for (int wait = 0; wait < 4; ++wait) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(semaphore));
}

TEST_F(SyncTest, RefusalsAndClosedHandles) {
  Open({});
  // The initial count of 2 is above the maximum of 1.
  EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Arranges for one call to fail with the given error. The creation after the count check
  // succeeds again.
  W32SimFailCalls("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(semaphore, nullptr);
  // Neither kind's call works on the other kind.
  EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
  EXPECT_FALSE(SetEvent(semaphore));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(W32SimSyncObjectCount(), 2u);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(semaphore));
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);
  // Nothing has been created since the close, so no newer object can have taken over this handle
  // value.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_FALSE(CloseHandle(event));
}

TEST_F(SyncTest, ACriticalSectionReentersAndAConditionSleepEndsByWakeOrTime) {
  Open({});
  CRITICAL_SECTION section{};
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 0));
  // The section counts as one object until DeleteCriticalSection. The condition variable has no
  // delete call, and the count still returns to 0 at the end.
  EXPECT_EQ(W32SimSyncObjectCount(), 1u);
  CONDITION_VARIABLE condition{};
  InitializeConditionVariable(&condition);
  EnterCriticalSection(&section);
  // A second entry by the owner must not block. One leave then brings the depth back to 1, which
  // the sleeps need: a sleep gives up one entry, so a deeper hold would keep the waker out.
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
  // Nobody can wake this sleep, so it ends by time. The section is held again on return, which the
  // reads of woken below rely on.
  EXPECT_FALSE(SleepConditionVariableCS(&condition, &section, 0));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  bool woken = false;  // guarded by section
  // The main thread still holds the section, so the waker blocks on entry until the sleep in the
  // loop lets go of it. The loop tests woken again after each wake, since a sleep may end without
  // one.
  std::thread waker([&] {
    EnterCriticalSection(&section);
    woken = true;
    LeaveCriticalSection(&section);
    WakeAllConditionVariable(&condition);
  });
  while (!woken) ASSERT_TRUE(SleepConditionVariableCS(&condition, &section, 60000));
  LeaveCriticalSection(&section);
  waker.join();
  DeleteCriticalSection(&section);
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);

  // The section was deleted above, so its storage can be initialized again. The failed call must
  // not add to the object count.
  W32SimFailCalls("InitializeCriticalSectionAndSpinCount", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(&section, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(W32SimSyncObjectCount(), 0u);
}

}  // namespace
