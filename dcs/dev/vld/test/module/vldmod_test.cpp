// The virtual loader and drive modules in this process over the device controller's classes:
// a physical start creates the library and its drive, a move loads a cartridge, the drive
// writes and reads it as a tape, and a physical stop and start put it back in its drive with
// its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crsfixture.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "memdrive.h"
#include "refusing_catalog.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/taglist.h"
#include "sysctl_int.h"
#include "vdd_int.h"
#include "vddtape.h"
#include "vld_int.h"
#include "vldcmd.h"
#include "vldfmt.h"

namespace {

namespace fs = std::filesystem;

// Reads a file whole, for comparing it before and after a command; a file that cannot be opened
// gives an empty vector.
std::vector<char> FileBytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The handles form a chain: the device controller (dcs_) is the parent of the loader (loader_),
// and starting the loader makes the drive (drive_). The tests send commands to the loader or the
// drive, and TearDown takes the chain down from the loader up.
class LoaderModuleTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    for (const char* catalog : {"krxxxdcs.msg", "krxxxvld.msg", "krxxxvdd.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
    }
    // An empty device profile, so that drives start with their defaults until a test writes
    // settings for one.
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini") << "";
    devices_ = tree_.path() / "vdev";
    fs::create_directories(devices_);
    // The canonical form needs an existing path, hence after the directories are made. A later
    // test compares a library's folder with this path as text.
    devices_ = fs::canonical(devices_);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_VIRTUAL_DEVICES, devices_.c_str()), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvVldModule()->descriptor), SVC_OK);
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvVddModule()->descriptor), SVC_OK);
    // The library runs on the device controller's loader class, as the controller's instance.
    ASSERT_EQ(memdrive::RegisterInProcess(PrvDcsModuleInfo()), SVC_OK);
    PrvDcsSetCatalogCalls(&refusing_catalog::kCalls);
    {
      SVC_HANDLE profile = 0;
      ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
      const uint32_t started =
          SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "dcs", "dcs", &dcs_);
      // The profile is closed before the start is checked, because a failed ASSERT leaves SetUp at
      // once.
      SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
      ASSERT_EQ(started, SVC_OK);
    }
    // An instance that is never started keeps the drive module of this process registered
    // while the loader releases and makes its drives.
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "vdd", "spare", &spare_), SVC_OK);
    // Started as the device controller starts its loaders: the start alone opens the library
    // and makes its drive.
    {
      SVC_HANDLE profile = 0;
      ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
      const uint32_t started =
          SvcAllocateAndStartInstance(profile, dcs_, DCS_CLASS_VIR_LOADER, "vld", "lib1", &loader_);
      SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
      ASSERT_EQ(started, SVC_OK);
    }
    ASSERT_NO_FATAL_FAILURE(FindDrive());
  }

  void TearDown() override {
    // SetUp can stop half way, so a handle still 0 was never made and is skipped. Instances are
    // released before their modules are deregistered, and the loader before its parent.
    if (loader_ != 0) {
      SUP_IGNORE_STATUS(PhysicalStop());
      SUP_IGNORE_STATUS(SvcReleaseInstance(loader_));
    }
    if (spare_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(spare_));
    if (dcs_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(dcs_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(dcs_));
    }
    PrvDcsSetCatalogCalls(nullptr);
    for (DRV_MODULE* m : {PrvVldModule(), PrvVddModule()}) {
      if (m->descriptor.moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(&m->descriptor));
    }
    if (PrvDcsModuleInfo()->moduleHandle != 0) {
      SUP_IGNORE_STATUS(SvcDeregisterModule(PrvDcsModuleInfo()));
    }
    KernelTest::TearDown();
  }

  void PhysicalStart() {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    SVC_VARIANT v[1] = {};
    v[0].type = SVC_VT_HANDLE;
    v[0].value.handle = profile;
    ASSERT_EQ(SvcCallDriverByHandle(loader_, DCS_IOCMD_PHY_START, v), SVC_OK);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    // A physical start makes the drives anew, so the handle found earlier cannot be relied on
    // afterwards.
    ASSERT_NO_FATAL_FAILURE(FindDrive());
  }
  void FindDrive() {
    // Names count drives from 1 while elements count from 0: "lib1 - Device 1" is element 0.
    ASSERT_EQ(SvcFindInstanceEx("lib1 - Device 1", "vdd", nullptr, nullptr, nullptr, INSTANCE_ANY,
                                INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &drive_),
              SVC_OK);
  }
  // A second library, "lib2", started as the device controller starts its loaders, and its
  // drive.
  void StartSecondLibrary(SVC_HANDLE* loader, SVC_HANDLE* drive) {
    // TearDown knows the first library alone; a test that calls this must stop and release the
    // second itself.
    ASSERT_EQ(SvcAllocateInstance(dcs_, INSTANCE_ANY, "vld", "lib2", loader), SVC_OK);
    ASSERT_EQ(SvcStartInstance(*loader, 0), SVC_OK);
    ASSERT_EQ(SvcFindInstanceEx("lib2 - Device 1", "vdd", nullptr, nullptr, nullptr, INSTANCE_ANY,
                                INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, drive),
              SVC_OK);
  }
  uint32_t PhysicalStop() {
    SVC_VARIANT v[1] = {};
    return SvcCallDriverByHandle(loader_, DCS_IOCMD_PHY_STOP, v);
  }

  // The command code comes from the packet itself, so the call and the packet cannot disagree.
  uint32_t Send(SVC_HANDLE instance, DCS_IOPB* iopb) {
    SVC_VARIANT v[1] = {};
    v[0].type = SVC_VT_POINTER;
    v[0].value.pointer = iopb;
    return SvcCallDriverByHandle(instance, DcsIopbCode(iopb), v);
  }
  // Elements from 0 are drives, from 100 storage slots and from 1300 import/export slots. The
  // command's status is returned unchecked, since many tests expect a refusal.
  uint32_t Move(uint32_t from, uint32_t to) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, VLD_IOCMD_MOVE_MEDIA), SVC_OK);
    DcsIopbPut32(&iopb, DCS_IOPB_PARAMETERS + 8, from);
    DcsIopbPut32(&iopb, DCS_IOPB_PARAMETERS + 12, to);
    return Send(loader_, &iopb);
  }
  // full and home element of an element.
  uint32_t Element(uint32_t element, uint32_t* full, uint32_t* home) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, VLD_IOCMD_ELEMENT_STATUS), SVC_OK);
    DcsIopbPut32(&iopb, DCS_IOPB_PARAMETERS, element);
    // Both results are copied whatever the status, so they mean something after SVC_OK alone.
    const uint32_t status = Send(loader_, &iopb);
    *full = DcsIopbGet32(&iopb, DCS_IOPB_PARAMETERS + 4);
    *home = DcsIopbGet32(&iopb, DCS_IOPB_PARAMETERS + 8);
    return status;
  }
  // The two words are the first arguments of the command: the mode for an open, the kind and the
  // count for marks.
  uint32_t Drive(uint32_t code, uint32_t word0 = 0, uint32_t word1 = 0) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, word0);
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT + 4, word1);
    return Send(drive_, &iopb);
  }
  uint32_t Transfer(uint32_t code, uint32_t blockSize, uint32_t blocks, uint8_t* data,
                    uint32_t space, DCS_IOPB_TRANSFER* back) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    const DCS_IOPB_TRANSFER t{0, 0, blockSize, blocks, space, data};
    EXPECT_EQ(DcsClsPutIopbTransfer(&t, &iopb), SVC_OK);
    const uint32_t status = Send(drive_, &iopb);
    // The packet is read back on failure too, because a read that stops at a mark reports its
    // blocks along with the mark's status.
    EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, back), SVC_OK);
    return status;
  }

  fs::path devices_;
  SVC_HANDLE loader_ = 0;
  SVC_HANDLE drive_ = 0;
  SVC_HANDLE spare_ = 0;
  SVC_HANDLE dcs_ = 0;
};

