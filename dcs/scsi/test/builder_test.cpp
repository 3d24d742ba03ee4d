// The command builders: the CDB each one sends, its retry flag and time-out, and the commands
// refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "scsi_fixture.h"
#include "sup/status.h"

namespace {

using scsitest::ScsiDevice;

// Milliseconds, like the other time-outs here: one minute, expected for commands that should
// answer quickly, including motions started with the immediate bit.
constexpr uint32_t kCommand = 60000;
// Twenty minutes, expected where the command itself lasts as long as the motion or transfer, such
// as MOVE MEDIUM or READ(6).
constexpr uint32_t kLongMove = 1200000;
// No row expects this value, so a builder that picked the short-move time-out by mistake would
// fail its row.
constexpr uint32_t kShortMove = 600000;

// One builder call and the command it must put on the wire.
struct Row {
  const char* builder;
  // Takes the device as a parameter because the table is built once and outlives the fixture of a
  // single test.
  std::function<uint32_t(SCS_DEVICE*)> call;
  // Compared as a whole vector, so the number of bytes sent (6, 10, 12 or 16) is checked along
  // with their values.
  std::vector<uint8_t> cdb;
  // Rows that expect 0 include relative motions, sequential transfers and medium moves, where a
  // blind repeat could act twice: SPACE -1 sent again would go back one filemark more. SPACE to
  // end of data expects 1, since repeating it ends at the same place.
  uint32_t retry;
  uint32_t timeout;
  // Bytes of data the command transfers. It need not appear in the CDB: READ POSITION expects 128
  // here while its CDB is zero after the opcode.
  uint32_t length;
};

// Shared by the calls that need a data pointer. No test looks at its contents; they check the CDB,
// the length or the status.
uint8_t g_data[1024];

// The expected bytes show how arguments are encoded. A fixed READ(6) of 3 blocks of 512 sends the
// count 3 with bit 0 of byte 1 set and a length of 1536; the variable one sends the byte count 100
// with that bit clear. SPACE by -1 sends FF FF FF, the 24-bit two's complement. INQUIRY asked for
// 300 bytes is held to 254, while LOG SENSE has a two-byte field and sends 300 as 01 2C.
const std::vector<Row>& Rows() {
  // Built on the first call and kept until the program ends, so the reference returned stays
  // valid.
  static const std::vector<Row> rows = {
      {"TEST UNIT READY",
       [](SCS_DEVICE* d) { return ScsTestUnitReady(d); },
       {0x00, 0, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"TEST UNIT READY without retry",
       [](SCS_DEVICE* d) { return ScsTestUnitReadyEx(d, 0); },
       {0x00, 0, 0, 0, 0, 0},
       0,
       kCommand,
       0},
      {"REWIND, immediate",
       [](SCS_DEVICE* d) { return ScsRewind(d); },
       {0x01, 0x01, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"REQUEST SENSE",
       [](SCS_DEVICE* d) { return ScsRequestSense(d); },
       {0x03, 0, 0, 0, 64, 0},
       1,
       kCommand,
       64},
      {"READ BLOCK LIMITS",
       [](SCS_DEVICE* d) { return ScsReadBlockLimits(d, nullptr, nullptr); },
       {0x05, 0, 0, 0, 0, 0},
       1,
       kCommand,
       6},
      {"INITIALIZE ELEMENT STATUS",
       [](SCS_DEVICE* d) { return ScsInitializeElementStatus(d); },
       {0x07, 0, 0, 0, 0, 0},
       1,
       kLongMove,
       0},
      {"READ(6) fixed",
       [](SCS_DEVICE* d) { return ScsReadBlock6(d, 7, 3, 512, g_data); },
       {0x08, 0x01, 0, 0, 3, 0},
       0,
       kLongMove,
       1536},
      {"READ(6) variable",
       [](SCS_DEVICE* d) {
         // The length goes in by pointer because the builder also reports through it. This row
         // ignores what comes back and checks just what was sent.
         uint32_t length = 100;
         // The position argument 7 does not appear in the expected CDB, because READ(6) on a tape
         // carries no address.
         return ScsReadVariable(d, 7, &length, g_data);
       },
       {0x08, 0x00, 0, 0, 100, 0},
       0,
       kLongMove,
       100},
      {"WRITE(6) fixed",
       [](SCS_DEVICE* d) { return ScsWriteBlock6(d, 7, 2, 512, g_data); },
       {0x0A, 0x01, 0, 0, 2, 0},
       0,
       kLongMove,
       1024},
      {"SET CAPACITY",
       [](SCS_DEVICE* d) { return ScsSetCapacity(d, 0x1234); },
       {0x0B, 0, 0, 0x12, 0x34, 0},
       0,
       kLongMove,
       0},
      {"WRITE FILEMARKS, setmarks",
       [](SCS_DEVICE* d) { return ScsWriteMarks(d, 2, 1); },
       {0x10, 0x03, 0, 0, 2, 0},
       0,
       kCommand,
       0},
      {"WRITE FILEMARKS, filemarks",
       [](SCS_DEVICE* d) { return ScsWriteMarks(d, 0x10203, 2); },
       {0x10, 0x01, 0x01, 0x02, 0x03, 0},
       0,
       kCommand,
       0},
      {"SPACE -1 filemarks",
       [](SCS_DEVICE* d) { return ScsSkipToMark(d, -1, 2); },
       {0x11, 0x01, 0xFF, 0xFF, 0xFF, 0},
       0,
       kCommand,
       0},
      {"SPACE 3 setmarks",
       [](SCS_DEVICE* d) { return ScsSkipToMark(d, 3, 1); },
       {0x11, 0x04, 0, 0, 3, 0},
       0,
       kCommand,
       0},
      {"SPACE -1 blocks",
       [](SCS_DEVICE* d) { return ScsSkipToBlock(d, -1); },
       {0x11, 0x00, 0xFF, 0xFF, 0xFF, 0},
       0,
       kCommand,
       0},
      {"SPACE to end of data",
       [](SCS_DEVICE* d) { return ScsSpaceToEod(d); },
       {0x11, 0x03, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"INQUIRY serial page",
       [](SCS_DEVICE* d) { return ScsInquiry(d, 0x80, 300, g_data); },
       {0x12, 0x01, 0x80, 0, 254, 0},
       1,
       kCommand,
       254},
      {"INQUIRY standard",
       [](SCS_DEVICE* d) { return ScsInquiry(d, 0, 36, g_data); },
       {0x12, 0x00, 0x00, 0, 36, 0},
       1,
       kCommand,
       36},
      {"MODE SELECT(6) short list",
       [](SCS_DEVICE* d) { return ScsModeSelect6(d, 0, 0, 12, g_data); },
       {0x15, 0x00, 0, 0, 12, 0},
       1,
       kCommand,
       12},
      {"MODE SELECT(6) long list, own time-out",
       [](SCS_DEVICE* d) { return ScsModeSelect6(d, 0, 5000, 20, g_data); },
       {0x15, 0x10, 0, 0, 20, 0},
       1,
       5000,
       20},
      {"RESERVE(6)",
       [](SCS_DEVICE* d) { return ScsReserveUnit(d); },
       {0x16, 0, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"RELEASE(6)",
       [](SCS_DEVICE* d) { return ScsReleaseUnit(d); },
       {0x17, 0, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"ERASE long",
       [](SCS_DEVICE* d) { return ScsErase(d, 1); },
       {0x19, 0x03, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"ERASE short",
       [](SCS_DEVICE* d) { return ScsErase(d, 0); },
       {0x19, 0x02, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"MODE SENSE(6) without descriptors",
       [](SCS_DEVICE* d) { return ScsModeSense6(d, 0x3E, 300, 1, g_data); },
       {0x1A, 0x08, 0x3E, 0, 254, 0},
       1,
       kCommand,
       254},
      {"MODE SENSE(6) page 0",
       [](SCS_DEVICE* d) { return ScsModeSense6(d, 0, 12, 0, g_data); },
       {0x1A, 0x00, 0x00, 0, 12, 0},
       1,
       kCommand,
       12},
      {"LOAD",
       [](SCS_DEVICE* d) { return ScsLoadMedia(d); },
       {0x1B, 0x01, 0, 0, 1, 0},
       1,
       kCommand,
       0},
      {"UNLOAD with bits",
       [](SCS_DEVICE* d) { return ScsEject(d, 0x04); },
       {0x1B, 0x05, 0, 0, 0, 0},
       1,
       kCommand,
       0},
      {"RETENSION",
       [](SCS_DEVICE* d) { return ScsRetension(d); },
       {0x1B, 0x01, 0, 0, 3, 0},
       1,
       kCommand,
       0},
      {"PREVENT", [](SCS_DEVICE* d) { return ScsLock(d); }, {0x1E, 0, 0, 0, 1, 0}, 1, kCommand, 0},
      {"ALLOW", [](SCS_DEVICE* d) { return ScsUnlock(d); }, {0x1E, 0, 0, 0, 0, 0}, 1, kCommand, 0},
      {"READ CAPACITY",
       [](SCS_DEVICE* d) { return ScsReadCapacity(d, nullptr, nullptr); },
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1,
       kCommand,
       8},
      {"READ(10)",
       [](SCS_DEVICE* d) { return ScsReadBlock10(d, 0x01020304, 2, 512, g_data); },
       {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0x02, 0},
       1,
       kLongMove,
       1024},
      {"WRITE(10)",
       [](SCS_DEVICE* d) { return ScsWriteBlock10(d, 0x0A0B0C0D, 1, 512, g_data); },
       {0x2A, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0x01, 0},
       1,
       kLongMove,
       512},
      {"LOCATE(10), immediate",
       [](SCS_DEVICE* d) { return ScsSetPosition(d, 0x0A0B0C0D); },
       {0x2B, 0x01, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0},
       1,
       kCommand,
       0},
      {"POSITION TO ELEMENT",
       [](SCS_DEVICE* d) { return ScsPositionToElement(d, 0x1234); },
       {0x2B, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0},
       1,
       kLongMove,
       0},
      {"READ POSITION",
       [](SCS_DEVICE* d) { return ScsGetPosition(d, nullptr); },
       {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1,
       kCommand,
       128},
      {"REPORT DENSITY SUPPORT",
       [](SCS_DEVICE* d) { return ScsReportDensitySupport(d, 1, 0x40, g_data); },
       {0x44, 0x01, 0, 0, 0, 0, 0, 0, 0x40, 0},
       1,
       kCommand,
       0x40},
      {"LOG SELECT reset",
       [](SCS_DEVICE* d) { return ScsLogSelect(d, 1, 0x40, 8, g_data); },
       {0x4C, 0x02, 0x40, 0, 0, 0, 0, 0, 0x08, 0},
       1,
       kCommand,
       8},
      {"LOG SENSE",
       [](SCS_DEVICE* d) { return ScsLogSense(d, 0xEE, 0x0102, 0x40, 300, g_data); },
       {0x4D, 0, 0x6E, 0, 0, 0x01, 0x02, 0x01, 0x2C, 0},
       1,
       kCommand,
       300},
      {"MODE SELECT(10) page format",
       [](SCS_DEVICE* d) { return ScsModeSelect10(d, 2, 0, 8, g_data); },
       {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x08, 0},
       1,
       kCommand,
       8},
      {"MODE SENSE(10)",
       [](SCS_DEVICE* d) { return ScsModeSense10(d, 0x0F, 100, 0, g_data); },
       {0x5A, 0, 0x0F, 0, 0, 0, 0, 0, 100, 0},
       1,
       kCommand,
       100},
      {"READ ATTRIBUTE",
       [](SCS_DEVICE* d) { return ScsReadAttribute(d, 0, 0x0102, 1, 2, 3, 0x0401, 512, g_data); },
       {0x8C, 0, 0x01, 0x02, 0x01, 0x02, 0, 0x03, 0x04, 0x01, 0, 0, 0x02, 0, 0, 0},
       0,
       kCommand,
       512},
      {"WRITE ATTRIBUTE",
       [](SCS_DEVICE* d) { return ScsWriteAttribute(d, 0x0102, 1, 2, 3, 64, g_data); },
       {0x8D, 0, 0x01, 0x02, 0x01, 0x02, 0, 0x03, 0, 0, 0, 0, 0, 0x40, 0, 0},
       1,
       kCommand,
       64},
      {"SECURITY PROTOCOL IN",
       [](SCS_DEVICE* d) { return ScsSecurityProtocolIn(d, 0x20, 0x0001, 0x100, g_data); },
       {0xA2, 0x20, 0x00, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0},
       1,
       kCommand,
       0x100},
      {"SECURITY PROTOCOL OUT",
       [](SCS_DEVICE* d) { return ScsSecurityProtocolOut(d, 0x20, 0x0010, 52, g_data); },
       {0xB5, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 0x34, 0, 0},
       1,
       kCommand,
       52},
      {"MOVE MEDIUM",
       [](SCS_DEVICE* d) { return ScsMove(d, 0, 0x1000, 0x0100); },
       {0xA5, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0, 0, 0, 0},
       0,
       kLongMove,
       0},
      {"EXCHANGE MEDIUM",
       [](SCS_DEVICE* d) { return ScsExchange(d, 1, 2, 3); },
       {0xA6, 0, 0, 0, 0, 0x01, 0, 0x02, 0, 0x03, 0, 0},
       0,
       kLongMove,
       0},
      {"READ ELEMENT STATUS with tags",
       [](SCS_DEVICE* d) { return ScsReadElementStatus(d, 0x12, 1, 0x1000, 10, 0x400, g_data); },
       {0xB8, 0x12, 0x10, 0x00, 0, 0x0A, 0, 0, 0x04, 0x00, 0, 0},
       1,
       kLongMove,
       0x400},
      {"READ ELEMENT STATUS of drives",
       [](SCS_DEVICE* d) { return ScsReadDeviceIdentifier(d, 0x100, 2, 0x200, g_data); },
       {0xB8, 0x04, 0x01, 0x00, 0, 0x02, 0x01, 0, 0x02, 0x00, 0, 0},
       1,
       kLongMove,
       0x200},
  };
  return rows;
}

// Runs the table against one device and looks up the sent command by opcode, because a builder may
// send others around its own.
TEST_F(ScsiDevice, EachBuilderSendsItsCdbRetryFlagAndTimeout) {
  // Set apart from the other two time-outs, so that the choice among the three is visible in the
  // value sent.
  device_->timeoutShortMove = kShortMove;
  for (const Row& row : Rows()) {
    // The assertions are the same lines for each row, so a failure needs the row's name to be
    // found.
    SCOPED_TRACE(row.builder);
    // Without this the search below could find the command of an earlier row: both TEST UNIT READY
    // rows use opcode 0x00 but differ in the retry flag.
    controller_.Clear();
    ASSERT_EQ(row.call(device_.get()), SVC_OK);
    const scsistandin::Sent* sent = nullptr;
    for (const scsistandin::Sent& each : controller_.sent()) {
      // The first command sent is not always the one under test: ERASE sends a REWIND first, so
      // its row must skip opcode 0x01 to reach 0x19.
      if (each.cdb[0] == row.cdb[0]) {
        sent = &each;
        break;
      }
    }
    // Stops the test here, since the checks below dereference the pointer.
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->cdb, row.cdb);
    EXPECT_EQ(sent->retry, row.retry);
    EXPECT_EQ(sent->timeout, row.timeout);
    EXPECT_EQ(sent->length, row.length);
  }
}

// The counterpart of the immediate REWIND row. Without the bit the drive answers when the tape has
// arrived, so byte 1 is 0 and the time-out goes from one minute to the twenty of a long move.
TEST_F(ScsiDevice, DisabledImmediateMotionKeepsTheTableTimeoutAndNoBit) {
  device_->options[SCS_OPT_DISABLE_IMMEDIATE_MOTION] = 1;
  ASSERT_EQ(ScsRewind(device_.get()), SVC_OK);
  // Guards the index 0 used below.
  ASSERT_FALSE(controller_.sent().empty());
  EXPECT_EQ(controller_.sent()[0].cdb, (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0}));
  EXPECT_EQ(controller_.sent()[0].timeout, kLongMove);
}

// 0xFF000000 to 0xFF000004 are not times but selectors, each replaced by one time-out field of the
// device. A value outside that range is taken literally: 0xFF000005 comes back unchanged, as 12345
// does.
TEST_F(ScsiDevice, SelectorsPickTheDeviceTimeouts) {
  // Five different small values, so a selector that reads the wrong field gives a wrong number.
  device_->timeoutCommand = 11;
  device_->timeoutImmediate = 22;
  device_->timeoutShortMove = 33;
  device_->timeoutLongMove = 44;
  device_->timeoutLongErase = 55;
  const struct {
    uint32_t selector, expected;
  } rows[] = {{0xFF000000, 11}, {0xFF000001, 22},         {0xFF000002, 33}, {0xFF000003, 44},
              {0xFF000004, 55}, {0xFF000005, 0xFF000005}, {12345, 12345}};
  for (const auto& row : rows) {
    // Setup just fills the device's command record. The time-out is therefore read from the record
    // and not from the controller.
    ASSERT_EQ(ScsSetupNoDataCommand(device_.get(), 1, 0x00, row.selector), SVC_OK);
    EXPECT_EQ(DcsIopbGet32(&device_->command, SCS_CMD_TIMEOUT), row.expected) << row.selector;
  }
}

// The top three bits of the opcode are its group and give the default length: 0x1B is group 0 with
// 6 bytes, 0x25 group 1 with 10, 0xA5 group 5 with 12. 0x8C gets 10 here, although the READ
// ATTRIBUTE row expects 16 bytes, so setup alone does not make that CDB complete.
TEST_F(ScsiDevice, SetupTakesTheLengthOfTheOpcodeGroupAndTheToken) {
  device_->accessToken.type = SVC_VT_NUMBER;
  // Four different bytes, so a swapped byte order or a partial copy would show.
  device_->accessToken.value.u32 = 0xA1B2C3D4;
  const struct {
    uint8_t opcode;
    uint32_t length;
  } rows[] = {{0x00, 6}, {0x1B, 6}, {0x25, 10}, {0x5A, 10}, {0x8C, 10}, {0xA5, 12}, {0xB8, 12}};
  for (const auto& row : rows) {
    ASSERT_EQ(ScsSetupDataInCommand(device_.get(), 1, row.opcode, 0, 8, g_data), SVC_OK);
    // The plus sign promotes the uint8_t to int, so a failure prints the opcode as a number and
    // not as a character.
    EXPECT_EQ(DcsIopbGet32(&device_->command, SCS_CMD_CDB_LENGTH), row.length) << +row.opcode;
    EXPECT_EQ(DcsIopbGet32(&device_->command, SCS_CMD_TOKEN), uint32_t{SVC_VT_NUMBER});
    // The token is stored with its type first and its value 8 bytes further on.
    EXPECT_EQ(DcsIopbGet32(&device_->command, SCS_CMD_TOKEN + 8), 0xA1B2C3D4u);
    EXPECT_EQ(DcsIopbGet32(&device_->command, SCS_CMD_DIRECTION), uint32_t{SCS_DIR_IN});
  }
}

// The log calls pass page controls of 0x20 and 0x01, which lie outside the top two bits of the CDB
// byte; the table's 0x40 is accepted. The mark calls pass kinds 3 and 0, where 1 means setmarks
// and 2 filemarks.
TEST_F(ScsiDevice, ArgumentErrorsSendNothing) {
  const std::function<uint32_t()> calls[] = {
      [&] { return ScsLogSense(device_.get(), 0x2E, 0, 0x20, 64, g_data); },
      [&] { return ScsLogSelect(device_.get(), 0, 0x01, 8, g_data); },
      [&] { return ScsSkipToMark(device_.get(), 1, 3); },
      [&] { return ScsSkipToMark(device_.get(), 1, 0); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), SVC_BAD_ARGUMENT);
  }
  // Checked once after the loop: a command from one of the calls would still be in the list.
  EXPECT_TRUE(controller_.sent().empty());
}

// Kind 1 adds its count to the setmarks and kind 2 to the filemarks, and just when the command
// succeeds.
TEST_F(ScsiDevice, MarksWrittenAreCountedByKind) {
  ASSERT_EQ(ScsWriteMarks(device_.get(), 2, 1), SVC_OK);
  ASSERT_EQ(ScsWriteMarks(device_.get(), 3, 2), SVC_OK);
  // Queued after the two good writes so that it meets the third. Its 5 marks must not be added,
  // which leaves the filemarks at 3 and not 8.
  controller_.Add(Check(0x10, 3, 0x0C, 0));
  EXPECT_EQ(ScsWriteMarks(device_.get(), 5, 2), 4039u);
  EXPECT_EQ(device_->setmarksWritten, 2u);
  EXPECT_EQ(device_->filemarksWritten, 3u);
}

// The same sense can be success or failure depending on the command. No medium (2/3A/00) is the
// normal end of an unload, but after a load it comes back as 4038.
TEST_F(ScsiDevice, LoadAndUnloadAcceptTheirExpectedConditions) {
  controller_.Add(Check(0x1B, 6, 0x28, 0x00));
  EXPECT_EQ(ScsLoadMedia(device_.get()), SVC_OK);  // unit attention after a load
  controller_.Add(Check(0x1B, 2, 0x3A, 0x00));
  EXPECT_EQ(ScsEject(device_.get(), 0), SVC_OK);  // no medium after an unload
  controller_.Add(Check(0x1B, 2, 0x3A, 0x00));
  EXPECT_EQ(ScsLoadMedia(device_.get()), 4038u);
}

// ERASE works from the start of the tape. When the REWIND before it fails, its status is returned
// and the erase must not go out, or it would wipe from wherever the tape stands.
TEST_F(ScsiDevice, EraseAfterAFailedRewindIsNotSent) {
  controller_.Add(Check(0x01, 3, 0x14, 0x00));
  EXPECT_EQ(ScsErase(device_.get(), 1), 4039u);
  EXPECT_EQ(controller_.CountOf(0x19), 0u);
}

TEST_F(ScsiDevice, RepliesAreReadOnlyWhenTheyHoldTheirFields) {
  // Bytes 1 to 3 hold the maximum, 01 00 00, and bytes 4 and 5 the minimum, 02 00, most
  // significant byte first.
  controller_.Add(Data(0x05, {0x00, 0x01, 0x00, 0x00, 0x02, 0x00}));
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  ASSERT_EQ(ScsReadBlockLimits(device_.get(), &minimum, &maximum), SVC_OK);
  EXPECT_EQ(minimum, 0x200u);
  EXPECT_EQ(maximum, 0x10000u);

  controller_.Add(Data(0x25, {0x00, 0x00, 0x10, 0x00}));  // 4 of the 8 bytes
  // A marker value: still 7 after the short reply, it proves that the output was not written from
  // half a reply.
  uint32_t last = 7;
  EXPECT_EQ(ScsReadCapacity(device_.get(), &last, nullptr), 4035u);
  EXPECT_EQ(last, 7u);

  // 20 bytes are fewer than the 128 asked for but reach past the block number, so the reply is
  // accepted. Bytes 4 to 7 are 01 00 00 05, which gives 0x01000005.
  std::vector<uint8_t> position(20, 0);
  position[4] = 0x01;
  position[7] = 0x05;
  controller_.Add(Data(0x34, position));
  uint32_t block = 0;
  ASSERT_EQ(ScsGetPosition(device_.get(), &block), SVC_OK);
  EXPECT_EQ(block, 0x01000005u);
  position[0] = 0x04;  // block position unknown
  controller_.Add(Data(0x34, position));
  // The command itself succeeded; the flag in byte 0 is what makes the same position bytes
  // unusable.
  EXPECT_EQ(ScsGetPosition(device_.get(), &block), SVC_NOT_HANDLED);
}

}  // namespace
