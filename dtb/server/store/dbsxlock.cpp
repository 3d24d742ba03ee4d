// Object locks: the engine's lock list, the root class's lock handler that keeps it, the calls
// that lock, unlock, query and swap a lock through the object's class, the release of a closed
// connection's locks, and request LOCK_UNLOCK_OBJECT (layouts in dbsxlock_int.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbsxlock_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t LOCK_OPERATION = 20;
constexpr uint32_t LOCK_VIEW = 24;
constexpr uint32_t LOCK_ID = 32;
constexpr uint32_t LOCK_REQUEST_BYTES = 48;
constexpr uint32_t LOCK_REPLY_LOCKED = 20;
constexpr uint32_t LOCK_REPLY_USER = 24;
constexpr uint32_t LOCK_REPLY_NODE = LOCK_REPLY_USER + DTB_LOCK_NAME_BYTES;
constexpr uint32_t LOCK_REPLY_BYTES = LOCK_REPLY_NODE + DTB_LOCK_NAME_BYTES;
static_assert(LOCK_REPLY_BYTES == 536);

constexpr char kLockTag[] = "Dtb: Object lock";
constexpr char kOwnerPurpose[] = "Dtb: Lock owner";

DTB_GLOBALS& G() {
  return DtbGlobals();
}

long Traced(SVC_HANDLE connection) {
  return static_cast<long>(connection);
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// The engine's own requests: none of a connection, or the engine's login.
bool IsEngineRequest(const _tagDTBRQU* request) {
  return request->connection == 0 || request->connection == G().globalRequest.connection;
}

DTB_LOCK_ITEM* FindLock(const SVC_GUID& id) {
  void* item = nullptr;
  if (SvcFindTaggedItemInList(&G().lockList, &id, &item) != SVC_OK) return nullptr;
  return static_cast<DTB_LOCK_ITEM*>(item);
}

// The node at the other end of the owner's connection, asked of the kernel's connection list
// over a local connection of our own; nothing when the owner's connection cannot be pinned.
bool OwnerNodeName(SVC_HANDLE owner, char* name) {
  SVC_HANDLE local = 0;
  if (SvcAllocateConnectionEx(nullptr, kOwnerPurpose, SVC_CONNECT_LOCAL, &local) != SVC_OK)
    return false;
  SYSCONINF info{};
  const bool known = SvcGetConnectionInfo(local, owner, &info) == SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseConnection(local));
  if (known) PrvCopyTextCut(info.peerName, DTB_LOCK_NAME_BYTES, name);
  return known;
}

// The user name is given only for a login as a user object: a task's login names none.
void OwnerNames(const _tagDTBRQU* request, SVC_HANDLE owner, DTB_LOCK_CALL* call) {
  if (!OwnerNodeName(owner, call->nodeName)) return;
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(owner, &login) != SVC_OK) return;
  DTBOBJ_PRI user{};
  if (DtbClsReadPrimary(request, &login.user, &user) != SVC_OK || user.classId != OBJ_USER) return;
  PrvCopyTextCut(user.name, DTB_LOCK_NAME_BYTES, call->userName);
}

uint32_t Lock(DTB_LOCK_CALL* call) {
  const SVC_GUID& id = *call->objectId;
  if (FindLock(id) != nullptr) {
    Msg(DTB_TRACE, "Dtb: Attempt to lock object %g by %ld which is already locked", &id,
        Traced(call->connection));
    return DTB_STATUS_OBJECT_LOCKED;
  }
  void* added = nullptr;
  const uint32_t status = SvcAddTaggedItemToListEx(&G().lockList, &id, kLockTag, &added);
  if (status != SVC_OK) return status;
  auto* item = static_cast<DTB_LOCK_ITEM*>(added);
  item->owner = call->connection;
  item->objectId = id;
  Msg(DTB_TRACE, "Dtb: Object %g locked by %ld", &id, Traced(call->connection));
  return SVC_OK;
}

