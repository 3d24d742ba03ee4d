// The manager's branches that each build decides by its own recovery test (the older build's
// disaster-recovery mode, the newer builds' Windows PE), run in each build's test program: the
// size thread at registration, the file-system agent's path mapping, an empty container's catalog
// record and the size thread's pass; and the platform gate, which the older build never closes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtb/records.h"
#include "kglobal.h"
#include "kobjectfiltermanager.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/message.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_recovery.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

constexpr uint64_t kTask = 0x7000400000001ull;

// The world's safe-boot option of a directory-services restore.
const char kDirectoryRestore[] =
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\SafeBoot"
    "\\\\Option\nvalue=4\\t01000000\\tOptionValue\n";

// The recovery marks of the process and the directory's restore mode of the world.
struct Marks {
  char const* name;
  vam_test::RecoveryMarks recovery;
  bool directoryRestore;
};

void PrintTo(Marks const& marks, std::ostream* out) {
  *out << marks.name;
}

bool Recovery(Marks const& marks) {
  return vam_test::InRecovery(marks.recovery);
}

class ManagerBuildTest : public VamTest, public ::testing::WithParamInterface<Marks> {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    std::vector<std::pair<std::string, std::string>> files = {
        {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
    if (GetParam().directoryRestore) files.emplace_back("registry", kDirectoryRestore);
    return files;
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    vam_test::SetRecoveryMarks(GetParam().recovery);
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    task_.handle = kTask;
    task_.jobClass = vam::kJobClassBackup;
  }
  void TearDown() override {
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    vam_test::ClearDrMode();
    SUP_IGNORE_STATUS(SvcUnloadMessage(vam::kMessageGroup));
    VamTest::TearDown();
  }
  vam::KObjectFilterManager& Filters() { return manager_->GetFilterManager(); }

  std::unique_ptr<vam::KManager> manager_;
  _tagODSTSK task_{};
};

// Once in the manager's life, and neither in recovery nor in the directory's restore mode.
TEST_P(ManagerBuildTest, RegistrationStartsTheSizeThreadOnceOutsideRecovery) {
  const bool starts = !Recovery(GetParam()) && !GetParam().directoryRestore;
  manager_->PostRegister(0);
  EXPECT_EQ(Filters().IsActive(), starts);
  manager_->PostRegister(0);
  EXPECT_EQ(Filters().IsActive(), starts);
  // Stopped, as a task's begin stops it: a later registration does not start it again.
  Filters().Stop(true);
  manager_->PostRegister(0);
  EXPECT_FALSE(Filters().IsActive());
}

// In recovery the agent's path is the restore mapping of Windows PE, which leaves the path as
// it is while no Windows PE runs; outside it a backup's path goes through the task's context,
// which this task has none of.
TEST_P(ManagerBuildTest, TheAgentsPathIsTheRestoreMappingInRecovery) {
  SvcGetGlobal()->GetWinpeUtil().AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("E:\\"));
  const bool recovery = Recovery(GetParam());
  char output[64];
  std::memset(output, 'x', sizeof output);
  const uint32_t status =
      StatusOf([&] { manager_->MapSnapshotPath(&task_, "C:\\Data", sizeof output, output); });
  EXPECT_EQ(status, recovery ? SVC_OK : SVC_NOT_FOUND);
  const std::string mapped = GetParam().recovery.winpe ? "E:\\Data" : "C:\\Data";
  EXPECT_EQ(std::string(output), recovery ? mapped : "");
}

