// Fuzzes every decoder of the recovery image service's requests and of the replies its client
// reads: the first byte picks the decoder (for a read reply also the count asked), the rest is
// the packet, header included. Every input gives 0 or 36, never an overrun.
#include <cstdint>
#include <vector>

#include "drm/protocol.h"
#include "roundtrip.h"
#include "sup/status.h"

namespace {

using roundtrip::Require;

template <typename T>
void Body(const uint8_t* packet, uint32_t length, roundtrip::GetFn<T> get,
          roundtrip::PutFn<T> put) {
  roundtrip::Body(packet, length, get, put, DRM_CONTROL_REQUEST_BYTES);
}

void ReadReply(const uint8_t* packet, uint32_t length, uint32_t asked) {
  DRM_READ_IMAGE_REPLY reply{};
  const uint32_t status = DrmGetReply_READ_IMAGE(packet, length, asked, &reply);
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  if (status != SVC_OK) return;
  Require(reply.count <= asked &&
          uint64_t{DRM_READ_IMAGE_REPLY_FIXED_BYTES} + reply.count <= length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t* p = bytes.data();
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  switch (data[0] % 4) {
    case 0:
      Body(p, n, DrmGetRequest_CONTROL, DrmPutRequest_CONTROL);
      break;
    case 1:
      Body(p, n, DrmGetReply_CONTROL, DrmPutReply_CONTROL);
      break;
    case 2:
      Body(p, n, DrmGetRequest_READ_IMAGE, DrmPutRequest_READ_IMAGE);
      break;
    default:
      ReadReply(p, n, uint32_t{data[0]} << 6);
      break;
  }
  return 0;
}
