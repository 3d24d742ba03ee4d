// The loader driver's changer operations against the simulated changer: the element map and
// its limits, element status with the volume-tag fallback, moves, ejects and each way of
// finding a drive element's instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsisim.h"
#include "sld_int.h"
#include "thread_int.h"

namespace {

// Stands in for the kernel's sleep, so that waits in the driver return at once.
void NoDelay(uint32_t, void*) {}
constexpr uint8_t kReadElementStatus = 0xB8;

// The drive instances the look-ups know: by profile index, serial and SCSI address.
struct Instances {
  // The look-ups below compare these fields. The class matters only to ByAddress, which must be
  // asked for the right one.
  struct Drive {
    SVC_HANDLE handle;
    uint32_t classId;
    std::string serial;
    uint32_t target;
    uint32_t lun;
  };
  std::vector<Drive> drives;
  // Pairs of drive element number and handle, standing for the devices a profile names.
  std::vector<std::pair<uint32_t, SVC_HANDLE>> profile;
  // Every serial asked for, in order and whether found or not, so that a test can show which
  // look-ups were made.
  std::vector<std::string> serialsAsked;
};

// The changer's context is the fixture's instances_, set in Make, so a look-up sees what a test
// adds later.
Instances& Of(SLD_CHANGER* changer) {
  return *static_cast<Instances*>(changer->context);
}

uint32_t ProfileDevice(SLD_CHANGER* changer, uint32_t index, SVC_HANDLE* handle) {
  for (const auto& [i, h] : Of(changer).profile) {
    if (i == index) {
      *handle = h;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

// The serial is noted before the search, so failed look-ups are recorded too. Case is ignored and
// the first match wins; without one the handle is left as it was.
uint32_t BySerial(SLD_CHANGER* changer, const char* serial, SVC_HANDLE* handle) {
  Of(changer).serialsAsked.emplace_back(serial);
  for (const auto& d : Of(changer).drives) {
    if (strcasecmp(d.serial.c_str(), serial) == 0) {
      *handle = d.handle;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

uint32_t ByAddress(SLD_CHANGER* changer, uint32_t classId, uint32_t target, uint32_t lun,
                   SVC_HANDLE* handle) {
  for (const auto& d : Of(changer).drives) {
    if (d.classId == classId && d.target == target && d.lun == lun) {
      *handle = d.handle;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

class ChangerTest : public ::testing::Test {
 protected:
  // The sleep is replaced once the kernel services run, and TearDown restores it before stopping
  // them.
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    // The transport is at 0x1, 24 slots start at 0x1000, 2 ports at 0x10 and 2 drives at 0x100.
    Make(scsisim::Changer::Geometry{0x1, 0x1000, 24, 0x10, 2, 0x100, 2});
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  // Each call gives a new SLD_CHANGER, which drops what the driver has remembered about refused
  // commands; tests that loop over cases rely on this. The instances_ are kept, so such a test
  // clears them itself when it needs to.
  void Make(const scsisim::Changer::Geometry& geometry) {
    sim_ = std::make_unique<scsisim::Changer>("ACME", "C24", "CH-24", geometry);
    changer_ = std::make_unique<SLD_CHANGER>();
    ScsInitDevice(&changer_->scsi, DCS_CLASS_PHY_LOADER, "Changer 0");
    // The driver looks up this serial when it checks whether the drive and the changer are one
    // unit.
    std::strcpy(changer_->scsi.serial, "CH-24");
    changer_->lookups = SLD_LOOKUPS{ProfileDevice, BySerial, ByAddress};
    changer_->context = &instances_;
    sim_->Attach(&changer_->scsi);
  }
  // Tests call this first even when they drop the result, because the element operations map
  // numbers through what SldGeometry stores in the changer.
  SLD_GEOMETRY Geometry() {
    SLD_GEOMETRY geometry{};
    EXPECT_EQ(SldGeometry(*changer_, &geometry), SVC_OK);
    return geometry;
  }
  size_t StatusCommands() const {
    const auto& ops = sim_->Opcodes();
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), kReadElementStatus));
  }

  std::unique_ptr<scsisim::Changer> sim_;
  std::unique_ptr<SLD_CHANGER> changer_;
  Instances instances_;
};

TEST_F(ChangerTest, GeometryCountsEachKindAndMapsTheMoveCapabilities) {
  // Storage and import/export store, everything moves everywhere but import/export to itself.
  const uint8_t moves[4] = {0x0E, 0x0E, 0x0A, 0x0E};
  // In each byte bit 1 stands for storage, bit 2 for import/export and bit 3 for drives. The third
  // byte has import/export as its source, and 0x0A is 1010 in binary, so drives and storage are
  // reachable but import/export is not.
  sim_->SetCapabilities(0x06, moves);
  const SLD_GEOMETRY geometry = Geometry();
  EXPECT_EQ(geometry.drives, 2u);
  EXPECT_EQ(geometry.slots, 24u);
  EXPECT_EQ(geometry.ports, 2u);
  EXPECT_EQ(geometry.flags,
            uint32_t{SLD_GEO_PORTS_STORE | SLD_GEO_SLOT_TO_SLOT | SLD_GEO_DRIVE_TO_DRIVE |
                     SLD_GEO_SLOT_PORT | SLD_GEO_SLOT_DRIVE | SLD_GEO_PORT_DRIVE});
}

TEST_F(ChangerTest, LogicalNumbersMapWithinTheElementMapOnly) {
  Geometry();
  // Drives count from 0, slots from 100 and ports from 1300, each up to the number the changer
  // has. Slot 123 is 23 past the first, so its address is 0x1000 + 23 = 0x1017, while 124 would be
  // a 25th slot.
  struct Case {
    uint32_t element;
    uint32_t status;
    uint32_t address;
  } const cases[] = {
      {0, SVC_OK, 0x100},          {1, SVC_OK, 0x101},    {2, SVC_BAD_ARGUMENT, 0},
      {100, SVC_OK, 0x1000},       {123, SVC_OK, 0x1017}, {124, SVC_BAD_ARGUMENT, 0},
      {1300, SVC_OK, 0x10},        {1301, SVC_OK, 0x11},  {1302, SVC_BAD_ARGUMENT, 0},
      {1500, SVC_BAD_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    SLD_KIND kind = SLD_TRANSPORT;
    EXPECT_EQ(SldElementAddress(*changer_, c.element, &address, &kind), c.status) << c.element;
    if (c.status == SVC_OK) {
      EXPECT_EQ(address, c.address) << c.element;
      uint32_t back = 0;
      // The mapping must also run backwards, since the changer reports sources as addresses.
      EXPECT_TRUE(SldLogicalElement(*changer_, address, &back));
      EXPECT_EQ(back, c.element);
    }
  }
  uint32_t back = 0;
  EXPECT_FALSE(SldLogicalElement(*changer_, 0x1, &back));  // the transport has no number
  SLD_ELEMENT_STATUS status{};
  EXPECT_EQ(SldElementStatus(*changer_, 124, &status), SVC_BAD_ARGUMENT);
}

TEST_F(ChangerTest, GeometryAboveTheLogicalRangesIsCut) {
  // Each count exceeds its logical range: 1300 slots against 1200, 250 ports against 200 and 120
  // drives against 100. The address ranges themselves do not overlap.
  Make(scsisim::Changer::Geometry{0x1, 0x1000, 1300, 0x800, 250, 0x100, 120});
  const SLD_GEOMETRY geometry = Geometry();
  EXPECT_EQ(geometry.drives, 100u);
  EXPECT_EQ(geometry.slots, 1200u);
  EXPECT_EQ(geometry.ports, 200u);
  uint32_t address = 0;
  SLD_KIND kind = SLD_TRANSPORT;
  EXPECT_EQ(SldElementAddress(*changer_, 1299, &address, &kind), SVC_OK);
  EXPECT_EQ(address, 0x1000u + 1199);
  // An address past the cut count has no logical number.
  uint32_t back = 0;
  // The changer does have this slot, but its number would be 100 + 1200 = 1300, which belongs to
  // the first port.
  EXPECT_FALSE(SldLogicalElement(*changer_, 0x1000 + 1200, &back));
}

TEST_F(ChangerTest, ElementStatusGivesFullSourceAndBarcode) {
  ASSERT_TRUE(sim_->Put(0x1000, "ABC001L4"));
  Geometry();
  SLD_ELEMENT_STATUS status{};
  ASSERT_EQ(SldElementStatus(*changer_, 100, &status), SVC_OK);
  EXPECT_EQ(status.full, 1u);
  EXPECT_EQ(status.source, uint32_t{SLD_NO_SOURCE});
  // Only the first eight characters are compared, so anything that follows the barcode in the
  // field does not matter.
  EXPECT_EQ(std::string(status.barcode).substr(0, 8), "ABC001L4");
  ASSERT_EQ(SldMove(*changer_, 100, 0), SVC_OK);
  EXPECT_EQ(sim_->At(0x100), "ABC001L4");
  ASSERT_EQ(SldElementStatus(*changer_, 0, &status), SVC_OK);
  EXPECT_EQ(status.full, 1u);
  // The source comes back as the logical number 100, not as the address 0x1000.
  EXPECT_EQ(status.source, 100u);
  ASSERT_EQ(SldElementStatus(*changer_, 100, &status), SVC_OK);
  EXPECT_EQ(status.full, 0u);
  EXPECT_STREQ(status.barcode, "");
  // Moves refused by the changer keep its status; numbers outside the map never reach it.
  EXPECT_EQ(SldMove(*changer_, 101, 102), uint32_t{SCS_ST_SOURCE_EMPTY});
  EXPECT_EQ(SldMove(*changer_, 0, 124), SVC_BAD_ARGUMENT);
}

TEST_F(ChangerTest, RefusedVolumeTagsAreAskedOnceThenNever) {
  ASSERT_TRUE(sim_->Put(0x1001, "ABC002L4"));
  sim_->SetRefuseVolumeTags(true);
  Geometry();
  SLD_ELEMENT_STATUS status{};
  ASSERT_EQ(SldElementStatus(*changer_, 101, &status), SVC_OK);
  EXPECT_TRUE(changer_->disableVolumeTag);
  EXPECT_EQ(status.full, 1u);
  EXPECT_STREQ(status.barcode, "");
  // One command asked for tags and was refused; the second asked without them and was answered.
  EXPECT_EQ(StatusCommands(), 2u);
  ASSERT_EQ(SldElementStatus(*changer_, 101, &status), SVC_OK);
  // The remembered refusal leaves a single command for this request.
  EXPECT_EQ(StatusCommands(), 3u);
}

// The driver knows two forms of the eject command and tries the second when the first is refused.
// If both are refused, the eject is not handled.
TEST_F(ChangerTest, EjectFormsTheChangerRefusesAreRememberedAndSkipped) {
  struct Case {
    bool refuseFirst;
    bool refuseSecond;
    uint32_t status;
    size_t sent;  // LOAD UNLOAD commands of the first eject
  } const cases[] = {
      {false, false, SVC_OK, 1},
      {true, false, SVC_OK, 2},
      {true, true, SVC_NOT_HANDLED, 2},
  };
  for (const Case& c : cases) {
    // The sum is 1, 2 and 3 for the three cases, so a failure names its case.
    SCOPED_TRACE(c.sent + c.refuseSecond);
    Make(scsisim::Changer::Geometry{0x1, 0x1000, 24, 0x10, 2, 0x100, 2});
    sim_->SetRefuseEject(c.refuseFirst, c.refuseSecond);
    Geometry();
    const auto ejects = [&] {
      const auto& ops = sim_->Opcodes();
      return static_cast<size_t>(std::count(ops.begin(), ops.end(), 0x1B));
    };
    EXPECT_EQ(SldEjectMagazine(*changer_), c.status);
    EXPECT_EQ(ejects(), c.sent);
    EXPECT_EQ(changer_->disableMagazineEject, c.refuseFirst);
    EXPECT_EQ(changer_->noSecondEject, c.refuseSecond);
    EXPECT_EQ(sim_->Ejects(), c.status == SVC_OK ? 1u : 0u);
    // The next eject sends only the forms not refused.
    EXPECT_EQ(SldEjectMagazine(*changer_), c.status);
    // With only the first form refused, the next eject goes straight to the second: 2 + 1 = 3
    // commands in all. With both refused nothing more is sent and the count stays at 2.
    EXPECT_EQ(ejects(), c.sent + (c.refuseSecond ? 0 : 1));
  }
}

TEST_F(ChangerTest, AMoveIntoADriveLoadsItsCartridgeAndAMoveOutRemovesIt) {
  scsisim::Tape tape("ACME", "T100", "HU1234");
  ASSERT_TRUE(sim_->AttachDrive(0x100, &tape));
  ASSERT_TRUE(sim_->Put(0x1003, "WORM01L4"));
  scsisim::Tape::Medium worm;
  worm.writeOnce = true;
  // The medium is tied to the barcode before the move, because the move is what loads it into the
  // tape drive.
  sim_->SetMedium("WORM01L4", worm);
  Geometry();
  ASSERT_EQ(SldMove(*changer_, 103, 0), SVC_OK);
  EXPECT_TRUE(tape.Loaded());
  ASSERT_EQ(SldMove(*changer_, 0, 104), SVC_OK);
  EXPECT_FALSE(tape.Loaded());
  EXPECT_EQ(sim_->At(0x1004), "WORM01L4");
}

// Each strategy finds the drive of element 1 in a fixture where only it can.
TEST_F(ChangerTest, EachStrategyFindsTheDriveWhenOnlyItCan) {
  enum Strategy { kProfile, kIdentifier, kAlternate, kOwnSerial, kAddress, kNone };
  // The loop includes kNone, the case in which every strategy must fail.
  for (int strategy = kProfile; strategy <= kNone; ++strategy) {
    SCOPED_TRACE(strategy);
    Make(scsisim::Changer::Geometry{0x1, 0x1000, 24, 0x10, 2, 0x100, 2});
    // Make keeps the instances, so without this reset the drive of an earlier strategy could be
    // found by a later one.
    instances_ = Instances{};
    // A drive no strategy matches, so that a wrong match shows.
    instances_.drives.push_back({7, SLD_CLASS_TAPE, "OTHER", 9, 0});
    const SVC_HANDLE want = 42;
    switch (strategy) {
      case kProfile:
        instances_.profile.push_back({1, want});
        break;
      case kIdentifier:
        // Vendor and product first: the serial is found from a following blank on.
        ASSERT_TRUE(sim_->SetDriveIdentifier(0x101, "ACME    T100 HU1234"));
        instances_.drives.push_back({want, SLD_CLASS_TAPE, "hu1234", 0, 0});
        break;
      case kAlternate:
        ASSERT_TRUE(sim_->SetAlternateTag(0x101, "XXXXSN-77"));
        // The serial is SN-77, so the first four characters of the tag must be skipped for the
        // look-up to match.
        instances_.drives.push_back({want, SLD_CLASS_TAPE, "SN-77", 0, 0});
        break;
      case kOwnSerial:
        // CH-24 is the serial that Make gave the changer itself.
        instances_.drives.push_back({want, SLD_CLASS_TAPE, "CH-24", 0, 0});
        break;
      case kAddress:
        ASSERT_TRUE(sim_->SetDriveAddress(0x101, 5, 1));
        // The drive is of the optical class and has no serial, so it is found only if the address
        // look-up is also made for that class.
        instances_.drives.push_back({want, SLD_CLASS_OPTICAL, "", 5, 1});
        break;
      default:
        ASSERT_TRUE(sim_->SetDriveAddress(0x101, 5, 1, true));  // on another bus
        // Target and LUN match this drive, so finding it would mean that the driver had ignored
        // the mark for another bus.
        instances_.drives.push_back({want, SLD_CLASS_TAPE, "", 5, 1});
        break;
    }
    Geometry();
    SVC_HANDLE found = 0;
    const uint32_t status = SldFindDevice(*changer_, 1, &found);
    if (strategy == kNone) {
      EXPECT_EQ(status, uint32_t{SLD_ST_NO_DRIVE_FOUND});
      EXPECT_EQ(found, 0u);
    } else {
      EXPECT_EQ(status, SVC_OK);
      EXPECT_EQ(found, want);
    }
    // Only a drive sharing the changer's serial counts as one unit with it, so the other
    // strategies must leave ejecting before a move switched on.
    EXPECT_EQ(changer_->disableMoveEject, strategy == kOwnSerial);
  }
}

TEST_F(ChangerTest, AnEmptyIdentifierIsNoLookUp) {
  Geometry();
  SVC_HANDLE found = 0;
  EXPECT_EQ(SldFindDevice(*changer_, 0, &found), uint32_t{SLD_ST_NO_DRIVE_FOUND});
  // Only the changer's own serial was looked up: no empty text, no identifier.
  EXPECT_EQ(instances_.serialsAsked, (std::vector<std::string>{"CH-24"}));
  // The changer has drive elements 0 and 1, so 2 is refused as an argument instead of being
  // searched for.
  EXPECT_EQ(SldFindDevice(*changer_, 2, &found), SVC_BAD_ARGUMENT);
}

}  // namespace

namespace {

// A changer whose element status reply is given bytes, to show how the driver reads replies
// that do not hold what their lengths declare.
class ScriptedChanger : public scsisim::Target {
 public:
  ScriptedChanger() : Target("ACME", "C24", "CH-24", 0x08) {}
  std::vector<uint8_t> reply;

 private:
  // Only READ ELEMENT STATUS gets the scripted bytes, and just as many as the vector holds, so a
  // reply can end before its declared lengths do.
  Result Personality(Command& command) override {
    if (command.cdb[0] != kReadElementStatus) return Result::kUnknown;
    return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
  }
  bool Ready(scsisim::Sense*) const override { return true; }
};

// An element status reply of one storage descriptor: its declared length, the page's tag
// flags, and how many of its bytes the reply really holds.
std::vector<uint8_t> OneDescriptor(uint32_t declared, uint8_t tagFlags, uint32_t present,
                                   const char* tag) {
  // The buffer is sized for the larger of the two lengths, so every field can be written before
  // the end is cut. The 16 bytes in front are the 8-byte report header and the 8-byte page header.
  // A tag needs a descriptor of at least 44 bytes.
  std::vector<uint8_t> r(16 + std::max(declared, present), 0);
  const uint32_t pageBytes = declared;
  r[0] = 0x10;
  r[3] = 1;
  // The report's byte count covers the page header and the descriptor: for 48 declared bytes it is
  // 8 + 48 = 56.
  r[5] = static_cast<uint8_t>((8 + pageBytes) >> 16);
  r[6] = static_cast<uint8_t>((8 + pageBytes) >> 8);
  r[7] = static_cast<uint8_t>(8 + pageBytes);
  // Element type 2 is storage, and the descriptor's address 0x1000 is logical element 100, the one
  // the test asks for.
  r[8] = 2;
  r[9] = tagFlags;
  r[10] = static_cast<uint8_t>(declared >> 8);
  r[11] = static_cast<uint8_t>(declared);
  r[13] = static_cast<uint8_t>(pageBytes >> 16);
  r[14] = static_cast<uint8_t>(pageBytes >> 8);
  r[15] = static_cast<uint8_t>(pageBytes);
  r[16] = 0x10;
  r[18] = 0x01;  // full
  if (tag != nullptr) {
    // The tag begins 12 bytes into the descriptor, at 16 + 12 = 28, and is padded with blanks to
    // 32 characters.
    std::memset(r.data() + 28, ' ', 32);
    std::memcpy(r.data() + 28, tag, std::strlen(tag));
  }
  // The cut comes last, so the headers go on declaring the full length when fewer bytes are
  // present.
  r.resize(16 + present);
  return r;
}

TEST_F(ChangerTest, ElementStatusIsReadWithinTheBytesAndLengthsOfTheReply) {
  // The element map must be read from the simulated changer before the scripted one is attached,
  // since that one answers only element status.
  Geometry();
  ScriptedChanger scripted;
  scripted.Attach(&changer_->scsi);
  // A descriptor has 12 fixed bytes and 36 more for each flagged tag. One tag gives 48; two would
  // need 84, so 48 bytes with both flags set are refused, as are 12 bytes with one flag.
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    uint32_t status;
    const char* barcode;
  } const cases[] = {
      {"whole, with its tag", OneDescriptor(48, 0x80, 48, "TAG001"), SVC_OK, "TAG001"},
      {"whole, no tag", OneDescriptor(12, 0x00, 12, nullptr), SVC_OK, ""},
      {"tag flag but no room for it", OneDescriptor(12, 0x80, 12, nullptr), SCS_ST_INCORRECT_LENGTH,
       ""},
      {"both tags flagged, one present", OneDescriptor(48, 0xC0, 48, "TAG001"),
       SCS_ST_INCORRECT_LENGTH, ""},
      {"cut short of its declared length", OneDescriptor(48, 0x80, 30, "TAG001"),
       SCS_ST_INCORRECT_LENGTH, ""},
      {"no descriptor at all", std::vector<uint8_t>(8, 0), SCS_ST_INCORRECT_LENGTH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted.reply = c.reply;
    SLD_ELEMENT_STATUS status{};
    EXPECT_EQ(SldElementStatus(*changer_, 100, &status), c.status);
    if (c.status == SVC_OK) {
      EXPECT_EQ(status.full, 1u);
      EXPECT_EQ(std::string(status.barcode).substr(0, std::strlen(c.barcode)), c.barcode);
    }
  }
}

}  // namespace
