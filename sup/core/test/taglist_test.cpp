// Tests of the tagged lists: add-once by tag, find and remove, insertion, and that every item
// the list allocated (memory block or handle) is freed by remove, release and deinitialise.
#include "sup/taglist.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernel_int.h"
#include "kernel_services.h"
#include "memory_int.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

// A caller's record: the item header first, then its own data.
struct Record {
  // The header has to stay the first member: the tests cast item pointers and link pointers
  // straight to Record, which works only while all of them share one address.
  SVC_TAGGED_ITEM header;
  uint32_t value;
  char name[20];
};

constexpr uint32_t kTagCount = 128;
// Builds the tags at compile time. For n = 5 the words are {5, 0x5EED0005, 0xFFFFFFFA, 7}: the
// first three differ from tag to tag, while the last is the same for all.
constexpr std::array<SVC_GUID, kTagCount> kTags = [] {
  std::array<SVC_GUID, kTagCount> tags{};
  for (uint32_t n = 0; n < kTagCount; ++n) tags[n] = SVC_GUID{{n, 0x5EED0000u + n, ~n, 7}};
  return tags;
}();

// There is no range check, so n must stay below kTagCount. The pointer refers to a constant array
// and stays valid for the whole run.
const SVC_GUID* Tag(uint32_t n) {
  return &kTags[n];
}

// Stands in for the system allocator through PrvSetOsAllocate(). It leaves the output pointer
// unwritten, so the status is all the caller learns.
uint32_t RefuseAllocation(uint64_t, uint32_t, void**) {
  return SVC_NO_MEMORY;
}

// Follows the links without taking the list's lock, so it must not run while another thread
// changes the list. The numbers are those that Add() stored, in link order.
std::vector<uint32_t> Values(const SVC_TAGGED_LIST& list) {
  std::vector<uint32_t> values;
  for (SVC_LIST_ITEM* link = list.list.first; link != nullptr; link = link->next) {
    values.push_back(reinterpret_cast<Record*>(link)->value);
  }
  return values;
}

// Parameters: locking (0 or 1), and the handle type items are allocated as (0 for memory).
class TaggedListTest : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {
 protected:
  // The order of the snapshots matters. WarmUp() runs first so that tables made on first use are
  // in both of them; bare_ is then taken without a list and empty_ with one, so the two differ by
  // what an empty list itself costs.
  void SetUp() override {
    KernelServices::Start();
    WarmUp();
    PrvGetMemoryStatistics(&bare_);
    ASSERT_EQ(SvcInitializeTaggedListEx(Locking(), HandleType(), sizeof(Record), &list_), SVC_OK);
    PrvGetMemoryStatistics(&empty_);
  }
  void TearDown() override {
    // A test may have deinitialised list_ already, so this call also requires a second
    // deinitialise to succeed. The block count must then be back where it was before the list
    // existed.
    EXPECT_EQ(SvcDeinitializeTaggedList(&list_), SVC_OK);
    ExpectBlocks(bare_);
    PrvSetOsAllocate(nullptr);
    KernelServices::Stop();
  }

