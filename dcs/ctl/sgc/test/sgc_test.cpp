// The pass-through controller in a kernel of its own over the simulator's world: driver
// instances created from discovery with their command lines (test modules stand in for the
// tape and loader drivers), kept, replaced and released across rescans, and device access
// with the SCSI command record carried to the simulated targets and back.
//
// The kernel runs beneath a root prefix whose tree mirrors the real one (links) except
// sys/class/scsi_generic, sys/devices and proc/scsi, which the world keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "crsfixture.h"
#include "dcs/driver.h"
#include "memdrive.h"
#include "scsisim.h"
#include "sgc_int.h"
#include "sup/bytes.h"
#include "sup/osdsg.h"
#include "sup/profile.h"
#include "thread_int.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;

// Runs the controller against simulated SCSI devices and checks the slots, the driver instances
// and the replies. The fixture builds a root tree, registers the controller and three test driver
// modules, attaches a simulated world and starts one "sgc" instance. A test then adds targets to
// the world, calls Rescan, and compares the controller's live slots with what the test drivers
// recorded through g_started when they were started. Device commands go from Open, which yields a
// reference, to Execute, which builds the record that carries it. Later fixtures swap the attached
// world for one named in the profile or for a hand-written backend.
constexpr scsisim::Address kTapeAddress = {0, 0, 1, 0};
constexpr scsisim::Address kChangerAddress = {0, 0, 2, 0};

// What a test driver instance read from its start profile.
struct Started {
  std::string module;
  std::string name;
  SVC_HANDLE handle = 0;
  std::string bind;
  uint32_t address[4] = {};
  std::string serial;
  std::string line;  // the command line as the profile held it
};

// Points at the running fixture's started_ from SetUp to TearDown. The driver entries are plain
// functions with no test object at hand, so this is how their records reach the test.
std::vector<Started>* g_started = nullptr;

SVC_VARIANT Handle(SVC_HANDLE handle) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = handle;
  return variant;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// The controller named by "bind", as a SCSI driver finds it.
uint32_t CallController(const std::string& bind, uint32_t code, SVC_VARIANT* arguments) {
  SVC_HANDLE controller = 0;
  // Looked up by name on each call, because the driver knows its controller just by the text of
  // its bind option and keeps no handle.
  const uint32_t status =
      SvcFindInstanceEx(bind.c_str(), nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                        INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &controller);
  if (status != SVC_OK) return status;
  return SvcCallDriverByHandle(controller, code, arguments);
}

// A driver that reads its command line, reserves its device at start and releases it at stop.
uint32_t TestDriver(const char* module, _tagSYSINS* instance, uint32_t code,
                    SVC_VARIANT* arguments) {
  SVC_INSTANCE_FACTS facts{};
  // Without an instance there is nothing to start or stop, so the call is accepted and does
  // nothing.
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return SVC_OK;
  if (code == IOCMD_START) {
    // At start the first argument carries the handle of the profile made from the command line.
    const SVC_HANDLE profile = arguments != nullptr ? arguments[0].value.handle : 0;
    Started started;
    started.module = module;
    started.name = facts.name;
    started.handle = facts.handle;
    char text[256] = {};
    EXPECT_EQ(SvcGetProfileString(profile, "", "bind", "", sizeof text, text), SVC_OK);
    started.bind = text;
    static constexpr const char* kKeys[] = {"adapter", "bus", "device", "lun"};
    // The default of 99 makes a missing key visible. With 0 as default, a lost adapter or bus
    // option would look like a correct address, since the tests use 0 for both.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(SvcGetProfileDword(profile, "", kKeys[i], 99, &started.address[i]), SVC_OK);
    }
    // The buffer still holds the bind name here, and clearing it keeps that text from passing for
    // a serial.
    std::memset(text, 0, sizeof text);
    EXPECT_EQ(SvcGetProfileString(profile, "", "serial", "", sizeof text, text), SVC_OK);
    started.serial = text;
    char line[1024] = {};
    EXPECT_EQ(SvcGetCommandLineFromProfile(profile, sizeof line, line), SVC_OK);
    started.line = line;
    // The caller goes in the second argument. The controller finds the slot by this instance
    // handle, so the slot must already know its instance while that instance is still starting.
    SVC_VARIANT reserve[2] = {SVC_VARIANT{}, Handle(facts.handle)};
    EXPECT_EQ(CallController(started.bind, SGC_IOCMD_RESERVE, reserve), SVC_OK);
    if (g_started != nullptr) g_started->push_back(started);
    return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  }
  if (code == IOCMD_STOP) {
    SVC_VARIANT release[2] = {SVC_VARIANT{}, Handle(facts.handle)};
    // Stop reads no profile, so the controller is named directly. The status is ignored because a
    // test may have released the reservation already, as ReservationGuardsExecute does.
    SUP_IGNORE_STATUS(CallController("sgc", SGC_IOCMD_RELEASE, release));
    return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  }
  return SVC_NOT_HANDLED;
}

// A module entry is not told which module it serves, so each module has its own entry that adds
// the name under which TestDriver records the start.
uint32_t TapeDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("std", instance, code, arguments);
}
uint32_t LoaderDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("sld", instance, code, arguments);
}
uint32_t RevDriver(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return TestDriver("rev", instance, code, arguments);
}

