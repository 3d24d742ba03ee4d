// The loader driver module in this process over the device controller's classes: a simulated
// changer behind one stand-in port and, behind another, the tape drive its drive element
// holds, run by the tape driver module. The loader's start finds and binds the drive, its
// physical stop lets it go; the physical loader commands reach the changer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dcs/loader.h"
#include "scsimodule_fixture.h"
#include "sld_int.h"
#include "std_int.h"
#include "sup/register.h"
#include "sup/status.h"

namespace {

// This is the opcode that TaggedStatusReads counts in the changer's command log.
constexpr uint8_t kReadElementStatus = 0xB8;
// These two are the changer's physical addresses, while commands and answers use logical numbers.
// The drive element 0x0100 is logical 0 and the first slot 0x1000 is logical 100, so kFirstSlot +
// 1 is addressed as 101.
constexpr uint16_t kDriveElement = 0x0100;
constexpr uint16_t kFirstSlot = 0x1000;

// Only the drive count is set. The simulator's defaults supply the rest, and the tests rely on
// them giving ten slots.
scsisim::Changer::Geometry OneDrive() {
  scsisim::Changer::Geometry geometry;
  geometry.drives = 1;
  return geometry;
}

// How the changer tells which drive its drive element holds.
enum class Way { kIdentifier, kProfile, kAlternateTag, kOwnSerial, kAddress, kNone };

// HowFound steers both Prepare, which sets up what the changer reports, and ProfileLines, which
// sets up what the command line says. A derived fixture therefore changes the way the drive is
// found by overriding that one method.
class LoaderModuleTest : public scsi_module::ModuleTest {
 protected:
  LoaderModuleTest()
      : ModuleTest({PrvSldModule(), "krxxxsld.msg", "krloader0.ini", "Loader 0", true}) {}
  scsisim::Target& Device() override { return changer_; }

  virtual Way HowFound() { return Way::kIdentifier; }

  // Two cartridges go into logical slots 100 and 101 and the drive stays empty. The drive's
  // instance is started here because the loader's start looks for it.
  void Prepare() override {
    ASSERT_TRUE(changer_.Put(kFirstSlot, "ABC001"));
    ASSERT_TRUE(changer_.Put(kFirstSlot + 1, "ABC002"));
    ASSERT_TRUE(changer_.AttachDrive(kDriveElement, &tape_));
    switch (HowFound()) {
      case Way::kIdentifier:
        ASSERT_TRUE(changer_.SetDriveIdentifier(kDriveElement, tape_.DeviceIdentifier()));
        break;
      case Way::kAlternateTag:
        // The tag differs from the drive's serial HU1234 by four leading characters and by case,
        // so a match shows that neither counts.
        ASSERT_TRUE(changer_.SetAlternateTag(kDriveElement, "    hu1234"));
        break;
      case Way::kAddress:
        ASSERT_TRUE(changer_.SetDriveAddress(kDriveElement, 0, 0));
        break;
      // kProfile and kOwnSerial work through ProfileLines alone. For kNone the changer is told
      // nothing that names the drive.
      default:
        break;
    }
    // The serial number comes with the drive's command line, as the controller gives it.
    drive_ = StartOther(PrvStdModule(), "Tape 0", AddPort(tape_), "serial=HU1234\n");
    ASSERT_NE(drive_, 0u);
  }
  // The changer's serial number comes with its command line too.
  std::string ProfileLines() override {
    // device-0 ties drive element 0 to the instance name given in Prepare. For kOwnSerial the
    // changer's serial equals the drive's, so a look-up of the changer's own serial ends at the
    // drive.
    switch (HowFound()) {
      case Way::kProfile:
        return "serial=LD0001\ndevice-0=Tape 0\n";
      case Way::kOwnSerial:
        return "serial=HU1234\n";
      default:
        return "serial=LD0001\n";
    }
  }

  _tagDCSLDR* Loader() { return static_cast<_tagDCSLDR*>(data_); }

