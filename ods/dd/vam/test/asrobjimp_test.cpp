// The system-recovery object over a world whose recovery writer has the components "BCD" and
// "ASR Config": a backup on the running world puts the boot volume's loader files into "BCD"
// and hands the writer's selectable components to the task, nothing in Windows PE or outside a
// backup; a restore is refused on the running world before anything is read, and in Windows PE
// writes each file below the restored boot drive without a transaction.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kasrobjimp.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "registry_text.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_trace.h"
#include "vam_writers.h"
#include "w32sim/ktm.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using vam_test::StatusOf;
using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kWriterId[] = "{be000cbe-11fe-4426-9c58-531aa6355fc4}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000e1}";
constexpr char kAddComponent[] = "IVssBackupComponents::AddComponent";

// "BCD" names no file of its own; the configuration is offered for restore only.
const char kComponents[] =
    "[component]\ntype=2\nname=BCD\nselectable=yes\n"
    "[component]\ntype=2\nname=ASR Config\nselectable=no\nfile=C:\\\\Asr\\t*\\tno\\t0\n";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

std::string FileText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

vam::ObjectEntry AsrEntry() {
  vam::ObjectEntry entry;
  entry.writerId = Id(kWriterId);
  entry.className = "KAsrObjImp";
  entry.bundleType = 6;
  return entry;
}

class AsrObjImpTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\nE=e\n"},
            {"volumeset",
             "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
             "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\n"},
            // The boot volume, and the key a restore's commit marks for the restart.
            {"registry",
             registry_text::Key(
                 "HKEY_LOCAL_MACHINE\\SYSTEM\\Setup",
                 {registry_text::Text("SystemPartition", u"\\Device\\HarddiskVolume1")}) +
                 registry_text::Key(
                     "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager")},
            {"vss", WriterSection(kInstance, kWriterId, "ASR Writer") + kComponents}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    for (char const* folder : {"c", "e"}) fs::create_directories(Folder(folder));
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<vam::KAsrObjImp>(manager_.get(), nullptr, AsrEntry(),
                                                KB::KString("Automated System Recovery"));
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }
  static fs::path Folder(char const* name) { return fresh_world::Environment::Folder() / name; }

  // The object's context in a backup of the running world, made as the manager makes it.
  void BackupContext() {
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForBackup({object_.get()});
    object_->Bind(Id(kInstance), vam::KComponentRef());
    context_ = object_->CreateObjectCtx(client_.get(), nullptr);
  }
  vam::KWriter const* Writer() const {
    return static_cast<vam::KVssObjCtx*>(context_.get())->GetWriter();
  }
  vam::KComponentRef Bcd() const {
    for (vam::KComponentRef const& component : Writer()->GetComponents()) {
      if (Text(component->GetName()) == "BCD") return component;
    }
    ADD_FAILURE() << "no BCD component";
    return {};
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KAsrObjImp> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> context_;
};

TEST_F(AsrObjImpTest, ItsContextIsTheRecoveryObjectsOwn) {
  BackupContext();
  EXPECT_NE(dynamic_cast<vam::KAsrObjCtx*>(context_.get()), nullptr);
  EXPECT_STREQ(context_->GetDerivedName(), "KAsrObjCtx");
  ASSERT_NE(Writer(), nullptr);
}

// The three loader files of the boot volume's root, whether they exist or not, as three file
// specifications of their own; the writer's selectable component joins the task.
TEST_F(AsrObjImpTest, ABackupPutsTheBootVolumesLoaderFilesIntoBcd) {
  BackupContext();
  ASSERT_NE(Writer(), nullptr);
  const std::string boot = Text(KB::KWinUtil::GetBootVolume());
  ASSERT_EQ(boot.rfind("\\\\?\\Volume{c0000000", 0), 0u) << boot;
  const uint64_t added = W32SimCallCount(kAddComponent);
  object_->BackupBegin(context_.get());
  std::vector<std::string> files;
  for (auto const& descriptor : Bcd()->GetFiles()) {
    EXPECT_EQ(Text(descriptor->GetPath()), boot);
    EXPECT_FALSE(descriptor->IsRecursive());
    files.push_back(Text(descriptor->GetFileSpec()));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"bootmgr", "ndldr", "boot.ini"}));
  EXPECT_EQ(W32SimCallCount(kAddComponent), added + 1);
  ASSERT_EQ(context_->GetVolumes().size(), 1u);
  EXPECT_TRUE(context_->GetVolumes()[0] == KB::KVolume(KB::KString("C:\\")));
}

