// Tests of the device and loader records: the typed getters and their pins, the searches, and
// the class settings with their section precedence.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "dcs/status.h"
#include "dcs_fixture.h"
#include "osd_int.h"
#include "osux_fixture.h"
#include "sup/utf8.h"

namespace {

using namespace dcs_fixture;

// Exercises the calls that turn a service handle into a pinned device, loader or common record,
// and the settings read on behalf of such a record. RecordsTest starts the service with its drives
// and looks up one loader and one short record; its tests compare PinCount before and after a call
// to see who still holds a pin. SettingsTest builds on it: it keeps drive1_'s record pinned for
// the whole test, and UseSettings must open an ini text before values are read from it. Those
// values come back through Dword or are written by PrvDcsReadDeviceSettings into the pinned
// record.
class RecordsTest : public DcsTest {
 protected:
  // An ASSERT that fails in the base SetUp only returns from that function, so HasFatalFailure is
  // needed to stop here as well. Both lookups must give a nonzero handle, or the refusal cases
  // would be tested against no instance at all.
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    loader_ = Instance("loader1");
    short_ = Instance("short1");
    ASSERT_NE(loader_, 0u);
    ASSERT_NE(short_, 0u);
  }

  SVC_HANDLE loader_ = 0;
  SVC_HANDLE short_ = 0;
};

// Runs each handle through a getter of the right or the wrong kind. A drive passes as device and
// as common record but not as loader; the short record and the service's own instance are refused
// even by the common getter.
TEST_F(RecordsTest, GettersTakeOnlyTheirKindAndNeverLeaveAPinOnARefusal) {
  struct Getter {
    const char* name;
    uint32_t (*get)(SVC_HANDLE);
  };
  // The put runs whatever the getter returned. After a refusal the pointer should still be null
  // and the put does nothing, so a pin taken on the way to the refusal would stay and show in the
  // count.
  const Getter dev{"DEV", [](SVC_HANDLE handle) {
                     _tagDCSDEV* record = nullptr;
                     uint32_t status = Rel_DcsClsGetDEV(handle, &record);
                     SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&record));
                     return status;
                   }};
  const Getter ldr{"LDR", [](SVC_HANDLE handle) {
                     _tagDCSLDR* record = nullptr;
                     uint32_t status = Rel_DcsClsGetLDR(handle, &record);
                     SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&record));
                     return status;
                   }};
  const Getter dcs{"DCS", [](SVC_HANDLE handle) {
                     _tagDCSCOMMON* record = nullptr;
                     uint32_t status = Rel_DcsClsGetDCS(handle, &record);
                     SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
                     return status;
                   }};
  const struct {
    const char* what;
    SVC_HANDLE handle;
    // A reference to one of the three locals above, which outlive the table.
    const Getter& getter;
    uint32_t status;
  } cases[] = {
      {"drive as drive", drive1_, dev, SVC_OK},
      {"drive as loader", drive1_, ldr, SVC_BAD_ARGUMENT},
      {"drive as either", drive1_, dcs, SVC_OK},
      {"loader as drive", loader_, dev, SVC_BAD_ARGUMENT},
      {"loader as loader", loader_, ldr, SVC_OK},
      {"loader as either", loader_, dcs, SVC_OK},
      {"short record as drive", short_, dev, SVC_BAD_ARGUMENT},
      {"short record as either", short_, dcs, SVC_BAD_ARGUMENT},
      {"the service itself", dcs_, dcs, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read afresh for each row, because the rows use different handles and an instance may already
    // carry pins of its own. Only the difference matters.
    const uint32_t pins = PinCount(c.handle);
    EXPECT_EQ(c.getter.get(c.handle), c.status) << c.getter.name;
    EXPECT_EQ(PinCount(c.handle), pins);
  }
}

