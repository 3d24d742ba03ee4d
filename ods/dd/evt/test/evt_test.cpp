// The event log agent on a Windows 2000 server world whose logs are the files the registry
// names: its probe, its object while the event log service runs, the bundle of the logs'
// exports, the restore beside the live files and its refusals.
#include <gtest/gtest.h>

#include "evt_int.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "w32sim/file.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

// The form in which the bundle records a log's path. Tests that compare or alter recorded paths
// use it, while Log() and the host-side writes name the same folder through C().
constexpr char kConfig[] = "C:\\Windows\\system32\\config\\";
// The order counts: the bundle's recorded paths are compared with this list as a sequence.
const char* const kLogs[] = {"AppEvent.Evt", "SecEvent.Evt", "SysEvent.Evt"};

class EvtTest : public SysStateTest {
 protected:
  EvtTest() : SysStateTest(PrvEvtModule(), "evt") {}

  // Goes through the host path from C() rather than a Windows path, so a test can read a log even
  // while the service's hold makes CreateFileW fail.
  std::string Log(const char* name) {
    return sysstate_world::ReadHost(C(std::string("Windows/system32/config/") + name));
  }

  // The files of the product's temporary folder and of C:\temp.
  size_t Temporaries() {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(C())) {
      // The walk covers the whole simulated drive and the match is case-sensitive, so a
      // replacement waiting beside a live log, such as AppEvent.Evt.EVT.TMP, is counted as well.
      count += entry.path().string().ends_with(".TMP") ? 1 : 0;
    }
    return count;
  }
};

