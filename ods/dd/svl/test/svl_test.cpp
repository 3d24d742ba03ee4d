// The system volume agent on a Windows 2000 server world with a replication service of two
// replica sets, one of them the system volume: its probe, the bundle of the system volume's
// trees without the set's filters, the restore inside a replication restore context with its
// flags and the key handed on, and the failures that drop the context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "global_int.h"
#include "ods/classdrv.h"
#include "oswin_int.h"
#include "reg_int.h"
#include "service_switch.h"
#include "sstalert.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "svl_int.h"
#include "sysstate_world.h"
#include "thread_int.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/file.h"
#include "w32sim/ntdsbcli.h"
#include "w32sim/ntfrs.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

constexpr char kDomain[] = "C:\\Windows\\SYSVOL\\domain";
constexpr char kStaging[] = "C:\\Windows\\SYSVOL\\staging areas";
constexpr char kKeyLine[] =
    "Svl: Replication restore, update keytomerge, twError:00000000 SYSTEM\\CurrentControlSet\\"
    "Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup\\";

class SvlTest : public SysStateTest {
 protected:
  SvlTest() : SysStateTest(PrvSvlModule(), "svl") {}

  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    sysstate_world::WriteHost(C("Windows/SYSVOL/domain/Policies/gpt.ini"),
                              "[General]\nVersion=3\n");
    sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "net use");
    sysstate_world::WriteHost(
        C("Windows/SYSVOL/domain/DO_NOT_REMOVE_NtFrs_PreInstall_Directory/staged"), "skip");
    sysstate_world::WriteHost(C("Windows/SYSVOL/staging areas/domain/x.stg"), "staged bytes");
    sysstate_world::WriteHost(C("dfs/data/other.txt"), "another set");
    ASSERT_EQ(W32SimAddReplicaSet(u"DFS", FALSE, u"C:\\dfs\0", nullptr), ERROR_SUCCESS);
    AddSysvol();
  }

  void AddSysvol() {
    ASSERT_EQ(
        W32SimAddReplicaSet(
            u"SYSVOL", TRUE,
            u"\\\\?\\C:\\Windows\\SYSVOL\\domain\0C:\\Windows\\SYSVOL\\staging areas\0",
            u"\\\\?\\C:\\Windows\\SYSVOL\\domain\\DO_NOT_REMOVE_NtFrs_PreInstall_Directory\0"),
        ERROR_SUCCESS);
  }

  std::string Host(const std::string& relative) { return sysstate_world::ReadHost(C(relative)); }

  size_t Lines(const char* text) { return trace_.Matching(text).size(); }
};

std::vector<std::string> SysvolPaths() {
  const std::string domain = std::string(kDomain) + "\\";
  const std::string staging = std::string(kStaging) + "\\";
  return {kDomain,
          domain + "Policies",
          domain + "Policies\\gpt.ini",
          domain + "scripts",
          domain + "scripts\\logon.cmd",
          kStaging,
          staging + "domain",
          staging + "domain\\x.stg"};
}

TEST_F(SvlTest, TheProbeAnswersOnVersion5Only) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(SvlTest, AServerThatIsNoDomainControllerListsNoObject) {
  EXPECT_TRUE(ScanContainer().empty());
}

TEST_F(SvlTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  EXPECT_EQ(OpenedValues(svl::kClass), (std::vector<uint32_t>{0, 16, 29990}));
}

TEST_F(SvlTest, TheBundleHoldsTheSystemVolumesTreesWithoutThePrefixOrTheFilteredFolder) {
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(svl::kClass, &end));
  EXPECT_EQ(end, 3085u);
  sysstate_world::ExpectGoldenBundle(bundle, {{svl::kSection, SysvolPaths()}});
  EXPECT_NE(bundle.find("net use"), std::string::npos);
  EXPECT_NE(bundle.find("staged bytes"), std::string::npos);
  EXPECT_EQ(bundle.find("another set"), std::string::npos);
  EXPECT_EQ(bundle.find("skip"), std::string::npos);
  EXPECT_EQ(bundle.find("\\\\?\\"), std::string::npos);
}

