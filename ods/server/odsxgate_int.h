// Who may ask: the caller's facts of a request and the gate of every slot (odsxgate.cpp).
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/ticket.h"

// What a connection may do with the handles a request names: the caller's facts, taken once
// per request.
struct ODS_CALLER {
  SVC_HANDLE connection;
  bool local;          // in-process, or no connection at all
  bool authenticated;  // a ticket the catalog accepted is recorded on the connection
  _tagDTBTKT ticket;   // that ticket when authenticated
};
[[nodiscard]] uint32_t PrvOdsGetCaller(SVC_HANDLE connection, ODS_CALLER* caller);
// 0 when the connection owns the handle (owner type 0x40001), else 1001.
[[nodiscard]] uint32_t PrvOdsCheckOwner(uint32_t type, SVC_HANDLE handle, SVC_HANDLE connection);
// The host's own data (a dummy task, task 0): an in-process caller, or a login holding 0x40 on
// this node's machine object; else 1001.
[[nodiscard]] uint32_t PrvOdsCheckHostRight(const ODS_CALLER& caller);
// The gate of every slot: 0 lets the request through to its handler, anything else is the
// reply's status with nothing done.
[[nodiscard]] uint32_t PrvOdsGate(uint32_t command, SVC_HANDLE connection, uint32_t length,
                                  const uint8_t* packet);
