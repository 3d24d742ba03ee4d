// Fuzzes the decoding of remote-file requests: a received packet of any bytes and length must
// be refused or decoded without reading past it; an accepted path ends inside its field and the
// bytes received, and accepted write data lies wholly inside the packet. The first byte picks
// the request kind; the rest is the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rfile_int.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckOpen(const std::vector<uint8_t>& packet, uint32_t length, bool withTicket) {
  PRV_RFI_OPEN request{};
  const uint32_t status = PrvDecodeRfiOpen(packet.data(), length, withTicket, &request);
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    return;
  }
  const uint8_t* path = reinterpret_cast<const uint8_t*>(request.path);
  const uint32_t offset = SVC_PACKET_HEADER_BYTES + (withTicket ? 24 : 4);
  Require(path == packet.data() + offset);
  const size_t textLength = std::strlen(request.path);
  Require(textLength < RFI_PATH_FIELD_BYTES && offset + textLength < length);
}

void CheckTransfer(const std::vector<uint8_t>& packet, uint32_t length, bool write) {
  PRV_RFI_TRANSFER request{};
  const uint32_t status = PrvDecodeRfiTransfer(packet.data(), length, write, &request);
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    return;
  }
  Require(length >= RFI_TRANSFER_LENGTH);
  if (!write) return;
  Require(request.data == packet.data() + RFI_TRANSFER_LENGTH);
  Require(uint64_t{RFI_TRANSFER_LENGTH} + request.count <= length);
  // Every byte of the accepted data can be read.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < request.count; ++i) sum = static_cast<uint8_t>(sum + request.data[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > SVC_PACKET_MAX_LENGTH) return 0;
  const uint8_t kind = data[0];
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> packet(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(packet.size());
  switch (kind % 5) {
    case 0:
      CheckOpen(packet, length, false);
      break;
    case 1:
      CheckOpen(packet, length, true);
      break;
    case 2:
      CheckTransfer(packet, length, false);
      break;
    case 3:
      CheckTransfer(packet, length, true);
      break;
    default: {
      uint32_t handle = 0;
      const uint32_t status = PrvDecodeRfiHandle(packet.data(), length, &handle);
      Require(status == SVC_OK ? length >= RFI_HANDLE_LENGTH : status == SVC_BAD_ARGUMENT);
      break;
    }
  }
  return 0;
}
