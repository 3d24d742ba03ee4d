// The WMI repository agent on a Windows 2000 server world whose management service holds its
// repository: the probe, the object its scan lists, the backup of the paused repository's files
// and of one export, the export's second attempt, and the restores beside the live files, by
// import and in recovery mode, with the refusals.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <fstream>

#include "global_int.h"
#include "ods/classdrv.h"
#include "service_switch.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "utlwide.h"
#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim/wbem.h"
#include "w32sim/world.h"
#include "wmi_int.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

// Most checks compare this spelling exactly, case included, both for the folder the agent finds
// and for the names in a bundle. Only the registry fallback is compared without regard to case.
constexpr char kRepository[] = "C:\\Windows\\system32\\wbem\\Repository";
constexpr char kCimomKey[] = "SOFTWARE\\Microsoft\\WBEM\\CIMOM";

// Each test starts with the extended interface served, so a backup is a copy of the files. A test
// that wants the single export calls AddRepository(false) first, which also restarts the agent.
class WmiTest : public SysStateTest {
 protected:
  WmiTest() : SysStateTest(PrvWmiModule(), "wmi") {}

  void SetUp() override {
    SysStateTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before the world is used further.
    if (HasFatalFailure()) return;
    // The contents are told apart by their lengths: 7 bytes of objects, 5 of index and 3 of
    // cim.rep make the 15 bytes the scan must report.
    WriteRepository("objects", "index");
    // A restore's file waiting for the next start is no part of the repository.
    sysstate_world::WriteHost(Repo("FS/OBJECTS.DATA.WMITMP"), "waiting");
    SetString(kCimomKey, "Repository Directory", "%SystemRoot%\\system32\\wbem\\Repository");
    AddRepository(true);
  }

  fs::path Repo(const std::string& relative) {
    return C("Windows/system32/wbem/Repository/" + relative);
  }

  // Only the two files under FS take new contents; cim.rep is rewritten with the same text each
  // time. Tests that change the repository before a restore therefore judge the result by
  // OBJECTS.DATA and INDEX.BTR.
  void WriteRepository(const std::string& objects, const std::string& index) {
    sysstate_world::WriteHost(Repo("FS/OBJECTS.DATA"), objects);
    sysstate_world::WriteHost(Repo("FS/INDEX.BTR"), index);
    sysstate_world::WriteHost(Repo("cim.rep"), "cim");
  }

  // The world's repository with or without the extended interface, the agent started again so
  // that it learns which the service serves.
  void AddRepository(bool extended) {
    // A failed assertion here leaves only this helper, not the test that called it, and the agent
    // is then not restarted.
    ASSERT_EQ(W32SimAddWmiRepository(u"%SystemRoot%\\system32\\wbem\\Repository", extended),
              ERROR_SUCCESS);
    Restart();
  }

  void Restart() {
    ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  }

  // The C: volume's free bytes as the world reports them.
  void SetFreeSpace(uint64_t bytes) {
    // The world is closed while its description is rewritten and opened again to take up the new
    // figure. The stream is a temporary, so it is flushed and closed at the end of its statement,
    // before the world is reopened.
    W32SimCloseWorld();
    std::ofstream(world_ / "volumeset")
        << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\nfree=" << bytes << "\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }

  std::string Host(const std::string& relative) { return sysstate_world::ReadHost(Repo(relative)); }

  size_t Lines(const char* text) { return trace_.Matching(text).size(); }

  // Only the recovery bit changes; the other start flags are kept. The flag lives in the service's
  // global data and not in the fixture, so a test that sets it must clear it again before anything
  // can end the test early.
  void SetRecovery(bool on) {
    const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
    SvcGetGlobalDataEx()->startFlags.store(on ? flags | SVC_START_DR_MODE
                                              : flags & ~uint32_t{SVC_START_DR_MODE});
  }

  // A backup that must succeed: its buffers.
  std::vector<obj_fixture::Buffer> GoodBackup() {
    uint32_t end = 0;
    std::vector<obj_fixture::Buffer> buffers = Backup(wmi::kClass, &end);
    // A complete backup ends with 3085, kStatusEndOfObject, and not with 0. The check is an EXPECT
    // because gtest's fatal assertions cannot be used in a function that returns a value.
    EXPECT_EQ(end, 3085u);
    return buffers;
  }
};

