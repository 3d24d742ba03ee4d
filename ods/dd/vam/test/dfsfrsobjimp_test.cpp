// The replicated folders' objects at a restore, over world writers, the world's ntfrs service and
// a task whose job asks, or not, for an authoritative restore. The DFS object tells each of its
// writer's components "Authoritative"="All" when asked, else nothing, and never runs the base's
// restore begin. The FRS object stops ntfrs before the files (which it holds while it runs), sets
// BurFlags to 210 for a restore that is not authoritative and starts ntfrs at the restore's end;
// in Windows PE it touches neither, and a failing stop leaves BurFlags as it was.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kdfsobjimp.h"
#include "kfrsobjimp.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/service.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using vam_test::StatusOf;
using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kDfsWriter[] = "{2707761b-2324-473d-88eb-eb007a359533}";
constexpr char kFrsWriter[] = "{d76f5a28-3092-4589-ba48-2958fb88ce29}";
// The writer id as the world's record writes it.
constexpr char kDfsRecordId[] = "{2707761B-2324-473D-88EB-EB007A359533}";
constexpr char kDfsInstance[] = "{11111111-0000-0000-0000-0000000000d1}";
constexpr char kFrsInstance[] = "{11111111-0000-0000-0000-0000000000f1}";
constexpr char kOtherInstance[] = "{33333333-0000-0000-0000-0000000000f1}";
constexpr uint32_t kJobClassRestore = 833;
constexpr uint32_t kAuthoritative = 0x40000;
constexpr char kOptionsCall[] = "IVssBackupComponents::SetRestoreOptions";
constexpr char kFile[] = "C:\\Sysvol\\domain\\policy.ini";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// What the world's writers were told at a restore, a line each.
std::vector<std::string> RestoreLines() {
  std::vector<char> buffer(1 << 16);
  W32SimVssRestoreRecord(buffer.data(), static_cast<DWORD>(buffer.size()));
  std::vector<std::string> lines;
  std::string text(buffer.data());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines of one call, "options" or "select".
std::vector<std::string> LinesOf(std::vector<std::string> const& lines, std::string const& call) {
  std::vector<std::string> found;
  for (std::string const& line : lines) {
    if (line.rfind(call + "\t", 0) == 0) found.push_back(line);
  }
  return found;
}

// The object's classes with the tree's other operations doing nothing.
template <typename Base>
class ReplicaObject : public vam_test::QuietObject<Base> {
 public:
  ReplicaObject(vam::KManager* manager, char const* writerId)
      : vam_test::QuietObject<Base>(manager, nullptr, KB::KString("SYSVOL Share"), Id(writerId)) {}
  void RestoreBegin(vam::KSysObjCtx* context) override { Base::RestoreBegin(context); }
  void RestoreObject(vam::KSysObjCtx* context) override { Base::RestoreObject(context); }
};

// Two components of each writer, so that every one of them is seen to be told.
const char kDfsComponents[] =
    "[component]\ntype=2\nlogicalPath=Sets\nname=sysvol\ncaption=SYSVOL Share\n"
    "file=C:\\\\Sysvol\\t*\\tyes\\t0\n"
    "[component]\ntype=2\nlogicalPath=Sets\nname=data\ncaption=Data\n"
    "file=C:\\\\Data\\t*\\tyes\\t0\n";
const char kFrsComponents[] =
    "[component]\ntype=2\nname=sysvol\ncaption=SYSVOL Share\nfile=C:\\\\Sysvol\\t*\\tyes\\t0\n"
    "[component]\ntype=2\nname=data\ncaption=Data\nfile=C:\\\\Data\\t*\\tyes\\t0\n";
// The service's parameters key, where BurFlags goes.
const char kParameters[] =
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\System\\\\CurrentControlSet\\\\Services\\\\NtFrs"
    "\\\\Parameters\\\\Backup/Restore\\\\Process at Startup\n";

template <typename ObjectClass>
class ReplicaTest : public VamTest {
 protected:
  virtual char const* WriterId() const = 0;
  virtual char const* Instance() const = 0;
  virtual std::string Writers() const = 0;
  virtual std::string Registry() const { return kParameters; }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"services", "[ntfrs]\nstate=stopped\nholds=C:\\\\Sysvol\n"},
            {"registry", Registry()},
            {"vss", Writers()}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<ReplicaObject<ObjectClass>>(manager_.get(), WriterId());
    object_->Bind(Id(Instance()), vam::KComponentRef());
    ASSERT_EQ(SvcStartService(nullptr, vam::KFrsObjImp::kService), SVC_OK);
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }

  // The object's context in the restore of a document that holds both components, for a task
  // with the job's options word given.
  void RestoreContext(uint32_t optionWord, char const* instance = nullptr) {
    task_ = NewTask(kJobClassRestore, 0, optionWord);
    ASSERT_NE(task_, nullptr);
    const KB::KString document = vam_test::BackedUpDocument(manager_.get(), object_.get());
    context_.reset();
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForRestore_Stage1({object_.get()});
    client_->InitializeForRestore_Stage2(document);
    context_ = std::make_unique<vam::KVssObjCtx>(
        client_.get(), object_.get(), Id(instance != nullptr ? instance : Instance()), task_);
  }

  // A stamp of an earlier restore after the system's last start: the base's restore begin
  // refuses with 5116.
  void RestartPending() {
    KB::KString key("SOFTWARE\\$mfgRegistry$\\$productRegistry$");
    key.Expand();
    KB::KRegistry registry;
    registry.Create(HKEY_LOCAL_MACHINE, key, 0, 0xF003F);
    registry.SetValueQWORD(static_cast<KB::KString>(object_->GetRelativePath()),
                           SvcGetTimeEx() + 86400);
  }

  uint32_t RestoreBegin() {
    return StatusOf([&] { object_->RestoreBegin(context_.get()); });
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<ReplicaObject<ObjectClass>> object_;
  _tagODSTSK* task_ = nullptr;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KVssObjCtx> context_;
};