TEST_F(LoaderModuleTest, StartCreatesTheLibraryAndItsDrive) {
  const fs::path inventory = devices_ / "lib1" / "inventory.control";
  ASSERT_TRUE(fs::exists(inventory));
  EXPECT_EQ(fs::file_size(inventory), 34074768u);
  std::ifstream profile(devices_ / "krmodules.ini");
  const std::string text((std::istreambuf_iterator<char>(profile)),
                         std::istreambuf_iterator<char>());
  // The first library takes id 1; InventoryIdsTakenAtOnceAreDistinct counts on from it.
  EXPECT_NE(text.find("inventoryId=1"), std::string::npos) << text;
  EXPECT_EQ(SvcIsInstanceRunningByHandle(drive_), 1u);
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, VLD_IOCMD_GET_GEOMETRY), SVC_OK);
  SVC_VARIANT v[2] = {};
  // Here the profile handle comes first, left at 0, and the packet second; the next test tries
  // both orders.
  v[0].type = SVC_VT_HANDLE;
  v[1].type = SVC_VT_POINTER;
  v[1].value.pointer = &iopb;
  ASSERT_EQ(SvcCallDriverByHandle(loader_, VLD_IOCMD_GET_GEOMETRY, v), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_PARAMETERS), 1u);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_PARAMETERS + 4), 25u);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_PARAMETERS + 8), 0u);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_PARAMETERS + 12), 0xE1u) << "bit 0x100 is not shown";
}

// A loader's start alone opens its library and starts its drives, with no physical start of
// the caller's; the geometry answers both argument orders: the device class's (IOPB first)
// and the library callers' (profile first).
TEST_F(LoaderModuleTest, AStartedLoaderHasItsLibraryAndDrivesAndAnswersTheClassGeometry) {
  SVC_HANDLE second = 0;
  SVC_HANDLE drive = 0;
  ASSERT_NO_FATAL_FAILURE(StartSecondLibrary(&second, &drive));
  EXPECT_TRUE(fs::exists(devices_ / "lib2" / "inventory.control"));
  for (const uint32_t iopbAt : {0u, 1u}) {
    DCS_IOPB iopb;
    ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_GEOMETRY), SVC_OK);
    SVC_VARIANT v[2] = {};
    // With iopbAt 0 the packet is argument 0 and the handle argument 1; with iopbAt 1 they swap.
    // The index 1 - iopbAt is the other place.
    v[1 - iopbAt].type = SVC_VT_HANDLE;
    v[iopbAt].type = SVC_VT_POINTER;
    v[iopbAt].value.pointer = &iopb;
    ASSERT_EQ(SvcCallDriverByHandle(second, DCS_IOCMD_PHY_GEOMETRY, v), SVC_OK) << iopbAt;
    EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_GEOMETRY), 1u) << iopbAt;
    EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_GEOMETRY + 4), 25u) << iopbAt;
  }
  SUP_IGNORE_STATUS(SvcStopInstance(second));
  EXPECT_EQ(SvcReleaseInstance(second), SVC_OK);
}