// The order is part of what is compared: the folder itself, then FS ahead of its two files, then
// cim.rep. With both folders counted this makes five entries, the number the count before a backup
// arrives at.
std::vector<std::string> RepositoryPaths() {
  const std::string at = std::string(kRepository) + "\\";
  return {kRepository, at + "FS", at + "FS\\OBJECTS.DATA", at + "FS\\INDEX.BTR", at + "cim.rep"};
}

// The first name of the bundle's opening section record, cleared in `bundle`.
std::string TakeFirstName(std::string* bundle) {
  // The name is read up to its first zero byte, then the whole fixed-width field is zeroed. The
  // caller can thus check the name by itself and compare the remaining bytes with the golden
  // bundle. The bundle must already hold a complete first section record, as no length is checked
  // here.
  const size_t at = bnd::kBeginBytes + 48;
  std::string name(bundle->c_str() + at);
  std::memset(bundle->data() + at, 0, bnd::kSectionNameBytes);
  return name;
}

TEST_F(WmiTest, TheProbeAnswersFromWindows4To5WhileTheServiceHasItsClass) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{3, 51, 59}, {4, 0, 0}, {5, 0, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  // The rows sit on both sides of each limit: 3.51 is refused and 4.0 accepted, 5.32 is accepted
  // and 5.33 refused. The refusal is 59, kStatusNotApplicable.
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
  // Removing this file from the closed world takes the service's class away, so version 5.0,
  // accepted a moment ago, now answers 59.
  W32SimCloseWorld();
  fs::remove(world_ / "wbem");
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ProbeOn(5, 0), 59u);
  // In recovery mode no service answers, and none is asked.
  SetRecovery(true);
  EXPECT_EQ(ProbeOn(5, 0), 0u);
  SetRecovery(false);
}

TEST_F(WmiTest, TheScanListsTheRepositoryWithItsSizeWhileTheServiceRuns) {
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, wmi::kClass);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  EXPECT_EQ(objects[0].attributes, 32u);
  // The three live files make 15 bytes. The waiting .WMITMP file holds 7 more, so a total of 22
  // would mean that temporaries were being counted.
  EXPECT_EQ(objects[0].dataSizeLow, 7u + 5u + 3u);
  EXPECT_TRUE(ScanContainer(1027).empty());
  EXPECT_EQ(OpenedValues(wmi::kClass), (std::vector<uint32_t>{0, 16, 29990}));
  // With the service stopped the object disappears from the scan, and a backup asked for by class
  // all the same ends with 59.
  SetServiceRunning(u"winmgmt", false);
  EXPECT_TRUE(ScanContainer().empty());
  uint32_t end = 0;
  Backup(wmi::kClass, &end);
  EXPECT_EQ(end, 59u);
}

