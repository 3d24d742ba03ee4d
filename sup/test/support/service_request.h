// A request handed to a service module's I/O entry as the kernel's dispatch hands it over: the
// packet built in the connection's buffer, the four request arguments, and the reply read back
// from that buffer. The services' unit tests send their in-process requests through it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace service_request {

struct ServiceReply {
  uint32_t status;
  uint32_t length;
  std::vector<uint8_t> packet;  // header and body as the handler left them
};

// The request `command` of the service with the body, on the connection, through the
// instance's I/O entry. A packet that cannot be built answers 36 with nothing read back.
inline ServiceReply Dispatch(SVC_HANDLE instance, SVC_HANDLE connection, uint32_t service,
                             uint32_t command, const std::vector<uint8_t>& body) {
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  uint8_t* packet = nullptr;
  ServiceReply reply{SVC_BAD_ARGUMENT, 0, {}};
  if (SvcResizeConnectionBuffer(connection, total, &packet) != SVC_OK) return reply;
  std::memset(packet, 0, total);
  if (SvcSetCommandHeader(packet, service, command) != SVC_OK ||
      SvcSetCommandLength(packet, total) != SVC_OK) {
    return reply;
  }
  if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
  arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
  arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
  arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
  arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
  arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = total;
  arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
  arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet;
  reply.status = SvcCallDriverByHandle(instance, SVC_IOCMD_SERVICE_REQUEST, arguments);
  uint32_t capacity = 0;
  if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK) return reply;
  if (SvcGetCommandLength(packet, &reply.length) != SVC_OK) return reply;
  if (reply.length <= capacity) reply.packet.assign(packet, packet + reply.length);
  return reply;
}

}  // namespace service_request
