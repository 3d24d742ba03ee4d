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

// Builds the record the tests in this file start from. Its 64-bit values have eight different
// bytes apiece, so a swapped half or a shifted byte shows up as a wrong word at a known offset.
// Fields not set here stay zero through the braces.
DCSMED Sample() {
  DCSMED r{};
  r.headerRevision = 0x01000001;
  r.segmentSize = 0x01000002;
  r.mediaType = 5;
  r.logicalFormat = 4;
  r.compression = 2;
  r.blockSize = 0x10000;
  r.maximumBlockSize = 0x100000;
  r.minimumBlockSize = 512;
  r.formatWord1 = 0x30003;
  r.formatWord2 = 128;
  r.bootBlock = 0x00ABCDEF;
  r.kept44 = 0xFFFFFFFF;
  r.remainingCapacity = 0x0102030405060708ull;
  r.physicalFormat = 2;
  r.encryptionMode = 255;
  r.encryptionAlgorithm = 0xA1A2A3A4A5A6A7A8ull;
  r.keyBits = 256;
  r.mediaKind = 75;
  // Fills 383 of the 384 bytes; the last keeps the zero from the initializer and ends the text.
  // Filling the whole field would make the text check refuse this record.
  std::memset(r.keyText, 'k', sizeof r.keyText - 1);
  std::memset(r.password, 0xA3, sizeof r.password);
  std::memset(r.secondBlock, 0xA4, sizeof r.secondBlock);
  std::strcpy(r.mediaTypeText, "Removable Cartridge");
  r.capacity = 0x1112131415161718ull;
  r.formatValue1 = 0x11223344;
  r.formatValue2 = 0x5566778899AABBCCull;
  r.formatTime = 0x90000001;
  r.mediaGuid = SVC_GUID{{0x101, 0x102, 0x103, 0x104}};
  r.mediaSetGuid = SVC_GUID{{0x201, 0x202, 0x203, 0x204}};
  r.mediaStatus = 4055;
  r.mediaObjectId = SVC_GUID{{0x1002, 7, 8, 9}};
  std::memset(r.firstBlock, 0xA6, sizeof r.firstBlock);
  std::strcpy(r.name, "Monday tape");
  std::strcpy(r.oneTimeText, "once");
  return r;
}

TEST(MediaRecord, FieldsStandAtTheirOffsets) {
  const DCSMED r = Sample();
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES, 0xEE);
  ASSERT_EQ(DcsClsPut_DCSMED(&r, DCS_MEDIA_RECORD_BYTES, bytes.data()), SVC_OK);
  // Words as a little-endian reader sees them, so a 64-bit field takes two rows with its low half
  // first: remainingCapacity 0x0102030405060708 gives 0x05060708 at 2024 and 0x01020304 at 2028. A
  // GUID is four words, so mediaGuid starts at 2056 and its last word is at 2056 + 12 = 2068.
  const struct {
    uint32_t at;
    uint32_t value;
  } kWords[] = {{0, 0x01000001},
                {4, 0x01000002},
                {8, 5},
                {12, 4},
                {16, 2},
                {20, 0x10000},
                {24, 0x100000},
                {28, 512},
                {32, 0x30003},
                {36, 128},
                {40, 0x00ABCDEF},
                {44, ~0u},
                {48, 2},
                {52, 255},
                {56, 0xA5A6A7A8},
                {60, 0xA1A2A3A4},
                {64, 256},
                {68, 75},
                // The remaining capacity beside the capacity, where the catalog reads both.
                {2024, 0x05060708},
                {2028, 0x01020304},
                {2032, 0x15161718},
                {2036, 0x11121314},
                {2040, 0x11223344},
                {2044, 0x99AABBCC},
                {2048, 0x55667788},
                {2052, 0x90000001},
                {2056, 0x101},
                {2068, 0x104},
                {2072, 0x201},
                {2084, 0x204},
                {2088, 4055},
                {2092, 0x1002},
                {2104, 9}};
  for (const auto& w : kWords) EXPECT_EQ(bytes::GetU32(&bytes[w.at]), w.value) << w.at;
  // The byte blocks follow one another without gaps: 72 + 384 = 456 for the password, 456 + 512 =
  // 968 for the second block, and 968 + 1024 = 1992, where the media type text begins.
  const struct {
    uint32_t at;
    uint32_t length;
    uint8_t value;
  } kRanges[] = {{72, 383, 'k'}, {456, 512, 0xA3}, {968, 1024, 0xA4}, {2108, 2048, 0xA6}};
  for (const auto& range : kRanges) {
    for (uint32_t i = 0; i < range.length; ++i)
      ASSERT_EQ(bytes[range.at + i], range.value) << range.at << "+" << i;
  }
  EXPECT_EQ(bytes[72 + 383], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[1992]), "Removable Cartridge");
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[4156]), "Monday tape");
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[4412]), "once");
  EXPECT_EQ(bytes[4539], 0) << "the one-time text's field ends the record";
}

