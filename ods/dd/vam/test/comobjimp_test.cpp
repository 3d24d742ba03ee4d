// The COM+ registration database's object. Beside a running catalog: a backup or restore list
// holding an object of the registry's kind gets the COM+ object once, selected in the task's
// catalog; a list without one, another pass, or an object the catalog or its container does not
// hold leaves the list as it was. Over a world of each version: after its files are restored, a
// 5.2 system imports the restored ComRegDb.bak through the COM+ catalog, a 6.1 system and
// Windows PE import nothing, and a failing catalog fails the restore with its COM result.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclassfactory.h"
#include "kclientctx.h"
#include "kcomobjimp.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "kvsscntimp.h"
#include "kvssobjctx.h"
#include "odsxtask_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "vam_bundlewriter.h"
#include "vam_catalog.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "w32sim/wmi.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using vam_test::StatusOf;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kComWriter[] = "{542da469-d3e1-473c-9f4f-7847f01fc64f}";
constexpr char kComName[] = "COM+ REGDB";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

vam::ObjectEntry Row(uint32_t bundleType) {
  vam::ObjectEntry row;
  row.bundleType = bundleType;
  row.className = "KVssObjImp";
  return row;
}

// ---- Joining the registry's selections ----

// The catalog holds Host / State / COM+ REGDB; the tree holds State with the COM+ object.
class ComRequiredTest : public CatalogVamTest {
 protected:
  virtual bool CatalogHoldsTheObject() const { return true; }
  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    const SVC_GUID host = Add(root_, CNT_DRV_MACHINE, "Host");
    const SVC_GUID state = Add(host, vam::kClassContainer, "State");
    if (CatalogHoldsTheObject()) comId_ = Add(state, vam::kClassObject, kComName);
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(SetHost(host));
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    container_ = vam::BuiltInContainer(manager_.get(), vam_test::MadeRoot(),
                                       vam_test::Entry("State", "KVssCntImp", {}));
    auto com = std::make_unique<vam::KComObjImp>(manager_.get(), container_.get(),
                                                 KB::KString(kComName), Id(kComWriter));
    com_ = com.get();
    container_->AddSysObject(std::move(com));
    for (uint32_t kind : {3u, 3u, 0u, 4u}) {
      others_.push_back(std::make_unique<vam_test::QuietObject<vam::KVssObjImp>>(
          manager_.get(), nullptr, Row(kind), KB::KString("Other"), "Other"));
    }
    task_ = std::make_unique<_tagODSTSK>();
    task_->taskView = view_;
  }
  void TearDown() override {
    others_.clear();
    container_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    CatalogVamTest::TearDown();
  }
  uint32_t ComSelectionBits() {
    _tagDTBPATH path = PathOf(comId_);
    return manager_->GetCatalogSelectionBits(view_, &path);
  }

  SVC_GUID comId_{};
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KSysCntImp> container_;
  vam::KComObjImp* com_ = nullptr;
  // Of kinds 3, 3, 0 and 4.
  std::vector<std::unique_ptr<vam::KSysObjImp>> others_;
  std::unique_ptr<_tagODSTSK> task_;
};

struct RequiredRow {
  char const* name;
  std::vector<size_t> listed;  // of the others
  uint32_t mode;
  bool added;
};

class ComRequiredRowTest : public ComRequiredTest,
                           public ::testing::WithParamInterface<RequiredRow> {};

