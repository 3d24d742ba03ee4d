// The client context's writers over the stand-in's writers: which take part in a listing and
// in a backup, which are disabled, the status check after a step with its masks, texts and
// profile key, the log of a failed writer's components, lookups, cancellation, and the systems
// where writers cannot be disabled or are not checked.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kglobal.h"
#include "kvsstext.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup++/kprofile.h"
#include "sup/pathmap.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

using vam_test::HasLine;
using vam_test::IgnoreWriterStatus;
using vam_test::WriterObject;
using vam_test::WriterSection;

// This initialiser runs before main, so the environment is in place before gtest sets up the first
// test. Gtest takes ownership of the object. The pointer is kept just to have something to
// initialise, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// Each writer has two ids: one for the writer itself and one for its instance. The two differ in
// every pair here, so a lookup that mixes them up finds nothing, and the lookup tests depend on
// that.
constexpr char kAlphaId[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kAlphaInstance[] = "{11111111-0000-0000-0000-000000000001}";
// A writer of the manager's table whose entry keeps it enabled when unselected.
constexpr char kKeptId[] = "{CD3F2362-8BEF-46C7-9181-D62844CDC062}";
constexpr char kKeptInstance[] = "{11111111-0000-0000-0000-000000000002}";
constexpr char kGammaId[] = "{AAAAAAAA-0000-0000-0000-000000000003}";
constexpr char kGammaInstance[] = "{11111111-0000-0000-0000-000000000003}";

// Compared with the mapped code of an error (GetCcode), whereas the next constant is compared with
// the code as first raised (GetOriginalCcode). StatusOf hands out both.
constexpr uint32_t kStatusCancelled = 66;
constexpr uint32_t kStatusWriterFailed = 5139;
// A mask has one bit per writer state, at the position of the state's number: 1 << 6 is 0x40, and
// state 6 is VSS_WS_FAILED_AT_IDENTIFY. Likewise 0x80 stands for state 7, 0xF00 for states 8 to 11
// and 0x7FC0 for states 6 to 14.
constexpr uint32_t kIdentifyMask = 0x40;

// These sections carry no writer id, so they must directly follow Alpha's section in the world
// file. Once the compiler has read its escapes, the file line still holds doubled backslashes and
// tabs spelled as backslash and t. Db has no logical path and Files has no file line; the logging
// and file-count tests expect exactly that.
const char kAlphaComponents[] =
    "[component]\ntype=1\nname=Db\ncaption=Database\nfile=C:\\\\\\t*.db\\tno\\t0\n"
    "[component]\ntype=2\nlogicalPath=Logs\nname=Files\ncaption=Files\n";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// Runs the body and turns a KError into its mapped code. The error as raised goes to `original`,
// which stays untouched on success, so callers start it at 0. A service result such as
// VSS_E_UNEXPECTED can thus return 5120 while `original` keeps the service's value. An exception
// of another type passes through and fails the test.
template <typename Body>
uint32_t StatusOf(Body&& body, uint32_t* original = nullptr) {
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    if (original != nullptr) *original = error.GetOriginalCcode();
    return error.GetCcode();
  }
}

// Keeps the context's order and any duplicates; the sizing-pass test relies on seeing Alpha twice.
std::vector<std::string> Names(vam::KClientCtx const& context) {
  std::vector<std::string> names;
  for (auto const& writer : context.GetWriters()) {
    names.emplace_back(static_cast<char const*>(writer->GetName()));
  }
  return names;
}

// Gives the instance ids of the disabled writers, each ended by a newline, or an empty string when
// there are none. The returned size is checked against the buffer, so a list too long for 512
// bytes fails the test instead of being compared cut short.
std::string Disabled() {
  char disabled[512] = {};
  EXPECT_LE(W32SimVssDisabledWriters(disabled, sizeof disabled), sizeof disabled);
  return disabled;
}

