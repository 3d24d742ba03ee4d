// Tests of the SCSI library's device-independent pieces: the sense table for tape-like
// devices and loaders with the effects each condition asks for, the status byte, the CDB
// length by operation code and the big-endian fields.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "sup/status.h"

namespace {

// These flags share byte 2 of the sense data with the key, which takes the low four bits, so
// `Sense` can simply OR the two.
constexpr uint8_t FM = 0x80;
constexpr uint8_t EOM = 0x40;
constexpr uint8_t ILI = 0x20;

// Builds fixed-format sense data for a current error. The additional length of 10 makes 18 bytes
// in all. The valid bit in byte 0 is clear and the information bytes are 0, so tests of the
// information field must set both themselves.
std::array<uint8_t, SCS_SENSE_BYTES> Sense(uint8_t key, uint8_t asc, uint8_t ascq,
                                           uint8_t flags = 0) {
  std::array<uint8_t, SCS_SENSE_BYTES> sense{};
  sense[0] = 0x70;
  sense[2] = static_cast<uint8_t>(flags | key);
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

struct Row {
  const char* what;
  uint8_t key, asc, ascq, flags;
  uint32_t tape;    // status on a tape-like device
  uint32_t loader;  // status on a loader
};

// The flags are looked at before the key, in the order filemark, EOM, ILI. EOM decides only under
// keys 0, 3 and 13 here. Under key 5 it is passed over and ILI gives 4035, which ILI does under
// any key. For a filemark, ASCQ 3 gives 4005, other values 4004. Where the two status columns
// differ, the device kind matters: 30/02 under key 2 is 4014 on a tape and 4038 on a loader. In
// the write-once rows the codes win over the key on a tape, while a loader still decodes by key.
const Row kRows[] = {
    {"filemark, ASCQ 3: setmark", 0, 0, 3, FM, 4005, 4005},
    {"filemark, ASCQ 1", 0, 0, 1, FM, 4004, 4004},
    {"filemark wins over EOM", 0, 0, 4, FM | EOM, 4004, 4004},
    {"key 0, EOM, 00/04: beginning", 0, 0, 4, EOM, 4032, 4032},
    {"key 0, EOM, other: early warning", 0, 0, 2, EOM, 4034, 4034},
    {"key 3, EOM", 3, 0, 2, EOM, 4033, 4033},
    {"key 13 with EOM", 13, 0, 0, EOM, 4033, 4033},
    {"key 13 without EOM", 13, 0, 0, 0, 4033, 4033},
    {"ILI alone", 0, 0, 0, ILI, 4035, 4035},
    {"ILI under any key", 5, 0x24, 0, ILI, 4035, 4035},
    {"EOM under key 5 goes on to ILI", 5, 0x24, 0, EOM | ILI, 4035, 4035},
    {"no sense", 0, 0, 0, 0, 0, 0},
    {"recovered", 1, 0x17, 1, 0, 0, 0},
    {"not ready, becoming ready 3E", 2, 0x3E, 0, 0, 4029, 4029},
    {"not ready 04/01", 2, 0x04, 0x01, 0, 4029, 4029},
    {"not ready 04/00", 2, 0x04, 0x00, 0, 4036, 4036},
    {"not ready 04/02", 2, 0x04, 0x02, 0, 4036, 4036},
    {"not ready 30/03 cleaning", 2, 0x30, 0x03, 0, 4037, 4038},
    {"not ready 30/02", 2, 0x30, 0x02, 0, 4014, 4038},
    {"not ready 30/01", 2, 0x30, 0x01, 0, 4014, 4038},
    {"not ready 52/00", 2, 0x52, 0x00, 0, 4012, 4038},
    {"not ready 3A/00", 2, 0x3A, 0x00, 0, 4038, 4038},
    {"medium error 30/03", 3, 0x30, 0x03, 0, 4037, 4037},
    {"medium error", 3, 0x11, 0x00, 0, 4039, 4039},
    {"hardware error", 4, 0x44, 0x00, 0, 4040, 4040},
    {"illegal 3B/0E source empty", 5, 0x3B, 0x0E, 0, 4019, 4019},
    {"illegal 3B/0D destination full", 5, 0x3B, 0x0D, 0, 4020, 4020},
    {"illegal 83/06", 5, 0x83, 0x06, 0, 4030, 4418},
    {"illegal", 5, 0x24, 0x00, 0, 4030, 4030},
    {"unit attention 5A/03", 6, 0x5A, 0x03, 0, 0, 0},
    {"unit attention 5A/01", 6, 0x5A, 0x01, 0, 4038, 4038},
    {"unit attention 5A/02", 6, 0x5A, 0x02, 0, 4041, 4041},
    {"unit attention 28/01", 6, 0x28, 0x01, 0, 4031, 4031},
    {"data protect", 7, 0x27, 0x00, 0, 4041, 4041},
    {"blank check", 8, 0x00, 0x05, 0, 4042, 4042},
    {"vendor key", 9, 0, 0, 0, 4044, 4044},
    {"copy aborted", 10, 0, 0, 0, 4045, 4045},
    {"aborted command", 11, 0x47, 0, 0, 4043, 4043},
    {"key 12", 12, 0, 0, 0, 4045, 4045},
    {"miscompare", 14, 0x1D, 0, 0, 4045, 4045},
    {"reserved key 15", 15, 0, 0, 0, 4046, 4046},
    // Write-once conditions: tape-like devices only.
    {"30/0C data protect", 7, 0x30, 0x0C, 0, 4421, 4041},
    {"30/0C medium error", 3, 0x30, 0x0C, 0, 4421, 4039},
    {"30/0C illegal request", 5, 0x30, 0x0C, 0, 4421, 4030},
    {"30/0C unit attention", 6, 0x30, 0x0C, 0, 4421, 4031},
    {"30/0B data protect", 7, 0x30, 0x0B, 0, 4421, 4041},
    {"30/0D data protect", 7, 0x30, 0x0D, 0, 4420, 4041},
};

TEST(SenseTable, TapeLikeDevicesAndLoaders) {
  // Each row is decoded twice from the same bytes with no media flags, so a difference between the
  // results comes from the device kind alone. The null last argument shows that effects are
  // optional.
  for (const Row& row : kRows) {
    const auto sense = Sense(row.key, row.asc, row.ascq, row.flags);
    EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, 0, sense.data(), SCS_SENSE_BYTES, nullptr),
              row.tape)
        << "tape: " << row.what;
    EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_LOADER, 0, sense.data(), SCS_SENSE_BYTES, nullptr),
              row.loader)
        << "loader: " << row.what;
  }
}

