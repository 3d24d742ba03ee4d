// Selection lists: the points and parent list of a view, the include and exclude rules, the
// derived flags of an object read through the view, the stored list in the job's selection
// hive, and requests SELDES_OBJECT and GET_SELECTION_POINTS.
#include <cstring>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxidx_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxsel_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr char kPointTag[] = "Dtb: Selection point";
constexpr char kParentTag[] = "Dtb: Selection parent";

// The point's object id is its tag.
struct SelectionPoint {
  SVC_TAGGED_ITEM header;
  uint32_t flags;
  SVC_GUID parent;
  uint32_t value;
};
static_assert(sizeof(SelectionPoint) <= DTB_SELECTION_ITEM_BYTES);

struct ParentEntry {
  SVC_TAGGED_ITEM header;
  uint32_t count;
  SVC_GUID parent;
};
static_assert(sizeof(ParentEntry) <= DTB_PARENT_ITEM_BYTES);

// SELDES_OBJECT: 20 action, 24 view (64-bit), 32 object id, 48 value. Reply: 20 the value.
constexpr uint32_t SEL_ACTION = 20;
constexpr uint32_t SEL_VIEW = 24;
constexpr uint32_t SEL_ID = 32;
constexpr uint32_t SEL_VALUE = 48;
constexpr uint32_t SEL_REQUEST_BYTES = 52;
constexpr uint32_t SEL_REPLY_VALUE = 20;
constexpr uint32_t SEL_REPLY_BYTES = 24;
enum : uint32_t { SEL_SELECT, SEL_DESELECT };
// GET_SELECTION_POINTS: 20 view. Reply: 20 count, 24 + 24 i the points as stored; the length
// is 152 + 24 n, and stays as it came when there is no point.
constexpr uint32_t PTS_VIEW = 20;
constexpr uint32_t PTS_REQUEST_BYTES = 28;
constexpr uint32_t PTS_REPLY_COUNT = 20;
constexpr uint32_t PTS_REPLY_POINTS = 24;
constexpr uint32_t PTS_REPLY_BASE = 152;
// A point as stored and sent: flags, value, object id.
constexpr uint32_t PT_FLAGS = 0;
constexpr uint32_t PT_VALUE = 4;
constexpr uint32_t PT_ID = 8;
constexpr uint32_t HEAD_COUNT = 4;

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// An upward walk ends at the catalog's top and at anything that is not an object id.
bool IsTop(const SVC_GUID& id) {
  return id.data[3] == DTB_FIXED_ID_BASE || EntCheckObjectId(&id) != SVC_OK;
}

DTBVIEW& View(const _tagDTBRQU* request) {
  return *request->pointer;
}

SelectionPoint* FindPoint(const _tagDTBRQU* request, const SVC_GUID& id) {
  return static_cast<SelectionPoint*>(PrvFindIndexedItem(View(request).selectionIndex, id));
}

ParentEntry* FindParent(const _tagDTBRQU* request, const SVC_GUID& id) {
  return static_cast<ParentEntry*>(PrvFindIndexedItem(View(request).parentIndex, id));
}

// The points in list order; the list may change while the caller works through the copy.
std::vector<SelectionPoint> Points(const _tagDTBRQU* request) {
  std::vector<SelectionPoint> points;
  for (SVC_LIST_ITEM* item = View(request).selections.list.first; item != nullptr;
       item = item->next) {
    points.push_back(*reinterpret_cast<SelectionPoint*>(item));
  }
  return points;
}

uint32_t ParentOf(const _tagDTBRQU* request, const SVC_GUID& id, SVC_GUID* parent) {
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(request, &id, &primary);
  if (status == SVC_OK) *parent = primary.parentObjectId;
  return status;
}

