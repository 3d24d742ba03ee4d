// Positions of a drive's stream on the file tape drive: tape marks met while reading (returned,
// shown as a zero block, or dropped), marks skipped, byte, frame and device positions set and
// read back, seeks inside the read-ahead, pads and block sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "dcsxstrm_int.h"
#include "stream_fixture.h"
#include "sup/bytes.h"

namespace {

using stream_fixture::Filled;
using stream_fixture::StreamTest;

// A frame of kMiB bytes holds 256 of these blocks, so block 256 starts the second frame and block
// 512 the third. The positions in the tests below count on that.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMiB = DCS_FRAME_BYTES;

// The kind travels in the top byte of the second word and is 0 for byte positions, so the two
// words can be joined as they are. For the frame or device kind the result would carry the kind in
// its highest bits.
uint64_t ByteValue(const DCS_POSITION& position) {
  return (uint64_t{position.second} << 32) | position.first;
}

// Builds a position of the byte kind without setting a kind: any offset below 2^56 leaves the top
// byte 0.
DCS_POSITION BytePosition(uint64_t value) {
  return DCS_POSITION{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// Returns the error the read-ahead has parked, or SVC_OK when none appears within 100 rounds.
// Tests call it before counting device commands, because the pump works beside the test and would
// otherwise still be reading.
uint32_t WaitForParkedError(_tagDCSDEV* device) {
  for (int round = 0; round < 100; ++round) {
    const uint32_t parked = PrvGetDeferredError(device);
    if (parked != SVC_OK) return parked;
    // The wait's own status does not matter: after a signal or a timeout alike, the next round
    // looks at the parked error again.
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(device->stream.frameDone, 100));
  }
  return SVC_OK;
}

// Records a medium with one filemark between data and closes the stream again, so each test opens
// it in the mode it needs.
class MarkTest : public StreamTest {
 protected:
  // Three blocks, a filemark, two blocks.
  void SetUp() override {
    StreamTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // steps below would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
    ASSERT_EQ(Write(before_), SVC_OK);
    ASSERT_EQ(DcsClsWriteMarks(device_, 1, DCS_MARK_FILEMARK), SVC_OK);
    // Blocks 0 to 2 hold the data and the mark takes block 3, so the next write goes to block 4.
    EXPECT_EQ(Logical(), 4u) << "positions follow the device after the mark";
    ASSERT_EQ(Write(after_), SVC_OK);
    ASSERT_EQ(Close(), SVC_OK);
    ASSERT_EQ(Medium().layout, "DDDFDD");
  }

  // The two runs are filled from different seeds, so bytes from the wrong side of the mark do not
  // compare equal.
  const std::vector<uint8_t> before_ = Filled(3 * kBlock, 1);
  const std::vector<uint8_t> after_ = Filled(2 * kBlock, 2);
};

TEST_F(MarkTest, InReturnMarksModeTheMarkEndsTheReadAfterTheBytesBeforeIt) {
  ASSERT_EQ(Open(DCS_STREAM_READ, 4, 1), SVC_OK);
  std::vector<uint8_t> back;
  // Five blocks are asked for and three come back with the mark's status. The same request again
  // gives the two blocks behind the mark and then the end of the data.
  EXPECT_EQ(Read(5 * kBlock, &back), DCS_STATUS_FILEMARK);
  EXPECT_TRUE(back == before_);
  EXPECT_EQ(Read(5 * kBlock, &back), DCS_STATUS_END_OF_DATA);
  EXPECT_TRUE(back == after_) << "reading goes on behind the mark";
}

TEST_F(MarkTest, OtherwiseTheMarkReadsAsOneZeroBlock) {
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  std::vector<uint8_t> back;
  ASSERT_EQ(Read(3 * kBlock, &back), SVC_OK);
  EXPECT_TRUE(back == before_);
  // This read covers exactly the mark's place, block 3, which the stream fills with 4096 zero
  // bytes.
  ASSERT_EQ(Read(kBlock, &back), SVC_OK);
  EXPECT_TRUE(back == std::vector<uint8_t>(kBlock, 0));
  DCS_POSITION at{};
  ASSERT_EQ(DcsClsGetFramePosition(device_, &at), SVC_OK);
  EXPECT_EQ(at.first, 4u) << "the zero block stands for the mark's own block";
  // Only a lower bound can be checked here: the device may already have read further ahead than
  // the client has.
  EXPECT_EQ(PrvPhysicalPosition(device_) >= 4u, true);
  EXPECT_EQ(Read(5 * kBlock, &back), DCS_STATUS_END_OF_DATA);
  EXPECT_TRUE(back == after_);
}

TEST_F(MarkTest, ADriveWithoutNullBlocksDropsTheMark) {
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  device_->stream.noNullBlock = 1;
  std::vector<uint8_t> back;
  // The five blocks asked for are the three before and the two behind the mark, so the read is
  // satisfied in full and does not report the end of the data.
  EXPECT_EQ(Read(5 * kBlock, &back), SVC_OK);
  std::vector<uint8_t> expected(before_);
  expected.insert(expected.end(), after_.begin(), after_.end());
  EXPECT_TRUE(back == expected);
}

TEST_F(MarkTest, SkippingAMarkTheReadAheadPassedSendsNoCommand) {
  ASSERT_EQ(Open(DCS_STREAM_READ, 4, 1), SVC_OK);
  std::vector<uint8_t> back;
  ASSERT_EQ(Read(100, &back), SVC_OK);
  // The pump must have met the mark before the skip. Otherwise the skip might have to ask the
  // device, and the command count below would change.
  ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_FILEMARK);
  const uint32_t commands = memdrive::Calls(DCS_IOCMD_SKIP_MARKS);
  uint32_t count = 1;
  ASSERT_EQ(DcsClsSkipMarks(device_, &count, DCS_MARK_FILEMARK), SVC_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(memdrive::Calls(DCS_IOCMD_SKIP_MARKS), commands);
  // Only 100 of the 12288 bytes before the mark were read. The skip drops the other 12188, so this
  // read starts with the first byte behind the mark.
  EXPECT_EQ(Read(5 * kBlock, &back), DCS_STATUS_END_OF_DATA);
  EXPECT_TRUE(back == after_) << "the read goes on behind the mark";
}

TEST_F(MarkTest, SkippingAMarkAheadAsksTheDevice) {
  // The pump starts paused, so the read-ahead has not passed the mark.
  ASSERT_EQ(Open(DCS_STREAM_READ, 4, 1, true), SVC_OK);
  const uint32_t commands = memdrive::Calls(DCS_IOCMD_SKIP_MARKS);
  uint32_t count = 1;
  ASSERT_EQ(DcsClsSkipMarks(device_, &count, DCS_MARK_EITHER), SVC_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(memdrive::Calls(DCS_IOCMD_SKIP_MARKS), commands + 1);
  // Skipping the mark in block 3 leaves the stream at block 4, the first data block behind it.
  EXPECT_EQ(Logical(), 4u);
  // The pump was opened paused and has to run again before a read can get frames.
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(5 * kBlock, &back), DCS_STATUS_END_OF_DATA);
  EXPECT_TRUE(back == after_);
}

TEST_F(MarkTest, MarksNeedTheRightStream) {
  uint32_t count = 1;
  EXPECT_EQ(DcsClsSkipMarks(device_, &count, DCS_MARK_FILEMARK), DCS_STATUS_NO_STREAM);
  EXPECT_EQ(DcsClsWriteMarks(device_, 1, DCS_MARK_FILEMARK), DCS_STATUS_NO_STREAM)
      << "no stream and no physical open";
  ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  EXPECT_EQ(DcsClsWriteMarks(device_, 1, DCS_MARK_FILEMARK), DCS_STATUS_NO_STREAM);
  // Skipping no marks succeeds on a read stream and leaves the count at 0.
  count = 0;
  EXPECT_EQ(DcsClsSkipMarks(device_, &count, DCS_MARK_FILEMARK), SVC_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(MarkTest, WrittenMarksAreCountedByType) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(DcsClsWriteMarks(device_, 2, DCS_MARK_FILEMARK), SVC_OK);
  ASSERT_EQ(DcsClsWriteMarks(device_, 1, DCS_MARK_SETMARK), SVC_OK);
  // Filemarks and setmarks have counters of their own, and the two written by one call count as
  // two.
  EXPECT_EQ(device_->stream.filemarksWritten.load(), 2u);
  EXPECT_EQ(device_->stream.setmarksWritten.load(), 1u);
  ASSERT_EQ(Close(), SVC_OK);
  EXPECT_EQ(Medium().layout, "FFS") << "the write at the first block erased what lay beyond";
}

// A drive asked for billions of marks at once: the file drive keeps them as one run, so the
// write, the skips over it and the read behind it end at once and hold no memory per mark.
TEST_F(MarkTest, BillionsOfMarksWrittenAtOnceAreSkippedAtOnce) {
  // The count fits 32 unsigned bits but not 31, and so does the block reached behind the marks,
  // 4000000003. Signed arithmetic anywhere on the way would show up in the positions.
  constexpr uint32_t kMany = 4000000000u;
  // The largest signed 32-bit value. The skip is split here into 2147483647 and 1852516353 marks,
  // each of which fits a signed count although their sum does not.
  constexpr uint32_t kHalf = 0x7FFFFFFFu;
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(Write(before_), SVC_OK);
  ASSERT_EQ(DcsClsWriteMarks(device_, kMany, DCS_MARK_FILEMARK), SVC_OK);
  EXPECT_EQ(Logical(), 3u + kMany);
  ASSERT_EQ(Write(after_), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);

  ASSERT_EQ(Open(DCS_STREAM_READ, 4, 1, true), SVC_OK);
  uint32_t count = kHalf;
  ASSERT_EQ(DcsClsSkipMarks(device_, &count, DCS_MARK_FILEMARK), SVC_OK);
  EXPECT_EQ(count, kHalf);
  // The first skip stops inside the run of marks, and the second has to go on from there rather
  // than from the run's start.
  EXPECT_EQ(Logical(), 3u + kHalf);
  count = kMany - kHalf;
  ASSERT_EQ(DcsClsSkipMarks(device_, &count, DCS_MARK_FILEMARK), SVC_OK);
  EXPECT_EQ(count, kMany - kHalf);
  EXPECT_EQ(Logical(), 3u + kMany);
  ASSERT_EQ(DcsClsResume(device_), SVC_OK);
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(5 * kBlock, &back), DCS_STATUS_END_OF_DATA);
  EXPECT_TRUE(back == after_) << "the blocks behind the marks read back";
}

// ---- Byte and frame positions ----

class PositionTest : public StreamTest {
 protected:
  // Records four frames of data, 1024 blocks, and leaves a read stream open at byte 0. Tests of
  // this fixture therefore do not open one themselves.
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    Record(data_);
    ASSERT_EQ(Open(DCS_STREAM_READ), SVC_OK);
  }

  // The bytes from `at` on, as read through the stream.
  void ExpectBytesAt(uint64_t at, size_t size) {
    // `at` does not move the stream: it only picks the bytes to compare with, so the caller must
    // have positioned the stream there already. The read then leaves the stream `size` bytes
    // further on.
    std::vector<uint8_t> back;
    ASSERT_EQ(Read(size, &back), SVC_OK);
    ASSERT_EQ(back.size(), size);
    EXPECT_TRUE(std::memcmp(back.data(), data_.data() + at, size) == 0) << "at byte " << at;
  }

  const std::vector<uint8_t> data_ = Filled(4 * kMiB, 5);
};

// One move of the byte position, with the way it has to be reached: by a positioning command to
// the device, or within the frames and without one.
struct ByteSetCase {
  const char* name;
  uint64_t readFirst;  // bytes read before the position is taken
  uint64_t readAfter;  // bytes read between taking it and setting it
  int64_t delta;       // the target relative to the position taken
  bool readAhead;      // the whole medium is read ahead first
  bool positions;      // whether the device is positioned
};

class ByteSetTest : public PositionTest, public ::testing::WithParamInterface<ByteSetCase> {};

TEST_P(ByteSetTest, ABytePositionSetLandsOnItsByte) {
  const ByteSetCase& c = GetParam();
  std::vector<uint8_t> skipped;
  ASSERT_EQ(Read(c.readFirst, &skipped), SVC_OK);
  DCS_POSITION taken{};
  ASSERT_EQ(DcsClsGetBytePosition(device_, &taken), SVC_OK);
  // The position taken is the client's own, however far the pump has read ahead.
  EXPECT_EQ(ByteValue(taken), c.readFirst);
  EXPECT_EQ(taken.second >> 24, uint32_t{DCS_POSITION_BYTE});
  ASSERT_EQ(Read(c.readAfter, &skipped), SVC_OK);
  if (c.readAhead) {
    // The end of the data is parked once the pump has read the whole medium. From then on the
    // target is certain to be among what was read ahead.
    ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_END_OF_DATA);
  }
  // A negative delta is converted to unsigned and wraps round to the right sum: 1234567 with
  // -300000 gives 934567.
  const uint64_t target = ByteValue(taken) + c.delta;
  const uint32_t before = memdrive::Calls(DCS_IOCMD_SET_POSITION);
  const DCS_POSITION set = BytePosition(target);
  ASSERT_EQ(DcsClsSetPosition(device_, &set), SVC_OK);
  // Counting the device's commands tells the two ways apart, since the bytes read afterwards are
  // the same for both.
  EXPECT_EQ(memdrive::Calls(DCS_IOCMD_SET_POSITION) - before, c.positions ? 1u : 0u);
  DCS_POSITION now{};
  ASSERT_EQ(DcsClsGetPosition(device_, DCS_POSITION_BYTE, &now), SVC_OK);
  EXPECT_EQ(ByteValue(now), target);
  ExpectBytesAt(target, 1000);
}

