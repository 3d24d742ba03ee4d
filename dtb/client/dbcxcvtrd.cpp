// Reader of the old version-6 catalog files: headers, records, objects with their joined
// names, properties, instances, media clusters and the path of an old object. Nothing read
// is trusted: record numbers, counts and chains are held to the file's size before use.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "dbcxcvt_int.h"
#include "dtb/class.h"
#include "sup/bytes.h"
#include "sup/convert.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHold[DTB_CVT_KINDS] = {DTB_CVT_OBJECT_HOLD, DTB_CVT_INSTANCE_HOLD,
                                           DTB_CVT_MEDIA_HOLD, DTB_CVT_PROPERTY_HOLD};
// The fields each kind's reader uses lie below these sizes.
constexpr uint32_t kMinimum[DTB_CVT_KINDS] = {96, 40, 16, 20};

constexpr uint32_t kClassMachine = 0x403;
constexpr uint32_t kClassVolume = 0x601;
constexpr uint32_t kClassDirectory = 0x602;
constexpr uint32_t kClassFileSystem = 0x600;
constexpr uint32_t kClassOldSpecial = 0x41C;
constexpr uint32_t kNameSpaceDisplay = 5;
constexpr uint32_t kMsgFileSystem = 0x2803AE;
constexpr uint32_t kNamePiece = 94;
constexpr uint32_t kContinuationPiece = 16;
// Enough of a name to fill the current record's field whatever its pieces hold.
constexpr size_t kNameGather = 4 * DTB_OBJECT_NAME_BYTES;

using bytes::GetU32;

std::string PieceText(const std::vector<uint8_t>& record, uint32_t from) {
  const char* text = reinterpret_cast<const char*>(record.data() + from);
  return std::string(text, strnlen(text, record.size() - from));
}

// UTF-8 as it is, else taken as local multi-byte text; cut on a whole character.
void PutName(const std::string& joined, char* name) {
  std::memset(name, 0, DTB_OBJECT_NAME_BYTES);
  if (Utf8Valid(joined.c_str()) == 0) {
    MbcsToUtf8(name, joined.c_str(), DTB_OBJECT_NAME_BYTES);
    name[DTB_OBJECT_NAME_BYTES - 1] = 0;
    return;
  }
  size_t length = std::min(joined.size(), size_t{DTB_OBJECT_NAME_BYTES - 1});
  if (length < joined.size())
    while (length > 0 && (static_cast<uint8_t>(joined[length]) & 0xC0) == 0x80) --length;
  std::memcpy(name, joined.data(), length);
}

uint32_t JoinName(const DTB_CVT_DATABASE& db, const std::vector<uint8_t>& record,
                  std::string* joined) {
  const DTB_CVT_FILE& file = db.files[DTB_CVT_OBJECTS];
  *joined = PieceText(record, kNamePiece);
  const uint64_t bound = PrvCvtRecordCount(file);
  uint32_t next = GetU32(record.data() + 28);
  std::vector<uint8_t> piece;
  for (uint64_t steps = 0; next != DTB_CVT_NONE && joined->size() < kNameGather; ++steps) {
    if (steps >= bound) return SVC_DAMAGED;
    const uint32_t status = PrvCvtReadRecord(file, next, &piece);
    if (status != SVC_OK) return status;
    if (GetU32(piece.data()) != DTB_CVT_NAME_MAGIC) return DTB_STATUS_INVALID_OBJECT_ID;
    *joined += PieceText(piece, kContinuationPiece);
    next = GetU32(piece.data() + 12);
  }
  return SVC_OK;
}

std::string FileSystemName() {
  const char* text = SvcGetMessagePtr(kMsgFileSystem);
  return text != nullptr ? text : "";
}

uint32_t MapAttributes(uint32_t oldClass, uint32_t old, uint32_t* attributes) {
  if (oldClass == kClassOldSpecial) old = (old & 0x37) | 0x40;
  return EntMapV1Attributes(old, attributes);
}

}  // namespace

uint64_t PrvCvtRecordCount(const DTB_CVT_FILE& file) {
  if (file.recordSize == 0 || file.length < DTB_CVT_HEADER_BYTES) return 0;
  return (file.length - DTB_CVT_HEADER_BYTES) / file.recordSize;
}

