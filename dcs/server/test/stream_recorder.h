// Recording stand-ins for the calls an open, a close and a direct transfer make into the
// other parts of the device controller: each call is logged by name, every fallible step
// can be made to fail by its number, events and locks are real kernel objects counted while
// alive, the pump is a real kernel thread that ends only when it is asked to, and the medium
// is a block array in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcs/record.h"
#include "dcs_fixture.h"
#include "dcsx_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace stream_recorder {

constexpr uint32_t kFault = 4444;

struct Recorder {
  std::vector<std::string> log;
  uint32_t step = 0;    // fallible steps so far
  uint32_t failAt = 0;  // 0: none fails
  uint32_t liveEvents = 0;
  uint32_t liveLocks = 0;
  uint32_t begins = 0;
  uint32_t ends = 0;
  uint32_t phyOpens = 0;
  uint32_t phyCloses = 0;
  uint32_t pins = 0;
  uint32_t unpins = 0;
  uint32_t ltfOpens = 0;
  uint32_t ltfCloses = 0;
  uint32_t ltfResult = 7;
  uint32_t flushStatus = SVC_OK;
  std::atomic<uint32_t> flushes{0};  // read beside the close's own thread
  uint32_t phyCloseStatus = SVC_OK;
  std::vector<uint32_t> commands;
  uint32_t commandStatus = SVC_OK;

  // The pump thread.
  SVC_HANDLE pumpEnded = 0;
  std::atomic<uint32_t> livePumps{0};
  std::atomic<bool> eventsAliveAtPumpEnd{false};

  // The medium of direct transfers: blocks of `deviceBlock` bytes.
  std::vector<uint8_t> medium;
  uint32_t deviceBlock = 0;
  uint64_t devicePosition = 0;
  uint32_t positionStatus = SVC_OK;
  uint32_t writeFailAfter = 0xFFFFFFFF;  // blocks a write takes before it fails
  uint32_t writeFailStatus = DCS_STATUS_PHYSICAL_END;
  bool bogusRead = false;  // the read reports bogusCount blocks of bogusSize
  uint32_t bogusCount = 0;
  uint32_t bogusSize = 0;
  uint32_t frameCalls = 0;

  // The stream of the READ and WRITE requests.
  std::vector<uint8_t> written;
  std::vector<uint8_t> readable;
  uint32_t streamStatus = SVC_OK;
  uint32_t streamTakes = 0xFFFFFFFF;  // bytes the stream takes or gives before streamStatus
  uint32_t lastOptions = 0;
  uint32_t streamCalls = 0;

  uint32_t Step(const char* name) {
    log.emplace_back(name);
    ++step;
    return step == failAt ? kFault : uint32_t{SVC_OK};
  }
  void Note(const char* name) { log.emplace_back(name); }
};

inline Recorder*& Current() {
  static Recorder* current = nullptr;
  return current;
}

inline uint32_t AllocateEvent(const char* name, SVC_HANDLE* handle) {
  uint32_t status = Current()->Step("event");
  if (status == SVC_OK) status = SvcAllocateSignalEvent(name, handle);
  if (status == SVC_OK) ++Current()->liveEvents;
  return status;
}

inline uint32_t ReleaseEvent(SVC_HANDLE handle) {
  Current()->Note("release event");
  --Current()->liveEvents;
  return SvcReleaseSignalEvent(handle);
}

inline uint32_t AllocateLock(const char* name, SVC_HANDLE* handle) {
  uint32_t status = Current()->Step("lock");
  if (status == SVC_OK) status = SvcAllocateResourceLock(name, handle);
  if (status == SVC_OK) ++Current()->liveLocks;
  return status;
}

inline uint32_t ReleaseLock(SVC_HANDLE handle) {
  Current()->Note("release lock");
  --Current()->liveLocks;
  return SvcReleaseResourceLock(handle);
}

inline uint32_t PhyOpen(_tagDCSDEV* device, uint32_t) {
  const uint32_t status = Current()->Step("phy open");
  if (status != SVC_OK) return status;
  ++Current()->phyOpens;
  device->physicallyOpen = 1;
  return SVC_OK;
}

inline uint32_t PhyClose(_tagDCSDEV* device, uint32_t) {
  Current()->Note("phy close");
  ++Current()->phyCloses;
  device->physicallyOpen = 0;
  return Current()->phyCloseStatus;
}

inline uint32_t PumpState(_tagDCSDEV* device) {
  PrvDcsLockDevice(&device->common);
  const uint32_t state = device->pumpState;
  PrvDcsUnlockDevice(&device->common);
  return state;
}

inline void SetPumpState(_tagDCSDEV* device, uint32_t state) {
  PrvDcsLockDevice(&device->common);
  device->pumpState = state;
  PrvDcsUnlockDevice(&device->common);
}

