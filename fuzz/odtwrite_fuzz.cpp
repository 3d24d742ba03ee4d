// Fuzzes the test data set agent's restore: the data buffers of one "Small" object (10,240
// bytes), each of a length, an offset and contents the input chooses, written through the data
// stream's WRITE_OBJECT after the attribute block of a real backup of that object. The close
// succeeds exactly when the buffers were zeros at contiguous offsets adding up to the object's
// size; anything else ends with a failure, never a crash or a success.
//
// Input: records of 4 bytes: a 16-bit length (1 to 4096), the offset's kind in bits 0-1 of the
// third byte (contiguous, a byte past, one byte back, 0), bit 2 a non-zero byte at the position
// the fourth byte names.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conn_int.h"
#include "fuzz_dispatch.h"
#include "ods/classdrv.h"
#include "odsxobj_int.h"
#include "odt_fuzz_node.h"
#include "odt_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 4096;
constexpr uint32_t kSet = 1;  // "Small      Data Objects"
constexpr uint32_t kLengthSpan = 4096;

using ods_fuzz_node::Require;

SVC_HANDLE g_ods = 0;
std::string g_block;  // the attribute block of a backup of the object

_tagDTBPATH ObjectPath() {
  _tagDTBPATH path{};
  const std::pair<uint32_t, std::string> components[] = {
      {ODT_CLASS_MACHINE, "host"},
      {ODT_CLASS_CONTAINER, OdtRootName},
      {ODT_CLASS_CONTAINER, OdtSets[kSet].name},
      {ODT_CLASS_OBJECT, std::string(OdtSets[kSet].prefix) + "0"}};
  for (const auto& [classId, name] : components) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::snprintf(component.name, sizeof component.name, "%s", name.c_str());
    Require(EntAppendPathComponent(&path, &component, sizeof path) == SVC_OK);
  }
  return path;
}

uint32_t ObjectRequest(SVC_HANDLE connection, const ODS_OBJECT_REQUEST& request,
                       SVC_HANDLE* object) {
  std::vector<uint8_t> packet(uint32_t{ODS_OBJECT_REQUEST_BYTES} + ODS_PATH_MAX_BYTES);
  uint32_t length = 0;
  Require(OdsPutRequest_OBJECT(&request, static_cast<uint32_t>(packet.size()), packet.data(),
                               &length) == SVC_OK);
  packet.resize(length);
  const uint32_t status = fuzz_dispatch::Dispatch(g_ods, connection, ODS_REQUEST_OBJECT, packet);
  ODS_HANDLE_BODY reply{};
  if (object != nullptr && status == SVC_OK &&
      OdsGetReply_OBJECT(packet.data(), length, &reply) == SVC_OK) {
    *object = reply.handle;
  }
  return status;
}

// WRITE_OBJECT hands the buffer that carried it to the object and the connection a free one in
// its place, so the request is built in the connection's own buffer, as a receive leaves it.
uint32_t WriteBuffer(SVC_HANDLE connection, SVC_HANDLE object, uint32_t stream, uint64_t offset,
                     const std::string& data) {
  const uint32_t total = ODS_DATA_HEADER_BYTES + static_cast<uint32_t>(data.size());
  uint8_t* packet = nullptr;
  Require(SvcResizeConnectionBuffer(connection, total, &packet) == SVC_OK);
  std::memset(packet, 0, ODS_DATA_HEADER_BYTES);
  Require(SvcSetCommandHeader(packet, ODS_SERVICE_ID, ODS_REQUEST_WRITE_OBJECT) == SVC_OK);
  Require(SvcSetCommandLength(packet, total) == SVC_OK);
  bytes::PutU64(packet + SVC_PACKET_HEADER_BYTES, object);
  uint8_t* at = packet + ODS_SYSDATA_AT;
  bytes::PutU32(at, SYSDATA_TAG_UNCOMPRESSED);
  bytes::PutU32(at + 4, stream);
  bytes::PutU32(at + 16, static_cast<uint32_t>(data.size()));
  bytes::PutU32(at + 20, static_cast<uint32_t>(data.size()));
  bytes::PutU64(at + 24, offset);
  std::memcpy(packet + ODS_DATA_HEADER_BYTES, data.data(), data.size());
  SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
  arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
  arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
  arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = ODS_REQUEST_WRITE_OBJECT;
  arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = total;
  arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
  arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet;
  return SvcCallDriverByHandle(g_ods, SVC_IOCMD_SERVICE_REQUEST, arguments);
}

