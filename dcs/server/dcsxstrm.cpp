// The client side of a drive's stream: bytes copied into write frames and out of read
// frames, the flush of a write stream, pause and resume of the pump, the transfer options,
// and what the stream tells of itself (frame space, data rate, span mode).
//
// One thread at a time uses the client side of a stream (the tape-format lock or the holder
// of the device serialises callers). Each byte is copied once, straight between the caller's
// buffer and a frame; nothing is allocated per call.
#include <algorithm>
#include <cstring>

#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

// Moves a client's bytes through frames shared with the pump. A write fills the frame in
// stream.current and queues it on usedFrames once it is full or flushed; a read takes frames from
// that queue and puts each back on freeFrames when it is used up. The device lock guards the
// lists, the deferred error and the logical position, and the matching event is signalled after
// the lock is dropped. Errors from the pump arrive late, through deferredError, and are taken by
// the next call that finds no frame or flushes. Pause holds svcLock until resume, which keeps the
// pump out in between.
constexpr uint32_t kActionReading = 1;

// The bytes a write frame of the block size holds: whole blocks only, so that the zero fill
// of the last block never runs past the frame.
uint32_t FrameCapacity(uint32_t blockSize) {
  // With 512-byte blocks, a frame of 1300 bytes would hold 1024. The block size must not be 0,
  // which the write path checks before it takes a frame.
  return DCS_FRAME_BYTES - DCS_FRAME_BYTES % blockSize;
}

// Pauses unless the caller already did; the answer says whether a resume is owed.
bool PauseOwn(_tagDCSDEV* device) {
  // A pause the caller made earlier must outlast the inner call, so false here keeps ResumeOwn
  // from ending it.
  if (device->stream.paused.load() != 0) return false;
  SUP_IGNORE_STATUS(DcsClsPause(device));
  return true;
}

void ResumeOwn(_tagDCSDEV* device, bool owed) {
  if (owed) SUP_IGNORE_STATUS(DcsClsResume(device));
}

// Takes the deferred error when no frame came; 0 when there is none and the pump still runs.
uint32_t TakeError(_tagDCSDEV* device, bool* again) {
  // The error and the pump state are read under one hold of the lock, so that they belong to the
  // same moment.
  uint32_t status{};
  bool running{};
  {
    DcsDeviceLock hold(&device->common);
    status = device->deferredError;
    running = PrvPumpState(device) == 1;
  }
  *again = status == SVC_OK && running;
  // With no error, a running pump means the wake brought no frame and the caller should wait
  // again; a stopped pump can bring none, so the stream counts as gone.
  if (status == SVC_OK) return running ? uint32_t{SVC_OK} : uint32_t{DCS_STATUS_NO_STREAM};
  PrvClearDeferredError(device);
  Msg(DCS_TRACE, "Dcs: Signal error %u", status);
  return status;
}

// Makes sure stream.current is a frame of the present block size, waiting for a free one if
// needed. The caller must have checked that the block size is not 0.
uint32_t GetWriteFrame(_tagDCSDEV* device) {
  DCS_STREAM& stream = device->stream;
  // A frame holds blocks of one size, so data gathered under the old size is queued before a frame
  // of the new size is begun.
  if (stream.current != nullptr && stream.current->blockSize != device->logicalBlockSize) {
    uint32_t status = PrvFlushWriteFrame(device);
    if (status != SVC_OK) return status;
  }
  if (stream.current != nullptr) return SVC_OK;
  for (;;) {
    bool none{};
    {
      DcsDeviceLock hold(&device->common);
      // With no free frame and no running pump nobody would give the signal, so the wait is
      // skipped and TakeError reports the reason.
      none = device->freeFrames == nullptr && PrvPumpState(device) != 1;
    }
    if (!none) SUP_IGNORE_STATUS(SvcWaitForEvent(device->freeSignal));
    DCS_FRAME* frame{};
    {
      DcsDeviceLock hold(&device->common);
      frame = PrvTakeFreeFrame(device);
    }
    if (frame != nullptr) {
      // The frame still carries the values of its last use. Its options are not set here but with
      // the first bytes copied in.
      frame->blockSize = device->logicalBlockSize;
      frame->blockCount = 0;
      frame->blocksDone = 0;
      frame->dataSize = 0;
      frame->dataOffset = 0;
      stream.current = frame;
      Msg(DCS_TRACE, "Dcs: Got a new ltf frame");
      return SVC_OK;
    }
    bool again = false;
    uint32_t status = TakeError(device, &again);
    if (!again) return status;
  }
}

}  // namespace

