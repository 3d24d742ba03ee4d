// Test fixture of a drive's stream: the device controller with a file tape drive ("file1"),
// whose record gets its stream set up as an open would (buffer, events, pause lock, frames on
// the free list, physical open, stream mode, pump), and helpers that write and read through
// it and take it down as a close would. A test clock drives the data rate.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "dcs/iopb.h"
#include "dcs_fixture.h"
#include "dcsxstrm_int.h"
#include "memdrive.h"
#include "thread_int.h"

namespace stream_fixture {

namespace fs = std::filesystem;

inline std::atomic<uint64_t>& TestSeconds() {
  static std::atomic<uint64_t> seconds{1000};
  return seconds;
}

inline uint64_t TestClock(void*) {
  return TestSeconds().load() * 1000;
}

// Bytes whose value tells their place, so that order and loss show.
inline std::vector<uint8_t> Filled(size_t size, uint32_t seed = 0) {
  std::vector<uint8_t> bytes(size);
  for (size_t at = 0; at < size; ++at) {
    bytes[at] = static_cast<uint8_t>((at * 131 + seed * 7 + (at >> 12)) & 0xFF);
  }
  return bytes;
}

class StreamTest : public dcs_fixture::DcsTest {
 protected:
  std::string DeviceProfile() override {
    return "[modules]\n"
           "dcs.1=file1,dcsfile\n";
  }

  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    folder_ = ProgramDirectory().parent_path() / "tapes";
    fs::create_directories(folder_);
    memdrive::ClearFiles();
    memdrive::SetFileFolder(folder_.string());
    PrvSetKernelClock(TestClock, nullptr);
    ASSERT_EQ(StartDcs(), SVC_OK);
    drive_ = Instance("file1");
    ASSERT_NE(drive_, 0u);
    ASSERT_EQ(Rel_DcsClsGetDEV(drive_, &device_), SVC_OK);
  }

  void TearDown() override {
    if (device_ != nullptr) {
      if (device_->streamMode != DCS_STREAM_NONE) SUP_IGNORE_STATUS(Close());
      SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    }
    DcsClsReleaseBuffer(&streamBuffer_);
    PrvSetKernelClock(nullptr, nullptr);
    memdrive::ClearFiles();
    DcsTest::TearDown();
  }

  // As the open: the stream buffer, the events and lock, the free list, the physical device,
  // the mode and the pump.
  // `paused`: the test holds the pause from before the pump starts. A write stream overwrites
  // from the first block unless `writeOpen` says append.
  uint32_t Open(uint32_t mode, uint32_t frames = 4, uint32_t returnMarks = 0, bool paused = false,
                uint32_t writeOpen = DCS_OPEN_OVERWRITE) {
    _tagDCSDEV* d = device_;
    d->frameCount = frames;
    // The drive's stream buffer as the device controller makes it (where its frames lie
    // decides how fast the kernel copies into them): zeroed when made, kept as it is from one
    // open to the next.
    if (streamBuffer_.data == nullptr || streamFrames_ != frames) {
      DcsClsReleaseBuffer(&streamBuffer_);
      streamFrames_ = 0;
      const uint32_t made = DcsClsAllocateBuffer(frames, &streamBuffer_);
      if (made != SVC_OK) return made;
      streamFrames_ = frames;
    }
    d->buffer = streamBuffer_;
    d->bufferBytes = uint64_t{frames} * DCS_FRAME_BYTES;
    d->bufferAllocated = 1;
    PrvStreamClear(d);
    uint32_t status = SvcAllocateSignalEvent("Dcs: Used Sig", &d->usedSignal);
    if (status == SVC_OK) status = SvcAllocateSignalEvent("Dcs: Free Sig", &d->freeSignal);
    if (status == SVC_OK) status = SvcAllocateResourceLock("Dcs: Svc Lock", &d->svcLock);
    if (status == SVC_OK) status = PrvStreamFillFreeList(d);
    if (status == SVC_OK)
      status = PrvPhyOpenDevice(d, mode == DCS_STREAM_READ ? DCS_OPEN_READ : writeOpen);
    if (status != SVC_OK) return status;
    d->returnMarks = returnMarks;
    d->streamMode = mode;
    if (paused) SUP_IGNORE_STATUS(DcsClsPause(d));
    return PrvAllocateServiceThread(d);
  }

  // As the close: flush a write stream, stop the pump, close the device, release the rest;
  // the flush status is the result.
  uint32_t Close() {
    _tagDCSDEV* d = device_;
    uint32_t status = SVC_OK;
    if (d->streamMode == DCS_STREAM_WRITE) status = DcsClsFlushWrite(d);
    PrvReleaseServiceThread(d);
    const uint32_t closed = PrvPhyCloseDevice(d, 0);
    if (status == SVC_OK) status = closed;
    SUP_IGNORE_STATUS(SvcReleaseResourceLock(d->svcLock));
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(d->freeSignal));
    SUP_IGNORE_STATUS(SvcReleaseSignalEvent(d->usedSignal));
    d->svcLock = d->freeSignal = d->usedSignal = 0;
    d->streamMode = DCS_STREAM_NONE;
    d->bufferAllocated = 0;
    d->buffer = DCS_BUFFER{};
    return status;
  }

  uint32_t Write(const std::vector<uint8_t>& bytes, uint32_t* taken = nullptr,
                 uint32_t options = 1) {
    uint32_t length = static_cast<uint32_t>(bytes.size());
    uint32_t status = DcsClsWriteEx(device_, options, &length, bytes.data());
    if (taken != nullptr) *taken = length;
    return status;
  }

  // Reads `size` bytes; `got` says how many came.
  uint32_t Read(size_t size, std::vector<uint8_t>* bytes, uint32_t options = 1) {
    bytes->assign(size, 0xEE);
    uint32_t length = static_cast<uint32_t>(size);
    uint32_t status = DcsClsReadEx(device_, options, &length, bytes->data());
    bytes->resize(length);
    return status;
  }

  uint64_t Logical() {
    PrvDcsLockDevice(&device_->common);
    const uint64_t block = device_->logicalPosition;
    PrvDcsUnlockDevice(&device_->common);
    return block;
  }

  uint32_t QueuedFrames() {
    PrvDcsLockDevice(&device_->common);
    uint32_t count = 0;
    for (auto* f = static_cast<DCS_FRAME*>(device_->usedFrames); f != nullptr; f = f->next) ++count;
    if (device_->stream.pumpFrame != nullptr) ++count;
    PrvDcsUnlockDevice(&device_->common);
    return count;
  }

  memdrive::MediumContents Medium() {
    memdrive::MediumContents contents{};
    EXPECT_TRUE(memdrive::ReadMedium("file1", &contents));
    return contents;
  }

  // Writes the bytes and closes, so a read stream finds them.
  void Record(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
    ASSERT_EQ(Write(bytes), SVC_OK);
    ASSERT_EQ(Close(), SVC_OK);
  }

  fs::path folder_;
  SVC_HANDLE drive_ = 0;
  _tagDCSDEV* device_ = nullptr;
  DCS_BUFFER streamBuffer_{};
  uint32_t streamFrames_ = 0;
};

}  // namespace stream_fixture
