// Moving an object to another parent, with an optional rename to a unique name, and marking
// objects deleted that have gone from their host while backups of them remain. Callers hold
// the database lock; request MOVE_OBJECT takes it.
//
// MOVE_OBJECT (9), offsets from the packet's start: 20 view (64-bit); 28 id of the object;
// 44 id of the new parent; 60 options (below 0x10000). Reply: the header.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dtb/class.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_MOVE_RENAME_UNIQUE = 0x100,
  DTB_MOVE_CLIENT_OPTIONS = 0x10000,  // a client's options lie below
  DTB_UNIQUE_NAME_LIMIT = 246,        // longer names get no counter: the key could not hold it
};

// Handed to a class's MoveObject handler.
struct DTB_MOVE_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  _tagDTBCLS* descriptor;
  const SVC_GUID* newParentId;
  const SVC_GUID* objectId;
  DTBOBJ_PRI* primary;
};

[[nodiscard]] uint32_t DtbClsMoveObject(const _tagDTBRQU* request, const SVC_GUID* newParentId,
                                        const SVC_GUID* objectId, uint32_t options)
    SUP_REQUIRES(PrvDatabaseLock());
// The new key goes in first, then the instance entries, the primary record and the parent
// counts are written, and only then does the old key go; a failure at any step undoes the
// steps before it, so the object always has exactly one key that its record agrees with.
uint32_t PrvMoveObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());

// Marks the object and its sub-tree deleted, or deletes what has no backup. 0 or the first
// failure of the walk.
[[nodiscard]] uint32_t PrvMarkRemovedDeleted(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                             const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_MOVE_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);

// Fault point (sup/fault.h) of each write step of the moves (the new key, each instance entry,
// the primary record, each parent count chain, the old key's removal): a faulted step is not
// made. Undo steps are never faulted.
constexpr char kDtbMoveFault[] = "catalog move write";
