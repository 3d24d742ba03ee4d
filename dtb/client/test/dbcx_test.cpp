// Tests of the catalog client's object ids and of the registration request's codec: where each
// field lands in the body, the name behind the fixed part, and replies too short to hold one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bytes_int.h"
#include "dbcx_int.h"
#include "dtb/client.h"
#include "sup/status.h"

namespace {

struct IdCase {
  SVC_GUID id;
  uint32_t expected;
};

TEST(ObjectIdTest, ValidOnlyWithCatalogKindAndRecord) {
  const IdCase cases[] = {
      {{{0x1002, 1, 2, 3}}, 0},
      {{{0x1002, 0, 0, 0}}, 0},
      {{{0x1002, 1, 2, 0xFFFFFFFF}}, DTB_STATUS_INVALID_OBJECT_ID},
      {{{0x1001, 1, 2, 3}}, DTB_STATUS_INVALID_OBJECT_ID},
      {{{0, 0, 0, 0}}, DTB_STATUS_INVALID_OBJECT_ID},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(EntCheckObjectId(&c.id), c.expected)
        << std::hex << c.id.data[0] << " " << c.id.data[3];
  }
  EXPECT_EQ(EntCheckObjectId(nullptr), DTB_STATUS_INVALID_OBJECT_ID);
}

TEST(ObjectIdTest, PutCopiesAllSixteenBytes) {
  SVC_GUID source{{0x1002, 0xA1B2C3D4, 7, 9}};
  SVC_GUID destination{};
  EXPECT_EQ(EntPutObjectId(&source, &destination), 0u);
  EXPECT_EQ(std::memcmp(&source, &destination, sizeof source), 0);
}

DTB_REGISTER_RECORD SampleRecord() {
  DTB_REGISTER_RECORD record{};
  record.node = {{0x11111111, 0x22222222, 0x33333333, 0x44444444}};
  record.hostObjectId = {{0x1002, 5, 6, 7}};
  record.instance = 0x0001000100000042ull;
  record.machine = 0x0001000100000007ull;
  record.classId = 0x251;
  record.flags = 0x00410101;
  record.guid = {{0xA, 0xB, 0xC, 0xD}};
  record.status = 38;
  for (uint32_t i = 0; i < DTB_REGISTRATION_WORDS; ++i) record.registration[i] = 0x100 + i;
  for (uint32_t i = 0; i < DTB_CONTEXT_MENU_WORDS; ++i) record.contextMenu[i] = 0x200 + i;
  record.address.address[0] = 127;
  record.address.address[3] = 1;
  record.address.family = 1;
  record.address.port = 3900;
  record.moduleName = "tap";
  record.secondText = "second";
  record.name = "Tape Drive 0";
  return record;
}

TEST(RegisterCodecTest, FieldsAtTheirOffsets) {
  DTB_REGISTER_RECORD record = SampleRecord();
  uint32_t bytes = PrvDtbRegisterBodyBytes(record);
  ASSERT_EQ(bytes, 480u + std::strlen(record.name) + 1);
  std::vector<uint8_t> body(bytes + 8, 0xEE);
  PrvDtbEncodeRegister(record, body.data());
  const uint8_t* b = body.data();
  EXPECT_EQ(bytes::GetU32(b), uint32_t{DTB_DRVREG_REGISTER});
  EXPECT_EQ(bytes::GetU32(b + 4), 0x11111111u);
  EXPECT_EQ(bytes::GetU32(b + 16), 0x44444444u);
  EXPECT_EQ(bytes::GetU32(b + 20), 0x1002u);
  EXPECT_EQ(bytes::GetU32(b + 32), 7u);
  EXPECT_EQ(bytes::GetU64(b + 36), record.instance);
  EXPECT_EQ(bytes::GetU64(b + 44), record.machine);
  EXPECT_EQ(bytes::GetU32(b + 52), 0x251u);
  EXPECT_EQ(bytes::GetU32(b + 56), 0x00410101u);
  EXPECT_EQ(bytes::GetU32(b + 60), 0xAu);
  EXPECT_EQ(bytes::GetU32(b + 72), 0xDu);
  EXPECT_EQ(bytes::GetU32(b + 76), 38u);
  EXPECT_EQ(bytes::GetU32(b + 80), 0x100u);
  EXPECT_EQ(bytes::GetU32(b + 172), 0x100u + 23);
  EXPECT_EQ(bytes::GetU32(b + 176), 0x200u);
  EXPECT_EQ(bytes::GetU32(b + 300), 0x200u + 31);
  EXPECT_EQ(b[304], 127);
  EXPECT_EQ(b[307], 1);
  EXPECT_EQ(bytes::GetU32(b + 336), 1u);
  EXPECT_EQ(bytes::GetU32(b + 340), 3900u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 352), "tap");
  EXPECT_EQ(b[352 + 63], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 416), "second");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 480), "Tape Drive 0");
  EXPECT_EQ(body[bytes], 0xEE) << "wrote past the name's terminator";
}

