// Selection lists: which objects of the tree a job takes. A view keeps selection points, each
// including an object with everything below it or excluding one below an included object, and
// a parent list that counts for every ancestor the points below it. Objects read through the
// view show 0x4000000 (selected) and 0x8000000 (selected or holding selected objects).
//
// Stored selection list, the job's flat hive 3840, little-endian 32-bit words:
//   0 4 zero   4 4 number of points n   8 16 zero
//   24 + 24 i: 4 flags (0x4000000 include, 0 exclude)   4 value   16 object id
// The file is not truncated: bytes beyond the last point may remain from a longer list.
//
// Everything here runs under the database lock, on the view of one connection.
#pragma once

#include <cstdint>
#include <vector>

#include "dbsx_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_SELECT_INCLUDE = 0x4000000,
  DTB_SELECT_EXCLUDE = 0,
  DTB_OBJECT_SELECTED = 0x4000000,
  DTB_OBJECT_HOLDS_SELECTED = 0x8000000,
  DTB_OBJECT_SELECTABLE = 0x1000000,  // matching in a selection view
  DTB_OBJECT_MAY_HOLD_SELECTED = 0x20,
  DTB_SELECT_NO_VALUE = 0xFFFFFFFF,
  DTB_SELECTION_HEAD_BYTES = 24,
  DTB_SELECTION_POINT_BYTES = 24,
};

// Includes the object: its own points and those below it go, and unless it lies under an
// include point it gets one with the value (0 is kept as 0xFFFFFFFF).
[[nodiscard]] uint32_t DtbClsSelectObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                          uint32_t value) SUP_REQUIRES(PrvDatabaseLock());
// Excludes the object: its points and those below it go, and when it still lies under an
// include point it gets an exclude point.
[[nodiscard]] uint32_t DtbClsDeselectObject(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
// Sets the two derived flags on an object read through the view, gated by the flags the
// filter and the class set: 0x1000000 for selected, 0x20 for holding selected objects. The
// value of an include point comes back through `value`, else 0. Always 0.
uint32_t PrvGetSelectionFlags(const _tagDTBRQU* request, _tagDTBOBJECT* object, uint32_t* value)
    SUP_REQUIRES(PrvDatabaseLock());
// Write the view's points to its selection hive, or add the stored points to the view's; both
// do nothing without a hive. A damaged head loads as an empty list.
[[nodiscard]] uint32_t DtbClsSaveSelectionList(const _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsLoadSelectionList(const _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
// A point as a job's log lists it.
struct DTB_SELECTION_ENTRY {
  SVC_GUID objectId;
  uint32_t flags;  // DTB_SELECT_INCLUDE or DTB_SELECT_EXCLUDE
};
// The view's points in list order.
[[nodiscard]] uint32_t PrvGetSelectionPoints(const _tagDTBRQU* request,
                                             std::vector<DTB_SELECTION_ENTRY>* points)
    SUP_REQUIRES(PrvDatabaseLock());
// Re-reads every point's object and builds the parent list again.
[[nodiscard]] uint32_t PrvRebuildParentSelectList(const _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
// The parent list after the object moved (its record already names its new parent): a point of
// its own takes its new ancestors in place of the old ones, and only an object that holds
// points below it has the whole list built again. A move of each of n points thus costs its
// own ancestors, not the n points each.
[[nodiscard]] uint32_t PrvMoveInParentSelectList(const _tagDTBRQU* request, const SVC_GUID& id)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_SELDES_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
uint32_t PrvRpl_DTB_GET_SELECTION_POINTS(_tagSYSINS* instance, SVC_HANDLE connection,
                                         uint32_t length, uint8_t* packet);
