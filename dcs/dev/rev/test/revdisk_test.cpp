// The REV driver's tape model against the simulated drive: the layout's two regions, the
// data header, the transfer limit, positioning, the checks at open and both erases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "rev_int.h"
#include "scsisim.h"
#include "thread_int.h"

namespace {

// Runs the tape model on a bare REV_DRIVE and checks both its results and the blocks left on a
// simulated disk. A command goes from a Rev function through the SCSI layer to Recorder::Call,
// which keeps the CDB and passes it to the simulated drive. The fixture wires these together, and
// a test inserts a cartridge and then opens it, since the open sets the limit and reads the
// header. Kernel sleeps do nothing here, and the format poll's pauses are only added up, so an
// hour of waiting costs no time.
void NoDelay(uint32_t, void*) {}
constexpr uint32_t kLast = 1000;  // N
// L is 970: position 970 can still be reached if the end of data allows it, 971 cannot.
constexpr uint32_t kLimit = kLast - 30;

// A global, because the drive's delay is a plain function pointer without a context; SetUp resets
// it for each test.
uint32_t g_waitedMs = 0;
void CountDelay(uint32_t ms) {
  g_waitedMs += ms;
}

// Sits where the controller port would, keeps each CDB and passes the command on.
class Recorder {
 public:
  explicit Recorder(scsisim::Target* target) : target_(target) {}
  // The device keeps a bare pointer to this recorder, so the recorder has to outlive the device's
  // last command.
  void Attach(SCS_DEVICE* device) {
    device_ = device;
    device->driver = &Recorder::Call;
    device->driverContext = this;
  }
  // Grows over the whole test in the order of execution, so a test that looks at one step compares
  // counts from before and after it.
  std::vector<std::vector<uint8_t>> cdbs;
  std::vector<std::vector<uint8_t>> Of(uint8_t opcode) const {
    std::vector<std::vector<uint8_t>> found;
    for (const auto& cdb : cdbs) {
      if (!cdb.empty() && cdb[0] == opcode) found.push_back(cdb);
    }
    return found;
  }

 private:
  static uint32_t Call(void* context, uint32_t command, SVC_VARIANT* arguments) {
    auto* self = static_cast<Recorder*>(context);
    if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
    auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
    // Sense decoding is answered here and not recorded; only commands that reach the drive enter
    // the list.
    if (command == DCS_IOCMD_DECODE_SENSE) return PrvDecodeSense(self->device_, record);
    if (command != DCS_IOCMD_EXECUTE_SCSI) return SVC_NOT_HANDLED;
    const uint32_t length = bytes::GetU32(record->bytes + SCS_CMD_CDB_LENGTH);
    // Copies just the CDB's own length, 6 bytes for the format and 10 for a WRITE(10), so later
    // commands cannot change what was kept.
    self->cdbs.emplace_back(record->bytes + SCS_CMD_CDB, record->bytes + SCS_CMD_CDB + length);
    return self->target_->Execute(record);
  }
  scsisim::Target* target_;
  SCS_DEVICE* device_ = nullptr;
};

// Fills each block with its index plus the seed, so a misplaced block shows. Seeds can continue a
// run: Blocks(10, 1) holds 1 to 10 and Blocks(30, 11) starts at 11.
std::vector<uint8_t> Blocks(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> data(size_t{count} * REV_BLOCK);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / REV_BLOCK + seed);
  return data;
}

// Lays the words out big-endian without the driver's Put4, so a changed byte order there fails the
// comparison: an end of data of 5 becomes 00 00 00 05 at bytes 4 to 7.
std::vector<uint8_t> Header(uint32_t first, uint32_t endOfData, uint32_t second) {
  std::vector<uint8_t> header(REV_BLOCK, 0);
  const uint32_t words[3] = {first, endOfData, second};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) header[w * 4 + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
  }
  return header;
}

class RevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    g_waitedMs = 0;
    drive_ = std::make_unique<REV_DRIVE>();
    ScsInitDevice(&drive_->scsi, DCS_CLASS_PHY_OPTICAL, "Rev 0");
    drive_->delay = CountDelay;
    recorder_.Attach(&drive_->scsi);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  // A later call in the same test changes the cartridge, while the REV_DRIVE keeps its old layout
  // and header until the next RevOpen.
  void Insert(uint32_t last = kLast, uint32_t length = REV_BLOCK) {
    rev_.Insert(last, length);
    SUP_IGNORE_STATUS(ScsTestUnitReady(&drive_->scsi));  // takes the medium change
  }
  // `written` carries the count asked into RevWrite and the blocks moved out of it.
  uint32_t Write(uint32_t count, uint8_t seed, uint32_t* written) {
    std::vector<uint8_t> data = Blocks(count, seed);
    *written = count;
    return RevWrite(*drive_, data.data(), written);
  }

  scsisim::Rev rev_{"ACME", "REV 70", "RV0001"};
  Recorder recorder_{&rev_};
  // Declared last and so destroyed first, before the recorder its SCSI device points to.
  std::unique_ptr<REV_DRIVE> drive_;
};

TEST_F(RevTest, WritesStopAtLogicalBlockTwentyThenGoOnAtTheDisksFirstBlock) {
  Insert();
  ASSERT_EQ(RevOpen(*drive_, 3), SVC_OK);
  uint32_t written = 0;
  ASSERT_EQ(Write(10, 1, &written), SVC_OK);
  // At position 10 only 20 - 10 = 10 of the 30 blocks fit before the region ends.
  ASSERT_EQ(Write(30, 11, &written), SVC_OK);
  EXPECT_EQ(written, 10u);
  ASSERT_EQ(Write(30, 21, &written), SVC_OK);
  EXPECT_EQ(written, 30u);
  // Logical 0 to 19 lie at N - 29 on, logical 20 at physical 0.
  EXPECT_EQ(rev_.Block(kLast - 29), Blocks(1, 1));
  EXPECT_EQ(rev_.Block(kLast - 29 + 10), Blocks(1, 11));
  EXPECT_EQ(rev_.Block(0), Blocks(1, 21));
  // A read cut at the end of data still stops at block 20, then goes on from physical 0.
  ASSERT_EQ(RevClose(*drive_), SVC_OK);
  ASSERT_EQ(RevOpen(*drive_, 1), SVC_OK);
  std::vector<uint8_t> buffer(64 * REV_BLOCK);
  uint32_t read = 0;
  ASSERT_EQ(RevRead(*drive_, buffer.data(), static_cast<uint32_t>(buffer.size()), &read), SVC_OK);
  // The 64 blocks asked are cut to the end of data, 50, and then to 20 at the region's end; the
  // next read gets the remaining 50 - 20 = 30.
  EXPECT_EQ(read, 20u);
  ASSERT_EQ(RevRead(*drive_, buffer.data(), static_cast<uint32_t>(buffer.size()), &read), SVC_OK);
  EXPECT_EQ(read, 30u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 30 * REV_BLOCK), Blocks(30, 21));
  const auto writes = recorder_.Of(0x2A);
  ASSERT_GE(writes.size(), 3u);
  // Bytes 2 to 5 of a WRITE(10) hold the block address. Opening writes nothing, so index 2 is the
  // third data write, the one from logical block 20.
  EXPECT_EQ(writes[2][2] | writes[2][3] | writes[2][4] | writes[2][5], 0);
  EXPECT_EQ(drive_->position, 50u);
  EXPECT_EQ(drive_->endOfData, 50u);
}

TEST_F(RevTest, TheHeaderKeepsTheEndOfDataAtBlockNMinusNine) {
  Insert();
  ASSERT_EQ(RevOpen(*drive_, 3), SVC_OK);
  uint32_t written = 0;
  ASSERT_EQ(Write(5, 1, &written), SVC_OK);
  ASSERT_EQ(RevClose(*drive_), SVC_OK);
  EXPECT_EQ(rev_.Block(kLast - 9), Header(REV_MAGIC_FIRST, 5, REV_MAGIC_SECOND));
  // Append opens at the end of data; read stops there.
  ASSERT_EQ(RevOpen(*drive_, REV_OPEN_APPEND), SVC_OK);
  EXPECT_EQ(drive_->position, 5u);
  ASSERT_EQ(RevSetPosition(*drive_, 0), SVC_OK);
  std::vector<uint8_t> buffer(8 * REV_BLOCK);
  uint32_t read = 0;
  ASSERT_EQ(RevRead(*drive_, buffer.data(), static_cast<uint32_t>(buffer.size()), &read), SVC_OK);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5 * REV_BLOCK), Blocks(5, 1));
  EXPECT_EQ(RevRead(*drive_, buffer.data(), static_cast<uint32_t>(buffer.size()), &read),
            uint32_t{SCS_ST_BLANK});
  EXPECT_EQ(read, 0u);
}

