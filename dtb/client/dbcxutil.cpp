// Catalog client utilities: fixed and normalized object ids, tree order of objects, handle
// counts, the trace mask behind a view, the device kinds of a job's device options, and the
// flags word of a medium.
#include <cstring>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kIdBytes = 16;
constexpr uint32_t kFirstFlag = 0x20;  // objects shown before the others

enum : uint32_t {
  NORMALIZE_VIEW = 0,
  NORMALIZE_ID = 8,
  NORMALIZE_BODY_BYTES = 24,
};

struct EnableRow {
  uint32_t classId;
  uint32_t exact;
  uint32_t kinds;
};

// g_aType: the device kinds a job may use through an object of the class.
constexpr EnableRow kEnableTypes[] = {
    {0x401, 0, 0x1F00}, {0x402, 0, 0x1F00}, {0x403, 0, 0x1F00},
    {0x260, 0, 0x200},  {0x250, 0, 0x100},  {0x252, 1, 0x400},
    {0x256, 1, 0x1800}, {0x251, 1, 0x100},  {0x261, 1, 0x200},
};

bool CaseMatters(uint32_t nameSpace) {
  return nameSpace == 3 || nameSpace == 4;
}

int32_t Sign(int64_t value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

bool IsEmpty(const SVC_GUID& id) {
  return DtbSameObjectId(id, SVC_GUID{});
}

// Reads the media control record, lets `change` edit its flags word, and writes it back.
template <typename Change>
uint32_t ChangeMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, Change change) {
  if (mediaId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t record[DTB_MEDIA_CONTROL_BYTES];
  uint32_t status =
      EntGetProperty(view, mediaId, DTB_MEDIA_CONTROL_PROPERTY, sizeof record, 0, record);
  if (status != SVC_OK) return status;
  uint8_t* flags = record + DTB_MEDIA_FLAGS_OFFSET;
  bytes::PutU32(flags, change(bytes::GetU32(flags)));
  return EntPutProperty(view, mediaId, DTB_MEDIA_CONTROL_PROPERTY, sizeof record, 0, record);
}

}  // namespace

// ---- Object ids ----

uint32_t EntNormalizeObjectId(SVC_HANDLE view, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[kIdBytes] = {};
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[NORMALIZE_BODY_BYTES] = {};
    bytes::PutU64(body + NORMALIZE_VIEW, serverView);
    SVC_GUID wire = *objectId;
    DtbClsByteOrder_ObjId(&wire);
    DtbPutObjectId(body + NORMALIZE_ID, wire);
    return PrvDtbRequest(connection, DTB_REQUEST_NORMALIZE_OBJECTID, body, sizeof body,
                         {reply, sizeof reply, false});
  });
  if (status != SVC_OK) return status;
  SVC_GUID real = DtbGetObjectId(reply);
  DtbClsByteOrder_ObjId(&real);
  *objectId = real;
  return SVC_OK;
}

uint32_t EntNormalizeObjectIdEx(SVC_HANDLE view, uint32_t fixedId, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  *objectId = EntGetFixedObjectIdEx(fixedId);
  return EntNormalizeObjectId(view, objectId);
}

uint32_t EntGetObjectId(const SVC_GUID* source, SVC_GUID* destination) {
  return EntPutObjectId(source, destination);
}

int32_t EntCompareObjects(const _tagDTBOBJECT* first, const _tagDTBOBJECT* second) {
  const bool firstUp = (first->flags & kFirstFlag) != 0;
  const bool secondUp = (second->flags & kFirstFlag) != 0;
  if (firstUp != secondUp) return firstUp ? -1 : 1;
  if (first->classId != second->classId) return first->classId < second->classId ? -1 : 1;
  if (first->kind != second->kind) return first->kind < second->kind ? -1 : 1;
  const bool exact = CaseMatters(first->nameSpace) && CaseMatters(second->nameSpace);
  return Sign(exact ? Utf8cmp(first->name, second->name) : Utf8icmp(first->name, second->name));
}