TEST_F(WmiTest, TheRepositoryIsHeldUnlessPaused) {
  const std::u16string file = utl::Wide(std::string(kRepository) + "\\cim.rep");
  // Tries a plain shared read and reports the error of the open, or ERROR_SUCCESS. The braces make
  // the last return a DWORD like the one from GetLastError, since the lambda's return type is
  // deduced and both must agree.
  const auto opens = [&] {
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return DWORD{ERROR_SUCCESS};
  };
  EXPECT_EQ(opens(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  wmi::Context context;
  // Both interfaces are offered, and the extended one wins: the kind becomes kCopy, the section
  // type a backup then writes.
  ASSERT_EQ(wmi::OpenContext(wmi::kHasExtended | wmi::kHasBasic, &context), SVC_OK);
  EXPECT_EQ(context.kind, wmi::kCopy);
  EXPECT_EQ(context.directory, kRepository);
  EXPECT_EQ(W32SimLastProxyImpersonation(), RPC_C_IMP_LEVEL_DELEGATE);
  ASSERT_EQ(wmi::Pause(&context), SVC_OK);
  // A second pause is refused with 3022, kStatusInvalid, and does not disturb the first: the file
  // can still be opened and the service still counts as paused.
  EXPECT_EQ(wmi::Pause(&context), 3022u);
  EXPECT_EQ(opens(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(W32SimWmiPaused());
  // Closing a paused context resumes the repository.
  EXPECT_EQ(wmi::CloseContext(&context), SVC_OK);
  EXPECT_FALSE(W32SimWmiPaused());
  EXPECT_EQ(opens(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(WmiTest, TheRepositoryDirectoryComesFromTheRegistryElseTheSystemFolder) {
  // The folders this machine has keep its spelling.
  SetString(kCimomKey, "Repository Directory", "%SystemRoot%\\SYSTEM32\\WBEM\\repository");
  EXPECT_EQ(wmi::RepositoryDirectory(), kRepository);
  SetString(kCimomKey, "Repository Directory", "%SystemRoot%\\wbemdata\\");
  // The trailing backslash of the registry's value is dropped, so that names can be joined to the
  // folder with one separator.
  EXPECT_EQ(wmi::RepositoryDirectory(), "C:\\Windows\\wbemdata");
  DeleteKey(kCimomKey);
  const std::string fallback = wmi::RepositoryDirectory();
  EXPECT_EQ(strcasecmp(fallback.c_str(), "C:\\Windows\\system32\\wbem\\repository"), 0) << fallback;
}

TEST_F(WmiTest, ABackupThroughTheExtendedInterfaceCopiesThePausedRepositoryWithoutTemporaries) {
  // Pauses are counted from here, so that only the one made by the backup is checked.
  const uint64_t pauses = W32SimCallCount("IWbemBackupRestoreEx::Pause");
  std::string bundle = BundleOf(GoodBackup());
  EXPECT_EQ(TakeFirstName(&bundle), kRepository);
  sysstate_world::ExpectGoldenBundle(bundle, {{wmi::kCopy, RepositoryPaths()}});
  EXPECT_NE(bundle.find("objects"), std::string::npos);
  // The text of the waiting .WMITMP file must not turn up anywhere in the bundle, which shows that
  // its contents were left out as well as its name.
  EXPECT_EQ(bundle.find("waiting"), std::string::npos);
  EXPECT_EQ(W32SimCallCount("IWbemBackupRestoreEx::Pause"), pauses + 1);
  EXPECT_EQ(W32SimCallCount("IWbemBackupRestoreEx::Resume"), 1u);
  EXPECT_FALSE(W32SimWmiPaused());
  EXPECT_EQ(W32SimCallCount("IWbemBackupRestore::Backup"), 0u);
}

TEST_F(WmiTest, ABackupThroughTheBasicInterfaceBundlesOneExportAndLeavesNoTemporary) {
  AddRepository(false);
  std::string bundle = BundleOf(GoodBackup());
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  const auto found = sysstate_world::Sections(records);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].second.size(), 1u);
  // The export's temporary name is taken from the bundle itself and handed to the golden
  // comparison as the expected path, so the test does not depend on how the agent chose it.
  const std::string temporary = found[0].second[0];
  EXPECT_TRUE(temporary.ends_with(".WMITMP")) << temporary;
  EXPECT_EQ(TakeFirstName(&bundle), "");
  sysstate_world::ExpectGoldenBundle(bundle, {{wmi::kExport, {temporary}}});
  EXPECT_NE(bundle.find("KRWBEM01"), std::string::npos);
  // The exported file is needed only until it is bundled; once the backup has ended it must be
  // gone from the disk.
  EXPECT_EQ(GetFileAttributesW(utl::Wide(temporary).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(W32SimCallCount("IWbemBackupRestoreEx::Pause"), 0u);
}

TEST_F(WmiTest, AFailedExportIsTriedOnceMoreOnlyForWantOfRoomOrOverItsName) {
  AddRepository(false);
  // `failures` is how many calls in a row fail, `attempts` how many the agent may make. With 4 MiB
  // free and two failures both attempts fail and the end is 3026; with one failure the second
  // attempt succeeds and the end is 3085. With 1 GiB free the same result is not put down to
  // space, so it ends as 3166 after a single attempt.
  const struct {
    uint64_t free;
    uint32_t failures;
    DWORD result;
    uint32_t end;
    uint64_t attempts;
  } cases[] = {
      {4u << 20, 2, 0x80041001, 3026, 2},  // the service's vague failure at 4 MiB free
      {4u << 20, 1, 0x80041001, 3085, 2},  // the second attempt goes through
      {1u << 30, 2, 0x80041001, 3166, 1},  // room enough: the failure is another's
      {1u << 30, 2, 0x80041019, 3013, 2},  // the name taken
      {1u << 30, 1, 0x80041003, 3024, 1},  // access denied
      {1u << 30, 1, 0x00040004, 3085, 1},  // errors the service met, reported as a warning
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    SCOPED_TRACE(c.failures);
    SetFreeSpace(c.free);
    // Call counts run on from row to row, so each row looks only at the difference.
    const uint64_t before = W32SimCallCount("IWbemBackupRestore::Backup");
    W32SimFailCalls("IWbemBackupRestore::Backup", c.failures, c.result);
    uint32_t end = 0;
    Backup(wmi::kClass, &end);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(W32SimCallCount("IWbemBackupRestore::Backup") - before, c.attempts);
    // A row may leave failures unused: the third asks for two but makes one attempt. Clearing them
    // keeps the remainder away from later calls.
    W32SimFailCalls("IWbemBackupRestore::Backup", 0, 0);
  }
  // The first row translates the vague failure on both attempts and the second row once, which
  // makes three lines. The third row has room enough and adds none. The new result, 8004103B, is
  // the one MapResult turns into 3026.
  EXPECT_GE(Lines("Wmi: Translated intial WMI error to user friendly error, Os Error, "
                  "original:80041001 new:8004103B"),
            3u);
}

TEST_F(WmiTest, APauseOrResumeFailureEndsTheBackupWithItsStatus) {
  // 0x80041001 is not in the result map, so each call ends with its own fallback: 3164 for a
  // pause, 3165 for a resume. 0x80041006 is in the map and gives 14 whichever call met it.
  const struct {
    const char* call;
    DWORD result;
    uint32_t end;
  } cases[] = {
      {"IWbemBackupRestoreEx::Pause", 0x80041001, 3164},
      {"IWbemBackupRestoreEx::Pause", 0x80041006, 14},
      {"IWbemBackupRestoreEx::Resume", 0x80041001, 3165},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, c.result);
    uint32_t end = 0;
    Backup(wmi::kClass, &end);
    EXPECT_EQ(end, c.end);
  }
  EXPECT_TRUE(trace_.WaitFor("Wmi: Copying database to bundle failed,[locus:31] App Error:3164"));
  EXPECT_TRUE(trace_.WaitFor("Wmi: Copying database to bundle failed,[locus:35] App Error:3165"));
}

TEST_F(WmiTest, AFileAddedBetweenCountAndCopyEndsTheBackupWith3135) {
  // The file appears while the repository is paused, after the count.
  static fs::path late;
  late = Repo("late.dat");
  W32SimActAtCall(
      "IWbemBackupRestoreEx::Pause", 0, [](void*) { sysstate_world::WriteHost(late, "late"); },
      nullptr);
  uint32_t end = 0;
  Backup(wmi::kClass, &end);
  EXPECT_EQ(end, 3135u);
  // Five is the two folders and three files counted beforehand; late.dat makes the sixth entry met
  // while copying. A mismatch ends the backup, so a bundle that disagrees with its count is not
  // passed off as complete.
  EXPECT_TRUE(trace_.WaitFor("Wmi: Missing WMI files, Counts: [Backup]:6 [Pre-BackupScan]:5"));
}

TEST_F(WmiTest, ACopyRestoresBesideTheLiveFilesForTheNextStart) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  WriteRepository("changed objects", "changed index");
  // SetUp's waiting file has the very name the restore will write, so it is removed first; what is
  // found there afterwards can only come from the restore.
  fs::remove(Repo("FS/OBJECTS.DATA.WMITMP"));
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(wmi::kClass, buffers, &restoreEnd), SVC_OK);
  // Bit 0x4 of the end value is set wherever these tests check it after a successful restore, and
  // clear after a refused or failed one.
  EXPECT_EQ(restoreEnd & 0x4, 0x4u);
  EXPECT_EQ(Host("FS/OBJECTS.DATA"), "changed objects");
  EXPECT_EQ(Host("FS/OBJECTS.DATA.WMITMP"), "objects");
  EXPECT_EQ(Host("FS/INDEX.BTR.WMITMP"), "index");
  // One move waits for each of the three files; the folders need none. Until the restart carries
  // them out the live files keep their changed contents.
  EXPECT_EQ(PendingMoves().size(), 3u);
  EXPECT_EQ(W32SimCallCount("IWbemBackupRestore::Restore"), 0u);
  Reboot();
  EXPECT_EQ(Host("FS/OBJECTS.DATA"), "objects");
  EXPECT_EQ(Host("FS/INDEX.BTR"), "index");
  EXPECT_FALSE(fs::exists(Repo("FS/OBJECTS.DATA.WMITMP")));
}

TEST_F(WmiTest, AFailureAfterAWholeSectionLeavesNoFileAndImportsNothing) {
  fs::remove(Repo("FS/OBJECTS.DATA.WMITMP"));
  for (const bool extended : {true, false}) {
    SCOPED_TRACE(extended);
    AddRepository(extended);
    const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
    const auto before = Files();
    // The whole section, then a second one of a type no restore knows.
    std::string bundle = BundleOf(buffers);
    // The begin record must announce two sections, or the added one would not be expected. The
    // addition is a copy of the first section's record with one byte altered, so that its type is
    // neither kCopy nor kExport.
    bundle[4] = 2;
    std::string foreign = bundle.substr(bnd::kBeginBytes, bnd::kSectionBytes);
    foreign[2] = 0x99;
    bundle += foreign;
    const uint64_t imports = W32SimCallCount("IWbemBackupRestore::Restore");
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(wmi::kClass, WithBundle(buffers, bundle), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    // The first section was complete and its files could already have been written, so equality
    // here means they were taken away again. For an export, the unchanged import count shows that
    // the service is not handed the file before the whole bundle has been accepted.
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(W32SimCallCount("IWbemBackupRestore::Restore"), imports);
  }
}

// The SYSTEM hive's replacement waits for the next start while the system holds its log: files
// restored beside the live ones would then be moved by the old hive's list, which that start
// replaces, so a copy's restore stops with 3014 and leaves nothing beside. A log nobody holds is
// no pending replacement; an export is imported at once and recovery mode writes in place, so
// neither asks.
TEST_F(WmiTest, ACopysRestoreWhileTheSystemHivesReplacementWaitsIs3014) {
  // The hive list gives the SYSTEM hive's file as config\system; the log used below is that name
  // with .NEW.LOG added.
  SetString("SYSTEM\\CurrentControlSet\\Control\\hivelist", "\\REGISTRY\\MACHINE\\SYSTEM",
            "\\Device\\HarddiskVolume1\\Windows\\system32\\config\\system");
  fs::remove(Repo("FS/OBJECTS.DATA.WMITMP"));
  const struct {
    const char* name;
    bool extended, held, recovery;
    uint32_t status;
  } cases[] = {
      {"copy, replacement waiting", true, true, false, 3014},
      {"copy, stale log", true, false, false, SVC_OK},
      {"copy, recovery mode", true, true, true, SVC_OK},
      {"export, replacement waiting", false, true, false, SVC_OK},
  };
  const fs::path log = C("Windows/system32/config/system.NEW.LOG");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log of the previous row goes before the backup, so that it can matter only to the
    // restore.
    fs::remove(log);
    AddRepository(c.extended);
    WriteRepository("objects", "index");
    const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
    WriteRepository("changed objects", "changed index");
    sysstate_world::WriteHost(log, "log");
    // A share mode of 0 makes every other open fail while this handle lives, which stands for the
    // system holding the log. The stale row writes the same file but opens no handle, so the
    // file's presence alone must not stop the restore.
    const HANDLE held = c.held ? CreateFileW(u"C:\\Windows\\system32\\config\\system.NEW.LOG",
                                             GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                               : INVALID_HANDLE_VALUE;
    if (c.held) {
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    // Taken after the log is written, so the log belongs to the expected state and only the
    // restore can cause a difference.
    const auto before = Files();
    const uint64_t imports = W32SimCallCount("IWbemBackupRestore::Restore");
    // A running service holds the repository's files open. Recovery mode overwrites them in place,
    // so the service is stopped first and started again once the restore has returned.
    if (c.recovery) SetServiceRunning(u"winmgmt", false);
    SetRecovery(c.recovery);
    uint32_t restoreEnd = 0;
    const uint32_t status = Restore(wmi::kClass, buffers, &restoreEnd);
    SetRecovery(false);
    if (c.recovery) SetServiceRunning(u"winmgmt", true);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(restoreEnd & 0x4, c.status == SVC_OK ? 0x4u : 0u);
    // Only the export row may reach the service's import, and exactly once; the three copy rows
    // leave it alone whatever their status.
    EXPECT_EQ(W32SimCallCount("IWbemBackupRestore::Restore") - imports, c.extended ? 0u : 1u);
    if (c.status != SVC_OK) {
      EXPECT_EQ(Files(), before) << "nothing left beside the live files";
      EXPECT_TRUE(trace_.WaitFor("Wmi: Wmi repository restore - ending, (3014)"));
      continue;
    }
    if (c.recovery) {
      EXPECT_EQ(Host("FS/OBJECTS.DATA"), "objects");
      EXPECT_FALSE(fs::exists(Repo("FS/OBJECTS.DATA.WMITMP")));
    } else if (c.extended) {
      EXPECT_EQ(Host("FS/OBJECTS.DATA"), "changed objects");
      EXPECT_EQ(Host("FS/OBJECTS.DATA.WMITMP"), "objects");
      EXPECT_EQ(Host("FS/INDEX.BTR.WMITMP"), "index");
    } else {
      EXPECT_EQ(Host("FS/OBJECTS.DATA"), "objects") << "imported at once";
    }
    // Files left beside the live ones would still be there for the next row's comparison. Rows
    // that left none are no trouble, as removing an absent file is not an error.
    for (const char* side : {"FS/OBJECTS.DATA.WMITMP", "FS/INDEX.BTR.WMITMP", "cim.rep.WMITMP"}) {
      fs::remove(Repo(side));
    }
  }
}

TEST_F(WmiTest, AnExportIsImportedAndItsFileGoesAtTheNextStart) {
  // Once backed up through the basic interface, the export comes back through it even where the
  // service now serves the extended one.
  for (const bool extendedAtRestore : {false, true}) {
    SCOPED_TRACE(extendedAtRestore);
    AddRepository(false);
    WriteRepository("objects", "index");
    const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
    WriteRepository("changed objects", "changed index");
    // The bundle's section type decides how it is restored, not what the service serves now. On a
    // context of the extended interface, Import creates the basic one for the purpose.
    if (extendedAtRestore) AddRepository(true);
    uint32_t restoreEnd = 0;
    ASSERT_EQ(Restore(wmi::kClass, buffers, &restoreEnd), SVC_OK);
    EXPECT_EQ(restoreEnd & 0x4, 0x4u);
    char restored[4097] = "";
    ASSERT_TRUE(W32SimWmiRestored(restored, sizeof restored));
    EXPECT_TRUE(std::string(restored).ends_with(".WMITMP")) << restored;
    // The import takes effect at once, so the old contents are back before any restart. The file
    // it was read from must still exist at this point and goes only with the reboot below.
    EXPECT_EQ(Host("FS/OBJECTS.DATA"), "objects");
    EXPECT_EQ(Host("FS/INDEX.BTR"), "index");
    EXPECT_NE(GetFileAttributesW(utl::Wide(restored).c_str()), INVALID_FILE_ATTRIBUTES);
    Reboot();
    EXPECT_EQ(GetFileAttributesW(utl::Wide(restored).c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

TEST_F(WmiTest, AFailedImportIsTheRestoresStatus) {
  AddRepository(false);
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  // This result is not in the map, so the import's own fallback, 3167, becomes the status of the
  // restore.
  W32SimFailCalls("IWbemBackupRestore::Restore", 1, 0x80041001);
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(wmi::kClass, buffers, &restoreEnd), 3167u);
  EXPECT_EQ(restoreEnd & 0x4, 0u);
}

TEST_F(WmiTest, InRecoveryModeTheFilesGoInPlaceAndNoInterfaceIsCalled) {
  // The backup has to come first, while the service still runs and recovery mode is off, because
  // it goes through the service's interface.
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  WriteRepository("changed objects", "changed index");
  SetServiceRunning(u"winmgmt", false);
  const uint64_t creates = W32SimCallCount("CoCreateInstance");
  SetRecovery(true);
  const std::vector<DTBOBJECT> objects = ScanContainer();
  uint32_t restoreEnd = 0;
  const uint32_t status = Restore(wmi::kClass, buffers, &restoreEnd);
  // The flag is cleared before the checks, since the first is an ASSERT that would leave the test
  // with recovery mode still on.
  SetRecovery(false);
  ASSERT_EQ(objects.size(), 1u);
  // No size is worked out in recovery mode, so the object is listed with 0 bytes although its
  // files exist.
  EXPECT_EQ(objects[0].dataSizeLow, 0u);
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(Host("FS/OBJECTS.DATA"), "objects");
  EXPECT_EQ(Host("FS/INDEX.BTR"), "index");
  EXPECT_TRUE(PendingMoves().empty());
  EXPECT_EQ(W32SimCallCount("CoCreateInstance"), creates);
}

TEST_F(WmiTest, ARecordedPathOutsideTheRepositoryIsRefusedAndNothingWritten) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  // The third path begins with the repository folder but climbs out of it: its two parent steps
  // lead to C:\Windows\system32\x.dll, so comparing the beginning alone would let it through. The
  // others are a file elsewhere, a sibling folder, a network share and a name without a folder.
  const char* const replacements[] = {"C:\\boot.ini", "C:\\Windows\\system32\\wbem\\other",
                                      "C:\\Windows\\system32\\wbem\\Repository\\..\\..\\x.dll",
                                      "\\\\server\\share\\cim.rep", "cim.rep"};
  fs::remove(Repo("FS/OBJECTS.DATA.WMITMP"));
  const auto before = Files();
  for (bool recovery : {false, true}) {
    for (const char* replaced : replacements) {
      SCOPED_TRACE(replaced);
      std::string damaged = bundle;
      // The last file record is the one altered, so the records before it are still good when the
      // restore meets it. The unchanged file list then also shows that nothing of those earlier
      // files stays behind.
      for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->type != bnd::kTypeFile) continue;
        // The whole 4096-byte path field is zeroed first, because a shorter replacement would
        // otherwise keep the tail of the old path.
        std::memset(damaged.data() + it->at + 80, 0, 4096);
        std::memcpy(damaged.data() + it->at + 80, replaced, std::strlen(replaced));
        break;
      }
      SetRecovery(recovery);
      uint32_t restoreEnd = 0;
      const uint32_t status = Restore(wmi::kClass, WithBundle(buffers, damaged), &restoreEnd);
      SetRecovery(false);
      EXPECT_EQ(status, 3136u);
      EXPECT_EQ(restoreEnd & 0x4, 0u);
      EXPECT_EQ(Files(), before);
    }
  }
}

TEST_F(WmiTest, EveryCutBundleIsRefused) {
  fs::remove(Repo("FS/OBJECTS.DATA.WMITMP"));
  ExpectEveryCutRefused(wmi::kClass, GoodBackup(), 97);
  // The same cuts are repeated on an export's bundle, where a cut must also not lead to an import.
  AddRepository(false);
  const uint64_t imports = W32SimCallCount("IWbemBackupRestore::Restore");
  ExpectEveryCutRefused(wmi::kClass, GoodBackup(), 97);
  EXPECT_EQ(W32SimCallCount("IWbemBackupRestore::Restore"), imports);
}

TEST_F(WmiTest, TheResultMapTakesTheServicesResults) {
  // 777 is passed as the fallback because no row of the map yields it. The last row, 0x80041001,
  // comes back as 777, which shows that an unlisted result is left to the caller's own status.
  const struct {
    uint32_t result, status;
  } cases[] = {{0x80041002, 3020}, {0x80041003, 3024}, {0x80041006, 14},   {0x80041008, 3022},
               {0x80041016, 3022}, {0x8004100C, 105},  {0x80041019, 3013}, {0x80041060, 3013},
               {0x8004103B, 3026}, {0x80041001, 777}};
  for (const auto& c : cases) EXPECT_EQ(wmi::MapResult(c.result, 777), c.status) << c.result;
}

}  // namespace
