// The DHCP database agent on a Windows 2000 server world: its probe, the object listed while
// the DHCP server runs, the backup of the DHCP folder with the service stopped and started again
// only when the agent stopped it, and the restore of the folder, whole and only beneath it.
#include <gtest/gtest.h>

#include "dhc_int.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

// Lower case here, while the agent expands "SYSTEM32\DHCP": the restore tests thereby also cover
// its search for the live folder's own spelling.
constexpr char kFolder[] = "Windows/system32/dhcp";
constexpr char kDatabase[] = "Windows/system32/dhcp/dhcp.mdb";
constexpr char kLog[] = "Windows/system32/dhcp/j50.log";
constexpr char kNested[] = "Windows/system32/dhcp/backup/dhcp.mdb";

// Runs the agent's module in the simulated world with a DHCP server and a folder of three files. A
// test that changes those files switches the server off with W32SimAddDhcpServer(FALSE) first and
// on again after, because a running server holds them open.
class DhcTest : public SysStateTest {
 protected:
  DhcTest() : SysStateTest(PrvDhcModule(), "dhc") {}

  // The files are written before the server is added as running, for the same reason. A fatal
  // failure in the base SetUp returns from that function only, so it has to be asked for here.
  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    sysstate_world::WriteHost(C(kDatabase), "leases");
    sysstate_world::WriteHost(C(kLog), "lease log");
    sysstate_world::WriteHost(C(kNested), "old leases");
    ASSERT_EQ(W32SimAddDhcpServer(TRUE), ERROR_SUCCESS);
  }

  bool Running() { return SvcExtIsServiceRunning(1, dhc::kService) != 0; }

  // How many stop and start requests the service got since the last call.
  std::pair<uint64_t, uint64_t> Controls() {
    // The simulator's counts are totals, so the difference from the last call is what counts. A
    // test calls Controls() once just before its action to drop what the setup and earlier steps
    // added: totals of 3 and then 4 stops give 1.
    const uint64_t stops = W32SimCallCount("ControlService");
    const uint64_t starts = W32SimCallCount("StartServiceW");
    const std::pair<uint64_t, uint64_t> since{stops - stops_, starts - starts_};
    stops_ = stops;
    starts_ = starts;
    return since;
  }

  // Counts files still carrying the suffixes under which a restore stages new files and sets old
  // ones aside; a restore that finished leaves 0.
  size_t Staged() {
    size_t count = 0;
    for (const auto& [path, bytes] : Files()) {
      count += path.ends_with(".DHC.NEW") || path.ends_with(".DHC.OLD") ? 1 : 0;
    }
    return count;
  }

  // The agent's Backup turns SVC_OK into kStatusEndOfObject, 3085, so that is the end of a good
  // backup and 0 is not. The check is not fatal, since a function returning a value cannot use
  // ASSERT.
  std::vector<obj_fixture::Buffer> GoodBackup() {
    uint32_t end = 0;
    std::vector<obj_fixture::Buffer> buffers = Backup(dhc::kClass, &end);
    EXPECT_EQ(end, 3085u);
    return buffers;
  }

  // The totals seen by the last Controls() call.
  uint64_t stops_ = 0;
  uint64_t starts_ = 0;
};

// The probe's bounds are 0x500 and 0x520, both included, with the minor version in the low byte:
// 5.32 is 0x520 and passes, 5.33 is 0x521 and gets 59, the status for not applicable.
TEST_F(DhcTest, TheProbeAnswersFromWindows2000ToVersion5Point32) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(DhcTest, TheRunningServiceHoldsTheFolderAndItsObjectIsListedWithTheFoldersSize) {
  EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), "leases");
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, dhc::kClass);
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  // The lengths of "leases", "lease log" and "old leases", 25 in all: the subfolder's file counts,
  // the folders themselves add nothing.
  EXPECT_EQ(objects[0].dataSizeLow, 6u + 9u + 10u);
  EXPECT_TRUE(ScanContainer(1027).empty());
  // The agent lists its object only while IsRunning holds, so a stopped server empties the list
  // though the folder is still there.
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  EXPECT_TRUE(ScanContainer().empty());
}

TEST_F(DhcTest, InRecoveryModeTheObjectsSizeIs0) {
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  const std::vector<DTBOBJECT> objects = ScanContainer();
  // Put back before the first ASSERT, which would leave the test at once and keep recovery mode on
  // in the global data.
  SvcGetGlobalDataEx()->startFlags.store(flags);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].dataSizeLow, 0u);
  EXPECT_EQ(objects[0].dataSizeHigh, 0u);
}

