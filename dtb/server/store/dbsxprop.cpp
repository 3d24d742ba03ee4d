// Properties: the property file and its index, the put that dispatches to the object's class,
// the root class's put and get handlers with the special properties they serve, the stored
// property's read and write, and requests GET_PROPERTY and PUT_PROPERTY.
#include <cstring>
#include <vector>

#include "dbsxaudit_int.h"
#include "dbsxdrvctl_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxoid_int.h"
#include "dbsxsecret_int.h"
#include "dbsxsess_int.h"
#include "dbsxset_int.h"
#include "dbsxstore_int.h"
#include "dbsxupcall_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t CLIENT_OPTION_BITS = 0xFFFF;
constexpr uint32_t PRP_OBJECT = 4;
constexpr uint32_t PRP_ID = 20;
constexpr uint32_t PRP_DATA = 24;
static_assert(PRP_DATA + DTB_PROPERTY_DATA_BYTES == DTB_PROPERTY_RECORD_BYTES);
constexpr uint32_t KEY_PROPERTY = 16;

// GET_PROPERTY: 20 view (32-bit), 24 id, 40 second id, 56 property, 60 options, 64 length.
constexpr uint32_t GETP_VIEW = 20;
constexpr uint32_t GETP_ID = 24;
constexpr uint32_t GETP_SECOND = 40;
constexpr uint32_t GETP_PROPERTY = 56;
constexpr uint32_t GETP_OPTIONS = 60;
constexpr uint32_t GETP_LENGTH = 64;
constexpr uint32_t GETP_REQUEST_BYTES = 68;
constexpr uint32_t GETP_REPLY_LENGTH = 20;
constexpr uint32_t GETP_REPLY_DATA = 24;
// PUT_PROPERTY: 20 view (64-bit), 28 id, 44 second id, 60 property, 64 options, 68 length,
// 72 data.
constexpr uint32_t PUTP_VIEW = 20;
constexpr uint32_t PUTP_ID = 28;
constexpr uint32_t PUTP_SECOND = 44;
constexpr uint32_t PUTP_PROPERTY = 60;
constexpr uint32_t PUTP_OPTIONS = 64;
constexpr uint32_t PUTP_LENGTH = 68;
constexpr uint32_t PUTP_DATA = 72;

// Object summary, 0x40010100.
constexpr uint32_t SUM_CLASS = 16;
constexpr uint32_t SUM_RIGHTS = 20;
constexpr uint32_t SUM_FLAGS = 24;
constexpr uint32_t SUM_ATTRIBUTES = 28;
constexpr uint32_t SUM_BACKUP = 32;
constexpr uint32_t SUM_CREATE = 36;
constexpr uint32_t SUM_DELETE = 40;
constexpr uint32_t SUM_MODIFY = 44;
constexpr uint32_t SUM_ACCESS = 48;
constexpr uint32_t SUM_SIZE = 52;
constexpr uint32_t SUM_AUDIT = 60;
constexpr uint32_t SUM_WORDS = 64;  // order, icon, accelerator and the four message ids
constexpr uint32_t SUM_NAME = 92;
// Information texts, 0x20010101: three texts at these offsets.
constexpr uint32_t kInfoTexts[] = {0, 256, 320};
constexpr uint32_t kInfoTextEnds[] = {256, 320, DTB_INFO_TEXTS_BYTES};

SVC_HANDLE PropertyFile() {
  return DtbGlobals().fileProperty;
}

void PutKey(const SVC_GUID& objectId, uint32_t propertyId, uint8_t* key) {
  DtbPutObjectId(key, objectId);
  bytes::PutU32(key + KEY_PROPERTY, propertyId);
}

const char* Text(const uint8_t* data, uint32_t length, uint32_t from, uint32_t to) {
  if (length < to) return "";
  return std::memchr(data + from, 0, to - from) != nullptr
             ? reinterpret_cast<const char*>(data + from)
             : "";
}

