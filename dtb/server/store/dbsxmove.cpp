// Moving objects between parents (with a rename to a unique name on request), marking objects
// deleted that have gone from their host, and request MOVE_OBJECT.
//
// A move adds the object's key under the new parent, moves its instance entries, writes its
// record and the parents' counts, and only then deletes the old key; a failed step undoes those
// before it, so the object keeps exactly one key, and its record agrees with it.
#include <cstring>
#include <string>
#include <vector>

#include "dbsxcount_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxins_int.h"
#include "dbsxmove_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxredir_int.h"
#include "dbsxsel_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/fault.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t RQ_VIEW = 20;
constexpr uint32_t RQ_OBJECT = 28;
constexpr uint32_t RQ_PARENT = 44;
constexpr uint32_t RQ_OPTIONS = 60;
constexpr uint32_t RQ_BYTES = 64;
// Classes whose objects the host scan does not own: virtual ones and those kept on removal.
constexpr uint32_t kClassesNotMarked = uint32_t{DTB_CLASS_VIRTUAL} | 0x10;
constexpr uint32_t kMarkWalk = uint32_t{DTB_WALK_UNFILTERED} | DTB_ENUM_YIELD_25;

uint32_t TakeMoveFault() {
  return PrvFaultAt(kDtbMoveFault, 0);
}

// ---- Instance entries ----

struct InstanceParents {
  const _tagDTBRQU* request;
  SVC_GUID parentId;
  std::vector<std::pair<SVC_GUID, SVC_GUID>> changed;  // instance id, the parent it had
};

uint32_t SetEntryParent(const _tagDTBRQU* request, const SVC_GUID& instanceId,
                        const SVC_GUID& parentId, SVC_GUID* previous) {
  uint8_t record[DTB_INSTANCE_RECORD_BYTES];
  uint32_t status = DtbClsReadInstanceRecord(request, PrvInstanceRecord(instanceId), record);
  if (status != SVC_OK) return status;
  DTB_INSTANCE_ENTRY entry{};
  PrvGetInstanceEntry(record, PrvInstanceEntryIndex(instanceId), &entry);
  if (previous != nullptr) *previous = entry.parentId;
  entry.parentId = parentId;
  PrvPutInstanceEntry(entry, PrvInstanceEntryIndex(instanceId), record);
  return DtbClsWriteInstanceRecord(request, PrvInstanceRecord(instanceId), record);
}

uint32_t MoveEntryParent(void* data, const SVC_GUID& instanceId) {
  auto& parents = *static_cast<InstanceParents*>(data);
  uint32_t status = TakeMoveFault();
  SVC_GUID previous{};
  if (status == SVC_OK)
    status = SetEntryParent(parents.request, instanceId, parents.parentId, &previous);
  if (status == SVC_OK) parents.changed.emplace_back(instanceId, previous);
  return status;
}

void RestoreEntryParents(const InstanceParents& parents) {
  for (auto at = parents.changed.rbegin(); at != parents.changed.rend(); ++at)
    SUP_IGNORE_STATUS(SetEntryParent(parents.request, at->first, at->second, nullptr));
}

// ---- Parent counts ----

// The instances of the object and of its sub-tree leave one chain and join the other; the
// chains are changed all or not at all.
struct CountMove {
  const _tagDTBRQU* request;
  SVC_GUID from;
  SVC_GUID to;
  int64_t count;
  uint32_t chainsDone;
};

uint32_t MoveCounts(CountMove& move) {
  if (move.count == 0) return SVC_OK;
  uint32_t status = TakeMoveFault();
  if (status == SVC_OK) status = DtbClsAdjustParentCount(move.request, &move.from, -move.count);
  if (status != SVC_OK) return status;
  move.chainsDone = 1;
  status = TakeMoveFault();
  if (status == SVC_OK) status = DtbClsAdjustParentCount(move.request, &move.to, move.count);
  if (status == SVC_OK) move.chainsDone = 2;
  return status;
}

void UndoCounts(const CountMove& move) {
  if (move.chainsDone >= 2)
    SUP_IGNORE_STATUS(DtbClsAdjustParentCount(move.request, &move.to, -move.count));
  if (move.chainsDone >= 1)
    SUP_IGNORE_STATUS(DtbClsAdjustParentCount(move.request, &move.from, move.count));
}

// ---- The root class's move ----

uint32_t CheckNewParent(const DTB_MOVE_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBOBJ_PRI parent{};
  uint32_t rights = 0;
  uint32_t status = DtbClsReadPrimaryCheckRights(call.request, call.newParentId, DTB_RIGHT_CREATE,
                                                 &parent, &rights);
  if (status != SVC_OK) return status;
  if ((parent.flags & DTB_OBJECT_FLAG_CONTAINER) == 0) return DTB_STATUS_BAD_OBJECT;
  status = EntCheckParentClass(parent.classId, call.primary->classId);
  if (status != SVC_OK) return status;
  if (DtbSameObjectId(*call.newParentId, *call.objectId)) return DTB_STATUS_INTO_OWN_SUBTREE;
  uint32_t below = 0;
  status = DtbClsCheckChildObjectId(call.request, call.objectId, call.newParentId, &below);
  if (status != SVC_OK) return status;
  return below != 0 ? uint32_t{DTB_STATUS_INTO_OWN_SUBTREE} : uint32_t{SVC_OK};
}