// The controller asks for driver modules by name, so the name here must stay "std", as "sld" and
// "rev" must below, for discovery to find these modules.
_tagSYSMOD g_tapeModule = {0,
                           DCS_CLASS_PHY_TAPE,
                           0,
                           "std",
                           MODULE_FLAG_REENTRANT,
                           "test",
                           "",
                           "",
                           TapeDriver,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           nullptr};
_tagSYSMOD g_loaderModule = {0,
                             DCS_CLASS_PHY_LOADER,
                             0,
                             "sld",
                             MODULE_FLAG_REENTRANT,
                             "test",
                             "",
                             "",
                             LoaderDriver,
                             nullptr,
                             nullptr,
                             0,
                             nullptr,
                             nullptr};
// As the REV driver: an optical drive by its type, though the device table asks for a tape.
_tagSYSMOD g_revModule = {0,
                          DCS_CLASS_PHY_OPTICAL,
                          0,
                          "rev",
                          MODULE_FLAG_REENTRANT,
                          "test",
                          "",
                          "",
                          RevDriver,
                          nullptr,
                          nullptr,
                          0,
                          nullptr,
                          nullptr};

// A processor device: it answers the common commands and has none of its own.
class Processor : public scsisim::Target {
 public:
  // Type 3 is the SCSI peripheral device type for processors. It is neither a tape, a changer nor
  // a CD-ROM, which is what lets the test show a device left without a driver.
  Processor() : Target("ACME", "P1", "PROC1", 0x03) {}

 private:
  Result Personality(Command&) override { return Result::kUnknown; }
  bool Ready(scsisim::Sense*) const override { return true; }
};

// Links for every entry of `real` but the excluded ones.
void Mirror(const fs::path& real, const fs::path& into, const std::vector<std::string>& own) {
  // Directories named in `own` get no link, so that a later call or the world can create them as
  // real directories under the root. Through a link, such writes would land in the system's own
  // tree.
  fs::create_directories(into);
  std::error_code ignored;
  // With the error code, a directory that cannot be opened yields an empty range and not an
  // exception.
  for (const auto& entry : fs::directory_iterator(real, ignored)) {
    const std::string name = entry.path().filename().string();
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    fs::create_symlink(entry.path(), into / name, ignored);
  }
}