// Follows one pin by hand: the get raises the count by one, the put lowers it and sets the
// caller's pointer to null.
TEST_F(RecordsTest, AGetterPinsUntilThePutAndAPutOfNothingIsANoOp) {
  const uint32_t pins = PinCount(drive1_);
  _tagDCSDEV* device = nullptr;
  ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device), SVC_OK);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(PinCount(drive1_), pins + 1);
  EXPECT_STREQ(device->common.name, "drive1");
  EXPECT_EQ(device->common.classId, DCS_CLASS_PHY_TAPE);
  EXPECT_EQ(Rel_DcsClsPutDEV(&device), SVC_OK);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(PinCount(drive1_), pins);
  // The first put cleared the pointer, so a repeated put finds nothing to give back and still
  // reports success. The address of the pointer may itself be null, as the next line shows.
  EXPECT_EQ(Rel_DcsClsPutDEV(&device), SVC_OK);
  EXPECT_EQ(Rel_DcsClsPutLDR(nullptr), SVC_OK);
  _tagDCSCOMMON* none = nullptr;
  EXPECT_EQ(Dbg_DcsClsPutDCS(&none, __FILE__, __LINE__), SVC_OK);
}

// Checks the scoped holders in three blocks: one moved and then reset early, one refused, and one
// that simply goes out of scope. After each block the count must be back at its starting value.
TEST_F(RecordsTest, AScopedRecordPinGivesItsPinBackOnceWhereverItEnds) {
  const uint32_t pins = PinCount(drive1_);
  {
    DcsPinnedDevice device(drive1_);
    ASSERT_EQ(device.status(), SVC_OK);
    EXPECT_STREQ(device->common.name, "drive1");
    EXPECT_EQ(PinCount(drive1_), pins + 1);
    // The move hands over the pin instead of taking a second one: the source becomes empty and the
    // count stays at pins + 1. Without that, both destructors would give back the same pin.
    DcsPinnedDevice moved = std::move(device);
    EXPECT_EQ(device.get(), nullptr);
    EXPECT_EQ(PinCount(drive1_), pins + 1);
    EXPECT_EQ(moved.reset(), SVC_OK);
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_EQ(PinCount(drive1_), pins);
    // A second reset is harmless, and so is the destructor that follows it; the count after the
    // block would be one too low otherwise.
    EXPECT_EQ(moved.reset(), SVC_OK);
  }
  EXPECT_EQ(PinCount(drive1_), pins);
  {
    // A refused holder keeps the status for the caller, has a null record and owns no pin, so its
    // destructor has nothing to return.
    DcsPinnedLoader wrongKind(drive1_);
    EXPECT_EQ(wrongKind.status(), SVC_BAD_ARGUMENT);
    EXPECT_EQ(wrongKind.get(), nullptr);
    EXPECT_EQ(PinCount(drive1_), pins);
  }
  EXPECT_EQ(PinCount(drive1_), pins);
  {
    DcsPinnedCommon either(drive1_);
    EXPECT_EQ(either.status(), SVC_OK);
    EXPECT_EQ(PinCount(drive1_), pins + 1);
  }
  EXPECT_EQ(PinCount(drive1_), pins);
}

// The instance is allocated with 0 as its second argument, where the next test passes a maker. A
// drive started this way is refused with SVC_BAD_ARGUMENT, and the refusal leaves its pin count
// alone.
TEST_F(RecordsTest, AnInstanceTheServiceDidNotCreateIsNoDevice) {
  SVC_HANDLE foreign = 0;
  ASSERT_EQ(
      SvcAllocateAndStartInstance(profile_, 0, INSTANCE_ANY, memdrive::kDrive, "outside", &foreign),
      SVC_OK);
  _tagDCSDEV* device = nullptr;
  const uint32_t pins = PinCount(foreign);
  EXPECT_EQ(Rel_DcsClsGetDEV(foreign, &device), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PinCount(foreign), pins);
  EXPECT_EQ(SvcStopAndReleaseInstance(foreign), SVC_OK);
}