// The point nearest the object: its own, else that of its closest ancestor; null for none.
uint32_t LclFindSelection(const _tagDTBRQU* request, const _tagDTBOBJECT& object,
                          const SelectionPoint** point) {
  *point = FindPoint(request, object.objectId);
  if (*point != nullptr) return SVC_OK;
  for (SVC_GUID ancestor = object.parentObjectId; !IsTop(ancestor);) {
    *point = FindPoint(request, ancestor);
    if (*point != nullptr) return SVC_OK;
    const uint32_t status = ParentOf(request, ancestor, &ancestor);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Steps 1 to 3 of the derived flags, before the gates of step 4.
uint32_t SelectionFlags(const _tagDTBRQU* request, const _tagDTBOBJECT& object, uint32_t* flags,
                        uint32_t* value) {
  *flags = 0;
  *value = 0;
  if (View(request).selections.list.first == nullptr) return SVC_OK;
  const SelectionPoint* point = nullptr;
  const uint32_t status = LclFindSelection(request, object, &point);
  if (status != SVC_OK) return status;
  if (point != nullptr && (point->flags & DTB_SELECT_INCLUDE) != 0) {
    *flags = DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED;
    *value = point->value;
  } else if (FindParent(request, object.objectId) != nullptr) {
    *flags = DTB_OBJECT_HOLDS_SELECTED;
  }
  return SVC_OK;
}

uint32_t LclAddParents(const _tagDTBRQU* request, SVC_GUID id) {
  while (!IsTop(id)) {
    ParentEntry* entry = FindParent(request, id);
    if (entry != nullptr) {
      ++entry->count;
      id = entry->parent;
      continue;
    }
    SVC_GUID parent{};
    uint32_t status = ParentOf(request, id, &parent);
    if (status != SVC_OK) return status;
    void* item = nullptr;
    status = PrvAddIndexedItem(&View(request).selectedParents, &View(request).parentIndex, id,
                               kParentTag, &item);
    if (status != SVC_OK) return status;
    entry = static_cast<ParentEntry*>(item);
    entry->count = 1;
    entry->parent = parent;
    id = parent;
  }
  return SVC_OK;
}

void LclRemoveParents(const _tagDTBRQU* request, SVC_GUID id) {
  while (!IsTop(id)) {
    ParentEntry* entry = FindParent(request, id);
    if (entry == nullptr) return;
    const SVC_GUID parent = entry->parent;
    if (entry->count > 0) --entry->count;
    if (entry->count == 0)
      PrvRemoveIndexedItem(&View(request).selectedParents, View(request).parentIndex, id);
    id = parent;
  }
}

void RemovePoint(const _tagDTBRQU* request, const SelectionPoint& point) {
  const SVC_GUID id = point.header.tag;
  const SVC_GUID parent = point.parent;
  PrvRemoveIndexedItem(&View(request).selections, View(request).selectionIndex, id);
  LclRemoveParents(request, parent);
}

// A point taken again keeps its place and is counted in the parent list once.
uint32_t LclAddSelection(const _tagDTBRQU* request, const SVC_GUID& id, uint32_t flags,
                         uint32_t value) {
  SVC_GUID parent{};
  uint32_t status = ParentOf(request, id, &parent);
  if (status != SVC_OK) return status;
  SelectionPoint* point = FindPoint(request, id);
  const bool added = point == nullptr;
  if (added) {
    void* item = nullptr;
    status = PrvAddIndexedItem(&View(request).selections, &View(request).selectionIndex, id,
                               kPointTag, &item);
    if (status != SVC_OK) return status;
    point = static_cast<SelectionPoint*>(item);
  } else if (!Same(point->parent, parent)) {
    LclRemoveParents(request, point->parent);
  }
  const bool counted = !added && Same(point->parent, parent);
  point->flags = flags;
  point->value = value;
  point->parent = parent;
  return counted ? SVC_OK : LclAddParents(request, parent);
}

// Whether the walk up from the point's parent through the parent list meets the object.
uint32_t LiesBelow(const _tagDTBRQU* request, const SelectionPoint& point, const SVC_GUID& id,
                   bool* below) {
  *below = false;
  for (SVC_GUID ancestor = point.parent; !IsTop(ancestor);) {
    if (ancestor.data[3] == id.data[3]) {
      *below = true;
      return SVC_OK;
    }
    const ParentEntry* entry = FindParent(request, ancestor);
    if (entry == nullptr) return SVC_NOT_FOUND;
    ancestor = entry->parent;
  }
  return SVC_OK;
}

// The object's own point and every point below it. Only an object the parent list names
// holds points below it, so selecting one object after another walks no list.
uint32_t LclRemoveSelection(const _tagDTBRQU* request, const SVC_GUID& id) {
  const SelectionPoint* own = FindPoint(request, id);
  if (own != nullptr) RemovePoint(request, *own);
  if (FindParent(request, id) == nullptr) return SVC_OK;
  // Which points lie below is settled before any goes: a removal only drops parent entries
  // that no remaining point counts in.
  std::vector<SelectionPoint> below;
  for (const SelectionPoint& point : Points(request)) {
    bool under = false;
    const uint32_t status = LiesBelow(request, point, id, &under);
    if (status != SVC_OK) return status;
    if (under) below.push_back(point);
  }
  for (const SelectionPoint& point : below) RemovePoint(request, point);
  return SVC_OK;
}

// The object as the view sees it now, with its selection flags before the gates.
uint32_t CurrentFlags(const _tagDTBRQU* request, const SVC_GUID& id, uint32_t* flags)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(request, &id, 0, &object);
  if (status != SVC_OK) return status;
  uint32_t value = 0;
  return SelectionFlags(request, object, flags, &value);
}

uint32_t SelectOrDeselect(const _tagDTBRQU* request, const SVC_GUID* objectId, bool include,
                          uint32_t value) SUP_REQUIRES(PrvDatabaseLock()) {
  if (request == nullptr || request->pointer == nullptr || objectId == nullptr)
    return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  uint32_t status = DtbClsNormalizeObjectId(request, &id);
  if (status == SVC_OK) status = LclRemoveSelection(request, id);
  uint32_t flags = 0;
  if (status == SVC_OK) status = CurrentFlags(request, id, &flags);
  if (status != SVC_OK) return status;
  const bool covered = (flags & (DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED)) != 0;
  if (include == covered) return SVC_OK;
  return include ? LclAddSelection(request, id, DTB_SELECT_INCLUDE, value)
                 : LclAddSelection(request, id, DTB_SELECT_EXCLUDE, 0);
}

void PutPoint(const SelectionPoint& point, uint8_t* at) {
  bytes::PutU32(at + PT_FLAGS, point.flags);
  bytes::PutU32(at + PT_VALUE, point.value);
  DtbPutObjectId(at + PT_ID, point.header.tag);
}

}  // namespace