// ---- Write ----

uint32_t PrvFlushWriteFrame(_tagDCSDEV* device) {
  // Turns the current frame's bytes into whole blocks and hands it to the pump. Having no frame is
  // a success, so callers need not check first.
  DCS_FRAME* frame = device->stream.current;
  if (frame == nullptr) return SVC_OK;
  const uint32_t size = frame->blockSize;
  if (size == 0) return DCS_STATUS_NO_BLOCK_SIZE;
  uint32_t count = frame->dataSize / size;
  // A part block is filled with zeros: 1300 bytes in 512-byte blocks give count 2 with 276 left
  // over, so count becomes 3 and 236 zeros fill the frame up to 1536.
  if (frame->dataSize % size != 0) {
    ++count;
    std::memset(frame->data + frame->dataSize, 0, size * count - frame->dataSize);
  }
  frame->blockCount = count;
  frame->blocksDone = 0;
  {
    DcsDeviceLock hold(&device->common);
    Msg(DCS_TRACE, "Dcs: Flush frame blockSize=%u, count=%u at logical position %lu", size, count,
        static_cast<unsigned long long>(device->logicalPosition));
    // The logical position moves when the blocks are queued, before the pump has written them: 3
    // blocks queued at position 10 make it 13.
    PrvSetLogicalPosition(device, device->logicalPosition + count);
    // An empty frame goes straight back to the free list, and the position stays as it was.
    if (count != 0) {
      PrvQueueUsedFrame(device, frame);
    } else {
      PrvPutFreeFrame(device, frame);
    }
    // Once queued, the frame belongs to the pump and the client must not touch it again.
    device->stream.current = nullptr;
  }
  SUP_IGNORE_STATUS(SvcSignalEvent(count != 0 ? device->usedSignal : device->freeSignal));
  return SVC_OK;
}

// On entry length is the count wanted, on return the count taken into frames, even when the status
// is an error. Taken bytes may not have reached the medium yet; DcsClsFlushWrite waits for that.
uint32_t DcsClsWriteEx(_tagDCSDEV* device, uint32_t options, uint32_t* length, const void* data) {
  if (device == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t wanted = *length;
  *length = 0;
  if (device->streamMode != DCS_STREAM_WRITE) return DCS_STATUS_NO_STREAM;
  if (device->logicalBlockSize == 0) return DCS_STATUS_NO_BLOCK_SIZE;
  if (wanted != 0 && data == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = DcsClsChangeOptions(device, options);
  if (status != SVC_OK) return status;
  Msg(DCS_TRACE, "Dcs: Write %u to buffer", wanted);
  const auto* from = static_cast<const uint8_t*>(data);
  uint32_t taken = 0;
  while (taken < wanted) {
    status = GetWriteFrame(device);
    if (status != SVC_OK) break;
    DCS_FRAME* frame = device->stream.current;
    Msg(DCS_TRACE, "Dcs: Using frame dataSize=%u, dataOffset=%u", frame->dataSize,
        frame->dataOffset);
    const uint32_t options = device->stream.currentOptions;
    // One frame carries one set of options. Bytes put in under other options are flushed first,
    // padded to a block, and the loop then starts on a new frame.
    if (frame->dataSize != 0 && frame->options != options) {
      status = PrvFlushWriteFrame(device);
      if (status != SVC_OK) break;
      continue;
    }
    const uint32_t capacity = FrameCapacity(frame->blockSize);
    // Takes what fits: with capacity 1024, 1000 bytes in the frame and 100 still to write, 24 go
    // in now and 76 into the next frame.
    const uint32_t n = std::min(capacity - frame->dataSize, wanted - taken);
    Msg(DCS_TRACE, "Dcs: Copying %u bytes of data", n);
    std::memcpy(frame->data + frame->dataSize, from + taken, n);
    frame->dataSize += n;
    // In a write frame the offset keeps pace with the size, so DcsClsGetFrameUsedSpace gives 0 for
    // it.
    frame->dataOffset += n;
    frame->options = options;
    taken += n;
    // A full frame goes to the pump at once, so a later write never finds a current frame without
    // room.
    if (frame->dataSize == capacity) {
      Msg(DCS_TRACE, "Dcs: Frame full, releasing to device");
      status = PrvFlushWriteFrame(device);
      if (status != SVC_OK) break;
    }
  }
  *length = taken;
  return status;
}

// A write with other options than the current frame's data starts a new frame at the next
// block; done ahead of the write, the frame position then names where the write lands.
uint32_t PrvStartFrameForOptions(_tagDCSDEV* device, uint32_t options) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_WRITE) return SVC_OK;
  const DCS_FRAME* frame = device->stream.current;
  // No frame, an empty one or one with the same options can take the write as it is, so nothing is
  // padded.
  if (frame == nullptr || frame->dataSize == 0 || frame->options == options) return SVC_OK;
  // The frame keeps its own copy of the options, so changing the stream's first does not alter
  // those of the data about to be flushed.
  const uint32_t status = DcsClsChangeOptions(device, options);
  return status != SVC_OK ? status : PrvFlushWriteFrame(device);
}

