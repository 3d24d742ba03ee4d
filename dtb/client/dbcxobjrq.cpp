// Catalog client object, property and instance requests: one builder per request, each run in
// the view's request frame; reads may be sent again after a lost connection, changes never.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/view.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kIdBytes = 16;
constexpr uint32_t kMaxName = DTB_OBJECT_NAME_BYTES - 1;
// Commands that make sense for one object only, dropped from a shared context menu.
constexpr uint32_t kSingleObjectCommands[] = {0xFF2000, 0xFF3002, 0xFF3005};

enum : uint32_t {
  BODY_VIEW = 0,
  BODY_ID = 8,
  BODY_OPTIONS = 24,
  BODY_RECORD = 28,
  COPY_SOURCE = 24,
  COPY_OPTIONS = 40,
  COPY_BODY_BYTES = 580,
  DELETE_OPTIONS = 8,
  DELETE_ID = 12,
  DELETE_BODY_BYTES = 28,
  MOVE_PARENT = 24,
  MOVE_OPTIONS = 40,
  MOVE_BODY_BYTES = 44,
  GETP_VIEW = 0,
  GETP_ID = 4,
  GETP_SECOND = 20,
  GETP_PROPERTY = 36,
  GETP_OPTIONS = 40,
  GETP_SIZE = 44,
  GETP_BODY_BYTES = 48,
  GETP_REPLY_DATA = 4,
  PUTP_SECOND = 24,
  PUTP_PROPERTY = 40,
  PUTP_OPTIONS = 44,
  PUTP_LENGTH = 48,
  PUTP_DATA = 52,
  DELP_FIRST = 28,
  DELP_LAST = 32,
  DELP_BODY_BYTES = 36,
  ID_BODY_BYTES = 24,
  OPTIONS_BODY_BYTES = 28,
  ADDI_RECORD = 8,
  ADDI_VIEW = 116,
  ADDI_OBJECT = 124,
  ADDI_BODY_BYTES = 140,
  DELI_VIEW = 108,
  DELI_ID = 116,
  DELI_BODY_BYTES = 132,
  OPEN_VIEW = 8,
  OPEN_KIND = 16,
  OPEN_OWNER = 20,
  OPEN_BODY_BYTES = 36,
  CLOSE_VIEW = 8,
  CLOSE_BODY_BYTES = 16,
  COPYSET_ID = 8,
  COPYSET_VALUE = 24,
  COPYSET_BODY_BYTES = 32,
};

const SVC_GUID kInvalid{};

// Property bodies take the caller's length, which the server limits.
std::unique_ptr<uint8_t[]> Buffer(uint64_t bytes) {
  if (bytes > SVC_PACKET_MAX_LENGTH) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]());
}

uint32_t Request(SVC_HANDLE connection, uint32_t id, const uint8_t* body, uint32_t bytes) {
  return PrvDtbRequest(connection, id, body, bytes, {nullptr, 0, false});
}

uint32_t RequestId(SVC_HANDLE connection, uint32_t id, const uint8_t* body, uint32_t bytes,
                   SVC_GUID* answer, uint32_t alsoAccepted = 0) {
  uint8_t reply[kIdBytes] = {};
  DTB_REPLY where{reply, sizeof reply, false};
  where.alsoAccepted = alsoAccepted;
  uint32_t status = PrvDtbRequest(connection, id, body, bytes, where);
  if (status == SVC_OK || (alsoAccepted != 0 && status == alsoAccepted)) {
    *answer = DtbGetObjectId(reply);
  }
  return status;
}

// The view, an object id and an options word: the head most object requests share.
void PutHead(uint8_t* body, uint64_t serverView, const SVC_GUID& id, uint32_t options) {
  bytes::PutU64(body + BODY_VIEW, serverView);
  DtbPutObjectId(body + BODY_ID, id);
  bytes::PutU32(body + BODY_OPTIONS, options);
}