// A pass-through controller that the service started makes the instances of the devices it
// finds: they are the service's devices, as a virtual library's drives are. A drive made by a
// controller of anyone else, or by the service's formatter, is none.
TEST_F(RecordsTest, ADriveOfAControllerTheServiceStartedIsADevice) {
  // Two conditions decide, and each refused row breaks just one of them: the second has the right
  // class but no owner, the third has the service as owner but the wrong class.
  const struct {
    const char* what;
    bool ownedByService;
    uint32_t makerClass;
    uint32_t status;
  } cases[] = {
      {"controller of the service", true, DCS_CLASS_CONTROLLER, SVC_OK},
      {"controller of no one", false, DCS_CLASS_CONTROLLER, SVC_BAD_ARGUMENT},
      {"formatter of the service", true, DCS_CLASS_FORMATTER, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE maker = 0;
    ASSERT_NO_FATAL_FAILURE(StartDeviceMaker(c.ownedByService ? dcs_ : 0, c.makerClass, &maker));
    SVC_HANDLE drive = 0;
    ASSERT_EQ(SvcAllocateAndStartInstance(profile_, maker, INSTANCE_ANY, memdrive::kDrive, "found",
                                          &drive),
              SVC_OK);
    const uint32_t pins = PinCount(drive);
    _tagDCSCOMMON* record = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDCS(drive, &record), c.status);
    if (c.status == SVC_OK) {
      ASSERT_NE(record, nullptr);
      EXPECT_STREQ(record->name, "found");
    }
    // Needed for the accepted row, whose pin would otherwise spoil the comparison below; for the
    // refused rows the pointer is null and the put is a no-op.
    SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
    EXPECT_EQ(PinCount(drive), pins);
    EXPECT_EQ(SvcStopAndReleaseInstance(maker), SVC_OK);
  }
}

// Looks drive2_ up by the id in its own record. One miss changes only the class and the other only
// the id, so a search that ignored either of them would fail here.
TEST_F(RecordsTest, FindDeviceMatchesClassAndInstanceIdAndLeavesTheOutputOnAMiss) {
  _tagDCSDEV* device = nullptr;
  ASSERT_EQ(Rel_DcsClsGetDEV(drive2_, &device), SVC_OK);
  // A copy, not a reference, so the id stays usable after the pin on the record is given back.
  const SVC_GUID id = device->common.instanceId;
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  SVC_HANDLE found = 0;
  EXPECT_EQ(DcsClsFindDevice(&id, DCS_CLASS_PHY_TAPE, &found), SVC_OK);
  EXPECT_EQ(found, drive2_);
  // A marker value that must survive both misses: the output is written on a match only.
  SVC_HANDLE untouched = 0x1234;
  EXPECT_EQ(DcsClsFindDevice(&id, DCS_CLASS_PHY_OPTICAL, &untouched), SVC_NO_MORE);
  const SVC_GUID other{{9, 9, 9, 9}};
  EXPECT_EQ(DcsClsFindDevice(&other, DCS_CLASS_PHY_TAPE, &untouched), SVC_NO_MORE);
  EXPECT_EQ(untouched, 0x1234u);
  // The output may be null, for a caller that only asks whether the device exists.
  EXPECT_EQ(DcsClsFindDevice(&id, DCS_CLASS_PHY_TAPE, nullptr), SVC_OK);
}

TEST_F(RecordsTest, FindLtfWithoutAFormatterGives4015) {
  SVC_HANDLE untouched = 0x1234;
  EXPECT_EQ(DcsClsFindLtf(7, &untouched), DCS_STATUS_NO_FORMATTER);
  EXPECT_EQ(untouched, 0x1234u);
}

// ---- Settings ----

class SettingsTest : public RecordsTest {
 protected:
  // Pins drive1_'s record for the length of the test and gives it a known model, so that a section
  // named [ACME TAPE9] applies to it.
  void SetUp() override {
    RecordsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Rel_DcsClsGetDEV(drive1_, &device_), SVC_OK);
    Utf8ncpy(device_->common.model, "ACME TAPE9", sizeof device_->common.model);
  }
  // The record pin and the profile go back before the base takes the service down. The checks
  // cover a SetUp that ended before either was obtained.
  void TearDown() override {
    if (device_ != nullptr) SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device_));
    if (settings_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(settings_));
    RecordsTest::TearDown();
  }

  // Replaces the current settings with the given text. The handle is cleared right after the
  // close, so if the new open fails, TearDown does not close the old profile a second time.
  void UseSettings(const std::string& text) {
    if (settings_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(settings_));
    settings_ = 0;
    WriteConfig("dcsdevices.ini", text);
    ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, "dcsdevices.ini", nullptr, &settings_), SVC_OK);
  }

  // Reads one value for drive1_. The output starts as 0xDEAD to expose a call that succeeds
  // without writing it, and the default 99 appears in none of the ini texts, so 99 means that no
  // section searched had the key.
  uint32_t Dword(const char* key, const char* section = nullptr, uint32_t def = 99) {
    uint32_t value = 0xDEAD;
    EXPECT_EQ(DcsClsGetValueDword(settings_, &device_->common, section, key, def, &value), SVC_OK);
    return value;
  }

  _tagDCSDEV* device_ = nullptr;
  SVC_HANDLE settings_ = 0;
};