TEST_F(EvtTest, TheProbeAnswersFromNt4ToVersion5Point32) {
  const struct {
    // The accepted range is closed at both ends: 4.0 and 5.32 pass with 0, while 3.51, 5.33 and
    // 6.0 get 59.
    uint32_t major, minor, status;
  } cases[] = {{3, 51, 59}, {4, 0, 0}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(EvtTest, TheObjectIsListedWhileTheServiceRunsWithTheLogsSize) {
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, evt::kClass);
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  // The expected size is the sum of the live files' lengths, not the length of the exported
  // bundle, which also carries records.
  uint64_t size = 0;
  for (const char* log : kLogs) size += Log(log).size();
  EXPECT_EQ(objects[0].dataSizeLow, size);
  // Under class 1027 the agent lists nothing, so its object shows only in the scan of the helper's
  // default class.
  EXPECT_TRUE(ScanContainer(1027).empty());
  SetEventLogRunning(false);
  EXPECT_TRUE(ScanContainer().empty());
}

TEST_F(EvtTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  EXPECT_EQ(OpenedValues(evt::kClass), (std::vector<uint32_t>{0, 16, 29990}));
}

TEST_F(EvtTest, ItAnswersTheConfigurationAndATasksRestoreBeginItselfAndLeavesReadsToTheStream) {
  // The arguments stay zeroed, so both commands have to succeed without reading anything from the
  // caller.
  SVC_VARIANT arguments[8]{};
  EXPECT_EQ(SvcCallDriverByHandle(instance_, IOCMD_CONFIGURATION, arguments), SVC_OK);
  EXPECT_EQ(SvcCallDriverByHandle(instance_, IOCMD_ODS_BEGIN_RESTORE, arguments), SVC_OK);
  for (uint32_t command : {uint32_t{IOCMD_ODS_OBJECT_READ}, uint32_t{IOCMD_ODS_OBJECT_WRITE}}) {
    EXPECT_EQ(SvcCallDriverByHandle(instance_, command, arguments), 3u) << command;
  }
}

TEST_F(EvtTest, TheServiceHoldsTheLiveLogsWhileItRuns) {
  const std::u16string path = u"C:\\Windows\\system32\\config\\SysEvent.Evt";
  // This open shares both reading and writing, so the refusal has to come from the hold the
  // service already has on the file. Once the service is stopped, a stricter open that shares
  // reading alone succeeds.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  SetEventLogRunning(false);
  file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(EvtTest, TheBundleHoldsEachLogsExportUnderItsLivePath) {
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(evt::kClass, &end));
  // 3085 is the normal end of a backup's reads, meaning no more data; the other tests rely on it
  // before they use the buffers.
  EXPECT_EQ(end, 3085u);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  EXPECT_EQ(sections, 1u);
  const auto found = sysstate_world::Sections(records);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, evt::kSection);
  std::vector<std::string> paths;
  for (const char* log : kLogs) paths.push_back(std::string(kConfig) + log);
  EXPECT_EQ(found[0].second, paths);
  sysstate_world::ExpectGoldenBundle(bundle, {{evt::kSection, paths}});
  ASSERT_FALSE(records.empty());
  // Two records of the section's own type enclose the logs: the first has the value 3, matching
  // the three logs, and the last carries the end flag.
  EXPECT_EQ(records.front().type, evt::kSection);
  EXPECT_EQ(records.front().value, 3u);
  EXPECT_EQ(records.back().type, evt::kSection);
  EXPECT_EQ(records.back().flags, bnd::kFlagEnd);
  // Each log's bytes follow its record; the log without a file was passed over.
  for (const char* log : kLogs) EXPECT_NE(bundle.find(Log(log)), std::string::npos) << log;
  EXPECT_TRUE(trace_.WaitFor("Evt: Get name for eventlog"));
  // Checked after the whole backup, so a temporary file left behind by an export would fail here.
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(EvtTest, ALogWithoutAFileToSaveIsPassedOverAndTheOthersSaved) {
  const std::string logs = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  const struct {
    const char* what;
    const char* value;  // null: no "File" at all
    const char* line;
  } cases[] = {
      {"no File", nullptr, "):Bare"},
      {"an empty File", "", "):Bare"},
      {"a File that is not there", "%SystemRoot%\\system32\\config\\Gone.Evt",
       "unable to find event hive listed by registry: (16) "
       "C:\\Windows\\system32\\config\\Gone.Evt"},
  };
  std::vector<std::string> paths;
  for (const char* log : kLogs) paths.push_back(std::string(kConfig) + log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With no "File" to set, a "Sources" value is written instead, so that the Bare key still
    // exists and is listed among the logs.
    SetString(logs + "Bare", c.value != nullptr ? "File" : "Sources", c.value ? c.value : "bare");
    // The first two cases expect the same line, so the one traced by the earlier case would
    // satisfy a plain wait. Counting first and waiting for one more ties the line to this backup.
    const size_t before = trace_.Matching(c.line).size();
    uint32_t end = 0;
    const std::string bundle = BundleOf(Backup(evt::kClass, &end));
    EXPECT_EQ(end, 3085u);
    uint32_t sections = 0;
    std::vector<Record> records;
    ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
    const auto found = sysstate_world::Sections(records);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, paths);
    EXPECT_TRUE(trace_.WaitFor(c.line, before + 1));
    // Each case starts from a key that does not exist; otherwise a value set by one case would
    // still be there in the next.
    DeleteKey(logs + "Bare");
  }
}

TEST_F(EvtTest, EveryCutOfTheBundleIsRefusedWithNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  // The live logs are made to differ from the bundle, so a refused restore that had written one of
  // them would show as a change.
  for (const char* log : kLogs) {
    sysstate_world::WriteHost(C(std::string("Windows/system32/config/") + log), "newer records");
  }
  ExpectEveryCutRefused(evt::kClass, buffers, 97);
}

// Runs from inside the simulated registry call; the argument is the test's own fs::path, which has
// to outlive the backup.
void DeleteSystemLog(void* path) {
  fs::remove(*static_cast<fs::path*>(path));
}

