// The stream's pump: the thread "Dcs: Device Service" that moves whole frames between the
// frame lists and the driver (write-behind on a write stream, read-ahead on a read stream),
// the frame lists themselves, the physical open and close of the driver, and the data-rate
// sampler.
//
// A device error met by the pump is parked as the deferred error; the pump then waits on the
// "error cleared" event, with the pause lock given up, until the client side takes it or the
// stream stops. The flush waits on the "frame done" event the pump signals after each frame.
// The pump is a kernel service thread so that the stop joins it.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "sup/base.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kPumpName[] = "Dcs: Device Service";
constexpr char kErrorClearedName[] = "Dcs: Err Sig";
constexpr char kFrameDoneName[] = "Dcs: Done Sig";
constexpr char kPumpWakeName[] = "Dcs: Pump Sig";
constexpr uint32_t kStatusNoFit = 4305;
constexpr uint32_t kStatusShortRead = 4035;
constexpr uint32_t kStatusWriteProtect = 4039;
constexpr uint32_t kMediaFlagEndOfMedia = 0x2;
constexpr uint32_t kMediaFlagProtected = 0x10;

DCS_FRAME*& FreeHead(_tagDCSDEV* device) {
  return reinterpret_cast<DCS_FRAME*&>(device->freeFrames);
}

DCS_FRAME*& UsedHead(_tagDCSDEV* device) {
  return reinterpret_cast<DCS_FRAME*&>(device->usedFrames);
}

std::atomic_ref<uint32_t> PumpStateRef(_tagDCSDEV* device) {
  return std::atomic_ref<uint32_t>(device->pumpState);
}

void Signal(SVC_HANDLE event) {
  if (event != 0) SUP_IGNORE_STATUS(SvcSignalEvent(event));
}

void Wait(SVC_HANDLE event) {
  if (event != 0) SUP_IGNORE_STATUS(SvcWaitForEvent(event));
}

bool IsEndOfMedium(uint32_t status) {
  return status == DCS_STATUS_PHYSICAL_END || status == DCS_STATUS_LOGICAL_END;
}

// Write errors that say something of the medium go to its flags in the catalog.
void NoteMediaError(_tagDCSDEV* device, uint32_t status) {
  uint32_t bit = 0;
  if (status == kStatusWriteProtect) bit = kMediaFlagProtected;
  if (IsEndOfMedium(status)) bit = kMediaFlagEndOfMedia;
  if (bit == 0) return;
  uint32_t flags = 0;
  if (PrvSig_GetMediaFlags(device, &flags) != SVC_OK) return;
  SUP_IGNORE_STATUS(PrvSig_SetMediaFlags(device, flags | bit));
}

uint32_t Transfer(_tagDCSDEV* device, uint32_t code, const DCS_IOPB_TRANSFER& asked,
                  DCS_IOPB_TRANSFER* result) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, code));
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&asked, &iopb));
  const uint32_t status = DcsClsExecute(device, &iopb);
  if (DcsClsGetIopbTransfer(&iopb, result) != SVC_OK) *result = DCS_IOPB_TRANSFER{};
  return status;
}

// Takes the pause lock for the next frame, after any client already waiting for it: the lock
// is no fair one, and a pump that takes it again at once would keep a seek or an options
// change waiting until it had filled every free frame. The flag and the count are each
// written before the other is read (sequentially consistent), so that either the pump sees
// no client waiting or the client sees the pump waiting and wakes it.
void LockForFrame(_tagDCSDEV* device) {
  DCS_STREAM& stream = device->stream;
  if (stream.pauseWanted.load() != 0) {
    stream.pumpYields.store(1);
    while (stream.pauseWanted.load() != 0 && PumpStateRef(device).load() == 1) {
      Wait(stream.pumpWake);
    }
    stream.pumpYields.store(0);
  }
  SvcLockResourceOrDie(device->svcLock);
}

// Waits, with the pause lock given up, until the client took the deferred error or the
// stream stops.
void ErrorHandshake(_tagDCSDEV* device) {
  while (PrvGetDeferredError(device) != SVC_OK && PumpStateRef(device).load() == 1) {
    SvcUnlockResourceOrDie(device->svcLock);
    Wait(device->stream.errorCleared);
    LockForFrame(device);
  }
}