// The key "both" stands in [root] as 1 and in [drive1] as 5, and gives 5. The section [mine] is
// searched only when the caller names it: mineOnly gives 2 with the name and the default 99
// without.
TEST_F(SettingsTest, TheLastSectionHoldingTheKeyWins) {
  UseSettings(
      "[root]\nrootOnly=1\nboth=1\nall=1\n"
      "[mine]\nall=2\nmineOnly=2\n"
      "[class.tape]\nall=3\ntapeOnly=3\n"
      "[ACME TAPE9]\nall=4\nmodelOnly=4\n"
      "[drive1]\nboth=5\nall=5\n");
  const struct {
    const char* key;
    const char* section;
    uint32_t value;
  } cases[] = {
      {"rootOnly", nullptr, 1},  {"both", nullptr, 5},      {"all", nullptr, 5},
      {"mineOnly", "mine", 2},   {"mineOnly", nullptr, 99}, {"tapeOnly", nullptr, 3},
      {"modelOnly", nullptr, 4}, {"nowhere", nullptr, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Dword(c.key, c.section), c.value);
  }
  uint32_t flag = 0xDEAD;
  UseSettings("[class.tape]\ndisableEject=yes\n");
  EXPECT_EQ(DcsClsGetValueYesNo(settings_, &device_->common, nullptr, "disableEject", 0, &flag),
            SVC_OK);
  EXPECT_EQ(flag, 1u);
}

// Gives the one record a different class per row and checks both the section name and the value
// found through it. Classes without a section of their own, such as 0x7777, fall to class.other.
TEST_F(SettingsTest, ClassSectionsFollowTheClass) {
  const struct {
    uint32_t classId;
    const char* section;
  } cases[] = {
      {DCS_CLASS_PHY_TAPE, "class.tape"},       {DCS_CLASS_VIR_TAPE, "class.tape"},
      {DCS_CLASS_PHY_LOADER, "class.loader"},   {DCS_CLASS_VIR_LOADER, "class.loader"},
      {DCS_CLASS_PHY_OPTICAL, "class.cdr"},     {DCS_CLASS_DISK, "class.disk"},
      {DCS_CLASS_PHY_REMOVABLE, "class.other"}, {0x7777, "class.other"},
  };
  UseSettings(
      "[class.tape]\nk=1\n[class.loader]\nk=2\n[class.cdr]\nk=3\n[class.disk]\nk=4\n"
      "[class.other]\nk=5\n");
  // The record belongs to a running drive, so its true class is kept here and put back after the
  // loop.
  const uint32_t saved = device_->common.classId;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classId);
    EXPECT_STREQ(PrvDcsClassSection(c.classId), c.section);
    device_->common.classId = c.classId;
    const uint32_t expected = std::string(c.section) == "class.tape"     ? 1
                              : std::string(c.section) == "class.loader" ? 2
                              : std::string(c.section) == "class.cdr"    ? 3
                              : std::string(c.section) == "class.disk"   ? 4
                                                                         : 5;
    EXPECT_EQ(Dword("k"), expected);
  }
  device_->common.classId = saved;
}