uint32_t PutSummary(const DTB_PUT_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call.length < DTB_SUMMARY_BYTES) return SVC_BAD_ARGUMENT;
  const auto* d = static_cast<const uint8_t*>(call.data);
  if (std::memchr(d + SUM_NAME, 0, DTB_OBJECT_NAME_BYTES) == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT o{};
  uint32_t status = DtbClsGetObject(call.request, call.objectId, DTB_OPTION_UNCHECKED, &o);
  if (status != SVC_OK) return status;
  o.classId = bytes::GetU32(d + SUM_CLASS);
  const uint32_t audit = o.flags & DTB_OBJECT_FLAG_AUDITED;
  o.flags = bytes::GetU32(d + SUM_FLAGS) & ~uint32_t{DTB_OBJECT_FLAG_AUDITED};
  if ((call.rights & DTB_RIGHT_AUDIT) == 0) {
    o.flags |= audit;
  } else if (bytes::GetU32(d + SUM_AUDIT) != 0) {
    o.flags |= DTB_OBJECT_FLAG_AUDITED;
  }
  o.attributes = bytes::GetU32(d + SUM_ATTRIBUTES);
  o.backupTime = bytes::GetU32(d + SUM_BACKUP);
  o.createTime = bytes::GetU32(d + SUM_CREATE);
  o.deleteTime = bytes::GetU32(d + SUM_DELETE);
  o.modifyTime = bytes::GetU32(d + SUM_MODIFY);
  o.accessTime = bytes::GetU32(d + SUM_ACCESS);
  const uint64_t size = bytes::GetU64(d + SUM_SIZE);
  o.dataSizeLow = static_cast<uint32_t>(size);
  o.dataSizeHigh = static_cast<uint32_t>(size >> 32);
  o.order = bytes::GetU32(d + SUM_WORDS);
  o.iconId = bytes::GetU32(d + SUM_WORDS + 4);
  o.acceleratorId = bytes::GetU32(d + SUM_WORDS + 8);
  std::memset(o.name, 0, sizeof o.name);
  std::strcpy(o.name, reinterpret_cast<const char*>(d + SUM_NAME));
  // A client's summary updates as a client's update does: class, flags and link stay the
  // engine's.
  return DtbClsUpdateObject(call.request, call.objectId, call.options & DTB_OPTION_CLIENT, &o);
}

uint32_t GetSummary(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < DTB_SUMMARY_BYTES) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT o{};
  const uint32_t status = DtbClsGetObject(call->request, call->objectId, 0, &o);
  if (status != SVC_OK) return status;
  auto* d = static_cast<uint8_t*>(call->buffer);
  std::memset(d, 0, call->length);
  DtbPutObjectId(d, o.objectId);
  bytes::PutU32(d + SUM_CLASS, o.classId);
  bytes::PutU32(d + SUM_RIGHTS, call->rights);
  bytes::PutU32(d + SUM_FLAGS, o.flags);
  bytes::PutU32(d + SUM_ATTRIBUTES, o.attributes);
  bytes::PutU32(d + SUM_BACKUP, o.backupTime);
  bytes::PutU32(d + SUM_CREATE, o.createTime);
  bytes::PutU32(d + SUM_DELETE, o.deleteTime);
  bytes::PutU32(d + SUM_MODIFY, o.modifyTime);
  bytes::PutU32(d + SUM_ACCESS, o.accessTime);
  bytes::PutU64(d + SUM_SIZE, uint64_t{o.dataSizeHigh} << 32 | o.dataSizeLow);
  bytes::PutU32(d + SUM_AUDIT, (o.flags & DTB_OBJECT_FLAG_AUDITED) != 0 ? 1 : 0);
  const uint32_t words[] = {o.order,        o.iconId,           o.acceleratorId,   o.msgIdClassName,
                            o.msgIdToolTip, o.msgIdDescription, o.msgIdHelpContext};
  for (uint32_t i = 0; i < 7; ++i) bytes::PutU32(d + SUM_WORDS + 4 * i, words[i]);
  std::memcpy(d + SUM_NAME, o.name, std::strlen(o.name));
  return SVC_OK;
}

uint32_t PutInfoTexts(const DTB_PUT_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  const auto* d = static_cast<const uint8_t*>(call.data);
  bool any = false;
  for (uint32_t i = 0; i < 3; ++i) {
    any = any || Text(d, call.length, kInfoTexts[i], kInfoTextEnds[i])[0] != '\0';
  }
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(call.request, call.objectId, &primary);
  if (status != SVC_OK) return status;
  const uint32_t flags = any ? (primary.flags | DTB_OBJECT_FLAG_INFO_TEXTS)
                             : (primary.flags & ~uint32_t{DTB_OBJECT_FLAG_INFO_TEXTS});
  if (flags != primary.flags) {
    primary.flags = flags;
    status = DtbClsWritePrimary(call.request, call.objectId, &primary);
    if (status != SVC_OK) return status;
  }
  return DtbClsPutPersistentProperty(&call);
}