// A new library takes its drive and slot counts from its section of the profile it starts
// with; a library already made keeps its own, whatever the section says later.
TEST_F(LoaderModuleTest, ANewLibraryTakesItsCountsFromItsSection) {
  const auto put = [](const char* key, uint32_t value) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    EXPECT_EQ(SvcPutProfileDword(profile, "lib2", key, 0, value), SVC_OK);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  };
  // Unlike StartSecondLibrary, this passes an open profile to the start, which is where a new
  // library looks for its section.
  const auto start = [this](SVC_HANDLE* loader) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    const uint32_t started =
        SvcAllocateAndStartInstance(profile, dcs_, DCS_CLASS_VIR_LOADER, "vld", "lib2", loader);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
    ASSERT_EQ(started, SVC_OK);
  };
  const auto geometry = [](SVC_HANDLE loader, uint32_t* drives, uint32_t* slots) {
    DCS_IOPB iopb;
    ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_GEOMETRY), SVC_OK);
    SVC_VARIANT v[2] = {};
    v[0].type = SVC_VT_POINTER;
    v[0].value.pointer = &iopb;
    ASSERT_EQ(SvcCallDriverByHandle(loader, DCS_IOCMD_PHY_GEOMETRY, v), SVC_OK);
    *drives = DcsIopbGet32(&iopb, DCS_IOPB_GEOMETRY);
    *slots = DcsIopbGet32(&iopb, DCS_IOPB_GEOMETRY + 4);
  };
  // Written before lib2 is first started, since the counts are taken when the library is made.
  ASSERT_NO_FATAL_FAILURE(put("virtualTapeDrives", 2));
  ASSERT_NO_FATAL_FAILURE(put("virtualStorageSlots", 10));
  SVC_HANDLE second = 0;
  ASSERT_NO_FATAL_FAILURE(start(&second));
  uint32_t drives = 0, slots = 0;
  ASSERT_NO_FATAL_FAILURE(geometry(second, &drives, &slots));
  EXPECT_EQ(drives, 2u);
  EXPECT_EQ(slots, 10u);
  // Device 2 exists as an instance, so the count of 2 made a drive and is not merely reported.
  SVC_HANDLE drive = 0;
  EXPECT_EQ(SvcFindInstanceEx("lib2 - Device 2", "vdd", nullptr, nullptr, nullptr, INSTANCE_ANY,
                              INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &drive),
            SVC_OK);
  SUP_IGNORE_STATUS(SvcStopInstance(second));
  ASSERT_EQ(SvcReleaseInstance(second), SVC_OK);

  // The section now says 30 while the inventory made before says 10; the geometry must still
  // answer 10.
  ASSERT_NO_FATAL_FAILURE(put("virtualStorageSlots", 30));
  ASSERT_NO_FATAL_FAILURE(start(&second));
  ASSERT_NO_FATAL_FAILURE(geometry(second, &drives, &slots));
  EXPECT_EQ(drives, 2u);
  EXPECT_EQ(slots, 10u) << "a library made before keeps its counts";
  ASSERT_NO_FATAL_FAILURE(geometry(loader_, &drives, &slots));
  EXPECT_EQ(drives, 1u);
  EXPECT_EQ(slots, 25u) << "lib1, made without the keys, has the default counts";
  SUP_IGNORE_STATUS(SvcStopInstance(second));
  EXPECT_EQ(SvcReleaseInstance(second), SVC_OK);
}

// Libraries made at once take their inventory ids from one profile key: every read, increment
// and write back holds the device controller's lock, so no id is given twice or lost.
TEST_F(LoaderModuleTest, InventoryIdsTakenAtOnceAreDistinct) {
  // Eight threads take 25 ids each, 200 together. The first library already has 1, so the sorted
  // ids must run from 2 to 201 with no gap or repeat.
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kEach = 25;
  // Each thread appends to its own vector, so the threads share nothing but the key under test.
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        uint32_t id = 0;
        if (VldNextInventoryId(&id) == SVC_OK) ids[t].push_back(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& some : ids) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  // A failed call adds no id, so a failure in a thread shows here as a size below 200.
  ASSERT_EQ(all.size(), kThreads * kEach);
  // lib1's start took 1.
  for (uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 2) << i;
  std::ifstream profile(devices_ / "krmodules.ini");
  const std::string text((std::istreambuf_iterator<char>(profile)),
                         std::istreambuf_iterator<char>());
  // The key holds the last id given, not the next: 200 + 1 = 201.
  EXPECT_NE(text.find("inventoryId=" + std::to_string(kThreads * kEach + 1)), std::string::npos)
      << text;
}

TEST_F(LoaderModuleTest, MovesCheckTheirElements) {
  struct Case {
    uint32_t from, to, status;
  };
  const std::vector<Case> cases = {
      {100, 1, SVC_BAD_ARGUMENT},   // one drive only
      {125, 0, SVC_BAD_ARGUMENT},   // 25 slots: 100-124
      {1300, 0, SVC_BAD_ARGUMENT},  // no import/export slots
      {0, 101, 4019},               // the drive is empty
      {100, 101, 4020},             // slot 101 is full
  };
  // Each case is refused, so none changes the library for the next one. An element out of range
  // answers SVC_BAD_ARGUMENT, an empty source 4019 and a full target 4020.
  for (const Case& c : cases) EXPECT_EQ(Move(c.from, c.to), c.status) << c.from << " " << c.to;
  uint32_t full = 9, home = 9;
  EXPECT_EQ(Element(125, &full, &home), SVC_BAD_ARGUMENT);
  // Slot 100 was the source of two refused moves and must still hold its cartridge.
  ASSERT_EQ(Element(100, &full, &home), SVC_OK);
  EXPECT_EQ(full, 1u);
}

