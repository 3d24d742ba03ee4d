// Tests of the lock record: holders and waiters from several threads, the common-lock check,
// queries that leave the record alone, and the dump naming holder and waiters.
#include "sup++/kcriticalsectionmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

using KB::KCriticalSection;
using KB::KCriticalSectionManager;

constexpr auto kWaitLimit = handle_fixture::kTestWait;
constexpr unsigned int kNoThread = KCriticalSectionManager::NO_THREAD;

std::string SectionLine(void const* section) {
  char text[64];
  std::snprintf(text, sizeof text, "CSID: %016lx", reinterpret_cast<unsigned long>(section));
  return text;
}

std::string ThreadLine(unsigned int thread, bool holds) {
  return "             THRID: " + std::to_string(thread) + ":" + (holds ? "1" : "0");
}

// A thread that runs one step on the record, reports its id, and stays alive until released,
// so its id cannot be reused while the test looks at the record.
class Helper {
 public:
  template <typename F>
  explicit Helper(F step) {
    m_thread = std::thread([this, step] {
      step();
      m_id.set_value(SvcGetCurrentThreadIdEx());
      m_release.get_future().wait_for(kWaitLimit);
    });
  }
  ~Helper() {
    m_release.set_value();
    m_thread.join();
  }
  unsigned int Id() {
    auto future = m_id.get_future();
    EXPECT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    return future.get();
  }

 private:
  std::promise<unsigned int> m_id;
  std::promise<void> m_release;
  std::thread m_thread;
};

class KCriticalSectionManagerTest : public kbase_fixture::ClassLayerTest {
 protected:
  // The CRITICAL lines one dump writes.
  std::vector<std::string> Dump(KCriticalSectionManager const& manager) {
    Mark();
    manager.DumpLocks();
    std::vector<std::string> texts;
    for (auto const& line : Lines()) {
      if ((line.traceClass & ~TRACE_CONTINUATION) == TRACE_CRITICAL) texts.push_back(line.text);
    }
    return texts;
  }
};

TEST_F(KCriticalSectionManagerTest, RecordsHolderAndWaitersOfASection) {
  KCriticalSectionManager manager;
  KCriticalSection section("KCriticalSection");
  manager.SignalCriticalSectionLockAttempt(&section);
  manager.SignalCriticalSectionLock(&section);
  unsigned int me = SvcGetCurrentThreadIdEx();

  Helper waiter([&] { manager.SignalCriticalSectionLockAttempt(&section); });
  unsigned int other = waiter.Id();

  EXPECT_EQ(manager.GetLockedThreadId(&section), me);
  EXPECT_TRUE(manager.IsThreadInWaiting(&section, other));
  EXPECT_FALSE(manager.IsThreadInWaiting(&section, me));

  std::vector<std::string> lines = Dump(manager);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], SectionLine(&section));
  std::vector<std::string> threads(lines.begin() + 1, lines.end());
  std::vector<std::string> expected{ThreadLine(me, true), ThreadLine(other, false)};
  std::sort(threads.begin(), threads.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(threads, expected);
}

TEST_F(KCriticalSectionManagerTest, AThreadOnlyWaitingHoldsNothing) {
  KCriticalSectionManager manager;
  KCriticalSection section("KCriticalSection");
  manager.SignalCriticalSectionLockAttempt(&section);
  EXPECT_EQ(manager.GetLockedThreadId(&section), kNoThread);
  manager.SignalCriticalSectionLock(&section);
  EXPECT_EQ(manager.GetLockedThreadId(&section), SvcGetCurrentThreadIdEx());
  manager.SignalCriticalSectionUnlock(&section);
  EXPECT_EQ(manager.GetLockedThreadId(&section), kNoThread);
  EXPECT_EQ(Dump(manager), std::vector<std::string>{SectionLine(&section)});
}

