// Direct frame reads and writes over a medium in memory (whole logical blocks, zero fill,
// the 1 MiB bound, positions, a device failing part-way, a device reporting nonsense), and
// the READ and WRITE requests through the request table over a recorded stream (wire rules,
// lengths, counts after an error).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dcs_fixture.h"
#include "dtb/status.h"
#include "stream_recorder.h"

namespace {

using dcs_fixture::DcsReply;
using stream_recorder::Recorder;

// The i / 251 term keeps blocks distinguishable: i * 7 alone repeats every 256 bytes, so a block
// written to the wrong place could look right. With seed 3, byte 0 is 3 and byte 512 is 3 + 3584 +
// 2, which is 5 as a byte.
std::vector<uint8_t> Filled(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return data;
}

using XferTest = stream_recorder::RecordedDriveTest;

// ---- Direct write ----

TEST_F(XferTest, DirectWriteTakesWholeBlocks) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint32_t length;
    bool withData;
    uint32_t status;
    uint32_t blocks;  // blocks on the medium afterwards
  };
  // The frame bound applies to the length rounded up to whole blocks. 1500 bytes in blocks of 512
  // take 3 blocks; 1048000 bytes in blocks of 3000 take 350, which is 1050000 bytes, and are
  // refused although the length itself is below a frame's 1048576.
  const Case cases[] = {
      {"one byte", 512, 1, true, SVC_OK, 1},
      {"no data writes zeros", 512, 1500, false, SVC_OK, 3},
      {"one block exactly", 4096, 4096, true, SVC_OK, 1},
      {"one byte more", 4096, 4097, true, SVC_OK, 2},
      {"a whole frame", 4096, DCS_FRAME_BYTES, true, SVC_OK, 256},
      {"a frame and a byte", 4096, DCS_FRAME_BYTES + 1, true, SVC_BAD_ARGUMENT, 0},
      {"rounded up past a frame", 3000, 1048000, true, SVC_BAD_ARGUMENT, 0},
      {"no block size", 0, 10, true, DCS_STATUS_NO_BLOCK_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one device and one recorder, so the medium, the call count and both
    // positions start afresh; a left-over position would shift the next case's data.
    rec().medium.clear();
    rec().frameCalls = 0;
    device_->logicalBlockSize = c.blockSize;
    device_->logicalPosition = 0;
    rec().devicePosition = 0;
    const std::vector<uint8_t> data = Filled(c.length, 3);
    uint32_t length = c.length;
    EXPECT_EQ(DcsClsDirectWrite(device_, 1, &length, c.withData ? data.data() : nullptr), c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(rec().frameCalls, 0u) << "nothing reached the device";
      EXPECT_TRUE(rec().medium.empty());
      continue;
    }
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(device_->logicalPosition, c.blocks);
    ASSERT_EQ(rec().medium.size(), uint64_t{c.blocks} * c.blockSize);
    // Starting from zeros serves both kinds of case: one byte of data leaves 511 zeros behind it
    // in its block, and a null data pointer leaves the whole buffer zero.
    std::vector<uint8_t> expected(rec().medium.size(), 0);
    if (c.withData) std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(rec().medium, expected) << "the data, then zeros to the block's end";
  }
}

// A zero length is settled before the block size matters: with the same block size of 0, a length
// of 10 gives DCS_STATUS_NO_BLOCK_SIZE in the table above.
TEST_F(XferTest, DirectWriteOfNothingSendsNothing) {
  device_->logicalBlockSize = 0;
  uint32_t length = 0;
  EXPECT_EQ(DcsClsDirectWrite(device_, 1, &length, nullptr), SVC_OK);
  EXPECT_EQ(rec().frameCalls, 0u);
}

