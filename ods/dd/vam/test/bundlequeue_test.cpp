// The bundle stream manager's entries: which queued file each backup stream takes (one stream in
// queue order, several by size: the largest, the smallest and the share between), and the wait
// for a free entry once every entry is out, ended by a freed entry, the client context's cancel
// (66) or a stream's failure (its error); the client context's cancel event.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kbundleentryqueue.h"
#include "kclientctx.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_sweep.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr auto kBound = std::chrono::seconds(30);

using vam_test::ErrorOf;
using vam_test::StatusOf;

struct Queued {
  char const* path;
  uint64_t size;
};

struct Taken {
  uint32_t stream;
  char const* path;
};

struct TakeCase {
  char const* what;
  uint32_t streams;
  std::vector<Queued> queued;
  std::vector<Taken> taken;
};

class BundleQueueTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }

  // Queues the files through entries of the pool, as the manager does.
  void Queue(vam::KBundleEntryQueue& queue, std::vector<Queued> const& files) {
    vam::KFileDescriptor descriptor;
    descriptor.Set(KB::KString("C:\\Data"), KB::KString("*"), true);
    for (Queued const& file : files) {
      auto* entry = static_cast<vam::KBundleBackupEntry*>(queue.GetFreeEntry());
      entry->Set(KB::KString(file.path), file.size, descriptor);
      queue.SubmitBackupEntry(entry);
    }
  }

  // Waits, bounded, until a caller waits for a free entry.
  static bool WaiterArrives(vam::KBundleEntryQueue const& queue) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (queue.GetFreeWaiters() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Takes every entry of the pool; the caller gives them back.
  static std::vector<vam::KBundleStreamEntry*> TakeAll(vam::KBundleEntryQueue& queue) {
    std::vector<vam::KBundleStreamEntry*> entries;
    while (queue.GetFreeCount() != 0) entries.push_back(queue.GetFreeEntry());
    return entries;
  }
};

TEST_F(BundleQueueTest, EachStreamTakesItsFileBySizeOrInQueueOrder) {
  const std::vector<TakeCase> cases = {
      {"three streams: the largest, the smallest, then position 0.5 x 2 rounded up",
       3,
       {{"10", 10}, {"20", 20}, {"30", 30}, {"40", 40}, {"50", 50}},
       {{0, "50"}, {2, "10"}, {1, "30"}, {1, "40"}, {0, "20"}}},
      {"three streams, two queued: the middle stream takes index 1",
       3,
       {{"a", 7}, {"b", 9}},
       {{1, "b"}, {1, "a"}}},
      {"three streams, 5, 1, 3 queued: the queue reads 1, 3, 5",
       3,
       {{"5", 5}, {"1", 1}, {"3", 3}},
       {{0, "5"}, {2, "1"}, {1, "3"}}},
      {"three streams, equal sizes keep their arrival order",
       3,
       {{"first", 4}, {"big", 8}, {"second", 4}, {"third", 4}},
       {{2, "first"}, {2, "second"}, {0, "big"}, {0, "third"}}},
      {"one stream: queue order whatever the sizes",
       1,
       {{"x", 50}, {"y", 10}, {"z", 30}},
       {{0, "x"}, {0, "y"}, {0, "z"}}},
  };
  for (TakeCase const& test : cases) {
    SCOPED_TRACE(test.what);
    vam::KBundleEntryQueue queue;
    queue.InitializeBackup(nullptr, 16);
    for (uint32_t stream = 0; stream < test.streams; ++stream) EXPECT_EQ(queue.AddStream(), stream);
    Queue(queue, test.queued);
    for (Taken const& take : test.taken) {
      vam::KBundleBackupEntry* entry = queue.GetUsedBackupEntry(take.stream);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(std::string(static_cast<char const*>(entry->GetPath())), take.path)
          << "stream " << take.stream;
      queue.FreeEntry(entry);
    }
    EXPECT_TRUE(queue.IsUsedEmpty());
    EXPECT_EQ(queue.GetUsedBackupEntry(0), nullptr);
    EXPECT_EQ(queue.GetFreeCount(), 16u);
  }
}

TEST_F(BundleQueueTest, AnEntryCarriesTheFileAndIsTracedWithIt) {
  vam::KBundleEntryQueue queue;
  queue.InitializeBackup(nullptr, 1);
  EXPECT_EQ(queue.AddStream(), 0u);
  Queue(queue, {{"C:\\Data\\f.txt", 1ull << 33}});
  vam::KBundleBackupEntry* entry = queue.GetUsedBackupEntry(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetSize(), 1ull << 33);
  EXPECT_EQ(entry->GetDescriptor().GetPath(), KB::KString("C:\\Data\\"));
  EXPECT_EQ(entry->Describe(),
            "Backup entry\n   Size: 8589934592\n   Descriptor: C:\\Data\\ *\n   Path: "
            "C:\\Data\\f.txt\n");
  queue.FreeEntry(entry);
}

