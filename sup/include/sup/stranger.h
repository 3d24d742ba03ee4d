// Server-side connections whose peer has not yet shown who it is. The kernel closes such a
// connection "timeoutUnauthenticated" (section "configuration", ms) after its accept and lets
// them hold at most half of "maxConnections"; a service tells it when a peer has shown who it
// is. A ticket that a service hands to SvcSetConnectionTicketLogin does so by itself.
#pragma once

#include "sup/base.h"

// The peer of the connection logged in, or proved its node's key. Once is enough; a local or
// client-side connection is unaffected. The handle's status for a handle that names none.
SUP_STATUS PrvSetConnectionIdentified(SVC_HANDLE connection);
