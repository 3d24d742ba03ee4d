// The tape driver's command set against the simulated drive: the CDBs it sends, block sizes by
// trial reads, transfers and their counts, marks, positions, protection and erase.
#include <gtest/gtest.h>

#include <vector>

#include "std_fixture.h"

namespace {

using stdtest::DriveTest;
using Bytes = std::vector<uint8_t>;

// Drives the tape functions against the simulated drive and checks three things: the returned
// status, the CDBs caught by recorder_, and the tape's own state. A typical case loads a
// cartridge, opens it in one of the three modes below, clears the recorder and then runs the call
// under test, so that commands of the load and open do not count. Flags learned from refusals live
// in drive_ and record_ and outlast a load, which is why table-driven cases put them back by hand.
// In Layout() a positive number is a block's length, -1 a filemark and -2 a setmark.
constexpr uint32_t kOpenRead = 1;
constexpr uint32_t kOpenAppend = 2;
constexpr uint32_t kOpenOverwrite = 3;

TEST_F(DriveTest, AppendOpenAsksLimitsSetsTheBlockSizeAndSpacesToTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdOpen(*drive_, kOpenAppend), SVC_OK);
  const auto limits = recorder_.Of(0x05);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].cdb, (Bytes{0x05, 0, 0, 0, 0, 0}));
  // SPACE with code 3 goes to the end of data without a count, so the count bytes stay zero.
  const auto space = recorder_.Of(0x11);
  ASSERT_EQ(space.size(), 1u);
  EXPECT_EQ(space[0].cdb, (Bytes{0x11, 0x03, 0, 0, 0, 0}));
  // The block size goes in the block descriptor of a 10-byte MODE SELECT.
  bool blockSizeSet = false;
  // Sixteen bytes are the 8-byte mode header and one 8-byte block descriptor. Byte 7 is the
  // descriptor length and bytes 13 to 15 the block length, 0x010000 = 65,536. The list is searched
  // because an open may send other MODE SELECTs as well.
  for (const auto& select : recorder_.Of(0x55)) {
    if (select.data.size() == 16 && select.data[7] == 8 &&
        Bytes(select.data.begin() + 13, select.data.end()) == (Bytes{0x01, 0x00, 0x00})) {
      blockSizeSet = true;
    }
  }
  EXPECT_TRUE(blockSizeSet);
  EXPECT_EQ(tape_.BlockLength(), 65536u);
  EXPECT_EQ(record_->logicalBlockSize, 65536u);
  // The log pages are reset with the parameter code reset bit.
  const auto reset = recorder_.Of(0x4C);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].cdb, (Bytes{0x4C, 0x02, 0x40, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tape_.LogResets(), 1u);
}

