// Tests of the intrusive lists: link order in both directions after each kind of change,
// lists with and without their own lock, and freeing of items by the release.
#include "sup/list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "kernel_int.h"
#include "kernel_services.h"
#include "memory_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

struct Item {
  SVC_LIST_ITEM link;
  int value;
};

// The values from first to last, after checking that the backward links mirror the
// forward ones and that first and last are the ends.
std::vector<int> Walk(const SVC_LIST& list) {
  std::vector<int> values;
  const SVC_LIST_ITEM* previous = nullptr;
  for (const SVC_LIST_ITEM* at = list.first; at != nullptr; at = at->next) {
    EXPECT_EQ(at->previous, previous);
    values.push_back(reinterpret_cast<const Item*>(at)->value);
    previous = at;
  }
  EXPECT_EQ(list.last, previous);
  return values;
}

enum class Op { kAddStart, kAddEnd, kInsertAfter, kInsertAtStart, kRemove, kGet };

struct Step {
  Op op;
  int value;     // item to add or remove
  int position;  // item to insert after
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> expected;
};

class ListSequenceTest : public ::testing::TestWithParam<std::tuple<uint32_t, SequenceCase>> {
 protected:
  void SetUp() override {
    KernelServices::Start();
    for (int i = 0; i < 10; ++i) items_[i] = Item{{nullptr, nullptr}, i};
    ASSERT_EQ(SvcInitializeList(std::get<0>(GetParam()), &list_), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SvcDeinitializeList(&list_), SVC_OK);
    KernelServices::Stop();
  }

  void Apply(const Step& step) {
    Item* item = &items_[step.value];
    switch (step.op) {
      case Op::kAddStart:
        ASSERT_EQ(SvcAddItemToStartOfList(&list_, item), SVC_OK);
        return;
      case Op::kAddEnd:
        ASSERT_EQ(SvcAddItemToEndOfList(&list_, item), SVC_OK);
        return;
      case Op::kInsertAfter:
        ASSERT_EQ(SvcInsertItemInList(&list_, &items_[step.position], item), SVC_OK);
        return;
      case Op::kInsertAtStart:
        ASSERT_EQ(SvcInsertItemInList(&list_, nullptr, item), SVC_OK);
        return;
      case Op::kRemove:
        ASSERT_EQ(SvcRemoveItemFromList(&list_, item), SVC_OK);
        EXPECT_EQ(item->link.next, nullptr);
        EXPECT_EQ(item->link.previous, nullptr);
        return;
      case Op::kGet: {
        void* taken = nullptr;
        ASSERT_EQ(SvcGetItemFromList(&list_, &taken), SVC_OK);
        EXPECT_EQ(taken, item);
        return;
      }
    }
  }

  SVC_LIST list_;
  Item items_[10];
};

TEST_P(ListSequenceTest, LinksFollowEveryChange) {
  const SequenceCase& c = std::get<1>(GetParam());
  for (const Step& step : c.steps) Apply(step);
  EXPECT_EQ(Walk(list_), c.expected);
  uint32_t count = 99;
  EXPECT_EQ(SvcGetNumberOfItemsInList(&list_, &count), SVC_OK);
  EXPECT_EQ(count, c.expected.size());
}

