// The Windows pass-through controller's rescan in a kernel of the test's own over a stand-in
// world whose SCSI ports carry simulated targets: one driver instance per device with its
// command line (test modules stand in for the tape, loader, REV and optical drivers), kept
// while the device stays, replaced when its type changes, released when it goes; the scan by
// device names where the Windows version or the setting asks for it; and the removable-storage
// service switched off once at pre-registration.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dcs/driver.h"
#include "global_int.h"
#include "ioc_int.h"
#include "kernel_world.h"
#include "machine_world.h"
#include "scsisim.h"
#include "sup/instance.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32port.h"

namespace {

constexpr char kWindows7[] = "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n";
constexpr char kWindows2000[] = "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\nproduct=3\n";

// What the stand-in drivers were started with: "module command line" by instance name.
kernel_world::Driven* g_driven = nullptr;

uint32_t TestDriver(const char* module, _tagSYSINS* instance, uint32_t code,
                    SVC_VARIANT* arguments) {
  return kernel_world::RecordingDriver(g_driven, module, instance, code, arguments);
}

uint32_t TapeDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("std", instance, code, arguments);
}
uint32_t LoaderDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("sld", instance, code, arguments);
}
uint32_t RevDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("rev", instance, code, arguments);
}
uint32_t OpticalDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("smm", instance, code, arguments);
}

_tagSYSMOD Module(uint32_t type, const char* name, SVC_IO_ENTRY entry) {
  return {0,       type, 0,       name,   MODULE_FLAG_REENTRANT, "test", "", "", entry, nullptr,
          nullptr, 0,    nullptr, nullptr};
}
_tagSYSMOD g_tapeModule = Module(DCS_CLASS_PHY_TAPE, "std", TapeDriver);
_tagSYSMOD g_loaderModule = Module(DCS_CLASS_PHY_LOADER, "sld", LoaderDriver);
_tagSYSMOD g_revModule = Module(DCS_CLASS_PHY_OPTICAL, "rev", RevDriver);
_tagSYSMOD g_opticalModule = Module(DCS_CLASS_PHY_OPTICAL, "smm", OpticalDriver);

class IocRescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driven_.running.clear();
    driven_.stopped.clear();
    g_driven = &driven_;
    kernel_ = std::make_unique<kernel_world::KernelWorld>("ioc");
  }

  void TearDown() override {
    if (controller_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(controller_));
    controller_ = 0;
    ports_.Detach();
    kernel_.reset();
    g_driven = nullptr;
  }

  // A started kernel on a world of the version with the SCSI devices `scsi` (the world's
  // file) and more world files, and the controller's instance "ioc" with the settings.
  void Start(const std::string& scsi, const std::string& settings = "",
             const char* version = kWindows7, std::map<std::string, std::string> files = {}) {
    files.emplace("version", version);
    files.emplace("scsi", scsi);
    ASSERT_NO_FATAL_FAILURE(kernel_->OpenWorld(files));
    ports_.Attach();
    ASSERT_NO_FATAL_FAILURE(
        kernel_->StartKernel({"krxxxioc.msg"}, "[ioc]\n" + settings,
                             {&PrvIocModule()->descriptor, &g_tapeModule, &g_loaderModule,
                              &g_revModule, &g_opticalModule}));
    for (uint32_t traceClass : {IOC_TRACE_IOC, IOC_TRACE_IOCNAME, IOC_TRACE_IOCSETD}) {
      ASSERT_EQ(SvcEnableMessage(traceClass), SVC_OK);
    }
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    ASSERT_EQ(
        SvcAllocateAndStartInstance(profile, 0, DCS_CLASS_CONTROLLER, "ioc", "ioc", &controller_),
        SVC_OK);
    ASSERT_EQ(SvcCloseProfile(profile), SVC_OK);
  }

  uint32_t Rescan(uint32_t reenumerate = 0) {
    SVC_VARIANT arguments[1] = {};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = reenumerate;
    return SvcCallDriverByHandle(controller_, IOC_IOCMD_RESCAN, arguments);
  }

  IOC_CONTROLLER* Controller() {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, controller_, &object), SVC_OK);
    IOC_CONTROLLER* controller = PrvIocControllerOf(static_cast<_tagSYSINS*>(object));
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, controller_, &object), SVC_OK);
    return controller;
  }

  // The name of a driver instance, empty for none.
  static std::string NameOf(SVC_HANDLE instance) {
    void* object = nullptr;
    if (instance == 0 ||
        SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object) != SVC_OK) {
      return "";
    }
    SVC_INSTANCE_FACTS facts{};
    std::string name;
    if (SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts) == SVC_OK) {
      name = facts.name;
    }
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    return name;
  }

  // The occupied slots as "number:address:path:instance name" lines.
  std::string Table() {
    std::vector<std::pair<std::string, SVC_HANDLE>> slots;
    IOC_CONTROLLER* controller = Controller();
    {
      std::lock_guard<std::mutex> hold(controller->lock);
      for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
        const IOC_DEVICE_ENTRY& slot = controller->slots[n];
        if (slot.inUse == 0) continue;
        slots.emplace_back(std::to_string(n) + ":" + std::to_string(slot.address[0]) + "." +
                               std::to_string(slot.address[1]) + "." +
                               std::to_string(slot.address[2]) + "." +
                               std::to_string(slot.address[3]) + ":" + slot.path + ":",
                           slot.loaded != 0 ? slot.instance : 0);
      }
    }
    std::string text;
    for (const auto& [head, instance] : slots) text += head + NameOf(instance) + "\n";
    return text;
  }
  SVC_HANDLE InstanceOf(uint32_t slot) { return Controller()->slots[slot].instance; }

  std::map<std::string, std::string> Running() { return driven_.Running(); }
  std::vector<std::string> Stopped() { return driven_.Stopped(); }
  size_t Lines(const std::string& text) { return kernel_->Lines(text); }

  std::unique_ptr<kernel_world::KernelWorld> kernel_;
  kernel_world::Driven driven_;
  scsisim::W32Ports ports_;
  SVC_HANDLE controller_ = 0;
  scsisim::Tape tape_{"KRSIM", "TAPE-1", "T0001"};
  scsisim::Changer changer_{"KRSIM", "LOADER-1", "C0001", scsisim::Changer::Geometry{}};
};

constexpr char kTapeAndChanger[] = "[2.0.3.0]\nname=Tape0\nclaimed=1\n[2.1.4.0]\nname=Changer0\n";

TEST_F(IocRescanTest, EachPortUnitGetsAnInstanceOfItsDriverWithItsCommandLine) {
  ports_.Add(2, 0, 3, 0, &tape_);
  ports_.Add(2, 1, 4, 0, &changer_);
  ASSERT_NO_FATAL_FAILURE(Start(kTapeAndChanger));
  ASSERT_EQ(Rescan(), SVC_OK);
  // Golden lines: the controller's own name, the address and the serial, unquoted.
  EXPECT_EQ(Running(), (std::map<std::string, std::string>{
                           {"KRSIM TAPE-1 (Serial Number T0001)",
                            "std -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=T0001"},
                           {"KRSIM LOADER-1 (Serial Number C0001)",
                            "sld -bind='ioc' -adapter=2 -bus=1 -device=4 -lun=0 -serial=C0001"}}));
  EXPECT_EQ(Table(),
            "1:2.0.3.0:\\\\.\\SCSI2::KRSIM TAPE-1 (Serial Number T0001)\n"
            "2:2.1.4.0:\\\\.\\SCSI2::KRSIM LOADER-1 (Serial Number C0001)\n");
  EXPECT_EQ(Lines("Ioc: Loading device KRSIM TAPE-1 (Serial Number T0001):std:\\\\.\\SCSI2:"), 1u);
  // The ports that do not exist are passed over without a line.
  EXPECT_EQ(Lines("Ioc: Failed to open port"), 0u);
  EXPECT_EQ(Lines("Ioc: Error loading device"), 0u);
}

