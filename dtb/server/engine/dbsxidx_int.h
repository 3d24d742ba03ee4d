// Tagged lists of a view with an index by tag beside them. A restore of n objects finds, adds
// and removes each of its n selection points and their parent entries, and a walk of the list
// for each of those steps made the restore cost n². The list keeps its order and item layout,
// so callers walk it as before; the index is made at the first add and goes with the list's
// items. Every add and remove of an indexed list goes through these calls, under the database
// lock like the view itself. Only lists of memory items (handle type 0) are indexed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sup/taglist.h"

// Object ids as keys of the catalog's hash tables.
struct DtbIdHash {
  size_t operator()(const SVC_GUID& id) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t word : id.data) h = (h ^ word) * 0x100000001B3ull;
    return static_cast<size_t>(h);
  }
};

struct DtbIdEqual {
  bool operator()(const SVC_GUID& a, const SVC_GUID& b) const {
    return std::memcmp(a.data, b.data, sizeof a.data) == 0;
  }
};

struct DTB_TAG_INDEX;

// The item with the tag, or null.
void* PrvFindIndexedItem(const DTB_TAG_INDEX* index, const SVC_GUID& tag);
// The item with the tag; a new one (zero-filled, carrying the tag, at the list's end) when
// there is none. 12 for a list without an item size or of handle items, 14 without memory.
[[nodiscard]] uint32_t PrvAddIndexedItem(SVC_TAGGED_LIST* list, DTB_TAG_INDEX** index,
                                         const SVC_GUID& tag, const char* memoryTag, void** item);
// Unlinks and frees the item with the tag; none is no error.
void PrvRemoveIndexedItem(SVC_TAGGED_LIST* list, DTB_TAG_INDEX* index, const SVC_GUID& tag);
// Frees every item and the index; the list stays set up.
void PrvReleaseIndexedList(SVC_TAGGED_LIST* list, DTB_TAG_INDEX** index);
