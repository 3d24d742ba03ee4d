// Open and close of a drive's stream: the stream buffer, the events and locks of a stream,
// the physical device, the formatter and the pump, with the begin and end signals the catalog
// hears; the physical-only open and close of the control request; exclusive device access.
//
// The record notes each thing the open made (begin signals sent, pump started, formatter
// pinned and opened, physical device open, events and locks), so that a failed open and the
// close undo exactly what is there and the catalog gets one end for every begin. Signals, the
// pump's stop and device commands run with the device lock given up.
#include <cstring>
#include <new>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxltf_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "sup/base.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr char kUsedSignalName[] = "Dcs: Used Sig";
constexpr char kFreeSignalName[] = "Dcs: Free Sig";
constexpr char kLtfLockName[] = "Dcs: Ltf Lock";
constexpr char kSvcLockName[] = "Dcs: Svc Lock";
constexpr char kBufferTag[] = "Dcs: Stream Buffer";

const DCS_OPEN_CALLS kRealCalls = {
    SvcAllocateSignalEvent,
    SvcReleaseSignalEvent,
    SvcAllocateResourceLock,
    SvcReleaseResourceLock,
    PrvPhyOpenDevice,
    PrvPhyCloseDevice,
    PrvAllocateServiceThread,
    PrvReleaseServiceThread,
    PrvSig_BeginRead,
    PrvSig_EndRead,
    PrvSig_BeginWrite,
    PrvSig_EndWrite,
    PrvSig_Overwrite,
    PrvReformatMedia,
    DcsClsDismountMedia,
    PrvUpdatePhyMediaParam,
    Rel_DcsClsGetLtf,
    Rel_DcsClsPutLtf,
    DcsClsLtfOpen,
    DcsClsLtfClose,
    DcsClsLtfLockedEndSession,
    DcsClsFlushWrite,
    PrvDcsDeviceCommand,
    DcsClsGetAbsolutePosition,
    PrvReadFrame,
    PrvWriteFrame,
    DcsClsReadEx,
    DcsClsWriteEx,
};

std::atomic<const DCS_OPEN_CALLS*> g_calls{&kRealCalls};

const DCS_OPEN_CALLS& Calls() {
  return *g_calls.load();
}

uint32_t ModeOf(uint32_t openFlags) {
  return openFlags & DCS_OPEN_MODE_MASK;
}

bool IsRaw(uint32_t openFlags) {
  return (openFlags & DCS_OPEN_RAW) != 0;
}

bool IsWriteMode(uint32_t mode) {
  return mode == DCS_OPEN_APPEND || mode == DCS_OPEN_OVERWRITE;
}

// Device lock held: the state of a closed stream.
void ClearStreamState(_tagDCSDEV* device) SUP_REQUIRES(device->common.deviceLockPin) {
  device->openFlags = 0;
  device->streamMode = DCS_STREAM_NONE;
  device->returnMarks = 0;
  device->pumpState = 0;
  device->physicalPosition = 0;
  PrvSetLogicalPosition(device, 0);
  PrvSetDataRate(device, 0);
  PrvStreamDropFrames(device);
  device->deferredError = 0;
  device->readSignalled = 0;
  device->writeSignalled = 0;
  device->pumpStarted = 0;
  device->ltfOpened = 0;
  device->streamClosing = 0;
  // The tape-format session ends with its stream: a failure latched or a session left open by
  // a span that could not go on would otherwise answer every record of the drive's next
  // stream; a restore's read waiting on the media change that closes the stream does not make
  // the new medium's readers ask where a span goes on. No formatter command runs here: the
  // stream has no tape-format lock.
  device->sessionOpen = 0;
  DCS_LTF_STATE& ltf = device->ltf;
  ltf.direction = 0;
  ltf.sessionOpen = 0;
  ltf.readAcrossMedia = 0;
  ltf.latchedStatus = 0;
  ltf.latchedStatus2 = 0;
  ltf.errorGuard = 0;
  ltf.endOfMedia = 0;
}

