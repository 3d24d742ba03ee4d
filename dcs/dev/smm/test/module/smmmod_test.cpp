// The optical media driver module in this process over the device controller's classes: its
// start through the SCSI class, bound through a stand-in controller port to a simulated
// recorder, and the device commands as the device controller sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scsimodule_fixture.h"
#include "smm_int.h"
#include "smm_kinds.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kBlock = 2048;

class SmmModuleTest : public scsi_module::ModuleTest {
 protected:
  SmmModuleTest() : ModuleTest({PrvSmmModule(), "krxxxsmm.msg", "krsmm0.ini", "Optical 0"}) {}
  scsisim::Target& Device() override { return drive_; }
  void Prepare() override { drive_.Insert(Disc()); }
  virtual scsisim::Optical::Disc Disc() { return {scsisim::Optical::Kind::kCdR, 20000}; }

  static std::vector<uint8_t> Data(uint32_t blocks, uint8_t seed) {
    std::vector<uint8_t> data(uint64_t{blocks} * kBlock);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<uint8_t>(i * 7 + seed + i / kBlock);
    return data;
  }
  // Everything from the medium's logical block 0 to the end of its recorded data.
  std::vector<uint8_t> ReadAll(uint32_t* status) {
    std::vector<uint8_t> back;
    std::vector<uint8_t> buffer(32 * kBlock);
    DCS_IOPB_TRANSFER result{};
    *status = SVC_OK;
    for (int round = 0; round < 64 && *status == SVC_OK; ++round) {
      *status = Transfer(DCS_IOCMD_READ, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size()),
                         &result);
      back.insert(back.end(), buffer.begin(), buffer.begin() + uint64_t{result.blocks} * kBlock);
    }
    return back;
  }

  size_t Sent(uint8_t opcode) const {
    const std::vector<uint8_t>& sent = drive_.Opcodes();
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), opcode));
  }

  scsisim::Optical drive_{"ACME", "DVDR 16X", "OP0001"};
};

constexpr uint32_t kDriveNotReady = SCS_ST_NO_MEDIUM;  // 4038
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kBlank = 0xA1;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache = 0x35;

TEST_F(SmmModuleTest, TheStartRunsWithTwoKiBBlocks) {
  SVC_INSTANCE_FACTS facts{};
  ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
  EXPECT_EQ(facts.state & INSTANCE_LOAD_STATE_MASK, INSTANCE_RUNNING);
  EXPECT_EQ(facts.type, DCS_CLASS_PHY_OPTICAL);
  EXPECT_EQ(device_->minimumBlockSize, kBlock);
  EXPECT_EQ(device_->maximumBlockSize, kBlock);
  EXPECT_EQ(device_->disableCompression, 1u);
}

TEST_F(SmmModuleTest, MediaParametersNameAnOpticalMedium) {
  DCSMED media{};
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
  bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&media));
  ASSERT_EQ(DcsClsExecute(device_, &iopb), SVC_OK);
  EXPECT_EQ(media.physicalFormat, 3u);
  EXPECT_EQ(media.mediaKind, 50u);
  EXPECT_EQ(media.bootBlock, 0xFFFFFFFFu);
  EXPECT_EQ(media.mediaType, 1u);
  EXPECT_STREQ(media.mediaTypeText, "Optical");
}

// A CD-R takes two sessions, each a closed track and session; both read back in order.
TEST_F(SmmModuleTest, SessionsAppendedToACdRReadBack) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  const std::vector<uint8_t> first = Data(80, 1);
  const std::vector<uint8_t> second = Data(40, 2);
  DCS_IOPB_TRANSFER result{};
  for (const std::vector<uint8_t>* session : {&first, &second}) {
    ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2), SVC_OK);
    const uint32_t blocks = static_cast<uint32_t>(session->size() / kBlock);
    ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, kBlock, blocks, const_cast<uint8_t*>(session->data()), 0,
                       &result),
              SVC_OK);
    EXPECT_EQ(result.blocks, blocks);
    ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 2), SVC_OK);
  }
  EXPECT_EQ(drive_.Sessions(), 2u);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
  uint32_t status = SVC_OK;
  const std::vector<uint8_t> back = ReadAll(&status);
  EXPECT_EQ(status, SCS_ST_BLANK);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(back, expected);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
}

