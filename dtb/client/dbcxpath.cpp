// Catalog client paths: path records built and taken apart in memory, display paths made from
// them, the path requests of the catalog service, and a path added object by object.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = DTB_PATH_HEADER_BYTES;
constexpr uint32_t kIdBytes = 16;
constexpr uint32_t kRootClass = 0x180;
constexpr uint32_t kFirstAddedComponent = 2;  // below the root and the network container

enum : uint32_t {
  PATH_VIEW = 0,
  PATH_ID = 8,
  PATH_STOP_ID = 24,
  PATH_STOP_CLASS = 40,
  PATH_FLAGS = 44,
  PATH_BODY_BYTES = 48,
  MAP_FLAGS = 8,
  MAP_PATH = 12,
  DISPLAY_FLAGS = 8,
  DISPLAY_TEXT = 12,
  EXPAND_TEXT = 8,
  HOST_TEXT = 4,
};

uint32_t Padded(uint32_t nameBytes) {
  return (DTB_COMPONENT_HEADER_BYTES + nameBytes + 3) & ~uint32_t{3};
}

// The name's bytes with its zero; 0 when it is not terminated inside its field.
uint32_t NameBytes(const char* name, uint32_t room) {
  const void* end = std::memchr(name, 0, std::min<uint32_t>(room, DTB_COMPONENT_NAME_BYTES));
  if (end == nullptr) return 0;
  return static_cast<uint32_t>(static_cast<const char*>(end) - name) + 1;
}

// The offset of the component within the record's components; 1032 when the record ends
// first or a component is damaged.
uint32_t ComponentOffset(const _tagDTBPATH* path, uint32_t index, uint32_t* offset) {
  if (path == nullptr || index >= path->count) return DTB_STATUS_NO_COMPONENT;
  const uint32_t length = std::min<uint32_t>(path->length, sizeof path->components);
  uint32_t at = 0;
  for (uint32_t i = 0;; ++i) {
    if (at + DTB_COMPONENT_HEADER_BYTES > length) return DTB_STATUS_NO_COMPONENT;
    const uint32_t name =
        NameBytes(reinterpret_cast<const char*>(path->components) + at + DTB_COMPONENT_HEADER_BYTES,
                  length - at - DTB_COMPONENT_HEADER_BYTES);
    if (name == 0) return DTB_STATUS_NO_COMPONENT;
    if (i == index) break;
    at += Padded(name);
  }
  *offset = at;
  return SVC_OK;
}

void ShowBreaksAsDots(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\r' || *text == '\n') *text = '.';
  }
}

// The first component of the class (behind it with `after`); 0 when none or none behind.
uint32_t FirstShown(const _tagDTBPATH* path, uint32_t startClass, uint32_t after, uint32_t* first) {
  *first = 0;
  if (startClass == 0) return SVC_OK;
  for (uint32_t i = 0; i < path->count; ++i) {
    const _tagDTBCOMP* component = nullptr;
    uint32_t status = EntGetPathComponentPtr(path, i, &component);
    if (status != SVC_OK) return status;
    if (component->classId != startClass) continue;
    const uint32_t shown = after != 0 ? i + 1 : i;
    if (shown < path->count) *first = shown;
    return SVC_OK;
  }
  return SVC_OK;
}

// A path record from a reply: refused unless its length holds within what came; 96 when it
// does not fit in the caller's `size`.
uint32_t TakePath(const uint8_t* at, uint32_t received, uint32_t size, _tagDTBPATH* path) {
  if (received < kHeader) return SVC_DAMAGED;
  const uint32_t length = bytes::GetU32(at);
  if (length > DTB_PATH_COMPONENT_BYTES || length > received - kHeader) return SVC_DAMAGED;
  if (kHeader + length > size) return SVC_BUFFER_TOO_SMALL;
  path->length = length;
  path->count = bytes::GetU32(at + 4);
  std::memcpy(path->components, at + kHeader, length);
  return SVC_OK;
}

// A body of a fixed head and a terminated text behind it.
std::unique_ptr<uint8_t[]> TextBody(uint32_t head, const char* text, uint32_t* bytes) {
  const size_t length = std::strlen(text) + 1;
  if (length > SVC_PACKET_MAX_LENGTH - SVC_PACKET_HEADER_BYTES - head) return nullptr;
  *bytes = head + static_cast<uint32_t>(length);
  auto body = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[*bytes]());
  if (body != nullptr) std::memcpy(body.get() + head, text, length);
  return body;
}

uint32_t PutWireId(uint8_t* at, const SVC_GUID& id) {
  SVC_GUID wire = id;
  DtbClsByteOrder_ObjId(&wire);
  DtbPutObjectId(at, wire);
  return SVC_OK;
}