// Base of the writer tests: a world with one volume and three writers, a running manager and one
// context per test. The writers' text is composed from the extra fields during SetUp, so a derived
// fixture has to fill those fields before it calls this SetUp; a later change would not reach the
// world.
class WritersTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"modules", VolumeModules()},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", Writers()}};
  }
  // Alpha with two components, the kept writer, and Gamma; each may fail as the test says.
  virtual std::string Writers() const {
    // The order of the sections is the order in which the tests expect the writers to be listed:
    // Alpha, Kept, Gamma.
    return WriterSection(kAlphaInstance, kAlphaId, "Alpha Writer", alphaExtra_) + kAlphaComponents +
           WriterSection(kKeptInstance, kKeptId, "Kept Writer", keptExtra_) +
           WriterSection(kGammaInstance, kGammaId, "Gamma Writer", gammaExtra_);
  }

  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base leaves just the base's SetUp, so it has to be asked for here
    // before a manager is started on a half-built world.
    if (HasFatalFailure()) return;
    // Most tests compare lines of this trace class, and it has to be on before the manager and the
    // context write to it.
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    StartManager();
  }
  void TearDown() override {
    // The context was built over the manager, so it goes before the base takes the rest down. The
    // trace class is switched off afterwards so that it does not stay on for the next test.
    context_.reset();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    VamTest::TearDown();
  }

  // Builds a new context and drops the one before it, so a reference from an earlier call dangles
  // after a second call. The fixture owns the context until TearDown or an explicit reset.
  vam::KClientCtx& Context() {
    context_ = std::make_unique<vam::KClientCtx>(Manager(), 0);
    return *context_;
  }

  // Extra lines for the writers' sections, such as "fail=freeze\nfailure=0x800423F2\n". Left
  // empty, the writer stays stable at every step.
  std::string alphaExtra_;
  std::string keptExtra_;
  std::string gammaExtra_;
  std::unique_ptr<vam::KClientCtx> context_;
};

// ---- Which writers take part ----

TEST_F(WritersTest, AListingKeepsEveryWriterAndDisablesNone) {
  // Capturing starts before the context is made, so lines written from its construction onwards
  // are included.
  osux_fixture::TraceCapture trace;
  vam::KClientCtx& context = Context();
  context.InitializeForListing();
  EXPECT_EQ(Names(context),
            (std::vector<std::string>{"Alpha Writer", "Kept Writer", "Gamma Writer"}));
  EXPECT_EQ(Disabled(), "");
  // A listing reads the components but not their files.
  ASSERT_EQ(context.GetWriters()[0]->GetComponents().size(), 2u);
  EXPECT_TRUE(context.GetWriters()[0]->GetComponents()[0]->GetFiles().empty());
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVam);
  EXPECT_TRUE(HasLine(lines, std::string("KClientCtx Detected writer: Alpha Writer ") + kAlphaId));
  EXPECT_TRUE(HasLine(lines, "KClientCtx Initialized writer Gamma Writer"));
  // The writer's description follows on continuation lines of the same class.
  EXPECT_TRUE(HasLine(trace.Texts(0x80000000u | vam::kTraceVam),
                      std::string("    Writer id: ") + kGammaId));
  EXPECT_FALSE(HasLine(lines, "Disabling writer"));
}

TEST_F(WritersTest, ABackupDropsUnselectedWritersAndDisablesThoseItsTableDoesNotKeep) {
  osux_fixture::TraceCapture trace;
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  context.InitializeForBackup({&alpha});
  EXPECT_EQ(Names(context), std::vector<std::string>{"Alpha Writer"});
  // The kept writer's entry has flag 0x8: dropped, not disabled.
  EXPECT_EQ(Disabled(), std::string(kGammaInstance) + "\n");
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVam);
  EXPECT_TRUE(HasLine(
      lines, std::string("KClientCtx Not disabling unselected writer Kept Writer ") + kKeptId));
  EXPECT_TRUE(HasLine(lines, std::string("KClientCtx Disabling writer Gamma Writer ") + kGammaId));
  // A backup reads the components' files.
  ASSERT_EQ(context.GetWriters()[0]->GetComponents().size(), 2u);
  EXPECT_EQ(context.GetWriters()[0]->GetComponents()[0]->GetFiles().size(), 1u);
}

