// What the tape driver reports of the simulated cartridge: density name and capacities, tape
// alerts, SET CAPACITY and the media label in the cartridge's memory or its vendor memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "std_fixture.h"

namespace {

using stdtest::DriveTest;
using Bytes = std::vector<uint8_t>;

// Loads a simulated cartridge through the DriveTest fixture, calls the driver's media functions,
// and compares their answers with the tape's state and with the CDBs kept by recorder_. The label
// tests share one GUID in two forms, four 32-bit words and the sixteen bytes expected on the wire,
// which pins the most significant byte first. Refusals of the label memories are remembered in the
// drive's scsi options, and clearing recorder_ lets a test show that a later call no longer sends
// the refused command.
constexpr SVC_GUID kGuid = {{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}};
const Bytes kGuidBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(DriveTest, MediaParametersNameTheDensityAndTheNativeCapacities) {
  // The lower-case u-516 still has to give LTO-5, DLT-S4 comes back as it is, and UNKNOWN gives an
  // empty text.
  struct Case {
    uint8_t code;
    const char* name;
    uint64_t unit;
    const char* text;
  } cases[] = {
      {0x46, "U-416", 1u << 20, "LTO-4"},
      {0x5A, "u-516", 1024, "LTO-5"},
      {0x42, "UNKNOWN", 1u << 20, ""},
      {0x44, "DLT-S4", 1u << 20, "DLT-S4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scsisim::Tape::Medium medium;
    // 800 MiB divides evenly by both units. For 0x5A it is 819,200 units of 1 KiB, which the
    // multiplier of 1024 turns back into 800 MiB.
    medium.capacity = uint64_t{800} << 20;
    medium.densityCode = c.code;
    medium.densityName = c.name;
    medium.capacityUnit = c.unit;
    ASSERT_NO_FATAL_FAILURE(Load(medium));
    DCSMED media{};
    ASSERT_EQ(StdMediaParameters(*drive_, &media), SVC_OK);
    EXPECT_STREQ(media.mediaTypeText, c.text);
    EXPECT_EQ(media.physicalFormat, 1u);
    EXPECT_EQ(media.mediaKind, 75u);
    EXPECT_EQ(media.bootBlock, 20u);
    // The log page's units times the density's multiplier.
    EXPECT_EQ(media.capacity, medium.capacity / c.unit * StdCapacityMultiplier(c.code));
    EXPECT_EQ(media.remainingCapacity, media.capacity);
  }
  EXPECT_EQ(StdCapacityMultiplier(0x5A), 1024u);
  EXPECT_EQ(StdCapacityMultiplier(0x13), 1024u);
  EXPECT_EQ(StdCapacityMultiplier(0x58), 1u << 20);
}

TEST_F(DriveTest, TapeAlertsFillTheirEntriesBySeverityOrder) {
  ASSERT_NO_FATAL_FAILURE(Load());
  tape_.RaiseAlert(20);
  tape_.RaiseAlert(10);
  uint8_t entries[DCS_IOPB_ALERT_ENTRIES * DCS_IOPB_ALERT_BYTES] = {};
  ASSERT_EQ(StdTapeAlerts(*drive_, entries), SVC_OK);
  auto word = [&](uint32_t index, uint32_t at) {
    return bytes::GetU32(entries + index * DCS_IOPB_ALERT_BYTES + at);
  };
  // Flag 10 is the first of severity 1; flag 20 the eighth of severity 3, after the 4 + 27
  // entries of severities 1 and 2.
  EXPECT_EQ(word(0, 0), 4081u);
  EXPECT_EQ(word(0, 4), 1u);
  // The eighth entry of severity 3 has offset 7 in its group, so the index is 31 + 7 = 38.
  EXPECT_EQ(word(31 + 7, 0), 4091u);
  EXPECT_EQ(word(31 + 7, 4), 3u);
  uint32_t filled = 0;
  // An unused entry keeps zero in its first word, so this count catches an alert that was also
  // written elsewhere.
  for (uint32_t i = 0; i < DCS_IOPB_ALERT_ENTRIES; ++i) filled += word(i, 0) != 0;
  EXPECT_EQ(filled, 2u);
  // Flag numbers do not follow severity: 20 has severity 3 and 21 has severity 2, while 64 has
  // none and answers 0.
  EXPECT_EQ(StdAlertSeverity(20), 3u);
  EXPECT_EQ(StdAlertSeverity(64), 0u);
  EXPECT_EQ(StdAlertSeverity(21), 2u);
}

TEST_F(DriveTest, ADriveWithoutTheAlertPageIsNotAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // Sense 05/24/00 is ILLEGAL REQUEST, invalid field in CDB, as a drive answers a LOG SENSE (0x4D)
  // for a page it lacks.
  scsisim::Fault fault;
  fault.opcode = 0x4D;
  fault.sense = scsisim::Sense{0x05, 0x24, 0x00};
  tape_.AddFault(fault);
  uint8_t entries[DCS_IOPB_ALERT_ENTRIES * DCS_IOPB_ALERT_BYTES] = {};
  EXPECT_EQ(StdTapeAlerts(*drive_, entries), SVC_NOT_HANDLED);
  recorder_.Clear();
  EXPECT_EQ(StdTapeAlerts(*drive_, entries), SVC_NOT_HANDLED);
  EXPECT_TRUE(recorder_.sent.empty());
}

TEST_F(DriveTest, SetCapacityTakesTheProportionFromTheStart) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // Half of 0xFFFF is 32,767.5, cut to 0x7FFF, which travels in CDB bytes 3 and 4.
  ASSERT_EQ(StdSetMediaCapacity(*drive_, 50), SVC_OK);
  const auto set = recorder_.Of(0x0B);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].cdb, (Bytes{0x0B, 0x00, 0x00, 0x7F, 0xFF, 0x00}));
  EXPECT_EQ(tape_.CapacityProportion(), 0x7FFFu);
  // A percentage above 100 is held at the full proportion, 0xFFFF, and is not an error.
  ASSERT_EQ(StdSetMediaCapacity(*drive_, 250), SVC_OK);
  EXPECT_EQ(tape_.CapacityProportion(), 0xFFFFu);
}