// ---- DFS ----

class DfsObjImpTest : public ReplicaTest<vam::KDfsObjImp> {
 protected:
  char const* WriterId() const override { return kDfsWriter; }
  char const* Instance() const override { return kDfsInstance; }
  std::string Writers() const override {
    return WriterSection(kDfsInstance, kDfsWriter, "DFS Replication service writer") +
           kDfsComponents;
  }
};

TEST_F(DfsObjImpTest, TheOptionIsTheTwentyOneCharactersWithTheirQuotes) {
  EXPECT_EQ(std::string(vam::KDfsObjImp::kAuthoritativeOption), "\"Authoritative\"=\"All\"");
  EXPECT_EQ(std::string(vam::KDfsObjImp::kAuthoritativeOption).size(), 21u);
}

// Asked for or not, the base's restore begin is left out: an earlier restore waiting for the
// restart refuses nothing, and no component is selected for the writer.
TEST_F(DfsObjImpTest, OnlyTheAuthoritativeFlagTellsEveryComponentAndTheBaseNeverRuns) {
  const struct {
    char const* name;
    uint32_t optionWord;
    std::vector<std::string> options;
  } rows[] = {
      {"authoritative",
       kAuthoritative,
       {std::string("options\t") + kDfsRecordId + "\t\tSets\tsysvol\t" +
            vam::KDfsObjImp::kAuthoritativeOption,
        std::string("options\t") + kDfsRecordId + "\t\tSets\tdata\t" +
            vam::KDfsObjImp::kAuthoritativeOption}},
      {"not authoritative", 0, {}},
      // Another bit of the same word asks for nothing.
      {"other option", 0x400, {}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(RestoreContext(row.optionWord));
    ASSERT_NE(context_->GetWriter(), nullptr);
    RestartPending();
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(233));
    const size_t before = RestoreLines().size();
    EXPECT_EQ(RestoreBegin(), SVC_OK);
    const std::vector<std::string> all = RestoreLines();
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
    EXPECT_EQ(LinesOf(added, "options"), row.options);
    EXPECT_TRUE(LinesOf(added, "select").empty());
    const bool told = !row.options.empty();
    size_t performing = 0;
    for (std::string const& line : trace.Texts(233)) {
      if (line.find("Performing authoritative restore of dfs shares") != std::string::npos)
        ++performing;
    }
    EXPECT_EQ(performing, told ? 1u : 0u);
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(233)));
  }
}

TEST_F(DfsObjImpTest, WithoutItsWriterNothingIsToldAndNothingFails) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(kAuthoritative, kOtherInstance));
  ASSERT_EQ(context_->GetWriter(), nullptr);
  const uint64_t calls = W32SimCallCount(kOptionsCall);
  EXPECT_EQ(RestoreBegin(), SVC_OK);
  EXPECT_EQ(W32SimCallCount(kOptionsCall), calls);
}

