// The command library over the simulated tape drive: the builders' commands carried out as a
// drive would, and the statuses its sense decodes to.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsi_fixture.h"
#include "scsisim.h"
#include "thread_int.h"

namespace {

constexpr uint32_t kBlock = 512;

// Byte i is i * 7 + seed, cut to eight bits: seed 1 gives 1, 8, 15 and so on, and index 37 wraps
// from 260 to 4. The sequence repeats after 256 bytes, so the 512-byte blocks of one call are
// alike and it is the seed that tells two calls' data apart.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
  return data;
}

// The drive starts without a cartridge; a test that needs one calls Load first. TearDown runs
// while the members still exist, and tape_, declared after device_, is destroyed before the device
// it is attached to.
class SimulatedTape : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(scsitest::CountingDelay, nullptr);
    device_ = std::make_unique<SCS_DEVICE>();
    ScsInitDevice(device_.get(), DCS_CLASS_PHY_TAPE, "Tape 0");
    tape_.Attach(device_.get());
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  // A loaded medium with its insertion's unit attention taken and the block length set.
  void Load(const scsisim::Tape::Medium& medium = {}) {
    // An insertion is reported once, as a unit attention on the next command, so the first call
    // must see it and the second must not. The ASSERTs here return from Load alone, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    tape_.Insert(medium);
    ASSERT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_UNIT_ATTENTION);
    ASSERT_EQ(ScsTestUnitReady(device_.get()), SVC_OK);
    ASSERT_EQ(ScsSetBlockSize(device_.get(), kBlock), SVC_OK);
  }
  uint32_t Position() {
    // The starting value matches no position the tests expect, so a call that leaves it unwritten
    // cannot pass as block 0.
    uint32_t block = 0xFFFFFFFF;
    EXPECT_EQ(ScsGetPosition(device_.get(), &block), SVC_OK);
    return block;
  }

  std::unique_ptr<SCS_DEVICE> device_;
  scsisim::Tape tape_{"ACME", "T100", "HU1234"};
};

TEST_F(SimulatedTape, TheDeviceNamesItselfWithItsSerialNumberPage) {
  uint8_t inquiry[SCS_INQUIRY_BYTES] = {};
  ASSERT_EQ(ScsInquiry(device_.get(), 0, sizeof inquiry, inquiry), SVC_OK);
  uint8_t page[64] = {};
  ASSERT_EQ(ScsInquiry(device_.get(), 0x80, sizeof page, page), SVC_OK);
  char name[128] = "";
  // ScsTransferred speaks of the device's latest command, so the serial number page has to be the
  // last thing read before this call; its length bounds the page.
  ASSERT_EQ(ScsBuildDeviceName(name, sizeof name, device_->address, inquiry, page,
                               ScsTransferred(&device_->command)),
            SVC_OK);
  EXPECT_STREQ(name, "ACME T100 (Serial Number HU1234)");
  // The low five bits of the first INQUIRY byte are the device type, and 1 is a sequential-access
  // device.
  EXPECT_EQ(inquiry[0] & 0x1F, 0x01);
}

TEST_F(SimulatedTape, BlocksAndMarksReadBackInOrder) {
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::vector<uint8_t> first = Pattern(3 * kBlock, 1);
  const std::vector<uint8_t> second = Pattern(2 * kBlock, 9);
  ASSERT_EQ(ScsWriteBlock6(device_.get(), 0, 3, kBlock, first.data()), SVC_OK);
  ASSERT_EQ(ScsWriteMarks(device_.get(), 1, 0), SVC_OK);
  ASSERT_EQ(ScsWriteBlock6(device_.get(), 4, 2, kBlock, second.data()), SVC_OK);
  // Layout gives a block as its length and a filemark as -1. Marks count as positions too: three
  // blocks, a mark and two blocks put the tape at 6.
  EXPECT_EQ(tape_.Layout(), (std::vector<int64_t>{512, 512, 512, -1, 512, 512}));
  EXPECT_EQ(Position(), 6u);

  ASSERT_EQ(ScsRewind(device_.get()), SVC_OK);
  EXPECT_EQ(Position(), 0u);
  std::vector<uint8_t> read(3 * kBlock);
  ASSERT_EQ(ScsReadBlock6(device_.get(), 0, 3, kBlock, read.data()), SVC_OK);
  EXPECT_EQ(read, first);
  // The next read meets the filemark and passes it.
  EXPECT_EQ(ScsReadBlock6(device_.get(), 3, 1, kBlock, read.data()), SCS_ST_FILEMARK);
  // The filemark sat at 3 and the failed read still moved past it, so the next data block is 4.
  EXPECT_EQ(Position(), 4u);
  std::vector<uint8_t> rest(2 * kBlock);
  ASSERT_EQ(ScsReadBlock6(device_.get(), 4, 2, kBlock, rest.data()), SVC_OK);
  EXPECT_EQ(rest, second);
  EXPECT_EQ(ScsReadBlock6(device_.get(), 6, 1, kBlock, rest.data()), SCS_ST_BLANK);
}