TEST_F(EvtTest, ALogGoneBetweenCountAndWriteFailsWith3135) {
  // The backup lists the logs twice, to count and to write: the log goes at the second listing's
  // first registry open.
  const uint64_t before = W32SimCallCount("RegOpenKeyExW");
  uint64_t bytes = 0;
  uint32_t count = 0;
  // One Measure is one listing, so the growth of the call counter gives the registry opens per
  // listing. If that were 4, calls 0 to 3 would be the counting pass and call 4 the first of the
  // writing pass, which is why perListing itself serves as the index.
  ASSERT_EQ(evt::Measure(&bytes, &count), SVC_OK);
  const uint64_t perListing = W32SimCallCount("RegOpenKeyExW") - before;
  fs::path system = C("Windows/system32/config/SysEvent.Evt");
  W32SimActAtCall("RegOpenKeyExW", perListing, DeleteSystemLog, &system);
  uint32_t end = 0;
  // The failure is read from the end status, where a complete backup would have left 3085. The
  // trace then gives both counts: 2 logs at the write against 3 at the count.
  Backup(evt::kClass, &end);
  EXPECT_EQ(end, 3135u);
  EXPECT_TRUE(
      trace_.WaitFor("Evt: Missing event log files, Counts: [Backup]:2 [Pre-BackupScan]:3"));
}

TEST_F(EvtTest, ARestoreWritesEachLogBesideItsFileAndTheStartMovesItIn) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  std::map<std::string, std::string> saved;
  // The contents are kept before the overwrite below, because the live files are the only other
  // copy to compare the restore with.
  for (const char* log : kLogs) saved[log] = Log(log);
  for (const char* log : kLogs) {
    sysstate_world::WriteHost(C(std::string("Windows/system32/config/") + log), "newer records");
  }
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(evt::kClass, buffers, &restoreEnd), SVC_OK);
  // Bit 0x4 goes with replacements that wait for the next start: it is set here, and clear when a
  // restore is refused.
  EXPECT_EQ(restoreEnd & 0x4, 0x4u);
  for (const char* log : kLogs) {
    EXPECT_EQ(Log(log), "newer records");
    // The suffix is added to the full file name, so AppEvent.Evt waits as AppEvent.Evt.EVT.TMP.
    // The live file keeps its newer records until the restart carries out the pending moves, one
    // for each log.
    EXPECT_EQ(Log((std::string(log) + ".EVT.TMP").c_str()), saved[log]);
  }
  EXPECT_EQ(PendingMoves().size(), 3u);
  Reboot();
  for (const char* log : kLogs) EXPECT_EQ(Log(log), saved[log]);
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(EvtTest, ARestoreWhileTheSystemHivesReplacementWaitsIs3014AndWritesNothing) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  SetString("SYSTEM\\CurrentControlSet\\Control\\hivelist", "\\REGISTRY\\MACHINE\\SYSTEM",
            "\\Device\\HarddiskVolume1\\Windows\\system32\\config\\system");
  sysstate_world::WriteHost(C("Windows/system32/config/system.NEW.LOG"), "log");
  // The pending replacement's log, held as the system holds it.
  const HANDLE held = CreateFileW(u"C:\\Windows\\system32\\config\\system.NEW.LOG", GENERIC_READ, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Taken after the hive's log was created, so that the setup itself does not count as a change.
  const auto before = Files();
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(evt::kClass, buffers, &restoreEnd), 3014u);
  EXPECT_EQ(restoreEnd & 0x4, 0u);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(PendingMoves().empty());
  CloseHandle(held);
}

