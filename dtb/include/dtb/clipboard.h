// The clipboard of a client context, shared by all its views, and the selections of the job a
// view has open on the server.
//
// Request bodies (after the 20-byte header, little-endian; "view" the u64 server view id):
//   SELDES_OBJECT (22), 32 bytes: 0 u32 operation (0 select, 1 deselect); 4 view; 12 object id;
//     28 u32 selection value (0 for a deselect). Reply: the value as sent.
//   GET_SELECTION_POINTS (64), 8 bytes: 0 view. Reply: 0 u32 count n; 4 n points of 24 bytes:
//     u32 flags (0x4000000 selected, 0 excluded below a selected parent), u32 value, object id.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_SELDES_OBJECT = 22,
  DTB_REQUEST_GET_SELECTION_POINTS = 64,
  DTB_SELECTION_SELECTED = 0x4000000,
  DTB_SELECTION_POINT_WIRE_BYTES = 24,
};

// One selection point as the caller receives it, object id in host order.
struct _tagDTBSELPOINT {
  uint32_t flags;
  uint32_t value;
  SVC_GUID objectId;
};
static_assert(sizeof(_tagDTBSELPOINT) == DTB_SELECTION_POINT_WIRE_BYTES);

// Empty the context's clipboard (its memory is kept), mark it copied or cut and add the ids in
// order, skipping invalid ids and ids already held; the first allocation failure ends it.
SUP_STATUS EntClipboardCopy(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
SUP_STATUS EntClipboardCut(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
// Moves (after a cut) or copies every entry under the parent and hands out how many failed.
// After a cut the clipboard holds exactly the entries that failed, so a second paste moves
// none twice; a copy keeps every entry. 0.
SUP_STATUS EntClipboardPaste(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t* failures);
// 1 when the clipboard has no entries (also when the view cannot be pinned), else 0.
SUP_STATUS EntClipboardCheckEmpty(SVC_HANDLE view, uint32_t* empty);
// 1 when every clipboard object may stand under the parent and the parent is none of them.
SUP_STATUS EntClipboardCheckParent(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t* allowed);

SUP_STATUS EntSelectObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t value);
// One select or deselect per id in order; the first failure ends the loop.
SUP_STATUS EntSelectObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                             uint32_t value);
SUP_STATUS EntDeselectObject(SVC_HANDLE view, const SVC_GUID* objectId);
SUP_STATUS EntDeselectObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds);
// A new block of the n points ("Sup: Dtb selection point buffer", n x 24 bytes: its size gives
// n) that the caller frees with Rel_SvcReleaseMemory; null on failure and when there is none.
SUP_STATUS EntGetSelectionPoints(SVC_HANDLE view, _tagDTBSELPOINT** points);
