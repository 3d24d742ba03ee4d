// Reading objects: the caller's rights on an object, the object in wire form as one caller
// sees it through a view (links resolved), the root class's handler that fills it, the
// property read that dispatches to the object's class, and request GET_OBJECT.
#include <algorithm>
#include <cstring>

#include "dbsxfilter_int.h"
#include "dbsxmenu_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrights_int.h"
#include "dbsxroot_int.h"
#include "dbsxsecret_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t HEAD_VIEW = 20;
constexpr uint32_t HEAD_ID = 28;
constexpr uint32_t HEAD_OPTIONS = 44;
constexpr uint32_t GET_REQUEST_BYTES = 48;
constexpr uint32_t GET_OPTION_DEBUG = 0x80;
// The marks a view's filter sets on an object read through it.
constexpr uint32_t kFilterMarks =
    DTB_WIRE_MATCHING | DTB_WIRE_VISIBLE | DTB_WIRE_SELECTED | DTB_WIRE_PARTLY_SELECTED;

// The record, checked for `required` unless the options waive the check.
uint32_t ReadChecked(const _tagDTBRQU* request, const SVC_GUID* id, uint32_t options,
                     uint32_t required, DTBOBJ_PRI* record, uint32_t* rights)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if ((options & DTB_OPTION_UNCHECKED) != 0) {
    *rights = DTB_RIGHTS_ALL;
    return DtbClsReadPrimary(request, id, record);
  }
  return DtbClsReadPrimaryCheckRights(request, id, required, record, rights);
}

bool IsCatalogRoot(const SVC_GUID& id) {
  const SVC_GUID& root = DtbWellKnownIds().root;
  return EntCheckObjectId(&root) == SVC_OK && root.data[3] == id.data[3];
}

void FillFromTarget(const DTBOBJ_PRI& t, _tagDTBOBJECT* o) {
  o->attributes = t.attributes;
  o->createTime = t.createTime;
  o->deleteTime = t.deleteTime;
  o->accessTime = t.accessTime;
  o->modifyTime = t.modifyTime;
  o->backupTime = t.backupTime;
  o->loadedTime = t.loadedTime;
  o->dataSizeLow = t.dataSizeLow;
  o->dataSizeHigh = t.dataSizeHigh;
  o->iconId = t.iconId;
  o->childInsCount = t.childInsCount;
  std::memcpy(o->otherInfo, t.otherInfo, sizeof o->otherInfo);
  o->nameSpace = t.nameSpace;
}

}  // namespace

uint32_t DtbClsReadPrimaryCheckRights(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                      uint32_t required, DTBOBJ_PRI* primary, uint32_t* rights) {
  if (request == nullptr || objectId == nullptr || primary == nullptr || rights == nullptr)
    return SVC_BAD_ARGUMENT;
  uint32_t status = DtbClsReadPrimary(request, objectId, primary);
  if (status != SVC_OK) return status;
  uint32_t held = 0;
  status = DtbClsGetAndCheckRights(request, primary, objectId, required, &held);
  if (status != SVC_OK) return status;
  *rights = held;
  return SVC_OK;
}

uint32_t PrvReadTargetCheckRights(const _tagDTBRQU* request, SVC_GUID* objectId, uint32_t required,
                                  bool followLink, DTBOBJ_PRI* primary, uint32_t* rights) {
  uint32_t status = DtbClsNormalizeObjectId(request, objectId);
  if (status != SVC_OK) return status;
  status = DtbClsReadPrimaryCheckRights(request, objectId, required, primary, rights);
  if (status != SVC_OK || !followLink || (primary->flags & DTB_OBJECT_FLAG_LINK) == 0)
    return status;
  *objectId = primary->link;
  return DtbClsReadPrimaryCheckRights(request, objectId, required, primary, rights);
}

_tagDTBOBJECT PrvKeyObject(const DTBOBJ_PRI& primary, const char* name) {
  _tagDTBOBJECT o{};
  o.parentObjectId = primary.parentObjectId;
  o.serialNumber = primary.serialNumber;
  o.flags = primary.flags;
  o.nameSpace = primary.nameSpace;
  o.classId = primary.classId;
  const size_t bytes = std::strlen(name);
  std::memcpy(o.name, name, bytes < DTB_OBJECT_NAME_BYTES ? bytes : DTB_OBJECT_NAME_BYTES - 1);
  return o;
}

