// Cursors and child walks of a client view. A cursor and the position of a walk live on the
// server connection, so only a request that starts afresh (an allocate, a first child) is sent
// again on a new connection; a next, push, pop or release there would act on a position the new
// connection never had, and hands the lost connection to its caller instead.
#include <algorithm>
#include <cstring>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/walk.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

// Requests about cursors and child walks are packed into fixed-size bodies, sent over the
// connection the view runner supplies, and answered with a cursor handle or an object record.
// CursorRequest and ChildRequest fill the bodies at the offsets below, while the public functions
// pick the operation and wrap the builder in a lambda taking the connection and the server's view
// handle. Answers land in a local first and reach the caller only on success. The posted next
// differs: it builds its packet in place, and NextAnswered delivers the record through a callback.
enum : uint32_t {
  CURSOR_OPERATION = 0,
  CURSOR_VIEW = 4,
  CURSOR_HANDLE = 12,
  CURSOR_ALLOCATE = 0,
  CURSOR_RELEASE = 1,
  CURSOR_PUSH = 2,
  CURSOR_POP = 3,
  CURSOR_REPLY_BYTES = 8,
  // The child request has its own layout and its own operation codes, so 0 means allocate in a
  // cursor body but first child here. The parent id fills bytes 20 to 35, which puts the options
  // at 36.
  NEXT_OPERATION = 0,
  NEXT_VIEW = 4,
  NEXT_CURSOR = 12,
  NEXT_PARENT = 20,
  NEXT_OPTIONS = 36,
  NEXT_FIRST = 0,
  NEXT_NEXT = 1,
};

// The handle goes both ways: its value on entry is sent in the body, and a successful reply
// overwrites it with the reply's first eight bytes. On failure it keeps the value it had.
uint32_t CursorRequest(SVC_HANDLE connection, uint64_t serverView, uint32_t operation,
                       uint64_t* cursor) {
  uint8_t body[DTB_CURSOR_BODY_BYTES] = {};
  bytes::PutU32(body + CURSOR_OPERATION, operation);
  bytes::PutU64(body + CURSOR_VIEW, serverView);
  bytes::PutU64(body + CURSOR_HANDLE, *cursor);
  uint8_t reply[CURSOR_REPLY_BYTES] = {};
  const uint32_t status = PrvDtbRequest(connection, DTB_REQUEST_CURSOR, body, sizeof body,
                                        {reply, sizeof reply, false});
  if (status == SVC_OK) *cursor = bytes::GetU64(reply);
  return status;
}

uint32_t OnCursor(SVC_HANDLE view, uint32_t operation, uint64_t cursor) {
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    // CursorRequest writes the reply back through its pointer, so each run gets its own copy and
    // the captured handle stays as the caller gave it.
    uint64_t named = cursor;
    return CursorRequest(connection, serverView, operation, &named);
  });
}

// Serves both first and next. A next passes an all-zero parent, since the cursor's position on the
// server decides which object follows.
uint32_t ChildRequest(SVC_HANDLE connection, uint64_t serverView, uint32_t operation,
                      uint64_t cursor, const SVC_GUID& parent, uint32_t options,
                      _tagDTBOBJECT* answer) {
  uint8_t body[DTB_NEXT_OBJECT_BODY_BYTES] = {};
  bytes::PutU32(body + NEXT_OPERATION, operation);
  bytes::PutU64(body + NEXT_VIEW, serverView);
  bytes::PutU64(body + NEXT_CURSOR, cursor);
  DtbPutObjectId(body + NEXT_PARENT, parent);
  bytes::PutU32(body + NEXT_OPTIONS, options);
  uint8_t reply[DTB_OBJECT_MAX_BYTES];
  uint32_t received = 0;
  DTB_REPLY where{reply, sizeof reply, false};
  where.received = &received;
  const uint32_t status =
      PrvDtbRequest(connection, DTB_REQUEST_GET_NEXT_OBJECT, body, sizeof body, where);
  if (status != SVC_OK) return status;
  // Whatever reason the decoder gives for rejecting the reply, callers see only SVC_DAMAGED, which
  // keeps a malformed record apart from a status of the request itself.
  return DtbClsGet_DTBOBJECT(reply, received, answer, nullptr) == SVC_OK ? uint32_t{SVC_OK}
                                                                         : uint32_t{SVC_DAMAGED};
}