// One frame to the device, its blocks counted as the device wrote them.
uint32_t WriteCounted(_tagDCSDEV* device, DCS_FRAME* frame) {
  DCS_STREAM& stream = device->stream;
  uint32_t written = 0;
  const uint32_t status = PrvWriteFrame(device, frame, &written);
  stream.blocksWritten.fetch_add(written, std::memory_order_relaxed);
  stream.bytesTransferred.fetch_add(uint64_t{written} * frame->blockSize,
                                    std::memory_order_relaxed);
  return status;
}

bool HasQueuedFrames(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const bool queued = device->usedFrames != nullptr || device->stream.pumpFrame != nullptr;
  return queued;
}

void WriteLoop(_tagDCSDEV* device) {
  DCS_STREAM& stream = device->stream;
  while (PumpStateRef(device).load() == 1) {
    Wait(device->usedSignal);
    if (PumpStateRef(device).load() != 1) break;
    LockForFrame(device);
    DCS_FRAME* frame{};
    {
      DcsDeviceLock hold(&device->common);
      frame = PrvTakeUsedFrame(device);
      stream.pumpFrame = frame;
    }
    if (frame == nullptr) {
      SvcUnlockResourceOrDie(device->svcLock);
      continue;
    }
    const uint32_t status = WriteCounted(device, frame);
    bool whole{};
    {
      DcsDeviceLock hold(&device->common);
      stream.pumpFrame = nullptr;
      whole = frame->blockCount == 0;
      if (whole) {
        PrvPutFreeFrame(device, frame);
      } else {
        PrvRequeueUsedFrame(device, frame);
      }
      if (UsedHead(device) == nullptr) stream.writeStarved.fetch_add(1, std::memory_order_relaxed);
      if (status != SVC_OK) device->deferredError = status;
    }
    // The rest of a frame is retried only once the client took the error.
    Signal(whole ? device->freeSignal : device->usedSignal);
    if (status != SVC_OK) {
      Msg(DCS_TRACE, "Dcs: Device write failed with status %u", status);
      Signal(device->freeSignal);
      Signal(stream.frameDone);
      ErrorHandshake(device);
    } else {
      Signal(stream.frameDone);
    }
    SvcUnlockResourceOrDie(device->svcLock);
  }
}

void ReadLoop(_tagDCSDEV* device) {
  DCS_STREAM& stream = device->stream;
  while (stream.readWanted.load() == 0 && PumpStateRef(device).load() == 1) {
    Wait(stream.pumpWake);
  }
  while (PumpStateRef(device).load() == 1) {
    Wait(device->freeSignal);
    if (PumpStateRef(device).load() != 1) break;
    LockForFrame(device);
    DCS_FRAME* frame{};
    {
      DcsDeviceLock hold(&device->common);
      frame = PrvTakeFreeFrame(device);
      if (frame != nullptr) frame->options = stream.currentOptions;
      stream.pumpFrame = frame;
    }
    if (frame == nullptr) {
      SvcUnlockResourceOrDie(device->svcLock);
      continue;
    }
    frame->blockSize = 0;
    uint32_t read = 0;
    const uint32_t status = PrvReadFrame(device, frame, &read);
    {
      DcsDeviceLock hold(&device->common);
      stream.pumpFrame = nullptr;
      if (read != 0) {
        if (frame->blockSize == 0) frame->blockSize = stream.lastReadBlockSize;
        stream.lastReadBlockSize = frame->blockSize;
        stream.bytesTransferred.fetch_add(uint64_t{frame->blockSize} * read,
                                          std::memory_order_relaxed);
        frame->dataOffset = 0;
        frame->dataSize = frame->blockSize * read;
        frame->blockCount = read;
        PrvQueueUsedFrame(device, frame);
      } else {
        PrvPutFreeFrame(device, frame);
      }
      if (FreeHead(device) == nullptr) stream.readAheadFull.fetch_add(1, std::memory_order_relaxed);
      if (status != SVC_OK) device->deferredError = status;
    }
    Signal(read != 0 ? device->usedSignal : device->freeSignal);
    if (status != SVC_OK) {
      Signal(device->usedSignal);
      Signal(stream.frameDone);
      ErrorHandshake(device);
    } else {
      Signal(stream.frameDone);
    }
    SvcUnlockResourceOrDie(device->svcLock);
  }
}