// The one selected id belongs to no writer in the world, so all three count as unselected. Alpha
// and Gamma are disabled, while the kept writer is dropped from the list but is missing from the
// disabled ones.
TEST_F(WritersTest, ABackupWithoutSelectedWritersKeepsNone) {
  WriterObject unknown("{AAAAAAAA-0000-0000-0000-0000000000FF}");
  vam::KClientCtx& context = Context();
  context.InitializeForBackup({&unknown});
  EXPECT_TRUE(context.GetWriters().empty());
  EXPECT_EQ(Disabled(), std::string(kAlphaInstance) + "\n" + kGammaInstance + "\n");
}

TEST_F(WritersTest, AFailedMetadataRequestEndsTheListingKeepingTheWritersBeforeIt) {
  vam::KClientCtx& context = Context();
  // The 1 lets one request succeed: Alpha is read, and the request for the second writer fails.
  // Alpha stays in the list, so a failed listing does not roll back what it had read.
  W32SimFailCallAfter("IVssBackupComponents::GetWriterMetadata", 1,
                      static_cast<DWORD>(VSS_E_UNEXPECTED));
  uint32_t original = 0;
  EXPECT_NE(StatusOf([&] { context.InitializeForListing(); }, &original), SVC_OK);
  EXPECT_EQ(original, static_cast<uint32_t>(VSS_E_UNEXPECTED));
  EXPECT_EQ(Names(context), std::vector<std::string>{"Alpha Writer"});
}

// The second pass appends to the list instead of replacing it: one name from the backup's start
// plus three gives four, with Alpha twice. It also disables the kept writer, which an ordinary
// backup leaves enabled.
TEST_F(WritersTest, AfterASizingPassEveryWriterMetIsDisabledAndStillListed) {
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  context.InitializeForBackupOnce({&alpha});
  EXPECT_EQ(Names(context), std::vector<std::string>{"Alpha Writer"});
  context.InitializeWriterMetadata(true);
  EXPECT_EQ(Names(context), (std::vector<std::string>{"Alpha Writer", "Alpha Writer", "Kept Writer",
                                                      "Gamma Writer"}));
  const std::string disabled = Disabled();
  // Each instance is searched for on its own, so the order of the disabled list is not fixed by
  // this test.
  for (char const* instance : {kAlphaInstance, kKeptInstance, kGammaInstance}) {
    EXPECT_NE(disabled.find(instance), std::string::npos) << instance;
  }
}

// ---- Lookups ----

TEST_F(WritersTest, WritersAreFoundByWriterAndInstanceIdAndMissingOnesAreRefused) {
  vam::KClientCtx& context = Context();
  context.InitializeForListing();
  // HasWriter answers with a bool, while the Find methods raise SVC_NOT_FOUND for a missing
  // writer, hence StatusOf around the failing lookups.
  EXPECT_TRUE(context.HasWriter(Id(kKeptId)));
  EXPECT_FALSE(context.HasWriter(Id(kAlphaInstance)));
  EXPECT_EQ(std::string(context.FindWriterById(Id(kGammaId))->GetName()), "Gamma Writer");
  EXPECT_EQ(std::string(context.FindWriterForInstanceId(Id(kKeptInstance))->GetName()),
            "Kept Writer");
  EXPECT_EQ(StatusOf([&] { context.FindWriterById(Id(kAlphaInstance)); }), SVC_NOT_FOUND);
  EXPECT_EQ(StatusOf([&] { context.FindWriterForInstanceId(Id(kAlphaId)); }), SVC_NOT_FOUND);
}

TEST_F(WritersTest, AWriterIsSelectedThroughItsObjectAndAnEmptyIdIsRefused) {
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  context.InitializeForBackup({&alpha});
  EXPECT_TRUE(context.IsWriterSelected(Id(kAlphaId)));
  EXPECT_FALSE(context.IsWriterSelected(Id(kGammaId)));
  // A default-constructed id is null. It raises an error and is not answered with false, so a
  // caller can tell a missing id from an unselected writer.
  EXPECT_EQ(StatusOf([&] { context.IsWriterSelected(KB::KWinUtil::KWinGuid()); }),
            SVC_BAD_ARGUMENT);
}

