// The object store of the catalog engine: rights on an object, reading objects and
// properties, the property file, adding, renaming and updating objects, and the call blocks
// the engine hands to a class's handlers for these operations. Callers of the engine calls
// hold the database lock; the request handlers take it.
//
// Property record of the property file, 4096 bytes, little-endian:
//   0 4 kind 0x67110005    4 16 object id    20 4 property id    24 up to 4072 data, zero fill
// Property index key, 20 bytes: the object id's four words, then the property id; the value
// is the property record's number.
#pragma once

#include <cstdint>
#include <string>

#include "dbsx_int.h"
#include "dbsxpin_int.h"
#include "dbsxrec_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"

enum : uint32_t {
  DTB_RIGHT_AUDIT = 0x01,
  DTB_RIGHT_CREATE = 0x02,
  DTB_RIGHT_MODIFY = 0x04,
  DTB_RIGHT_DELETE = 0x08,
  DTB_RIGHT_RESTORE = 0x10,
  DTB_RIGHT_BACKUP = 0x20,
  DTB_RIGHT_VISIBLE = 0x40000000,
  DTB_RIGHTS_ALL = 0x7F,
  DTB_OPTION_CLIENT = 0x80000000,  // the call comes from a client request
  DTB_OPTION_UNCHECKED = 0x10000,  // engine-internal: no rights or parent checks
  DTB_OPTION_LINK_ITSELF = 0x4,
  DTB_OPTION_NOT_TARGET = 0x10,
  DTB_KIND_PROPERTY = 0x67110005,
  DTB_PROPERTY_RECORD_BYTES = 4096,
  DTB_PROPERTY_DATA_BYTES = 4072,
  DTB_PROPERTY_COMPUTED = 0x40000000,
  DTB_PROPERTY_ZERO_DEFAULT = 0x20000000,
  DTB_PROPERTY_OPEN = 0x10000000,  // reads need no visible right
  DTB_PROPERTY_CONFIGURATION = 0x08000000,
  DTB_PROPERTY_NODE_ADDRESS = 0x10010102,  // written by registration only
  DTB_PROPERTY_NODE_KEY = 0x00010120,      // kept by registration; no client reads or writes it
  // Its record: the node GUID, the salt and the verifier of the node's key ("sup/nodekey.h").
  DTB_NODE_KEY_AT_NODE = 0,
  DTB_NODE_KEY_AT_SALT = 16,
  DTB_NODE_KEY_AT_VERIFIER = 32,
  DTB_NODE_KEY_RECORD_BYTES = 64,
  DTB_PROPERTY_SET = 0x06000000,
  DTB_PROPERTY_SUMMARY = 0x40010100,
  DTB_PROPERTY_INFO_TEXTS = 0x20010101,
  DTB_PROPERTY_LARGE = 0x20010B00,
  DTB_PROPERTY_LARGE_PART = 0x20010B10,
  DTB_PROPERTY_LARGE_PARTS = 8,
  DTB_PROPERTY_LARGE_PART_BYTES = 3084,
  DTB_SUMMARY_BYTES = 92 + DTB_OBJECT_NAME_BYTES,
  DTB_INFO_TEXTS_BYTES = 576,
  DTB_PUT_AS_RECORD = 0x100,  // a set property stored as plain data
  DTB_PUT_NO_CONFIGURATION = 0x200,
  DTB_ADD_NUMBERED = 0x100,
  DTB_ADD_DEFAULT_NAME = 0x200,
  DTB_ADD_NO_TEMPLATE = 0x400,  // a plain add: no template is looked for
  DTB_ADD_HIDDEN = 0x4000000,
  DTB_UPDATE_NO_RENAME = 0x100,
  DTB_UPDATE_KEEP_INFO = 0x200,
  DTB_OBJECT_FLAG_HIDDEN = 0x100,
  DTB_OBJECT_FLAG_STORAGE = 0x1000,
  DTB_OBJECT_FLAG_AUDITED = 0x4000,
  DTB_OBJECT_FLAG_INFO_TEXTS = 0x8000,
  DTB_CLASS_AUDITED = 0x4000,
  DTB_MAX_NAME_RECORDS = 3,  // beyond the primary record: four records in all
  DTB_MAX_NAME_BYTES = DTB_PRIMARY_NAME_BYTES + DTB_MAX_NAME_RECORDS * DTB_NAME_PART_BYTES,
  DTB_STATUS_EMPTY_NAME = 1003,
  DTB_STATUS_PROPERTY_REFUSED = 1006,  // too long, or computed and not served
  DTB_MSG_DEFAULT_NAME = 0x1E008F,
  DTB_MSG_NUMBERED_NAME = 0x1E0090,
};