// The list commands fill the caller's tagged list with the cartridge records at their fixed
// offsets, each with its list of extent records, and give every item back.
TEST_F(LoaderModuleTest, CartridgeListCommandsFillAndReleaseATaggedList) {
  // A foreign cartridge in the library's first storage folder: nothing is written through
  // the library, so the list does not hang on the disk's free space.
  std::vector<uint8_t> raw(VLD_CONTROL_BYTES);
  {
    std::ifstream in(devices_ / "lib1" / "inventory.control", std::ios::binary);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  // The inventory's control record names the storage folders, so the test's file goes where the
  // library will look.
  VLD_CONTROL control{};
  ASSERT_EQ(VldGetControl(raw.data(), raw.size(), &control), SVC_OK);
  ASSERT_FALSE(control.folders[0].empty());
  const SVC_GUID cartridge = {{0x1001, 0x51, 0x52, 0x53}};
  // One extent: a header naming the cartridge and extent 0, then 4,096 zero bytes. The library did
  // not make it, so the cartridge must be listed as foreign.
  std::vector<uint8_t> extentFile(VLD_EXTENT_HEADER_BYTES + 4096, 0);
  VldPutExtentHeader({VLD_NO_CLUSTER, cartridge, 0}, extentFile.data());
  fs::create_directories(control.folders[0]);
  std::ofstream(fs::path(control.folders[0]) / VldExtentName(cartridge, 0), std::ios::binary)
      .write(reinterpret_cast<const char*>(extentFile.data()),
             static_cast<std::streamsize>(extentFile.size()));

  // The second item size is one byte short of the record and must be refused without leaving an
  // item in the list.
  struct Case {
    const char* what;
    uint32_t itemSize;
    uint32_t status;
    uint32_t items;
  } cases[] = {
      {"items of the record's size", VLD_VTC_INFO_BYTES, SVC_OK, 1},
      {"items too small for the record", VLD_VTC_INFO_BYTES - 1, SVC_BAD_ARGUMENT, 0},
  };
  for (const auto& c : cases) {
    SVC_TAGGED_LIST list{};
    ASSERT_EQ(SvcInitializeTaggedList(1, c.itemSize, &list), SVC_OK);
    SVC_VARIANT v[1] = {};
    v[0].type = SVC_VT_POINTER;
    v[0].value.pointer = &list;
    EXPECT_EQ(SvcCallDriverByHandle(loader_, VLD_IOCMD_ALLOCATE_VTC_LIST, v), c.status) << c.what;
    uint32_t count = 0;
    ASSERT_EQ(SvcGetNumberOfTaggedItemsInList(&list, &count), SVC_OK);
    EXPECT_EQ(count, c.items) << c.what;
    for (SVC_LIST_ITEM* item = list.list.first; item != nullptr; item = item->next) {
      // The item's header lies at the start of the record, so one address serves as list item, as
      // tagged item and as the record's bytes.
      const auto* bytes = reinterpret_cast<const uint8_t*>(item);
      VLD_VTC_INFO vtc{};
      std::vector<uint8_t> record(bytes, bytes + VLD_VTC_INFO_BYTES);
      ASSERT_EQ(VldGetVtcInfo(record.data(), record.size(), &vtc), SVC_OK) << c.what;
      EXPECT_EQ(std::memcmp(&vtc.guid, &reinterpret_cast<const SVC_TAGGED_ITEM*>(item)->tag,
                            sizeof vtc.guid),
                0)
          << "tagged by its GUID";
      EXPECT_EQ(std::memcmp(&vtc.guid, &cartridge, sizeof cartridge), 0);
      EXPECT_EQ(vtc.foreign, 1u);
      EXPECT_EQ(vtc.name, VldGuidText(cartridge)) << "the name at its fixed offset";
      EXPECT_EQ(vtc.extentCount, 1u);
      EXPECT_EQ(vtc.degraded, 0u) << vtc.reason;
      SVC_TAGGED_LIST* extents = nullptr;
      // The bytes from 384 hold a pointer to the cartridge's own extent list; it is copied out
      // because the record is raw bytes here.
      std::memcpy(&extents, bytes + 384, sizeof extents);
      ASSERT_NE(extents, nullptr);
      uint32_t extentCount = 0;
      ASSERT_EQ(SvcGetNumberOfTaggedItemsInList(extents, &extentCount), SVC_OK);
      EXPECT_EQ(extentCount, 1u);
      VLD_VTC_EXTENT extent{};
      const auto* first = reinterpret_cast<const uint8_t*>(extents->list.first);
      ASSERT_EQ(VldGetVtcExtent(first, VLD_VTC_EXTENT_BYTES, &extent), SVC_OK);
      EXPECT_EQ(extent.index, 0u);
      EXPECT_EQ(extent.folder, 0u);
      // The size is that of the whole file, header included.
      EXPECT_EQ(extent.size, extentFile.size());
    }
    // The release is sent for the refused case as well, where the list is empty, and must succeed
    // there too.
    EXPECT_EQ(SvcCallDriverByHandle(loader_, VLD_IOCMD_RELEASE_VTC_LIST, v), SVC_OK) << c.what;
    ASSERT_EQ(SvcGetNumberOfTaggedItemsInList(&list, &count), SVC_OK);
    EXPECT_EQ(count, 0u) << c.what;
    ASSERT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);
  }
}

TEST_F(LoaderModuleTest, CartridgeCommandsReachTheLibrary) {
  constexpr uint32_t kNoArgument = 0;
  // No cartridge has this GUID, so a well-formed command gets as far as the lookup and answers
  // 4438, while a malformed one is stopped with SVC_BAD_ARGUMENT.
  SVC_GUID unknown = {{0x1001, 7, 7, 7}};
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t firstType;
    uint32_t secondType;
    uint32_t status;
  } cases[] = {
      {"export of a cartridge not listed", VLD_IOCMD_EXPORT_VTC, SVC_VT_PGUID, kNoArgument, 4438},
      {"delete of a cartridge not listed", VLD_IOCMD_DELETE_VTC, SVC_VT_PGUID, SVC_VT_NUMBER, 4438},
      {"import of a cartridge not listed", VLD_IOCMD_IMPORT_VTC, SVC_VT_PGUID, kNoArgument, 4438},
      {"repair of a cartridge not listed", VLD_IOCMD_REPAIR_VTC, SVC_VT_PGUID, kNoArgument, 4438},
      {"import without a GUID pointer", VLD_IOCMD_IMPORT_VTC, SVC_VT_NUMBER, kNoArgument,
       SVC_BAD_ARGUMENT},
      {"a GUID by value is not a GUID pointer", VLD_IOCMD_EXPORT_VTC, SVC_VT_GUID, kNoArgument,
       SVC_BAD_ARGUMENT},
      {"delete without its secure flag", VLD_IOCMD_DELETE_VTC, SVC_VT_PGUID, kNoArgument,
       SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SVC_VARIANT v[2] = {};
    v[0].type = c.firstType;
    // For the other types the value stays zero: the type alone has to cause the refusal.
    if (c.firstType == SVC_VT_PGUID) v[0].value.pguid = &unknown;
    v[1].type = c.secondType;
    EXPECT_EQ(SvcCallDriverByHandle(loader_, c.code, v), c.status) << c.what;
  }
}