TEST_F(SimulatedTape, SpacingAndLocatingMoveByLogicalObjects) {
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::vector<uint8_t> data = Pattern(2 * kBlock, 3);
  for (int file = 0; file < 3; ++file) {
    // The block argument stays 0, yet the files land one behind another: the drive writes at its
    // current position.
    ASSERT_EQ(ScsWriteBlock6(device_.get(), 0, 2, kBlock, data.data()), SVC_OK);
    ASSERT_EQ(ScsWriteMarks(device_.get(), 1, 0), SVC_OK);
  }
  // The tape now holds blocks at 0, 1, 3, 4, 6 and 7, filemarks at 2, 5 and 8, and the setmark at
  // 9, so data ends at 10.
  ASSERT_EQ(ScsWriteMarks(device_.get(), 1, 1), SVC_OK);  // a setmark at 9
  struct Case {
    const char* what;
    uint32_t from;
    int kind;  // 0 blocks, 2 filemarks, 1 setmarks, 3 end of data
    int32_t count;
    uint32_t status;
    uint32_t position;
  };
  // Spacing forward over a mark ends behind it, spacing back ends in front of it: two filemarks
  // from 0 pass 2 and 5 and stop at 6, and one back from 6 stops at 5. Four blocks from 0 cover 0
  // and 1, then meet the filemark at 2 and stop at 3.
  const Case cases[] = {
      {"two filemarks forward", 0, 2, 2, SVC_OK, 6},
      {"one filemark back", 6, 2, -1, SVC_OK, 5},
      {"blocks stop after a filemark", 0, 0, 4, SCS_ST_FILEMARK, 3},
      {"blocks back to the beginning", 2, 0, -5, SCS_ST_BEGINNING, 0},
      {"a setmark forward", 0, 1, 1, SVC_OK, 10},
      {"end of data", 0, 3, 0, SVC_OK, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Locating first makes a case independent of where the one before it left the tape.
    ASSERT_EQ(ScsSetPosition(device_.get(), c.from), SVC_OK);
    uint32_t status = 0;
    if (c.kind == 0) status = ScsSkipToBlock(device_.get(), c.count);
    if (c.kind == 1 || c.kind == 2) status = ScsSkipToMark(device_.get(), c.count, c.kind);
    if (c.kind == 3) status = ScsSpaceToEod(device_.get());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Position(), c.position);
  }
  // Position 10 is the end of data and can be reached, as the last cases show; 11 lies beyond it.
  EXPECT_EQ(ScsSetPosition(device_.get(), 11), SCS_ST_BLANK);
}

TEST_F(SimulatedTape, AVariableReadOfAShorterBlockGivesItsLength) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(ScsSetBlockSize(device_.get(), 300), SVC_OK);
  const std::vector<uint8_t> data = Pattern(300, 5);
  ASSERT_EQ(ScsWriteBlock6(device_.get(), 0, 1, 300, data.data()), SVC_OK);
  ASSERT_EQ(ScsRewind(device_.get()), SVC_OK);
  uint32_t size = 0;
  ASSERT_EQ(ScsGetBlockSize(device_.get(), &size), SVC_OK);
  EXPECT_EQ(size, 300u);
  std::vector<uint8_t> read(kBlock);
  // The length goes in as the room in the buffer, 512, and comes back as the size of the block
  // found, 300. The data is delivered even though the status is not SVC_OK.
  uint32_t length = kBlock;
  EXPECT_EQ(ScsReadVariable(device_.get(), 0, &length, read.data()), SCS_ST_INCORRECT_LENGTH);
  EXPECT_EQ(length, 300u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin()));
}

