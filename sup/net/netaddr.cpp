// Text form of a network address record: dotted octets and the port.
#include "sup/netaddr.h"

#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Longest text: "255.255.255.255:4294967295".
constexpr uint32_t kAddressTextBytes = 32;

char* AppendDecimal(char* out, uint32_t value) {
  char digits[10];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) *out++ = digits[--count];
  return out;
}

}  // namespace

uint32_t SvcGetStringFromAddress(const _tagSYSADR* address, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  text[0] = '\0';
  if (address == nullptr || address->family != SYSADR_FAMILY_IPV4) return SVC_BAD_ARGUMENT;
  char work[kAddressTextBytes];
  char* out = work;
  for (uint32_t octet = 0; octet < 4; ++octet) {
    if (octet != 0) *out++ = '.';
    out = AppendDecimal(out, address->address[octet]);
  }
  *out++ = ':';
  out = AppendDecimal(out, address->port);
  *out = '\0';
  Utf8ncpy(text, work, size);
  return SVC_OK;
}