uint32_t Unlock(DTB_LOCK_CALL* call) {
  const SVC_GUID& id = *call->objectId;
  const DTB_LOCK_ITEM* item = FindLock(id);
  if (item == nullptr) {
    Msg(DTB_TRACE, "Dtb: Attempt to release lock on object %g by %ld which is not locked", &id,
        Traced(call->connection));
    return DTB_STATUS_NOT_LOCK_OWNER;
  }
  if (!IsEngineRequest(call->request) && item->owner != call->connection) {
    Msg(DTB_TRACE, "Dtb: Attempt to unlock object %g not owned by %ld", &id,
        Traced(call->connection));
    return DTB_STATUS_NOT_LOCK_OWNER;
  }
  const uint32_t status = SvcRemoveTaggedItemFromList(&G().lockList, &id);
  if (status == SVC_OK)
    Msg(DTB_TRACE, "Dtb: Object %g unlocked by %ld", &id, Traced(call->connection));
  return status;
}

void Query(DTB_LOCK_CALL* call, bool ownOnly) {
  const DTB_LOCK_ITEM* item = FindLock(*call->objectId);
  call->locked = 0;
  if (item == nullptr || (ownOnly && item->owner != call->connection)) return;
  call->locked = 1;
  OwnerNames(call->request, item->owner, call);
}

// The common part: the object (a link's target) read with the visible right, then its class.
uint32_t RunLockCall(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t operation,
                     DTB_LOCK_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status =
      PrvReadTargetCheckRights(request, &id, DTB_RIGHT_VISIBLE, true, &primary, &rights);
  if (status != SVC_OK) return status;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  *call = DTB_LOCK_CALL{request, request->connection, operation, &id, 0, {}, {}};
  DTB_CLASS_OPERATION handler = descriptor->LockUnlockObject != nullptr
                                    ? descriptor->LockUnlockObject
                                    : PrvLockUnlockObject_OBJ_PUR_ROOT;
  status = handler(call);
  call->objectId = nullptr;
  return status;
}

uint32_t QueryLock(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t operation,
                   uint32_t* locked, uint32_t userLength, char* userName, uint32_t nodeLength,
                   char* nodeName) SUP_REQUIRES(PrvDatabaseLock()) {
  if (locked == nullptr) return SVC_BAD_ARGUMENT;
  DTB_LOCK_CALL call{};
  const uint32_t status = RunLockCall(request, objectId, operation, &call);
  if (status != SVC_OK) return status;
  *locked = call.locked;
  if (userName != nullptr && userLength != 0) PrvCopyTextCut(call.userName, userLength, userName);
  if (nodeName != nullptr && nodeLength != 0) PrvCopyTextCut(call.nodeName, nodeLength, nodeName);
  return SVC_OK;
}

// The first lock of the connection that is not among those passed over.
bool NextOwnedLock(SVC_HANDLE connection, const std::vector<SVC_GUID>& passed, SVC_GUID* id) {
  SVC_TAGGED_LIST& list = G().lockList;
  if (list.itemSize == 0 || SvcLockList(&list.list) != SVC_OK) return false;
  bool found = false;
  for (SVC_LIST_ITEM* at = list.list.first; at != nullptr && !found; at = at->next) {
    const auto* item = reinterpret_cast<const DTB_LOCK_ITEM*>(at);
    if (item->owner != connection) continue;
    found = std::none_of(passed.begin(), passed.end(),
                         [&](const SVC_GUID& skip) { return SameId(skip, item->header.tag); });
    if (found) *id = item->header.tag;
  }
  SUP_IGNORE_STATUS(SvcUnlockList(&list.list));
  return found;
}

}  // namespace

