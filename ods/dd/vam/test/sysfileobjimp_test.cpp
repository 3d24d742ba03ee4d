// The system writer's object over a world writer with a "System Files" component: a backup
// puts the manager's ten system folders into it in table order (a writer without it fails with
// 64), opens with the system files' option on every version and on several streams; a restore
// always runs in place with the normal open mode; its filter takes 1,024 entries unless its
// profile section says otherwise. The Hyper-V component's object is a writer's object as any.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclassfactory.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kfilteraddthread.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "khypervobjimp.h"
#include "ksysfileobjimp.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "ods/classdrv.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/pathmap.h"
#include "sup/sysmgr.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using vam_test::StatusOf;
using vam_test::WriterSection;

// Runs the system writer's object and the Hyper-V one against a simulated Windows whose volumes,
// variables and VSS writers are given as text. The main fixture's SetUp builds a manager and an
// object on it; a backup test then calls BackupContext, which makes the client context, binds the
// object and creates the object context that the calls under test take. The restore test makes its
// own contexts and feeds a bundle from memory, and the Hyper-V test keeps everything in locals.
// TearDown releases the fixture's parts in the reverse order of their creation.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kWriterId[] = "{e8132975-6f93-4464-a53e-1050253ae220}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000f1}";
constexpr char kObjectName[] = "System Files";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// Sets just these three fields; the rest of the entry keeps its defaults. The writer id must equal
// the one in the world's vss text, or the object would name a writer the world lacks.
vam::ObjectEntry Entry(char const* className) {
  vam::ObjectEntry entry;
  entry.writerId = Id(kWriterId);
  entry.className = className;
  entry.bundleType = 7;
  return entry;
}

// Records the mode each file header is restored with.
class ModeObject : public vam::KSysFileObjImp {
 public:
  ModeObject(vam::KManager* manager)
      : KSysFileObjImp(manager, nullptr, Entry("KSysFileObjImp"), KB::KString(kObjectName)) {}
  // Notes the two values instead of restoring, so each file header leaves one string: alternate 0
  // with open mode 2 becomes "0 2".
  void OnFileHeader(vam::KSysObjCtx*, vam::KVamHeader&, uint32_t alternate,
                    uint32_t openMode) override {
    modes_.push_back(std::to_string(alternate) + " " + std::to_string(openMode));
  }
  // The file's bytes are dropped, so a restore in these tests writes nothing through this object.
  void OnFileData(vam::KSysObjCtx*, vam::KVamHeader&) override {}
  std::vector<std::string> modes_;
};