  // The kernel sets up its handle tables on first use; that memory is not the list's.
  void WarmUp() {
    // Uses the same locking and handle type as the test's own list, and adds one item, so that the
    // item's allocation path has run once before anything is measured.
    SVC_TAGGED_LIST list;
    ASSERT_EQ(SvcInitializeTaggedListEx(Locking(), HandleType(), sizeof(Record), &list), SVC_OK);
    ASSERT_EQ(SvcAddTaggedItemToList(&list, Tag(0), nullptr), SVC_OK);
    ASSERT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);
  }

  uint32_t Locking() const { return std::get<0>(GetParam()); }
  uint32_t HandleType() const { return std::get<1>(GetParam()); }

  // Stores the tag number as the record's value, which is what Values() reads back. A failed add
  // is recorded as a failure and gives null, so callers can stop with ASSERT_NE.
  Record* Add(uint32_t n) {
    void* item = nullptr;
    EXPECT_EQ(SvcAddTaggedItemToList(&list_, Tag(n), &item), SVC_OK);
    auto* record = static_cast<Record*>(item);
    if (record != nullptr) record->value = n;
    return record;
  }

  uint32_t Count() {
    // Starts at a number no test expects, so a call that reports success without writing the count
    // is noticed.
    uint32_t count = 99;
    EXPECT_EQ(SvcGetNumberOfTaggedItemsInList(&list_, &count), SVC_OK);
    return count;
  }

  uint32_t LiveHandles() {
    // Type 0 means that items are plain memory blocks. Returning 0 here lets the same checks serve
    // both kinds of item.
    if (HandleType() == 0) return 0;
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HandleType(), &count), SVC_OK);
    return count;
  }

  // Equal blocksInUse shows that nothing leaked, and equal invalidReleases that no bad release was
  // counted since the snapshot. Since it also wants zero live handles, it can be used only when
  // the list holds no items.
  void ExpectBlocks(const PRV_MEMORY_STATISTICS& expected) {
    PRV_MEMORY_STATISTICS now;
    PrvGetMemoryStatistics(&now);
    EXPECT_EQ(now.blocksInUse, expected.blocksInUse);
    EXPECT_EQ(now.invalidReleases, expected.invalidReleases);
    EXPECT_EQ(LiveHandles(), 0u);
  }

  // Every item the list allocated is freed; the list itself (its lock) remains.
  void ExpectNoItems() { ExpectBlocks(empty_); }

  SVC_TAGGED_LIST list_;
  PRV_MEMORY_STATISTICS bare_;
  PRV_MEMORY_STATISTICS empty_;
};

TEST_P(TaggedListTest, AddingATagTwiceGivesTheFirstItemBack) {
  Record* first = Add(1);
  ASSERT_NE(first, nullptr);
  std::strcpy(first->name, "kept");
  // Calls the service directly rather than through Add(), which would write to the record again.
  // The text "kept" then shows that the second add did not clear or replace the item.
  void* again = nullptr;
  EXPECT_EQ(SvcAddTaggedItemToList(&list_, Tag(1), &again), SVC_OK);
  EXPECT_EQ(again, first);
  EXPECT_STREQ(first->name, "kept");
  EXPECT_EQ(Count(), 1u);
}

TEST_P(TaggedListTest, NewItemsCarryTheTagTheirHandleAndZeroData) {
  Record* record = Add(5);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::memcmp(&record->header.tag, Tag(5), sizeof(SVC_GUID)), 0);
  EXPECT_EQ(record->header.listWord, 0u);
  // Both strings are built with an explicit length, so all 20 bytes are compared and not just
  // those before the first zero. The value field cannot be used for this, as Add() has already
  // written it.
  EXPECT_EQ(std::string(record->name, sizeof record->name), std::string(sizeof record->name, '\0'));
  if (HandleType() == 0) {
    EXPECT_EQ(record->header.handle, 0u);
    return;
  }
  // The item is the handle's own object, and the handle is left for its owner to make ready.
  EXPECT_EQ(SvcSetHandleReady(HandleType(), record->header.handle), SVC_OK);
  void* object = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HandleType(), record->header.handle, &object), SVC_OK);
  EXPECT_EQ(object, record);
  ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HandleType(), record->header.handle, &object), SVC_OK);
  ASSERT_EQ(SvcSetHandleNotReady(HandleType(), record->header.handle, nullptr), SVC_OK);
}

TEST_P(TaggedListTest, ItemsKeepTheOrderOfAddingAndFindReturnsEachOne) {
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_NE(Add(n), nullptr);
  EXPECT_EQ(Values(list_), (std::vector<uint32_t>{1, 2, 3, 4}));
  for (uint32_t n = 1; n <= 4; ++n) {
    void* item = nullptr;
    ASSERT_EQ(SvcFindTaggedItemInList(&list_, Tag(n), &item), SVC_OK);
    EXPECT_EQ(static_cast<Record*>(item)->value, n);
  }
  // The item pointer may be null when the caller wants to know only whether the tag is present.
  EXPECT_EQ(SvcFindTaggedItemInList(&list_, Tag(3), nullptr), SVC_OK);
}