bool PrvIsVirtualView(const _tagDTBRQU* request) {
  return request->pointer != nullptr &&
         (request->pointer->filter.filterFlags & DTB_FILTER_VIRTUAL_OBJECTS) != 0;
}

uint32_t PrvTakeStoreFault() {
  return PrvFaultAt(kDtbStoreWriteFault, 0);
}

uint32_t PrvWriteStoreRecord(const _tagDTBRQU* request, uint32_t record, const uint8_t* bytes) {
  const uint32_t fault = PrvTakeStoreFault();
  return fault != SVC_OK ? fault : DtbClsWriteObjectRecord(request, record, bytes);
}

uint32_t PrvWriteStorePrimary(const _tagDTBRQU* request, const SVC_GUID* objectId,
                              const DTBOBJ_PRI* primary) {
  const uint32_t fault = PrvTakeStoreFault();
  return fault != SVC_OK ? fault : DtbClsWritePrimary(request, objectId, primary);
}

uint32_t PrvClassObjectFlags(const _tagDTBCLS& descriptor) {
  constexpr struct {
    uint32_t classFlag;
    uint32_t objectFlag;
  } kGiven[] = {{0x1000, 0x8}, {0x200, 0x2}, {0x800, 0x4}};
  uint32_t flags = 0;
  for (const auto& given : kGiven) {
    if ((descriptor.flags & given.classFlag) != 0) flags |= given.objectFlag;
  }
  return flags;
}

uint32_t PrvGetRequestHead(const uint8_t* packet, uint32_t length, uint32_t minimum,
                           DTB_REQUEST_HEAD* head) {
  if (length < minimum || length < GET_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  head->view = bytes::GetU64(packet + HEAD_VIEW);
  head->id = DtbGetObjectId(packet + HEAD_ID);
  DtbClsByteOrder_ObjId(&head->id);
  head->options = bytes::GetU32(packet + HEAD_OPTIONS);
  return DtbClsCheckValidOptions(head->options);
}

uint32_t PrvGetRequestObject(const uint8_t* packet, uint32_t length, DTB_REQUEST_HEAD* head,
                             _tagDTBOBJECT* object) {
  uint32_t status = PrvGetRequestHead(packet, length, GET_REQUEST_BYTES + 1, head);
  if (status != SVC_OK) return status;
  status =
      DtbClsGet_DTBOBJECT(packet + GET_REQUEST_BYTES, length - GET_REQUEST_BYTES, object, nullptr);
  if (status == SVC_OK) DtbClsByteOrder_DTBOBJECT(object);
  return status;
}

namespace {

// What get object reads before its class makes the object: the object named, the target a
// link names (else the named object itself), each with the visible right checked, and the
// target's class.
struct GetRead {
  SVC_GUID namedId;
  SVC_GUID targetId;
  DTBOBJ_PRI named;
  DTBOBJ_PRI linked;
  DTBOBJ_PRI* target;
  uint32_t rights;
  _tagDTBCLS* descriptor;
};

uint32_t ReadForGet(const _tagDTBRQU* request, const SVC_GUID& objectId, uint32_t options,
                    GetRead* read) SUP_REQUIRES(PrvDatabaseLock()) {
  read->namedId = objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &read->namedId);
  if (status != SVC_OK) return status;
  status =
      ReadChecked(request, &read->namedId, options, DTB_RIGHT_VISIBLE, &read->named, &read->rights);
  if (status != SVC_OK) return status;
  read->targetId = read->namedId;
  read->target = &read->named;
  if ((read->named.flags & DTB_OBJECT_FLAG_LINK) != 0) {
    read->targetId = read->named.link;
    read->target = &read->linked;
    status = ReadChecked(request, &read->targetId, options, DTB_RIGHT_VISIBLE, read->target,
                         &read->rights);
    if (status != SVC_OK) return status;
  }
  return EntGetClass(read->target->classId, &read->descriptor);
}

// The class's handlers only read the records they are given.
uint32_t MakeObject(const _tagDTBRQU* request, uint32_t options, GetRead* read,
                    _tagDTBOBJECT* object) {
  DTB_GET_CALL call{request, options,      read->rights,   read->descriptor, &read->targetId,
                    object,  read->target, &read->namedId, &read->named};
  DTB_CLASS_OPERATION handler = read->descriptor->GetObject != nullptr ? read->descriptor->GetObject
                                                                       : PrvGetObject_OBJ_PUR_ROOT;
  return handler(&call);
}

// The flags the root class gives an object: the target's, reachable and live unless deleted,
// the link bit the named object's.
uint32_t GivenFlags(const DTBOBJ_PRI& named, const DTBOBJ_PRI& target) {
  uint32_t flags = target.flags;
  if ((target.flags & DTB_OBJECT_FLAG_DELETED) == 0)
    flags |= DTB_OBJECT_FLAG_REACHABLE | DTB_OBJECT_FLAG_LIVE;
  return (named.flags & DTB_OBJECT_FLAG_LINK) != 0 ? (flags | DTB_OBJECT_FLAG_LINK)
                                                   : (flags & ~uint32_t{DTB_OBJECT_FLAG_LINK});
}

// Whether the class makes the object's id, class, flags and name as the root class does,
// failing only where it fails: the root's own handler, and those of storage and virtual
// objects, which add to it only the class's word of the reserved bytes.
bool RootMakesTheFacts(const _tagDTBCLS& descriptor, uint32_t options) {
  if ((options &
       (uint32_t{DTB_OPTION_LINK_ITSELF} | DTB_GET_CHILDREN_IF_CONTAINERS | DTB_GET_CHILDREN)) != 0)
    return false;
  const DTB_CLASS_OPERATION handler = descriptor.GetObject;
  return handler == nullptr || handler == PrvGetObject_OBJ_PUR_ROOT ||
         handler == PrvGetObject_OBJ_PUR_STORAGE || handler == PrvGetObject_OBJ_PUR_VIRTUAL;
}

}  // namespace