class SysFileObjImpTest : public VamTest {
 protected:
  // Virtual so that a derived fixture can describe a writer with other components. "System Files"
  // has no file line here, so whatever descriptors a test finds in it were added by the code under
  // test. The doubled escapes put a backslash and a t into the world file, not a tab character.
  virtual std::string Components() const {
    return "[component]\ntype=2\nname=System Files\nselectable=yes\n"
           "[component]\ntype=2\nname=Win32 Services Files\nselectable=yes\n"
           "file=C:\\\\Windows\\\\System32\\\\drivers\\t*.sys\\tno\\t0\n";
  }
  // The component sections are appended straight after the writer's section. The folders expected
  // from a backup lie below the SystemRoot and ProgramData values given here.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"environment",
             "[variables]\nSystemRoot=C:\\\\Windows\nwindir=C:\\\\Windows\n"
             "ProgramData=C:\\\\ProgramData\n"},
            {"vss", WriterSection(kInstance, kWriterId, "System Writer") + Components()}};
  }
  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // stop by itself before it builds on a world that failed to start.
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<ModeObject>(manager_.get());
  }
  // Runs after a failed SetUp too, and after tests that made no context, hence the null check
  // before the bundle manager is asked anything.
  void TearDown() override {
    if (context_ != nullptr && context_->GetBundleManager().IsOpen()) {
      // The test that calls Open leaves the bundle manager open. A stream over memory is opened on
      // it before Deinitialize, with a zeroed record that lives until the end of this block and so
      // outlasts both calls.
      _tagODSOBJECT quiet{};
      context_->GetBundleManager().OpenStream(
          context_.get(), &quiet, 0,
          new vam::KHeaderManager(new vam_memory_io::MemoryIo, "KHeaderManager"), false, false);
      context_->GetBundleManager().Deinitialize();
    }
    // The context was created from the client and the object, and both of those from the manager
    // by raw pointer, so each goes before what it was made from.
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    // The slot is shared by the tests of this program; clearing it keeps a later test from reading
    // the root of a manager that is gone.
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }

  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because the assertion at its end leaves only
  // this helper and the test would go on without a writer.
  void BackupContext() {
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    client_->InitializeForBackup({object_.get()});
    // The empty component reference binds the object to the writer's instance without choosing one
    // component. This comes after the client's initialization and before the object context is
    // created.
    object_->Bind(Id(kInstance), vam::KComponentRef());
    context_ = object_->CreateObjectCtx(client_.get(), nullptr);
    ASSERT_NE(Writer(), nullptr);
  }
  // The cast is unchecked: context_ must be set and must come from a writer's object, as
  // BackupContext makes it.
  vam::KWriter const* Writer() const {
    return static_cast<vam::KVssObjCtx*>(context_.get())->GetWriter();
  }
  // Gives an empty reference when no component has the name. A test that can't be sure of the name
  // must check the result before it dereferences it.
  vam::KComponentRef Component(char const* name) const {
    for (vam::KComponentRef const& component : Writer()->GetComponents()) {
      if (Text(component->GetName()) == name) return component;
    }
    return {};
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<ModeObject> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> context_;
};

TEST_F(SysFileObjImpTest, ABackupPutsTheTenSystemFoldersIntoSystemFilesInTableOrder) {
  ASSERT_NO_FATAL_FAILURE(BackupContext());
  object_->BackupBegin(context_.get());
  const vam::KComponentRef files = Component("System Files");
  ASSERT_TRUE(files);
  struct Row {
    char const* path;
    char const* specification;
    bool recursive;
  };
  // The paths have no trailing backslash; the comparison adds it, so "C:\Windows\tasks" is
  // expected as "C:\Windows\tasks\". The first three rows share one folder and differ in their
  // specification alone.
  const Row rows[] = {
      {"C:\\Windows\\system32", "Perf*.dat", false},
      {"C:\\Windows\\system32", "Prf*.dat", false},
      {"C:\\Windows\\system32", "*.C7483456-A289-439d-8115-601632D005A0", false},
      {"C:\\ProgramData\\Microsoft\\Crypto\\RSA\\MachineKeys", "*", true},
      {"C:\\Windows\\System32\\Microsoft\\Protect", "*", true},
      {"C:\\Windows\\Microsoft.Net\\Framework", "*", true},
      {"C:\\Windows\\Microsoft.Net\\Framework64", "*", true},
      {"C:\\Windows\\assembly", "*", true},
      {"C:\\Windows\\system32\\tasks", "*", true},
      {"C:\\Windows\\tasks", "*", false},
  };
  // Fatal on purpose: a different count would let the loop index past the end of the shorter list.
  ASSERT_EQ(files->GetFiles().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Descriptor i is compared with row i, so a right set of folders in a wrong order fails as
    // well.
    vam::KFileDescriptor const& descriptor = *files->GetFiles()[i];
    EXPECT_EQ(Text(descriptor.GetPath()), std::string(rows[i].path) + "\\") << i;
    EXPECT_EQ(Text(descriptor.GetFileSpec()), rows[i].specification) << i;
    EXPECT_EQ(descriptor.IsRecursive(), rows[i].recursive) << i;
  }
  // The writer's other component keeps its own files alone.
  EXPECT_EQ(Component("Win32 Services Files")->GetFiles().size(), 1u);
}

