// The command trace by level, in its exact lines, and what the trace and the diagnostic
// snapshots keep of a command's data: never the keys SECURITY PROTOCOL OUT sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scsi_fixture.h"
#include "sup/errtext.h"
#include "sup/status.h"

namespace {

using scsitest::ScsiDevice;

// Trace callback: context must point to a vector of strings. Each line is copied into it, so the
// pointer passed in need not stay valid after the call.
void Collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

class ScsiTrace : public ScsiDevice {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the lines below write through device_.
    ScsiDevice::SetUp();
    std::strcpy(device_->vendor, "ACME");
    std::strcpy(device_->product, "TAPE");
    std::strcpy(device_->revision, "0100");
    const uint32_t address[4] = {1, 2, 3, 4};
    std::memcpy(device_->address, address, sizeof address);
  }
  // Formats whatever the device's command record holds now, so call it after the command under
  // test and before the next one. The formatter must also hand back the status it was given.
  std::vector<std::string> Trace(uint32_t status) {
    std::vector<std::string> lines;
    EXPECT_EQ(ScsFormatCommandTrace(device_.get(), &device_->command, status, Collect, &lines),
              status);
    return lines;
  }
  // Name and Error take their wording from the library, so the tests fix the layout of a line and
  // not the message texts.
  static std::string Name(uint8_t opcode) { return ScsCommandName(opcode); }
  static std::string Error(uint32_t status) {
    return "Scs: Error    " + std::to_string(status) + " - " + SvcGetErrorMessage(status);
  }
};

const char kRule[] = "-----------------------------------------------------------";
// Built from the vendor, product, revision and address that SetUp stores; change them together.
const char kDevice[] = " Device   ACME TAPE 0100 (1.2.3.4)";

TEST_F(ScsiTrace, LevelsDecideWhichCommandsAreWritten) {
  struct Row {
    uint32_t level;
    bool failing;
    bool written;
  };
  // Level 0 writes nothing even for a failure, level 1 only failures, and from level 2 a success
  // is written too.
  const Row rows[] = {{0, false, false}, {0, true, false}, {1, false, false},
                      {1, true, true},   {2, false, true}, {3, true, true}};
  for (const Row& row : rows) {
    controller_.Clear();
    // Opcode, sense key, ASC and ASCQ of the queued reply. With no reply queued the command
    // succeeds.
    if (row.failing) controller_.Add(Check(0x00, 2, 0x3A, 0x00));
    device_->scsiTrace = row.level;
    const uint32_t status = ScsTestUnitReadyEx(device_.get(), 0);
    EXPECT_EQ(Trace(status).empty(), !row.written) << row.level << " " << row.failing;
  }
}

TEST_F(ScsiTrace, ACheckConditionShowsCdbSenseAndError) {
  device_->scsiTrace = 1;
  controller_.Add(Check(0x00, 2, 0x3A, 0x00));
  ASSERT_EQ(ScsTestUnitReadyEx(device_.get(), 0), 4038u);
  // The summary 02/3a/00 comes from the dump below it: the key is sense byte 2 and the ASC byte
  // 12, fifth in the second row. All 64 bytes are dumped, although the additional length 0a ends
  // the sense at byte 18.
  const std::vector<std::string> expected = {
      kRule,
      kDevice,
      "Scs: CDB      00 00 00 00 00 00         " + Name(0x00),
      "Scs: Sense    02/3a/00",
      "Scs:          70 00 02 00 00 00 00 0a",
      "Scs:          00 00 00 00 3a 00 00 00",
      "Scs:          00 00 00 00 00 00 00 00",
      "Scs:          00 00 00 00 00 00 00 00",
      "Scs:          00 00 00 00 00 00 00 00",
      "Scs:          00 00 00 00 00 00 00 00",
      "Scs:          00 00 00 00 00 00 00 00",
      "Scs:          00 00 00 00 00 00 00 00",
      Error(4038),
  };
  EXPECT_EQ(Trace(4038), expected);
}

TEST_F(ScsiTrace, OtherStatusBytesAndLongCdbs) {
  device_->scsiTrace = 2;
  scsistandin::Reply busy;
  busy.statusByte = SCS_STATUS_BUSY;
  controller_.Add(busy);
  // The move has a 12-byte CDB: eight bytes share the line with the name and four go on the next.
  // Source 0x1000 shows as 10 00 and destination 0x0100 as 01 00.
  ASSERT_EQ(ScsMove(device_.get(), 0, 0x1000, 0x0100), 4000u);
  const std::vector<std::string> expected = {
      kRule,
      kDevice,
      "Scs: CDB      a5 00 00 00 10 00 01 00   " + Name(0xA5),
      "Scs:          00 00 00 00",
      "Scs: Status   08",
      Error(4000),
  };
  EXPECT_EQ(Trace(4000), expected);
}