// Holds what the tests share: the root tree, the world, the controller's handle and the list of
// started drivers. Derived fixtures change the world through AttachWorld and the profile through
// ProfileSections.
class SgcTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    // The calls go from the outside in. The root leaves out sys, the third call makes sys without
    // class and devices, and the fourth makes class without scsi_generic, so that just the
    // directories the world writes are missing.
    Mirror("/", root_.path(), {"proc", "sys"});
    Mirror("/proc", root_.path() / "proc", {"scsi"});
    Mirror("/sys", root_.path() / "sys", {"class", "devices"});
    Mirror("/sys/class", root_.path() / "sys/class", {"scsi_generic"});
    // Set before the kernel starts, so that the kernel runs beneath the prefix from its first file
    // access.
    ASSERT_EQ(PrvSetOsRootPrefix(root_.path().c_str()), SVC_OK);
    KernelTest::SetUp();
    // A fatal assertion ends just the function it stands in, so a failure in the base SetUp has to
    // be checked for here.
    if (HasFatalFailure()) return;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    for (const char* catalog : {"krxxxdcs.msg", "krxxxsgc.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
    }
    g_started = &started_;
    // The driver modules must be registered before a rescan, since a device whose module is not
    // found loses its slot.
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvSgcModule()->descriptor), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&g_tapeModule), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&g_loaderModule), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&g_revModule), SVC_OK);
    if (AttachWorld()) {
      world_ = std::make_unique<scsisim::World>(root_.path().string());
      world_->Attach();
    }
    // The instance is named "sgc", and that name is used three times over: as the profile section
    // of its settings, as the bind option of the drivers, and by TestDriver at stop.
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "sgc", "sgc", &controller_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(controller_, 0), SVC_OK);
  }

  void TearDown() override {
    // The controller goes first, while the driver modules are still registered, because its
    // release also takes down the driver instances held in its slots.
    if (controller_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(controller_));
    for (_tagSYSMOD* module :
         {&PrvSgcModule()->descriptor, &g_tapeModule, &g_loaderModule, &g_revModule}) {
      // A module without a handle is passed over, as when SetUp failed before registering it.
      if (module->moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(module));
    }
    g_started = nullptr;
    // The world outlives the controller's release, so nodes still open then are closed against a
    // world that exists.
    world_.reset();
    KernelTest::TearDown();
    ASSERT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
  }

  // Whether the test attaches a world of its own rather than one the profile names.
  virtual bool AttachWorld() const { return true; }

  // Turns the controller's handle into its instance object and takes the record from there. The
  // result points at the live record, so it is valid only until the instance is released.
  SGC_CONTROLLER* Controller() {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, controller_, &object), SVC_OK);
    SGC_CONTROLLER* controller = PrvSgcControllerOf(static_cast<_tagSYSINS*>(object));
    // Gives back the pointer taken above. The record itself stays, since it belongs to the
    // instance.
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, controller_, &object), SVC_OK);
    return controller;
  }

  // Serve handles a rescan before it looks at the arguments, so the number passed has no effect.
  uint32_t Rescan() {
    SVC_VARIANT argument = Number(0);
    return SvcCallDriverByHandle(controller_, SGC_IOCMD_RESCAN, &argument);
  }

  // The world takes ownership of the target. The assertion needs a function returning void, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop when the device could not be added.
  void AddTape(uint32_t node, const scsisim::Address& address, const std::string& serial) {
    ASSERT_TRUE(
        world_->Add(node, address, std::make_unique<scsisim::Tape>("ACME", "T100", serial)));
  }
  void AddChanger(uint32_t node, const scsisim::Address& address,
                  const std::string& serial = "LIB9") {
    ASSERT_TRUE(world_->Add(
        node, address,
        std::make_unique<scsisim::Changer>("ACME", "L10", serial, scsisim::Changer::Geometry{})));
  }

  // The occupied slot at the address, null when none.
  const SGC_SLOT* SlotAt(const scsisim::Address& address) {
    // Reads the live table without taking its lock, so it must not run beside a rescan. A later
    // rescan may change or clear the slot behind the returned pointer, which is why tests copy the
    // instance handle before they rescan.
    for (const SGC_SLOT& slot : Controller()->slots) {
      if (slot.inUse != 0 && std::equal(address.begin(), address.end(), slot.address)) {
        return &slot;
      }
    }
    return nullptr;
  }

  const Started* StartedAs(SVC_HANDLE handle) {
    // The result points into started_ and may dangle once another driver starts, because the list
    // can then move its elements.
    for (const Started& started : started_) {
      if (started.handle == handle) return &started;
    }
    return nullptr;
  }

  // Opens the slot for the caller as a driver's access does; the device reference.
  uint32_t Open(SVC_HANDLE caller, uint32_t* maxTransfer = nullptr) {
    // The caller's instance handle, third here, decides which slot is opened. The controller fills
    // in the last two: the device reference and the largest transfer.
    SVC_VARIANT arguments[5] = {SVC_VARIANT{}, Number(1), Handle(caller), SVC_VARIANT{},
                                SVC_VARIANT{}};
    EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_OPEN, arguments), SVC_OK);
    if (maxTransfer != nullptr) *maxTransfer = arguments[4].value.u32;
    EXPECT_EQ(arguments[3].type, SVC_VT_NUMBER);
    return arguments[3].value.u32;
  }

  // A command record as the SCSI library builds it, sent with the device reference.
  uint32_t Execute(uint32_t reference, std::vector<uint8_t> cdb, uint32_t direction, void* data,
                   uint32_t length, DCS_IOPB* record) {
    *record = DCS_IOPB{};
    // The record was cleared above, so a status or sense read after the call comes from this
    // command and not from an earlier one.
    uint8_t* bytes = record->bytes;
    bytes::PutU32(bytes + SCS_CMD_CODE, DCS_IOCMD_EXECUTE_SCSI);
    bytes::PutU32(bytes + SCS_CMD_TIMEOUT, 15000);
    const SVC_VARIANT token = Number(reference);
    // The reference travels as a whole variant, not as a bare number. It is copied bytewise
    // because its place in the byte record need not be aligned for the type.
    std::memcpy(bytes + SCS_CMD_TOKEN, &token, sizeof token);
    bytes::PutU32(bytes + SCS_CMD_CDB_LENGTH, static_cast<uint32_t>(cdb.size()));
    std::copy(cdb.begin(), cdb.end(), bytes + SCS_CMD_CDB);
    bytes::PutU32(bytes + SCS_CMD_DIRECTION, direction);
    bytes::PutU32(bytes + SCS_CMD_LENGTH, length);
    // The record holds the buffer's address, not its contents, so the buffer must stay valid until
    // the call returns.
    bytes::PutU64(bytes + SCS_CMD_BUFFER, reinterpret_cast<uintptr_t>(data));
    // The controller gets a pointer to the record and writes status, sense and the length moved
    // back into it, where the tests read them.
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = record;
    return SvcCallDriverByHandle(controller_, DCS_IOCMD_EXECUTE_SCSI, &argument);
  }

  osux_fixture::TempDir root_;
  std::vector<Started> started_;
  std::unique_ptr<scsisim::World> world_;
  SVC_HANDLE controller_ = 0;
};

TEST_F(SgcTest, RescanCreatesOneInstancePerDeviceWithItsCommandLine) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_NO_FATAL_FAILURE(AddChanger(1, kChangerAddress));
  ASSERT_EQ(Rescan(), SVC_OK);
  ASSERT_EQ(started_.size(), 2u);
  const SGC_SLOT* tape = SlotAt(kTapeAddress);
  const SGC_SLOT* changer = SlotAt(kChangerAddress);
  ASSERT_NE(tape, nullptr);
  ASSERT_NE(changer, nullptr);
  // Numbers begin at 1 because Add never hands out slot 0. The tape is at node 0 and the changer
  // at node 1, and they take slots 1 and 2.
  EXPECT_EQ(tape->number, 1u);
  EXPECT_EQ(changer->number, 2u);
  const Started* drive = StartedAs(tape->instance);
  const Started* loader = StartedAs(changer->instance);
  ASSERT_NE(drive, nullptr);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(drive->module, "std");
  // The instance name is made of vendor, product and serial from the device's replies.
  EXPECT_EQ(drive->name, "ACME T100 (Serial Number HU1234)");
  EXPECT_EQ(drive->bind, "sgc");
  EXPECT_EQ(std::vector<uint32_t>(drive->address, drive->address + 4),
            (std::vector<uint32_t>{0, 0, 1, 0}));
  EXPECT_EQ(drive->serial, "HU1234");
  // The address 0-0-1-0 appears as adapter, bus, device and lun in that order, so the tape's 1 is
  // its device number.
  EXPECT_EQ(drive->line, "-bind='sgc' -adapter=0 -bus=0 -device=1 -lun=0 -serial=HU1234");
  EXPECT_EQ(loader->module, "sld");
  EXPECT_EQ(loader->serial, "LIB9");
  EXPECT_EQ(std::vector<uint32_t>(loader->address, loader->address + 4),
            (std::vector<uint32_t>{0, 0, 2, 0}));
  // The slot is reserved because TestDriver reserved it during its start.
  EXPECT_EQ(tape->reserved, 1u);
}

