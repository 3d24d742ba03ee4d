// Renaming and updating objects: the re-keying in the object index, the name records a new
// name needs, the fields an update takes from the wire object, a class change, and requests
// RENAME_OBJECT and UPDATE_OBJECT.
#include <cstring>

#include "dbsxaudit_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxredir_int.h"
#include "dbsxstore_int.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t RQ_BODY = 48;
constexpr uint32_t kNameBytes = DTB_MAX_NAME_BYTES + 1;

uint32_t ReadName(const _tagDTBRQU* request, const SVC_GUID* id, const DTBOBJ_PRI& primary,
                  char* name) {
  return PrvReadObjectName(request, id, primary, kNameBytes, name);
}

// Moves the object from one key to another. The new key goes in first: when it is taken (62)
// the old one still stands, so the object never is without a key.
uint32_t ReKey(const _tagDTBOBJECT& from, const _tagDTBOBJECT& to, const SVC_GUID& id) {
  SVC_GUID holder = id;
  uint32_t status = PrvAddObjectKey(to, &holder);
  if (status != SVC_OK) return status;
  status = PrvDeleteObjectKey(from);
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeleteObjectKey(to));
  return status;
}

void UndoReKey(const _tagDTBOBJECT& from, const _tagDTBOBJECT& to, const SVC_GUID& id) {
  SUP_IGNORE_STATUS(PrvDeleteObjectKey(to));
  SVC_GUID holder = id;
  SUP_IGNORE_STATUS(PrvAddObjectKey(from, &holder));
}

bool SameKey(const _tagDTBOBJECT& a, const _tagDTBOBJECT& b) {
  uint8_t keyA[DTB_OBJECT_KEY_MAX];
  uint8_t keyB[DTB_OBJECT_KEY_MAX];
  uint32_t lengthA = 0;
  uint32_t lengthB = 0;
  if (PrvBuildObjectKey(a, keyA, &lengthA) != SVC_OK) return false;
  if (PrvBuildObjectKey(b, keyB, &lengthB) != SVC_OK) return false;
  return lengthA == lengthB && std::memcmp(keyA, keyB, lengthA) == 0;
}

// The object's name chain: its record numbers in order, at most the records a name may have.
uint32_t ReadChain(const _tagDTBRQU* request, const DTBOBJ_PRI& primary, uint32_t* records,
                   uint32_t* count) {
  *count = 0;
  for (uint32_t next = primary.firstName; next != DTB_NO_RECORD;) {
    if (*count == DTB_MAX_NAME_RECORDS) return DTB_STATUS_BAD_OBJECT;
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = DtbClsReadObjectRecord(request, next, bytes);
    if (status != SVC_OK) return status;
    DTBOBJ_NAM part{};
    status = PrvGetNameRecord(bytes, &part);
    if (status == SVC_OK) status = DtbClsCheckNameRecord(part);
    if (status != SVC_OK) return DTB_STATUS_BAD_OBJECT;
    records[(*count)++] = next;
    next = part.next;
  }
  return SVC_OK;
}

// Writes the name into the primary record and its chain, growing or shrinking the chain.
uint32_t WriteName(const _tagDTBRQU* request, const SVC_GUID& id, DTBOBJ_PRI primary,
                   uint32_t nameSpace, const char* name) {
  uint32_t chain[DTB_MAX_NAME_RECORDS] = {};
  uint32_t had = 0;
  uint32_t status = ReadChain(request, primary, chain, &had);
  if (status != SVC_OK) return status;
  DTBOBJ_NAM parts[DTB_MAX_NAME_RECORDS] = {};
  uint32_t count = 0;
  status = PrvSplitName(name, &primary, DTB_MAX_NAME_RECORDS, parts, &count);
  if (status != SVC_OK) return status;
  const uint32_t need = count - 1;
  uint32_t records[DTB_MAX_NAME_RECORDS] = {};
  uint32_t added = 0;
  for (uint32_t i = 0; i < need && status == SVC_OK; ++i) {
    if (i < had) {
      records[i] = chain[i];
    } else {
      status = DtbClsAllocateObjectRecord(request, &records[i]);
      if (status == SVC_OK) ++added;
    }
  }
  primary.firstName = need != 0 ? records[0] : DTB_NO_RECORD;
  if (nameSpace != 0) primary.nameSpace = nameSpace;
  for (uint32_t i = 0; i < need && status == SVC_OK; ++i) {
    parts[i].objectId = id;
    parts[i].next = i + 1 < need ? records[i + 1] : DTB_NO_RECORD;
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    status = PrvPutNameRecord(parts[i], bytes);
    if (status == SVC_OK) status = PrvWriteStoreRecord(request, records[i], bytes);
  }
  if (status == SVC_OK) status = PrvWriteStorePrimary(request, &id, &primary);
  if (status != SVC_OK) {
    for (uint32_t i = had; i < had + added; ++i)
      SUP_IGNORE_STATUS(DtbClsReleaseObjectRecord(request, records[i]));
    return status;
  }
  for (uint32_t i = need; i < had; ++i)
    SUP_IGNORE_STATUS(DtbClsReleaseObjectRecord(request, chain[i]));
  return SVC_OK;
}

}  // namespace

