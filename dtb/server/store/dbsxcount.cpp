// Parent instance counts: the direct change along a chain, and the parent tree that gathers
// changes and writes each touched record once (rules in dbsxcount_int.h). Self-healing is not
// part of the engine yet: a chain left half changed is traced for the repair to find.
#include <cstring>
#include <vector>

#include "dbsxcount_int.h"
#include "dbsxobj_int.h"
#include "dbsxrec_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/guid.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// A count change still to be written. `before` holds the record as read, which serves both as the
// base of the new count and as the image an undo writes back.
struct Change {
  SVC_GUID id;
  DTBOBJ_PRI before;
  int64_t change;
};

// The sum is taken in 64 bits so that the 32-bit count stops at its ends and does not wrap: 3 with
// a change of -5 gives -2 and returns 0.
uint32_t Saturated(uint32_t count, int64_t change) {
  const int64_t sum = int64_t{count} + change;
  if (sum < 0) return 0;
  return sum > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// The walks below stop at the first id that fails this check, so a parent id that is not valid
// marks the top of a chain.
bool Valid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

// Writes every change, or none: a failed write undoes the ones before it.
uint32_t WriteAll(const _tagDTBRQU* request, const std::vector<Change>& changes) {
  for (size_t i = 0; i < changes.size(); ++i) {
    DTBOBJ_PRI after = changes[i].before;
    after.childInsCount = Saturated(after.childInsCount, changes[i].change);
    const uint32_t status = PrvWriteStorePrimary(request, &changes[i].id, &after);
    if (status == SVC_OK) continue;
    // Undo writes the saved records back and does not subtract the change, because saturation
    // loses information: 3 with -5 was stored as 0, and adding 5 again would give 5. Entry i
    // itself was never written, so the loop ends before it.
    for (size_t undo = 0; undo < i; ++undo) {
      if (DtbClsWritePrimary(request, &changes[undo].id, &changes[undo].before) != SVC_OK) {
        Msg(TRACE_CRITICAL, "Dtb: Instance counts from object %g up need a repair %e",
            &changes[0].id, status);
        break;
      }
    }
    return status;
  }
  return SVC_OK;
}

// Only the leading id of an entry is compared, so `objectId` has to stay the first member of
// DTB_PARENT_ENTRY.
int32_t CompareEntries(uint32_t, const void* a, uint32_t, const void* b) {
  SVC_GUID idA{};
  SVC_GUID idB{};
  std::memcpy(&idA, a, sizeof idA);
  std::memcpy(&idB, b, sizeof idB);
  return SvcCompareGuid(&idA, &idB);
}

// Tree items sit unaligned in their nodes: they are copied in and out.
DTB_PARENT_ENTRY Entry(const SVC_BTREE_NODE* node) {
  DTB_PARENT_ENTRY entry{};
  std::memcpy(&entry, node->item, sizeof entry);
  return entry;
}

void Store(SVC_BTREE_NODE* node, const DTB_PARENT_ENTRY& entry) {
  std::memcpy(node->item, &entry, sizeof entry);
}

uint32_t CollectEntry(SVC_BTREE_NODE* node, void* user) {
  const DTB_PARENT_ENTRY entry = Entry(node);
  // Changes that cancel out, such as +1 and -1, cost no write. `before` stays empty here; the
  // flush fills it.
  if (entry.change == 0 || entry.gone != 0) return SVC_OK;
  static_cast<std::vector<Change>*>(user)->push_back(Change{entry.objectId, {}, entry.change});
  return SVC_OK;
}

}  // namespace

// Works in two passes: the whole chain is read first and only then written, so an unreadable
// ancestor leaves every count as it was. An object id that is not valid gives an empty chain and
// SVC_OK.
uint32_t DtbClsAdjustParentCount(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                 int64_t change) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  if (change == 0) return SVC_OK;
  try {
    std::vector<Change> chain;
    for (SVC_GUID id = *objectId; Valid(id);) {
      if (chain.size() == DTB_MAX_OBJECT_DEPTH) return SVC_DAMAGED;  // the parents loop
      Change link{id, {}, change};
      const uint32_t status = DtbClsReadPrimary(request, &id, &link.before);
      if (status != SVC_OK) return status;
      id = link.before.parentObjectId;
      chain.push_back(link);
    }
    return WriteAll(request, chain);
  } catch (const std::bad_alloc&) {
    // The vector grows only while the chain is read, so running out of memory comes before the
    // first write.
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvAllocateParentTree(SVC_BTREE** tree) {
  return SvcAllocateBtree(CompareEntries, tree);
}

// Walks up from the object and adds the change to one entry per ancestor. Two children of the same
// parent, each adding 1, leave +2 in the parent's entry, which the flush writes once.
uint32_t PrvAdjustParentCount(const _tagDTBRQU* request, SVC_BTREE* tree, const SVC_GUID* objectId,
                              int64_t change) {
  if (request == nullptr || tree == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  for (uint32_t depth = 0; Valid(id); ++depth) {
    if (depth == DTB_MAX_OBJECT_DEPTH) return SVC_DAMAGED;
    DTB_PARENT_ENTRY entry{};
    entry.objectId = id;
    SVC_BTREE_NODE* node = nullptr;
    uint32_t status = SvcInsertBtree(tree, sizeof entry, &entry, &node);
    if (status != SVC_OK) return status;
    entry = Entry(node);
    if (entry.gone != 0) return SVC_OK;
    // The record is read for a new entry only. Later walks follow the stored parent id, so a
    // parent changed in the meantime is not noticed until the tree has been emptied.
    if ((node->flags & BTREE_NODE_NEW) != 0) {
      DTBOBJ_PRI primary{};
      status = DtbClsReadPrimary(request, &id, &primary);
      if (status == DTB_STATUS_BAD_OBJECT) {
        // The entry stays in the tree as a marker, so that later walks stop here without reading
        // again.
        entry.gone = 1;
        Store(node, entry);
        return SVC_OK;
      }
      if (status != SVC_OK) return status;
      entry.parentId = primary.parentObjectId;
    }
    entry.change += change;
    Store(node, entry);
    id = entry.parentId;
  }
  return SVC_OK;
}

uint32_t PrvFlushParentTree(const _tagDTBRQU* request, SVC_BTREE* tree) {
  if (request == nullptr || tree == nullptr) return SVC_BAD_ARGUMENT;
  try {
    std::vector<Change> changes;
    uint32_t status = SvcEnumBtree(tree, CollectEntry, &changes);
    // Counts are read now and not when the entries were made, so the changes apply to the current
    // records. All reads come before the first write.
    for (size_t i = 0; status == SVC_OK && i < changes.size(); ++i)
      status = DtbClsReadPrimary(request, &changes[i].id, &changes[i].before);
    if (status == SVC_OK) status = WriteAll(request, changes);
    if (status != SVC_OK) return status;
    return SvcResetBtree(tree);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvReleaseParentTree(const _tagDTBRQU* request, SVC_BTREE* tree) {
  if (tree == nullptr) return SVC_BAD_ARGUMENT;
  // A null request fails the flush, yet the tree is still freed, and unwritten changes go with it.
  const uint32_t status = PrvFlushParentTree(request, tree);
  SUP_IGNORE_STATUS(SvcReleaseBtree(tree));
  return status;
}
