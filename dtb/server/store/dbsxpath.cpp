// Catalog paths and display paths (layout in dbsxpath_int.h).
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpath_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t COMPONENT_NAME = 8;
constexpr uint32_t KEY_SERIAL = 4;
constexpr uint32_t KEY_CLASS = 10;

struct Component {
  uint32_t classId;
  uint16_t nameSpace;
  uint16_t subClass;
  std::string name;
};

uint32_t ComponentBytes(const std::string& name) {
  return (COMPONENT_NAME + static_cast<uint32_t>(name.size()) + 1 + 3) & ~3u;
}

// Writes the components, top first; 1058 once the byte length would reach the limit.
uint32_t WritePath(const std::vector<Component>& components, uint8_t* path) {
  uint32_t at = 0;
  for (const Component& c : components) {
    const uint32_t bytes = ComponentBytes(c.name);
    if (at + bytes >= DTB_PATH_MAX_BYTES - 1) return DTB_STATUS_PATH_TOO_LONG;
    uint8_t* out = path + DTB_PATH_HEAD_BYTES + at;
    std::memset(out, 0, bytes);
    bytes::PutU32(out, c.classId);
    bytes::PutU16(out + 4, c.nameSpace);
    bytes::PutU16(out + 6, c.subClass);
    std::memcpy(out + COMPONENT_NAME, c.name.data(), c.name.size());
    at += bytes;
  }
  bytes::PutU32(path, at);
  bytes::PutU32(path + 4, static_cast<uint32_t>(components.size()));
  return SVC_OK;
}

// The components of a record; 36 for one that runs past its byte length or the limit.
uint32_t ReadPath(const uint8_t* path, std::vector<Component>* components) {
  const uint32_t length = bytes::GetU32(path);
  const uint32_t count = bytes::GetU32(path + 4);
  if (length > DTB_PATH_MAX_BYTES) return SVC_BAD_ARGUMENT;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + COMPONENT_NAME >= length) return SVC_BAD_ARGUMENT;
    const uint8_t* in = path + DTB_PATH_HEAD_BYTES + at;
    const void* end = std::memchr(in + COMPONENT_NAME, 0, length - at - COMPONENT_NAME);
    if (end == nullptr) return SVC_BAD_ARGUMENT;
    Component c{bytes::GetU32(in), bytes::GetU16(in + 4), bytes::GetU16(in + 6),
                std::string(reinterpret_cast<const char*>(in + COMPONENT_NAME),
                            static_cast<const uint8_t*>(end) - (in + COMPONENT_NAME))};
    at += ComponentBytes(c.name);
    components->push_back(std::move(c));
  }
  return SVC_OK;
}

struct Macro {
  const char* text;
  uint32_t fixed;
};

constexpr Macro MACROS[] = {
    {"%Root%", 0},
    {"%Home%", 1},
    {"%Network%", 2},
    {"%Security%", 3},
    {"%Template%", 4},
    {"%LoggedUser%", 5},
    {"%LoggedHome%", 6},
    {"%LoggedGuiProfile%", 7},
    {"%LoggedChrProfile%", 8},
    {"%Task%", 12},
    {"%Printers%", 14},
    {"%Reports%", 15},
    {"%Datbase%", 16},
    {"%ControlDevices%", 17},
    {"%ControlLoaders%", 18},
};
constexpr const char* DATABASE_MACHINE = "%databaseMachine%";

bool IsMacro(const std::string& text) {
  if (strcasecmp(text.c_str(), DATABASE_MACHINE) == 0) return true;
  for (const Macro& m : MACROS)
    if (strcasecmp(text.c_str(), m.text) == 0) return true;
  return false;
}