// Outside a backup, or in Windows PE, no component reaches the task (Windows PE last: the mode
// goes on only).
TEST_F(AsrObjImpTest, OnlyABackupOnTheRunningSystemTakesTheComponents) {
  const struct {
    char const* name;
    bool winpe;
    uint64_t added;
  } rows[] = {{"a backup", false, 1}, {"a backup in Windows PE", true, 0}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    BackupContext();
    if (row.winpe) SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
    const uint64_t added = W32SimCallCount(kAddComponent);
    object_->AddSelectedComponents(context_.get());
    EXPECT_EQ(W32SimCallCount(kAddComponent), added + row.added);
  }
}

TEST_F(AsrObjImpTest, AListingTakesNoComponent) {
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForListing();
  object_->Bind(Id(kInstance), vam::KComponentRef());
  context_ = object_->CreateObjectCtx(client_.get(), nullptr);
  const uint64_t added = W32SimCallCount(kAddComponent);
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(W32SimCallCount(kAddComponent), added);
  EXPECT_TRUE(context_->GetVolumes().empty());
}

TEST_F(AsrObjImpTest, ItCountsAsBoundInWindowsPeWithoutAWriter) {
  EXPECT_FALSE(object_->IsBound());
  object_->Bind(Id(kInstance), vam::KComponentRef());
  EXPECT_TRUE(object_->IsBound());
  object_->Unbind();
  EXPECT_FALSE(object_->IsBound());
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  EXPECT_TRUE(object_->IsBound());
}

// ---- The restore ----

class AsrRestoreTest : public AsrObjImpTest {
 protected:
  void SetUp() override {
    AsrObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    const auto [folder, stored] = SavedFrom();
    std::ofstream(Folder(folder) / "boot.ini", std::ios::binary) << "[boot loader]";
    const vam_bundle::Saved saved = vam_bundle::SaveFile(KB::KString(stored));
    fs::remove(Folder(folder) / "boot.ini");
    vam_bundle::BundleWriter writer;
    writer.File(0, saved, stored);
    io_ = new vam_memory_io::MemoryIo;
    io_->stream = writer.End();
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForRestore_Stage1({object_.get()});
    context_ = object_->CreateObjectCtx(client_.get(), nullptr);
    context_->GetBundleManager().OpenStream(
        context_.get(), &record_, 0, new vam::KHeaderManager(io_, "KHeaderManager"), false, false);
  }

  // The world's folder of the volume the file was saved from, and its path there.
  virtual std::pair<char const*, char const*> SavedFrom() const { return {"c", "C:\\boot.ini"}; }

  vam_memory_io::MemoryIo* io_ = nullptr;
  _tagODSOBJECT record_{};
};

TEST_F(AsrRestoreTest, OnTheRunningSystemTheRestoreIsRefusedBeforeAnythingIsRead) {
  TraceWatch trace;
  EXPECT_EQ(StatusOf([&] { object_->RestoreObject(context_.get()); }),
            vam::KAsrObjImp::kStatusRestoreOutsideWinpe);
  EXPECT_EQ(io_->readAt, 0u);
  EXPECT_EQ(io_->calls, 0);
  EXPECT_EQ(trace.Count("3138", vam::kTraceCritical), 1u);
  EXPECT_FALSE(fs::exists(Folder("c/boot.ini")));
}

