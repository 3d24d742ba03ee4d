// Tests of the scoped resource-lock guards: every path out of a scope gives the lock back once,
// a failed take holds nothing, and the relockable guard's gaps really free the lock.
#include "sup/lockguard.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>

#include "handle_fixture.h"

namespace {

class LockGuardTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(SvcAllocateResourceLockEx("Test: Guarded", &lock_, &record_), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SvcReleaseResourceLockEx(lock_, &record_), SVC_OK);
    HandleManagerTest::TearDown();
  }
  // Whether another thread could take the lock now (trylock from a thread of its own, since
  // the record's mutex may be recursive for its holder).
  bool FreeForOthers() {
    int result = 0;
    std::thread probe([&] {
      result = pthread_mutex_trylock(&record_->mutex);
      if (result == 0) pthread_mutex_unlock(&record_->mutex);
    });
    probe.join();
    return result == 0;
  }

  SVC_HANDLE lock_ = 0;
  SVC_SEMAPHORE* record_ = nullptr;
};

uint32_t EarlyReturn(SVC_HANDLE handle, SVC_SEMAPHORE* record, bool leaveEarly, bool* heldInside) {
  SvcLockGuard guard(handle, record);
  *heldInside = guard.held();
  if (leaveEarly) return 1;
  return guard.status();
}

TEST_F(LockGuardTest, EveryWayOutOfTheScopeGivesTheLockBack) {
  for (bool leaveEarly : {false, true}) {
    bool heldInside = false;
    const uint32_t result = EarlyReturn(lock_, record_, leaveEarly, &heldInside);
    EXPECT_TRUE(heldInside) << leaveEarly;
    EXPECT_EQ(result, leaveEarly ? 1u : uint32_t{SVC_OK});
    EXPECT_TRUE(FreeForOthers()) << leaveEarly;
  }
}

TEST_F(LockGuardTest, WhileHeldNoOtherThreadTakesIt) {
  SvcLockGuard guard(lock_, record_);
  ASSERT_TRUE(guard.held());
  EXPECT_FALSE(FreeForOthers());
}

TEST_F(LockGuardTest, AFailedTakeHoldsNothingAndKeepsItsStatus) {
  SVC_SEMAPHORE stale{};
  uint32_t status = SVC_OK;
  {
    SvcLockGuard guard(lock_ + 0x10000, &stale);
    EXPECT_FALSE(guard.held());
    status = guard.status();
  }
  EXPECT_NE(status, uint32_t{SVC_OK});
  EXPECT_TRUE(FreeForOthers());
}

TEST_F(LockGuardTest, TheRelockableGuardFreesTheLockBetweenUnlockAndRelock) {
  {
    SvcRelockableGuard guard(lock_, record_);
    ASSERT_TRUE(guard.held());
    guard.Unlock();
    EXPECT_FALSE(guard.held());
    EXPECT_TRUE(FreeForOthers());
    ASSERT_EQ(guard.Relock(), SVC_OK);
    EXPECT_TRUE(guard.held());
    EXPECT_FALSE(FreeForOthers());
  }
  EXPECT_TRUE(FreeForOthers());
  {
    SvcRelockableGuard guard(lock_, record_);
    guard.Unlock();
  }
  EXPECT_TRUE(FreeForOthers()) << "a guard left unlocked does not unlock again at its end";
}

TEST_F(LockGuardTest, TheLockOrDieGuardHoldsTheLockForItsScope) {
  {
    const SvcLockOrDie hold(lock_);
    EXPECT_FALSE(FreeForOthers());
  }
  EXPECT_TRUE(FreeForOthers());
}

// A lock that cannot be taken is a fault, not a lock to skip: a handle of 0 or a stale one
// ends the process rather than letting the caller touch what the lock guards.
TEST_F(LockGuardTest, ALockOrDieTakeThatFailsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    SVC_HANDLE handle;
  } kCases[] = {{"handle 0", 0}, {"stale handle", lock_ + 0x10000}};
  for (const auto& c : kCases) {
    EXPECT_DEATH({ const SvcLockOrDie hold(c.handle); }, "Sup: Lock [0-9]+ take failed") << c.name;
    EXPECT_DEATH(SvcUnlockResourceOrDie(c.handle), "give-back failed") << c.name;
  }
  EXPECT_TRUE(FreeForOthers());
}

}  // namespace