TEST_F(DhcTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  // The last value is the agent's kValue44.
  EXPECT_EQ(OpenedValues(dhc::kClass), (std::vector<uint32_t>{0, 16, 29990}));
}

TEST_F(DhcTest, ABackupStopsTheServiceBundlesTheFolderAndStartsItAgain) {
  Controls();
  const std::string bundle = BundleOf(GoodBackup());
  // The files are open only while the service is stopped, so their bytes show it was.
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_TRUE(Running());
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  const auto found = sysstate_world::Sections(records);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, dhc::kSection);
  // The folder, its two files, the subfolder and its file, as the walk gives them.
  EXPECT_EQ(found[0].second.size(), 5u);
  sysstate_world::ExpectGoldenBundle(bundle, {{dhc::kSection, found[0].second}});
  for (const char* text : {"leases", "lease log", "old leases"}) {
    EXPECT_NE(bundle.find(text), std::string::npos) << text;
  }
}

// With nothing to stop, StopService leaves its flag at 0 and RestartService returns at once, in
// the backup and in the restore alike.
TEST_F(DhcTest, AServiceAlreadyStoppedIsNeitherStoppedNorStarted) {
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  Controls();
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_FALSE(Running());
  // Changed after the backup, so that the old text at the end can only have come from the restore.
  sysstate_world::WriteHost(C(kDatabase), "leases since");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(dhc::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_FALSE(Running());
  EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), "leases");
}

TEST_F(DhcTest, AnEmptyFolderGives16AndTheServiceRunsAgain) {
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  fs::remove_all(C(kFolder));
  fs::create_directories(C(kFolder));
  ASSERT_EQ(W32SimAddDhcpServer(TRUE), ERROR_SUCCESS);
  Controls();
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(dhc::kClass, &end);
  // Only the folder itself was added, a count of 1, which WriteBundle turns into kStatusNothing;
  // Backup passes that on in place of 3085.
  EXPECT_EQ(end, 16u);
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_TRUE(Running());
}

TEST_F(DhcTest, AFailedBackupStillStartsTheServiceItStopped) {
  // The folder gone: its count fails after the stop.
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  fs::remove_all(C(kFolder));
  ASSERT_EQ(W32SimAddDhcpServer(TRUE), ERROR_SUCCESS);
  Controls();
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(dhc::kClass, &end);
  // Neither of the two success values may come back; which failure it is stays open.
  EXPECT_NE(end, 3085u);
  EXPECT_NE(end, 0u);
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_TRUE(Running());
}

TEST_F(DhcTest, AServiceThatCannotBeReachedFailsTheBackupWithNoRecordAndNoStart) {
  // The stop fails before the service is touched, so Backup skips WriteBundle and only finishes
  // the context: hence the empty bundle, and no start for a service the agent did not stop.
  W32SimFailCalls("OpenSCManagerW", 1, ERROR_ACCESS_DENIED);
  Controls();
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(dhc::kClass, &end));
  EXPECT_EQ(end, 59u);
  EXPECT_TRUE(bundle.empty());
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(Running());
}

TEST_F(DhcTest, ARestoreWithTheServiceStoppedPutsTheFolderBackAndStartsItAgain) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  // One file altered and one removed: the restore has to replace the first and create the second.
  sysstate_world::WriteHost(C(kDatabase), "leases since");
  fs::remove(C(kLog));
  ASSERT_EQ(W32SimAddDhcpServer(TRUE), ERROR_SUCCESS);
  Controls();
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(dhc::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(restoreEnd & 0x4, 0u);
  EXPECT_EQ(Controls(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_TRUE(Running());
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), "leases");
  EXPECT_EQ(sysstate_world::ReadHost(C(kLog)), "lease log");
  EXPECT_EQ(sysstate_world::ReadHost(C(kNested)), "old leases");
  EXPECT_EQ(Staged(), 0u);
}

TEST_F(DhcTest, EveryCutOfTheBundleIsRefusedWithNothingWrittenAndTheServiceRunningAgain) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  // Differs from the bundle's "leases", so a refused restore that had written this file would
  // show.
  sysstate_world::WriteHost(C(kDatabase), "leases since");
  ASSERT_EQ(W32SimAddDhcpServer(TRUE), ERROR_SUCCESS);
  ExpectEveryCutRefused(dhc::kClass, buffers, 11);
  EXPECT_TRUE(Running());
}

}  // namespace