SVC_GUID GetWireId(const uint8_t* at) {
  SVC_GUID id = DtbGetObjectId(at);
  DtbClsByteOrder_ObjId(&id);
  return id;
}

}  // namespace

// ---- Path records ----

uint32_t EntGetPathLength(const _tagDTBPATH* path) {
  return path != nullptr ? path->length + kHeader : 0;
}

uint32_t EntCopyPath(_tagDTBPATH* destination, const _tagDTBPATH* path, uint32_t size) {
  if (destination == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t whole = std::min<uint32_t>(EntGetPathLength(path), sizeof *path);
  std::memmove(destination, path, std::min(size, whole));
  return SVC_OK;
}

uint32_t EntGetPathComponentLength(const _tagDTBCOMP* component) {
  if (component == nullptr) return 0;
  const uint32_t name = NameBytes(component->name, DTB_COMPONENT_NAME_BYTES);
  return Padded(name != 0 ? name : DTB_COMPONENT_NAME_BYTES);
}

uint32_t EntGetPathComponentPtr(const _tagDTBPATH* path, uint32_t index,
                                const _tagDTBCOMP** component) {
  if (component == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t offset = 0;
  uint32_t status = ComponentOffset(path, index, &offset);
  if (status != SVC_OK) return status;
  *component = reinterpret_cast<const _tagDTBCOMP*>(path->components + offset);
  return SVC_OK;
}

uint32_t EntGetPathComponent(const _tagDTBPATH* path, uint32_t index, _tagDTBCOMP* component) {
  const _tagDTBCOMP* found = nullptr;
  uint32_t status = EntGetPathComponentPtr(path, index, &found);
  if (status != SVC_OK) return status;
  return EntCopyPathComponent(component, found);
}

uint32_t EntCopyPathComponent(_tagDTBCOMP* destination, const _tagDTBCOMP* component) {
  if (destination == nullptr || component == nullptr) return SVC_BAD_ARGUMENT;
  std::memmove(destination, component, EntGetPathComponentLength(component));
  return SVC_OK;
}

uint32_t EntAppendPathComponent(_tagDTBPATH* path, const _tagDTBCOMP* component, uint32_t size) {
  if (path == nullptr || component == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t bytes = EntGetPathComponentLength(component);
  const uint64_t whole = uint64_t{kHeader} + path->length + bytes;
  if (whole > size || path->length + bytes > sizeof path->components) return DTB_STATUS_NO_ROOM;
  std::memcpy(path->components + path->length, component, bytes);
  path->length += bytes;
  path->count += 1;
  return SVC_OK;
}

uint32_t EntAppendPathObject(_tagDTBPATH* path, const _tagDTBOBJECT* record, uint32_t size) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBCOMP component{};
  component.classId = record->classId;
  component.nameSpace = static_cast<uint16_t>(record->nameSpace);
  component.kind = static_cast<uint16_t>(record->kind);
  const uint32_t name = NameBytes(record->name, sizeof record->name);
  if (name == 0) return SVC_BAD_ARGUMENT;
  std::memcpy(component.name, record->name, name);
  return EntAppendPathComponent(path, &component, size);
}

uint32_t EntGetPathFromString(const char* text, uint32_t size, _tagDTBPATH* path) {
  if (text == nullptr || path == nullptr || size < kHeader) return SVC_BAD_ARGUMENT;
  std::memset(path, 0, std::min<size_t>(size, sizeof *path));
  for (const char* at = text; *at != '\0';) {
    const size_t piece = std::strcspn(at, "/\\");
    if (piece >= DTB_COMPONENT_NAME_BYTES) return SVC_BAD_ARGUMENT;
    if (piece != 0) {
      _tagDTBCOMP component{};
      component.nameSpace = DTB_TEXT_NAME_SPACE;
      std::memcpy(component.name, at, piece);
      uint32_t status = EntAppendPathComponent(path, &component, size);
      if (status != SVC_OK) return status;
    }
    at += piece;
    if (*at != '\0') ++at;
  }
  return SVC_OK;
}

uint32_t EntConvertToDisplayPathEx(const _tagDTBPATH* path, uint32_t startClass, uint32_t after,
                                   uint32_t size, char* text) {
  if (path == nullptr || text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  text[0] = '\0';
  uint32_t first = 0;
  uint32_t status = FirstShown(path, startClass, after, &first);
  if (status != SVC_OK) return status;
  bool slash = startClass == 0 || startClass == kRootClass;
  uint32_t used = 1;  // the terminating zero
  for (uint32_t i = first; i < path->count; ++i) {
    const _tagDTBCOMP* component = nullptr;
    status = EntGetPathComponentPtr(path, i, &component);
    if (status != SVC_OK) return status;
    const uint32_t name = NameBytes(component->name, DTB_COMPONENT_NAME_BYTES);
    if (size - used < name + 1) break;
    if (slash) text[used++ - 1] = '/';
    std::memcpy(text + used - 1, component->name, name);
    used += name - 1;
    slash = true;
  }
  ShowBreaksAsDots(text);
  return SVC_OK;
}

uint32_t EntConvertToDisplayPath(const _tagDTBPATH* path, uint32_t startClass, uint32_t size,
                                 char* text) {
  return EntConvertToDisplayPathEx(path, startClass, 0, size, text);
}

// ---- Requests ----

uint32_t EntGetPathEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* stopId,
                      uint32_t stopClass, uint32_t flags, uint32_t size, _tagDTBPATH* path) {
  if (objectId == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[kHeader + DTB_PATH_COMPONENT_BYTES];
  uint32_t received = 0;
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[PATH_BODY_BYTES] = {};
    bytes::PutU64(body + PATH_VIEW, serverView);
    SUP_IGNORE_STATUS(PutWireId(body + PATH_ID, *objectId));
    if (stopId != nullptr) SUP_IGNORE_STATUS(PutWireId(body + PATH_STOP_ID, *stopId));
    bytes::PutU32(body + PATH_STOP_CLASS, stopClass);
    bytes::PutU32(body + PATH_FLAGS, flags);
    DTB_REPLY where{reply, sizeof reply, false};
    where.received = &received;
    return PrvDtbRequest(connection, DTB_REQUEST_GET_PATH, body, sizeof body, where);
  });
  if (status != SVC_OK) return status;
  return TakePath(reply, received, size, path);
}

uint32_t EntGetPath(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t stopClass, uint32_t size,
                    _tagDTBPATH* path) {
  return EntGetPathEx(view, objectId, nullptr, stopClass, 0, size, path);
}

uint32_t EntMapPathToObjectIdEx(SVC_HANDLE view, const _tagDTBPATH* path, uint32_t flags,
                                SVC_GUID* objectId) {
  if (path == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  if (path->length > DTB_PATH_COMPONENT_BYTES) return DTB_STATUS_NO_ROOM;
  uint8_t body[MAP_PATH + kHeader + DTB_PATH_COMPONENT_BYTES] = {};
  const uint32_t bytes = MAP_PATH + kHeader + path->length;
  bytes::PutU32(body + MAP_FLAGS, flags);
  bytes::PutU32(body + MAP_PATH, path->length);
  bytes::PutU32(body + MAP_PATH + 4, path->count);
  std::memcpy(body + MAP_PATH + kHeader, path->components, path->length);
  uint8_t reply[kIdBytes] = {};
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    bytes::PutU64(body + PATH_VIEW, serverView);
    return PrvDtbRequest(connection, DTB_REQUEST_MAP_PATH_TO_OBJECT_ID, body, bytes,
                         {reply, sizeof reply, false});
  });
  if (status == SVC_OK) *objectId = GetWireId(reply);
  return status;
}

