// Catalog tickets as requests carry them: what a program hands another service so that it can
// act for the same catalog user without a password. The catalog client checks them
// ("dtb/ticket.h").
//
// A node's support service takes a ticket on its own as well (command 10): requests whose
// format carries none (instance control and configuration, a device controller's rescan) are
// then served on that connection, as they are to callers in the process.
//   offset  size  field
//        0    20  header
//       20    16  the ticket's four wire words (below)
// Total length 36; the reply is the header alone, its status 0 or the catalog's answer.
//
// On the wire a ticket is four u32 words, little-endian:
//   offset  size  field
//        0     4  issuer word, low half
//        4     4  issuing connection's handle on the catalog server, low half
//        8     4  first check value
//       12     4  second check value
// A received ticket has zero high halves.
#pragma once

#include "sup/base.h"

struct _tagDTBTKT {
  uint64_t issuer;
  uint64_t connection;
  uint32_t check1;
  uint32_t check2;
};
typedef _tagDTBTKT DTB_TICKET;

enum : uint32_t {
  DTB_TICKET_WIRE_BYTES = 16,
  DTB_RIGHT_NODE_CONTROL = 0x40,  // run commands and reach files on a node
  SYS_AUTHENTICATE = 10,          // support service command that takes a ticket
  SYS_AUTHENTICATE_LENGTH = 36,
};

// Shows the node at the other end of the connection a catalog ticket; 0 once the node's
// catalog accepted it with the node-control right on the node's machine object, else the
// node's or the catalog's status. A connection served in this process needs none and is told 0.
SUP_STATUS SvcAuthenticateConnection(SVC_HANDLE connection, const _tagDTBTKT* ticket);
// For a service's requests that carry no ticket but change the node: 0 for a caller in this
// process or on a connection a ticket check has authenticated; 99 for any other caller; the
// handle's status for a handle that names no connection.
SUP_STATUS SvcCheckAuthenticatedCaller(SVC_HANDLE connection);

// The four wire words at `at`; the high halves of the 64-bit fields do not travel. Inside
// the library only.
void DtbEncodeTicket(const _tagDTBTKT& ticket, uint8_t* at);
_tagDTBTKT DtbDecodeTicket(const uint8_t* at);
