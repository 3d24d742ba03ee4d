// The Windows build's device controller end to end: krlinsdr as the catalog server and a
// Windows-build node whose machine carries simulated SCSI targets, a changer with two tape
// drives on SCSI port 2 that the stand-in shows as the tape and changer interfaces of their
// class drivers. A client's ticket-checked rescan has the pass-through controller find them as
// Windows shows them and make the tape and loader drivers' instances; once the catalog has set
// the changer up, a client formats a cartridge in drive 0 through the Windows controllers and
// reads 64 MiB of tape-format records back; the changer, unplugged, loses its instance at the
// next rescan. A USB disk's volume gets a removable disk driver's instance, which makes it a
// recovery boot medium.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/scsi_world.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::Process;
using scsi_world::DeviceName;
using scsi_world::TargetFacts;
using win_node::WindowsNode;

constexpr TargetFacts kDrive0 = {"ACME", 0, {2, 0, 1, 0}, "T100", "HU0001", "std"};
constexpr TargetFacts kDrive1 = {"ACME", 1, {2, 0, 2, 0}, "T100", "HU0002", "std"};
constexpr TargetFacts kChanger = {"ACME", 2, {2, 0, 3, 0}, "L10", "LIB9", "sld"};
constexpr uint32_t kFirstSlot = 0x1000;
constexpr uint32_t kFirstDriveElement = 0x0100;

// Each target as Windows shows it: its device instance beneath the port's, the interface its
// class driver registers, and the interface's path.
struct Shown {
  TargetFacts target;
  uint32_t instance;
  const char* interfaceClass;
  const char* device;  // the interface's path without "\\.\"
};
const Shown kShown[] = {
    {kDrive0, 20, "{53F5630B-B6BF-11D0-94F2-00A0C91EFB8B}",
     "SCSI#Sequential&Ven_ACME&Prod_T100#5&1#{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}"},
    {kDrive1, 21, "{53F5630B-B6BF-11D0-94F2-00A0C91EFB8B}",
     "SCSI#Sequential&Ven_ACME&Prod_T100#5&2#{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}"},
    {kChanger, 22, "{53F56310-B6BF-11D0-94F2-00A0C91EFB8B}",
     "SCSI#Changer&Ven_ACME&Prod_L10#5&3#{53f56310-b6bf-11d0-94f2-00a0c91efb8b}"},
};

// The world's text of a value: backslashes doubled.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The simulator's world: both drives empty, three barcoded cartridges in the first slots.
void WriteTargets(const fs::path& directory) {
  fs::create_directories(directory);
  scsi_world::WriteTargetList(
      directory,
      {scsi_world::TargetSection(0, kDrive0, "tape"), scsi_world::TargetSection(0, kDrive1, "tape"),
       scsi_world::TargetSection(0, kChanger, "changer") +
           "transport=1\nfirstSlot=" + std::to_string(kFirstSlot) +
           "\nslots=6\nfirstPort=16\nports=1\nfirstDrive=" + std::to_string(kFirstDriveElement) +
           "\ndrives=2\n"});
  for (const char* image : {"tape-0.img", "tape-1.img"}) {
    std::ofstream(directory / image, std::ios::binary) << scsi_world::TapeImage(false);
  }
  std::ofstream(directory / "changer-2.ini")
      << scsi_world::ChangerElements(kFirstSlot, {"W00001L4", "W00002L4", "W00003L4", "", "", ""},
                                     kFirstDriveElement, {kDrive0, kDrive1}, {});
}

