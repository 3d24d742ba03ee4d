// Control requests: class-specific commands (run, stop, pause, open, close, ...) carried to an
// object through its class's ControlObject handler with 20 variant arguments and results, the
// root class's handler, the engine's wrappers, and request CONTROL_OBJECT.
//
// CONTROL_OBJECT (12), offsets from the packet's start: 20 reserved; 24 view; 32 object id;
// 48 control code; 52 20 variants of 24 bytes (type, reserved word, 16-byte value). Reply:
// the 20 variants at 20, 500 bytes in all; the header alone for a request too short.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxrec_int.h"
#include "dtb/class.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_CONTROL_VARIANTS = 20,
  DTB_CONTROL_HOST = 1,
  DTB_CONTROL_TARGET = 2,
  DTB_CONTROL_ELEMENT = 0x30003,
  DTB_CONTROL_RUN = 0x40000,
  DTB_CONTROL_STOP = 0x40001,
  DTB_CONTROL_PAUSE = 0x40002,
  DTB_CONTROL_CONTINUE = 0x40003,
  DTB_CONTROL_OPEN = 0x40004,
  DTB_CONTROL_CLOSE = 0x40005,
  DTB_CONTROL_SAVE = 0x40006,
  DTB_CONTROL_PAUSE_SCHEDULE = 0x40007,
  DTB_CONTROL_CONTINUE_SCHEDULE = 0x40008,
  DTB_CONTROL_ENGINE_ONLY = 0x80000000,  // codes with this bit never come from a client
};

// The call block a class's ControlObject handler gets (through a void*).
struct DTB_CONTROL_CALL {
  const _tagDTBRQU* request;
  uint32_t options;
  uint32_t rights;  // the caller's on the object
  _tagDTBCLS* descriptor;
  const SVC_GUID* objectId;  // a link's target when a link was named
  uint32_t code;
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS];
  const DTBOBJ_PRI* primary;
};

// The object must be visible to the caller (1001 otherwise). The variants come back as the
// handler left them, also after a failure.
[[nodiscard]] uint32_t DtbClsControlObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                           uint32_t code, SVC_VARIANT* variants)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_OBJ_PUR_ROOT(void* call);

// The wrappers of the engine's control codes.
[[nodiscard]] uint32_t DtbClsGetTargetObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                               SVC_GUID* targetId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetElementObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                                uint32_t element, SVC_GUID* elementId)
    SUP_REQUIRES(PrvDatabaseLock());
// 66 while the engine is stopping, before any call.
[[nodiscard]] uint32_t DtbClsRunObjectEx(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                         const SVC_GUID* objectId, const SVC_VARIANT* extra)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsRunObject(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                       const SVC_GUID* objectId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsStopObject(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsPauseObject(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsContinueObject(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsPauseObjectSchedule(const _tagDTBRQU* request,
                                                 const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsContinueObjectSchedule(const _tagDTBRQU* request,
                                                    const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsOpenObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                        SVC_HANDLE* handle) SUP_REQUIRES(PrvDatabaseLock());
// The handle of an open names a view of the caller's connection.
[[nodiscard]] uint32_t DtbClsCloseObject(const _tagDTBRQU* request, SVC_HANDLE handle)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsSaveObject(const _tagDTBRQU* request, SVC_HANDLE handle)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_CONTROL_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet);
