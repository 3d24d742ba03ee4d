// A drive's stream through its frames and pump on the file tape drive: what a write queues
// and leaves on the medium, reads back, device faults deferred to the client, the pump's
// stop, and the data rate.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crsstandin.h"
#include "dcs/crs.h"
#include "dcs/devclass.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "stream_fixture.h"

namespace {

using stream_fixture::Filled;
using stream_fixture::StreamTest;
using stream_fixture::TestSeconds;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMiB = DCS_FRAME_BYTES;

// The bytes a medium holds for the data: zero-filled to whole blocks.
std::string OnMedium(const std::vector<uint8_t>& data, uint32_t block = kBlock) {
  std::string bytes(data.begin(), data.end());
  if (bytes.size() % block != 0) bytes.append(block - bytes.size() % block, '\0');
  return bytes;
}

// Waits on the pump's frame-done signal until the pump parked an error (bounded).
uint32_t WaitForParkedError(_tagDCSDEV* device) {
  for (int round = 0; round < 100; ++round) {
    const uint32_t parked = PrvGetDeferredError(device);
    if (parked != SVC_OK) return parked;
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(device->stream.frameDone, 100));
  }
  return SVC_OK;
}

struct FrameCase {
  uint32_t size;
  uint64_t logicalBeforeFlush;  // blocks released to the pump by the write itself
  uint64_t blocksAfterFlush;
};

class FrameTest : public StreamTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, WritesQueueWholeFramesAndTheFlushFillsTheLastBlock) {
  const FrameCase& c = GetParam();
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const std::vector<uint8_t> data = Filled(c.size);
  uint32_t taken = 0xDEAD;
  ASSERT_EQ(Write(data, &taken), SVC_OK);
  EXPECT_EQ(taken, c.size);
  EXPECT_EQ(Logical(), c.logicalBeforeFlush) << "a full frame goes to the pump at once";
  uint32_t free = 0;
  ASSERT_EQ(DcsClsGetFrameFreeSpace(device_, &free), SVC_OK);
  EXPECT_EQ(free, kMiB - c.size % kMiB) << "what stays in the client's frame";
  ASSERT_EQ(DcsClsFlushWrite(device_), SVC_OK);
  EXPECT_EQ(Logical(), c.blocksAfterFlush);
  EXPECT_EQ(QueuedFrames(), 0u) << "the flush returns once every frame is on the medium";
  EXPECT_EQ(device_->stream.blocksWritten.load(), c.blocksAfterFlush);
  ASSERT_EQ(Close(), SVC_OK);
  const memdrive::MediumContents medium = Medium();
  EXPECT_EQ(medium.layout, std::string(c.blocksAfterFlush, 'D'));
  EXPECT_TRUE(medium.bytes == OnMedium(data)) << "every byte in order, the rest zeros";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameTest,
                         ::testing::Values(FrameCase{0, 0, 0}, FrameCase{1, 0, 1},
                                           FrameCase{4095, 0, 1}, FrameCase{4096, 0, 1},
                                           FrameCase{kMiB, 256, 256}, FrameCase{kMiB + 1, 256, 257},
                                           FrameCase{5 * kMiB + 7, 5 * 256, 5 * 256 + 1}));

TEST_F(StreamTest, ABlockSizeThatDoesNotDivideAFrameFillsWholeBlocksOnly) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(DcsClsSetLogicalBlockSize(device_, 3000), SVC_OK);
  const std::vector<uint8_t> data = Filled(kMiB);
  ASSERT_EQ(Write(data), SVC_OK);
  EXPECT_EQ(Logical(), 349u) << "349 blocks of 3000 bytes fill a frame; the rest starts the next";
  ASSERT_EQ(Close(), SVC_OK);
  const memdrive::MediumContents medium = Medium();
  EXPECT_EQ(medium.layout, std::string(350, 'D'));
  EXPECT_EQ(medium.blockSize, 3000u);
  EXPECT_TRUE(medium.bytes == OnMedium(data, 3000));
}

TEST_F(StreamTest, AWriteOnAReadStreamTakesNothing) {
  Record(Filled(kBlock));
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  uint32_t taken = 0xDEAD;
  EXPECT_EQ(Write(Filled(100), &taken), DCS_STATUS_NO_STREAM);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(DcsClsFlushWrite(device_), DCS_STATUS_NO_STREAM);
}

TEST_F(StreamTest, ABlockSizeOrOptionsChangeStartsANewFrame) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const std::vector<uint8_t> first = Filled(100, 1);
  const std::vector<uint8_t> second = Filled(200, 2);
  const std::vector<uint8_t> third = Filled(300, 3);
  ASSERT_EQ(Write(first), SVC_OK);
  ASSERT_EQ(DcsClsSetLogicalBlockSize(device_, 8192), SVC_OK);
  ASSERT_EQ(Write(second), SVC_OK);
  EXPECT_EQ(Logical(), 1u) << "the 4096-byte frame went out before the 8192-byte one began";
  ASSERT_EQ(Write(third, nullptr, 0), SVC_OK);
  EXPECT_EQ(Logical(), 2u) << "bytes of other options never share a frame";
  ASSERT_EQ(Close(), SVC_OK);
  const memdrive::MediumContents medium = Medium();
  EXPECT_EQ(medium.layout, "DDD");
  const std::string expected =
      OnMedium(first, 4096) + OnMedium(second, 8192) + OnMedium(third, 8192);
  EXPECT_TRUE(medium.bytes == expected);
}