  // The handle is resolved to its instance only long enough to read the facts, then given back.
  // The returned record is therefore good only while the drive's instance exists; no test here
  // stops it.
  _tagDCSDEV* DriveRecord() {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, drive_, &object), SVC_OK);
    SVC_INSTANCE_FACTS facts{};
    EXPECT_EQ(SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts), SVC_OK);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, drive_, &object));
    return static_cast<_tagDCSDEV*>(facts.data);
  }

  // The status is returned unchecked so that tests can also expect a refusal. The set-up uses
  // EXPECT because ASSERT needs a function returning void.
  uint32_t ElementStatus(uint32_t element, DCS_IOPB* iopb) {
    EXPECT_EQ(DcsClsSetupIopb(iopb, DCS_IOCMD_ELEMENT_STATUS), SVC_OK);
    DcsIopbPut32(iopb, DCS_IOPB_ELEMENT, element);
    return Call(DCS_IOCMD_ELEMENT_STATUS, iopb);
  }

  // Counts every READ ELEMENT STATUS in the log, whether or not it asked for volume tags. Tests
  // compare two counts, so commands sent earlier do not matter.
  size_t TaggedStatusReads() const {
    size_t count = 0;
    const auto& opcodes = changer_.Opcodes();
    for (uint8_t opcode : opcodes) count += opcode == kReadElementStatus ? 1 : 0;
    return count;
  }

  // The changer's serial differs from the tape's, so the drive can be found by the changer's own
  // serial only when ProfileLines overrides it.
  scsisim::Changer changer_{"ACME", "L10", "LD0001", OneDrive()};
  scsisim::Tape tape_{"ACME", "T100", "HU1234"};
  SVC_HANDLE drive_ = 0;
};

TEST_F(LoaderModuleTest, TheStartPublishesTheGeometryAndBindsTheDriveTheElementHolds) {
  SVC_INSTANCE_FACTS facts{};
  ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
  EXPECT_EQ(facts.state & INSTANCE_LOAD_STATE_MASK, INSTANCE_RUNNING);
  EXPECT_EQ(facts.type, DCS_CLASS_PHY_LOADER);
  // The geometry is published as three consecutive registration values, read here by adding 0, 1
  // and 2 to the first code.
  const uint32_t expected[] = {1, 10, 1};
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t value = 0;
    ASSERT_EQ(SvcGetRegistrationInfo(record_, DCS_REGISTRATION_GEOMETRY + i, &value), SVC_OK);
    EXPECT_EQ(value, expected[i]) << i;
  }
  EXPECT_EQ(Loader()->boundDrives, 1u);
  EXPECT_EQ(Loader()->driveHandles[0], drive_);
  EXPECT_EQ(DriveRecord()->boundToLoader, 1u);
  // The drive's record holds the logical element number 0, not the physical address 0x0100.
  EXPECT_EQ(DriveRecord()->loaderElement, 0u);
}

TEST_F(LoaderModuleTest, ThePhysicalStopLetsTheDriveGoSoThatTheNextStartBindsItAgain) {
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  // Only the loader is stopped. The drive's instance goes on, so its record can be read to see
  // that both the flag and the loader's handle were cleared.
  EXPECT_EQ(DriveRecord()->boundToLoader, 0u);
  EXPECT_EQ(DriveRecord()->loader, 0u);
  ASSERT_EQ(SvcStartInstance(instance_, profile_), SVC_OK);
  EXPECT_EQ(DriveRecord()->boundToLoader, 1u);
  EXPECT_EQ(Loader()->boundDrives, 1u);
}

TEST_F(LoaderModuleTest, ElementStatusGivesFullSourceAndBarcodeWithinTheMap) {
  DCS_IOPB iopb;
  ASSERT_EQ(ElementStatus(100, &iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ELEMENT_FULL), 1u);
  // The cartridge was put straight into the slot and has not been moved, so the changer has no
  // source to report.
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ELEMENT_SOURCE), uint32_t{DCS_NO_ELEMENT});
  EXPECT_STREQ(reinterpret_cast<const char*>(iopb.bytes + DCS_IOPB_ELEMENT_BARCODE), "ABC001");
  ASSERT_EQ(ElementStatus(0, &iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ELEMENT_FULL), 0u);
  // Ten slots: 100 to 109.
  EXPECT_EQ(ElementStatus(110, &iopb), SVC_BAD_ARGUMENT);
  // Element 1 would be a second drive, and this changer has one.
  EXPECT_EQ(ElementStatus(1, &iopb), SVC_BAD_ARGUMENT);
}

