// Positions of a drive's stream: byte, frame and device positions, seeks that walk the
// read-ahead when the target is already read and reposition the device otherwise, pads and
// skips to block, segment and frame boundaries, tape marks, the return-marks mode and the
// block sizes.
//
// Byte positions count logical blocks of the logical block size (the unit of the logical
// position), so a byte position read and set back lands on the same byte; they need a power
// of two.
#include <algorithm>
#include <memory>
#include <new>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kPadPiece = 512;
constexpr uint8_t kZeros[kPadPiece] = {};
constexpr uint32_t kStatusBehind = 4030;
constexpr uint32_t kActionPositioning = 17;
constexpr uint32_t kKindShift = 24;
constexpr uint32_t kOffsetMask = 0xFFFFFFu;
// A command's two arguments: skip marks takes the count (signed) and the type and returns the
// marks passed in the first; write marks takes the type and the count; set position the block,
// and get position returns it in the first.
constexpr uint32_t kFirstArgument = DCS_IOPB_ARGUMENT;
constexpr uint32_t kSecondArgument = DCS_IOPB_ARGUMENT + 4;

bool PauseOwn(_tagDCSDEV* device) {
  if (device->stream.paused.load() != 0) return false;
  SUP_IGNORE_STATUS(DcsClsPause(device));
  return true;
}

void ResumeOwn(_tagDCSDEV* device, bool owed) {
  if (owed) SUP_IGNORE_STATUS(DcsClsResume(device));
}

uint32_t Pad(_tagDCSDEV* device, uint32_t unit, const char* what) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_WRITE) return DCS_STATUS_NO_STREAM;
  if (device->logicalBlockSize == 0) return DCS_STATUS_NO_BLOCK_SIZE;
  Msg(DCS_TRACE, "%s", what);
  const DCS_FRAME* frame = device->stream.current;
  if (unit == 0 || frame == nullptr || frame->dataSize % unit == 0) return SVC_OK;
  uint32_t left = unit - frame->dataSize % unit;
  Msg(DCS_TRACE, "Dcs: Pad %u bytes", left);
  while (left != 0) {
    const uint32_t piece = std::min(left, kPadPiece);
    uint32_t status = DcsClsWrite(device, device->stream.currentOptions, piece, kZeros);
    if (status != SVC_OK) return status;
    left -= piece;
  }
  return SVC_OK;
}

uint32_t Skip(_tagDCSDEV* device, uint32_t unit, const char* what) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  Msg(DCS_TRACE, "%s", what);
  const DCS_FRAME* frame = device->stream.current;
  if (unit == 0 || frame == nullptr || frame->dataOffset % unit == 0) return SVC_OK;
  return DcsClsSkipBytes(device, unit - frame->dataOffset % unit);
}

uint32_t SimpleCommand(_tagDCSDEV* device, uint32_t code, uint32_t first, uint32_t second,
                       uint32_t* result) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, code));
  DcsIopbPut32(&iopb, kFirstArgument, first);
  DcsIopbPut32(&iopb, kSecondArgument, second);
  const uint32_t status = DcsClsExecute(device, &iopb);
  if (result != nullptr) *result = DcsIopbGet32(&iopb, kFirstArgument);
  return status;
}

uint32_t ByteShift(_tagDCSDEV* device, uint32_t* shift) {
  uint32_t size{};
  {
    DcsDeviceLock hold(&device->common);
    size = device->logicalBlockSize;
  }
  return PrvGetShift(size, shift);
}

// The walk through read-ahead frames to a block that is already read.
uint32_t LogicalWalk(_tagDCSDEV* device, uint64_t block) {
  uint64_t left = block - PrvLogicalPosition(device);
  Msg(DCS_TRACE, "Dcs: Logical seek of %lu blocks", static_cast<unsigned long long>(left));
  do {
    uint32_t status = PrvGetReadFrame(device);
    if (status != SVC_OK) return status;
    DCS_FRAME* frame = device->stream.current;
    if (frame == nullptr) continue;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frame->blockCount, left));
    frame->dataOffset = frame->blockSize * n;
    left -= n;
    PrvPutReadFrame(device);
  } while (left != 0);
  return SVC_OK;
}

}  // namespace