TEST_F(IocRescanTest, APresentDeviceKeepsSlotAndInstanceATypeChangeReplacesIt) {
  ports_.Add(2, 0, 3, 0, &tape_);
  ports_.Add(2, 1, 4, 0, &changer_);
  ASSERT_NO_FATAL_FAILURE(Start(kTapeAndChanger));
  ASSERT_EQ(Rescan(), SVC_OK);
  const std::string table = Table();
  const SVC_HANDLE tape = InstanceOf(1);
  const SVC_HANDLE changer = InstanceOf(2);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Table(), table);
  EXPECT_EQ(InstanceOf(1), tape);
  EXPECT_EQ(InstanceOf(2), changer);
  EXPECT_TRUE(Stopped().empty());

  // The tape's address now answers as a changer: the tape driver goes, a loader comes.
  scsisim::Changer other{"KRSIM", "LOADER-2", "C0002", scsisim::Changer::Geometry{}};
  ports_.Add(2, 0, 3, 0, &other);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Table(),
            "1:2.0.3.0:\\\\.\\SCSI2::KRSIM LOADER-2 (Serial Number C0002)\n"
            "2:2.1.4.0:\\\\.\\SCSI2::KRSIM LOADER-1 (Serial Number C0001)\n");
  EXPECT_EQ(SvcIsInstanceHandleValid(tape), 0u);
  EXPECT_EQ(InstanceOf(2), changer);
  EXPECT_EQ(Stopped(), std::vector<std::string>{"KRSIM TAPE-1 (Serial Number T0001)"});
  EXPECT_EQ(Running().at("KRSIM LOADER-2 (Serial Number C0002)"),
            "sld -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=C0002");
}

TEST_F(IocRescanTest, AGoneDeviceOrOneWithoutModuleFreesItsSlot) {
  ports_.Add(2, 0, 3, 0, &tape_);
  ports_.Add(2, 1, 4, 0, &changer_);
  ASSERT_NO_FATAL_FAILURE(Start(kTapeAndChanger));
  ASSERT_EQ(SvcDeregisterModule(&g_loaderModule), SVC_OK);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Table(), "1:2.0.3.0:\\\\.\\SCSI2::KRSIM TAPE-1 (Serial Number T0001)\n");
  EXPECT_EQ(Lines("Ioc: Error loading device KRSIM LOADER-1 (Serial Number C0001):sld"), 1u);

  // The module is there again: the device is examined afresh and takes the freed slot.
  ASSERT_EQ(kernel_->Register(&g_loaderModule), SVC_OK);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Table(),
            "1:2.0.3.0:\\\\.\\SCSI2::KRSIM TAPE-1 (Serial Number T0001)\n"
            "2:2.1.4.0:\\\\.\\SCSI2::KRSIM LOADER-1 (Serial Number C0001)\n");

  // Unplugged: the changer's instance stops at the next rescan and its slot is free.
  const SVC_HANDLE changer = InstanceOf(2);
  ports_.Remove(2, 1, 4, 0);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Table(), "1:2.0.3.0:\\\\.\\SCSI2::KRSIM TAPE-1 (Serial Number T0001)\n");
  EXPECT_EQ(SvcIsInstanceHandleValid(changer), 0u);
  EXPECT_EQ(Stopped(), std::vector<std::string>{"KRSIM LOADER-1 (Serial Number C0001)"});
}

