// The tape drive's block limits, erase, log pages, density, capacity, cleaning cartridges and
// tape data encryption, through the command library as a driver sends them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsisim.h"
#include "security_page.h"
#include "sup/bytes.h"
#include "thread_int.h"

namespace {

using scsisim_test::SetEncryptionPage;

// Drives one simulated tape through the command library and checks both the status a driver would
// get and the state the tape is left in. Attach makes the tape the device's driver, so a library
// call on the device ends in the tape's Execute; the last test fills command records by hand and
// calls Execute itself. Tests that need a medium load one first, because a new cartridge announces
// itself with a unit attention before it gets ready. Position, key and refusal switches stay on
// the tape from one command to the next, so the order of steps within a test matters.
constexpr uint32_t kBlock = 512;

// The library's waits cost nothing here.
void NoDelay(uint32_t, void*) {}

class SimulatedSsc : public ::testing::Test {
 protected:
  // The kernel services start before their sleep is replaced, and TearDown undoes the two steps in
  // reverse.
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    device_ = std::make_unique<SCS_DEVICE>();
    ScsInitDevice(device_.get(), DCS_CLASS_PHY_TAPE, "Tape 0");
    tape_.Attach(device_.get());
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  // The first Test Unit Ready takes the unit attention that Insert raised, and the second shows
  // that it was reported once only. A failed ASSERT here leaves just this helper, so callers wrap
  // it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Load(const scsisim::Tape::Medium& medium = {}) {
    tape_.Insert(medium);
    ASSERT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_UNIT_ATTENTION);
    ASSERT_EQ(ScsTestUnitReady(device_.get()), SVC_OK);
    ASSERT_EQ(ScsSetBlockSize(device_.get(), kBlock), SVC_OK);
  }
  void WriteBlocks(uint32_t count) {
    std::vector<uint8_t> data(count * kBlock, 0x5A);
    ASSERT_EQ(ScsWriteBlock6(device_.get(), 0, count, kBlock, data.data()), SVC_OK);
  }
  // The algorithm index is fixed at 1, so a key has to have the length of that algorithm. Modes 0
  // and 0 with an empty key drop the current key, since SecurityOut handles them before it looks
  // up an algorithm.
  uint32_t SetKey(uint8_t encrypt, uint8_t decrypt, const std::vector<uint8_t>& key) {
    const std::vector<uint8_t> page = SetEncryptionPage(encrypt, decrypt, 1, key);
    return ScsSecurityProtocolOut(device_.get(), 0x20, 0x10, static_cast<uint32_t>(page.size()),
                                  page.data());
  }
  // Byte 12 tells about the block at the current position: 1 no logical block, 3 not encrypted, 5
  // encrypted with the current key, 6 encrypted with a key other than the current one. A failure
  // is an EXPECT because ASSERT cannot be used in a function that returns a value.
  uint8_t NextBlockStatus() {
    uint8_t page[64] = {};
    EXPECT_EQ(ScsSecurityProtocolIn(device_.get(), 0x20, 0x21, sizeof page, page), SVC_OK);
    return page[12];
  }

  // Attach leaves the device and the tape pointing at each other, so both must live as long as
  // commands are sent.
  std::unique_ptr<SCS_DEVICE> device_;
  scsisim::Tape tape_{"ACME", "T100", "HU1234"};
};

// No cartridge is needed: Ssc answers READ BLOCK LIMITS without asking Ready first.
TEST_F(SimulatedSsc, BlockLimitsAreTheDrivesOrRefused) {
  tape_.SetBlockLimits(4, 0x80000);
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  ASSERT_EQ(ScsReadBlockLimits(device_.get(), &minimum, &maximum), SVC_OK);
  EXPECT_EQ(minimum, 4u);
  EXPECT_EQ(maximum, 0x80000u);
  tape_.SetRefuseBlockLimits(true);
  EXPECT_EQ(ScsReadBlockLimits(device_.get(), &minimum, &maximum), SCS_ST_ILLEGAL_REQUEST);
}