// A record of other options begins a frame: queued ahead, the frame position is where it lands.
TEST_F(StreamTest, StartingAFrameForOtherOptionsMovesTheFramePositionToTheNextBlock) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const std::vector<uint8_t> first = Filled(100, 1);
  const std::vector<uint8_t> second = Filled(300, 2);
  ASSERT_EQ(Write(first, nullptr, 1), SVC_OK);
  DCS_POSITION at{};
  ASSERT_EQ(PrvStartFrameForOptions(device_, 1), SVC_OK);
  ASSERT_EQ(DcsClsGetFramePosition(device_, &at), SVC_OK);
  EXPECT_EQ(at.first, 0u) << "the same options share the frame";
  EXPECT_EQ(at.second & 0xFFFFFFu, 100u);
  ASSERT_EQ(PrvStartFrameForOptions(device_, 0), SVC_OK);
  ASSERT_EQ(DcsClsGetFramePosition(device_, &at), SVC_OK);
  EXPECT_EQ(at.first, 1u);
  EXPECT_EQ(at.second & 0xFFFFFFu, 0u);
  ASSERT_EQ(Write(second, nullptr, 0), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  const memdrive::MediumContents medium = Medium();
  EXPECT_EQ(medium.layout, "DD");
  EXPECT_TRUE(medium.bytes == OnMedium(first, 4096) + OnMedium(second, 4096))
      << "the second write began at the block the position named";
}

TEST_F(StreamTest, StartingAFrameOnAReadStreamDoesNothing) {
  Record(Filled(100, 1));
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  EXPECT_EQ(PrvStartFrameForOptions(device_, 7), SVC_OK);
  EXPECT_EQ(Logical(), 0u);
}

// An append open starts at the end of the recorded data; an overwrite at the first block.
TEST_F(StreamTest, TheFileDriveAppendsAtTheEndOfItsData) {
  const std::vector<uint8_t> first = Filled(5000, 1);
  const std::vector<uint8_t> second = Filled(3000, 2);
  Record(first);
  ASSERT_EQ(Open(DCS_STREAM_WRITE, 4, 0, false, DCS_OPEN_APPEND), SVC_OK);
  ASSERT_EQ(Write(second), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  EXPECT_TRUE(Medium().bytes == OnMedium(first) + OnMedium(second));
  Record(second);
  EXPECT_TRUE(Medium().bytes == OnMedium(second)) << "the overwrite erased what lay beyond";
}

TEST_F(StreamTest, WrittenBytesReadBackInOrderAcrossFrames) {
  const std::vector<uint8_t> data = Filled(3 * kMiB + 12345);
  Record(data);
  ASSERT_EQ(Open(DCS_STREAM_READ, 2), SVC_OK);
  std::vector<uint8_t> back;
  std::vector<uint8_t> piece;
  // Pieces that do not line up with blocks or frames.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{kMiB}, size_t{777777}, size_t{kMiB}}) {
    ASSERT_EQ(Read(size, &piece), SVC_OK);
    back.insert(back.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(Read(kMiB, &piece), DCS_STATUS_END_OF_DATA) << "the end of the data ends the read";
  back.insert(back.end(), piece.begin(), piece.end());
  const std::string expected = OnMedium(data);
  ASSERT_EQ(back.size(), expected.size());
  EXPECT_TRUE(std::memcmp(back.data(), expected.data(), back.size()) == 0);
}

TEST_F(StreamTest, TheFileDriveKeepsItsMediumAcrossARestart) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const std::vector<uint8_t> data = Filled(2 * kMiB + 10);
  ASSERT_EQ(Write(data), SVC_OK);
  ASSERT_EQ(DcsClsWriteMarks(device_, 1, DCS_MARK_SETMARK), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  memdrive::ClearFiles();  // the drive forgets all it held in memory
  memdrive::SetFileFolder(folder_.string());
  ASSERT_EQ(Open(DCS_STREAM_READ, 4, 1), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(3 * kMiB, &back), DCS_STATUS_SETMARK);
  EXPECT_TRUE(std::string(back.begin(), back.end()) == OnMedium(data));
}

// The run table is rewritten (through a temporary file) only by a close after a change: a
// blocked temporary name fails a write stream's close but not a read stream's, and the table
// of the failed close is saved by the next one once the name is free again.
TEST_F(StreamTest, TheFileDriveRewritesItsRunTableOnlyAfterAChangeAndReportsAFailedRewrite) {
  const std::vector<uint8_t> first = Filled(5000, 1);
  const std::vector<uint8_t> second = Filled(3000, 2);
  Record(first);
  const std::filesystem::path blocker = folder_ / "file1.tape.runs.new";
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(first.size(), &back), SVC_OK);
  EXPECT_EQ(Close(), SVC_OK) << "a read stream's close rewrote the run table";
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(Write(second), SVC_OK);
  EXPECT_NE(Close(), SVC_OK) << "a failed rewrite of the run table went unreported";
  std::filesystem::remove(blocker);
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  memdrive::ClearFiles();  // the drive forgets all it held in memory
  memdrive::SetFileFolder(folder_.string());
  EXPECT_TRUE(Medium().bytes == OnMedium(second)) << "the changed table was not saved again";
}

TEST_F(StreamTest, TheFileDriveAnswersItsMediumIdAndSerialOnlyWhenSwitchedOn) {
  auto ask = [this](uint32_t code, DCS_IOPB* iopb) {
    EXPECT_EQ(DcsClsSetupIopb(iopb, code), SVC_OK);
    return DcsClsExecute(device_, iopb);
  };
  DCS_IOPB iopb;
  EXPECT_EQ(ask(DCS_IOCMD_GET_MEDIA_GUID, &iopb), SVC_NOT_HANDLED);
  EXPECT_EQ(ask(DCS_IOCMD_GET_MEDIA_SERIAL, &iopb), SVC_NOT_HANDLED);
  SVC_GUID id{};
  for (uint32_t at = 0; at < sizeof id; ++at) reinterpret_cast<uint8_t*>(&id)[at] = 0x10 + at;
  memdrive::SetMediumGuid(&id);
  memdrive::SetMediumSerial("SER0042");
  ASSERT_EQ(ask(DCS_IOCMD_GET_MEDIA_GUID, &iopb), SVC_OK);
  EXPECT_EQ(std::memcmp(iopb.bytes + DCS_IOPB_RESULT_ID, &id, sizeof id), 0);
  ASSERT_EQ(ask(DCS_IOCMD_GET_MEDIA_SERIAL, &iopb), SVC_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(iopb.bytes + DCS_IOPB_RESULT_ID), "SER0042");
  memdrive::SetMediumGuid(nullptr);
  EXPECT_EQ(ask(DCS_IOCMD_GET_MEDIA_GUID, &iopb), SVC_NOT_HANDLED);
}

// The file drive takes a whole frame in one transfer unless its settings ask for less; either
// way the medium gets every byte in order.
class TransferTest : public StreamTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The drives' settings beside the instance list, read at the drive's start.
  std::string DeviceProfile() override {
    const std::string limit = "maximumTransferSize=" + std::to_string(GetParam() >> 10) + "\n";
    WriteConfig("krdevices.ini", GetParam() == kMiB ? "" : "[class.tape]\n" + limit);
    return StreamTest::DeviceProfile();
  }
};