TEST_F(LoaderModuleTest, AChangerRefusingVolumeTagsIsAskedWithoutThemFromThenOn) {
  changer_.SetRefuseVolumeTags(true);
  DCS_IOPB iopb;
  ASSERT_EQ(ElementStatus(100, &iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ELEMENT_FULL), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(iopb.bytes + DCS_IOPB_ELEMENT_BARCODE), "");
  // The first request with tags was refused and repeated without them, and the refusal is
  // remembered in the loader's record.
  EXPECT_EQ(Loader()->disableVolumeTag, 1u);
  const size_t reads = TaggedStatusReads();
  ASSERT_EQ(ElementStatus(101, &iopb), SVC_OK);
  // Exactly one more command goes out. A second would mean the driver had asked for tags again and
  // been refused again.
  EXPECT_EQ(TaggedStatusReads(), reads + 1);
}

TEST_F(LoaderModuleTest, AMoveIntoTheDriveElementLoadsTheDrive) {
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_MOVE), SVC_OK);
  DcsIopbPut32(&iopb, DCS_IOPB_MOVE_SOURCE, 101);
  DcsIopbPut32(&iopb, DCS_IOPB_MOVE_DESTINATION, 0);
  ASSERT_EQ(Call(DCS_IOCMD_PHY_MOVE, &iopb), SVC_OK);
  EXPECT_EQ(changer_.At(kDriveElement), "ABC002");
  EXPECT_EQ(changer_.At(kFirstSlot + 1), "");
  ASSERT_EQ(ElementStatus(0, &iopb), SVC_OK);
  // The changer reports the source as a physical address, and the driver turns it back into the
  // logical number 101.
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ELEMENT_SOURCE), 101u);
  // A destination outside the map moves nothing.
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_MOVE), SVC_OK);
  DcsIopbPut32(&iopb, DCS_IOPB_MOVE_SOURCE, 100);
  DcsIopbPut32(&iopb, DCS_IOPB_MOVE_DESTINATION, 124);
  EXPECT_EQ(Call(DCS_IOCMD_PHY_MOVE, &iopb), SVC_BAD_ARGUMENT);
  EXPECT_EQ(changer_.At(kFirstSlot), "ABC001");
}

TEST_F(LoaderModuleTest, TheLabelGoesIntoTheCartridgeMemoryOfTheElementsCartridge) {
  const SVC_GUID guid = {{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}};
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_SET_MEDIA_GUID), SVC_OK);
  DcsIopbPut32(&iopb, DCS_IOPB_ELEMENT, 101);
  std::memcpy(iopb.bytes + DCS_IOPB_RESULT_ID, &guid, sizeof guid);
  ASSERT_EQ(Call(DCS_IOCMD_PHY_SET_MEDIA_GUID, &iopb), SVC_OK);
  const std::vector<uint8_t> label = changer_.CartridgeAttribute("ABC002", 0x0803);
  ASSERT_EQ(label.size(), 160u);
  const std::vector<uint8_t> words = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Each GUID word is written most significant byte first, so 0x01020304 becomes the bytes 1, 2,
  // 3, 4. The label's first 16 bytes hold the GUID.
  EXPECT_TRUE(std::equal(words.begin(), words.end(), label.begin()));
  EXPECT_TRUE(changer_.CartridgeAttribute("ABC001", 0x0803).empty());
  // An empty slot, an element outside the map: nothing is written, and the answer is 3.
  for (uint32_t element : {102u, 124u}) {
    SCOPED_TRACE(element);
    // Element 102 is in the map but empty, and 124 lies past the last slot, 109. Both give the
    // same answer, unlike an element status request, where a number outside the map is
    // SVC_BAD_ARGUMENT.
    DcsIopbPut32(&iopb, DCS_IOPB_ELEMENT, element);
    EXPECT_EQ(Call(DCS_IOCMD_PHY_SET_MEDIA_GUID, &iopb), SVC_NOT_HANDLED);
  }
  // Labels are read through the drives.
  EXPECT_EQ(Call(DCS_IOCMD_PHY_GET_MEDIA_GUID, &iopb), SVC_NOT_HANDLED);
}