// The node's world: the targets' devices on port 2 and their interfaces, the SetupAPI and
// configuration manager functions bound.
void WriteShown(WindowsNode& node) {
  std::string scsi;
  std::string devices = "[1]\nid=HTREE\\\\ROOT\\\\0\n[10]\nid=PCI\\\\VEN_2\\\\3&2\nparent=1\n";
  for (const Shown& shown : kShown) {
    const std::array<uint32_t, 4>& a = shown.target.address;
    scsi += "[" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
            "." + std::to_string(a[3]) + "]\nname=" + shown.device + "\nclaimed=1\n";
    devices += "[" + std::to_string(shown.instance) + "]\nid=SCSI\\\\" +
               std::to_string(shown.instance) + "\nparent=10\ninterface=" + shown.interfaceClass +
               " " + Escaped(std::string("\\\\.\\") + shown.device) + "\n";
  }
  std::ofstream(node.World() / "scsi") << scsi;
  std::ofstream(node.World() / "devices") << devices;
  std::string modules = win_node::kModules;
  modules += "[C:\\Windows\\System32\\Setupapi.dll]\n";
  for (const char* function :
       {"SetupDiGetDriverInfoDetailW", "SetupDiGetDeviceInterfaceDetailW",
        "SetupDiEnumDeviceInterfaces", "SetupDiEnumDriverInfoW", "SetupDiBuildDriverInfoList",
        "SetupDiGetClassDevsW", "SetupDiDestroyDeviceInfoList", "SetupDiGetDeviceInstanceIdW",
        "SetupDiOpenDeviceInfoW", "SetupDiGetDeviceRegistryPropertyW", "SetupDiEnumDeviceInfo",
        "SetupDiOpenDevRegKey"}) {
    modules += std::string("export=") + function + "\n";
  }
  modules +=
      "[C:\\Windows\\System32\\cfgmgr32.dll]\nexport=CM_Get_Parent\n"
      "export=CM_Get_Device_IDW\nexport=CM_Get_DevNode_Registry_PropertyW\n";
  std::ofstream(node.World() / "modules") << modules;
}

class WindowsDevicesTest : public scsi_world::ChangerSteps {
 protected:
  void SetUp() override {
    ChangerSteps::SetUp();
    if (HasFatalFailure()) return;
    node_ = std::make_unique<WindowsNode>(catalog_.port(), "[Application]\n");
    const fs::path targets = node_->World() / "targets";
    WriteTargets(targets);
    node_->AddEnvironment("KR_SCSISIM_WORLD=" + targets.string());
    WriteShown(*node_);
    InstallModules(
        {"dcs", "ioc", "std", "sld", "lf7"},
        {"krxxxdcs.msg", "krxxxioc.msg", "krxxxstd.msg", "krxxxsld.msg", "krxxx7xx.msg"});
    const fs::path profile = node_->Tree() / "config" / "krconfig.ini";
    std::string text = win_node::ReadBytes(profile);
    const std::string debug = "debugOutput=\n";
    ASSERT_NE(text.find(debug), std::string::npos) << text;
    text.replace(text.find(debug), debug.size(),
                 "debugOutput=REGISTRAR,MODULE,DCS,IOC,IOCSETD,LDR,STD,RMC,RMD\n");
    std::ofstream(profile) << text << "[modules]\nsup.dcs=dcs,dcs\ndcs.1=ioc,ioc\ndcs.2=lf7,lf7\n"
                           << MoreModules();
    ASSERT_NO_FATAL_FAILURE(InstallMore());
    ASSERT_NO_FATAL_FAILURE(node_->Start(&host_));
  }

  void TearDown() override {
    if (node_ != nullptr) node_->Stop(&host_);
    ChangerSteps::TearDown();
  }

  // More module entries of the node's profile, and more of its tree and world.
  virtual std::string MoreModules() const { return ""; }
  virtual void InstallMore() {}

  // Copies the Windows build's modules and their message catalogs into the node's tree.
  void InstallModules(const std::vector<std::string>& names,
                      const std::vector<std::string>& catalogs) {
    const fs::path built = fs::path(KR_WIN_ODS).parent_path();
    for (const std::string& name : names) {
      const std::string module = "krwin" + name + ".dll";
      fs::copy_file(built / module, node_->Bin() / module);
    }
    for (const std::string& catalog : catalogs) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    node_->Bin() / "resource" / catalog);
    }
  }

  fs::path Log() const { return node_->Tree() / "log"; }
  bool WaitForLog(const std::string& text, size_t count = 1) const {
    return win_node::WaitForLog(Log(), text, count);
  }
  std::string Seen(const std::string& text) const {
    return testing::PrintToString(win_node::Matching(Log(), text));
  }

  // A rescan a client asks over its own ticket-checked connection, once the node knows its own
  // catalog object.
  void Rescan() {
    ASSERT_TRUE(WindowsNode::WaitForRegistration(&host_)) << testing::PrintToString(host_.Seen());
    const std::vector<Line> lines = RunDcs({"rescan:" + std::to_string(node_->port()) + ":ticket"});
    const Line* rescan = Find(lines, "rescan");
    ASSERT_NE(rescan, nullptr) << Describe(lines);
    ASSERT_EQ(rescan->status, 0u) << Describe(lines);
  }

  std::unique_ptr<WindowsNode> node_;
  Process host_;
};

