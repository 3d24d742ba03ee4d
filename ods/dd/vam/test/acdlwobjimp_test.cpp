// The lightweight directory's object over a world writer of a selectable and an unselectable
// component: a backup takes both with their volumes, a restore and a listing take none. Its
// restore, through the restore streams, stops the instance's service (which holds the
// instance's files while it runs), writes the files in place, commits and starts the service;
// in Windows PE or without its writer no service is touched.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kacdlwobjimp.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/ktm.h"
#include "w32sim/service.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using vam_test::StatusOf;
using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kWriterId[] = "{dd846aaa-a1b6-42a8-aaf8-03dcb6114bfd}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000a1}";
constexpr char kAddComponent[] = "IVssBackupComponents::AddComponent";

// The instance's database, and its logs, offered for restore only.
const char kComponents[] =
    "[component]\ntype=1\nname=inst1\nselectable=yes\nfile=C:\\\\Adam\\t*.dit\\tno\\t0\n"
    "[component]\ntype=2\nname=logs\nselectable=no\nfile=C:\\\\AdamLogs\\t*\\tno\\t0\n";

// What the world's writers were told at a restore.
std::string RestoreRecord() {
  std::vector<char> buffer(1 << 16);
  W32SimVssRestoreRecord(buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::string(buffer.data());
}

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

class LightweightObject : public vam_test::QuietObject<vam::KAcdLwObjImp> {
 public:
  explicit LightweightObject(vam::KManager* manager)
      : QuietObject(manager, nullptr, KB::KString("inst1"), Id(kWriterId)) {}
};

class AcdLwObjImpTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kInstance, kWriterId, "ADAM (inst1) Writer") + kComponents}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<LightweightObject>(manager_.get());
    object_->Bind(Id(kInstance), vam::KComponentRef());
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }

  // The object's context in a restore of a document that holds the instance.
  void RestoreContext() {
    const KB::KString document = vam_test::BackedUpDocument(manager_.get(), object_.get());
    context_.reset();
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForRestore_Stage1({object_.get()});
    client_->InitializeForRestore_Stage2(document);
    context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
    ASSERT_NE(context_->GetWriter(), nullptr);
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<LightweightObject> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KVssObjCtx> context_;
};

TEST_F(AcdLwObjImpTest, ABackupTakesTheUnselectableComponentToo) {
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForBackup({object_.get()});
  context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
  ASSERT_NE(context_->GetWriter(), nullptr);
  ASSERT_EQ(context_->GetWriter()->GetComponents().size(), 2u);
  const uint64_t added = W32SimCallCount(kAddComponent);
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(W32SimCallCount(kAddComponent), added + 2);
  ASSERT_EQ(context_->GetVolumes().size(), 1u);
  EXPECT_TRUE(context_->GetVolumes()[0] == KB::KVolume(KB::KString("C:\\")));
}

TEST_F(AcdLwObjImpTest, AListingTakesNoComponent) {
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForListing();
  context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
  ASSERT_NE(context_->GetWriter(), nullptr);
  const uint64_t added = W32SimCallCount(kAddComponent);
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(W32SimCallCount(kAddComponent), added);
  EXPECT_TRUE(context_->GetVolumes().empty());
}

// The restore of a document that holds both components selects neither for the writer.
TEST_F(AcdLwObjImpTest, ARestoreTakesNoComponent) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  const std::string before = RestoreRecord();
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(RestoreRecord(), before);
  // A writer's object of the base kind would have selected it.
  object_->KVssObjImp::AddComponent(context_.get(), context_->GetWriter()->GetComponents().at(0));
  EXPECT_NE(RestoreRecord().find("\tinst1\tyes"), std::string::npos) << RestoreRecord();
}

// ---- The restore ----

constexpr char kService[] = "ADAMinst1";
constexpr char kDatabase[] = "C:\\Adam\\adamntds.dit";

std::string FileText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AcdLwRestoreTest : public AcdLwObjImpTest {
 protected:
  // The writer names the instance's service, which holds the instance's folder while it runs;
  // it starts stopped, so the test can save the database first.
  virtual std::string WriterService() const { return kService; }
  virtual std::string OtherServices() const { return ""; }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"services", std::string("[") + kService + "]\nstate=stopped\nholds=C:\\\\Adam\n" +
                             OtherServices()},
            {"vss", WriterSection(kInstance, kWriterId, "ADAM (inst1) Writer",
                                  "service=" + WriterService() + "\n") +
                        kComponents}};
  }
  void SetUp() override {
    AcdLwObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    bundle_ = vam_bundle::SavedAndRemoved(Database(), kDatabase, "the saved directory");
    ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK);
    // The restore's renames left for the restart are kept under the session manager's key.
    KB::KRegistry sessionManager;
    sessionManager.Create(HKEY_LOCAL_MACHINE,
                          KB::KString("SYSTEM\\CurrentControlSet\\Control\\Session Manager"), 0,
                          0xF003F);
    ASSERT_NO_FATAL_FAILURE(RestoreContext());
  }

  static fs::path Database() { return fresh_world::Environment::Folder() / "c/Adam/adamntds.dit"; }

  // The object's restore as the manager runs it, over the bundle.
  uint32_t Restore(std::vector<uint8_t> const& bytes) {
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = bytes;
    context_->GetBundleManager().OpenStream(
        context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
    return StatusOf([&] { object_->KVssObjImp::RestoreObject(context_.get()); });
  }

  static uint32_t State() {
    uint32_t state = 0;
    EXPECT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
    return state;
  }

  std::vector<uint8_t> bundle_;
  _tagODSOBJECT record_{};
};

