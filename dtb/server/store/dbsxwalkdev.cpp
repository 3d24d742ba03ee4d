// The device ancestry: a depth-first walk from the network container through workgroups and
// machines down to their devices, loaders and drives, handed out ten entries at a time. The
// walk keeps its levels in the cursor's saved positions; the record's walk state says where
// the next part goes on. Request GET_DEVICE_ANCESTRY keeps that state in the cursor it named,
// never trusting the bytes a client leaves in its buffer.
#include <cstring>

#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kTrace = 120;
constexpr uint32_t kWalkOptions = DTB_OPTION_CLIENT;

enum : uint32_t {
  STEP_NONE = 0,
  STEP_FIRST_CHILD = 1,
  STEP_NEXT_SIBLING = 2,
  STEP_FIRST_DEVICE = 3,
  STEP_NEXT_DEVICE = 4,
  STEP_DEVICES = 5,
  STEP_ELEMENT_FOLDER = 6,
  CLASS_ELEMENT_FOLDER = 0x240,
  CLASS_PHY_LOADER = 0x250,
  CLASS_PHY_TAPE = 0x251,
  CLASS_PHY_OPTICAL = 0x252,
  CLASS_PHY_REMOVABLE = 0x256,
  CLASS_VIR_LOADER = 0x260,
  CLASS_VIR_TAPE = 0x261,
  KINDS_ALL = 0x1F00,
  KIND_TAPE = 0x100,
  KIND_VIRTUAL = 0x200,
  KIND_OPTICAL = 0x400,
  KIND_REMOVABLE_CARTRIDGE = 0x800,
  KIND_REMOVABLE_DISK = 0x1000,
  REMOVABLE_DISK_WORD = 17,
  NETWORK_FIXED_WORD = DTB_FIXED_ID_BASE + 2,
  // GET_DEVICE_ANCESTRY, offsets from the packet's start.
  ANCESTRY_OPERATION = 20,
  ANCESTRY_VIEW = 24,
  ANCESTRY_CURSOR = 32,
  ANCESTRY_REQUEST_BYTES = 40,
  ANCESTRY_FIRST = 0,
  ANCESTRY_NEXT = 1,
};

struct AncestryRow {
  uint32_t classId;
  bool saved;
  uint32_t nextStep;
  bool deviceElement;
  uint32_t kinds;
};

constexpr AncestryRow kRows[] = {
    {CNT_NETWORK, true, STEP_FIRST_CHILD, false, KINDS_ALL},
    {CNT_WORKGROUP, true, STEP_FIRST_CHILD, false, KINDS_ALL},
    {CNT_DRV_MACHINE, true, STEP_DEVICES, false, KINDS_ALL},
    {CNT_DEVICES, false, STEP_FIRST_DEVICE, false, KINDS_ALL},
    {CLASS_ELEMENT_FOLDER, false, STEP_FIRST_DEVICE, false, KINDS_ALL},
    {CLASS_VIR_LOADER, true, STEP_ELEMENT_FOLDER, false, KIND_VIRTUAL},
    {CLASS_PHY_LOADER, true, STEP_ELEMENT_FOLDER, false, KIND_TAPE},
    {CLASS_PHY_OPTICAL, true, STEP_NEXT_DEVICE, true, KIND_OPTICAL},
    {CLASS_PHY_REMOVABLE, true, STEP_NEXT_DEVICE, true,
     KIND_REMOVABLE_CARTRIDGE | KIND_REMOVABLE_DISK},
    {CLASS_PHY_TAPE, true, STEP_NEXT_DEVICE, true, KIND_TAPE},
    {CLASS_VIR_TAPE, true, STEP_NEXT_DEVICE, true, KIND_VIRTUAL},
};

const AncestryRow* FindRow(uint32_t classId) {
  for (const AncestryRow& row : kRows) {
    if (row.classId == classId) return &row;
  }
  return nullptr;
}

// One walk: the request, the cursor it walks and the record it fills.
struct Walk {
  const _tagDTBRQU* request;
  SVC_HANDLE cursor;
  _tagDTBDEVICEANCESTRY* ancestry;
};