// The driver instances do not reserve their devices here: the controller's stop still takes
// every instance it made (they are its own) with it.
TEST_F(IocRescanTest, TheControllersStopReleasesEveryInstanceItMade) {
  ports_.Add(2, 0, 3, 0, &tape_);
  ports_.Add(2, 1, 4, 0, &changer_);
  ASSERT_NO_FATAL_FAILURE(Start(kTapeAndChanger));
  ASSERT_EQ(Rescan(), SVC_OK);
  const SVC_HANDLE tape = InstanceOf(1);
  const SVC_HANDLE changer = InstanceOf(2);
  ASSERT_EQ(SvcStopAndReleaseInstance(controller_), SVC_OK);
  controller_ = 0;
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(Stopped().size(), 2u);
  EXPECT_EQ(SvcIsInstanceHandleValid(tape), 0u);
  EXPECT_EQ(SvcIsInstanceHandleValid(changer), 0u);
}

// A device that answers as a tape drive, whose identity-page INQUIRY waits inside it until the
// test lets it go.
class HeldTape : public scsisim::Target {
 public:
  HeldTape() : Target("KRSIM", "TAPE-1", "T0001", 0x01) {}
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return held_; });
  }
  void Let() {
    const std::lock_guard<std::mutex> hold(lock_);
    holding_ = false;
    changed_.notify_all();
  }

 protected:
  bool VpdPage(uint8_t page, std::vector<uint8_t>* bytes) const override {
    if (page == kIdentityPage) {
      std::unique_lock<std::mutex> hold(lock_);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(hold, std::chrono::seconds(10), [this] { return !holding_; });
    }
    return Target::VpdPage(page, bytes);
  }
  Result Personality(Command&) override { return Result::kUnknown; }
  bool Ready(scsisim::Sense*) const override { return true; }

 private:
  static constexpr uint8_t kIdentityPage = 0xDC;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable bool holding_ = true;
  mutable bool held_ = false;
};

TEST_F(IocRescanTest, ARescanThatComesWhileOneRunsReturnsAtOnce) {
  HeldTape tape;
  ports_.Add(2, 0, 3, 0, &tape);
  ASSERT_NO_FATAL_FAILURE(Start("[2.0.3.0]\n"));
  std::thread first([this] { EXPECT_EQ(Rescan(), SVC_OK); });
  ASSERT_TRUE(tape.WaitUntilHeld());
  EXPECT_EQ(Rescan(), SVC_OK);
  EXPECT_TRUE(Running().empty()) << "the second rescan loaded nothing";
  tape.Let();
  first.join();
  EXPECT_EQ(Running(), (std::map<std::string, std::string>{
                           {"KRSIM TAPE-1 (Serial Number T0001)",
                            "std -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=T0001"}}));
}

// Only a rescan asking for it has Plug and Play enumerate the devices again; the start always
// does. A re-enumeration begins by locating the root of the device tree.
TEST_F(IocRescanTest, OnlyARescanAskingForItHasPlugAndPlayEnumerateFirst) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  EXPECT_EQ(W32SimCallCount("CM_Locate_DevNodeW"), 1u);
  for (const auto& [asked, calls] : {std::pair<uint32_t, uint64_t>{0, 0}, {2, 0}, {1, 1}}) {
    SCOPED_TRACE(asked);
    const uint64_t before = W32SimCallCount("CM_Locate_DevNodeW");
    ASSERT_EQ(Rescan(asked), SVC_OK);
    EXPECT_EQ(W32SimCallCount("CM_Locate_DevNodeW") - before, calls);
  }
}

TEST_F(IocRescanTest, RevAndOpticalDrivesGetTheirDrivers) {
  scsisim::Rev rev{"Iomega", "RRD2", "RV77"};
  scsisim::Optical optical{"KRSIM", "OPTICAL-1", "O0001"};
  ports_.Add(3, 0, 1, 0, &rev);
  ports_.Add(3, 0, 2, 0, &optical);
  ASSERT_NO_FATAL_FAILURE(Start("[3.0.1.0]\n[3.0.2.0]\n"));
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Running(), (std::map<std::string, std::string>{
                           {"Iomega RRD2 (Serial Number RV77)",
                            "rev -bind='ioc' -adapter=3 -bus=0 -device=1 -lun=0 -serial=RV77"},
                           {"KRSIM OPTICAL-1 (Serial Number O0001)",
                            "smm -bind='ioc' -adapter=3 -bus=0 -device=2 -lun=0 -serial=O0001"}}));
}