// Every frame of the buffer on the free list, one free signal each.
uint32_t FillFreeList(_tagDCSDEV* device) {
  auto* frames = static_cast<DCS_FRAME*>(device->buffer.frames);
  {
    DcsDeviceLock hold(&device->common);
    PrvStreamDropFrames(device);
    for (uint32_t i = 0; i < device->frameCount; ++i) {
      DCS_FRAME& frame = frames[i];
      frame.next = i + 1 < device->frameCount ? &frames[i + 1] : nullptr;
      frame.blockCount = frame.blockSize = frame.blocksDone = 0;
      frame.options = frame.dataSize = frame.dataOffset = 0;
    }
    device->freeFrames = device->frameCount != 0 ? &frames[0] : nullptr;
  }
  for (uint32_t i = 0; i < device->frameCount; ++i) {
    const uint32_t status = SvcSignalEvent(device->freeSignal);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void ReleaseStreamObjects(_tagDCSDEV* device) {
  const DCS_OPEN_CALLS& calls = Calls();
  if (device->svcLock != 0) SUP_IGNORE_STATUS(calls.releaseLock(device->svcLock));
  device->svcLock = 0;
  if (device->ltfLock != 0) SUP_IGNORE_STATUS(calls.releaseLock(device->ltfLock));
  device->ltfLock = 0;
  if (device->freeSignal != 0) SUP_IGNORE_STATUS(calls.releaseEvent(device->freeSignal));
  device->freeSignal = 0;
  if (device->usedSignal != 0) SUP_IGNORE_STATUS(calls.releaseEvent(device->usedSignal));
  device->usedSignal = 0;
}

uint32_t MakeStreamObjects(_tagDCSDEV* device) {
  const DCS_OPEN_CALLS& calls = Calls();
  uint32_t status = calls.allocateEvent(kUsedSignalName, &device->usedSignal);
  if (status == SVC_OK) status = calls.allocateEvent(kFreeSignalName, &device->freeSignal);
  if (status == SVC_OK) status = calls.allocateLock(kLtfLockName, &device->ltfLock);
  if (status == SVC_OK) status = calls.allocateLock(kSvcLockName, &device->svcLock);
  if (status == SVC_OK) status = FillFreeList(device);
  return status;
}

// The end signals owed for the begins sent, each once.
void SignalEnds(_tagDCSDEV* device, uint32_t openFlags) {
  const DCS_OPEN_CALLS& calls = Calls();
  // The ends carry the bytes the pump moved on this stream.
  const uint64_t bytes = device->stream.bytesTransferred.load();
  if (device->readSignalled != 0) {
    device->readSignalled = 0;
    SUP_IGNORE_STATUS(calls.endRead(device, &bytes));
    if ((openFlags & DCS_OPEN_END_WRITE_TOO) != 0)
      SUP_IGNORE_STATUS(calls.endWrite(device, &bytes));
  }
  if (device->writeSignalled != 0) {
    device->writeSignalled = 0;
    SUP_IGNORE_STATUS(calls.endWrite(device, &bytes));
  }
}

// Media status of the physical device (a change of medium is no news here), then the ends.
void UpdateMediaStatus(_tagDCSDEV* device, uint32_t openFlags) {
  SUP_IGNORE_STATUS(Calls().updatePhysical(device, 0));
  SignalEnds(device, openFlags);
}

uint32_t SignalBegin(_tagDCSDEV* device, bool write) {
  const DCS_OPEN_CALLS& calls = Calls();
  const uint32_t status = write ? calls.beginWrite(device) : calls.beginRead(device);
  if (status != SVC_OK) return status;
  if (write) {
    device->writeSignalled = 1;
  } else {
    device->readSignalled = 1;
  }
  return SVC_OK;
}

uint32_t PinFormatter(_tagDCSDEV* device) {
  _tagSYSINS* instance = nullptr;
  const uint32_t status = Calls().pinFormatter(device->formatter, &instance);
  if (status != SVC_OK) return status;
  device->formatterInstance = instance;
  device->formatterPinned = device->formatter;
  return SVC_OK;
}

void UnpinFormatter(_tagDCSDEV* device) {
  if (device->formatterInstance == nullptr) return;
  _tagSYSINS* instance = device->formatterInstance;
  device->formatterInstance = nullptr;
  device->formatterPinned = 0;
  SUP_IGNORE_STATUS(Calls().unpinFormatter(&instance));
}

uint32_t StartPump(_tagDCSDEV* device, uint32_t streamMode) {
  {
    DcsDeviceLock hold(&device->common);
    device->streamMode = streamMode;
  }
  const uint32_t status = Calls().startPump(device);
  if (status == SVC_OK) device->pumpStarted = 1;
  return status;
}

uint32_t OpenFormatter(_tagDCSDEV* device, uint32_t openFlags, uint32_t* secondary) {
  uint32_t result = DCS_SECONDARY_DEFAULT;
  const uint32_t status = Calls().ltfOpen(device, openFlags, &result);
  if (status != SVC_OK) return status;
  device->ltfOpened = 1;
  if (secondary != nullptr) *secondary = result;
  return SVC_OK;
}

// A raw write stream never reaches the medium's catalog record: an append to a mounted medium
// would write behind a format the catalog keeps, so only an overwrite, which the catalog
// hears of first, takes a mounted medium, and the medium is then dismounted.
uint32_t OpenRawWrite(_tagDCSDEV* device, uint32_t mode) {
  const DCS_OPEN_CALLS& calls = Calls();
  if (device->mediaMounted != 0) {
    if (mode == DCS_OPEN_APPEND) return SVC_BAD_ARGUMENT;
    uint32_t status = calls.overwrite(device);
    if (status != SVC_OK) return status;
    status = calls.dismount(device);
    if (status != SVC_OK) return status;
  }
  return calls.phyOpen(device, device->openFlags);
}

uint32_t OpenWrite(_tagDCSDEV* device, uint32_t openFlags, uint32_t* secondary) {
  const DCS_OPEN_CALLS& calls = Calls();
  const uint32_t mode = ModeOf(openFlags);
  const bool raw = IsRaw(openFlags);
  uint32_t status = SVC_OK;
  if (raw) {
    status = OpenRawWrite(device, mode);
  } else {
    status = SignalBegin(device, true);
    if (status == SVC_OK) status = calls.phyOpen(device, openFlags);
    if (status == SVC_OK && mode == DCS_OPEN_OVERWRITE) {
      status = calls.overwrite(device);
      if (status == SVC_OK) status = calls.reformat(device, openFlags);
    }
    if (status == SVC_OK) status = PinFormatter(device);
  }
  if (status == SVC_OK) status = StartPump(device, DCS_STREAM_WRITE);
  if (status == SVC_OK && !raw) status = OpenFormatter(device, openFlags, secondary);
  return status;
}

uint32_t OpenRead(_tagDCSDEV* device, uint32_t openFlags) {
  const bool raw = IsRaw(openFlags);
  uint32_t status = SVC_OK;
  if (!raw && device->mediaMounted != 0) status = SignalBegin(device, false);
  if (status == SVC_OK) status = Calls().phyOpen(device, openFlags);
  if (status == SVC_OK && !raw) status = PinFormatter(device);
  if (status == SVC_OK) status = StartPump(device, DCS_STREAM_READ);
  if (status == SVC_OK && !raw) status = OpenFormatter(device, openFlags, nullptr);
  return status;
}

uint32_t CheckMedia(const _tagDCSDEV* device, uint32_t openFlags) {
  if (device->bufferAllocated == 0) return SVC_NOT_HANDLED;
  const bool logicalOnly = (openFlags & (DCS_OPEN_NO_MEDIA_SIGNALS | DCS_OPEN_RAW)) != 0;
  const bool ready = logicalOnly ? device->logicalParamsValid != 0 : device->mediaMounted != 0;
  return ready ? uint32_t{SVC_OK} : uint32_t{DCS_STATUS_NOT_MOUNTED};
}

uint32_t OpenSteps(_tagDCSDEV* device, uint32_t openFlags, uint32_t* secondary) {
  const uint32_t mode = ModeOf(openFlags);
  if (secondary != nullptr) *secondary = DCS_SECONDARY_DEFAULT;
  uint32_t status = CheckMedia(device, openFlags);
  if (status != SVC_OK) return status;
  device->returnMarks = (openFlags & DCS_OPEN_RETURN_MARKS) != 0 ? 1 : 0;
  status = MakeStreamObjects(device);
  if (status != SVC_OK) return status;
  return IsWriteMode(mode) ? OpenWrite(device, openFlags, secondary) : OpenRead(device, openFlags);
}

// Whoever gets the tape-format lock once the stream is marked closing gives up (PrvLtfLock).
void MarkClosing(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  device->streamClosing = 1;
}

// Another connection's record may still be on its way to the frames when the close comes
// (the data stream writes while a task closes its drive): the session's end and the last
// flush wait for the record or transfer in hand, which holds the tape-format lock, so that
// they are the stream's last writes and no frame list is worked on beside them. A read
// stream's close takes no lock, as before: its reader may hold it while it waits in an
// end-of-data signal for the catalog, which may be the one closing.
uint32_t FlushForClose(_tagDCSDEV* device) {
  const DCS_OPEN_CALLS& calls = Calls();
  const SVC_HANDLE lock = device->ltfLock;
  const bool locked = lock != 0 && SvcLockResource(lock) == SVC_OK;
  if (locked) device->ltfLockOwner.store(SvcGetCurrentThreadIdEx());
  uint32_t status = SVC_OK;
  // The session fields are the formatter's, under the tape-format lock.
  if (device->ltfOpened != 0 && locked && device->ltf.sessionOpen != 0) {
    status = calls.ltfEndSession(device);
  }
  const uint32_t flushed = calls.flushWrite(device);
  if (locked) PrvLtfUnlock(device);
  return status != SVC_OK ? status : flushed;
}

// What the close and a failed open undo, newest first; `flush` ends a write stream's session
// and flushes its frames first (only the close has written anything). The first failure is
// the result; every step runs whatever failed before it.
uint32_t Teardown(_tagDCSDEV* device, bool flush) {
  const DCS_OPEN_CALLS& calls = Calls();
  const uint32_t openFlags = device->openFlags;
  uint32_t status = SVC_OK;
  MarkClosing(device);
  if (flush && device->streamMode == DCS_STREAM_WRITE && device->bufferAllocated != 0) {
    status = FlushForClose(device);
  }
  if (device->ltfOpened != 0) {
    device->ltfOpened = 0;
    SUP_IGNORE_STATUS(calls.ltfClose(device, openFlags));
  }
  UnpinFormatter(device);
  if (device->pumpStarted != 0) {
    calls.stopPump(device);
    device->pumpStarted = 0;
  }
  if (device->physicallyOpen != 0) {
    UpdateMediaStatus(device, openFlags);
    const uint32_t closed = calls.phyClose(device, openFlags);
    if (status == SVC_OK) status = closed;
  } else {
    SignalEnds(device, openFlags);
  }
  ReleaseStreamObjects(device);
  DcsDeviceLock hold(&device->common);
  ClearStreamState(device);
  return status;
}

bool IsOpen(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const bool open = device->openFlags != 0;
  return open;
}

}  // namespace

const DCS_OPEN_CALLS& PrvDcsOpenCalls() {
  return Calls();
}

void PrvDcsSetOpenCalls(const DCS_OPEN_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kRealCalls);
}