TEST_P(TaggedListTest, AnAbsentTagIsNotFoundAndRemovingItIsNoError) {
  // Starts as a non-null pointer, so the null found below must have been written by the failed
  // find.
  void* item = &list_;
  EXPECT_EQ(SvcFindTaggedItemInList(&list_, Tag(9), &item), SVC_LIST_EMPTY);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(SvcRemoveTaggedItemFromList(&list_, Tag(9)), SVC_OK);
  // Repeats the checks with another item present: a list without a match gives the same status as
  // an empty one.
  ASSERT_NE(Add(1), nullptr);
  EXPECT_EQ(SvcFindTaggedItemInList(&list_, Tag(9), &item), SVC_LIST_EMPTY);
  EXPECT_EQ(SvcRemoveTaggedItemFromList(&list_, Tag(9)), SVC_OK);
  EXPECT_EQ(Count(), 1u);
}

TEST_P(TaggedListTest, RemoveUnlinksAndFreesOnlyThatItem) {
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_NE(Add(n), nullptr);
  EXPECT_EQ(LiveHandles(), HandleType() != 0 ? 3u : 0u);
  // The removals take the middle item, then the first, then the sole one left, so each way of
  // mending the links is used: {1, 2, 3}, {1, 3}, {3}, empty.
  EXPECT_EQ(SvcRemoveTaggedItemFromList(&list_, Tag(2)), SVC_OK);
  EXPECT_EQ(Values(list_), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(LiveHandles(), HandleType() != 0 ? 2u : 0u);
  // The LockedList form is called with the lock already held. The lock calls must succeed on a
  // list made without locking too, as this test runs for both.
  ASSERT_EQ(SvcLockList(&list_.list), SVC_OK);
  EXPECT_EQ(SvcRemoveTaggedItemFromLockedList(&list_, Tag(1)), SVC_OK);
  ASSERT_EQ(SvcUnlockList(&list_.list), SVC_OK);
  EXPECT_EQ(Values(list_), (std::vector<uint32_t>{3}));
  EXPECT_EQ(SvcRemoveTaggedItemFromList(&list_, Tag(3)), SVC_OK);
  EXPECT_EQ(Count(), 0u);
  ExpectNoItems();
}

TEST_P(TaggedListTest, ReleaseFreesEveryItemAndTheListStaysUsable) {
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_NE(Add(n), nullptr);
  EXPECT_EQ(SvcReleaseTaggedList(&list_), SVC_OK);
  EXPECT_EQ(Count(), 0u);
  ExpectNoItems();
  // Adding again shows that the release kept the item size; a deinitialised list would refuse
  // these adds.
  for (uint32_t n = 1; n <= 2; ++n) ASSERT_NE(Add(n), nullptr);
  ASSERT_EQ(SvcLockList(&list_.list), SVC_OK);
  EXPECT_EQ(SvcReleaseTaggedLockedList(&list_), SVC_OK);
  ASSERT_EQ(SvcUnlockList(&list_.list), SVC_OK);
  EXPECT_EQ(list_.list.first, nullptr);
  ExpectNoItems();
  // The last item is left in the list on purpose, so TearDown() has one to free.
  EXPECT_NE(Add(7), nullptr);
}

TEST_P(TaggedListTest, DeinitialiseFreesTheItemsAndLaterAddsGive12) {
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_NE(Add(n), nullptr);
  EXPECT_EQ(SvcDeinitializeTaggedList(&list_), SVC_OK);
  // The item size of 0 marks the list as unusable: both add forms below answer SVC_NO_ITEM_SIZE
  // and allocate nothing.
  EXPECT_EQ(list_.itemSize, 0u);
  EXPECT_EQ(list_.list.first, nullptr);
  EXPECT_EQ(list_.list.lock, 0u);
  ExpectBlocks(bare_);
  void* item = &list_;
  EXPECT_EQ(SvcAddTaggedItemToList(&list_, Tag(1), &item), SVC_NO_ITEM_SIZE);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(SvcAddTaggedItemToLockedList(&list_, Tag(1), &item), SVC_NO_ITEM_SIZE);
  ExpectBlocks(bare_);
}

TEST_P(TaggedListTest, InsertLinksTheCallersItemWhereAsked) {
  Record* first = Add(1);
  Record* second = Add(2);
  ASSERT_NE(second, nullptr);
  // This untagged removal unlinks the item without freeing it, so the same record can be inserted
  // again.
  ASSERT_EQ(SvcRemoveItemFromList(&list_.list, first), SVC_OK);
  // The second argument is the item to insert after, giving {2, 1}; the null passed further down
  // puts the item at the front, giving {1, 2}.
  EXPECT_EQ(SvcInsertTaggedItemInList(&list_, second, first), SVC_OK);
  EXPECT_EQ(Values(list_), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(list_.list.last, &first->header.links);
  ASSERT_EQ(SvcRemoveItemFromList(&list_.list, first), SVC_OK);
  ASSERT_EQ(SvcLockList(&list_.list), SVC_OK);
  EXPECT_EQ(SvcInsertTaggedItemInLockedList(&list_, nullptr, first), SVC_OK);
  uint32_t count = 0;
  EXPECT_EQ(SvcGetNumberOfTaggedItemsInLockedList(&list_, &count), SVC_OK);
  ASSERT_EQ(SvcUnlockList(&list_.list), SVC_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Values(list_), (std::vector<uint32_t>{1, 2}));
}

TEST_P(TaggedListTest, AFailedAllocationAddsNothing) {
  ASSERT_NE(Add(1), nullptr);
  // The refusal begins after the first add, so the list already holds an item that must survive.
  // The handle count has to stay at 1, which shows that no handle is left over from the failed
  // add.
  PrvSetOsAllocate(&RefuseAllocation);
  void* item = &list_;
  EXPECT_EQ(SvcAddTaggedItemToListEx(&list_, Tag(2), "Sup: Test Item", &item), SVC_NO_MEMORY);
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(Values(list_), (std::vector<uint32_t>{1}));
  EXPECT_EQ(LiveHandles(), HandleType() != 0 ? 1u : 0u);
}

// Two locking modes times two item kinds run each test four times, under names such as
// LockedHandles and PlainMemory.
INSTANTIATE_TEST_SUITE_P(Kinds, TaggedListTest,
                         ::testing::Combine(::testing::Values(0u, 1u),
                                            ::testing::Values(0u, HANDLE_TYPE_TEST)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == 1 ? "Locked" : "Plain") +
                                  (std::get<1>(info.param) != 0 ? "Handles" : "Memory");
                         });

class TaggedListSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { KernelServices::Start(); }
  void TearDown() override { KernelServices::Stop(); }
};