uint32_t PrvSeek(_tagDCSDEV* device, uint64_t block, uint32_t offset) {
  if (device->streamMode != DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  const bool owed = PauseOwn(device);
  const uint64_t logical = PrvLogicalPosition(device);
  const uint64_t physical = PrvPhysicalPosition(device);
  uint32_t status = SVC_OK;
  if (logical <= block && block <= physical && logical != physical) {
    ResumeOwn(device, owed);
    PrvClearDeferredError(device);
    status = LogicalWalk(device, block);
  } else {
    PrvClearReadBuffer(device);
    PrvClearDeferredError(device);
    status = DcsClsSetAbsolutePosition(device, block);
    if (status == SVC_OK) status = PrvSyncPosition(device);
    ResumeOwn(device, owed);
  }
  if (status != SVC_OK) return status;
  return DcsClsSkipBytes(device, offset);
}

// ---- Pads and skips ----

uint32_t DcsClsPadToBlock(_tagDCSDEV* device) {
  return Pad(device, device != nullptr ? device->logicalBlockSize : 0,
             "Dcs: Pad to next logical block");
}

uint32_t DcsClsPadToSegment(_tagDCSDEV* device) {
  return Pad(device, device != nullptr ? device->media.segmentSize : 0,
             "Dcs: Pad to next logical segment");
}

uint32_t DcsClsPadToFrame(_tagDCSDEV* device) {
  return Pad(device, DCS_FRAME_BYTES, "Dcs: Pad to next logical frame");
}

uint32_t DcsClsPadToBlockPosition(_tagDCSDEV* device, uint32_t block) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_WRITE) return DCS_STATUS_NO_STREAM;
  const uint32_t size = device->logicalBlockSize;
  if (size == 0) return DCS_STATUS_NO_BLOCK_SIZE;
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[size]());
  if (!zeros) return SVC_NO_MEMORY;
  uint32_t status = DcsClsFlushWrite(device);
  if (status != SVC_OK) return status;
  const uint64_t logical = PrvLogicalPosition(device);
  if (logical > block) return kStatusBehind;
  for (uint64_t at = logical; at < block && status == SVC_OK; ++at) {
    status = DcsClsWrite(device, 0, size, zeros.get());
  }
  return status;
}

uint32_t DcsClsSkipBytes(_tagDCSDEV* device, uint32_t count) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (count == 0) return SVC_OK;
  Msg(DCS_TRACE, "Dcs: Skip %u bytes", count);
  if (device->streamMode != DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  return DcsClsRead(device, device->stream.currentOptions, count, nullptr);
}

uint32_t DcsClsSkipToBlock(_tagDCSDEV* device) {
  return Skip(device, device != nullptr ? device->logicalBlockSize : 0,
              "Dcs: Skip to next logical block");
}

uint32_t DcsClsSkipToSegment(_tagDCSDEV* device) {
  return Skip(device, device != nullptr ? device->media.segmentSize : 0,
              "Dcs: Skip to next logical segment");
}

uint32_t DcsClsSkipToFrame(_tagDCSDEV* device) {
  return Skip(device, DCS_FRAME_BYTES, "Dcs: Skip to next logical frame");
}

// ---- Positions ----

uint32_t DcsClsGetFramePosition(_tagDCSDEV* device, DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  uint64_t block = PrvLogicalPosition(device);
  uint32_t offset = 0;
  const DCS_FRAME* frame = device->stream.current;
  if (frame != nullptr && frame->blockSize != 0) {
    block += frame->dataOffset / frame->blockSize;
    offset = frame->dataOffset % frame->blockSize;
  }
  position->first = static_cast<uint32_t>(block);
  position->second = (offset & kOffsetMask) | (uint32_t{DCS_POSITION_FRAME} << kKindShift);
  Msg(DCS_TRACE, "Dcs: Get frame position frame=%u, offset=%u", position->first, offset);
  return SVC_OK;
}

uint32_t DcsClsGetBytePosition(_tagDCSDEV* device, DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  uint32_t shift = 0;
  if (ByteShift(device, &shift) != SVC_OK) return SVC_BAD_ARGUMENT;
  uint64_t value = PrvLogicalPosition(device) << shift;
  const DCS_FRAME* frame = device->stream.current;
  if (frame != nullptr) value += frame->dataOffset;
  // The top byte holds the kind, 0.
  if ((value >> 56) != 0) return SVC_BAD_ARGUMENT;
  position->first = static_cast<uint32_t>(value);
  position->second = static_cast<uint32_t>(value >> 32);
  Msg(DCS_TRACE, "Dcs: Get byte position offset %8.8x%8.8x", position->second, position->first);
  return SVC_OK;
}

