// Drives: what a new drive gets, the statistics the device controller's read, write and
// cleaning reports keep on the test clock, the rights and registration states the reports
// need, and the record words throughput and allocation set.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "class_fixture.h"
#include "dbsxctl_int.h"
#include "dbsxdrive_int.h"
#include "dbsxelem_int.h"
#include "dbsxfind_int.h"
#include "dbsxmenu_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxwalk_int.h"
#include "dcs/device.h"
#include "device_class_info.h"
#include "sup/datetime.h"

namespace {

using namespace class_fixture;

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kStart = 0x60000000;

// The registration table as the tests want it: one answer for every drive.
struct Registry {
  uint32_t answer = SVC_OK;
  bool askedReady = false;
  uint32_t cleared = 0;
  SVC_HANDLE classInfo = 0;
};
Registry* g_registry = nullptr;

uint32_t CheckDevice(const SVC_GUID*, bool ready) {
  g_registry->askedReady = ready;
  return g_registry->answer;
}
uint32_t ClearDeviceUse(const SVC_GUID*) {
  ++g_registry->cleared;
  return SVC_OK;
}
// A stand-alone drive of its object's class, ready unless the answer says otherwise.
uint32_t Facts(const SVC_GUID* driveId, DTB_DEVICE_FACTS* facts) {
  *facts = DTB_DEVICE_FACTS{};
  if (g_registry->answer == SVC_NOT_FOUND) return SVC_NOT_FOUND;
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(&DtbGlobals().globalRequest, driveId, &primary);
  if (status != SVC_OK) return status;
  facts->classId = primary.classId;
  facts->ready = g_registry->answer == SVC_OK ? 1 : 0;
  facts->classInfo = g_registry->classInfo;
  return SVC_OK;
}
constexpr DTB_DEVICE_REGISTRY kRegistry{CheckDevice, ClearDeviceUse, Facts};

class DriveTest : public ClassHandlerTest {
 protected:
  void SetUp() override {
    ClassHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    classInfo_ = std::make_unique<device_class_info::Held>();
    registry_.classInfo = classInfo_->handle();
    g_registry = &registry_;
    PrvSetDeviceRegistry(&kRegistry);
    ASSERT_EQ(EntCheckObjectId(&DtbWellKnownIds().devices), SVC_OK);
    machine_ = Add(root_, kMachine, "alpha", DTB_OPTION_UNCHECKED);
    const SVC_GUID devices = Add(machine_, CNT_DEVICES, "Devices", DTB_OPTION_UNCHECKED);
    drive_ = Add(devices, kTapeDrive, "Tape0", DTB_OPTION_UNCHECKED);
  }
  void TearDown() override {
    PrvSetDeviceRegistry(nullptr);
    g_registry = nullptr;
    classInfo_.reset();
    SUP_IGNORE_STATUS(SvcSetTime(0));
    ClassHandlerTest::TearDown();
  }

  uint32_t Control(const _tagDTBRQU& request, uint32_t code, uint64_t argument = 0) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_UINT64;
    variants[0].value.u64 = argument;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &drive_, code, variants);
    }
    return status;
  }
  uint32_t At(uint32_t seconds, uint32_t code, uint64_t argument = 0) {
    EXPECT_EQ(SvcSetTime(kStart + seconds), SVC_OK);
    return Control(engine_, code, argument);
  }
  std::vector<uint8_t> Statistics() {
    std::vector<uint8_t> bytes(DTB_DRIVE_STATISTICS_BYTES);
    EXPECT_EQ(Get(engine_, drive_, DTB_DRIVE_STATISTICS, &bytes), SVC_OK);
    return bytes;
  }

  Registry registry_;
  std::unique_ptr<device_class_info::Held> classInfo_;
  SVC_GUID machine_{};
  SVC_GUID drive_{};
};

struct Figures {
  uint32_t writeTime;
  uint64_t written;
  uint32_t readTime;
  uint64_t read;
  uint32_t cleaned;
  uint32_t timeSinceCleaning;
  uint64_t bytesSinceCleaning;
};