TEST_F(SimulatedSsc, EraseKindsAndTheirSwitches) {
  struct Case {
    bool longErase;
    bool refuseLong;
    bool shortKeeps;
    uint32_t status;
    // Objects on the medium after the erase, out of the three blocks written. A refused long erase
    // returns before anything is cut, and a short erase that keeps the data reports success with
    // all three still there.
    size_t left;
  } cases[] = {
      {true, false, false, SVC_OK, 0},
      {true, true, false, SCS_ST_ILLEGAL_REQUEST, 3},
      {false, false, false, SVC_OK, 0},
      {false, false, true, SVC_OK, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.longErase << c.refuseLong << c.shortKeeps);
    // Both switches are set on each pass because the tape is shared by the cases and would keep
    // the previous case's values.
    tape_.SetRefuseLongErase(c.refuseLong);
    tape_.SetShortEraseKeepsData(c.shortKeeps);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(WriteBlocks(3));
    EXPECT_EQ(ScsErase(device_.get(), c.longErase ? 1 : 0), c.status);
    EXPECT_EQ(tape_.Layout().size(), c.left);
  }
}

// Load cannot be used here, as its second Test Unit Ready expects success while a cleaning
// cartridge keeps answering with the cleaning status.
TEST_F(SimulatedSsc, ACleaningCartridgeNeverGetsReady) {
  scsisim::Tape::Medium cleaning;
  cleaning.cleaning = true;
  tape_.Insert(cleaning);
  EXPECT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_UNIT_ATTENTION);
  EXPECT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_CLEANING);
  uint8_t data[kBlock];
  EXPECT_EQ(ScsReadBlock6(device_.get(), 0, 1, kBlock, data), SCS_ST_CLEANING);
}

TEST_F(SimulatedSsc, DensityAndCapacityFollowTheMediumAndSetCapacity) {
  scsisim::Tape::Medium medium;
  medium.capacity = uint64_t{800} << 20;
  medium.densityCode = 0x5A;
  medium.densityName = "U-516";
  medium.capacityUnit = 1024;
  ASSERT_NO_FATAL_FAILURE(Load(medium));
  // One byte less than the 56 the tape builds (a header of 4 and a descriptor of 52), so the reply
  // has to be cut to the length asked for.
  uint8_t density[55] = {};
  ASSERT_EQ(ScsReportDensitySupport(device_.get(), 1, sizeof density, density), SVC_OK);
  EXPECT_EQ(ScsTransferred(&device_->command), 55u);
  EXPECT_EQ(density[4], 0x5A);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(density + 28), 8), "U-516   ");
  // The descriptor holds the capacity in units of 2^20 bytes: 800 is 0x320, so its lowest byte, at
  // offset 15, is 0x20.
  EXPECT_EQ(density[4 + 15], 800 & 0xFF);

  // This has to come before the blocks are written, since SetCapacity accepts only position 0.
  ASSERT_EQ(ScsSetCapacity(device_.get(), 0x7FFF), SVC_OK);
  EXPECT_EQ(tape_.CapacityProportion(), 0x7FFFu);
  ASSERT_NO_FATAL_FAILURE(WriteBlocks(2));
  uint8_t log[64] = {};
  ASSERT_EQ(ScsLogSense(device_.get(), 0x31, 0, 0x40, sizeof log, log), SVC_OK);
  const uint32_t length = ScsTransferred(&device_->command);
  const uint8_t* maximum = nullptr;
  const uint8_t* remaining = nullptr;
  ASSERT_EQ(ScsGetLogPageParam(log, length, 3, &maximum), SVC_OK);
  ASSERT_EQ(ScsGetLogPageParam(log, length, 1, &remaining), SVC_OK);
  uint32_t value = 0;
  ASSERT_EQ(ScsGet4(maximum + 4, &value), SVC_OK);
  // 838860800 * 0x7FFF / 0xFFFF gives 419423999 bytes, which is 409593 whole units of 1024.
  EXPECT_EQ(value, static_cast<uint32_t>((medium.capacity * 0x7FFF / 0xFFFF) / 1024));
  ASSERT_EQ(ScsGet4(remaining + 4, &value), SVC_OK);
  // The two blocks take 1024 bytes off before the division, which leaves 409592 units.
  EXPECT_EQ(value, static_cast<uint32_t>((medium.capacity * 0x7FFF / 0xFFFF - 2 * kBlock) / 1024));
  // Only at the beginning of the medium.
  EXPECT_EQ(ScsSetCapacity(device_.get(), 0xFFFF), SCS_ST_ILLEGAL_REQUEST);
}