uint32_t PrvLockUnlockObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_LOCK_CALL*>(block);
  switch (call->operation) {
    case DTB_LOCK_QUERY:
      Query(call, false);
      return SVC_OK;
    case DTB_LOCK_QUERY_OWN:
      Query(call, true);
      return SVC_OK;
    case DTB_LOCK_LOCK:
      return Lock(call);
    case DTB_LOCK_UNLOCK:
      return Unlock(call);
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t DtbClsLockObject(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  DTB_LOCK_CALL call{};
  return RunLockCall(request, objectId, DTB_LOCK_LOCK, &call);
}

uint32_t DtbClsUnlockObject(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  DTB_LOCK_CALL call{};
  return RunLockCall(request, objectId, DTB_LOCK_UNLOCK, &call);
}

bool PrvIsObjectLocked(const SVC_GUID& id) {
  return G().lockList.itemSize != 0 && FindLock(id) != nullptr;
}

uint32_t DtbClsGetObjectLock(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t* locked,
                             uint32_t userLength, char* userName, uint32_t nodeLength,
                             char* nodeName) {
  return QueryLock(request, objectId, DTB_LOCK_QUERY, locked, userLength, userName, nodeLength,
                   nodeName);
}

uint32_t DtbClsGetObjectLockByConn(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                   uint32_t* locked, uint32_t userLength, char* userName,
                                   uint32_t nodeLength, char* nodeName) {
  return QueryLock(request, objectId, DTB_LOCK_QUERY_OWN, locked, userLength, userName, nodeLength,
                   nodeName);
}

uint32_t DtbClsSwapObjectLock(const _tagDTBRQU* from, const _tagDTBRQU* to,
                              const SVC_GUID* objectId) {
  if (from == nullptr || to == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t locked = 0;
  uint32_t status = DtbClsGetObjectLock(from, objectId, &locked, 0, nullptr, 0, nullptr);
  if (status != SVC_OK) return status;
  if (locked == 0) return DtbClsLockObject(from, objectId);
  status = DtbClsGetObjectLockByConn(from, objectId, &locked, 0, nullptr, 0, nullptr);
  if (status != SVC_OK) return status;
  if (locked == 0) return DTB_STATUS_OBJECT_LOCKED;
  status = DtbClsUnlockObject(from, objectId);
  if (status != SVC_OK) return status;
  return DtbClsLockObject(to, objectId);
}

// Each unlock changes the list, so the walk starts again from its head.
uint32_t PrvUnlockAllObjectsByConnection(SVC_HANDLE connection) {
  if (connection == 0) return SVC_OK;
  std::vector<SVC_GUID> passed;
  SVC_GUID id{};
  while (NextOwnedLock(connection, passed, &id)) {
    if (DtbClsUnlockObject(&G().globalRequest, &id) != SVC_OK) passed.push_back(id);
  }
  return SVC_OK;
}

uint32_t PrvRpl_DTB_LOCK_UNLOCK_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < LOCK_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t operation = bytes::GetU32(packet + LOCK_OPERATION);
  const SVC_HANDLE view = bytes::GetU64(packet + LOCK_VIEW);
  SVC_GUID id = DtbGetObjectId(packet + LOCK_ID);
  DtbClsByteOrder_ObjId(&id);
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, LOCK_REPLY_BYTES, &reply);
  if (status != SVC_OK) return status;
  std::memset(reply + kHeader, 0, LOCK_REPLY_BYTES - kHeader);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, LOCK_REPLY_BYTES));
  if (operation > DTB_LOCK_UNLOCK) return SVC_NOT_HANDLED;
  DTB_LOCK_CALL call{};
  status = PrvServeRequest(connection, view,
                           [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                             return RunLockCall(request, &id, operation, &call);
                           });
  if (status != SVC_OK || operation >= DTB_LOCK_LOCK) return status;
  bytes::PutU32(reply + LOCK_REPLY_LOCKED, call.locked);
  std::memcpy(reply + LOCK_REPLY_USER, call.userName, DTB_LOCK_NAME_BYTES);
  std::memcpy(reply + LOCK_REPLY_NODE, call.nodeName, DTB_LOCK_NAME_BYTES);
  return SVC_OK;
}