// Without media events every open identifies the medium again; with them, only a new medium
// does.
TEST_F(SmmModuleTest, ADriveWithoutMediaEventsIdentifiesTheMediumAtEveryOpen) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  auto identifications = [&] {
    const std::vector<uint8_t>& sent = drive_.Opcodes();
    return std::count(sent.begin(), sent.end(), uint8_t{0x23});  // format capacities
  };
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    drive_.SetRefuseEvents(refuse);
    ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
    ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
    const auto before = identifications();
    ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
    EXPECT_EQ(identifications() - before, refuse ? 1 : 0);
    ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
  }
}

TEST_F(SmmModuleTest, AnEmptyDriveIsNotReady) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  drive_.Remove();
  EXPECT_EQ(Simple(DCS_IOCMD_OPEN, 1), SCS_ST_NO_MEDIUM);
}

// The ready wait of an open medium by the sense of a TEST UNIT READY: the not-ready key with
// no medium is a drive not ready; a key the SCSI library does not class goes by its sense,
// where no medium stays no medium and a becoming-ready asks again.
TEST_F(SmmModuleTest, TheReadyWaitGoesByTheSenseOfANotReadyDrive) {
  struct Case {
    const char* what;
    scsisim::Sense sense;
    uint32_t status;
    size_t tests;  // TEST UNIT READY commands the wait sends
  };
  const Case cases[] = {
      {"not ready, no medium", {0x02, 0x3A, 0x00}, kDriveNotReady, 1},
      {"copy aborted, no medium", {0x0A, 0x3A, 0x00}, SMM_ST_NO_MEDIUM, 1},
      {"reserved key, no medium", {0x0F, 0x3A, 0x01}, SMM_ST_NO_MEDIUM, 1},
      {"miscompare, not ready for another reason", {0x0E, 0x04, 0x03}, kDriveNotReady, 1},
      {"copy aborted, some other condition", {0x0A, 0x30, 0x00}, kDriveNotReady, 1},
      {"reserved key, becoming ready", {0x0F, 0x04, 0x01}, SVC_OK, 2},
  };
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2), SVC_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scsisim::Fault fault;
    fault.opcode = kTestUnitReady;
    fault.sense = c.sense;
    drive_.AddFault(fault);
    const size_t before = Sent(kTestUnitReady);
    DCS_IOPB iopb;
    EXPECT_EQ(Simple(DCS_IOCMD_PHY_READY, 0, &iopb), c.status);
    EXPECT_EQ(Sent(kTestUnitReady) - before, c.tests);
  }
  EXPECT_EQ(Simple(DCS_IOCMD_PHY_READY), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 2), SVC_OK);
}

TEST_F(SmmModuleTest, TapeOperationsAreNotHandled) {
  EXPECT_EQ(Simple(DCS_IOCMD_WRITE_MARKS, 2), SVC_NOT_HANDLED);
}

TEST_F(SmmModuleTest, TheConfigurationRecordGivesAndSetsTheBufferCount) {
  const uint32_t frames = device_->frameCount;
  ExpectConfiguration({{1, 0, SVC_OK, frames == 4 ? 0 : frames * 1024, frames},
                       {2, 100, SVC_OK, 0, 4},
                       {2, 512 * 1024, SVC_OK, 256 * 1024, 256},
                       {3, 0, SVC_NOT_HANDLED, 0, 256}},
                      1, "ACME", "DVDR 16X");
}

class SmmCdRwTest : public SmmModuleTest {
 protected:
  scsisim::Optical::Disc Disc() override { return {scsisim::Optical::Kind::kCdRw, 20000}; }
};

// A disc whose only track is damaged holds nothing to read, but it is erased all the same.
TEST_F(SmmCdRwTest, AnEraseBlanksADiscWhoseOnlyTrackIsDamaged) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  std::vector<uint8_t> session = Data(80, 5);  // past the padding of a short first track
  DCS_IOPB_TRANSFER result{};
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2), SVC_OK);
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, kBlock, 80, session.data(), 0, &result), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 2), SVC_OK);
  ASSERT_EQ(drive_.Sessions(), 1u);
  drive_.DamageTracks();
  EXPECT_EQ(Simple(DCS_IOCMD_OPEN, 1), SMM_ST_DAMAGED_TRACKS);

  EXPECT_EQ(Simple(DCS_IOCMD_ERASE, 0), SVC_OK);
  EXPECT_EQ(Sent(kBlank), 1u);
  EXPECT_EQ(drive_.Sessions(), 0u);
  // The blanked disc takes a session again and reads it back.
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2), SVC_OK);
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, kBlock, 80, session.data(), 0, &result), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 2), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
  uint32_t status = SVC_OK;
  EXPECT_EQ(ReadAll(&status), session);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
}

