// Many threads at once on tagged memory, typed handles and a locked list: handles owning
// their objects are pinned and unpinned across threads while their creators tear them down,
// blocks are resized, and at stop the memory manager lists exactly the blocks leaked on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/handle.h"
#include "sup/list.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

constexpr int kThreads = 15;
constexpr int kRounds = 300;
constexpr int kPublished = 64;
constexpr uint32_t kMagic = 0x5EED0001;
constexpr uint32_t kLeakSize = 40;

struct StressObject {
  uint32_t magic;
  uint32_t creator;
  uint32_t touches;
};

struct StressItem {
  SVC_LIST_ITEM link;
  SVC_HANDLE handle;
};

struct Capture {
  std::mutex lock;
  std::vector<std::string> lines;
};

void CaptureLine(uint32_t, const char* line, void* context) {
  auto* capture = static_cast<Capture*>(context);
  std::lock_guard<std::mutex> guard(capture->lock);
  capture->lines.emplace_back(line);
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(CaptureLine, &capture_);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    ASSERT_EQ(SvcInitializeList(LIST_KIND_LOCKED, &shared_), SVC_OK);
    for (auto& slot : published_) slot.store(0);
    // The failure counters are the process's: earlier tests in it provoke failures on purpose.
    PrvGetMemoryStatistics(&before_);
  }

  void TearDown() override { PrvSetTraceSink(nullptr, nullptr); }

  // Tears one object down: no new pins, wait for the others' pins, release.
  static void Destroy(SVC_HANDLE handle) {
    void* object = nullptr;
    ASSERT_EQ(SvcSetHandleNotReady(HANDLE_TYPE_TEST, handle, &object), SVC_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(static_cast<StressObject*>(object)->magic, kMagic);
    ASSERT_EQ(SvcReleaseHandle(HANDLE_TYPE_TEST, handle), SVC_OK);
  }

  // Pins a handle another thread published; it may already be going away.
  void TouchPublished(std::mt19937& random) {
    SVC_HANDLE handle = published_[random() % kPublished].load();
    if (handle == 0) return;
    void* object = nullptr;
    uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_TEST, handle, &object);
    if (status == SVC_INVALID_HANDLE || status == SVC_NOT_READY) return;
    ASSERT_EQ(status, SVC_OK);
    auto* stress = static_cast<StressObject*>(object);
    EXPECT_EQ(stress->magic, kMagic);
    __atomic_add_fetch(&stress->touches, 1, __ATOMIC_RELAXED);
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_TEST, handle, &object), SVC_OK);
    EXPECT_EQ(object, nullptr);
  }

  void Worker(int index) {
    std::mt19937 random(1000u + static_cast<unsigned>(index));
    void* scratch = nullptr;
    uint32_t scratchSize = 0;
    for (int round = 0; round < kRounds; ++round) {
      SVC_HANDLE handle = 0;
      void* object = nullptr;
      ASSERT_EQ(SvcAllocateHandle(HANDLE_TYPE_TEST, sizeof(StressObject), "Stress: Object", &handle,
                                  &object),
                SVC_OK);
      auto* stress = static_cast<StressObject*>(object);
      stress->magic = kMagic;
      stress->creator = static_cast<uint32_t>(index);
      ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_TEST, handle), SVC_OK);

      // Publish it for pinning by others, replacing an older one.
      published_[random() % kPublished].store(handle);

      void* itemMemory = nullptr;
      ASSERT_EQ(SvcAllocateMemory(sizeof(StressItem), 0, "Stress: Item", &itemMemory), SVC_OK);
      auto* item = static_cast<StressItem*>(itemMemory);
      item->handle = handle;
      ASSERT_EQ(SvcAddItemToEndOfList(&shared_, item), SVC_OK);

      for (int touch = 0; touch < 4; ++touch) TouchPublished(random);

      // Take someone's item off the shared list and tear its handle down.
      void* taken = nullptr;
      uint32_t status = SvcGetItemFromList(&shared_, &taken);
      if (status == SVC_OK) {
        auto* takenItem = static_cast<StressItem*>(taken);
        for (auto& slot : published_) {
          SVC_HANDLE expected = takenItem->handle;
          slot.compare_exchange_strong(expected, 0);
        }
        Destroy(takenItem->handle);
        ASSERT_EQ(SvcReleaseMemory(taken), SVC_OK);
      } else {
        ASSERT_EQ(status, SVC_LIST_EMPTY);
      }

      // Resize a private block and check that the kept prefix survived the move.
      uint32_t newSize = 1 + random() % 4096;
      ASSERT_EQ(SvcResizeMemory(newSize, 0, "Stress: Scratch", &scratch), SVC_OK);
      auto* bytes = static_cast<unsigned char*>(scratch);
      uint32_t kept = std::min(scratchSize, newSize);
      for (uint32_t i = 0; i < kept; ++i) {
        ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + index)) << "byte " << i;
      }
      for (uint32_t i = 0; i < newSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + index);
      scratchSize = newSize;
    }
    ASSERT_EQ(SvcReleaseMemory(scratch), SVC_OK);

    // One block per thread is left on purpose; the stop must list exactly these.
    void* leak = nullptr;
    std::string tag = "Stress: Leak " + std::to_string(index);
    ASSERT_EQ(SvcAllocateMemory(kLeakSize, 0, tag.c_str(), &leak), SVC_OK);
    uint32_t rounded = 0;
    ASSERT_EQ(SvcGetMemoryDescription(leak, 0, nullptr, &rounded), SVC_OK);
    leakedBytes_.fetch_add(rounded);
  }

  Capture capture_;
  PRV_MEMORY_STATISTICS before_{};
  SVC_LIST shared_{};
  std::atomic<SVC_HANDLE> published_[kPublished];
  std::atomic<uint64_t> leakedBytes_{0};
};

