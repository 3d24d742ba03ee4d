// Catalog paths and display paths (layout in dbsxpath_int.h).
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpath_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/index.h"
#include "sup/status.h"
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

// The start of a walk down a path: the root, or the macro's object for a macro component 0.
uint32_t StartOf(const _tagDTBRQU* request, const std::vector<Component>& components,
                 SVC_GUID* id) {
  uint32_t status = DtbClsGetFixedObjectId(request, DTB_FIXED_ID_BASE, id);
  if (status != SVC_OK || components.empty()) return status;
  const SVC_GUID root = *id;
  return LclGetComponentMacroObjectId(request, components[0].name.c_str(), &root, id);
}

// The child of the parent by name, in the class or any class for 0. Names compare as the
// object index orders them: exactly only where both sides keep case.
uint32_t FindChild(const SVC_GUID& parent, const Component& component, SVC_GUID* child) {
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor);
  if (status != SVC_OK) return status;
  const bool exactName = component.nameSpace == 3 || component.nameSpace == 4;
  status = PrvSeekObjectKey(cursor, &parent);
  while (status == SVC_OK) {
    uint8_t key[SVC_INDEX_MAX_KEY] = {};
    uint32_t record = 0;
    status = SvcFindNextIndexKey(cursor, key, &record);
    if (status != SVC_OK) break;
    if (bytes::GetU32(key) != parent.data[3]) {
      status = SVC_NOT_FOUND;
      break;
    }
    if (component.classId != 0 && bytes::GetU32(key + KEY_CLASS) != component.classId) continue;
    const char* name = reinterpret_cast<const char*>(key + DTB_OBJECT_KEY_NAME);
    const bool exact = exactName && (bytes::GetU16(key + 8) & DTB_KEY_CASE_SENSITIVE) != 0;
    if ((exact ? Utf8cmp(name, component.name.c_str()) : Utf8icmp(name, component.name.c_str())) ==
        0) {
      status = DtbClsSetRecordId(record, bytes::GetU32(key + KEY_SERIAL), child);
      break;
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  return status == SVC_NO_MORE ? SVC_NOT_FOUND : status;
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
  if (strcasecmp(text, DATABASE_MACHINE) == 0) return SVC_NOT_FOUND;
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