TEST_F(SgcTest, PresentDeviceKeepsSlotAndInstanceTypeChangeReplacesIt) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_NO_FATAL_FAILURE(AddChanger(1, kChangerAddress));
  ASSERT_EQ(Rescan(), SVC_OK);
  // Handles are copied here, because SlotAt returns pointers into the table that the next rescan
  // works on.
  const SVC_HANDLE tapeInstance = SlotAt(kTapeAddress)->instance;
  const SVC_HANDLE changerInstance = SlotAt(kChangerAddress)->instance;
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(started_.size(), 2u) << "nothing started again";
  EXPECT_EQ(SlotAt(kTapeAddress)->instance, tapeInstance);
  EXPECT_EQ(SlotAt(kTapeAddress)->number, 1u);
  EXPECT_EQ(SlotAt(kChangerAddress)->instance, changerInstance);

  // The same address now answers as a changer: the tape driver goes, a loader driver comes.
  ASSERT_TRUE(world_->Remove(0));
  // The new device has node 5 where the old one had node 0. A slot is matched by address, so slot
  // 1 is kept and its node becomes 5, while the change of type replaces the instance.
  ASSERT_NO_FATAL_FAILURE(AddChanger(5, kTapeAddress, "LIB7"));
  ASSERT_EQ(Rescan(), SVC_OK);
  const SGC_SLOT* replaced = SlotAt(kTapeAddress);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->number, 1u);
  EXPECT_EQ(replaced->node, 5u);
  EXPECT_NE(replaced->instance, tapeInstance);
  // The tape driver's instance must be gone, not merely detached from the slot.
  EXPECT_EQ(SvcIsInstanceHandleValid(tapeInstance), 0u);
  ASSERT_NE(StartedAs(replaced->instance), nullptr);
  EXPECT_EQ(StartedAs(replaced->instance)->module, "sld");
  // Replacing one device leaves its neighbour's instance running.
  EXPECT_EQ(SlotAt(kChangerAddress)->instance, changerInstance);
}

TEST_F(SgcTest, DeviceWithoutModuleOrGoneFreesItsSlot) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_NO_FATAL_FAILURE(AddChanger(1, kChangerAddress));
  // With the "sld" module gone, the changer is still found and identified, but no driver can be
  // created for it.
  ASSERT_EQ(SvcDeregisterModule(&g_loaderModule), SVC_OK);
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(SlotAt(kChangerAddress), nullptr) << "no module: slot freed";
  EXPECT_EQ(trace_.Matching("Ioc: Error loading device ACME L10 (Serial Number LIB9):sld").size(),
            1u);
  ASSERT_NE(SlotAt(kTapeAddress), nullptr);
  // The failure stays with the changer, and the tape's driver still starts.
  EXPECT_EQ(started_.size(), 1u);

  // The module is there again: the device is examined afresh and gets the freed slot.
  ASSERT_EQ(memdrive::RegisterInProcess(&g_loaderModule), SVC_OK);
  ASSERT_EQ(Rescan(), SVC_OK);
  ASSERT_NE(SlotAt(kChangerAddress), nullptr);
  // Add takes the lowest free slot. Slot 1 still belongs to the tape, so the changer gets 2 again.
  EXPECT_EQ(SlotAt(kChangerAddress)->number, 2u);

  // A device that no row of the device table serves.
  ASSERT_TRUE(world_->Add(2, {0, 0, 4, 0}, std::make_unique<Processor>()));
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(SlotAt({0, 0, 4, 0}), nullptr);

  // Saved before the device goes, since afterwards no slot is left to read it from.
  const SVC_HANDLE tapeInstance = SlotAt(kTapeAddress)->instance;
  ASSERT_TRUE(world_->Remove(0));
  ASSERT_EQ(Rescan(), SVC_OK);
  EXPECT_EQ(SlotAt(kTapeAddress), nullptr);
  EXPECT_EQ(SvcIsInstanceHandleValid(tapeInstance), 0u);
}

// A REV drive answers as a CD-ROM device; the device table's row for its vendor and product
// gives it the REV driver, whose instances are optical drives, and it starts.
TEST_F(SgcTest, ARevDriveGetsAnInstanceOfTheRevDriver) {
  constexpr scsisim::Address kRevAddress = {0, 0, 4, 0};
  ASSERT_TRUE(
      world_->Add(3, kRevAddress, std::make_unique<scsisim::Rev>("Iomega", "RRD2", "RV77")));
  ASSERT_EQ(Rescan(), SVC_OK);
  const SGC_SLOT* slot = SlotAt(kRevAddress);
  ASSERT_NE(slot, nullptr) << testing::PrintToString(trace_.Matching("Ioc:"));
  const Started* rev = StartedAs(slot->instance);
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->module, "rev");
  EXPECT_EQ(rev->name, "Iomega RRD2 (Serial Number RV77)");
  EXPECT_EQ(rev->line, "-bind='sgc' -adapter=0 -bus=0 -device=4 -lun=0 -serial=RV77");
  // The instance type must be the class of the module that was loaded, which is optical here.
  uint32_t type = 0;
  ASSERT_EQ(SvcGetInstanceTypeByHandle(slot->instance, &type), SVC_OK);
  EXPECT_EQ(type, uint32_t{DCS_CLASS_PHY_OPTICAL});
  EXPECT_TRUE(trace_.Matching("Ioc: Error loading device").empty());
}