// Frames are held between 2 and 256, so 1 becomes 2, 1000 becomes 256 and 7 stays. The transfer
// size is given in KiB and held between 512 bytes and 0x100000: 64 gives 0x10000. 4194304 KiB is
// exactly 2^32 bytes, which would wrap to 0 in 32 bits and end up as 512 instead of the upper
// limit.
TEST_F(SettingsTest, DeviceSettingsAreClampedAndScaledIn64Bits) {
  const struct {
    std::string text;
    uint32_t frames;
    uint32_t transfer;
  } cases[] = {
      {"bufferSize=1\nmaximumTransferSize=0\n", 2, 512},
      {"bufferSize=1000\nmaximumTransferSize=4096\n", 256, 0x100000},
      {"bufferSize=7\nmaximumTransferSize=4194304\n", 7, 0x100000},
      {"maximumTransferSize=64\n", DCS_DEFAULT_FRAMES, 0x10000},
      {"", DCS_DEFAULT_FRAMES, 0x8000},  // the driver's own 32 KiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UseSettings("[class.tape]\n" + c.text);
    PrvDcsReadDeviceSettings(settings_, device_, 0x8000);
    EXPECT_EQ(device_->frameCount, c.frames);
    EXPECT_EQ(device_->maximumTransferSize, c.transfer);
  }
}

// disableEject removes 0xff8404 and disableRetension removes 0xff840e. disableEraseLong removes
// 0xff8402 only when eraseRestricted is set as well; neither of the two is enough alone, as the
// third and last rows show.
TEST_F(SettingsTest, TheContextMenuFollowsTheSwitches) {
  const struct {
    std::string text;
    uint32_t eraseRestricted;
    std::vector<uint32_t> entries;
  } cases[] = {
      {"", 0, {0xff8404, 0xff8402, 0xff840e}},
      {"disableEject=yes\n", 0, {0xff8402, 0xff840e}},
      {"disableEraseLong=yes\n", 0, {0xff8404, 0xff8402, 0xff840e}},
      {"disableEraseLong=yes\n", 1, {0xff8404, 0xff840e}},
      {"disableRetension=yes\ndisableEject=yes\n", 1, {0xff8402}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UseSettings("[root]\n" + c.text);
    // Set before the settings are read, because that call builds the menu from it.
    device_->eraseRestricted = c.eraseRestricted;
    PrvDcsReadDeviceSettings(settings_, device_, 0x8000);
    // The menu is kept in the instance record, not in the device record, so it takes a pin of
    // another type on the same handle.
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(drive1_);
    ASSERT_EQ(record.status(), SVC_OK);
    std::vector<uint32_t> entries;
    // Zero marks an unused slot; skipping those compares the entries and their order without
    // depending on their positions.
    for (uint32_t entry : record->contextMenu) {
      if (entry != 0) entries.push_back(entry);
    }
    EXPECT_EQ(entries, c.entries);
  }
  device_->eraseRestricted = 0;
}

// Release 2.6.18 turns the limit on by default and 6.1.0 leaves it off, while an explicit setting
// wins in both directions. The row 2.6.1 guards against a comparison that would take it for
// 2.6.18.
TEST_F(SettingsTest, OneBlockTransfersDefaultFromTheKernelRelease) {
  const struct {
    const char* release;
    const char* setting;
    uint32_t limit;
  } cases[] = {
      {"2.6.18-8.el5\n", "", 1},
      {"6.1.0-18-amd64\n", "", 0},
      {"2.6.18-8.el5\n", "limit1BlockTransfers=no\n", 0},
      {"6.1.0-18-amd64\n", "limit1BlockTransfers=yes\n", 1},
      {"2.6.1\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    UseSettings(std::string("[drive1]\n") + c.setting);
    osux_fixture::TempDir root;
    osux_fixture::WriteFile(root.path() / "proc/sys/kernel/osrelease", c.release);
    // The release file is looked up below this prefix during the settings call, so the prefix has
    // to be set before it. It is changed back before the temporary directory goes at the end of
    // the round.
    ASSERT_EQ(PrvSetOsRootPrefix(root.path().c_str()), SVC_OK);
    PrvDcsReadDeviceSettings(settings_, device_, 0x8000);
    ASSERT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    EXPECT_EQ(device_->limit1BlockTransfers, c.limit);
  }
}

}  // namespace