uint32_t DcsClsAllocateBuffer(uint32_t count, DCS_BUFFER* buffer) {
  if (buffer == nullptr || count == 0 || count > DCS_MAX_FRAMES) return SVC_BAD_ARGUMENT;
  *buffer = DCS_BUFFER{};
  void* data = nullptr;
  uint32_t status = SvcAllocateMemory(count * DCS_FRAME_BYTES, 0, kBufferTag, &data);
  if (status != SVC_OK) return status;
  void* frames = nullptr;
  status =
      SvcAllocateMemory(count * static_cast<uint32_t>(sizeof(DCS_FRAME)), 0, kBufferTag, &frames);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(data));
    return status;
  }
  std::memset(data, 0, size_t{count} * DCS_FRAME_BYTES);
  auto* descriptors = static_cast<DCS_FRAME*>(frames);
  for (uint32_t i = 0; i < count; ++i) {
    descriptors[i] = DCS_FRAME{};
    descriptors[i].data = static_cast<uint8_t*>(data) + size_t{i} * DCS_FRAME_BYTES;
  }
  buffer->data = static_cast<uint8_t*>(data);
  buffer->frames = frames;
  return SVC_OK;
}

void DcsClsReleaseBuffer(DCS_BUFFER* buffer) {
  if (buffer == nullptr) return;
  if (buffer->frames != nullptr) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(buffer->frames));
  if (buffer->data != nullptr) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(buffer->data));
  *buffer = DCS_BUFFER{};
}