uint32_t PutLarge(const DTB_PUT_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call.length < DTB_PROPERTY_LARGE_PARTS * DTB_PROPERTY_LARGE_PART_BYTES)
    return SVC_BAD_ARGUMENT;
  const auto* d = static_cast<const uint8_t*>(call.data);
  for (uint32_t i = 0; i < DTB_PROPERTY_LARGE_PARTS; ++i) {
    const uint32_t status =
        DtbClsPutProperty(call.request, call.objectId, DTB_PROPERTY_LARGE_PART + i,
                          DTB_PROPERTY_LARGE_PART_BYTES, 0, d + i * DTB_PROPERTY_LARGE_PART_BYTES);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t GetLarge(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < DTB_PROPERTY_LARGE_PARTS * DTB_PROPERTY_LARGE_PART_BYTES)
    return SVC_BAD_ARGUMENT;
  auto* d = static_cast<uint8_t*>(call->buffer);
  for (uint32_t i = 0; i < DTB_PROPERTY_LARGE_PARTS; ++i) {
    const uint32_t status =
        DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_LARGE_PART + i,
                          DTB_PROPERTY_LARGE_PART_BYTES, 0, d + i * DTB_PROPERTY_LARGE_PART_BYTES);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t RefuseComputed() {
  SUP_IGNORE_STATUS(SvcEnterDebugger());
  return DTB_STATUS_PROPERTY_REFUSED;
}

}  // namespace

uint32_t DtbClsCheckValidOptions(uint32_t options) {
  return (options & ~uint32_t{CLIENT_OPTION_BITS}) != 0 ? SVC_BAD_ARGUMENT : SVC_OK;
}

// ---- Property records ----

uint32_t DtbClsReadPropertyRecord(const _tagDTBRQU*, uint32_t record, uint8_t* bytes) {
  return SvcReadRecord(PropertyFile(), record, bytes);
}

uint32_t DtbClsWritePropertyRecord(const _tagDTBRQU*, uint32_t record, const uint8_t* bytes) {
  return SvcWriteRecord(PropertyFile(), record, bytes);
}

// Self-healing of a damaged catalog is not part of the engine yet: the damage is traced and
// the put fails with it.
uint32_t DtbClsAllocatePropertyRecord(const _tagDTBRQU*, uint32_t* record) {
  const uint32_t status = SvcAllocateRecord(PropertyFile(), record);
  if (status == SVC_DAMAGED) Msg(DTB_TRACE, "Dtb: The property file is damaged");
  return PrvHealOnDamage(status);
}

uint32_t DtbClsReleasePropertyRecord(const _tagDTBRQU*, uint32_t record) {
  return SvcReleaseRecord(PropertyFile(), record);
}

// ---- Put ----

uint32_t DtbClsPutProperty(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                           uint32_t length, uint32_t options, const void* data) {
  const SVC_GUID noSecond{};
  return DtbClsPutPropertyEx(request, objectId, &noSecond, propertyId, length, options, data);
}

// The open bit waives the check for reads only: every put needs the modify right. A node's
// address and key verifier come from its registration, so no client may write them.
uint32_t DtbClsPutPropertyEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                             const SVC_GUID* secondId, uint32_t propertyId, uint32_t length,
                             uint32_t options, const void* data) {
  if (request == nullptr || objectId == nullptr || (data == nullptr && length != 0))
    return SVC_BAD_ARGUMENT;
  if ((propertyId == DTB_PROPERTY_NODE_ADDRESS || propertyId == DTB_PROPERTY_NODE_KEY) &&
      (options & DTB_OPTION_CLIENT) != 0)
    return DTB_STATUS_NO_RIGHTS;
  SVC_GUID id = *objectId;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status =
      PrvReadTargetCheckRights(request, &id, DTB_RIGHT_MODIFY, true, &primary, &rights);
  if (status != SVC_OK) return status;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> kept;
  if ((options & DTB_OPTION_CLIENT) != 0 &&
      PrvKeepSecretFields(request, &id, propertyId, data, length, &kept))
    data = kept.data();
  DTB_PUT_CALL call{request,  options,    rights, descriptor, &id,
                    secondId, propertyId, length, data,       &primary};
  DTB_CLASS_OPERATION handler =
      descriptor->PutProperty != nullptr ? descriptor->PutProperty : PrvPutProperty_OBJ_PUR_ROOT;
  status = PrvAuditPut(request, &id, propertyId, handler(&call));
  if (!kept.empty()) PrvWipe(kept.data(), kept.size());
  return status;
}

