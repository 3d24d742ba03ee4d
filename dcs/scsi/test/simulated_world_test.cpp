// The simulator's world behind the OS layer's SCSI generic seam: the class entries and the
// attached-devices list it keeps beneath the root prefix, commands and injected transport
// failures as the seam reports them, and the saved world read back after a restart or after
// a save cut short between its temporary file and the rename.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "osux_fixture.h"
#include "scsisim.h"
#include "sup/osdsg.h"
#include "sup/status.h"
#include "world.h"

namespace {

using namespace osux_fixture;

constexpr scsisim::Address kTapeAddress = {0, 0, 1, 0};
constexpr scsisim::Address kChangerAddress = {0, 0, 2, 0};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorldTest : public OsRootTest {
 protected:
  void SetUp() override {
    SetRoot(root_.path());
    world_ = std::make_unique<scsisim::World>(root_.path().string());
    world_->Attach();
  }
  void TearDown() override {
    world_.reset();
    OsRootTest::TearDown();
  }

  void AddTapeAndChanger() {
    int error = -1;
    ASSERT_TRUE(world_->Add(0, kTapeAddress,
                            std::make_unique<scsisim::Tape>("ACME", "T100", "HU1234"), &error));
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(world_->Add(
        3, kChangerAddress,
        std::make_unique<scsisim::Changer>("ACME", "L10", "LIB9", scsisim::Changer::Geometry{}),
        &error));
    ASSERT_EQ(error, 0);
  }

  // One command through the seam on an open node; the request as it came back.
  uint32_t Send(int handle, std::vector<uint8_t> cdb, uint32_t direction, void* data,
                uint32_t length, OSD_SG_REQUEST* result = nullptr) {
    OSD_SG_REQUEST request{};
    std::copy(cdb.begin(), cdb.end(), request.cdb);
    request.cdbLength = static_cast<uint32_t>(cdb.size());
    request.direction = direction;
    request.data = data;
    request.length = length;
    request.timeout = 60000;
    const uint32_t status = SvcExtSgExecute(handle, &request);
    if (result != nullptr) *result = request;
    return status;
  }

  int OpenNode(uint32_t node) {
    int handle = -1;
    uint32_t limit = 0;
    EXPECT_EQ(SvcExtSgOpen(node, &handle, &limit), SVC_OK);
    EXPECT_GT(limit, 0u);
    return handle;
  }

  TempDir root_;
  TempDir saved_;
  std::unique_ptr<scsisim::World> world_;
};

TEST_F(WorldTest, DiscoverySeesTheWorldAsOnHardware) {
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  OSD_SG_DEVICE devices[8] = {};
  uint32_t count = 0;
  ASSERT_EQ(SvcExtSgListDevices(devices, 8, &count), SVC_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(devices[0].index, 0u);
  EXPECT_EQ(devices[0].type, 1u);
  EXPECT_EQ(devices[0].address[2], 1u);
  EXPECT_EQ(devices[1].index, 3u);
  EXPECT_EQ(devices[1].type, 8u);
  EXPECT_EQ(devices[1].address[2], 2u);
  const std::string list = ReadText(root_.path() / "proc/scsi/scsi");
  EXPECT_NE(list.find("Host: scsi0 Channel: 00 Id: 01 Lun: 00"), std::string::npos) << list;
  EXPECT_NE(list.find("Medium Changer"), std::string::npos) << list;

  ASSERT_TRUE(world_->Remove(0));
  ASSERT_EQ(SvcExtSgListDevices(devices, 8, &count), SVC_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(devices[0].index, 3u);
  EXPECT_EQ(ReadText(root_.path() / "proc/scsi/scsi").find("Id: 01"), std::string::npos);
  EXPECT_FALSE(world_->Add(4, kChangerAddress, std::make_unique<scsisim::Tape>("ACME", "T100", "X"),
                           nullptr))
      << "an address is taken once";
}

TEST_F(WorldTest, CommandsAndTheirFailuresComeBackAsTheSeamReportsThem) {
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  const int handle = OpenNode(0);
  uint8_t inquiry[96] = {};
  OSD_SG_REQUEST reply{};
  ASSERT_EQ(Send(handle, {0x12, 0, 0, 0, 96, 0}, OSD_SG_DIR_IN, inquiry, 96, &reply), SVC_OK);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.residue, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 4), "ACME");
  // No medium: CHECK CONDITION with its sense reaches the caller as a completed command.
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  EXPECT_EQ(reply.status, SCS_STATUS_CHECK_CONDITION);
  EXPECT_EQ(reply.senseLength, 18);
  EXPECT_EQ(reply.sense[2] & 0x0F, 0x2);
  EXPECT_EQ(reply.sense[12], 0x3A);

  struct Injected {
    uint32_t transport;
    uint32_t status;
  };
  for (const Injected& injected :
       {Injected{OSD_SG_ST_TRANSPORT, OSD_SG_ST_TRANSPORT},
        Injected{OSD_SG_ST_TIMEOUT, OSD_SG_ST_TIMEOUT}, Injected{OSD_SG_ST_GONE, OSD_SG_ST_GONE}}) {
    scsisim::Fault fault;
    fault.transport = injected.transport;
    world_->At(0)->AddFault(fault);
    EXPECT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), injected.status);
  }
  scsisim::Fault busy;
  busy.statusByte = SCS_STATUS_BUSY;
  world_->At(0)->AddFault(busy);
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  EXPECT_EQ(reply.status, SCS_STATUS_BUSY);

  // A device taken away under an open handle is gone; a node never there cannot be opened.
  ASSERT_TRUE(world_->Remove(0));
  EXPECT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), OSD_SG_ST_GONE);
  EXPECT_EQ(SvcExtSgClose(handle), SVC_OK);
  int other = -1;
  uint32_t limit = 0;
  EXPECT_EQ(SvcExtSgOpen(9, &other, &limit), OSD_SG_ST_GONE);
  EXPECT_EQ(world_->OpenHandles(), 0u);
}