uint32_t DtbClsGetObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options,
                         _tagDTBOBJECT* object) {
  if (request == nullptr || objectId == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(object->reserved, 0, sizeof object->reserved);
  if (SvcIsDebugBuild() != 0) options |= GET_OPTION_DEBUG;
  GetRead read;
  const uint32_t status = ReadForGet(request, *objectId, options, &read);
  if (status != SVC_OK) return status;
  return MakeObject(request, options, &read, object);
}

namespace {

// Get object's reads and the id it gives the object; *whole is set where the object's class
// must make the whole object for what the root class would make of it.
uint32_t ReadForFacts(const _tagDTBRQU* request, const SVC_GUID& objectId, uint32_t options,
                      GetRead* read, SVC_GUID* id, bool* whole) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = ReadForGet(request, objectId, options, read);
  if (status != SVC_OK) return status;
  uint32_t record = DTB_NO_RECORD;
  status = DtbClsGetRecordId(&read->namedId, &record);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsSetRecordId(record, read->named.serialNumber, id));
  *whole = !RootMakesTheFacts(*read->descriptor, options) || IsCatalogRoot(*id);
  return SVC_OK;
}

DTB_OBJECT_STATE StateOf(const _tagDTBOBJECT& o) {
  DTB_OBJECT_STATE state{
      o.classId,    o.kind,        o.flags & ~kFilterMarks, o.attributes, o.createTime,
      o.modifyTime, o.dataSizeLow, o.dataSizeHigh,          o.iconId,     {}};
  std::memcpy(state.otherInfo, o.otherInfo, sizeof state.otherInfo);
  return state;
}

}  // namespace

