// A drive's stream: the frames, the pump and the positions, the open and close, and the direct
// frame transfers with the READ and WRITE requests (dcsxstrm.cpp, dcsxpump.cpp, dcsxpos.cpp,
// dcsxopen.cpp, dcsxxfer.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "dcs/record.h"
#include "dcs/stream.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/threadsafety.h"

// ---- Stream frames and the pump (dcsxstrm.cpp, dcsxpump.cpp, dcsxpos.cpp) ----
// Physical open and close of the driver (device commands 0x3000004/0x3000005) with the open
// flags; the pump thread "Dcs: Device Service"; one frame between memory and the device.
[[nodiscard]] uint32_t PrvPhyOpenDevice(_tagDCSDEV* device, uint32_t openFlags);
[[nodiscard]] uint32_t PrvPhyCloseDevice(_tagDCSDEV* device, uint32_t openFlags);
// The pump's start makes its two events ("Dcs: Err Sig", "Dcs: Done Sig") and starts the rate
// timer (3 while a pump runs); its stop wakes the pump, joins it and releases them, before the
// stream's events and locks may go.
[[nodiscard]] uint32_t PrvAllocateServiceThread(_tagDCSDEV* device);
void PrvReleaseServiceThread(_tagDCSDEV* device);
void PrvResetDataRate(_tagDCSDEV* device);
void PrvUpdateDataRate(_tagDCSDEV* device);
// One frame between memory and the device: the blocks moved come back in `blocks` also on
// a failure. The pump thread's body.
[[nodiscard]] uint32_t PrvWriteFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
[[nodiscard]] uint32_t PrvReadFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
uint32_t PrvDevStream(uint32_t argumentCount, SVC_VARIANT* arguments);
// Before a write stream's physical close: the frames queued for the medium in the drive are
// written to it on the calling thread, so that a medium changed under the stream gets none of
// them, unless the medium ended (4033, 4034): what it could not take stays queued for the next
// one, where the tape format goes on. Another failure discards the rest and is returned. 0 on
// a read stream or with nothing queued. Neither the device lock nor the pause lock of another
// thread may be held by the caller, unless that thread's pause keeps the pump off the queue.
[[nodiscard]] uint32_t PrvDrainWriteQueue(_tagDCSDEV* device);
// Clears the stream state as an open and a close do (mode 0, positions and counters 0, no
// frames, options 1); then puts every frame of the stream buffer on the free list with one
// free signal each (the events must exist). Device lock not held.
void PrvStreamClear(_tagDCSDEV* device);
// Device lock held: no frame on either list, none the client's or the pump's, nothing queued.
// Every stream's start and end: a frame kept past them would be one of a buffer that may be
// gone by the next open.
void PrvStreamDropFrames(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin);
[[nodiscard]] uint32_t PrvStreamFillFreeList(_tagDCSDEV* device);
// Frame lists, device lock held; every put is followed by a signal of its event.
DCS_FRAME* PrvTakeFreeFrame(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin);
void PrvPutFreeFrame(_tagDCSDEV* device, DCS_FRAME* frame)
    SUP_REQUIRES(device->common.deviceLockPin);
DCS_FRAME* PrvTakeUsedFrame(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin);
void PrvQueueUsedFrame(_tagDCSDEV* device, DCS_FRAME* frame)
    SUP_REQUIRES(device->common.deviceLockPin);
void PrvRequeueUsedFrame(_tagDCSDEV* device, DCS_FRAME* frame)
    SUP_REQUIRES(device->common.deviceLockPin);
