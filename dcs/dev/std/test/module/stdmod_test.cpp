// The tape driver module in this process over the device controller's classes: its start
// through the SCSI class, which binds a stand-in controller port with the simulated drive
// behind it, and the device commands as the device controller sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsimodule_fixture.h"
#include "std_int.h"
#include "sup/status.h"

namespace {

class TapeModuleTest : public scsi_module::ModuleTest {
 protected:
  TapeModuleTest() : ModuleTest({PrvStdModule(), "krxxxstd.msg", "krtape0.ini", "Tape 0"}) {}
  scsisim::Target& Device() override { return tape_; }
  void Prepare() override { tape_.Insert({}); }

  scsisim::Tape tape_{"ACME", "T100", "HU1234"};
};

TEST_F(TapeModuleTest, TheStartBindsThePortIdentifiesTheDriveAndRuns) {
  SVC_INSTANCE_FACTS facts{};
  ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
  EXPECT_EQ(facts.state & INSTANCE_LOAD_STATE_MASK, INSTANCE_RUNNING);
  EXPECT_EQ(facts.type, DCS_CLASS_PHY_TAPE);
  EXPECT_EQ(device_->common.magic, DCS_RECORD_MAGIC_DEVICE);
  EXPECT_STREQ(device_->vendor, "ACME");
  EXPECT_STREQ(device_->product, "T100");
  EXPECT_STREQ(device_->revision, "0100");
  // READ BLOCK LIMITS and the capabilities page were asked at the physical start.
  const auto& opcodes = tape_.Opcodes();
  EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), 0x05), opcodes.end());
  EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), 0xA2), opcodes.end());
  EXPECT_EQ(device_->minimumBlockSize, 512u);
  uint32_t registered = 0;
  ASSERT_EQ(SvcGetRegistrationInfo(record_, 17, &registered), SVC_OK);
  EXPECT_EQ(registered, 1u);
}

TEST_F(TapeModuleTest, BlocksWrittenThroughTheDeviceClassReadBack) {
  // Access as an allocation starts it: the port's transfer size reaches the record.
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  EXPECT_EQ(device_->maximumTransferSize, 1u << 20);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  std::vector<uint8_t> data(4 * 65536);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  DCS_IOPB_TRANSFER result{};
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, 65536, 4, data.data(), 0, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 4u);
  DCS_IOPB marks;
  ASSERT_EQ(DcsClsSetupIopb(&marks, DCS_IOCMD_WRITE_MARKS), SVC_OK);
  DcsIopbPut32(&marks, DCS_IOPB_ARGUMENT, 2);
  DcsIopbPut32(&marks, DCS_IOPB_ARGUMENT + 4, 1);
  ASSERT_EQ(DcsClsExecute(device_, &marks), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 3), SVC_OK);
  EXPECT_EQ(tape_.Layout(), (std::vector<int64_t>{65536, 65536, 65536, 65536, -1}));

  // Read without a block size: the drive's is found by trial. The drive can encrypt and this
  // medium is not encrypted, so each READ takes one block after a look at its encryption
  // status; the filemark ends the data.
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
  std::vector<uint8_t> back;
  std::vector<uint8_t> buffer(1u << 20);
  uint32_t status = SVC_OK;
  for (int round = 0; round < 8 && status == SVC_OK; ++round) {
    status = Transfer(DCS_IOCMD_READ, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size()),
                      &result);
    EXPECT_EQ(result.blockSize, 65536u);
    back.insert(back.end(), buffer.begin(), buffer.begin() + result.blocks * 65536);
  }
  EXPECT_EQ(status, SCS_ST_FILEMARK);
  EXPECT_EQ(back, data);
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_GET_POSITION, 0, &iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT), 5u);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
}

TEST_F(TapeModuleTest, TheQueryAnswersTheAlgorithmAndKeySize) {
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_ENCRYPTION_PARAMETERS, 0, &iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT), 0x00010014u);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT + 4), 256u);
  tape_.SetAlgorithms({});
  EXPECT_EQ(Simple(DCS_IOCMD_ENCRYPTION_PARAMETERS, 0, &iopb), STD_ST_NO_DRIVE_ENCRYPTION);
  // Switched off now: nothing more is asked.
  const size_t sent = tape_.Opcodes().size();
  EXPECT_EQ(Simple(DCS_IOCMD_ENCRYPTION_PARAMETERS, 0, &iopb), STD_ST_NO_DRIVE_ENCRYPTION);
  EXPECT_EQ(tape_.Opcodes().size(), sent);
}

TEST_F(TapeModuleTest, TheDriversOwnSenseIsDecodedBeforeTheClass) {
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
  scsisim::Fault fault;
  fault.opcode = 0x00;
  fault.sense = scsisim::Sense{0x07, 0x74, 0x03};
  tape_.AddFault(fault);
  EXPECT_EQ(Simple(DCS_IOCMD_TEST_UNIT_READY), 4445u);
}

TEST_F(TapeModuleTest, ACommandNoClassKnowsIsNotHandledAndTraced) {
  EXPECT_EQ(SvcCallDriver(record_, 0x3000099, nullptr), SVC_NOT_HANDLED);
  EXPECT_GE(TraceLinesHolding("Std: Unknown"), 1u);
}

// The ready wait shows action 10 on the device controller's record while a cleaning cartridge
// works; once a clean was seen it ends after the first round.
TEST_F(TapeModuleTest, TheReadyWaitShowsTheCleaningOnTheDeviceRecord) {
  scsisim::Tape::Medium cleaning;
  cleaning.cleaning = true;
  tape_.Remove();
  tape_.Insert(cleaning);
  device_->disableEjectAfterClean = 1;
  EXPECT_EQ(device_->deviceAction, 0u);
  EXPECT_EQ(Simple(DCS_IOCMD_WAIT_READY), uint32_t{SCS_ST_CLEANING});
  EXPECT_EQ(device_->deviceAction, 10u);
  EXPECT_EQ(device_->actionDepth, 0u);
}

TEST_F(TapeModuleTest, TheStopEndsInStateZero) {
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  SVC_INSTANCE_FACTS facts{};
  ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
  EXPECT_EQ(facts.state & INSTANCE_LOAD_STATE_MASK, INSTANCE_STOPPED);
}

}  // namespace

namespace {

TEST_F(TapeModuleTest, TheConfigurationRecordGivesAndSetsTheBufferCount) {
  ExpectConfiguration({{1, 0, SVC_OK, 0, 4},
                       {2, 8192, SVC_OK, 8192, 8},
                       {2, 1024, SVC_OK, 2048, 2},
                       {2, 64u << 20, SVC_OK, 256 * 1024, 256},
                       {2, 0, SVC_OK, 0, 4},
                       {3, 0, SVC_NOT_HANDLED, 0, 4}},
                      0, "ACME", "T100");
}

}  // namespace