// A serial that would reach the command line with a quote and an option of its own is left
// out; a clean one with a dot and a dash stays.
TEST_F(SgcTest, UnsafeSerialIsDropped) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "x\" -bind=y"));
  ASSERT_NO_FATAL_FAILURE(AddTape(1, {0, 0, 3, 0}, "AB-12.c_d"));
  ASSERT_EQ(Rescan(), SVC_OK);
  const Started* unsafe = StartedAs(SlotAt(kTapeAddress)->instance);
  ASSERT_NE(unsafe, nullptr);
  EXPECT_EQ(unsafe->serial, "");
  // The serial carried a bind option of its own, yet the driver must still be bound to "sgc".
  EXPECT_EQ(unsafe->bind, "sgc");
  const Started* clean = StartedAs(SlotAt({0, 0, 3, 0})->instance);
  ASSERT_NE(clean, nullptr);
  EXPECT_EQ(clean->serial, "AB-12.c_d");
}

// A node limit of 0 means that the node states none, and the configured 65536 applies. Otherwise
// the smaller value wins, so 1 MiB gives 65536 and 32768 stays, but a limit of 2048 is raised to
// 4096.
TEST(SgcLimitTest, TransferLimitFollowsTheNode) {
  EXPECT_EQ(PrvSgcTransferLimit(0, 65536), 65536u);
  EXPECT_EQ(PrvSgcTransferLimit(2048, 65536), 4096u);
  EXPECT_EQ(PrvSgcTransferLimit(1u << 20, 65536), 65536u);
  EXPECT_EQ(PrvSgcTransferLimit(32768, 65536), 32768u);
  EXPECT_EQ(PrvSgcTransferLimit(1u << 20, 262144), 262144u);
}

TEST_F(SgcTest, ReservationGuardsExecute) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_EQ(Rescan(), SVC_OK);
  // The caller is the tape driver's own instance, which already reserved the slot when it started.
  const SVC_HANDLE caller = SlotAt(kTapeAddress)->instance;
  uint32_t limit = 0;
  const uint32_t reference = Open(caller, &limit);
  EXPECT_EQ(reference, 1u);
  EXPECT_EQ(limit, SGC_DEFAULT_MAX_TRANSFER);

  SVC_VARIANT reserve[2] = {SVC_VARIANT{}, Handle(caller)};
  // A second reservation is refused even when it comes from the instance that holds the first.
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_RESERVE, reserve), SGC_ST_RESERVED);
  DCS_IOPB record;
  EXPECT_EQ(Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record), SVC_OK);
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_RELEASE, reserve), SVC_OK);
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_RELEASE, reserve), SGC_ST_NOT_RESERVED);
  // The node is still open at this point. It is the missing reservation that makes the same
  // command and reference fail.
  EXPECT_EQ(Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record),
            SVC_BAD_ARGUMENT);
  // Neither 0 nor 300 is a reference that Open handed out, and both are refused before a device is
  // reached.
  EXPECT_EQ(Execute(0, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Execute(300, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record), SVC_BAD_ARGUMENT);

  // The controller's own handle is a valid instance but belongs to no slot, so it cannot open or
  // reserve one.
  SVC_VARIANT stranger[5] = {SVC_VARIANT{}, Number(1), Handle(controller_), SVC_VARIANT{},
                             SVC_VARIANT{}};
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_OPEN, stranger), SGC_ST_NO_CALLER_SLOT);
  // Starting one element further puts the caller, third in the open call, into second place, where
  // a reservation expects it.
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_RESERVE, stranger + 1),
            SGC_ST_NO_CALLER_SLOT);
  SVC_VARIANT close = Number(0);
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_CLOSE, &close), SVC_BAD_ARGUMENT);
  close = Number(reference);
  // Closing does not need the reservation, which was given up above.
  EXPECT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_CLOSE, &close), SVC_OK);
  EXPECT_EQ(world_->OpenHandles(), 0u);
}