// Positions and the deferred error as the other side reads and writes them.
uint64_t PrvPhysicalPosition(const _tagDCSDEV* device);
void PrvSetPhysicalPosition(_tagDCSDEV* device, uint64_t block);
// The logical position and the data rate are written under the device lock, each as one
// atomic store, so that the frame position and the data rate a record carries are read
// without the lock.
inline uint64_t PrvLogicalPosition(const _tagDCSDEV* device) {
  return std::atomic_ref<const uint64_t>(device->logicalPosition).load();
}
inline void PrvSetLogicalPosition(_tagDCSDEV* device, uint64_t block) {
  std::atomic_ref<uint64_t>(device->logicalPosition).store(block);
}
inline uint32_t PrvDataRate(const _tagDCSDEV* device) {
  return std::atomic_ref<const uint32_t>(device->dataRate).load();
}
inline void PrvSetDataRate(_tagDCSDEV* device, uint32_t rate) {
  std::atomic_ref<uint32_t>(device->dataRate).store(rate);
}
uint32_t PrvPumpState(const _tagDCSDEV* device);
void PrvSetDeferredError(_tagDCSDEV* device, uint32_t status);
uint32_t PrvGetDeferredError(_tagDCSDEV* device);
void PrvClearDeferredError(_tagDCSDEV* device);
// The rate timer: active seconds run between start and stop.
void PrvStartRateTimer(_tagDCSDEV* device);
void PrvStopRateTimer(_tagDCSDEV* device);
// The 10 s tick of the drive's throughput timer: samples the rate while the pump runs and
// hands it to the catalog with the device lock dropped.
void PrvStreamThroughputTick(_tagDCSDEV* device);
// The stream's clock: whole seconds of the kernel clock.
uint64_t PrvDcsStreamSeconds();
// Client side helpers the positions share (dcsxstrm.cpp).
void PrvClearReadBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvSyncPosition(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvFlushWriteFrame(_tagDCSDEV* device);
// Queues the current frame when its data was written with other options, so that the frame
// position is where a write with `options` lands (a write stream only; else 0, nothing done).
[[nodiscard]] uint32_t PrvStartFrameForOptions(_tagDCSDEV* device, uint32_t options);
// Hands the client's current read frame back when it is passed; 0 after the walk.
void PrvPutReadFrame(_tagDCSDEV* device);
[[nodiscard]] uint32_t PrvGetReadFrame(_tagDCSDEV* device);
// Seek of a read stream to a block and a byte offset in it (dcsxpos.cpp).
[[nodiscard]] uint32_t PrvSeek(_tagDCSDEV* device, uint64_t block, uint32_t offset);

// ---- Open and close (dcsxopen.cpp) ----
enum : uint32_t {
  DCS_OPEN_READ = 1,
  DCS_OPEN_APPEND = 2,
  DCS_OPEN_OVERWRITE = 3,
  DCS_OPEN_MODE_MASK = 0xFF,
  DCS_OPEN_RAW = 0x10000,
  DCS_OPEN_RETURN_MARKS = 0x40000,
  DCS_OPEN_NO_MEDIA_SIGNALS = 0x200000,
  DCS_STREAM_NONE = 0,
  DCS_STREAM_READ = 1,
  DCS_STREAM_WRITE = 3,
};
[[nodiscard]] uint32_t DcsClsAllocateStreamBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsReleaseStreamBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsReleaseLockedStreamBuffer(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsOpenDevice(_tagDCSDEV* device, uint32_t openFlags,
                                        uint32_t* secondaryStatus);
[[nodiscard]] uint32_t DcsClsCloseDevice(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsPhyOpenDevice(_tagDCSDEV* device, uint32_t openFlags);
[[nodiscard]] uint32_t DcsClsPhyCloseDevice(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsStartDeviceAccess(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsStopDeviceAccess(_tagDCSDEV* device);

enum : uint32_t {
  DCS_OPEN_END_WRITE_TOO = 0x400000,  // a read stream also reports the end of a write
  DCS_SECONDARY_DEFAULT = 2,
  DCS_STATUS_NOT_MOUNTED = 4011,
};

// `count` frames of DCS_FRAME_BYTES, zero-filled, frame i's data at i x 1 MiB; nothing is
// left behind when one of the two blocks cannot be had. The release frees what is present.
[[nodiscard]] uint32_t DcsClsAllocateBuffer(uint32_t count, DCS_BUFFER* buffer);
void DcsClsReleaseBuffer(DCS_BUFFER* buffer);

// The calls the open, the close, the physical open and close and the direct transfers make
// into the other parts of the device controller and the kernel resources a stream is made
// of. Tests put recording stand-ins in their place; null puts the real calls back.
struct DCS_OPEN_CALLS {
  uint32_t (*allocateEvent)(const char* name, SVC_HANDLE* handle);
  uint32_t (*releaseEvent)(SVC_HANDLE handle);
  uint32_t (*allocateLock)(const char* name, SVC_HANDLE* handle);
  uint32_t (*releaseLock)(SVC_HANDLE handle);
  uint32_t (*phyOpen)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*phyClose)(_tagDCSDEV* device, uint32_t openFlags);
  uint32_t (*startPump)(_tagDCSDEV* device);
  void (*stopPump)(_tagDCSDEV* device);
  uint32_t (*beginRead)(_tagDCSDEV* device);
  uint32_t (*endRead)(_tagDCSDEV* device, const uint64_t* bytes);
  uint32_t (*beginWrite)(_tagDCSDEV* device);
  uint32_t (*endWrite)(_tagDCSDEV* device, const uint64_t* bytes);
  uint32_t (*overwrite)(_tagDCSDEV* device);
  uint32_t (*reformat)(_tagDCSDEV* device, uint32_t flags);
  uint32_t (*dismount)(_tagDCSDEV* device);
  uint32_t (*updatePhysical)(_tagDCSDEV* device, uint32_t reset);
  uint32_t (*pinFormatter)(SVC_HANDLE formatter, _tagSYSINS** instance);
  uint32_t (*unpinFormatter)(_tagSYSINS** instance);
  uint32_t (*ltfOpen)(_tagDCSDEV* device, uint32_t openMode, uint32_t* result);
  uint32_t (*ltfClose)(_tagDCSDEV* device, uint32_t openMode);
  uint32_t (*ltfEndSession)(_tagDCSDEV* device);
  uint32_t (*flushWrite)(_tagDCSDEV* device);
  uint32_t (*deviceCommand)(_tagDCSDEV* device, uint32_t command);
  uint32_t (*getAbsolutePosition)(_tagDCSDEV* device, uint64_t* block);
  uint32_t (*readFrame)(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
  uint32_t (*writeFrame)(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks);
  uint32_t (*readStream)(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer);
  uint32_t (*writeStream)(_tagDCSDEV* device, uint32_t options, uint32_t* length, const void* data);
};
const DCS_OPEN_CALLS& PrvDcsOpenCalls();
void PrvDcsSetOpenCalls(const DCS_OPEN_CALLS* calls);

// ---- Direct frame transfers and the stream requests (dcsxxfer.cpp) ----
// The exported direct read without the device's block count and size; the media
// identification takes them from the full form, whose two outputs may be null and are written
// only when blocks were read.
[[nodiscard]] uint32_t DcsClsDirectRead(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                                        void* buffer);
[[nodiscard]] uint32_t PrvDcsDirectRead(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                                        uint32_t* blockCount, uint32_t* blockSize, void* buffer);
uint32_t PrvRpl_DCS_READ(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                         uint8_t* packet);
uint32_t PrvRpl_DCS_WRITE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                          uint8_t* packet);
