// A cartridge's recording as the world keeps it: through a save and a load of the world (blocks
// the drive encrypted still needing their key, no key byte in the image) and through the
// changer's moves out of a drive and back.
#include "world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "osux_fixture.h"
#include "scsisim.h"
#include "security_page.h"
#include "thread_int.h"

namespace {

using scsisim_test::SetEncryptionPage;

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 512;
constexpr scsisim::Address kAddress = {0, 0, 1, 0};

void NoDelay(uint32_t, void*) {}

class SavedWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }

  // A device of the command library whose commands go to the world's tape at node 0.
  scsisim::Tape* Drive(scsisim::World& world, SCS_DEVICE* device) {
    auto* tape = dynamic_cast<scsisim::Tape*>(world.At(0));
    if (tape == nullptr) return nullptr;
    ScsInitDevice(device, DCS_CLASS_PHY_TAPE, "Tape 0");
    tape->Attach(device);
    // The unit attention of the new cartridge, then ready.
    SUP_IGNORE_STATUS(ScsTestUnitReady(device));
    EXPECT_EQ(ScsTestUnitReady(device), SVC_OK);
    EXPECT_EQ(ScsSetBlockSize(device, kBlock), SVC_OK);
    return tape;
  }

  static uint32_t SetKey(SCS_DEVICE* device, uint8_t encrypt, uint8_t decrypt,
                         const std::vector<uint8_t>& key) {
    const std::vector<uint8_t> page = SetEncryptionPage(encrypt, decrypt, 1, key);
    return ScsSecurityProtocolOut(device, 0x20, 0x10, static_cast<uint32_t>(page.size()),
                                  page.data());
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  osux_fixture::TempDir root_;
  osux_fixture::TempDir otherRoot_;
  osux_fixture::TempDir saved_;
};

TEST_F(SavedWorld, EncryptedBlocksStillNeedTheirKeyAfterAReload) {
  const std::vector<uint8_t> key(32, 0x11);
  uint64_t fingerprint = 0;
  {
    scsisim::World world(root_.path().string());
    ASSERT_TRUE(world.Add(0, kAddress, std::make_unique<scsisim::Tape>("ACME", "T100", "HU0001")));
    auto* tape = dynamic_cast<scsisim::Tape*>(world.At(0));
    ASSERT_NE(tape, nullptr);
    tape->Insert({});
    auto owned = std::make_unique<SCS_DEVICE>();
    SCS_DEVICE& device = *owned;
    ASSERT_NE(Drive(world, &device), nullptr);
    std::vector<uint8_t> plain(kBlock, 0x5A);
    ASSERT_EQ(ScsWriteBlock6(&device, 0, 1, kBlock, plain.data()), SVC_OK);
    ASSERT_EQ(SetKey(&device, 2, 3, key), SVC_OK);
    ASSERT_EQ(ScsWriteBlock6(&device, 1, 1, kBlock, plain.data()), SVC_OK);
    fingerprint = tape->KeyFingerprint();
    ASSERT_EQ(tape->BlockKeys(), (std::vector<uint64_t>{0, fingerprint}));
    ASSERT_EQ(world.Save(saved_.path().string()), 0);
  }
  const std::string image = ReadFile(saved_.path() / "tape-0.img");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(std::search(image.begin(), image.end(), key.begin(), key.end()), image.end())
      << "a key byte run in the image";

  scsisim::World world(otherRoot_.path().string());
  ASSERT_EQ(world.Load(saved_.path().string()), 0);
  auto owned = std::make_unique<SCS_DEVICE>();
  SCS_DEVICE& device = *owned;
  scsisim::Tape* tape = Drive(world, &device);
  ASSERT_NE(tape, nullptr);
  EXPECT_EQ(tape->BlockKeys(), (std::vector<uint64_t>{0, fingerprint}));
  ASSERT_EQ(ScsRewind(&device), SVC_OK);
  uint8_t data[kBlock];
  EXPECT_EQ(ScsReadBlock6(&device, 0, 1, kBlock, data), SVC_OK);
  // The reloaded drive holds no key: the encrypted block does not read, with its key it does.
  EXPECT_NE(ScsReadBlock6(&device, 1, 1, kBlock, data), SVC_OK);
  ASSERT_EQ(SetKey(&device, 2, 3, key), SVC_OK);
  ASSERT_EQ(ScsSetPosition(&device, 1), SVC_OK);
  EXPECT_EQ(ScsReadBlock6(&device, 1, 1, kBlock, data), SVC_OK);
}

}  // namespace