TEST_F(AcdLwRestoreTest, TheServiceIsStoppedForTheFilesWrittenInPlaceThenStarted) {
  const uint64_t stops = W32SimCallCount("ControlService");
  const uint64_t starts = W32SimCallCount("StartServiceW");
  EXPECT_EQ(Restore(bundle_), SVC_OK);
  EXPECT_EQ(FileText(Database()), "the saved directory");
  EXPECT_EQ(W32SimCallCount("ControlService"), stops + 1);
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts + 1);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
}

// The transaction of the files is committed before the service starts again.
TEST_F(AcdLwRestoreTest, AFailedCommitLeavesTheServiceStopped) {
  ASSERT_NE(static_cast<HANDLE>(context_->GetTransaction()), INVALID_HANDLE_VALUE);
  W32SimFailCalls("CommitTransaction", 1, ERROR_ACCESS_DENIED);
  const uint64_t starts = W32SimCallCount("StartServiceW");
  EXPECT_NE(Restore(bundle_), SVC_OK);
  W32SimFailCalls("CommitTransaction", 0, 0);
  EXPECT_EQ(FileText(Database()), "the saved directory");
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
}

TEST_F(AcdLwRestoreTest, AFailedRestoreLeavesTheServiceStopped) {
  std::vector<uint8_t> damaged = bundle_;
  const uint8_t descriptor[] = {'F', 'D', 'E', 'A'};
  auto at =
      std::search(damaged.begin(), damaged.end(), std::begin(descriptor), std::end(descriptor));
  ASSERT_NE(at, damaged.end());
  std::copy_n("XXXX", 4, at);
  const uint64_t starts = W32SimCallCount("StartServiceW");
  EXPECT_EQ(Restore(damaged), vam::kStatusCorruptRecord);
  EXPECT_FALSE(fs::exists(Database()));
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
}

// The files stay restored and committed; the start's failure is the restore's.
TEST_F(AcdLwRestoreTest, AServiceThatWillNotStartFailsTheRestoreWithItsFilesBack) {
  W32SimFailCalls("StartServiceW", 1, ERROR_SERVICE_DISABLED);
  const uint32_t status = Restore(bundle_);
  W32SimFailCalls("StartServiceW", 0, 0);
  EXPECT_EQ(status, uint32_t{SVC_SERVICE_NOT_RUNNING});
  EXPECT_EQ(FileText(Database()), "the saved directory");
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
}

// Windows PE, or a document's instance this machine's writers do not have: the base's restore,
// no service stopped or started (the test stops it first, so nothing holds the file).
TEST_F(AcdLwRestoreTest, InWindowsPeOrWithoutItsWriterNoServiceIsTouched) {
  const struct {
    char const* name;
    bool winpe;
  } rows[] = {{"without its writer", false}, {"in Windows PE", true}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(SvcStopService(nullptr, kService), SVC_OK);
    fs::remove(Database());
    if (row.winpe) {
      ASSERT_NO_FATAL_FAILURE(RestoreContext());
      // The restored system's drive is where the test's world has it.
      KB::KWinpeUtil& winpe = SvcGetGlobal()->GetWinpeUtil();
      winpe.SetWinpeMode();
      winpe.AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("C:\\"));
    } else {
      context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(),
                                                   Id("{33333333-0000-0000-0000-0000000000a1}"));
      ASSERT_EQ(context_->GetWriter(), nullptr);
    }
    const uint64_t stops = W32SimCallCount("ControlService");
    const uint64_t starts = W32SimCallCount("StartServiceW");
    EXPECT_EQ(Restore(bundle_), SVC_OK);
    EXPECT_EQ(FileText(Database()), "the saved directory");
    EXPECT_EQ(W32SimCallCount("ControlService"), stops);
    EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
    EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_STOPPED});
  }
}

// A service that depends on the instance's runs, so the instance's cannot stop: nothing is
// written, both go on running.
class AcdLwDependentTest : public AcdLwRestoreTest {
 protected:
  std::string OtherServices() const override {
    return std::string("[Sync]\nstate=stopped\ndepends=") + kService + "\n";
  }
  void SetUp() override {
    AcdLwRestoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcStartService(nullptr, "Sync"), SVC_OK);
  }
};

TEST_F(AcdLwDependentTest, AServiceThatWillNotStopRestoresNothing) {
  const uint64_t starts = W32SimCallCount("StartServiceW");
  EXPECT_EQ(Restore(bundle_), uint32_t{SVC_SERVICE_STATE});
  EXPECT_FALSE(fs::exists(Database()));
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
}

// The writer names a service this machine does not have: nothing is written.
class AcdLwNoServiceTest : public AcdLwRestoreTest {
 protected:
  std::string WriterService() const override { return "ADAMgone"; }
};

TEST_F(AcdLwNoServiceTest, AServiceThatCannotBeStoppedRestoresNothing) {
  const uint64_t starts = W32SimCallCount("StartServiceW");
  EXPECT_EQ(Restore(bundle_), 108u);
  EXPECT_FALSE(fs::exists(Database()));
  EXPECT_EQ(W32SimCallCount("StartServiceW"), starts);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
}

}  // namespace