TEST_F(IocRescanTest, ADisabledSerialCheckOrAnUnsafeSerialLeavesTheSerialEmpty) {
  struct Case {
    const char* settings;
    const char* serial;
    const char* name;
    const char* line;
    size_t dropped;
  };
  const Case cases[] = {
      {"disableSerialCheck=yes\n", "T0001", "KRSIM TAPE-1 (2.0.3.0)",
       "std -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=", 0},
      {"", "x\" -bind=y", "KRSIM TAPE-1 (2.0.3.0)",
       "std -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=", 1},
      {"", "AB-12.c_d", "KRSIM TAPE-1 (Serial Number AB-12.c_d)",
       "std -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=AB-12.c_d", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    TearDown();
    SetUp();
    scsisim::Tape tape{"KRSIM", "TAPE-1", c.serial};
    ports_.Add(2, 0, 3, 0, &tape);
    ASSERT_NO_FATAL_FAILURE(Start("[2.0.3.0]\n", c.settings));
    ASSERT_EQ(Rescan(), SVC_OK);
    EXPECT_EQ(Running(), (std::map<std::string, std::string>{{c.name, c.line}}));
    EXPECT_EQ(Lines("Ioc: Serial number of device at 2-0-3-0 dropped"), c.dropped);
    ports_.Remove(2, 0, 3, 0);
  }
}

// Up to Windows 2000, or with the setting, the devices are found by their class drivers' names
// and opened by them; later versions find them by their interfaces (none in this world) and
// the ports' units, opened through the port.
TEST_F(IocRescanTest, TheVersionOrTheSettingChoosesTheScanByDeviceNames) {
  struct Case {
    const char* version;
    const char* settings;
    const char* path;
  };
  const Case cases[] = {{kWindows2000, "", "\\\\.\\Tape0"},
                        {kWindows7, "forceOldDetectMode=yes\n", "\\\\.\\Tape0"},
                        {kWindows7, "", "\\\\.\\SCSI2:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + c.settings);
    TearDown();
    SetUp();
    ports_.Add(2, 0, 3, 0, &tape_);
    ASSERT_NO_FATAL_FAILURE(Start("[2.0.3.0]\nname=Tape0\nclaimed=1\n", c.settings, c.version));
    ASSERT_EQ(Rescan(), SVC_OK);
    EXPECT_EQ(Table(),
              "1:2.0.3.0:" + std::string(c.path) + ":KRSIM TAPE-1 (Serial Number T0001)\n");
    EXPECT_EQ(
        Lines("Ioc: Loading device KRSIM TAPE-1 (Serial Number T0001):std:" + std::string(c.path)),
        1u);
  }
}

// A USB tape drive as Windows shows it: a mass-storage device on a root hub's port, its tape
// interface a child of that device, reached through its own device and on no SCSI port. The
// walk and the interface make one slot at the USB address, whose instance gets the drive's
// serial; a second rescan keeps slot and instance.
TEST_F(IocRescanTest, AUsbTapeDriveIsFoundOnceAtItsUsbAddress) {
  constexpr char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";
  const std::string driverKey = std::string(kUsbClass) + "\\\\0007";
  constexpr char kDevice[] = "USBSTOR#TAPE#7&1#{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}";
  const std::string path = std::string("\\\\\\\\.\\\\") + kDevice;
  scsisim::Tape usbTape{"KRSIM", "TAPE-U", "U0001"};
  ports_.Add(2, 0, 6, 0, &usbTape);
  ports_.Add(2, 0, 3, 0, &tape_);
  ASSERT_NO_FATAL_FAILURE(Start(
      std::string("[2.0.3.0]\n[2.0.6.0]\nbus=7\nname=") + kDevice + "\n", "", kWindows7,
      {{"usb", "[controller PCI#VEN_3#A]\ndriverKey=" + std::string(kUsbClass) +
                   "\\\\0003\nrootHub=USB#ROOT#A\n[hub USB#ROOT#A]\nport=2 device tape\n"
                   "[device tape]\ndriverKey=" +
                   driverKey + "\nserial=USB-SERIAL\n"},
       {"devices",
        "[1]\nid=HTREE\\\\ROOT\\\\0\n[3]\nid=PCI\\\\VEN_3\\\\3&1\nclass=" + std::string(kUsbClass) +
            "\n[7]\nid=USB\\\\VID_1\\\\5&1\nparent=1\ndriver=" + driverKey +
            "\n[8]\nid=USBSTOR\\\\TAPE\\\\7&1\nparent=7\n"
            "interface={53F5630B-B6BF-11D0-94F2-00A0C91EFB8B} " +
            path + "\n"},
       {"registry", RegistryString("SYSTEM\\\\CurrentControlSet\\\\Enum\\\\PCI\\\\VEN_3\\\\3&1\\\\"
                                   "Device Parameters",
                                   "SymbolicName", "\\??\\PCI#VEN_3#A")}}));
  ASSERT_EQ(Rescan(), SVC_OK);
  const std::map<std::string, std::string> running = {
      {"KRSIM TAPE-1 (Serial Number T0001)",
       "std -bind='ioc' -adapter=2 -bus=0 -device=3 -lun=0 -serial=T0001"},
      {"KRSIM TAPE-U (Serial Number U0001)",
       "std -bind='ioc' -adapter=63 -bus=1 -device=2 -lun=0 -serial=U0001"}};
  EXPECT_EQ(Running(), running);
  const std::string table =
      "1:63.1.2.0:\\\\.\\USBSTOR#TAPE#7&1#{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}:"
      "KRSIM TAPE-U (Serial Number U0001)\n"
      "2:2.0.3.0:\\\\.\\SCSI2::KRSIM TAPE-1 (Serial Number T0001)\n";
  EXPECT_EQ(Table(), table);
  // No second slot for the drive at its port address, whose instance would then be refused.
  EXPECT_EQ(Lines("Ioc: Adding new device at path"), 2u);
  EXPECT_EQ(Lines("Ioc: Error loading device"), 0u);
  const SVC_HANDLE usb = InstanceOf(1);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(Table(), table);
  EXPECT_EQ(InstanceOf(1), usb);
  EXPECT_EQ(Running(), running);
  EXPECT_TRUE(Stopped().empty());
}

TEST_F(IocRescanTest, PreRegistrationDisablesTheRemovableStorageServiceOnceWhenAsked) {
  struct Case {
    const char* settings;
    bool recovery;          // the process runs in disaster-recovery mode
    const char* startType;  // the world's after two pre-registrations
    size_t lines;
  };
  const Case cases[] = {{"disableRemovableStorage=yes\n", false, "start=4", 1},
                        {"disableRemovableStorage=yes\n", true, "start=2", 0},
                        {"", false, "start=2", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.recovery ? " recovery" : ""));
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(
        Start("", c.settings, kWindows7, {{"services", "[NtmsSvc]\nstate=stopped\nstart=2\n"}}));
    const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
    if (c.recovery) SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(SvcCallDriverByHandle(controller_, IOC_IOCMD_PRE_REGISTER, nullptr), SVC_OK);
    }
    SvcGetGlobalDataEx()->startFlags.store(flags);
    std::ifstream in(kernel_->World() / "services");
    const std::string services((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(services.find(c.startType), std::string::npos) << services;
    EXPECT_EQ(Lines("Ioc: Disabling service NtmsSvc, start type was 2"), c.lines);
  }
}

}  // namespace