// Byte 1234567 lies 185991 bytes into the second frame. Going back 300000 gives 934567, in the
// first frame, which the stream has left, so the device is positioned; going back 1 stays in the
// current frame. Ahead, kMiB is the last distance covered by skipping and kMiB + 1 the first that
// walks the frames, which is why that case waits for the read-ahead.
INSTANTIATE_TEST_SUITE_P(
    Targets, ByteSetTest,
    // Behind the current frame's first block the device is positioned; from there on up to
    // what was read ahead the frames are walked; up to 1 MiB ahead the bytes are skipped.
    ::testing::Values(ByteSetCase{"SetBack", 1234567, 2 * kMiB, 0, false, true},
                      ByteSetCase{"BehindTheFrame", 1234567, 0, -300000, false, true},
                      ByteSetCase{"BehindInTheFrame", 1234567, 0, -1, false, false},
                      ByteSetCase{"AheadInAFrame", 1234567, 0, kMiB, false, false},
                      ByteSetCase{"AheadInTheReadAhead", 1234567, 0, kMiB + 1, true, false},
                      ByteSetCase{"Here", 4095, 0, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PositionTest, AFramePositionSetLandsOnItsBlockAndOffset) {
  std::vector<uint8_t> skipped;
  ASSERT_EQ(Read(3 * kBlock + 17, &skipped), SVC_OK);
  DCS_POSITION at{};
  ASSERT_EQ(DcsClsGetFramePosition(device_, &at), SVC_OK);
  EXPECT_EQ(at.first, 3u);
  // The second word holds the offset within the block in its low 24 bits and the frame kind, 1, in
  // its top byte.
  EXPECT_EQ(at.second, 17u | 0x1000000u);
  // Reading two more frames moves the stream out of the frame the position was taken in, so
  // setting it has to go back.
  ASSERT_EQ(Read(2 * kMiB, &skipped), SVC_OK);
  ASSERT_EQ(DcsClsSetPosition(device_, &at), SVC_OK);
  ExpectBytesAt(3 * kBlock + 17, 5000);
}

TEST_F(PositionTest, ASeekToTheStartOfTheCurrentFrameSendsNoCommand) {
  std::vector<uint8_t> skipped;
  ASSERT_EQ(Read(kMiB + 5000, &skipped), SVC_OK);
  ASSERT_EQ(WaitForParkedError(device_), DCS_STATUS_END_OF_DATA) << "everything read ahead";
  const uint32_t before = memdrive::Calls(DCS_IOCMD_SET_POSITION);
  // After kMiB + 5000 bytes the current frame is the second one, whose first block is 256.
  const DCS_POSITION frameStart{256, 0x1000000u};
  ASSERT_EQ(DcsClsSetFramePosition(device_, &frameStart), SVC_OK);
  // The offset is back at 0 in the frame still held, so its first 5000 bytes can be read again
  // from memory.
  EXPECT_EQ(device_->stream.current->dataOffset, 0u);
  const DCS_POSITION later{700, 0x1000000u | 33};
  ASSERT_EQ(DcsClsSetFramePosition(device_, &later), SVC_OK) << "two frames on, still read";
  EXPECT_EQ(memdrive::Calls(DCS_IOCMD_SET_POSITION), before);
  // Both seeks are checked by one read at the end: block 700 starts at byte 2867200, and the
  // offset adds 33.
  ExpectBytesAt(700 * kBlock + 33, 100);
}

TEST_F(PositionTest, TheDevicePositionIsThePhysicalBlock) {
  std::vector<uint8_t> skipped;
  ASSERT_EQ(Read(10, &skipped), SVC_OK);
  DCS_POSITION at{};
  ASSERT_EQ(DcsClsGetPosition(device_, DCS_POSITION_DEVICE, &at), SVC_OK);
  EXPECT_EQ(at.first, PrvPhysicalPosition(device_));
  // A device position is reported in the frame form, kind 1 and offset 0, but is set with the kind
  // 0xFF.
  EXPECT_EQ(at.second, 0x1000000u);
  const DCS_POSITION device{512, 0xFF000000u};
  ASSERT_EQ(DcsClsSetPosition(device_, &device), SVC_OK);
  ExpectBytesAt(512 * kBlock, 100);
}

// A position's eight bytes as requests and records carry them: bytes 0..3 the first word,
// 4..7 the second, each little-endian; the kind is byte 7.
std::vector<uint8_t> WireBytes(const DCS_POSITION& position) {
  std::vector<uint8_t> wire(8);
  bytes::PutU32(wire.data(), position.first);
  bytes::PutU32(wire.data() + 4, position.second);
  return wire;
}

// Reads eight bytes unchecked, so the vector must hold at least that many.
DCS_POSITION FromWire(const std::vector<uint8_t>& wire) {
  return DCS_POSITION{bytes::GetU32(wire.data()), bytes::GetU32(wire.data() + 4)};
}

struct PositionBytesCase {
  const char* name;
  uint32_t kind;
  std::vector<uint8_t> wire;  // the position as it travels
  uint64_t byte;              // the byte of the data it names
};

class PositionBytesTest : public PositionTest,
                          public ::testing::WithParamInterface<PositionBytesCase> {};

// Set from its bytes, a position lands on its byte; taken there again in its kind, the byte
// and frame kinds give the same bytes back, the device kind reports in the frame form.
TEST_P(PositionBytesTest, APositionsBytesNameItsPlaceAndComeBackAlike) {
  const PositionBytesCase& c = GetParam();
  const DCS_POSITION set = FromWire(c.wire);
  // Checks the table's own bytes first: the kind in byte 7 has to match the case before the
  // position is used.
  EXPECT_EQ(set.second >> 24, c.kind == DCS_POSITION_DEVICE ? 0xFFu : c.kind);
  ASSERT_EQ(DcsClsSetPosition(device_, &set), SVC_OK);
  DCS_POSITION taken{};
  ASSERT_EQ(DcsClsGetPosition(device_, c.kind, &taken), SVC_OK);
  const std::vector<uint8_t> back = WireBytes(taken);
  // Only the second word is compared for the device kind. The first is the physical block, which
  // may already be past the block set because the pump reads ahead.
  if (c.kind == DCS_POSITION_DEVICE) {
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4, back.end()),
              (std::vector<uint8_t>{0, 0, 0, 1}));
  } else {
    EXPECT_EQ(back, c.wire);
  }
  ExpectBytesAt(c.byte, 100);
}