// The drive's flush command reaches the library's object: it flushes only an open object's
// writes not yet flushed, reports a flush that fails, and takes its arguments as close does.
TEST_F(LoaderModuleTest, FlushCommandReachesTheLibrarysObject) {
  auto files = VldNewSystemFiles();
  SVC_HANDLE file = 0;
  ASSERT_EQ(
      files->Open((devices_ / "extent").string(), VldFiles::kReadWrite | VldFiles::kCreate, &file),
      SVC_OK);
  // A flush of this handle fails, so an SVC_OK on it shows that no flush was tried.
  constexpr SVC_HANDLE kNoFile = 0x7FFFFFF1;
  // The object's written flag marks writes not yet flushed: a flush that succeeds clears it, and
  // one that fails leaves it set, so the writes still count as unflushed. An object that is not
  // open is passed over with its flag untouched.
  struct Case {
    const char* what;
    bool object;  // an object pointer in [1], else a number
    bool open;
    SVC_HANDLE extentFile;
    bool written;
    bool fails;
    bool writtenAfter;
  } cases[] = {
      {"no object", false, false, 0, false, false, false},
      {"an object not open", true, false, kNoFile, true, false, true},
      {"nothing written on a handle that is no file", true, true, kNoFile, false, false, false},
      {"writes on a handle that is no file", true, true, kNoFile, true, true, true},
      {"writes on an extent file", true, true, file, true, false, false},
  };
  for (const auto& c : cases) {
    VLD_MEDIA media{};
    VLD_OBJECT object;
    object.open = c.open;
    object.extentFile = c.extentFile;
    object.written = c.written;
    object.currentExtent = 0;
    SVC_VARIANT v[2] = {};
    v[0].type = SVC_VT_POINTER;
    v[0].value.pointer = &media;
    if (c.object) {
      v[1].type = SVC_VT_POINTER;
      v[1].value.pointer = &object;
    } else {
      v[1].type = SVC_VT_NUMBER;
    }
    const uint32_t status = SvcCallDriverByHandle(loader_, VLD_IOCMD_FLUSH_OBJECT, v);
    if (!c.object) {
      EXPECT_EQ(status, SVC_BAD_ARGUMENT) << c.what;
    } else if (c.fails) {
      EXPECT_NE(status, SVC_OK) << c.what;
    } else {
      EXPECT_EQ(status, SVC_OK) << c.what;
    }
    EXPECT_EQ(object.written, c.writtenAfter) << c.what;
  }
  EXPECT_EQ(files->Close(file), SVC_OK);
}