// A body of the head and an object record behind it.
uint32_t RecordBody(const SVC_GUID& id, uint32_t options, const _tagDTBOBJECT& record,
                    uint64_t serverView, uint8_t* body, uint32_t* bytes) {
  uint32_t length = 0;
  uint32_t status = DtbClsPut_DTBOBJECT(&record, DTB_OBJECT_MAX_BYTES, body + BODY_RECORD, &length);
  if (status != SVC_OK) return status;
  PutHead(body, serverView, id, options);
  *bytes = BODY_RECORD + length;
  return SVC_OK;
}

bool Contains(const uint32_t* list, uint32_t entry) {
  for (uint32_t i = 0; i < DTB_CTX_ENTRIES; ++i) {
    if (list[i] == entry) return true;
  }
  return false;
}

// Clears every entry of `kept` that `other` does not hold.
void KeepShared(uint32_t* kept, const uint32_t* other) {
  for (uint32_t i = 0; i < DTB_CTX_ENTRIES; ++i) {
    if (kept[i] != 0 && !Contains(other, kept[i])) kept[i] = 0;
  }
}

}  // namespace

// ---- Objects ----

uint32_t EntGetObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                      _tagDTBOBJECT* record) {
  if (objectId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[DTB_OBJECT_MAX_BYTES];
  uint32_t received = 0;
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[OPTIONS_BODY_BYTES] = {};
    PutHead(body, serverView, *objectId, options);
    DTB_REPLY where{reply, sizeof reply, false};
    where.received = &received;
    return PrvDtbRequest(connection, DTB_REQUEST_GET_OBJECT, body, sizeof body, where);
  });
  if (status != SVC_OK) return status;
  _tagDTBOBJECT answer{};
  status = DtbClsGet_DTBOBJECT(reply, received, &answer, nullptr);
  if (status != SVC_OK) return SVC_DAMAGED;
  return EntCopyObjectInfo(record, &answer);
}

uint32_t EntFindObject(SVC_HANDLE view, const SVC_GUID* parentId, const char* name,
                       uint32_t options, SVC_GUID* objectId) {
  if (parentId == nullptr || name == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  const size_t length = std::strlen(name);
  if (length > kMaxName) return SVC_BAD_ARGUMENT;
  uint8_t body[uint32_t{BODY_RECORD} + DTB_OBJECT_NAME_BYTES] = {};
  const uint32_t bytes = BODY_RECORD + static_cast<uint32_t>(length) + 1;
  std::memcpy(body + BODY_RECORD, name, length);
  SVC_GUID answer{};
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    PutHead(body, serverView, *parentId, options);
    return RequestId(connection, DTB_REQUEST_FIND_OBJECT, body, bytes, &answer);
  });
  if (status == SVC_OK) *objectId = answer;
  return status;
}

uint32_t EntAddObject(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t options,
                      const _tagDTBOBJECT* record, SVC_GUID* objectId) {
  if (parentId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID answer{};
  uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[uint32_t{BODY_RECORD} + DTB_OBJECT_MAX_BYTES] = {};
    uint32_t bytes = 0;
    uint32_t built = RecordBody(*parentId, options, *record, serverView, body, &bytes);
    if (built != SVC_OK) return built;
    return RequestId(connection, DTB_REQUEST_ADD_OBJECT, body, bytes, &answer, SVC_ALREADY_PRESENT);
  });
  if (objectId != nullptr && (status == SVC_OK || status == SVC_ALREADY_PRESENT)) {
    *objectId = answer;
  }
  return status;
}

uint32_t EntCopyObject(SVC_HANDLE view, const SVC_GUID* parentId, const SVC_GUID* sourceId,
                       uint32_t options, SVC_GUID* objectId) {
  if (parentId == nullptr || sourceId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID answer{};
  uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[COPY_BODY_BYTES] = {};
    bytes::PutU64(body + BODY_VIEW, serverView);
    DtbPutObjectId(body + BODY_ID, *parentId);
    DtbPutObjectId(body + COPY_SOURCE, *sourceId);
    bytes::PutU32(body + COPY_OPTIONS, options);
    return RequestId(connection, DTB_REQUEST_COPY_OBJECT, body, sizeof body, &answer);
  });
  if (status == SVC_OK && objectId != nullptr) *objectId = answer;
  return status;
}

