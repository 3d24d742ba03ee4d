// The data stream in process for the agents' benchmarks: the kernel and the data stream started
// from the fuzz node's tree, requests handed to a handler on a local connection as the kernel
// hands them over (the reply read where the handler left it), and an object's backup and
// restore through the object requests as the data stream's clients make them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ods/protocol.h"
#include "ods_fuzz_node.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace ods_local {

// A reply where the connection's buffer holds it, valid until the connection's next request.
struct Reply {
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
};

// The kernel for `program` (the fuzz node's tree) and the data stream started in it.
inline bool StartOds(const std::string& program, SVC_HANDLE* ods) {
  const char* arguments[] = {program.c_str()};
  if (SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) != SVC_OK) return false;
  if (PrvInitModuleManager() != SVC_OK) return false;
  ods_fuzz_node::RegisterInProcess(PrvOdsModuleInfo());
  SVC_HANDLE profile = 0;
  if (SvcOpenProfile(PATH_MAP_CONFIG, "odsfuzz.ini", nullptr, &profile) != SVC_OK) return false;
  const uint32_t started = SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "ods", "ods", ods);
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  return started == SVC_OK;
}

// One request in the connection's buffer as the kernel hands it over: the handler's status;
// the reply in the connection's buffer in *reply where asked, as the kernel would send it.
template <typename Handler>
uint32_t Send(SVC_HANDLE connection, uint32_t command, const uint8_t* body, size_t size,
              Handler handler, Reply* reply = nullptr) {
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(size);
  uint8_t* packet = nullptr;
  if (SvcResizeConnectionBuffer(connection, total, &packet) != SVC_OK || packet == nullptr) {
    return SVC_NO_MEMORY;
  }
  std::memset(packet, 0, SVC_PACKET_HEADER_BYTES);
  SUP_IGNORE_STATUS(SvcSetCommandHeader(packet, ODS_SERVICE_ID, command));
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, total));
  if (size != 0) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body, size);
  const uint32_t status = handler(nullptr, connection, total, packet);
  if (reply != nullptr) {
    uint32_t capacity = 0;
    uint32_t length = 0;
    if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK ||
        SvcGetCommandLength(packet, &length) != SVC_OK || length > capacity) {
      return status == SVC_OK ? SVC_SHORT_READ : status;
    }
    *reply = Reply{packet, length};
  }
  return status;
}

// One object request; the object's handle from the reply in *handle where asked.
inline uint32_t Object(SVC_HANDLE connection, const ODS_OBJECT_REQUEST& request,
                       SVC_HANDLE* handle = nullptr) {
  std::vector<uint8_t> packet(uint32_t{ODS_OBJECT_REQUEST_BYTES} + ODS_PATH_MAX_BYTES);
  uint32_t length = 0;
  const uint32_t put =
      OdsPutRequest_OBJECT(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length);
  if (put != SVC_OK) return put;
  Reply reply;
  const uint32_t status =
      Send(connection, ODS_REQUEST_OBJECT, packet.data() + SVC_PACKET_HEADER_BYTES,
           length - SVC_PACKET_HEADER_BYTES, PrvRpl_ODS_OBJECT, &reply);
  if (handle != nullptr) *handle = reply.length >= 32 ? bytes::GetU64(reply.packet + 24) : 0;
  return status;
}

// A buffer of a backup as its write request's body; a restore puts its object's handle in.
using Buffer = std::vector<uint8_t>;

// A catalog path of (class, name) components, the top first.
inline _tagDTBPATH PathOf(const std::vector<std::pair<uint32_t, std::string>>& components) {
  _tagDTBPATH path{};
  for (const auto& [id, text] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::strncpy(component.name, text.c_str(), sizeof component.name - 1);
    SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &component, sizeof path));
  }
  return path;
}

// An object allocated (for the task where one is given) and opened in the mode on the path;
// the handle in *object once allocated.
inline uint32_t Open(SVC_HANDLE connection, uint32_t mode, const _tagDTBPATH& path,
                     SVC_HANDLE* object, SVC_HANDLE task = 0) {
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_ALLOCATE;
  request.task = task;
  const uint32_t status = Object(connection, request, object);
  if (status != SVC_OK) return status;
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_OPEN;
  request.object = *object;
  request.mode = mode;
  request.path = path;
  return Object(connection, request);
}

// Closes and releases the object: the close's status, else the release's.
inline uint32_t End(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags) {
  ODS_OBJECT_REQUEST request{};
  request.operation = ODS_OBJECT_CLOSE;
  request.object = object;
  request.flags = flags;
  const uint32_t closed = Object(connection, request);
  request = ODS_OBJECT_REQUEST{};
  request.operation = ODS_OBJECT_RELEASE;
  request.object = object;
  const uint32_t released = Object(connection, request);
  return closed != SVC_OK ? closed : released;
}

// The open object's buffers pulled as the data stream pulls them, each reply handed to
// `each`, whose non-zero status ends the read; 0 once the object's data has ended.
template <typename Each>
uint32_t ReadToEnd(SVC_HANDLE connection, SVC_HANDLE object, Each each) {
  std::vector<uint8_t> body(uint32_t{ODS_READ_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), object);
  Reply reply;
  uint32_t status = SVC_OK;
  while (status == SVC_OK) {
    status = Send(connection, ODS_REQUEST_READ_OBJECT, body.data(), body.size(),
                  PrvRpl_ODS_READ_OBJECT, &reply);
    if (status == SVC_OK) status = each(reply);
  }
  return status == ODS_STATUS_END_OF_OBJECT ? uint32_t{SVC_OK} : status;
}

