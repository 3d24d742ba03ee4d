// Tests of recursive critical sections and scope locks: depth counting, mutual exclusion and
// the full release and retake around a polling pass.
#include "sup++/kcriticalsection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kbase_fixture.h"

namespace {

using KB::KCriticalSection;
using KB::KCritSecScopeLock;

constexpr auto kWaitLimit = handle_fixture::kTestWait;

class KCriticalSectionTest : public kbase_fixture::ClassLayerTest {};

// Another thread that tries to get the section once told to. Declared before the locks of a
// test, it is joined after they are gone, so a failing test cannot hang on it.
class Entrant {
 public:
  explicit Entrant(KCriticalSection const& section)
      : m_thread([this, &section] {
          if (m_start.get_future().wait_for(kWaitLimit) != std::future_status::ready) return;
          KCritSecScopeLock lock(section, "KCritSecScopeLock");
          m_entered.set_value();
        }) {}
  ~Entrant() {
    if (!m_started) m_start.set_value();
    m_thread.join();
  }
  Entrant(Entrant const&) = delete;
  Entrant& operator=(Entrant const&) = delete;

  // True when the thread got the section within the wait limit.
  bool Enters() {
    m_started = true;
    m_start.set_value();
    return m_entered.get_future().wait_for(kWaitLimit) == std::future_status::ready;
  }

 private:
  std::promise<void> m_start;
  std::promise<void> m_entered;
  bool m_started = false;
  std::thread m_thread;
};

TEST_F(KCriticalSectionTest, CountsTheHoldersDepth) {
  KCriticalSection section("KCriticalSection");
  EXPECT_EQ(section.GetLockCount(), 0u);
  section.Lock();
  section.Lock();
  section.Lock();
  EXPECT_EQ(section.GetLockCount(), 3u);
  section.Unlock();
  EXPECT_EQ(section.GetLockCount(), 2u);
  section.Unlock();
  section.Unlock();
  EXPECT_EQ(section.GetLockCount(), 0u);
}

TEST_F(KCriticalSectionTest, ScopeLocksNestAndUnlockWhatTheyLocked) {
  KCriticalSection section("KCriticalSection");
  {
    KCritSecScopeLock outer(section, "KCritSecScopeLock");
    {
      KCritSecScopeLock inner(section, "KCritSecScopeLock");
      inner.Lock();
      EXPECT_EQ(section.GetLockCount(), 3u);
    }
    EXPECT_EQ(section.GetLockCount(), 1u);
    outer.Unlock();
    EXPECT_EQ(section.GetLockCount(), 0u);
    // Holding nothing, a further unlock must leave the section alone.
    outer.Unlock();
    EXPECT_EQ(section.GetLockCount(), 0u);
    outer.Lock();
  }
  EXPECT_EQ(section.GetLockCount(), 0u);
}

TEST_F(KCriticalSectionTest, ExcludesOtherThreads) {
  KCriticalSection section("KCriticalSection");
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KCritSecScopeLock lock(section, "KCritSecScopeLock");
        KCritSecScopeLock again(section, "KCritSecScopeLock");
        long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

// The thread holds the section three deep: twice through other scope locks, once through the
// rewound one. Another thread can only get in if all three levels were given up.
TEST_F(KCriticalSectionTest, ReWindReleasesEveryLevelAndFastForwardRetakesThem) {
  KCriticalSection section("KCriticalSection");
  Entrant other(section);
  KCritSecScopeLock first(section, "KCritSecScopeLock");
  KCritSecScopeLock second(section, "KCritSecScopeLock");
  KCritSecScopeLock scope(section, "KCritSecScopeLock");
  ASSERT_EQ(section.GetLockCount(), 3u);

  scope.ReWind();
  EXPECT_TRUE(other.Enters());
  scope.FastForward();
  EXPECT_EQ(section.GetLockCount(), 3u);
}

TEST_F(KCriticalSectionTest, DestroyingARewoundScopeLockReleasesOnlyItsOwnLevel) {
  KCriticalSection section("KCriticalSection");
  Entrant other(section);
  KCritSecScopeLock outer(section, "KCritSecScopeLock");
  {
    KCritSecScopeLock scope(section, "KCritSecScopeLock");
    scope.Lock();
    ASSERT_EQ(section.GetLockCount(), 3u);
    scope.ReWind();
  }
  EXPECT_EQ(section.GetLockCount(), 1u);
  outer.Unlock();
  EXPECT_EQ(section.GetLockCount(), 0u);
  EXPECT_TRUE(other.Enters());
}

TEST_F(KCriticalSectionTest, PollingDispatchLetsAWaitingThreadIn) {
  KCriticalSection section("KCriticalSection");
  std::atomic<bool> done{false};
  std::thread other;
  {
    KCritSecScopeLock outer(section, "KCritSecScopeLock");
    KCritSecScopeLock scope(section, "KCritSecScopeLock");
    other = std::thread([&] {
      KCritSecScopeLock lock(section, "KCritSecScopeLock");
      done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) scope.PollingDispatch();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(section.GetLockCount(), 2u);
  }
  other.join();
}

}  // namespace