void SendOpenClose(_tagDCSDEV* device, uint32_t code, uint32_t openFlags, uint32_t* status) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, code));
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, openFlags);
  *status = DcsClsExecute(device, &iopb);
}

uint32_t MakeEvent(const char* name, SVC_HANDLE* event) {
  return SvcAllocateSignalEvent(name, event);
}

void DropEvent(SVC_HANDLE* event) {
  if (*event != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(*event));
  *event = 0;
}

}  // namespace

// ---- Lists ----

DCS_FRAME* PrvTakeFreeFrame(_tagDCSDEV* device) {
  DCS_FRAME* frame = FreeHead(device);
  if (frame != nullptr) {
    FreeHead(device) = frame->next;
    frame->next = nullptr;
  }
  return frame;
}

void PrvPutFreeFrame(_tagDCSDEV* device, DCS_FRAME* frame) {
  frame->options = 0;
  frame->next = FreeHead(device);
  FreeHead(device) = frame;
}

DCS_FRAME* PrvTakeUsedFrame(_tagDCSDEV* device) {
  DCS_FRAME* frame = UsedHead(device);
  if (frame == nullptr) return nullptr;
  UsedHead(device) = frame->next;
  if (UsedHead(device) == nullptr) device->stream.usedTail = nullptr;
  frame->next = nullptr;
  device->bytesQueued -= frame->dataSize;
  return frame;
}

void PrvQueueUsedFrame(_tagDCSDEV* device, DCS_FRAME* frame) {
  frame->next = nullptr;
  if (device->stream.usedTail != nullptr) {
    device->stream.usedTail->next = frame;
  } else {
    UsedHead(device) = frame;
  }
  device->stream.usedTail = frame;
  device->bytesQueued += frame->dataSize;
}

void PrvRequeueUsedFrame(_tagDCSDEV* device, DCS_FRAME* frame) {
  frame->next = UsedHead(device);
  UsedHead(device) = frame;
  if (device->stream.usedTail == nullptr) device->stream.usedTail = frame;
  device->bytesQueued += frame->dataSize;
}

// ---- Shared state ----

uint64_t PrvPhysicalPosition(const _tagDCSDEV* device) {
  return std::atomic_ref<const uint64_t>(device->physicalPosition).load();
}

void PrvSetPhysicalPosition(_tagDCSDEV* device, uint64_t block) {
  std::atomic_ref<uint64_t>(device->physicalPosition).store(block);
}

uint32_t PrvPumpState(const _tagDCSDEV* device) {
  return std::atomic_ref<const uint32_t>(device->pumpState).load();
}

void PrvSetDeferredError(_tagDCSDEV* device, uint32_t status) {
  DcsDeviceLock hold(&device->common);
  device->deferredError = status;
}

uint32_t PrvGetDeferredError(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const uint32_t status = device->deferredError;
  return status;
}

void PrvClearDeferredError(_tagDCSDEV* device) {
  PrvSetDeferredError(device, SVC_OK);
  Signal(device->stream.errorCleared);
}

void PrvStreamDropFrames(_tagDCSDEV* device) {
  device->usedFrames = nullptr;
  device->freeFrames = nullptr;
  device->bytesQueued = 0;
  device->stream.usedTail = nullptr;
  device->stream.current = nullptr;
  device->stream.pumpFrame = nullptr;
}

void PrvStreamClear(_tagDCSDEV* device) {
  {
    DcsDeviceLock hold(&device->common);
    DCS_STREAM& stream = device->stream;
    device->streamMode = DCS_STREAM_NONE;
    device->physicalPosition = 0;
    PrvSetLogicalPosition(device, 0);
    device->deferredError = SVC_OK;
    PrvStreamDropFrames(device);
    PrvSetDataRate(device, 0);
    stream.currentOptions = 1;
    stream.paused.store(0);
    stream.pausedBy.store(0);
    stream.readWanted.store(0);
    stream.lastReadBlockSize = 0;
    stream.readAheadFull.store(0);
    stream.writeStarved.store(0);
    stream.bytesTransferred.store(0);
    stream.blocksRead.store(0);
    stream.blocksWritten.store(0);
    stream.filemarksWritten.store(0);
    stream.setmarksWritten.store(0);
    stream.rateStart = 0;
    stream.activeSeconds = 0;
  }
  PrvResetDataRate(device);
}