TEST_P(TransferTest, EachFrameGoesOutInTransfersOfTheDrivesSize) {
  const uint32_t transfer = GetParam();
  EXPECT_EQ(device_->maximumTransferSize, transfer);
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const uint32_t before = memdrive::Calls(DCS_IOCMD_PHY_WRITE);
  const std::vector<uint8_t> data = Filled(2 * kMiB, 5);
  ASSERT_EQ(Write(data), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  EXPECT_EQ(memdrive::Calls(DCS_IOCMD_PHY_WRITE) - before, 2 * (kMiB / transfer));
  EXPECT_TRUE(Medium().bytes == OnMedium(data));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransferTest, ::testing::Values(kMiB, 256u << 10, 64u << 10));

// ---- Faults ----

// A write that fails after some blocks or before any: the frame counts what the device wrote
// and the rest is written again from there, never a block lost or twice.
TEST_F(StreamTest, AFailedDeviceWriteComesBackFromTheFlushAndTheRestIsRetried) {
  constexpr uint32_t kWriteProtected = 4039;
  const struct {
    const char* what;
    bool beforeAnyBlock;  // the command fails as a whole, else after `written` blocks
    uint32_t status;
    uint32_t written;
  } kCases[] = {
      {"the medium ends after three blocks", false, DCS_STATUS_PHYSICAL_END, 3},
      {"the command fails before the medium moves", true, kWriteProtected, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    memdrive::ClearFiles();
    ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
    const std::vector<uint8_t> data = Filled(16 * kBlock);
    if (c.beforeAnyBlock)
      memdrive::SetFault(DCS_IOCMD_PHY_WRITE, c.status);
    else
      memdrive::SetWriteFault(c.status, c.written);
    ASSERT_EQ(Write(data), SVC_OK) << "the write only queues";
    ASSERT_EQ(DcsClsPadToBlock(device_), SVC_OK);
    ASSERT_EQ(PrvFlushWriteFrame(device_), SVC_OK);
    ASSERT_EQ(WaitForParkedError(device_), c.status);
    memdrive::SetFault(DCS_IOCMD_PHY_WRITE, SVC_OK);
    EXPECT_EQ(device_->stream.blocksWritten.load(), c.written)
        << "counted as the device wrote them";
    EXPECT_EQ(PrvPhysicalPosition(device_), c.written);
    EXPECT_EQ(DcsClsFlushWrite(device_), c.status);
    EXPECT_EQ(DcsClsFlushWrite(device_), SVC_OK) << "taken once; the rest follows";
    EXPECT_EQ(PrvPhysicalPosition(device_), 16u);
    EXPECT_EQ(device_->stream.blocksWritten.load(), 16u);
    ASSERT_EQ(Close(), SVC_OK);
    const memdrive::MediumContents medium = Medium();
    EXPECT_EQ(medium.layout, std::string(16, 'D'));
    EXPECT_TRUE(medium.bytes == OnMedium(data));
  }
}

TEST_F(StreamTest, AFailedDeviceWriteComesBackFromTheNextWriteThatFindsNoFrame) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE, 2), SVC_OK);
  const std::vector<uint8_t> first = Filled(kMiB, 1);
  const std::vector<uint8_t> second = Filled(kMiB, 2);
  const std::vector<uint8_t> third = Filled(5000, 3);
  memdrive::SetWriteFault(DCS_STATUS_LOGICAL_END, 3);
  ASSERT_EQ(Write(first), SVC_OK);
  ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_LOGICAL_END);
  ASSERT_EQ(Write(second), SVC_OK) << "a free frame was there: nothing to report yet";
  uint32_t taken = 0xDEAD;
  EXPECT_EQ(Write(third, &taken), DCS_STATUS_LOGICAL_END);
  EXPECT_EQ(taken, 0u);
  ASSERT_EQ(Write(third, &taken), SVC_OK);
  EXPECT_EQ(taken, third.size());
  ASSERT_EQ(Close(), SVC_OK);
  std::vector<uint8_t> all(first);
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  EXPECT_TRUE(Medium().bytes == OnMedium(all)) << "every byte once, in order";
}

