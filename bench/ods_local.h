// The data stream in process for the agents' benchmarks: the kernel and the data stream started
// from the fuzz node's tree, and requests handed to a handler on a local connection as the
// kernel hands them over, the reply read where the handler left it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace ods_local