// Whichever branch maps it, a path that does not fit is refused whole, never cut to another
// file's name; a restore's path is the live one outside recovery.
TEST_P(ManagerBuildTest, AMappedPathThatDoesNotFitIsRefusedAndTheOutputLeftEmpty) {
  SvcGetGlobal()->GetWinpeUtil().AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("E:\\"));
  task_.jobClass = vam::kJobClassRestoreJob;
  const struct {
    uint32_t capacity;
    uint32_t status;
  } rows[] = {{9, SVC_WIN_BUFFER_TOO_SMALL}, {10, SVC_OK}};
  for (auto const& row : rows) {
    char output[16];
    std::memset(output, 'x', sizeof output);
    EXPECT_EQ(
        StatusOf([&] { manager_->MapSnapshotPath(&task_, "C:\\Data\\a", row.capacity, output); }),
        row.status)
        << row.capacity;
    const std::string whole =
        GetParam().recovery.winpe && Recovery(GetParam()) ? "E:\\Data\\a" : "C:\\Data\\a";
    EXPECT_EQ(std::string(output), row.status == SVC_OK ? whole : "") << row.capacity;
  }
}

// A container without content is listed in recovery only, where its content may come back.
TEST_P(ManagerBuildTest, AnEmptyContainersRecordIsFilledInRecoveryOnly) {
  vam::KManager made(vam::BuiltInObject, vam::BuiltInContainer);
  vam::ContainerEntry entry;
  entry.name = "Empty";
  entry.className = "KVssCntImp";
  const std::unique_ptr<vam::KSysCntImp> empty = made.Factory().InstantiateSysCnt(nullptr, entry);
  DTBOBJECT record{};
  const bool recovery = Recovery(GetParam());
  EXPECT_EQ(StatusOf([&] { empty->PopulateObject(&record); }), recovery ? SVC_OK : SVC_NOT_FOUND);
  EXPECT_EQ(std::string(record.name), recovery ? "Empty" : "");
}

// A pass over a system state without objects has done all it can; in recovery no pass runs and
// the size thread waits for ever.
TEST_P(ManagerBuildTest, TheSizeThreadsPassEndsAtOnceInRecovery) {
  char const* state = SvcGetMessagePtr(0x39001D);
  ASSERT_NE(state, nullptr);
  vam_test::MadeRoot()->AddChild(state);
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSize));
  Filters().Start();
  Filters().Run();
  const bool recovery = Recovery(GetParam());
  EXPECT_EQ(Filters().GetWaitInterval(),
            recovery ? vam::kSizeIntervalNever : vam::kSizeIntervalDoneMs);
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVamSize);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "KObjectFilterManager Size thread active") !=
                lines.end(),
            !recovery);
  Filters().Stop(true);
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSize)));
}

INSTANTIATE_TEST_SUITE_P(Marks, ManagerBuildTest,
                         ::testing::Values(Marks{"Neither", {false, false}, false},
                                           Marks{"DrMode", {true, false}, false},
                                           Marks{"Winpe", {false, true}, false},
                                           Marks{"Both", {true, true}, false},
                                           Marks{"DirectoryRestore", {false, false}, true}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- The platform gate ----

std::string Workstation60() {
  return "[version]\nmajor=6\nminor=0\nbuild=6000\nplatform=2\nproduct=1\nservicePackMajor=0\n";
}

class ManagerGateTest : public VamTest {
 protected:
  std::string WorldVersion() const override { return Workstation60(); }
};

// The one system the newer builds refuse shadow copies on; the older build never refuses, so its
// tree is always built.
TEST_F(ManagerGateTest, OnlyTheNewerBuildsCloseTheGate) {
  constexpr bool kOpen = KR_VAM_VSS == 51;
  EXPECT_EQ(vam::KManager::IsVssUsable(), kOpen);
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  // A root an earlier test's manager made is not this manager's.
  vam_test::MadeRoot() = nullptr;
  {
    vam::KManager manager(nullptr, vam_test::MakeNamedRoot);
    manager.Initialize();
    EXPECT_EQ(vam_test::MadeRoot() != nullptr, kOpen);
  }
  vam_test::MadeRoot() = nullptr;
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVam);
  auto has = [&](char const* text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_EQ(has("KManager Platform not compatible"), !kOpen);
  EXPECT_EQ(has("KManager Instantiating top level containers"), kOpen);
}

}  // namespace