TEST_F(WritersTest, ACancelledContextFindsNoWriterAndListsNoFurther) {
  vam::KClientCtx& context = Context();
  context.InitializeForListing();
  // Cancelling leaves the list in place, as its size further down shows. The lookups report the
  // writers as missing and do not raise the cancelled status; LogWriterComponentFailure, tested
  // later, does raise it.
  context.SetCancelled();
  EXPECT_FALSE(context.HasWriter(Id(kAlphaId)));
  EXPECT_EQ(StatusOf([&] { context.FindWriterById(Id(kAlphaId)); }), SVC_NOT_FOUND);
  EXPECT_EQ(StatusOf([&] { context.FindWriterForInstanceId(Id(kAlphaInstance)); }), SVC_NOT_FOUND);
  const size_t before = context.GetWriters().size();
  // Without the cancellation this call would append three more writers, as it does after a sizing
  // pass.
  context.InitializeWriterMetadata(true);
  EXPECT_EQ(context.GetWriters().size(), before);
}

// ---- Status checks ----

struct StatusRow {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  char const* name;
  char const* alphaFail;  // Alpha's scripted failure
  char const* keptFail;   // the kept writer's
  bool backup;            // the backup's own check (identify), else a listing checked with mask
  // Read just for the listing rows. With `backup` set, the initialisation picks its own mask and
  // this value has no effect.
  uint32_t mask;
  uint32_t original;  // the error as raised: the writer's result, 5139 or 0
};

class WriterStatusTest : public WritersTest, public ::testing::WithParamInterface<StatusRow> {
 protected:
  void SetUp() override {
    // The failures go in before the base SetUp writes the world.
    alphaExtra_ = GetParam().alphaFail;
    keptExtra_ = GetParam().keptFail;
    WritersTest::SetUp();
  }
};

TEST_P(WriterStatusTest, AWriterInABadStateOfTheMaskFailsTheStep) {
  osux_fixture::TraceCapture trace;
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  uint32_t original = 0;
  uint32_t status = SVC_OK;
  if (GetParam().backup) {
    // The backup's initialisation checks the identify state itself.
    status = StatusOf([&] { context.InitializeForBackup({&alpha}); }, &original);
  } else {
    // Alpha has already failed at identify in several rows, yet the listing must pass: it does not
    // check the writers' status, so the explicit check below is the first to see the failure.
    ASSERT_NO_THROW(context.InitializeForListing());
    status = StatusOf([&] { context.CheckWriterStatus("TheStep", GetParam().mask); }, &original);
  }
  // On success `original` was not written, so the row's 0 means that the step passed. In the other
  // rows it is the writer's own result, for example 0x800423F3, or 5139 where the writer failed
  // without giving one.
  EXPECT_EQ(status == SVC_OK ? 0u : original, GetParam().original);
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  // Both critical entries, the writer's state and the document, must appear exactly when the check
  // fails; a state outside the mask leaves no trace in the critical log.
  EXPECT_EQ(HasLine(critical, "KClientCtx Bad writer status [Alpha Writer]: "),
            GetParam().original != 0);
  EXPECT_EQ(HasLine(critical, "KClientCtx Backup Components Document:\n<"),
            GetParam().original != 0);
  EXPECT_FALSE(HasLine(critical, "Bad writer status [Kept Writer]"));
}

