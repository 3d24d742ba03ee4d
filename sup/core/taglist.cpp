// Tagged lists: find, add-once and remove by GUID over the plain intrusive lists, with the
// items allocated and freed here as memory blocks or as kernel handles.
#include "sup/taglist.h"

#include <cstring>

#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kItemTag = "Sup: List Item";

SVC_TAGGED_ITEM* AsTagged(void* item) {
  return static_cast<SVC_TAGGED_ITEM*>(item);
}

// Runs work under the list's lock; a failure to take or give back the lock is the result.
template <typename Work>
uint32_t UnderLock(SVC_TAGGED_LIST* list, Work work) {
  uint32_t status = SvcLockList(&list->list);
  if (status != SVC_OK) return status;
  uint32_t result = work();
  status = SvcUnlockList(&list->list);
  return result != SVC_OK ? result : status;
}

SVC_TAGGED_ITEM* Find(const SVC_TAGGED_LIST* list, const SVC_GUID* tag) {
  for (SVC_LIST_ITEM* link = list->list.first; link != nullptr; link = link->next) {
    SVC_TAGGED_ITEM* item = AsTagged(link);
    if (SvcCompareGuid(&item->tag, tag) == 0) return item;
  }
  return nullptr;
}

// A new, zero-filled item of the list's size, as a handle (not made ready) or a memory block.
uint32_t AllocateItem(const SVC_TAGGED_LIST* list, const char* memoryTag, SVC_TAGGED_ITEM** item) {
  void* block = nullptr;
  SVC_HANDLE handle = 0;
  uint32_t status = list->handleType != 0 ? SvcAllocateHandle(list->handleType, list->itemSize,
                                                              memoryTag, &handle, &block)
                                          : SvcAllocateMemory(list->itemSize, 0, memoryTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, list->itemSize);
  *item = AsTagged(block);
  (*item)->handle = handle;
  return SVC_OK;
}

// Frees an item that is no longer linked. A handle the owner still holds ready or pinned
// stays with the handle layer, which reports it at shut-down.
void FreeItem(uint32_t handleType, SVC_TAGGED_ITEM* item) {
  if (handleType != 0) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(handleType, item->handle));
    return;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(item));
}

// Unlinks the item with the tag, if any, and hands it back for freeing.
SVC_TAGGED_ITEM* Unlink(SVC_TAGGED_LIST* list, const SVC_GUID* tag) {
  SVC_TAGGED_ITEM* item = Find(list, tag);
  if (item != nullptr) SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(&list->list, item));
  return item;
}

void* TakeFirst(SVC_TAGGED_LIST* list) {
  void* item = nullptr;
  SUP_IGNORE_STATUS(SvcGetItemFromLockedList(&list->list, &item));
  return item;
}

}  // namespace

uint32_t SvcInitializeTaggedListEx(uint32_t locking, uint32_t handleType, uint32_t itemSize,
                                   SVC_TAGGED_LIST* list) {
  *list = SVC_TAGGED_LIST{};
  if (itemSize < sizeof(SVC_TAGGED_ITEM)) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcInitializeList(locking, &list->list);
  if (status != SVC_OK) return status;
  list->itemSize = itemSize;
  list->handleType = handleType;
  return SVC_OK;
}

uint32_t SvcInitializeTaggedList(uint32_t locking, uint32_t itemSize, SVC_TAGGED_LIST* list) {
  return SvcInitializeTaggedListEx(locking, 0, itemSize, list);
}

uint32_t SvcDeinitializeTaggedList(SVC_TAGGED_LIST* list) {
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(list));
  SUP_IGNORE_STATUS(SvcDeinitializeList(&list->list));
  list->itemSize = 0;
  return SVC_OK;
}

uint32_t SvcFindTaggedItemInLockedList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item) {
  SVC_TAGGED_ITEM* found = Find(list, tag);
  if (item != nullptr) *item = found;
  return found != nullptr ? SVC_OK : SVC_LIST_EMPTY;
}