uint32_t EntDeleteObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DELETE_BODY_BYTES] = {};
    bytes::PutU64(body + BODY_VIEW, serverView);
    bytes::PutU32(body + DELETE_OPTIONS, options);
    DtbPutObjectId(body + DELETE_ID, *objectId);
    return Request(connection, DTB_REQUEST_DELETE_OBJECT, body, sizeof body);
  });
}

uint32_t EntDeleteObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                           uint32_t options) {
  if (count != 0 && objectIds == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = EntDeleteObject(view, &objectIds[i], options);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t EntMoveObject(SVC_HANDLE view, const SVC_GUID* parentId, const SVC_GUID* objectId,
                       uint32_t options) {
  if (parentId == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[MOVE_BODY_BYTES] = {};
    bytes::PutU64(body + BODY_VIEW, serverView);
    DtbPutObjectId(body + BODY_ID, *objectId);
    DtbPutObjectId(body + MOVE_PARENT, *parentId);
    bytes::PutU32(body + MOVE_OPTIONS, options);
    return Request(connection, DTB_REQUEST_MOVE_OBJECT, body, sizeof body);
  });
}

uint32_t EntUpdateObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                         const _tagDTBOBJECT* record) {
  if (objectId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[uint32_t{BODY_RECORD} + DTB_OBJECT_MAX_BYTES] = {};
    uint32_t bytes = 0;
    uint32_t built = RecordBody(*objectId, options, *record, serverView, body, &bytes);
    if (built != SVC_OK) return built;
    return Request(connection, DTB_REQUEST_UPDATE_OBJECT, body, bytes);
  });
}

uint32_t EntLoadObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  // Loading scans a host into the catalog: a change, tried once.
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[OPTIONS_BODY_BYTES] = {};
    PutHead(body, serverView, *objectId, options);
    return Request(connection, DTB_REQUEST_LOAD_OBJECT, body, sizeof body);
  });
}

// ---- Properties ----

uint32_t EntGetPropertyEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* secondId,
                          uint32_t propertyId, uint32_t size, uint32_t options, uint32_t* length,
                          void* buffer) {
  if (objectId == nullptr || (size != 0 && buffer == nullptr)) return SVC_BAD_ARGUMENT;
  std::unique_ptr<uint8_t[]> reply = Buffer(uint64_t{GETP_REPLY_DATA} + size);
  if (reply == nullptr) return SVC_NO_MEMORY;
  uint32_t received = 0;
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[GETP_BODY_BYTES] = {};
    bytes::PutU32(body + GETP_VIEW, static_cast<uint32_t>(serverView));
    DtbPutObjectId(body + GETP_ID, *objectId);
    DtbPutObjectId(body + GETP_SECOND, secondId != nullptr ? *secondId : kInvalid);
    bytes::PutU32(body + GETP_PROPERTY, propertyId);
    bytes::PutU32(body + GETP_OPTIONS, options);
    bytes::PutU32(body + GETP_SIZE, size);
    DTB_REPLY where{reply.get(), GETP_REPLY_DATA + size, false};
    where.received = &received;
    return PrvDtbRequest(connection, DTB_REQUEST_GET_PROPERTY, body, sizeof body, where);
  });
  if (status != SVC_OK) return status;
  if (received < GETP_REPLY_DATA) return SVC_DAMAGED;
  // The server never answers with more than asked; what came is all that is copied.
  const uint32_t got = std::min({bytes::GetU32(reply.get()), size, received - GETP_REPLY_DATA});
  if (got != 0) std::memcpy(buffer, reply.get() + GETP_REPLY_DATA, got);
  if (length != nullptr) *length = got;
  return SVC_OK;
}

uint32_t EntGetProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                        uint32_t size, uint32_t options, void* buffer) {
  return EntGetPropertyEx(view, objectId, nullptr, propertyId, size, options, nullptr, buffer);
}