TEST_F(EvtTest, ARecordedPathThatIsNoLiveLogIsRefused) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  // Each path breaks one thing: an unknown name in the right folder, a step through "..", the
  // right name in the wrong folder, another drive, and a live log's path with one more component.
  const char* const replacements[] = {
      "C:\\Windows\\system32\\config\\Other.Evt", "C:\\Windows\\system32\\config\\..\\AppEvent.Evt",
      "C:\\Windows\\system32\\AppEvent.Evt", "D:\\Windows\\system32\\config\\AppEvent.Evt",
      "C:\\Windows\\system32\\config\\AppEvent.Evt\\x"};
  const auto before = Files();
  for (const char* replaced : replacements) {
    SCOPED_TRACE(replaced);
    std::string damaged = bundle;
    // The first log's record: nothing is written before it.
    for (const Record& record : records) {
      if (record.type != bnd::kTypeFile) continue;
      // The path field starts 80 bytes into the record and is 4096 bytes long. It is cleared first
      // because a shorter path would keep the old tail: the third replacement has 32 characters
      // against the original 39, and would otherwise read on as "AppEvent.Evtent.Evt".
      std::memset(damaged.data() + record.at + 80, 0, 4096);
      std::memcpy(damaged.data() + record.at + 80, replaced, std::strlen(replaced));
      break;
    }
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(evt::kClass, WithBundle(buffers, damaged), &restoreEnd), 3136u);
    EXPECT_EQ(Files(), before);
    EXPECT_TRUE(PendingMoves().empty());
  }
}

TEST_F(EvtTest, ALogRecordedInOtherLettersGoesBesideTheLiveFileAsItIsSpelt) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  std::string bundle = BundleOf(buffers);
  const std::string recorded = std::string(kConfig) + "AppEvent.Evt";
  const size_t at = bundle.find(recorded);
  ASSERT_NE(at, std::string::npos);
  // The new spelling has the same 39 characters as the recorded one, so no later byte of the
  // bundle moves and only the letters' case differs.
  bundle.replace(at, recorded.size(), "C:\\WINDOWS\\System32\\CONFIG\\appevent.evt");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(evt::kClass, WithBundle(buffers, bundle), &restoreEnd), SVC_OK);
  EXPECT_TRUE(fs::exists(C("Windows/system32/config/AppEvent.Evt.EVT.TMP")));
  // On a host with case-sensitive names, a path built from the recorded letters would have created
  // one of these folders.
  EXPECT_FALSE(fs::exists(C("WINDOWS")));
  EXPECT_FALSE(fs::exists(C("Windows/System32")));
  EXPECT_FALSE(fs::exists(C("Windows/system32/CONFIG")));
}

TEST_F(EvtTest, InRecoveryModeTheLogsRestoreInPlace) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  std::map<std::string, std::string> saved;
  for (const char* log : kLogs) saved[log] = Log(log);
  for (const char* log : kLogs) {
    sysstate_world::WriteHost(C(std::string("Windows/system32/config/") + log), "newer records");
  }
  // A recovery system runs no event log service of the restored machine's.
  SetEventLogRunning(false);
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  uint32_t restoreEnd = 0;
  // An EXPECT and not an ASSERT: a failing ASSERT would leave the test before the next line puts
  // the global start flags back, and later tests would run in recovery mode.
  EXPECT_EQ(Restore(evt::kClass, buffers, &restoreEnd), SVC_OK);
  SvcGetGlobalDataEx()->startFlags.store(flags);
  // Compared without a Reboot, since in this mode the files are replaced during the restore itself
  // and no move is left pending.
  for (const char* log : kLogs) EXPECT_EQ(Log(log), saved[log]);
  EXPECT_TRUE(PendingMoves().empty());
}

TEST_F(EvtTest, ACallFailingAnywhereInARecoveryRestoreLeavesTheWholeSetOldOrNew) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(evt::kClass, &end);
  ASSERT_EQ(end, 3085u);
  SetEventLogRunning(false);
  // This snapshot is the "new" state, with the logs as they were backed up. It is taken after the
  // service stops and before the overwrite, so it differs from the "old" state in the logs'
  // contents alone.
  const auto backedUp = Files();
  for (const char* log : kLogs) {
    sysstate_world::WriteHost(C(std::string("Windows/system32/config/") + log), "newer records");
  }
  ExpectRecoveryRestoreWholeOrNothing(evt::kClass, buffers, backedUp,
                                      {"CreateFile", "FlushFileBuffers", "MoveFile", "DeleteFile"});
}

}  // namespace