TEST(RegisterCodecTest, LongTextsAreCutAndTerminated) {
  DTB_REGISTER_RECORD record = SampleRecord();
  std::string longText(100, 'm');
  record.moduleName = longText.c_str();
  record.secondText = longText.c_str();
  std::vector<uint8_t> body(PrvDtbRegisterBodyBytes(record));
  PrvDtbEncodeRegister(record, body.data());
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&body[352])), 63u);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&body[416])), 63u);
}

TEST(RegisterCodecTest, ReplyShorterThanItsRecordIsRefused) {
  std::vector<uint8_t> body(DTB_DRVREG_REPLY_BYTES);
  bytes::PutU32(&body[0], 0x1002);
  bytes::PutU32(&body[12], 77);
  bytes::PutU32(&body[16], 0x00010000);
  bytes::PutU32(&body[20], 5);
  for (uint32_t length = 0; length < DTB_DRVREG_REPLY_BYTES; ++length) {
    DTB_REGISTER_REPLY reply{{{9, 9, 9, 9}}, 9, 9};
    EXPECT_EQ(PrvDtbDecodeRegisterReply(body.data(), length, &reply), SVC_BAD_ARGUMENT) << length;
    EXPECT_EQ(reply.flags, 9u);
  }
  DTB_REGISTER_REPLY reply{};
  ASSERT_EQ(PrvDtbDecodeRegisterReply(body.data(), DTB_DRVREG_REPLY_BYTES, &reply), SVC_OK);
  EXPECT_EQ(reply.objectId.data[0], 0x1002u);
  EXPECT_EQ(reply.objectId.data[3], 77u);
  EXPECT_EQ(reply.flags, 0x10000u);
  EXPECT_EQ(reply.status, 5u);
}

// The begin of a run with its proof, byte for byte: operation, node, proof kind and the 32
// proof bytes, the rest of the 480 bytes zero; the end carries no proof whatever it is given.
TEST(RegisterCodecTest, TheBeginCarriesItsProofAtItsOffsets) {
  const SVC_GUID node{{0x1001, 0xA1, 0xB2, 0xC3}};
  uint8_t proof[32];
  for (uint32_t i = 0; i < sizeof proof; ++i) proof[i] = static_cast<uint8_t>(0xE0 + i);
  std::vector<uint8_t> expected(DTB_DRVREG_BODY_BYTES, 0);
  const uint8_t head[] = {1,    0, 0, 0, 0x01, 0x10, 0, 0, 0xA1, 0, 0, 0,
                          0xB2, 0, 0, 0, 0xC3, 0,    0, 0, 1,    0, 0, 0};
  std::memcpy(expected.data(), head, sizeof head);
  std::memcpy(expected.data() + 24, proof, sizeof proof);
  std::vector<uint8_t> body(DTB_DRVREG_BODY_BYTES, 0x77);
  PrvDtbEncodeRun(DTB_DRVREG_BEGIN, node, DTB_DRVREG_PROOF, proof, body.data());
  EXPECT_EQ(body, expected);

  PrvDtbEncodeRun(DTB_DRVREG_END, node, DTB_DRVREG_PROOF, proof, body.data());
  std::vector<uint8_t> end(DTB_DRVREG_BODY_BYTES, 0);
  std::memcpy(end.data(), head, 20);
  end[0] = 2;
  EXPECT_EQ(body, end);
}

TEST(RegisterCodecTest, AChallengeReplyShorterThanItsRecordIsRefused) {
  std::vector<uint8_t> body(DTB_DRVREG_CHALLENGE_REPLY_BYTES);
  for (uint32_t i = 0; i < 16; ++i) body[i] = static_cast<uint8_t>(0x10 + i);
  bytes::PutU32(&body[16], DTB_DRVREG_KEY_BOUND);
  bytes::PutU32(&body[20], 0);
  for (uint32_t i = 0; i < 16; ++i) body[24 + i] = static_cast<uint8_t>(0x80 + i);
  for (uint32_t length = 0; length < DTB_DRVREG_CHALLENGE_REPLY_BYTES; ++length) {
    DTB_REGISTER_CHALLENGE challenge{};
    challenge.state = 9;
    EXPECT_EQ(PrvDtbDecodeChallengeReply(body.data(), length, &challenge), SVC_BAD_ARGUMENT)
        << length;
    EXPECT_EQ(challenge.state, 9u);
  }
  DTB_REGISTER_CHALLENGE challenge{};
  ASSERT_EQ(PrvDtbDecodeChallengeReply(body.data(), DTB_DRVREG_CHALLENGE_REPLY_BYTES, &challenge),
            SVC_OK);
  EXPECT_EQ(challenge.nonce[0], 0x10);
  EXPECT_EQ(challenge.nonce[15], 0x1F);
  EXPECT_EQ(challenge.state, uint32_t{DTB_DRVREG_KEY_BOUND});
  EXPECT_EQ(challenge.salt[0], 0x80);
  EXPECT_EQ(challenge.salt[15], 0x8F);
}

}  // namespace