TEST_F(LoaderModuleTest, CartridgeWrittenInADriveReadsBackAfterARestart) {
  // Slot 104's cartridge goes to drive element 0, and the drive's record remembers 104 as its
  // home.
  ASSERT_EQ(Move(104, 0), SVC_OK);
  uint32_t full = 0, home = 0;
  ASSERT_EQ(Element(0, &full, &home), SVC_OK);
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(home, 104u);
  ASSERT_EQ(Element(104, &full, &home), SVC_OK);
  EXPECT_EQ(full, 0u);

  // This is VDD_STATUS_CHANGED, the first answer after a load; the restart below loads the
  // cartridge again and brings it back.
  EXPECT_EQ(Drive(DCS_IOCMD_PHY_TEST_UNIT_READY), 4031u);
  ASSERT_EQ(Drive(DCS_IOCMD_PHY_OPEN, 3), SVC_OK);
  std::vector<uint8_t> data(10 * 4096);
  // The pattern runs 7, 38, 69 and wraps at 256: index 8 gives 255, index 9 gives 286 - 256 = 30.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  DCS_IOPB_TRANSFER back{};
  ASSERT_EQ(Transfer(DCS_IOCMD_PHY_WRITE, 4096, 10, data.data(), 0, &back), SVC_OK);
  EXPECT_EQ(back.blocks, 10u);
  // This mark ends the read further down, which has room for more than was written.
  ASSERT_EQ(Drive(DCS_IOCMD_WRITE_MARKS, VDD_MARK_SET, 1), SVC_OK);
  ASSERT_EQ(Drive(DCS_IOCMD_PHY_CLOSE), SVC_OK);

  // The stop comes with the cartridge still in the drive, so the start has to load it again from
  // the inventory and its files.
  ASSERT_EQ(PhysicalStop(), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(PhysicalStart());
  ASSERT_EQ(Element(0, &full, &home), SVC_OK);
  EXPECT_EQ(full, 1u) << "the cartridge stays recorded in its drive";
  EXPECT_EQ(Drive(DCS_IOCMD_PHY_TEST_UNIT_READY), 4031u);
  ASSERT_EQ(Drive(DCS_IOCMD_PHY_OPEN, 1), SVC_OK);
  std::vector<uint8_t> read(65536, 0xEE);
  // 65,536 bytes have room for 16 blocks of 4,096, but the set mark follows the tenth, so the read
  // returns 10 blocks and 4005. The room limits the read, not the block count of 1 sent with it.
  EXPECT_EQ(Transfer(DCS_IOCMD_PHY_READ, 4096, 1, read.data(), 65536, &back), 4005u);
  EXPECT_EQ(back.blocks, 10u);
  EXPECT_EQ(back.blockSize, 4096u);
  // Cuts the buffer to the 40,960 bytes that were written; the comparison is of the data alone.
  read.resize(data.size());
  EXPECT_EQ(read, data);
  ASSERT_EQ(Drive(DCS_IOCMD_PHY_CLOSE), SVC_OK);

  // Back to its home slot: the drive is emptied and the slot holds it again.
  ASSERT_EQ(Move(0, 110), 4020u) << "every other slot holds its own cartridge";
  ASSERT_EQ(Move(0, 104), SVC_OK);
  ASSERT_EQ(Element(0, &full, &home), SVC_OK);
  EXPECT_EQ(full, 0u);
  ASSERT_EQ(Element(104, &full, &home), SVC_OK);
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(Drive(DCS_IOCMD_PHY_TEST_UNIT_READY), 4013u);
}

// A crash can leave one cartridge recorded both in its slot and in a drive element: it is not
// loaded into a second drive.
TEST_F(LoaderModuleTest, CartridgeHeldByAnotherDriveIsNotLoadedAgain) {
  // The library is stopped first, because its inventory is edited behind its back and has to be
  // read again by the next start.
  ASSERT_EQ(PhysicalStop(), SVC_OK);
  const fs::path inventory = devices_ / "lib1" / "inventory.control";
  {
    std::fstream file(inventory, std::ios::in | std::ios::out | std::ios::binary);
    // These bytes at offset 20 raise the drive count to 2, little-endian, so that element 1 is a
    // drive. Slot 103's record is then copied there and left in its slot too.
    const uint8_t two[4] = {2, 0, 0, 0};
    file.seekp(20);
    file.write(reinterpret_cast<const char*>(two), 4);
    std::vector<char> slot(VLD_MEDIA_BYTES);
    file.seekg(static_cast<std::streamoff>(VldMediaOffset(103)));
    file.read(slot.data(), VLD_MEDIA_BYTES);
    // A stream used for both reading and writing needs a seek when it changes from one to the
    // other; this one also sets the target.
    file.seekp(static_cast<std::streamoff>(VldMediaOffset(1)));
    file.write(slot.data(), VLD_MEDIA_BYTES);
  }
  ASSERT_NO_FATAL_FAILURE(PhysicalStart());
  // Taken after the start, so that a write made by the start itself does not count as a change by
  // the move.
  const auto before = FileBytesOf(inventory);
  EXPECT_EQ(Move(103, 0), 4020u);
  EXPECT_EQ(FileBytesOf(inventory), before) << "nothing moved";
  uint32_t full = 9, home = 9;
  // Drive 0 must still be empty, which shows that the 4020 came from the cartridge being held
  // elsewhere and not from a full target.
  ASSERT_EQ(Element(0, &full, &home), SVC_OK);
  EXPECT_EQ(full, 0u);
  EXPECT_EQ(Move(104, 0), SVC_OK) << "another cartridge loads";
}

// The device controller finds a drive it is asked to allocate among its own instances: the
// library's drives are the controller's instances, as the library itself is.
TEST_F(LoaderModuleTest, DrivesAreInstancesOfTheDeviceController) {
  SVC_HANDLE found = 0;
  // With dcs_ as the parent the search covers the controller's own instances, and the null module
  // name leaves the kind of instance open.
  EXPECT_EQ(SvcFindInstanceEx("lib1 - Device 1", nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                              INSTANCE_ANY, INSTANCE_ANY, nullptr, dcs_, &found),
            SVC_OK);
  EXPECT_EQ(found, drive_);
}

// A drive's own largest transfer is 1 MiB, so that a 1 MiB frame of the stream is one write;
// its "maximumTransferSize" in the device profile still rules, for the drives of a library
// started after it is set.
TEST_F(LoaderModuleTest, DrivesTransferUpToOneMiBUnlessTheirSettingSaysOtherwise) {
  // The device record taken by handle has to be given back, so the size is read first and the
  // record put back after it. A failure returns 0, which matches none of the expected sizes.
  const auto largest = [](SVC_HANDLE drive) {
    _tagDCSDEV* device = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDEV(drive, &device), SVC_OK);
    if (device == nullptr) return 0u;
    const uint32_t bytes = device->maximumTransferSize;
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
    return bytes;
  };
  EXPECT_EQ(largest(drive_), 0x100000u);
  // The setting counts in KiB: 256 means 262,144 bytes. It is written before lib2 starts, because
  // a drive loads its settings at its start; lib1's drive, already running, stays at 1,048,576.
  std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini")
      << "[lib2 - Device 1]\nmaximumTransferSize=256\n";
  SVC_HANDLE second = 0;
  SVC_HANDLE drive = 0;
  ASSERT_NO_FATAL_FAILURE(StartSecondLibrary(&second, &drive));
  EXPECT_EQ(largest(drive), 256u * 1024);
  EXPECT_EQ(largest(drive_), 0x100000u) << "another drive's setting is its own";
  SUP_IGNORE_STATUS(SvcStopInstance(second));
  EXPECT_EQ(SvcReleaseInstance(second), SVC_OK);
}

// Decodes an element's record from the inventory's bytes, so that a test sees what the file holds
// rather than what the loader answers.
VLD_MEDIA MediaOf(const std::vector<char>& inventory, uint32_t element) {
  VLD_MEDIA media{};
  const uint64_t at = VldMediaOffset(element);
  EXPECT_LE(at + VLD_MEDIA_BYTES, inventory.size());
  EXPECT_EQ(VldGetMedia(reinterpret_cast<const uint8_t*>(inventory.data()) + at, VLD_MEDIA_BYTES,
                        &media),
            SVC_OK);
  return media;
}

// Out of a drive into a slot: the slot's record names the drive as the cartridge's home, and the
// drive's record is cleared completely.
TEST_F(LoaderModuleTest, MovingFromADriveToASlotRecordsTheDriveAsHomeAndClearsTheDrive) {
  const fs::path inventory = devices_ / "lib1" / "inventory.control";
  const VLD_MEDIA before = MediaOf(FileBytesOf(inventory), 105);
  ASSERT_FALSE(VldMediaIsEmpty(before));
  ASSERT_EQ(Move(105, 0), SVC_OK);
  ASSERT_EQ(Move(0, 105), SVC_OK);
  const std::vector<char> bytes = FileBytesOf(inventory);
  const VLD_MEDIA slot = MediaOf(bytes, 105);
  EXPECT_EQ(std::memcmp(&slot.guid, &before.guid, sizeof slot.guid), 0);
  // 0 is the drive's element number: the record names the place the cartridge came from, not slot
  // 105 itself.
  EXPECT_EQ(slot.home, 0u);
  // Checked as raw bytes, so that a leftover anywhere in the record is caught and not just one in
  // a decoded field.
  const auto drive = bytes.begin() + static_cast<std::ptrdiff_t>(VldMediaOffset(0));
  EXPECT_TRUE(std::all_of(drive, drive + VLD_MEDIA_BYTES, [](char c) { return c == 0; }))
      << "drive 0's record is all zero";
}