void AddSysvolFile(void* path) {
  sysstate_world::WriteHost(*static_cast<fs::path*>(path), "late");
}

TEST_F(SvlTest, EachBackupFailureEndsTheBackupWithItsStatus) {
  enum Arrange { kNoCall, kEmptyTrees, kNoSysvol, kServiceStopped };
  const struct {
    Arrange arrange;
    uint32_t end;
  } cases[] = {
      // Each case keeps what the ones before it arranged.
      {kEmptyTrees, 16},
      {kNoSysvol, 3146},
      {kServiceStopped, UtlMapOsError(1062, 0)},
      {kNoCall, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrange);
    switch (c.arrange) {
      case kNoCall: {
        // The world's library without its last call.
        svl::ReleaseLibraries();
        W32SimCloseWorld();
        std::string modules = sysstate_world::ReadHost(world_ / "modules");
        const std::string call = "export=NtFrsApiDestroyBackupRestore\n";
        ASSERT_NE(modules.find(call), std::string::npos);
        modules.erase(modules.find(call), call.size());
        sysstate_world::WriteHost(world_ / "modules", modules);
        ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
      } break;
      case kEmptyTrees:
        fs::remove_all(C("Windows/SYSVOL"));
        fs::create_directories(C("Windows/SYSVOL/domain"));
        fs::create_directories(C("Windows/SYSVOL/staging areas"));
        break;
      case kNoSysvol:
        W32SimCloseWorld();
        fs::remove(world_ / "ntfrs");
        ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
        ASSERT_EQ(W32SimAddReplicaSet(u"DFS", FALSE, u"C:\\dfs\0", nullptr), ERROR_SUCCESS);
        break;
      case kServiceStopped:
        AddSysvol();
        SetServiceRunning(u"NtFrs", false);
        break;
    }
    uint32_t end = 0;
    Backup(svl::kClass, &end);
    EXPECT_EQ(end, c.end);
  }
  EXPECT_TRUE(trace_.WaitFor("Svl: Unable to get module API: (127) ntfrsapi.dll"));
}

TEST_F(SvlTest, AFileAddedBetweenCountAndBundleEndsTheBackupWith3135) {
  const uint64_t before = W32SimCallCount("FindFirstFileW");
  uint64_t bytes = 0;
  uint32_t count = 0;
  ASSERT_EQ(svl::Measure(&bytes, &count, 0), SVC_OK);
  EXPECT_EQ(count, SysvolPaths().size());
  const uint64_t perCount = W32SimCallCount("FindFirstFileW") - before;
  fs::path late = C("Windows/SYSVOL/domain/late.txt");
  W32SimActAtCall("FindFirstFileW", perCount, AddSysvolFile, &late);
  uint32_t end = 0;
  Backup(svl::kClass, &end);
  EXPECT_EQ(end, 3135u);
  EXPECT_TRUE(
      trace_.WaitFor("Svl: Missing SYSVOL database files, Counts: [Backup]:9 "
                     "[Pre-BackupScan]:8"));
}

// What an instance of the data stream's kind heard announced: "type path owner" per filter.
struct Announced {
  std::mutex mutex;
  std::vector<std::string> lines;
};
Announced* g_announced = nullptr;

