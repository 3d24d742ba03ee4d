// The versions (instances) of an object one by one: the server answers the version after the
// caller's position with the position to ask from next.
#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/objectid.h"
#include "dtb/walk.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  NEXT_VIEW = 0,
  NEXT_OBJECT = 8,
  NEXT_POSITION = 24,
  REPLY_POSITION = 0,
  REPLY_INSTANCE = 4,
  REPLY_BYTES = REPLY_INSTANCE + DTB_INSTANCE_BYTES,
};

}  // namespace

uint32_t EntGetNextInstance(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* position,
                            _tagDTBINSTANCE* record) {
  if (objectId == nullptr || position == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[REPLY_BYTES];
  const uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DTB_NEXT_INSTANCE_BODY_BYTES] = {};
    bytes::PutU64(body + NEXT_VIEW, serverView);
    DtbPutObjectId(body + NEXT_OBJECT, *objectId);
    bytes::PutU32(body + NEXT_POSITION, *position);
    return PrvDtbRequest(connection, DTB_REQUEST_GET_NEXT_INSTANCE, body, sizeof body,
                         {reply, sizeof reply, false});
  });
  if (status != SVC_OK) return status;
  _tagDTBINSTANCE answer{};
  if (DtbClsGet_DTBINSTANCE(reply + REPLY_INSTANCE, DTB_INSTANCE_BYTES, &answer) != SVC_OK)
    return SVC_DAMAGED;
  *position = bytes::GetU32(reply + REPLY_POSITION);
  *record = answer;
  return SVC_OK;
}

uint32_t EntGetFirstInstance(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* position,
                             _tagDTBINSTANCE* record) {
  if (position == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t first = 0;
  const uint32_t status = EntGetNextInstance(view, objectId, &first, record);
  if (status == SVC_OK) *position = first;
  return status;
}