uint32_t DtbClsSelectObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t value) {
  return SelectOrDeselect(request, objectId, true, value == 0 ? DTB_SELECT_NO_VALUE : value);
}

uint32_t DtbClsDeselectObject(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return SelectOrDeselect(request, objectId, false, 0);
}

// A failure to find the nearest point leaves the flags clear.
uint32_t PrvGetSelectionFlags(const _tagDTBRQU* request, _tagDTBOBJECT* object, uint32_t* value) {
  if (value != nullptr) *value = 0;
  if (request == nullptr || request->pointer == nullptr || object == nullptr) return SVC_OK;
  const uint32_t gates = object->flags;
  object->flags &= ~uint32_t{DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED};
  uint32_t flags = 0;
  uint32_t found = 0;
  if (SelectionFlags(request, *object, &flags, &found) != SVC_OK) return SVC_OK;
  if ((gates & DTB_OBJECT_SELECTABLE) == 0) flags &= ~uint32_t{DTB_OBJECT_SELECTED};
  if ((gates & DTB_OBJECT_MAY_HOLD_SELECTED) == 0) flags &= ~uint32_t{DTB_OBJECT_HOLDS_SELECTED};
  object->flags |= flags;
  if (value != nullptr) *value = found;
  return SVC_OK;
}

uint32_t PrvGetSelectionPoints(const _tagDTBRQU* request,
                               std::vector<DTB_SELECTION_ENTRY>* points) {
  if (request == nullptr || request->pointer == nullptr || points == nullptr)
    return SVC_BAD_ARGUMENT;
  for (const SelectionPoint& point : Points(request))
    points->push_back({point.header.tag, point.flags});
  return SVC_OK;
}

// Points first, the head with the count last, so a list cut short by a failure keeps the old
// count.
uint32_t DtbClsSaveSelectionList(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE hive = View(request).hive;
  if (hive == 0) return SVC_OK;
  const std::vector<SelectionPoint> points = Points(request);
  uint32_t offset = DTB_SELECTION_HEAD_BYTES;
  for (const SelectionPoint& point : points) {
    uint8_t bytes[DTB_SELECTION_POINT_BYTES];
    PutPoint(point, bytes);
    uint32_t length = sizeof bytes;
    uint32_t status = DtbClsWriteHive(request, hive, offset, &length, bytes);
    if (status == SVC_OK && length != sizeof bytes) status = SVC_SHORT_WRITE;
    if (status != SVC_OK) return status;
    offset += DTB_SELECTION_POINT_BYTES;
  }
  uint8_t head[DTB_SELECTION_HEAD_BYTES] = {};
  bytes::PutU32(head + HEAD_COUNT, static_cast<uint32_t>(points.size()));
  uint32_t length = sizeof head;
  const uint32_t status = DtbClsWriteHive(request, hive, 0, &length, head);
  if (status != SVC_OK) return status;
  return length == sizeof head ? uint32_t{SVC_OK} : uint32_t{SVC_SHORT_WRITE};
}