TEST_F(SmmCdRwTest, AnEraseWithoutAMediumSendsNothing) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  drive_.Remove();
  EXPECT_EQ(Simple(DCS_IOCMD_ERASE, 0), kDriveNotReady);
  EXPECT_EQ(Sent(kBlank), 0u);
}

// A secure erase formats the medium, then overwrites every block in writes of 64 KiB; a write
// that did fewer blocks than asked fails the erase, as does one that did none.
class SmmDvdPlusRwEraseTest : public SmmModuleTest {
 protected:
  scsisim::Optical::Disc Disc() override {
    return {scsisim::Optical::Kind::kDvdPlusRw, kCapacity, true};
  }
  static constexpr uint32_t kCapacity = 2000;
};

TEST_F(SmmDvdPlusRwEraseTest, ASecureEraseFailsWhenAWriteDoesFewerBlocksThanAsked) {
  struct Case {
    const char* what;
    bool fault;
    uint32_t blocksDone;  // of the first write, by the sense's information field
    uint32_t status;
    size_t writes;
    size_t flushes;
  };
  const uint32_t perWrite = 65536 / kBlock;
  const Case cases[] = {
      {"five blocks of the first write", true, 5, SMM_ST_SHORT_FLUSH, 1, 0},
      {"no block of the first write", true, 0, SCS_ST_HARDWARE_ERROR, 1, 0},
      {"every block", false, 0, SVC_OK, (kCapacity + perWrite - 1) / perWrite, 1},
  };
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) {
      scsisim::Fault fault;
      fault.opcode = kWrite10;
      fault.sense = {0x04, 0x03, 0x00, 0, true, static_cast<int32_t>(c.blocksDone)};
      drive_.AddFault(fault);
    }
    const size_t formats = drive_.Formats();
    const size_t writes = Sent(kWrite10);
    const size_t flushes = Sent(kSynchronizeCache);
    EXPECT_EQ(Simple(DCS_IOCMD_ERASE, 1), c.status);
    EXPECT_EQ(drive_.Formats(), formats + 1);
    EXPECT_EQ(Sent(kWrite10) - writes, c.writes);
    EXPECT_EQ(Sent(kSynchronizeCache) - flushes, c.flushes);
  }
}

class SmmDvdPlusRwTest : public SmmModuleTest {
 protected:
  scsisim::Optical::Disc Disc() override {
    return {scsisim::Optical::Kind::kDvdPlusRw, 20000, false};
  }
};

// An unformatted DVD+RW is formatted at the first append; its sessions go around the record
// area and come back byte for byte.
TEST_F(SmmDvdPlusRwTest, AnUnformattedMediumIsFormattedAndTakesSessions) {
  ASSERT_EQ(Simple(DCS_IOCMD_START_ACCESS), SVC_OK);
  std::vector<uint8_t> first = Data(60, 3);
  std::fill(first.begin() + 12 * kBlock, first.begin() + 14 * kBlock, 0);
  DCS_IOPB_TRANSFER result{};
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2), SVC_OK);
  EXPECT_EQ(drive_.Formats(), 1u);
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, kBlock, 60, first.data(), 0, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 60u);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 2), SVC_OK);
  EXPECT_EQ(drive_.Block(14),
            std::vector<uint8_t>(first.begin() + 14 * kBlock, first.begin() + 15 * kBlock));
  const std::vector<uint8_t> second = Data(30, 4);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2), SVC_OK);
  EXPECT_EQ(drive_.Formats(), 1u);
  ASSERT_EQ(Transfer(DCS_IOCMD_WRITE, kBlock, 30, const_cast<uint8_t*>(second.data()), 0, &result),
            SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 2), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
  uint32_t status = SVC_OK;
  const std::vector<uint8_t> back = ReadAll(&status);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_GE(back.size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + expected.size()), expected);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
}

}  // namespace
