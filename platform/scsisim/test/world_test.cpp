// The saved world: a tape's cartridge comes back from its image as the drive left it, blocks
// the drive encrypted still needing their key, and no key byte in the image.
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

namespace {

using scsisim_test::SetEncryptionPage;

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 512;
constexpr scsisim::Address kAddress = {0, 0, 1, 0};

void NoDelay(uint32_t) {}
constexpr SCS_CLOCK kNoWaits = {NoDelay};

class SavedWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    ScsSetClock(&kNoWaits);
  }
  void TearDown() override {
    ScsSetClock(nullptr);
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