TEST_F(TaggedListSetupTest, AnItemSizeBelowTheHeaderIsRefusedAndAddsGive12) {
  SVC_TAGGED_LIST list;
  // The fill makes the zero fields below meaningful: the refused initialise must have written
  // them. Such a list can still be passed to add, which refuses, and to deinitialise, which
  // succeeds.
  std::memset(&list, 0xA5, sizeof list);
  EXPECT_EQ(SvcInitializeTaggedList(1, sizeof(SVC_TAGGED_ITEM) - 1, &list), SVC_BAD_ARGUMENT);
  EXPECT_EQ(list.itemSize, 0u);
  EXPECT_EQ(list.list.lock, 0u);
  EXPECT_EQ(list.list.first, nullptr);
  EXPECT_EQ(SvcAddTaggedItemToList(&list, Tag(1), nullptr), SVC_NO_ITEM_SIZE);
  EXPECT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);
  // The limit is inclusive: an item that is nothing but the header is accepted, one byte less is
  // not.
  EXPECT_EQ(SvcInitializeTaggedList(0, sizeof(SVC_TAGGED_ITEM), &list), SVC_OK);
  EXPECT_EQ(SvcAddTaggedItemToList(&list, Tag(1), nullptr), SVC_OK);
  EXPECT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);
}