// A medium with software encryption: the stand-in cipher changes every byte.
class EncryptedStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    settings_.algorithm = kAlgorithm;
    ASSERT_EQ(crs_standin::Create("Encryption Driver (256-bit AES)", &settings_, &crs_), SVC_OK);
    device_->mediaMounted = 1;
    device_->media.encryptionMode = CRS_MODE_SOFTWARE;
    device_->media.encryptionAlgorithm = kAlgorithm;
    std::strcpy(device_->media.keyText, "stream passphrase");
  }

  void TearDown() override {
    if (device_ != nullptr && device_->streamMode != DCS_STREAM_NONE) SUP_IGNORE_STATUS(Close());
    if (crs_ != 0) crs_standin::Release(crs_);
    StreamTest::TearDown();
  }

  static constexpr uint32_t kAlgorithm = 0x80000004;
  static constexpr uint32_t kEncrypt = 0;  // options without the bypass bit
  crs_standin::Settings settings_;
  SVC_HANDLE crs_ = 0;
};

TEST_F(EncryptedStreamTest, ARetriedWriteStillEncryptsEveryBlockAtItsPosition) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const std::vector<uint8_t> data = Filled(16 * kBlock + kMiB);
  memdrive::SetWriteFault(DCS_STATUS_PHYSICAL_END, 3);
  ASSERT_EQ(Write(data, nullptr, kEncrypt), SVC_OK);
  EXPECT_EQ(DcsClsFlushWrite(device_), DCS_STATUS_PHYSICAL_END);
  EXPECT_EQ(DcsClsFlushWrite(device_), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  std::string stored = Medium().bytes;
  ASSERT_EQ(stored.size(), data.size());
  size_t same = 0;
  for (size_t at = 0; at < stored.size(); ++at)
    same += static_cast<uint8_t>(stored[at]) == data[at];
  EXPECT_EQ(same, 0u) << "no byte reached the medium in the clear";
  // A read stream decrypts each block with its own block number, the retried ones too, the
  // first blocks of every frame included.
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  std::vector<uint8_t> back;
  ASSERT_EQ(Read(data.size(), &back, kEncrypt), SVC_OK);
  ASSERT_EQ(back.size(), data.size());
  for (size_t at = 0; at < data.size(); at += kBlock) {
    ASSERT_TRUE(std::memcmp(back.data() + at, data.data() + at, kBlock) == 0)
        << "block " << at / kBlock << " came back other than written";
  }
}

