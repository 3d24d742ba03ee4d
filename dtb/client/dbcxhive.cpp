// Object hives from the client: HIVE_CONTROL, piecewise HIVE_READ and HIVE_WRITE on one held
// connection, and the host and link-target look-ups through CONTROL_OBJECT.
#include <algorithm>
#include <cstring>

#include "bytes_int.h"
#include "dbcxctl_int.h"
#include "dbcxctx_int.h"
#include "dbcxhive_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "dtb/control.h"
#include "dtb/hive.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  CTL_OPERATION = 0,
  CTL_VIEW = 4,
  CTL_HANDLE = 12,
  CTL_OBJECT = 20,
  CTL_MODE = 36,
  CTL_HIVE = 40,
  CTL_BODY_BYTES = 44,
  CTL_REPLY_HANDLE = 0,
  CTL_REPLY_SIZE = 8,
  CTL_REPLY_BYTES = 12,
  IO_VIEW = 0,
  IO_HANDLE = 8,
  IO_COUNT = 16,
  IO_OFFSET = 20,
  IO_BODY_BYTES = 24,
  READ_REPLY_COUNT = 0,
  READ_REPLY_DATA = 4,
  // A write piece also leaves room for the largest reply header the buffer must hold.
  WRITE_PIECE_RESERVE = 44,
};

enum : uint32_t { OP_OPEN, OP_CLOSE, OP_SIZE, OP_REMOVE, OP_REPLACE };

struct Control {
  uint32_t operation;
  const SVC_GUID* objectId;
  uint64_t hiveHandle;
  uint32_t openMode;
  uint32_t hive;
};

uint32_t HiveControl(SVC_HANDLE view, const Control& control, uint8_t* reply) {
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[CTL_BODY_BYTES] = {};
    bytes::PutU32(body + CTL_OPERATION, control.operation);
    bytes::PutU64(body + CTL_VIEW, serverView);
    bytes::PutU64(body + CTL_HANDLE, control.hiveHandle);
    DtbPutObjectId(body + CTL_OBJECT, *control.objectId);
    bytes::PutU32(body + CTL_MODE, control.openMode);
    bytes::PutU32(body + CTL_HIVE, control.hive);
    return PrvDtbRequest(connection, DTB_REQUEST_HIVE_CONTROL, body, sizeof body,
                         {reply, CTL_REPLY_BYTES, false});
  });
}

// The largest piece: the connection's default buffer less the request's own header bytes.
uint32_t LargestPiece(SVC_HANDLE connection, uint32_t reserve, uint32_t* piece) {
  uint32_t length = 0;
  const uint32_t status = SvcGetDefaultBufferLength(connection, &length);
  if (status != SVC_OK) return status;
  if (length <= reserve) return SVC_BAD_ARGUMENT;
  *piece = length - reserve;
  return SVC_OK;
}

// A stretch whose end lies beyond what a 32-bit hive offset can name.
bool PastLastOffset(uint32_t offset, uint32_t count) {
  return offset != DTB_HIVE_APPEND_OFFSET && uint64_t{offset} + count > UINT32_MAX;
}

// Readies the held command for one piece: header, length and the fixed fields.
uint32_t StartPiece(SVC_HANDLE connection, uint32_t command, uint32_t total, uint64_t serverView,
                    uint64_t hiveHandle, uint32_t count, uint32_t offset, uint8_t** packet) {
  uint32_t status = SvcResizeConnectionBufferAndSetCommandLength(connection, total, packet);
  if (status != SVC_OK) return status;
  status = SvcSetCommandHeader(*packet, DTB_SERVICE, command);
  if (status != SVC_OK) return status;
  uint8_t* body = *packet + kHeader;
  bytes::PutU64(body + IO_VIEW, serverView);
  bytes::PutU64(body + IO_HANDLE, hiveHandle);
  bytes::PutU32(body + IO_COUNT, count);
  bytes::PutU32(body + IO_OFFSET, offset);
  return SVC_OK;
}