uint32_t PrvStreamFillFreeList(_tagDCSDEV* device) {
  if (device->bufferAllocated == 0 || device->buffer.data == nullptr ||
      device->buffer.frames == nullptr || device->freeSignal == 0) {
    return SVC_NOT_HANDLED;
  }
  auto* frames = static_cast<DCS_FRAME*>(device->buffer.frames);
  for (uint32_t at = 0; at < device->frameCount; ++at) {
    DCS_FRAME& frame = frames[at];
    frame = DCS_FRAME{};
    frame.data = device->buffer.data + uint64_t{at} * DCS_FRAME_BYTES;
    {
      DcsDeviceLock hold(&device->common);
      PrvPutFreeFrame(device, &frame);
    }
    Signal(device->freeSignal);
  }
  return SVC_OK;
}

// ---- Frames to and from the device ----

uint32_t PrvWriteFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks) {
  *blocks = 0;
  if (frame->blockSize == 0) return DCS_STATUS_NO_BLOCK_SIZE;
  Msg(DCS_TRACE, "Dcs: Bgn writing frame pos=%lu",
      static_cast<unsigned long long>(PrvPhysicalPosition(device)));
  uint32_t status = SVC_OK;
  const uint32_t size = frame->blockSize;
  while (frame->blockCount > 0) {
    uint32_t count = frame->blockCount;
    if (uint64_t{size} * count > device->maximumTransferSize) {
      count = device->maximumTransferSize / size;
    }
    if (count == 0) {
      status = kStatusNoFit;
      break;
    }
    DCS_IOPB_TRANSFER asked{frame->options,
                            static_cast<uint32_t>(PrvPhysicalPosition(device)),
                            size,
                            count,
                            0,
                            frame->data + uint64_t{size} * frame->blocksDone};
    DCS_IOPB_TRANSFER result{};
    Msg(DCS_TRACE, "Dcs: Bgn writing subframe size=%u, count=%u", size, count);
    status = Transfer(device, DCS_IOCMD_WRITE, asked, &result);
    Msg(DCS_TRACE, "Dcs: End writing subframe size=%u, count=%u, ccode=%u", size, result.blocks,
        status);
    // Counters follow what the device says it wrote; the rest is written again from there.
    uint32_t done = std::min(result.blocks, count);
    if (status == SVC_OK && done == 0) status = kStatusNoFit;
    frame->blocksDone += done;
    frame->blockCount -= done;
    PrvSetPhysicalPosition(device, PrvPhysicalPosition(device) + done);
    *blocks += done;
    if (status != SVC_OK) break;
  }
  Msg(DCS_TRACE, "Dcs: End writing frame blocks=%u, ccode=%u", *blocks, status);
  if (status != SVC_OK) NoteMediaError(device, status);
  return status;
}