// The catalog server's own machine: the first registered machine object that is this node's
// object. The node's id is taken as known now; the database lock is held, so nothing waits.
uint32_t DatabaseMachine(SVC_GUID* id) {
  SVC_GUID node{};
  if (SvcGetNodeObjectIdEx(0, &node) != SVC_OK) return SVC_NOT_FOUND;
  DTB_REG_FACTS facts{};
  for (SVC_HANDLE after = 0; PrvRegNextFacts(after, &facts) == SVC_OK; after = facts.entry) {
    if (facts.classId == DTB_CLASS_MACHINE && DtbSameObjectId(facts.objectId, node)) {
      *id = facts.objectId;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

// The start of a walk down a path: the root, or the macro's object for a macro component 0.
uint32_t StartOf(const _tagDTBRQU* request, const std::vector<Component>& components,
                 SVC_GUID* id) {
  uint32_t status = DtbClsGetFixedObjectId(request, DTB_FIXED_ID_BASE, id);
  if (status != SVC_OK || components.empty()) return status;
  const SVC_GUID root = *id;
  return LclGetComponentMacroObjectId(request, components[0].name.c_str(), &root, id);
}

// The child of the parent by name, in the class or any class for 0. Names compare as the
// object index orders them: exactly only where both sides keep case. Where several children
// match without regard to case (names that keep case may differ only in it), the one whose
// name has the same bytes wins, else the first.
uint32_t FindChild(const SVC_GUID& parent, const Component& component, SVC_GUID* child) {
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor);
  if (status != SVC_OK) return status;
  const bool exactName = component.nameSpace == 3 || component.nameSpace == 4;
  bool found = false;
  status = PrvSeekObjectKey(cursor, &parent);
  while (status == SVC_OK) {
    uint8_t key[SVC_INDEX_MAX_KEY] = {};
    uint32_t record = 0;
    status = SvcFindNextIndexKey(cursor, key, &record);
    if (status != SVC_OK || bytes::GetU32(key) != parent.data[3]) break;
    if (component.classId != 0 && bytes::GetU32(key + KEY_CLASS) != component.classId) continue;
    const char* name = reinterpret_cast<const char*>(key + DTB_OBJECT_KEY_NAME);
    const bool exact = exactName && (bytes::GetU16(key + 8) & DTB_KEY_CASE_SENSITIVE) != 0;
    if ((exact ? Utf8cmp(name, component.name.c_str()) : Utf8icmp(name, component.name.c_str())) !=
        0)
      continue;
    const bool sameBytes = std::strcmp(name, component.name.c_str()) == 0;
    if (found && !sameBytes) continue;
    status = DtbClsSetRecordId(record, bytes::GetU32(key + KEY_SERIAL), child);
    if (status != SVC_OK) break;
    found = true;
    if (sameBytes) break;
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  // The children end with another parent's key or the index's end.
  const bool ended = status == SVC_OK || status == SVC_NOT_FOUND || status == SVC_NO_MORE;
  if (ended) return found ? SVC_OK : SVC_NOT_FOUND;
  return status;
}

}  // namespace

uint32_t DtbClsGetPathExEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                           const SVC_GUID* stopId, uint32_t stopClass, uint32_t options,
                           uint8_t* path) {
  if (objectId == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID at = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &at);
  if (status != SVC_OK) return status;
  std::vector<Component> upward;
  uint32_t bytes = 0;
  // The byte limit also ends the walk of a damaged tree whose parents loop.
  while (EntCheckObjectId(&at) == SVC_OK) {
    _tagDTBOBJECT object{};
    status = DtbClsGetObject(request, &at, options, &object);
    if (status != SVC_OK) return status;
    Component c{object.classId, static_cast<uint16_t>(object.nameSpace), 0,
                std::string(object.name, strnlen(object.name, sizeof object.name))};
    bytes += ComponentBytes(c.name);
    if (bytes >= DTB_PATH_MAX_BYTES - 1) return DTB_STATUS_PATH_TOO_LONG;
    upward.push_back(std::move(c));
    if (object.classId == stopClass) break;
    at = object.parentObjectId;
    if (stopId != nullptr && DtbSameObjectId(at, *stopId)) break;
  }
  return WritePath(std::vector<Component>(upward.rbegin(), upward.rend()), path);
}

uint32_t DtbClsGetPathEx(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t stopClass,
                         uint32_t options, uint8_t* path) {
  return DtbClsGetPathExEx(request, objectId, nullptr, stopClass, options, path);
}

uint32_t DtbClsGetPath(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t stopClass,
                       uint8_t* path) {
  return DtbClsGetPathExEx(request, objectId, nullptr, stopClass, 0, path);
}

uint32_t PrvConvertToDisplayPath(const uint8_t* path, uint32_t size, char* text) {
  if (path == nullptr || text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  std::vector<Component> components;
  const uint32_t status = ReadPath(path, &components);
  if (status != SVC_OK) return status;
  std::string display;
  for (const Component& c : components) {
    display += '/';
    for (char ch : c.name) display += (ch == '\r' || ch == '\n') ? '.' : ch;
  }
  PrvCopyTextCut(display.c_str(), size, text);
  return SVC_OK;
}

uint32_t PrvGetPathFromString(const char* text, uint8_t* path) {
  if (text == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  std::vector<Component> components;
  std::string name;
  for (const char* p = text;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (!name.empty()) components.push_back({0, DTB_PATH_TEXT_NAME_SPACE, 0, name});
      name.clear();
      if (*p == '\0') break;
    } else {
      name += *p;
    }
  }
  return WritePath(components, path);
}

uint32_t DtbClsGetDisplayPathEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                uint32_t stopClass, uint32_t options, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  uint8_t path[DTB_PATH_RECORD_BYTES];
  const uint32_t status = DtbClsGetPathExEx(request, objectId, nullptr, stopClass, options, path);
  if (status != SVC_OK) return status;
  return PrvConvertToDisplayPath(path, size, text);
}

uint32_t DtbClsGetDisplayPath(const _tagDTBRQU* request, const SVC_GUID* objectId,
                              uint32_t stopClass, uint32_t size, char* text) {
  return DtbClsGetDisplayPathEx(request, objectId, stopClass, DTB_GET_DISPLAY_PATH_OPTIONS, size,
                                text);
}

uint32_t LclGetComponentMacroObjectId(const _tagDTBRQU* request, const char* text,
                                      const SVC_GUID* defaultId, SVC_GUID* id) {
  if (text == nullptr || defaultId == nullptr || id == nullptr) return SVC_BAD_ARGUMENT;
  for (const Macro& m : MACROS)
    if (strcasecmp(text, m.text) == 0)
      return DtbClsGetFixedObjectId(request, DTB_FIXED_ID_BASE + m.fixed, id);
  if (strcasecmp(text, DATABASE_MACHINE) == 0) return DatabaseMachine(id);
  *id = *defaultId;
  return SVC_OK;
}

uint32_t DtbClsMapPathToObjectIdEx(const _tagDTBRQU* request, const uint8_t* path, uint32_t,
                                   SVC_GUID* objectId) {
  if (path == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  std::vector<Component> components;
  uint32_t status = ReadPath(path, &components);
  if (status != SVC_OK) return status;
  SVC_GUID at{};
  status = StartOf(request, components, &at);
  for (size_t i = 1; status == SVC_OK && i < components.size(); ++i) {
    SVC_GUID child{};
    status = FindChild(at, components[i], &child);
    // Each object on the way is read as the caller, so a name the caller may not see is no
    // answer either.
    _tagDTBOBJECT seen{};
    if (status == SVC_OK) status = DtbClsGetObject(request, &child, 0, &seen);
    at = child;
  }
  if (status == SVC_OK) *objectId = at;
  return status;
}

uint32_t DtbClsMapPathToObjectId(const _tagDTBRQU* request, const uint8_t* path,
                                 SVC_GUID* objectId) {
  return DtbClsMapPathToObjectIdEx(request, path, 0, objectId);
}

uint32_t DtbClsExpandDisplayPath(const _tagDTBRQU* request, const char* displayPath, uint32_t size,
                                 char* text) {
  if (displayPath == nullptr || text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  uint8_t path[DTB_PATH_RECORD_BYTES];
  uint32_t status = PrvGetPathFromString(displayPath, path);
  if (status != SVC_OK) return status;
  std::vector<Component> components;
  status = ReadPath(path, &components);
  if (status != SVC_OK) return status;
  if (components.empty() || !IsMacro(components[0].name)) {
    PrvCopyTextCut(displayPath, size, text);
    return SVC_OK;
  }
  const SVC_GUID none{};
  SVC_GUID start{};
  status = LclGetComponentMacroObjectId(request, components[0].name.c_str(), &none, &start);
  if (status == SVC_OK) status = DtbClsGetDisplayPathEx(request, &start, 0, 0, size, text);
  if (status != SVC_OK) return status;
  size_t used = std::strlen(text);
  for (size_t i = 1; i < components.size(); ++i) {
    const std::string& name = components[i].name;
    if (used + 1 + name.size() + 1 > size) break;
    text[used++] = '/';
    std::memcpy(text + used, name.c_str(), name.size() + 1);
    used += name.size();
  }
  return SVC_OK;
}

uint32_t DtbClsDetermineHostObjectIdFromDisplayPath(const _tagDTBRQU* request,
                                                    const char* displayPath, _tagDTBOBJECT* host) {
  if (displayPath == nullptr || host == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t path[DTB_PATH_RECORD_BYTES];
  uint32_t status = PrvGetPathFromString(displayPath, path);
  std::vector<Component> components;
  if (status == SVC_OK) status = ReadPath(path, &components);
  SVC_GUID at{};
  if (status == SVC_OK) status = StartOf(request, components, &at);
  for (size_t i = 1; status == SVC_OK; ++i) {
    _tagDTBOBJECT object{};
    status = DtbClsGetObject(request, &at, 0, &object);
    if (status != SVC_OK) break;
    if (object.classId == CNT_DRV_MACHINE) {
      *host = object;
      return SVC_OK;
    }
    if (i >= components.size()) return SVC_NOT_FOUND;
    SVC_GUID child{};
    status = FindChild(at, components[i], &child);
    at = child;
  }
  return status;
}

const char* PrvGetObjectPath_Debug(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  static char text[DTB_PATH_MAX_BYTES];
  if (DtbClsGetDisplayPathEx(request, objectId, 0, 0, sizeof text, text) != SVC_OK) text[0] = '\0';
  return text;
}

// ---- Requests ----

namespace {

constexpr uint32_t HEADER = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t AT_VIEW = 20;
constexpr uint32_t AT_ID = 28;
constexpr uint32_t AT_FLAG = 28;
// GET_PATH: 20 view, 28 object id, 44 stop object id (zero: none), 60 stop class, 64 options.
constexpr uint32_t AT_STOP_ID = 44;
constexpr uint32_t AT_STOP_CLASS = 60;
constexpr uint32_t AT_OPTIONS = 64;
constexpr uint32_t GET_PATH_BYTES = 68;
constexpr uint32_t AT_PATH = 32;
constexpr uint32_t AT_EXPAND_TEXT = 28;
constexpr uint32_t AT_HOST_TEXT = 24;
constexpr uint32_t ID_BYTES = 16;

uint32_t PathBytes(const uint8_t* path) {
  return DTB_PATH_HEAD_BYTES + bytes::GetU32(path);
}

// The terminated text at the offset; 36 when the packet ends first.
uint32_t TextAt(const uint8_t* packet, uint32_t length, uint32_t at, const char** text) {
  if (length <= at || std::memchr(packet + at, 0, length - at) == nullptr) return SVC_BAD_ARGUMENT;
  *text = reinterpret_cast<const char*>(packet + at);
  return SVC_OK;
}

// Grows the connection's buffer to the reply and writes its body after the header.
uint32_t PutReply(SVC_HANDLE connection, const std::vector<uint8_t>& body) {
  uint8_t* reply = nullptr;
  const uint32_t total = HEADER + static_cast<uint32_t>(body.size());
  const uint32_t status = SvcResizeConnectionBuffer(connection, total, &reply);
  if (status != SVC_OK) return status;
  std::memcpy(reply + HEADER, body.data(), body.size());
  return SvcSetCommandLength(reply, total);
}

std::vector<uint8_t> IdAndPath(const SVC_GUID* id, const uint8_t* path) {
  std::vector<uint8_t> body(id != nullptr ? ID_BYTES : 0);
  if (id != nullptr) {
    SVC_GUID wire = *id;
    DtbClsByteOrder_ObjId(&wire);
    DtbPutObjectId(body.data(), wire);
  }
  if (path != nullptr) body.insert(body.end(), path, path + PathBytes(path));
  return body;
}

}  // namespace

uint32_t PrvRpl_DTB_GET_PATH(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (length < GET_PATH_BYTES) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + AT_VIEW);
  SVC_GUID id = DtbGetObjectId(packet + AT_ID);
  DtbClsByteOrder_ObjId(&id);
  SVC_GUID stopId = DtbGetObjectId(packet + AT_STOP_ID);
  DtbClsByteOrder_ObjId(&stopId);
  const SVC_GUID* stop =
      std::all_of(stopId.data, stopId.data + 4, [](uint32_t w) { return w == 0; }) ? nullptr
                                                                                   : &stopId;
  const uint32_t stopClass = bytes::GetU32(packet + AT_STOP_CLASS);
  const uint32_t options = bytes::GetU32(packet + AT_OPTIONS);
  uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> path(DTB_PATH_RECORD_BYTES);
  status = PrvServeRequest(connection, view,
                           [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                             return DtbClsGetPathExEx(request, &id, stop, stopClass,
                                                      options | DTB_OPTION_CLIENT, path.data());
                           });
  if (status != SVC_OK) return status;
  return PutReply(connection, IdAndPath(nullptr, path.data()));
}

uint32_t PrvRpl_DTB_MAP_PATH_TO_OBJECT_ID(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                          uint8_t* packet) {
  if (length < AT_PATH + DTB_PATH_HEAD_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t pathBytes = PathBytes(packet + AT_PATH);
  if (bytes::GetU32(packet + AT_PATH) > DTB_PATH_MAX_BYTES || length - AT_PATH < pathBytes)
    return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + AT_VIEW);
  const uint32_t flag = bytes::GetU32(packet + AT_FLAG);
  std::vector<uint8_t> path(packet + AT_PATH, packet + AT_PATH + pathBytes);
  SVC_GUID id{};
  const uint32_t status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsMapPathToObjectIdEx(request, path.data(), flag, &id);
      });
  if (status != SVC_OK) return status;
  return PutReply(connection, IdAndPath(&id, nullptr));
}

uint32_t PrvRpl_DTB_GET_PATH_FROM_DISPLAY_PATH(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                               uint8_t* packet) {
  const char* text = nullptr;
  uint32_t status = TextAt(packet, length, AT_PATH, &text);
  if (status != SVC_OK) return status;
  const SVC_HANDLE view = bytes::GetU64(packet + AT_VIEW);
  const uint32_t flag = bytes::GetU32(packet + AT_FLAG);
  std::vector<uint8_t> parsed(DTB_PATH_RECORD_BYTES);
  std::vector<uint8_t> path(DTB_PATH_RECORD_BYTES);
  SVC_GUID id{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        uint32_t result = PrvGetPathFromString(text, parsed.data());
        if (result == SVC_OK) result = DtbClsMapPathToObjectIdEx(request, parsed.data(), flag, &id);
        if (result == SVC_OK)
          result = DtbClsGetPathEx(request, &id, 0, DTB_OPTION_CLIENT, path.data());
        return result;
      });
  if (status != SVC_OK) return status;
  return PutReply(connection, IdAndPath(&id, path.data()));
}

