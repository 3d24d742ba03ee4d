// Direct frame transfers, which move one frame between a caller and the device at its
// current position past the stream's frames and pump (media identification, formatter
// headers), and the READ and WRITE requests, which move a client's bytes through an open
// stream.
#include <algorithm>
#include <cstring>

#include "dcs/driver.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxltf_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "dtb/status.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kTraceMediaParam = 1952;

// A one-frame buffer of its own for each transfer, released on every path.
class OneFrame {
 public:
  OneFrame() = default;
  OneFrame(const OneFrame&) = delete;
  OneFrame& operator=(const OneFrame&) = delete;
  ~OneFrame() { DcsClsReleaseBuffer(&buffer_); }

  [[nodiscard]] uint32_t Allocate() { return DcsClsAllocateBuffer(1, &buffer_); }
  DCS_FRAME* frame() { return static_cast<DCS_FRAME*>(buffer_.frames); }

 private:
  DCS_BUFFER buffer_{};
};

// The device's block position becomes the stream's physical position.
uint32_t TakeDevicePosition(_tagDCSDEV* device) {
  uint64_t block = 0;
  const uint32_t status = PrvDcsOpenCalls().getAbsolutePosition(device, &block);
  if (status != SVC_OK) return status;
  DcsDeviceLock hold(&device->common);
  device->physicalPosition = block;
  return SVC_OK;
}

void AdvanceLogical(_tagDCSDEV* device, uint32_t blocks) {
  DcsDeviceLock hold(&device->common);
  PrvSetLogicalPosition(device, device->logicalPosition + blocks);
}

uint32_t LogicalBlockSize(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const uint32_t size = device->logicalBlockSize;
  return size;
}

bool HasStream(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const bool open = device->streamMode != DCS_STREAM_NONE;
  return open;
}

// READ: the bytes delivered stand at 92 of a buffer grown to hold them; the reply carries
// them, their count (80) and the data rate, also when the read stopped at an error.
uint32_t Read(_tagDCSDEV* device, SVC_HANDLE connection, const DCS_DATA_HEADER& request,
              uint8_t** packet) {
  const uint64_t total = uint64_t{DCS_DATA_HEADER_BYTES} + request.data.cmpSize;
  if (total > SVC_PACKET_MAX_LENGTH) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcResizeConnectionBuffer(connection, static_cast<uint32_t>(total), packet);
  if (status != SVC_OK) return status;
  uint32_t length = request.data.cmpSize;
  status =
      PrvDcsOpenCalls().readStream(device, request.mode, &length, *packet + DCS_DATA_HEADER_BYTES);
  length = std::min(length, request.data.cmpSize);
  DCS_DATA_HEADER reply = request;
  reply.dataRate = PrvDataRate(device);
  reply.data.uncSize = length;
  uint32_t written = 0;
  const uint32_t put = DcsPutReply_READ(&reply, static_cast<uint32_t>(total), *packet, &written);
  if (put == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(*packet, written));
  return status != SVC_OK ? status : put;
}

uint32_t Write(_tagDCSDEV* device, const DCS_DATA_HEADER& request, uint8_t* packet) {
  uint32_t length = request.data.cmpSize;
  const uint32_t status =
      PrvDcsOpenCalls().writeStream(device, request.mode, &length, packet + DCS_DATA_HEADER_BYTES);
  DCS_DATA_HEADER reply = request;
  reply.dataRate = PrvDataRate(device);
  reply.data.uncSize = std::min(length, request.data.cmpSize);
  uint32_t written = 0;
  const uint32_t put = DcsPutReply_WRITE(&reply, DCS_WRITE_REPLY_BYTES, packet, &written);
  if (put == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status != SVC_OK ? status : put;
}

// A stream request on the drive the connection holds, pinned around it, shown as `action`;
// 4006 while the drive has no stream. It runs under the tape-format lock, as a record does,
// so that a close from another connection waits for it and none starts once the close has.
template <typename Transfer>
uint32_t Serve(SVC_HANDLE connection, SVC_HANDLE handle, uint32_t action, Transfer transfer) {
  DcsPinnedDevice pinned;
  uint32_t status = PrvDcsPinHeldDevice(connection, handle, &pinned);
  if (status != SVC_OK) return status;
  _tagDCSDEV* device = pinned.get();
  if (!HasStream(device)) return DCS_STATUS_NO_STREAM;
  const PrvLtfGuard ltf(device);
  if (!ltf.held()) return DCS_STATUS_NO_STREAM;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, action));
  status = transfer(device);
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

}  // namespace

