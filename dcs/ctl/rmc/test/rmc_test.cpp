// The removable-device controller in a kernel of the test's own over a stand-in world of disks
// and volumes: which volumes get a removable disk driver instance, with which command line and
// name, how the instances follow a changed usable path and an unplugged disk, what the device
// texts and paths that could break a command line do, and a failing cartridge check. A test
// module stands in for the removable disk driver and records what it was started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dcs/driver.h"
#include "kernel_world.h"
#include "rmc_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/osdwin.h"
#include "sup/osdwindisk.h"
#include "sup/osdwinproc.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/disk.h"
#include "w32sim/registry.h"

namespace {

namespace fs = std::filesystem;

// What the stand-in removable disk driver saw.
kernel_world::Driven* g_driven = nullptr;

uint32_t RemovableDiskDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return kernel_world::RecordingDriver(g_driven, nullptr, instance, code, arguments);
}

_tagSYSMOD g_removableModule = {0,
                                DCS_CLASS_PHY_REMOVABLE,
                                0,
                                "rmd",
                                MODULE_FLAG_REENTRANT,
                                "test",
                                "",
                                "",
                                RemovableDiskDriver,
                                nullptr,
                                nullptr,
                                0,
                                nullptr,
                                nullptr};

// A disk of the world: its storage descriptor and a volume over the whole of it.
struct Disk {
  uint32_t bus;
  uint32_t driveType;  // the volume's
  std::string vendor, product, revision, serial;
  std::string where;  // "letter=E" or "mount=D:\\\\mnt\\\\x\\\\"
};

std::string Guid(uint32_t disk) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08x-0000-0000-0000-%012x}", 0xa0000000u + disk, disk);
  return text;
}
std::string VolumeName(uint32_t disk) {
  return "\\\\?\\Volume" + Guid(disk);
}

class RmcTest : public ::testing::Test {
 protected:
  void SetUp() override { g_driven = &driven_; }

  void TearDown() override {
    kernel_.Stop();
    g_driven = nullptr;
  }

  // The world of `disks` (disk 0 a SATA system disk with C:), the cartridge devices listed,
  // and a started kernel with the controller's instance "rmc".
  void Start(const std::vector<Disk>& disks, const std::vector<std::string>& cartridges = {},
             const std::string& network = "") {
    const fs::path world = kernel_.World();
    fs::create_directories(world / "images");
    std::string diskFile;
    std::string volumeFile;
    std::string drives = "[drives]\n";
    std::vector<Disk> all = {{11, 3, "ATA", "System Disk", "", "", "letter=C"}};
    all.insert(all.end(), disks.begin(), disks.end());
    for (uint32_t n = 0; n < all.size(); ++n) {
      const Disk& disk = all[n];
      const std::string image = "images/disk" + std::to_string(n);
      std::ofstream(world / image).close();
      fs::resize_file(world / image, 1 << 20);
      diskFile += "[" + std::to_string(n) + "]\nimage=" + image +
                  "\nbus=" + std::to_string(disk.bus) + "\nvendor=" + disk.vendor +
                  "\nproduct=" + disk.product + "\nrevision=" + disk.revision +
                  "\nserial=" + disk.serial + "\n";
      volumeFile += "[" + Guid(n) + "]\n" + disk.where + "\nextent=" + std::to_string(n) +
                    ",0,1048576\ndrive=" + std::to_string(disk.driveType) + "\n";
      if (disk.where.starts_with("letter=")) {
        const std::string letter = disk.where.substr(7);
        fs::create_directories(world / letter);
        drives += letter + "=" + letter + "\n";
      }
    }
    fs::create_directories(world / "C" / "mnt" / "x");
    ASSERT_NO_FATAL_FAILURE(kernel_.OpenWorld({{"disks", diskFile},
                                               {"volumeset", volumeFile},
                                               {"drives", drives},
                                               {"network", "[drives]\n" + network},
                                               {"token", "[token]\nuser=S-1-5-21-7-1000\n"}}));
    fs::create_directories(kernel_.Config());
    std::ofstream devices(kernel_.Config() / "krdevices.ini");
    devices << "[Cartridge Devices]\n";
    for (const std::string& device : cartridges) devices << device << "=\n";
    devices.close();
    ASSERT_NO_FATAL_FAILURE(kernel_.StartKernel({"krxxxrmc.msg"}, "",
                                                {&g_removableModule, &PrvRmcModule()->descriptor}));
    ASSERT_EQ(SvcEnableMessage(RMC_TRACE), SVC_OK);
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    ASSERT_EQ(
        SvcAllocateAndStartInstance(profile, 0, DCS_CLASS_CONTROLLER, "rmc", "rmc", &controller_),
        SVC_OK);
    ASSERT_EQ(SvcCloseProfile(profile), SVC_OK);
    uint32_t type = 0;
    ASSERT_EQ(SvcGetInstanceTypeByHandle(controller_, &type), SVC_OK);
    ASSERT_EQ(type, DCS_CLASS_CONTROLLER);
  }