TEST_F(DriveTest, WritesMarksAndPositionsSendTheirCdbs) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
  Bytes data = Pattern(3 * 4096, 1);
  recorder_.Clear();
  ASSERT_EQ(Write(4096, data), SVC_OK);
  const auto writes = recorder_.Of(0x0A);
  ASSERT_EQ(writes.size(), 1u);
  // Bit 0 of byte 1 selects fixed blocks, so the length field counts blocks, 3, and not 12,288
  // bytes.
  EXPECT_EQ(writes[0].cdb, (Bytes{0x0A, 0x01, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(writes[0].data, data);

  recorder_.Clear();
  // Kind 1 is a setmark, sent with bit 1 of byte 1 set; kind 2 is a filemark, sent with that bit
  // clear.
  ASSERT_EQ(StdWriteMarks(*drive_, 1, 2), SVC_OK);
  ASSERT_EQ(StdWriteMarks(*drive_, 2, 1), SVC_OK);
  const auto marks = recorder_.Of(0x10);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].cdb, (Bytes{0x10, 0x02, 0x00, 0x00, 0x02, 0x00}));
  EXPECT_EQ(marks[1].cdb, (Bytes{0x10, 0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(tape_.Layout(), (std::vector<int64_t>{4096, 4096, 4096, -2, -2, -1}));

  recorder_.Clear();
  // The address lies past the end and is refused as blank, but its distinct bytes show their order
  // in the CDB.
  ASSERT_EQ(StdSetPosition(*drive_, 0x010203), SCS_ST_BLANK);
  ASSERT_EQ(StdSetPosition(*drive_, 2), SVC_OK);
  const auto locates = recorder_.Of(0x2B);
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_EQ(locates[0].cdb, (Bytes{0x2B, 0, 0, 0x00, 0x01, 0x02, 0x03, 0, 0, 0}));
  uint32_t position = 0;
  EXPECT_EQ(StdGetPosition(*drive_, &position), SVC_OK);
  EXPECT_EQ(position, 2u);
  // Blocks take positions 0 to 2, the setmarks 3 and 4, and the filemark 5. Skipping two setmarks
  // from 2 therefore stops behind the second one, at 5, and the filemark then leads to 6.
  EXPECT_EQ(StdSkipToMark(*drive_, 1, 2), SVC_OK);
  EXPECT_EQ(StdGetPosition(*drive_, &position), SVC_OK);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(StdSkipToMark(*drive_, 2, 1), SVC_OK);
  EXPECT_EQ(StdGetPosition(*drive_, &position), SVC_OK);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(StdSkipToMark(*drive_, 0, 1), SVC_BAD_ARGUMENT);
}

TEST_F(DriveTest, GetPositionAtTheBeginningAnswersZero) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // A value other than zero shows that the call really stores its answer.
  uint32_t position = 9;
  EXPECT_EQ(StdGetPosition(*drive_, &position), SVC_OK);
  EXPECT_EQ(position, 0u);
}

TEST_F(DriveTest, BlockLimitsOfADriveThatRefusesOrFailsThem) {
  struct Case {
    bool refuse;
    uint32_t transport;
    uint32_t minimum;
    uint32_t maximum;
    bool known;
  } cases[] = {
      {false, 0, 512, 0xFFFFFF, true},
      {true, 0, 512, 512, true},
      {false, SCS_ST_TRANSPORT, 512, 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    // Cleared for each case, so that the flag checked at the end comes from this call.
    drive_->blockLimitsKnown = false;
    tape_.SetRefuseBlockLimits(c.refuse);
    if (c.transport != 0) {
      scsisim::Fault fault;
      fault.opcode = 0x05;
      // The failure is repeated so that it outlasts the driver's retries.
      fault.times = 6;
      fault.transport = c.transport;
      tape_.AddFault(fault);
    }
    // Set again for each case because the call lowers it to the maximum: in the refused case
    // 65,536 becomes 512.
    record_->blockSize = 65536;
    ASSERT_EQ(StdReadBlockLimits(*drive_), SVC_OK);
    EXPECT_EQ(record_->minimumBlockSize, c.minimum);
    EXPECT_EQ(record_->maximumBlockSize, c.maximum);
    EXPECT_EQ(record_->blockSize, std::min<uint32_t>(65536, c.maximum));
    EXPECT_EQ(drive_->blockLimitsKnown, c.known);
  }
}

TEST_F(DriveTest, ATapeOfUnknownBlockSizeIsReadByTrialThenDirectly) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // The blocks are written through the scsi layer, so the driver's own write path does not tell it
  // that they are 8,192 bytes long.
  ASSERT_EQ(ScsSetBlockSize(&drive_->scsi, 8192), SVC_OK);
  const Bytes data = Pattern(12 * 8192, 3);
  ASSERT_EQ(ScsWriteBlock6(&drive_->scsi, 0, 12, 8192, data.data()), SVC_OK);
  ASSERT_EQ(StdOpen(*drive_, kOpenRead), SVC_OK);
  Bytes buffer(65536);
  DCS_IOPB_TRANSFER result{};
  recorder_.Clear();
  // A block size of 0 asks the driver to find it. The 65,536-byte buffer then holds 8 of the 12
  // blocks.
  ASSERT_EQ(Read(0, buffer, &result), SVC_OK);
  EXPECT_EQ(result.blockSize, 8192u);
  EXPECT_EQ(result.blocks, 8u);
  EXPECT_EQ(buffer, Bytes(data.begin(), data.begin() + 8 * 8192));
  EXPECT_GT(recorder_.Of(0x2B).size(), 1u);  // each trial located the start again
  recorder_.Clear();
  // The size is now known, so no LOCATE is needed. The last 4 blocks arrive together with the
  // blank status, so a caller must look at the count as well as the status.
  ASSERT_EQ(Read(0, buffer, &result), SCS_ST_BLANK);
  EXPECT_EQ(result.blocks, 4u);
  EXPECT_TRUE(recorder_.Of(0x2B).empty());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4 * 8192),
            Bytes(data.begin() + 8 * 8192, data.end()));
}