// A configuration property reaches the catalog through the driver: its set stores what the
// driver accepted.
uint32_t PrvPutProperty_OBJ_PUR_ROOT(void* block) {
  const auto* call = static_cast<const DTB_PUT_CALL*>(block);
  const uint32_t id = call->propertyId;
  if ((id & DTB_PROPERTY_CONFIGURATION) != 0 && (call->options & DTB_PUT_NO_CONFIGURATION) == 0)
    return DtbClsSetObjectConfiguration(call->request, 0, call->objectId, id, call->length,
                                        call->options, call->data);
  if ((id & DTB_PROPERTY_SET) != 0 && (call->options & DTB_PUT_AS_RECORD) == 0)
    return PrvPutBoundSetProperty(call->request, call->objectId, id, call->length, call->data);
  if (id == DTB_PROPERTY_SUMMARY) return PutSummary(*call);
  if (id == DTB_PROPERTY_LARGE) return PutLarge(*call);
  if (id == DTB_PROPERTY_INFO_TEXTS) return PutInfoTexts(*call);
  if ((id & DTB_PROPERTY_COMPUTED) != 0) return RefuseComputed();
  return DtbClsPutPersistentProperty(call);
}

uint32_t DtbClsPutPersistentProperty(const DTB_PUT_CALL* call) {
  if (call->length > DTB_PROPERTY_DATA_BYTES) return DTB_STATUS_PROPERTY_REFUSED;
  uint8_t key[DTB_PROPERTY_KEY_BYTES];
  PutKey(*call->objectId, call->propertyId, key);
  uint32_t record = 0;
  bool allocated = false;
  bool keyed = false;
  uint32_t status = SvcFindKey(DtbGlobals().indexProperty, key, &record);
  if (status == SVC_NOT_FOUND) {
    status = DtbClsAllocatePropertyRecord(call->request, &record);
    allocated = status == SVC_OK;
    if (status == SVC_OK) {
      uint32_t value = record;
      status = SvcAddKey(DtbGlobals().indexProperty, key, &value);
      keyed = status == SVC_OK;
    }
  }
  if (status == SVC_OK) {
    uint8_t bytes[DTB_PROPERTY_RECORD_BYTES] = {};
    bytes::PutU32(bytes, DTB_KIND_PROPERTY);
    DtbPutObjectId(bytes + PRP_OBJECT, *call->objectId);
    bytes::PutU32(bytes + PRP_ID, call->propertyId);
    if (call->length != 0) std::memcpy(bytes + PRP_DATA, call->data, call->length);
    status = DtbClsWritePropertyRecord(call->request, record, bytes);
  }
  if (status == SVC_OK && call->propertyId == DTB_MEDIA_PROPERTY)
    PrvMediaIndexNoteProperty(*call->objectId, static_cast<const uint8_t*>(call->data),
                              call->length);
  if (status != SVC_OK) {
    if (keyed) SUP_IGNORE_STATUS(SvcDeleteKey(DtbGlobals().indexProperty, key));
    if (allocated) SUP_IGNORE_STATUS(DtbClsReleasePropertyRecord(call->request, record));
  }
  return status;
}

// ---- Get ----

uint32_t PrvGetProperty_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  const uint32_t id = call->propertyId;
  if (id == DTB_PROPERTY_SUMMARY) return GetSummary(call);
  if (id == DTB_PROPERTY_LARGE) return GetLarge(call);
  if ((id & DTB_PROPERTY_COMPUTED) != 0) return RefuseComputed();
  // The driver's answer first; the catalog's copy when the driver gives none.
  if ((id & DTB_PROPERTY_CONFIGURATION) != 0) {
    if (call->length != 0) std::memset(call->buffer, 0, call->length);
    if ((call->options & DTB_GET_STORED_CONFIGURATION) == 0 &&
        DtbClsGetObjectConfiguration(call->request, call->objectId, id, call->length,
                                     call->buffer) == SVC_OK)
      return SVC_OK;
  }
  return DtbClsGetPersistentProperty(call);
}