TEST(SenseTable, VendorWriteOnceCodesNeedAWriteOnceMedium) {
  const struct {
    uint8_t ascq;
    uint32_t worm;  // with the write-once media flag
  } rows[] = {{0x90, 4421}, {0x91, 4421}, {0x93, 4420}, {0x92, 4041}};
  // Codes 90, 91 and 93 under 83 count as write-once conditions only when the medium is flagged
  // so. Without the flag they decode as plain data protect, 4041, as 92 does in both cases.
  for (const auto& row : rows) {
    const auto sense = Sense(7, 0x83, row.ascq);
    EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, SCS_MEDIA_WRITE_ONCE, sense.data(), 64, nullptr),
              row.worm)
        << row.ascq;
    EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, 0, sense.data(), 64, nullptr), 4041u) << row.ascq;
  }
  // The standard write-once codes count on a write-once medium too.
  const auto standard = Sense(7, 0x30, 0x0C);
  EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, SCS_MEDIA_WRITE_ONCE, standard.data(), 64, nullptr),
            4421u);
}

TEST(SenseTable, EffectsTellTheOwningParts) {
  const struct {
    const char* what;
    uint32_t kind;
    uint8_t key, asc, ascq;
    // The error effect does not follow from the status: 5A/03 decodes to 0 in the table above, yet
    // it is counted as an error here. A recovered error sets only the corrected effect.
    uint32_t effects;
  } rows[] = {
      {"recovered counts a corrected error", SCS_KIND_TAPE, 1, 0, 0, SCS_EFFECT_CORRECTED},
      {"no sense counts nothing", SCS_KIND_TAPE, 0, 0, 0, 0},
      {"not ready on tape invalidates the medium", SCS_KIND_TAPE, 2, 0x3A, 0,
       SCS_EFFECT_ERROR | SCS_EFFECT_MEDIA_INVALID},
      {"cleaning does not", SCS_KIND_TAPE, 2, 0x30, 0x03, SCS_EFFECT_ERROR},
      {"no medium in a loader changes its inventory", SCS_KIND_LOADER, 2, 0x3A, 0,
       SCS_EFFECT_ERROR | SCS_EFFECT_OWN_INVENTORY},
      {"hardware error on tape", SCS_KIND_TAPE, 4, 0, 0,
       SCS_EFFECT_ERROR | SCS_EFFECT_MEDIA_INVALID},
      {"hardware error on a loader", SCS_KIND_LOADER, 4, 0, 0, SCS_EFFECT_ERROR},
      {"28/01 on a drive: its loader's inventory", SCS_KIND_TAPE, 6, 0x28, 0x01,
       SCS_EFFECT_ERROR | SCS_EFFECT_MEDIA_CHANGED | SCS_EFFECT_DRIVE_LOADER_INVENTORY},
      {"other attention on a drive", SCS_KIND_TAPE, 6, 0x29, 0x00,
       SCS_EFFECT_ERROR | SCS_EFFECT_MEDIA_CHANGED},
      {"attention on a loader", SCS_KIND_LOADER, 6, 0x28, 0x01,
       SCS_EFFECT_ERROR | SCS_EFFECT_OWN_INVENTORY},
      {"5A/03 changes nothing", SCS_KIND_LOADER, 6, 0x5A, 0x03, SCS_EFFECT_ERROR},
  };
  for (const auto& row : rows) {
    const auto sense = Sense(row.key, row.asc, row.ascq);
    // Starts with a value no row expects, so the comparison proves that the call overwrites the
    // effects rather than adding bits to them.
    uint32_t effects = 0xDEAD;
    SUP_IGNORE_STATUS(ScsDecodeSenseData(row.kind, 0, sense.data(), 64, &effects));
    EXPECT_EQ(effects, row.effects) << row.what;
  }
}

