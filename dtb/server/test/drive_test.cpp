// Drives: what a new drive gets, the statistics the device controller's read, write and
// cleaning reports keep on the test clock, the rights and registration states the reports
// need, and the record words throughput and allocation set.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "class_fixture.h"
#include "dbsxctl_int.h"
#include "dbsxdrive_int.h"
#include "dbsxfind_int.h"
#include "dbsxoid_int.h"
#include "dbsxwalk_int.h"
#include "dcs/device.h"
#include "sup/datetime.h"

namespace {

using namespace class_fixture;

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kTapeDrive = 0x251;
// The base of the test clock. At adds its seconds to it, so a start reported at second 0 is stored
// as 0x60000000 and stays distinct from the 0 that means no transfer is running.
constexpr uint32_t kStart = 0x60000000;

// The registration table as the tests want it: one answer for every drive.
struct Registry {
  uint32_t answer = SVC_OK;
  bool askedReady = false;
  uint32_t cleared = 0;
};
// The table's functions get no context argument, so they reach the running test's Registry through
// this pointer. They use it unchecked: it has to be set before the table is installed and cleared
// after the table is taken out.
Registry* g_registry = nullptr;

uint32_t CheckDevice(const SVC_GUID*, bool ready) {
  g_registry->askedReady = ready;
  return g_registry->answer;
}
uint32_t ClearDeviceUse(const SVC_GUID*) {
  ++g_registry->cleared;
  return SVC_OK;
}
constexpr DTB_DEVICE_REGISTRY kRegistry{CheckDevice, ClearDeviceUse};

// Puts one tape drive under machine alpha and sends it reports through the engine's control call.
// A test chooses the registration state and the time of a report, then reads the result from the
// drive's statistics or record words.
class DriveTest : public ClassHandlerTest {
 protected:
  void SetUp() override {
    ClassHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    g_registry = &registry_;
    PrvSetDeviceRegistry(&kRegistry);
    // The shared devices object has to exist before the drive is added, because adding the drive
    // puts a link below it.
    ASSERT_EQ(EntCheckObjectId(&DtbWellKnownIds().devices), SVC_OK);
    machine_ = Add(root_, kMachine, "alpha", DTB_OPTION_UNCHECKED);
    const SVC_GUID devices = Add(machine_, CNT_DEVICES, "Devices", DTB_OPTION_UNCHECKED);
    drive_ = Add(devices, kTapeDrive, "Tape0", DTB_OPTION_UNCHECKED);
  }
  void TearDown() override {
    PrvSetDeviceRegistry(nullptr);
    g_registry = nullptr;
    SUP_IGNORE_STATUS(SvcSetTime(0));
    ClassHandlerTest::TearDown();
  }