Figures Decode(const std::vector<uint8_t>& s) {
  return {Get32(s.data() + 4),  Get64(s.data() + 8),  Get32(s.data() + 20), Get64(s.data() + 24),
          Get32(s.data() + 32), Get32(s.data() + 36), Get64(s.data() + 40)};
}

TEST_F(DriveTest, ANewDriveIsLinkedUnderItsHostsNameWithZeroStatisticsAndItsName) {
  std::vector<_tagDTBOBJECT> links;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE cursor = 0;
    EXPECT_EQ(DtbClsAllocateCursor(engine_.connection, &cursor), SVC_OK);
    _tagDTBOBJECT child{};
    for (uint32_t status = DtbClsGetFirstChildObject(&engine_, cursor, &DtbWellKnownIds().devices,
                                                     DTB_OPTION_LINK_ITSELF, &child);
         status == SVC_OK;
         status = DtbClsGetNextChildObject(&engine_, cursor, DTB_OPTION_LINK_ITSELF, &child))
      links.push_back(child);
    SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
  }
  ASSERT_EQ(links.size(), 1u);
  EXPECT_STREQ(links[0].name, "alpha.Tape0");
  EXPECT_EQ(links[0].classId, uint32_t{DTB_DRIVE_LINK_CLASS});
  EXPECT_TRUE(Same(links[0].link, drive_)) << "the link leads to the drive";
  EXPECT_EQ(Statistics(), std::vector<uint8_t>(DTB_DRIVE_STATISTICS_BYTES, 0));
  std::vector<uint8_t> name(DTB_DRIVE_NAME_BYTES);
  ASSERT_EQ(Get(engine_, drive_, DTB_DRIVE_NAME, &name), SVC_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(name.data()), "Tape0");
}

TEST_F(DriveTest, WriteAndReadAddToTotalsAndSinceCleaningAndCleaningZeroesOnlyTheLatter) {
  ASSERT_EQ(At(0, DCS_DRIVE_BEGIN_WRITE), SVC_OK);
  EXPECT_EQ(Get32(Statistics().data() + 0), kStart) << "the write's start";
  ASSERT_EQ(At(10, DCS_DRIVE_END_WRITE, 1000), SVC_OK);
  EXPECT_TRUE(registry_.askedReady) << "an end needs the drive ready";
  Figures f = Decode(Statistics());
  EXPECT_EQ(f.written, 1000u);
  EXPECT_EQ(f.writeTime, 10u);
  EXPECT_EQ(f.bytesSinceCleaning, 1000u);
  EXPECT_EQ(f.timeSinceCleaning, 10u);
  EXPECT_EQ(Get32(Statistics().data() + 0), 0u) << "the end cleared the start";

  ASSERT_EQ(At(20, DCS_DRIVE_BEGIN_READ), SVC_OK);
  ASSERT_EQ(At(25, DCS_DRIVE_END_READ, 500), SVC_OK);
  f = Decode(Statistics());
  EXPECT_EQ(f.read, 500u);
  EXPECT_EQ(f.readTime, 5u);
  EXPECT_EQ(f.bytesSinceCleaning, 1500u);
  EXPECT_EQ(f.timeSinceCleaning, 15u);

  ASSERT_EQ(At(30, DCS_DRIVE_CLEANED), SVC_OK);
  f = Decode(Statistics());
  EXPECT_EQ(f.cleaned, kStart + 30);
  EXPECT_EQ(f.bytesSinceCleaning, 0u);
  EXPECT_EQ(f.timeSinceCleaning, 0u);
  EXPECT_EQ(f.written, 1000u) << "totals stay";
  EXPECT_EQ(f.writeTime, 10u);
  EXPECT_EQ(f.read, 500u);
  EXPECT_EQ(f.readTime, 5u);
}

TEST_F(DriveTest, AnEndWithoutABeginAddsNothing) {
  const std::vector<uint8_t> before = Statistics();
  ASSERT_EQ(At(0x1000000, DCS_DRIVE_END_WRITE, 1000), SVC_OK);
  ASSERT_EQ(At(0x1000001, DCS_DRIVE_END_READ, 1000), SVC_OK);
  EXPECT_EQ(Statistics(), before);
  // Nor does a second end after one begin.
  ASSERT_EQ(At(0, DCS_DRIVE_BEGIN_WRITE), SVC_OK);
  ASSERT_EQ(At(4, DCS_DRIVE_END_WRITE, 10), SVC_OK);
  ASSERT_EQ(At(400, DCS_DRIVE_END_WRITE, 10), SVC_OK);
  const Figures f = Decode(Statistics());
  EXPECT_EQ(f.written, 10u);
  EXPECT_EQ(f.writeTime, 4u);
}