uint32_t EntMapPathToObjectId(SVC_HANDLE view, const _tagDTBPATH* path, SVC_GUID* objectId) {
  return EntMapPathToObjectIdEx(view, path, 0, objectId);
}

uint32_t EntGetPathFromDisplayPathEx(SVC_HANDLE view, const char* text, uint32_t size,
                                     uint32_t flags, _tagDTBPATH* path, SVC_GUID* objectId) {
  if (text == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t bytes = 0;
  std::unique_ptr<uint8_t[]> body = TextBody(DISPLAY_TEXT, text, &bytes);
  if (body == nullptr) return SVC_NO_MEMORY;
  bytes::PutU32(body.get() + DISPLAY_FLAGS, flags);
  uint8_t reply[kIdBytes + kHeader + DTB_PATH_COMPONENT_BYTES];
  uint32_t received = 0;
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    bytes::PutU64(body.get() + PATH_VIEW, serverView);
    DTB_REPLY where{reply, sizeof reply, false};
    where.received = &received;
    return PrvDtbRequest(connection, DTB_REQUEST_GET_PATH_FROM_DISPLAY_PATH, body.get(), bytes,
                         where);
  });
  if (status != SVC_OK) return status;
  if (received < kIdBytes) return SVC_DAMAGED;
  status = TakePath(reply + kIdBytes, received - kIdBytes, size, path);
  if (status == SVC_OK && objectId != nullptr) *objectId = GetWireId(reply);
  return status;
}

