// The wire form of catalog tickets.
#include "sup/ticket.h"

#include "bytes_int.h"

// Writes four 32-bit values back to back in the order DtbDecodeTicket reads them, so `at` needs
// room for 16 bytes; both handles are cast to 32 bits.
void DtbEncodeTicket(const _tagDTBTKT& ticket, uint8_t* at) {
  bytes::PutU32(at, static_cast<uint32_t>(ticket.issuer));
  bytes::PutU32(at + 4, static_cast<uint32_t>(ticket.connection));
  bytes::PutU32(at + 8, ticket.check1);
  bytes::PutU32(at + 12, ticket.check2);
}

_tagDTBTKT DtbDecodeTicket(const uint8_t* at) {
  return _tagDTBTKT{bytes::GetU32(at), bytes::GetU32(at + 4), bytes::GetU32(at + 8),
                    bytes::GetU32(at + 12)};
}