// The same with each buffer's header decoded: `each` gets the header and the buffer's data.
template <typename Each>
uint32_t ReadBuffers(SVC_HANDLE connection, SVC_HANDLE object, Each each) {
  return ReadToEnd(connection, object, [&](const Reply& reply) {
    ODS_DATA_HEADER header{};
    const uint32_t status = OdsGetReply_READ_OBJECT(reply.packet, reply.length, &header);
    return status != SVC_OK ? status : each(header.data, reply.packet + ODS_DATA_HEADER_BYTES);
  });
}

// The backup of the object at the path: opened, its buffers read to the end with `read`
// (ReadToEnd or ReadBuffers and their callback), closed as read whole and released; the
// first failing step's status.
template <typename Read>
uint32_t Backup(SVC_HANDLE connection, const _tagDTBPATH& path, Read read, SVC_HANDLE task = 0) {
  SVC_HANDLE object = 0;
  uint32_t status = Open(connection, ODS_OPEN_BACKUP, path, &object, task);
  if (status == SVC_OK) status = read(object);
  const uint32_t ended = object != 0 ? End(connection, object, ODS_CLOSE_READ_TO_END) : SVC_OK;
  return status != SVC_OK ? status : ended;
}

// A buffer's write request body; empty when the header does not fit.
inline Buffer WriteBody(const SYSDATA& header, const uint8_t* data) {
  Buffer body(uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES + header.cmpSize, 0);
  const uint32_t at = uint32_t{ODS_SYSDATA_AT} - SVC_PACKET_HEADER_BYTES;
  if (OdsClsPut_SYSDATA(&header, static_cast<uint32_t>(body.size()) - at, body.data() + at) !=
      SVC_OK) {
    return {};
  }
  std::memcpy(body.data() + uint32_t{ODS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES, data,
              header.cmpSize);
  return body;
}

// The backup of the object at the path counting the bytes of logical stream `stream` in *data;
// each buffer kept as its write request's body where `keep` is given.
inline uint32_t BackupStream(SVC_HANDLE connection, const _tagDTBPATH& path, uint32_t stream,
                             size_t* data, std::vector<Buffer>* keep = nullptr,
                             SVC_HANDLE task = 0) {
  return Backup(
      connection, path,
      [&](SVC_HANDLE object) {
        return ReadBuffers(connection, object, [&](const SYSDATA& header, const uint8_t* bytes) {
          if (header.logStrId == stream) *data += header.uncSize;
          if (keep == nullptr) return uint32_t{SVC_OK};
          keep->push_back(WriteBody(header, bytes));
          return keep->back().empty() ? uint32_t{SVC_SHORT_WRITE} : uint32_t{SVC_OK};
        });
      },
      task);
}

// The buffers written to the object at the path opened for restore, each with the object's
// handle put in, to its close as restored whole (`flags`) and release.
inline uint32_t Restore(SVC_HANDLE connection, const _tagDTBPATH& path,
                        std::vector<Buffer>& buffers, uint32_t flags) {
  SVC_HANDLE object = 0;
  uint32_t status = Open(connection, ODS_OPEN_RESTORE, path, &object);
  for (size_t i = 0; status == SVC_OK && i < buffers.size(); ++i) {
    Buffer& body = buffers[i];
    bytes::PutU64(body.data(), object);
    status = Send(connection, ODS_REQUEST_WRITE_OBJECT, body.data(), body.size(),
                  PrvRpl_ODS_WRITE_OBJECT);
  }
  const uint32_t ended = object != 0 ? End(connection, object, flags) : SVC_OK;
  return status != SVC_OK ? status : ended;
}

// The names a walk of the container at `path` lists for the task; false when the walk does not
// end with the end of the scan.
inline bool Walk(SVC_HANDLE connection, SVC_HANDLE task, const _tagDTBPATH& path,
                 std::vector<std::string>* names) {
  auto scan = [&](uint32_t operation, SVC_HANDLE handle, const _tagDTBPATH& at, Reply* reply) {
    ODS_SCAN_REQUEST request{};
    request.operation = operation;
    request.scan = handle;
    request.task = task;
    request.path = at;
    std::vector<uint8_t> packet(uint32_t{ODS_SCAN_REQUEST_BYTES} + sizeof at);
    uint32_t length = 0;
    const uint32_t put =
        OdsPutRequest_SCAN(&request, static_cast<uint32_t>(packet.size()), packet.data(), &length);
    if (put != SVC_OK) return put;
    return Send(connection, ODS_REQUEST_SCAN, packet.data() + SVC_PACKET_HEADER_BYTES,
                length - SVC_PACKET_HEADER_BYTES, PrvRpl_ODS_SCAN, reply);
  };
  Reply reply;
  ODS_SCAN_REPLY fixed{};
  if (scan(ODS_SCAN_ALLOCATE, 0, {}, &reply) != SVC_OK ||
      OdsGetReply_SCAN(reply.packet, reply.length, &fixed) != SVC_OK) {
    return false;
  }
  const SVC_HANDLE handle = fixed.scan;
  uint32_t status = SVC_OK;
  for (uint32_t operation = ODS_SCAN_FIRST; status == SVC_OK; operation = ODS_SCAN_NEXT) {
    status = scan(operation, handle, path, &reply);
    if (OdsGetReply_SCAN(reply.packet, reply.length, &fixed) != SVC_OK) break;
    uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
    for (uint32_t i = 0; i < fixed.count; ++i) {
      _tagDTBOBJECT record{};
      if (OdsGetScanRecord(reply.packet, reply.length, &at, &record) != SVC_OK) return false;
      names->push_back(record.name);
    }
  }
  SUP_IGNORE_STATUS(scan(ODS_SCAN_RELEASE, handle, {}, &reply));
  return status == ODS_STATUS_END_OF_SCAN;
}

}  // namespace ods_local