TEST_F(SysFileObjImpTest, ABackupOpensWithTheSystemFilesOptionOnSeveralStreams) {
  ASSERT_NO_FATAL_FAILURE(BackupContext());
  // A 6.1 world: the system object's options are 0 here.
  ASSERT_GE(SvcGetOSVersion(), vam::KSysObjImp::kOldSystemBelow);
  // With the object's own options at 0, the option found in the record below can't have come from
  // them.
  ASSERT_EQ(object_->GetObjectOptions(client_.get()), 0u);
  _tagODSOBJECT record{};
  // Nonzero starting values make the later zeros meaningful: Open has to clear both counters, not
  // merely leave them alone.
  record.counters[0] = 7;
  record.counters[1] = 8;
  object_->Open(context_.get(), &record);
  EXPECT_EQ(record.value45, vam::KSysFileObjImp::kOptionSystemFiles);
  EXPECT_EQ(record.value44, vam::KSysFileObjImp::kSequence);
  EXPECT_EQ(record.counters[0], 0u);
  EXPECT_EQ(record.counters[1], 0u);
  EXPECT_TRUE(context_->GetBundleManager().IsOpen());
  EXPECT_GT(context_->GetBundleManager().GetStreamManager().GetStreamCount(), 1u);
}

TEST_F(SysFileObjImpTest, ARestoreRunsInPlaceWithTheNormalModeWhateverItIsAsked) {
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForRestore_Stage1({object_.get()});
  context_ = object_->CreateObjectCtx(client_.get(), nullptr);
  // Windows PE's open mode, a restart's and an alternate place, as a caller may ask them.
  const struct {
    // Each row differs from the expected "0 2" in one of its values: the first two in the open
    // mode, the last in the alternate place.
    uint32_t alternate;
    uint32_t openMode;
  } rows[] = {{0, 1}, {0, 4}, {1, 2}};
  for (auto const& row : rows) {
    SCOPED_TRACE(std::to_string(row.alternate) + " " + std::to_string(row.openMode));
    vam_bundle::BundleWriter writer;
    vam_bundle::Saved saved;
    saved.stream = "x";
    writer.File(0, saved, "C:\\Windows\\tasks\\a.job");
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = writer.End();
    _tagODSOBJECT record{};
    // Every row gets a new bundle and a new stream, since the restore of the row before has
    // already read its own.
    context_->GetBundleManager().OpenStream(
        context_.get(), &record, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
    object_->modes_.clear();
    EXPECT_EQ(StatusOf([&] { object_->RestoreFiles(context_.get(), row.alternate, row.openMode); }),
              SVC_OK);
    // Exactly one header is expected, for the one file in the bundle. The request {0, 1} must
    // arrive as "0 2", and {1, 2} must lose its alternate place and arrive as "0 2" too.
    EXPECT_EQ(object_->modes_, (std::vector<std::string>{"0 2"}));
  }
}

// The profile's section of the object, named by its instance and name, decides first.
TEST_F(SysFileObjImpTest, ItsFilterTakes1024EntriesUnlessItsProfileSaysOtherwise) {
  char directory[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
  const fs::path profile = fs::path(directory) / "krconfig.ini";
  // A null entry leaves the key out of the section. A zero counts as not set and gives 1024 like
  // the missing key, while 40 is taken as it stands.
  const struct {
    char const* entries;
    uint32_t want;
  } rows[] = {{nullptr, 1024}, {"0", 1024}, {"40", 40}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.want);
    {
      // Truncating drops the row before. The inner block closes the file, which flushes it to disk
      // before BeginFilter needs the setting.
      std::ofstream file(profile, std::ios::trunc);
      // The section name is asked of the object itself, so the test doesn't depend on how the name
      // is put together.
      file << "[" << Text(object_->GetProfileSection()) << "]\n";
      if (row.entries != nullptr) file << "filterEntries=" << row.entries << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(BackupContext());
    object_->BeginFilter(context_.get(), 0, 0);
    EXPECT_EQ(context_->GetFilterAddManager().GetTotalEntryCount(), row.want);
    EXPECT_EQ(context_->GetFilterAddManager().GetThreadCount(), 2u);
    // Ends this row's filter before the next row replaces the contexts.
    object_->EndFilter(context_.get());
  }
  // The profile lies in a mapped directory outside the fixture's members, so the test removes it
  // itself.
  fs::remove(profile);
}

class NoSystemFilesTest : public SysFileObjImpTest {
 protected:
  // The same writer with its other component alone, this time without a file line, so that its
  // file list starts empty.
  std::string Components() const override {
    return "[component]\ntype=2\nname=Win32 Services Files\nselectable=yes\n";
  }
};

TEST_F(NoSystemFilesTest, AWriterWithoutSystemFilesFailsTheBackupWith64) {
  ASSERT_NO_FATAL_FAILURE(BackupContext());
  EXPECT_EQ(StatusOf([&] { object_->BackupBegin(context_.get()); }), SVC_NOT_FOUND);
  // The failure must come without side effects: none of the folders lands in the component that
  // does exist, and no volume is selected.
  EXPECT_TRUE(Component("Win32 Services Files")->GetFiles().empty());
  EXPECT_TRUE(context_->GetVolumes().empty());
}

// ---- Hyper-V ----

constexpr char kHyperVId[] = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}";
constexpr char kHyperVInstance[] = "{11111111-0000-0000-0000-0000000000f2}";

class HyperVObjImpTest : public VamTest {
 protected:
  // Two machines of one writer, each with its own folder on C, so that a test can tell one
  // component from the whole writer.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kHyperVInstance, kHyperVId, "Microsoft Hyper-V VSS Writer") +
                        "[component]\ntype=1\nname=vm 1\nselectable=yes\n"
                        "file=C:\\\\VMs\\\\one\\t*\\tyes\\t0\n"
                        "[component]\ntype=1\nname=vm 2\nselectable=yes\n"
                        "file=C:\\\\VMs\\\\two\\t*\\tyes\\t0\n"}};
  }
};

