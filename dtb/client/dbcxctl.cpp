// Control requests of the client: CONTROL_OBJECT and the single and array forms built on it,
// objects opened for editing in a server view of their own, and LOCK_UNLOCK_OBJECT.
#include <cstring>

#include "bytes_int.h"
#include "dbcxctl_int.h"
#include "dbcxctx_int.h"
#include "dbcxscript_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "sysctl_int.h"

namespace {

static_assert(uint32_t{DTB_CONTROL_VARIANT_COUNT} * SVC_WIRE_VARIANT_BYTES == 480);

enum : uint32_t {
  CONTROL_VIEW = 4,
  CONTROL_OBJECT = 12,
  CONTROL_CODE = 28,
  CONTROL_VARIANTS = 32,
  CONTROL_REPLY_BYTES = 480,  // the 20 variants
  CONTROL_BODY_BYTES = CONTROL_VARIANTS + CONTROL_REPLY_BYTES,
  LOCK_OPERATION = 0,
  LOCK_VIEW = 4,
  LOCK_OBJECT = 12,
  LOCK_BODY_BYTES = 28,
  LOCK_REPLY_FLAG = 0,
  LOCK_REPLY_USER = 4,
  LOCK_REPLY_NODE = LOCK_REPLY_USER + DTB_LOCK_HOLDER_BYTES,
  LOCK_REPLY_BYTES = LOCK_REPLY_NODE + DTB_LOCK_HOLDER_BYTES,
};

// Run, stop, pause and continue change what the catalog does: each is tried once.
uint32_t Control(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t code) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  return EntControlObject(view, objectId, code, variants);
}

using SingleForm = uint32_t (*)(SVC_HANDLE view, const SVC_GUID* objectId);

uint32_t EachInOrder(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds, SingleForm form) {
  if (count != 0 && objectIds == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t status = form(view, &objectIds[i]);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

bool IsLocalRun(uint32_t classId) {
  return classId == OBJ_SCRIPT || classId == OBJ_REPORT;
}

uint32_t LockRequest(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t operation,
                     uint8_t* reply) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  auto build = [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[LOCK_BODY_BYTES] = {};
    bytes::PutU32(body + LOCK_OPERATION, operation);
    bytes::PutU64(body + LOCK_VIEW, serverView);
    DtbPutObjectId(body + LOCK_OBJECT, *objectId);
    return PrvDtbRequest(connection, DTB_REQUEST_LOCK_UNLOCK_OBJECT, body, sizeof body,
                         {reply, LOCK_REPLY_BYTES, false});
  };
  return operation == DTB_LOCK_OP_LOCK || operation == DTB_LOCK_OP_UNLOCK
             ? PrvRunViewChange(view, build)
             : PrvRunViewRead(view, build);
}

void CopyName(const uint8_t* field, uint32_t size, char* out) {
  if (out == nullptr || size == 0) return;
  char name[DTB_LOCK_HOLDER_BYTES];
  std::memcpy(name, field, sizeof name);
  name[sizeof name - 1] = '\0';
  Utf8ncpy(out, name, size);
}

uint32_t GetLock(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t operation, uint32_t* locked,
                 uint32_t userSize, char* user, uint32_t nodeSize, char* node) {
  uint8_t reply[LOCK_REPLY_BYTES] = {};
  const uint32_t status = LockRequest(view, objectId, operation, reply);
  if (status != SVC_OK) return status;
  if (locked != nullptr) *locked = bytes::GetU32(reply + LOCK_REPLY_FLAG);
  CopyName(reply + LOCK_REPLY_USER, userSize, user);
  CopyName(reply + LOCK_REPLY_NODE, nodeSize, node);
  return SVC_OK;
}

struct Attachment {
  bool attached;
  uint64_t serverView;
  SVC_GUID objectId;
};

Attachment AttachmentOf(SVC_HANDLE objectView, uint32_t* status) {
  DtbPinnedView record(objectView);
  *status = record.status();
  if (*status != SVC_OK) return {};
  DtbContextLock hold(record->record);
  return {record->attached != 0, record->serverView, record->attachedObjectId};
}

SVC_VARIANT ServerViewVariant(uint64_t serverView) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.u64 = serverView;
  return variant;
}

}  // namespace

