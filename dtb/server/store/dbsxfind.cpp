// Enumeration of the catalog tree and find: the engine's one depth-first walk with callbacks,
// the walk of an object's properties, find by name below a parent, template lookup, and
// request FIND_OBJECT.
#include <cstring>

#include "dbsxfind_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  // Enumeration flags that are child walk options as they stand; hidden children among them,
  // so an enumeration that asks for them (temporary jobs are hidden) sees them.
  WALK_FLAGS = 0x8001007F | DTB_WALK_HIDDEN,
  FIND_ARGUMENTS = 4,
  FIND_OPTIONS = 0,
  FIND_NAME = 1,
  FIND_CLASS = 2,
  FIND_RESULT = 3,
  MSG_TEMPLATE_NAME = 0x2807B1,
  // FIND_OBJECT, offsets from the packet's start.
  FIND_VIEW = 20,
  FIND_PARENT = 28,
  FIND_REQUEST_OPTIONS = 44,
  FIND_REQUEST_NAME = 48,
  FIND_REPLY_BYTES = 36,
  FIND_WIRE_OPTIONS = 0x80004000,
};

bool IsContainer(const _tagDTBOBJECT& object) {
  return (object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0;
}

struct Enumeration {
  const _tagDTBRQU* request;
  SVC_HANDLE cursor;
  uint32_t flags;
  DTB_ENUM_CALLBACK callback;
  SVC_VARIANT* data;
  uint32_t yieldCounter;
  uint32_t depth;  // containers entered; a damaged tree that loops ends with 22
};

// The flags' test of an object, then the callback.
uint32_t Visit(Enumeration& e, _tagDTBOBJECT* object) {
  if ((e.flags & DTB_ENUM_VIRTUAL_ONLY) != 0 &&
      ((object->flags & DTB_OBJECT_FLAG_VIRTUAL) == 0 || object->classId == CNT_DRV_MACHINE))
    return DTB_STATUS_SKIP_SUBTREE;
  if ((e.flags & DTB_ENUM_CONTAINERS_ONLY) != 0 && !IsContainer(*object)) return SVC_OK;
  if ((e.flags & DTB_ENUM_OBJECTS_ONLY) != 0 && IsContainer(*object)) return SVC_OK;
  if ((e.flags & DTB_WALK_UNFILTERED) == 0 && !PrvPassesViewFilter(e.request, *object))
    return SVC_OK;
  return e.callback(e.request, object, e.data);
}

// Other requests run between two children once the counter reaches the flag's mark.
void YieldIfDue(Enumeration& e) SUP_REQUIRES(PrvDatabaseLock()) {
  const bool due = ((e.flags & DTB_ENUM_YIELD_EACH) != 0 && e.yieldCounter == 1) ||
                   ((e.flags & DTB_ENUM_YIELD_25) != 0 && e.yieldCounter == 25) ||
                   ((e.flags & DTB_ENUM_YIELD_10) != 0 && e.yieldCounter == 10);
  if (!due) return;
  e.yieldCounter = 0;
  // A long walk hands the lock to a waiting request: a plain unlock would let it win again.
  if ((e.flags & DTB_ENUM_YIELD_25) != 0) {
    SUP_IGNORE_STATUS(PrvYieldDatabase());
    return;
  }
  const PrvDatabaseUnlocked unlocked;
  SUP_IGNORE_STATUS(SvcPollingDispatch());
}

// The container's subtree, depth first. Each container entered is a push of the cursor's place
// and left by its pop, so the walk keeps its levels on the cursor and its depth in a count:
// however deep the tree, the walk takes no more of the calling thread's stack, which a job's
// task keeps small.
uint32_t SubTree(Enumeration& e, const SVC_GUID& containerId) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t walkOptions = e.flags & WALK_FLAGS;
  if ((e.flags & DTB_ENUM_LOAD) != 0) walkOptions |= 0x100;
  _tagDTBOBJECT child{};
  const auto enter = [&]() SUP_REQUIRES(PrvDatabaseLock()) -> uint32_t {
    if (e.depth >= DTB_MAX_OBJECT_DEPTH) return SVC_DAMAGED;
    const uint32_t pushed = PrvPushCursorPosition(e.request, e.cursor);
    if (pushed != SVC_OK) return pushed;
    ++e.depth;
    return SVC_OK;
  };
  const auto next = [&]() SUP_REQUIRES(PrvDatabaseLock()) -> uint32_t {
    YieldIfDue(e);
    const uint32_t status =
        DtbClsGetNextChildObject(e.request, e.cursor, walkOptions & ~0x103u, &child);
    ++e.yieldCounter;
    return status;
  };
  const uint32_t base = e.depth;
  uint32_t status = enter();
  if (status != SVC_OK) return status;
  status = DtbClsGetFirstChildObject(e.request, e.cursor, &containerId, walkOptions, &child);
  // The first failure ends the walk; every level still entered is popped after it.
  uint32_t failed = SVC_OK;
  while (e.depth > base) {
    if (status == SVC_OK && failed == SVC_OK) {
      const uint32_t result = Visit(e, &child);
      if (result == SVC_OK && IsContainer(child) && (e.flags & DTB_ENUM_NO_DESCENT) == 0) {
        const SVC_GUID id = child.objectId;
        status = enter();
        if (status != SVC_OK) {
          failed = status;
          continue;
        }
        status = DtbClsGetFirstChildObject(e.request, e.cursor, &id, walkOptions, &child);
        continue;
      }
      if (result == SVC_NOT_FOUND) {
        status = SVC_NOT_FOUND;  // ends this level only
        continue;
      }
      if (result != SVC_OK && result != DTB_STATUS_NO_RIGHTS && result != DTB_STATUS_SKIP_SUBTREE) {
        failed = result;
        continue;
      }
      status = next();
      continue;
    }
    if (failed == SVC_OK && status != SVC_NOT_FOUND) failed = status;
    const uint32_t popped = PrvPopCursorPosition(e.request, e.cursor);
    --e.depth;
    if (failed == SVC_OK && popped != SVC_OK) failed = popped;
    if (failed == SVC_OK && e.depth > base) status = next();
  }
  return failed;
}