uint32_t PrvDcsDirectRead(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                          uint32_t* blockCount, uint32_t* blockSize, void* buffer) {
  if (device == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  if (*length == 0) return SVC_OK;
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t wanted = *length;
  *length = 0;
  OneFrame one;
  uint32_t status = one.Allocate();
  if (status != SVC_OK) return status;
  status = TakeDevicePosition(device);
  if (status != SVC_OK) return status;
  DCS_FRAME* frame = one.frame();
  frame->options = options;
  uint32_t blocks = 0;
  status = PrvDcsOpenCalls().readFrame(device, frame, &blocks);
  const uint64_t bytes = uint64_t{frame->blockSize} * blocks;
  // A device that claims blocks without a size, or more than the frame holds, gave nothing
  // that can be trusted.
  if (blocks != 0 && (frame->blockSize == 0 || bytes > DCS_FRAME_BYTES)) return SVC_BAD_ARGUMENT;
  const uint32_t delivered = static_cast<uint32_t>(std::min<uint64_t>(bytes, wanted));
  std::memcpy(buffer, frame->data, delivered);
  *length = delivered;
  AdvanceLogical(device, blocks);
  if (blocks != 0) {
    if (blockCount != nullptr) *blockCount = blocks;
    if (blockSize != nullptr) *blockSize = frame->blockSize;
  }
  return status;
}

uint32_t DcsClsDirectRead(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer) {
  return PrvDcsDirectRead(device, options, length, nullptr, nullptr, buffer);
}

uint32_t DcsClsDirectReadEx(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer) {
  return PrvDcsDirectRead(device, options, length, nullptr, nullptr, buffer);
}

// Whole logical blocks in one frame: a length whose blocks do not fit 1 MiB is refused, not
// cut. After a failure only the blocks the device reports written count, in the length and
// the logical position.
uint32_t DcsClsDirectWrite(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                           const void* data) {
  if (device == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  if (*length == 0) return SVC_OK;
  const uint32_t size = LogicalBlockSize(device);
  if (size == 0) {
    Msg(kTraceMediaParam, "Dcs: Invalid media param detected %s", device->common.name);
    return DCS_STATUS_NO_BLOCK_SIZE;
  }
  const uint32_t wanted = *length;
  const uint64_t count = std::max<uint64_t>(1, (uint64_t{wanted} + size - 1) / size);
  if (count * size > DCS_FRAME_BYTES) return SVC_BAD_ARGUMENT;
  *length = 0;
  OneFrame one;
  uint32_t status = one.Allocate();
  if (status != SVC_OK) return status;
  DCS_FRAME* frame = one.frame();
  if (data != nullptr) std::memcpy(frame->data, data, wanted);
  status = TakeDevicePosition(device);
  if (status != SVC_OK) return status;
  frame->blockCount = static_cast<uint32_t>(count);
  frame->blockSize = size;
  frame->options = options;
  frame->dataSize = static_cast<uint32_t>(count * size);
  uint32_t written = 0;
  status = PrvDcsOpenCalls().writeFrame(device, frame, &written);
  written = std::min(written, static_cast<uint32_t>(count));
  *length = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{written} * size, wanted));
  AdvanceLogical(device, written);
  return status;
}

// The handler's answer before it ran (a short request, an unknown drive, a connection that
// does not hold it) keeps the request's length; once it ran, the reply has its counts. The
// WRITE decoder refuses a data count beyond the bytes received (36) before anything is taken.
uint32_t PrvRpl_DCS_READ(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_DATA_HEADER request{};
  const uint32_t status = DcsGetRequest_READ(packet, length, &request);
  if (status != SVC_OK) return status;
  return Serve(connection, request.device, DCS_ACTION_READING,
               [&](_tagDCSDEV* device) { return Read(device, connection, request, &packet); });
}

uint32_t PrvRpl_DCS_WRITE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_DATA_HEADER request{};
  const uint32_t status = DcsGetRequest_WRITE(packet, length, &request);
  if (status != SVC_OK) return status;
  return Serve(connection, request.device, DCS_ACTION_WRITING,
               [&](_tagDCSDEV* device) { return Write(device, request, packet); });
}
