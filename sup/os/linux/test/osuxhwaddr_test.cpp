// The node's network hardware address from a fixture /sys/class/net: the first interface by
// name that is neither a loopback nor without an address, and what the usage report names.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kernel_services.h"
#include "osux_fixture.h"
#include "sup/status.h"
#include "usage_int.h"

namespace {

using namespace osux_fixture;

using Address = std::array<uint8_t, PRV_STATS_HARDWARE_BYTES>;

struct Interface {
  const char* name;
  const char* type;  // null for no type file
  const char* address;
};

struct AddressCase {
  const char* what;
  std::vector<Interface> interfaces;
  uint32_t status;
  Address address;
};

class HardwareAddressTest : public OsRootTest, public ::testing::WithParamInterface<AddressCase> {
 protected:
  void SetUp() override {
    for (const Interface& i : GetParam().interfaces) {
      const fs::path dir = root_.path() / "sys/class/net" / i.name;
      WriteFile(dir / "address", i.address);
      if (i.type != nullptr) WriteFile(dir / "type", i.type);
    }
    SetRoot(root_.path());
  }

  TempDir root_;
};

TEST_P(HardwareAddressTest, TakesTheFirstRealInterface) {
  uint8_t address[PRV_STATS_HARDWARE_BYTES] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(OsdGetHardwareAddress(address), GetParam().status) << GetParam().what;
  Address got;
  std::copy(std::begin(address), std::end(address), got.begin());
  EXPECT_EQ(got, GetParam().address) << GetParam().what;
}

constexpr Address kUntouched = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

INSTANTIATE_TEST_SUITE_P(
    Trees, HardwareAddressTest,
    ::testing::Values(
        AddressCase{
            "loopback skipped",
            {{"lo", "772\n", "00:00:00:00:00:00\n"}, {"eth0", "1\n", "52:54:00:12:34:56\n"}},
            SVC_OK,
            {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
        AddressCase{"loopback type with an address",
                    {{"a0", "772\n", "02:00:00:00:00:01\n"}, {"b0", "1\n", "02:00:00:00:00:02\n"}},
                    SVC_OK,
                    {0x02, 0, 0, 0, 0, 0x02}},
        AddressCase{
            "first by name",
            {{"wlan0", "1\n", "aa:bb:cc:dd:ee:ff\n"}, {"eth1", "1\n", "0a:0b:0c:0d:0e:0f\n"}},
            SVC_OK,
            {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        AddressCase{"zero and malformed skipped",
                    {{"dummy0", "1\n", "00:00:00:00:00:00\n"},
                     {"eth0", "1\n", "zz:00:00:00:00:01\n"},
                     {"eth1", "1\n", "02:00:00:00:00:01:07\n"},
                     {"tun0", nullptr, "fe:dc:ba:98:76:54"}},
                    SVC_OK,
                    {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}},
        AddressCase{
            "only loopback", {{"lo", "772\n", "00:00:00:00:00:00\n"}}, SVC_NOT_FOUND, kUntouched},
        AddressCase{"no interface list", {}, SVC_NOT_FOUND, kUntouched}));

class ReportAddressTest : public OsRootTest {
 protected:
  void SetUp() override { KernelServices::Start(); }
  void TearDown() override {
    const uint8_t none[PRV_STATS_HARDWARE_BYTES] = {};
    PrvSetStatsHardwareAddress(none);
    OsRootTest::TearDown();
    KernelServices::Stop();
  }

  static std::string Target() {
    uint8_t key[PRV_STATS_KEY_BYTES];
    std::copy(PRV_STATS_DEFAULT_KEY, PRV_STATS_DEFAULT_KEY + PRV_STATS_KEY_BYTES, key);
    char target[PRV_STATS_TARGET_BYTES];
    EXPECT_EQ(PrvStatsRequestTarget(key, sizeof target, target), SVC_OK);
    return target;
  }

  TempDir root_;
};

// The report names what the load found, and an address that cannot be read leaves none.
TEST_F(ReportAddressTest, TheLoadedAddressIsTheOneTheRequestNames) {
  const uint8_t expected[PRV_STATS_HARDWARE_BYTES] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  PrvSetStatsHardwareAddress(expected);
  const std::string wanted = Target();
  const uint8_t none[PRV_STATS_HARDWARE_BYTES] = {};
  PrvSetStatsHardwareAddress(none);
  const std::string empty = Target();
  ASSERT_NE(wanted, empty);

  WriteFile(root_.path() / "sys/class/net/eth0/address", "52:54:00:12:34:56\n");
  SetRoot(root_.path());
  PrvLoadStatsHardwareAddress();
  EXPECT_EQ(Target(), wanted);

  fs::remove_all(root_.path() / "sys");
  PrvLoadStatsHardwareAddress();
  EXPECT_EQ(Target(), empty);
}

}  // namespace