namespace {

// MOVE MEDIUM from one element to another through the command library.
uint32_t Move(SCS_DEVICE* changer, uint16_t from, uint16_t to) {
  if (uint32_t status = ScsSetupNoDataCommand(changer, 0, 0xA5, 60000)) return status;
  uint8_t* cdb = ScsCdb(changer);
  cdb[4] = static_cast<uint8_t>(from >> 8);
  cdb[5] = static_cast<uint8_t>(from);
  cdb[6] = static_cast<uint8_t>(to >> 8);
  cdb[7] = static_cast<uint8_t>(to);
  return ScsExecuteCommand(changer);
}

// A cartridge the changer takes out of a drive keeps what the drive recorded on it, and a drive
// it is moved into again reads it back.
TEST_F(SavedWorld, ACartridgeKeepsItsRecordingThroughTheChanger) {
  constexpr uint16_t kSlot = 0x1000;
  constexpr uint16_t kDrive = 0x0100;
  scsisim::Tape tape("ACME", "T100", "HU0001");
  scsisim::Changer changer("ACME", "L10", "LIB9", scsisim::Changer::Geometry{});
  ASSERT_TRUE(changer.AttachDrive(kDrive, &tape));
  ASSERT_TRUE(changer.Put(kSlot, "A00001L4"));
  auto changerDevice = std::make_unique<SCS_DEVICE>();
  ScsInitDevice(changerDevice.get(), DCS_CLASS_PHY_LOADER, "Changer");
  changer.Attach(changerDevice.get());
  SUP_IGNORE_STATUS(ScsTestUnitReady(changerDevice.get()));
  auto drive = std::make_unique<SCS_DEVICE>();
  ScsInitDevice(drive.get(), DCS_CLASS_PHY_TAPE, "Tape 0");
  tape.Attach(drive.get());

  ASSERT_EQ(Move(changerDevice.get(), kSlot, kDrive), SVC_OK);
  SUP_IGNORE_STATUS(ScsTestUnitReady(drive.get()));
  ASSERT_EQ(ScsSetBlockSize(drive.get(), kBlock), SVC_OK);
  std::vector<uint8_t> written(2 * kBlock);
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(ScsWriteBlock6(drive.get(), 0, 2, kBlock, written.data()), SVC_OK);
  ASSERT_EQ(ScsWriteMarks(drive.get(), 1, 0), SVC_OK);

  ASSERT_EQ(Move(changerDevice.get(), kDrive, kSlot), SVC_OK);
  EXPECT_TRUE(tape.Layout().empty()) << "the drive is empty";
  ASSERT_EQ(Move(changerDevice.get(), kSlot, kDrive), SVC_OK);
  EXPECT_EQ(tape.Layout(), (std::vector<int64_t>{kBlock, kBlock, -1}));
  SUP_IGNORE_STATUS(ScsTestUnitReady(drive.get()));
  ASSERT_EQ(ScsSetBlockSize(drive.get(), kBlock), SVC_OK);
  std::vector<uint8_t> read(2 * kBlock);
  ASSERT_EQ(ScsReadBlock6(drive.get(), 0, 2, kBlock, read.data()), SVC_OK);
  EXPECT_EQ(read, written);
}

}  // namespace