TEST_F(SimulatedSsc, AParameterCodeResetClearsTheCounters) {
  ASSERT_NO_FATAL_FAILURE(Load());
  tape_.SetErrorCounters(1, 2, 3, 4);
  uint8_t log[64] = {};
  ASSERT_EQ(ScsLogSense(device_.get(), 0x03, 0, 0x40, sizeof log, log), SVC_OK);
  const uint8_t* parameter = nullptr;
  ASSERT_EQ(ScsGetLogPageParam(log, ScsTransferred(&device_->command), 3, &parameter), SVC_OK);
  EXPECT_EQ(parameter[7], 4);
  // A reset without any data: LogSelect clears the counters before it returns for the empty
  // parameter list.
  ASSERT_EQ(ScsLogSelect(device_.get(), 1, 0x40, 0, nullptr), SVC_OK);
  EXPECT_EQ(tape_.LogResets(), 1u);
  ASSERT_EQ(ScsLogSense(device_.get(), 0x03, 0, 0x40, sizeof log, log), SVC_OK);
  ASSERT_EQ(ScsGetLogPageParam(log, ScsTransferred(&device_->command), 3, &parameter), SVC_OK);
  EXPECT_EQ(parameter[7], 0);
}

TEST_F(SimulatedSsc, TheVendorMemoryKeepsWhatLogSelectWrote) {
  ASSERT_NO_FATAL_FAILURE(Load());
  uint8_t mode[22] = {};
  ASSERT_EQ(ScsModeSense6(device_.get(), 0x31, sizeof mode, 0, mode), SVC_OK);
  EXPECT_EQ(mode[16] & 0x80, 0x80);
  std::vector<uint8_t> page(256, 0);
  page[0] = 0x3E;
  // The page length leaves out the 4 header bytes: 4 + 252 is exactly the 256 sent. A larger value
  // would be refused as running past the data.
  page[3] = 252;
  page[10] = 0xAB;
  ASSERT_EQ(ScsLogSelect(device_.get(), 0, 0x40, 256, page.data()), SVC_OK);
  // The header is kept along with the contents, so the memory equals the whole page sent.
  EXPECT_EQ(tape_.Mic(), page);
  uint8_t back[256] = {};
  ASSERT_EQ(ScsLogSense(device_.get(), 0x3E, 1, 0, sizeof back, back), SVC_OK);
  EXPECT_EQ(back[10], 0xAB);
  tape_.SetRefuseMic(true);
  EXPECT_EQ(ScsModeSense6(device_.get(), 0x31, sizeof mode, 0, mode), SCS_ST_ILLEGAL_REQUEST);
  EXPECT_EQ(ScsLogSelect(device_.get(), 0, 0x40, 256, page.data()), SCS_ST_ILLEGAL_REQUEST);
}

TEST_F(SimulatedSsc, CapabilitiesShowWhetherTheVolumeTakesTheAlgorithms) {
  tape_.SetAlgorithms({scsisim::Tape::Algorithm{1, 0x0A, 32, 0x00010014},
                       scsisim::Tape::Algorithm{2, 0x02, 16, 0x00010010}});
  for (bool encryptable : {true, false}) {
    scsisim::Tape::Medium medium;
    medium.encryptable = encryptable;
    ASSERT_NO_FATAL_FAILURE(Load(medium));
    uint8_t page[128] = {};
    ASSERT_EQ(ScsSecurityProtocolIn(device_.get(), 0x20, 0x10, sizeof page, page), SVC_OK);
    // The length field leaves out its own 4 bytes: 20 + 2 * 24 - 4 = 64. The descriptors start at
    // 20 and 44.
    EXPECT_EQ((page[2] << 8) | page[3], 16 + 2 * 24);
    EXPECT_EQ(page[20], 1);
    // Bit 0x80 is added to the algorithm's own capabilities only while an encryptable medium is
    // loaded, so 0x0A becomes 0x8A.
    EXPECT_EQ(page[24], encryptable ? 0x8A : 0x0A);
    EXPECT_EQ(page[31], 32);
    EXPECT_EQ(page[44 + 4], encryptable ? 0x82 : 0x02);
    EXPECT_EQ(page[44 + 23], 0x10);
  }
  tape_.SetRefuseSecurityProtocol(true);
  uint8_t page[64] = {};
  EXPECT_EQ(ScsSecurityProtocolIn(device_.get(), 0x20, 0x10, sizeof page, page),
            SCS_ST_ILLEGAL_REQUEST);
}