// Alpha's failure at identify sets bit 0x40. It shares no bit with 0x80, 0xF00 or 0x6000, so those
// rows pass. The row with 0x7FC0 covers every failure state and passes because the writers are
// stable.
INSTANTIATE_TEST_SUITE_P(
    Masks, WriterStatusTest,
    ::testing::Values(StatusRow{"IdentifyWithResult", "fail=identify\nfailure=0x800423F3\n", "",
                                true, kIdentifyMask, 0x800423F3},
                      StatusRow{"IdentifyWithoutResult", "fail=identify\n", "", true, kIdentifyMask,
                                kStatusWriterFailed},
                      StatusRow{"ListedWithTheIdentifyMask", "fail=identify\nfailure=0x800423F3\n",
                                "", false, kIdentifyMask, 0x800423F3},
                      StatusRow{"OutsideThePrepareMask", "fail=identify\nfailure=0x800423F3\n", "",
                                false, 0x80, 0},
                      StatusRow{"OutsideTheSnapshotMask", "fail=identify\n", "", false, 0xF00, 0},
                      StatusRow{"OutsideTheRestoreMasks", "fail=identify\n", "", false, 0x6000, 0},
                      StatusRow{"StableWritersPassEveryFailureState", "", "", false, 0x7FC0, 0},
                      // The kept writer is not the task's: its failure does not count.
                      StatusRow{"AWriterNotTakingPart", "", "fail=identify\nfailure=0x800423F3\n",
                                true, kIdentifyMask, 0}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- Each call of the service failing ----

struct CallRow {
  char const* call;
  bool alphaFails;  // Alpha fails at identify, so the check reads the document and components
};

class WriterCallTest : public WritersTest, public ::testing::WithParamInterface<CallRow> {
 protected:
  void SetUp() override {
    if (GetParam().alphaFails) alphaExtra_ = "fail=identify\nfailure=0x800423F3\n";
    WritersTest::SetUp();
  }
  void TearDown() override {
    // Zero count and result clear the script. This comes before the base TearDown, so a failure
    // still armed cannot strike while the context is released or in the next test.
    W32SimFailCalls(GetParam().call, 0, 0);
    WritersTest::TearDown();
  }
};

TEST_P(WriterCallTest, AFailingCallEndsTheBackupsStartWithItsMappedResult) {
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  // Taken as a baseline, since calls made before this point may have been counted. The final
  // comparison proves that the start really reached the call under test.
  const uint64_t before = W32SimCallCount(GetParam().call);
  // Armed after the context exists, so the failure falls on the backup's start and not on the
  // construction.
  W32SimFailCalls(GetParam().call, 1, static_cast<DWORD>(VSS_E_UNEXPECTED));
  uint32_t original = 0;
  // A result of the service without a row of its own maps to 5120.
  EXPECT_EQ(StatusOf([&] { context.InitializeForBackup({&alpha}); }, &original), 5120u);
  EXPECT_EQ(original, static_cast<uint32_t>(VSS_E_UNEXPECTED));
  EXPECT_GT(W32SimCallCount(GetParam().call), before);
}

// DisableWriterInstances is reached because Gamma is unselected and its entry does not keep it.
// The last two rows need Alpha to fail first, since a check that passes does not ask for them.
INSTANTIATE_TEST_SUITE_P(
    Calls, WriterCallTest,
    ::testing::Values(CallRow{"IVssBackupComponents::GatherWriterMetadata", false},
                      CallRow{"IVssAsync.operation", false},
                      CallRow{"IVssBackupComponents::GetWriterMetadataCount", false},
                      CallRow{"IVssBackupComponents::GetWriterMetadata", false},
                      CallRow{"IVssBackupComponents::DisableWriterInstances", false},
                      CallRow{"IVssBackupComponents::GatherWriterStatus", false},
                      CallRow{"IVssBackupComponents::GetWriterStatusCount", false},
                      CallRow{"IVssBackupComponents::GetWriterStatus", false},
                      CallRow{"IVssBackupComponents::GetWriterComponentsCount", true},
                      CallRow{"IVssBackupComponents::SaveAsXML", true}),
    [](auto const& info) {
      // Gtest accepts letters, digits and underscores in a parameter's name, so the punctuation is
      // removed: "IVssAsync.operation" becomes "IVssAsyncoperation".
      std::string name = info.param.call;
      name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }),
                 name.end());
      return name;
    });

// ---- The checks of the snapshot's steps ----

struct PhaseRow {
  char const* name;
  char const* alphaFail;  // the task's writer
  char const* keptFail;   // a writer enabled but not the task's
  char const* gammaFail;  // a writer the task disabled
  uint32_t original;      // the snapshot's error as raised, 0 for none
};