// The head is trusted only when its reserved words are zero and its points lie in the file.
uint32_t DtbClsLoadSelectionList(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE hive = View(request).hive;
  if (hive == 0) return SVC_OK;
  uint8_t head[DTB_SELECTION_HEAD_BYTES];
  if (DtbClsReadHive(request, hive, 0, sizeof head, head) != SVC_OK) return SVC_OK;
  const uint8_t zeros[DTB_SELECTION_HEAD_BYTES] = {};
  const uint32_t count = bytes::GetU32(head + HEAD_COUNT);
  uint32_t size = 0;
  if (bytes::GetU32(head) != 0 || std::memcmp(head + 8, zeros, 16) != 0 ||
      DtbClsGetHiveSize(request, hive, &size) != SVC_OK ||
      uint64_t{count} * DTB_SELECTION_POINT_BYTES > size - DTB_SELECTION_HEAD_BYTES)
    return SVC_OK;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t point[DTB_SELECTION_POINT_BYTES];
    const uint32_t status =
        DtbClsReadHive(request, hive, DTB_SELECTION_HEAD_BYTES + i * DTB_SELECTION_POINT_BYTES,
                       sizeof point, point);
    if (status != SVC_OK) return status;
    const SVC_GUID id = DtbGetObjectId(point + PT_ID);
    if (EntCheckObjectId(&id) != SVC_OK) continue;
    SUP_IGNORE_STATUS(LclAddSelection(request, id, bytes::GetU32(point + PT_FLAGS),
                                      bytes::GetU32(point + PT_VALUE)));
  }
  return SVC_OK;
}

uint32_t PrvRebuildParentSelectList(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  PrvReleaseIndexedList(&View(request).selectedParents, &View(request).parentIndex);
  // The walk changes only the parent list, so the points are taken where they stand instead
  // of being looked up one by one.
  for (SVC_LIST_ITEM* item = View(request).selections.list.first; item != nullptr;
       item = item->next) {
    auto* point = reinterpret_cast<SelectionPoint*>(item);
    SVC_GUID parent{};
    uint32_t status = ParentOf(request, point->header.tag, &parent);
    if (status != SVC_OK) return status;
    point->parent = parent;
    status = LclAddParents(request, parent);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrvMoveInParentSelectList(const _tagDTBRQU* request, const SVC_GUID& id) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  // Points below the moved object take new ancestors as well: the whole list again.
  if (FindParent(request, id) != nullptr) return PrvRebuildParentSelectList(request);
  SelectionPoint* point = FindPoint(request, id);
  if (point == nullptr) return SVC_OK;
  SVC_GUID parent{};
  const uint32_t status = ParentOf(request, id, &parent);
  if (status != SVC_OK) return status;
  LclRemoveParents(request, point->parent);
  point->parent = parent;
  return LclAddParents(request, parent);
}

// ---- Requests ----

uint32_t PrvRpl_DTB_SELDES_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < SEL_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t action = bytes::GetU32(packet + SEL_ACTION);
  const SVC_HANDLE view = bytes::GetU64(packet + SEL_VIEW);
  SVC_GUID id = DtbGetObjectId(packet + SEL_ID);
  DtbClsByteOrder_ObjId(&id);
  const uint32_t value = bytes::GetU32(packet + SEL_VALUE);
  bytes::PutU32(packet + SEL_REPLY_VALUE, value);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SEL_REPLY_BYTES));
  if (action != SEL_SELECT && action != SEL_DESELECT) return SVC_NOT_HANDLED;
  return PrvServeRequest(connection, view,
                         [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                           return action == SEL_SELECT ? DtbClsSelectObject(request, &id, value)
                                                       : DtbClsDeselectObject(request, &id);
                         });
}

uint32_t PrvRpl_DTB_GET_SELECTION_POINTS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                         uint8_t* packet) {
  if (length < PTS_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const SVC_HANDLE view = bytes::GetU64(packet + PTS_VIEW);
  uint8_t* reply = packet;
  bytes::PutU32(reply + PTS_REPLY_COUNT, 0);
  return PrvServeRequest(connection, view, [&](const _tagDTBRQU* request) -> uint32_t {
    const std::vector<SelectionPoint> points = Points(request);
    if (points.empty()) return SVC_OK;
    const uint64_t total = PTS_REPLY_BASE + uint64_t{DTB_SELECTION_POINT_BYTES} * points.size();
    if (total > SVC_PACKET_MAX_LENGTH) return SVC_BAD_ARGUMENT;
    uint32_t status = SvcResizeConnectionBuffer(connection, static_cast<uint32_t>(total), &reply);
    if (status != SVC_OK) return status;
    std::memset(reply + kHeader, 0, static_cast<size_t>(total) - kHeader);
    bytes::PutU32(reply + PTS_REPLY_COUNT, static_cast<uint32_t>(points.size()));
    uint8_t* at = reply + PTS_REPLY_POINTS;
    for (const SelectionPoint& point : points) {
      SelectionPoint wire = point;
      DtbClsByteOrder_ObjId(&wire.header.tag);
      PutPoint(wire, at);
      at += DTB_SELECTION_POINT_BYTES;
    }
    return SvcSetCommandLength(reply, static_cast<uint32_t>(total));
  });
}
