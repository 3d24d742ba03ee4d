// Tests of the sparse bit arrays: where bits live, pages coming and going through the
// free list, enumeration order and results, and failure of the allocator.
#include "sup/bitarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"

namespace {

// The tests set, reset and enumerate bits, then look straight into the page table, the page counts
// and the free list to see that the array holds what it should. SetBits turns an enumeration into
// a vector through CollectBit, and most tests compare that vector with the expected bits. The
// fixture starts the memory layers, notes the number of blocks in use before it allocates the
// array, and expects the same number after the release. RefuseAllocation is put in place of the
// allocator through PrvSetOsAllocate to make growth fail at a chosen step.
uint32_t RefuseAllocation(uint64_t, uint32_t, void** pointer) {
  *pointer = nullptr;
  return SVC_NO_MEMORY;
}

// The answer 0 keeps the enumeration going; another value would end it early, as the StopCase rows
// show.
uint32_t CollectBit(uint32_t bit, void* userData) {
  static_cast<std::vector<uint32_t>*>(userData)->push_back(bit);
  return 0;
}

// The bits are kept in callback order, so comparing the result with a vector checks the order of
// the walk as well as its content.
std::vector<uint32_t> SetBits(SVC_BIT_ARRAY* array) {
  std::vector<uint32_t> bits;
  EXPECT_EQ(SvcEnumSetBits(array, &CollectBit, &bits), SVC_OK);
  return bits;
}

uint32_t FreePages(SVC_BIT_ARRAY* array) {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetNumberOfItemsInLockedList(&array->freePages, &count), SVC_OK);
  return count;
}

uint32_t BlocksInUse() {
  PRV_MEMORY_STATISTICS statistics;
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

class BitArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    // Taken after both managers are up and before the array exists, so that only the array's own
    // blocks count against it.
    baseline_ = BlocksInUse();
    ASSERT_EQ(SvcAllocateBitArray(&array_), SVC_OK);
    ASSERT_NE(array_, nullptr);
  }
  void TearDown() override {
    // Comes first because a failed ASSERT can leave RefuseAllocation in place, and TearDown runs
    // even then.
    PrvSetOsAllocate(nullptr);
    EXPECT_EQ(SvcReleaseBitArray(array_), SVC_OK);
    EXPECT_EQ(BlocksInUse(), baseline_);  // pages, page table and control record all freed
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }

  SVC_BIT_ARRAY* array_ = nullptr;
  uint32_t baseline_ = 0;
};

TEST_F(BitArrayTest, ANewArrayIsEmpty) {
  EXPECT_EQ(array_->pageCount, 0u);
  EXPECT_EQ(array_->pageTable, nullptr);
  EXPECT_TRUE(SetBits(array_).empty());
  // There is no page table yet, so both ways of clearing must cope with a null table and still
  // succeed.
  EXPECT_EQ(SvcResetBit(array_, 12345), SVC_OK);
  EXPECT_EQ(SvcResetAllBits(array_), SVC_OK);
}

// A page holds 16384 bytes, or 131072 bits. Bit 1000000 falls in page 7, as 7 * 131072 = 917504;
// the remaining 82496 is byte 10312, position 0, hence mask 0x01.
TEST_F(BitArrayTest, BitsLieInTheirPageByteAndPosition) {
  struct Case {
    uint32_t bit;
    uint32_t page;
    uint32_t byte;
    uint8_t mask;
  };
  const Case cases[] = {
      {0, 0, 0, 0x01},
      {7, 0, 0, 0x80},
      {8, 0, 1, 0x01},
      {131071, 0, 16383, 0x80},
      {131072, 1, 0, 0x01},
      {1000000, 7, 10312, 0x01},
      {4294967295u, 32767, 16383, 0x80},
  };
  // Each round clears its bit again, so the next one starts without set bits. The table stays as
  // long as it has grown, which is why its length is only checked to be greater than the page
  // number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    ASSERT_EQ(SvcSetBit(array_, c.bit), SVC_OK);
    ASSERT_GT(array_->pageCount, c.page);
    SVC_BIT_PAGE* page = array_->pageTable[c.page];
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->bits[c.byte], c.mask);
    EXPECT_EQ(page->count, 1u);
    EXPECT_EQ(SetBits(array_), std::vector<uint32_t>{c.bit});
    ASSERT_EQ(SvcResetBit(array_, c.bit), SVC_OK);
    EXPECT_EQ(array_->pageTable[c.page], nullptr);
  }
}