TEST(MediaRecord, DecodeThenEncodeGivesTheSameBytes) {
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES);
  // Multiplying by 7 runs through all 256 byte values before repeating, so a field read from a
  // wrong nearby offset gets other bytes. The pattern leaves the texts unterminated (byte 455 is
  // 116), which the record decoder accepts: ending the texts is checked separately.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  DCSMED r{};
  ASSERT_EQ(DcsClsGet_DCSMED(bytes.data(), DCS_MEDIA_RECORD_BYTES, &r), SVC_OK);
  EXPECT_EQ(r.mediaType, bytes::GetU32(&bytes[8]));
  EXPECT_EQ(r.mediaObjectId.data[3], bytes::GetU32(&bytes[2104]));
  // The size passed to the encoder is a capacity, not an exact length, so four extra bytes are
  // allowed and must not be used.
  std::vector<uint8_t> again(DCS_MEDIA_RECORD_BYTES + 4, 0xEE);
  ASSERT_EQ(DcsClsPut_DCSMED(&r, static_cast<uint32_t>(again.size()), again.data()), SVC_OK);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), again.begin()));
  EXPECT_EQ(again[DCS_MEDIA_RECORD_BYTES], 0xEE) << "nothing beyond the record";

  // The converter works in place on the decoded record, so encoding it again and comparing with
  // the first bytes shows whether any field was altered.
  DcsClsByteOrder_DCSMED(&r);
  std::vector<uint8_t> converted(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&r, DCS_MEDIA_RECORD_BYTES, converted.data()), SVC_OK);
  EXPECT_EQ(converted, bytes) << "little-endian: the converter changes nothing";
}

// A record from outside is used only when each of its texts ends inside its field.
TEST(MediaRecord, TextsMustEndInsideTheirFields) {
  const DCSMED good = Sample();
  EXPECT_EQ(DcsClsCheckTexts_DCSMED(&good), SVC_OK);
  const struct {
    const char* field;
    // Captureless lambdas convert to this plain function pointer, which lets one loop handle
    // arrays of different widths. The pointer returned leads into the record passed in and is
    // valid only while that record lives.
    char* (*text)(DCSMED&);
    size_t width;
  } kTexts[] = {
      {"key text", [](DCSMED& r) { return r.keyText; }, sizeof DCSMED::keyText},
      {"media type text", [](DCSMED& r) { return r.mediaTypeText; }, sizeof DCSMED::mediaTypeText},
      {"name", [](DCSMED& r) { return r.name; }, sizeof DCSMED::name},
      {"one-time text", [](DCSMED& r) { return r.oneTimeText; }, sizeof DCSMED::oneTimeText},
  };
  for (const auto& t : kTexts) {
    DCSMED r = Sample();
    // Leaves no zero anywhere in the field, so the check has to stop at the field's width and not
    // run on into the next field in search of a terminator.
    std::memset(t.text(r), 'x', t.width);
    EXPECT_EQ(DcsClsCheckTexts_DCSMED(&r), SVC_BAD_ARGUMENT) << t.field;
    // The longest text allowed is one less than the width: 383 characters and a zero for the key
    // text.
    t.text(r)[t.width - 1] = '\0';
    EXPECT_EQ(DcsClsCheckTexts_DCSMED(&r), SVC_OK) << t.field << " ending in its last byte";
  }
  EXPECT_EQ(DcsClsCheckTexts_DCSMED(nullptr), SVC_BAD_ARGUMENT);
}

TEST(MediaRecord, ShortBuffersAreRefusedAndNothingIsWritten) {
  const DCSMED r = Sample();
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES, 0xEE);
  EXPECT_EQ(DcsClsPut_DCSMED(&r, DCS_MEDIA_RECORD_BYTES - 1, bytes.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(bytes, std::vector<uint8_t>(DCS_MEDIA_RECORD_BYTES, 0xEE));
  DCSMED out = Sample();
  // 77 is neither the sample's 5 nor what the 0xEE bytes would decode to, so a decoder that stored
  // fields before checking the size would be noticed.
  out.mediaType = 77;
  // 2091 bytes end inside the media status at 2088 to 2091, which cuts a field in the middle; the
  // last size is a single byte short of the whole record.
  for (uint32_t size : {0u, 1u, 2091u, uint32_t{DCS_MEDIA_RECORD_BYTES} - 1}) {
    EXPECT_EQ(DcsClsGet_DCSMED(bytes.data(), size, &out), SVC_BAD_ARGUMENT) << size;
    EXPECT_EQ(out.mediaType, 77u) << size;
  }
}

}  // namespace