TEST_F(WindowsDevicesTest, TheControllersDriveTheChangersTapeDriveAndAnUnpluggedChangerGoes) {
  ASSERT_NO_FATAL_FAILURE(Rescan());
  // Each found once, by its interface (the port's unit at the same address adds no slot).
  for (const Shown& shown : kShown) {
    const std::string line = "Ioc: Loading device " + DeviceName(shown.target) + ":" +
                             shown.target.module + ":\\\\.\\" + shown.device;
    EXPECT_TRUE(WaitForLog(line)) << line << Seen("Ioc:") << Seen("Setd:");
  }
  EXPECT_EQ(win_node::Matching(Log(), "Ioc: Adding new device").size(), 3u) << Seen("Ioc:");
  for (const TargetFacts& target : {kDrive0, kDrive1, kChanger}) {
    EXPECT_TRUE(WaitForLog("Reg: Successfully registered object " + DeviceName(target)))
        << DeviceName(target) << Seen("Reg:");
  }
  ASSERT_NO_FATAL_FAILURE(AwaitChangerReady(DeviceName(kChanger)));

  const std::vector<std::string> positions =
      WriteDriveSession(DeviceName(kDrive0), {"format:WIN-E2E"});
  ASSERT_EQ(positions.size(), kRecords);
  ASSERT_NO_FATAL_FAILURE(ExpectDriveSessionReadsBack(DeviceName(kDrive0), positions));

  // Unplugged: the changer leaves the port and the device tree; the next rescan stops its
  // instance and keeps the drives'.
  const std::string address = "2.0.3.0 22";
  EXPECT_EQ(WindowsNode::Command(&host_, "unplug " + address), "unplug 0");
  ASSERT_NO_FATAL_FAILURE(Rescan());
  const std::string stopped =
      "Ins: Instance " + DeviceName(kChanger) + " of driver sld has been stopped";
  EXPECT_TRUE(WaitForLog(stopped)) << Seen("Ins:");
  for (const TargetFacts& drive : {kDrive0, kDrive1}) {
    EXPECT_TRUE(win_node::Matching(
                    Log(), "Ins: Instance " + DeviceName(drive) + " of driver std has been stopped")
                    .empty())
        << Seen("Ins:");
  }
}

// The node's machine also has a USB disk with one volume, E:, beside its system disk: the
// removable-device controller starts a removable disk driver's instance for it, named by the
// disk's identity and the volume's letter, with the volume's command line, which is all the
// driver learns of the volume. The node's recovery image service is the tests' stand-in, whose
// opens the test scripts over the node's port.
class WindowsRemovableDiskTest : public WindowsDevicesTest {
 protected:
  static constexpr uint64_t kDiskBytes = 1 << 20;
  static constexpr uint64_t kPartitionStart = 64 * 512;
  // E:'s partition ends where the disk's second one, which has no volume, begins.
  static constexpr uint64_t kSecondStart = kDiskBytes / 2;
  static constexpr size_t kSector = 512;
  static constexpr size_t kBootCodeBytes = 440;
  static constexpr size_t kFirstEntry = 446;
  static constexpr size_t kSecondEntry = 462;
  static constexpr uint8_t kActive = 0x80;
  static constexpr char kImageHandle[] = "e0001000000a1";
  using Sector = std::vector<uint8_t>;

  static Sector SectorZero(const fs::path& disk) {
    std::vector<char> read(kSector);
    std::ifstream(disk, std::ios::binary).read(read.data(), kSector);
    return Sector(read.begin(), read.end());
  }
  static void WriteSectorZero(const fs::path& disk, const Sector& sector) {
    std::fstream(disk, std::ios::in | std::ios::out | std::ios::binary)
        .write(reinterpret_cast<const char*>(sector.data()), sector.size());
  }
  // The system disk's boot code, which a boot medium is given: a short jump over a fixed
  // pattern, none of it zero. Only the code is written: the system disk keeps its empty table.
  static Sector BootCode() {
    Sector code(kBootCodeBytes);
    code[0] = 0xEB;
    code[1] = 0x5A;
    code[2] = 0x90;
    for (size_t i = 3; i < code.size(); ++i) code[i] = static_cast<uint8_t>(0x31 + i * 11);
    return code;
  }