// ---- Counts and the trace mask ----

uint32_t EntGetOpenHandleCounts(uint32_t* connections, uint32_t* tasks, uint32_t* handles) {
  if (connections != nullptr) {
    uint32_t status = SvcGetHandleCountOfType(HANDLE_TYPE_CONNECTION, connections);
    if (status != SVC_OK) return status;
  }
  if (tasks != nullptr) {
    const uint32_t type = SvcIsDatabaseServer() != 0 ? HANDLE_TYPE_TASK : HANDLE_TYPE_ODSTSK;
    uint32_t status = SvcGetHandleCountOfType(type, tasks);
    if (status != SVC_OK) return status;
  }
  if (handles != nullptr) return SvcGetTotalAllocatedHandleCount(handles);
  return SVC_OK;
}

uint32_t EntGetMessageMask(SVC_HANDLE view, uint32_t size, char* mask) {
  if (mask == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t) {
    return SvcGetMessageMaskEx(connection, size, mask);
  });
}

uint32_t EntSetMessageMask(SVC_HANDLE view, const char* mask) {
  if (mask == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(
      view, [&](SVC_HANDLE connection, uint64_t) { return SvcSetMessageMaskEx(connection, mask); });
}

// ---- Device kinds ----

uint32_t EntMapObjectToEnableType(const _tagDTBOBJECT* record, uint32_t* exact) {
  if (record == nullptr) return 0;
  for (const EnableRow& row : kEnableTypes) {
    if (row.classId != record->classId) continue;
    if (exact != nullptr) *exact = row.exact;
    return row.kinds;
  }
  return 0;
}

uint32_t EntMapOptionsToOptionsList(SVC_HANDLE view, _tagDTBPRP_DEV_OPTIONS* options) {
  if (options == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < DTB_DEVICE_ENTRIES; ++i) {
    options->kinds[i] = 0;
    if (IsEmpty(options->devices[i])) continue;
    _tagDTBOBJECT device{};
    if (EntGetObject(view, &options->devices[i], 0, &device) != SVC_OK) continue;
    uint32_t exact = 0;
    const uint32_t kinds = EntMapObjectToEnableType(&device, &exact);
    options->kinds[i] = exact != 0 ? kinds : kinds & options->options;
  }
  return SVC_OK;
}

uint32_t EntMapOptionsListToOptions(_tagDTBPRP_DEV_OPTIONS* options) {
  if (options == nullptr) return SVC_BAD_ARGUMENT;
  options->options &= ~uint32_t{DTB_DEVICE_KINDS};
  for (uint32_t i = 0; i < DTB_DEVICE_ENTRIES; ++i) {
    if (IsEmpty(options->devices[i])) continue;
    const uint32_t kinds = options->kinds[i];
    if ((kinds & (kinds >> 8)) != 0) {
      options->devices[i] = SVC_GUID{};
      continue;
    }
    options->options |= kinds & DTB_DEVICE_KINDS;
  }
  return SVC_OK;
}

// ---- Media flags ----

uint32_t EntAddMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t bits) {
  return ChangeMediaFlags(view, mediaId, [bits](uint32_t flags) { return flags | bits; });
}

uint32_t EntRemoveMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t bits) {
  return ChangeMediaFlags(view, mediaId, [bits](uint32_t flags) { return flags & ~bits; });
}

uint32_t EntSetMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t value) {
  return ChangeMediaFlags(view, mediaId, [value](uint32_t) { return value; });
}

uint32_t EntGetMediaFlags(SVC_HANDLE view, const SVC_GUID* mediaId, uint32_t* flags) {
  if (mediaId == nullptr || flags == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t record[DTB_MEDIA_CONTROL_BYTES];
  uint32_t status =
      EntGetProperty(view, mediaId, DTB_MEDIA_CONTROL_PROPERTY, sizeof record, 0, record);
  if (status == SVC_OK) *flags = bytes::GetU32(record + DTB_MEDIA_FLAGS_OFFSET);
  return status;
}