TEST_F(DriveTest, TheLabelGoesToANewAttributeListAndReadsBack) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdSetMediaLabel(*drive_, &kGuid), SVC_OK);
  const auto writes = recorder_.Of(0x8D);
  ASSERT_EQ(writes.size(), 1u);
  // The 169 bytes are a 4-byte length, a 5-byte attribute header (identifier 0x0803, format 2,
  // length 160) and 160 value bytes, so the length field holds 5 + 160 = 165.
  const Bytes& list = writes[0].data;
  ASSERT_EQ(list.size(), 169u);
  // The parameter data length counts the bytes after itself.
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 9), (Bytes{0, 0, 0, 165, 0x08, 0x03, 0x02, 0, 160}));
  EXPECT_EQ(Bytes(list.begin() + 9, list.begin() + 25), kGuidBytes);
  // The GUID takes 16 of the 160 value bytes; the other 144 must be zero.
  EXPECT_EQ(Bytes(list.begin() + 25, list.end()), Bytes(144, 0));
  SVC_GUID back{};
  ASSERT_EQ(StdGetMediaLabel(*drive_, &back), SVC_OK);
  EXPECT_TRUE(SameGuid(back, kGuid));
  // A later label keeps the attribute's layout.
  recorder_.Clear();
  const SVC_GUID other = {{9, 8, 7, 6}};
  ASSERT_EQ(StdSetMediaLabel(*drive_, &other), SVC_OK);
  ASSERT_EQ(recorder_.Of(0x8D).size(), 1u);
  EXPECT_EQ(recorder_.Of(0x8D)[0].data.size(), 169u);
  ASSERT_EQ(StdGetMediaLabel(*drive_, &back), SVC_OK);
  EXPECT_TRUE(SameGuid(back, other));
}