TEST_F(ScsiTrace, DataDumpsAreCutAtLevelTwo) {
  std::vector<uint8_t> reply(100, 0x41);
  // 0x01 and 0x7F are unprintable and open the second dump row, where the text column must show
  // dots.
  reply[8] = 0x01;
  reply[9] = 0x7F;
  const struct {
    uint32_t level;
    size_t dumpLines;
  } rows[] = {{2, 8}, {3, 13}};
  // At eight bytes a row, level 2 stops after 8 rows, which is 64 bytes; level 3 dumps all 100 in
  // 12 full rows and one of 4.
  for (const auto& row : rows) {
    controller_.Clear();
    controller_.Add(Data(0x12, reply));
    device_->scsiTrace = row.level;
    uint8_t buffer[100];
    ASSERT_EQ(ScsInquiry(device_.get(), 0, sizeof buffer, buffer), SVC_OK);
    const std::vector<std::string> lines = Trace(SVC_OK);
    // Rule, device and CDB lines come before the dump and the error line after it. A wrong count
    // must end the test here, since fixed indexes are read next.
    ASSERT_EQ(lines.size(), 3 + row.dumpLines + 1) << row.level;
    EXPECT_EQ(lines[3], "Scs: Data In  41 41 41 41 41 41 41 41   AAAAAAAA");
    EXPECT_EQ(lines[4], "Scs:          01 7f 41 41 41 41 41 41   ..AAAAAA");
    // Index 15 is the thirteenth row, 3 + 12; its four bytes are padded so that the text column
    // stays aligned.
    if (row.level == 3) {
      EXPECT_EQ(lines[15], "Scs:          41 41 41 41               AAAA");
    }
    EXPECT_EQ(lines.back(), Error(0));
  }
}

TEST_F(ScsiTrace, DriveKeysNeverReachTheTraceOrTheSnapshots) {
  device_->scsiTrace = 3;
  uint8_t key[52];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
  // Looks for key bytes 8 to 15 (c8 to cf) at every offset; a count below 8 gives false.
  auto holdsKey = [&](const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i + 8 <= count; ++i) {
      if (std::memcmp(bytes + i, key + 8, 8) == 0) return true;
    }
    return false;
  };
  // Key byte 8 starts the second dump row, so these four bytes stand together on one line.
  auto traceHoldsKey = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.find("c8 c9 ca cb") != std::string::npos) return true;
    }
    return false;
  };

  // The same bytes sent by another command are dumped and kept: the checks can see them.
  ASSERT_EQ(ScsWriteAttribute(device_.get(), 0, 0, 0, 0, sizeof key, key), SVC_OK);
  EXPECT_TRUE(traceHoldsKey(Trace(SVC_OK)));
  EXPECT_TRUE(holdsKey(device_->lastCommand.data, device_->lastCommand.dataCount));

  ASSERT_EQ(ScsSecurityProtocolOut(device_.get(), 0x20, 0x10, sizeof key, key), SVC_OK);
  std::vector<std::string> lines = Trace(SVC_OK);
  EXPECT_FALSE(traceHoldsKey(lines));
  // Only the length of the data is written in place of the dump, even at level 3.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Scs: Data Out 52 bytes"), lines.end());
  EXPECT_EQ(device_->lastCommand.dataCount, 0u);
  // Searches the whole snapshot, so a key copied outside its data field would be found too.
  EXPECT_FALSE(holdsKey(reinterpret_cast<const uint8_t*>(&device_->lastCommand),
                        sizeof device_->lastCommand));

  // A failure also fills lastFailure, a second place where the key could stay.
  controller_.Add(Check(0xB5, 5, 0x24, 0x00));
  EXPECT_EQ(ScsSecurityProtocolOut(device_.get(), 0x20, 0x10, sizeof key, key), 4030u);
  EXPECT_FALSE(traceHoldsKey(Trace(4030)));
  EXPECT_EQ(device_->lastFailure.status, 4030u);
  EXPECT_EQ(device_->lastFailure.dataCount, 0u);
  EXPECT_FALSE(holdsKey(reinterpret_cast<const uint8_t*>(&device_->lastFailure),
                        sizeof device_->lastFailure));
}

TEST_F(ScsiTrace, SnapshotsKeepTheLastAndTheLastFailedCommand) {
  uint8_t data[40];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(ScsWriteBlock10(device_.get(), 9, 1, sizeof data, data), SVC_OK);
  controller_.Add(Check(0xA5, 5, 0x3B, 0x0D));
  EXPECT_EQ(ScsMove(device_.get(), 0, 1, 2), 4020u);

  // A reference, not a copy: after the second write below it shows that write.
  const SCS_SNAPSHOT& last = device_->lastCommand;
  // The record begins at SCS_CMD_TOKEN, so that offset is subtracted from each field's.
  EXPECT_EQ(last.record[SCS_CMD_CDB - SCS_CMD_TOKEN], 0xA5);  // the failed one's CDB, pre
  EXPECT_EQ(last.dataCount, 0u);
  const SCS_SNAPSHOT& failure = device_->lastFailure;
  EXPECT_EQ(failure.status, 4020u);
  EXPECT_EQ(failure.record[SCS_CMD_CDB - SCS_CMD_TOKEN], 0xA5);
  EXPECT_EQ(failure.record[SCS_CMD_STATUS - SCS_CMD_TOKEN], SCS_STATUS_CHECK_CONDITION);
  EXPECT_EQ(failure.record[SCS_CMD_SENSE + 12 - SCS_CMD_TOKEN], 0x3B);

  ASSERT_EQ(ScsWriteBlock10(device_.get(), 9, 1, sizeof data, data), SVC_OK);
  // Of the 40 bytes written, the snapshot keeps the first 32.
  EXPECT_EQ(last.dataCount, 32u);
  EXPECT_EQ(std::memcmp(last.data, data, 32), 0);
  EXPECT_EQ(failure.status, 4020u);  // kept until the next failure
}

}  // namespace