uint32_t DataStreamEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case IOCMD_ODS_ADD_FILTER: {
      std::lock_guard<std::mutex> hold(g_announced->mutex);
      g_announced->lines.push_back(std::to_string(arguments[0].value.u32) + " " +
                                   arguments[1].value.text + " " +
                                   std::to_string(arguments[2].value.handle));
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

TEST_F(SvlTest, TheStartAnnouncesTheSystemVolumesFiltersToTheDataStreamAsItsOwn) {
  enum Arrange { kAsSetUp, kTwoFilters, kUncountable, kRecovery, kNoSysvol };
  const std::string owner = " " + std::to_string(instance_);
  const std::string preinstall =
      "C:\\Windows\\SYSVOL\\domain\\DO_NOT_REMOVE_NtFrs_PreInstall_Directory";
  const struct {
    Arrange arrange;
    std::vector<std::string> lines;
  } cases[] = {
      // Each case keeps what the ones before it arranged.
      {kAsSetUp, {"1 " + preinstall + owner}},
      {kTwoFilters, {"1 " + preinstall + owner, "6 C:\\Windows\\SYSVOL\\domain\\scripts" + owner}},
      {kUncountable, {}},
      {kRecovery, {}},
      {kNoSysvol, {}},
  };
  Announced announced;
  g_announced = &announced;
  SVC_HANDLE stream = 0;
  ASSERT_EQ(
      SvcAllocateVirtualInstance(0, "stream", UTL_DATA_STREAM_KIND, 0, DataStreamEntry, &stream),
      SVC_OK);
  ASSERT_EQ(SvcStartInstance(stream, 0), SVC_OK);
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrange);
    switch (c.arrange) {
      case kAsSetUp:
        break;
      case kTwoFilters:
        W32SimCloseWorld();
        fs::remove(world_ / "ntfrs");
        ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
        ASSERT_EQ(W32SimAddReplicaSet(u"SYSVOL", TRUE,
                                      u"C:\\Windows\\SYSVOL\\domain\0C:\\Windows\\SYSVOL\\"
                                      u"staging areas\0",
                                      u"\\\\?\\C:\\Windows\\SYSVOL\\domain\\DO_NOT_REMOVE_NtFrs_"
                                      u"PreInstall_Directory\0C:\\Windows\\SYSVOL\\domain\\scripts "
                                      u"/s\0"),
                  ERROR_SUCCESS);
        break;
      case kUncountable:
        // The count's first look into a root is refused.
        W32SimFailCallAfter("FindFirstFileW", 0, ERROR_ACCESS_DENIED);
        break;
      case kRecovery:
        SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
        break;
      case kNoSysvol:
        SvcGetGlobalDataEx()->startFlags.store(flags);
        W32SimCloseWorld();
        fs::remove(world_ / "ntfrs");
        ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
        ASSERT_EQ(W32SimAddReplicaSet(u"DFS", FALSE, u"C:\\dfs\0", u"C:\\dfs\\data\0"),
                  ERROR_SUCCESS);
        break;
    }
    announced.lines.clear();
    ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
    std::sort(announced.lines.begin(), announced.lines.end());
    EXPECT_EQ(announced.lines, c.lines);
  }
  SvcGetGlobalDataEx()->startFlags.store(flags);
  EXPECT_EQ(SvcStopAndReleaseInstance(stream), SVC_OK);
  g_announced = nullptr;
}

TEST_F(SvlTest, ARestoreWritesTheTreesInsideAContextOfTheTasksKindAndHandsOnTheKey) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const struct {
    uint32_t options;
    uint32_t flags;
  } cases[] = {{0, 0xCA}, {0x40000, 0xCC}, {0x40001, 0xCC}, {0x1, 0xCA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
    fs::remove(C("Windows/SYSVOL/staging areas/domain/x.stg"));
    restoreOptions_ = c.options;
    const size_t keys = Lines(kKeyLine);
    uint32_t restoreEnd = 0;
    ASSERT_EQ(Restore(svl::kClass, buffers, &restoreEnd), SVC_OK);
    EXPECT_EQ(restoreEnd & 0x4, 0x4u);
    EXPECT_EQ(Host("Windows/SYSVOL/domain/scripts/logon.cmd"), "net use");
    EXPECT_EQ(Host("Windows/SYSVOL/staging areas/domain/x.stg"), "staged bytes");
    EXPECT_EQ(W32SimLastReplicaRestore(), c.flags);
    EXPECT_EQ(Lines(kKeyLine), keys + 1);
  }
}

