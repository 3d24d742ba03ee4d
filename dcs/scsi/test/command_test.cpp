// The command path: status by SCSI status byte and sense, the retry loop on the test clock,
// the clearing TEST UNIT READY, re-entrancy, the transferred count, and the waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "scsi_fixture.h"
#include "sup/status.h"

namespace {

using scsitest::g_waited;
using scsitest::ScsiDevice;

// Room for one 512-byte block, the largest transfer these tests ask for.
uint8_t g_buffer[512];

// ScsMove carries the cases because it is sent without the retry flag, so one queued reply gives
// exactly one status.
TEST_F(ScsiDevice, StatusBytesAndSenseThroughTheController) {
  struct Row {
    const char* what;
    // Part of the input, since the same sense can map differently by class: 7/30/0C is 4421 on a
    // tape and 4041 on a loader.
    uint32_t classId;
    scsistandin::Reply reply;
    uint32_t expected;
  };
  auto byte = [](uint8_t status) {
    scsistandin::Reply reply;
    reply.statusByte = status;
    return reply;
  };
  const Row rows[] = {
      {"good", DCS_CLASS_PHY_TAPE, byte(0x00), 0},
      {"busy", DCS_CLASS_PHY_TAPE, byte(0x08), 4000},
      {"reservation conflict", DCS_CLASS_PHY_TAPE, byte(0x18), 4000},
      {"unexpected status", DCS_CLASS_PHY_TAPE, byte(0x22), 4049},
      {"controller time-out", DCS_CLASS_PHY_TAPE, Transport(scsistandin::kAnyOpcode, 4027, 1),
       4027},
      {"write-once overwrite, data protect, tape", DCS_CLASS_PHY_TAPE,
       Check(scsistandin::kAnyOpcode, 7, 0x30, 0x0C), 4421},
      {"write-once overwrite, data protect, loader", DCS_CLASS_PHY_LOADER,
       Check(scsistandin::kAnyOpcode, 7, 0x30, 0x0C), 4041},
      {"source empty", DCS_CLASS_PHY_LOADER, Check(scsistandin::kAnyOpcode, 5, 0x3B, 0x0E), 4019},
      {"loader vendor", DCS_CLASS_PHY_LOADER, Check(scsistandin::kAnyOpcode, 5, 0x83, 0x06), 4418},
      {"setmark", DCS_CLASS_PHY_TAPE, Check(scsistandin::kAnyOpcode, 0, 0, 3, 1, 0x80), 4005},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the previous row's reply and sent commands, so each row starts from its own reply.
    controller_.Clear();
    device_->classId = row.classId;
    controller_.Add(row.reply);
    EXPECT_EQ(ScsMove(device_.get(), 0, 1, 2), row.expected);
  }
}

// Sense key 1 means the device recovered, so the call succeeds and counts as corrected. Key 3 is a
// real failure and goes to the other counter.
TEST_F(ScsiDevice, SenseCountsCorrectedAndOtherErrors) {
  controller_.Add(Check(scsistandin::kAnyOpcode, 1, 0x17, 0x01));
  controller_.Add(Check(scsistandin::kAnyOpcode, 3, 0x11, 0x00));
  EXPECT_EQ(ScsMove(device_.get(), 0, 1, 2), SVC_OK);
  EXPECT_EQ(ScsMove(device_.get(), 0, 1, 2), 4039u);
  EXPECT_EQ(device_->correctedErrors.load(), 1u);
  EXPECT_EQ(device_->errors.load(), 1u);
}

// The default limit gives one attempt and five retries. Six failures with a two-second wait after
// each, the last included, make 12000 ms.
TEST_F(ScsiDevice, TransportFailuresAreRetriedUpToTheLimitWithTwoSecondWaits) {
  // A count of 0 makes the reply repeat without end; a positive count uses it up.
  controller_.Add(Transport(0x25, 4024, 0));
  EXPECT_EQ(ScsReadCapacity(device_.get(), nullptr, nullptr), 4024u);
  EXPECT_EQ(controller_.CountOf(0x25), 6u);
  EXPECT_GE(g_waited.load(), 12000u);
  // Each failed attempt is followed by one clearing TEST UNIT READY.
  EXPECT_EQ(controller_.CountOf(0x00), 6u);

  controller_.Clear();
  // A global of the test clock, which clearing the controller does not reset.
  g_waited = 0;
  // Two retries after the first attempt: 3 sends and 3 waits of 2000 ms.
  device_->maxCommandRetry = 2;
  controller_.Add(Transport(0x25, 4024, 0));
  EXPECT_EQ(ScsReadCapacity(device_.get(), nullptr, nullptr), 4024u);
  EXPECT_EQ(controller_.CountOf(0x25), 3u);
  EXPECT_EQ(g_waited.load(), 6000u);
}

TEST_F(ScsiDevice, WithoutTheRetryFlagACommandIsSentOnce) {
  controller_.Add(Transport(0xA5, 4024, 0));
  EXPECT_EQ(ScsMove(device_.get(), 0, 1, 2), 4024u);
  EXPECT_EQ(controller_.CountOf(0xA5), 1u);
  EXPECT_EQ(g_waited.load(), 0u);
}

// A medium error would come back the same, so there is neither a second READ CAPACITY nor a
// clearing TEST UNIT READY.
TEST_F(ScsiDevice, OtherFailuresAreNotRetried) {
  controller_.Add(Check(0x25, 3, 0x11, 0x00, 0));
  EXPECT_EQ(ScsReadCapacity(device_.get(), nullptr, nullptr), 4039u);
  EXPECT_EQ(controller_.CountOf(0x25), 1u);
  EXPECT_EQ(controller_.CountOf(0x00), 0u);
}

// Key 11, aborted command, is worth a retry. The first reply is used up by the first attempt and
// the second answers the retry, so the call succeeds after one wait and counts one corrected
// error.
TEST_F(ScsiDevice, AnAbortedCommandRecoversOnItsRetry) {
  controller_.Add(Check(0x25, 11, 0x47, 0x00));
  std::vector<uint8_t> capacity = {0, 0, 0x10, 0, 0, 0, 0x02, 0};
  controller_.Add(Data(0x25, capacity));
  uint32_t last = 0;
  uint32_t length = 0;
  EXPECT_EQ(ScsReadCapacity(device_.get(), &last, &length), SVC_OK);
  EXPECT_EQ(last, 0x1000u);
  EXPECT_EQ(length, 0x200u);
  EXPECT_EQ(controller_.CountOf(0x25), 2u);
  EXPECT_EQ(device_->correctedErrors.load(), 1u);
  EXPECT_EQ(g_waited.load(), 2000u);
}

// Clearing a failed TEST UNIT READY with another would double the traffic: with the retry flag the
// count would be 12 and not 6.
TEST_F(ScsiDevice, AFailingTestUnitReadyIsNotClearedByAnother) {
  controller_.Add(Transport(0x00, 4024, 0));
  EXPECT_EQ(ScsTestUnitReadyEx(device_.get(), 0), 4024u);
  EXPECT_EQ(controller_.sent().size(), 1u);
  controller_.Clear();
  controller_.Add(Transport(0x00, 4024, 0));
  EXPECT_EQ(ScsTestUnitReady(device_.get()), 4024u);
  EXPECT_EQ(controller_.sent().size(), 6u);  // its own retries only
}

TEST_F(ScsiDevice, ARetriedWriteAttributeKeepsItsSixteenByteCdb) {
  // Above level 1 good commands are traced too, so the trace is active throughout the retry.
  device_->scsiTrace = 3;
  controller_.Add(Check(0x8D, 11, 0x00, 0x00));
  uint8_t attributes[16] = {1, 2, 3};
  EXPECT_EQ(ScsWriteAttribute(device_.get(), 0x0102, 1, 0, 0, sizeof attributes, attributes),
            SVC_OK);
  ASSERT_EQ(controller_.CountOf(0x8D), 2u);
  std::vector<std::vector<uint8_t>> cdbs;
  for (const auto& sent : controller_.sent()) {
    if (sent.cdb[0] == 0x8D) cdbs.push_back(sent.cdb);
  }
  ASSERT_EQ(cdbs[0].size(), 16u);
  // The clearing command in between has a 6-byte CDB. If it left its length or bytes in the
  // record, the second attempt would differ from the first.
  EXPECT_EQ(cdbs[0], cdbs[1]);
  EXPECT_EQ(controller_.CountOf(0x00), 1u);  // the clearing one between them
}

TEST_F(ScsiDevice, ACommandWhileOneRunsIsRefusedAndTheRecordLeftAlone) {
  ASSERT_EQ(ScsSetupNoDataCommand(device_.get(), 1, 0xA5, 0), SVC_OK);
  // Gives the prepared CDB a byte of its own, so a record that was rebuilt would not compare
  // equal.
  ScsCdb(device_.get())[2] = 0x55;
  const DCS_IOPB before = device_->command;
  // Stands in for a command already running on the device.
  device_->inCommand.store(1);
  EXPECT_EQ(ScsExecuteCommand(device_.get()), 4472u);
  EXPECT_EQ(std::memcmp(before.bytes, device_->command.bytes, DCS_IOPB_BYTES), 0);
  EXPECT_TRUE(controller_.sent().empty());
  device_->inCommand.store(0);
  // The record prepared before the refusal is still good to send, and the flag is back at 0
  // afterwards.
  EXPECT_EQ(ScsExecuteCommand(device_.get()), SVC_OK);
  EXPECT_EQ(device_->inCommand.load(), 0u);
}

TEST_F(ScsiDevice, TheTransferredCountNeverExceedsTheLengthAsked) {
  scsistandin::Reply reply = Data(0x12, std::vector<uint8_t>(36, 0x41));
  // The reply claims 4096 bytes for a request of 36. The trace dumps as many bytes as this count
  // says, so an unbounded one would read past the caller's buffer.
  reply.transferred = 4096;
  controller_.Add(reply);
  ASSERT_EQ(ScsInquiry(device_.get(), 0, 36, g_buffer), SVC_OK);
  EXPECT_EQ(ScsTransferred(&device_->command), 36u);
}

// The 1200000 ms budget is spent as 1200 polls one second apart. There is no wait after the last,
// hence 1199 waits.
TEST_F(ScsiDevice, MotionWaitGivesUpAfterTheLongMoveBudget) {
  scsistandin::Reply busy;
  busy.opcode = 0x00;
  busy.times = 0;
  busy.statusByte = SCS_STATUS_BUSY;
  controller_.Add(busy);
  EXPECT_EQ(ScsRewind(device_.get()), 4027u);
  EXPECT_EQ(controller_.CountOf(0x00), 1200u);
  EXPECT_EQ(g_waited.load(), 1199u * 1000u);

  controller_.Clear();
  // A budget of zero skips the wait altogether: no poll is sent and the started REWIND counts as
  // done.
  device_->timeoutLongMove = 0;
  controller_.Add(busy);
  EXPECT_EQ(ScsRewind(device_.get()), SVC_OK);
  EXPECT_EQ(controller_.CountOf(0x00), 0u);
}

TEST_F(ScsiDevice, ReadyWaitStopsAtNoMediumAndGoesThroughUnitAttentions) {
  controller_.Add(Check(0x00, 2, 0x3A, 0x00));
  EXPECT_EQ(ScsReadyDevice(device_.get()), 4038u);
  EXPECT_EQ(controller_.CountOf(0x00), 1u);

  controller_.Clear();
  g_waited = 0;
  // Three unit attentions are polled through at once, two becoming-ready replies cost a second
  // each, and the sixth poll succeeds.
  controller_.Add(Check(0x00, 6, 0x29, 0x00, 3));
  controller_.Add(Check(0x00, 2, 0x04, 0x01, 2));
  EXPECT_EQ(ScsReadyDevice(device_.get()), SVC_OK);
  EXPECT_EQ(controller_.CountOf(0x00), 6u);
  EXPECT_EQ(g_waited.load(), 2000u);  // only the becoming-ready rounds wait

  controller_.Clear();
  // Unlike the motion wait, a ready wait with no budget reports a time-out, because readiness was
  // never seen.
  EXPECT_EQ(ScsReadyDeviceEx(device_.get(), 0), 4027u);
  EXPECT_TRUE(controller_.sent().empty());
}

// READ(6) and WRITE(6) go out without the retry flag and are repeated by a loop of their own,
// which sends a LOCATE to the starting block after each failure. A repeat from wherever the tape
// stopped could skip or duplicate a block.
TEST_F(ScsiDevice, SixByteTransfersRecoverByRepositioning) {
  controller_.Add(Transport(0x0A, 4024, 0));
  EXPECT_EQ(ScsWriteBlock6(device_.get(), 77, 1, 512, g_buffer), 4024u);
  EXPECT_EQ(controller_.CountOf(0x0A), 6u);
  EXPECT_EQ(controller_.CountOf(0x2B), 6u);
  for (const auto& sent : controller_.sent()) {
    if (sent.cdb[0] == 0x2B) {
      // The block address fills bytes 3 to 6, so 77 sits in the lowest one.
      EXPECT_EQ(sent.cdb[6], 77);
    }
  }
  EXPECT_EQ(device_->correctedErrors.load(), 0u);

  controller_.Clear();
  controller_.Add(Transport(0x08, 4024, 1));
  EXPECT_EQ(ScsReadBlock6(device_.get(), 5, 1, 512, g_buffer), SVC_OK);
  EXPECT_EQ(controller_.CountOf(0x08), 2u);
  EXPECT_EQ(device_->correctedErrors.load(), 1u);

  controller_.Clear();
  controller_.Add(Transport(0x08, 4024, 1));
  // When the repositioning fails, its error is returned and the read is not repeated at an unknown
  // place.
  controller_.Add(Check(0x2B, 3, 0x14, 0x00));
  EXPECT_EQ(ScsReadBlock6(device_.get(), 5, 1, 512, g_buffer), 4039u);
  EXPECT_EQ(controller_.CountOf(0x08), 1u);
}

// The length reported is the one asked for less the residue: 512 - 412 = 100. 0xFFFFFF00 is -256,
// a block longer than the buffer, and gives 0, as does a residue not marked valid. The status is
// 4035 in each case.
TEST_F(ScsiDevice, VariableReadsTakeTheResidueOfAnIncorrectLength) {
  struct Row {
    const char* what;
    bool valid;
    uint32_t residue;
    uint32_t expected;
  };
  const Row rows[] = {
      {"shorter block", true, 412, 100},
      {"no residue", true, 0, 512},
      {"longer block", true, 0xFFFFFF00, 0},
      {"residue not valid", false, 12, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    controller_.Clear();
    scsistandin::Reply reply = Check(0x08, 0, 0, 0, 1, 0x20);
    reply.informationValid = row.valid;
    reply.information = row.residue;
    controller_.Add(reply);
    uint32_t length = 512;
    EXPECT_EQ(ScsReadVariable(device_.get(), 0, &length, g_buffer), 4035u);
    EXPECT_EQ(length, row.expected);
  }
}

TEST_F(ScsiDevice, SenseThatChangesALoaderInventoryNeedsNoRecord) {
  // Without a device-controller record or handles the effects have nowhere to go; the status
  // still comes back.
  device_->classId = DCS_CLASS_PHY_LOADER;
  controller_.Add(Check(scsistandin::kAnyOpcode, 6, 0x28, 0x00));
  EXPECT_EQ(ScsMove(device_.get(), 0, 1, 2), 4031u);
  EXPECT_EQ(device_->errors.load(), 1u);
}

}  // namespace