TEST_F(DriveTest, ReadsThatCannotStartReadNothing) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
  Bytes data = Pattern(2 * 65536, 5);
  ASSERT_EQ(Write(65536, data), SVC_OK);
  ASSERT_EQ(ScsRewind(&drive_->scsi), SVC_OK);
  // One byte less than a block: the read has to be refused before the tape moves, since a block
  // read in part could not be handed over.
  Bytes small(65535);
  DCS_IOPB_TRANSFER result{};
  EXPECT_EQ(Read(65536, small, &result), STD_ST_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.blocks, 0u);
  EXPECT_EQ(tape_.Position(), 0u);
  // With no logical block size in the record, the size passed in does not help and the read is
  // refused.
  record_->logicalBlockSize = 0;
  Bytes buffer(65536);
  EXPECT_EQ(Read(65536, buffer, &result), STD_ST_NO_BLOCK_SIZE);
}

TEST_F(DriveTest, ProtectedMediaRefuseTheWritingOpens) {
  // The write-once rows are write protected too, and the overwrite still answers with the WORM
  // status, so that check takes precedence. Reading is allowed.
  struct Case {
    bool writeOnce;
    uint32_t mode;
    uint32_t status;
  } cases[] = {
      {false, kOpenAppend, SCS_ST_WRITE_PROTECTED},
      {false, kOpenOverwrite, SCS_ST_WRITE_PROTECTED},
      {true, kOpenOverwrite, STD_ST_WORM_MEDIUM},
      {true, kOpenRead, SVC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    scsisim::Tape::Medium medium;
    medium.writeProtected = true;
    medium.writeOnce = c.writeOnce;
    ASSERT_NO_FATAL_FAILURE(Load(medium));
    DCSMED media{};
    // The write-once flag is checked right after this call, before the open that depends on the
    // kind of medium.
    ASSERT_EQ(StdMediaParameters(*drive_, &media), SVC_OK);
    EXPECT_EQ((drive_->scsi.mediaFlags & SCS_MEDIA_WRITE_ONCE) != 0, c.writeOnce);
    EXPECT_EQ(StdOpen(*drive_, c.mode), c.status);
    // A refused open must leave the drive closed, with mode 0.
    EXPECT_EQ(drive_->openMode, c.status == SVC_OK ? c.mode : 0u);
    // Closes the drive by hand, so that the next load and open do not meet the mode of this case.
    drive_->openMode = 0;
  }
}

TEST_F(DriveTest, EarlyWarningCountsTheBlocksWritten) {
  scsisim::Tape::Medium medium;
  // Room for ten blocks. The first write of six gets the warning although it is complete; of the
  // second six, four fit, and the status changes to end of medium with a count of 4.
  medium.capacity = 10 * 4096;
  medium.earlyWarning = 4 * 4096;
  ASSERT_NO_FATAL_FAILURE(Load(medium));
  ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
  Bytes data = Pattern(6 * 4096, 2);
  uint32_t written = 0;
  EXPECT_EQ(Write(4096, data, 0, &written), SCS_ST_EARLY_WARNING);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(Write(4096, data, 0, &written), SCS_ST_END_OF_MEDIUM);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(tape_.Layout().size(), 10u);
}

TEST_F(DriveTest, BlocksDoneFromAnInformationFieldStayWithinTheCount) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
  // The information field holds the blocks not written, so 1 of 3 left means 2 done. A remainder
  // of 7 exceeds the request, -1 is negative and an invalid field says nothing; these three count
  // as 0 done.
  struct Case {
    bool valid;
    int32_t information;
    uint32_t blocks;
  } cases[] = {{true, 1, 2}, {true, 7, 0}, {true, -1, 0}, {false, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.information);
    scsisim::Fault fault;
    fault.opcode = 0x0A;
    fault.sense = scsisim::Sense{0x03, 0x0C, 0x00, 0, c.valid, c.information};
    tape_.AddFault(fault);
    Bytes data = Pattern(3 * 4096, 4);
    // A preset of 99 shows that the count is stored on failure too.
    uint32_t written = 99;
    EXPECT_EQ(Write(4096, data, 0, &written), SCS_ST_MEDIUM_ERROR);
    EXPECT_EQ(written, c.blocks);
  }
}