// ---- Call blocks handed to a class's handlers (through a void*) ----

struct DTB_GET_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;
  _tagDTBCLS* descriptor;
  const SVC_GUID* targetId;
  _tagDTBOBJECT* output;
  const DTBOBJ_PRI* target;
  const SVC_GUID* namedId;
  const DTBOBJ_PRI* named;
};

struct DTB_PROPERTY_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;
  uint32_t classId;
  const SVC_GUID* secondId;
  uint32_t propertyId;
  uint32_t defaulted;
  uint32_t length;
  void* buffer;
  const DTBOBJ_PRI* primary;
};

struct DTB_PUT_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;
  const SVC_GUID* secondId;
  uint32_t propertyId;
  uint32_t length;
  const void* data;
  const DTBOBJ_PRI* primary;
};

// The wire object holds 255 bytes of a name; `name` is the whole name, which may be longer.
struct DTB_ADD_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;
  _tagDTBCLS* descriptor;
  _tagDTBOBJECT* object;
  const SVC_GUID* parentId;
  SVC_GUID* newId;
  const char* name;
};

struct DTB_RENAME_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;
  uint32_t nameSpace;
  const char* name;
  const DTBOBJ_PRI* primary;
};

struct DTB_UPDATE_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;  // the caller's on the target: the audit switch needs 0x01
  _tagDTBCLS* descriptor;
  const SVC_GUID* targetId;
  const _tagDTBOBJECT* wire;
  DTBOBJ_PRI* target;
  const SVC_GUID* namedId;
  DTBOBJ_PRI* named;
};

// ---- Rights (dbsxget.cpp) ----

// The primary record of the object and the caller's rights on it (DtbClsGetRights); 1001 when
// `required` is not among them.
[[nodiscard]] uint32_t DtbClsReadPrimaryCheckRights(const _tagDTBRQU* request,
                                                    const SVC_GUID* objectId, uint32_t required,
                                                    DTBOBJ_PRI* primary, uint32_t* rights)
    SUP_REQUIRES(PrvDatabaseLock());

// Normalizes the id and reads the object with the check; for a link, when `followLink`, its
// target with the same check, the id then naming the target.
[[nodiscard]] uint32_t PrvReadTargetCheckRights(const _tagDTBRQU* request, SVC_GUID* objectId,
                                                uint32_t required, bool followLink,
                                                DTBOBJ_PRI* primary, uint32_t* rights)
    SUP_REQUIRES(PrvDatabaseLock());

// ---- Get object and property (dbsxget.cpp) ----

[[nodiscard]] uint32_t DtbClsGetObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                       uint32_t options, _tagDTBOBJECT* object)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
// What get object gives of an object's id, class, flags (without a view filter's marks) and
// name, with get object's status; the whole object is made only for a class whose own
// handling may change them.
struct DTB_OBJECT_FACTS {
  SVC_GUID objectId;
  uint32_t classId;
  uint32_t flags;
  char name[DTB_OBJECT_NAME_BYTES];
};
[[nodiscard]] uint32_t PrvGetObjectFacts(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t options, DTB_OBJECT_FACTS* facts)
    SUP_REQUIRES(PrvDatabaseLock());
// What get object gives with the options (0, or DTB_OPTION_UNCHECKED for engine code) of an
// object's class, kind, flags (without a view filter's marks), attributes, times, size, icon
// and other information, with get object's status, its name read for that status only; the
// whole object is made only for a class whose own handling may change them. A load compares
// these with what a host's scan reports.
struct DTB_OBJECT_STATE {
  uint32_t classId;
  uint32_t kind;
  uint32_t flags;
  uint32_t attributes;
  uint32_t createTime;
  uint32_t modifyTime;
  uint32_t dataSizeLow;
  uint32_t dataSizeHigh;
  uint32_t iconId;
  uint32_t otherInfo[DTB_OBJECT_OTHER_INFO];
};
[[nodiscard]] uint32_t PrvGetObjectState(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t options, DTB_OBJECT_STATE* state)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetPropertyEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                           const SVC_GUID* secondId, uint32_t propertyId,
                                           uint32_t length, uint32_t options, uint32_t* outLength,
                                           void* buffer) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetProperty(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t propertyId, uint32_t length, uint32_t options,
                                         void* buffer) SUP_REQUIRES(PrvDatabaseLock());