uint32_t Push(Walk& w) {
  const uint32_t status = PrvPushCursorPosition(w.request, w.cursor);
  if (status != SVC_OK) return status;
  ++w.ancestry->depth;
  Msg(kTrace, "LclPushCursor: pushCount=%d", w.ancestry->depth);
  return SVC_OK;
}

// 65 once the walk is back at its start.
uint32_t Pop(Walk& w) {
  if (w.ancestry->depth == 0) return SVC_NOT_POSITIONED;
  const uint32_t status = PrvPopCursorPosition(w.request, w.cursor);
  if (status != SVC_OK) return status;
  --w.ancestry->depth;
  Msg(kTrace, "LclPopCursor: pushCount=%d", w.ancestry->depth);
  return w.ancestry->depth == 0 ? uint32_t{SVC_NOT_POSITIONED} : uint32_t{SVC_OK};
}

// The next sibling, climbing a level for each one that is exhausted.
uint32_t NextSibling(Walk& w, _tagDTBOBJECT* next) SUP_REQUIRES(PrvDatabaseLock()) {
  // At the start the cursor's walk is its owner's, not one of this walk's levels.
  if (w.ancestry->depth == 0) return SVC_NOT_POSITIONED;
  uint32_t status = DtbClsGetNextChildObject(w.request, w.cursor, kWalkOptions, next);
  while (status != SVC_OK) {
    Msg(kTrace, "LclGetNextChild: ccode=%d", status);
    const uint32_t popped = Pop(w);
    if (popped != SVC_OK) return popped;
    status = DtbClsGetNextChildObject(w.request, w.cursor, kWalkOptions, next);
  }
  Msg(kTrace, "LclGetNextChild: %s", next->name);
  return SVC_OK;
}

uint32_t FirstChild(Walk& w, const _tagDTBOBJECT& from, const char* label, _tagDTBOBJECT* next)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = Push(w);
  if (status != SVC_OK) return status;
  status = DtbClsGetFirstChildObject(w.request, w.cursor, &from.objectId, kWalkOptions, next);
  if (status != SVC_OK) {
    Msg(kTrace, "%s: ccode=%d", label, status);
    const uint32_t popped = Pop(w);
    return popped != SVC_OK && popped != SVC_NOT_POSITIONED ? popped : status;
  }
  Msg(kTrace, "%s: %s", label, next->name);
  return SVC_OK;
}

// The first child of the class below the object.
uint32_t Container(Walk& w, const _tagDTBOBJECT& from, uint32_t classId, _tagDTBOBJECT* next)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = Push(w);
  if (status != SVC_OK) return status;
  status = DtbClsGetFirstChildObject(w.request, w.cursor, &from.objectId, kWalkOptions, next);
  while (status == SVC_OK && next->classId != classId) {
    Msg(kTrace, "LclGetContainer: %s", next->name);
    status = DtbClsGetNextChildObject(w.request, w.cursor, kWalkOptions, next);
  }
  if (status == SVC_OK) return SVC_OK;
  Msg(kTrace, "LclGetContainer: ccode=%d", status);
  const uint32_t popped = Pop(w);
  return popped != SVC_OK && popped != SVC_NOT_POSITIONED ? popped : status;
}

// One step on from the object.
uint32_t Step(Walk& w, const _tagDTBOBJECT& from, uint32_t step, _tagDTBOBJECT* next)
    SUP_REQUIRES(PrvDatabaseLock()) {
  switch (step) {
    case STEP_FIRST_CHILD:
      return FirstChild(w, from, "LclGetFirstChild", next);
    case STEP_NEXT_SIBLING:
      return NextSibling(w, next);
    case STEP_FIRST_DEVICE:
      return FirstChild(w, from, "LclGetFirstDevice", next);
    case STEP_NEXT_DEVICE: {
      const uint32_t status = NextSibling(w, next);
      if (status == SVC_OK) return SVC_OK;
      const uint32_t popped = Pop(w);
      return popped != SVC_OK ? popped : status;
    }
    case STEP_DEVICES:
      return Container(w, from, CNT_DEVICES, next);
    case STEP_ELEMENT_FOLDER:
      return Container(w, from, CLASS_ELEMENT_FOLDER, next);
    default: {
      const uint32_t popped = Pop(w);
      return popped != SVC_OK ? popped : uint32_t{SVC_NOT_FOUND};
    }
  }
}

