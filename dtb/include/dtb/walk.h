// Device walks of a client view: the system's devices one at a time, each with the id of its
// parent in the device tree, and the element numbers that users see.
//
// GET_DEVICE_ANCESTRY (47), 40 bytes after the 20-byte header: 0 u32 0 first, 1 next; 4 u64
// server view id; 12 u64 cursor (0: the server view's own); 20 to 39 zero. Reply: the device
// ancestry record (3,112 bytes, records.h), or a status (64 once the walk is done). The walk
// position lives on the server connection; the record's walk state is not sent back.
#pragma once

#include "dtb/records.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_GET_DEVICE_ANCESTRY = 47,
  DTB_ANCESTRY_BODY_BYTES = 40,
};

// The first device of a new walk: the state is reset, then as the next.
SUP_STATUS EntGetFirstDtbDeviceEx(SVC_HANDLE view, uint64_t cursor, _tagDTBDEVICEANCESTRY* state,
                                  _tagDTBDEVICE* device);
SUP_STATUS EntGetFirstDtbDevice(SVC_HANDLE view, _tagDTBDEVICEANCESTRY* state,
                                _tagDTBDEVICE* device);
// The next device: from the entries the state still holds, else from the server's next part
// of the walk. 64 when the walk is done; the device is written only on success.
SUP_STATUS EntGetNextDtbDeviceEx(SVC_HANDLE view, uint64_t cursor, _tagDTBDEVICEANCESTRY* state,
                                 _tagDTBDEVICE* device);
SUP_STATUS EntGetNextDtbDevice(SVC_HANDLE view, _tagDTBDEVICEANCESTRY* state,
                               _tagDTBDEVICE* device);

// The number a user sees for a loader's element: slots (100 to 1299) and ports (1300 to 1499)
// count from 0; drives (below 100) and anything else stay as they are.
SUP_EXPORT uint32_t EntGetUserFriendlyElementId(uint32_t element);

// ---- Cursors and child walks ----
//
// CURSOR (31), 20 bytes: 0 u32 operation (0 allocate, 1 release, 2 push, 3 pop); 4 u64 server
// view id; 12 u64 cursor. Reply: u64 cursor (the new one for allocate).
// GET_NEXT_OBJECT (4), 40 bytes: 0 u32 0 first child, 1 next; 4 u64 server view id; 12 u64
// cursor (0: the server view's own); 20 parent id (zeros for next); 36 u32 options. Reply: the
// child's object record, or 64 when no child is left.
// A cursor lives on the server connection, so a walk uses one view from first to last.
enum : uint32_t {
  DTB_REQUEST_GET_NEXT_OBJECT = 4,
  DTB_REQUEST_CURSOR = 31,
  DTB_CURSOR_BODY_BYTES = 20,
  DTB_NEXT_OBJECT_BODY_BYTES = 40,
};

// The cursor is written only on success.
SUP_STATUS EntAllocateCursor(SVC_HANDLE view, uint64_t* cursor);
SUP_STATUS EntReleaseCursor(SVC_HANDLE view, uint64_t cursor);
// Saves the cursor's position, so that a nested walk can start on it; the pop returns to it.
SUP_STATUS EntPushCursor(SVC_HANDLE view, uint64_t cursor);
SUP_STATUS EntPopCursor(SVC_HANDLE view, uint64_t cursor);

// The record is written only on success; 64 when the parent has no (further) child.
SUP_STATUS EntGetFirstChildObjectEx(SVC_HANDLE view, uint64_t cursor, const SVC_GUID* parentId,
                                    uint32_t options, _tagDTBOBJECT* record);
SUP_STATUS EntGetFirstChildObject(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t options,
                                  _tagDTBOBJECT* record);
SUP_STATUS EntGetNextChildObjectEx(SVC_HANDLE view, uint64_t cursor, uint32_t options,
                                   _tagDTBOBJECT* record);
SUP_STATUS EntGetNextChildObject(SVC_HANDLE view, uint32_t options, _tagDTBOBJECT* record);
// The next child asked for without waiting, so that its answer comes while the caller works on
// the child before it. The caller embeds the answer in its own state, which must outlive it:
// `answered` is called once, on whichever thread reads it (a later request on the view's
// connection, EntSettleViewRequests or the connection's release), and must not send requests
// itself; `record` is the child for status 0, else null. The cursor moves when the server
// serves the request, in the order the connection's requests were sent.
struct DTB_NEXT_OBJECT_ANSWER {
  void (*answered)(DTB_NEXT_OBJECT_ANSWER* answer, uint32_t status, const _tagDTBOBJECT* record);
};
// GET_NEXT_OBJECT on the view's connection, tried once; the status of the send. `answered` is
// called only when it is 0, at once on an in-process catalog.
SUP_STATUS EntPostNextChildObjectEx(SVC_HANDLE view, uint64_t cursor, uint32_t options,
                                    DTB_NEXT_OBJECT_ANSWER* answer);

// ---- Versions of an object ----
//
// GET_NEXT_INSTANCE (34), 28 bytes: 0 u64 server view id; 8 object id; 24 u32 position (0 for
// the first version). Reply: u32 next position at 0, the instance record (108 bytes) at 4; 64
// when no further version is stored. The position is the caller's, so the walk survives a new
// connection.
enum : uint32_t {
  DTB_REQUEST_GET_NEXT_INSTANCE = 34,
  DTB_NEXT_INSTANCE_BODY_BYTES = 28,
};

// The position and the record are written only on success.
SUP_STATUS EntGetFirstInstance(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* position,
                               _tagDTBINSTANCE* record);
SUP_STATUS EntGetNextInstance(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* position,
                              _tagDTBINSTANCE* record);

// ---- Loaders and their elements ----
enum : uint32_t {
  DTB_CTL_LOADER_ACTION = 0x30004,
  DTB_ELEMENT_STATUS_PROPERTY = 0x20010A04,
  DTB_ELEMENT_STATUS_BYTES = 72,
};

// The object of a loader's element (EntGetElementObjectId, then EntGetObject); written on
// success.
SUP_STATUS EntGetElementObject(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                               _tagDTBOBJECT* record);
// What the loader is doing: nothing, or moving a medium between two elements (source first).
// 36 when the loader's answer is not in the expected form; an action without a text leaves the
// text as it was.
SUP_STATUS EntGetLoaderActionString(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t size,
                                    char* text);
// 1 for a loader, and for a drive that stands in a loader; 0 otherwise. Written on success.
SUP_STATUS EntDeviceInLoader(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* inLoader);
// Writes the 72-byte element status to each object in order; the first failure ends the loop
// and is returned.
SUP_STATUS EntPutElementStatusEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                                 const uint8_t* status);
SUP_STATUS EntPutElementStatus(SVC_HANDLE view, const SVC_GUID* objectId, const uint8_t* status);