uint32_t Enumerate(Enumeration& e, const SVC_GUID* rootId) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID root = *rootId;
  SUP_IGNORE_STATUS(DtbClsNormalizeObjectId(e.request, &root));
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(e.request, &root, 0, &object);
  if (status != SVC_OK) return status;
  if ((e.flags & DTB_ENUM_NO_ROOT) == 0) {
    status = Visit(e, &object);
    if (status == SVC_NO_MORE || status == DTB_STATUS_SKIP_SUBTREE) return SVC_OK;
    if (status != SVC_OK) return status;
  }
  if (!IsContainer(object)) return SVC_OK;
  status = SubTree(e, object.objectId);
  return status == SVC_NO_MORE ? uint32_t{SVC_OK} : status;
}

// Loading a container's children from its host before it is searched comes with the host
// scan; until then the catalog's own children are searched.
uint32_t FindCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  const uint32_t options = data[FIND_OPTIONS].value.u32;
  const uint32_t classId = data[FIND_CLASS].value.u32;
  if (classId != DTB_FIND_ANY_CLASS && object->classId != classId) return SVC_OK;
  const char* name = static_cast<const char*>(data[FIND_NAME].value.pointer);
  const bool match = (options & DTB_FIND_WILDCARD) != 0
                         ? SvcCheckMatch(MATCH_MODE_NO_CASE, name, object->name) == SVC_OK
                         : Utf8icmp(name, object->name) == 0;
  if (!match) return SVC_OK;
  // Children whose names keep case may differ only in it: among them the one with the name's
  // bytes wins over the first that matches without regard to case. A subtree find and a
  // wildcard take the first match of the walk.
  const bool settles = (options & (DTB_FIND_WILDCARD | DTB_FIND_SUBTREE)) != 0 ||
                       std::strcmp(name, object->name) == 0;
  if (!settles && EntCheckObjectId(&data[FIND_RESULT].value.guid) == SVC_OK) return SVC_OK;
  data[FIND_RESULT].type = SVC_VT_GUID;
  data[FIND_RESULT].value.guid = object->objectId;
  return settles ? SVC_NO_MORE : SVC_OK;
}

uint32_t FindFlags(uint32_t options) {
  uint32_t flags = DTB_ENUM_NO_ROOT |
                   (options & (uint32_t{DTB_WALK_LINKS_ITSELF} | DTB_FIND_LOAD)) |
                   (options & DTB_OPTION_CLIENT);
  if ((options & DTB_FIND_SUBTREE) == 0) flags |= DTB_ENUM_NO_DESCENT;
  if ((options & DTB_FIND_VIEW_CURSOR) == 0) flags |= DTB_ENUM_PRIVATE_CURSOR;
  if ((options & DTB_WALK_UNFILTERED) != 0) flags |= DTB_WALK_UNFILTERED;
  if ((options & DTB_FIND_LOAD) != 0) flags |= DTB_ENUM_LOAD;
  return flags;
}