// Waits on the stream's used event like a write pump and ends only at state 2.
inline uint32_t PumpEntry(uint32_t, SVC_VARIANT* arguments) {
  auto* device = static_cast<_tagDCSDEV*>(arguments[0].value.pointer);
  Recorder* recorder = static_cast<Recorder*>(arguments[1].value.pointer);
  while (PumpState(device) == 1) SUP_IGNORE_STATUS(SvcWaitForEvent(device->usedSignal));
  recorder->eventsAliveAtPumpEnd = device->usedSignal != 0 && device->freeSignal != 0;
  SetPumpState(device, 0);
  --recorder->livePumps;
  SUP_IGNORE_STATUS(SvcSignalEvent(recorder->pumpEnded));
  return SVC_OK;
}

inline uint32_t StartPump(_tagDCSDEV* device) {
  Recorder* recorder = Current();
  uint32_t status = recorder->Step("start pump");
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = device;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = recorder;
  SetPumpState(device, 1);
  ++recorder->livePumps;
  status = SvcAllocateThread(PumpEntry, "Dcs: Device Service", 0x20000, 2, arguments);
  if (status != SVC_OK) {
    --recorder->livePumps;
    SetPumpState(device, 0);
  }
  return status;
}

// Asks the pump to stop, wakes it and waits for its end (bounded: a pump that never ends
// fails the test instead of hanging it).
inline void StopPump(_tagDCSDEV* device) {
  Recorder* recorder = Current();
  recorder->Note("stop pump");
  SetPumpState(device, 2);
  SUP_IGNORE_STATUS(SvcSignalEvent(device->freeSignal));
  SUP_IGNORE_STATUS(SvcSignalEvent(device->usedSignal));
  while (recorder->livePumps.load() != 0) {
    if (SvcWaitForEventTimeout(recorder->pumpEnded, 10000) != SVC_OK) {
      ADD_FAILURE() << "the pump did not end";
      return;
    }
  }
}

inline uint32_t BeginRead(_tagDCSDEV*) {
  const uint32_t status = Current()->Step("begin read");
  if (status == SVC_OK) ++Current()->begins;
  return status;
}

inline uint32_t BeginWrite(_tagDCSDEV*) {
  const uint32_t status = Current()->Step("begin write");
  if (status == SVC_OK) ++Current()->begins;
  return status;
}

inline uint32_t EndRead(_tagDCSDEV*, const uint64_t*) {
  Current()->Note("end read");
  ++Current()->ends;
  return SVC_OK;
}

inline uint32_t EndWrite(_tagDCSDEV*, const uint64_t*) {
  Current()->Note("end write");
  ++Current()->ends;
  return SVC_OK;
}

inline uint32_t Overwrite(_tagDCSDEV*) {
  return Current()->Step("overwrite");
}

inline uint32_t Reformat(_tagDCSDEV*, uint32_t) {
  return Current()->Step("reformat");
}

inline uint32_t Dismount(_tagDCSDEV* device) {
  const uint32_t status = Current()->Step("dismount");
  if (status == SVC_OK) device->mediaMounted = 0;
  return status;
}

inline uint32_t UpdatePhysical(_tagDCSDEV*, uint32_t) {
  Current()->Note("update media");
  return SVC_OK;
}

inline uint32_t PinFormatter(SVC_HANDLE, _tagSYSINS** instance) {
  static char formatter;
  const uint32_t status = Current()->Step("pin formatter");
  if (status != SVC_OK) return status;
  ++Current()->pins;
  *instance = reinterpret_cast<_tagSYSINS*>(&formatter);
  return SVC_OK;
}

inline uint32_t UnpinFormatter(_tagSYSINS** instance) {
  Current()->Note("unpin formatter");
  ++Current()->unpins;
  *instance = nullptr;
  return SVC_OK;
}

inline uint32_t LtfOpen(_tagDCSDEV*, uint32_t, uint32_t* result) {
  const uint32_t status = Current()->Step("ltf open");
  if (status != SVC_OK) return status;
  ++Current()->ltfOpens;
  if (result != nullptr) *result = Current()->ltfResult;
  return SVC_OK;
}

inline uint32_t LtfClose(_tagDCSDEV*, uint32_t) {
  Current()->Note("ltf close");
  ++Current()->ltfCloses;
  return SVC_OK;
}

inline uint32_t LtfEndSession(_tagDCSDEV*) {
  Current()->Note("end session");
  return SVC_OK;
}

inline uint32_t FlushWrite(_tagDCSDEV*) {
  Current()->Note("flush");
  ++Current()->flushes;
  return Current()->flushStatus;
}

inline uint32_t DeviceCommand(_tagDCSDEV*, uint32_t command) {
  Current()->commands.push_back(command);
  return Current()->commandStatus;
}

inline uint32_t GetAbsolutePosition(_tagDCSDEV*, uint64_t* block) {
  if (Current()->positionStatus != SVC_OK) return Current()->positionStatus;
  *block = Current()->devicePosition;
  return SVC_OK;
}