// ---- Rename ----

uint32_t DtbClsRenameObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options,
                            uint32_t nameSpace, const char* name) {
  if (request == nullptr || objectId == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status = PrvReadTargetCheckRights(
      request, &id, DTB_RIGHT_MODIFY, (options & DTB_OPTION_NOT_TARGET) == 0, &primary, &rights);
  if (status != SVC_OK) return status;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  status = DtbClsPushRedirectionEntry(request, DTB_REDIRECT_RENAME, &id, nullptr, 0, name);
  if (status != SVC_OK) return status;
  DTB_RENAME_CALL call{request, options, descriptor, &id, nameSpace, name, &primary};
  DTB_CLASS_OPERATION handler =
      descriptor->RenameObject != nullptr ? descriptor->RenameObject : PrvRenameObject_OBJ_PUR_ROOT;
  status = handler(&call);
  if (status != SVC_OK) SUP_IGNORE_STATUS(DtbClsPopRedirectionEntry(request));
  return status;
}

uint32_t PrvRenameObject_OBJ_PUR_ROOT(void* block) {
  const auto* call = static_cast<const DTB_RENAME_CALL*>(block);
  if (call->name[0] == '\0') return SVC_BAD_ARGUMENT;
  if (std::strlen(call->name) > DTB_MAX_NAME_BYTES) return SVC_BAD_ARGUMENT;
  const _tagDTBRQU* request = call->request;
  const SVC_GUID& id = *call->objectId;
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(request, &id, &primary);
  if (status != SVC_OK) return status;
  char old[kNameBytes];
  status = ReadName(request, &id, primary, old);
  if (status != SVC_OK) return status;
  if (std::strcmp(old, call->name) == 0) return SVC_OK;
  const bool keyed = !PrvIsVirtualView(request);
  DTBOBJ_PRI renamed = primary;
  if (call->nameSpace != 0) renamed.nameSpace = call->nameSpace;
  const _tagDTBOBJECT from = PrvKeyObject(primary, old);
  const _tagDTBOBJECT to = PrvKeyObject(renamed, call->name);
  const bool moves = keyed && !SameKey(from, to);
  if (moves) {
    // A rename in another letter case may keep a key that compares equal: it goes first.
    status = PrvDeleteObjectKey(from);
    if (status != SVC_OK) return status;
    SVC_GUID holder = id;
    status = PrvAddObjectKey(to, &holder);
    if (status != SVC_OK) {
      holder = id;
      SUP_IGNORE_STATUS(PrvAddObjectKey(from, &holder));
      return status;
    }
  }
  status = WriteName(request, id, primary, call->nameSpace, call->name);
  if (status != SVC_OK && moves) UndoReKey(from, to, id);
  return status;
}

// ---- Update ----

uint32_t DtbClsUpdateObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options,
                            const _tagDTBOBJECT* object) {
  if (request == nullptr || objectId == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  if (std::memchr(object->name, 0, sizeof object->name) == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID namedId = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &namedId);
  if (status != SVC_OK) return status;
  const uint32_t passOn = options & (DTB_OPTION_LINK_ITSELF | DTB_OPTION_NOT_TARGET);
  if ((options & DTB_UPDATE_NO_RENAME) == 0 && object->name[0] != '\0') {
    _tagDTBOBJECT current{};
    status = DtbClsGetObject(request, &namedId, passOn, &current);
    if (status != SVC_OK) return status;
    if (std::strcmp(current.name, object->name) != 0) {
      status = DtbClsRenameObject(request, &namedId, passOn, object->nameSpace, object->name);
      if (status != SVC_OK) return status;
    }
  }
  DTBOBJ_PRI named{};
  uint32_t rights = 0;
  status = DtbClsReadPrimaryCheckRights(request, &namedId, DTB_RIGHT_MODIFY, &named, &rights);
  if (status != SVC_OK) return status;
  SVC_GUID targetId = namedId;
  DTBOBJ_PRI linked{};
  DTBOBJ_PRI* target = &named;
  if ((named.flags & DTB_OBJECT_FLAG_LINK) != 0) {
    targetId = named.link;
    status = DtbClsReadPrimaryCheckRights(request, &targetId, DTB_RIGHT_MODIFY, &linked, &rights);
    if (status != SVC_OK) return status;
    target = &linked;
  }
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(target->classId, &descriptor);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT wire = *object;
  status = DtbClsCheckObject(request, descriptor, &wire);
  if (status != SVC_OK) return status;
  DTB_UPDATE_CALL call{request, options, rights,   descriptor, &targetId,
                       &wire,   target,  &namedId, &named};
  DTB_CLASS_OPERATION handler =
      descriptor->UpdateObject != nullptr ? descriptor->UpdateObject : PrvUpdateObject_OBJ_PUR_ROOT;
  return handler(&call);
}

// A client changes the audit switch only with the audit right; its other flags, the class and
// the link stay the engine's. A class change moves the object's key, new key first.
uint32_t PrvUpdateObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_UPDATE_CALL*>(block);
  const _tagDTBOBJECT& w = *call->wire;
  DTBOBJ_PRI& t = *call->target;
  DTBOBJ_PRI& n = *call->named;
  const bool isLink = call->target != call->named;
  const DTBOBJ_PRI before = t;
  if ((call->options & DTB_OPTION_CLIENT) == 0) {
    t.classId = w.classId;
    t.type = w.kind;
    t.flags = w.flags & DTB_STORED_FLAGS;
    t.link = w.link;
    t.loadedTime = w.loadedTime;
  }
  for (DTBOBJ_PRI* record : {&t, &n}) {
    if (record->classId == 0) record->classId = w.classId;
    if (record->type == 0) record->type = w.kind;
  }
  const uint32_t audit = (call->rights & DTB_RIGHT_AUDIT) != 0 ? w.flags : before.flags;
  t.flags = (t.flags & ~uint32_t{DTB_OBJECT_FLAG_AUDITED}) | (audit & DTB_OBJECT_FLAG_AUDITED);
  if ((call->options & DTB_UPDATE_KEEP_INFO) == 0)
    std::memcpy(t.otherInfo, w.otherInfo, sizeof t.otherInfo);
  t.attributes = w.attributes;
  t.createTime = w.createTime;
  t.accessTime = w.accessTime;
  t.modifyTime = w.modifyTime;
  t.deleteTime = w.deleteTime;
  t.dataSizeLow = w.dataSizeLow;
  t.dataSizeHigh = w.dataSizeHigh;
  n.order = w.order;
  n.iconId = w.iconId;
  n.acceleratorId = w.acceleratorId;
  t.flags |= PrvClassObjectFlags(*call->descriptor);
  const _tagDTBRQU* request = call->request;
  const bool moves = before.classId != t.classId && !PrvIsVirtualView(request);
  _tagDTBOBJECT from{};
  _tagDTBOBJECT to{};
  uint32_t status = SVC_OK;
  if (moves) {
    char name[kNameBytes];
    status = ReadName(request, call->targetId, before, name);
    if (status != SVC_OK) return status;
    from = PrvKeyObject(before, name);
    to = PrvKeyObject(t, name);
    status = ReKey(from, to, *call->targetId);
    if (status != SVC_OK) return status;
  }
  status = PrvWriteStorePrimary(request, call->targetId, &t);
  if (status == SVC_OK && isLink) status = PrvWriteStorePrimary(request, call->namedId, &n);
  if (status != SVC_OK && moves) UndoReKey(from, to, *call->targetId);
  return PrvAuditUpdate(request, call->targetId, before.flags, t.flags, status);
}