uint32_t InstanceCount(const _tagDTBRQU* request, const DTBOBJ_PRI& primary, int64_t* count) {
  uint32_t own = 0;
  const uint32_t status = DtbClsGetNumberOfInstances(request, &primary, &own);
  *count = int64_t{own} + primary.childInsCount;
  return status;
}

// The keyed move: every step after the new key is undone in reverse when a later one fails.
uint32_t MoveKeyed(const DTB_MOVE_CALL& call, const _tagDTBOBJECT& wire, const DTBOBJ_PRI& moved,
                   const CountMove& counts) {
  const _tagDTBRQU* request = call.request;
  const DTBOBJ_PRI& before = *call.primary;
  const _tagDTBOBJECT oldKey = PrvKeyObject(before, wire.name);
  const _tagDTBOBJECT newKey = PrvKeyObject(moved, wire.name);
  SVC_GUID holder = *call.objectId;
  uint32_t status = TakeMoveFault();
  if (status == SVC_OK) status = PrvAddObjectKey(newKey, &holder);
  if (status != SVC_OK) return status;
  InstanceParents parents{request, *call.newParentId, {}};
  CountMove move = counts;
  bool primaryWritten = false;
  status = PrvVisitInstanceIds(request, &before, MoveEntryParent, &parents);
  if (status == SVC_OK) status = TakeMoveFault();
  if (status == SVC_OK) status = DtbClsWritePrimary(request, call.objectId, &moved);
  primaryWritten = status == SVC_OK;
  if (status == SVC_OK) status = MoveCounts(move);
  if (status == SVC_OK) status = TakeMoveFault();
  if (status == SVC_OK) status = PrvDeleteObjectKey(oldKey);
  if (status == SVC_OK) return SVC_OK;
  UndoCounts(move);
  if (primaryWritten) SUP_IGNORE_STATUS(DtbClsWritePrimary(request, call.objectId, &before));
  RestoreEntryParents(parents);
  SUP_IGNORE_STATUS(PrvDeleteObjectKey(newKey));
  return status;
}

// A view of its own records keeps no keys and no instance entries of the moved object.
uint32_t MoveVirtual(const DTB_MOVE_CALL& call, const DTBOBJ_PRI& moved, const CountMove& counts)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = TakeMoveFault();
  if (status == SVC_OK) status = DtbClsWritePrimary(call.request, call.objectId, &moved);
  if (status != SVC_OK) return status;
  CountMove move = counts;
  status = MoveCounts(move);
  if (status == SVC_OK) status = PrvMoveInParentSelectList(call.request, *call.objectId);
  if (status == SVC_OK) return SVC_OK;
  UndoCounts(move);
  SUP_IGNORE_STATUS(DtbClsWritePrimary(call.request, call.objectId, call.primary));
  return status;
}

// ---- Move ----

// Every try numbers the name the object had when the move began, so the tries read "f (1)",
// "f (2)", ... rather than numbering a number.
uint32_t RenameToUniqueName(const _tagDTBRQU* request, const SVC_GUID& objectId,
                            const std::string& base, uint32_t* counter)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (base.size() > DTB_UNIQUE_NAME_LIMIT) return SVC_ALREADY_PRESENT;
  for (;;) {
    _tagDTBOBJECT object{};
    uint32_t status = DtbClsGetObject(request, &objectId, DTB_OPTION_LINK_ITSELF, &object);
    if (status != SVC_OK) return status;
    const std::string name = PrvExpandCatalogText(DTB_MSG_NUMBERED_NAME, base, (*counter)++);
    status = DtbClsRenameObject(request, &objectId, DTB_OPTION_NOT_TARGET, object.nameSpace,
                                name.c_str());
    if (status != SVC_ALREADY_PRESENT) return status;
  }
}

uint32_t MoveOnce(const _tagDTBRQU* request, const SVC_GUID& newParentId, const SVC_GUID& objectId,
                  uint32_t options) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status =
      DtbClsReadPrimaryCheckRights(request, &objectId, DTB_RIGHT_MODIFY, &primary, &rights);
  if (status != SVC_OK) return status;
  if (DtbSameObjectId(primary.parentObjectId, newParentId)) return SVC_OK;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  status =
      DtbClsPushRedirectionEntry(request, DTB_REDIRECT_MOVE, &newParentId, &objectId, 0, nullptr);
  if (status != SVC_OK) return status;
  DTB_MOVE_CALL call{request, options, descriptor, &newParentId, &objectId, &primary};
  DTB_CLASS_OPERATION handler =
      descriptor->MoveObject != nullptr ? descriptor->MoveObject : PrvMoveObject_OBJ_PUR_ROOT;
  status = handler(&call);
  if (status != SVC_OK) SUP_IGNORE_STATUS(DtbClsPopRedirectionEntry(request));
  return status;
}