// The count taken lands in the local copy of length and is dropped; a caller that needs it after
// an error must use DcsClsWriteEx.
uint32_t DcsClsWrite(_tagDCSDEV* device, uint32_t options, uint32_t length, const void* data) {
  return DcsClsWriteEx(device, options, &length, data);
}

uint32_t DcsClsFlushWrite(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // Without buffers nothing can be queued, so this succeeds whatever the stream mode is.
  if (device->bufferAllocated == 0) return SVC_OK;
  if (device->streamMode != DCS_STREAM_WRITE) return DCS_STATUS_NO_STREAM;
  if (device->logicalBlockSize == 0) return DCS_STATUS_NO_BLOCK_SIZE;
  Msg(DCS_TRACE, "Dcs: Starting to flush the write queue");
  uint32_t status = DcsClsPadToBlock(device);
  if (status == SVC_OK) status = PrvFlushWriteFrame(device);
  if (status != SVC_OK) return status;
  // A paused pump would never empty the queue. The resume also ends a pause made by the caller,
  // and the stream stays resumed on return.
  SUP_IGNORE_STATUS(DcsClsResume(device));
  for (;;) {
    bool drained{};
    uint32_t error{};
    bool running{};
    {
      DcsDeviceLock hold(&device->common);
      // The frame the pump is working on has left the queue, so an empty queue alone does not mean
      // that everything is written.
      drained = device->usedFrames == nullptr && device->stream.pumpFrame == nullptr;
      error = device->deferredError;
      running = PrvPumpState(device) == 1;
    }
    // Tested before drained, since the last frame may have failed and left the queue empty.
    if (error != SVC_OK) {
      PrvClearDeferredError(device);
      Msg(DCS_TRACE, "Dcs: Signal error %u", error);
      return error;
    }
    if (drained) break;
    // Frames are left but no pump is there to write them, so waiting on would never end.
    if (!running) return DCS_STATUS_NO_STREAM;
    SUP_IGNORE_STATUS(SvcWaitForEvent(device->stream.frameDone));
  }
  Msg(DCS_TRACE, "Dcs: Write flush queue has completed");
  return SVC_OK;
}

// ---- Read ----