TEST_F(DriveTest, ReportsNeedTheirRightAndALiveRegistration) {
  const struct {
    uint32_t code;
    uint32_t rootRights;
    uint32_t registration;
    uint32_t status;
  } cases[] = {
      {DCS_DRIVE_BEGIN_WRITE, kFullRights & ~0x10u, SVC_OK, DTB_STATUS_NO_RIGHTS},
      {DCS_DRIVE_BEGIN_READ, kFullRights & ~0x20u, SVC_OK, DTB_STATUS_NO_RIGHTS},
      {DCS_DRIVE_BEGIN_WRITE, 0x10, SVC_NOT_FOUND, SVC_OK},
      {DCS_DRIVE_END_WRITE, 0x01, SVC_NOT_FOUND, SVC_NOT_FOUND},
      {DCS_DRIVE_END_READ, 0x01, DTB_STATUS_DEVICE_NOT_READY, DTB_STATUS_DEVICE_NOT_READY},
      {DCS_DRIVE_THROUGHPUT, 0x01, DTB_STATUS_DEVICE_NOT_READY, DTB_STATUS_DEVICE_NOT_READY},
      {DCS_DRIVE_ALLOCATED, 0x01, SVC_NOT_FOUND, SVC_NOT_FOUND},
      {DCS_DRIVE_CLEANED, 0x01, SVC_NOT_FOUND, SVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.rootRights);
    registry_.answer = c.registration;
    const SVC_HANDLE client = Client(c.rootRights);
    EXPECT_EQ(Control(ClientRequest(client), c.code, 5), c.status);
  }
  EXPECT_EQ(Decode(Statistics()).written, 0u);
}

TEST_F(DriveTest, ThroughputAndAllocationSetTheRecordWords) {
  ASSERT_EQ(Control(engine_, DCS_DRIVE_THROUGHPUT, 0x1234500000777ull), SVC_OK);
  EXPECT_EQ(Primary(drive_).otherInfo[DTB_DRIVE_THROUGHPUT_WORD], 0x777u);
  ASSERT_EQ(Control(engine_, DCS_DRIVE_ALLOCATED, 0x42), SVC_OK);
  EXPECT_EQ(Primary(drive_).otherInfo[DTB_DRIVE_ALLOCATION_WORD], 0x42u);
  EXPECT_EQ(registry_.cleared, 1u);

  std::vector<uint8_t> action(DTB_DRIVE_ACTION_BYTES, 0x5A);
  ASSERT_EQ(Put(engine_, drive_, DTB_DRIVE_ACTION, action), SVC_OK);
  ASSERT_EQ(Control(engine_, DCS_DRIVE_RELEASED), SVC_OK);
  EXPECT_EQ(Primary(drive_).otherInfo[DTB_DRIVE_ALLOCATION_WORD], 0u);
  EXPECT_EQ(registry_.cleared, 2u);
  ASSERT_EQ(Get(engine_, drive_, DTB_DRIVE_ACTION, &action), SVC_OK);
  EXPECT_EQ(action, std::vector<uint8_t>(DTB_DRIVE_ACTION_BYTES, 0));

  // An end of a transfer resets the throughput.
  ASSERT_EQ(Control(engine_, DCS_DRIVE_THROUGHPUT, 99), SVC_OK);
  ASSERT_EQ(Control(engine_, DCS_DRIVE_END_WRITE, 1), SVC_OK);
  EXPECT_EQ(Primary(drive_).otherInfo[DTB_DRIVE_THROUGHPUT_WORD], 0u);
}

}  // namespace

