// The network address record (IPv4 only) and its text form. The record also travels inside
// the connection handshake, so its layout is fixed; on the wire it is encoded field by field.
#pragma once

#include <cstddef>

#include "sup/base.h"

enum : uint32_t {
  SYSADR_FAMILY_EMPTY = 0,
  SYSADR_FAMILY_IPV4 = 1,
};

struct _tagSYSADR {
  uint8_t address[32];  // IPv4: the four octets in network order, the rest zero
  uint32_t family;      // SYSADR_FAMILY_*
  uint32_t port;        // host order in memory
  uint8_t reserved[8];  // zero
};
static_assert(sizeof(_tagSYSADR) == 48);
static_assert(offsetof(_tagSYSADR, family) == 32);
static_assert(offsetof(_tagSYSADR, port) == 36);
static_assert(offsetof(_tagSYSADR, reserved) == 40);

// "a.b.c.d:port" cut to size bytes (terminator included); 36 for an absent pointer, a size
// of 0 or a record that is not IPv4 (the text is then empty when there is room for it).
SUP_STATUS SvcGetStringFromAddress(const _tagSYSADR* address, uint32_t size, char* text);