// The same into a block of `length` bytes allocated under `tag`, which the caller releases;
// on failure the block is released and *buffer is null.
[[nodiscard]] uint32_t DtbClsGetPropertyWithAlloc(const _tagDTBRQU* request,
                                                  const SVC_GUID* objectId, uint32_t propertyId,
                                                  uint32_t length, uint32_t options,
                                                  const char* tag, void** buffer)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_GET_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);
// The reply of a request that answers one object in wire form (converted in place), after the
// header; a failure leaves the header alone.
[[nodiscard]] uint32_t PrvReplyObject(SVC_HANDLE connection, _tagDTBOBJECT* object);

// ---- Properties (dbsxprop.cpp) ----

// 36 when any of the bits a client may not set is set.
[[nodiscard]] uint32_t DtbClsCheckValidOptions(uint32_t options);
[[nodiscard]] uint32_t DtbClsPutProperty(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         uint32_t propertyId, uint32_t length, uint32_t options,
                                         const void* data) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsPutPropertyEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                           const SVC_GUID* secondId, uint32_t propertyId,
                                           uint32_t length, uint32_t options, const void* data)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsPutPersistentProperty(const DTB_PUT_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetPersistentProperty(DTB_PROPERTY_CALL* call);
[[nodiscard]] uint32_t DtbClsReadPropertyRecord(const _tagDTBRQU* request, uint32_t record,
                                                uint8_t* bytes);
[[nodiscard]] uint32_t DtbClsWritePropertyRecord(const _tagDTBRQU* request, uint32_t record,
                                                 const uint8_t* bytes);
[[nodiscard]] uint32_t DtbClsAllocatePropertyRecord(const _tagDTBRQU* request, uint32_t* record);
[[nodiscard]] uint32_t DtbClsReleasePropertyRecord(const _tagDTBRQU* request, uint32_t record);
uint32_t PrvRpl_DTB_GET_PROPERTY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);
uint32_t PrvRpl_DTB_PUT_PROPERTY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);

// ---- Add (dbsxadd.cpp) ----

// The out id is written in every case: the new object's, the existing one's on 62, else
// invalid.
[[nodiscard]] uint32_t DtbClsAddObject(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                       uint32_t options, _tagDTBOBJECT* object, SVC_GUID* newId)
    SUP_REQUIRES(PrvDatabaseLock());
// An object of only a class, flags and a name; the name may be longer than a wire object's.
[[nodiscard]] uint32_t DtbClsAddSimpleObject(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                             uint32_t options, uint32_t classId, uint32_t flags,
                                             const char* name, SVC_GUID* newId)
    SUP_REQUIRES(PrvDatabaseLock());
// The check of a parent that adds below it passed (the caller's create right on it, that it
// is a container), kept for the next adds below it by a caller that adds many objects there.
// It holds only while the database lock stays with its holder since the check: any grant of
// the lock (a yield, another request) ends it, so nothing can have changed the parent or the
// rights on it in between. The child's class is checked against the parent's at every add.
struct DTB_PARENT_CHECK {
  uint64_t grant;  // the database lock's grant the check was made in; 0 for none
  SVC_GUID parentId;
  uint32_t parentClassId;
  uint32_t rights;
};
// DtbClsAddObject, the parent's check taken from `check` when it still holds and kept there.
[[nodiscard]] uint32_t PrvAddObjectKeepingCheck(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                                uint32_t options, _tagDTBOBJECT* object,
                                                DTB_PARENT_CHECK* check, SVC_GUID* newId)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_ADD_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet);

// ---- Rename and update (dbsxupd.cpp) ----

[[nodiscard]] uint32_t DtbClsRenameObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                          uint32_t options, uint32_t nameSpace, const char* name)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRenameObject_OBJ_PUR_ROOT(void* call);
[[nodiscard]] uint32_t DtbClsUpdateObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                          uint32_t options, const _tagDTBOBJECT* object)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvUpdateObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
// The new key is added before the old one goes, so a failure leaves the object one valid key.
[[nodiscard]] uint32_t PrvChangeObjectClassId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t classId) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_RENAME_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
uint32_t PrvRpl_DTB_UPDATE_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);

