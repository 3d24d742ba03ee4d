// Deleting objects and properties: the call blocks handed to a class's DeleteObject,
// DeleteLink and DeleteProperty handlers, the engine calls and requests DELETE_OBJECT and
// DELETE_PROPERTY. Callers of the engine calls hold the database lock; the requests take it.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dtb/class.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_OBJECT_FLAG_NO_DELETE = 0x08,  // refused on the request path
  DTB_PROPERTY_LAST = 0xFFFFFFFF,
};

struct DTB_DELETE_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;  // the caller's on the object
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;
  _tagDTBOBJECT* object;  // read with option 0x4: a link describes itself
  DTBOBJ_PRI* primary;
};

struct DTB_DELETE_PROPERTY_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;
  uint32_t propertyId;
  const DTBOBJ_PRI* primary;
};

// Deletes the object with everything below it, its properties and its records; a link only
// itself. Needs the delete right; 1034 for a locked object, which stays with all its children
// that could not be deleted.
[[nodiscard]] uint32_t DtbClsDeleteObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                          uint32_t options) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteObject_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteLink_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
// Needs the modify right unless the options waive the checks; 64 for an absent property.
[[nodiscard]] uint32_t DtbClsDeleteProperty(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                            uint32_t options, uint32_t propertyId)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeleteProperty_OBJ_PUR_ROOT(void* call) SUP_REQUIRES(PrvDatabaseLock());
// Every property of the object from first to last, both included; the first failure ends it.
[[nodiscard]] uint32_t DtbClsDeleteProperties(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t options, uint32_t first, uint32_t last)
    SUP_REQUIRES(PrvDatabaseLock());
// Request DELETE_OBJECT (8): 20 view (64-bit), 28 options, 32 object id. Reply: the header.
uint32_t PrvRpl_DTB_DELETE_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet);
// Request DELETE_PROPERTY (16): 20 view (64-bit), 28 object id, 44 options, 48 first property,
// 52 last property. Reply: the header.
uint32_t PrvRpl_DTB_DELETE_PROPERTY(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