// Block 0 is written in the clear and block 1 under a key. Block 1 is then met with the right key,
// with none and with another one.
TEST_F(SimulatedSsc, EncryptedBlocksCarryTheKeysFingerprintAndNeedTheKey) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_NO_FATAL_FAILURE(WriteBlocks(1));
  const std::vector<uint8_t> key(32, 0x11);
  ASSERT_EQ(SetKey(2, 3, key), SVC_OK);
  EXPECT_EQ(tape_.EncryptionMode(), 2);
  ASSERT_NO_FATAL_FAILURE(WriteBlocks(1));
  const uint64_t fingerprint = tape_.KeyFingerprint();
  EXPECT_NE(fingerprint, 0u);
  EXPECT_EQ(tape_.BlockKeys(), (std::vector<uint64_t>{0, fingerprint}));

  ASSERT_EQ(ScsRewind(device_.get()), SVC_OK);
  EXPECT_EQ(NextBlockStatus(), 3);
  uint8_t data[kBlock];
  ASSERT_EQ(ScsReadBlock6(device_.get(), 0, 1, kBlock, data), SVC_OK);
  EXPECT_EQ(NextBlockStatus(), 5);
  // Keys off: the encrypted block does not read.
  ASSERT_EQ(SetKey(0, 0, {}), SVC_OK);
  EXPECT_EQ(tape_.KeyFingerprint(), 0u);
  // A fingerprint is never 0, so a forgotten key cannot match an encrypted block and the status is
  // 6 rather than 5.
  EXPECT_EQ(NextBlockStatus(), 6);
  // With decryption mode 0 DecryptCheck refuses the block before it compares keys; the data
  // protect sense comes back as the write-protected status.
  EXPECT_EQ(ScsReadBlock6(device_.get(), 1, 1, kBlock, data), SCS_ST_WRITE_PROTECTED);
  // Another key: refused as well.
  ASSERT_EQ(SetKey(2, 3, std::vector<uint8_t>(32, 0x22)), SVC_OK);
  ASSERT_EQ(ScsSetPosition(device_.get(), 1), SVC_OK);
  // Decryption is on this time, so it is the comparison of fingerprints that refuses the block.
  // The failed read must not move the position past it.
  EXPECT_EQ(ScsReadBlock6(device_.get(), 1, 1, kBlock, data), SCS_ST_WRITE_PROTECTED);
  EXPECT_EQ(tape_.Position(), 1u);
}

TEST_F(SimulatedSsc, SetDataEncryptionPagesThatDoNotFitAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Load());
  struct Case {
    std::vector<uint8_t> page;
  } cases[] = {
      {SetEncryptionPage(2, 3, 1, std::vector<uint8_t>(16, 1))},  // key of another length
      {SetEncryptionPage(2, 3, 9, std::vector<uint8_t>(32, 1))},  // no such algorithm
      {SetEncryptionPage(5, 3, 1, std::vector<uint8_t>(32, 1))},  // no such mode
      {std::vector<uint8_t>(12, 0)},                              // shorter than its header
  };
  // With a valid page code, the fourth page is wrong only in being shorter than the 20-byte
  // header.
  cases[3].page[1] = 0x10;
  for (const Case& c : cases) {
    EXPECT_EQ(ScsSecurityProtocolOut(device_.get(), 0x20, 0x10,
                                     static_cast<uint32_t>(c.page.size()), c.page.data()),
              SCS_ST_ILLEGAL_REQUEST);
    // SecurityOut stores modes and fingerprint only after its last check, so a refused page leaves
    // no key behind.
    EXPECT_EQ(tape_.KeyFingerprint(), 0u);
  }
  // A key length past the page's own length.
  std::vector<uint8_t> page = SetEncryptionPage(2, 3, 1, std::vector<uint8_t>(32, 1));
  // The page now claims 4 + 16 = 20 bytes, while header and key need 20 + 32 = 52. It is refused
  // although the command does carry all 52.
  page[3] = 16;
  EXPECT_EQ(ScsSecurityProtocolOut(device_.get(), 0x20, 0x10, static_cast<uint32_t>(page.size()),
                                   page.data()),
            SCS_ST_ILLEGAL_REQUEST);
}

