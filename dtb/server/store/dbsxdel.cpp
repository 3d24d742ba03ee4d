// Deleting objects and properties: the delete that dispatches to the object's class, the root
// class's handlers for objects, links and properties, the property range, and requests
// DELETE_OBJECT and DELETE_PROPERTY.
//
// An object goes in an order in which a failure before its key leaves it whole: its children,
// then its properties (its links with its link list, its marked hives with its hive bitmap) and
// every hive file left, then its key, then its parents' instance counts, and its records last.
// The first failure ends the delete with its status.
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "dbsxcount_int.h"
#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "dbsxlink_int.h"
#include "dbsxlock_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t DEL_VIEW = 20;
constexpr uint32_t DEL_OPTIONS = 28;
constexpr uint32_t DEL_ID = 32;
constexpr uint32_t DEL_REQUEST_BYTES = 48;
constexpr uint32_t DELP_FIRST = 48;
constexpr uint32_t DELP_LAST = 52;
constexpr uint32_t DELP_REQUEST_BYTES = 56;
constexpr uint32_t KEY_SERIAL = 4;
constexpr uint32_t KEY_PROPERTY = 16;

// How deep the delete is in the tree, under the database lock: the children of a damaged tree
// could loop.
constinit uint32_t g_depth = 0;

class Descent {
 public:
  Descent() { ++g_depth; }
  ~Descent() { --g_depth; }
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;
  bool TooDeep() const { return g_depth > DTB_MAX_OBJECT_DEPTH; }
};

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// Kept off the stack, since a delete descends as deep as the tree.
struct Loaded {
  DTBOBJ_PRI primary;
  _tagDTBOBJECT object;
};

// The wire form describing a link itself. A link whose target has vanished has none; its key's
// form stands in, so that the link can still go.
uint32_t LoadObject(const _tagDTBRQU* request, const SVC_GUID& id, Loaded* loaded)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = DtbClsReadPrimary(request, &id, &loaded->primary);
  if (status != SVC_OK) return status;
  status = DtbClsGetObject(request, &id, DTB_OPTION_LINK_ITSELF, &loaded->object);
  if (status == SVC_OK || (loaded->primary.flags & DTB_OBJECT_FLAG_LINK) == 0) return status;
  loaded->object = PrvKeyObject(loaded->primary, loaded->primary.name);
  loaded->object.objectId = id;
  loaded->object.link = loaded->primary.link;
  return SVC_OK;
}

// The children as the object index holds them, hidden ones included.
uint32_t ChildIds(const SVC_GUID& parent, std::vector<SVC_GUID>* children) {
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor);
  if (status != SVC_OK) return status;
  status = PrvSeekObjectKey(cursor, &parent);
  while (status == SVC_OK) {
    uint8_t key[SVC_INDEX_MAX_KEY];
    uint32_t record = 0;
    status = SvcFindNextIndexKey(cursor, key, &record);
    if (status != SVC_OK || bytes::GetU32(key) != parent.data[3]) break;
    if (record == parent.data[3]) continue;
    SVC_GUID child{};
    SUP_IGNORE_STATUS(DtbClsSetRecordId(record, bytes::GetU32(key + KEY_SERIAL), &child));
    children->push_back(child);
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  return status == SVC_OK || status == SVC_NOT_FOUND ? SVC_OK : status;
}

uint32_t RemoveKey(const _tagDTBRQU* request, const SVC_GUID& id, const DTBOBJ_PRI& primary) {
  if (PrvIsVirtualView(request)) return SVC_OK;
  char name[DTB_MAX_NAME_BYTES + 1] = {};
  const uint32_t status = PrvReadObjectName(request, &id, primary, sizeof name, name);
  if (status != SVC_OK) return status;
  return PrvDeleteObjectKey(PrvKeyObject(primary, name));
}

// Follows a chain of name or overflow records, releasing each; a record of another kind or a
// chain that comes back on itself is damage.
template <typename Record>
uint32_t ReleaseChain(const _tagDTBRQU* request, uint32_t first, uint32_t kind,
                      void (*decode)(const uint8_t*, Record*)) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t next = first; next != DTB_NO_RECORD;) {
    if (!seen.insert(next).second) return SVC_DAMAGED;
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = DtbClsReadObjectRecord(request, next, bytes);
    if (status != SVC_OK) return status;
    Record record{};
    decode(bytes, &record);
    if (record.kind != kind) return SVC_DAMAGED;
    status = DtbClsReleaseObjectRecord(request, next);
    if (status != SVC_OK) return status;
    next = record.next;
  }
  return SVC_OK;
}

void DecodeName(const uint8_t* bytes, DTBOBJ_NAM* record) {
  if (PrvGetNameRecord(bytes, record) != SVC_OK) record->kind = 0;
}

uint32_t ReleaseRecords(const _tagDTBRQU* request, const SVC_GUID& id, const DTBOBJ_PRI& primary) {
  uint32_t status = ReleaseChain<DTBOBJ_NAM>(request, primary.firstName, DTB_KIND_NAME, DecodeName);
  if (status != SVC_OK) return status;
  status = ReleaseChain<DTBOBJ_INS>(request, primary.firstOverflow, DTB_KIND_INSTANCE_OVERFLOW,
                                    PrvGetInstanceOverflow);
  if (status != SVC_OK) return status;
  return DtbClsReleaseObjectRecord(request, id.data[3]);
}

