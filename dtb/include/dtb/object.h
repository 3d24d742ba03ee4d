// Catalog object, property and instance requests of a client view. Each runs in the request
// frame of its view; requests that change nothing are sent again after a lost connection, the
// others are tried once and give 44 when the connection was lost, since the change may have
// been made before the reply was lost.
//
// Request bodies (after the 20-byte header, little-endian; "view" the u64 server view id):
//   GET_OBJECT (3)        0 view; 8 object id; 24 options. Reply: the object record.
//   FIND_OBJECT (5)       0 view; 8 parent id; 24 options; 28 name and its zero. Reply: id.
//   ADD_OBJECT (6)        0 view; 8 parent id; 24 options; 28 object record. Reply: the new
//                         id, on 62 the id of the object of that name.
//   COPY_OBJECT (7)       0 view; 8 destination parent; 24 source id; 40 options; 44 to 579
//                         reserved. Reply: the copy's id.
//   DELETE_OBJECT (8)     0 view; 8 options; 12 object id.
//   MOVE_OBJECT (9)       0 view; 8 object id; 24 destination parent; 40 options.
//   UPDATE_OBJECT (11)    0 view; 8 object id; 24 options; 28 object record.
//   GET_PROPERTY (14)     0 view, low half; 4 object id; 20 second id or invalid; 36 property
//                         id; 40 options; 44 buffer size. Reply: 0 length; 4 the bytes.
//   PUT_PROPERTY (15)     0 view; 8 object id; 24 second id or invalid; 40 property id;
//                         44 options; 48 length; 52 the bytes.
//   DELETE_PROPERTY (16)  0 view; 8 object id; 24 options; 28 first id; 32 last id.
//   GET_CONTEXT_INFO (17) 0 view; 8 object id. Reply: context information (384).
//   GET_PAGE_INFO (18)    0 view; 8 object id. Reply: page information (260).
//   GET_INSTANCE (33)     0 view; 8 instance id. Reply: instance record (108).
//   ADD_INSTANCE (37)     0 u64 media session; 8 instance record; 116 view; 124 object id.
//                         Reply: the new instance id.
//   DEL_INSTANCE (38)     0 to 107 unused; 108 view; 116 instance id.
//   OPEN_SESSION (39)     0 u64 zero; 8 view; 16 u32 kind; 20 owner id. Reply: u64 session.
//   CLOSE_SESSION (40)    0 u64 media session; 8 view.
//   COPY_SET_SESSION (41) 0 u64 task handle; 8 object id; 24 u64 session value.
//   LOAD_OBJECT (61)      0 view; 8 object id; 24 options.
#pragma once

#include "dtb/records.h"
#include "dtb/status.h"
#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_REQUEST_GET_OBJECT = 3,
  DTB_REQUEST_FIND_OBJECT = 5,
  DTB_REQUEST_ADD_OBJECT = 6,
  DTB_REQUEST_COPY_OBJECT = 7,
  DTB_REQUEST_DELETE_OBJECT = 8,
  DTB_REQUEST_MOVE_OBJECT = 9,
  DTB_REQUEST_UPDATE_OBJECT = 11,
  DTB_REQUEST_PUT_PROPERTY = 15,
  DTB_REQUEST_DELETE_PROPERTY = 16,
  DTB_REQUEST_GET_CONTEXT_INFO = 17,
  DTB_REQUEST_GET_PAGE_INFO = 18,
  DTB_REQUEST_GET_INSTANCE = 33,
  DTB_REQUEST_ADD_INSTANCE = 37,
  DTB_REQUEST_DEL_INSTANCE = 38,
  DTB_REQUEST_OPEN_SESSION = 39,
  DTB_REQUEST_CLOSE_SESSION = 40,
  DTB_REQUEST_COPY_SET_SESSION = 41,
  DTB_REQUEST_LOAD_OBJECT = 61,
  DTB_SET_MEMBERS = 100,
  DTB_FIXED_NETWORK = 2,  // the fixed object id of the network container
};

// An object set property in host form: member ids (invalid where empty) and one value each.
struct _tagDTBPRP_SET {
  SVC_GUID members[DTB_SET_MEMBERS];
  SVC_VARIANT values[DTB_SET_MEMBERS];
};

SUP_STATUS EntGetObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                        _tagDTBOBJECT* record);
// 36 for a name of more than 255 bytes.
SUP_STATUS EntFindObject(SVC_HANDLE view, const SVC_GUID* parentId, const char* name,
                         uint32_t options, SVC_GUID* objectId);
// The new object's id, and on 62 that of the object of the name, go to `objectId` when given.
SUP_STATUS EntAddObject(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t options,
                        const _tagDTBOBJECT* record, SVC_GUID* objectId);
SUP_STATUS EntCopyObject(SVC_HANDLE view, const SVC_GUID* parentId, const SVC_GUID* sourceId,
                         uint32_t options, SVC_GUID* objectId);
SUP_STATUS EntDeleteObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options);
// One DELETE_OBJECT per id in order; stops at the first failure and returns it.
SUP_STATUS EntDeleteObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                             uint32_t options);
SUP_STATUS EntMoveObject(SVC_HANDLE view, const SVC_GUID* parentId, const SVC_GUID* objectId,
                         uint32_t options);
SUP_STATUS EntUpdateObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                           const _tagDTBOBJECT* record);
SUP_STATUS EntLoadObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options);

// At most `size` bytes are copied; `length` gets the count copied. The second object id may
// be null.
SUP_STATUS EntGetPropertyEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* secondId,
                            uint32_t propertyId, uint32_t size, uint32_t options, uint32_t* length,
                            void* buffer);
SUP_STATUS EntGetProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t size, uint32_t options, void* buffer);
SUP_STATUS EntPutPropertyEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* secondId,
                            uint32_t propertyId, uint32_t length, uint32_t options,
                            const void* bytes);
SUP_STATUS EntPutProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                          uint32_t length, uint32_t options, const void* bytes);
SUP_STATUS EntDeleteProperties(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                               uint32_t firstId, uint32_t lastId);
SUP_STATUS EntDeleteProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                             uint32_t propertyId);

SUP_STATUS EntGetContextInfo(SVC_HANDLE view, const SVC_GUID* objectId, _tagDTBCTX* info);
// For more than one object: the commands and holding classes all of them share, without the
// commands for one object only; no child classes.
SUP_STATUS EntGetContextInfoEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds,
                               _tagDTBCTX* info);
SUP_STATUS EntGetPages(SVC_HANDLE view, const SVC_GUID* objectId, DTBPAGE* pages);

SUP_STATUS EntGetInstance(SVC_HANDLE view, const SVC_GUID* instanceId, _tagDTBINSTANCE* record);
SUP_STATUS EntAddInstance(SVC_HANDLE view, uint64_t session, const SVC_GUID* objectId,
                          const _tagDTBINSTANCE* record, SVC_GUID* instanceId);
SUP_STATUS EntDeleteInstance(SVC_HANDLE view, const SVC_GUID* instanceId);
SUP_STATUS EntOpenMediaSession(SVC_HANDLE view, const SVC_GUID* ownerId, uint32_t kind,
                               uint64_t* session);
SUP_STATUS EntCloseMediaSession(SVC_HANDLE view, uint64_t session);
SUP_STATUS EntCopySetSession(SVC_HANDLE view, uint64_t task, uint64_t value,
                             const SVC_GUID* objectId);

// Every member invalid, every value the number 0. Sends nothing.
SUP_EXPORT void EntClearSet(_tagDTBPRP_SET* set);
