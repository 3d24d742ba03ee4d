// What the dispatch fuzz targets share: a request packet as a connection sends it, and its
// hand-over to a service's request table as the kernel's dispatch does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sup/base.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace fuzz_dispatch {

// The service's handler status.
inline uint32_t Dispatch(SVC_HANDLE service, SVC_HANDLE connection, uint32_t command,
                         std::vector<uint8_t>& packet) {
  SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
  arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
  arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
  arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
  arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
  // The request's own length where its header holds one (a packet of Packet() is larger);
  // else the whole vector, as for a body its codec wrote without the kernel's header.
  uint32_t length = 0;
  if (SvcGetCommandLength(packet.data(), &length) != SVC_OK || length < SVC_PACKET_HEADER_BYTES ||
      length > packet.size()) {
    length = static_cast<uint32_t>(packet.size());
  }
  arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = length;
  arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
  arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet.data();
  return SvcCallDriverByHandle(service, SVC_IOCMD_SERVICE_REQUEST, arguments);
}

// A request arrives in a connection's buffer, which also takes the reply in place: the packet
// holds the request and room for the largest fixed reply behind it.
constexpr size_t kConnectionBufferBytes = 64 * 1024;

inline std::vector<uint8_t> Packet(uint32_t serviceId, uint32_t command, const uint8_t* body,
                                   size_t size) {
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(size);
  std::vector<uint8_t> packet(std::max<size_t>(total, kConnectionBufferBytes));
  if (SvcSetCommandHeader(packet.data(), serviceId, command) != SVC_OK ||
      SvcSetCommandLength(packet.data(), total) != SVC_OK) {
    std::abort();
  }
  if (size != 0) std::memcpy(packet.data() + SVC_PACKET_HEADER_BYTES, body, size);
  return packet;
}

}  // namespace fuzz_dispatch
