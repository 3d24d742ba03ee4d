// Fuzzes the shadow-copy manager's pieces service with request bodies from the input, on a
// node with the data stream and the manager in process: each input is one request on a local
// connection, a stranger's (the stream object made by another connection, no ticket) or the
// authenticated connection that made the stream object. Whatever the body,
// the answer is a refusal (1001 for who asks, 36 for its shape, 64 for an object without a
// pieces manager, 3 for another command) and no pin is left on the object, which goes at once.
//
// Input: byte 0 bits 0-1 the command (1 get, 2 send, 3 other), bits 2-3 the connection (local,
// stranger, authenticated owner); byte 1 bit 0 the body's handle is replaced by the object's;
// bytes 2-3 a length the header claims beyond the body (0: the body's own); the body.
#include <cstdint>
#include <cstring>
#include <vector>

#include "conn_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "vam_fuzz_node.h"
#include "win_sanitizer.h"

namespace {

using ods_fuzz_node::Require;

constexpr size_t kBodyLimit = 8192;

vam_fuzz_node::Node g_node;
SVC_HANDLE g_connections[3] = {};

SVC_HANDLE NewConnection(uint32_t kind) {
  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(kind, &connection) == SVC_OK);
  return connection;
}

void Authenticate(SVC_HANDLE connection) {
  void* record = nullptr;
  Require(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &record) == SVC_OK);
  PrvSetConnectionAuthenticated(static_cast<_tagSYSCON*>(record));
  Require(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &record) == SVC_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = vam_fuzz_node::Start("vampieces_fuzz");
  g_connections[0] = NewConnection(PRV_CONNECTION_SERVER_SIDE | PRV_CONNECTION_LOCAL);
  g_connections[1] = NewConnection(PRV_CONNECTION_SERVER_SIDE);
  g_connections[2] = NewConnection(PRV_CONNECTION_SERVER_SIDE);
  Authenticate(g_connections[2]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size - 4 > kBodyLimit) return 0;
  const uint32_t command = (data[0] & 3) == 0 ? 3 : data[0] & 3;
  const SVC_HANDLE connection = g_connections[((data[0] >> 2) & 3) % 3];
  std::vector<uint8_t> body(data + 4, data + size);
  SVC_HANDLE object = 0;
  // The stranger asks about the authenticated connection's object.
  const SVC_HANDLE allocator = connection == g_connections[0] ? 0 : g_connections[2];
  Require(PrvAllocateObjectHandleFor(allocator, 0, &object) == SVC_OK);
  const size_t handleAt = command == vam::kServiceGetPieces ? 4 : 0;
  if ((data[1] & 1) != 0 && body.size() >= handleAt + 8) {
    bytes::PutU64(body.data() + handleAt, object);
  }
  const uint32_t own = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  const uint32_t claimed = bytes::GetU16(data + 2);
  uint8_t* packet = nullptr;
  Require(SvcResizeConnectionBuffer(connection, own, &packet) == SVC_OK && packet != nullptr);
  std::memset(packet, 0, SVC_PACKET_HEADER_BYTES);
  Require(SvcSetCommandHeader(packet, vam::kServiceId, command) == SVC_OK);
  Require(SvcSetCommandLength(packet, claimed != 0 ? claimed : own) == SVC_OK);
  if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  SVC_VARIANT arguments[4]{};
  arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
  arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
  arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
  const uint32_t status = SvcCallDriverByHandle(g_node.v60, SVC_IOCMD_SERVICE_REQUEST, arguments);
  Require(status == vam::kStatusNoRights || status == SVC_BAD_ARGUMENT || status == SVC_NOT_FOUND ||
          status == SVC_NOT_HANDLED);
  // A stranger is refused before anything it sent is read.
  if (connection == g_connections[1] && command != 3) {
    Require(status == vam::kStatusNoRights);
  }
  Require(PrvReleaseObjectHandle(object) == SVC_OK);
  return 0;
}