uint32_t EntGetPathFromDisplayPath(SVC_HANDLE view, const char* text, uint32_t size,
                                   _tagDTBPATH* path) {
  return EntGetPathFromDisplayPathEx(view, text, size, 1, path, nullptr);
}

uint32_t EntExpandDisplayPath(SVC_HANDLE view, const char* text, uint32_t size, char* expanded) {
  if (text == nullptr || expanded == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  uint32_t bytes = 0;
  std::unique_ptr<uint8_t[]> body = TextBody(EXPAND_TEXT, text, &bytes);
  if (body == nullptr) return SVC_NO_MEMORY;
  auto reply = std::unique_ptr<char[]>(new (std::nothrow) char[size]());
  if (reply == nullptr) return SVC_NO_MEMORY;
  uint32_t received = 0;
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    bytes::PutU64(body.get() + PATH_VIEW, serverView);
    DTB_REPLY where{reinterpret_cast<uint8_t*>(reply.get()), size, false};
    where.received = &received;
    return PrvDtbRequest(connection, DTB_REQUEST_EXPAND_DISPLAY_PATH, body.get(), bytes, where);
  });
  if (status != SVC_OK) return status;
  const uint32_t kept = std::min(received, size - 1);
  std::memcpy(expanded, reply.get(), kept);
  expanded[kept] = '\0';
  return SVC_OK;
}

uint32_t EntDetermineHostObjectIdFromDisplayPath(SVC_HANDLE view, const char* text,
                                                 SVC_GUID* objectId) {
  if (text == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t bytes = 0;
  std::unique_ptr<uint8_t[]> body = TextBody(HOST_TEXT, text, &bytes);
  if (body == nullptr) return SVC_NO_MEMORY;
  uint8_t reply[kIdBytes] = {};
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    bytes::PutU32(body.get(), static_cast<uint32_t>(serverView));
    return PrvDtbRequest(connection, DTB_REQUEST_GET_HOST_OBJID_DISPLAY_PATH, body.get(), bytes,
                         {reply, sizeof reply, false});
  });
  if (status == SVC_OK) *objectId = GetWireId(reply);
  return status;
}

// ---- Display paths of objects ----

namespace {

uint32_t DisplayPath(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* stopId,
                     uint32_t stopClass, uint32_t flags, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  auto path = std::unique_ptr<_tagDTBPATH>(new (std::nothrow) _tagDTBPATH{});
  if (path == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      EntGetPathEx(view, objectId, stopId, stopClass, flags, DTB_PATH_BUFFER_BYTES, path.get());
  if (status != SVC_OK) return status;
  return EntConvertToDisplayPath(path.get(), 0, size, text);
}

}  // namespace

uint32_t EntGetDisplayPath(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t stopClass,
                           uint32_t size, char* text) {
  return DisplayPath(view, objectId, nullptr, stopClass, 0, size, text);
}

uint32_t EntGetDisplayPathExEx(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t stopClass,
                               uint32_t flags, uint32_t size, char* text) {
  return DisplayPath(view, objectId, nullptr, stopClass, flags, size, text);
}

uint32_t EntGetDisplayPathEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* stopId,
                             uint32_t size, char* text) {
  return DisplayPath(view, objectId, stopId, DTB_NO_STOP_CLASS, 0, size, text);
}

// ---- A path added object by object ----

uint32_t EntAddDtbPath(SVC_HANDLE view, const _tagDTBPATH* path, const uint64_t* dataSize,
                       SVC_GUID* objectId) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID parent{};
  SUP_IGNORE_STATUS(EntGetFixedObjectId(DTB_FIXED_NETWORK, &parent));
  for (uint32_t i = kFirstAddedComponent; i < path->count; ++i) {
    const _tagDTBCOMP* component = nullptr;
    uint32_t status = EntGetPathComponentPtr(path, i, &component);
    if (status != SVC_OK) return status;
    _tagDTBOBJECT record{};
    record.classId = component->classId;
    record.nameSpace = component->nameSpace;
    record.kind = component->kind;
    std::memcpy(record.name, component->name, NameBytes(component->name, DTB_COMPONENT_NAME_BYTES));
    if (i + 1 == path->count && dataSize != nullptr) {
      record.dataSizeLow = static_cast<uint32_t>(*dataSize);
      record.dataSizeHigh = static_cast<uint32_t>(*dataSize >> 32);
    }
    SVC_GUID added{};
    status = EntAddObject(view, &parent, 0, &record, &added);
    if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
    parent = added;
  }
  if (objectId != nullptr) *objectId = parent;
  return SVC_OK;
}