uint32_t PrvGetReadFrame(_tagDCSDEV* device) {
  // Makes stream.current the next frame to read. It can also return 0 with no current frame, after
  // a mark dropped under noNullBlock, so callers must check.
  DCS_STREAM& stream = device->stream;
  if (stream.current != nullptr) return SVC_OK;
  // The exchange lets only the call that turns readWanted from 0 to 1 wake the pump.
  if (stream.readWanted.exchange(1) == 0 && stream.pumpWake != 0) {
    SUP_IGNORE_STATUS(SvcSignalEvent(stream.pumpWake));
  }
  Msg(DCS_TRACE, "Dcs: Getting a new ltf read frame");
  for (;;) {
    SUP_IGNORE_STATUS(SvcWaitForEvent(device->usedSignal));
    DCS_FRAME* frame{};
    uint32_t error{};
    bool running{};
    {
      DcsDeviceLock hold(&device->common);
      // The queue is looked at before the error, so data read ahead of a mark or a failure is
      // delivered first and the error stays for a later call.
      frame = PrvTakeUsedFrame(device);
      if (frame != nullptr) stream.current = frame;
      error = device->deferredError;
      running = PrvPumpState(device) == 1;
    }
    if (frame != nullptr) {
      Msg(DCS_TRACE, "Dcs: Got a new ltf frame");
      return SVC_OK;
    }
    if (error == SVC_OK) {
      if (!running) return DCS_STATUS_NO_STREAM;
      continue;
    }
    // Filemarks and setmarks are part of the data's layout and are handled below; other errors end
    // the read here.
    if (error != DCS_STATUS_FILEMARK && error != DCS_STATUS_SETMARK) {
      PrvClearDeferredError(device);
      Msg(DCS_TRACE, "Dcs: Signal error %u", error);
      return error;
    }
    // The queue is empty at this point, so the drive's own position can serve as the logical one
    // too.
    uint32_t status = PrvSyncPosition(device);
    if (status != SVC_OK) {
      PrvClearDeferredError(device);
      return status;
    }
    // The caller gets the mark itself as the status.
    if (device->returnMarks != 0) {
      PrvClearDeferredError(device);
      return error;
    }
    if (stream.noNullBlock != 0) {
      PrvClearDeferredError(device);
      return SVC_OK;
    }
    // The mark reads as one block of zeros; the pump waits on the error meanwhile, so every
    // frame but the ones queued is free.
    SUP_IGNORE_STATUS(SvcWaitForEvent(device->freeSignal));
    DCS_FRAME* zero{};
    {
      DcsDeviceLock hold(&device->common);
      zero = PrvTakeFreeFrame(device);
      if (zero != nullptr) {
        // The zero block is as long as the last block read, or the logical block size if none was
        // read yet.
        const uint32_t size =
            stream.lastReadBlockSize != 0 ? stream.lastReadBlockSize : device->logicalBlockSize;
        std::memset(zero->data, 0, size);
        zero->blockSize = size;
        zero->blockCount = 1;
        zero->blocksDone = 0;
        zero->dataSize = size;
        zero->dataOffset = 0;
        PrvRequeueUsedFrame(device, zero);
        // The zero frame counts as one block when it is released, so that block is taken off
        // beforehand: after a sync to 41 the position reads 40, and PrvPutReadFrame brings it back
        // to 41.
        PrvSetLogicalPosition(device, device->logicalPosition - 1);
      }
    }
    if (zero != nullptr) SUP_IGNORE_STATUS(SvcSignalEvent(device->usedSignal));
    // Cleared last, so that the zero block is queued before the pump goes on and queues what
    // follows the mark.
    PrvClearDeferredError(device);
  }
}

void PrvPutReadFrame(_tagDCSDEV* device) {
  DCS_FRAME* frame = device->stream.current;
  // A partly read frame stays current for the next read. The logical position thus moves by whole
  // frames, not with each byte delivered.
  if (frame == nullptr || frame->dataOffset != frame->dataSize) return;
  Msg(DCS_TRACE, "Dcs: Frame empty, releasing to device");
  {
    DcsDeviceLock hold(&device->common);
    PrvSetLogicalPosition(device, device->logicalPosition + frame->blockCount);
    PrvPutFreeFrame(device, frame);
    device->stream.current = nullptr;
  }
  SUP_IGNORE_STATUS(SvcSignalEvent(device->freeSignal));
}