// Gives each of the three writers its own failure, so a row can tell the task's writer from one
// that is merely enabled and from one that was disabled.
class WriterPhaseTest : public WritersTest, public ::testing::WithParamInterface<PhaseRow> {
 protected:
  void SetUp() override {
    alphaExtra_ = GetParam().alphaFail;
    keptExtra_ = GetParam().keptFail;
    gammaExtra_ = GetParam().gammaFail;
    WritersTest::SetUp();
  }
};

TEST_P(WriterPhaseTest, AWriterOfTheTaskFailingAtAStepOfTheSnapshotFailsIt) {
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  // The scripted failures lie in later steps than identify, so the start must still succeed;
  // otherwise the row would not test the snapshot at all.
  ASSERT_NO_THROW(context.InitializeForBackup({&alpha}));
  context.AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
  uint32_t original = 0;
  const uint32_t status = StatusOf([&] { context.CreateSnapshot(); }, &original);
  EXPECT_EQ(status == SVC_OK ? 0u : original, GetParam().original);
  std::error_code ignored;
  const fs::path copies = fresh_world::Environment::Folder() / "shadow";
  // A failed snapshot may stop before or after a copy was made, so the folder's content is checked
  // here for successful rows alone. The check after the reset covers both outcomes.
  if (GetParam().original == 0) {
    EXPECT_EQ(context.GetSnappedVolumeCount(), 1u);
    EXPECT_FALSE(fs::is_empty(copies, ignored));
  }
  // The context's end takes whatever it made of the set with it.
  context_.reset();
  // The folder may not exist if the step failed early. It is tested for existence first because
  // is_empty returns false on an error, such as a missing path.
  EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies, ignored));
}