namespace {

// A disk driver keeps its place in the class table below the driver class: it gets the
// driver's handlers, so it has no devices link, no statistics and no drive reports.
TEST_F(DriveTest, ADiskDriverIsADriverNotADrive) {
  constexpr uint32_t kDiskDriver = 0x503;
  const SVC_GUID disk = Add(machine_, kDiskDriver, "Disk0", DTB_OPTION_UNCHECKED);
  EXPECT_FALSE(Stored(disk, DTB_DRIVE_STATISTICS));
  EXPECT_FALSE(Stored(disk, DTB_DRIVE_NAME));
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  uint32_t status = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    status = DtbClsControlObject(&engine_, &disk, DCS_DRIVE_BEGIN_WRITE, variants);
  }
  EXPECT_NE(status, SVC_OK);
  EXPECT_FALSE(Stored(disk, DTB_DRIVE_STATISTICS)) << "the report kept nothing";
}

}  // namespace

namespace {

constexpr uint32_t kOptical = 0x252;
constexpr uint32_t kVirtualTape = 0x261;
constexpr uint32_t kStop = 0xFFF000;

// A stand-alone drive's menu holds the media jobs while its registration is live, without
// retensioning on an optical drive; a virtual tape drive cannot be stopped, retensioned or
// ejected. A drive that is not ready offers none of them.
TEST_F(DriveTest, AStandAloneDrivesMenuFollowsItsClassAndReadiness) {
  const std::vector<uint32_t> jobs = {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT,
                                      DTB_COMMAND_MEDIA_FORMAT, DTB_COMMAND_MEDIA_ERASE,
                                      DTB_COMMAND_MEDIA_RESTORE_CATALOG};
  struct Case {
    const char* name;
    uint32_t classId;
    uint32_t registration;
    bool jobs, retension, eject, stop;
  };
  const Case cases[] = {
      {"Tape1", kTapeDrive, SVC_OK, true, true, true, true},
      {"Optical1", kOptical, SVC_OK, true, false, true, true},
      {"Virtual1", kVirtualTape, SVC_OK, true, false, false, false},
      {"Tape2", kTapeDrive, DTB_STATUS_DEVICE_NOT_READY, false, false, false, true},
      {"Tape3", kTapeDrive, SVC_NOT_FOUND, false, false, false, true},
  };
  const SVC_GUID devices = Add(machine_, CNT_DEVICES, "More devices", DTB_OPTION_UNCHECKED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SVC_GUID drive = Add(devices, c.classId, c.name, DTB_OPTION_UNCHECKED);
    registry_.answer = c.registration;
    uint32_t commands[DTB_CTX_ENTRIES] = {kStop};
    DTBOBJ_PRI primary{};
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &drive, &primary), SVC_OK);
      DTB_CONTEXT_CALL call{
          &engine_, EntGetClassEx(c.classId), &drive, &object, commands, &primary, kFullRights};
      EXPECT_EQ(PrvGetContextInfo_OBJ_PUR_ELEMENT_DEV(&call), SVC_OK);
    }
    const std::vector<uint32_t> menu(commands, commands + DTB_CTX_ENTRIES);
    const auto has = [&menu](uint32_t command) {
      return std::count(menu.begin(), menu.end(), command) == 1;
    };
    for (uint32_t command : jobs) EXPECT_EQ(has(command), c.jobs) << std::hex << command;
    EXPECT_EQ(has(DTB_COMMAND_MEDIA_RETENSION), c.retension);
    EXPECT_EQ(has(DTB_COMMAND_MEDIA_EJECT), c.eject);
    EXPECT_EQ(has(kStop), c.stop);
    EXPECT_FALSE(has(DTB_COMMAND_MEDIA_CLEAN)) << "cleaning is for drives in a loader";
    EXPECT_FALSE(has(DTB_COMMAND_LOADER_INITIALIZE));
  }
}