// Replies as the device gave them, and transport failures of the target as device statuses.
TEST_F(SgcTest, ExecuteCarriesTheRecordToTheDeviceAndBack) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_EQ(Rescan(), SVC_OK);
  const uint32_t reference = Open(SlotAt(kTapeAddress)->instance);
  DCS_IOPB record;
  uint8_t inquiry[128];
  std::memset(inquiry, 0xEE, sizeof inquiry);
  // An INQUIRY that allows for 128 bytes of reply.
  ASSERT_EQ(Execute(reference, {0x12, 0, 0, 0, 128, 0}, SCS_DIR_IN, inquiry, 128, &record), SVC_OK);
  EXPECT_EQ(record.bytes[SCS_CMD_STATUS], SCS_STATUS_GOOD);
  // The length field is overwritten with the bytes really moved: 128 asked less a residue of 32
  // gives 96.
  EXPECT_EQ(bytes::GetU32(record.bytes + SCS_CMD_LENGTH), 96u) << "asked less the residue";
  // Standard INQUIRY data holds the product name from byte 16 on.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 16, 4), "T100");

  // Six zero bytes are TEST UNIT READY. The call succeeds because the device did answer, and its
  // complaint is found in the record's status and sense.
  ASSERT_EQ(Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record), SVC_OK);
  EXPECT_EQ(record.bytes[SCS_CMD_STATUS], SCS_STATUS_CHECK_CONDITION);
  // The top bit of the first sense byte is a validity flag and is masked off; 0x70 then means
  // current error in fixed format.
  EXPECT_EQ(record.bytes[SCS_CMD_SENSE] & 0x7F, 0x70);
  EXPECT_EQ(record.bytes[SCS_CMD_SENSE + 12], 0x3A);  // no medium

  struct Injected {
    uint32_t transport;
    uint32_t status;
  };
  // Unlike a check condition, a failure of the transport becomes the status of the call itself.
  for (const Injected& injected :
       {Injected{OSD_SG_ST_TRANSPORT, OSD_SG_ST_TRANSPORT},
        Injected{OSD_SG_ST_TIMEOUT, OSD_SG_ST_TIMEOUT}, Injected{OSD_SG_ST_GONE, OSD_SG_ST_GONE}}) {
    scsisim::Fault fault;
    fault.transport = injected.transport;
    world_->At(0)->AddFault(fault);
    EXPECT_EQ(Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record),
              injected.status);
  }
  ASSERT_TRUE(world_->Remove(0));
  // The reference and the open node outlive the device, so the command is still accepted and then
  // reports the device gone.
  EXPECT_EQ(Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record),
            OSD_SG_ST_GONE);
  // An empty command is refused before it is sent, so the answer is a bad argument although the
  // device is gone.
  EXPECT_EQ(Execute(reference, {}, SCS_DIR_NONE, nullptr, 0, &record), SVC_BAD_ARGUMENT);
}

// The SCSI part of a driver instance, its commands going to the controller as the SCSI class
// passes them on.
struct BoundDevice {
  SCS_DEVICE device;
  SVC_HANDLE controller;
};

// Sense decoding is answered here because it needs the SCSI device record, which the controller
// does not have. Other commands go on to the controller unchanged.
uint32_t ForwardToController(void* context, uint32_t command, SVC_VARIANT* arguments) {
  auto* bound = static_cast<BoundDevice*>(context);
  if (command == DCS_IOCMD_DECODE_SENSE) {
    return PrvDecodeSense(&bound->device, static_cast<DCS_IOPB*>(arguments[0].value.pointer));
  }
  return SvcCallDriverByHandle(bound->controller, command, arguments);
}

// The library's waits and the world's motions run on one virtual clock.
std::atomic<uint64_t> g_virtualMs{0};
// Stands in for the kernel's sleep: it returns at once and moves the clock on by the time asked
// for, so long waits take no real time.
void AdvanceVirtualClock(uint32_t milliseconds, void*) {
  g_virtualMs += milliseconds;
}
uint64_t VirtualNow(void*) {
  return g_virtualMs.load();
}

// The command library's builders, their access token, sense decoding and motion wait,
// through the controller to the simulated drive: blocks written and read back byte for byte.
TEST_F(SgcTest, TheScsiLibraryRunsOverTheController) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_EQ(Rescan(), SVC_OK);
  // The sleep hook belongs to the whole process and is taken out again at the end of the test.
  PrvSetKernelSleep(AdvanceVirtualClock, nullptr);
  // The world reads the clock that the sleeps move forward. On separate clocks, a wait would never
  // see a motion finish.
  world_->SetClock(&VirtualNow, nullptr);
  world_->SetMotionDelay(20000);
  auto bound = std::make_unique<BoundDevice>();
  ScsInitDevice(&bound->device, DCS_CLASS_PHY_TAPE, "ACME T100");
  // Must be the instance in the tape's slot, because opening looks up the slot by its caller.
  bound->device.instanceHandle = SlotAt(kTapeAddress)->instance;
  bound->device.driver = &ForwardToController;
  // A plain pointer to the bound record, which must therefore stay in place for as long as the
  // device is in use.
  bound->device.driverContext = bound.get();
  bound->controller = controller_;
  SCS_DEVICE* device = &bound->device;
  ASSERT_EQ(ScsStartDeviceAccess(device, SCS_ACCESS_EXCLUSIVE), SVC_OK);
  EXPECT_EQ(device->maximumTransferSize, SGC_DEFAULT_MAX_TRANSFER);
  EXPECT_EQ(ScsTestUnitReadyEx(device, 0), SCS_ST_NO_MEDIUM);
  static_cast<scsisim::Tape*>(world_->At(0))->Insert({});
  // Inserting a medium leaves one unit attention pending. This call reports and thereby clears it,
  // so the next one finds the drive ready.
  EXPECT_EQ(ScsTestUnitReadyEx(device, 0), SCS_ST_UNIT_ATTENTION);
  ASSERT_EQ(ScsTestUnitReadyEx(device, 0), SVC_OK);
  ASSERT_EQ(ScsSetBlockSize(device, 512), SVC_OK);
  std::vector<uint8_t> data(4 * 512);
  // The byte values run 7, 38, 69 and on, wrapping at 256, so bytes lost or shifted by one would
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  ASSERT_EQ(ScsWriteBlock6(device, 0, 4, 512, data.data()), SVC_OK);
  // The immediate rewind moves for 20 s of the clock; the library's wait polls it out.
  const uint64_t before = g_virtualMs.load();
  ASSERT_EQ(ScsRewind(device), SVC_OK);
  // The wait must cover the 20 seconds of motion and may overrun them by one second at most.
  EXPECT_GE(g_virtualMs.load() - before, 20000u);
  EXPECT_LE(g_virtualMs.load() - before, 21000u);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(ScsReadBlock6(device, 0, 4, 512, back.data()), SVC_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ScsTransferred(&device->command), data.size());
  // Four blocks were written and read back, so a further read finds blank tape.
  EXPECT_EQ(ScsReadBlock6(device, 4, 1, 512, back.data()), SCS_ST_BLANK);
  EXPECT_EQ(ScsStopDeviceAccess(device), SVC_OK);
  EXPECT_EQ(world_->OpenHandles(), 0u);
  PrvSetKernelSleep(nullptr, nullptr);
}