// The failures of the kept writer and of Gamma give 0 although both occur at freeze, the same step
// that fails the task when Alpha is the one failing.
INSTANTIATE_TEST_SUITE_P(
    Steps, WriterPhaseTest,
    ::testing::Values(
        PhaseRow{"PrepareBackup", "fail=prepareBackup\nfailure=0x800423F4\n", "", "", 0x800423F4},
        PhaseRow{"PrepareSnapshot", "fail=prepareSnapshot\nfailure=0x800423F3\n", "", "",
                 0x800423F3},
        PhaseRow{"Freeze", "fail=freeze\nfailure=0x800423F2\n", "", "", 0x800423F2},
        PhaseRow{"Thaw", "fail=thaw\nfailure=0x800423F1\n", "", "", 0x800423F1},
        PhaseRow{"PostSnapshotWithoutResult", "fail=postSnapshot\n", "", "", kStatusWriterFailed},
        // The completion comes after the snapshot: nothing of it is checked here.
        PhaseRow{"BackupComplete", "fail=backupComplete\nfailure=0x800423F4\n", "", "", 0},
        PhaseRow{"AnEnabledWriterNotTheTasks", "", "fail=freeze\nfailure=0x800423F2\n", "", 0},
        PhaseRow{"ADisabledWriter", "", "", "fail=freeze\nfailure=0x800423F2\n", 0},
        PhaseRow{"StableWriters", "", "", "", 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(WritersTest, TheStatusNamesAreTheServicesAndFifteenHasNone) {
  const std::vector<std::pair<int32_t, std::string>> rows = {
      {0, "VSS_WS_UNKNOWN"},
      {1, "VSS_WS_STABLE"},
      {5, "VSS_WS_WAITING_FOR_BACKUP_COMPLETE"},
      {6, "VSS_WS_FAILED_AT_IDENTIFY"},
      {9, "VSS_WS_FAILED_AT_FREEZE"},
      {14, "VSS_WS_FAILED_AT_POST_RESTORE"},
      {15, ""},
      {16, "VSS_WS_COUNT"},
      {17, ""},
      {-1, ""}};
  // A std::string is built from each result, so a state without a name must yield an empty text
  // and not null. That holds for the gap at 15 and for values outside the range, such as 17 and
  // -1.
  for (auto const& [state, name] : rows) {
    EXPECT_EQ(std::string(vam::KClientCtx::GetWriterStateName(state)), name) << state;
  }
}

// Alpha fails at identify in each test here, so the outcome depends on the profile key and on the
// trace settings.
class IgnoredStatusTest : public WritersTest {
 protected:
  void SetUp() override {
    alphaExtra_ = "fail=identify\nfailure=0x800423F3\n";
    WritersTest::SetUp();
  }
};

TEST_F(IgnoredStatusTest, TheProfileKeyLetsAFailedWriterPassAfterItsDocumentIsLogged) {
  // The key is set before the backup starts, because the start already checks the writers. The
  // assertion macro stops the test if the helper fails, as the rest would then run without the
  // key.
  ASSERT_NO_FATAL_FAILURE(IgnoreWriterStatus("yes"));
  osux_fixture::TraceCapture trace;
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  EXPECT_NO_THROW(context.InitializeForBackup({&alpha}));
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  EXPECT_TRUE(HasLine(critical,
                      "KClientCtx Bad writer status [Alpha Writer]: "
                      "VSS_WS_FAILED_AT_IDENTIFY"));
  EXPECT_TRUE(HasLine(critical, "KClientCtx Backup Components Document:\n"));
}

TEST_F(IgnoredStatusTest, AProfileKeyOfNoKeepsTheFailure) {
  ASSERT_NO_FATAL_FAILURE(IgnoreWriterStatus("no"));
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  uint32_t original = 0;
  EXPECT_NE(StatusOf([&] { context.InitializeForBackup({&alpha}); }, &original), SVC_OK);
  // The same failure as in the test before, now raised with the writer's own result: the key's
  // value counts, not its mere presence.
  EXPECT_EQ(original, 0x800423F3u);
}

TEST_F(IgnoredStatusTest, TheCallersLineReachesTheCriticalLogWhenItsOwnClassIsOff) {
  // Undoes what SetUp switched on. TearDown switches the class off once more and ignores the
  // status, so the repeat does no harm to the test.
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
  osux_fixture::TraceCapture trace;
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  EXPECT_NE(StatusOf([&] { context.InitializeForBackup({&alpha}); }), SVC_OK);
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  // Counted instead of merely searched for, so that a line written twice also fails the test.
  EXPECT_EQ(std::count_if(critical.begin(), critical.end(),
                          [](std::string const& line) {
                            return line.find(
                                       "CheckWriterStatus from "
                                       "KClientCtx::InitializeForBackup") != std::string::npos;
                          }),
            1);
}

TEST_F(WritersTest, AFailingStatusRequestFailsTheCheckAsAnUnexpectedError) {
  osux_fixture::TraceCapture trace;
  vam::KClientCtx& context = Context();
  context.InitializeForListing();
  // Scripted after the listing and before the check. All writers are stable here, so the error can
  // come just from the status request itself, and it is logged with a different text from that of
  // a bad writer state.
  W32SimFailCalls("IVssBackupComponents::GetWriterStatus", 1, static_cast<DWORD>(VSS_E_UNEXPECTED));
  uint32_t original = 0;
  EXPECT_NE(StatusOf([&] { context.CheckWriterStatus("TheStep", kIdentifyMask); }, &original),
            SVC_OK);
  EXPECT_EQ(original, static_cast<uint32_t>(VSS_E_UNEXPECTED));
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical), "KClientCtx Unexpected VSS error "));
}

TEST_F(WritersTest, AFailedWritersComponentsAreLoggedByNameAndPath) {
  WriterObject alpha(kAlphaId);
  vam::KClientCtx& context = Context();
  context.InitializeForBackup({&alpha});
  vam::KWriter const* writer = context.GetWriters().at(0).get();
  // The log covers components added to the context. Reading them from the writer is not enough, so
  // both are added first.
  for (vam::KComponentRef const& component : writer->GetComponents()) {
    context.AddComponent(writer, component);
  }
  // Starts after the preparation, so the exact comparison below sees nothing but the lines of the
  // two logging calls.
  osux_fixture::TraceCapture trace;
  context.LogWriterComponentFailure(Id(kAlphaId), Id(kAlphaInstance));
  // Another instance of the same writer class has no components of its own.
  context.LogWriterComponentFailure(Id(kAlphaId), Id(kGammaInstance));
  // Three lines for each of the two components make six, which also proves that the call for the
  // other instance wrote nothing. Db has no logical path, so its last line ends after the colon
  // and space.
  EXPECT_EQ(trace.Texts(vam::kTraceVam),
            (std::vector<std::string>{
                "KClientCtx    Writer   Id Writer Name: Alpha Writer",
                "KClientCtx               Name: Db", "KClientCtx       Logical Path: ",
                "KClientCtx    Writer   Id Writer Name: Alpha Writer",
                "KClientCtx               Name: Files", "KClientCtx       Logical Path: Logs"}));
  context.SetCancelled();
  EXPECT_EQ(StatusOf([&] { context.LogWriterComponentFailure(Id(kAlphaId), Id(kAlphaInstance)); }),
            kStatusCancelled);
}