// The second component's option fails: the restore begin fails, the first keeps its option.
TEST_F(DfsObjImpTest, AFailingOptionEndsTheRestoreBeginAfterTheComponentsBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(kAuthoritative));
  const size_t before = RestoreLines().size();
  W32SimFailCallAfter(kOptionsCall, 1, static_cast<DWORD>(E_FAIL));
  const uint32_t status = RestoreBegin();
  W32SimFailCalls(kOptionsCall, 0, 0);
  EXPECT_NE(status, SVC_OK);
  const std::vector<std::string> all = RestoreLines();
  const std::vector<std::string> options =
      LinesOf({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, "options");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_NE(options[0].find("\tsysvol\t"), std::string::npos) << options[0];
}

// A context of no task: its record cannot be pinned, so nobody is told anything.
TEST_F(DfsObjImpTest, ATaskThatCannotBePinnedFailsTheRestoreBegin) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(kAuthoritative));
  context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kDfsInstance));
  const uint64_t calls = W32SimCallCount(kOptionsCall);
  EXPECT_NE(RestoreBegin(), SVC_OK);
  EXPECT_EQ(W32SimCallCount(kOptionsCall), calls);
}

// ---- FRS ----

std::string FileText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FrsObjImpTest : public ReplicaTest<vam::KFrsObjImp> {
 protected:
  char const* WriterId() const override { return kFrsWriter; }
  char const* Instance() const override { return kFrsInstance; }
  std::string Writers() const override {
    return WriterSection(kFrsInstance, kFrsWriter, "FRS Writer") + kFrsComponents;
  }
  void SetUp() override {
    ReplicaTest::SetUp();
    if (HasFatalFailure()) return;
    // The saved file, taken while the service was stopped, then gone from the machine.
    ASSERT_EQ(SvcStopService(nullptr, vam::KFrsObjImp::kService), SVC_OK);
    bundle_ = vam_bundle::SavedAndRemoved(Saved(), kFile, "the saved policy");
    ASSERT_EQ(SvcStartService(nullptr, vam::KFrsObjImp::kService), SVC_OK);
    // The restore keeps its renames for the restart under the session manager's key.
    KB::KRegistry sessionManager;
    sessionManager.Create(HKEY_LOCAL_MACHINE,
                          KB::KString("SYSTEM\\CurrentControlSet\\Control\\Session Manager"), 0,
                          0xF003F);
  }

  static fs::path Saved() {
    return fresh_world::Environment::Folder() / "c/Sysvol/domain/policy.ini";
  }
  static uint32_t State() {
    uint32_t state = 0;
    EXPECT_EQ(SvcGetServiceStatus(nullptr, vam::KFrsObjImp::kService, &state), SVC_OK);
    return state;
  }
  // BurFlags as the service will read it; -1 while there is none.
  static int64_t BurFlags() {
    try {
      KB::KRegistry key;
      key.Open(HKEY_LOCAL_MACHINE, KB::KString(vam::KFrsObjImp::kBurFlagsKey), 0, 0x20019);
      return static_cast<int64_t>(key.GetValueDWORD(KB::KString(vam::KFrsObjImp::kBurFlags)));
    } catch (KB::KError const&) {
      return -1;
    }
  }
  // The files of the bundle, as the manager restores them.
  uint32_t RestoreFiles() {
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = bundle_;
    context_->GetBundleManager().OpenStream(
        context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
    return StatusOf([&] { object_->RestoreObject(context_.get()); });
  }
  uint32_t RestoreEnd() {
    return StatusOf([&] { object_->RestoreEnd(context_.get()); });
  }

  std::vector<uint8_t> bundle_;
  _tagODSOBJECT record_{};
};

// Authoritative or not: ntfrs is stopped for the files, which it holds while it runs, and
// started at the end; BurFlags is 210 before any file only when the restore is not authoritative.
TEST_F(FrsObjImpTest, TheServiceIsStoppedForTheFilesAndBurFlagsMarksOnlyANonAuthoritativeRestore) {
  const struct {
    char const* name;
    uint32_t optionWord;
    int64_t burFlags;
    char const* performing;
  } rows[] = {
      {"authoritative", kAuthoritative, -1, "Performing authoritative restore of frs shares"},
      {"not authoritative", 0, 210, "Performing non-authoritative restore of frs shares"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(RestoreContext(row.optionWord));
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(234));
    const size_t before = RestoreLines().size();
    EXPECT_EQ(RestoreBegin(), SVC_OK);
    EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
    EXPECT_EQ(BurFlags(), row.burFlags);
    EXPECT_FALSE(fs::exists(Saved()));
    // The base's restore begin ran: both components were selected for the writer.
    const std::vector<std::string> all = RestoreLines();
    EXPECT_EQ(
        LinesOf({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, "select").size(),
        2u);
    EXPECT_EQ(RestoreFiles(), SVC_OK);
    EXPECT_EQ(FileText(Saved()), "the saved policy");
    EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED}) << "started only at the end";
    EXPECT_EQ(RestoreEnd(), SVC_OK);
    EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
    size_t performing = 0;
    for (std::string const& line : trace.Texts(234)) {
      if (line.find(row.performing) != std::string::npos) ++performing;
    }
    EXPECT_EQ(performing, 1u);
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(234)));
    // The next row begins as this one did.
    SUP_IGNORE_STATUS(SvcStopService(nullptr, vam::KFrsObjImp::kService));
    fs::remove(Saved());
    ASSERT_EQ(SvcStartService(nullptr, vam::KFrsObjImp::kService), SVC_OK);
  }
}