  uint32_t Rescan(uint32_t reenumerate = 0) {
    SVC_VARIANT arguments[1] = {};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = reenumerate;
    return SvcCallDriverByHandle(controller_, RMC_IOCMD_RESCAN, arguments);
  }

  std::map<std::string, std::string> Running() { return driven_.Running(); }
  std::set<std::string> RunningNames() {
    std::set<std::string> names;
    for (const auto& [name, line] : Running()) names.insert(name);
    return names;
  }
  std::vector<std::string> Stopped() { return driven_.Stopped(); }
  size_t Lines(const std::string& text) { return kernel_.Lines(text); }

  kernel_world::KernelWorld kernel_{"rmc"};
  kernel_world::Driven driven_;
  SVC_HANDLE controller_ = 0;
};

// The command line of a removable disk driver instance, as the controller builds it.
std::string Line(uint32_t disk, const std::string& usable, const char* cartridge,
                 const std::string& product, const std::string& vendor,
                 const std::string& revision) {
  return "-bind='rmc' -diskIndex='" + std::to_string(disk) + "' -partIndex='0' -volumePath='" +
         VolumeName(disk) + "' -usablePath='" + usable + "' -hasRemovableCartridge='" + cartridge +
         "' -scsiProduct='" + product + "' -scsiVendor='" + vendor + "' -scsiRevision='" +
         revision + "'";
}

TEST_F(RmcTest, RemovableVolumesAndFixedOnesOnUsbOr1394GetAnInstance) {
  Start({{7, 2, "KRSIM", "USB Stick", "1.0", "AB12", "letter=E"},
         {7, 3, "KRSIM", "USB Disk", "2.0", "", "letter=F"},
         {4, 3, "FW", "Firewire Disk", "", "", "letter=G"},
         {11, 3, "ATA", "Data Disk", "", "", "letter=H"},
         {3, 2, "", "", "", "", "letter=I"}},
        {"KRSIM USB Stick"});
  ASSERT_EQ(Rescan(), SVC_OK);
  const std::map<std::string, std::string> running = Running();
  EXPECT_EQ(RunningNames(),
            (std::set<std::string>{"KRSIM USB Stick (E:\\)", "KRSIM USB Disk (F:\\)",
                                   "FW Firewire Disk (G:\\)", "Removable Device (I:\\)"}));
  // Golden lines: the listed cartridge device says Yes, the others No.
  EXPECT_EQ(running.at("KRSIM USB Stick (E:\\)"),
            Line(1, "E:\\", "Yes", "USB Stick", "KRSIM", "1.0"));
  EXPECT_EQ(running.at("KRSIM USB Disk (F:\\)"), Line(2, "F:\\", "No", "USB Disk", "KRSIM", "2.0"));
  EXPECT_EQ(Lines("Rmc: Device KRSIM USB Stick is categorized as having a cartridge"), 1u);
  EXPECT_EQ(Lines("Rmc: Device KRSIM USB Disk is not categorized as having a cartridge"), 1u);
  // A second rescan keeps every instance as it is.
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Running(), running);
  EXPECT_TRUE(Stopped().empty());
}

TEST_F(RmcTest, AFailingCartridgeCheckCountsAsNoCartridgeAndTheWalkGoesOn) {
  // The device without vendor and product comes first; its check cannot be made.
  Start({{7, 2, "", "", "", "", "letter=E"}, {7, 2, "KRSIM", "USB Stick", "1.0", "", "letter=F"}},
        {"KRSIM USB Stick"});
  ASSERT_EQ(Rescan(), SVC_OK);
  const std::map<std::string, std::string> running = Running();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running.at("Removable Device (E:\\)"), Line(1, "E:\\", "No", "", "", ""));
  EXPECT_EQ(running.at("KRSIM USB Stick (F:\\)"),
            Line(2, "F:\\", "Yes", "USB Stick", "KRSIM", "1.0"));
  EXPECT_EQ(Lines("Rmc: Failed to check for cartridge " + VolumeName(1)), 1u);
}