uint32_t PrvCvtOpenDatabaseFile(DTB_CVT_FILE* file) {
  if (file == nullptr || file->read == nullptr || file->kind >= DTB_CVT_KINDS)
    return SVC_BAD_ARGUMENT;
  uint8_t header[DTB_CVT_HEADER_BYTES] = {};
  uint32_t got = 0;
  const uint32_t status = file->read(file->source, 0, sizeof header, header, &got);
  if (status != SVC_OK) return status;
  if (got < sizeof header) return SVC_SHORT_READ;
  const uint32_t size = GetU32(header + DTB_CVT_HEADER_RECORD_SIZE);
  if (size < kMinimum[file->kind]) return SVC_DAMAGED;
  file->recordSize = size;
  return SVC_OK;
}

uint32_t PrvCvtReadRecord(const DTB_CVT_FILE& file, uint32_t record, std::vector<uint8_t>* bytes) {
  if (record == DTB_CVT_NONE) return SVC_NOT_FOUND;
  if (file.recordSize == 0 || file.kind >= DTB_CVT_KINDS) return SVC_BAD_ARGUMENT;
  if (record >= PrvCvtRecordCount(file)) return SVC_SHORT_READ;
  const uint32_t hold = kHold[file.kind];
  const uint32_t take = std::min(file.recordSize, hold);
  try {
    bytes->assign(hold, 0);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  const uint64_t offset = DTB_CVT_HEADER_BYTES + uint64_t{record} * file.recordSize;
  uint32_t got = 0;
  const uint32_t status = file.read(file.source, offset, take, bytes->data(), &got);
  if (status != SVC_OK) return status;
  return got == take ? uint32_t{SVC_OK} : uint32_t{SVC_SHORT_READ};
}

namespace {

constexpr uint32_t kClassUserHome = 0x301;
constexpr uint32_t kClassGroupHome = 0x302;

// An old home folder was named from its owner's name; it takes the name the current catalog
// gives the owner's home, so the import's paths meet the existing folder.
void LclCvtUserGroupFolder(const DTB_CVT_DATABASE& db, _tagDTBOBJECT* folder) {
  if (folder->classId != kClassUserHome && folder->classId != kClassGroupHome) return;
  // Without the catalog's messages there is no old name to compare with.
  const char* format = SvcGetMessagePtr(DTB_CVT_MSG_OLD_HOME);
  if (format == nullptr || std::strstr(format, "%s") == nullptr) return;
  for (const std::string& name : db.homeFolders) {
    char old[sizeof folder->name];
    // An owner's name too long for the old form names no old folder.
    if (Txtsnprintf(old, sizeof old, format, name.c_str()) > sizeof old) continue;
    if (std::strcmp(old, folder->name) != 0) continue;
    PutName(name, folder->name);
    return;
  }
}

}  // namespace

uint32_t PrvCvtGetObject(const DTB_CVT_DATABASE& db, uint32_t record, DTB_CVT_OBJECT* object) {
  std::vector<uint8_t> r;
  uint32_t status = PrvCvtReadRecord(db.files[DTB_CVT_OBJECTS], record, &r);
  if (status != SVC_OK) return status;
  const uint8_t* p = r.data();
  if (GetU32(p) != DTB_CVT_OBJECT_MAGIC) return DTB_STATUS_INVALID_OBJECT_ID;
  *object = DTB_CVT_OBJECT{};
  object->record = record;
  object->next = GetU32(p + 4);
  object->oldClass = GetU32(p + 12);
  object->parent = GetU32(p + 16);
  object->firstChild = GetU32(p + 20);
  object->firstProperty = GetU32(p + 24);
  object->firstMedia = GetU32(p + 44);
  object->oldNameSpace = p[93];
  _tagDTBOBJECT& o = object->object;
  o.objectId = SVC_GUID{{0, 0, 0, record}};
  o.classId = object->oldClass;
  status = EntMapOldClass(&o.classId);
  if (status != SVC_OK) return status;
  o.childInsCount = GetU32(p + 48);
  status = MapAttributes(object->oldClass, GetU32(p + 56), &o.attributes);
  if (status != SVC_OK) return status;
  o.createTime = GetU32(p + 60);
  o.accessTime = GetU32(p + 64);
  o.modifyTime = GetU32(p + 68);
  o.backupTime = GetU32(p + 72);
  o.loadedTime = GetU32(p + 76);
  o.deleteTime = GetU32(p + 80);
  o.dataSizeLow = GetU32(p + 84);
  o.nameSpace = p[93];
  std::string joined;
  try {
    status = JoinName(db, r, &joined);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  if (status != SVC_OK) return status;
  PutName(joined, o.name);
  LclCvtUserGroupFolder(db, &o);
  return SVC_OK;
}

uint32_t PrvCvtGetProperty(const DTB_CVT_DATABASE& db, const DTB_CVT_OBJECT& object,
                           uint32_t propertyId, uint32_t flags, uint32_t length, uint8_t* data) {
  const DTB_CVT_FILE& file = db.files[DTB_CVT_PROPERTIES];
  if (length > DTB_CVT_PROPERTY_HOLD - 20) return SVC_BAD_ARGUMENT;
  const uint64_t bound = PrvCvtRecordCount(file);
  std::vector<uint8_t> r;
  uint32_t next = object.firstProperty;
  for (uint64_t steps = 0; next != DTB_CVT_NONE; ++steps) {
    if (steps >= bound) return SVC_DAMAGED;
    const uint32_t status = PrvCvtReadRecord(file, next, &r);
    if (status != SVC_OK) return status;
    if (GetU32(r.data() + 8) == propertyId) {
      std::memcpy(data, r.data() + 20, length);
      return SVC_OK;
    }
    next = GetU32(r.data() + 12);
  }
  if ((flags & DTB_CVT_ZERO_WHEN_MISSING) == 0) return SVC_NOT_FOUND;
  std::memset(data, 0, length);
  return SVC_OK;
}

uint32_t PrvCvtReadInstanceRecord(const DTB_CVT_DATABASE& db, uint32_t record,
                                  DTB_CVT_INSTANCE* instance) {
  std::vector<uint8_t> r;
  const uint32_t status = PrvCvtReadRecord(db.files[DTB_CVT_INSTANCES], record, &r);
  if (status != SVC_OK) return status;
  const uint8_t* p = r.data();
  *instance = DTB_CVT_INSTANCE{
      GetU32(p),      GetU32(p + 12), p[16],         p[17], {GetU32(p + 20), GetU32(p + 24)},
      GetU32(p + 28), GetU32(p + 32), GetU32(p + 36)};
  return SVC_OK;
}

uint32_t PrvCvtReadMediaRecord(const DTB_CVT_DATABASE& db, uint32_t record,
                               DTB_CVT_CLUSTER* cluster) {
  const DTB_CVT_FILE& file = db.files[DTB_CVT_MEDIA];
  std::vector<uint8_t> r;
  const uint32_t status = PrvCvtReadRecord(file, record, &r);
  if (status != SVC_OK) return status;
  const uint32_t count = GetU32(r.data() + 12);
  const uint32_t room = (std::min(file.recordSize, uint32_t{DTB_CVT_MEDIA_HOLD}) - 16) / 4;
  if (count > room) return SVC_DAMAGED;
  cluster->next = GetU32(r.data() + 8);
  try {
    cluster->instances.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) cluster->instances[i] = GetU32(r.data() + 16 + 4 * i);
  return SVC_OK;
}

uint32_t PrvCvtGetPath(const DTB_CVT_DATABASE& db, uint32_t record,
                       std::vector<DTB_CVT_COMPONENT>* path) {
  try {
    path->clear();
    std::unordered_set<uint32_t> seen;
    std::vector<DTB_CVT_COMPONENT> upward;
    for (uint32_t at = record; at != DTB_CVT_NONE;) {
      if (!seen.insert(at).second) return SVC_DAMAGED;
      DTB_CVT_OBJECT object{};
      uint32_t status = PrvCvtGetObject(db, at, &object);
      if (status != SVC_OK) return status;
      DTB_CVT_COMPONENT component{object.object.classId, object.object.backupTime, 0, {}};
      status = EntMapOldNamespace(component.classId, object.oldNameSpace, &component.nameSpace);
      if (status != SVC_OK) return status;
      char name[DTB_OBJECT_NAME_BYTES] = {};
      status = EntMapOldName(component.classId, object.object.name, sizeof name, name);
      if (status != SVC_OK) return status;
      component.name = name;
      upward.push_back(std::move(component));
      // Record 0 is the old tree's top.
      at = at == 0 ? DTB_CVT_NONE : object.parent;
    }
    for (auto it = upward.rbegin(); it != upward.rend(); ++it) {
      const bool underMachine = !path->empty() && path->back().classId == kClassMachine;
      if (underMachine && (it->classId == kClassVolume || it->classId == kClassDirectory))
        path->push_back(
            DTB_CVT_COMPONENT{kClassFileSystem, 0, kNameSpaceDisplay, FileSystemName()});
      path->push_back(*it);
    }
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}
