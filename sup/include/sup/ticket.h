// Catalog tickets as requests carry them: what a program hands another service so that it can
// act for the same catalog user without a password. The catalog client checks them
// ("dtb/ticket.h").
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
};

// The four wire words at `at`; the high halves of the 64-bit fields do not travel. Inside
// the library only.
void DtbEncodeTicket(const _tagDTBTKT& ticket, uint8_t* at);
_tagDTBTKT DtbDecodeTicket(const uint8_t* at);