// On return length is the count delivered, also on an error: if 1000 bytes are wanted and a
// returned filemark follows after 300, the caller gets 300 and the mark's status. A null buffer
// skips the bytes but still counts them.
uint32_t DcsClsReadEx(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer) {
  if (device == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t wanted = *length;
  *length = 0;
  if (device->streamMode != DCS_STREAM_READ) return DCS_STATUS_NO_STREAM;
  uint32_t status = DcsClsChangeOptions(device, options);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, kActionReading));
  Msg(DCS_TRACE, "Dcs: Read %u from buffer", wanted);
  auto* to = static_cast<uint8_t*>(buffer);
  uint32_t delivered = 0;
  while (delivered < wanted) {
    status = PrvGetReadFrame(device);
    if (status != SVC_OK) break;
    DCS_FRAME* frame = device->stream.current;
    if (frame == nullptr) continue;  // a mark dropped on a drive without null blocks
    const uint32_t n = std::min(wanted - delivered, frame->dataSize - frame->dataOffset);
    if (to != nullptr) Msg(DCS_TRACE, "Dcs: Copying %u bytes of data", n);
    if (to != nullptr) std::memcpy(to + delivered, frame->data + frame->dataOffset, n);
    frame->dataOffset += n;
    delivered += n;
    PrvPutReadFrame(device);
  }
  // Errors leave the loop by break, so that the action pushed above is popped on that path too.
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  *length = delivered;
  return status;
}

uint32_t DcsClsRead(_tagDCSDEV* device, uint32_t options, uint32_t length, void* buffer) {
  return DcsClsReadEx(device, options, &length, buffer);
}

// Drops the read-ahead and the current frame. The logical position jumps to the physical one, so a
// caller that wants to go on from its old place must note it before the call.
void PrvClearReadBuffer(_tagDCSDEV* device) {
  Msg(DCS_TRACE, "Dcs: Clearing all ready frames");
  uint32_t freed{};
  {
    DcsDeviceLock hold(&device->common);
    DCS_STREAM& stream = device->stream;
    freed = 0;
    auto drop = [&](DCS_FRAME* frame) SUP_REQUIRES(device->common.deviceLockPin) {
      // Bytes never delivered are taken off the total: a 1000-byte frame with 300 read gives back
      // 700.
      stream.bytesTransferred.fetch_sub(frame->dataSize - frame->dataOffset,
                                        std::memory_order_relaxed);
      PrvPutFreeFrame(device, frame);
      ++freed;
    };
    while (DCS_FRAME* frame = PrvTakeUsedFrame(device)) drop(frame);
    if (stream.current != nullptr) {
      drop(stream.current);
      stream.current = nullptr;
    }
    PrvSetLogicalPosition(device, PrvPhysicalPosition(device));
  }
  if (freed != 0) PrvResetDataRate(device);
  // One signal is given for each frame freed, after the lock is released.
  for (uint32_t at = 0; at < freed; ++at) SUP_IGNORE_STATUS(SvcSignalEvent(device->freeSignal));
}

// Sets both positions to what the drive reports; if the drive can't tell, both stay as they were.
uint32_t PrvSyncPosition(_tagDCSDEV* device) {
  uint64_t block = 0;
  uint32_t status = DcsClsGetAbsolutePosition(device, &block);
  if (status != SVC_OK) return status;
  PrvSetPhysicalPosition(device, block);
  {
    DcsDeviceLock hold(&device->common);
    PrvSetLogicalPosition(device, block);
  }
  Msg(DCS_TRACE, "Dcs: Synchronized log and phy position at %lu",
      static_cast<unsigned long long>(block));
  return SVC_OK;
}

// ---- Pause, resume, options ----

uint32_t DcsClsPause(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  DCS_STREAM& stream = device->stream;
  // Pauses do not nest: a second one takes no lock, and a single resume ends both.
  if (stream.paused.load() != 0) return SVC_OK;
  // The pump lets a waiting client in before its next frame (dcsxpump.cpp).
  stream.pauseWanted.fetch_add(1);
  // The lock stays held on return and is given up in DcsClsResume, so each successful pause needs
  // a resume.
  SvcLockResourceOrDie(device->svcLock);
  stream.pauseWanted.fetch_sub(1);
  if (stream.pumpYields.load() != 0 && stream.pumpWake != 0) {
    SUP_IGNORE_STATUS(SvcSignalEvent(stream.pumpWake));
  }
  PrvStopRateTimer(device);
  // Stored before paused is set, so whoever sees the pause also finds the thread that made it.
  stream.pausedBy.store(SvcGetCurrentThreadIdEx());
  stream.paused.store(1);
  Msg(DCS_TRACE, "Dcs: Ltf start pause wait");
  return SVC_OK;
}

