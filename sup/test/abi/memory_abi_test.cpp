// Tagged memory, lists, bit arrays and trees are reachable by their C names from the
// shared library alone.
#include <gtest/gtest.h>

#include "sup/bitarray.h"
#include "sup/btree.h"
#include "sup/list.h"
#include "sup/memory.h"

namespace {

// The memory manager is started by the kernel, not from here: allocations are refused,
// and everything that needs no memory still works.
TEST(MemoryAbiTest, ContainersAndTaggedMemoryAreExported) {
  void* block = &block;
  EXPECT_NE(Rel_SvcAllocateMemory(8, 0, "Sup: Abi", &block), 0u);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Dbg_SvcReleaseMemory(nullptr), 0u);
  uint32_t size = 1;
  EXPECT_EQ(SvcGetMemorySize(nullptr, &size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SvcCheckHeap(), 0u);

  SVC_LIST list;
  ASSERT_EQ(SvcInitializeList(LIST_KIND_PLAIN, &list), 0u);
  SVC_LIST_ITEM items[2] = {};
  EXPECT_EQ(SvcAddItemToEndOfList(&list, &items[1]), 0u);
  EXPECT_EQ(SvcInsertItemInLockedList(&list, nullptr, &items[0]), 0u);
  uint32_t count = 0;
  EXPECT_EQ(SvcGetNumberOfItemsInList(&list, &count), 0u);
  EXPECT_EQ(count, 2u);
  void* first = nullptr;
  EXPECT_EQ(SvcGetItemFromList(&list, &first), 0u);
  EXPECT_EQ(first, &items[0]);
  EXPECT_EQ(SvcDeinitializeList(&list), 0u);

  SVC_BIT_ARRAY* bits = nullptr;
  EXPECT_NE(SvcAllocateBitArray(&bits), 0u);
  EXPECT_EQ(bits, nullptr);
  EXPECT_EQ(SvcReleaseBitArray(nullptr), 0u);
  SVC_BTREE* tree = nullptr;
  EXPECT_NE(SvcAllocateBtree(nullptr, &tree), 0u);
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(SvcReleaseBtree(nullptr), 0u);
}

}  // namespace