// A cartridge whose media control file cannot be read does not load: the move fails and both
// records, and the file, stay as they were.
TEST_F(LoaderModuleTest, AFailedLoadLeavesBothRecords) {
  const fs::path inventory = devices_ / "lib1" / "inventory.control";
  const VLD_MEDIA slot = MediaOf(FileBytesOf(inventory), 110);
  ASSERT_FALSE(VldMediaIsEmpty(slot));
  // The same folder and name that the drive builds from the GUID when it loads, so the damaged
  // file is the one it opens.
  const fs::path control = devices_ / "lib1" / (VldGuidText(slot.guid) + VLD_CONTROL_SUFFIX);
  // The tape's first 4,096 bytes are there, but 5,000 - 4,096 leaves 904 bytes of descriptor page
  // 0, which takes 32,768.
  const std::vector<char> damaged(5000, 1);
  {
    std::ofstream out(control, std::ios::binary | std::ios::trunc);
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  const std::vector<char> before = FileBytesOf(inventory);
  EXPECT_NE(Move(110, 0), SVC_OK);
  EXPECT_EQ(FileBytesOf(inventory), before) << "neither record was written";
  EXPECT_EQ(FileBytesOf(control), damaged) << "the damaged file is kept";
  uint32_t full = 9, home = 9;
  ASSERT_EQ(Element(0, &full, &home), SVC_OK);
  EXPECT_EQ(full, 0u);
  ASSERT_EQ(Element(110, &full, &home), SVC_OK);
  EXPECT_EQ(full, 1u);
  // The drive's tape must have been left unloaded as well, not half open, so that another
  // cartridge can be loaded later.
  EXPECT_EQ(Drive(DCS_IOCMD_PHY_TEST_UNIT_READY), 4013u) << "the drive holds no cartridge";
}

class LoaderConfigTest : public LoaderModuleTest {
 protected:
  // Mode 1 reads a page and mode 2 writes one. The property picks the library's page (0x80F0250)
  // or a cartridge's (0x80F1250), and the element tells which cartridge is meant. Variant [4] is
  // left empty.
  uint32_t Page(uint32_t mode, uint32_t property, uint8_t* page, uint32_t size,
                uint32_t element = 0, uint32_t options = 0) {
    SVC_VARIANT v[7] = {};
    v[0].type = v[1].type = v[2].type = v[5].type = v[6].type = SVC_VT_NUMBER;
    v[0].value.u32 = mode;
    v[1].value.u32 = property;
    v[2].value.u32 = size;
    v[3].type = SVC_VT_POINTER;
    v[3].value.pointer = page;
    v[5].value.u32 = element;
    v[6].value.u32 = options;
    return SvcCallDriverByHandle(loader_, 0x1000004, v);
  }
  VLD_CONFIG Get() {
    std::vector<uint8_t> page(VLD_CONFIG_BYTES);
    EXPECT_EQ(Page(1, 0x80F0250, page.data(), VLD_CONFIG_BYTES), SVC_OK);
    VLD_CONFIG config{};
    EXPECT_EQ(VldGetConfig(page.data(), page.size(), &config), SVC_OK);
    return config;
  }
  // The page goes both ways: back receives what the library left in it, such as a drive count of 0
  // returned as 1.
  uint32_t Set(const VLD_CONFIG& config, VLD_CONFIG* back = nullptr, uint32_t options = 0) {
    std::vector<uint8_t> page(VLD_CONFIG_BYTES);
    VldPutConfig(config, page.data());
    const uint32_t status = Page(2, 0x80F0250, page.data(), VLD_CONFIG_BYTES, 0, options);
    if (back != nullptr) {
      EXPECT_EQ(VldGetConfig(page.data(), page.size(), back), SVC_OK);
    }
    return status;
  }
  // True when an instance of that name is found and running; a stopped one counts as missing.
  bool DriveExists(const char* name) {
    SVC_HANDLE found = 0;
    return SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                             INSTANCE_ANY, nullptr, 0, &found) == SVC_OK &&
           SvcIsInstanceRunningByHandle(found) == 1;
  }
};

