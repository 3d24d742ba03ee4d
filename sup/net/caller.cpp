// Authentication of support-service callers: local connections, or a catalog ticket with the
// node-control right on this node's catalog object, which the connection then remembers.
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
  SVC_GUID node{};
  status = SvcGetNodeObjectId(&node);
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