uint32_t DcsClsGetDevicePosition(_tagDCSDEV* device, DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  position->first = static_cast<uint32_t>(PrvPhysicalPosition(device));
  position->second = uint32_t{DCS_POSITION_FRAME} << kKindShift;
  return SVC_OK;
}

uint32_t DcsClsGetPosition(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  switch (kind) {
    case DCS_POSITION_BYTE:
      return DcsClsGetBytePosition(device, position);
    case DCS_POSITION_FRAME:
      return DcsClsGetFramePosition(device, position);
    case DCS_POSITION_DEVICE:
      return DcsClsGetDevicePosition(device, position);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

uint32_t DcsClsSetPosition(_tagDCSDEV* device, const DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  switch (position->second >> kKindShift) {
    case DCS_POSITION_BYTE:
      return DcsClsSetBytePosition(device, position);
    case DCS_POSITION_FRAME:
      return DcsClsSetFramePosition(device, position);
    case DCS_POSITION_DEVICE:
      return DcsClsSetDevicePosition(device, position);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

uint32_t DcsClsSetFramePosition(_tagDCSDEV* device, const DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t offset = position->second & kOffsetMask;
  Msg(DCS_TRACE, "Dcs: Set frame position frame=%u, offset=%u", position->first, offset);
  return PrvSeek(device, position->first, offset);
}

uint32_t DcsClsSetDevicePosition(_tagDCSDEV* device, const DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  Msg(DCS_TRACE, "Dcs: Set block position block=%u", position->first);
  return PrvSeek(device, position->first, 0);
}

uint32_t DcsClsSetBytePosition(_tagDCSDEV* device, const DCS_POSITION* position) {
  if (device == nullptr || position == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  uint32_t shift = 0;
  if (ByteShift(device, &shift) != SVC_OK) return SVC_BAD_ARGUMENT;
  const uint64_t target = (uint64_t{position->second} << 32) | position->first;
  const uint32_t offset = static_cast<uint32_t>(target & ((uint64_t{1} << shift) - 1));
  const uint64_t block = target >> shift;
  Msg(DCS_TRACE, "Dcs: Set block position block=%lu", static_cast<unsigned long long>(block));
  DCS_POSITION now{};
  uint32_t status = DcsClsGetBytePosition(device, &now);
  if (status != SVC_OK) return status;
  const uint64_t current = (uint64_t{now.second} << 32) | now.first;
  if (target >= current && device->returnMarks == 0 && target - current <= DCS_FRAME_BYTES) {
    return DcsClsSkipBytes(device, static_cast<uint32_t>(target - current));
  }
  return PrvSeek(device, block, offset);
}

uint32_t DcsClsGetAbsolutePosition(_tagDCSDEV* device, uint64_t* block) {
  if (device == nullptr || block == nullptr) return SVC_BAD_ARGUMENT;
  if (device->physicallyOpen == 0) return DCS_STATUS_NO_STREAM;
  // The pump's transfers are the drive's commands too: the question waits for the frame in
  // flight, as a drive takes one command at a time.
  const bool owed = device->streamMode != DCS_STREAM_NONE && PauseOwn(device);
  uint32_t at = 0;
  uint32_t status = SimpleCommand(device, DCS_IOCMD_GET_POSITION, 0, 0, &at);
  ResumeOwn(device, owed);
  if (status == SVC_OK) *block = at;
  return status;
}

uint32_t DcsClsSetAbsolutePosition(_tagDCSDEV* device, uint64_t block) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->physicallyOpen == 0) return DCS_STATUS_NO_STREAM;
  if (block > UINT32_MAX) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, kActionPositioning));
  const uint32_t status =
      SimpleCommand(device, DCS_IOCMD_SET_POSITION, static_cast<uint32_t>(block), 0, nullptr);
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

// ---- Marks ----

uint32_t DcsClsSkipMarks(_tagDCSDEV* device, uint32_t* count, uint32_t markType) {
  if (device == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  if (*count == 0) return SVC_OK;
  auto wanted = static_cast<int32_t>(*count);
  const bool owed = PauseOwn(device);
  PrvClearReadBuffer(device);
  const uint32_t parked = PrvGetDeferredError(device);
  int32_t adjustment = 0;
  if (parked == DCS_STATUS_FILEMARK || parked == DCS_STATUS_SETMARK) {
    PrvClearDeferredError(device);
    const bool counts = (parked == DCS_STATUS_FILEMARK &&
                         (markType == DCS_MARK_FILEMARK || markType == DCS_MARK_EITHER)) ||
                        (parked == DCS_STATUS_SETMARK &&
                         (markType == DCS_MARK_SETMARK || markType == DCS_MARK_EITHER));
    if (counts && wanted > 0) {
      --wanted;
      adjustment = 1;
    } else if (counts) {
      ++wanted;
      adjustment = -1;
    }
  }
  uint32_t status = SVC_OK;
  int32_t moved = 0;
  if (wanted != 0) {
    uint32_t passed = 0;
    status = SimpleCommand(device, DCS_IOCMD_SKIP_MARKS, static_cast<uint32_t>(wanted), markType,
                           &passed);
    moved = static_cast<int32_t>(passed);
  }
  *count = static_cast<uint32_t>(adjustment + moved);
  const uint32_t synced = PrvSyncPosition(device);
  ResumeOwn(device, owed);
  return status != SVC_OK ? status : synced;
}

uint32_t DcsClsWriteMarks(_tagDCSDEV* device, uint32_t count, uint32_t markType) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  if (device->streamMode == DCS_STREAM_WRITE) {
    uint32_t status = DcsClsFlushWrite(device);
    if (status != SVC_OK) return status;
  } else if (device->physicallyOpen == 0) {
    return DCS_STATUS_NO_STREAM;
  }
  uint32_t status = SimpleCommand(device, DCS_IOCMD_WRITE_MARKS, markType, count, nullptr);
  const uint32_t synced = PrvSyncPosition(device);
  if (status != SVC_OK) return status;
  auto& counter = markType == DCS_MARK_FILEMARK ? device->stream.filemarksWritten
                                                : device->stream.setmarksWritten;
  counter.fetch_add(count, std::memory_order_relaxed);
  return synced;
}

uint32_t DcsClsSetReturnMarksMode(_tagDCSDEV* device, uint32_t mode) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  Msg(DCS_TRACE, "Dcs: Set return marks mode to %u", mode);
  // A write stream has nothing read ahead; its queued frames must stay.
  if (device->streamMode == DCS_STREAM_WRITE) {
    device->returnMarks = mode;
    return SVC_OK;
  }
  const bool owed = PauseOwn(device);
  const uint64_t block = PrvLogicalPosition(device);
  const uint32_t offset =
      device->stream.current != nullptr ? device->stream.current->dataOffset : 0;
  PrvClearReadBuffer(device);
  PrvClearDeferredError(device);
  device->returnMarks = mode;
  ResumeOwn(device, owed);
  return PrvSeek(device, block, offset);
}

// ---- Block sizes ----

uint32_t DcsClsGetLogicalBlockSize(_tagDCSDEV* device, uint32_t* size) {
  if (device == nullptr || size == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  *size = device->logicalBlockSize;
  return SVC_OK;
}

uint32_t DcsClsSetLogicalBlockSize(_tagDCSDEV* device, uint32_t size) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  Msg(DCS_TRACE, "Dcs: Set logical block size to %u", size);
  DcsDeviceLock hold(&device->common);
  const bool fits = size >= device->minimumBlockSize && size <= device->maximumBlockSize &&
                    size <= device->maximumTransferSize && size != 0;
  if (fits) device->logicalBlockSize = size;
  return fits ? SVC_OK : SVC_NOT_SUPPORTED;
}

uint32_t DcsClsGetMaxMinLogicalBlockSize(_tagDCSDEV* device, uint32_t* maximum, uint32_t* minimum) {
  if (device == nullptr || maximum == nullptr || minimum == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  *maximum = device->media.maximumBlockSize != 0 ? device->media.maximumBlockSize
                                                 : device->maximumBlockSize;
  *minimum = device->media.minimumBlockSize != 0 ? device->media.minimumBlockSize
                                                 : device->minimumBlockSize;
  return SVC_OK;
}

uint32_t DcsClsSetMaximumTransferSize(_tagDCSDEV* device, uint32_t size) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  Msg(DCS_TRACE, "Dcs: Set maximum transfer size to %u", size);
  return SimpleCommand(device, DCS_IOCMD_MAXIMUM_TRANSFER, size, 0, nullptr);
}