uint32_t PrvGetObjectFacts(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options,
                           DTB_OBJECT_FACTS* facts) {
  if (request == nullptr || objectId == nullptr || facts == nullptr) return SVC_BAD_ARGUMENT;
  if (SvcIsDebugBuild() != 0) options |= GET_OPTION_DEBUG;
  GetRead read;
  SVC_GUID id{};
  bool whole = false;
  uint32_t status = ReadForFacts(request, *objectId, options, &read, &id, &whole);
  if (status != SVC_OK) return status;
  if (whole) {
    _tagDTBOBJECT object{};
    status = MakeObject(request, options, &read, &object);
    if (status != SVC_OK) return status;
    facts->objectId = object.objectId;
    facts->classId = object.classId;
    facts->flags = object.flags & ~kFilterMarks;
    std::memcpy(facts->name, object.name, sizeof facts->name);
    return SVC_OK;
  }
  status =
      PrvReadObjectName(request, &read.targetId, *read.target, sizeof facts->name, facts->name);
  if (status != SVC_OK) return status;
  facts->objectId = id;
  facts->classId = read.target->classId;
  facts->flags = GivenFlags(read.named, *read.target) & ~kFilterMarks;
  return SVC_OK;
}

uint32_t PrvGetObjectState(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t options,
                           DTB_OBJECT_STATE* state) {
  if (request == nullptr || objectId == nullptr || state == nullptr) return SVC_BAD_ARGUMENT;
  if (SvcIsDebugBuild() != 0) options |= GET_OPTION_DEBUG;
  GetRead read;
  SVC_GUID id{};
  bool whole = false;
  uint32_t status = ReadForFacts(request, *objectId, options, &read, &id, &whole);
  if (status != SVC_OK) return status;
  if (whole) {
    _tagDTBOBJECT object{};
    status = MakeObject(request, options, &read, &object);
    if (status == SVC_OK) *state = StateOf(object);
    return status;
  }
  // Get object fails where the name cannot be read, so this does too.
  char name[sizeof _tagDTBOBJECT::name];
  status = PrvReadObjectName(request, &read.targetId, *read.target, sizeof name, name);
  if (status != SVC_OK) return status;
  const DTBOBJ_PRI& t = *read.target;
  *state = DTB_OBJECT_STATE{t.classId,
                            read.named.type,
                            GivenFlags(read.named, t) & ~kFilterMarks,
                            t.attributes,
                            t.createTime,
                            t.modifyTime,
                            t.dataSizeLow,
                            t.dataSizeHigh,
                            t.iconId,
                            {}};
  std::memcpy(state->otherInfo, t.otherInfo, sizeof state->otherInfo);
  return SVC_OK;
}

uint32_t PrvGetObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const DTBOBJ_PRI& named = *call->named;
  const DTBOBJ_PRI& target = *call->target;
  const bool linkItself = (call->options & DTB_OPTION_LINK_ITSELF) != 0;
  const bool isLink = (named.flags & DTB_OBJECT_FLAG_LINK) != 0;
  _tagDTBOBJECT o{};
  uint32_t record = DTB_NO_RECORD;
  uint32_t status = DtbClsGetRecordId(call->namedId, &record);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsSetRecordId(record, named.serialNumber, &o.objectId));
  const bool root = IsCatalogRoot(o.objectId);
  if (!root) o.parentObjectId = named.parentObjectId;
  if (isLink) o.link = named.link;
  o.classId = linkItself ? named.classId : target.classId;
  _tagDTBCLS* descriptor = call->descriptor;
  if (o.classId != target.classId) {
    status = EntGetClass(o.classId, &descriptor);
    if (status != SVC_OK) return status;
  }
  o.kind = named.type;
  o.flags = GivenFlags(named, target);
  FillFromTarget(target, &o);
  o.serialNumber = named.serialNumber;
  o.order = named.order;
  o.acceleratorId = named.acceleratorId;
  o.msgIdClassName = descriptor->nameTextId;
  o.msgIdToolTip = descriptor->toolTipTextId;
  o.msgIdDescription = descriptor->descriptionTextId;
  o.msgIdHelpContext = descriptor->toolTipTextId;
  o.rights = call->rights;
  if (root && !linkItself) {
    status = SvcGetDomainName(sizeof o.name, o.name);
  } else {
    const bool fromNamed = linkItself && isLink;
    status = PrvReadObjectName(call->request, fromNamed ? call->namedId : call->targetId,
                               fromNamed ? named : target, sizeof o.name, o.name);
  }
  if (status != SVC_OK) return status;
  status = PrvGetFilterFlags(call->request, &target, &o, call->options & DTB_GET_FILTER_FIXED_IDS);
  if (status != SVC_OK) return status;
  if ((call->options & (DTB_GET_CHILDREN_IF_CONTAINERS | DTB_GET_CHILDREN)) != 0) {
    status = LclCheckForChildren(call, call->descriptor, &o);
    if (status != SVC_OK) return status;
  }
  *call->output = o;
  return SVC_OK;
}