// 0x210005 is 2 MiB plus 65541 bytes, in the third frame. Block 0x302 is 770, and with offset
// 0xF00, or 3840, names byte 3157760. Every case stays at least 100 bytes short of the 4 MiB
// recorded, as the closing read needs.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PositionBytesTest,
    ::testing::Values(
        // 0x3011 = 3 blocks of 4096 and 17 bytes, as one 64-bit byte offset.
        PositionBytesCase{"Byte", DCS_POSITION_BYTE, {0x11, 0x30, 0, 0, 0, 0, 0, 0}, 0x3011},
        PositionBytesCase{
            "ByteInALaterFrame", DCS_POSITION_BYTE, {0x05, 0x00, 0x21, 0, 0, 0, 0, 0}, 0x210005},
        // Block 3, byte 17 of it.
        PositionBytesCase{"Frame", DCS_POSITION_FRAME, {3, 0, 0, 0, 0x11, 0, 0, 0x01}, 0x3011},
        PositionBytesCase{"FrameOfAHighBlock",
                          DCS_POSITION_FRAME,
                          {0x02, 0x03, 0, 0, 0x00, 0x0F, 0, 0x01},
                          0x302 * 4096 + 0xF00},
        // The device's block 512.
        PositionBytesCase{"Device", DCS_POSITION_DEVICE, {0, 2, 0, 0, 0, 0, 0, 0xFF}, 512 * 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PositionTest, PositionKindsOutsideTheThreeAreRefused) {
  DCS_POSITION at{};
  // Kind 2 is the first behind the frame kind, and 254 the last before 0xFF, the device kind.
  for (uint32_t kind : {2u, 7u, 254u}) {
    EXPECT_EQ(DcsClsGetPosition(device_, kind, &at), SVC_BAD_ARGUMENT) << kind;
    const DCS_POSITION set{0, kind << 24};
    EXPECT_EQ(DcsClsSetPosition(device_, &set), SVC_BAD_ARGUMENT) << kind;
  }
}

TEST_F(PositionTest, BytePositionsNeedAPowerOfTwoBlockSize) {
  DCS_POSITION at{};
  // 3000 is accepted as a block size, but byte positions are refused in both directions until a
  // power of two is set again.
  ASSERT_EQ(DcsClsSetLogicalBlockSize(device_, 3000), SVC_OK);
  EXPECT_EQ(DcsClsGetBytePosition(device_, &at), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DcsClsSetBytePosition(device_, &at), SVC_BAD_ARGUMENT);
  ASSERT_EQ(DcsClsSetLogicalBlockSize(device_, kBlock), SVC_OK);
  EXPECT_EQ(DcsClsGetBytePosition(device_, &at), SVC_OK);
}

TEST_F(PositionTest, TheReturnMarksModeChangeKeepsTheReadPosition) {
  std::vector<uint8_t> skipped;
  // The position lies 99 bytes into the second frame, so a change that went back to a block or
  // frame start would read the wrong bytes.
  ASSERT_EQ(Read(kMiB + 99, &skipped), SVC_OK);
  ASSERT_EQ(DcsClsSetReturnMarksMode(device_, 1), SVC_OK);
  EXPECT_EQ(device_->returnMarks, 1u);
  ExpectBytesAt(kMiB + 99, 3000);
}

TEST_F(PositionTest, SkipsGoToTheNextBoundary) {
  std::vector<uint8_t> skipped;
  // Each check reads 10 bytes and so moves the stream: 10 to 4096 by the block skip, 4106 to
  // 1048576 by the frame skip, then 1048586 plus 90 makes kMiB + 100.
  ASSERT_EQ(Read(10, &skipped), SVC_OK);
  ASSERT_EQ(DcsClsSkipToBlock(device_), SVC_OK);
  ExpectBytesAt(kBlock, 10);
  ASSERT_EQ(DcsClsSkipToFrame(device_), SVC_OK);
  ExpectBytesAt(kMiB, 10);
  ASSERT_EQ(DcsClsSkipBytes(device_, 90), SVC_OK);
  ExpectBytesAt(kMiB + 100, 10);
}

TEST_F(PositionTest, ChangedOptionsReadTheSameBytesAgain) {
  std::vector<uint8_t> skipped;
  ASSERT_EQ(Read(kMiB + 7, &skipped), SVC_OK);
  const uint32_t reads = memdrive::Calls(DCS_IOCMD_PHY_READ);
  std::vector<uint8_t> back;
  // The last argument gives this read other options than the reads before it. The position must
  // survive the change although the frames are fetched again.
  ASSERT_EQ(Read(100, &back, 0), SVC_OK);
  EXPECT_TRUE(std::memcmp(back.data(), data_.data() + kMiB + 7, 100) == 0);
  EXPECT_GT(memdrive::Calls(DCS_IOCMD_PHY_READ), reads) << "read again with the new options";
}

// ---- Write side ----

TEST_F(StreamTest, PaddingToABlockPositionWritesZeroBlocksUpToIt) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  // Ten bytes short of three blocks: the flush fills up the last block with zeros, so the data
  // ends at block 3.
  ASSERT_EQ(Write(Filled(3 * kBlock - 10)), SVC_OK);
  EXPECT_EQ(DcsClsPadToBlockPosition(device_, 3), SVC_OK) << "already there after the flush";
  EXPECT_EQ(Logical(), 3u);
  // Padding only goes forward. A block before the present one is refused, and the layout at the
  // end shows that nothing was written for it.
  EXPECT_EQ(DcsClsPadToBlockPosition(device_, 2), 4030u);
  ASSERT_EQ(DcsClsPadToBlockPosition(device_, 5), SVC_OK);
  // The padding may still be queued in a frame; the flush brings it to the device before the
  // position is asked.
  ASSERT_EQ(DcsClsFlushWrite(device_), SVC_OK);
  EXPECT_EQ(Logical(), 5u);
  ASSERT_EQ(Close(), SVC_OK);
  const memdrive::MediumContents medium = Medium();
  EXPECT_EQ(medium.layout, "DDDDD");
  // The comparison starts at byte 12288, behind the data and its own fill, and expects exactly the
  // 8192 zero bytes of the two padded blocks.
  EXPECT_TRUE(medium.bytes.substr(3 * kBlock) == std::string(2 * kBlock, '\0'));
}