TEST_F(KCriticalSectionManagerTest, QueriesAboutUnknownSectionsLeaveTheRecordEmpty) {
  KCriticalSectionManager manager;
  KCriticalSection section("KCriticalSection");
  EXPECT_EQ(manager.GetLockedThreadId(&section), kNoThread);
  EXPECT_FALSE(manager.IsThreadInWaiting(&section, SvcGetCurrentThreadIdEx()));
  EXPECT_FALSE(manager.CheckForCommonLock(SvcGetCurrentThreadIdEx(), 1));
  manager.RegisterCriticalSection(&section);
  EXPECT_TRUE(Dump(manager).empty());
}

TEST_F(KCriticalSectionManagerTest, DeRegisteredSectionsLeaveTheRecord) {
  KCriticalSectionManager manager;
  KCriticalSection first("KCriticalSection");
  KCriticalSection second("KCriticalSection");
  manager.SignalCriticalSectionLock(&first);
  manager.SignalCriticalSectionLock(&second);
  manager.DeRegisterCriticalSection(&first);
  std::vector<std::string> lines = Dump(manager);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], SectionLine(&second));
  EXPECT_EQ(manager.GetLockedThreadId(&first), kNoThread);
}

// This thread holds one section and another thread holds a second one and waits for the
// first: the check sees the other waiting on what this thread holds, and the reverse only once
// this thread starts waiting for the second section too.
TEST_F(KCriticalSectionManagerTest, CommonLockSeesAWaiterOnTheFirstHeldSection) {
  KCriticalSectionManager manager;
  KCriticalSection mine("KCriticalSection");
  KCriticalSection theirs("KCriticalSection");
  manager.SignalCriticalSectionLock(&mine);
  unsigned int me = SvcGetCurrentThreadIdEx();
  Helper other([&] {
    manager.SignalCriticalSectionLock(&theirs);
    manager.SignalCriticalSectionLockAttempt(&mine);
  });
  unsigned int them = other.Id();
  EXPECT_TRUE(manager.CheckForCommonLock(me, them));
  EXPECT_FALSE(manager.CheckForCommonLock(them, me));
  manager.SignalCriticalSectionLockAttempt(&theirs);
  EXPECT_TRUE(manager.CheckForCommonLock(them, me));
}

TEST_F(KCriticalSectionManagerTest, SignalsFromManyThreadsAllReachTheRecord) {
  KCriticalSectionManager manager;
  constexpr int kThreads = 8;
  KCriticalSection section("KCriticalSection");
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < kThreads; ++i) {
    helpers.push_back(std::make_unique<Helper>([&] {
      for (int round = 0; round < 200; ++round) {
        manager.SignalCriticalSectionLockAttempt(&section);
        manager.SignalCriticalSectionLock(&section);
        manager.SignalCriticalSectionUnlock(&section);
      }
      manager.SignalCriticalSectionLockAttempt(&section);
    }));
  }
  std::vector<std::string> expected{SectionLine(&section)};
  for (auto& helper : helpers) {
    unsigned int id = helper->Id();
    EXPECT_TRUE(manager.IsThreadInWaiting(&section, id));
    expected.push_back(ThreadLine(id, false));
  }
  std::vector<std::string> lines = Dump(manager);
  std::sort(lines.begin() + 1, lines.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(KCriticalSectionManagerTest, TheExportedDumpUsesTheProcessWideManager) {
  KCriticalSection section("KCriticalSection");
  Mark();
  CriticalSectionManagerDumpLocks();
  EXPECT_TRUE(Lines().empty());
  StopTracker();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  KCriticalSectionManager* manager = SvcGetCriticalSectionManager();
  ASSERT_NE(manager, nullptr);
  manager->SignalCriticalSectionLock(&section);
  Mark();
  CriticalSectionManagerDumpLocks();
  std::vector<std::string> texts;
  for (auto const& line : Lines()) texts.push_back(line.text);
  SUP_IGNORE_STATUS(SvcDeinitializeGlobal());
  EXPECT_EQ(texts, (std::vector<std::string>{SectionLine(&section),
                                             ThreadLine(SvcGetCurrentThreadIdEx(), true)}));
}

TEST_F(KCriticalSectionManagerTest, EmptyRecordDumpsNothing) {
  KCriticalSectionManager manager;
  EXPECT_TRUE(Dump(manager).empty());
}

}  // namespace