TEST_F(DriveTest, AnOptionalPageRefusedOnceIsNotAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdOpen(*drive_, kOpenRead), SVC_OK);
  ASSERT_EQ(StdOpen(*drive_, kOpenRead), SVC_OK);
  uint32_t disconnect = 0;
  // The mask drops the page control bits of byte 2 and leaves the page code; 0x02 is the
  // disconnect-reconnect page.
  for (const auto& sense : recorder_.Of(0x5A)) disconnect += (sense.cdb[2] & 0x3F) == 0x02;
  EXPECT_EQ(disconnect, 1u);
  EXPECT_TRUE(drive_->noDisconnectPage);
  EXPECT_EQ(drive_->scsi.options[SCS_OPT_DISABLE_SEL_COMP], 1u);
}

TEST_F(DriveTest, ARefusedLongEraseRunsTheShortPathAndSaysSo) {
  tape_.SetRefuseLongErase(true);
  // The first round sends the long erase and has it refused. The second must skip it because of
  // the disableEraseLong setting, yet answer the same status, although the tape is empty both
  // times.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
    Bytes data = Pattern(2 * 65536, 6);
    ASSERT_EQ(Write(65536, data), SVC_OK);
    recorder_.Clear();
    EXPECT_EQ(StdErase(*drive_, STD_ERASE_LONG), SCS_ST_ILLEGAL_REQUEST);
    EXPECT_TRUE(tape_.Layout().empty());
    uint32_t longErases = 0;
    // Bit 0 of byte 1 is the LONG bit of ERASE, so short erases add nothing to this sum.
    for (const auto& erase : recorder_.Of(0x19)) longErases += (erase.cdb[1] & 0x01);
    EXPECT_EQ(longErases, round == 0 ? 1u : 0u);
  }
  EXPECT_EQ(record_->disableEraseLong, 1u);
}

TEST_F(DriveTest, EraseKindsAndTheFilemarkFallback) {
  // When a short erase leaves the data in place, the driver writes a filemark at the beginning
  // instead, which gives the layout {-1}, and sets noShortErase.
  struct Case {
    uint32_t kind;
    bool shortKeeps;
    std::vector<int64_t> layout;
  } cases[] = {
      {STD_ERASE_LONG, false, {}},
      {STD_ERASE_SHORT, false, {}},
      {STD_ERASE_SHORT, true, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortKeeps);
    tape_.SetShortEraseKeepsData(c.shortKeeps);
    // The previous case may have set this flag, and it would steer the next erase to the filemark.
    drive_->noShortErase = false;
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
    Bytes data = Pattern(2 * 4096, 6);
    ASSERT_EQ(Write(4096, data), SVC_OK);
    EXPECT_EQ(StdErase(*drive_, c.kind), SVC_OK);
    EXPECT_EQ(tape_.Layout(), c.layout);
    EXPECT_EQ(drive_->noShortErase, c.shortKeeps);
  }
}

TEST_F(DriveTest, CloseAddsTheDrivesErrorCounters) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdOpen(*drive_, kOpenRead), SVC_OK);
  // The third and fourth values come back as the read counters. After an open for reading, the
  // write counter stays 0.
  tape_.SetErrorCounters(1, 2, 3, 4);
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  EXPECT_EQ(drive_->counters[STD_COUNTER_READ], 3u);
  EXPECT_EQ(drive_->counters[STD_COUNTER_READ_RECOVERED], 4u);
  EXPECT_EQ(drive_->counters[STD_COUNTER_WRITE], 0u);
  EXPECT_EQ(drive_->openMode, 0u);
}

}  // namespace