// The frames are made outside the device lock; a second allocation that won meanwhile keeps
// its buffer and this one goes again.
uint32_t DcsClsAllocateStreamBuffer(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  bool present{};
  uint32_t count{};
  {
    DcsDeviceLock hold(&device->common);
    present = device->bufferAllocated != 0;
    count = device->frameCount;
  }
  if (present) return SVC_NOT_HANDLED;
  DCS_BUFFER made{};
  uint32_t status = DcsClsAllocateBuffer(count, &made);
  if (status != SVC_OK) return status;
  {
    DcsDeviceLock hold(&device->common);
    if (device->bufferAllocated != 0) {
      status = SVC_NOT_HANDLED;
    } else {
      device->buffer = made;
      device->bufferAllocated = 1;
      device->frameCount = count;
      device->bufferBytes = uint64_t{count} * DCS_FRAME_BYTES;
      device->bytesQueued = 0;
    }
  }
  if (status != SVC_OK) DcsClsReleaseBuffer(&made);
  return status;
}

// An open stream's frames are the pump's and the client's until the close, and a pump thread's
// until it has stopped: the buffer stays.
uint32_t DcsClsReleaseLockedStreamBuffer(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->bufferAllocated == 0 || device->openFlags != 0 || device->stream.errorCleared != 0)
    return SVC_NOT_HANDLED;
  DcsClsReleaseBuffer(&device->buffer);
  device->bufferAllocated = 0;
  device->bufferBytes = 0;
  device->bytesQueued = 0;
  return SVC_OK;
}

