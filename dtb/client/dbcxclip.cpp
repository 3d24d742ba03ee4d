// The clipboard of a client context and the selections of a view's open job: cut, copy and
// paste turn into move and copy requests, selections into SELDES_OBJECT and
// GET_SELECTION_POINTS in the request frame.
#include <cstring>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/clipboard.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr char kClipboardTag[] = "Dtb: Clipboard";
constexpr char kPointsTag[] = "Sup: Dtb selection point buffer";
constexpr uint32_t kGrowth = 10;

enum : uint32_t {
  SEL_OPERATION = 0,
  SEL_VIEW = 4,
  SEL_OBJECT = 12,
  SEL_VALUE = 28,
  SEL_BODY_BYTES = 32,
  SEL_REPLY_BYTES = 4,
  SEL_SELECT = 0,
  SEL_DESELECT = 1,
  PTS_BODY_BYTES = 8,
  PTS_REPLY_COUNT = 0,
  PTS_REPLY_POINTS = 4,
  PT_FLAGS = 0,
  PT_VALUE = 4,
  PT_ID = 8,
};

bool Holds(const DTB_CONTEXT& record, const SVC_GUID& id) {
  for (uint32_t i = 0; i < record.clipboardCount; ++i) {
    if (DtbSameObjectId(record.clipboard[i], id)) return true;
  }
  return false;
}

uint32_t Add(DTB_CONTEXT* record, const SVC_GUID& id) {
  if (EntCheckObjectId(&id) != SVC_OK || Holds(*record, id)) return SVC_OK;
  if (record->clipboardCount == record->clipboardCapacity) {
    void* block = record->clipboard;
    const uint32_t capacity = record->clipboardCapacity + kGrowth;
    const uint32_t status =
        block == nullptr
            ? SvcAllocateMemory(capacity * uint32_t{sizeof(SVC_GUID)}, 0, kClipboardTag, &block)
            : SvcResizeMemory(capacity * uint32_t{sizeof(SVC_GUID)}, 0, kClipboardTag, &block);
    if (status != SVC_OK) return status;
    record->clipboard = static_cast<SVC_GUID*>(block);
    record->clipboardCapacity = capacity;
  }
  record->clipboard[record->clipboardCount++] = id;
  return SVC_OK;
}

uint32_t Fill(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds, uint32_t cut) {
  if (count != 0 && objectIds == nullptr) return SVC_BAD_ARGUMENT;
  DtbPinnedView pinned(view);
  if (pinned.status() != SVC_OK) return pinned.status();
  DTB_CONTEXT* record = pinned->record;
  record->clipboardCount = 0;
  record->clipboardCut = cut;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t status = Add(record, objectIds[i]);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t Seldes(SVC_HANDLE view, uint32_t operation, const SVC_GUID* objectId, uint32_t value) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[SEL_BODY_BYTES] = {};
    bytes::PutU32(body + SEL_OPERATION, operation);
    bytes::PutU64(body + SEL_VIEW, serverView);
    DtbPutObjectId(body + SEL_OBJECT, *objectId);
    bytes::PutU32(body + SEL_VALUE, value);
    uint8_t reply[SEL_REPLY_BYTES] = {};
    return PrvDtbRequest(connection, DTB_REQUEST_SELDES_OBJECT, body, sizeof body,
                         {reply, sizeof reply, false});
  });
}

// The points of a reply, checked against the bytes that arrived.
uint32_t DecodePoints(const uint8_t* reply, uint32_t received, _tagDTBSELPOINT** points) {
  if (received < PTS_REPLY_POINTS) return SVC_DAMAGED;
  const uint32_t count = bytes::GetU32(reply + PTS_REPLY_COUNT);
  if (count > (received - PTS_REPLY_POINTS) / DTB_SELECTION_POINT_WIRE_BYTES) return SVC_DAMAGED;
  if (count == 0) return SVC_OK;
  void* block = nullptr;
  const uint32_t status =
      SvcAllocateMemory(count * uint32_t{DTB_SELECTION_POINT_WIRE_BYTES}, 0, kPointsTag, &block);
  if (status != SVC_OK) return status;
  auto* out = static_cast<_tagDTBSELPOINT*>(block);
  const uint8_t* at = reply + PTS_REPLY_POINTS;
  for (uint32_t i = 0; i < count; ++i, at += DTB_SELECTION_POINT_WIRE_BYTES) {
    out[i].flags = bytes::GetU32(at + PT_FLAGS);
    out[i].value = bytes::GetU32(at + PT_VALUE);
    out[i].objectId = DtbGetObjectId(at + PT_ID);
  }
  *points = out;
  return SVC_OK;
}

}  // namespace

