// The entry record's bytes: golden bytes of a file's record, every field back after a decode
// and the same bytes after a re-encode, every truncation refused, and the fields a decoder must
// not take.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ofs_int.h"
#include "ofsrec.h"

namespace {

ofs::EntryRecord Sample() {
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_FILE;
  record.mode = 04755;
  record.owner = 1000;
  record.group = 0x01020304;
  record.payload = 0x123456789ull;
  record.accessSeconds = -1;         // a moment before 1970
  record.writeSeconds = 4102444800;  // 2100-01-01
  record.accessNanoseconds = 999999999;
  record.writeNanoseconds = 1;
  record.device = 0;
  return record;
}

const uint8_t kGolden[ofs::kRecordBytes] = {
    0x4F, 0x46, 0x53, 0x31, 0x40, 0x00, 0x00, 0x00,  // "OFS1", 64
    0x03, 0x06, 0x00, 0x00, 0xED, 0x09, 0x00, 0x00,  // class 0x603, mode 04755
    0xE8, 0x03, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,  // owner 1000, group
    0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00,  // payload
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // access seconds -1
    0x00, 0x57, 0x86, 0xF4, 0x00, 0x00, 0x00, 0x00,  // write seconds 4102444800
    0xFF, 0xC9, 0x9A, 0x3B, 0x01, 0x00, 0x00, 0x00,  // nanoseconds
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // device
};

TEST(OfsRecordTest, AFileRecordHasItsGoldenBytesAndDecodesBackWhole) {
  uint8_t encoded[ofs::kRecordBytes];
  ofs::EncodeEntry(Sample(), encoded);
  EXPECT_EQ(std::vector<uint8_t>(encoded, encoded + sizeof encoded),
            std::vector<uint8_t>(kGolden, kGolden + sizeof kGolden));

  ofs::EntryRecord decoded;
  ASSERT_EQ(ofs::DecodeEntry(kGolden, sizeof kGolden, &decoded), 0u);
  const ofs::EntryRecord sample = Sample();
  EXPECT_EQ(decoded.classId, sample.classId);
  EXPECT_EQ(decoded.mode, sample.mode);
  EXPECT_EQ(decoded.owner, sample.owner);
  EXPECT_EQ(decoded.group, sample.group);
  EXPECT_EQ(decoded.payload, sample.payload);
  EXPECT_EQ(decoded.accessSeconds, sample.accessSeconds);
  EXPECT_EQ(decoded.writeSeconds, sample.writeSeconds);
  EXPECT_EQ(decoded.accessNanoseconds, sample.accessNanoseconds);
  EXPECT_EQ(decoded.writeNanoseconds, sample.writeNanoseconds);
  uint8_t again[ofs::kRecordBytes];
  ofs::EncodeEntry(decoded, again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + sizeof again),
            std::vector<uint8_t>(kGolden, kGolden + sizeof kGolden));
}

TEST(OfsRecordTest, EveryTruncationIsRefusedAndLeavesTheRecord) {
  for (size_t size = 0; size < ofs::kRecordBytes; ++size) {
    ofs::EntryRecord decoded;
    decoded.owner = 77;
    EXPECT_EQ(ofs::DecodeEntry(kGolden, size, &decoded), uint32_t{ofs::kStatusBadRecord}) << size;
    EXPECT_EQ(decoded.owner, 77u) << size;
  }
}

TEST(OfsRecordTest, FieldsOutsideTheirRangeAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    uint32_t classId;
  };
  const Case cases[] = {
      {"signature", 0, 0x00, OFS_CLASS_FILE},
      {"record length", 4, 0x41, OFS_CLASS_FILE},
      {"mode bit beyond 07777", 13, 0x10, OFS_CLASS_FILE},
      {"access nanoseconds of a whole second", 51, 0x3C, OFS_CLASS_FILE},
      {"write nanoseconds of a whole second", 55, 0x3C, OFS_CLASS_FILE},
      {"a link text longer than 4095 bytes", 25, 0x10, OFS_CLASS_SYMLINK},
  };
  for (const Case& c : cases) {
    ofs::EntryRecord record = Sample();
    record.classId = c.classId;
    if (c.classId == OFS_CLASS_SYMLINK) record.payload = 1;
    uint8_t bytes[ofs::kRecordBytes];
    ofs::EncodeEntry(record, bytes);
    ofs::EntryRecord fine;
    ASSERT_EQ(ofs::DecodeEntry(bytes, sizeof bytes, &fine), 0u) << c.what;
    bytes[c.at] = c.value;
    ofs::EntryRecord decoded;
    EXPECT_EQ(ofs::DecodeEntry(bytes, sizeof bytes, &decoded), uint32_t{ofs::kStatusBadRecord})
        << c.what;
  }
}

}  // namespace