uint32_t PrvChangeObjectClassId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                uint32_t classId) {
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(request, objectId, DTB_OPTION_LINK_ITSELF, &object);
  if (status != SVC_OK) return status;
  object.classId = classId;
  return DtbClsUpdateObject(request, objectId, DTB_OPTION_LINK_ITSELF, &object);
}

// ---- Requests ----

uint32_t PrvRpl_DTB_RENAME_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  DTB_REQUEST_HEAD head{};
  uint32_t status = PrvGetRequestHead(packet, length, RQ_BODY + 1, &head);
  if (status != SVC_OK) return status;
  const char* name = reinterpret_cast<const char*>(packet + RQ_BODY);
  if (std::memchr(name, 0, length - RQ_BODY) == nullptr) return SVC_BAD_ARGUMENT;
  return PrvServeRequest(
      connection, head.view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsRenameObject(request, &head.id, head.options | DTB_OPTION_CLIENT, 0, name);
      });
}

uint32_t PrvRpl_DTB_UPDATE_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  DTB_REQUEST_HEAD head{};
  _tagDTBOBJECT object{};
  const uint32_t status = PrvGetRequestObject(packet, length, &head, &object);
  if (status != SVC_OK) return status;
  return PrvServeRequest(
      connection, head.view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsUpdateObject(request, &head.id, head.options | DTB_OPTION_CLIENT, &object);
      });
}
