// Copying objects: an object with its properties and hives, and a container's whole sub-tree,
// below a destination container, object by object through each class's CopyObject handler.
// Callers of the engine calls hold the database lock; the request handler takes it.
//
// COPY_OBJECT (7), offsets from the packet's start: 20 view (64-bit); 28 destination parent
// id; 44 source id; 60 options. Reply: the copy's id at 20, 36 bytes in all.
#pragma once

#include <cstdint>

#include "dbsxstore_int.h"

enum : uint32_t {
  DTB_STATUS_INSIDE_SOURCE = 1036,  // the destination lies in the source's own sub-tree
  DTB_CLASS_NOT_COPIED = 0x800,
  DTB_MSG_COPY_NAME = 0x1E008E,
  DTB_COPY_NAME_BYTES = 225,
  DTB_COPY_BUFFER_BYTES = 0x80000,
};

// The copy context handed to a class's CopyObject handler. `sourceId` names the object to
// copy; the handler replaces it with the new object's id.
struct DTB_COPY_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;  // the caller's on the current source
  _tagDTBCLS* descriptor;
  const SVC_GUID* parentId;
  SVC_GUID* sourceId;
  SVC_HANDLE cursor;     // private to the copy
  _tagDTBOBJECT object;  // the current source's wire form
  const DTBOBJ_PRI* primary;
  DTBOBJ_PRI record;
  char name[DTB_COPY_NAME_BYTES];
};

// Copies the source below the destination parent, a container with its sub-tree; a non-empty
// `newName` names the copy. 1036 when the destination is the source or lies below it. The out
// id is the copy's; it stays invalid when the source's class is not copied (status 0). The
// options are the request's, checked by its handler and handed to the classes' handlers (a
// client's copy carries 0x80000000); the copy itself reads and adds with none.
[[nodiscard]] uint32_t DtbClsCopyObject(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                        const SVC_GUID* sourceId, uint32_t options,
                                        const char* newName, SVC_GUID* newId)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvCopyObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_COPY_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);