// A backup of the object in process, whose stream-0 buffers make the block.
void TakeBlock() {
  SVC_HANDLE handle = 0;
  Require(PrvAllocateObjectHandle(0, &handle) == SVC_OK);
  const _tagDTBPATH path = ObjectPath();
  Require(PrvOpenObject(handle, &path, ODS_OPEN_BACKUP, 0, 0, 0) == SVC_OK);
  void* record = nullptr;
  Require(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record) == SVC_OK);
  auto* object = static_cast<_tagODSOBJECT*>(record);
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    const uint32_t status = OdsClsClientGetObjectReadBuffer(object, &buffer);
    if (status == ODT_STATUS_END_OF_OBJECT) break;
    Require(status == SVC_OK);
    const SYSDATA header = PrvGetHeader(buffer);
    if (header.logStrId == 0) {
      g_block.append(reinterpret_cast<const char*>(PrvBufferData(buffer)), header.uncSize);
    }
    Require(OdsClsClientPutObjectReadBuffer(object, buffer) == SVC_OK);
  }
  Require(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record) == SVC_OK);
  Require(PrvReleaseObjectHandle(handle) == SVC_OK);
  Require(!g_block.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ods = odt_fuzz_node::StartNode("odtwrite_fuzz");
  TakeBlock();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  SVC_HANDLE connection = 0;
  Require(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection) == SVC_OK);
  SVC_HANDLE object = 0;
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_ALLOCATE;
  Require(ObjectRequest(connection, request, &object) == SVC_OK && object != 0);
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_OPEN;
  request.object = object;
  request.mode = ODS_OPEN_RESTORE;
  request.path = ObjectPath();
  Require(ObjectRequest(connection, request, nullptr) == SVC_OK);
  Require(WriteBuffer(connection, object, 0, 0, g_block) == SVC_OK);

  const uint64_t objectSize = OdtSets[kSet].size;
  uint64_t next = 0;
  bool sound = true;
  uint32_t written = SVC_OK;
  for (size_t at = 0; at + 4 <= size && written == SVC_OK; at += 4) {
    const uint32_t length = 1 + (data[at] | uint32_t{data[at + 1]} << 8) % kLengthSpan;
    const uint32_t kind = data[at + 2] & 0x3;
    uint64_t offset = kind == 0 ? next : kind == 1 ? next + 1 : kind == 2 ? next - 1 : 0;
    if (kind == 2 && next == 0) offset = 0;
    std::string piece(length, '\0');
    const bool damaged = (data[at + 2] & 0x4) != 0;
    if (damaged) piece[data[at + 3] % length] = 1;
    if (offset != next || damaged || next + length > objectSize) sound = false;
    next = offset + length;
    written = WriteBuffer(connection, object, 1, offset, piece);
  }
  if (next != objectSize) sound = false;
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_CLOSE;
  request.object = object;
  const uint32_t closed = ObjectRequest(connection, request, nullptr);
  // A sound restore closes with 0; any damage is a failure, never a success.
  Require(sound ? closed == SVC_OK && written == SVC_OK : closed != SVC_OK || written != SVC_OK);
  Require(PrvReleaseObjectsOfConnection(connection) == SVC_OK);
  Require(!ods_fuzz_node::AnyHandle(HANDLE_TYPE_ODSOBJECT));
  Require(PrvReleaseConnection(connection) == SVC_OK);
  return 0;
}
