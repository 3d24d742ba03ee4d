// The REV driver module in this process over the device controller's classes: its start
// through the SCSI class, which binds a stand-in controller port with the simulated drive
// behind it, and the device commands as the device controller sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rev_int.h"
#include "scsimodule_fixture.h"
#include "sup/status.h"

namespace {

class RevModuleTest : public scsi_module::ModuleTest {
 protected:
  RevModuleTest() : ModuleTest({PrvRevModule(), "krxxxrev.msg", "krrev0.ini", "Rev 0"}) {}
  scsisim::Target& Device() override { return rev_; }
  void Prepare() override { rev_.Insert(1000); }

  scsisim::Rev rev_{"ACME", "REV 70", "RV0001"};
};

TEST_F(RevModuleTest, TheStartRunsWithTwoKiBBlocks) {
  SVC_INSTANCE_FACTS facts{};
  ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
  EXPECT_EQ(facts.state & INSTANCE_LOAD_STATE_MASK, INSTANCE_RUNNING);
  EXPECT_EQ(facts.type, DCS_CLASS_PHY_OPTICAL);
  EXPECT_EQ(device_->minimumBlockSize, 2048u);
  EXPECT_EQ(device_->maximumBlockSize, 2048u);
  EXPECT_EQ(device_->frameCount, 16u);
}

TEST_F(RevModuleTest, MediaParametersNameTheCartridge) {
  DCSMED media{};
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
  bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&media));
  ASSERT_EQ(DcsClsExecute(device_, &iopb), SVC_OK);
  EXPECT_EQ(media.physicalFormat, 3u);
  EXPECT_EQ(media.mediaKind, 25u);
  EXPECT_EQ(media.bootBlock, 20u);
  EXPECT_EQ(media.mediaType, 4u);
  EXPECT_STREQ(media.mediaTypeText, "REV");
}

TEST_F(RevModuleTest, BlocksWrittenThroughTheDeviceClassReadBack) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  std::vector<uint8_t> data(30 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 2048);
  DCS_IOPB_TRANSFER result{};
  // A write never spans logical block 20: the first moves 20 blocks, the next the rest.
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, 2048, 30, data.data(), 0, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 20u);
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, 2048, 10, data.data() + 20 * 2048, 0, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 10u);
  EXPECT_EQ(rev_.Block(0),
            std::vector<uint8_t>(data.begin() + 20 * 2048, data.begin() + 21 * 2048));
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 3), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
  std::vector<uint8_t> back;
  std::vector<uint8_t> buffer(64 * 2048);
  uint32_t status = SVC_OK;
  for (int round = 0; round < 8 && status == SVC_OK; ++round) {
    status = Transfer(DCS_IOCMD_READ, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size()),
                      &result);
    if (status == SVC_OK) {
      EXPECT_EQ(result.blockSize, 2048u);
    }
    back.insert(back.end(), buffer.begin(), buffer.begin() + result.blocks * 2048);
  }
  EXPECT_EQ(status, SCS_ST_BLANK);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(back, data);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
}

TEST_F(RevModuleTest, MarksAreNotHandled) {
  EXPECT_EQ(Simple(DCS_IOCMD_WRITE_MARKS, 2), SVC_NOT_HANDLED);
}

}  // namespace

namespace {

// The tape driver's record; the REV drive starts with 16 frames and never has a boot mode.
TEST_F(RevModuleTest, TheConfigurationRecordGivesAndSetsTheBufferCount) {
  ExpectConfiguration({{1, 0, SVC_OK, 16 * 1024, 16},
                       {2, 8192, SVC_OK, 8192, 8},
                       {2, 0, SVC_OK, 0, 4},
                       {3, 0, SVC_NOT_HANDLED, 0, 4}},
                      0, "ACME", "REV 70");
}

}  // namespace
