// Tests of the device controller's media record codec: every field at its documented offset,
// decode then encode gives the same bytes, short buffers refused without writing, and the
// byte-order converter leaving a little-endian record as it is.
#include "dcs/media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"

namespace {

DCSMED Sample() {
  DCSMED r{};
  std::memset(r.kept0, 0xA0, sizeof r.kept0);
  r.mediaType = 5;
  r.logicalFormat = 4;
  std::memset(r.kept16, 0xA1, sizeof r.kept16);
  r.physicalFormat = 2;
  r.encryptionMode = 255;
  r.encryptionAlgorithm = 0x1234;
  std::memset(r.kept60, 0xA2, sizeof r.kept60);
  std::memset(r.keyText, 'k', sizeof r.keyText - 1);
  std::memset(r.password, 0xA3, sizeof r.password);
  std::memset(r.kept968, 0xA4, sizeof r.kept968);
  r.formatValue1 = 0x11223344;
  r.formatValue2 = 0x5566778899AABBCCull;
  r.formatTime = 0x90000001;
  r.mediaGuid = SVC_GUID{{0x101, 0x102, 0x103, 0x104}};
  r.mediaSetGuid = SVC_GUID{{0x201, 0x202, 0x203, 0x204}};
  std::memset(r.kept2088, 0xA5, sizeof r.kept2088);
  r.mediaObjectId = SVC_GUID{{0x1002, 7, 8, 9}};
  std::memset(r.kept2108, 0xA6, sizeof r.kept2108);
  std::strcpy(r.name, "Monday tape");
  std::strcpy(r.oneTimeText, "once");
  return r;
}

TEST(MediaRecord, FieldsStandAtTheirOffsets) {
  const DCSMED r = Sample();
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES, 0xEE);
  ASSERT_EQ(DcsClsPut_DCSMED(&r, DCS_MEDIA_RECORD_BYTES, bytes.data()), SVC_OK);
  const struct {
    uint32_t at;
    uint32_t value;
  } kWords[] = {{8, 5},
                {12, 4},
                {48, 2},
                {52, 255},
                {56, 0x1234},
                {2040, 0x11223344},
                {2044, 0x99AABBCC},
                {2048, 0x55667788},
                {2052, 0x90000001},
                {2056, 0x101},
                {2068, 0x104},
                {2072, 0x201},
                {2084, 0x204},
                {2092, 0x1002},
                {2104, 9}};
  for (const auto& w : kWords) EXPECT_EQ(bytes::GetU32(&bytes[w.at]), w.value) << w.at;
  const struct {
    uint32_t at;
    uint32_t length;
    uint8_t value;
  } kRanges[] = {{0, 8, 0xA0},     {16, 32, 0xA1},    {60, 12, 0xA2},  {72, 383, 'k'},
                 {456, 512, 0xA3}, {968, 1072, 0xA4}, {2088, 4, 0xA5}, {2108, 2048, 0xA6}};
  for (const auto& range : kRanges) {
    for (uint32_t i = 0; i < range.length; ++i)
      ASSERT_EQ(bytes[range.at + i], range.value) << range.at << "+" << i;
  }
  EXPECT_EQ(bytes[72 + 383], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[4156]), "Monday tape");
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[4412]), "once");
  EXPECT_EQ(bytes[4539], 0) << "the one-time text's field ends the record";
}

TEST(MediaRecord, DecodeThenEncodeGivesTheSameBytes) {
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  DCSMED r{};
  ASSERT_EQ(DcsClsGet_DCSMED(bytes.data(), DCS_MEDIA_RECORD_BYTES, &r), SVC_OK);
  EXPECT_EQ(r.mediaType, bytes::GetU32(&bytes[8]));
  EXPECT_EQ(r.mediaObjectId.data[3], bytes::GetU32(&bytes[2104]));
  std::vector<uint8_t> again(DCS_MEDIA_RECORD_BYTES + 4, 0xEE);
  ASSERT_EQ(DcsClsPut_DCSMED(&r, static_cast<uint32_t>(again.size()), again.data()), SVC_OK);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), again.begin()));
  EXPECT_EQ(again[DCS_MEDIA_RECORD_BYTES], 0xEE) << "nothing beyond the record";

  DcsClsByteOrder_DCSMED(&r);
  std::vector<uint8_t> converted(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&r, DCS_MEDIA_RECORD_BYTES, converted.data()), SVC_OK);
  EXPECT_EQ(converted, bytes) << "little-endian: the converter changes nothing";
}

TEST(MediaRecord, ShortBuffersAreRefusedAndNothingIsWritten) {
  const DCSMED r = Sample();
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES, 0xEE);
  EXPECT_EQ(DcsClsPut_DCSMED(&r, DCS_MEDIA_RECORD_BYTES - 1, bytes.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(bytes, std::vector<uint8_t>(DCS_MEDIA_RECORD_BYTES, 0xEE));
  DCSMED out = Sample();
  out.mediaType = 77;
  for (uint32_t size : {0u, 1u, 2091u, uint32_t{DCS_MEDIA_RECORD_BYTES} - 1}) {
    EXPECT_EQ(DcsClsGet_DCSMED(bytes.data(), size, &out), SVC_BAD_ARGUMENT) << size;
    EXPECT_EQ(out.mediaType, 77u) << size;
  }
}

}  // namespace