// A client's pause, held on a thread of its own until it goes.
class HeldPause {
 public:
  explicit HeldPause(_tagDCSDEV* device)
      : thread_([this, device] {
          EXPECT_EQ(DcsClsPause(device), SVC_OK);
          paused_.set_value();
          resume_.get_future().wait();
          EXPECT_EQ(DcsClsResume(device), SVC_OK);
        }) {
    paused_.get_future().wait();
  }
  HeldPause(const HeldPause&) = delete;
  HeldPause& operator=(const HeldPause&) = delete;
  ~HeldPause() {
    resume_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> paused_;
  std::promise<void> resume_;
  std::thread thread_;
};

// The task signals a drive sends, caught in place of the catalog; its other calls succeed. The
// task answers the first Busy() signals 1055, as one that cannot take them yet.
struct TaskSignals {
  static std::vector<DTBTSK_SIG>& Sent() {
    static std::vector<DTBTSK_SIG> sent;
    return sent;
  }
  static uint32_t& Busy() {
    static uint32_t busy = 0;
    return busy;
  }
  // The pauses the drive took between its asks, on the kernel clock's sleep.
  static std::vector<uint32_t>& Sleeps() {
    static std::vector<uint32_t> sleeps;
    return sleeps;
  }
  static void Sleep(uint32_t ms, void*) { Sleeps().push_back(ms); }
  static uint32_t Control(SVC_HANDLE, const SVC_GUID*, uint32_t, SVC_VARIANT*) { return SVC_OK; }
  static uint32_t NewMedia(SVC_HANDLE, uint32_t, const DCSMED*) { return SVC_OK; }
  static uint32_t Property(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t, uint32_t, const void*) {
    return SVC_OK;
  }
  static uint32_t Element(SVC_HANDLE, const SVC_GUID*, uint32_t, SVC_GUID*) { return SVC_OK; }
  static uint32_t Map(SVC_HANDLE, const SVC_GUID*, SVC_GUID*) { return SVC_OK; }
  static uint32_t Task(SVC_HANDLE, DTBTSK_SIG* record) {
    Sent().push_back(*record);
    if (Busy() == 0) return SVC_OK;
    --Busy();
    return DCS_STATUS_WAIT;
  }
};
constexpr DCS_SIGNAL_CALLS kCaught = {TaskSignals::Control,  TaskSignals::NewMedia,
                                      TaskSignals::Property, TaskSignals::Element,
                                      TaskSignals::Map,      TaskSignals::Task};

// The drive allocated for a task, as a backup's is, its signals caught.
class TaskStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    TaskSignals::Sent().clear();
    TaskSignals::Busy() = 0;
    TaskSignals::Sleeps().clear();
    PrvDcsSetSignalCalls(&kCaught);
    PrvSetKernelSleep(TaskSignals::Sleep, nullptr);
    PrvDcsLockDevice(&device_->common);
    device_->catalogContext = 0x55;
    device_->catalogView = 0x77;
    device_->common.taskHandle = kTask;
    device_->media.mediaObjectId = kMedium;
    PrvDcsUnlockDevice(&device_->common);
  }

  void TearDown() override {
    if (device_ != nullptr) {
      PrvDcsLockDevice(&device_->common);
      device_->catalogContext = 0;
      device_->catalogView = 0;
      device_->common.taskHandle = 0;
      PrvDcsUnlockDevice(&device_->common);
    }
    PrvSetKernelSleep(nullptr, nullptr);
    PrvDcsSetSignalCalls(nullptr);
    StreamTest::TearDown();
  }

  // The device errors signalled: where the medium's data stops and the status.
  static std::vector<std::pair<uint64_t, uint32_t>> DeviceErrors() {
    std::vector<std::pair<uint64_t, uint32_t>> errors;
    for (const DTBTSK_SIG& s : TaskSignals::Sent()) {
      if (s.code != DCS_SIG_DEVICE_ERROR) continue;
      EXPECT_EQ(s.task, kTask);
      EXPECT_EQ(std::memcmp(&s.currentObjectId, &kMedium, sizeof kMedium), 0) << "the medium";
      errors.emplace_back(uint64_t{s.words[2]} | uint64_t{s.words[3]} << 32, s.words[14]);
    }
    return errors;
  }

  static constexpr SVC_HANDLE kTask = 0x123456789ull;
  static constexpr SVC_GUID kMedium = {{0x11, 0x22, 0x33, 0x44}};
};

// A frame position as the objects' ends are given: the block, then the kind in the top byte.
constexpr uint64_t FramePosition(uint64_t block) {
  return block | uint64_t{DCS_POSITION_FRAME} << 56;
}