TEST_F(XferTest, DirectWriteStartsAtTheDeviceBlockAndCountsOnlyWhatWasWritten) {
  device_->logicalBlockSize = 512;
  // The two positions differ so that they can be told apart: the data must land at device block 2,
  // filling the medium to 7 blocks, while the logical position goes from 40 to 45.
  device_->logicalPosition = 40;
  rec().devicePosition = 2;
  const std::vector<uint8_t> data = Filled(5 * 512, 9);
  uint32_t length = static_cast<uint32_t>(data.size());
  ASSERT_EQ(DcsClsDirectWrite(device_, 1, &length, data.data()), SVC_OK);
  ASSERT_EQ(rec().medium.size(), 7u * 512);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rec().medium.begin() + 2 * 512));
  EXPECT_EQ(device_->logicalPosition, 45u);

  // The device takes 3 of 5 blocks, then reports the end of the medium.
  rec().devicePosition = 7;
  rec().writeFailAfter = 3;
  // The length is both input and result, so it is set again for each request. Of the 2560 bytes
  // asked, 3 blocks are taken: it comes back as 1536 and the position moves from 45 to 48,
  // although the call fails.
  length = static_cast<uint32_t>(data.size());
  EXPECT_EQ(DcsClsDirectWrite(device_, 1, &length, data.data()), uint32_t{DCS_STATUS_PHYSICAL_END});
  EXPECT_EQ(length, 3u * 512);
  EXPECT_EQ(device_->logicalPosition, 48u);

  // The device's position is asked before a frame goes out, so a failure there ends the write with
  // that status and no frame call.
  rec().positionStatus = DCS_STATUS_NO_STREAM;
  rec().frameCalls = 0;
  EXPECT_EQ(DcsClsDirectWrite(device_, 1, &length, data.data()), uint32_t{DCS_STATUS_NO_STREAM});
  EXPECT_EQ(rec().frameCalls, 0u);
}

// ---- Direct read ----

TEST_F(XferTest, DirectReadDeliversWhatWasAskedOfWholeBlocks) {
  // The blocks are far larger than the 2048 bytes asked. The read still takes a whole frame, 16
  // blocks, and delivers the start of it; the logical position follows the blocks passed, 100 +
  // 16, and not the bytes delivered.
  rec().deviceBlock = 65536;
  rec().medium = Filled(40 * 65536, 5);
  rec().devicePosition = 1;
  device_->logicalPosition = 100;
  std::vector<uint8_t> got(2048, 0xCC);
  uint32_t length = 2048;
  uint32_t count = 0;
  uint32_t size = 0;
  ASSERT_EQ(PrvDcsDirectRead(device_, 1, &length, &count, &size, got.data()), SVC_OK);
  EXPECT_EQ(length, 2048u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), rec().medium.begin() + 65536));
  EXPECT_EQ(count, 16u) << "a frame of 64 KiB blocks";
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(device_->logicalPosition, 116u);

  // At the end of data no block comes: nothing delivered, the outputs untouched.
  rec().devicePosition = 40;
  // The marker value shows that a read which gets no block leaves these two outputs alone, while
  // length is set to 0.
  count = size = 0xAA;
  length = 2048;
  EXPECT_EQ(PrvDcsDirectRead(device_, 1, &length, &count, &size, got.data()),
            uint32_t{DCS_STATUS_END_OF_DATA});
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(count, 0xAAu);
  EXPECT_EQ(size, 0xAAu);

  // The device still stands at the end of data, so SVC_OK also shows that a zero length returns
  // without asking it.
  length = 0;
  rec().frameCalls = 0;
  EXPECT_EQ(DcsClsDirectReadEx(device_, 1, &length, got.data()), SVC_OK);
  EXPECT_EQ(rec().frameCalls, 0u) << "a read of nothing reads nothing";
}

TEST_F(XferTest, DirectReadRefusesWhatTheDeviceCannotHaveRead) {
  struct Case {
    uint32_t count;
    uint32_t size;
  };
  // A block size of zero; 17 blocks of 65536, one more than a frame holds; and a count whose
  // product with the size needs more than 32 bits. Each is refused before data is copied or the
  // position moves.
  const Case cases[] = {{1, 0}, {17, 65536}, {0xFFFFFFFF, 0x10000}};
  rec().bogusRead = true;
  for (const Case& c : cases) {
    rec().bogusCount = c.count;
    rec().bogusSize = c.size;
    device_->logicalPosition = 0;
    std::vector<uint8_t> got(4096, 0xCC);
    uint32_t length = 4096;
    EXPECT_EQ(DcsClsDirectRead(device_, 1, &length, got.data()), uint32_t{SVC_BAD_ARGUMENT});
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0xCC)) << "nothing of it used";
    EXPECT_EQ(device_->logicalPosition, 0u);
  }
}

// ---- READ and WRITE requests ----