// Made by the class factory from the container's row, the object is bound to one component and
// takes that one alone into the task, with its volume, as any writer's object.
TEST_F(HyperVObjImpTest, AComponentsObjectActsAsAWritersObject) {
  vam::KManager manager(nullptr, vam_test::MakeNamedRoot);
  manager.Initialize();
  vam::ObjectEntry entry;
  entry.writerId = Id(kHyperVId);
  entry.className = "KHyperVObjImp";
  entry.bundleType = 20;
  std::unique_ptr<vam::KSysObjImp> made =
      vam::BuiltInObject(&manager, nullptr, entry, KB::KString("vm 2"));
  // The raw pointer is for calls only; made keeps the ownership and has to outlive the contexts
  // below.
  auto* object = dynamic_cast<vam::KHyperVObjImp*>(made.get());
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetDerivedName(), "KHyperVObjImp");
  EXPECT_EQ(object->GetSequence(), vam::KSysObjImp::kSequence);
  vam::KClientCtx client(&manager, 0);
  client.InitializeForBackup({object});
  ASSERT_EQ(client.GetWriters().size(), 1u);
  // The writers are known only after InitializeForBackup. Index 1 is the second component of the
  // world text, and the name check after it confirms the order.
  vam::KComponentRef second = client.GetWriters()[0]->GetComponents().at(1);
  ASSERT_EQ(Text(second->GetName()), "vm 2");
  object->Bind(Id(kHyperVInstance), second);
  std::unique_ptr<vam::KSysObjCtx> context = object->CreateObjectCtx(&client, nullptr);
  EXPECT_NE(dynamic_cast<vam::KVssObjCtx*>(context.get()), nullptr);
  // The count is taken beforehand and compared as a difference, so earlier calls don't matter. The
  // writer has two components, and a rise by 2 would mean that the binding was ignored.
  const uint64_t added = W32SimCallCount("IVssBackupComponents::AddComponent");
  object->AddSelectedComponents(context.get());
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::AddComponent"), added + 1);
  ASSERT_EQ(context->GetVolumes().size(), 1u);
  context.reset();
}

}  // namespace