const SequenceCase kSequences[] = {
    {"AddToEnd", {{Op::kAddEnd, 1, 0}, {Op::kAddEnd, 2, 0}, {Op::kAddEnd, 3, 0}}, {1, 2, 3}},
    {"AddToStart",
     {{Op::kAddStart, 1, 0}, {Op::kAddStart, 2, 0}, {Op::kAddStart, 3, 0}},
     {3, 2, 1}},
    {"InsertAfterLastBecomesLast",
     {{Op::kAddEnd, 1, 0}, {Op::kAddEnd, 2, 0}, {Op::kInsertAfter, 3, 2}, {Op::kAddEnd, 4, 0}},
     {1, 2, 3, 4}},
    {"InsertInTheMiddle",
     {{Op::kAddEnd, 1, 0}, {Op::kAddEnd, 2, 0}, {Op::kInsertAfter, 3, 1}},
     {1, 3, 2}},
    {"InsertWithoutPositionAddsAtStart", {{Op::kAddEnd, 1, 0}, {Op::kInsertAtStart, 2, 0}}, {2, 1}},
    {"InsertIntoEmpty", {{Op::kInsertAtStart, 5, 0}, {Op::kAddEnd, 6, 0}}, {5, 6}},
    {"RemoveFirst",
     {{Op::kAddEnd, 1, 0}, {Op::kAddEnd, 2, 0}, {Op::kAddEnd, 3, 0}, {Op::kRemove, 1, 0}},
     {2, 3}},
    {"RemoveMiddle",
     {{Op::kAddEnd, 1, 0}, {Op::kAddEnd, 2, 0}, {Op::kAddEnd, 3, 0}, {Op::kRemove, 2, 0}},
     {1, 3}},
    {"RemoveLastThenAdd",
     {{Op::kAddEnd, 1, 0}, {Op::kAddEnd, 2, 0}, {Op::kRemove, 2, 0}, {Op::kAddEnd, 4, 0}},
     {1, 4}},
    {"RemoveOnly", {{Op::kAddEnd, 1, 0}, {Op::kRemove, 1, 0}}, {}},
    {"GetTakesTheFirst",
     {{Op::kAddEnd, 1, 0},
      {Op::kAddEnd, 2, 0},
      {Op::kGet, 1, 0},
      {Op::kGet, 2, 0},
      {Op::kAddEnd, 3, 0}},
     {3}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ListSequenceTest,
                         ::testing::Combine(::testing::Values(LIST_KIND_PLAIN, LIST_KIND_LOCKED),
                                            ::testing::ValuesIn(kSequences)),
                         [](const ::testing::TestParamInfo<ListSequenceTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == LIST_KIND_LOCKED
                                                  ? "Locked"
                                                  : "Plain") +
                                  std::get<1>(info.param).name;
                         });

class ListTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    KernelServices::Start();
    ASSERT_EQ(SvcInitializeList(GetParam(), &list_), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SvcDeinitializeList(&list_), SVC_OK);
    KernelServices::Stop();
  }

  SVC_LIST list_;
};

TEST_P(ListTest, InitializeSetsTheKindAndTheLockOnlyForKindOne) {
  EXPECT_EQ(list_.first, nullptr);
  EXPECT_EQ(list_.last, nullptr);
  EXPECT_EQ(list_.kind, GetParam());
  EXPECT_EQ(list_.lock != 0, GetParam() == LIST_KIND_LOCKED);
  EXPECT_EQ(SvcLockList(&list_), SVC_OK);
  EXPECT_EQ(SvcUnlockList(&list_), SVC_OK);
}

TEST_P(ListTest, GetFromAnEmptyListAnswers13) {
  void* item = &list_;
  EXPECT_EQ(SvcGetItemFromList(&list_, &item), SVC_LIST_EMPTY);
  EXPECT_EQ(item, nullptr);
  item = &list_;
  EXPECT_EQ(SvcGetItemFromLockedList(&list_, &item), SVC_LIST_EMPTY);
  EXPECT_EQ(item, nullptr);
}

TEST_P(ListTest, ClearAndDeinitializeUnlinkWithoutFreeing) {
  Item items[3] = {{{nullptr, nullptr}, 0}, {{nullptr, nullptr}, 1}, {{nullptr, nullptr}, 2}};
  for (Item& item : items) ASSERT_EQ(SvcAddItemToEndOfList(&list_, &item), SVC_OK);
  EXPECT_EQ(SvcClearList(&list_), SVC_OK);
  EXPECT_TRUE(Walk(list_).empty());
  for (Item& item : items) {
    EXPECT_EQ(item.link.next, nullptr);
    EXPECT_EQ(item.link.previous, nullptr);
    ASSERT_EQ(SvcAddItemToEndOfList(&list_, &item), SVC_OK);
  }
  EXPECT_EQ(SvcDeinitializeList(&list_), SVC_OK);
  EXPECT_EQ(list_.first, nullptr);
  EXPECT_EQ(list_.last, nullptr);
  EXPECT_EQ(list_.kind, LIST_KIND_PLAIN);
  EXPECT_EQ(list_.lock, 0u);
  for (const Item& item : items) EXPECT_EQ(item.link.next, nullptr);
  EXPECT_EQ(items[2].value, 2);  // the items themselves are the caller's, untouched
}

TEST_P(ListTest, ReleaseFreesEveryItemWithTheKernelsRelease) {
  PRV_MEMORY_STATISTICS before;
  PrvGetMemoryStatistics(&before);
  for (int i = 0; i < 5; ++i) {
    void* item = nullptr;
    ASSERT_EQ(SvcAllocateMemory(sizeof(Item), 0, "Sup: List Item", &item), SVC_OK);
    ASSERT_EQ(SvcAddItemToEndOfList(&list_, item), SVC_OK);
  }
  EXPECT_EQ(SvcReleaseList(&list_), SVC_OK);
  EXPECT_TRUE(Walk(list_).empty());
  PRV_MEMORY_STATISTICS after;
  PrvGetMemoryStatistics(&after);
  EXPECT_EQ(after.blocksInUse, before.blocksInUse);
  EXPECT_EQ(after.invalidReleases, before.invalidReleases);
}

