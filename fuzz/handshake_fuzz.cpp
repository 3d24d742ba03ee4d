// Fuzzes the handshake as a server or client receives it: any 146 bytes decode without
// overrun into terminated texts of at most 30 bytes, and the decoded record re-encodes to
// bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conn_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Terminated(const char* text) {
  return std::memchr(text, 0, SVC_CONNECTION_TEXT_BYTES) != nullptr &&
         std::strlen(text) < SVC_CONNECTION_TEXT_BYTES;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < PRV_HANDSHAKE_BYTES) return 0;
  std::vector<uint8_t> bytes(data, data + PRV_HANDSHAKE_BYTES);
  PRV_HANDSHAKE decoded{};
  PrvDecodeHandshake(bytes.data(), &decoded);
  Require(Terminated(decoded.nodeName) && Terminated(decoded.purpose));
  uint8_t encoded[PRV_HANDSHAKE_BYTES];
  PrvEncodeHandshake(decoded, encoded);
  PRV_HANDSHAKE again{};
  PrvDecodeHandshake(encoded, &again);
  Require(std::strcmp(again.nodeName, decoded.nodeName) == 0);
  Require(std::strcmp(again.purpose, decoded.purpose) == 0);
  Require(again.kind == decoded.kind && again.revision == decoded.revision &&
          again.handle == decoded.handle && again.security == decoded.security &&
          std::memcmp(&again.address, &decoded.address, sizeof again.address) == 0);
  Require(PrvSecurityDecision(decoded.security & 3, (decoded.security >> 2) & 3) >=
          PRV_SECURITY_PLAIN);
  return 0;
}