uint32_t EntPutPropertyEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* secondId,
                          uint32_t propertyId, uint32_t length, uint32_t options,
                          const void* bytes) {
  if (objectId == nullptr || (length != 0 && bytes == nullptr)) return SVC_BAD_ARGUMENT;
  std::unique_ptr<uint8_t[]> buffer = Buffer(uint64_t{PUTP_DATA} + length);
  if (buffer == nullptr) return SVC_NO_MEMORY;
  uint8_t* body = buffer.get();
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    bytes::PutU64(body + BODY_VIEW, serverView);
    DtbPutObjectId(body + BODY_ID, *objectId);
    DtbPutObjectId(body + PUTP_SECOND, secondId != nullptr ? *secondId : kInvalid);
    bytes::PutU32(body + PUTP_PROPERTY, propertyId);
    bytes::PutU32(body + PUTP_OPTIONS, options);
    bytes::PutU32(body + PUTP_LENGTH, length);
    if (length != 0) std::memcpy(body + PUTP_DATA, bytes, length);
    return Request(connection, DTB_REQUEST_PUT_PROPERTY, body, PUTP_DATA + length);
  });
}

uint32_t EntPutProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                        uint32_t length, uint32_t options, const void* bytes) {
  return EntPutPropertyEx(view, objectId, nullptr, propertyId, length, options, bytes);
}

uint32_t EntDeleteProperties(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                             uint32_t firstId, uint32_t lastId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DELP_BODY_BYTES] = {};
    PutHead(body, serverView, *objectId, options);
    bytes::PutU32(body + DELP_FIRST, firstId);
    bytes::PutU32(body + DELP_LAST, lastId);
    return Request(connection, DTB_REQUEST_DELETE_PROPERTY, body, sizeof body);
  });
}

uint32_t EntDeleteProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                           uint32_t propertyId) {
  return EntDeleteProperties(view, objectId, options, propertyId, propertyId);
}

// ---- Context and page information ----

namespace {

// A request of the view and an object id whose reply is one fixed record.
template <typename Decode>
uint32_t ReadRecord(SVC_HANDLE view, uint32_t requestId, const SVC_GUID& id, uint32_t bytes,
                    Decode decode) {
  uint8_t reply[DTB_CTX_BYTES + DTB_PAGE_BYTES + DTB_INSTANCE_BYTES];
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[ID_BODY_BYTES] = {};
    bytes::PutU64(body + BODY_VIEW, serverView);
    DtbPutObjectId(body + BODY_ID, id);
    return PrvDtbRequest(connection, requestId, body, sizeof body, {reply, bytes, false});
  });
  if (status != SVC_OK) return status;
  return decode(reply, bytes);
}

}  // namespace

uint32_t EntGetContextInfo(SVC_HANDLE view, const SVC_GUID* objectId, _tagDTBCTX* info) {
  if (objectId == nullptr || info == nullptr) return SVC_BAD_ARGUMENT;
  return ReadRecord(
      view, DTB_REQUEST_GET_CONTEXT_INFO, *objectId, DTB_CTX_BYTES,
      [info](const uint8_t* at, uint32_t size) { return DtbClsGet_DTBCTX(at, size, info); });
}

uint32_t EntGetContextInfoEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                             _tagDTBCTX* info) {
  if (objectIds == nullptr || info == nullptr || count == 0) return SVC_BAD_ARGUMENT;
  if (count == 1) return EntGetContextInfo(view, objectIds, info);
  _tagDTBCTX shared{};
  for (uint32_t i = 0; i < count; ++i) {
    _tagDTBCTX one{};
    uint32_t status = EntGetContextInfo(view, &objectIds[i], &one);
    if (status != SVC_OK) return status;
    if (i == 0) {
      std::memcpy(shared.commandIds, one.commandIds, sizeof shared.commandIds);
      std::memcpy(shared.parentClassIds, one.parentClassIds, sizeof shared.parentClassIds);
      continue;
    }
    KeepShared(shared.commandIds, one.commandIds);
    KeepShared(shared.parentClassIds, one.parentClassIds);
  }
  for (uint32_t& command : shared.commandIds) {
    for (uint32_t single : kSingleObjectCommands) {
      if (command == single) command = 0;
    }
  }
  *info = shared;
  return SVC_OK;
}