class StreamRequestTest : public XferTest {
 protected:
  void SetUp() override {
    XferTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    holder_ = Local();
    const Allocation allocation = Allocate(holder_, DCS_ALLOCATE_DRIVE, Object("A"), {});
    ASSERT_EQ(allocation.status, SVC_OK);
    handle_ = allocation.handle;
    device_->streamMode = DCS_STREAM_WRITE;
    device_->dataRate = 1234;
    // An open stream has its tape-format lock, which the transfers take.
    ASSERT_EQ(SvcAllocateResourceLock("Test: Ltf Lock", &device_->ltfLock), SVC_OK);
  }

  void TearDown() override {
    // TearDown runs after a failed SetUp too, so the device pointer, the lock and the handle are
    // checked before use. The lock goes first, then the drive, and the base fixture last.
    if (device_ != nullptr && device_->ltfLock != 0) {
      SUP_IGNORE_STATUS(SvcReleaseResourceLock(device_->ltfLock));
      device_->ltfLock = 0;
    }
    if (handle_ != 0) SUP_IGNORE_STATUS(ReleaseRequest(holder_, DCS_RELEASE_DRIVE, handle_).status);
    XferTest::TearDown();
  }

  // A WRITE body carrying `data`, its count `cmpSize` (the data's own unless given).
  std::vector<uint8_t> WriteBody(const std::vector<uint8_t>& data, uint64_t device,
                                 int64_t cmpSize = -1) {
    std::vector<uint8_t> packet(DCS_DATA_HEADER_BYTES + data.size());
    std::copy(data.begin(), data.end(), packet.begin() + DCS_DATA_HEADER_BYTES);
    DCS_DATA_HEADER header{};
    header.device = device;
    header.mode = 5;
    header.data.cmpSize = static_cast<uint32_t>(data.size());
    uint32_t length = 0;
    EXPECT_EQ(
        DcsPutRequest_WRITE(&header, static_cast<uint32_t>(packet.size()), packet.data(), &length),
        SVC_OK);
    // The count is overwritten after encoding, which lets a body claim 301 bytes while it carries
    // 300. Offset 76 counts from the packet's start, so this must come before the packet header is
    // cut off. The signed 64-bit parameter leaves -1 free to mean no change.
    if (cmpSize >= 0) bytes::PutU32(packet.data() + 76, static_cast<uint32_t>(cmpSize));
    return std::vector<uint8_t>(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.end());
  }

  std::vector<uint8_t> ReadBody(uint32_t wanted, uint64_t device) {
    std::vector<uint8_t> packet(DCS_READ_REQUEST_BYTES);
    DCS_DATA_HEADER header{};
    header.device = device;
    header.mode = 1;
    header.data.cmpSize = wanted;
    uint32_t length = 0;
    EXPECT_EQ(DcsPutRequest_READ(&header, DCS_READ_REQUEST_BYTES, packet.data(), &length), SVC_OK);
    return std::vector<uint8_t>(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.end());
  }

  SVC_HANDLE holder_ = 0;
  // Stays 0 until the allocation has succeeded, which is how TearDown knows whether there is a
  // drive to release.
  uint64_t handle_ = 0;
};

TEST_F(StreamRequestTest, WriteGivesTheStreamTheBytesAndAnswersTheCount) {
  const std::vector<uint8_t> data = Filled(70000, 1);
  const DcsReply reply = Send(holder_, DCS_REQUEST_WRITE, WriteBody(data, handle_));
  ASSERT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, uint32_t{DCS_WRITE_REPLY_BYTES});
  DCS_DATA_HEADER header{};
  ASSERT_EQ(DcsGetReply_WRITE(reply.packet.data(), reply.length, &header), SVC_OK);
  EXPECT_EQ(header.data.uncSize, 70000u);
  EXPECT_EQ(header.dataRate, 1234u);
  EXPECT_EQ(rec().written, data);
  // The mode in the request header, 5 from WriteBody, reaches the stream as its options.
  EXPECT_EQ(rec().lastOptions, 5u);

  // The stream stops at an error: the reply has the error and what was taken before it.
  rec().written.clear();
  rec().streamTakes = 1000;
  rec().streamStatus = DCS_STATUS_PHYSICAL_END;
  const DcsReply failed = Send(holder_, DCS_REQUEST_WRITE, WriteBody(data, handle_));
  EXPECT_EQ(failed.status, uint32_t{DCS_STATUS_PHYSICAL_END});
  ASSERT_EQ(DcsGetReply_WRITE(failed.packet.data(), failed.length, &header), SVC_OK);
  EXPECT_EQ(header.data.uncSize, 1000u);
}

