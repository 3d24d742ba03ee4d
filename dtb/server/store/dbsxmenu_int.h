// Context information: what an object's menu offers, which classes a caller may create inside
// it and which classes may hold it; and the children check an object get asks for.
#pragma once

#include <cstdint>

#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/records.h"

// Commands the engine itself adds or removes.
enum : uint32_t {
  DTB_COMMAND_NEW = 0xFF2000,
  DTB_COMMAND_PROPERTIES = 0xFF2004,
  DTB_COMMAND_CUT = 0xFF3000,
  DTB_COMMAND_COPY = 0xFF3001,
  DTB_COMMAND_PASTE = 0xFF3002,
  DTB_COMMAND_RENAME = 0xFF3003,
  DTB_COMMAND_DELETE = 0xFF3004,
  DTB_COMMAND_MOVE = 0xFF3005,
  DTB_COMMAND_INSTANCES = 0xFFF013,  // offered for an object with a valid instance
  // Child-information word of the wire object.
  DTB_CHILD_INFO_HAS_CHILD = 0x1,
  DTB_CHILD_INFO_CHILD_CONTAINER = 0x2,
  // Get options asking for the children check; 0x400 only for classes that may hold containers.
  DTB_GET_CHILDREN_IF_CONTAINERS = 0x400,
  DTB_GET_CHILDREN = 0x800,
};

// The block handed to a class's GetContextInfo handler.
struct DTB_CONTEXT_CALL {
  const _tagDTBRQU* request;
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;  // the link's target for a node link
  _tagDTBOBJECT* object;     // a handler may set flags the engine reads after it (no pages)
  uint32_t* commands;        // DTB_CTX_ENTRIES entries, 0 marks an empty one
  const DTBOBJ_PRI* primary;
  uint32_t rights;  // the caller's on the object
};

// Database lock held. 1001 and an all-zero record for a caller without the visible right.
[[nodiscard]] uint32_t DtbClsGetContextInfo(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                            _tagDTBCTX* context) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetContextInfo_OBJ_PUR_ROOT(void* call);
// The view kind of the request's view (its filter's type word); 0 without a view.
uint32_t PrvContextViewKind(const _tagDTBRQU* request);
// A command already listed, or one more than the list holds, changes nothing. 0.
uint32_t DtbClsAddContextMenuItem(DTB_CONTEXT_CALL* call, uint32_t command);
// The later entries move down, so the list stays packed. 0.
uint32_t DtbClsRemoveContextMenuItem(DTB_CONTEXT_CALL* call, uint32_t command);
// Sets the child-information word of a container's wire form; the view's cursor keeps its
// position.
[[nodiscard]] uint32_t LclCheckForChildren(const DTB_GET_CALL* call, const _tagDTBCLS* descriptor,
                                           _tagDTBOBJECT* object) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_GET_CONTEXT_INFO(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet);

// Class handlers of the context menu (dbsxmenucls.cpp).
uint32_t PrvGetContextInfo_OBJ_PUR_TASK(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetContextInfo_CNT_JOB_BACKUP(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT_JOB(void* call);
uint32_t PrvGetContextInfo_OBJ_USER(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetContextInfo_CNT_USER(void* call);
uint32_t PrvGetContextInfo_OBJ_PUR_STORAGE(void* call);
uint32_t PrvGetContextInfo_OBJ_SCRIPT(void* call);
uint32_t PrvGetContextInfo_OBJ_REPORT(void* call);
uint32_t PrvGetContextInfo_OBJ_VAM(void* call);