TEST_F(RmcTest, AChangedUsablePathRestartsTheInstanceAndAnUnpluggedDiskStopsIt) {
  Start({{7, 2, "KRSIM", "USB Stick", "", "", "mount=C:\\\\mnt\\\\x\\\\"},
         {7, 2, "KRSIM", "Other", "", "", "letter=F"}});
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(RunningNames(),
            (std::set<std::string>{"KRSIM USB Stick (C:\\mnt\\x\\)", "KRSIM Other (F:\\)"}));
  // A drive letter comes to the volume: the letter is its usable path now.
  ASSERT_EQ(SvcExtSetVolumeMountPoint("G:\\", (VolumeName(1) + "\\").c_str()), SVC_OK);
  ASSERT_EQ(Rescan(), SVC_OK);
  const std::map<std::string, std::string> running = Running();
  EXPECT_EQ(RunningNames(),
            (std::set<std::string>{"KRSIM USB Stick (G:\\)", "KRSIM Other (F:\\)"}));
  EXPECT_EQ(running.at("KRSIM USB Stick (G:\\)"), Line(1, "G:\\", "No", "USB Stick", "KRSIM", ""));
  EXPECT_EQ(Stopped(), (std::vector<std::string>{"KRSIM USB Stick (C:\\mnt\\x\\)"}));
  EXPECT_EQ(Lines("Rmc: Stopping device KRSIM USB Stick (C:\\mnt\\x\\)"), 1u);

  ASSERT_EQ(W32SimRemoveDisk(2), ERROR_SUCCESS);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(RunningNames(), (std::set<std::string>{"KRSIM USB Stick (G:\\)"}));
  EXPECT_EQ(Stopped().back(), "KRSIM Other (F:\\)");
  SVC_HANDLE gone = 0;
  EXPECT_NE(SvcFindInstanceEx("KRSIM Other (F:\\)", nullptr, nullptr, nullptr, nullptr,
                              INSTANCE_ANY, INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &gone),
            SVC_OK);
}

TEST_F(RmcTest, TextsAndPathsThatCouldBreakTheCommandLine) {
  Start({{7, 2, "KR\"SIM", "USB Stick", "1'0", "x\" -bind=y", "letter=E"},
         {7, 2, "-bind=x", "Stick", "1.0", "", "letter=F"},
         {7, 2, "KRSIM", "Quoted", "", "", "mount=C:\\\\it's\\\\"}});
  ASSERT_EQ(Rescan(), SVC_OK);
  const std::map<std::string, std::string> running = Running();
  // The vendor with a quote and the one read as an option are empty; the volume whose path
  // holds a quote starts nothing.
  ASSERT_EQ(RunningNames(), (std::set<std::string>{"USB Stick (E:\\)", "Stick (F:\\)"}));
  EXPECT_EQ(running.at("USB Stick (E:\\)"), Line(1, "E:\\", "No", "USB Stick", "", ""));
  EXPECT_EQ(running.at("Stick (F:\\)"), Line(2, "F:\\", "No", "Stick", "", "1.0"));
  EXPECT_EQ(Lines("Rmc: Serial number of device " + VolumeName(1) + " dropped"), 1u);
  EXPECT_EQ(Lines("Rmc: Device " + VolumeName(3) + " not started"), 1u);
  for (const auto& [name, line] : running) EXPECT_EQ(line.find("-bind=y"), std::string::npos);
}

TEST_F(RmcTest, OnlyARescanAskingForItHasPlugAndPlayEnumerateFirst) {
  Start({{7, 2, "KRSIM", "USB Stick", "", "", "letter=E"}});
  // A re-enumeration begins by locating the root of the device tree.
  for (const auto& [asked, calls] : {std::pair<uint32_t, uint64_t>{0, 0}, {2, 0}, {1, 1}}) {
    SCOPED_TRACE(asked);
    const uint64_t before = W32SimCallCount("CM_Locate_DevNodeW");
    ASSERT_EQ(Rescan(asked), SVC_OK);
    EXPECT_EQ(W32SimCallCount("CM_Locate_DevNodeW") - before, calls);
    EXPECT_EQ(RunningNames(), (std::set<std::string>{"KRSIM USB Stick (E:\\)"}));
  }
}