TEST_F(SvlTest, TheRegistryAgentKeepsTheKeyTheCompletedRestoreHandsOn) {
  // The registry agent beside the system volume's, as a node loads both.
  _tagSYSMOD* registry = &PrvRegModule()->descriptor;
  ASSERT_EQ(SvcRegisterModule(registry), SVC_OK);
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, registry->moduleHandle), SVC_OK);
  SVC_HANDLE instance = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "reg", "reg1", &instance), SVC_OK);
  ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(svl::kClass, buffers, &restoreEnd), SVC_OK);
  const reg::REG_KEY_LIST kept = reg::CopyAddedList();
  EXPECT_EQ(kept.names, std::vector<std::string>{"SysvolRestored"});
  EXPECT_EQ(kept.values, std::vector<std::string>{
                             "CurrentControlSet\\Services\\NtFrs\\Parameters\\Backup/Restore\\"
                             "Process at Startup\\"});
  EXPECT_EQ(SvcStopAndReleaseInstance(instance), SVC_OK);
  EXPECT_EQ(SvcDeregisterModule(registry), SVC_OK);
}

TEST_F(SvlTest, AFailedRestoreDropsTheContextWritesNothingAndHandsOnNoKey) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
  const char* const replacements[] = {"C:\\dfs\\other.txt", "C:\\Windows\\SYSVOL\\other.txt",
                                      "C:\\Windows\\SYSVOL\\domain\\..\\..\\boot.ini",
                                      "C:\\Windows\\SYSVOL\\domainx\\a"};
  const auto before = Files();
  for (const char* replaced : replacements) {
    SCOPED_TRACE(replaced);
    std::string damaged = bundle;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->type != bnd::kTypeFile) continue;
      std::memset(damaged.data() + it->at + 80, 0, 4096);
      std::memcpy(damaged.data() + it->at + 80, replaced, std::strlen(replaced));
      break;
    }
    const size_t keys = Lines("update keytomerge");
    const uint64_t destroyed = W32SimCallCount("NtFrsApiDestroyBackupRestore");
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(svl::kClass, WithBundle(buffers, damaged), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    EXPECT_EQ(Files(), before);
    // Both contexts ended, the listing's and the restore's, and the restore's dropped: a
    // completion would have been recorded.
    EXPECT_EQ(W32SimCallCount("NtFrsApiDestroyBackupRestore"), destroyed + 2);
    EXPECT_EQ(W32SimLastReplicaRestore(), 0u);
    EXPECT_EQ(Lines("update keytomerge"), keys);
  }
}

TEST_F(SvlTest, AKeyTheServiceReportsBeyondItsBytesOrUnendedFailsTheRestore) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const struct {
    const char16_t* key;
    DWORD claim;
    BOOL unterminated;
    uint32_t status;
    const char* line;  // the key handed on, or null
  } cases[] = {
      {u"SYSTEM\\Frs", 0, FALSE, 0, "twError:00000000 SYSTEM\\Frs\\"},
      {u"SYSTEM\\Frs", 600, FALSE, 3136, nullptr},
      {u"SYSTEM\\Frs", 513, FALSE, 3136, nullptr},
      {u"SYSTEM\\Frs", 8, FALSE, 3136, nullptr},
      {u"SYSTEM\\Frs", 0, TRUE, 3136, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    ASSERT_EQ(W32SimScriptReplicaKey(c.key, c.claim, c.unterminated), ERROR_SUCCESS);
    const size_t keys = Lines("update keytomerge");
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(svl::kClass, buffers, &restoreEnd), c.status);
    EXPECT_EQ(Lines("update keytomerge"), keys + (c.line != nullptr ? 1 : 0));
    if (c.line != nullptr) {
      EXPECT_TRUE(trace_.WaitFor(c.line));
    }
  }
}

