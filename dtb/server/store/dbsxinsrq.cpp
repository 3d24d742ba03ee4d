// Instance requests: GET_INSTANCE, GET_NEXT_INSTANCE, ADD_INSTANCE and DEL_INSTANCE. An
// instance id from a client is checked before anything else is read or written, and the
// object it belongs to must be visible to the caller (deletable for a delete).
#include <cstring>

#include "dbsxdel_int.h"
#include "dbsxins_int.h"
#include "dbsxstore_int.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

// Offsets from the packet's start.
constexpr uint32_t GET_VIEW = 20;
constexpr uint32_t GET_ID = 28;
constexpr uint32_t GET_REQUEST_BYTES = 44;
constexpr uint32_t GET_REPLY_INSTANCE = 20;
constexpr uint32_t GET_REPLY_BYTES = GET_REPLY_INSTANCE + DTB_INSTANCE_BYTES;
constexpr uint32_t NEXT_VIEW = 20;
constexpr uint32_t NEXT_OBJECT = 28;
constexpr uint32_t NEXT_POSITION = 44;
constexpr uint32_t NEXT_REQUEST_BYTES = 48;
constexpr uint32_t NEXT_REPLY_POSITION = 20;
constexpr uint32_t NEXT_REPLY_INSTANCE = 24;
constexpr uint32_t NEXT_REPLY_BYTES = NEXT_REPLY_INSTANCE + DTB_INSTANCE_BYTES;
constexpr uint32_t ADD_SESSION = 20;
constexpr uint32_t ADD_INSTANCE = 28;
constexpr uint32_t ADD_OBJECT = 144;
constexpr uint32_t ADD_REQUEST_BYTES = 160;
constexpr uint32_t ADD_REPLY_ID = 20;
constexpr uint32_t DEL_VIEW = 128;
constexpr uint32_t DEL_ID = 136;
constexpr uint32_t DEL_REQUEST_BYTES = 152;
static_assert(GET_REPLY_BYTES == 128 && NEXT_REPLY_BYTES == 132);

SVC_GUID ReadInstanceId(const uint8_t* at) {
  SVC_GUID id = DtbGetObjectId(at);
  DtbClsByteOrder_InsId(&id);
  return id;
}

// The object of the entry the checked id names; zeros for a deleted entry.
uint32_t EntryObject(const _tagDTBRQU* request, const SVC_GUID& id, SVC_GUID* objectId) {
  uint8_t record[DTB_INSTANCE_RECORD_BYTES];
  const uint32_t status = DtbClsReadInstanceRecord(request, PrvInstanceRecord(id), record);
  if (status != SVC_OK) return status;
  DTB_INSTANCE_ENTRY entry{};
  PrvGetInstanceEntry(record, PrvInstanceEntryIndex(id), &entry);
  *objectId = entry.objectId;
  return SVC_OK;
}

uint32_t CheckedEntryObject(const _tagDTBRQU* request, const SVC_GUID& id, uint32_t right,
                            SVC_GUID* objectId) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = PrvCheckClientInstanceId(&id);
  if (status != SVC_OK) return status;
  status = EntryObject(request, id, objectId);
  if (status != SVC_OK || SvcIsNullGuid(objectId) != 0) return status;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  return DtbClsReadPrimaryCheckRights(request, objectId, right, &primary, &rights);
}

void PutInstance(DTBINSTANCE instance, uint8_t* at) {
  DtbClsByteOrder_DTBINSTANCE(&instance);
  SUP_IGNORE_STATUS(DtbClsPut_DTBINSTANCE(&instance, DTB_INSTANCE_BYTES, at));
}

uint32_t TooShort(uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  return SVC_BAD_ARGUMENT;
}

}  // namespace