uint32_t PrvReadFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks) {
  *blocks = 0;
  Msg(DCS_TRACE, "Dcs: Bgn reading frame pos=%lu",
      static_cast<unsigned long long>(PrvPhysicalPosition(device)));
  frame->blockCount = 0;
  frame->blocksDone = 0;
  uint32_t space = DCS_FRAME_BYTES;
  uint32_t status = SVC_OK;
  while (space > frame->blockSize) {
    const uint32_t request = std::min(space, device->maximumTransferSize);
    DCS_IOPB_TRANSFER asked{frame->options,   static_cast<uint32_t>(PrvPhysicalPosition(device)),
                            frame->blockSize, 0,
                            request,          frame->data + (DCS_FRAME_BYTES - space)};
    DCS_IOPB_TRANSFER result{};
    Msg(DCS_TRACE, "Dcs: Bgn reading subframe size=%u, count=%u, space=%u", frame->blockSize, 0u,
        request);
    status = Transfer(device, DCS_IOCMD_READ, asked, &result);
    Msg(DCS_TRACE, "Dcs: End reading subframe size=%u, count=%u, space=%u, ccode=%u",
        result.blockSize, result.blocks, space, status);
    if (result.blocks != 0) {
      // A reply that cannot describe the bytes it left is not believed at all.
      if (result.blockSize == 0 || uint64_t{result.blockSize} * result.blocks > request) {
        status = SVC_BAD_ARGUMENT;
        break;
      }
      frame->blocksDone += result.blocks;
      frame->blockCount += result.blocks;
      frame->blockSize = result.blockSize;
      space -= result.blockSize * result.blocks;
      PrvSetPhysicalPosition(device, PrvPhysicalPosition(device) + result.blocks);
      device->stream.blocksRead.fetch_add(result.blocks, std::memory_order_relaxed);
    }
    if (status != SVC_OK) break;
    if (result.blocks == 0) {
      status = DCS_STATUS_END_OF_DATA;
      break;
    }
  }
  if (status == kStatusShortRead && frame->blockCount != 0) status = SVC_OK;
  Msg(DCS_TRACE, "Dcs: End reading frame blocks=%u, ccode=%u", frame->blockCount, status);
  *blocks = frame->blockCount;
  return status;
}

// ---- The pump thread ----

uint32_t PrvDevStream(uint32_t argumentCount, SVC_VARIANT* arguments) {
  if (argumentCount < 1 || arguments == nullptr) return SVC_BAD_ARGUMENT;
  auto* device = static_cast<_tagDCSDEV*>(arguments[0].value.pointer);
  if (device->streamMode == DCS_STREAM_WRITE) {
    WriteLoop(device);
  } else if (device->streamMode == DCS_STREAM_READ) {
    ReadLoop(device);
  }
  PrvStopRateTimer(device);
  {
    DcsDeviceLock hold(&device->common);
    PumpStateRef(device).store(0);
  }
  Signal(device->stream.frameDone);
  // Nothing of the record is touched after this: the stop may release it.
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&device->stream.pump));
  return SVC_OK;
}

uint32_t PrvAllocateServiceThread(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_STREAM& stream = device->stream;
  if (stream.errorCleared != 0) return SVC_NOT_HANDLED;  // a pump runs already
  uint32_t status = MakeEvent(kErrorClearedName, &stream.errorCleared);
  if (status == SVC_OK) status = MakeEvent(kFrameDoneName, &stream.frameDone);
  if (status == SVC_OK) status = MakeEvent(kPumpWakeName, &stream.pumpWake);
  if (status == SVC_OK) {
    PumpStateRef(device).store(1);
    // The pump's active time runs from here, not from whenever its thread gets going.
    PrvStartRateTimer(device);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = device;
    status = SvcAllocateServiceThread(PrvDevStream, kPumpName, SVC_STACK_SERVICE, 1, &argument,
                                      &stream.pump);
  }
  if (status != SVC_OK) {
    PumpStateRef(device).store(0);
    DropEvent(&stream.errorCleared);
    DropEvent(&stream.frameDone);
    DropEvent(&stream.pumpWake);
  }
  return status;
}

void PrvReleaseServiceThread(_tagDCSDEV* device) {
  if (device == nullptr || device->stream.errorCleared == 0) return;
  DCS_STREAM& stream = device->stream;
  {
    DcsDeviceLock hold(&device->common);
    if (PumpStateRef(device).load() == 1) PumpStateRef(device).store(2);
    device->deferredError = SVC_OK;
  }
  // A pause of the stopping thread itself ends here; the pump would wait for it forever.
  if (stream.paused.load() != 0 && stream.pausedBy.load() == SvcGetCurrentThreadIdEx()) {
    stream.paused.store(0);
    stream.pausedBy.store(0);
    SvcUnlockResourceOrDie(device->svcLock);
  }
  Signal(device->freeSignal);
  Signal(device->usedSignal);
  Signal(stream.errorCleared);
  Signal(stream.pumpWake);
  SUP_IGNORE_STATUS(SvcReleaseServiceThread(&stream.pump));
  DropEvent(&stream.errorCleared);
  DropEvent(&stream.frameDone);
  DropEvent(&stream.pumpWake);
}

