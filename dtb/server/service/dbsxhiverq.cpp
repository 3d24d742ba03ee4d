// Requests HIVE_CONTROL, HIVE_READ and HIVE_WRITE: a client opens, closes, sizes, removes and
// replaces an object's flat hives, and reads and writes the ones its connection opened. A hive
// handle from the wire is used only by the connection that owns it, but for appends to the job
// log of a task the connection may name; the audit trail opens read-only.
#include <cstring>

#include "dbsxhive_int.h"
#include "dbsxinstr_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

// HIVE_CONTROL: 20 code, 24 view (64-bit), 32 hive handle (64-bit), 40 object id, 56 open
// flags (replace: the source hive number), 60 hive number. Reply: 20 hive handle, 28 size; always
// 32 bytes long.
constexpr uint32_t CTL_CODE = 20;
constexpr uint32_t CTL_VIEW = 24;
constexpr uint32_t CTL_HANDLE = 32;
constexpr uint32_t CTL_ID = 40;
constexpr uint32_t CTL_FLAGS = 56;
constexpr uint32_t CTL_HIVE = 60;
constexpr uint32_t CTL_REQUEST_BYTES = 64;
constexpr uint32_t CTL_REPLY_HANDLE = 20;
constexpr uint32_t CTL_REPLY_SIZE = 28;
constexpr uint32_t CTL_REPLY_BYTES = 32;
enum : uint32_t { CTL_OPEN, CTL_CLOSE, CTL_SIZE, CTL_REMOVE, CTL_REPLACE };
// HIVE_READ: 20 view, 28 hive handle, 36 length wanted, 40 offset. Reply: 20 length read,
// 24 data. HIVE_WRITE: the same head, 36 length, 40 offset (0xFFFFFFFF appends), 44 data.
constexpr uint32_t IO_VIEW = 20;
constexpr uint32_t IO_HANDLE = 28;
constexpr uint32_t IO_LENGTH = 36;
constexpr uint32_t IO_OFFSET = 40;
constexpr uint32_t IO_REQUEST_BYTES = 44;
constexpr uint32_t READ_REPLY_LENGTH = 20;
constexpr uint32_t READ_REPLY_DATA = 24;
constexpr uint32_t WRITE_DATA = 44;
// The longest body a connection's buffer holds.
constexpr uint32_t kMaxBody = SVC_PACKET_MAX_LENGTH - kHeader;

// Only the connection that opened a hive may use its handle; the engine's own hives (logs,
// audit trails) have no owner and are no client's.
uint32_t CheckOwnHive(SVC_HANDLE connection, SVC_HANDLE hive) {
  return SvcCheckOwner(HANDLE_TYPE_FILE, hive, HANDLE_TYPE_CONNECTION, connection) == SVC_OK
             ? uint32_t{SVC_OK}
             : uint32_t{DTB_STATUS_NO_RIGHTS};
}

// The head that HIVE_READ and HIVE_WRITE share.
struct IoHead {
  SVC_HANDLE view;
  SVC_HANDLE hive;
  uint32_t length;
  uint32_t offset;
};

IoHead GetIoHead(const uint8_t* packet) {
  return IoHead{bytes::GetU64(packet + IO_VIEW), bytes::GetU64(packet + IO_HANDLE),
                bytes::GetU32(packet + IO_LENGTH), bytes::GetU32(packet + IO_OFFSET)};
}

struct Control {
  uint32_t code;
  SVC_HANDLE view;
  SVC_HANDLE hive;
  SVC_GUID id;
  uint32_t flags;
  uint32_t number;
};

// The media instructions live on the caller's own user object and are rebuilt on each open.
uint32_t OpenForClient(const _tagDTBRQU* request, Control* c) SUP_REQUIRES(PrvDatabaseLock()) {
  if (c->number == DTB_HIVE_AUDIT && !PrvIsReadOnlyOpen(c->flags)) return DTB_STATUS_NO_RIGHTS;
  if (c->number == DTB_HIVE_SCRIPT) return LclOpenScript(request, &c->id, c->flags, &c->hive);
  if (c->number == DTB_HIVE_INSTRUCTIONS) {
    uint32_t status = DtbClsGetFixedObjectId(request, DTB_FIXED_INSTRUCTIONS, &c->id);
    if (status == SVC_OK) status = DtbClsInstructions(request, &c->id);
    if (status != SVC_OK) return status;
  }
  return DtbClsOpenHive(request, &c->id, c->number, c->flags, &c->hive);
}

