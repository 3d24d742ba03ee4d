// Intrusive doubly linked lists, optionally guarded by a resource lock of their own.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  LIST_KIND_PLAIN = 0,
  LIST_KIND_LOCKED = 1,  // the list owns a resource lock ("Sup: List Semaphore")
};

// Every list item begins with these two links; the list uses nothing else of it.
struct SVC_LIST_ITEM {
  SVC_LIST_ITEM* next;
  SVC_LIST_ITEM* previous;
};

// Owned and placed by the caller, usually inside another record.
struct SVC_LIST {
  SVC_LIST_ITEM* first;
  SVC_LIST_ITEM* last;
  uint32_t kind;
  SVC_HANDLE lock;
};

SUP_STATUS SvcInitializeList(uint32_t kind, SVC_LIST* list);
SUP_STATUS SvcDeinitializeList(SVC_LIST* list);
SUP_STATUS SvcLockList(SVC_LIST* list);
SUP_STATUS SvcUnlockList(SVC_LIST* list);

// Plain forms take the list's lock around the work; "Locked" forms expect the caller to
// hold it (or the list to have none). Items are any records that begin with the links.
SUP_STATUS SvcAddItemToStartOfList(SVC_LIST* list, void* item);
SUP_STATUS SvcAddItemToStartOfLockedList(SVC_LIST* list, void* item);
SUP_STATUS SvcAddItemToEndOfList(SVC_LIST* list, void* item);
SUP_STATUS SvcAddItemToEndOfLockedList(SVC_LIST* list, void* item);
SUP_STATUS SvcInsertItemInList(SVC_LIST* list, void* position, void* item);
SUP_STATUS SvcInsertItemInLockedList(SVC_LIST* list, void* position, void* item);
SUP_STATUS SvcRemoveItemFromList(SVC_LIST* list, void* item);
SUP_STATUS SvcRemoveItemFromLockedList(SVC_LIST* list, void* item);
SUP_STATUS SvcGetItemFromList(SVC_LIST* list, void** item);
SUP_STATUS SvcGetItemFromLockedList(SVC_LIST* list, void** item);
SUP_STATUS SvcGetNumberOfItemsInList(SVC_LIST* list, uint32_t* count);
SUP_STATUS SvcGetNumberOfItemsInLockedList(SVC_LIST* list, uint32_t* count);
SUP_STATUS SvcClearList(SVC_LIST* list);
SUP_STATUS SvcClearLockedList(SVC_LIST* list);
// Unlinks every item and frees it with the kernel's memory release.
SUP_STATUS SvcReleaseList(SVC_LIST* list);
SUP_STATUS SvcReleaseLockedList(SVC_LIST* list);