// The stop is refused: the restore begin fails with it, BurFlags untouched, ntfrs runs on.
TEST_F(FrsObjImpTest, AFailingStopLeavesBurFlagsAndTheServiceAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(0));
  osux_fixture::TraceCapture trace;
  W32SimFailCalls("ControlService", 1, ERROR_ACCESS_DENIED);
  const uint32_t status = RestoreBegin();
  W32SimFailCalls("ControlService", 0, 0);
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(BurFlags(), -1);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
  bool failed = false;
  for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
    failed = failed || line.find("Failed to stop ntfrs service ") != std::string::npos;
  }
  EXPECT_TRUE(failed);
}

// Without the parameters key the mark fails: the restore begin fails and ntfrs stays stopped.
class FrsNoParametersTest : public FrsObjImpTest {
 protected:
  std::string Registry() const override { return ""; }
};

TEST_F(FrsNoParametersTest, ABurFlagsThatCannotBeWrittenFailsWithTheServiceStopped) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(0));
  osux_fixture::TraceCapture trace;
  EXPECT_NE(RestoreBegin(), SVC_OK);
  EXPECT_EQ(BurFlags(), -1);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
  bool failed = false;
  for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
    failed = failed || line.find("Failed to update BurFlags for non-authoritative restore ") !=
                           std::string::npos;
  }
  EXPECT_TRUE(failed);
}

TEST_F(FrsObjImpTest, AServiceThatWillNotStartFailsTheRestoreEnd) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(kAuthoritative));
  ASSERT_EQ(RestoreBegin(), SVC_OK);
  osux_fixture::TraceCapture trace;
  W32SimFailCalls("StartServiceW", 1, ERROR_SERVICE_DISABLED);
  const uint32_t status = RestoreEnd();
  W32SimFailCalls("StartServiceW", 0, 0);
  EXPECT_EQ(status, uint32_t{SVC_SERVICE_NOT_RUNNING});
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
  bool failed = false;
  for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
    failed = failed || line.find("Failed to start ntfrs service ") != std::string::npos;
  }
  EXPECT_TRUE(failed);
}

// In Windows PE neither the service nor BurFlags is touched, but the base's restore begin still
// runs: it selects the components for the writer.
TEST_F(FrsObjImpTest, InWindowsPeNeitherTheServiceNorBurFlagsIsTouched) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext(0));
  ASSERT_NE(context_->GetWriter(), nullptr);
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  const uint64_t stops = W32SimCallCount("ControlService");
  const uint64_t starts = W32SimCallCount("StartServiceW");
  const size_t before = RestoreLines().size();
  EXPECT_EQ(RestoreBegin(), SVC_OK);
  EXPECT_EQ(RestoreEnd(), SVC_OK);
  EXPECT_EQ(W32SimCallCount("ControlService"), stops);
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
  EXPECT_EQ(BurFlags(), -1);
  const std::vector<std::string> all = RestoreLines();
  EXPECT_EQ(
      LinesOf({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, "select").size(), 2u);
}

}  // namespace