TEST_P(ComRequiredRowTest, TheObjectJoinsOnceWhenTheListHoldsTheRegistrysKind) {
  std::vector<vam::KSysObjImp*> list;
  for (size_t at : GetParam().listed) list.push_back(others_[at].get());
  std::vector<vam::KSysObjImp*> expected = list;
  if (GetParam().added) expected.push_back(com_);
  EXPECT_EQ(StatusOf([&] { com_->AddRequiredObjects(task_.get(), &list, GetParam().mode); }),
            SVC_OK);
  EXPECT_EQ(list, expected);
  EXPECT_EQ(ComSelectionBits() != 0, GetParam().added);
  // A second pass adds nothing more.
  com_->AddRequiredObjects(task_.get(), &list, GetParam().mode);
  EXPECT_EQ(list, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ComRequiredRowTest,
    ::testing::Values(RequiredRow{"TwoOfTheKindForABackup", {2, 0, 1}, 1, true},
                      RequiredRow{"OneOfTheKindForARestore", {3, 1}, 2, true},
                      RequiredRow{"NoneOfTheKind", {2, 3}, 1, false},
                      RequiredRow{"AnEmptyList", {}, 2, false},
                      RequiredRow{"AnotherPass", {0}, 0, false},
                      RequiredRow{"AThirdPass", {0}, 3, false}),
    [](auto const& info) { return std::string(info.param.name); });

// The object is known to its container but not to the catalog: its selection fails and is
// dropped, the list left as it was.
class ComUncatalogedTest : public ComRequiredTest {
 protected:
  bool CatalogHoldsTheObject() const override { return false; }
};

TEST_F(ComUncatalogedTest, ASelectionTheCatalogRefusesLeavesTheListAsItWas) {
  std::vector<vam::KSysObjImp*> list = {others_[0].get()};
  EXPECT_EQ(StatusOf([&] { com_->AddRequiredObjects(task_.get(), &list, 1); }), SVC_OK);
  EXPECT_EQ(list, std::vector<vam::KSysObjImp*>{others_[0].get()});
}

// An object its container does not hold cannot be pinned for the list: nothing is added.
TEST_F(ComRequiredTest, AnObjectItsContainerDoesNotHoldIsNotAdded) {
  vam::KComObjImp loose(manager_.get(), container_.get(), KB::KString(kComName), Id(kComWriter));
  std::vector<vam::KSysObjImp*> list = {others_[0].get()};
  EXPECT_EQ(StatusOf([&] { loose.AddRequiredObjects(task_.get(), &list, 1); }), SVC_OK);
  EXPECT_EQ(list, std::vector<vam::KSysObjImp*>{others_[0].get()});
  EXPECT_EQ(ComSelectionBits(), 0u);
}

// ---- The import after the restore ----

constexpr char kCopy[] =
    "C:\\Windows\\repair\\backup\\bootablesystemstate\\ComRegistrationDatabase\\ComRegDb.bak";

std::string FileText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The catalog's record of its imports, from the world's saved "complus" file.
std::string ComplusFile() {
  return FileText(fresh_world::Environment::Folder() / "complus");
}

struct VersionRow {
  char const* name;
  int major;
  int minor;
  bool winpe;
  bool imports;
};

class ComRestoreTest : public VamTest, public ::testing::WithParamInterface<VersionRow> {
 protected:
  std::string WorldVersion() const override {
    return "[version]\nmajor=" + std::to_string(GetParam().major) +
           "\nminor=" + std::to_string(GetParam().minor) + "\nbuild=3790\nplatform=2\nproduct=3\n";
  }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"complus", "[catalog]\ndatabase=C:\\\\Windows\\\\Registration\\\\R1.clb\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Database().parent_path());
    std::ofstream(Database(), std::ios::binary) << "the live registrations";
    bundle_ = vam_bundle::SavedAndRemoved(Copy(), kCopy, "the saved registrations");
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<vam_test::QuietObject<vam::KComObjImp>>(
        manager_.get(), nullptr, KB::KString(kComName), Id(kComWriter), "KComObjImp");
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForRestore_Stage1({});
    context_ =
        std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), KB::KWinUtil::KWinGuid());
    if (GetParam().winpe) {
      KB::KWinpeUtil& winpe = SvcGetGlobal()->GetWinpeUtil();
      winpe.SetWinpeMode();
      winpe.AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("C:\\"));
    }
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }
  static fs::path Database() {
    return fresh_world::Environment::Folder() / "c/Windows/Registration/R1.clb";
  }
  static fs::path Copy() {
    return fresh_world::Environment::Folder() /
           "c/Windows/repair/backup/bootablesystemstate/ComRegistrationDatabase/ComRegDb.bak";
  }
  // The object's files restored as the manager asks, then whatever follows them.
  uint32_t RestoreFiles() {
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = bundle_;
    context_->GetBundleManager().OpenStream(
        context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
    return StatusOf([&] { object_->RestoreFiles(context_.get(), 0, 2); });
  }

  std::vector<uint8_t> bundle_;
  _tagODSOBJECT record_{};
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam_test::QuietObject<vam::KComObjImp>> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KVssObjCtx> context_;
};