TEST_F(SimulatedTape, TheMediumsLimitsAndStatesDecodeToTheirStatuses) {
  struct Case {
    const char* what;
    scsisim::Tape::Medium medium;
    uint32_t blocks;    // written in one command
    uint32_t expected;  // its status
    size_t recorded;    // blocks on the medium afterwards
  };
  // The medium's numbers are bytes: capacity 5120, early warning at 4096. Eight blocks reach 4096
  // exactly and raise nothing, nine make 4608 and are all recorded despite the warning, and twelve
  // would need 6144, so ten fit and the write ends there.
  const Case cases[] = {
      {"within the early warning", {10 * kBlock, 8 * kBlock, false}, 8, SVC_OK, 8},
      {"past the early warning", {10 * kBlock, 8 * kBlock, false}, 9, SCS_ST_EARLY_WARNING, 9},
      {"past the end", {10 * kBlock, 8 * kBlock, false}, 12, SCS_ST_END_OF_MEDIUM, 10},
      {"write protected", {10 * kBlock, 0, true}, 1, SCS_ST_WRITE_PROTECTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Load(c.medium));
    const std::vector<uint8_t> data = Pattern(uint64_t{c.blocks} * kBlock, 2);
    EXPECT_EQ(ScsWriteBlock6(device_.get(), 0, c.blocks, kBlock, data.data()), c.expected);
    // No marks are written here, so the layout's size is the number of blocks recorded.
    EXPECT_EQ(tape_.Layout().size(), c.recorded);
  }
}

TEST_F(SimulatedTape, TheUnitsStatesAndFaultsDecodeToTheirStatuses) {
  // No cartridge.
  EXPECT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_NO_MEDIUM);
  ASSERT_NO_FATAL_FAILURE(Load());
  // Removal is refused while prevented; unloaded, the cartridge waits for a LOAD.
  ASSERT_EQ(ScsLock(device_.get()), SVC_OK);
  EXPECT_TRUE(tape_.RemovalPrevented());
  EXPECT_EQ(ScsEject(device_.get(), 0), SCS_ST_ILLEGAL_REQUEST);
  ASSERT_EQ(ScsUnlock(device_.get()), SVC_OK);
  ASSERT_EQ(ScsEject(device_.get(), 0), SVC_OK);
  EXPECT_FALSE(tape_.Loaded());
  EXPECT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_NO_MEDIUM);
  // The cartridge never left the drive, so loading it again raises no unit attention, unlike
  // Insert: the next TEST UNIT READY succeeds at once.
  ASSERT_EQ(ScsLoadMedia(device_.get()), SVC_OK);
  EXPECT_EQ(ScsTestUnitReady(device_.get()), SVC_OK);

  // Another initiator's reservation, then released.
  tape_.SetReservedByOther(true);
  EXPECT_EQ(ScsTestUnitReady(device_.get()), SCS_ST_BUSY);
  tape_.SetReservedByOther(false);
  ASSERT_EQ(ScsReserveUnit(device_.get()), SVC_OK);
  EXPECT_TRUE(tape_.Reserved());
  ASSERT_EQ(ScsReleaseUnit(device_.get()), SVC_OK);
  EXPECT_FALSE(tape_.Reserved());

  // A transport failure is retried; a command the drive lacks is refused.
  scsisim::Fault transport;
  // 0x01 is REWIND, so the fault waits for the call below.
  transport.opcode = 0x01;
  transport.transport = SCS_ST_TRANSPORT;
  tape_.AddFault(transport);
  EXPECT_EQ(ScsRewind(device_.get()), SVC_OK);
  // The failed attempt and its retry make two. The count covers the test's whole run, so another
  // rewind added above would change it.
  EXPECT_EQ(std::count(tape_.Opcodes().begin(), tape_.Opcodes().end(), 0x01), 2);
  uint32_t last = 0;
  uint32_t length = 0;
  EXPECT_EQ(ScsReadCapacity(device_.get(), &last, &length), SCS_ST_ILLEGAL_REQUEST);
}