TEST_F(TaggedListSetupTest, ALostLockIsReportedByEveryFormThatTakesIt) {
  SVC_TAGGED_LIST list;
  ASSERT_EQ(SvcInitializeTaggedList(1, sizeof(Record), &list), SVC_OK);
  ASSERT_EQ(SvcAddTaggedItemToList(&list, Tag(1), nullptr), SVC_OK);
  SVC_HANDLE lock = list.list.lock;
  list.list.lock = lock ^ 0x5A5A;  // a handle that names no lock
  void* item = &list;
  EXPECT_NE(SvcFindTaggedItemInList(&list, Tag(1), &item), SVC_OK);
  EXPECT_EQ(item, nullptr);
  EXPECT_NE(SvcAddTaggedItemToList(&list, Tag(2), nullptr), SVC_OK);
  uint32_t count = 0;
  EXPECT_NE(SvcGetNumberOfTaggedItemsInList(&list, &count), SVC_OK);
  EXPECT_NE(SvcRemoveTaggedItemFromList(&list, Tag(1)), SVC_OK);
  // The real handle has to be back before the count and the deinitialise, which need the lock
  // again.
  list.list.lock = lock;
  EXPECT_EQ(SvcGetNumberOfTaggedItemsInList(&list, &count), SVC_OK);
  EXPECT_EQ(count, 1u);  // nothing was added or removed without the lock
  EXPECT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);
}

TEST_F(TaggedListSetupTest, ThreadsAddingAndRemovingTheSameTagsKeepOneItemPerTag) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kTagsUsed = 64;
  constexpr uint32_t kRounds = 20;
  SVC_TAGGED_LIST list;
  ASSERT_EQ(SvcInitializeTaggedListEx(1, HANDLE_TYPE_TEST, sizeof(Record), &list), SVC_OK);
  std::atomic<uint32_t> faults{0};
  // Holds the threads until all eight have arrived, so that their loops overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (uint32_t round = 0; round < kRounds; ++round) {
        for (uint32_t n = 0; n < kTagsUsed; ++n) {
          // Asks for no item pointer, because another thread may remove and free the item at once.
          // Faults are counted in an atomic and checked after the join.
          if (SvcAddTaggedItemToList(&list, Tag(n), nullptr) != SVC_OK) ++faults;
          // Each thread removes about a third of the tags, and a different third each round:
          // thread 1 in round 2 removes tags 0, 3, 6 and so on. Threads therefore remove tags that
          // others are adding.
          if ((n + t + round) % 3 == 0)
            SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&list, Tag(n)));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0u);
  // Which tags survive the race is unknown, so each is added once more. With one item per tag the
  // count is then exactly 64; a duplicate would raise it, and a handle lost in a race would raise
  // the handle count.
  for (uint32_t n = 0; n < kTagsUsed; ++n)
    ASSERT_EQ(SvcAddTaggedItemToList(&list, Tag(n), nullptr), SVC_OK);
  uint32_t count = 0;
  ASSERT_EQ(SvcGetNumberOfTaggedItemsInList(&list, &count), SVC_OK);
  EXPECT_EQ(count, kTagsUsed);
  uint32_t handles = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_TEST, &handles), SVC_OK);
  EXPECT_EQ(handles, kTagsUsed);
  EXPECT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_TEST, &handles), SVC_OK);
  EXPECT_EQ(handles, 0u);
}

}  // namespace