TEST_F(LoaderConfigTest, PageShowsTheLibraryAndChangesIt) {
  VLD_CONFIG c = Get();
  EXPECT_EQ(c.drives, 1u);
  EXPECT_EQ(c.slots, 25u);
  EXPECT_EQ(c.flags, 0x20u);
  EXPECT_EQ(c.clusters[0], 100u);
  EXPECT_EQ(c.folders[0], (devices_ / "lib1").string());
  EXPECT_EQ(Set(c), SVC_OK) << "an unchanged page";

  c.drives = 0;  // stored as 1
  // 40 slots are elements 100 to 139, so element 139 below is the last one.
  c.slots = 40;
  c.archiveDelay = 30;
  VLD_CONFIG back{};
  ASSERT_EQ(Set(c, &back), SVC_OK);
  EXPECT_EQ(back.drives, 1u);
  EXPECT_EQ(back.slots, 40u);
  EXPECT_EQ(back.archiveDelay, 30u);
  uint32_t full = 0, home = 0;
  EXPECT_EQ(Element(139, &full, &home), SVC_OK);

  c.drives = 2;
  ASSERT_EQ(Set(c), SVC_OK);
  EXPECT_TRUE(DriveExists("lib1 - Device 2"));
  // Element 1 is the second drive; with a cartridge in it the drive cannot be taken away.
  ASSERT_EQ(Move(105, 1), SVC_OK);
  c.drives = 1;
  EXPECT_EQ(Set(c), 4000u) << "drive 2 holds a cartridge";
  // The refusal must leave both the old count and the drive itself in place.
  EXPECT_EQ(Get().drives, 2u) << "nothing applied";
  EXPECT_TRUE(DriveExists("lib1 - Device 2"));

  // Back to 2 drives, so that the relative folder is the one thing wrong with the page.
  c.drives = 2;
  c.folders[1] = "relative/path";
  c.clusters[1] = 5;
  EXPECT_EQ(Set(c), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(Get().folders[1].empty());
}

// While drives of the library are allocated, a changed page waits for them (4000, nothing
// applied) unless the caller asks for it at once; an unchanged page is always accepted.
TEST_F(LoaderConfigTest, AChangeWhileDrivesAreAllocatedIsAppliedOnlyWhenAskedAtOnce) {
  // Holds an allocation on the loader until the matching remove below.
  ASSERT_EQ(DcsClsAddLoaderAllocByHandle(loader_, 0), SVC_OK);
  VLD_CONFIG c = Get();
  EXPECT_EQ(Set(c), SVC_OK) << "an unchanged page";
  c.slots = 10;
  EXPECT_EQ(Set(c), 4000u);
  EXPECT_EQ(Get().slots, 25u) << "nothing applied";
  // 0x400 is the option that applies the change at once in spite of the allocation.
  EXPECT_EQ(Set(c, nullptr, 0x400), SVC_OK);
  EXPECT_EQ(Get().slots, 10u);
  ASSERT_EQ(DcsClsRemoveLoaderAllocByHandle(loader_), SVC_OK);
  c.slots = 12;
  EXPECT_EQ(Set(c), SVC_OK) << "no drive allocated";
  EXPECT_EQ(Get().slots, 12u);
}

// The catalog reaches the library's pages through the node's support service, whose request
// carries the count of property records (one) where an in-process caller names the page: the
// record's size tells the page then.
TEST_F(LoaderConfigTest, PagesReachedThroughTheSupportServiceAreToldBySize) {
  const auto request = [this](uint32_t mode, uint32_t value, std::vector<uint8_t>* page) {
    // The request is a fixed part followed by the page. The fields by byte offset are the mode at
    // 20, the loader's handle at 24, the value at 32, the record count at 36, the record size at
    // 40 and the name at 48.
    std::vector<uint8_t> packet(SYS_CONFIG_FIXED_LENGTH + page->size(), 0);
    bytes::PutU32(&packet[20], mode);
    bytes::PutU64(&packet[24], loader_);
    bytes::PutU32(&packet[32], value);
    bytes::PutU32(&packet[36], 1);
    bytes::PutU32(&packet[40], static_cast<uint32_t>(page->size()));
    // Five bytes take the terminating zero along.
    std::memcpy(&packet[48], "lib1", 5);
    std::copy(page->begin(), page->end(), packet.begin() + SYS_CONFIG_FIXED_LENGTH);
    SVC_HANDLE instance = 0;
    SVC_VARIANT v[SYS_CONFIG_VARIANTS] = {};
    uint32_t status =
        PrvDecodeConfigRequest(packet.data(), static_cast<uint32_t>(packet.size()), &instance, v);
    if (status == SVC_OK) status = SvcCallDriverByHandle(instance, 0x1000004, v);
    std::copy(packet.begin() + SYS_CONFIG_FIXED_LENGTH, packet.end(), page->begin());
    return status;
  };
  std::vector<uint8_t> page(VLD_CONFIG_BYTES);
  ASSERT_EQ(request(1, 0, &page), SVC_OK);
  VLD_CONFIG c{};
  ASSERT_EQ(VldGetConfig(page.data(), page.size(), &c), SVC_OK);
  EXPECT_EQ(c.drives, 1u);
  EXPECT_EQ(c.slots, 25u);
  c.slots = 10;
  VldPutConfig(c, page.data());
  ASSERT_EQ(request(2, 0, &page), SVC_OK);
  EXPECT_EQ(Get().slots, 10u);
  uint32_t full = 0, home = 0;
  EXPECT_EQ(Element(109, &full, &home), SVC_OK);
  EXPECT_EQ(Element(110, &full, &home), SVC_BAD_ARGUMENT) << "10 slots: 100-109";

  // 16 bytes is the size of a cartridge's page, so the same request now reaches slot 105 and sets
  // its first word to 45.
  std::vector<uint8_t> cartridge(16, 0);
  bytes::PutU32(cartridge.data(), 45);
  ASSERT_EQ(request(2, 105, &cartridge), SVC_OK) << "the element travels as the sender's value";
  std::vector<uint8_t> back(16, 0);
  // Read through the in-process route, which names the page by its property, to show that both
  // routes reach the same record.
  ASSERT_EQ(Page(1, 0x80F1250, back.data(), 16, 105), SVC_OK);
  EXPECT_EQ(bytes::GetU32(back.data()), 45u);

  std::vector<uint8_t> other(38, 0);
  EXPECT_EQ(request(1, 0, &other), SVC_BAD_ARGUMENT) << "no page of that size";
}

TEST_F(LoaderConfigTest, CartridgePageSetsTheOwnSettings) {
  // A cartridge's page is four 32-bit words; the last one is sent as 0.
  std::vector<uint8_t> page(16, 0);
  bytes::PutU32(page.data(), 45);
  bytes::PutU32(page.data() + 4, 1000);
  bytes::PutU32(page.data() + 8, 0x80000012);
  ASSERT_EQ(Page(2, 0x80F1250, page.data(), 16, 107), SVC_OK);
  // The 0xEE fill makes sure that the zero found in the last word was written by the read.
  std::vector<uint8_t> back(16, 0xEE);
  ASSERT_EQ(Page(1, 0x80F1250, back.data(), 16, 107), SVC_OK);
  EXPECT_EQ(bytes::GetU32(back.data()), 45u);
  EXPECT_EQ(bytes::GetU32(back.data() + 4), 1000u);
  EXPECT_EQ(bytes::GetU32(back.data() + 8), 0x80000012u);
  EXPECT_EQ(bytes::GetU32(back.data() + 12), 0u);
  EXPECT_EQ(Page(1, 0x80F1250, back.data(), 16, 0), 4019u) << "an empty drive";
  // Slots end at 124, 0x80F0251 is not a page's property, and mode 3 is neither a read nor a
  // write. The first two are bad arguments; the last is answered as not handled.
  EXPECT_EQ(Page(1, 0x80F1250, back.data(), 16, 125), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Page(1, 0x80F0251, back.data(), 16, 100), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Page(3, 0x80F1250, back.data(), 16, 100), SVC_NOT_HANDLED);
}

}  // namespace