uint32_t PrvRpl_DTB_EXPAND_DISPLAY_PATH(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                        uint8_t* packet) {
  const char* text = nullptr;
  uint32_t status = TextAt(packet, length, AT_EXPAND_TEXT, &text);
  if (status != SVC_OK) return status;
  const SVC_HANDLE view = bytes::GetU64(packet + AT_VIEW);
  std::vector<char> expanded(DTB_PATH_MAX_BYTES);
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsExpandDisplayPath(request, text, DTB_PATH_MAX_BYTES, expanded.data());
      });
  if (status != SVC_OK) return status;
  const size_t bytes = std::strlen(expanded.data()) + 1;
  return PutReply(connection, std::vector<uint8_t>(expanded.begin(), expanded.begin() + bytes));
}

uint32_t PrvRpl_DTB_GET_HOST_OBJID_DISPLAY_PATH(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                                uint8_t* packet) {
  const char* text = nullptr;
  uint32_t status = TextAt(packet, length, AT_HOST_TEXT, &text);
  if (status != SVC_OK) return status;
  // The request carries the view's low half only; its high word is the view type. A zero half
  // stays zero, so it is refused like any view 0 from the wire.
  const uint32_t low = bytes::GetU32(packet + AT_VIEW);
  const SVC_HANDLE view = low == 0 ? 0 : (SVC_HANDLE{HANDLE_TYPE_VIEW} << 32 | low);
  _tagDTBOBJECT host{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsDetermineHostObjectIdFromDisplayPath(request, text, &host);
      });
  if (status != SVC_OK) return status;
  // The reply keeps the request's length, but never cuts the id short.
  uint8_t* reply = packet;
  const uint32_t total = length > HEADER + ID_BYTES ? length : HEADER + ID_BYTES;
  if (total > length) {
    status = SvcResizeConnectionBuffer(connection, total, &reply);
    if (status != SVC_OK) return status;
  }
  SVC_GUID wire = host.objectId;
  DtbClsByteOrder_ObjId(&wire);
  DtbPutObjectId(reply + HEADER, wire);
  return SvcSetCommandLength(reply, total);
}