uint32_t EntClipboardCopy(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return Fill(view, count, objectIds, 0);
}

uint32_t EntClipboardCut(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return Fill(view, count, objectIds, 1);
}

uint32_t EntClipboardPaste(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t* failures) {
  if (parentId == nullptr || failures == nullptr) return SVC_BAD_ARGUMENT;
  DtbPinnedView pinned(view);
  if (pinned.status() != SVC_OK) return pinned.status();
  DTB_CONTEXT* record = pinned->record;
  const bool cut = record->clipboardCut != 0;
  // After a cut the entries that failed move to the front in their order and the rest are
  // dropped, so the clipboard holds exactly what is still to move and nothing moves twice. A
  // copy may be pasted any number of times and keeps every entry.
  uint32_t failed = 0;
  for (uint32_t i = 0; i < record->clipboardCount; ++i) {
    const SVC_GUID id = record->clipboard[i];
    const uint32_t status = cut ? EntMoveObject(view, parentId, &id, 0)
                                : EntCopyObject(view, parentId, &id, 0, nullptr);
    if (status == SVC_OK) continue;
    if (cut) record->clipboard[failed] = id;
    ++failed;
  }
  *failures = failed;
  if (!cut) return SVC_OK;
  if (failed == 0) {
    PrvReleaseClipboard(record);
  } else {
    record->clipboardCount = failed;
  }
  return SVC_OK;
}

uint32_t EntClipboardCheckEmpty(SVC_HANDLE view, uint32_t* empty) {
  if (empty == nullptr) return SVC_BAD_ARGUMENT;
  *empty = 1;
  DtbPinnedView pinned(view);
  if (pinned.status() != SVC_OK) return pinned.status();
  *empty = pinned->record->clipboardCount == 0 ? 1 : 0;
  return SVC_OK;
}

uint32_t EntClipboardCheckParent(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t* allowed) {
  if (parentId == nullptr || allowed == nullptr) return SVC_BAD_ARGUMENT;
  *allowed = 1;
  DtbPinnedView pinned(view);
  if (pinned.status() != SVC_OK) return pinned.status();
  const DTB_CONTEXT* record = pinned->record;
  if (Holds(*record, *parentId)) {
    *allowed = 0;
    return SVC_OK;
  }
  _tagDTBOBJECT parent{};
  uint32_t status = EntGetObject(view, parentId, 0, &parent);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < record->clipboardCount; ++i) {
    _tagDTBOBJECT child{};
    status = EntGetObject(view, &record->clipboard[i], 0, &child);
    if (status != SVC_OK) return status;
    if (EntCheckParentClass(parent.classId, child.classId) != SVC_OK) {
      *allowed = 0;
      break;
    }
  }
  return SVC_OK;
}

uint32_t EntSelectObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t value) {
  return Seldes(view, SEL_SELECT, objectId, value);
}

uint32_t EntSelectObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                           uint32_t value) {
  if (count != 0 && objectIds == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t status = EntSelectObject(view, &objectIds[i], value);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t EntDeselectObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Seldes(view, SEL_DESELECT, objectId, 0);
}

uint32_t EntDeselectObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  if (count != 0 && objectIds == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t status = EntDeselectObject(view, &objectIds[i]);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t EntGetSelectionPoints(SVC_HANDLE view, _tagDTBSELPOINT** points) {
  if (points == nullptr) return SVC_BAD_ARGUMENT;
  *points = nullptr;
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[PTS_BODY_BYTES] = {};
    bytes::PutU64(body, serverView);
    uint8_t* packet = nullptr;
    uint32_t status =
        SvcAllocateCommand(connection, DTB_SERVICE, DTB_REQUEST_GET_SELECTION_POINTS,
                           uint32_t{SVC_PACKET_HEADER_BYTES} + PTS_BODY_BYTES, &packet);
    if (status != SVC_OK) return status;
    std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body, sizeof body);
    status = SvcSubmitRequest(connection, &packet);
    uint32_t length = 0;
    if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK) {
      status = length < SVC_PACKET_HEADER_BYTES
                   ? SVC_DAMAGED
                   : DecodePoints(packet + SVC_PACKET_HEADER_BYTES,
                                  length - SVC_PACKET_HEADER_BYTES, points);
    }
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    return status;
  });
}