// ---- Systems ----

class OldSystemWritersTest : public WritersTest {
 protected:
  std::string WorldVersion() const override { return Version(5, 1); }
  // Goes straight to the base of WritersTest and so starts no manager; the test builds its context
  // with a null manager instead of calling Context(). The inherited TearDown still releases the
  // context and switches the trace class off.
  void SetUp() override {
    VamTest::SetUp();
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  }
};

TEST_F(OldSystemWritersTest, BeforeFiveTwoUnselectedWritersAreDroppedButNotDisabled) {
  osux_fixture::TraceCapture trace;
  WriterObject alpha(kAlphaId);
  context_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
  context_->InitializeForBackup({&alpha});
  EXPECT_EQ(Names(*context_), std::vector<std::string>{"Alpha Writer"});
  // Gamma would be disabled here on a later system, as the backup test above shows. On 5.1 it is
  // left out of the list and nothing more.
  EXPECT_EQ(Disabled(), "");
  EXPECT_FALSE(HasLine(trace.Texts(vam::kTraceVam), "Disabling writer"));
}

class RecoveryWritersTest : public WritersTest {
 protected:
  void SetUp() override {
    alphaExtra_ = "fail=identify\nfailure=0x800423F3\n";
    WritersTest::SetUp();
  }
};

TEST_F(WritersTest, TheRecoveryEnvironmentListsOnlyTheRecoveryWriterWithoutAskingTheService) {
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  // A tripwire: if the listing asked the service for its writers, this failure would surface as an
  // exception from InitializeForListing.
  W32SimFailCalls("IVssBackupComponents::GatherWriterMetadata", 1,
                  static_cast<DWORD>(VSS_E_UNEXPECTED));
  vam::KClientCtx& context = Context();
  context.InitializeForListing();
  // The failure was not used up, so it has to be cleared by hand or it would stay armed for later
  // calls.
  W32SimFailCalls("IVssBackupComponents::GatherWriterMetadata", 0, 0);
  EXPECT_EQ(Names(context), std::vector<std::string>{"Automated System Recovery"});
  EXPECT_TRUE(context.HasWriter(Id("{BE000CBE-11FE-4426-9C58-531AA6355FC4}")));
  // The writer is not one the service reported, so it has no instance and its instance id is null.
  EXPECT_TRUE(context.GetWriters()[0]->GetInstanceId().IsNull());
}

// Alpha failed at identify, which the check would report outside the recovery environment.
TEST_F(RecoveryWritersTest, InTheRecoveryEnvironmentNoStatusIsChecked) {
  vam::KClientCtx& context = Context();
  // Listed before the recovery mode is switched on, so that Alpha with its failed state is really
  // in the context; in that mode the listing would hold the recovery writer alone.
  context.InitializeForListing();
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  // A second reason for the check to fail if it ran: besides Alpha's state, the status request
  // itself would raise an error.
  W32SimFailCalls("IVssBackupComponents::GatherWriterStatus", 1,
                  static_cast<DWORD>(VSS_E_UNEXPECTED));
  EXPECT_NO_THROW(context.CheckWriterStatus("TheStep", kIdentifyMask));
  W32SimFailCalls("IVssBackupComponents::GatherWriterStatus", 0, 0);
}

}  // namespace