TEST_F(BitArrayTest, AHighBitInAnEmptyArrayMakesOnlyItsPage) {
  ASSERT_EQ(SvcSetBit(array_, 1000000), SVC_OK);
  ASSERT_EQ(array_->pageCount, 8u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(array_->pageTable[i], nullptr) << i;
  EXPECT_NE(array_->pageTable[7], nullptr);
  ASSERT_EQ(SvcSetBit(array_, 5), SVC_OK);  // a lower page does not shrink the table
  EXPECT_EQ(array_->pageCount, 8u);
  EXPECT_NE(array_->pageTable[0], nullptr);
  EXPECT_EQ(SetBits(array_), (std::vector<uint32_t>{5, 1000000}));
}

TEST_F(BitArrayTest, SetTwiceClearOnceEmptiesThePageIntoTheFreeList) {
  ASSERT_EQ(SvcSetBit(array_, 40), SVC_OK);
  ASSERT_EQ(SvcSetBit(array_, 40), SVC_OK);
  // Kept in a local because the table entry turns null on the reset. The page moves to the free
  // list and is not freed, so its count and bytes can still be read.
  SVC_BIT_PAGE* page = array_->pageTable[0];
  EXPECT_EQ(page->count, 1u);
  ASSERT_EQ(SvcResetBit(array_, 40), SVC_OK);
  EXPECT_EQ(page->count, 0u);
  // Bit 40 lies in byte 40 / 8 = 5.
  EXPECT_EQ(page->bits[5], 0u);
  EXPECT_EQ(array_->pageTable[0], nullptr);
  EXPECT_EQ(FreePages(array_), 1u);
  EXPECT_TRUE(SetBits(array_).empty());
  EXPECT_EQ(SvcResetBit(array_, 40), SVC_OK);  // clearing a clear bit changes nothing
  EXPECT_EQ(FreePages(array_), 1u);
}

TEST_F(BitArrayTest, FreePagesAreReusedWithoutNewMemory) {
  // These bits lie in pages 0, 2 and 3, so the table gets four entries, with entry 1 null, and
  // three pages are allocated.
  for (uint32_t bit : {1u, 131072u * 2 + 9, 131072u * 3}) ASSERT_EQ(SvcSetBit(array_, bit), SVC_OK);
  uint32_t blocks = BlocksInUse();
  ASSERT_EQ(SvcResetAllBits(array_), SVC_OK);
  EXPECT_EQ(array_->pageCount, 4u);
  for (uint32_t i = 0; i < array_->pageCount; ++i) EXPECT_EQ(array_->pageTable[i], nullptr);
  EXPECT_EQ(FreePages(array_), 3u);
  EXPECT_TRUE(SetBits(array_).empty());
  EXPECT_EQ(BlocksInUse(), blocks);  // clearing frees nothing

  // Now pages 1, 0 and 3 are needed: a free page must serve at a table position other than the one
  // it came from.
  for (uint32_t bit : {131072u + 3, 2u, 131072u * 3 + 1}) ASSERT_EQ(SvcSetBit(array_, bit), SVC_OK);
  EXPECT_EQ(FreePages(array_), 0u);
  EXPECT_EQ(BlocksInUse(), blocks);
  // A reused page must not bring back the bits it held before.
  EXPECT_EQ(SetBits(array_), (std::vector<uint32_t>{2, 131072 + 3, 131072 * 3 + 1}));
}

TEST_F(BitArrayTest, EnumerationIsAscendingOverAllPages) {
  std::mt19937 random(20240611);
  SCOPED_TRACE(::testing::Message() << "seed 20240611");
  std::set<uint32_t> expected;
  // The upper bound is inclusive, so its last value is the first bit of page 40. Repeated numbers
  // collapse in the set, and the array must count them once too.
  std::uniform_int_distribution<uint32_t> anywhere(0, 131072 * 40);
  for (int i = 0; i < 3000; ++i) {
    uint32_t bit = anywhere(random);
    expected.insert(bit);
    ASSERT_EQ(SvcSetBit(array_, bit), SVC_OK);
  }
  std::vector<uint32_t> cleared;
  for (uint32_t bit : expected) {
    if (random() % 3 == 0) cleared.push_back(bit);
  }
  for (uint32_t bit : cleared) {
    ASSERT_EQ(SvcResetBit(array_, bit), SVC_OK);
    expected.erase(bit);
  }
  std::vector<uint32_t> got = SetBits(array_);
  EXPECT_EQ(got, std::vector<uint32_t>(expected.begin(), expected.end()));
  for (uint32_t i = 0; i < array_->pageCount; ++i) {
    const SVC_BIT_PAGE* page = array_->pageTable[i];
    // A null entry is a page never made or one emptied by the resets; a page still in the table
    // must have a count above zero that matches its bits.
    if (page == nullptr) continue;
    uint32_t bits = 0;
    for (uint8_t byte : page->bits) bits += static_cast<uint32_t>(__builtin_popcount(byte));
    EXPECT_EQ(page->count, bits) << "page " << i;
    EXPECT_GT(page->count, 0u) << "page " << i;
  }
}

struct StopCase {
  uint32_t answer;  // what the callback answers at its stop bit
  uint32_t stopAt;  // index of the set bit where it stops
  uint32_t result;  // what the enumeration returns
  size_t calls;
};

class BitEnumStopTest : public BitArrayTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(BitEnumStopTest, CallbackEndsTheWalk) {
  const StopCase& c = GetParam();
  // The bits fall in pages 0, 0, 1 and 3, so the walk also has to step over the null entry for
  // page 2.
  for (uint32_t bit : {3u, 9u, 200000u, 400000u}) ASSERT_EQ(SvcSetBit(array_, bit), SVC_OK);
  struct Walk {
    const StopCase* c;
    size_t calls;
  } walk{&c, 0};
  auto callback = [](uint32_t, void* userData) -> uint32_t {
    auto* w = static_cast<Walk*>(userData);
    // The call number is compared before it is raised: with stopAt 2 the third call gives the
    // answer, and calls ends at 3.
    return w->calls++ == w->c->stopAt ? w->c->answer : 0;
  };
  EXPECT_EQ(SvcEnumSetBits(array_, callback, &walk), c.result);
  EXPECT_EQ(walk.calls, c.calls);
}

// Answer 2 ends the walk but is returned as 0; the other nonzero answers come back unchanged. The
// row with 64 stops at the last bit, which shows that its answer is not lost when the walk is over
// anyway.
INSTANTIATE_TEST_SUITE_P(Answers, BitEnumStopTest,
                         ::testing::Values(StopCase{2, 0, 0, 1}, StopCase{2, 2, 0, 3},
                                           StopCase{7, 0, 7, 1}, StopCase{64, 3, 64, 4},
                                           StopCase{1, 1, 1, 2}));

TEST_F(BitArrayTest, RefusedMemoryIsReturnedAndChangesNothing) {
  PrvSetOsAllocate(&RefuseAllocation);
  EXPECT_EQ(SvcSetBit(array_, 10), SVC_NO_MEMORY);
  EXPECT_EQ(array_->pageCount, 0u);
  EXPECT_EQ(array_->pageTable, nullptr);
  PrvSetOsAllocate(nullptr);
  ASSERT_EQ(SvcSetBit(array_, 10), SVC_OK);

  PrvSetOsAllocate(&RefuseAllocation);
  // Page 5 needs a table of six entries while the table has one. The old table and bit 10 must
  // survive the failed growth.
  EXPECT_EQ(SvcSetBit(array_, 131072 * 5), SVC_NO_MEMORY);  // the table cannot grow
  EXPECT_EQ(array_->pageCount, 1u);
  EXPECT_EQ(SetBits(array_), std::vector<uint32_t>{10});
  PrvSetOsAllocate(nullptr);

  // Lengthens the table to three entries and leaves entry 1 null. Bit 131073 then needs a page but
  // no longer table, and the free list is empty, so the refusal hits the page allocation alone.
  ASSERT_EQ(SvcSetBit(array_, 131072 * 2), SVC_OK);
  PrvSetOsAllocate(&RefuseAllocation);
  EXPECT_EQ(SvcSetBit(array_, 131072 + 1), SVC_NO_MEMORY);  // no page to be had
  EXPECT_EQ(array_->pageTable[1], nullptr);
  EXPECT_EQ(SetBits(array_), (std::vector<uint32_t>{10, 131072 * 2}));
  PrvSetOsAllocate(nullptr);

  // Starts as a valid pointer, so the null seen afterwards must have been written by the failing
  // call.
  SVC_BIT_ARRAY* none = array_;
  PrvSetOsAllocate(&RefuseAllocation);
  EXPECT_EQ(SvcAllocateBitArray(&none), SVC_NO_MEMORY);
  EXPECT_EQ(none, nullptr);
}

TEST(BitArrayRelease, AnAbsentArrayIsAccepted) {
  EXPECT_EQ(SvcReleaseBitArray(nullptr), SVC_OK);
}

}  // namespace
