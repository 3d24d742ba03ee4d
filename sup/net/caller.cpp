// Authentication of support-service callers: local connections, or a catalog ticket with the
// node-control right on this node's catalog object, which the connection then remembers. The
// ticket comes with a request that needs it (a shell command, an open with ticket) or on its
// own (command 10), so that the requests without one may follow on that connection.
#include "caller_int.h"
#include "catalog_int.h"
#include "conn_int.h"
#include "handle_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

using PinnedConnection = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

}  // namespace

uint32_t PrvCheckLocalCaller(SVC_HANDLE connection) {
  uint32_t flags = 0;
  uint32_t status = SvcGetConnectionFlags(connection, &flags);
  if (status != SVC_OK) return status;
  return (flags & SVC_CONNECTION_LOCAL) != 0 ? SVC_OK : SVC_ACCESS_DENIED;
}

uint32_t PrvCheckCallerTicket(SVC_HANDLE connection, const _tagDTBTKT& ticket) {
  uint32_t status = PrvCheckLocalCaller(connection);
  if (status != SVC_ACCESS_DENIED) return status;
  // Never waits for a registration in progress: the catalog asking may be the one that
  // registration waits for, while it registers this node.
  SVC_GUID node{};
  status = SvcGetNodeObjectIdEx(0, &node);
  if (status != SVC_OK) return status;
  status = PrvCatalogCheckRightsByTicket(&ticket, &node, DTB_RIGHT_NODE_CONTROL);
  if (status != SVC_OK) return status;
  PinnedConnection pinned(connection);
  if (pinned.status() != SVC_OK) return pinned.status();
  PrvSetConnectionAuthenticated(pinned.get());
  return SvcSetConnectionTicketLogin(connection, &ticket);
}

uint32_t PrvCheckKnownCaller(SVC_HANDLE connection) {
  PinnedConnection pinned(connection);
  if (pinned.status() != SVC_OK) return pinned.status();
  if ((PrvConnectionFlags(pinned.get()) & SVC_CONNECTION_LOCAL) != 0) return SVC_OK;
  return PrvIsConnectionAuthenticated(pinned.get()) ? SVC_OK : SVC_ACCESS_DENIED;
}

uint32_t PrvRpl_SYS_AUTHENTICATE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  return PrvGuarded([&]() -> uint32_t {
    uint32_t status = length >= SYS_AUTHENTICATE_LENGTH ? uint32_t{SVC_OK} : SVC_BAD_ARGUMENT;
    if (status == SVC_OK)
      status = PrvCheckCallerTicket(connection, DtbDecodeTicket(packet + kHeader));
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return status;
  });
}

uint32_t SvcAuthenticateConnection(SVC_HANDLE connection, const _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  return PrvSupportRequest(
      connection, SYS_AUTHENTICATE, SYS_AUTHENTICATE_LENGTH - kHeader,
      [&](uint8_t* body) { DtbEncodeTicket(*ticket, body); },
      [](const uint8_t*, uint32_t) { return uint32_t{SVC_OK}; });
}

uint32_t SvcCheckAuthenticatedCaller(SVC_HANDLE connection) {
  return PrvCheckKnownCaller(connection);
}

uint32_t PrvReleaseOwnedAtConnectionEnd(uint32_t eventId, const SVC_VARIANT* arguments,
                                        uint32_t type, SVC_HANDLE_ENUM_CALLBACK release) {
  if (eventId != SVC_EVENT_CONNECTION_ENDED || arguments == nullptr) return SVC_NOT_HANDLED;
  if (arguments[0].type != SVC_VT_HANDLE || arguments[0].value.handle == 0) {
    return SVC_NOT_HANDLED;
  }
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(type, HANDLE_TYPE_CONNECTION, arguments[0].value.handle, release));
  return SVC_NOT_HANDLED;
}