// One pad function, the bytes written before it and the frame's fill expected after it. A segment
// of 0 stands for a medium without segments.
struct PadCase {
  const char* name;
  uint32_t written;
  uint32_t segment;
  uint32_t (*pad)(_tagDCSDEV*);
  uint32_t sizeAfter;  // the current frame's data size after the pad (a full one is gone)
};

class PadTest : public StreamTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(PadTest, PadsFillTheFrameToTheNextBoundary) {
  const PadCase& c = GetParam();
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  device_->media.segmentSize = c.segment;
  ASSERT_EQ(Write(Filled(c.written)), SVC_OK);
  ASSERT_EQ(c.pad(device_), SVC_OK);
  uint32_t free = 0;
  ASSERT_EQ(DcsClsGetFrameFreeSpace(device_, &free), SVC_OK);
  // The fill is worked out from the free space. A frame padded full has been handed on, so the
  // whole frame is free again and the result is 0, not kMiB.
  EXPECT_EQ(kMiB - free, c.sizeAfter);
}

// Ten bytes grow to 4096 for a block and to 65536 for a segment, while data that already ends on
// the boundary gets no further unit. Without a segment size the pad leaves the 10 bytes alone.
INSTANTIATE_TEST_SUITE_P(
    Units, PadTest,
    ::testing::Values(PadCase{"Block", 10, 0, DcsClsPadToBlock, kBlock},
                      PadCase{"BlockAlreadyWhole", kBlock, 0, DcsClsPadToBlock, kBlock},
                      PadCase{"Segment", 10, 65536, DcsClsPadToSegment, 65536},
                      PadCase{"SegmentAlreadyWhole", 65536, 65536, DcsClsPadToSegment, 65536},
                      PadCase{"NoSegment", 10, 0, DcsClsPadToSegment, 10},
                      PadCase{"Frame", 10, 0, DcsClsPadToFrame, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, ReturnMarksModeOnAWriteStreamKeepsTheQueuedBytes) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  // One full frame and 100 bytes of a second, so the mode changes with a frame only partly filled.
  const std::vector<uint8_t> data = Filled(kMiB + 100);
  ASSERT_EQ(Write(data), SVC_OK);
  ASSERT_EQ(DcsClsSetReturnMarksMode(device_, 1), SVC_OK);
  EXPECT_EQ(device_->returnMarks, 1u);
  ASSERT_EQ(Close(), SVC_OK);
  std::string expected(data.begin(), data.end());
  // The 100 bytes are brought up to a whole block with 3996 zeros, which makes 257 blocks on the
  // medium.
  expected.append(kBlock - 100, '\0');
  EXPECT_TRUE(Medium().bytes == expected);
}

TEST_F(StreamTest, TheLogicalBlockSizeStaysWithinTheDeviceLimits) {
  struct Case {
    uint32_t size;
    uint32_t status;
  };
  // The cases sit on both edges: 512 and 0x100000 are the smallest and largest sizes accepted, and
  // one less or one more is refused.
  const Case cases[] = {{0, 105},           {511, 105},      {512, SVC_OK},
                        {0x100000, SVC_OK}, {0x100001, 105}, {65536, SVC_OK}};
  for (const Case& c : cases) {
    EXPECT_EQ(DcsClsSetLogicalBlockSize(device_, c.size), c.status) << c.size;
  }
  uint32_t size = 0;
  ASSERT_EQ(DcsClsGetLogicalBlockSize(device_, &size), SVC_OK);
  EXPECT_EQ(size, 65536u) << "the last accepted one";
}

// The pump holds the stream's pause lock while a frame goes to the drive; the device position
// asked meanwhile waits for that frame, since a drive takes one command at a time.
TEST_F(StreamTest, TheDevicePositionWaitsForTheFrameThePumpIsWriting) {
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  ASSERT_EQ(Write(Filled(kMiB, 3)), SVC_OK);
  // With the write flushed, the pump has no frame in work when the test takes its lock below.
  ASSERT_EQ(DcsClsFlushWrite(device_), SVC_OK);
  // The test stands in for the pump in the middle of a frame.
  ASSERT_EQ(SvcLockResource(device_->svcLock), SVC_OK);
  // Stays 0 until the asking thread has stored its id, which the wait below needs to see that
  // thread block.
  std::atomic<pid_t> asking{0};
  uint64_t block = 0;
  std::future<uint32_t> answer = std::async(std::launch::async, [&] {
    asking.store(blocked_thread::Self());
    return DcsClsGetAbsolutePosition(device_, &block);
  });
  // EXPECT and not ASSERT: returning here would leave the lock held while the future's destructor
  // waits for a thread blocked on that lock.
  EXPECT_TRUE(blocked_thread::WaitUntilBlocked(asking));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the position went to the drive during the frame";
  // The lock has to be given back before the answer is fetched, or both threads would wait for
  // each other.
  ASSERT_EQ(SvcUnlockResource(device_->svcLock), SVC_OK);
  EXPECT_EQ(answer.get(), SVC_OK);
  // `block` is written by the other thread and may be read only after get() has returned.
  EXPECT_EQ(block, PrvPhysicalPosition(device_));
  EXPECT_EQ(device_->stream.paused.load(), 0u) << "the question's own pause ended";
}

TEST_F(StreamTest, PositionsNeedAStream) {
  DCS_POSITION at{};
  EXPECT_EQ(DcsClsGetPosition(device_, DCS_POSITION_BYTE, &at), DCS_STATUS_NO_STREAM);
  EXPECT_EQ(DcsClsGetFramePosition(device_, &at), DCS_STATUS_NO_STREAM);
  EXPECT_EQ(DcsClsSetReturnMarksMode(device_, 1), DCS_STATUS_NO_STREAM);
  uint64_t block = 0;
  EXPECT_EQ(DcsClsGetAbsolutePosition(device_, &block), DCS_STATUS_NO_STREAM);
  ASSERT_EQ(Open(DCS_STREAM_WRITE), SVC_OK);
  // `at` is all zero, which is a valid byte position, so the refusal comes from the stream's
  // direction: setting positions and skipping need a read stream.
  EXPECT_EQ(DcsClsSetPosition(device_, &at), DCS_STATUS_NO_STREAM) << "a write stream";
  EXPECT_EQ(DcsClsSkipBytes(device_, 10), DCS_STATUS_NO_STREAM);
  EXPECT_EQ(DcsClsSkipToBlock(device_), DCS_STATUS_NO_STREAM);
}

}  // namespace