// A physical close under write-behind, with the client holding the pause as the formatter does
// while the catalog changes the medium: the frames queued go to their own medium first. At its
// end they stay queued and go on on the next medium behind what is written there first (its
// headers); a medium that takes no more for another reason fails the close with the device's
// status and the frames are dropped, and the drive's task is told where the medium's data
// stops, so the objects that ended in the dropped frames count failed; a task that cannot take
// that yet (1055) is asked again until it does. The next medium never gets an old frame before
// its own.
TEST_F(TaskStreamTest, APhysicalCloseWritesTheQueuedFramesToTheirMediumFirst) {
  constexpr uint32_t kWriteProtected = 4039;
  constexpr uint32_t kBefore = 3;  // blocks the pump's failed write put on the medium
  const struct {
    const char* what;
    uint32_t retry;  // how the close's write of the rest ends (the device writes nothing)
    uint32_t closeStatus;
    bool carried;       // the rest goes on on the next medium
    bool clientPauses;  // else the close pauses the pump itself
    uint32_t busy;      // the task's 1055 answers before it takes a signal
    bool pumpAgain = false;  // the pump meets the end again before the client's pause
  } kCases[] = {
      {"the medium takes the rest", SVC_OK, SVC_OK, false, true, 0},
      {"the medium takes the rest, the pump not paused", SVC_OK, SVC_OK, false, false, 0},
      {"the medium ended", DCS_STATUS_PHYSICAL_END, SVC_OK, true, true, 0},
      {"the medium ended, met again by the pump", DCS_STATUS_PHYSICAL_END, SVC_OK, true, true, 0,
       true},
      {"the medium takes no more", kWriteProtected, kWriteProtected, false, true, 0},
      {"the medium takes no more, the task busy", kWriteProtected, kWriteProtected, false, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    memdrive::ClearFiles();
    TaskSignals::Sent().clear();
    TaskSignals::Sleeps().clear();
    TaskSignals::Busy() = c.busy;
    ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
    device_->openFlags = DCS_OPEN_OVERWRITE | DCS_OPEN_RAW;
    const std::vector<uint8_t> data = Filled(3 * kMiB, 5);
    const std::vector<uint8_t> head(data.begin(), data.begin() + kBefore * kBlock);
    const std::vector<uint8_t> rest(data.begin() + kBefore * kBlock, data.end());
    memdrive::SetWriteFault(DCS_STATUS_PHYSICAL_END, kBefore);
    ASSERT_EQ(Write(data), SVC_OK) << "the write only queues";
    ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_PHYSICAL_END);
    if (c.pumpAgain) {
      // The client takes the error; the pump tries the frame again before the client pauses.
      memdrive::SetWriteFault(DCS_STATUS_PHYSICAL_END, 0);
      PrvClearDeferredError(device_);
      ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_PHYSICAL_END);
    }
    if (c.retry != SVC_OK) memdrive::SetWriteFault(c.retry, 0);
    std::optional<HeldPause> client;
    if (c.clientPauses) client.emplace(device_);
    const uint32_t queued = QueuedFrames();
    ASSERT_GT(queued, 0u);
    // The pump's second end stays parked through the change (the client took the first).
    if (!c.pumpAgain) PrvClearDeferredError(device_);
    EXPECT_EQ(DcsClsPhyCloseDevice(device_), c.closeStatus);
    using Errors = std::vector<std::pair<uint64_t, uint32_t>>;
    const Errors signalled = c.closeStatus == SVC_OK
                                 ? Errors()
                                 : Errors(c.busy + 1, {FramePosition(kBefore), c.closeStatus});
    EXPECT_EQ(DeviceErrors(), signalled) << "asked until the task took it";
    EXPECT_EQ(TaskSignals::Busy(), 0u) << "the task took the device error";
    EXPECT_EQ(TaskSignals::Sleeps(), std::vector<uint32_t>(c.busy, 3000u));
    EXPECT_EQ(QueuedFrames(), c.carried ? queued : 0u);
    EXPECT_EQ(device_->physicallyOpen, 0u);
    const memdrive::MediumContents medium = Medium();
    EXPECT_TRUE(medium.bytes == OnMedium(c.retry == SVC_OK ? data : head))
        << medium.bytes.size() << " bytes on the medium";
    // The next medium (the same file, emptied) gets its header first, as a media change writes
    // it, then what goes on there.
    memdrive::ClearFiles();
    ASSERT_EQ(DcsClsPhyOpenDevice(device_, DCS_OPEN_OVERWRITE | DCS_OPEN_RAW), SVC_OK);
    const std::vector<uint8_t> header = Filled(kBlock, 9);
    uint32_t length = kBlock;
    ASSERT_EQ(DcsClsDirectWrite(device_, 1, &length, header.data()), SVC_OK);
    // The frames carried go on behind the header, and the stream's position counts them: what
    // is written next is named where it lands (before, the position left them out, and the
    // records written on the next medium were named in the carried data).
    uint64_t goesOn = 0;
    ASSERT_EQ(DcsClsCarryWritePosition(device_, &goesOn), SVC_OK);
    EXPECT_EQ(goesOn, 1u) << "the header's one block";
    DCS_POSITION at{};
    ASSERT_EQ(DcsClsGetFramePosition(device_, &at), SVC_OK);
    EXPECT_EQ(at.first, goesOn + (c.carried ? rest.size() / kBlock : 0));
    client.reset();
    const std::vector<uint8_t> next = Filled(kMiB, 6);
    ASSERT_EQ(Write(next), SVC_OK);
    EXPECT_EQ(DcsClsFlushWrite(device_), SVC_OK);
    std::string wanted = OnMedium(header);
    if (c.carried) wanted += OnMedium(rest);
    wanted += OnMedium(next);
    EXPECT_TRUE(Medium().bytes == wanted) << Medium().bytes.size() << " bytes on the next medium";
    device_->openFlags = 0;
    ASSERT_EQ(Close(), SVC_OK);
  }
}

TEST_F(StreamTest, AFailingFlushStillClosesAndReturnsItsStatus) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  memdrive::SetWriteFault(DCS_STATUS_PHYSICAL_END, 0);
  ASSERT_EQ(Write(Filled(kBlock)), SVC_OK);
  EXPECT_EQ(Close(), DCS_STATUS_PHYSICAL_END);
  EXPECT_EQ(PrvPumpState(device_), 0u) << "the pump ended before the close returned";
  EXPECT_EQ(device_->physicallyOpen, 0u);
  EXPECT_EQ(memdrive::Calls(DCS_IOCMD_PHY_CLOSE), 1u);
}