// The view cursor's position is kept around a find or template lookup.
template <typename Lookup>
uint32_t KeepingViewPosition(const _tagDTBRQU* request, Lookup lookup)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = DtbClsPushPosition(request, nullptr);
  if (status != SVC_OK) return status;
  status = lookup();
  const uint32_t popped = DtbClsPopPosition(request, nullptr);
  return status != SVC_OK ? status : popped;
}

void PutPropertyKey(const SVC_GUID& id, uint32_t propertyId, uint8_t* key) {
  DtbPutObjectId(key, id);
  bytes::PutU32(key + 16, propertyId);
}

uint32_t WalkProperties(const _tagDTBRQU* request, DTBCUR* cursor, const SVC_GUID* objectId,
                        uint32_t firstId, uint32_t lastId, DTB_PROPERTY_CALLBACK callback,
                        void* data) {
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  PutPropertyKey(objectId != nullptr ? *objectId : SVC_GUID{}, 0, key);
  uint32_t status = SvcFindIndexSeek(cursor->propertyCursor, key);
  while (status == SVC_OK) {
    uint32_t record = 0;
    status = SvcFindNextIndexKey(cursor->propertyCursor, key, &record);
    if (status != SVC_OK) break;
    if (objectId != nullptr && bytes::GetU32(key + 12) != objectId->data[3]) break;
    const uint32_t propertyId = bytes::GetU32(key + 16);
    if (propertyId >= firstId && propertyId <= lastId)
      status = callback(request, key, propertyId, data);
  }
  return status == SVC_NOT_FOUND || status == SVC_NO_MORE ? uint32_t{SVC_OK} : status;
}

}  // namespace

uint32_t DtbClsEnumObjectEx(const _tagDTBRQU* request, SVC_HANDLE cursor, const SVC_GUID* rootId,
                            uint32_t flags, DTB_ENUM_CALLBACK callback, SVC_VARIANT* data) {
  if (request == nullptr || rootId == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  const _tagDTBRQU& engine = DtbGlobals().globalRequest;
  if (request == &engine || (request->view != 0 && request->view == engine.view))
    flags |= DTB_ENUM_PRIVATE_CURSOR;
  Enumeration e{request, cursor, flags, callback, data, 0, 0};
  if ((flags & DTB_ENUM_PRIVATE_CURSOR) != 0) {
    uint32_t status = DtbClsAllocateCursor(request->connection, &e.cursor);
    if (status != SVC_OK) return status;
    status = Enumerate(e, rootId);
    SUP_IGNORE_STATUS(DtbClsReleaseCursor(e.cursor));
    return status;
  }
  return Enumerate(e, rootId);
}

uint32_t DtbClsEnumObject(const _tagDTBRQU* request, const SVC_GUID* rootId, uint32_t flags,
                          DTB_ENUM_CALLBACK callback, SVC_VARIANT* data) {
  return DtbClsEnumObjectEx(request, 0, rootId, flags, callback, data);
}

uint32_t DtbClsEnumObjectChildren(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                  uint32_t flags, DTB_ENUM_CALLBACK callback, SVC_VARIANT* data) {
  return DtbClsEnumObjectEx(request, 0, parentId, flags | DTB_ENUM_DIRECT_CHILDREN, callback, data);
}

uint32_t DtbClsEnumProperties(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t firstId,
                              uint32_t lastId, DTB_PROPERTY_CALLBACK callback, void* data) {
  if (request == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  const PrvPinnedCursor cursor = PrvPinCursor(request, 0, &status);
  if (!cursor.held()) return status;
  // A walk inside a callback saves and restores this one's place; a cursor never placed has
  // none to save, and then none is popped either.
  status = SvcFindIndexPushPosition(cursor->propertyCursor, 0, nullptr);
  if (status == SVC_OK) {
    status = WalkProperties(request, cursor.get(), objectId, firstId, lastId, callback, data);
    SUP_IGNORE_STATUS(SvcFindIndexPopPosition(cursor->propertyCursor, 0, nullptr));
  }
  return status;
}

uint32_t DtbClsFindObjectEx(const _tagDTBRQU* request, const SVC_GUID* parentId, const char* name,
                            uint32_t classId, uint32_t options, SVC_GUID* foundId) {
  if (request == nullptr || parentId == nullptr || name == nullptr || foundId == nullptr)
    return SVC_BAD_ARGUMENT;
  SVC_GUID parent = *parentId;
  uint32_t status = DtbClsNormalizeObjectId(request, &parent);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[FIND_ARGUMENTS] = {};
  arguments[FIND_OPTIONS].type = SVC_VT_NUMBER;
  arguments[FIND_OPTIONS].value.u32 = options;
  arguments[FIND_NAME].type = SVC_VT_POINTER;
  arguments[FIND_NAME].value.pointer = const_cast<char*>(name);
  arguments[FIND_CLASS].type = SVC_VT_NUMBER;
  arguments[FIND_CLASS].value.u32 = classId;
  arguments[FIND_RESULT].type = SVC_VT_GUID;
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&arguments[FIND_RESULT].value.guid));
  return KeepingViewPosition(request, [&]() SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t found =
        DtbClsEnumObject(request, &parent, FindFlags(options), FindCallback, arguments);
    if (found != SVC_OK) return found;
    if (EntCheckObjectId(&arguments[FIND_RESULT].value.guid) != SVC_OK)
      return uint32_t{SVC_NOT_FOUND};
    *foundId = arguments[FIND_RESULT].value.guid;
    return uint32_t{SVC_OK};
  });
}

