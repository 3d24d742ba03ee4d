// Fuzzes the device controller's request dispatch: any of the 32 slots with any body, from a
// connection that holds an allocated memory drive, a local one that holds nothing, and a remote
// one without a ticket, gives a status and a reply that lies inside its buffer, never a crash
// or an overrun. The catalog refuses every ticket, so nothing leaves the process.
//
// Input: byte 0 the request id (mod 32); byte 1 bits 0-1 the connection (holder, other local,
// remote), bits 2-3 what the body's first 8 bytes are replaced with (nothing, the drive's
// handle, the loader's handle, the drive's object id at offset 24), bit 4 the drive's handle
// at offset 24 (RELEASE, GET_ELEMENT_STATUS), bit 5 the loader's object id at offset 20
// (BIND_DEVICES, GET_ALLOC_COUNT); the rest is the body.
#include <cstdint>
#include <cstring>
#include <vector>

#include "conn_int.h"
#include "fuzz_dispatch.h"
#include "fuzz_dcs.h"
#include "handle_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/iobuf.h"

namespace {

constexpr size_t kInputLimit = 8192;
constexpr SVC_GUID kDriveObject{{0x1002, 0xD1, 0xD2, 0xD3}};
constexpr SVC_GUID kLoaderObject{{0x1002, 0x11, 0x12, 0x13}};

char g_folder[] = "/tmp/krdcsdispatchXXXXXX";

using fuzz_dcs::Instance;
using fuzz_dcs::Require;

struct Node {
  SVC_HANDLE dcs = 0;
  SVC_HANDLE drive = 0;
  SVC_HANDLE loader = 0;
  SVC_HANDLE remote = 0;  // never allocates: no ticket, not local
};
Node g_node;

// What registration would do once the catalog made the device's object.
void SetObjectId(SVC_HANDLE instance, const SVC_GUID& id) {
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance);
  Require(record.status() == SVC_OK);
  record->objectId = id;
}

// No catalog registers an added virtual loader here: its wait runs on a clock that each
// pause moves on at once.
uint32_t g_vldNow = 0;
uint32_t VldNow() {
  return g_vldNow;
}
void VldDelay(uint32_t milliseconds) {
  g_vldNow += milliseconds;
}
constexpr DCS_VLD_CLOCK kInstantClock = {VldNow, VldDelay};

// A memory drive and a memory loader.
void StartNode() {
  PrvDcsSetVldClock(&kInstantClock);
  g_node.dcs = fuzz_dcs::StartNode(g_folder, "dcsdispatch_fuzz",
                                   "dcs.1=drive1,dcsmem\ndcs.2=loader1,dcsmemldr\n", nullptr);
  g_node.drive = Instance("drive1");
  g_node.loader = Instance("loader1");
  SetObjectId(g_node.drive, kDriveObject);
  SetObjectId(g_node.loader, kLoaderObject);
  Require(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &g_node.remote) == SVC_OK);
}

uint32_t Dispatch(SVC_HANDLE connection, uint32_t command, std::vector<uint8_t>& packet) {
  return fuzz_dispatch::Dispatch(g_node.dcs, connection, command, packet);
}

std::vector<uint8_t> Packet(uint32_t command, const uint8_t* body, size_t size) {
  return fuzz_dispatch::Packet(SVC_SERVICE_DCS, command, body, size);
}

// The holder's allocation of the drive, local and without a ticket.
void AllocateDrive(SVC_HANDLE holder) {
  std::vector<uint8_t> body(uint32_t{DCS_ALLOCATE_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU32(body.data(), DCS_ALLOCATE_DRIVE);
  for (int word = 0; word < 4; ++word) {
    bytes::PutU32(body.data() + 4 + 4 * word, kDriveObject.data[word]);
  }
  std::vector<uint8_t> packet = Packet(DCS_REQUEST_ALLOCATE, body.data(), body.size());
  Require(Dispatch(holder, DCS_REQUEST_ALLOCATE, packet) == SVC_OK);
}

// The reply, wherever the handler left it, lies inside its buffer.
void RequireReplyInside(SVC_HANDLE connection, const std::vector<uint8_t>& packet) {
  uint32_t length = 0;
  Require(SvcGetCommandLength(packet.data(), &length) == SVC_OK);
  Require(length >= SVC_PACKET_HEADER_BYTES && length <= packet.size());
  uint32_t capacity = 0;
  uint8_t* buffer = nullptr;
  Require(SvcGetConnectionBuffer(connection, &capacity, &buffer) == SVC_OK);
  Require(SvcGetCommandLength(buffer, &length) == SVC_OK);
  Require(length <= capacity);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return 0;
  const uint32_t command = data[0] % DCS_REQUEST_SLOTS;
  const uint32_t who = data[1] & 0x3;
  const uint32_t target = (data[1] >> 2) & 0x3;
  // Fresh connections for every input: what one input allocated goes with them.
  SVC_HANDLE holder = 0;
  SVC_HANDLE other = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &holder) == SVC_OK);
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &other) == SVC_OK);
  AllocateDrive(holder);
  const SVC_HANDLE connection = who == 0 ? holder : who == 1 ? other : g_node.remote;

  std::vector<uint8_t> packet = Packet(command, data + 2, size - 2);
  uint8_t* body = packet.data() + SVC_PACKET_HEADER_BYTES;
  const size_t bodyBytes = size - 2;
  if (target == 1 && bodyBytes >= 8) bytes::PutU64(body, g_node.drive);
  if (target == 2 && bodyBytes >= 8) bytes::PutU64(body, g_node.loader);
  if (target == 3 && bodyBytes >= 20) {
    for (int word = 0; word < 4; ++word) {
      bytes::PutU32(body + 4 + 4 * word, kDriveObject.data[word]);
    }
  }
  if ((data[1] & 0x10) != 0 && bodyBytes >= 12) bytes::PutU64(body + 4, g_node.drive);
  if ((data[1] & 0x20) != 0 && bodyBytes >= 16) {
    for (int word = 0; word < 4; ++word) {
      bytes::PutU32(body + 4 * word, kLoaderObject.data[word]);
    }
  }

  SUP_IGNORE_STATUS(Dispatch(connection, command, packet));
  RequireReplyInside(connection, packet);

  Require(PrvReleaseConnection(other) == SVC_OK);
  Require(PrvReleaseConnection(holder) == SVC_OK);
  return 0;
}