uint32_t PrvRpl_DTB_GET_INSTANCE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  if (length < GET_REQUEST_BYTES) return TooShort(packet);
  const SVC_HANDLE view = bytes::GetU64(packet + GET_VIEW);
  const SVC_GUID id = ReadInstanceId(packet + GET_ID);
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, GET_REPLY_BYTES, &reply);
  if (status != SVC_OK) return status;
  std::memset(reply + GET_REPLY_INSTANCE, 0, DTB_INSTANCE_BYTES);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, GET_REPLY_BYTES));
  DTBINSTANCE instance{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        SVC_GUID objectId{};
        const uint32_t checked = CheckedEntryObject(request, id, DTB_RIGHT_VISIBLE, &objectId);
        if (checked != SVC_OK) return checked;
        return DtbClsGetInstance(request, &id, &instance);
      });
  if (status == SVC_OK) PutInstance(instance, reply + GET_REPLY_INSTANCE);
  return status;
}

uint32_t PrvRpl_DTB_GET_NEXT_INSTANCE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet) {
  if (length < NEXT_REQUEST_BYTES) return TooShort(packet);
  const SVC_HANDLE view = bytes::GetU64(packet + NEXT_VIEW);
  SVC_GUID objectId = DtbGetObjectId(packet + NEXT_OBJECT);
  DtbClsByteOrder_ObjId(&objectId);
  uint32_t position = bytes::GetU32(packet + NEXT_POSITION);
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, NEXT_REPLY_BYTES, &reply);
  if (status != SVC_OK) return status;
  std::memset(reply + NEXT_REPLY_POSITION, 0, NEXT_REPLY_BYTES - NEXT_REPLY_POSITION);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, NEXT_REPLY_BYTES));
  DTBINSTANCE instance{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        if (position == DTB_NO_RECORD) return static_cast<uint32_t>(SVC_NOT_FOUND);
        DTBOBJ_PRI primary{};
        uint32_t rights = 0;
        const uint32_t checked =
            DtbClsReadPrimaryCheckRights(request, &objectId, DTB_RIGHT_VISIBLE, &primary, &rights);
        if (checked != SVC_OK) return checked;
        return DtbClsGetNextInstance(request, &objectId, &position, &instance);
      });
  bytes::PutU32(reply + NEXT_REPLY_POSITION, position);
  if (status == SVC_OK) PutInstance(instance, reply + NEXT_REPLY_INSTANCE);
  return status;
}

uint32_t PrvRpl_DTB_ADD_INSTANCE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  if (length < ADD_REQUEST_BYTES) return TooShort(packet);
  const SVC_HANDLE session = bytes::GetU64(packet + ADD_SESSION);
  DTBINSTANCE instance{};
  uint32_t status = DtbClsGet_DTBINSTANCE(packet + ADD_INSTANCE, DTB_INSTANCE_BYTES, &instance);
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBINSTANCE(&instance);
  SVC_GUID objectId = DtbGetObjectId(packet + ADD_OBJECT);
  DtbClsByteOrder_ObjId(&objectId);
  SVC_GUID instanceId{};
  {
    const PrvDatabaseGuard lock;
    if (!lock.held()) return lock.status();
    const PrvPinnedSession context = PrvPinSession(connection, session, &status);
    if (context.held())
      status = DtbClsAddInstanceEx(context.get(), &objectId, &instance, 0, &instanceId);
  }
  if (status != SVC_OK) return status;
  DtbClsByteOrder_InsId(&instanceId);
  DtbPutObjectId(packet + ADD_REPLY_ID, instanceId);
  return SVC_OK;
}

uint32_t PrvRpl_DTB_DEL_INSTANCE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  if (length < DEL_REQUEST_BYTES) return TooShort(packet);
  const SVC_HANDLE view = bytes::GetU64(packet + DEL_VIEW);
  const SVC_GUID id = ReadInstanceId(packet + DEL_ID);
  return PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        SVC_GUID objectId{};
        const uint32_t checked = CheckedEntryObject(request, id, DTB_RIGHT_DELETE, &objectId);
        if (checked != SVC_OK) return checked;
        return DtbClsDeleteInstance(request, &id);
      });
}
