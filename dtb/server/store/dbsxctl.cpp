// Control requests: the object's class decides what each code does; the engine reads the
// object for the caller, follows a link to its target, and hands the class the 20 variants.
#include <cstring>

#include "dbsxctl_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpin_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

// A variant takes 24 bytes on the wire: type at 0, reserved at 4, value at 8. With 20 of them the
// request needs 52 + 480 = 532 bytes and the reply 20 + 480 = 500.
enum : uint32_t {
  CONTROL_VIEW = 24,
  CONTROL_ID = 32,
  CONTROL_CODE = 48,
  CONTROL_VARIANTS = 52,
  CONTROL_VARIANT_BYTES = 24,
  CONTROL_VALUE = 8,
  CONTROL_REQUEST_BYTES = CONTROL_VARIANTS + DTB_CONTROL_VARIANTS * CONTROL_VARIANT_BYTES,
  CONTROL_REPLY_BYTES = kHeader + DTB_CONTROL_VARIANTS * CONTROL_VARIANT_BYTES,
};

// The variant is reset first, so nothing of its earlier value remains around the id.
void SetGuid(SVC_VARIANT* variant, const SVC_GUID& id) {
  *variant = SVC_VARIANT{};
  variant->type = SVC_VT_GUID;
  variant->value.guid = id;
}

// For codes that take no arguments and whose answer is only a status: the variants start empty and
// are dropped afterwards.
uint32_t Control(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t code)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  return DtbClsControlObject(request, objectId, code, variants);
}

// Relies on the pointer kinds being numbered from SVC_VT_PUINT32 upwards. A plain kind added above
// that number would be refused on the way in and blanked on the way out.
bool IsPointerKind(uint32_t type) {
  return type >= SVC_VT_PUINT32;
}

// Variants from the wire, field by field; a pointer kind is refused, since no address of the
// caller means anything here.
uint32_t GetVariants(const uint8_t* at, SVC_VARIANT* variants) {
  for (uint32_t i = 0; i < DTB_CONTROL_VARIANTS; ++i, at += CONTROL_VARIANT_BYTES) {
    SVC_VARIANT& v = variants[i];
    v.type = bytes::GetU32(at);
    v.reserved = bytes::GetU32(at + 4);
    // The value is copied as raw bytes, since its meaning hangs on the type. It is converted only
    // once the type is known and pointer kinds have been ruled out.
    std::memcpy(&v.value, at + CONTROL_VALUE, sizeof v.value);
    if (IsPointerKind(v.type)) return SVC_BAD_ARGUMENT;
    SvcByteOrder_Variant(&v);
  }
  return SVC_OK;
}

// Variants to the wire; a pointer a handler left behind goes out as an empty variant.
void PutVariants(SVC_VARIANT* variants, uint8_t* at) {
  for (uint32_t i = 0; i < DTB_CONTROL_VARIANTS; ++i, at += CONTROL_VARIANT_BYTES) {
    // Works on a copy, so blanking and byte order do not touch the caller's array.
    SVC_VARIANT v = variants[i];
    if (IsPointerKind(v.type)) v = SVC_VARIANT{};
    SvcByteOrder_Variant(&v);
    bytes::PutU32(at, v.type);
    bytes::PutU32(at + 4, v.reserved);
    std::memcpy(at + CONTROL_VALUE, &v.value, sizeof v.value);
  }
}

}  // namespace

// Resolves the object, finds its class and runs that class's handler, or the root one where the
// class has none. The link is followed in a local copy of the id, so the caller's id stays as
// given while the handler sees the resolved one.
uint32_t DtbClsControlObject(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t code,
                             SVC_VARIANT* variants) {
  if (request == nullptr || objectId == nullptr || variants == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID id = *objectId;
  DTB_CONTROL_CALL call{};
  DTBOBJ_PRI primary{};
  // Only DTB_RIGHT_VISIBLE is asked for here. The rights found are passed on in the call block,
  // where a handler can test for more as its code requires.
  uint32_t status =
      PrvReadTargetCheckRights(request, &id, DTB_RIGHT_VISIBLE, true, &primary, &call.rights);
  if (status != SVC_OK) return status;
  status = EntGetClass(primary.classId, &call.descriptor);
  if (status != SVC_OK) return status;
  call.request = request;
  // The block points at locals of this function, so a handler must not keep these pointers after
  // it returns.
  call.objectId = &id;
  call.code = code;
  call.primary = &primary;
  std::memcpy(call.variants, variants, sizeof call.variants);
  DTB_CLASS_OPERATION handler = call.descriptor->ControlObject != nullptr
                                    ? call.descriptor->ControlObject
                                    : PrvControlObject_OBJ_PUR_ROOT;
  status = handler(&call);
  // Copied back whatever the status, so the caller also sees what a failing handler left in the
  // variants.
  std::memcpy(variants, call.variants, sizeof call.variants);
  return status;
}

// The fallback for classes without a handler of their own. It answers two codes with an id in
// variant 0; every other code keeps SVC_NOT_HANDLED and leaves the variants alone.
uint32_t PrvControlObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  SVC_GUID id{};
  uint32_t status = SVC_NOT_HANDLED;
  if (call->code == DTB_CONTROL_HOST) {
    status = DtbClsGetHostObjectId(call->request, call->objectId, &id);
  } else if (call->code == DTB_CONTROL_TARGET) {
    status = DtbClsGetLinkObjectId(call->request, call->objectId, &id);
  }
  if (status == SVC_OK) SetGuid(&call->variants[0], id);
  return status;
}