uint64_t VirtualNow(void* context) {
  return *static_cast<uint64_t*>(context);
}

// An immediate rewind keeps the drive moving for the delay on the world's clock: commands
// answer BUSY (INQUIRY still answers) until the clock has run that far.
TEST_F(WorldTest, ImmediateMotionKeepsTheDriveBusyForItsDelay) {
  uint64_t now = 1000;
  world_->SetClock(&VirtualNow, &now);
  world_->SetMotionDelay(30000);
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  static_cast<scsisim::Tape*>(world_->At(0))->Insert({});
  const int handle = OpenNode(0);
  OSD_SG_REQUEST reply{};
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), SVC_OK);  // UA
  ASSERT_EQ(Send(handle, {0x01, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  ASSERT_EQ(reply.status, 0);
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  EXPECT_EQ(reply.status, 0) << "a rewind without the immediate bit has ended when it answers";

  ASSERT_EQ(Send(handle, {0x01, 1, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  ASSERT_EQ(reply.status, 0);
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  EXPECT_EQ(reply.status, SCS_STATUS_BUSY);
  uint8_t inquiry[96];
  ASSERT_EQ(Send(handle, {0x12, 0, 0, 0, 96, 0}, OSD_SG_DIR_IN, inquiry, 96, &reply), SVC_OK);
  EXPECT_EQ(reply.status, 0);
  now += 29999;
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  EXPECT_EQ(reply.status, SCS_STATUS_BUSY);
  now += 1;
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(SvcExtSgClose(handle), SVC_OK);
}

// A tape written through the seam and a changer's cartridges, saved and read back by a fresh
// world as they were.
TEST_F(WorldTest, SavedWorldReadsBackTheSame) {
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  auto* tape = static_cast<scsisim::Tape*>(world_->At(0));
  scsisim::Tape::Medium medium;
  medium.capacity = uint64_t{5} << 30;  // beyond 32-bit offsets
  tape->Insert(medium);
  auto* changer = static_cast<scsisim::Changer*>(world_->At(3));
  ASSERT_TRUE(changer->Put(0x1000, "A00001L4"));
  ASSERT_TRUE(changer->Put(0x1003, "A00004L4"));
  tape->SetRefuseMam(true);

  const int handle = OpenNode(0);
  ASSERT_EQ(Send(handle, {0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), SVC_OK);  // UA
  std::vector<uint8_t> block(3000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  OSD_SG_REQUEST reply{};
  ASSERT_EQ(Send(handle, {0x0A, 0, 0, 0x0B, 0xB8, 0}, OSD_SG_DIR_OUT, block.data(), 3000, &reply),
            SVC_OK);
  ASSERT_EQ(reply.status, 0);
  ASSERT_EQ(Send(handle, {0x10, 0, 0, 0, 1, 0}, OSD_SG_DIR_NONE, nullptr, 0, &reply), SVC_OK);
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(SvcExtSgClose(handle), SVC_OK);
  ASSERT_EQ(world_->Save(saved_.path().string()), 0);

  scsisim::World again((root_.path() / "again").string());
  ASSERT_EQ(again.Load(saved_.path().string()), 0);
  auto* tape2 = dynamic_cast<scsisim::Tape*>(again.At(0));
  auto* changer2 = dynamic_cast<scsisim::Changer*>(again.At(3));
  ASSERT_NE(tape2, nullptr);
  ASSERT_NE(changer2, nullptr);
  EXPECT_EQ(tape2->Layout(), (std::vector<int64_t>{3000, -1}));
  EXPECT_EQ(tape2->Position(), 2u);
  EXPECT_TRUE(tape2->Loaded());
  EXPECT_EQ(changer2->At(0x1000), "A00001L4");
  EXPECT_EQ(changer2->At(0x1003), "A00004L4");
  EXPECT_EQ(changer2->At(0x1001), "");
  EXPECT_TRUE(fs::exists(root_.path() / "again/sys/class/scsi_generic/sg3/device/type"));

  // The block reads back byte for byte from the restored cartridge, and MAM is still refused.
  again.Attach();
  const int reopened = OpenNode(0);
  ASSERT_EQ(Send(reopened, {0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), SVC_OK);
  std::vector<uint8_t> back(3000);
  ASSERT_EQ(Send(reopened, {0x08, 0, 0, 0x0B, 0xB8, 0}, OSD_SG_DIR_IN, back.data(), 3000, &reply),
            SVC_OK);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(back, block);
  uint8_t attributes[64];
  ASSERT_EQ(Send(reopened, {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, OSD_SG_DIR_IN,
                 attributes, 64, &reply),
            SVC_OK);
  EXPECT_EQ(reply.status, SCS_STATUS_CHECK_CONDITION);
  EXPECT_EQ(SvcExtSgClose(reopened), SVC_OK);
  again.Detach();
  world_->Attach();
}

// A changer's drive links and drive addresses, a tape drive's refused security protocol and a
// REV cartridge's blocks survive a save: after the reload a move into the drive element loads
// the drive it names, and the REV reads its blocks back.
TEST_F(WorldTest, SavedWorldKeepsDriveLinksAndRevCartridges) {
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  auto* tape = static_cast<scsisim::Tape*>(world_->At(0));
  auto* changer = static_cast<scsisim::Changer*>(world_->At(3));
  tape->SetRefuseSecurityProtocol(true);
  ASSERT_TRUE(changer->AttachDrive(0x0100, tape));
  ASSERT_TRUE(changer->SetDriveAddress(0x0100, 1, 0));
  ASSERT_TRUE(changer->Put(0x1002, "A00003L4"));
  auto rev = std::make_unique<scsisim::Rev>("ACME", "R35", "RV77");
  rev->Insert(5000);
  std::vector<uint8_t> block(2048);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  rev->SetBlock(4990, block);
  ASSERT_TRUE(world_->Add(5, {0, 0, 5, 0}, std::move(rev)));
  ASSERT_EQ(world_->Save(saved_.path().string()), 0);

  scsisim::World again((root_.path() / "again").string());
  ASSERT_EQ(again.Load(saved_.path().string()), 0);
  auto* rev2 = dynamic_cast<scsisim::Rev*>(again.At(5));
  ASSERT_NE(rev2, nullptr);
  EXPECT_TRUE(rev2->Loaded());
  EXPECT_EQ(rev2->Block(4990), block);
  EXPECT_EQ(rev2->Block(4989), std::vector<uint8_t>(2048, 0));
  auto* tape2 = dynamic_cast<scsisim::Tape*>(again.At(0));
  ASSERT_NE(tape2, nullptr);
  EXPECT_FALSE(tape2->Loaded());

  again.Attach();
  const int changerNode = OpenNode(3);
  OSD_SG_REQUEST reply{};
  ASSERT_EQ(Send(changerNode, {0, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), SVC_OK);  // UA
  ASSERT_EQ(Send(changerNode, {0xA5, 0, 0x00, 0x01, 0x10, 0x02, 0x01, 0x00, 0, 0, 0, 0},
                 OSD_SG_DIR_NONE, nullptr, 0, &reply),
            SVC_OK);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(SvcExtSgClose(changerNode), SVC_OK);
  EXPECT_TRUE(tape2->Loaded()) << "the move did not reach the drive the element names";
  // The drive still refuses the security protocol.
  const int tapeNode = OpenNode(0);
  uint8_t page[64];
  ASSERT_EQ(Send(tapeNode, {0, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0), SVC_OK);  // UA
  ASSERT_EQ(Send(tapeNode, {0xA2, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 64, 0, 0}, OSD_SG_DIR_IN, page,
                 64, &reply),
            SVC_OK);
  EXPECT_EQ(reply.status, SCS_STATUS_CHECK_CONDITION);
  EXPECT_EQ(SvcExtSgClose(tapeNode), SVC_OK);
  again.Detach();
  world_->Attach();

  // A drive taken out of the world leaves its element without a drive; a drive element naming
  // a node that is no tape drive makes the whole world unreadable.
  ASSERT_TRUE(again.Remove(0));
  ASSERT_EQ(again.Save(saved_.path().string()), 0);
  EXPECT_EQ(ReadText(saved_.path() / "changer-3.ini").find("drive="), std::string::npos);
  std::ofstream(saved_.path() / "changer-3.ini", std::ios::app) << "[element256]\ndrive=0\n";
  scsisim::World without((root_.path() / "without").string());
  EXPECT_EQ(without.Load(saved_.path().string()), 0);
  EXPECT_EQ(without.At(0), nullptr);
  std::ofstream(saved_.path() / "changer-3.ini", std::ios::app) << "[element256]\ndrive=5\n";
  scsisim::World broken((root_.path() / "broken").string());
  EXPECT_EQ(broken.Load(saved_.path().string()), EINVAL);
}

// A crash after the temporary file was written but before the rename leaves the temporary
// beside the old files: the old state is what loads, and the next save goes through.
TEST_F(WorldTest, ASaveCutShortLeavesTheOldState) {
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  auto* changer = static_cast<scsisim::Changer*>(world_->At(3));
  ASSERT_TRUE(changer->Put(0x1000, "OLD001"));
  ASSERT_EQ(world_->Save(saved_.path().string()), 0);
  std::ofstream(saved_.path() / "changer-3.ini.Ab12Cd") << "[element4096]\nbarcode=NEW001\n";
  std::ofstream(saved_.path() / "world.ini.Ef34Gh") << "[world]\ntargets=0\n";

  scsisim::World reloaded((root_.path() / "reloaded").string());
  ASSERT_EQ(reloaded.Load(saved_.path().string()), 0);
  ASSERT_NE(reloaded.At(3), nullptr);
  EXPECT_EQ(static_cast<scsisim::Changer*>(reloaded.At(3))->At(0x1000), "OLD001");

  ASSERT_TRUE(changer->Put(0x1000, "NEW001"));
  ASSERT_EQ(world_->Save(saved_.path().string()), 0);
  scsisim::World latest((root_.path() / "latest").string());
  ASSERT_EQ(latest.Load(saved_.path().string()), 0);
  EXPECT_EQ(static_cast<scsisim::Changer*>(latest.At(3))->At(0x1000), "NEW001");
}

TEST_F(WorldTest, DamagedFilesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(AddTapeAndChanger());
  static_cast<scsisim::Tape*>(world_->At(0))->Insert({});
  ASSERT_EQ(world_->Save(saved_.path().string()), 0);
  const fs::path image = saved_.path() / "tape-0.img";
  const std::string whole = ReadText(image);
  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, whole.size() - 1}) {
    std::ofstream(image, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    scsisim::World torn((root_.path() / "torn").string());
    EXPECT_EQ(torn.Load(saved_.path().string()), EINVAL) << "cut at " << cut;
  }
  std::ofstream(saved_.path() / "world.ini", std::ios::trunc) << "[world]\ntargets=1\n";
  scsisim::World empty((root_.path() / "empty").string());
  EXPECT_EQ(empty.Load(saved_.path().string()), EINVAL);
}

}  // namespace