// A stand-alone drive keeps its element state in properties of its own: the whole record comes
// back from its parts with flags 0 and no reservation, which it cannot hold.
TEST_F(DriveTest, AStandAloneDrivesElementStateLivesInItsOwnProperties) {
  std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
  Put32(page.data() + DTB_INV_MASK_AT, DTB_INV_PARTS_ALL);
  Put32(page.data() + DTB_INV_STATUS_AT, DTB_ELEMENT_STATE_FOREIGN);
  Put32(page.data() + DTB_INV_ACTION_AT, 2);
  std::memcpy(page.data() + DTB_INV_TAG_AT, "abc001", 6);
  std::memset(page.data() + DTB_INV_RESERVATION_AT, 0x77, 16);
  // The reservation part is written with the rest, but a stand-alone drive never shows it.
  ASSERT_EQ(Put(engine_, drive_, DTB_ELEMENT_STATE_PROPERTY, page), SVC_OK);
  std::vector<uint8_t> back(DTB_INV_PAGE_BYTES, 0xEE);
  ASSERT_EQ(Get(engine_, drive_, DTB_ELEMENT_STATE_PROPERTY, &back), SVC_OK);
  EXPECT_EQ(Get32(back.data() + DTB_INV_MASK_AT), 0u);
  EXPECT_EQ(Get32(back.data() + DTB_INV_STATUS_AT), uint32_t{DTB_ELEMENT_STATE_FOREIGN});
  EXPECT_EQ(Get32(back.data() + DTB_INV_ACTION_AT), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + DTB_INV_TAG_AT), "ABC001");
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + DTB_INV_RESERVATION_AT,
                                 back.begin() + DTB_INV_RESERVATION_AT + DTB_INV_RESERVATION_BYTES),
            std::vector<uint8_t>(DTB_INV_RESERVATION_BYTES, 0));
  std::vector<uint8_t> status(DTB_INV_STATUS_BYTES);
  ASSERT_EQ(Get(engine_, drive_, DTB_ELEMENT_STATUS_PROPERTY, &status), SVC_OK);
  EXPECT_EQ(Get32(status.data()), uint32_t{DTB_ELEMENT_STATE_FOREIGN}) << "each part alone too";
  std::vector<uint8_t> reservation(DTB_INV_RESERVATION_BYTES);
  EXPECT_EQ(Get(engine_, drive_, DTB_ELEMENT_RESERVATION_PROPERTY, &reservation),
            uint32_t{DTB_STATUS_PROPERTY_REFUSED});
  EXPECT_EQ(Put(engine_, drive_, DTB_ELEMENT_RESERVATION_PROPERTY, reservation),
            uint32_t{DTB_STATUS_PROPERTY_REFUSED});
  // Without a registration the element state cannot be had.
  registry_.answer = SVC_NOT_FOUND;
  EXPECT_EQ(Get(engine_, drive_, DTB_ELEMENT_STATE_PROPERTY, &back), uint32_t{SVC_NOT_FOUND});
}

// The action code shows in the drive's record; its throughput only while it reads or writes.
TEST_F(DriveTest, TheRecordShowsTheActionAndThroughputOnlyAtWork) {
  ASSERT_EQ(Control(engine_, DCS_DRIVE_THROUGHPUT, 640), SVC_OK);
  ASSERT_EQ(Control(engine_, DCS_DRIVE_ALLOCATED, 3), SVC_OK);
  struct Case {
    uint32_t action;
    uint32_t registration;
    uint32_t shownAction, throughput, allocation;
  };
  const Case cases[] = {
      {1, SVC_OK, 1, 640, 3},
      {2, SVC_OK, 2, 640, 3},
      {4, SVC_OK, 4, 0, 3},
      {0, SVC_OK, 0, 0, 3},
      {1, DTB_STATUS_DEVICE_NOT_READY, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " registration " << c.registration);
    registry_.answer = SVC_OK;
    std::vector<uint8_t> action(DTB_DRIVE_ACTION_BYTES);
    Put32(action.data(), c.action);
    ASSERT_EQ(Put(engine_, drive_, DTB_DRIVE_ACTION, action), SVC_OK);
    registry_.answer = c.registration;
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &drive_, 0, &object), SVC_OK);
    }
    EXPECT_EQ(object.otherInfo[18], c.shownAction);
    EXPECT_EQ(object.otherInfo[DTB_DRIVE_THROUGHPUT_WORD], c.throughput);
    if (c.registration == SVC_OK) {
      EXPECT_EQ(object.otherInfo[DTB_DRIVE_ALLOCATION_WORD], c.allocation);
    }
  }
}

}  // namespace