TEST_F(RevTest, PositionsPastTheEndOfDataOrTheCartridgeAreRefused) {
  Insert();
  // Has to be in place before the open, which reads the header once and keeps it.
  rev_.SetBlock(kLast - 9, Header(REV_MAGIC_FIRST, 40, REV_MAGIC_SECOND));
  ASSERT_EQ(RevOpen(*drive_, 1), SVC_OK);
  EXPECT_EQ(RevSetPosition(*drive_, 40), SVC_OK);
  EXPECT_EQ(RevSetPosition(*drive_, 41), uint32_t{SCS_ST_BLANK});
  // 971 is past both bounds; the cartridge's limit is tested first and decides the status.
  EXPECT_EQ(RevSetPosition(*drive_, kLimit + 1), uint32_t{SCS_ST_EARLY_WARNING});
  EXPECT_EQ(drive_->position, 40u);
  // Writing up to L: the last transfer is cut, the next one fails.
  ASSERT_EQ(RevSetPosition(*drive_, 40), SVC_OK);
  // Moves the end of data without writing the blocks between; otherwise position 968 would be
  // refused as blank. The loaded header keeps RevSetPosition from reading the old value back.
  drive_->endOfData = kLimit;
  ASSERT_EQ(RevSetPosition(*drive_, kLimit - 2), SVC_OK);
  uint32_t written = 0;
  ASSERT_EQ(Write(5, 1, &written), SVC_OK);
  // 970 - 968 leaves two blocks.
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(Write(1, 1, &written), uint32_t{SCS_ST_EARLY_WARNING});
  EXPECT_EQ(written, 0u);
}

TEST_F(RevTest, HeadersThatAreNotOursReadAsEmptyAndAForcedEndOfDataWins) {
  struct Case {
    std::vector<uint8_t> header;
    uint32_t forced;
    uint32_t endOfData;
  } const cases[] = {
      {Header(REV_MAGIC_FIRST, 40, REV_MAGIC_SECOND), 0, 40},
      {Header(REV_MAGIC_FIRST, 40, 0x12345678), 0, 0},
      {std::vector<uint8_t>(REV_BLOCK, 0x5A), 0, 0},
      {Header(REV_MAGIC_FIRST, 40, REV_MAGIC_SECOND), 7, 7},
  };
  // One wrong magic word is enough to make the cartridge empty, and the open still succeeds. Each
  // open reads the header afresh, so the cases do not affect one another.
  for (const Case& c : cases) {
    Insert();
    rev_.SetBlock(kLast - 9, c.header);
    drive_->forcedEndOfData = c.forced;
    ASSERT_EQ(RevOpen(*drive_, 1), SVC_OK);
    EXPECT_EQ(drive_->endOfData, c.endOfData);
  }
}

TEST_F(RevTest, ACartridgeOutsideTheLayoutIsRefusedAndKeepsItsHeader) {
  struct Case {
    uint32_t last;
    uint32_t length;
    uint32_t storedEnd;
    uint32_t status;
  } const cases[] = {
      {kLast, 512, 0, SCS_ST_UNREADABLE},     // not 2048-byte blocks
      {50, REV_BLOCK, 0, SCS_ST_UNREADABLE},  // too small for the layout
      {51, REV_BLOCK, 0, SVC_OK},             // the smallest that holds it
      {kLast, REV_BLOCK, kLimit, SVC_OK},     // end of data at L
      {kLast, REV_BLOCK, kLimit + 1, SCS_ST_UNREADABLE},
  };
  // With N = 51 the limit is 21, logical 0 to 19 take blocks 22 to 41, and the header follows at
  // 42.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    Insert(c.last, c.length);
    const std::vector<uint8_t> header = Header(REV_MAGIC_FIRST, c.storedEnd, REV_MAGIC_SECOND);
    rev_.SetBlock(c.last - 9, header);
    const size_t writes = recorder_.Of(0x2A).size();
    EXPECT_EQ(RevOpen(*drive_, 3), c.status);
    if (c.status != SVC_OK) {
      // A refused open leaves no header loaded, so the close has nothing to write and the stored
      // one survives.
      EXPECT_EQ(RevClose(*drive_), SVC_OK);
      EXPECT_EQ(recorder_.Of(0x2A).size(), writes);
      EXPECT_EQ(rev_.Block(c.last - 9), header);
    }
  }
}

