// Fuzzes the device controller's request dispatch: any of the 32 slots with any body, from a
// connection that holds an allocated file drive with an open stream, a local one that holds
// nothing, and a remote one without a ticket, gives a status and a reply that lies inside its
// buffer, never a crash or an overrun. The catalog refuses every ticket, so nothing leaves the
// process.
//
// The holder's connection lives as long as the process: before each input its drive is
// allocated, given its stream buffer and opened again where an earlier input released, freed
// or closed them, each step answered as it may (a drive the holder still has answers 4000).
// Fresh holders for every input would depend on the drive being free at each input's start,
// which a request of an earlier input may rightly have changed.
//
// Input: byte 0 the request id (mod 32); byte 1 bits 0-1 the connection (holder, other local,
// remote), bits 2-3 what the body's first 8 bytes are replaced with (nothing, the drive's
// handle, the loader's handle, the drive's object id at offset 24), bit 4 the drive's handle
// at offset 24 (RELEASE, GET_ELEMENT_STATUS), bit 5 the loader's object id at offset 20
// (BIND_DEVICES, GET_ALLOC_COUNT), bit 6 the stream opened raw for reading (else raw for
// appending); the rest is the body.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "conn_int.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxldr_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "fuzz_dcs.h"
#include "fuzz_dispatch.h"
#include "handle_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "thread_int.h"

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
  SVC_HANDLE holder = 0;  // local, holds the drive
  SVC_HANDLE remote = 0;  // never allocates: no ticket, not local
};
Node g_node;

// What registration would do once the catalog made the device's object.
void SetObjectId(SVC_HANDLE instance, const SVC_GUID& id) {
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance);
  Require(record.status() == SVC_OK);
  record->objectId = id;
}

// No catalog registers an added virtual loader here: its wait runs on a kernel clock that
// goes on with the monotonic one, and each pause passes at once and moves it on by its length.
std::atomic<uint64_t> g_skippedMs{0};
uint64_t SkippingNow(void*) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
         g_skippedMs.load();
}
void SkippingSleep(uint32_t milliseconds, void*) {
  g_skippedMs += milliseconds;
}

uint32_t Dispatch(SVC_HANDLE connection, uint32_t command, std::vector<uint8_t>& packet) {
  return fuzz_dispatch::Dispatch(g_node.dcs, connection, command, packet);
}

std::vector<uint8_t> Packet(uint32_t command, const uint8_t* body, size_t size) {
  return fuzz_dispatch::Packet(SVC_SERVICE_DCS, command, body, size);
}

// The holder's allocation of the drive, local and without a ticket.
uint32_t AllocateDrive() {
  std::vector<uint8_t> body(uint32_t{DCS_ALLOCATE_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU32(body.data(), DCS_ALLOCATE_DRIVE);
  for (int word = 0; word < 4; ++word) {
    bytes::PutU32(body.data() + 4 + 4 * word, kDriveObject.data[word]);
  }
  std::vector<uint8_t> packet = Packet(DCS_REQUEST_ALLOCATE, body.data(), body.size());
  return Dispatch(g_node.holder, DCS_REQUEST_ALLOCATE, packet);
}

// A control call of the holder on its drive: without variants, or as an open of the drive in
// the mode for any medium (variant 1 an empty id).
uint32_t Control(uint32_t code, uint32_t mode = 0) {
  DCS_CONTROL_OBJECT_REQUEST request{};
  request.device = g_node.drive;
  request.code = code;
  if (code == DCS_CONTROL_OPEN) {
    request.variants[0].type = SVC_VT_NUMBER;
    request.variants[0].value.u32 = mode;
    request.variants[1].type = SVC_VT_GUID;
  }
  std::vector<uint8_t> packet(DCS_CONTROL_OBJECT_REQUEST_BYTES);
  uint32_t length = 0;
  Require(DcsPutRequest_CONTROL_OBJECT(&request, DCS_CONTROL_OBJECT_REQUEST_BYTES, packet.data(),
                                       &length) == SVC_OK);
  Require(SvcSetCommandHeader(packet.data(), SVC_SERVICE_DCS, DCS_REQUEST_CONTROL_OBJECT) ==
          SVC_OK);
  Require(SvcSetCommandLength(packet.data(), DCS_CONTROL_OBJECT_REQUEST_BYTES) == SVC_OK);
  return Dispatch(g_node.holder, DCS_REQUEST_CONTROL_OBJECT, packet);
}

// The holder's drive allocated, with its stream buffer and its stream open in the mode; the
// statuses of the first preparation.
struct Prepared {
  uint32_t allocated, buffered, opened;
};
Prepared Prepare(uint32_t mode) {
  Prepared p{};
  p.allocated = AllocateDrive();
  // No mount runs here: the raw stream needs the drive's logical parameters, which a mount
  // would have read, and a buffer of the fewest frames where the profile set none.
  _tagDCSCOMMON* record = nullptr;
  Require(Rel_DcsClsGetDCS(g_node.drive, &record) == SVC_OK);
  auto* device = reinterpret_cast<_tagDCSDEV*>(record);
  PrvDcsLockDevice(record);
  if (device->frameCount == 0) device->frameCount = DCS_MIN_FRAMES;
  device->logicalParamsValid = 1;
  PrvDcsUnlockDevice(record);
  Require(Rel_DcsClsPutDCS(&record) == SVC_OK);
  p.buffered = Control(DCS_CONTROL_ALLOCATE_STREAM_BUFFER);
  p.opened = Control(DCS_CONTROL_OPEN, mode);
  return p;
}

// A file drive and a memory loader.
void StartNode() {
  PrvSetKernelClock(SkippingNow, nullptr);
  PrvSetKernelSleep(SkippingSleep, nullptr);
  g_node.dcs = fuzz_dcs::StartNode(g_folder, "dcsdispatch_fuzz",
                                   "dcs.1=drive1,dcsfile\ndcs.2=loader1,dcsmemldr\n", nullptr);
  // The file drive keeps its medium in the tree's folder.
  memdrive::SetFileFolder(g_folder);
  g_node.drive = Instance("drive1");
  g_node.loader = Instance("loader1");
  SetObjectId(g_node.drive, kDriveObject);
  SetObjectId(g_node.loader, kLoaderObject);
  Require(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &g_node.remote) == SVC_OK);
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &g_node.holder) == SVC_OK);
  // On the fresh node every step is served.
  const Prepared first = Prepare(DCS_OPEN_RAW | DCS_OPEN_APPEND);
  Require(first.allocated == SVC_OK && first.buffered == SVC_OK && first.opened == SVC_OK);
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
  SUP_IGNORE_STATUS(
      Prepare(DCS_OPEN_RAW | ((data[1] & 0x40) != 0 ? DCS_OPEN_READ : DCS_OPEN_APPEND)));
  // A fresh other connection for every input: what it allocated or connected goes with it.
  SVC_HANDLE other = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &other) == SVC_OK);
  const SVC_HANDLE connection = who == 0 ? g_node.holder : who == 1 ? other : g_node.remote;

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
  return 0;
}