TEST_F(SimulatedSsc, ADemountForgetsTheKey) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(SetKey(2, 3, std::vector<uint8_t>(32, 7)), SVC_OK);
  tape_.Remove();
  EXPECT_EQ(tape_.KeyFingerprint(), 0u);
  EXPECT_EQ(tape_.EncryptionMode(), 0);
}

}  // namespace

// Marks take room like blocks do: a run of large mark counts ends at the end of the medium
// instead of growing the cartridge without bound, and what fit stays written.
TEST_F(SimulatedSsc, MarksBeyondTheCartridgesRoomEndAtTheEndOfTheMedium) {
  Load();
  WriteBlocks(2);
  constexpr uint32_t kMaxCount = 0xFFFFFF;  // the largest count a CDB carries
  EXPECT_EQ(ScsWriteMarks(device_.get(), kMaxCount, 1), SCS_ST_END_OF_MEDIUM);
  // The position counts marks as well as blocks, so a value above 2 shows that part of the run was
  // written before the medium ended.
  const uint32_t end = tape_.Position();
  EXPECT_GT(end, 2u);
  EXPECT_LT(end, kMaxCount);
  // At the end even a single mark or block is refused, and neither moves the position.
  EXPECT_EQ(ScsWriteMarks(device_.get(), 1, 1), SCS_ST_END_OF_MEDIUM);
  EXPECT_EQ(tape_.Position(), end);
  std::vector<uint8_t> data(kBlock, 0x5A);
  EXPECT_EQ(ScsWriteBlock6(device_.get(), 0, 1, kBlock, data.data()), SCS_ST_END_OF_MEDIUM);
  EXPECT_EQ(tape_.Position(), end);
}

// A fixed-block read into a buffer shorter than its blocks reports no more moved than the
// buffer took, whatever the blocks hold.
TEST_F(SimulatedSsc, AFixedReadIntoAShortBufferReportsOnlyWhatTheBufferTook) {
  Load();
  WriteBlocks(3);
  // No room at all, part of the first block, and one block plus a byte, against the 1536 bytes the
  // read asks for.
  for (const uint32_t length : {0u, 100u, kBlock + 1}) {
    SCOPED_TRACE(length);
    // Each pass has to start at block 0 again, as the read of the pass before may have moved the
    // position.
    DCS_IOPB rewind{};
    bytes::PutU32(rewind.bytes + SCS_CMD_CODE, 0x3000022);
    bytes::PutU32(rewind.bytes + SCS_CMD_CDB_LENGTH, 6);
    rewind.bytes[SCS_CMD_CDB] = 0x01;
    ASSERT_EQ(tape_.Execute(&rewind), SVC_OK);
    // The extra byte is a guard behind the length given to the tape; it also keeps the pointer
    // valid when that length is 0.
    std::vector<uint8_t> buffer(length + 1, 0xA5);
    DCS_IOPB read{};
    bytes::PutU32(read.bytes + SCS_CMD_CODE, 0x3000022);
    bytes::PutU32(read.bytes + SCS_CMD_CDB_LENGTH, 6);
    const uint8_t cdb[6] = {0x08, 0x01, 0, 0, 3, 0};  // fixed, three blocks
    std::memcpy(read.bytes + SCS_CMD_CDB, cdb, sizeof cdb);
    bytes::PutU32(read.bytes + SCS_CMD_DIRECTION, SCS_DIR_IN);
    bytes::PutU32(read.bytes + SCS_CMD_LENGTH, length);
    bytes::PutU64(read.bytes + SCS_CMD_BUFFER,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.data())));
    EXPECT_EQ(tape_.Execute(&read), SVC_OK);
    // The length field works both ways: it gives the buffer's size to Execute and holds the number
    // of bytes moved afterwards.
    EXPECT_LE(bytes::GetU32(read.bytes + SCS_CMD_LENGTH), length);
    EXPECT_EQ(buffer[length], 0xA5) << "nothing written past the buffer";
  }
}
