// Object utilities of the catalog engine: hosts, links, ancestry, names, class rules, the
// class-specific words and host connections, over the object file's records.
#include <openssl/rand.h>

#include <cstring>

#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/index.h"
#include "sup/nodekey.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/ticket.h"
#include "sup/trace.h"
#include "sup/txtutil.h"

namespace {

constexpr uint32_t KEY_SERIAL = 4;
constexpr uint32_t KEY_CLASS = 10;

// The object as a wire record, from its stored records: what a walk or a name needs and what
// the stored fields give. Rights are those of a read without a check.
uint32_t ReadObject(const _tagDTBRQU* request, const SVC_GUID* objectId, _tagDTBOBJECT* object) {
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(request, objectId, &primary);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT o{};
  status = PrvReadObjectName(request, objectId, primary, sizeof o.name, o.name);
  if (status != SVC_OK) return status;
  o.objectId = *objectId;
  o.objectId.data[2] = primary.serialNumber;
  o.parentObjectId = primary.parentObjectId;
  o.link = primary.link;
  o.classId = primary.classId;
  o.kind = primary.type;
  o.flags = primary.flags;
  if ((primary.flags & DTB_OBJECT_FLAG_DELETED) == 0)
    o.flags |= DTB_OBJECT_FLAG_REACHABLE | DTB_OBJECT_FLAG_LIVE;
  o.attributes = primary.attributes;
  o.createTime = primary.createTime;
  o.deleteTime = primary.deleteTime;
  o.accessTime = primary.accessTime;
  o.modifyTime = primary.modifyTime;
  o.backupTime = primary.backupTime;
  o.loadedTime = primary.loadedTime;
  o.dataSizeLow = primary.dataSizeLow;
  o.dataSizeHigh = primary.dataSizeHigh;
  o.serialNumber = primary.serialNumber;
  o.order = primary.order;
  o.iconId = primary.iconId;
  o.acceleratorId = primary.acceleratorId;
  if (const _tagDTBCLS* descriptor = EntGetClassEx(primary.classId)) {
    o.msgIdClassName = descriptor->nameTextId;
    o.msgIdToolTip = descriptor->toolTipTextId;
    o.msgIdDescription = descriptor->descriptionTextId;
    o.msgIdHelpContext = descriptor->toolTipTextId;
  }
  o.childInsCount = primary.childInsCount;
  o.rights = DTB_RIGHTS_UNCHECKED;
  std::memcpy(o.otherInfo, primary.otherInfo, sizeof o.otherInfo);
  o.nameSpace = primary.nameSpace;
  *object = o;
  return SVC_OK;
}

// A link object goes on at its target, any other at its parent.
SVC_GUID Upward(const _tagDTBOBJECT& object) {
  return (object.flags & DTB_OBJECT_FLAG_LINK) != 0 ? object.link : object.parentObjectId;
}

bool SameObject(const SVC_GUID& a, const SVC_GUID& b) {
  if (a.data[0] != b.data[0] || a.data[3] != b.data[3]) return false;
  return a.data[2] == b.data[2] || a.data[2] == DTB_ANY_SERIAL || b.data[2] == DTB_ANY_SERIAL;
}

}  // namespace

void PrvCopyTextCut(const char* from, uint32_t size, char* text) {
  const size_t bytes = std::strlen(from);
  const size_t take = bytes < size - 1 ? bytes : size - 1;
  std::memcpy(text, from, take);
  text[take] = '\0';
}

uint32_t DtbClsGetHostObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                             _tagDTBOBJECT* host) {
  if (objectId == nullptr || host == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID at = *objectId;
  for (uint32_t depth = 0; depth < DTB_MAX_OBJECT_DEPTH; ++depth) {
    if (EntCheckObjectId(&at) != SVC_OK) return SVC_NOT_FOUND;
    _tagDTBOBJECT object{};
    const uint32_t status = ReadObject(request, &at, &object);
    if (status != SVC_OK) return status;
    // A link stands for its target, so a link to a machine leads to the machine itself, whose
    // record carries the node and address a connection needs.
    if (object.classId == CNT_DRV_MACHINE && (object.flags & DTB_OBJECT_FLAG_LINK) == 0) {
      *host = object;
      return SVC_OK;
    }
    at = Upward(object);
  }
  return SVC_DAMAGED;
}

uint32_t DtbClsGetHostObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                               SVC_GUID* hostId) {
  if (hostId == nullptr) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(EntInvalidateObjectId(hostId));
  _tagDTBOBJECT host{};
  const uint32_t status = DtbClsGetHostObject(request, objectId, &host);
  if (status == SVC_OK) *hostId = host.objectId;
  return status;
}

uint32_t DtbClsGetLinkObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                               SVC_GUID* linkId) {
  if (objectId == nullptr || linkId == nullptr) return SVC_BAD_ARGUMENT;
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(request, objectId, &primary);
  if (status != SVC_OK) return status;
  *linkId = (primary.flags & DTB_OBJECT_FLAG_LINK) != 0 ? primary.link : *objectId;
  return SVC_OK;
}