TEST_F(LoaderModuleTest, TapeAlertsAreListedInTheChangersOrderWithItsSeverities) {
  changer_.RaiseAlert(20);
  changer_.RaiseAlert(1);
  changer_.RaiseAlert(40);
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_TAPE_ALERTS), SVC_OK);
  ASSERT_EQ(Call(DCS_IOCMD_PHY_TAPE_ALERTS, &iopb), SVC_OK);
  // Entry positions follow the driver's list, not the order of raising, and are not simply the
  // alert number less one: alert 1 is at 0 and 40 at 39, but 20 is at 18.
  struct Entry {
    uint32_t index;
    uint32_t status;
    uint32_t severity;
  } expected[] = {{0, 4155, 1}, {18, 4136, 3}, {39, 4175, 0}};
  uint32_t listed = 0;
  // A nonzero status marks an entry in use. Counting them all shows that no alert is listed
  // besides the three raised.
  for (uint32_t i = 0; i < DCS_IOPB_ALERT_ENTRIES; ++i) {
    if (DcsIopbGet32(&iopb, DCS_IOPB_ALERTS + i * DCS_IOPB_ALERT_BYTES) != 0) ++listed;
  }
  EXPECT_EQ(listed, 3u);
  for (const Entry& e : expected) {
    SCOPED_TRACE(e.index);
    const uint32_t at = DCS_IOPB_ALERTS + e.index * DCS_IOPB_ALERT_BYTES;
    EXPECT_EQ(DcsIopbGet32(&iopb, at), e.status);
    EXPECT_EQ(DcsIopbGet32(&iopb, at + 4), e.severity);
  }
}

TEST_F(LoaderModuleTest, ACommandNoClassKnowsIsNotHandledAndTraced) {
  EXPECT_EQ(SvcCallDriver(record_, 0x3000099, nullptr), SVC_NOT_HANDLED);
  EXPECT_GE(TraceLinesHolding("Sld: Unknown"), 1u);
}

// Each way the changer can name its drive binds the drive at the start.
class LoaderFindTest : public LoaderModuleTest, public ::testing::WithParamInterface<Way> {
 protected:
  Way HowFound() override { return GetParam(); }
};

TEST_P(LoaderFindTest, TheDriveIsFoundAndBound) {
  // Finding no drive does not fail the loader's start; it runs with nothing bound and leaves a
  // trace line.
  if (GetParam() == Way::kNone) {
    EXPECT_EQ(Loader()->boundDrives, 0u);
    EXPECT_EQ(DriveRecord()->boundToLoader, 0u);
    EXPECT_GE(TraceLinesHolding("Sld: Failed to find device reported at id"), 1u);
    return;
  }
  EXPECT_EQ(Loader()->boundDrives, 1u);
  EXPECT_EQ(Loader()->driveHandles[0], drive_);
  // Ejecting before a move is switched off only when the drive was found by the changer's own
  // serial, which AutoloaderTest covers.
  EXPECT_EQ(Loader()->disableMoveEject.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LoaderFindTest,
                         ::testing::Values(Way::kIdentifier, Way::kProfile, Way::kAlternateTag,
                                           Way::kAddress, Way::kNone));

// A drive and changer in one unit: the drive reports the changer's serial number, and the
// moves of the unit eject no cartridge first.
class AutoloaderTest : public LoaderModuleTest {
 protected:
  Way HowFound() override { return Way::kOwnSerial; }
};

TEST_F(AutoloaderTest, TheDriveIsFoundByTheChangersSerialAndMoveEjectIsSwitchedOff) {
  EXPECT_EQ(Loader()->boundDrives, 1u);
  EXPECT_EQ(Loader()->driveHandles[0], drive_);
  EXPECT_EQ(Loader()->disableMoveEject.load(), 1u);
}

}  // namespace
