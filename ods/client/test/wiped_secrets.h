// What a client test looks for when it checks that a secret left no trace in a buffer: the
// ticket in its wire form, and any part of a secret that a reply may have left standing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "sup/bytes.h"
#include "sup/ticket.h"

namespace wiped_secrets {

// The ticket as it travels: u64 issuer, u64 connection, u32 check1, u32 check2.
inline std::string TicketBytes(const _tagDTBTKT& ticket) {
  std::string wire(24, '\0');
  auto* at = reinterpret_cast<uint8_t*>(wire.data());
  bytes::PutU64(at, ticket.issuer);
  bytes::PutU64(at + 8, ticket.connection);
  bytes::PutU32(at + 16, ticket.check1);
  bytes::PutU32(at + 20, ticket.check2);
  return wire;
}

// Whether any 8 consecutive bytes of the secret (all of a shorter one) stand in `bytes`: a
// reply overwrites the front of a request, the tail of a secret may be all that is left.
inline bool HoldsPartOf(const std::string& bytes, const std::string& secret) {
  const size_t window = std::min<size_t>(secret.size(), 8);
  for (size_t at = 0; at + window <= secret.size(); ++at)
    if (bytes.find(secret.substr(at, window)) != std::string::npos) return true;
  return false;
}

}  // namespace wiped_secrets