// The 8,193rd file of a backup waits until a stream gives an entry back, and gets that one.
TEST_F(BundleQueueTest, TheFileAfterTheWholePoolWaitsForAFreedEntry) {
  vam::KClientCtx context(nullptr, 0);
  vam::KBundleEntryQueue queue;
  queue.InitializeBackup(&context);
  std::vector<vam::KBundleStreamEntry*> entries = TakeAll(queue);
  ASSERT_EQ(entries.size(), 8192u);

  auto next = std::async(std::launch::async, [&] { return queue.GetFreeEntry(); });
  ASSERT_TRUE(WaiterArrives(queue));
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  vam::KBundleStreamEntry* const freed = entries.back();
  entries.pop_back();
  queue.FreeEntry(freed);
  ASSERT_EQ(next.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(next.get(), freed);
  EXPECT_EQ(queue.GetFreeWaiters(), 0u);
  for (vam::KBundleStreamEntry* entry : entries) queue.FreeEntry(entry);
  queue.FreeEntry(freed);
  EXPECT_EQ(queue.GetFreeCount(), 8192u);
}

// The cancel event wakes the wait at once; a stream that fails ends it with its own error, the
// first failure kept; a context cancelled before the call never waits.
TEST_F(BundleQueueTest, ACancelOrAFailedStreamEndsTheWaitForAFreeEntry) {
  struct EndCase {
    char const* what;
    uint32_t expected;
    void (*end)(vam::KClientCtx&, vam::KBundleEntryQueue&);
  };
  const EndCase cases[] = {
      {"the client context is cancelled", 66,
       [](vam::KClientCtx& context, vam::KBundleEntryQueue&) { context.SetCancelled(); }},
      {"a stream fails, then another", 4055,
       [](vam::KClientCtx&, vam::KBundleEntryQueue& queue) {
         queue.SetStreamError(ErrorOf(4055));
         queue.SetStreamError(ErrorOf(5));
       }},
  };
  for (EndCase const& test : cases) {
    SCOPED_TRACE(test.what);
    vam::KClientCtx context(nullptr, 0);
    vam::KBundleEntryQueue queue;
    queue.InitializeBackup(&context, 4);
    std::vector<vam::KBundleStreamEntry*> entries = TakeAll(queue);
    auto next = std::async(std::launch::async,
                           [&] { return StatusOf([&] { (void)queue.GetFreeEntry(); }); });
    ASSERT_TRUE(WaiterArrives(queue));
    test.end(context, queue);
    ASSERT_EQ(next.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(next.get(), test.expected);
    // Ended for good: the next call does not wait either.
    EXPECT_EQ(StatusOf([&] { (void)queue.GetFreeEntry(); }), test.expected);
    for (vam::KBundleStreamEntry* entry : entries) queue.FreeEntry(entry);
    // With entries free again the caller gets one; the stream's error reaches it elsewhere.
    vam::KBundleStreamEntry* const again = queue.GetFreeEntry();
    EXPECT_NE(again, nullptr);
    queue.FreeEntry(again);
  }
}

// The context's cancel event tells each registered waiter at every cancel, and no longer once a
// waiter is removed.
TEST_F(BundleQueueTest, TheCancelEventTellsTheRegisteredWaiters) {
  struct Counted : vam::KCancelWaiter {
    void OnCancel() override { ++told; }
    int told = 0;
  };
  vam::KClientCtx context(nullptr, 0);
  Counted first;
  Counted second;
  context.AddCancelWaiter(&first);
  context.AddCancelWaiter(&second);
  context.SetCancelled();
  EXPECT_EQ(first.told, 1);
  EXPECT_EQ(second.told, 1);
  EXPECT_TRUE(context.IsCancelled());
  context.RemoveCancelWaiter(&first);
  context.SetCancelled();
  EXPECT_EQ(first.told, 1);
  EXPECT_EQ(second.told, 2);
  context.RemoveCancelWaiter(&second);
}

// A new open starts with a full pool, no stream and no kept error; a context left behind no
// longer reaches the queue.
TEST_F(BundleQueueTest, AnotherInitializationStartsAfresh) {
  vam::KClientCtx context(nullptr, 0);
  vam::KBundleEntryQueue queue;
  queue.InitializeBackup(&context, 2);
  EXPECT_EQ(queue.AddStream(), 0u);
  Queue(queue, {{"a", 1}});
  queue.SetStreamError(ErrorOf(4055));
  queue.InitializeBackup(nullptr, 3);
  EXPECT_EQ(queue.GetStreamCount(), 0u);
  EXPECT_TRUE(queue.IsUsedEmpty());
  EXPECT_EQ(queue.GetFreeCount(), 3u);
  context.SetCancelled();
  std::vector<vam::KBundleStreamEntry*> entries = TakeAll(queue);
  EXPECT_EQ(entries.size(), 3u);
  for (vam::KBundleStreamEntry* entry : entries) queue.FreeEntry(entry);
}

}  // namespace
