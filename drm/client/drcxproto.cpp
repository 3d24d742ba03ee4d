// The recovery image service's request and reply codecs, on the shared table machinery.
#include "drm/protocol.h"
#include "sup/status.h"
#include "sup/wirefields.h"

namespace {

using wirefields::Fits;
using wirefields::Get;
using wirefields::Put;

struct ControlRequest {
  using Record = DRM_CONTROL_REQUEST;
  static constexpr uint32_t kBytes = DRM_CONTROL_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.operation);
    v(24, r.flags);
    v(28, r.image);
    v(40, r.option);
    v(44, r.path);
    v(4140, r.ticket);
  }
};

struct ControlReply {
  using Record = DRM_CONTROL_REPLY;
  static constexpr uint32_t kBytes = DRM_CONTROL_REPLY_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(28, r.image);
    v(36, r.size);
  }
};

struct ReadRequest {
  using Record = DRM_READ_IMAGE_REQUEST;
  static constexpr uint32_t kBytes = DRM_READ_IMAGE_REQUEST_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.image);
    v(28, r.count);
    v(32, r.offset);
  }
};

struct ReadReply {
  using Record = DRM_READ_IMAGE_REPLY;
  static constexpr uint32_t kBytes = DRM_READ_IMAGE_REPLY_FIXED_BYTES;
  template <typename R, typename V>
  static constexpr void Fields(R& r, V&& v) {
    v(20, r.count);
  }
};

static_assert(Fits<ControlRequest>() && Fits<ControlReply>() && Fits<ReadRequest>() &&
              Fits<ReadReply>());
static_assert(wirefields::End<ControlRequest>() == DRM_CONTROL_REQUEST_BYTES);
static_assert(wirefields::End<ReadRequest>() == DRM_READ_IMAGE_REQUEST_BYTES);

}  // namespace

uint32_t DrmPutRequest_CONTROL(const DRM_CONTROL_REQUEST* in, uint32_t capacity, uint8_t* packet,
                               uint32_t* length) {
  return Put<ControlRequest>(in, capacity, packet, length);
}
uint32_t DrmGetRequest_CONTROL(const uint8_t* packet, uint32_t length, DRM_CONTROL_REQUEST* out) {
  return Get<ControlRequest>(packet, length, out);
}
uint32_t DrmPutReply_CONTROL(const DRM_CONTROL_REPLY* in, uint32_t capacity, uint8_t* packet,
                             uint32_t* length) {
  return Put<ControlReply>(in, capacity, packet, length);
}
uint32_t DrmGetReply_CONTROL(const uint8_t* packet, uint32_t length, DRM_CONTROL_REPLY* out) {
  return Get<ControlReply>(packet, length, out);
}
uint32_t DrmPutRequest_READ_IMAGE(const DRM_READ_IMAGE_REQUEST* in, uint32_t capacity,
                                  uint8_t* packet, uint32_t* length) {
  return Put<ReadRequest>(in, capacity, packet, length);
}
uint32_t DrmGetRequest_READ_IMAGE(const uint8_t* packet, uint32_t length,
                                  DRM_READ_IMAGE_REQUEST* out) {
  return Get<ReadRequest>(packet, length, out);
}
uint32_t DrmPutReply_READ_IMAGE(const DRM_READ_IMAGE_REPLY* in, uint32_t capacity, uint8_t* packet,
                                uint32_t* length) {
  if (in == nullptr || packet == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  const uint64_t bytes = uint64_t{DRM_READ_IMAGE_REPLY_FIXED_BYTES} + in->count;
  if (bytes > capacity) return SVC_BAD_ARGUMENT;
  wirefields::WriteFields<ReadReply>(*in, packet);
  *length = static_cast<uint32_t>(bytes);
  return SVC_OK;
}
uint32_t DrmGetReply_READ_IMAGE(const uint8_t* packet, uint32_t length, uint32_t asked,
                                DRM_READ_IMAGE_REPLY* out) {
  DRM_READ_IMAGE_REPLY reply{};
  const uint32_t status = Get<ReadReply>(packet, length, &reply);
  if (status != SVC_OK) return status;
  if (reply.count > asked || reply.count > length - DRM_READ_IMAGE_REPLY_FIXED_BYTES)
    return SVC_BAD_ARGUMENT;
  *out = reply;
  return SVC_OK;
}