// Adds the object's entry; false when the parent it must name cannot be read.
bool SaveObject(Walk& w, const _tagDTBOBJECT& object, const AncestryRow& row)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBDEVICE entry{};
  entry.objectId = object.objectId;
  entry.classId = object.classId;
  entry.kind = row.kinds;
  PrvCopyTextCut(object.name, sizeof entry.name, entry.name);
  entry.parentObjectId = object.parentObjectId;
  entry.flags = object.flags;
  entry.iconId = object.iconId;
  if (row.deviceElement) entry.drive = 1;
  if (row.classId == CLASS_PHY_REMOVABLE) {
    entry.kind = object.otherInfo[REMOVABLE_DISK_WORD] != 0 ? uint32_t{KIND_REMOVABLE_DISK}
                                                            : uint32_t{KIND_REMOVABLE_CARTRIDGE};
  }
  // A drive or loader names the object above its own container.
  if (row.deviceElement || row.classId == CLASS_VIR_LOADER || row.classId == CLASS_PHY_LOADER) {
    _tagDTBOBJECT parent{};
    if (DtbClsGetObject(w.request, &object.parentObjectId, kWalkOptions, &parent) != SVC_OK)
      return false;
    entry.parentObjectId = parent.parentObjectId;
  }
  Msg(kTrace, "LclSaveObject: %s", entry.name);
  w.ancestry->entries[w.ancestry->count++] = entry;
  return true;
}

// Gives back every level the walk still holds, leaving the cursor as its owner had it.
void Unwind(Walk& w) {
  while (w.ancestry->depth > 0) {
    const uint32_t status = Pop(w);
    if (status != SVC_OK && status != SVC_NOT_POSITIONED) break;
  }
  w.ancestry->depth = 0;
}

// The cursor's saved positions hold at least the walk's levels.
bool ValidDepth(const Walk& w) {
  uint32_t status = SVC_OK;
  const PrvPinnedCursor cursor = PrvPinCursor(w.request, w.cursor, &status);
  return cursor.held() && w.ancestry->depth <= cursor->depth;
}

// Collects up to ten entries from the object on. A part that is not full is the last: the
// walk has climbed back to its start, and any level still pushed is given back.
uint32_t Collect(Walk& w, _tagDTBOBJECT object) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBDEVICEANCESTRY& a = *w.ancestry;
  a.count = 0;
  std::memset(a.entries, 0, sizeof a.entries);
  Msg(kTrace, "LclAddToAncestry: %s", object.name);
  while (a.count < DTB_ANCESTRY_ENTRIES) {
    const AncestryRow* row = FindRow(object.classId);
    if (row != nullptr && row->saved && SaveObject(w, object, *row) &&
        a.count == DTB_ANCESTRY_ENTRIES) {
      a.step = row->nextStep;
      a.lastObjectId = object.objectId;
      return SVC_OK;
    }
    _tagDTBOBJECT next{};
    // An object of a class the table does not know is passed over; its later siblings are
    // still devices of this level.
    uint32_t status = Step(w, object, row != nullptr ? row->nextStep : STEP_NEXT_SIBLING, &next);
    if (status != SVC_OK) status = NextSibling(w, &next);
    if (status != SVC_OK) break;
    object = next;
  }
  Unwind(w);
  a.step = STEP_NONE;
  EntInvalidateObjectId(&a.lastObjectId);
  return SVC_OK;
}

// The walk state a part left: a depth the cursor's saved positions hold, a known step and the
// object the walk stopped at. Anything else ends the walk.
bool ValidState(const Walk& w) {
  return ValidDepth(w) && w.ancestry->step >= STEP_FIRST_CHILD &&
         w.ancestry->step <= STEP_ELEMENT_FOLDER &&
         EntCheckObjectId(&w.ancestry->lastObjectId) == SVC_OK;
}

}  // namespace