// The world the system profile names: the OS layer loads the simulator's module, which reads
// the saved world and saves it again when its last node is closed.
class SgcNamedWorldTest : public SgcTest {
 protected:
  void SetUp() override {
    // This world exists just to be written out: it has its own root in scratch_, and what the test
    // finds later comes from the saved copy in world_dir_.
    scsisim::World saved((scratch_.path() / "root").string());
    ASSERT_TRUE(
        saved.Add(4, kTapeAddress, std::make_unique<scsisim::Tape>("ACME", "T100", "W100")));
    ASSERT_EQ(saved.Save(world_dir_.path().string()), 0);
    const fs::path bin = install_fixture::ProgramDirectory(tree_.path());
    fs::create_directories(bin);
    // The library is linked into the program directory before the base SetUp starts the kernel and
    // the controller that will need it.
    fs::create_symlink(catalog_fixture::ProgramDirectory() / "libkrlinssm.so",
                       bin / "libkrlinssm.so");
    SgcTest::SetUp();
  }
  // No world is attached by the test, so the devices can come only from the one named in the
  // profile.
  bool AttachWorld() const override { return false; }
  std::string ProfileSections() const override {
    return "[scsiGeneric]\nworld=" + world_dir_.path().string() + "\n";
  }

  osux_fixture::TempDir scratch_;
  osux_fixture::TempDir world_dir_;
};

TEST_F(SgcNamedWorldTest, TheNamedWorldIsLoadedAndSaved) {
  ASSERT_EQ(Rescan(), SVC_OK);
  const SGC_SLOT* slot = SlotAt(kTapeAddress);
  ASSERT_NE(slot, nullptr);
  // The node number comes from the saved world, where the tape was added as node 4.
  EXPECT_EQ(slot->node, 4u);
  const Started* drive = StartedAs(slot->instance);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->serial, "W100");
  EXPECT_TRUE(fs::exists(root_.path() / "sys/class/scsi_generic/sg4/device/type"));

  // Once its last node is closed the world is saved; a fresh world reads it back.
  const uint32_t reference = Open(slot->instance);
  DCS_IOPB record;
  // The status of the call is left aside, because the check condition in the record already proves
  // that the command reached the drive.
  static_cast<void>(Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record));
  EXPECT_EQ(record.bytes[SCS_CMD_STATUS], SCS_STATUS_CHECK_CONDITION) << "no medium yet";
  // Four header bytes, the last of them giving 8 bytes of block descriptor, and then that
  // descriptor. Its final three bytes are the block length: 0x000200 is 512.
  uint8_t parameters[12] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x02, 0x00};  // block length 512
  // MODE SELECT with 12 parameter bytes, which is the change that the saved world must show.
  ASSERT_EQ(Execute(reference, {0x15, 0x10, 0, 0, 12, 0}, SCS_DIR_OUT, parameters, 12, &record),
            SVC_OK);
  ASSERT_EQ(record.bytes[SCS_CMD_STATUS], SCS_STATUS_GOOD);
  SVC_VARIANT close = Number(reference);
  // Closes the last open node, which is what makes the module save its world.
  ASSERT_EQ(SvcCallDriverByHandle(controller_, SGC_IOCMD_CLOSE, &close), SVC_OK);
  // A different root keeps this world's tree apart from the one still in use by the kernel.
  scsisim::World reread((scratch_.path() / "again").string());
  ASSERT_EQ(reread.Load(world_dir_.path().string()), 0);
  ASSERT_NE(reread.At(4), nullptr);
  EXPECT_FALSE(static_cast<scsisim::Tape*>(reread.At(4))->Loaded());
  // The length set through the controller was saved and read back.
  EXPECT_EQ(reread.At(4)->BlockLength(), 512u);
}

// A device whose TEST UNIT READY runs until the test lets it end; its node's close notes
// whether a command was still running on it.
class HeldDevice {
 public:
  HeldDevice() {
    // The callbacks are plain functions without captures, so they reach the object through this
    // pointer. The object must not be moved while the backend is set.
    backend_.context = this;
    // The handle is the node's index plus 10, so node 0 opens as 10. A limit of 0 leaves the
    // configured transfer limit in force.
    backend_.open = [](void*, uint32_t index, int* handle, uint32_t* limit) {
      *handle = static_cast<int>(index) + 10;
      *limit = 0;
      return 0;
    };
    backend_.execute = [](void* context, int, OSD_SG_REQUEST* request) {
      return static_cast<HeldDevice*>(context)->Execute(request);
    };
    backend_.close = [](void* context, int) {
      auto* self = static_cast<HeldDevice*>(context);
      std::lock_guard<std::mutex> hold(self->lock_);
      // Taken under the same lock as the flag set by Execute, so a close during a command is
      // noticed whichever thread gets there first.
      if (self->running_) self->closedWhileRunning_ = true;
      return 0;
    };
  }
  const OSD_SG_BACKEND* backend() const { return &backend_; }