// ---- Marking ----

uint32_t MarkOne(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT*)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBCLS* descriptor = nullptr;
  uint32_t status = EntGetClass(object->classId, &descriptor);
  if (status != SVC_OK) return status;
  if ((descriptor->flags & kClassesNotMarked) != 0) return SVC_OK;
  DTBOBJ_PRI primary{};
  status = DtbClsReadPrimary(request, &object->objectId, &primary);
  if (status != SVC_OK) return status;
  if (primary.childInsCount == 0) {
    // Only an object known to have no instance goes: a slot chain that cannot be read is
    // reported, never taken for the absence of backups.
    status = DtbClsHasValidInstance(request, &primary);
    if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
    if (status == SVC_NOT_FOUND) {
      status = DtbClsDeleteObject(request, &object->objectId, 0);
      return status == SVC_OK ? uint32_t{DTB_STATUS_SKIP_SUBTREE} : status;
    }
  }
  if ((primary.flags & DTB_OBJECT_FLAG_DELETED) != 0) return DTB_STATUS_SKIP_SUBTREE;
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetLocalSystemTime(&now));
  primary.deleteTime = now;
  primary.flags |= DTB_OBJECT_FLAG_DELETED;
  return DtbClsWritePrimary(request, &object->objectId, &primary);
}

}  // namespace

uint32_t PrvMoveObject_OBJ_PUR_ROOT(void* block) {
  const auto& call = *static_cast<const DTB_MOVE_CALL*>(block);
  const _tagDTBRQU* request = call.request;
  uint32_t status = SVC_OK;
  if ((call.options & DTB_OPTION_UNCHECKED) == 0) {
    status = CheckNewParent(call);
    if (status != SVC_OK) return status;
  }
  _tagDTBOBJECT wire{};
  status = DtbClsGetObject(request, call.objectId, DTB_OPTION_LINK_ITSELF, &wire);
  if (status != SVC_OK) return status;
  DTBOBJ_PRI moved = *call.primary;
  moved.parentObjectId = *call.newParentId;
  CountMove counts{request, call.primary->parentObjectId, *call.newParentId, 0, 0};
  status = InstanceCount(request, *call.primary, &counts.count);
  if (status != SVC_OK) return status;
  if (PrvIsVirtualView(request)) return MoveVirtual(call, moved, counts);
  return MoveKeyed(call, wire, moved, counts);
}

uint32_t DtbClsMoveObject(const _tagDTBRQU* request, const SVC_GUID* newParentId,
                          const SVC_GUID* objectId, uint32_t options) {
  if (request == nullptr || newParentId == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  SVC_GUID parent = *newParentId;
  status = DtbClsNormalizeObjectId(request, &parent);
  if (status != SVC_OK) return status;
  status = MoveOnce(request, parent, id, options);
  if (status != SVC_ALREADY_PRESENT || (options & DTB_MOVE_RENAME_UNIQUE) == 0) return status;
  _tagDTBOBJECT object{};
  status = DtbClsGetObject(request, &id, DTB_OPTION_LINK_ITSELF, &object);
  if (status != SVC_OK) return status;
  const std::string base = object.name;
  uint32_t counter = 1;
  for (status = SVC_ALREADY_PRESENT; status == SVC_ALREADY_PRESENT;) {
    status = RenameToUniqueName(request, id, base, &counter);
    if (status != SVC_OK) return status;
    status = MoveOnce(request, parent, id, options);
  }
  return status;
}

uint32_t PrvMarkRemovedDeleted(const _tagDTBRQU* request, SVC_HANDLE cursor,
                               const SVC_GUID* objectId) {
  return DtbClsEnumObjectEx(request, cursor, objectId, kMarkWalk, MarkOne, nullptr);
}

uint32_t PrvRpl_DTB_MOVE_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (packet == nullptr || length < RQ_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t options = bytes::GetU32(packet + RQ_OPTIONS);
  if (options >= DTB_MOVE_CLIENT_OPTIONS) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + RQ_VIEW);
  SVC_GUID objectId = DtbGetObjectId(packet + RQ_OBJECT);
  SVC_GUID parentId = DtbGetObjectId(packet + RQ_PARENT);
  DtbClsByteOrder_ObjId(&objectId);
  DtbClsByteOrder_ObjId(&parentId);
  return PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsMoveObject(request, &parentId, &objectId, options | DTB_OPTION_CLIENT);
      });
}