uint32_t PrvDtbControlObject(SVC_HANDLE connection, uint64_t serverView, const SVC_GUID& objectId,
                             uint32_t code, SVC_VARIANT* variants) {
  uint8_t body[CONTROL_BODY_BYTES] = {};
  bytes::PutU64(body + CONTROL_VIEW, serverView);
  DtbPutObjectId(body + CONTROL_OBJECT, objectId);
  bytes::PutU32(body + CONTROL_CODE, code);
  for (uint32_t i = 0; i < DTB_CONTROL_VARIANT_COUNT; ++i) {
    const uint32_t status =
        PrvEncodeWireVariant(variants[i], body + CONTROL_VARIANTS + i * SVC_WIRE_VARIANT_BYTES);
    if (status != SVC_OK) return status;
  }
  uint8_t reply[CONTROL_REPLY_BYTES] = {};
  uint32_t status = PrvDtbRequest(connection, DTB_REQUEST_CONTROL_OBJECT, body, sizeof body,
                                  {reply, sizeof reply, false});
  if (status != SVC_OK) return status;
  SVC_VARIANT answer[DTB_CONTROL_VARIANT_COUNT] = {};
  for (uint32_t i = 0; i < DTB_CONTROL_VARIANT_COUNT; ++i) {
    // A pointer kind from the peer means nothing here: the reply is refused whole.
    status = PrvDecodeWireVariant(reply + i * SVC_WIRE_VARIANT_BYTES, &answer[i]);
    if (status != SVC_OK) return SVC_DAMAGED;
  }
  std::memcpy(variants, answer, sizeof answer);
  return SVC_OK;
}

uint32_t EntControlObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t code,
                          SVC_VARIANT* variants) {
  if (objectId == nullptr || variants == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return PrvDtbControlObject(connection, serverView, *objectId, code, variants);
  });
}

uint32_t EntRunObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT record{};
  const uint32_t status = EntGetObject(view, objectId, 0, &record);
  if (status != SVC_OK) return status;
  if (IsLocalRun(record.classId)) return PrvRunScriptObject(view, *objectId);
  return Control(view, objectId, DTB_CTL_RUN);
}

uint32_t EntStopObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Control(view, objectId, DTB_CTL_STOP);
}

uint32_t EntStopObjectWithCcode(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t status) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  variants[0].type = SVC_VT_STATUS;
  variants[0].value.u32 = status;
  return EntControlObject(view, objectId, DTB_CTL_STOP, variants);
}

uint32_t EntPauseObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Control(view, objectId, DTB_CTL_PAUSE);
}

uint32_t EntContinueObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Control(view, objectId, DTB_CTL_CONTINUE);
}

uint32_t EntRunObjectSchedule(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Control(view, objectId, DTB_CTL_RUN_SCHEDULE);
}

uint32_t EntPauseObjectSchedule(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Control(view, objectId, DTB_CTL_PAUSE_SCHEDULE);
}

uint32_t EntContinueObjectSchedule(SVC_HANDLE view, const SVC_GUID* objectId) {
  return Control(view, objectId, DTB_CTL_CONTINUE_SCHEDULE);
}

uint32_t EntRunObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntRunObject);
}

uint32_t EntStopObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntStopObject);
}

uint32_t EntPauseObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntPauseObject);
}

uint32_t EntContinueObjectEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntContinueObject);
}

uint32_t EntRunObjectScheduleEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntRunObjectSchedule);
}

uint32_t EntPauseObjectScheduleEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntPauseObjectSchedule);
}

uint32_t EntContinueObjectScheduleEx(SVC_HANDLE view, uint32_t count, const SVC_GUID* objectIds) {
  return EachInOrder(view, count, objectIds, EntContinueObjectSchedule);
}

