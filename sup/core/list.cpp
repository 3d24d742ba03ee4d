// Intrusive doubly linked lists: pointer work on the caller's records, with the list's
// own resource lock around the plain forms when the list was made with one.
#include "sup/list.h"

#include "semaphore_int.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"

namespace {

constexpr const char* kListLockName = "Sup: List Semaphore";

SVC_LIST_ITEM* AsItem(void* item) {
  return static_cast<SVC_LIST_ITEM*>(item);
}

bool HasLock(const SVC_LIST* list) {
  return list->kind == LIST_KIND_LOCKED;
}

// Runs work under the list's lock; a failure to take or give back the lock is the result.
template <typename Work>
uint32_t UnderLock(SVC_LIST* list, Work work) {
  uint32_t status = SvcLockList(list);
  if (status != SVC_OK) return status;
  uint32_t result = work();
  status = SvcUnlockList(list);
  return result != SVC_OK ? result : status;
}

void Unlink(SVC_LIST* list, SVC_LIST_ITEM* item) {
  if (item->previous != nullptr) {
    item->previous->next = item->next;
  } else {
    list->first = item->next;
  }
  if (item->next != nullptr) {
    item->next->previous = item->previous;
  } else {
    list->last = item->previous;
  }
  item->next = nullptr;
  item->previous = nullptr;
}

SVC_LIST_ITEM* TakeFirst(SVC_LIST* list) {
  SVC_LIST_ITEM* item = list->first;
  if (item != nullptr) Unlink(list, item);
  return item;
}

void UnlinkAll(SVC_LIST* list) {
  while (TakeFirst(list) != nullptr) {
  }
}

}  // namespace

uint32_t SvcInitializeList(uint32_t kind, SVC_LIST* list) {
  list->kind = kind;
  list->lock = 0;
  if (HasLock(list)) {
    uint32_t status = SvcAllocateResourceLock(kListLockName, &list->lock);
    if (status != SVC_OK) return status;
  }
  list->first = nullptr;
  list->last = nullptr;
  return SVC_OK;
}

uint32_t SvcDeinitializeList(SVC_LIST* list) {
  UnlinkAll(list);
  if (HasLock(list) && list->lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(list->lock));
  list->kind = LIST_KIND_PLAIN;
  list->lock = 0;
  return SVC_OK;
}

void PrvLockListOrDie(SVC_LIST* list) {
  if (HasLock(list)) PrvLockResourceOrDie(list->lock);
}

void PrvUnlockListOrDie(SVC_LIST* list) {
  if (HasLock(list)) PrvUnlockResourceOrDie(list->lock);
}

uint32_t SvcLockList(SVC_LIST* list) {
  return HasLock(list) ? SvcLockResource(list->lock) : SVC_OK;
}

uint32_t SvcUnlockList(SVC_LIST* list) {
  return HasLock(list) ? SvcUnlockResource(list->lock) : SVC_OK;
}

uint32_t SvcAddItemToStartOfLockedList(SVC_LIST* list, void* item) {
  return SvcInsertItemInLockedList(list, nullptr, item);
}

uint32_t SvcAddItemToStartOfList(SVC_LIST* list, void* item) {
  return UnderLock(list, [&] { return SvcAddItemToStartOfLockedList(list, item); });
}

uint32_t SvcAddItemToEndOfLockedList(SVC_LIST* list, void* item) {
  return SvcInsertItemInLockedList(list, list->last, item);
}

uint32_t SvcAddItemToEndOfList(SVC_LIST* list, void* item) {
  return UnderLock(list, [&] { return SvcAddItemToEndOfLockedList(list, item); });
}

uint32_t SvcInsertItemInLockedList(SVC_LIST* list, void* position, void* item) {
  SVC_LIST_ITEM* after = AsItem(position);
  SVC_LIST_ITEM* added = AsItem(item);
  added->previous = after;
  added->next = after != nullptr ? after->next : list->first;
  if (added->next != nullptr) {
    added->next->previous = added;
  } else {
    list->last = added;
  }
  if (after != nullptr) {
    after->next = added;
  } else {
    list->first = added;
  }
  return SVC_OK;
}

uint32_t SvcInsertItemInList(SVC_LIST* list, void* position, void* item) {
  return UnderLock(list, [&] { return SvcInsertItemInLockedList(list, position, item); });
}

uint32_t SvcRemoveItemFromLockedList(SVC_LIST* list, void* item) {
  Unlink(list, AsItem(item));
  return SVC_OK;
}

uint32_t SvcRemoveItemFromList(SVC_LIST* list, void* item) {
  return UnderLock(list, [&] { return SvcRemoveItemFromLockedList(list, item); });
}

uint32_t SvcGetItemFromLockedList(SVC_LIST* list, void** item) {
  *item = TakeFirst(list);
  return *item != nullptr ? SVC_OK : SVC_LIST_EMPTY;
}

uint32_t SvcGetItemFromList(SVC_LIST* list, void** item) {
  *item = nullptr;
  return UnderLock(list, [&] { return SvcGetItemFromLockedList(list, item); });
}

uint32_t SvcGetNumberOfItemsInLockedList(SVC_LIST* list, uint32_t* count) {
  uint32_t items = 0;
  for (SVC_LIST_ITEM* item = list->first; item != nullptr; item = item->next) ++items;
  *count = items;
  return SVC_OK;
}

uint32_t SvcGetNumberOfItemsInList(SVC_LIST* list, uint32_t* count) {
  *count = 0;
  return UnderLock(list, [&] { return SvcGetNumberOfItemsInLockedList(list, count); });
}

uint32_t SvcClearLockedList(SVC_LIST* list) {
  UnlinkAll(list);
  return SVC_OK;
}

uint32_t SvcClearList(SVC_LIST* list) {
  return UnderLock(list, [&] { return SvcClearLockedList(list); });
}

uint32_t SvcReleaseLockedList(SVC_LIST* list) {
  while (SVC_LIST_ITEM* item = TakeFirst(list)) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(item));
  return SVC_OK;
}

uint32_t SvcReleaseList(SVC_LIST* list) {
  return UnderLock(list, [&] { return SvcReleaseLockedList(list); });
}