TEST_F(StreamRequestTest, RequestsTheHandlerMayNotServeReachNoStream) {
  const std::vector<uint8_t> data = Filled(300, 2);
  // A second connection that has allocated nothing. It sends the holder's valid handle, so the
  // refusal rests on the connection and not on the handle.
  SVC_HANDLE stranger = Local();
  struct Case {
    const char* name;
    SVC_HANDLE connection;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t status;
  };
  std::vector<uint8_t> shortRead = ReadBody(10, handle_);
  shortRead.resize(uint32_t{DCS_READ_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES - 1);
  // The oversized read asks for SVC_PACKET_MAX_LENGTH data bytes; with the reply's header in front
  // of them the answer would exceed the largest packet.
  const Case cases[] = {
      {"write counting more than it carries", holder_, DCS_REQUEST_WRITE,
       WriteBody(data, handle_, 301), SVC_BAD_ARGUMENT},
      {"write shorter than its header", holder_, DCS_REQUEST_WRITE,
       std::vector<uint8_t>(uint32_t{DCS_DATA_HEADER_BYTES} - SVC_PACKET_HEADER_BYTES - 1),
       SVC_BAD_ARGUMENT},
      {"read shorter than its request", holder_, DCS_REQUEST_READ, shortRead, SVC_BAD_ARGUMENT},
      {"read beyond the largest packet", holder_, DCS_REQUEST_READ,
       ReadBody(SVC_PACKET_MAX_LENGTH, handle_), SVC_BAD_ARGUMENT},
      {"write on a connection not holding the drive", stranger, DCS_REQUEST_WRITE,
       WriteBody(data, handle_), DTB_STATUS_NO_RIGHTS},
      {"read on a connection not holding the drive", stranger, DCS_REQUEST_READ,
       ReadBody(10, handle_), DTB_STATUS_NO_RIGHTS},
      {"write to a loader's handle", holder_, DCS_REQUEST_WRITE,
       WriteBody(data, Instance("loader1")), SVC_BAD_ARGUMENT},
  };
  // Bytes are ready to be read and the call count is not reset between cases, so a request that
  // got through would show at once.
  rec().readable = data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.connection, c.command, c.body).status, c.status);
    EXPECT_EQ(rec().streamCalls, 0u);
  }

  device_->streamMode = DCS_STREAM_NONE;
  EXPECT_EQ(Send(holder_, DCS_REQUEST_WRITE, WriteBody(data, handle_)).status,
            uint32_t{DCS_STATUS_NO_STREAM});
  EXPECT_EQ(Send(holder_, DCS_REQUEST_READ, ReadBody(10, handle_)).status,
            uint32_t{DCS_STATUS_NO_STREAM});
  EXPECT_EQ(rec().streamCalls, 0u);
}

TEST_F(StreamRequestTest, ReadGrowsTheReplyToTheBytesDelivered) {
  device_->streamMode = DCS_STREAM_READ;
  rec().readable = Filled(200000, 4);
  const DcsReply reply = Send(holder_, DCS_REQUEST_READ, ReadBody(150000, handle_));
  ASSERT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, DCS_DATA_HEADER_BYTES + 150000u);
  DCS_DATA_HEADER header{};
  ASSERT_EQ(DcsGetReply_READ(reply.packet.data(), reply.length, &header), SVC_OK);
  EXPECT_EQ(header.data.uncSize, 150000u);
  EXPECT_EQ(header.dataRate, 1234u);
  EXPECT_TRUE(std::equal(rec().readable.begin(), rec().readable.begin() + 150000,
                         reply.packet.begin() + DCS_DATA_HEADER_BYTES));

  // A mark after 100 bytes: the status and the bytes before it.
  rec().streamTakes = 100;
  rec().streamStatus = DCS_STATUS_FILEMARK;
  // 5000 bytes are asked and 100 come before the mark, so the reply is its header and 100 bytes.
  // The status is the mark's, yet the bytes before it are still delivered.
  const DcsReply marked = Send(holder_, DCS_REQUEST_READ, ReadBody(5000, handle_));
  EXPECT_EQ(marked.status, uint32_t{DCS_STATUS_FILEMARK});
  EXPECT_EQ(marked.length, DCS_DATA_HEADER_BYTES + 100u);
  ASSERT_EQ(DcsGetReply_READ(marked.packet.data(), marked.length, &header), SVC_OK);
  EXPECT_EQ(header.data.uncSize, 100u);
}

}  // namespace