uint32_t DtbClsGetPropertyEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                             const SVC_GUID* secondId, uint32_t propertyId, uint32_t length,
                             uint32_t options, uint32_t* outLength, void* buffer) {
  if (request == nullptr || objectId == nullptr || (buffer == nullptr && length != 0))
    return SVC_BAD_ARGUMENT;
  // A node's key verifier proves the node to whoever holds it.
  if (propertyId == DTB_PROPERTY_NODE_KEY && (options & DTB_OPTION_CLIENT) != 0)
    return DTB_STATUS_NO_RIGHTS;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status != SVC_OK) return status;
  const uint32_t required =
      (propertyId & DTB_PROPERTY_OPEN) != 0 ? 0u : uint32_t{DTB_RIGHT_VISIBLE};
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  status = ReadChecked(request, &id, options, required, &primary, &rights);
  if (status != SVC_OK) return status;
  if ((primary.flags & DTB_OBJECT_FLAG_LINK) != 0) {
    id = primary.link;
    status = ReadChecked(request, &id, options, required, &primary, &rights);
    if (status != SVC_OK) return status;
  }
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  const SVC_GUID noSecond{};
  DTB_PROPERTY_CALL call{request,
                         options,
                         rights,
                         descriptor,
                         &id,
                         primary.classId,
                         secondId != nullptr ? secondId : &noSecond,
                         propertyId,
                         0,
                         length,
                         buffer,
                         &primary};
  DTB_CLASS_OPERATION handler =
      descriptor->GetProperty != nullptr ? descriptor->GetProperty : PrvGetProperty_OBJ_PUR_ROOT;
  status = handler(&call);
  if (status == SVC_OK && (options & DTB_OPTION_CLIENT) != 0)
    PrvHideSecretFields(propertyId, static_cast<uint8_t*>(buffer), std::min(call.length, length));
  if (status == SVC_OK && outLength != nullptr) *outLength = call.length;
  return status;
}

uint32_t DtbClsGetProperty(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                           uint32_t length, uint32_t options, void* buffer) {
  return DtbClsGetPropertyEx(request, objectId, nullptr, propertyId, length, options, nullptr,
                             buffer);
}

uint32_t DtbClsGetPropertyWithAlloc(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                    uint32_t propertyId, uint32_t length, uint32_t options,
                                    const char* tag, void** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(length, 0, tag, &block);
  if (status != SVC_OK) return status;
  status = DtbClsGetProperty(request, objectId, propertyId, length, options, block);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  *buffer = block;
  return SVC_OK;
}

uint32_t PrvRpl_DTB_GET_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  DTB_REQUEST_HEAD head{};
  uint32_t status = PrvGetRequestHead(packet, length, GET_REQUEST_BYTES, &head);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT object{};
  status = PrvServeRequest(
      connection, head.view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsGetObject(request, &head.id, head.options | DTB_OPTION_CLIENT, &object);
      });
  if (status != SVC_OK) return status;
  return PrvReplyObject(connection, &object);
}

uint32_t PrvReplyObject(SVC_HANDLE connection, _tagDTBOBJECT* object) {
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, kHeader + DTB_OBJECT_MAX_BYTES, &reply);
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBOBJECT(object);
  uint32_t bytes = 0;
  status = DtbClsPut_DTBOBJECT(object, DTB_OBJECT_MAX_BYTES, reply + kHeader, &bytes);
  if (status != SVC_OK) return status;
  return SvcSetCommandLength(reply, kHeader + bytes);
}