TEST(SenseTable, ShortSenseIsRefusedWithoutEffects) {
  const auto sense = Sense(6, 0x28, 0x01);
  uint32_t effects = 0xDEAD;
  // The ASCQ is byte 13, counted from 0, so 14 bytes are the least that can be decoded. With 13,
  // or with no data at all, the call is refused, and the effects are set to 0 so that a caller
  // does not act on old ones.
  EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, 0, sense.data(), 13, &effects), SVC_BAD_ARGUMENT);
  EXPECT_EQ(effects, 0u);
  EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, 0, nullptr, 64, &effects), SVC_BAD_ARGUMENT);
  EXPECT_EQ(ScsDecodeSenseData(SCS_KIND_TAPE, 0, sense.data(), 14, &effects), 4031u);
}

TEST(StatusByte, MapsToDeviceStatuses) {
  // The second argument is the status to report for a check condition, byte 0x02, and comes back
  // unchanged for that byte alone. The others ignore it: good gives 0, busy and reservation
  // conflict give 4000, 0x22 and 0x28 give 4049.
  const std::pair<uint8_t, uint32_t> rows[] = {{0x00, 0},    {0x02, 4039}, {0x08, 4000},
                                               {0x18, 4000}, {0x22, 4049}, {0x28, 4049}};
  for (const auto& [byte, status] : rows) EXPECT_EQ(ScsStatusOfByte(byte, 4039), status) << +byte;
}

TEST(DeviceKind, ByClass) {
  // Optical, removable and disk classes are decoded like tapes, and virtual devices like the
  // physical ones. A controller is neither tape nor loader.
  const std::pair<uint32_t, uint32_t> rows[] = {
      {DCS_CLASS_PHY_TAPE, SCS_KIND_TAPE},      {DCS_CLASS_PHY_OPTICAL, SCS_KIND_TAPE},
      {DCS_CLASS_PHY_REMOVABLE, SCS_KIND_TAPE}, {DCS_CLASS_VIR_TAPE, SCS_KIND_TAPE},
      {DCS_CLASS_DISK, SCS_KIND_TAPE},          {DCS_CLASS_PHY_LOADER, SCS_KIND_LOADER},
      {DCS_CLASS_VIR_LOADER, SCS_KIND_LOADER},  {DCS_CLASS_CONTROLLER, SCS_KIND_OTHER}};
  for (const auto& [classId, kind] : rows) EXPECT_EQ(ScsDeviceKind(classId), kind) << classId;
}