TEST_P(ListTest, LockedFormsUnderAnExplicitLock) {
  Item items[2] = {{{nullptr, nullptr}, 7}, {{nullptr, nullptr}, 8}};
  ASSERT_EQ(SvcLockList(&list_), SVC_OK);
  EXPECT_EQ(SvcAddItemToEndOfLockedList(&list_, &items[1]), SVC_OK);
  EXPECT_EQ(SvcAddItemToStartOfLockedList(&list_, &items[0]), SVC_OK);
  uint32_t count = 0;
  EXPECT_EQ(SvcGetNumberOfItemsInLockedList(&list_, &count), SVC_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(SvcRemoveItemFromLockedList(&list_, &items[0]), SVC_OK);
  EXPECT_EQ(SvcInsertItemInLockedList(&list_, &items[1], &items[0]), SVC_OK);
  ASSERT_EQ(SvcUnlockList(&list_), SVC_OK);
  EXPECT_EQ(Walk(list_), (std::vector<int>{8, 7}));
  EXPECT_EQ(SvcClearLockedList(&list_), SVC_OK);
  EXPECT_TRUE(Walk(list_).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListTest, ::testing::Values(LIST_KIND_PLAIN, LIST_KIND_LOCKED));

class LockedListTest : public ::testing::Test {
 protected:
  void SetUp() override { KernelServices::Start(); }
  void TearDown() override { KernelServices::Stop(); }
};

TEST_F(LockedListTest, ALostLockIsReportedAndTheListStaysAsItWas) {
  SVC_LIST list;
  ASSERT_EQ(SvcInitializeList(LIST_KIND_LOCKED, &list), SVC_OK);
  SVC_HANDLE lock = list.lock;
  list.lock = lock ^ 0x5A5A;  // a handle that names no lock
  Item item{{nullptr, nullptr}, 1};
  EXPECT_NE(SvcAddItemToEndOfList(&list, &item), SVC_OK);
  EXPECT_EQ(list.first, nullptr);
  void* taken = &item;
  EXPECT_NE(SvcGetItemFromList(&list, &taken), SVC_OK);
  EXPECT_EQ(taken, nullptr);
  uint32_t count = 99;
  EXPECT_NE(SvcGetNumberOfItemsInList(&list, &count), SVC_OK);
  EXPECT_NE(SvcLockList(&list), SVC_OK);
  list.lock = lock;
  EXPECT_EQ(SvcDeinitializeList(&list), SVC_OK);
}

TEST_F(LockedListTest, ProducersAndConsumersOnManyThreadsLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  SVC_LIST list;
  ASSERT_EQ(SvcInitializeList(LIST_KIND_LOCKED, &list), SVC_OK);
  std::vector<Item> items(kProducers * kPerProducer);
  for (size_t i = 0; i < items.size(); ++i)
    items[i] = Item{{nullptr, nullptr}, static_cast<int>(i)};
  std::vector<std::atomic<int>> seen(items.size());
  std::atomic<int> taken{0};
  std::atomic<int> faults{0};
  std::latch start(kProducers * 2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        Item* item = &items[p * kPerProducer + i];
        uint32_t status = (i % 2 == 0) ? SvcAddItemToEndOfList(&list, item)
                                       : SvcAddItemToStartOfList(&list, item);
        if (status != SVC_OK) ++faults;
      }
    });
    // Each consumer takes what it can; the rest is drained after the join.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        void* item = nullptr;
        uint32_t status = SvcGetItemFromList(&list, &item);
        if (status == SVC_LIST_EMPTY) continue;
        if (status != SVC_OK) {
          ++faults;
          continue;
        }
        ++seen[static_cast<Item*>(item)->value];
        ++taken;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  uint32_t left = 0;
  ASSERT_EQ(SvcGetNumberOfItemsInList(&list, &left), SVC_OK);
  EXPECT_EQ(static_cast<int>(left) + taken.load(), kProducers * kPerProducer);
  void* item = nullptr;
  while (SvcGetItemFromList(&list, &item) == SVC_OK) ++seen[static_cast<Item*>(item)->value];
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_EQ(SvcDeinitializeList(&list), SVC_OK);
}

}  // namespace