// ---- Physical open and close ----

// The pump is held off by the pause (the caller's, that of the client whose end of medium a
// media change serves, or one taken here once the frame in hand is done), so the queue is this
// thread's alone. A failed frame is retried from the block where it stopped, as the pump
// would. At the end of the medium the frames stay queued: the tape format goes on with them
// on the next medium, behind its header and continuation header. Any other failure ends the
// writing, and the frames not written go back to the free list; the drive's task learns where
// the medium's data stops (a device error at that frame position), so that the objects whose
// ends were in the dropped frames count failed, not completed.
uint32_t PrvDrainWriteQueue(_tagDCSDEV* device) {
  if (device->streamMode != DCS_STREAM_WRITE || device->bufferAllocated == 0) return SVC_OK;
  if (!HasQueuedFrames(device)) return SVC_OK;
  const bool owed = device->stream.paused.load() == 0;
  if (owed) SUP_IGNORE_STATUS(DcsClsPause(device));
  uint32_t status = SVC_OK;
  uint32_t discarded = 0;
  uint64_t stoppedAt = 0;
  for (;;) {
    DCS_FRAME* frame{};
    {
      DcsDeviceLock hold(&device->common);
      frame = PrvTakeUsedFrame(device);
    }
    if (frame == nullptr) break;
    if (status == SVC_OK) {
      status = WriteCounted(device, frame);
      stoppedAt = PrvPhysicalPosition(device);
    }
    if (IsEndOfMedium(status)) {
      Msg(DCS_TRACE, "Dcs: End of medium with frames queued; they go on on the next medium");
      DcsDeviceLock hold(&device->common);
      PrvRequeueUsedFrame(device, frame);
      status = SVC_OK;
      break;
    }
    if (frame->blockCount != 0) ++discarded;
    {
      DcsDeviceLock hold(&device->common);
      PrvPutFreeFrame(device, frame);
    }
    Signal(device->freeSignal);
  }
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: %u queued frames not written before the physical close, status %u",
        discarded, status);
  }
  if (owed) SUP_IGNORE_STATUS(DcsClsResume(device));
  if (status != SVC_OK) {
    // A frame position, block first, as the objects' ends are given: nothing from this block
    // on reached the medium.
    const uint64_t at = (stoppedAt & UINT32_MAX) | uint64_t{DCS_POSITION_FRAME} << 56;
    SUP_IGNORE_STATUS(DcsClsSignalDeviceError(device, at, status));
  }
  return status;
}

uint32_t DcsClsCarryWritePosition(_tagDCSDEV* device, uint64_t* block) {
  if (device == nullptr || block == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_WRITE) return DCS_STATUS_NO_STREAM;
  const uint32_t status = PrvSyncPosition(device);
  if (status != SVC_OK) return status;
  // Between the client's taking of the end of medium and its pause the pump may have tried the
  // frame again and met the same end: that end is the ended medium's, and the frame goes on
  // here. Left parked, it would end the new medium at its first write.
  if (IsEndOfMedium(PrvGetDeferredError(device))) PrvClearDeferredError(device);
  DcsDeviceLock hold(&device->common);
  uint64_t carried = 0;
  for (const DCS_FRAME* frame = UsedHead(device); frame != nullptr; frame = frame->next)
    carried += frame->blockCount;
  if (device->stream.pumpFrame != nullptr) carried += device->stream.pumpFrame->blockCount;
  *block = PrvPhysicalPosition(device);
  PrvSetLogicalPosition(device, *block + carried);
  Msg(DCS_TRACE, "Dcs: %lu blocks carried to the medium at block %lu",
      static_cast<unsigned long long>(carried), static_cast<unsigned long long>(*block));
  return SVC_OK;
}