// Writes the frame's blocks at the physical position; the device takes `writeFailAfter`
// blocks of one command at most before it fails.
inline uint32_t WriteFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks) {
  Recorder* recorder = Current();
  ++recorder->frameCalls;
  const uint32_t count = std::min(frame->blockCount, recorder->writeFailAfter);
  const uint64_t at = device->physicalPosition * frame->blockSize;
  const uint64_t bytes = uint64_t{count} * frame->blockSize;
  if (recorder->medium.size() < at + bytes) recorder->medium.resize(at + bytes);
  std::memcpy(recorder->medium.data() + at, frame->data, bytes);
  device->physicalPosition += count;
  *blocks = count;
  return count < frame->blockCount ? recorder->writeFailStatus : uint32_t{SVC_OK};
}

// Reads whole device blocks into the frame's 1 MiB from the physical position.
inline uint32_t ReadFrame(_tagDCSDEV* device, DCS_FRAME* frame, uint32_t* blocks) {
  Recorder* recorder = Current();
  ++recorder->frameCalls;
  if (recorder->bogusRead) {
    frame->blockSize = recorder->bogusSize;
    frame->blockCount = *blocks = recorder->bogusCount;
    std::memset(frame->data, 0xEE, DCS_FRAME_BYTES);
    return SVC_OK;
  }
  const uint32_t size = recorder->deviceBlock;
  const uint64_t at = device->physicalPosition * size;
  uint64_t available = recorder->medium.size() > at ? (recorder->medium.size() - at) / size : 0;
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(available, DCS_FRAME_BYTES / size));
  *blocks = count;
  if (count == 0) return DCS_STATUS_END_OF_DATA;
  std::memcpy(frame->data, recorder->medium.data() + at, uint64_t{count} * size);
  frame->blockSize = size;
  frame->blockCount = count;
  device->physicalPosition += count;
  return SVC_OK;
}

inline uint32_t ReadStream(_tagDCSDEV*, uint32_t options, uint32_t* length, void* buffer) {
  Recorder* recorder = Current();
  ++recorder->streamCalls;
  recorder->lastOptions = options;
  uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(recorder->readable.size()));
  n = std::min(n, recorder->streamTakes);
  std::memcpy(buffer, recorder->readable.data(), n);
  *length = n;
  return n < recorder->streamTakes ? uint32_t{SVC_OK} : recorder->streamStatus;
}

inline uint32_t WriteStream(_tagDCSDEV*, uint32_t options, uint32_t* length, const void* data) {
  Recorder* recorder = Current();
  ++recorder->streamCalls;
  recorder->lastOptions = options;
  const uint32_t n = std::min(*length, recorder->streamTakes);
  const auto* bytes = static_cast<const uint8_t*>(data);
  recorder->written.insert(recorder->written.end(), bytes, bytes + n);
  *length = n;
  return n < recorder->streamTakes ? uint32_t{SVC_OK} : recorder->streamStatus;
}

inline const DCS_OPEN_CALLS& Calls() {
  static const DCS_OPEN_CALLS calls = {
      AllocateEvent, ReleaseEvent,   AllocateLock,  ReleaseLock,
      PhyOpen,       PhyClose,       StartPump,     StopPump,
      BeginRead,     EndRead,        BeginWrite,    EndWrite,
      Overwrite,     Reformat,       Dismount,      UpdatePhysical,
      PinFormatter,  UnpinFormatter, LtfOpen,       LtfClose,
      LtfEndSession, FlushWrite,     DeviceCommand, GetAbsolutePosition,
      ReadFrame,     WriteFrame,     ReadStream,    WriteStream,
  };
  return calls;
}

// Installs a fresh recorder for the test's life.
class Scope {
 public:
  Scope() {
    Current() = &recorder_;
    EXPECT_EQ(SvcAllocateSignalEvent("Test: Pump ended", &recorder_.pumpEnded), SVC_OK);
    PrvDcsSetOpenCalls(&Calls());
  }
  ~Scope() {
    PrvDcsSetOpenCalls(nullptr);
    if (recorder_.pumpEnded != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(recorder_.pumpEnded));
    Current() = nullptr;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Recorder& recorder() { return recorder_; }

 private:
  Recorder recorder_;
};

// The first memory drive of a started device controller, pinned, with the recorder in place
// of the other parts; whatever stream a test leaves is closed and its buffer released.
class RecordedDriveTest : public dcs_fixture::DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    StartDcsWithDrives();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device_), SVC_OK);
    scope_ = std::make_unique<Scope>();
  }

  void TearDown() override {
    if (device_ != nullptr) {
      if (device_->openFlags != 0) SUP_IGNORE_STATUS(DcsClsCloseDevice(device_));
      device_->streamMode = DCS_STREAM_NONE;
      if (device_->bufferAllocated != 0) SUP_IGNORE_STATUS(DcsClsReleaseStreamBuffer(device_));
      SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    }
    scope_.reset();
    DcsTest::TearDown();
  }

  Recorder& rec() { return scope_->recorder(); }

  _tagDCSDEV* device_ = nullptr;
  std::unique_ptr<Scope> scope_;
};

}  // namespace stream_recorder
