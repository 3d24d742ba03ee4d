// Tagged lists: intrusive lists whose items carry a GUID by which they are found, added once
// and removed. The list allocates and frees its items, as plain memory or as kernel handles.
#pragma once

#include "sup/base.h"
#include "sup/list.h"

// Every item begins with this header; the caller's data follows it, up to the item size.
// Callers that fill items from records of their own reserve this place at the start.
struct SVC_TAGGED_ITEM {
  SVC_LIST_ITEM links;
  uint32_t listWord;  // belongs to the list layer; the tagged functions leave it alone
  SVC_GUID tag;
  SVC_HANDLE handle;  // the item's own handle when the list allocates items as handles
};

// The list record of the plain lists, extended by the item layout.
struct SVC_TAGGED_LIST {
  SVC_LIST list;
  uint32_t itemSize;    // bytes of every item, header included; 0 once torn down
  uint32_t handleType;  // 0: items are memory blocks; else the handle type of every item
};

// "InLockedList" forms (and SvcReleaseTaggedLockedList) expect the caller to hold the list's
// lock, or the list to have none; the other forms take the lock around the operation.

// An item size below the header's size is refused with 36 and leaves an empty list that
// refuses every add (12).
SUP_STATUS SvcInitializeTaggedListEx(uint32_t locking, uint32_t handleType, uint32_t itemSize,
                                     SVC_TAGGED_LIST* list);
SUP_STATUS SvcInitializeTaggedList(uint32_t locking, uint32_t itemSize, SVC_TAGGED_LIST* list);
SUP_STATUS SvcDeinitializeTaggedList(SVC_TAGGED_LIST* list);

// 13 when no item carries the tag; `item` may be null.
SUP_STATUS SvcFindTaggedItemInLockedList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item);
SUP_STATUS SvcFindTaggedItemInList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item);

// An existing item with the tag is returned and nothing is added. New items are zero-filled,
// carry the tag and go to the end; `memoryTag` names their memory. `item` may be null.
SUP_STATUS SvcAddTaggedItemToLockedListEx(SVC_TAGGED_LIST* list, const SVC_GUID* tag,
                                          const char* memoryTag, void** item);
SUP_STATUS SvcAddTaggedItemToListEx(SVC_TAGGED_LIST* list, const SVC_GUID* tag,
                                    const char* memoryTag, void** item);
SUP_STATUS SvcAddTaggedItemToLockedList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item);
SUP_STATUS SvcAddTaggedItemToList(SVC_TAGGED_LIST* list, const SVC_GUID* tag, void** item);

// Removing a tag that no item carries is no error.
SUP_STATUS SvcRemoveTaggedItemFromLockedList(SVC_TAGGED_LIST* list, const SVC_GUID* tag);
SUP_STATUS SvcRemoveTaggedItemFromList(SVC_TAGGED_LIST* list, const SVC_GUID* tag);

// Frees every item; the list stays set up and usable.
SUP_STATUS SvcReleaseTaggedLockedList(SVC_TAGGED_LIST* list);
SUP_STATUS SvcReleaseTaggedList(SVC_TAGGED_LIST* list);

SUP_STATUS SvcGetNumberOfTaggedItemsInLockedList(SVC_TAGGED_LIST* list, uint32_t* count);
SUP_STATUS SvcGetNumberOfTaggedItemsInList(SVC_TAGGED_LIST* list, uint32_t* count);

// Links an item the caller already has after `after` (at the front when null); its tag is
// neither checked nor copied.
SUP_STATUS SvcInsertTaggedItemInLockedList(SVC_TAGGED_LIST* list, void* after, void* item);
SUP_STATUS SvcInsertTaggedItemInList(SVC_TAGGED_LIST* list, void* after, void* item);