TEST(CdbLength, ByOperationCodeGroup) {
  // The length depends on the group in the top three bits of the code. Pairs at the edges show
  // where it changes: 0x1F still has 6 bytes and 0x25 has 10, 0x9F still has 10 and 0xA5 has 12.
  const std::pair<uint8_t, uint32_t> rows[] = {{0x00, 6},  {0x1B, 6},  {0x1F, 6},  {0x25, 10},
                                               {0x5A, 10}, {0x9F, 10}, {0xA5, 12}, {0xB5, 12},
                                               {0x8C, 10}, {0xFF, 12}};
  for (const auto& [opcode, length] : rows) EXPECT_EQ(ScsCdbLength(opcode), length) << +opcode;
}

TEST(Fields, BigEndianRoundTrips) {
  uint8_t bytes[16] = {};
  uint32_t value = 0;
  // Only the low 16 bits are stored and the upper half is dropped without an error.
  ASSERT_EQ(ScsPut2(0xABCD1234, bytes), SVC_OK);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  ASSERT_EQ(ScsGet2(bytes, &value), SVC_OK);
  EXPECT_EQ(value, 0x1234u);
  // A count of -1 is 0xFFFFFF in 24-bit two's complement.
  ASSERT_EQ(ScsPut3(0xFFFFFF, bytes), SVC_OK);  // SPACE -1 blocks
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[2], 0xFF);
  ASSERT_EQ(ScsPut3(0x123456, bytes), SVC_OK);
  ASSERT_EQ(ScsGet3(bytes, &value), SVC_OK);
  EXPECT_EQ(value, 0x123456u);
  ASSERT_EQ(ScsPut4(0x01020304, bytes), SVC_OK);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  ASSERT_EQ(ScsGet4(bytes, &value), SVC_OK);
  EXPECT_EQ(value, 0x01020304u);
  const uint32_t words[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  // The numbers in these names do not pair up: ScsPut16 stores four words in 16 bytes, and
  // ScsGet32 reads the same four words back. ScsGet8 reads two words from 8 bytes, here the last
  // two.
  ASSERT_EQ(ScsPut16(words, bytes), SVC_OK);
  EXPECT_EQ(bytes[4], 0x55);
  EXPECT_EQ(bytes[15], 0x00);
  uint32_t back[4] = {};
  ASSERT_EQ(ScsGet32(bytes, back), SVC_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], words[i]);
  uint32_t two[2] = {};
  ASSERT_EQ(ScsGet8(bytes + 8, two), SVC_OK);
  EXPECT_EQ(two[0], words[2]);
  EXPECT_EQ(two[1], words[3]);
}

TEST(Fields, SenseInformationNeedsTheValidBit) {
  auto sense = Sense(0, 0, 0, ILI);
  sense[3] = 0x00;
  sense[4] = 0x00;
  sense[5] = 0x01;
  sense[6] = 0x00;
  uint32_t count = 7;
  // Bytes 3 to 6 hold the count, but without the valid bit in byte 0 they mean nothing. The call
  // is refused and the caller's 7 stays. With the bit set, 00 00 01 00 reads as 256.
  EXPECT_EQ(ScsGetSenseInformationCount(sense.data(), &count), SVC_BAD_ARGUMENT);
  EXPECT_EQ(count, 7u);
  sense[0] |= 0x80;
  ASSERT_EQ(ScsGetSenseInformationCount(sense.data(), &count), SVC_OK);
  EXPECT_EQ(count, 0x100u);
}

TEST(Fields, LengthLimits) {
  // The result is the smallest of the two arguments and the largest value the field can hold, 255
  // for a byte and 65535 for a word. So 300 and 400 give 255, while 300 and 7 give 7.
  EXPECT_EQ(ScsByteLengthLimit(300, 400), 255u);
  EXPECT_EQ(ScsByteLengthLimit(12, 400), 12u);
  EXPECT_EQ(ScsByteLengthLimit(300, 7), 7u);
  EXPECT_EQ(ScsWordLengthLimit(70000, 80000), 65535u);
  EXPECT_EQ(ScsWordLengthLimit(70000, 512), 512u);
}

}  // namespace
