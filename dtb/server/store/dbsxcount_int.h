// Parent instance counts: the child-instance count of a primary record (offset 92) counts the
// instances of the object and of everything below it, so a change there is a change of every
// ancestor too. Counts saturate at 0 and 0xFFFFFFFF. A chain's changes are written all or not
// at all: a write that fails midway undoes the writes before it, and where even that fails the
// chain is traced as needing a repair. Callers hold the database lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/btree.h"

// Changes the count of the object and of each ancestor by `change` at once.
[[nodiscard]] uint32_t DtbClsAdjustParentCount(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                               int64_t change);

// A parent tree gathers changes to write each touched record once: entries keyed by object id,
// each with the parent id read when the entry was made and the summed change. It belongs to one
// owner and is not shared.
struct DTB_PARENT_ENTRY {
  SVC_GUID objectId;
  SVC_GUID parentId;
  int64_t change;
  uint32_t gone;  // the object had no record when its entry was made: it takes no change
};
[[nodiscard]] uint32_t PrvAllocateParentTree(SVC_BTREE** tree);
// Records the change for the object and all its ancestors. An object without a record
// contributes nothing and ends the walk with 0.
[[nodiscard]] uint32_t PrvAdjustParentCount(const _tagDTBRQU* request, SVC_BTREE* tree,
                                            const SVC_GUID* objectId, int64_t change);
// Writes every nonzero change, all or none, and empties the tree; on failure the tree is kept.
[[nodiscard]] uint32_t PrvFlushParentTree(const _tagDTBRQU* request, SVC_BTREE* tree);
// Flushes, then frees the tree in any case; the flush's status.
[[nodiscard]] uint32_t PrvReleaseParentTree(const _tagDTBRQU* request, SVC_BTREE* tree);