uint32_t DeleteOne(const _tagDTBRQU* request, const SVC_GUID& named, uint32_t options)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const Descent descent;
  if (descent.TooDeep()) return SVC_DAMAGED;
  SVC_GUID id = named;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  auto loaded = std::make_unique<Loaded>();
  uint32_t rights = 0;
  status = DtbClsReadPrimaryCheckRights(request, &id, DTB_RIGHT_DELETE, &loaded->primary, &rights);
  if (status != SVC_OK) return status;
  // The keys of the object's properties carry its real serial, whatever the caller named.
  SUP_IGNORE_STATUS(DtbClsSetRecordId(id.data[3], loaded->primary.serialNumber, &id));
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(loaded->primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  status = LoadObject(request, id, loaded.get());
  if (status != SVC_OK) return status;
  if ((options & DTB_OPTION_CLIENT) != 0 &&
      (loaded->primary.flags & DTB_OBJECT_FLAG_NO_DELETE) != 0)
    return SVC_NOT_HANDLED;
  DTB_DELETE_CALL call{request, options,         rights,          descriptor,
                       &id,     &loaded->object, &loaded->primary};
  const bool link = (loaded->primary.flags & DTB_OBJECT_FLAG_LINK) != 0;
  DTB_CLASS_OPERATION handler = link ? descriptor->DeleteLink : descriptor->DeleteObject;
  if (handler == nullptr)
    handler = link ? PrvDeleteLink_OBJ_PUR_ROOT : PrvDeleteObject_OBJ_PUR_ROOT;
  return handler(&call);
}

// Every child is tried; the last failure among them is the result.
uint32_t DeleteChildren(const DTB_DELETE_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<SVC_GUID> children;
  const uint32_t status = ChildIds(*call.objectId, &children);
  if (status != SVC_OK) return status;
  uint32_t result = SVC_OK;
  for (const SVC_GUID& child : children) {
    const uint32_t deleted = DeleteOne(call.request, child, call.options);
    if (deleted != SVC_OK) result = deleted;
  }
  return result;
}

// The hives the object's bitmap marks, of all numbers; a bitmap that cannot be read marks none.
uint32_t KillMarkedHives(const DTB_DELETE_PROPERTY_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bitmap[DTB_HIVE_BITMAP_BYTES];
  if (DtbClsGetProperty(call.request, call.objectId, DTB_PROPERTY_HIVES, sizeof bitmap,
                        DTB_OPTION_UNCHECKED, bitmap) != SVC_OK)
    return SVC_OK;
  for (uint32_t hive = 0; hive < DTB_HIVE_COUNT; ++hive) {
    if ((bitmap[hive / 8] & (1u << (hive % 8))) == 0) continue;
    const uint32_t status = PrvKillObjectHive(call.request, call.objectId, hive);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PropertyIdsInRange(const SVC_GUID& id, uint32_t first, uint32_t last,
                            std::vector<uint32_t>* ids) {
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(DtbGlobals().indexProperty, &cursor);
  if (status != SVC_OK) return status;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  DtbPutObjectId(key, id);
  bytes::PutU32(key + KEY_PROPERTY, first);
  status = SvcFindIndexSeek(cursor, key);
  while (status == SVC_OK) {
    uint32_t record = 0;
    status = SvcFindNextIndexKey(cursor, key, &record);
    if (status != SVC_OK || !SameId(DtbGetObjectId(key), id)) break;
    const uint32_t propertyId = bytes::GetU32(key + KEY_PROPERTY);
    if (propertyId > last) break;
    ids->push_back(propertyId);
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  return status == SVC_OK || status == SVC_NOT_FOUND ? SVC_OK : status;
}

}  // namespace

uint32_t DtbClsDeleteObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  try {
    return DeleteOne(request, *objectId, options);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

// The object's own properties go as the engine's part of the delete: the delete right on the
// object covers them.
uint32_t PrvDeleteObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  const _tagDTBRQU* request = call->request;
  const SVC_GUID& id = *call->objectId;
  uint32_t locked = 0;
  uint32_t status = DtbClsGetObjectLock(request, &id, &locked, 0, nullptr, 0, nullptr);
  if (status != SVC_OK) return status;
  if (locked != 0) return DTB_STATUS_OBJECT_LOCKED;
  if ((call->primary->flags & DTB_OBJECT_FLAG_CONTAINER) != 0) {
    status = DeleteChildren(*call);
    if (status != SVC_OK) return status;
    auto again = std::make_unique<Loaded>();
    status = LoadObject(request, id, again.get());
    if (status != SVC_OK) return status;
    *call->primary = again->primary;
    *call->object = again->object;
  }
  status = DtbClsDeleteProperties(request, &id, DTB_OPTION_UNCHECKED, 0, DTB_PROPERTY_LAST);
  if (status != SVC_OK) return status;
  // Hive files the bitmap does not mark (a crash between a file and its bit) go as well.
  status = PrvKillAllObjectHives(request, &id);
  if (status != SVC_OK) return status;
  status = RemoveKey(request, id, *call->primary);
  if (status != SVC_OK) return status;
  const DTBOBJ_PRI& primary = *call->primary;
  if (primary.childInsCount != 0) {
    status =
        DtbClsAdjustParentCount(request, &primary.parentObjectId, -int64_t{primary.childInsCount});
    if (status != SVC_OK) return status;
  }
  return ReleaseRecords(request, id, primary);
}

// A target that has vanished has no list to leave; the link goes all the same. Its own
// properties stay.
uint32_t PrvDeleteLink_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  const SVC_GUID& id = *call->objectId;
  uint32_t status = PrvDeleteLink(call->request, &id);
  if (status != SVC_OK && status != DTB_STATUS_BAD_OBJECT && status != SVC_NOT_FOUND) return status;
  status = RemoveKey(call->request, id, *call->primary);
  if (status != SVC_OK) return status;
  return ReleaseRecords(call->request, id, *call->primary);
}

uint32_t DtbClsDeleteProperty(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options,
                              uint32_t propertyId) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  if (propertyId == DTB_PROPERTY_NODE_KEY && (options & DTB_OPTION_CLIENT) != 0)
    return DTB_STATUS_NO_RIGHTS;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  DTBOBJ_PRI primary{};
  uint32_t rights = DTB_RIGHTS_ALL;
  status = (options & DTB_OPTION_UNCHECKED) != 0
               ? DtbClsReadPrimary(request, &id, &primary)
               : DtbClsReadPrimaryCheckRights(request, &id, DTB_RIGHT_MODIFY, &primary, &rights);
  if (status != SVC_OK) return status;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  DTB_DELETE_PROPERTY_CALL call{request, options, rights, descriptor, &id, propertyId, &primary};
  DTB_CLASS_OPERATION handler = descriptor->DeleteProperty != nullptr
                                    ? descriptor->DeleteProperty
                                    : PrvDeleteProperty_OBJ_PUR_ROOT;
  return handler(&call);
}