// Depends on the handler putting an id into variant 0 when it succeeds. On failure `targetId` is
// not written.
uint32_t DtbClsGetTargetObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                 SVC_GUID* targetId) {
  if (targetId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  const uint32_t status = DtbClsControlObject(request, objectId, DTB_CONTROL_TARGET, variants);
  if (status == SVC_OK) *targetId = variants[0].value.guid;
  return status;
}

// Variant 0 serves both ways: the element number goes in, and the handler replaces it with the
// element's id.
uint32_t DtbClsGetElementObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                  uint32_t element, SVC_GUID* elementId) {
  if (elementId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_NUMBER;
  variants[0].value.u32 = element;
  const uint32_t status = DtbClsControlObject(request, objectId, DTB_CONTROL_ELEMENT, variants);
  if (status == SVC_OK) *elementId = variants[0].value.guid;
  return status;
}

uint32_t DtbClsRunObjectEx(const _tagDTBRQU* request, const SVC_GUID* jobId,
                           const SVC_GUID* objectId, const SVC_VARIANT* extra) {
  // Tested before anything is read, so no new run starts once the database has begun to shut down.
  if (DtbGlobals().databaseDeiniting.load() != 0) return SVC_STOP_REQUESTED;
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  SVC_GUID given{};
  if (objectId != nullptr) {
    given = *objectId;
  } else {
    // With no object given, variant 0 still goes out as an id, but one marked invalid, so its type
    // is the same in both cases.
    SUP_IGNORE_STATUS(EntInvalidateObjectId(&given));
  }
  SetGuid(&variants[0], given);
  // Variant 1 stays empty when there is no extra value, which is how DtbClsRunObject calls this.
  if (extra != nullptr) variants[1] = *extra;
  return DtbClsControlObject(request, jobId, DTB_CONTROL_RUN, variants);
}

uint32_t DtbClsRunObject(const _tagDTBRQU* request, const SVC_GUID* jobId,
                         const SVC_GUID* objectId) {
  return DtbClsRunObjectEx(request, jobId, objectId, nullptr);
}

uint32_t DtbClsStopObject(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return Control(request, objectId, DTB_CONTROL_STOP);
}

uint32_t DtbClsPauseObject(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return Control(request, objectId, DTB_CONTROL_PAUSE);
}

uint32_t DtbClsContinueObject(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return Control(request, objectId, DTB_CONTROL_CONTINUE);
}

uint32_t DtbClsPauseObjectSchedule(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return Control(request, objectId, DTB_CONTROL_PAUSE_SCHEDULE);
}

uint32_t DtbClsContinueObjectSchedule(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  return Control(request, objectId, DTB_CONTROL_CONTINUE_SCHEDULE);
}

// The handle comes back in variant 0 and is stored only on success, so a failed open leaves the
// caller's variable unchanged.
uint32_t DtbClsOpenObject(const _tagDTBRQU* request, const SVC_GUID* objectId, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  const uint32_t status = DtbClsControlObject(request, objectId, DTB_CONTROL_OPEN, variants);
  if (status == SVC_OK) *handle = variants[0].value.u64;
  return status;
}

// The caller passes no object id: the object is the one the handle's request is connected to, and
// its class gets the handle back in variant 0.
uint32_t DtbClsCloseObject(const _tagDTBRQU* request, SVC_HANDLE handle) {
  if (request == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID object{};
  {
    const PrvBoundRequest bound(request->connection, handle);
    if (bound.get() == nullptr) return bound.status();
    // The id is copied out because the bound request is let go at the end of this block, before
    // the class is asked to close the handle.
    object = bound.get()->pointer->connectedObject;
  }
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_HANDLE;
  variants[0].value.handle = handle;
  return DtbClsControlObject(request, &object, DTB_CONTROL_CLOSE, variants);
}

uint32_t DtbClsSaveObject(const _tagDTBRQU* request, SVC_HANDLE handle) {
  if (request == nullptr || request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  {
    const PrvBoundRequest bound(request->connection, handle);
    if (bound.get() == nullptr) return bound.status();
  }
  return Control(request, &request->pointer->connectedObject, DTB_CONTROL_SAVE);
}

// ---- Request 12, CONTROL_OBJECT ----

uint32_t PrvRpl_DTB_CONTROL_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet) {
  if (length < CONTROL_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  // View, id and code must be read before the variants move. The move takes bytes 52 to 531 down
  // to 20 to 499, over all three fields; source and target overlap, hence memmove.
  const SVC_HANDLE view = bytes::GetU64(packet + CONTROL_VIEW);
  SVC_GUID id = DtbGetObjectId(packet + CONTROL_ID);
  DtbClsByteOrder_ObjId(&id);
  const uint32_t code = bytes::GetU32(packet + CONTROL_CODE);
  // The reply's variants stand at the start of the body; they are the request's until the
  // engine has answered.
  std::memmove(packet + kHeader, packet + CONTROL_VARIANTS, CONTROL_REPLY_BYTES - kHeader);
  // Set before the checks that follow, so a refused code or variant is also answered with the full
  // 500 bytes.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, CONTROL_REPLY_BYTES));
  // Codes with this bit are for calls from inside the engine; a client's is turned away before its
  // variants are decoded or the lock is taken.
  if ((code & DTB_CONTROL_ENGINE_ONLY) != 0) return SVC_NOT_HANDLED;
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  uint32_t status = GetVariants(packet + kHeader, variants);
  if (status != SVC_OK) return status;
  status = PrvServeRequest(connection, view,
                           [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                             return DtbClsControlObject(request, &id, code, variants);
                           });
  // Runs on failure too: the reply then holds what the handler left, or the request's own variants
  // if no handler ran.
  PutVariants(variants, packet + kHeader);
  return status;
}
