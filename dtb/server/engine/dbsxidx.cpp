// The index by tag beside a view's tagged lists (dbsxidx_int.h): items are allocated, linked
// and freed as the kernel's tagged lists do for memory items, so the list stays one the kernel's
// calls can walk and release.
#include <new>
#include <unordered_map>

#include "dbsxidx_int.h"
#include "sup/memory.h"
#include "sup/status.h"

// Keeps a hash table from tag to item beside a tagged list, so that finding an item needs no walk
// of the list. The table holds bare pointers; the blocks themselves are freed through the list or
// by the remove and add calls. An add enters an item in both the table and the list or in neither,
// and a remove drops the table entry before it frees the block.
struct DTB_TAG_INDEX {
  std::unordered_map<SVC_GUID, SVC_TAGGED_ITEM*, DtbIdHash, DtbIdEqual> items;
};

void* PrvFindIndexedItem(const DTB_TAG_INDEX* index, const SVC_GUID& tag) {
  if (index == nullptr) return nullptr;
  const auto found = index->items.find(tag);
  return found != index->items.end() ? found->second : nullptr;
}

uint32_t PrvAddIndexedItem(SVC_TAGGED_LIST* list, DTB_TAG_INDEX** index, const SVC_GUID& tag,
                           const char* memoryTag, void** item) {
  *item = PrvFindIndexedItem(*index, tag);
  if (*item != nullptr) return SVC_OK;
  if (list->itemSize == 0 || list->handleType != 0) return SVC_NO_ITEM_SIZE;
  if (*index == nullptr) {
    *index = new (std::nothrow) DTB_TAG_INDEX;
    if (*index == nullptr) return SVC_NO_MEMORY;
  }
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(list->itemSize, 0, memoryTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, list->itemSize);
  auto* added = static_cast<SVC_TAGGED_ITEM*>(block);
  added->tag = tag;
  // The table entry is made before the link because it can throw; at that point the block is in no
  // list and can simply be freed.
  try {
    (*index)->items.emplace(tag, added);
  } catch (const std::bad_alloc&) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return SVC_NO_MEMORY;
  }
  status = SvcAddItemToEndOfList(&list->list, added);
  if (status != SVC_OK) {
    (*index)->items.erase(tag);
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  *item = added;
  return SVC_OK;
}

void PrvRemoveIndexedItem(SVC_TAGGED_LIST* list, DTB_TAG_INDEX* index, const SVC_GUID& tag) {
  if (index == nullptr) return;
  const auto found = index->items.find(tag);
  if (found == index->items.end()) return;
  SVC_TAGGED_ITEM* item = found->second;
  index->items.erase(found);
  SUP_IGNORE_STATUS(SvcRemoveItemFromList(&list->list, item));
  SUP_IGNORE_STATUS(SvcReleaseMemory(item));
}

void PrvReleaseIndexedList(SVC_TAGGED_LIST* list, DTB_TAG_INDEX** index) {
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(list));
  // The table never reads through its pointers, so it can outlive the items for this moment. A
  // null index, from a list without adds, is fine to delete.
  delete *index;
  *index = nullptr;
}