uint32_t DtbClsGetFirstDevice(const _tagDTBRQU* request, SVC_HANDLE cursor,
                              _tagDTBDEVICEANCESTRY* ancestry) {
  if (request == nullptr || ancestry == nullptr) return SVC_BAD_ARGUMENT;
  Msg(kTrace, "***DtbClsGetFirstDevice");
  Walk w{request, cursor, ancestry};
  // A walk started again first gives back the levels of the one it replaces.
  if (ValidDepth(w)) Unwind(w);
  ancestry->depth = 0;
  ancestry->count = 0;
  SVC_GUID network{};
  _tagDTBOBJECT root{};
  uint32_t status =
      DtbClsGetFixedObjectId(&DtbGlobals().globalRequest, NETWORK_FIXED_WORD, &network);
  if (status == SVC_OK) status = DtbClsGetObject(&DtbGlobals().globalRequest, &network, 0, &root);
  if (status != SVC_OK) return SVC_NOT_FOUND;
  return Collect(w, root);
}

uint32_t DtbClsGetNextDevice(const _tagDTBRQU* request, SVC_HANDLE cursor,
                             _tagDTBDEVICEANCESTRY* ancestry) {
  if (request == nullptr || ancestry == nullptr) return SVC_BAD_ARGUMENT;
  Msg(kTrace, "***DtbClsGetNextDevice");
  Walk w{request, cursor, ancestry};
  uint32_t status = SVC_NOT_FOUND;
  if (ancestry->depth > 0 && ValidState(w)) {
    _tagDTBOBJECT from{};
    status = DtbClsGetObject(request, &ancestry->lastObjectId, kWalkOptions, &from);
    _tagDTBOBJECT next{};
    if (status == SVC_OK) status = Step(w, from, ancestry->step, &next);
    if (status != SVC_OK) status = NextSibling(w, &next);
    if (status == SVC_OK) return Collect(w, next);
  }
  Msg(kTrace, "DtbClsGetNextDevice: cursor pushCount=%d", ancestry->depth);
  ancestry->count = 0;
  return status;
}

// ---- Request 47, GET_DEVICE_ANCESTRY ----

uint32_t PrvRpl_DTB_GET_DEVICE_ANCESTRY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                        uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < ANCESTRY_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t operation = bytes::GetU32(packet + ANCESTRY_OPERATION);
  if (operation != ANCESTRY_FIRST && operation != ANCESTRY_NEXT) return SVC_NOT_HANDLED;
  const SVC_HANDLE view = bytes::GetU64(packet + ANCESTRY_VIEW);
  const SVC_HANDLE cursor = bytes::GetU64(packet + ANCESTRY_CURSOR);
  _tagDTBDEVICEANCESTRY ancestry{};
  uint32_t status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        uint32_t result = SVC_OK;
        {
          const PrvPinnedCursor record = PrvPinCursor(request, cursor, &result);
          if (!record.held()) return result;
          // The state of the walk is the one this cursor's last part wrote.
          ancestry.depth = record->ancestryDepth;
          ancestry.step = record->ancestryStep;
          ancestry.lastObjectId = record->ancestryObject;
        }
        result = operation == ANCESTRY_FIRST ? DtbClsGetFirstDevice(request, cursor, &ancestry)
                                             : DtbClsGetNextDevice(request, cursor, &ancestry);
        uint32_t pinned = SVC_OK;
        if (const PrvPinnedCursor record = PrvPinCursor(request, cursor, &pinned); record.held()) {
          const bool goesOn = result == SVC_OK;
          record->ancestryDepth = goesOn ? ancestry.depth : 0;
          record->ancestryStep = goesOn ? ancestry.step : 0;
          record->ancestryObject = ancestry.lastObjectId;
        }
        return result;
      });
  if (status != SVC_OK) return status;
  uint8_t* reply = nullptr;
  status = SvcResizeConnectionBuffer(connection, kHeader + DTB_ANCESTRY_BYTES, &reply);
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBDEVICEANCESTRY(&ancestry);
  status = DtbClsPut_DTBDEVICEANCESTRY(&ancestry, DTB_ANCESTRY_BYTES, reply + kHeader);
  if (status != SVC_OK) return status;
  return SvcSetCommandLength(reply, kHeader + DTB_ANCESTRY_BYTES);
}