uint32_t PrvPhyOpenDevice(_tagDCSDEV* device, uint32_t openFlags) {
  if (device->physicallyOpen != 0) return SVC_NOT_HANDLED;
  SUP_IGNORE_STATUS(DcsClsCheckTapeAlerts(device));
  uint32_t status = SVC_OK;
  SendOpenClose(device, DCS_IOCMD_OPEN, openFlags, &status);
  if (status != SVC_OK) return status;
  PrvResetDataRate(device);
  device->physicallyOpen = 1;
  device->stream.currentOptions = 1;
  status = PrvSyncPosition(device);
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvPhyCloseDevice(device, openFlags));
  return status;
}

uint32_t PrvPhyCloseDevice(_tagDCSDEV* device, uint32_t openFlags) {
  if (device->physicallyOpen == 0) return SVC_NOT_HANDLED;
  PrvResetDataRate(device);
  uint32_t status = SVC_OK;
  SendOpenClose(device, DCS_IOCMD_CLOSE, openFlags, &status);
  SUP_IGNORE_STATUS(DcsClsCheckTapeAlerts(device));
  device->physicallyOpen = 0;
  return status;
}

// ---- Data rate ----

uint64_t PrvDcsStreamSeconds() {
  return PrvGetKernelMilliseconds() / 1000;
}

void PrvStartRateTimer(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  device->stream.rateStart = PrvDcsStreamSeconds();
}

void PrvStopRateTimer(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  DCS_STREAM& stream = device->stream;
  const uint64_t now = PrvDcsStreamSeconds();
  if (stream.rateStart != 0 && now > stream.rateStart) {
    stream.activeSeconds += now - stream.rateStart;
  }
  stream.rateStart = 0;
}

// Signals may be sent by a caller that holds the device lock: then it is not taken again.
uint32_t PrvDcsActiveSeconds(_tagDCSDEV* device) {
  uint64_t active = 0;
  {
    DcsDeviceLockUnlessHeld hold(&device->common);
    const DCS_STREAM& stream = device->stream;
    active = stream.activeSeconds;
    const uint64_t now = PrvDcsStreamSeconds();
    if (stream.rateStart != 0 && now > stream.rateStart) active += now - stream.rateStart;
  }
  return active > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(active);
}

void PrvResetDataRate(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  DCS_STREAM& stream = device->stream;
  stream.rateState = 1;
  stream.rateIndex = 0;
  stream.rateLastTime = 0;
  stream.rateLastKb = 0;
  PrvSetDataRate(device, 0);
}

void PrvUpdateDataRate(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  DCS_STREAM& stream = device->stream;
  if (device->streamMode == DCS_STREAM_NONE) {
    return;
  }
  const uint64_t now = PrvDcsStreamSeconds();
  const uint64_t kb = stream.bytesTransferred.load(std::memory_order_relaxed) >> 10;
  if (stream.rateState != 2 && stream.rateState != 3) {
    stream.rateIndex = 0;
    stream.rateLastTime = now;
    stream.rateLastKb = kb;
    PrvSetDataRate(device, 0);
    stream.rateState = 2;
  } else if (now >= stream.rateLastTime + 10) {
    const uint64_t sample = (kb - stream.rateLastKb) / (now - stream.rateLastTime);
    stream.rateSamples[stream.rateIndex++] =
        static_cast<uint32_t>(std::min<uint64_t>(sample, UINT32_MAX));
    stream.rateLastTime = now;
    stream.rateLastKb = kb;
    const uint32_t filled = stream.rateState == 3 ? DCS_RATE_SAMPLES : stream.rateIndex;
    uint64_t sum = 0;
    for (uint32_t at = 0; at < filled; ++at) sum += stream.rateSamples[at];
    PrvSetDataRate(device, static_cast<uint32_t>(sum / filled));
    if (stream.rateIndex == DCS_RATE_SAMPLES) {
      stream.rateIndex = 0;
      stream.rateState = 3;
    }
  }
}

void PrvStreamThroughputTick(_tagDCSDEV* device) {
  if (device == nullptr || PrvPumpState(device) != 1) return;
  PrvUpdateDataRate(device);
  uint32_t rate{};
  {
    DcsDeviceLock hold(&device->common);
    rate = device->dataRate;
  }
  SUP_IGNORE_STATUS(PrvSig_SetDeviceThroughput(device, rate));
}