uint32_t EntGetTargetObjectId(SVC_HANDLE view, const SVC_GUID* objectId, SVC_GUID* targetId) {
  return EntGetLinkObjectId(view, objectId, targetId);
}

uint32_t EntGetElementObjectId(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t element,
                               SVC_GUID* elementId) {
  if (loaderId == nullptr || elementId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
    variants[0].type = SVC_VT_NUMBER;
    variants[0].value.u32 = element;
    const uint32_t status =
        PrvDtbControlObject(connection, serverView, *loaderId, DTB_CTL_ELEMENT_OBJECT_ID, variants);
    if (status != SVC_OK) return status;
    if (variants[0].type != SVC_VT_GUID) return uint32_t{SVC_DAMAGED};
    *elementId = variants[0].value.guid;
    return uint32_t{SVC_OK};
  });
}

uint32_t EntOpenObject(SVC_HANDLE view, const SVC_GUID* objectId, SVC_HANDLE* objectView) {
  if (objectId == nullptr || objectView == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE context = 0;
  {
    DtbPinnedView record(view);
    if (record.status() != SVC_OK) return record.status();
    context = record->context;
  }
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  uint32_t status = EntControlObject(view, objectId, DTB_CTL_OPEN, variants);
  if (status != SVC_OK) return status;
  // The server view id is a whole 64-bit handle, not only its low half.
  const uint64_t serverView = variants[0].value.u64;
  SVC_HANDLE opened = 0;
  status = EntConnectView(context, serverView, 1, objectId, &opened);
  if (status != SVC_OK) return status;
  *objectView = opened;
  return SVC_OK;
}

uint32_t EntSaveObject(SVC_HANDLE objectView) {
  uint32_t status = SVC_OK;
  const Attachment attachment = AttachmentOf(objectView, &status);
  if (status != SVC_OK) return status;
  if (!attachment.attached) return SVC_BAD_ARGUMENT;
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  variants[0] = ServerViewVariant(attachment.serverView);
  return EntControlObject(objectView, &attachment.objectId, DTB_CTL_SAVE, variants);
}

uint32_t EntCloseObject(SVC_HANDLE view, SVC_HANDLE objectView) {
  uint32_t status = SVC_OK;
  const Attachment attachment = AttachmentOf(objectView, &status);
  if (status != SVC_OK) return status;
  if (attachment.attached) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
    variants[0] = ServerViewVariant(attachment.serverView);
    status = EntControlObject(view, &attachment.objectId, DTB_CTL_CLOSE, variants);
    // The close released the server view: the object view forgets it, so its own release
    // sends nothing for it.
    DtbPinnedView record(objectView);
    if (record.status() == SVC_OK) {
      DtbContextLock hold(record->record);
      record->state = 0;
      record->attached = 0;
      record->serverView = 0;
    }
  } else {
    status = SVC_BAD_ARGUMENT;
  }
  SUP_IGNORE_STATUS(EntReleaseView(objectView));
  return status;
}

uint32_t EntLockObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  uint8_t reply[LOCK_REPLY_BYTES] = {};
  return LockRequest(view, objectId, DTB_LOCK_OP_LOCK, reply);
}

uint32_t EntUnlockObject(SVC_HANDLE view, const SVC_GUID* objectId) {
  uint8_t reply[LOCK_REPLY_BYTES] = {};
  return LockRequest(view, objectId, DTB_LOCK_OP_UNLOCK, reply);
}

uint32_t EntGetObjectLock(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* locked,
                          uint32_t userSize, char* user, uint32_t nodeSize, char* node) {
  return GetLock(view, objectId, DTB_LOCK_OP_GET, locked, userSize, user, nodeSize, node);
}

uint32_t EntGetObjectLockByConn(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* locked,
                                uint32_t userSize, char* user, uint32_t nodeSize, char* node) {
  return GetLock(view, objectId, DTB_LOCK_OP_GET_OWN, locked, userSize, user, nodeSize, node);
}