uint32_t DcsClsResume(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode == DCS_STREAM_NONE) return DCS_STATUS_NO_STREAM;
  // Without a pause the lock was not taken here, so it must not be unlocked.
  if (device->stream.paused.load() == 0) return SVC_OK;
  Msg(DCS_TRACE, "Dcs: Ltf continue");
  PrvStartRateTimer(device);
  // Both fields are cleared while the lock is still held, so they can't overwrite those of the
  // next thread to pause.
  device->stream.paused.store(0);
  device->stream.pausedBy.store(0);
  SvcUnlockResourceOrDie(device->svcLock);
  return SVC_OK;
}

uint32_t DcsClsChangeOptions(_tagDCSDEV* device, uint32_t options) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->streamMode != DCS_STREAM_WRITE && device->streamMode != DCS_STREAM_READ) {
    return DCS_STATUS_NO_STREAM;
  }
  // The client side alone writes the options, so its own read needs no lock (the pump reads
  // them under the device lock): a write or read whose options stay takes none.
  if (device->stream.currentOptions == options) return SVC_OK;
  const bool owed = PauseOwn(device);
  // For a write the new value is enough, as the frame in hand keeps its own options until
  // DcsClsWriteEx flushes it.
  if (device->streamMode == DCS_STREAM_WRITE) {
    {
      DcsDeviceLock hold(&device->common);
      device->stream.currentOptions = options;
    }
    ResumeOwn(device, owed);
    return SVC_OK;
  }
  // Read-ahead bytes came with the old options: they are read again with the new ones.
  device->stream.currentOptions = options;
  DCS_POSITION at{};
  // Asked before the buffer is cleared, because clearing moves the logical position to the
  // physical one.
  uint32_t status = DcsClsGetFramePosition(device, &at);
  PrvClearReadBuffer(device);
  ResumeOwn(device, owed);
  // Checked only after the resume, so a failure does not leave the pump paused.
  if (status != SVC_OK) return status;
  // Goes back to where the client had read to; only the low 24 bits of second are passed on, so
  // 0x01000200 becomes 0x200.
  return PrvSeek(device, at.first, at.second & 0xFFFFFFu);
}

// ---- What the stream tells ----

uint32_t DcsClsGetFrameFreeSpace(_tagDCSDEV* device, uint32_t* bytes) {
  if (device == nullptr || bytes == nullptr) return SVC_BAD_ARGUMENT;
  // Measured against the whole frame, not the whole blocks that FrameCapacity allows, so it can
  // exceed what a write will still put in this frame.
  const DCS_FRAME* frame = device->stream.current;
  *bytes = DCS_FRAME_BYTES - (frame != nullptr ? frame->dataSize : 0);
  return SVC_OK;
}

uint32_t DcsClsGetFrameUsedSpace(_tagDCSDEV* device, uint32_t* bytes) {
  if (device == nullptr || bytes == nullptr) return SVC_BAD_ARGUMENT;
  // Counts the bytes of the current read frame not yet delivered; frames still queued are left
  // out.
  const DCS_FRAME* frame = device->stream.current;
  *bytes = frame != nullptr ? frame->dataSize - frame->dataOffset : 0;
  return SVC_OK;
}

uint32_t DcsClsGetDataRate(_tagDCSDEV* device, uint32_t* kilobytesPerSecond) {
  if (device == nullptr || kilobytesPerSecond == nullptr) return SVC_BAD_ARGUMENT;
  *kilobytesPerSecond = PrvDataRate(device);
  Msg(DCS_TRACE, "Dcs: Computed data rate is %uKB/second", *kilobytesPerSecond);
  return SVC_OK;
}

uint32_t DcsClsGetSpanMode(_tagDCSDEV* device, uint32_t* mode) {
  if (device == nullptr || mode == nullptr) return SVC_BAD_ARGUMENT;
  {
    DcsDeviceLock hold(&device->common);
    *mode = device->ltf.spanMode;
  }
  Msg(DCS_TRACE, "Dcs: Spanning mode is %u", *mode);
  return SVC_OK;
}