uint32_t ServeControl(SVC_HANDLE connection, Control* c, uint32_t* size) {
  switch (c->code) {
    case CTL_OPEN:
      break;
    case CTL_CLOSE:
    case CTL_SIZE: {
      const uint32_t status = CheckOwnHive(connection, c->hive);
      if (status != SVC_OK) return status;
      break;
    }
    case CTL_REMOVE:
      // Only the engine ends an audit trail.
      if (c->number == DTB_HIVE_AUDIT) return DTB_STATUS_NO_RIGHTS;
      break;
    case CTL_REPLACE:
      break;
    default:
      return SVC_NOT_HANDLED;
  }
  return PrvServeRequest(connection, c->view,
                         [&](const _tagDTBRQU* request)
                             SUP_REQUIRES(PrvDatabaseLock()) -> uint32_t {
                               switch (c->code) {
                                 case CTL_OPEN:
                                   return OpenForClient(request, c);
                                 case CTL_CLOSE:
                                   return DtbClsCloseHive(request, c->hive);
                                 case CTL_SIZE:
                                   return DtbClsGetHiveSize(request, c->hive, size);
                                 case CTL_REPLACE:
                                   return DtbClsReplaceHive(request, &c->id, c->flags, c->number);
                                 default:
                                   return DtbClsRemoveHive(request, &c->id, c->number);
                               }
                             });
}

}  // namespace

uint32_t PrvRpl_DTB_HIVE_CONTROL(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  Control c{};
  const bool whole = length >= CTL_REQUEST_BYTES;
  if (whole) {
    c.code = bytes::GetU32(packet + CTL_CODE);
    c.view = bytes::GetU64(packet + CTL_VIEW);
    c.hive = bytes::GetU64(packet + CTL_HANDLE);
    c.id = DtbGetObjectId(packet + CTL_ID);
    DtbClsByteOrder_ObjId(&c.id);
    c.flags = bytes::GetU32(packet + CTL_FLAGS);
    c.number = bytes::GetU32(packet + CTL_HIVE);
  }
  uint8_t* reply = nullptr;
  uint32_t status = SvcResizeConnectionBuffer(connection, CTL_REPLY_BYTES, &reply);
  if (status != SVC_OK) return status;
  uint32_t size = 0;
  status = whole ? ServeControl(connection, &c, &size) : uint32_t{SVC_BAD_ARGUMENT};
  std::memset(reply + kHeader, 0, CTL_REPLY_BYTES - kHeader);
  bytes::PutU64(reply + CTL_REPLY_HANDLE, c.hive);
  bytes::PutU32(reply + CTL_REPLY_SIZE, c.code == CTL_SIZE && status == SVC_OK ? size : 0);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, CTL_REPLY_BYTES));
  return status;
}

// The asked length is checked against the largest body before the buffer grows.
uint32_t PrvRpl_DTB_HIVE_READ(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < IO_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const IoHead head = GetIoHead(packet);
  const uint32_t wanted = head.length;
  const uint64_t total = uint64_t{READ_REPLY_DATA} + wanted;
  if (total - kHeader > kMaxBody) return SVC_BAD_ARGUMENT;
  uint32_t status = CheckOwnHive(connection, head.hive);
  if (status != SVC_OK) return status;
  uint8_t* reply = nullptr;
  status = SvcResizeConnectionBuffer(connection, static_cast<uint32_t>(total), &reply);
  if (status != SVC_OK) return status;
  uint32_t got = wanted;
  status = PrvServeRequest(connection, head.view, [&](const _tagDTBRQU* request) {
    return DtbClsReadHiveEx(request, head.hive, head.offset, &got, reply + READ_REPLY_DATA);
  });
  if (status != SVC_OK) return status;
  if (got > wanted) return SVC_DAMAGED;
  bytes::PutU32(reply + READ_REPLY_LENGTH, got);
  return SvcSetCommandLength(reply, READ_REPLY_DATA + got);
}

uint32_t PrvRpl_DTB_HIVE_WRITE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < IO_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const IoHead head = GetIoHead(packet);
  if (head.length > length - WRITE_DATA) return SVC_BAD_ARGUMENT;
  uint32_t written = head.length;
  const auto write = [&] {
    return PrvServeRequest(connection, head.view, [&](const _tagDTBRQU* request) {
      return DtbClsWriteHive(request, head.hive, head.offset, &written, packet + WRITE_DATA);
    });
  };
  uint32_t status = CheckOwnHive(connection, head.hive);
  // A running task's job log is the engine's, yet the data streams and device controllers that
  // serve the task add their lines to it: appends only, on a connection that may name the task.
  if (status == SVC_OK) {
    status = write();
  } else if (head.offset == DTB_HIVE_APPEND) {
    status = PrvWithLogOfTask(connection, head.hive, write);
  }
  if (status != SVC_OK) return status;
  return written < head.length ? uint32_t{SVC_SHORT_WRITE} : uint32_t{SVC_OK};
}
