// Object locks: which connection holds which object, kept in memory only in the engine's lock
// list, changed under the database lock. A link and its target share one lock. The root class
// keeps the list; other classes pass their lock calls down to it.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/taglist.h"

enum : uint32_t {
  DTB_LOCK_QUERY = 0,
  DTB_LOCK_QUERY_OWN = 1,  // locked only when the request's own connection holds it
  DTB_LOCK_LOCK = 2,
  DTB_LOCK_UNLOCK = 3,
  DTB_LOCK_NAME_BYTES = 256,
};

// An item of the lock list, tagged with the object id.
struct DTB_LOCK_ITEM {
  SVC_TAGGED_ITEM header;
  SVC_HANDLE owner;
  SVC_GUID objectId;
};

// The call block of a class's LockUnlockObject handler.
struct DTB_LOCK_CALL {
  const _tagDTBRQU* request;
  SVC_HANDLE connection;  // on whose behalf the operation runs
  uint32_t operation;     // DTB_LOCK_*
  const SVC_GUID* objectId;
  uint32_t locked;
  char userName[DTB_LOCK_NAME_BYTES];
  char nodeName[DTB_LOCK_NAME_BYTES];
};

// Lock and unlock for the request's connection; an engine request (no connection, or the
// engine's own login) unlocks whatever the owner.
[[nodiscard]] uint32_t DtbClsLockObject(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsUnlockObject(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
// Whether the object is locked by anyone, with the owner's user and node names cut to the
// lengths given; the names may be null.
[[nodiscard]] uint32_t DtbClsGetObjectLock(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                           uint32_t* locked, uint32_t userLength, char* userName,
                                           uint32_t nodeLength, char* nodeName)
    SUP_REQUIRES(PrvDatabaseLock());
// Whether anyone holds the lock of the object (a link's target, as given), from the lock list
// alone: no read, no rights.
[[nodiscard]] bool PrvIsObjectLocked(const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock());
// The same, locked only when the request's own connection holds the lock.
[[nodiscard]] uint32_t DtbClsGetObjectLockByConn(const _tagDTBRQU* request,
                                                 const SVC_GUID* objectId, uint32_t* locked,
                                                 uint32_t userLength, char* userName,
                                                 uint32_t nodeLength, char* nodeName)
    SUP_REQUIRES(PrvDatabaseLock());
// Moves the lock from one request's connection to the other's; an unlocked object is locked
// for the first. 1034 when a third connection holds it.
[[nodiscard]] uint32_t DtbClsSwapObjectLock(const _tagDTBRQU* from, const _tagDTBRQU* to,
                                            const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
// Releases every lock of the connection through the objects' classes. Database lock held. 0.
uint32_t PrvUnlockAllObjectsByConnection(SVC_HANDLE connection) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvLockUnlockObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
// Request LOCK_UNLOCK_OBJECT (13): 20 operation, 24 view (64-bit), 32 object id. Reply, always
// 536 bytes: 20 locked flag, 24 owner's user name (256), 280 owner's node name (256).
uint32_t PrvRpl_DTB_LOCK_UNLOCK_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet);