uint32_t SvcFindTaggedItemInList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item) {
  if (item != nullptr) *item = nullptr;
  return UnderLock(list, [&] { return SvcFindTaggedItemInLockedList(list, tag, item); });
}

uint32_t SvcAddTaggedItemToLockedListEx(SVC_TAGGED_LIST* list, const SVC_GUID* tag,
                                        const char* memoryTag, void** item) {
  if (item != nullptr) *item = nullptr;
  SVC_TAGGED_ITEM* added = Find(list, tag);
  if (added == nullptr) {
    if (list->itemSize == 0) return SVC_NO_ITEM_SIZE;
    uint32_t status = AllocateItem(list, memoryTag, &added);
    if (status != SVC_OK) return status;
    added->tag = *tag;
    SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&list->list, added));
  }
  if (item != nullptr) *item = added;
  return SVC_OK;
}

uint32_t SvcAddTaggedItemToListEx(SVC_TAGGED_LIST* list, const SVC_GUID* tag, const char* memoryTag,
                                  void** item) {
  if (item != nullptr) *item = nullptr;
  return UnderLock(list,
                   [&] { return SvcAddTaggedItemToLockedListEx(list, tag, memoryTag, item); });
}

uint32_t SvcAddTaggedItemToLockedList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item) {
  return SvcAddTaggedItemToLockedListEx(list, tag, kItemTag, item);
}

uint32_t SvcAddTaggedItemToList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item) {
  return SvcAddTaggedItemToListEx(list, tag, kItemTag, item);
}

uint32_t SvcRemoveTaggedItemFromLockedList(SVC_TAGGED_LIST* list, const SVC_GUID* tag) {
  SVC_TAGGED_ITEM* item = Unlink(list, tag);
  if (item != nullptr) FreeItem(list->handleType, item);
  return SVC_OK;
}

// The item is freed after the lock is given back, so no handle work runs under it. A lock
// that cannot be taken or given back is the result.
uint32_t SvcRemoveTaggedItemFromList(SVC_TAGGED_LIST* list, const SVC_GUID* tag) {
  SVC_TAGGED_ITEM* item = nullptr;
  uint32_t status = UnderLock(list, [&] {
    item = Unlink(list, tag);
    return SVC_OK;
  });
  if (item != nullptr) FreeItem(list->handleType, item);
  return status;
}

uint32_t SvcReleaseTaggedLockedList(SVC_TAGGED_LIST* list) {
  if (list->handleType == 0) return SvcReleaseLockedList(&list->list);
  while (void* item = TakeFirst(list)) FreeItem(list->handleType, AsTagged(item));
  return SVC_OK;
}

uint32_t SvcReleaseTaggedList(SVC_TAGGED_LIST* list) {
  if (list->handleType == 0) return SvcReleaseList(&list->list);
  for (;;) {
    void* item = nullptr;
    uint32_t status = SvcGetItemFromList(&list->list, &item);
    if (status == SVC_LIST_EMPTY) return SVC_OK;
    if (status != SVC_OK) return status;
    FreeItem(list->handleType, AsTagged(item));
  }
}

uint32_t SvcGetNumberOfTaggedItemsInLockedList(SVC_TAGGED_LIST* list, uint32_t* count) {
  return SvcGetNumberOfItemsInLockedList(&list->list, count);
}

uint32_t SvcGetNumberOfTaggedItemsInList(SVC_TAGGED_LIST* list, uint32_t* count) {
  return SvcGetNumberOfItemsInList(&list->list, count);
}

uint32_t SvcInsertTaggedItemInLockedList(SVC_TAGGED_LIST* list, void* after, void* item) {
  return SvcInsertItemInLockedList(&list->list, after, item);
}

uint32_t SvcInsertTaggedItemInList(SVC_TAGGED_LIST* list, void* after, void* item) {
  return SvcInsertItemInList(&list->list, after, item);
}