TEST_F(DriveTest, AShortLabelAttributeFallsBackToTheVendorMemory) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // A vendor page built by hand gives the fallback a label to find: the page length is 256 - 4 =
  // 252 and the GUID starts at byte 10.
  Bytes page(256, 0);
  page[0] = 0x3E;
  page[3] = 252;
  std::copy(kGuidBytes.begin(), kGuidBytes.end(), page.begin() + 10);
  ASSERT_EQ(ScsLogSelect(&drive_->scsi, 0, 0x40, 256, page.data()), SVC_OK);
  // Eight bytes cannot hold a 16-byte GUID, so this attribute is present but unusable.
  tape_.SetAttribute(0x0803, 2, Bytes(8, 0xAA));
  SVC_GUID back{};
  ASSERT_EQ(StdGetMediaLabel(*drive_, &back), SVC_OK);
  EXPECT_TRUE(SameGuid(back, kGuid));
  // The cartridge memory did answer, so the option that rules it out must stay off.
  EXPECT_EQ(drive_->scsi.options[SCS_OPT_DISABLE_MAM], 0u);
}

TEST_F(DriveTest, TheVendorMemoryLabelHasItsLayout) {
  tape_.SetRefuseMam(true);
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdSetMediaLabel(*drive_, &kGuid), SVC_OK);
  EXPECT_EQ(drive_->scsi.options[SCS_OPT_DISABLE_MAM], 1u);
  const auto selects = recorder_.Of(0x4C);
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].cdb, (Bytes{0x4C, 0x00, 0x40, 0, 0, 0, 0, 0x01, 0x00, 0}));
  Bytes expected(256, 0);
  expected[0] = 0x3E;
  expected[3] = 252;
  expected[5] = 1;
  expected[6] = 0x81;
  // This length counts what follows it: 256 - 10 = 246.
  expected[9] = 246;
  std::copy(kGuidBytes.begin(), kGuidBytes.end(), expected.begin() + 10);
  EXPECT_EQ(selects[0].data, expected);
  SVC_GUID back{};
  ASSERT_EQ(StdGetMediaLabel(*drive_, &back), SVC_OK);
  EXPECT_TRUE(SameGuid(back, kGuid));
  // Known unsupported, the cartridge memory is not asked again.
  recorder_.Clear();
  ASSERT_EQ(StdGetMediaLabel(*drive_, &back), SVC_OK);
  EXPECT_TRUE(recorder_.Of(0x8C).empty());
}

TEST_F(DriveTest, WithoutEitherMemoryBothLabelCommandsAnswerNotHandled) {
  tape_.SetRefuseMam(true);
  tape_.SetRefuseMic(true);
  ASSERT_NO_FATAL_FAILURE(Load());
  SVC_GUID back{};
  EXPECT_EQ(StdGetMediaLabel(*drive_, &back), SVC_NOT_HANDLED);
  EXPECT_EQ(StdSetMediaLabel(*drive_, &kGuid), SVC_NOT_HANDLED);
  EXPECT_EQ(drive_->scsi.options[SCS_OPT_DISABLE_MIC], 1u);
}

TEST_F(DriveTest, AnEraseClearsTheLabel) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdSetMediaLabel(*drive_, &kGuid), SVC_OK);
  ASSERT_EQ(StdErase(*drive_, STD_ERASE_LONG), SVC_OK);
  // Starting from the old label makes a call that succeeds without filling the result fail the
  // comparison.
  SVC_GUID back = kGuid;
  ASSERT_EQ(StdGetMediaLabel(*drive_, &back), SVC_OK);
  EXPECT_TRUE(SameGuid(back, SVC_GUID{}));
}

}  // namespace