uint32_t DtbClsGetPersistentProperty(DTB_PROPERTY_CALL* call) {
  if (call->length > DTB_PROPERTY_DATA_BYTES) return RefuseComputed();
  uint8_t key[DTB_PROPERTY_KEY_BYTES];
  PutKey(*call->objectId, call->propertyId, key);
  uint32_t record = 0;
  uint32_t status = SvcFindKey(DtbGlobals().indexProperty, key, &record);
  if (status == SVC_NOT_FOUND && (call->propertyId & DTB_PROPERTY_ZERO_DEFAULT) != 0) {
    if (call->length != 0) std::memset(call->buffer, 0, call->length);
    call->defaulted = 1;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  uint8_t bytes[DTB_PROPERTY_RECORD_BYTES];
  status = DtbClsReadPropertyRecord(call->request, record, bytes);
  if (status != SVC_OK) return status;
  if (bytes::GetU32(bytes) != DTB_KIND_PROPERTY ||
      bytes::GetU32(bytes + PRP_ID) != call->propertyId)
    return SVC_DAMAGED;
  if (call->length != 0) std::memcpy(call->buffer, bytes + PRP_DATA, call->length);
  return SVC_OK;
}

// ---- Requests ----

// The asked length is checked before the buffer grows, so a long ask leaves it as it was.
uint32_t PrvRpl_DTB_GET_PROPERTY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < GETP_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  // Only the low word of the view's handle travels here; the high word is the view's type.
  const uint32_t low = bytes::GetU32(packet + GETP_VIEW);
  const SVC_HANDLE view = low == 0 ? 0 : (SVC_HANDLE{HANDLE_TYPE_VIEW} << 32 | low);
  SVC_GUID id = DtbGetObjectId(packet + GETP_ID);
  SVC_GUID second = DtbGetObjectId(packet + GETP_SECOND);
  DtbClsByteOrder_ObjId(&id);
  DtbClsByteOrder_ObjId(&second);
  const uint32_t propertyId = bytes::GetU32(packet + GETP_PROPERTY);
  const uint32_t options = bytes::GetU32(packet + GETP_OPTIONS);
  const uint32_t asked = bytes::GetU32(packet + GETP_LENGTH);
  bytes::PutU32(packet + GETP_REPLY_LENGTH, 0);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, GETP_REPLY_DATA));
  uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  // Records the classes compute (a task's status, a schedule, the eight-part property) are
  // longer than a stored property; the reply only has to fit into one packet.
  const uint64_t total = uint64_t{GETP_REPLY_DATA} + asked;
  if (total > SVC_PACKET_MAX_LENGTH) return DTB_STATUS_PROPERTY_REFUSED;
  uint8_t* reply = nullptr;
  status = SvcResizeConnectionBuffer(connection, static_cast<uint32_t>(total), &reply);
  if (status != SVC_OK) return status;
  uint32_t got = asked;
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsGetPropertyEx(request, &id, &second, propertyId, asked,
                                   options | DTB_OPTION_CLIENT, &got, reply + GETP_REPLY_DATA);
      });
  if (status != SVC_OK || got > asked) return status != SVC_OK ? status : SVC_DAMAGED;
  bytes::PutU32(reply + GETP_REPLY_LENGTH, got);
  return SvcSetCommandLength(reply, GETP_REPLY_DATA + got);
}

uint32_t PrvRpl_DTB_PUT_PROPERTY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < PUTP_DATA) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + PUTP_VIEW);
  SVC_GUID id = DtbGetObjectId(packet + PUTP_ID);
  SVC_GUID second = DtbGetObjectId(packet + PUTP_SECOND);
  DtbClsByteOrder_ObjId(&id);
  DtbClsByteOrder_ObjId(&second);
  const uint32_t propertyId = bytes::GetU32(packet + PUTP_PROPERTY);
  const uint32_t options = bytes::GetU32(packet + PUTP_OPTIONS);
  const uint32_t bytes = bytes::GetU32(packet + PUTP_LENGTH);
  uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  if (bytes > length - PUTP_DATA) return SVC_BAD_ARGUMENT;
  return PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsPutPropertyEx(request, &id, &second, propertyId, bytes,
                                   options | DTB_OPTION_CLIENT, packet + PUTP_DATA);
      });
}
