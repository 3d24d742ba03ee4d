// Fuzzes the decoding of an identity reply: any bytes of any length must be refused or
// decoded without overrun; an accepted reply names a terminated text inside its field, and
// encoding the GUID and the name again gives back the body bytes up to the terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guidrequest_int.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t length = size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(size);
  SVC_GUID guid{};
  const char* name = nullptr;
  const uint32_t status = PrvDecodeGuidReply(bytes.data(), length, &guid, &name);
  if (status != SVC_OK) {
    Require(status == SVC_DAMAGED);
    Require(name == nullptr);
    return 0;
  }
  Require(length >= GUID_REPLY_LENGTH);
  const uint8_t* body = bytes.data() + SVC_PACKET_HEADER_BYTES;
  Require(reinterpret_cast<const uint8_t*>(name) == body + GUID_NAME_OFFSET);
  const size_t nameLength = std::strlen(name);
  Require(nameLength < GUID_NAME_BYTES);
  uint8_t again[GUID_REPLY_BODY_BYTES];
  PrvEncodeGuidReply(guid, name, again);
  Require(std::memcmp(again, body, GUID_NAME_OFFSET) == 0);
  return 0;
}