  // Sends one report to the drive, with the argument as a 64-bit value in the first variant. The
  // lock is given back before the status is returned, so a caller's failing ASSERT cannot leave
  // the catalog locked.
  uint32_t Control(const _tagDTBRQU& request, uint32_t code, uint64_t argument = 0) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_UINT64;
    variants[0].value.u64 = argument;
    EXPECT_EQ(Lock(), SVC_OK);
    const uint32_t status = DtbClsControlObject(&request, &drive_, code, variants);
    Unlock();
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

// The values follow the order of the fields in Figures, which the braces depend on. The word at 0
// is the start of a running write and is left out; the test that needs it reads it straight from
// the bytes.
Figures Decode(const std::vector<uint8_t>& s) {
  return {Get32(s.data() + 4),  Get64(s.data() + 8),  Get32(s.data() + 20), Get64(s.data() + 24),
          Get32(s.data() + 32), Get32(s.data() + 36), Get64(s.data() + 40)};
}

TEST_F(DriveTest, ANewDriveIsLinkedUnderItsHostsNameWithZeroStatisticsAndItsName) {
  std::vector<_tagDTBOBJECT> links;
  ASSERT_EQ(Lock(), SVC_OK);
  SVC_HANDLE cursor = 0;
  EXPECT_EQ(DtbClsAllocateCursor(engine_.connection, &cursor), SVC_OK);
  _tagDTBOBJECT child{};
  // The option makes the walk return the links themselves, whose name, class and target are
  // checked below. Any status other than SVC_OK ends the loop, so a failed step shows as a wrong
  // number of links.
  for (uint32_t status = DtbClsGetFirstChildObject(&engine_, cursor, &DtbWellKnownIds().devices,
                                                   DTB_OPTION_LINK_ITSELF, &child);
       status == SVC_OK;
       status = DtbClsGetNextChildObject(&engine_, cursor, DTB_OPTION_LINK_ITSELF, &child))
    links.push_back(child);
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
  Unlock();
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

  // The idle time from second 10 to second 20 counts for nothing: 10 seconds of writing and 5 of
  // reading give 15 since cleaning, and 1000 + 500 bytes give 1500.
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
  // With no start stored, subtracting 0 from the clock would add a huge time, and the 1000 bytes
  // would show as well; comparing the whole property catches either.
  ASSERT_EQ(At(0x1000000, DCS_DRIVE_END_WRITE, 1000), SVC_OK);
  ASSERT_EQ(At(0x1000001, DCS_DRIVE_END_READ, 1000), SVC_OK);
  EXPECT_EQ(Statistics(), before);
  // Nor does a second end after one begin.
  ASSERT_EQ(At(0, DCS_DRIVE_BEGIN_WRITE), SVC_OK);
  ASSERT_EQ(At(4, DCS_DRIVE_END_WRITE, 10), SVC_OK);
  // The end at second 4 cleared the start, so this one leaves 10 bytes and 4 seconds, not 20 bytes
  // and 400 seconds.
  ASSERT_EQ(At(400, DCS_DRIVE_END_WRITE, 10), SVC_OK);
  const Figures f = Decode(Statistics());
  EXPECT_EQ(f.written, 10u);
  EXPECT_EQ(f.writeTime, 4u);
}

TEST_F(DriveTest, ReportsNeedTheirRightAndALiveRegistration) {
  // The rows share one drive and run in order. The third leaves a write started, so the fourth
  // would count its 5 bytes if the registry's SVC_NOT_FOUND did not stop it. A begin-write and a
  // cleaning succeed without a registration, while the ends, throughput and allocation return the
  // registry's answer unchanged.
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
  // The word keeps the low 32 bits: 0x1234500000777 is 0x12345 above and 0x00000777 below, so
  // 0x777 remains.
  ASSERT_EQ(Control(engine_, DCS_DRIVE_THROUGHPUT, 0x1234500000777ull), SVC_OK);
  EXPECT_EQ(Primary(drive_).otherInfo[DTB_DRIVE_THROUGHPUT_WORD], 0x777u);
  ASSERT_EQ(Control(engine_, DCS_DRIVE_ALLOCATED, 0x42), SVC_OK);
  EXPECT_EQ(Primary(drive_).otherInfo[DTB_DRIVE_ALLOCATION_WORD], 0x42u);
  // Allocation clears the device's use in the registry once; the release below does it again,
  // which makes 2.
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
  // No write was begun in this test, so the throughput is reset even by an end that adds nothing
  // to the statistics.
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
  ASSERT_EQ(Lock(), SVC_OK);
  // Calls the engine directly because Control is bound to drive_. The registry still answers
  // SVC_OK, so the registration is not what refuses the report.
  const uint32_t status = DtbClsControlObject(&engine_, &disk, DCS_DRIVE_BEGIN_WRITE, variants);
  Unlock();
  EXPECT_NE(status, SVC_OK);
  EXPECT_FALSE(Stored(disk, DTB_DRIVE_STATISTICS)) << "the report kept nothing";
}

}  // namespace