// The bytes one read reply carries, checked against what was asked and what arrived.
uint32_t ReplyBytes(const uint8_t* packet, uint32_t asked, uint32_t* got) {
  uint32_t length = 0;
  const uint32_t status = SvcGetCommandLength(packet, &length);
  if (status != SVC_OK) return status;
  if (length < kHeader + READ_REPLY_DATA) return SVC_DAMAGED;
  *got = bytes::GetU32(packet + kHeader + READ_REPLY_COUNT);
  if (*got > asked || *got > length - kHeader - READ_REPLY_DATA) return SVC_DAMAGED;
  return SVC_OK;
}

}  // namespace

uint32_t PrvDtbReadHive(SVC_HANDLE connection, uint64_t serverView, uint64_t hiveHandle,
                        uint32_t offset, uint32_t* count, uint8_t* buffer) {
  const uint32_t wanted = *count;
  *count = 0;
  if (wanted == 0) return SVC_OK;
  if (PastLastOffset(offset, wanted)) return SVC_BAD_ARGUMENT;
  uint32_t piece = 0;
  uint32_t status = LargestPiece(connection, IO_BODY_BYTES, &piece);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  constexpr uint32_t kTotal = kHeader + IO_BODY_BYTES;
  status = SvcAllocateCommand(connection, DTB_SERVICE, DTB_REQUEST_HIVE_READ, kTotal, &packet);
  if (status != SVC_OK) return status;
  uint32_t done = 0;
  while (done < wanted) {
    const uint32_t ask = std::min(wanted - done, piece);
    status = StartPiece(connection, DTB_REQUEST_HIVE_READ, kTotal, serverView, hiveHandle, ask,
                        offset + done, &packet);
    if (status == SVC_OK) status = SvcSubmitRequest(connection, &packet);
    uint32_t got = 0;
    if (status == SVC_OK) status = ReplyBytes(packet, ask, &got);
    if (status != SVC_OK) break;
    std::memcpy(buffer + done, packet + kHeader + READ_REPLY_DATA, got);
    done += got;
    if (got < ask) break;  // the end of the hive
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  *count = done;
  return status;
}

uint32_t PrvDtbWriteHive(SVC_HANDLE connection, uint64_t serverView, uint64_t hiveHandle,
                         uint32_t offset, uint32_t* count, const uint8_t* data) {
  const uint32_t wanted = *count;
  *count = 0;
  if (wanted == 0) return SVC_OK;
  if (PastLastOffset(offset, wanted)) return SVC_BAD_ARGUMENT;
  uint32_t piece = 0;
  uint32_t status = LargestPiece(connection, WRITE_PIECE_RESERVE, &piece);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, DTB_SERVICE, DTB_REQUEST_HIVE_WRITE,
                              kHeader + IO_BODY_BYTES, &packet);
  if (status != SVC_OK) return status;
  uint32_t done = 0;
  while (done < wanted && status == SVC_OK) {
    const uint32_t part = std::min(wanted - done, piece);
    // An append stays an append for every piece, so the stretch lands whole at the end.
    const uint32_t at = offset == DTB_HIVE_APPEND_OFFSET ? offset : offset + done;
    status = StartPiece(connection, DTB_REQUEST_HIVE_WRITE, kHeader + IO_BODY_BYTES + part,
                        serverView, hiveHandle, part, at, &packet);
    if (status != SVC_OK) break;
    std::memcpy(packet + kHeader + IO_BODY_BYTES, data + done, part);
    status = SvcSubmitRequest(connection, &packet);
    if (status == SVC_OK) done += part;
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  *count = done;
  return status;
}

uint32_t PrvDtbControlObjectId(SVC_HANDLE connection, uint64_t serverView, const SVC_GUID& objectId,
                               uint32_t code, SVC_GUID* answer) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT] = {};
  const uint32_t status = PrvDtbControlObject(connection, serverView, objectId, code, variants);
  if (status != SVC_OK) return status;
  if (variants[0].type != SVC_VT_GUID) return SVC_DAMAGED;
  *answer = variants[0].value.guid;
  return SVC_OK;
}

