// Both ends of the support service's node-control requests. The serving side answers
// requests that reach a node's commands, files and logs only for an authenticated caller: a
// connection served inside this process, or one on which a catalog ticket granting the
// node-control right on this node was accepted. The client side builds, submits and reads one
// request.
#pragma once

#include <cstdint>
#include <new>

#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/ticket.h"

struct _tagSYSINS;

// A request handler's body behind the boundary no exception may cross: running out of memory
// is 14, anything else 36.
template <typename Call>
uint32_t PrvGuarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    return SVC_BAD_ARGUMENT;
  }
}

// 0 for a connection served in this process; 99 for any other; the handle's failure.
[[nodiscard]] uint32_t PrvCheckLocalCaller(SVC_HANDLE connection);
// 0 for a local connection without asking the catalog; else this node's catalog object id
// (104 while it is not known) and the catalog's answer for the ticket and the node-control
// right on it. An accepted ticket marks the connection authenticated.
[[nodiscard]] uint32_t PrvCheckCallerTicket(SVC_HANDLE connection, const _tagDTBTKT& ticket);
// For requests that carry no ticket: 0 for a local connection or one authenticated by an
// accepted ticket; 99 for any other; the handle's failure.
[[nodiscard]] uint32_t PrvCheckKnownCaller(SVC_HANDLE connection);

// Support service command 10: checks the ticket the request carries as PrvCheckCallerTicket
// does; the reply is the header alone.
uint32_t PrvRpl_SYS_AUTHENTICATE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet);

// For a connection-ended event, hands every handle of the type that the ending connection owns
// to `release`; other events are left alone. Always 3, so that the event goes on.
uint32_t PrvReleaseOwnedAtConnectionEnd(uint32_t eventId, const SVC_VARIANT* arguments,
                                        uint32_t type, SVC_HANDLE_ENUM_CALLBACK release);

// A handle as a request carries it, its low half, rebuilt with its type as the high half.
inline SVC_HANDLE PrvHandleFromWire(uint32_t type, uint32_t low) {
  return SVC_HANDLE{type} << 32 | low;
}

// One support-service request with a body of `bodyBytes` that `fill(body)` writes. On status
// 0, `read(packet, length)` looks at the reply and gives the result. The buffer is always
// given back.
template <typename Fill, typename Read>
[[nodiscard]] uint32_t PrvSupportRequest(SVC_HANDLE connection, uint32_t command,
                                         uint32_t bodyBytes, Fill fill, Read read) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, command,
                                       SVC_PACKET_HEADER_BYTES + bodyBytes, &packet);
  if (status != SVC_OK) return status;
  fill(packet + SVC_PACKET_HEADER_BYTES);
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
  if (status == SVC_OK) status = read(static_cast<const uint8_t*>(packet), length);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}