TEST_F(StreamTest, TheStopJoinsAPumpParkedOnAnError) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  memdrive::SetWriteFault(DCS_STATUS_PHYSICAL_END, 1);
  ASSERT_EQ(Write(Filled(kMiB)), SVC_OK);
  ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_PHYSICAL_END);
  PrvReleaseServiceThread(device_);
  EXPECT_EQ(PrvPumpState(device_), 0u);
  EXPECT_EQ(PrvGetDeferredError(device_), SVC_OK) << "stopping clears the parked error";
  EXPECT_EQ(device_->stream.errorCleared, 0u) << "the pump's events are gone";
  EXPECT_EQ(device_->stream.frameDone, 0u);
}

TEST_F(StreamTest, ASecondPumpIsRefused) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  const SVC_HANDLE events[] = {device_->stream.errorCleared, device_->stream.frameDone};
  EXPECT_EQ(PrvAllocateServiceThread(device_), SVC_NOT_HANDLED);
  EXPECT_EQ(device_->stream.errorCleared, events[0]) << "the running pump keeps its events";
  EXPECT_EQ(device_->stream.frameDone, events[1]);
  ASSERT_EQ(Write(Filled(kMiB)), SVC_OK);
  EXPECT_EQ(DcsClsFlushWrite(device_), SVC_OK) << "and still moves frames";
}

// A pause gets in behind the frame the pump is moving: a pump that took its lock again at
// once would fill every free frame first (and a seek would throw all of them away).
TEST_F(StreamTest, APauseWaitsForTheFrameInFlightNotForTheWholeReadAhead) {
  constexpr uint32_t kFrames = 16;
  const std::vector<uint8_t> bytes = Filled(size_t{kFrames} * kMiB);
  Record(bytes);
  ASSERT_EQ(Open(DCS_STREAM_READ, kFrames), SVC_OK);
  std::vector<uint8_t> first;
  ASSERT_EQ(Read(1, &first), SVC_OK);  // the pump is under way
  // Counted from the pause's ask, not from the read: a test thread held up after its read
  // lets the pump go on meanwhile, as it should.
  const uint32_t asked = device_->stream.blocksRead.load();
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);
  // The frame in flight when the pause asked and at most one the pump had already set out for.
  EXPECT_LE(device_->stream.blocksRead.load(), asked + 2u * (kMiB / kBlock));
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
  std::vector<uint8_t> rest;
  ASSERT_EQ(Read(bytes.size() - 1, &rest), SVC_OK);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, bytes) << "the stream goes on where the pause found it";
}

// What a seek or an options change before the first read would drop is never read: the
// read-ahead starts with that read, so the drive reads each block it hands on once.
TEST_F(StreamTest, TheReadAheadStartsWithTheFirstRead) {
  constexpr uint32_t kBlocks = 8 * (kMiB / kBlock);
  const std::vector<uint8_t> bytes = Filled(size_t{kBlocks} * kBlock);
  Record(bytes);
  struct Case {
    const char* name;
    uint32_t seekBlock;  // 0: no seek
    uint32_t options;
  };
  const Case cases[] = {{"a seek", kBlocks / 2, 1}, {"an options change", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
    if (c.seekBlock != 0) {
      const DCS_POSITION at{c.seekBlock, 0x1000000u};
      ASSERT_EQ(DcsClsSetFramePosition(device_, &at), SVC_OK);
    }
    std::vector<uint8_t> back;
    EXPECT_EQ(Read(bytes.size() + 1, &back, c.options), DCS_STATUS_END_OF_DATA);
    const std::vector<uint8_t> expected(bytes.begin() + size_t{c.seekBlock} * kBlock, bytes.end());
    EXPECT_TRUE(back == expected);
    EXPECT_EQ(device_->stream.blocksRead.load(), kBlocks - c.seekBlock);
    ASSERT_EQ(Close(), SVC_OK);
  }
}

TEST_F(StreamTest, ThePumpStopsWhileTheClosingThreadHoldsAPause) {
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);
  PrvReleaseServiceThread(device_);
  EXPECT_EQ(PrvPumpState(device_), 0u);
  EXPECT_EQ(device_->stream.paused.load(), 0u);
}

struct BadReadCase {
  const char* name;
  memdrive::ReadReply reply;
};

class BadReadTest : public StreamTest, public ::testing::WithParamInterface<BadReadCase> {};