uint32_t DcsClsReleaseStreamBuffer(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  const uint32_t status = DcsClsReleaseLockedStreamBuffer(device);
  return status;
}

uint32_t DcsClsOpenDevice(_tagDCSDEV* device, uint32_t openFlags, uint32_t* secondaryStatus) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t mode = ModeOf(openFlags);
  const bool known = mode == DCS_OPEN_READ || IsWriteMode(mode);
  bool refused{};
  {
    DcsDeviceLock hold(&device->common);
    refused = device->openFlags != 0 || device->bufferAllocated == 0;
    if (!refused && known) {
      ClearStreamState(device);
      device->openFlags = openFlags;
    }
  }
  if (refused) return SVC_NOT_HANDLED;
  if (!known) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_OPENING));
  uint32_t status = OpenSteps(device, openFlags, secondaryStatus);
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: Open of %s with flags %x failed with status %u", device->common.name,
        openFlags, status);
    SUP_IGNORE_STATUS(Teardown(device, false));
  }
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t DcsClsCloseDevice(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (!IsOpen(device)) return SVC_NOT_HANDLED;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_CLOSING));
  const uint32_t status = Teardown(device, true);
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

// The physical device of an open stream goes and comes back while media change under it: the
// catalog hears the end of the stream's use of the old medium and the begin on the new one.
uint32_t DcsClsPhyOpenDevice(_tagDCSDEV* device, uint32_t openFlags) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (!IsOpen(device)) return SVC_NOT_HANDLED;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_OPENING));
  uint32_t status = SVC_OK;
  if (device->physicallyOpen == 0) {
    const DCS_OPEN_CALLS& calls = Calls();
    const uint32_t mode = ModeOf(openFlags);
    const bool raw = IsRaw(device->openFlags);
    status = calls.phyOpen(device, openFlags);
    if (status == SVC_OK && device->mediaMounted != 0 && !raw) {
      status = SignalBegin(device, mode != DCS_OPEN_READ);
    }
    // A raw stream writes no format, so it has none to write anew.
    if (status == SVC_OK && mode == DCS_OPEN_OVERWRITE && !raw) {
      status = calls.reformat(device, openFlags);
      if (status == SVC_OK) status = calls.overwrite(device);
    }
  }
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t DcsClsPhyCloseDevice(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (!IsOpen(device)) return SVC_NOT_HANDLED;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_CLOSING));
  uint32_t status = SVC_OK;
  if (device->physicallyOpen != 0) {
    // A media change follows: the old medium's frames go to it now or never.
    status = PrvDrainWriteQueue(device);
    UpdateMediaStatus(device, device->openFlags);
    const uint32_t closed = Calls().phyClose(device, device->openFlags);
    if (status == SVC_OK) status = closed;
  }
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t DcsClsStartDeviceAccess(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  bool started{};
  {
    DcsDeviceLock hold(&device->common);
    started = device->accessStarted != 0;
  }
  if (started) return SVC_OK;
  const uint32_t status = Calls().deviceCommand(device, DCS_CMD_START_ACCESS);
  if (status != SVC_OK) return status;
  DcsDeviceLock hold(&device->common);
  device->accessStarted = 1;
  return SVC_OK;
}

uint32_t DcsClsStopDeviceAccess(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  bool started{};
  {
    DcsDeviceLock hold(&device->common);
    started = device->accessStarted != 0;
  }
  if (!started) return SVC_OK;
  const uint32_t status = Calls().deviceCommand(device, DCS_CMD_STOP_ACCESS);
  if (status != SVC_OK) return status;
  DcsDeviceLock hold(&device->common);
  device->accessStarted = 0;
  return SVC_OK;
}