namespace {

// The drive's hooks are plain functions, so what they record and answer goes through these
// globals, which are set anew before each wait. Counting the pauses keeps the long waits from
// taking real time.
uint64_t g_paused = 0;
void CountPause(uint32_t milliseconds) {
  g_paused += milliseconds;
}
uint32_t g_cleaningAnswer = 0;
uint32_t CleaningAnswer(STD_DRIVE*) {
  return g_cleaningAnswer;
}
std::vector<uint32_t> g_shown;
void RecordAction(STD_DRIVE*, uint32_t action) {
  g_shown.push_back(action);
}

TEST_F(DriveTest, TheReadyWaitActsOnWhatTheDriveAnswers) {
  // After a move, an empty drive is given time: the detection hook's answer ends the wait at 15
  // seconds if it is not zero, otherwise it runs to 30 and reports cleaning. A cleaning cartridge
  // is shown 180 times with a one-second pause between, so 179,000 ms; once cleaned, it is shown
  // once without a pause.
  struct Case {
    const char* name;
    bool insert;
    bool cleaning;
    bool moved;
    uint8_t asc;  // a NOT READY the drive answers once first (0: none)
    uint8_t ascq;
    uint32_t cleaningAnswer;
    bool cleanedBefore;  // "disableEjectAfterClean" set on entry
    uint32_t status;
    uint64_t paused;
    size_t shown;  // times action 10 is shown
  } cases[] = {
      {"ready", true, false, false, 0, 0, 0, false, SVC_OK, 0, 0},
      {"no medium", false, false, false, 0, 0, 0, false, SCS_ST_NO_MEDIUM, 0, 0},
      {"no medium after a move", false, false, true, 0, 0, 0, false, SCS_ST_CLEANING, 30000, 0},
      {"cleaning found after a move", false, false, true, 0, 0, 4091, false, 4091, 15000, 0},
      {"becoming ready", true, false, false, 0x04, 0x01, 0, false, SVC_OK, 1000, 0},
      {"becoming ready after a clean", true, false, false, 0x04, 0x01, 0, true, SVC_OK, 1000, 1},
      {"needs a load", true, false, false, 0x04, 0x02, 0, false, SVC_OK, 0, 0},
      {"cleaning cartridge", true, true, false, 0, 0, 0, false, SCS_ST_CLEANING, 179000, 180},
      {"cleaning cartridge once cleaned", true, true, false, 0, 0, 0, true, SCS_ST_CLEANING, 0, 1},
  };
  drive_->delay = CountPause;
  drive_->detectCleaning = CleaningAnswer;
  drive_->showAction = RecordAction;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty drive, whatever the one before left in it.
    tape_.Remove();
    if (c.insert) {
      scsisim::Tape::Medium medium;
      medium.cleaning = c.cleaning;
      ASSERT_NO_FATAL_FAILURE(Load(medium));
    }
    if (c.asc != 0) {
      scsisim::Fault fault;
      fault.opcode = 0x00;
      fault.sense = scsisim::Sense{0x02, c.asc, c.ascq};
      tape_.AddFault(fault);
    }
    record_->disableEjectAfterClean = c.cleanedBefore ? 1 : 0;
    g_paused = 0;
    g_shown.clear();
    g_cleaningAnswer = c.cleaningAnswer;
    recorder_.Clear();
    EXPECT_EQ(StdReadyWait(*drive_, c.moved), c.status);
    EXPECT_EQ(g_paused, c.paused);
    // The flag is set by meeting a cleaning cartridge, and a successful wait does not clear it.
    EXPECT_EQ(record_->disableEjectAfterClean, c.cleaning || c.cleanedBefore ? 1u : 0u);
    EXPECT_EQ(g_shown, std::vector<uint32_t>(c.shown, 10));
    // NOT READY 04/02 asks for an initializing command, so one LOAD (0x1B) goes out; 04/01 is
    // merely waited for.
    EXPECT_EQ(recorder_.Of(0x1B).size(), c.ascq == 0x02 ? 1u : 0u);
  }
}

}  // namespace

namespace {

TEST_F(DriveTest, TheOpenModeSwitchesTheDrivesCompression) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // The 0x80000 bit beside the mode asks for an open without compression; a plain mode, as below,
  // switches it on.
  ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite | 0x80000), SVC_OK);
  EXPECT_FALSE(tape_.Compression());
  EXPECT_FALSE(drive_->compressionOn);
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  DCSMED media{};
  ASSERT_EQ(StdMediaParameters(*drive_, &media), SVC_OK);
  EXPECT_EQ(media.compression, 2u);
  ASSERT_EQ(StdOpen(*drive_, kOpenAppend), SVC_OK);
  EXPECT_TRUE(tape_.Compression());
  EXPECT_TRUE(drive_->compressionEverOn);
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  ASSERT_EQ(StdMediaParameters(*drive_, &media), SVC_OK);
  EXPECT_EQ(media.compression, 1u);
  // Switched off by the setting: 105, and the open goes on without it.
  record_->disableCompression = 1;
  EXPECT_EQ(StdSetCompression(*drive_, false), SVC_NOT_SUPPORTED);
  EXPECT_EQ(StdOpen(*drive_, kOpenOverwrite | 0x80000), SVC_OK);
  // Compression is still on from the append open, which shows that the request to switch it off
  // left the drive alone.
  EXPECT_TRUE(tape_.Compression());
}

}  // namespace