uint32_t PrvDeleteProperty_OBJ_PUR_ROOT(void* block) {
  const auto* call = static_cast<const DTB_DELETE_PROPERTY_CALL*>(block);
  uint32_t status = PrvTakeStoreFault();
  if (status != SVC_OK) return status;
  if (call->propertyId == DTB_PROPERTY_LINK_LIST)
    status = PrvDeleteLinks(call->request, call->objectId);
  if (call->propertyId == DTB_PROPERTY_HIVES) status = KillMarkedHives(*call);
  if (status != SVC_OK) return status;
  uint8_t key[DTB_PROPERTY_KEY_BYTES];
  DtbPutObjectId(key, *call->objectId);
  bytes::PutU32(key + KEY_PROPERTY, call->propertyId);
  uint32_t record = 0;
  status = SvcFindKey(DtbGlobals().indexProperty, key, &record);
  if (status != SVC_OK) return status;
  status = SvcDeleteKey(DtbGlobals().indexProperty, key);
  if (status != SVC_OK) return status;
  if (call->propertyId == DTB_MEDIA_PROPERTY) PrvMediaIndexNoteGone(*call->objectId);
  return DtbClsReleasePropertyRecord(call->request, record);
}

uint32_t DtbClsDeleteProperties(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                uint32_t options, uint32_t first, uint32_t last) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  try {
    std::vector<uint32_t> ids;
    status = PropertyIdsInRange(id, first, last, &ids);
    // A client's range passes over the node key verifier, which it may not delete.
    const bool client = (options & DTB_OPTION_CLIENT) != 0;
    for (size_t i = 0; status == SVC_OK && i < ids.size(); ++i)
      if (!client || ids[i] != DTB_PROPERTY_NODE_KEY)
        status = DtbClsDeleteProperty(request, &id, options, ids[i]);
    return status;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvRpl_DTB_DELETE_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < DEL_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + DEL_VIEW);
  const uint32_t options = bytes::GetU32(packet + DEL_OPTIONS);
  SVC_GUID id = DtbGetObjectId(packet + DEL_ID);
  DtbClsByteOrder_ObjId(&id);
  const uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  return PrvServeRequest(connection, view,
                         [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                           return DtbClsDeleteObject(request, &id, options | DTB_OPTION_CLIENT);
                         });
}

uint32_t PrvRpl_DTB_DELETE_PROPERTY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  DTB_REQUEST_HEAD head{};
  const uint32_t status = PrvGetRequestHead(packet, length, DELP_REQUEST_BYTES, &head);
  if (status != SVC_OK) return status;
  const uint32_t first = bytes::GetU32(packet + DELP_FIRST);
  const uint32_t last = bytes::GetU32(packet + DELP_LAST);
  return PrvServeRequest(connection, head.view,
                         [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                           return DtbClsDeleteProperties(
                               request, &head.id, head.options | DTB_OPTION_CLIENT, first, last);
                         });
}