TEST_F(StressTest, FifteenThreadsLeaveExactlyTheLeakedBlocks) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([this, i] { Worker(i); });
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(HasFatalFailure());

  // Drain what is left on the shared list.
  void* taken = nullptr;
  while (SvcGetItemFromList(&shared_, &taken) == SVC_OK) {
    Destroy(static_cast<StressItem*>(taken)->handle);
    ASSERT_EQ(SvcReleaseMemory(taken), SVC_OK);
  }
  uint32_t handles = 1;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_TEST, &handles), SVC_OK);
  EXPECT_EQ(handles, 0u);
  ASSERT_EQ(SvcDeinitializeList(&shared_), SVC_OK);
  PrvDeinitHandleManager();

  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  EXPECT_EQ(statistics.blocksInUse, static_cast<uint32_t>(kThreads));
  EXPECT_EQ(statistics.bytesInUse, leakedBytes_.load());
  EXPECT_GE(statistics.peakBlocksInUse, statistics.blocksInUse);
  EXPECT_GE(statistics.peakBytesInUse, statistics.bytesInUse);
  EXPECT_EQ(statistics.failedAllocations, before_.failedAllocations);
  EXPECT_EQ(statistics.invalidReleases, before_.invalidReleases);

  {
    std::lock_guard<std::mutex> guard(capture_.lock);
    capture_.lines.clear();
  }
  PrvDeinitMemoryManager();

  std::vector<bool> seen(kThreads, false);
  int listed = 0;
  for (const auto& line : capture_.lines) {
    if (line.find("was not released") == std::string::npos) continue;
    ++listed;
    bool matched = false;
    for (int i = 0; i < kThreads; ++i) {
      std::string tag = "'Stress: Leak " + std::to_string(i) + "'";
      if (line.find(tag) != std::string::npos) {
        EXPECT_FALSE(seen[i]) << line;
        seen[i] = true;
        matched = true;
        EXPECT_NE(line.find("stress_test.cpp"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(matched) << "unexpected leak listed: " << line;
  }
  EXPECT_EQ(listed, kThreads);
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(seen[i]) << "leak " << i << " not listed";
}

}  // namespace
