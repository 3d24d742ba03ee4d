// The recovery image service's codec: golden bytes of both requests, decode-then-encode, every
// truncation refused, and the bounds of the replies.
#include "drm/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};

TEST(DrmProtocolTest, TheControlRequestIsItsFourThousandOneHundredSixtyFourBytes) {
  DRM_CONTROL_REQUEST in{};
  in.operation = DRM_OPERATION_EXTRACT;
  in.flags = 0x81;
  in.image = 0x0102030405060708ull;
  in.option = 9;
  std::strcpy(in.path, "/tmp/image.iso");
  in.ticket = kTicket;
  Bytes packet(5000, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(DrmPutRequest_CONTROL(&in, 5000, packet.data(), &length), SVC_OK);
  ASSERT_EQ(length, 4164u);
  Bytes golden(4164, 0);
  bytes::PutU32(golden.data() + 20, 4);
  bytes::PutU32(golden.data() + 24, 0x81);
  bytes::PutU64(golden.data() + 28, 0x0102030405060708ull);
  bytes::PutU32(golden.data() + 40, 9);
  std::memcpy(golden.data() + 44, "/tmp/image.iso", 14);
  bytes::PutU64(golden.data() + 4140, kTicket.issuer);
  bytes::PutU64(golden.data() + 4148, kTicket.connection);
  bytes::PutU32(golden.data() + 4156, kTicket.check1);
  bytes::PutU32(golden.data() + 4160, kTicket.check2);
  EXPECT_EQ(Bytes(packet.begin() + 20, packet.begin() + 4164),
            Bytes(golden.begin() + 20, golden.end()));

  DRM_CONTROL_REQUEST back{};
  ASSERT_EQ(DrmGetRequest_CONTROL(golden.data(), 4164, &back), SVC_OK);
  Bytes again(4164, 0xEE);
  ASSERT_EQ(DrmPutRequest_CONTROL(&back, 4164, again.data(), &length), SVC_OK);
  EXPECT_EQ(Bytes(again.begin() + 20, again.end()), Bytes(golden.begin() + 20, golden.end()));
  for (uint32_t cut = 0; cut < 4164; cut += 7) {
    EXPECT_EQ(DrmGetRequest_CONTROL(golden.data(), cut, &back), SVC_BAD_ARGUMENT) << cut;
  }
  EXPECT_EQ(DrmGetRequest_CONTROL(golden.data(), 4163, &back), SVC_BAD_ARGUMENT);
  // A destination path that runs to the end of its field is refused.
  Bytes unterminated = golden;
  std::memset(unterminated.data() + 44, 'p', DRM_PATH_BYTES);
  EXPECT_EQ(DrmGetRequest_CONTROL(unterminated.data(), 4164, &back), SVC_BAD_ARGUMENT);
}

TEST(DrmProtocolTest, TheReadRequestIsItsThirtySixBytes) {
  const DRM_READ_IMAGE_REQUEST in{0x0102030405060708ull, 16380, 0x8000};
  Bytes packet(36, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(DrmPutRequest_READ_IMAGE(&in, 36, packet.data(), &length), SVC_OK);
  EXPECT_EQ(length, 36u);
  Bytes golden(36, 0);
  bytes::PutU64(golden.data() + 20, 0x0102030405060708ull);
  bytes::PutU32(golden.data() + 28, 16380);
  bytes::PutU32(golden.data() + 32, 0x8000);
  EXPECT_EQ(Bytes(packet.begin() + 20, packet.end()), Bytes(golden.begin() + 20, golden.end()));
  DRM_READ_IMAGE_REQUEST back{};
  for (uint32_t cut = 0; cut < 36; ++cut)
    EXPECT_EQ(DrmGetRequest_READ_IMAGE(golden.data(), cut, &back), SVC_BAD_ARGUMENT) << cut;
  ASSERT_EQ(DrmGetRequest_READ_IMAGE(golden.data(), 36, &back), SVC_OK);
  EXPECT_EQ(back.count, 16380u);
  EXPECT_EQ(back.offset, 0x8000u);
}

TEST(DrmProtocolTest, RepliesAreReadOnlyWithinTheirLengthAndTheCountAsked) {
  Bytes control(40, 0);
  bytes::PutU64(control.data() + 28, 0xABCD);
  bytes::PutU32(control.data() + 36, 100000);
  DRM_CONTROL_REPLY reply{7, 7};
  EXPECT_EQ(DrmGetReply_CONTROL(control.data(), 39, &reply), SVC_BAD_ARGUMENT);
  EXPECT_EQ(reply.image, 7u);
  ASSERT_EQ(DrmGetReply_CONTROL(control.data(), 40, &reply), SVC_OK);
  EXPECT_EQ(reply.image, 0xABCDu);
  EXPECT_EQ(reply.size, 100000u);

  struct Case {
    uint32_t count, length, asked, status;
  };
  const Case cases[] = {
      {10, 34, 10, SVC_OK},
      {10, 34, 20, SVC_OK},
      {10, 33, 10, SVC_BAD_ARGUMENT},  // the bytes did not all arrive
      {11, 35, 10, SVC_BAD_ARGUMENT},  // more than asked
      {0, 24, 10, SVC_OK},
      {0, 23, 10, SVC_BAD_ARGUMENT},
      {0xFFFFFFFF, 40, 0xFFFFFFFF, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.length));
    Bytes packet(c.length + 1, 0);
    if (c.length >= 24) bytes::PutU32(packet.data() + 20, c.count);
    DRM_READ_IMAGE_REPLY out{77};
    EXPECT_EQ(DrmGetReply_READ_IMAGE(packet.data(), c.length, c.asked, &out), c.status);
    EXPECT_EQ(out.count, c.status == SVC_OK ? c.count : 77u);
  }
}

}  // namespace