  fs::path systemDisk_;
  fs::path usbDisk_;
  std::string MoreModules() const override { return "dcs.3=rmc,rmc\nsup.drm=drm,zsd\n"; }
  void InstallMore() override {
    InstallModules({"rmc", "rmd"}, {"krxxxrmc.msg", "krxxxrmd.msg"});
    fs::copy_file(KR_WIN_STAND_IN_MODULE, node_->Bin() / "krwinzsd.dll");
    const fs::path world = node_->World();
    fs::create_directories(world / "images");
    fs::create_directories(world / "volumes" / "e");
    struct Disk {
      uint32_t bus;
      const char* vendor;
      const char* product;
      char letter;
    };
    const Disk disks[] = {{11, "ATA", "System Disk", 'C'}, {7, "KRSIM", "USB Disk", 'E'}};
    std::string diskFile;
    std::string volumes;
    for (uint32_t n = 0; n < std::size(disks); ++n) {
      const std::string image = "images/disk" + std::to_string(n);
      std::ofstream(world / image).close();
      fs::resize_file(world / image, kDiskBytes);
      diskFile += "[" + std::to_string(n) + "]\nimage=" + image +
                  "\nbus=" + std::to_string(disks[n].bus) + "\nvendor=" + disks[n].vendor +
                  "\nproduct=" + disks[n].product + "\nrevision=1.0\nserial=\n";
      char guid[64];
      std::snprintf(guid, sizeof guid, "{%08x-0000-0000-0000-%012x}", 0xa0000000u + n, n);
      const bool usb = disks[n].letter == 'E';
      const uint64_t start = usb ? kPartitionStart : 0;
      const uint64_t end = usb ? kSecondStart : kDiskBytes;
      volumes += std::string("[") + guid + "]\nletter=" + disks[n].letter +
                 "\nextent=" + std::to_string(n) + "," + std::to_string(start) + "," +
                 std::to_string(end - start) + "\ndrive=3\n";
    }
    systemDisk_ = world / "images" / "disk0";
    WriteSectorZero(systemDisk_, BootCode());
    // Windows booted from the first volume, C:, a REG_SZ in the world's form (UTF-16 in hex).
    std::string partition;
    for (const char c : std::string("\\Device\\HarddiskVolume1") + '\0') {
      char unit[8];
      std::snprintf(unit, sizeof unit, "%02X00", static_cast<unsigned>(c));
      partition += unit;
    }
    std::ofstream(world / "registry")
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\Setup\nvalue=1\\t" << partition
        << "\\tSystemPartition\n";
    // The USB disk's partition table: E:'s partition first, not active, then one without a
    // volume that is; no boot code, a disk signature at 440.
    usbDisk_ = world / "images" / "disk1";
    Sector sector(kSector);
    const auto put32 = [&](size_t at, uint64_t value) {
      for (size_t i = 0; i < 4; ++i) sector[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put32(440, 0x4B52E001);
    sector[kFirstEntry + 4] = 0x07;
    put32(kFirstEntry + 8, kPartitionStart / kSector);
    put32(kFirstEntry + 12, (kSecondStart - kPartitionStart) / kSector);
    sector[kSecondEntry] = kActive;
    sector[kSecondEntry + 4] = 0x07;
    put32(kSecondEntry + 8, kSecondStart / kSector);
    put32(kSecondEntry + 12, (kDiskBytes - kSecondStart) / kSector);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    WriteSectorZero(usbDisk_, sector);
    std::ofstream(world / "disks") << diskFile;
    std::ofstream(world / "volumeset") << volumes;
    std::ofstream(world / "drives") << "[drives]\nC=volumes/c\nE=volumes/e\n";
    std::ofstream(node_->Tree() / "config" / "krdevices.ini") << "[Cartridge Devices]\n";
    // The volume functions the base DLL is to bind, beside the start-up's own.
    std::ofstream modules(world / "modules", std::ios::app);
    modules << "[C:\\Windows\\System32\\kernel32.dll]\nexport=GetVersionExA\n"
               "export=GetProductInfo\n";
    for (const char* function : {"FindFirstVolumeW", "FindNextVolumeW", "FindVolumeClose",
                                 "FindFirstVolumeMountPointW", "FindNextVolumeMountPointW",
                                 "FindVolumeMountPointClose", "GetVolumeNameForVolumeMountPointW",
                                 "GetVolumePathNameW", "GetVolumePathNamesForVolumeNameW"}) {
      modules << "export=" << function << "\n";
    }
  }

  // A client's make-bootable of E:'s drive, with the steps before it; the bootable step's line.
  Line MakeBootable(const std::vector<std::string>& before) {
    std::vector<std::string> steps = before;
    for (const char* step : {"alloc:KRSIM USB Disk (E%3A-)", "bootable:0", "release"}) {
      steps.push_back(step);
    }
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> ok = {"login", "alloc", "release"};
    if (!before.empty()) ok.push_back("imageopen");
    EXPECT_NO_FATAL_FAILURE(ExpectAllOk(lines, ok));
    const Line* bootable = Find(lines, "bootable");
    if (bootable == nullptr) {
      ADD_FAILURE() << Describe(lines);
      return Line{};
    }
    return *bootable;
  }

  std::string ImageCalls() {
    const std::vector<Line> lines = RunDcs({"imagecalls:" + std::to_string(node_->port())});
    const Line* calls = Find(lines, "imagecalls");
    if (calls == nullptr || calls->status != 0) {
      ADD_FAILURE() << Describe(lines);
      return "";
    }
    return calls->value;
  }
};

TEST_F(WindowsRemovableDiskTest, TheUsbDisksVolumeIsHandedToTheRemovableDiskDriverAndMadeBootable) {
  ASSERT_NO_FATAL_FAILURE(Rescan());
  const std::string name = "KRSIM USB Disk (E:\\)";
  EXPECT_TRUE(WaitForLog("Rmc: Starting device " + name)) << Seen("Rmc:");
  EXPECT_TRUE(
      WaitForLog("Rmc:    With command line: -bind='rmc' -diskIndex='1' -partIndex='0' "
                 "-volumePath='\\\\?\\Volume{a0000001-0000-0000-0000-000000000001}' "
                 "-usablePath='E:\\' -hasRemovableCartridge='No' -scsiProduct='USB Disk' "
                 "-scsiVendor='KRSIM' -scsiRevision='1.0'"))
      << Seen("Rmc:");
  // The driver takes the volume from that command line: its instance runs and registers.
  EXPECT_TRUE(WaitForLog("Ins: Instance " + name + " of driver rmd has been started"))
      << Seen("Ins:") << Seen("Rmd:");
  EXPECT_TRUE(WaitForLog("Reg: Successfully registered object " + name)) << Seen("Reg:");
  // The system disk's fixed volume on its SATA bus is none.
  EXPECT_TRUE(win_node::Matching(Log(), "Rmc: Starting device ATA").empty()) << Seen("Rmc:");
  // The tape drives are there as before.
  EXPECT_TRUE(WaitForLog("Ioc: Loading device " + DeviceName(kDrive0))) << Seen("Ioc:");

  // Made bootable by a client (the catalog names the device with "-" for its "\\"): the driver
  // finds E: removable and partitioned and opens the node's recovery image. The service
  // refuses the first open: the driver says so, the client gets the status and nothing is
  // written.
  const Sector before = SectorZero(usbDisk_);
  const Line refused = MakeBootable({});
  EXPECT_EQ(refused.status, uint32_t{SVC_NOT_HANDLED}) << refused.value;
  EXPECT_TRUE(WaitForLog("Rmd: Failed to allocate image (status 3")) << Seen("Rmd:");
  EXPECT_TRUE(WaitForLog("Dcs: Make media bootable (3)")) << Seen("Dcs: Make");
  EXPECT_EQ(SectorZero(usbDisk_), before);

  // With the image there, it is extracted onto E:, the system disk's boot code goes into E:'s
  // sector 0 and E:'s partition becomes the only active one; the rest of the sector is kept.
  const std::string port = std::to_string(node_->port());
  const Line made =
      MakeBootable({"imageopen:" + port + ":" + kImageHandle + ":" + std::to_string(1 << 16)});
  EXPECT_EQ(made.status, 0u) << made.value;
  EXPECT_TRUE(WaitForLog("Dcs: Make media bootable (0)")) << Seen("Dcs: Make");
  Sector expected = BootCode();
  expected.insert(expected.end(), before.begin() + kBootCodeBytes, before.end());
  expected[kFirstEntry] = kActive;
  expected[kSecondEntry] = 0;
  EXPECT_EQ(SectorZero(usbDisk_), expected);
  Sector system = BootCode();
  system.resize(kSector);
  EXPECT_EQ(SectorZero(systemDisk_), system);
  // The image service saw both opens (kind 5 asks for no flags), the extraction of the image
  // it handed out onto the usable path with option 0, and its release.
  const std::string handle = kImageHandle;
  EXPECT_EQ(ImageCalls(), "1/0/0/0/|1/0/0/0/|4/0/" + handle + "/0/E:\\|2/0/" + handle + "/0/");
}

}  // namespace