TEST_F(SvlTest, AContextThatDoesNotOpenFailsWith59BeforeAnyWrite) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
  const auto before = Files();
  // The first context lists the set for the restore's places; the second is the restore's.
  W32SimFailCallAfter("NtFrsApiInitializeBackupRestore", 1, ERROR_ACCESS_DENIED);
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(svl::kClass, buffers, &restoreEnd), 59u);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(trace_.WaitFor("Svl: Replication restore, init failed, Er:5 flags:000000CA"));
}

TEST_F(SvlTest, InRecoveryModeTheTreesGoBackWithoutAContextOrAKey) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  const uint64_t contexts = W32SimCallCount("NtFrsApiInitializeBackupRestore");
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(svl::kClass, buffers, &restoreEnd), SVC_OK);
  SvcGetGlobalDataEx()->startFlags.store(flags);
  EXPECT_EQ(Host("Windows/SYSVOL/domain/scripts/logon.cmd"), "net use");
  EXPECT_EQ(W32SimCallCount("NtFrsApiInitializeBackupRestore"), contexts);
  EXPECT_EQ(W32SimLastReplicaRestore(), 0u);
  EXPECT_EQ(Lines("update keytomerge"), 0u);
}

TEST_F(SvlTest, EveryCutOfTheBundleIsRefusedWithNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
  ExpectEveryCutRefused(svl::kClass, buffers, 97);
  EXPECT_EQ(W32SimLastReplicaRestore(), 0u);
}

// The same machine made a domain controller whose directory runs.
class SvlControllerTest : public SvlTest {
 protected:
  void SetUp() override {
    SvlTest::SetUp();
    if (HasFatalFailure()) return;
    identity_ = const_cast<oswin::WindowsIdentity*>(&oswin::Identity());
    controller_ = identity_->domainController;
    W32SIM_DIRECTORY directory{};
    ASSERT_EQ(W32SimAddDirectory(&directory), ERROR_SUCCESS);
    identity_->domainController = 1;
  }
  void TearDown() override {
    if (identity_ != nullptr) identity_->domainController = controller_;
    SstSetAlertCalls(nullptr);
    SvlTest::TearDown();
  }

  oswin::WindowsIdentity* identity_ = nullptr;
  uint32_t controller_ = 0;
};

TEST_F(SvlControllerTest, WhileTheDirectoryRunsTheObjectIsListedWithItsTreesSize) {
  const std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, svl::kClass);
  EXPECT_STREQ(objects[0].name, SvcGetMessagePtr(svl::kNameMessage));
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  uint64_t bytes = 0;
  for (const char* file :
       {"Windows/SYSVOL/domain/Policies/gpt.ini", "Windows/SYSVOL/domain/scripts/logon.cmd",
        "Windows/SYSVOL/staging areas/domain/x.stg"}) {
    bytes += Host(file).size();
  }
  EXPECT_EQ(objects[0].dataSizeLow, bytes);
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  EXPECT_TRUE(ScanContainer().empty());
}