// Before 6.0 the restored copy becomes the registration database; from 6.0 on and in Windows
// PE the writer's files are all there is.
TEST_P(ComRestoreTest, OnlyAnOlderRunningSystemImportsTheRestoredCopyAfterTheFiles) {
  const uint32_t objects = W32SimComObjectCount();
  EXPECT_EQ(RestoreFiles(), SVC_OK);
  EXPECT_EQ(FileText(Copy()), "the saved registrations");
  EXPECT_EQ(FileText(Database()),
            GetParam().imports ? "the saved registrations" : "the live registrations");
  EXPECT_EQ(ComplusFile().find("restored=") != std::string::npos, GetParam().imports)
      << ComplusFile();
  if (GetParam().imports) {
    // The copy's path with the system root expanded.
    EXPECT_NE(ComplusFile().find(std::string("restored=C:\\\\Windows\\\\repair\\\\backup\\\\"
                                             "bootablesystemstate\\\\ComRegistrationDatabase\\\\"
                                             "ComRegDb.bak")),
              std::string::npos)
        << ComplusFile();
  }
  EXPECT_EQ(W32SimComObjectCount(), objects);
}

// A catalog that cannot be made, or that refuses the import: the restore fails with the COM
// result, after the files; nothing is left of the catalog.
// The systems that import.
class ComImportFailureTest : public ComRestoreTest {};

TEST_P(ComImportFailureTest, AFailingCatalogFailsTheRestoreWithItsComResult) {
  const struct {
    char const* call;
    DWORD error;
    uint32_t expected;
    KB::KErrorBase::ERROR_TYPE type;
  } rows[] = {
      {"CoCreateInstance", static_cast<DWORD>(0x80040154), 0x80040154, KB::KErrorBase::COM_ERROR},
      // A result of the system's errors is kept as that error, as every COM result of its kind.
      {"ICOMAdminCatalog::RestoreREGDB", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
       KB::KErrorBase::WIN32_ERROR}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.call);
    const uint32_t objects = W32SimComObjectCount();
    context_ =
        std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), KB::KWinUtil::KWinGuid());
    W32SimFailCalls(row.call, 1, row.error);
    try {
      auto* io = new vam_memory_io::MemoryIo;
      io->stream = bundle_;
      context_->GetBundleManager().OpenStream(
          context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
      object_->RestoreFiles(context_.get(), 0, 2);
      ADD_FAILURE() << "the restore went on";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetOriginalCcode(), row.expected) << error.GetSummary();
      EXPECT_EQ(error.GetType(), row.type);
    }
    W32SimFailCalls(row.call, 0, 0);
    EXPECT_EQ(FileText(Copy()), "the saved registrations");
    EXPECT_EQ(FileText(Database()), "the live registrations");
    EXPECT_EQ(W32SimComObjectCount(), objects);
    fs::remove(Copy());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ComRestoreTest,
                         ::testing::Values(VersionRow{"Server2003", 5, 2, false, true},
                                           VersionRow{"Server2003InWindowsPe", 5, 2, true, false},
                                           VersionRow{"Vista", 6, 0, false, false},
                                           VersionRow{"Server2008R2", 6, 1, false, false}),
                         [](auto const& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Versions, ComImportFailureTest,
                         ::testing::Values(VersionRow{"Server2003", 5, 2, false, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