TEST_P(BadReadTest, AReadReplyThatCannotBeTrueIsRefusedAndNothingOfItUsed) {
  Record(Filled(64 * kBlock));
  memdrive::SetReadReply(GetParam().reply);
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(kBlock, &back), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(device_->stream.blocksRead.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Replies, BadReadTest,
                         ::testing::Values(BadReadCase{"SizeZero", memdrive::ReadReply::kSizeZero},
                                           BadReadCase{"TooMany", memdrive::ReadReply::kTooMany}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, WithoutALogicalBlockSizeWritesFlushesAndPadsAnswer4301) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(Write(Filled(10)), SVC_OK);
  device_->logicalBlockSize = 0;
  struct Call {
    const char* name;
    uint32_t (*run)(_tagDCSDEV*);
  };
  const Call calls[] = {
      {"write", [](_tagDCSDEV* d) { return DcsClsWrite(d, 1, 1, "x"); }},
      {"flush", [](_tagDCSDEV* d) { return DcsClsFlushWrite(d); }},
      {"pad to block", [](_tagDCSDEV* d) { return DcsClsPadToBlock(d); }},
      {"pad to frame", [](_tagDCSDEV* d) { return DcsClsPadToFrame(d); }},
      {"pad to position", [](_tagDCSDEV* d) { return DcsClsPadToBlockPosition(d, 4); }},
  };
  for (const Call& call : calls) {
    EXPECT_EQ(call.run(device_), DCS_STATUS_NO_BLOCK_SIZE) << call.name;
  }
  device_->logicalBlockSize = kBlock;
  ASSERT_EQ(Close(), SVC_OK);
  EXPECT_EQ(Medium().layout, "D") << "the ten bytes, nothing of the refused calls";
}

TEST_F(StreamTest, PauseAndResumeNeedAStream) {
  EXPECT_EQ(DcsClsPause(device_), DCS_STATUS_NO_STREAM);
  EXPECT_EQ(DcsClsResume(device_), DCS_STATUS_NO_STREAM);
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  EXPECT_EQ(DcsClsResume(device_), SVC_OK) << "not paused: nothing to do";
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);
  EXPECT_EQ(DcsClsPause(device_), SVC_OK) << "already paused";
  ASSERT_EQ(Write(Filled(kMiB)), SVC_OK);
  EXPECT_EQ(Logical(), 256u);
  EXPECT_EQ(device_->stream.blocksWritten.load(), 0u) << "the paused pump moved nothing";
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
  ASSERT_EQ(DcsClsFlushWrite(device_), SVC_OK);
  EXPECT_EQ(device_->stream.blocksWritten.load(), 256u);
}

// ---- Data rate ----

TEST_F(StreamTest, TheDataRateIsTheMeanOfTheLastEighteenSamples) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);  // no pump bytes beside the test's own
  device_->stream.bytesTransferred.store(0);
  PrvResetDataRate(device_);
  auto rate = [this] {
    uint32_t value = 0xDEAD;
    EXPECT_EQ(DcsClsGetDataRate(device_, &value), SVC_OK);
    return value;
  };
  PrvUpdateDataRate(device_);
  EXPECT_EQ(rate(), 0u) << "the first tick only starts the sampler";
  TestSeconds().fetch_add(5);
  device_->stream.bytesTransferred.fetch_add(uint64_t{500} << 10);
  PrvUpdateDataRate(device_);
  EXPECT_EQ(rate(), 0u) << "less than 10 s since the start: no sample";
  // Sample i (from 1) runs 10 s at i * 10 KB/s.
  std::vector<uint64_t> samples;
  for (uint64_t i = 1; i <= 20; ++i) {
    TestSeconds().fetch_add(i == 1 ? 5 : 10);
    device_->stream.bytesTransferred.fetch_add((i * 100) << 10);
    PrvUpdateDataRate(device_);
    // The first sample also holds the 500 KB of the short interval before it.
    samples.push_back(i == 1 ? (500 + 100) / 10 : i * 10);
    const size_t from = samples.size() > 18 ? samples.size() - 18 : 0;
    uint64_t sum = 0;
    for (size_t at = from; at < samples.size(); ++at) sum += samples[at];
    EXPECT_EQ(rate(), sum / (samples.size() - from)) << "after sample " << i;
  }
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
}

TEST_F(StreamTest, TheThroughputTickSamplesOnlyWhileThePumpRuns) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);
  device_->stream.bytesTransferred.store(0);
  PrvResetDataRate(device_);
  PrvStreamThroughputTick(device_);
  TestSeconds().fetch_add(10);
  device_->stream.bytesTransferred.fetch_add(uint64_t{2000} << 10);
  PrvStreamThroughputTick(device_);
  EXPECT_EQ(device_->dataRate, 200u);
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
  PrvReleaseServiceThread(device_);
  TestSeconds().fetch_add(10);
  device_->stream.bytesTransferred.fetch_add(uint64_t{9000} << 10);
  PrvStreamThroughputTick(device_);
  EXPECT_EQ(device_->dataRate, 200u) << "no pump, no sample";
}

TEST_F(StreamTest, ActiveSecondsLeaveOutThePausedTime) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  TestSeconds().fetch_add(30);
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);
  const uint64_t active = device_->stream.activeSeconds;
  TestSeconds().fetch_add(1000);
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
  TestSeconds().fetch_add(20);
  ASSERT_EQ(DcsClsPause(device_), SVC_OK);
  EXPECT_EQ(active, 30u);
  EXPECT_EQ(device_->stream.activeSeconds, 50u);
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
}

}  // namespace