uint32_t EntOpenObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t hive,
                           uint32_t openMode, uint64_t* hiveHandle) {
  if (objectId == nullptr || hiveHandle == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[CTL_REPLY_BYTES] = {};
  const uint32_t status = HiveControl(view, {OP_OPEN, objectId, 0, openMode, hive}, reply);
  if (status == SVC_OK) *hiveHandle = bytes::GetU64(reply + CTL_REPLY_HANDLE);
  return status;
}

uint32_t EntCloseObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[CTL_REPLY_BYTES] = {};
  return HiveControl(view, {OP_CLOSE, objectId, hiveHandle, 0, 0}, reply);
}

uint32_t EntRemoveObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t hive) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[CTL_REPLY_BYTES] = {};
  return HiveControl(view, {OP_REMOVE, objectId, 0, 0, hive}, reply);
}

uint32_t EntReplaceObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t source,
                              uint32_t target) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[CTL_REPLY_BYTES] = {};
  return HiveControl(view, {OP_REPLACE, objectId, 0, source, target}, reply);
}

uint32_t EntGetObjectHiveSize(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                              uint32_t* size) {
  if (objectId == nullptr || size == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[CTL_REPLY_BYTES] = {};
  const uint32_t status = HiveControl(view, {OP_SIZE, objectId, hiveHandle, 0, 0}, reply);
  if (status == SVC_OK) *size = bytes::GetU32(reply + CTL_REPLY_SIZE);
  return status;
}

uint32_t EntReadObjectHiveEx(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                             uint32_t offset, uint32_t* count, void* buffer) {
  if (objectId == nullptr || count == nullptr || (buffer == nullptr && *count != 0))
    return SVC_BAD_ARGUMENT;
  const uint32_t wanted = *count;
  *count = 0;
  if (wanted == 0) return SVC_OK;
  // A try after a lost connection goes on from the bytes already read.
  auto* bytes = static_cast<uint8_t*>(buffer);
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint32_t read = wanted - *count;
    const uint32_t status =
        PrvDtbReadHive(connection, serverView, hiveHandle, offset + *count, &read, bytes + *count);
    *count += read;
    return status;
  });
}

uint32_t EntReadObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                           uint32_t offset, uint32_t count, void* buffer) {
  uint32_t read = count;
  const uint32_t status = EntReadObjectHiveEx(view, objectId, hiveHandle, offset, &read, buffer);
  if (status != SVC_OK) return status;
  return read < count ? SVC_SHORT_READ : SVC_OK;
}

uint32_t EntWriteObjectHive(SVC_HANDLE view, const SVC_GUID* objectId, uint64_t hiveHandle,
                            uint32_t offset, uint32_t count, const void* data) {
  if (objectId == nullptr || (data == nullptr && count != 0)) return SVC_BAD_ARGUMENT;
  if (count == 0) return SVC_OK;
  // A try after a lost connection goes on from the bytes already written, so an append is
  // never written twice.
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint32_t written = count - done;
    const uint32_t at = offset == DTB_HIVE_APPEND_OFFSET ? offset : offset + done;
    const uint32_t status =
        PrvDtbWriteHive(connection, serverView, hiveHandle, at, &written, bytes + done);
    done += written;
    return status;
  });
}

uint32_t EntGetHostObjectId(SVC_HANDLE view, const SVC_GUID* objectId, SVC_GUID* hostId) {
  if (objectId == nullptr || hostId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return PrvDtbControlObjectId(connection, serverView, *objectId, DTB_CONTROL_CODE_HOST, hostId);
  });
}

uint32_t EntGetLinkObjectId(SVC_HANDLE view, const SVC_GUID* objectId, SVC_GUID* targetId) {
  if (objectId == nullptr || targetId == nullptr) return SVC_BAD_ARGUMENT;
  return PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return PrvDtbControlObjectId(connection, serverView, *objectId, DTB_CONTROL_CODE_TARGET,
                                 targetId);
  });
}