// An attribute list: identifier, format, value of each, behind the list's length.
std::vector<uint8_t> AttributeList(const std::vector<std::pair<uint16_t, std::string>>& items) {
  std::vector<uint8_t> list(4, 0);
  for (const auto& [id, value] : items) {
    list.push_back(static_cast<uint8_t>(id >> 8));
    list.push_back(static_cast<uint8_t>(id));
    list.push_back(0x01);
    list.push_back(static_cast<uint8_t>(value.size() >> 8));
    list.push_back(static_cast<uint8_t>(value.size()));
    list.insert(list.end(), value.begin(), value.end());
  }
  // The length leaves out its own four bytes. "LABEL-01" and "Owner" take 5 + 8 and 5 + 5 bytes,
  // so the field says 23 and the list is 27 bytes long.
  const uint32_t length = static_cast<uint32_t>(list.size() - 4);
  for (int i = 0; i < 4; ++i) list[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return list;
}

TEST_F(SimulatedTape, CartridgeMemoryKeepsTheAttributesWritten) {
  ASSERT_NO_FATAL_FAILURE(Load());
  auto read = [&](uint32_t first, std::vector<uint8_t>* data) {
    // The filler is not zero, so bytes the drive did not send cannot look like empty fields; the
    // resize then cuts the buffer to what was transferred.
    data->assign(512, 0xEE);
    const uint32_t status = ScsReadAttribute(device_.get(), 0, 0, 0, 0, 0, first,
                                             static_cast<uint32_t>(data->size()), data->data());
    data->resize(ScsTransferred(&device_->command));
    return status;
  };
  auto value = [](const std::vector<uint8_t>& data, uint16_t id) {
    const uint8_t* found = nullptr;
    if (ScsGetServiceActionAtt(data.data(), static_cast<uint32_t>(data.size()), id, &found) !=
        SVC_OK) {
      return std::string("<none>");
    }
    return std::string(reinterpret_cast<const char*>(found + 5), (found[3] << 8) | found[4]);
  };
  std::vector<uint8_t> list = AttributeList({{0x0806, "LABEL-01"}, {0x0801, "Owner"}});
  ASSERT_EQ(
      ScsWriteAttribute(device_.get(), 0, 0, 0, 0, static_cast<uint32_t>(list.size()), list.data()),
      SVC_OK);
  std::vector<uint8_t> data;
  ASSERT_EQ(read(0, &data), SVC_OK);
  EXPECT_EQ(value(data, 0x0801), "Owner");
  EXPECT_EQ(value(data, 0x0806), "LABEL-01");
  // Reading starts at the first identifier asked for, so 0x0801 is left out although it is still
  // stored.
  ASSERT_EQ(read(0x0802, &data), SVC_OK);
  EXPECT_EQ(value(data, 0x0801), "<none>");
  EXPECT_EQ(value(data, 0x0806), "LABEL-01");

  // A list whose item runs past it changes nothing; an empty value removes the attribute.
  std::vector<uint8_t> broken = AttributeList({{0x0801, "Other"}});
  // The one item takes 10 bytes, but the list now claims 8, which leaves 3 bytes for a value said
  // to have 5.
  broken[3] = static_cast<uint8_t>(broken[3] - 2);
  EXPECT_EQ(ScsWriteAttribute(device_.get(), 0, 0, 0, 0, static_cast<uint32_t>(broken.size()),
                              broken.data()),
            SCS_ST_ILLEGAL_REQUEST);
  ASSERT_EQ(read(0, &data), SVC_OK);
  EXPECT_EQ(value(data, 0x0801), "Owner");
  list = AttributeList({{0x0801, ""}});
  ASSERT_EQ(
      ScsWriteAttribute(device_.get(), 0, 0, 0, 0, static_cast<uint32_t>(list.size()), list.data()),
      SVC_OK);
  ASSERT_EQ(read(0, &data), SVC_OK);
  EXPECT_EQ(value(data, 0x0801), "<none>");
  EXPECT_EQ(value(data, 0x0806), "LABEL-01");

  // A drive without cartridge memory refuses both.
  tape_.SetRefuseMam(true);
  EXPECT_EQ(read(0, &data), SCS_ST_ILLEGAL_REQUEST);
}

TEST_F(SimulatedTape, AWriteOnceCartridgeTakesDataOnlyAtItsEnd) {
  scsisim::Tape::Medium medium;
  medium.writeOnce = true;
  ASSERT_NO_FATAL_FAILURE(Load(medium));
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  uint8_t* page = nullptr;
  ASSERT_EQ(ScsGetModePage(device_.get(), 0x1D, 0, &length, &buffer, &page), SVC_OK);
  // Bit 0 of byte 2 in this page marks a write-once medium. The page is looked at before its
  // buffer is given back.
  EXPECT_EQ(page[2] & 0x01, 0x01);
  ScsPutModePage(&buffer);
  device_->mediaFlags = SCS_MEDIA_WRITE_ONCE;

  const std::vector<uint8_t> data = Pattern(2 * kBlock, 4);
  ASSERT_EQ(ScsWriteBlock6(device_.get(), 0, 2, kBlock, data.data()), SVC_OK);
  ASSERT_EQ(ScsWriteMarks(device_.get(), 1, 0), SVC_OK);
  // Position 1 is inside the recorded data, which ends at 3 after two blocks and a filemark.
  ASSERT_EQ(ScsSetPosition(device_.get(), 1), SVC_OK);
  EXPECT_EQ(ScsWriteBlock6(device_.get(), 1, 1, kBlock, data.data()), SCS_ST_WORM_OVERWRITE);
  EXPECT_EQ(ScsWriteMarks(device_.get(), 1, 0), SCS_ST_WORM_OVERWRITE);
  EXPECT_EQ(ScsErase(device_.get(), 0), SCS_ST_WORM_OVERWRITE);
  // The refused write, mark and erase left the recorded objects as they were.
  EXPECT_EQ(tape_.Layout(), (std::vector<int64_t>{512, 512, -1}));
  ASSERT_EQ(ScsSpaceToEod(device_.get()), SVC_OK);
  EXPECT_EQ(ScsWriteBlock6(device_.get(), 3, 1, kBlock, data.data()), SVC_OK);
  EXPECT_EQ(tape_.Layout().size(), 4u);
}

TEST_F(SimulatedTape, TapeAlertsAreReadOnceAndClearedByAReset) {
  ASSERT_NO_FATAL_FAILURE(Load());
  auto flags = [&](uint32_t* status) {
    std::vector<uint32_t> raised;
    uint32_t length = 0;
    uint8_t* page = nullptr;
    *status = ScsGetLogPage(device_.get(), 0x2E, 0, 0x40, &length, &page);
    if (*status != SVC_OK) return raised;
    for (uint32_t code = 1; code <= 64; ++code) {
      // A log parameter has a four-byte header, so byte 4 is the flag's value. Raising 64 below
      // checks the loop's upper end.
      const uint8_t* parameter = nullptr;
      if (ScsGetLogPageParam(page, length, code, &parameter) == SVC_OK && parameter[4] != 0) {
        raised.push_back(code);
      }
    }
    ScsPutLogPage(&page);
    return raised;
  };
  tape_.RaiseAlert(3);
  tape_.RaiseAlert(20);
  tape_.RaiseAlert(64);
  uint32_t status = 1;
  EXPECT_EQ(flags(&status), (std::vector<uint32_t>{3, 20, 64}));
  EXPECT_EQ(status, SVC_OK);
  // The read before this one cleared the flags.
  EXPECT_TRUE(flags(&status).empty());
  tape_.RaiseAlert(5);
  ASSERT_EQ(ScsLogSelect(device_.get(), 1, 0x40, 0, nullptr), SVC_OK);
  EXPECT_TRUE(flags(&status).empty());
  // The lambda also returns an empty list when the page cannot be read, so the status is needed to
  // show that the flag was really cleared.
  EXPECT_EQ(status, SVC_OK);
  uint8_t data[64] = {};
  EXPECT_EQ(ScsLogSense(device_.get(), 0x33, 0, 0x40, sizeof data, data), SCS_ST_ILLEGAL_REQUEST);
}

}  // namespace