uint32_t DtbClsFindObject(const _tagDTBRQU* request, const SVC_GUID* parentId, const char* name,
                          uint32_t options, SVC_GUID* foundId) {
  return DtbClsFindObjectEx(request, parentId, name, DTB_FIND_ANY_CLASS, options, foundId);
}

uint32_t PrvFindTemplateNamed(const _tagDTBRQU* request, const SVC_GUID* parentId, uint32_t classId,
                              const char* name, uint32_t walkOptions, SVC_GUID* foundId) {
  if (request == nullptr || parentId == nullptr || name == nullptr || foundId == nullptr)
    return SVC_BAD_ARGUMENT;
  return KeepingViewPosition(request, [&]() SUP_REQUIRES(PrvDatabaseLock()) {
    _tagDTBOBJECT child{};
    uint32_t status = DtbClsGetFirstChildObject(request, 0, parentId, walkOptions, &child);
    while (status == SVC_OK) {
      if (child.classId == classId && (name[0] == 0 || Utf8cmp(child.name, name) == 0)) {
        *foundId = child.objectId;
        return uint32_t{SVC_OK};
      }
      status = DtbClsGetNextChildObject(request, 0, walkOptions & ~0x103u, &child);
    }
    return status;
  });
}

uint32_t DtbClsFindObjectTemplate(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                  const _tagDTBOBJECT* templateObject, uint32_t walkOptions,
                                  SVC_GUID* foundId) {
  if (templateObject == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = PrvFindTemplateNamed(request, parentId, templateObject->classId,
                                               templateObject->name, walkOptions, foundId);
  if (status == SVC_OK) return status;
  return PrvFindTemplateNamed(request, parentId, templateObject->classId,
                              SvcGetMessagePtr(MSG_TEMPLATE_NAME), walkOptions, foundId);
}

// ---- Request 5, FIND_OBJECT ----

uint32_t PrvRpl_DTB_FIND_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length <= FIND_REQUEST_NAME) return SVC_BAD_ARGUMENT;
  const char* name = reinterpret_cast<const char*>(packet + FIND_REQUEST_NAME);
  if (std::memchr(name, 0, length - FIND_REQUEST_NAME) == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + FIND_VIEW);
  SVC_GUID parent = DtbGetObjectId(packet + FIND_PARENT);
  DtbClsByteOrder_ObjId(&parent);
  const uint32_t options = bytes::GetU32(packet + FIND_REQUEST_OPTIONS);
  uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  SVC_GUID found{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsFindObject(request, &parent, name, options | FIND_WIRE_OPTIONS, &found);
      });
  if (status != SVC_OK) return status;
  DtbClsByteOrder_ObjId(&found);
  DtbPutObjectId(packet + kHeader, found);
  return SvcSetCommandLength(packet, FIND_REPLY_BYTES);
}