TEST_F(RmcTest, AFailedEnumerationKeepsTheInstancesAndTheStopEndsThemAll) {
  Start({{7, 2, "KRSIM", "USB Stick", "", "", "letter=E"},
         {7, 2, "KRSIM", "Other", "", "", "letter=F"}});
  ASSERT_EQ(Rescan(), SVC_OK);
  ASSERT_EQ(Running().size(), 2u);
  W32SimFailCalls("FindFirstVolumeW", 1, 5);
  EXPECT_NE(Rescan(), SVC_OK);
  EXPECT_EQ(Lines("Rmc: Failed to find first volume"), 1u);
  EXPECT_EQ(Running().size(), 2u);
  EXPECT_TRUE(Stopped().empty());

  ASSERT_EQ(SvcStopInstance(controller_), SVC_OK);
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(Stopped().size(), 2u);
  EXPECT_EQ(Rescan(), SVC_NOT_RUNNING);
  EXPECT_TRUE(Running().empty());
}

TEST_F(RmcTest, NetworkDrivesHaveInstancesOnlyWhileRemoteDevicesIsOn) {
  Start({{7, 2, "KRSIM", "USB Stick", "", "", "letter=E"}}, {}, "X=\\\\\\\\server\\\\share\n");
  const auto remoteDevices = [](uint32_t on) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    ASSERT_EQ(SvcPutProfileYesNo(profile, "rmc", "remoteDevices", on), SVC_OK);
    ASSERT_EQ(SvcCloseProfile(profile), SVC_OK);
  };
  // The user's persistent mapping of drive Z, and one of drive X to the share X is connected to.
  char sid[256];
  ASSERT_EQ(SvcExtGetCurrentProcessUserSID(sizeof sid, sid), SVC_OK);
  for (const auto& [drive, share] : {std::pair<const char*, const char*>{"Z", "\\\\server\\mapped"},
                                     {"X", "\\\\server\\share"}}) {
    SVC_HKEY key = nullptr;
    ASSERT_EQ(
        SvcExtRegCreateKey(RMC_TRACE, HKEY_USERS,
                           (std::string(sid) + "\\Network\\" + drive).c_str(), 0, 0, nullptr, &key),
        SVC_OK);
    ASSERT_EQ(SvcExtRegSetValueString(RMC_TRACE, key, "RemotePath", share), SVC_OK);
    ASSERT_EQ(SvcExtRegCloseKey(RMC_TRACE, key), SVC_OK);
  }
  const std::string remote = "Remote Device (\\\\server\\share)";
  const std::string mapped = "Remote Device (\\\\server\\mapped)";
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(RunningNames(), (std::set<std::string>{"KRSIM USB Stick (E:\\)"}));

  remoteDevices(1);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(RunningNames(), (std::set<std::string>{"KRSIM USB Stick (E:\\)", remote, mapped}));
  EXPECT_EQ(Running().at(remote),
            "-bind='rmc' -diskIndex='4294967295' -partIndex='-1' -volumePath='\\\\server\\share' "
            "-usablePath='\\\\server\\share' -hasRemovableCartridge='No' -scsiProduct='' "
            "-scsiVendor='' -scsiRevision=''");

  remoteDevices(0);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(RunningNames(), (std::set<std::string>{"KRSIM USB Stick (E:\\)"}));
  EXPECT_EQ(Stopped(), (std::vector<std::string>{remote, mapped}));
}

TEST(RmcInstanceNameTest, NamesFollowWhatTheDeviceTells) {
  struct Case {
    const char* vendor;
    const char* product;
    uint32_t driveType;
    uint32_t status;
    const char* name;
  };
  const Case cases[] = {
      {"KRSIM", "USB Stick", 2, SVC_OK, "KRSIM USB Stick (E:\\)"},
      {"KRSIM", "", 2, SVC_OK, "KRSIM (E:\\)"},
      {"", "USB Stick", 4, SVC_OK, "USB Stick (E:\\)"},
      {"", "", 2, SVC_OK, "Removable Device (E:\\)"},
      {"", "", 4, SVC_OK, "Remote Device (E:\\)"},
      {"", "", 3, SVC_BAD_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = std::make_unique<RMC_ENTRY>();
    std::strcpy(entry->vendor, c.vendor);
    std::strcpy(entry->product, c.product);
    std::strcpy(entry->usablePath, "E:\\");
    entry->driveType = c.driveType;
    char name[64] = "x";
    EXPECT_EQ(PrvRmcInstanceName(*entry, sizeof name, name), c.status);
    EXPECT_STREQ(name, c.name);
  }
  // A name that does not fit is none.
  auto entry = std::make_unique<RMC_ENTRY>();
  std::strcpy(entry->usablePath, "E:\\");
  entry->driveType = 2;
  char small[8];
  EXPECT_EQ(PrvRmcInstanceName(*entry, sizeof small, small), SVC_BAD_ARGUMENT);
  EXPECT_STREQ(small, "");
}

}  // namespace