uint32_t EntGetPages(SVC_HANDLE view, const SVC_GUID* objectId, DTBPAGE* pages) {
  if (objectId == nullptr || pages == nullptr) return SVC_BAD_ARGUMENT;
  return ReadRecord(
      view, DTB_REQUEST_GET_PAGE_INFO, *objectId, DTB_PAGE_BYTES,
      [pages](const uint8_t* at, uint32_t size) { return DtbClsGet_DTBPAGE(at, size, pages); });
}

// ---- Instances and media sessions ----

uint32_t EntGetInstance(SVC_HANDLE view, const SVC_GUID* instanceId, _tagDTBINSTANCE* record) {
  if (instanceId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  return ReadRecord(view, DTB_REQUEST_GET_INSTANCE, *instanceId, DTB_INSTANCE_BYTES,
                    [record](const uint8_t* at, uint32_t size) {
                      return DtbClsGet_DTBINSTANCE(at, size, record);
                    });
}

uint32_t EntAddInstance(SVC_HANDLE view, uint64_t session, const SVC_GUID* objectId,
                        const _tagDTBINSTANCE* record, SVC_GUID* instanceId) {
  if (objectId == nullptr || record == nullptr || instanceId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID answer{};
  uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[ADDI_BODY_BYTES] = {};
    bytes::PutU64(body, session);
    uint32_t built = DtbClsPut_DTBINSTANCE(record, DTB_INSTANCE_BYTES, body + ADDI_RECORD);
    if (built != SVC_OK) return built;
    bytes::PutU64(body + ADDI_VIEW, serverView);
    DtbPutObjectId(body + ADDI_OBJECT, *objectId);
    return RequestId(connection, DTB_REQUEST_ADD_INSTANCE, body, sizeof body, &answer);
  });
  if (status == SVC_OK) *instanceId = answer;
  return status;
}

uint32_t EntDeleteInstance(SVC_HANDLE view, const SVC_GUID* instanceId) {
  if (instanceId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DELI_BODY_BYTES] = {};
    bytes::PutU64(body + DELI_VIEW, serverView);
    DtbPutObjectId(body + DELI_ID, *instanceId);
    return Request(connection, DTB_REQUEST_DEL_INSTANCE, body, sizeof body);
  });
}

uint32_t EntOpenMediaSession(SVC_HANDLE view, const SVC_GUID* ownerId, uint32_t kind,
                             uint64_t* session) {
  if (ownerId == nullptr || session == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[sizeof(uint64_t)] = {};
  uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[OPEN_BODY_BYTES] = {};
    bytes::PutU64(body + OPEN_VIEW, serverView);
    bytes::PutU32(body + OPEN_KIND, kind);
    DtbPutObjectId(body + OPEN_OWNER, *ownerId);
    return PrvDtbRequest(connection, DTB_REQUEST_OPEN_SESSION, body, sizeof body,
                         {reply, sizeof reply, false});
  });
  if (status == SVC_OK) *session = bytes::GetU64(reply);
  return status;
}

uint32_t EntCloseMediaSession(SVC_HANDLE view, uint64_t session) {
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[CLOSE_BODY_BYTES] = {};
    bytes::PutU64(body, session);
    bytes::PutU64(body + CLOSE_VIEW, serverView);
    return Request(connection, DTB_REQUEST_CLOSE_SESSION, body, sizeof body);
  });
}

uint32_t EntCopySetSession(SVC_HANDLE view, uint64_t task, uint64_t value,
                           const SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t) {
    uint8_t body[COPYSET_BODY_BYTES] = {};
    bytes::PutU64(body, task);
    DtbPutObjectId(body + COPYSET_ID, *objectId);
    bytes::PutU64(body + COPYSET_VALUE, value);
    return Request(connection, DTB_REQUEST_COPY_SET_SESSION, body, sizeof body);
  });
}

void EntClearSet(_tagDTBPRP_SET* set) {
  if (set == nullptr) return;
  std::memset(set, 0, sizeof *set);
  for (SVC_GUID& member : set->members) SUP_IGNORE_STATUS(EntInvalidateObjectId(&member));
  for (SVC_VARIANT& value : set->values) {
    value.type = SVC_VT_NUMBER;
    value.value.u32 = 0;
  }
}