// A posted next's reply, decoded as the waited request copies it: at most the largest record.
void NextAnswered(void* context, uint32_t status, const uint8_t* packet) {
  auto* answer = static_cast<DTB_NEXT_OBJECT_ANSWER*>(context);
  _tagDTBOBJECT decoded{};
  if (status == SVC_OK) {
    uint32_t length = 0;
    status = SvcGetCommandLength(packet, &length);
    // This check must come before the subtraction below: the lengths are unsigned, so a length
    // smaller than the header would wrap round to a huge count.
    if (status == SVC_OK && length < SVC_PACKET_HEADER_BYTES) status = SVC_DAMAGED;
    if (status == SVC_OK) {
      const uint32_t received =
          std::min<uint32_t>(length - SVC_PACKET_HEADER_BYTES, DTB_OBJECT_MAX_BYTES);
      status = DtbClsGet_DTBOBJECT(packet + SVC_PACKET_HEADER_BYTES, received, &decoded, nullptr) ==
                       SVC_OK
                   ? uint32_t{SVC_OK}
                   : uint32_t{SVC_DAMAGED};
    }
  }
  // The record lives on this function's stack, so the callback must copy what it wants to keep.
  // Any failure, including a damaged reply, arrives as a null record with the status.
  answer->answered(answer, status, status == SVC_OK ? &decoded : nullptr);
}

// Leaves the caller's record untouched when the request failed; otherwise the result is that of
// the copy itself.
uint32_t HandOut(uint32_t status, _tagDTBOBJECT* record, const _tagDTBOBJECT& answer) {
  return status == SVC_OK ? EntCopyObjectInfo(record, &answer) : status;
}

}  // namespace

uint32_t EntAllocateCursor(SVC_HANDLE view, uint64_t* cursor) {
  if (cursor == nullptr) return SVC_BAD_ARGUMENT;
  uint64_t made = 0;
  const uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    // The runner may call this lambda again on a new connection, and the handle is also sent as
    // input, so every attempt starts from zero.
    made = 0;
    return CursorRequest(connection, serverView, CURSOR_ALLOCATE, &made);
  });
  if (status == SVC_OK) *cursor = made;
  return status;
}

uint32_t EntReleaseCursor(SVC_HANDLE view, uint64_t cursor) {
  return OnCursor(view, CURSOR_RELEASE, cursor);
}

uint32_t EntPushCursor(SVC_HANDLE view, uint64_t cursor) {
  return OnCursor(view, CURSOR_PUSH, cursor);
}

uint32_t EntPopCursor(SVC_HANDLE view, uint64_t cursor) {
  return OnCursor(view, CURSOR_POP, cursor);
}

uint32_t EntGetFirstChildObjectEx(SVC_HANDLE view, uint64_t cursor, const SVC_GUID* parentId,
                                  uint32_t options, _tagDTBOBJECT* record) {
  if (parentId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT answer{};
  const uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return ChildRequest(connection, serverView, NEXT_FIRST, cursor, *parentId, options, &answer);
  });
  return HandOut(status, record, answer);
}

uint32_t EntGetFirstChildObject(SVC_HANDLE view, const SVC_GUID* parentId, uint32_t options,
                                _tagDTBOBJECT* record) {
  // Cursor 0 is what the walk without an explicit cursor uses; EntGetNextChildObject passes the
  // same value, so the two continue one another.
  return EntGetFirstChildObjectEx(view, 0, parentId, options, record);
}

uint32_t EntGetNextChildObjectEx(SVC_HANDLE view, uint64_t cursor, uint32_t options,
                                 _tagDTBOBJECT* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT answer{};
  const uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return ChildRequest(connection, serverView, NEXT_NEXT, cursor, SVC_GUID{}, options, &answer);
  });
  return HandOut(status, record, answer);
}

uint32_t EntGetNextChildObject(SVC_HANDLE view, uint32_t options, _tagDTBOBJECT* record) {
  return EntGetNextChildObjectEx(view, 0, options, record);
}

// The answer structure is handed over as the callback's context and is read when the reply comes,
// so it must stay alive until then. Both it and its callback are checked before anything is sent.
uint32_t EntPostNextChildObjectEx(SVC_HANDLE view, uint64_t cursor, uint32_t options,
                                  DTB_NEXT_OBJECT_ANSWER* answer) {
  if (answer == nullptr || answer->answered == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t* packet = nullptr;
    uint32_t sent =
        SvcAllocateCommand(connection, DTB_SERVICE, DTB_REQUEST_GET_NEXT_OBJECT,
                           uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_NEXT_OBJECT_BODY_BYTES, &packet);
    if (sent != SVC_OK) return sent;
    uint8_t* body = packet + SVC_PACKET_HEADER_BYTES;
    // Clears the whole body first, because the parent field is never written here and has to go
    // out as zeros, as it does in the waited next.
    std::memset(body, 0, DTB_NEXT_OBJECT_BODY_BYTES);
    bytes::PutU32(body + NEXT_OPERATION, NEXT_NEXT);
    bytes::PutU64(body + NEXT_VIEW, serverView);
    bytes::PutU64(body + NEXT_CURSOR, cursor);
    bytes::PutU32(body + NEXT_OPTIONS, options);
    sent = SvcPostRequest(connection, packet, NextAnswered, answer);
    // Runs whether or not the post succeeded, and its own status is dropped so that the caller
    // learns the result of the post.
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    return sent;
  });
}