uint32_t DtbClsCheckChildObjectId(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                  const SVC_GUID* objectId, uint32_t* flag) {
  if (parentId == nullptr || objectId == nullptr || flag == nullptr) return SVC_BAD_ARGUMENT;
  *flag = 0;
  SVC_GUID at = *objectId;
  for (uint32_t depth = 0; depth < DTB_MAX_OBJECT_DEPTH; ++depth) {
    if (EntCheckObjectId(&at) != SVC_OK) return SVC_OK;
    DTBOBJ_PRI primary{};
    const uint32_t status = DtbClsReadPrimary(request, &at, &primary);
    if (status != SVC_OK) return status;
    at = (primary.flags & DTB_OBJECT_FLAG_LINK) != 0 ? primary.link : primary.parentObjectId;
    if (SameObject(at, *parentId)) {
      *flag = 1;
      return SVC_OK;
    }
  }
  return SVC_DAMAGED;
}

uint32_t DtbClsGetObjectNameByObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                       uint32_t, uint32_t size, char* text) {
  if (objectId == nullptr || text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  const uint32_t status = ReadObject(request, objectId, &object);
  if (status != SVC_OK) return status;
  PrvCopyTextCut(object.name, size, text);
  return SVC_OK;
}

uint32_t DtbClsGetHostNameByObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t,
                                     uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT host{};
  const uint32_t status = DtbClsGetHostObject(request, objectId, &host);
  if (status != SVC_OK) return status;
  PrvCopyTextCut(host.name, size, text);
  return SVC_OK;
}

uint32_t DtbClsGetHostNodeGuidByObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         SVC_GUID* node) {
  if (node == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT host{};
  const uint32_t status = DtbClsGetHostObject(request, objectId, &host);
  if (status != SVC_OK) return status;
  for (uint32_t word = 0; word < 4; ++word)
    node->data[word] = host.otherInfo[DTB_HOST_NODE_WORD + word];
  return SVC_OK;
}

uint32_t DtbClsGetDeviceContainerOnHost(const _tagDTBRQU*, const SVC_GUID* hostId,
                                        SVC_GUID* devices) {
  if (hostId == nullptr || devices == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor);
  if (status != SVC_OK) return status;
  status = PrvSeekObjectKey(cursor, hostId);
  while (status == SVC_OK) {
    uint8_t key[SVC_INDEX_MAX_KEY];
    uint32_t record = 0;
    status = SvcFindNextIndexKey(cursor, key, &record);
    if (status != SVC_OK) break;
    if (bytes::GetU32(key) != hostId->data[3]) {
      status = SVC_NOT_FOUND;
      break;
    }
    if (bytes::GetU32(key + KEY_CLASS) == CNT_DEVICES) {
      status = DtbClsSetRecordId(record, bytes::GetU32(key + KEY_SERIAL), devices);
      break;
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  return status == SVC_NO_MORE ? SVC_NOT_FOUND : status;
}

uint32_t DtbClsCheckObject(const _tagDTBRQU*, const _tagDTBCLS* descriptor, _tagDTBOBJECT* object) {
  if (descriptor == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  if (std::memchr(object->name, 0, sizeof object->name) == nullptr) return SVC_BAD_ARGUMENT;
  object->flags &= ~uint32_t{DTB_OBJECT_FLAG_CONTAINER} & ~uint32_t{DTB_OBJECT_FLAG_VIRTUAL};
  if ((descriptor->flags & DTB_CLASS_CONTAINER) != 0) object->flags |= DTB_OBJECT_FLAG_CONTAINER;
  if ((descriptor->flags & DTB_CLASS_VIRTUAL) != 0) {
    object->flags |= DTB_OBJECT_FLAG_VIRTUAL;
    SUP_IGNORE_STATUS(SvcTrim(object->name));
    const uint32_t now = SvcGetTimeEx();
    object->createTime = now;
    object->accessTime = now;
    object->modifyTime = now;
  }
  if (object->iconId == 0) object->iconId = descriptor->classId;
  return SVC_OK;
}

uint32_t DtbClsUpdateObjectInfo(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t index,
                                uint32_t value) {
  if (index >= DTB_OBJECT_OTHER_INFO) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    return SVC_BAD_ARGUMENT;
  }
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(request, objectId, &primary);
  if (status != SVC_OK) return status;
  primary.otherInfo[index] = value;
  return DtbClsWritePrimary(request, objectId, &primary);
}

namespace {

bool IsLocalConnection(SVC_HANDLE connection, uint32_t* status) {
  uint32_t flags = 0;
  *status = SvcGetConnectionFlags(connection, &flags);
  return *status == SVC_OK && (flags & SVC_CONNECTION_LOCAL) != 0;
}

// The key record kept with the machine, and its name for the trace.
uint32_t ReadHostKey(const SVC_GUID& machineId, PrvSecret* record, char* name, uint32_t nameBytes) {
  const PrvDatabaseGuard lock(PrvDatabaseGuard::kUnlessHeld);
  if (!lock.held()) return lock.status();
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  DTBOBJ_PRI primary{};
  if (DtbClsReadPrimary(engine, &machineId, &primary) == SVC_OK)
    SUP_IGNORE_STATUS(PrvReadObjectName(engine, &machineId, primary, nameBytes, name));
  const uint32_t status = record->Allocate(DTB_NODE_KEY_RECORD_BYTES);
  if (status != SVC_OK) return status;
  return DtbClsGetProperty(engine, &machineId, DTB_PROPERTY_NODE_KEY, DTB_NODE_KEY_RECORD_BYTES, 0,
                           record->data());
}

// The host's answer to a fresh nonce, checked against the verifier its node bound.
uint32_t ProveHost(SVC_HANDLE connection, const SVC_GUID& machineId) {
  PrvSecret record;
  char name[DTB_OBJECT_NAME_BYTES] = {};
  uint32_t status = ReadHostKey(machineId, &record, name, sizeof name);
  uint8_t nonce[SVC_NODE_NONCE_BYTES];
  uint8_t proof[SVC_NODE_PROOF_BYTES] = {};
  if (status == SVC_OK && RAND_bytes(nonce, sizeof nonce) != 1) status = SVC_NOT_READY;
  if (status == SVC_OK)
    status = SvcAskNodeProof(connection, nonce, record.data() + DTB_NODE_KEY_AT_SALT, proof);
  if (status == SVC_OK) {
    const SVC_GUID node = DtbGetObjectId(record.data() + DTB_NODE_KEY_AT_NODE);
    status = SvcCheckNodeProof(record.data() + DTB_NODE_KEY_AT_VERIFIER, SVC_NODE_PROOF_HOST, nonce,
                               &node, proof);
  }
  if (status == SVC_OK) return SVC_OK;
  Msg(TRACE_CRITICAL, "Dtb: Host of machine %s did not prove its node's key (%e)", name, status);
  return DTB_STATUS_NO_RIGHTS;
}

}  // namespace

uint32_t PrvProveHostConnection(SVC_HANDLE connection, const SVC_GUID* machineId) {
  if (machineId == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  if (IsLocalConnection(connection, &status) || status != SVC_OK) return status;
  return ProveHost(connection, *machineId);
}

uint32_t PrvAuthenticateHostConnection(SVC_HANDLE connection, const SVC_GUID& machineId,
                                       DTB_HOST_AUTHENTICATE authenticate) {
  uint32_t status = PrvProveHostConnection(connection, &machineId);
  if (status != SVC_OK) return status;
  _tagDTBTKT ticket{};
  status = EntGetContextTicket(DtbGlobals().globalEntContext, &ticket);
  if (status == SVC_OK) status = authenticate(connection, &ticket);
  PrvWipeSecret(&ticket, sizeof ticket);
  return status;
}

// A node serves its changes to a caller on another node only once a ticket check has
// authenticated the connection; a connection served in this process needs none.
uint32_t PrvAuthenticateWithNode(SVC_HANDLE connection, const SVC_GUID& machineId) {
  uint32_t status = SVC_OK;
  if (IsLocalConnection(connection, &status) || status != SVC_OK) return status;
  return PrvAuthenticateHostConnection(connection, machineId, SvcAuthenticateConnection);
}

// The database lock is given up while the connection is made and authenticated, so the
// catalog keeps serving and the host may call back: the node asks the catalog about the ticket.
uint32_t DtbClsAllocateObjectConnection(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                        const char* purpose, SVC_HANDLE* connection) {
  if (connection == nullptr) return SVC_BAD_ARGUMENT;
  *connection = 0;
  // The host and its registration entry are read under the catalog's lock, taken here for a
  // caller without it (a runner starting a host): a registration rewrites the entry in place
  // under that lock, and a read beside it could miss a host that stays registered.
  DTB_REG_FACTS host{};
  SVC_GUID hostId{};
  uint32_t status = SVC_OK;
  {
    const PrvDatabaseGuard lock(PrvDatabaseGuard::kUnlessHeld);
    if (!lock.held()) return lock.status();
    status = DtbClsGetHostObjectId(request, objectId, &hostId);
    if (status == SVC_OK && PrvRegFindFactsByObjectId(&hostId, &host) != SVC_OK)
      status = DTB_STATUS_HOST_UNREACHABLE;
  }
  if (status != SVC_OK) return status;
  // The node is asked with the lock given up, and a caller's lock taken again afterwards.
  PrvDatabaseUnlockedIfHeld unlocked;
  status = SvcAllocateConnection(&host.address, purpose, connection);
  if (status != SVC_OK) {
    status = DTB_STATUS_HOST_UNREACHABLE;
  } else {
    status = PrvAuthenticateWithNode(*connection, hostId);
    if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseConnection(*connection));
  }
  const uint32_t relocked = unlocked.Relock();
  if (status == SVC_OK && relocked != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseConnection(*connection));
    status = relocked;
  }
  if (status != SVC_OK) *connection = 0;
  return status;
}

uint32_t DtbClsReleaseObjectConnection(SVC_HANDLE connection) {
  return SvcReleaseConnection(connection);
}