  void WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    // The flag is tested as well as the signal, so a command that began before this call is not
    // missed.
    ASSERT_TRUE(changed_.wait_for(hold, std::chrono::seconds(30), [&] { return running_; }));
  }
  void Let() {
    std::lock_guard<std::mutex> hold(lock_);
    // Stays set, so a command that arrives after this ends without being held.
    let_ = true;
    changed_.notify_all();
  }
  bool ClosedWhileRunning() {
    std::lock_guard<std::mutex> hold(lock_);
    return closedWhileRunning_;
  }

 private:
  int Execute(OSD_SG_REQUEST* request) {
    // INQUIRY is answered at once, since discovery sends it before the test can let anything end.
    if (request->cdb[0] == 0x12) {
      auto* inquiry = static_cast<uint8_t*>(request->data);
      std::memset(inquiry, 0, request->length);
      // Device type 1 is a tape, so the controller creates the "std" driver for it.
      inquiry[0] = 0x01;
      // The vendor name is padded to 8 characters and the product name to 16, which fills the 24
      // bytes from offset 8.
      std::memcpy(inquiry + 8, "ACME    T100            ", 24);
      // The reply counts as 36 bytes long: a request for 96 leaves a residue of 60, and one for 36
      // or fewer leaves none.
      request->residue = request->length > 36 ? request->length - 36 : 0;
      return 0;
    }
    // Waiting on the condition gives up this lock, so Let and the close callback can run while the
    // command is held.
    std::unique_lock<std::mutex> hold(lock_);
    running_ = true;
    changed_.notify_all();
    // Bounded: a test that never lets the command end fails on its own wait.
    changed_.wait_for(hold, std::chrono::seconds(30), [&] { return let_; });
    running_ = false;
    return 0;
  }

  OSD_SG_BACKEND backend_{};
  std::mutex lock_;
  std::condition_variable changed_;
  bool running_ = false;
  bool let_ = false;
  bool closedWhileRunning_ = false;
};

class SgcHeldCommandTest : public SgcTest {
 protected:
  void SetUp() override {
    SgcTest::SetUp();
    if (HasFatalFailure()) return;
    // The world only keeps the class entries; the held device answers the commands.
    world_ = std::make_unique<scsisim::World>(root_.path().string());
    ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
    SvcExtSgSetBackend(held_.backend());
  }
  void TearDown() override {
    // Comes first, so that a command still held cannot keep the controller's release waiting.
    held_.Let();
    SgcTest::TearDown();
    // The backend is removed after the controller has closed its nodes through it, and before
    // held_ is destroyed.
    SvcExtSgSetBackend(nullptr);
  }
  bool AttachWorld() const override { return false; }

  HeldDevice held_;
};

// The node goes only after the command running on it has ended. The close is given a while to
// run ahead of the command; it is let end at the latest then.
TEST_F(SgcHeldCommandTest, ClosingWaitsForTheRunningCommand) {
  ASSERT_EQ(Rescan(), SVC_OK);
  ASSERT_NE(SlotAt(kTapeAddress), nullptr);
  const uint32_t reference = Open(SlotAt(kTapeAddress)->instance);
  DCS_IOPB record;
  uint32_t executed = 0;
  // Runs on its own thread because the call does not return until the device lets the command end.
  std::thread command([&] {
    executed = Execute(reference, {0, 0, 0, 0, 0, 0}, SCS_DIR_NONE, nullptr, 0, &record);
  });
  // The close must start after the command is running on the device, or there would be nothing for
  // it to wait for.
  ASSERT_NO_FATAL_FAILURE(held_.WaitUntilHeld());
  blocked_thread::Call closing([&] {
    SVC_VARIANT argument = Number(reference);
    return SvcCallDriverByHandle(controller_, SGC_IOCMD_CLOSE, &argument);
  });
  // Shows the close is blocked while the command is held; the next check shows it has not
  // returned.
  EXPECT_TRUE(closing.WaitUntilBlocked());
  EXPECT_FALSE(closing.Ended()) << "the close did not wait";
  held_.Let();
  // Joined before `executed` is read, since the other thread writes it without a lock.
  command.join();
  EXPECT_EQ(executed, SVC_OK);
  EXPECT_EQ(closing.Result(), SVC_OK);
  // The device's own view of the order: its close callback never ran during a command.
  EXPECT_FALSE(held_.ClosedWhileRunning());
}

class SgcNoSerialTest : public SgcTest {
 protected:
  // The section bears the instance's name, "sgc", which is where the controller looks for its
  // settings.
  std::string ProfileSections() const override { return "[sgc]\ndisableSerialCheck=yes\n"; }
};

TEST_F(SgcNoSerialTest, DisabledSerialCheckLeavesTheSerialEmpty) {
  ASSERT_NO_FATAL_FAILURE(AddTape(0, kTapeAddress, "HU1234"));
  ASSERT_EQ(Rescan(), SVC_OK);
  const Started* drive = StartedAs(SlotAt(kTapeAddress)->instance);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->serial, "");
  // The serial option stays on the command line with nothing after it; it is not left out.
  EXPECT_EQ(drive->line, "-bind='sgc' -adapter=0 -bus=0 -device=1 -lun=0 -serial=");
  // Without a serial the name is told apart by the address, here 0.0.1.0.
  EXPECT_EQ(drive->name, "ACME T100 (0.0.1.0)");
}

}  // namespace