TEST_F(RevTest, AFailedWriteCountsBlocksFromTheInformationFieldWithinTheCount) {
  Insert();
  ASSERT_EQ(RevOpen(*drive_, 3), SVC_OK);
  uint32_t written = 0;
  // Fills the low region first, so that the writes of 8 below start at physical 0 and are not cut
  // at logical block 20.
  ASSERT_EQ(Write(20, 1, &written), SVC_OK);
  struct Case {
    bool valid;
    int32_t information;  // the failing block
    uint32_t done;
  } const cases[] = {
      {true, 3, 3}, {true, 0, 0}, {true, 8, 8}, {true, 9, 0}, {true, -1, 0}, {false, 3, 0},
  };
  // The cases build on each other: 3 and then 8 blocks done put the drive at physical 11, so the
  // -1 case names block 10, just before the start. An offset of 9 exceeds the 8 asked and counts
  // as 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.information);
    const uint32_t before = drive_->position;
    scsisim::Fault fault;
    fault.opcode = 0x2A;
    fault.sense = scsisim::Sense{
        0x03, 0x0C, 0x00, 0, c.valid, c.information + static_cast<int32_t>(drive_->physical)};
    rev_.AddFault(fault);
    EXPECT_NE(Write(8, 1, &written), SVC_OK);
    EXPECT_EQ(written, c.done);
    EXPECT_EQ(drive_->position, before + c.done);
  }
}

TEST_F(RevTest, ShortEraseClearsHeaderAndTheFirstTwentyBlocks) {
  Insert();
  rev_.SetBlock(kLast - 9, Header(REV_MAGIC_FIRST, 40, REV_MAGIC_SECOND));
  // Physical block 3 holds logical 23 and lies within the blocks 0 to 19 that the short erase
  // zeroes.
  rev_.SetBlock(3, Blocks(1, 9));
  ASSERT_EQ(RevOpen(*drive_, 3), SVC_OK);
  ASSERT_EQ(RevErase(*drive_, false), SVC_OK);
  EXPECT_EQ(rev_.Block(kLast - 9), std::vector<uint8_t>(REV_BLOCK, 0));
  EXPECT_EQ(rev_.Block(3), std::vector<uint8_t>(REV_BLOCK, 0));
  EXPECT_EQ(drive_->endOfData, 0u);
  // One write for the two header blocks and twenty single-block writes.
  EXPECT_EQ(recorder_.Of(0x2A).size(), 21u);
}

TEST_F(RevTest, LongEraseSendsTheFormatAndPollsForAnHourAtMost) {
  Insert();
  ASSERT_EQ(RevOpen(*drive_, 3), SVC_OK);
  ASSERT_EQ(RevErase(*drive_, true), SVC_OK);
  const auto formats = recorder_.Of(0x0C);
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0], (std::vector<uint8_t>{0x0C, 0x00, 0x40, 0x00, 0x80, 0x00}));
  // The first poll already finds the drive ready, and a pause comes only after a poll that does
  // not.
  EXPECT_EQ(g_waitedMs, 0u);
  // A format that never ends gives up after the hour, waiting 30 s between polls.
  rev_.SetFormatHangs(true);
  EXPECT_EQ(RevErase(*drive_, true), uint32_t{SCS_ST_TIMEOUT});
  // 120 polls, each followed by a pause of 30000 ms.
  EXPECT_EQ(g_waitedMs, uint32_t{REV_FORMAT_MS});
  EXPECT_EQ(rev_.Formats(), 2u);
}

}  // namespace