// The file lands below the restored boot drive, not on the volume it was saved from, and the
// restore makes no transaction.
TEST_F(AsrRestoreTest, InWindowsPeTheFilesLandBelowTheRestoredBootDrive) {
  KB::KWinpeUtil& winpe = SvcGetGlobal()->GetWinpeUtil();
  winpe.SetWinpeMode();
  winpe.SetRestoredBootDrive(KB::KString("E:\\"));
  // The recovery maps the restored system's drives; the boot drive is where the world has it.
  winpe.AddWinpeRestoreMap(KB::KString("E:\\"), KB::KString("E:\\"));
  const uint64_t transactions = W32SimCallCount("CreateTransaction");
  EXPECT_EQ(StatusOf([&] { object_->RestoreObject(context_.get()); }), SVC_OK);
  EXPECT_EQ(FileText(Folder("e/boot.ini")), "[boot loader]");
  EXPECT_FALSE(fs::exists(Folder("c/boot.ini")));
  EXPECT_EQ(io_->readAt, io_->stream.size());
  EXPECT_EQ(W32SimCallCount("CreateTransaction"), transactions);
}

// Saved from another volume than the boot volume.
class AsrRunningRestoreTest : public AsrRestoreTest {
 protected:
  std::pair<char const*, char const*> SavedFrom() const override { return {"e", "E:\\boot.ini"}; }
};

// On the running system (the file restore reached past the object's refusal), a file goes below
// the boot volume, not to the volume it was saved from, and the object's transaction is made for
// it. The stand-in's files take no part in a transaction, so the file itself is not written here.
TEST_F(AsrRunningRestoreTest, OnTheRunningSystemAFileGoesBelowTheBootVolumeInTheTransaction) {
  ASSERT_FALSE(SvcGetGlobal()->GetWinpeUtil().IsWinpeMode());
  const std::string boot = Text(KB::KWinUtil::GetBootVolume());
  ASSERT_EQ(boot.rfind("\\\\?\\Volume{c0000000", 0), 0u) << boot;
  const uint64_t transactions = W32SimCallCount("CreateTransaction");
  ASSERT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStream)), SVC_OK);
  TraceWatch trace;
  SUP_IGNORE_STATUS(StatusOf([&] {
    object_->KSysObjImp::RestoreFiles(context_.get(), 0, vam::KSysObjImp::kRestoreOpenMode);
  }));
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStream)));
  EXPECT_EQ(trace.Count(" restoring to alternate path " + boot + "boot.ini", vam::kTraceVamStream),
            1u);
  EXPECT_EQ(W32SimCallCount("CreateTransaction"), transactions + 1);
  EXPECT_FALSE(fs::exists(Folder("e/boot.ini")));
}

// Outside Windows PE a transaction that cannot be made fails the file before it is queued.
TEST_F(AsrRunningRestoreTest, OnTheRunningSystemAFailingTransactionFailsTheFile) {
  W32SimFailCalls("CreateTransaction", 1, ERROR_ACCESS_DENIED);
  ASSERT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStream)), SVC_OK);
  TraceWatch trace;
  std::string failedIn;
  try {
    object_->KSysObjImp::RestoreFiles(context_.get(), 0, vam::KSysObjImp::kRestoreOpenMode);
  } catch (KB::KError const& error) {
    failedIn = error.GetFunction();
  }
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamStream)));
  W32SimFailCalls("CreateTransaction", 0, 0);
  EXPECT_EQ(failedIn.rfind("KTransaction::", 0), 0u) << failedIn;
  EXPECT_EQ(trace.Count(" processing entry ", vam::kTraceVamStream), 0u);
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

// Windows PE without the restored boot drive set restores nothing.
TEST_F(AsrRestoreTest, InWindowsPeWithoutARestoredBootDriveNothingIsWritten) {
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  EXPECT_EQ(StatusOf([&] { object_->RestoreObject(context_.get()); }), SVC_BAD_ARGUMENT);
  EXPECT_FALSE(fs::exists(Folder("c/boot.ini")));
  EXPECT_FALSE(fs::exists(Folder("e/boot.ini")));
}

}  // namespace
