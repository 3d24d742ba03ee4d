// The page helpers: mode pages read again at their exact length, replies whose lengths run
// past what was transferred refused with 4035 and their buffer released, log parameters and
// attributes walked within their bytes, the mode width detection and the block length.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scsi_fixture.h"
#include "sup/status.h"

namespace {

using scsitest::ScsiDevice;

// Mode data of the 10-byte form: header (8), `descriptors` bytes, then the page.
std::vector<uint8_t> Mode10(uint8_t page, uint32_t pageBytes, uint32_t descriptors) {
  // The length in bytes 0 and 1 does not count itself: 400 page bytes and 8 descriptor bytes make
  // 416 in all and 414 in the header. The page's own length byte holds the low 8 bits only, so 398
  // is stored as 142 there and the full length can be read from the header alone. `pageBytes` must
  // be at least 2.
  const uint32_t total = 8 + descriptors + pageBytes;
  std::vector<uint8_t> data(total, 0);
  data[0] = static_cast<uint8_t>((total - 2) >> 8);
  data[1] = static_cast<uint8_t>(total - 2);
  data[7] = static_cast<uint8_t>(descriptors);
  data[8 + descriptors] = page;
  data[8 + descriptors + 1] = static_cast<uint8_t>(pageBytes - 2);
  return data;
}

TEST_F(ScsiDevice, AModePageLongerThanTheBufferIsReadAgainAtItsLength) {
  // The reply is queued twice because the same data must answer both the first, short read and the
  // second one.
  const std::vector<uint8_t> data = Mode10(0x0F, 400, 8);
  controller_.Add(Data(0x5A, data, 2));
  // A length of 0 leaves the size of the first read to the library, which asks for 256 bytes. The
  // header then names 416, and the second command asks for exactly that.
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  uint8_t* page = nullptr;
  ASSERT_EQ(ScsGetModePage(device_.get(), 0x0F, 0, &length, &buffer, &page), SVC_OK);
  EXPECT_EQ(length, data.size());
  ASSERT_EQ(controller_.CountOf(0x5A), 2u);
  EXPECT_EQ(controller_.sent()[0].length, 256u);
  EXPECT_EQ(controller_.sent()[1].length, data.size());
  ASSERT_NE(page, nullptr);
  // The page starts behind the 8-byte header and the 8 descriptor bytes.
  EXPECT_EQ(page - buffer, 16);
  EXPECT_EQ(page[0], 0x0F);
  EXPECT_EQ(ScsPutModePage(&buffer), SVC_OK);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(ScsiDevice, SixByteModePagesFollowTheirOwnHeader) {
  device_->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] = 1;
  // In this form byte 0 counts the bytes after itself, so 11 means 12 in all. The header has 4
  // bytes and no descriptors follow, which puts the page at offset 4. The 64 bytes offered are
  // enough, so one command does it.
  std::vector<uint8_t> data = {11, 0, 0, 0, 0x3E, 6, 0, 0, 0, 0, 0, 0};
  controller_.Add(Data(0x1A, data));
  uint32_t length = 64;
  uint8_t* buffer = nullptr;
  uint8_t* page = nullptr;
  ASSERT_EQ(ScsGetModePage(device_.get(), 0x3E, 0, &length, &buffer, &page), SVC_OK);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(page - buffer, 4);
  EXPECT_EQ(controller_.CountOf(0x1A), 1u);
  SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
}

TEST_F(ScsiDevice, ModeRepliesThatDoNotHoldTheirLengthsAreRefused) {
  struct Row {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t transferred;
  };
  std::vector<uint8_t> runsPast = Mode10(0x0F, 20, 0);
  runsPast[7] = 200;  // block descriptors beyond the mode data
  std::vector<uint8_t> claimsMore = Mode10(0x0F, 20, 0);
  // Each row breaks a different bound. The second names 200 descriptor bytes in 28 bytes of data,
  // the third moves 12 of the 28 bytes its header promises, and the last stops right after the
  // 8-byte header, where the page should begin.
  const Row rows[] = {
      {"shorter than the header", {0, 10, 0}, scsistandin::kAllData},
      {"descriptors past the data", runsPast, scsistandin::kAllData},
      {"fewer bytes moved than the header names", claimsMore, 12},
      {"no room for the page", Mode10(0x0F, 2, 0), 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    controller_.Clear();
    scsistandin::Reply reply = Data(0x5A, row.data, 0);
    reply.transferred = row.transferred;
    controller_.Add(reply);
    uint32_t length = 0;
    // Starts as a non-null pointer so that the check for null below proves the call cleared it,
    // rather than left it alone.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(this);
    EXPECT_EQ(ScsGetModePage(device_.get(), 0x0F, 0, &length, &buffer, nullptr), 4035u);
    EXPECT_EQ(buffer, nullptr);
  }
}

// Puts the 4-byte page header in front of the parameters. Its length field counts only the bytes
// behind the header.
std::vector<uint8_t> LogPage(const std::vector<std::vector<uint8_t>>& parameters) {
  std::vector<uint8_t> page = {0x2E, 0, 0, 0};
  for (const auto& p : parameters) page.insert(page.end(), p.begin(), p.end());
  const uint32_t bytes = static_cast<uint32_t>(page.size() - 4);
  page[2] = static_cast<uint8_t>(bytes >> 8);
  page[3] = static_cast<uint8_t>(bytes);
  return page;
}

TEST_F(ScsiDevice, LogPagesAreReadWholeAndWalkedWithinTheirBytes) {
  // The first parameter has a header and no data. The walk has to step over its 4 bytes to find
  // code 2 at offset 8.
  std::vector<std::vector<uint8_t>> parameters = {{0x00, 0x01, 0x03, 0x00},
                                                  {0x00, 0x02, 0x03, 0x02, 0xAA, 0xBB}};
  // Adds 97 parameters of 5 bytes, codes 3 to 99. The page grows to 4 + 4 + 6 + 485 = 499 bytes,
  // more than the first read takes in, so a second one is needed.
  for (uint16_t code = 3; code < 100; ++code) {
    parameters.push_back({static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 3, 1, 7});
  }
  const std::vector<uint8_t> data = LogPage(parameters);
  controller_.Add(Data(0x4D, data, 2));
  uint32_t length = 0;
  uint8_t* page = nullptr;
  ASSERT_EQ(ScsGetLogPage(device_.get(), 0x2E, 0, 0x40, &length, &page), SVC_OK);
  EXPECT_EQ(length, data.size());
  EXPECT_EQ(controller_.CountOf(0x4D), 2u);

  const uint8_t* parameter = nullptr;
  ASSERT_EQ(ScsGetLogPageParam(page, length, 2, &parameter), SVC_OK);  // past a length-0 one
  EXPECT_EQ(parameter - page, 8);
  EXPECT_EQ(parameter[4], 0xAA);
  ASSERT_EQ(ScsGetLogPageParam(page, length, 99, &parameter), SVC_OK);
  EXPECT_EQ(ScsGetLogPageParam(page, length, 100, &parameter), SVC_NO_MORE);
  // Parameter 2 starts at offset 8 and ends at 14, so 10 bytes cut it off inside its header. A
  // parameter that is cut off, a missing code and a page shorter than its own header all give the
  // same SVC_NO_MORE.
  EXPECT_EQ(ScsGetLogPageParam(page, 10, 2, &parameter), SVC_NO_MORE);  // runs past the data
  EXPECT_EQ(ScsGetLogPageParam(page, 3, 1, &parameter), SVC_NO_MORE);
  SUP_IGNORE_STATUS(ScsPutLogPage(&page));

  controller_.Clear();
  scsistandin::Reply shortReply = Data(0x4D, data, 0);
  // Here the caller's length is already right, but only 40 of the 499 bytes arrive. The page must
  // be refused and the pointer, non-null before the call, cleared.
  shortReply.transferred = 40;
  controller_.Add(shortReply);
  length = static_cast<uint32_t>(data.size());
  page = reinterpret_cast<uint8_t*>(this);
  EXPECT_EQ(ScsGetLogPage(device_.get(), 0x2E, 0, 0x40, &length, &page), 4035u);
  EXPECT_EQ(page, nullptr);
}

TEST(AttributeWalk, FindsAnAttributeWithinTheData) {
  // Each attribute has a 5-byte header, with the identifier first and the value's length in its
  // last two bytes. The first takes 7 bytes, so the second starts at 4 + 7 = 11. The header counts
  // 20 bytes though 15 follow, which does not stop the walk from finding both.
  const std::vector<uint8_t> data = {0,    0,    0,    20,                  // header
                                     0x04, 0x00, 0x01, 0x00, 0x02, 1,   2,  // 0x0400, 2 bytes
                                     0x08, 0x06, 0x02, 0x00, 0x03, 'a', 'b', 'c'};
  const uint8_t* found = nullptr;
  const uint32_t size = static_cast<uint32_t>(data.size());
  EXPECT_EQ(ScsGetServiceActionAtt(data.data(), size, 0x0806, &found), SVC_OK);
  EXPECT_EQ(found - data.data(), 11);
  // The result pointer may be null when only the presence of an attribute matters.
  EXPECT_EQ(ScsGetServiceActionAtt(data.data(), size, 0x0400, nullptr), SVC_OK);
  EXPECT_EQ(ScsGetServiceActionAtt(data.data(), size, 0x0001, &found), SVC_NO_MORE);
  // One byte less cuts the last value byte of 0x0806, and the attribute then counts as not there.
  // Data too short for the 4-byte header is an error instead.
  EXPECT_EQ(ScsGetServiceActionAtt(data.data(), size - 1, 0x0806, &found), SVC_NO_MORE);
  EXPECT_EQ(ScsGetServiceActionAtt(data.data(), 3, 0x0806, &found), 4035u);
}

TEST_F(ScsiDevice, ModeWidthDetection) {
  struct Row {
    const char* what;
    std::vector<scsistandin::Reply> replies;
    uint32_t status;
    uint32_t sixBytes;
  };
  // Only a refusal of the command itself, key 5 with 20/00, moves the detection on to the 6-byte
  // form. If that is refused too, the call fails and the option stays 0. Any other failure, such
  // as no medium, says nothing about the width and is not reported.
  const Row rows[] = {
      {"takes 10 bytes", {}, 0, 0},
      {"refuses 10, takes 6", {Check(0x5A, 5, 0x20, 0)}, 0, 1},
      {"refuses both", {Check(0x5A, 5, 0x20, 0), Check(0x1A, 5, 0x20, 0)}, 4030, 0},
      {"other failure keeps 10", {Check(0x5A, 2, 0x3A, 0)}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    controller_.Clear();
    // The option is set back for each row, since a row that ends with 6 bytes would carry over
    // into the next.
    device_->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] = 0;
    for (const auto& reply : row.replies) controller_.Add(reply);
    EXPECT_EQ(ScsAutoDetectModeSenseSelect(device_.get()), row.status);
    EXPECT_EQ(device_->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10], row.sixBytes);
  }
}

TEST_F(ScsiDevice, BlockSizeGoesThroughTheBlockDescriptor) {
  const struct {
    uint32_t sixBytes;
    uint8_t sense, select;
    size_t header, at;
  } rows[] = {{0, 0x5A, 0x55, 16, 13}, {1, 0x1A, 0x15, 12, 9}};
  for (const auto& row : rows) {
    controller_.Clear();
    device_->options[SCS_OPT_DISABLE_MODE_SENSE_SELECT10] = row.sixBytes;
    // The filler 0x11 shows later which bytes the library cleared and which it sent back as read.
    std::vector<uint8_t> mode(row.header, 0x11);
    mode[row.at] = 0;
    mode[row.at + 1] = 0x02;
    mode[row.at + 2] = 0x00;
    // Two replies: one for the call that gets the size, one for the read that the setting call
    // does before it writes.
    controller_.Add(Data(row.sense, mode, 2));
    uint32_t size = 0;
    ASSERT_EQ(ScsGetBlockSize(device_.get(), &size), SVC_OK);
    EXPECT_EQ(size, 512u);
    ASSERT_EQ(ScsSetBlockSize(device_.get(), 0x10000), SVC_OK);
    ASSERT_EQ(controller_.CountOf(row.select), 1u);
    const scsistandin::Sent& select = controller_.sent().back();
    ASSERT_EQ(select.dataOut.size(), row.header);
    // What was read is not sent back unchanged. The 10-byte form has its first three bytes
    // cleared, the 6-byte form its first two, so byte 2 still holds the filler there. The new
    // length 0x10000 goes out as 01 00 00.
    EXPECT_EQ(select.dataOut[0], 0);
    EXPECT_EQ(select.dataOut[1], 0);
    EXPECT_EQ(select.dataOut[2], row.sixBytes ? 0x11 : 0x00);
    EXPECT_EQ(select.dataOut[row.at], 0x01);
    EXPECT_EQ(select.dataOut[row.at + 1], 0x00);
    EXPECT_EQ(select.dataOut[row.at + 2], 0x00);
  }
}

TEST_F(ScsiDevice, ObdrSwitchesTheVendorPageByteAndRestoresTheTraceLevel) {
  device_->scsiTrace = 1;
  std::vector<uint8_t> mode = {11, 0, 0, 0, 0x3E, 6, 0, 0, 0, 0, 0, 0};
  // The call uses the 6-byte commands although this test does not set the option for them.
  controller_.Add(Data(0x1A, mode));
  ASSERT_EQ(ScsObdrKick(device_.get(), 1), SVC_OK);
  ASSERT_EQ(controller_.CountOf(0x15), 1u);
  const scsistandin::Sent& select = controller_.sent().back();
  EXPECT_EQ(select.cdb[1] & 0x10, 0x10);  // PF
  // The page starts at offset 4 behind the header, so byte 6 is its first byte after the page code
  // and length. It carries the value passed in.
  EXPECT_EQ(select.dataOut[6], 1);
  EXPECT_EQ(device_->scsiTrace, 1u);

  controller_.Clear();
  // When the page cannot be read the call fails with 105 and must send no MODE SELECT, as there is
  // no page to change.
  controller_.Add(Check(0x1A, 5, 0x24, 0));
  EXPECT_EQ(ScsObdrKick(device_.get(), 0), 105u);
  EXPECT_EQ(controller_.CountOf(0x15), 0u);
}

}  // namespace