// ---- Shared by the store's files ----

// A catalog text with its "%s" and "%u" filled in; any other character is copied as it is, so
// the text cannot direct the formatting.
std::string PrvExpandCatalogText(uint32_t messageId, const std::string& text, uint32_t number);

// The object's key as the object index holds it: parent, serial, container flag, name space,
// class and the name cut to the key's 255 bytes.
_tagDTBOBJECT PrvKeyObject(const DTBOBJ_PRI& primary, const char* name);
// Whether the request's view keeps its own records (no index keys then).
bool PrvIsVirtualView(const _tagDTBRQU* request);
// The object flags a class gives its objects on every add and update: class flag 0x1000 sets
// 0x8, 0x200 sets 0x2, 0x800 sets 0x4.
uint32_t PrvClassObjectFlags(const _tagDTBCLS& descriptor);

// Fault point (sup/fault.h) of each object record write and property delete of the store: a
// faulted one is not made. Adds, renames and updates write through PrvWriteStoreRecord; a
// property delete asks PrvTakeStoreFault before it changes anything.
constexpr char kDtbStoreWriteFault[] = "catalog store write";
[[nodiscard]] uint32_t PrvTakeStoreFault();
[[nodiscard]] uint32_t PrvWriteStoreRecord(const _tagDTBRQU* request, uint32_t record,
                                           const uint8_t* bytes);
[[nodiscard]] uint32_t PrvWriteStorePrimary(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                            const DTBOBJ_PRI* primary);

// The head that most requests of the store share: 20 view (64-bit), 28 object id, 44 options,
// the options checked (36). 36 as well for a packet shorter than `minimum`.
struct DTB_REQUEST_HEAD {
  SVC_HANDLE view;
  SVC_GUID id;
  uint32_t options;
};
[[nodiscard]] uint32_t PrvGetRequestHead(const uint8_t* packet, uint32_t length, uint32_t minimum,
                                         DTB_REQUEST_HEAD* head);
// The head and the wire object at 48 that follows it (ADD_OBJECT, UPDATE_OBJECT).
[[nodiscard]] uint32_t PrvGetRequestObject(const uint8_t* packet, uint32_t length,
                                           DTB_REQUEST_HEAD* head, _tagDTBOBJECT* object);

// Runs the engine call with the connection's view bound and the database lock held, as every
// request handler of the store does.
template <typename EngineCall>
uint32_t PrvServeRequest(SVC_HANDLE connection, SVC_HANDLE view, EngineCall call) {
  const PrvBoundRequest request(connection, view);
  if (request.get() == nullptr) return request.status();
  const PrvDatabaseGuard lock;
  return lock.held() ? call(request.get()) : lock.status();
}

// A request whose body is a view (8 bytes) and an object id, answered with one record of
// `recordBytes` after the header. A request too short for its body gets the header alone;
// every answered one has the full length, and a failed one carries a cleared record.
template <typename Record, typename EngineCall, typename PutRecord>
uint32_t PrvServeObjectRecord(SVC_HANDLE connection, uint32_t length, uint8_t* packet,
                              uint32_t recordBytes, EngineCall call, PutRecord put) {
  constexpr uint32_t kView = SVC_PACKET_HEADER_BYTES;
  constexpr uint32_t kId = kView + 8;
  if (length < kId + 16) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SVC_PACKET_HEADER_BYTES));
    return SVC_BAD_ARGUMENT;
  }
  const SVC_HANDLE view = bytes::GetU64(packet + kView);
  SVC_GUID id = DtbGetObjectId(packet + kId);
  DtbClsByteOrder_ObjId(&id);
  Record record{};
  const uint32_t status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) { return call(request, &id, &record); });
  if (status != SVC_OK) record = Record{};
  const uint32_t replyBytes = SVC_PACKET_HEADER_BYTES + recordBytes;
  uint8_t* reply = nullptr;
  const uint32_t grown = SvcResizeConnectionBuffer(connection, replyBytes, &reply);
  if (grown != SVC_OK) return grown;
  SUP_IGNORE_STATUS(put(&record, recordBytes, reply + SVC_PACKET_HEADER_BYTES));
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, replyBytes));
  return status;
}
