// Fuzzes the data stream's request dispatch: any of its slots with any body, through the gate
// and the handlers, from a local connection that may hold an object (opened for a read or a
// restore of the test agent's file class), another local one that holds nothing, and a remote
// one without a ticket. Every input gives a status and a reply inside its buffer, never a
// crash, an overrun or an object left behind. The catalog refuses every ticket, so nothing
// leaves the process.
//
// Input: byte 0 the request id (mod 11); byte 1 bits 0-1 the connection (holder, other
// local, remote), bit 2 the holder allocates an object first, bits 3-4 where its handle is
// planted (nothing, body offset 0 as READ_OBJECT and WRITE_OBJECT name it, body offset 4 as
// OBJECT names it), bits 5-6 the object's open (none, backup, restore); the rest is the body.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conn_int.h"
#include "fuzz_dispatch.h"
#include "ods_fuzz_node.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "testagent.h"

namespace {

constexpr size_t kInputLimit = 8192;
constexpr char kFileName[] = "data.bin";

using ods_fuzz_node::Require;

struct Node {
  ods_fuzz_node::Node started;
  SVC_HANDLE remote = 0;  // never allocates: no ticket, not local
};
Node g_node;

// Every ticket and every catalog read is refused.
namespace refusing {
uint32_t AllocateContext(SVC_HANDLE*) {
  return 1001;
}
uint32_t Authenticate(SVC_HANDLE, const _tagDTBTKT*) {
  return 1001;
}
uint32_t ConnectView(SVC_HANDLE, SVC_HANDLE, SVC_HANDLE*) {
  return 1001;
}
uint32_t GetObject(SVC_HANDLE, const SVC_GUID*, DTBOBJECT*) {
  return 1001;
}
uint32_t GetProperty(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t, void*) {
  return 1001;
}
uint32_t ObjectRights(const _tagDTBTKT*, const SVC_GUID*, uint32_t*) {
  return 1001;
}
uint32_t StopJob(SVC_HANDLE, const SVC_GUID*, uint32_t) {
  return 1001;
}
uint32_t LogResult(SVC_HANDLE, SVC_HANDLE, uint32_t, const SVC_GUID*, const SVC_GUID*,
                   const BVR_PREPOSTCMD_RESULT*) {
  return 1001;
}
uint32_t Released(SVC_HANDLE) {
  return SVC_OK;
}
uint32_t GetPath(SVC_HANDLE, const SVC_GUID*, uint32_t, DTBPATH*) {
  return 1001;
}
uint32_t HostReport(SVC_HANDLE, uint32_t, const uint8_t*, uint32_t) {
  return 1001;
}
}  // namespace refusing

const ODS_CATALOG_CALLS kRefusingCatalog = {
    refusing::AllocateContext, refusing::Authenticate, refusing::ConnectView, refusing::GetObject,
    refusing::GetProperty,     refusing::ObjectRights, refusing::StopJob,     refusing::LogResult,
    refusing::Released,        refusing::Released,     refusing::GetPath,     refusing::HostReport,
};

void StartNode() {
  g_node.started = ods_fuzz_node::StartNode("odsdispatch_fuzz", &kRefusingCatalog, kFileName,
                                            std::string(3000, 'x'));
  Require(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &g_node.remote) == SVC_OK);
}

uint32_t Dispatch(SVC_HANDLE connection, uint32_t command, std::vector<uint8_t>& packet) {
  return fuzz_dispatch::Dispatch(g_node.started.ods, connection, command, packet);
}

std::vector<uint8_t> Packet(uint32_t command, const uint8_t* body, size_t size) {
  return fuzz_dispatch::Packet(ODS_SERVICE_ID, command, body, size);
}

// One OBJECT request of the holder through the dispatch; the object handle of the reply.
SVC_HANDLE ObjectRequest(SVC_HANDLE holder, const ODS_OBJECT_REQUEST& request, uint32_t* status) {
  std::vector<uint8_t> packet(uint32_t{ODS_OBJECT_REQUEST_BYTES} + ODS_PATH_MAX_BYTES);
  uint32_t length = 0;
  Require(OdsPutRequest_OBJECT(&request, static_cast<uint32_t>(packet.size()), packet.data(),
                               &length) == SVC_OK);
  packet.resize(length);
  *status = Dispatch(holder, ODS_REQUEST_OBJECT, packet);
  ODS_HANDLE_BODY reply{};
  if (*status != SVC_OK || OdsGetReply_OBJECT(packet.data(), length, &reply) != SVC_OK) return 0;
  return reply.handle;
}

_tagDTBPATH FilePath() {
  _tagDTBPATH path{};
  _tagDTBCOMP parent{};
  parent.classId = testagent::kDirectoryClass;
  std::strcpy(parent.name, "root");
  Require(EntAppendPathComponent(&path, &parent, sizeof path) == SVC_OK);
  _tagDTBCOMP leaf{};
  leaf.classId = testagent::kFileClass;
  std::strcpy(leaf.name, kFileName);
  Require(EntAppendPathComponent(&path, &leaf, sizeof path) == SVC_OK);
  return path;
}

// The holder's object on task 0 (local: its own private task), opened as asked.
SVC_HANDLE AllocateObject(SVC_HANDLE holder, uint32_t mode) {
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_ALLOCATE;
  uint32_t status = 0;
  const SVC_HANDLE object = ObjectRequest(holder, request, &status);
  Require(status == SVC_OK && object != 0);
  if (mode != 0) {
    request = ODS_OBJECT_REQUEST{};
    request.operation = ODS_OBJECT_OPEN;
    request.object = object;
    request.mode = mode;
    request.path = FilePath();
    SUP_IGNORE_STATUS(ObjectRequest(holder, request, &status));
    Require(status == SVC_OK);
  }
  return object;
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
  const uint32_t command = data[0] % ODS_REQUEST_SLOTS;
  const uint32_t who = data[1] & 0x3;
  const bool withObject = (data[1] & 0x4) != 0;
  const uint32_t plant = (data[1] >> 3) & 0x3;
  const uint32_t open = (data[1] >> 5) & 0x3;
  // Fresh connections for every input: what one input allocated goes with them.
  SVC_HANDLE holder = 0;
  SVC_HANDLE other = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &holder) == SVC_OK);
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &other) == SVC_OK);
  SVC_HANDLE object = 0;
  if (withObject) {
    object = AllocateObject(holder, open == 1   ? uint32_t{ODS_OPEN_BACKUP}
                                    : open == 2 ? uint32_t{ODS_OPEN_RESTORE}
                                                : 0);
  }
  const SVC_HANDLE connection = who == 0 ? holder : who == 1 ? other : g_node.remote;

  std::vector<uint8_t> packet = Packet(command, data + 2, size - 2);
  uint8_t* body = packet.data() + SVC_PACKET_HEADER_BYTES;
  const size_t bodyBytes = size - 2;
  if (plant == 1 && bodyBytes >= 8) bytes::PutU64(body, object);
  if (plant == 2 && bodyBytes >= 12) bytes::PutU64(body + 4, object);

  SUP_IGNORE_STATUS(Dispatch(connection, command, packet));
  RequireReplyInside(connection, packet);

  // A connection's clean-up ends its objects; the remote one never gets any.
  Require(PrvReleaseObjectsOfConnection(holder) == SVC_OK);
  Require(PrvReleaseObjectsOfConnection(other) == SVC_OK);
  Require(!ods_fuzz_node::AnyHandle(HANDLE_TYPE_ODSOBJECT));
  Require(PrvReleaseConnection(other) == SVC_OK);
  Require(PrvReleaseConnection(holder) == SVC_OK);
  return 0;
}