TEST_F(SvlControllerTest, ARestoreIsRefusedWhileTheDirectoryRunsAndTakenInItsRestoreMode) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(svl::kClass, &end);
  ASSERT_EQ(end, 3085u);
  sysstate_world::WriteHost(C("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(svl::kClass, buffers, &restoreEnd), 3128u);
  EXPECT_EQ(Host("Windows/SYSVOL/domain/scripts/logon.cmd"), "changed");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  EXPECT_EQ(Restore(svl::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(Host("Windows/SYSVOL/domain/scripts/logon.cmd"), "net use");
}

// A catalog whose system-state container holds the system volume's object, and an operator.
struct FakeCatalog {
  uint32_t flags = SST_SELECTED;
  uint32_t answerAt = 0;  // 0: never
  uint32_t answer = 0;
  uint32_t raised = 0, asks = 0, withdrawn = 0;
  uint64_t clock = 0;
  _tagDTBALERT_RQU record{};
};
FakeCatalog* g_catalog = nullptr;

const SST_ALERT_CALLS kFakeCalls = {
    [](_tagODSTSK*, SVC_HANDLE* view, SVC_GUID* job) -> uint32_t {
      *view = 7;
      *job = SVC_GUID{};
      job->data[0] = 0x10B;
      return SVC_OK;
    },
    [](SVC_GUID* node) -> uint32_t {
      *node = SVC_GUID{};
      node->data[0] = 0x40DE;
      return SVC_OK;
    },
    [](_tagODSTSK*, const SVC_GUID*, uint32_t classId, DTBOBJECT* record) -> uint32_t {
      *record = DTBOBJECT{};
      if (classId == 1808) return SVC_OK;
      record->flags = g_catalog->flags;
      return classId == svl::kClass ? uint32_t{SVC_OK} : uint32_t{64};
    },
    [](SVC_HANDLE, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert) -> uint32_t {
      g_catalog->record = *record;
      ++g_catalog->raised;
      *alert = 99;
      return SVC_OK;
    },
    [](SVC_HANDLE, SVC_HANDLE, DTBALERT_RPL* reply) -> uint32_t {
      ++g_catalog->asks;
      if (g_catalog->asks != g_catalog->answerAt) return 1039;
      reply->value = g_catalog->answer;
      return SVC_OK;
    },
    [](SVC_HANDLE, SVC_HANDLE) -> uint32_t {
      ++g_catalog->withdrawn;
      return SVC_OK;
    },
    [](_tagODSTSK*) -> uint32_t { return 0; },
};

TEST_F(SvlControllerTest,
       ARestoreTaskSelectingTheSystemVolumeWhileTheDirectoryRunsAsksTheOperator) {
  const struct {
    const char* name;
    bool restoreMode;
    uint32_t flags, answerAt, answer;
    uint32_t status, raised, asks, withdrawn;
    uint64_t waited;
  } cases[] = {
      {"restore mode", true, SST_SELECTED, 0, 0, 0, 0, 0, 0, 0},
      {"not selected", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"go on", false, SST_SELECTED, 2, DTB_ALERT_CONTINUE, 0, 1, 2, 0, 1000},
      {"cancelled", false, SST_SELECTED, 1, DTB_ALERT_CANCEL, 3128, 1, 1, 0, 0},
      {"never answered", false, SST_SELECTED, 0, 0, 3128, 1, 1800, 1, 1800000},
  };
  PrvSetKernelSleep([](uint32_t milliseconds, void*) { g_catalog->clock += milliseconds; },
                    nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCatalog catalog;
    catalog.flags = c.flags;
    catalog.answerAt = c.answerAt;
    catalog.answer = c.answer;
    g_catalog = &catalog;
    SstSetAlertCalls(&kFakeCalls);
    ASSERT_EQ(W32SimSetDirectoryRestoreMode(c.restoreMode ? TRUE : FALSE), ERROR_SUCCESS);
    auto* task = reinterpret_cast<_tagODSTSK*>(&catalog);
    EXPECT_EQ(svl::BeginRestore(task), c.status);
    EXPECT_EQ(catalog.raised, c.raised);
    EXPECT_EQ(catalog.asks, c.asks);
    EXPECT_EQ(catalog.withdrawn, c.withdrawn);
    EXPECT_EQ(catalog.clock, c.waited);
    if (c.raised != 0) {
      EXPECT_EQ(catalog.record.code, 3128u);
      EXPECT_EQ(catalog.record.flags, 0x1040005u);
      EXPECT_EQ(catalog.record.objectIds[0].data[0], 0x10Bu);
      EXPECT_EQ(catalog.record.objectIds[1].data[0], 0x40DEu);
    }
  }
  PrvSetKernelSleep(nullptr, nullptr);
  g_catalog = nullptr;
}

}  // namespace
