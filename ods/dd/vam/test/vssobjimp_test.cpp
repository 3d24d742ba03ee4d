// The writer's object over a world writer with three components: which components count as
// selected after each binding (and the references held), what a backup's context is given of
// them, the descriptors added to a component or to the writer's excluded files, the excluded
// files put into the task's filter, and the object pointers over a handle or a plain object.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kglobal.h"
#include "kvssobjctx.h"
#include "kvssobjimp.h"
#include "kvssobjptr.h"
#include "kwriter.h"
#include "ods/classdrv.h"
#include "osux_fixture.h"
#include "sup++/khandle.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/handle.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

using vam_test::HasLine;
using vam_test::StatusOf;
using vam_test::WriterSection;

// Registered during static initialization, so googletest has it before any test runs and deletes
// it afterwards. The variable itself is never read; only the registration matters.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// The object is built with the writer id, while contexts are looked up by the instance id below.
// The two must match the world's writer section or the lookups in the tests fail.
constexpr char kWriterId[] = "{AAAAAAAA-0000-0000-0000-0000000000D1}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000D1}";
// A writer whose files are restored at the restart.
constexpr char kRebootId[] = "{AAAAAAAA-0000-0000-0000-0000000000D2}";
constexpr char kRebootInstance[] = "{11111111-0000-0000-0000-0000000000D2}";

// Db and Mail selectable, Logs not; the writer leaves C:\Excl\*.tmp out.
const char kComponents[] =
    "exclude=C:\\\\Excl\\t*.tmp\\tno\\t0\n"
    "[component]\ntype=1\nname=Db\nselectable=yes\nfile=C:\\\\Db\\t*.db\\tno\\t0\n"
    "[component]\ntype=2\nname=Logs\nselectable=no\nfile=C:\\\\Logs\\t*\\tyes\\t0\n"
    "[component]\ntype=1\nname=Mail\nselectable=yes\nfile=C:\\\\Mail\\t*\\tno\\t0\n";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

// An object of the tree that is not a writer's.
class PlainObject : public vam_test::QuietObject<vam::KSysObjImp> {
 public:
  // Has no manager and no parent, so it can live on the stack or behind a handle without the
  // fixture's manager.
  PlainObject() : QuietObject(nullptr, nullptr, KB::KString("Plain"), "PlainObject") {}
};

// The writer's object as the class factory makes it, below the manager's root.
class WriterObject : public vam::KVssObjImp {
 public:
  explicit WriterObject(vam::KManager* manager)
      : KVssObjImp(manager, nullptr, KB::KString("Alpha"), Id(kWriterId), "TestObject") {}
};

// The writer's object whose file restore only notes the open mode it was given.
class RestoringObject : public WriterObject {
 public:
  using WriterObject::WriterObject;
  // Keeps both arguments in one string: alternate 0 with mode 4 gives "files 4", so a step that
  // begins with "files" also shows that no alternate location was asked for.
  void RestoreFiles(vam::KSysObjCtx*, uint32_t alternate, uint32_t openMode) override {
    steps_.push_back((alternate != 0 ? "alternate " : "files ") + std::to_string(openMode));
  }
  // Noted in the same list as the file step, so a comparison of steps_ also proves that finalizing
  // comes after the files.
  void FinalizeRestore(vam::KSysObjCtx*) override { steps_.emplace_back("finalize"); }

  std::vector<std::string> steps_;
};

// The writer's object whose descriptor steps only note the descriptors they are given; its
// mount point check finds one mounted volume below every descriptor of C:\Db.
class RecordingObject : public WriterObject {
 public:
  using WriterObject::WriterObject;
  void ProcessDescriptor(vam::KSysObjCtx*, vam::KFileDescriptor const& descriptor) override {
    seen_.push_back(Name(descriptor));
  }
  // Asks for cancellation before noting anything, so a cancelled task leaves seen_ empty and the
  // error passes out through the walk that called this.
  void AddDescriptorToFilter(vam::KSysObjCtx* context,
                             vam::KFileDescriptor const& descriptor) override {
    context->GetClientCtx()->CheckCancel();
    seen_.push_back(Name(descriptor));
  }
  void CheckMountPoints(vam::KSysObjCtx*, vam::KFileDescriptor const& descriptor,
                        std::vector<std::unique_ptr<vam::KFileDescriptor>>* found) override {
    const std::string path = static_cast<char const*>(descriptor.GetPath());
    // The path may come with or without its closing backslash. C:\Db\Mnt itself does not match, so
    // the descriptor added here brings no further one if it is checked in turn.
    if (path != "C:\\Db" && path != "C:\\Db\\") return;
    found->push_back(std::make_unique<vam::KFileDescriptor>());
    found->back()->Set(Text("C:\\Db\\Mnt"), descriptor.GetFileSpec(), false);
  }
  static std::string Name(vam::KFileDescriptor const& descriptor) {
    return std::string(descriptor.GetPath()) + " " + std::string(descriptor.GetFileSpec());
  }

  std::vector<std::string> seen_;
};

class VssObjImpTest : public VamTest {
 protected:
  // One volume C and two writers. kComponents follows the Alpha section directly, so its exclude
  // line and three components belong to Alpha; the reboot writer has none and differs by its
  // restore method.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss",
             WriterSection(kInstance, kWriterId, "Alpha Writer") + kComponents +
                 WriterSection(kRebootInstance, kRebootId, "Reboot Writer", "restoreMethod=5\n")}};
  }
  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base set-up returns from that function alone, so it has to be asked
    // for here before the rest is built on a broken world.
    if (HasFatalFailure()) return;
    // The tests read the object's messages through TraceCapture, which needs this trace class
    // switched on. TearDown switches it off again.
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    object_ = std::make_unique<WriterObject>(manager_.get());
    client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    // Only the Alpha object is handed in, so the backup client ends up with one writer although
    // the world runs two. The tests rely on that writer being at index 0.
    client_->InitializeForBackup({object_.get()});
    ASSERT_EQ(client_->GetWriters().size(), 1u);
    // Borrowed from the client: valid until TearDown resets client_, and so usable even after
    // object_ has gone.
    writer_ = client_->GetWriters()[0].get();
    ASSERT_EQ(writer_->GetComponents().size(), 3u);
    // Built while the object is still unbound; the instance id is given explicitly. Tests that
    // never call Bind can therefore still use this context.
    context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
  }
  // Goes from the dependent to what it depends on: the context was built over client and object,
  // and both of those over the manager. Changing the order would leave a later destructor with a
  // pointer to something already destroyed.
  void TearDown() override {
    context_.reset();
    object_.reset();
    client_.reset();
    manager_.reset();
    // Cleared so that the next SetUp's check for a made root cannot pass on the pointer left by
    // this test.
    vam_test::MadeRoot() = nullptr;
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    VamTest::TearDown();
  }
  // Returns a reference of its own, which counts until the caller's full expression ends. Indexes
  // follow kComponents: 0 is Db, 1 Logs, 2 Mail; a larger one throws.
  vam::KComponentRef Component(size_t index) const { return writer_->GetComponents().at(index); }
  // One flag for each component in the order Db, Logs, Mail, so {true, false, true} means that Db
  // and Mail count as selected.
  std::vector<bool> Selected() const {
    std::vector<bool> selected;
    for (auto const& component : writer_->GetComponents()) {
      selected.push_back(object_->IsComponentSelected(*component));
    }
    return selected;
  }
  // References of each component beside the writer's own and the test's.
  std::vector<uint32_t> Held() const {
    std::vector<uint32_t> held;
    for (auto const& component : writer_->GetComponents()) {
      // The loop binds by reference and adds no count. The writer's own reference is the one taken
      // off, which leaves 0 for a component nobody else holds.
      held.push_back(component->GetReferenceCount() - 1);
    }
    return held;
  }
  // Maps a path on the simulated drive C to the real folder behind it: Live("Db") is the "c/Db"
  // below the environment's folder.
  static fs::path Live(std::string const& relative) {
    return fs::path(fresh_world::Environment::Folder()) / "c" / relative;
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<WriterObject> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  vam::KWriter* writer_ = nullptr;
  std::unique_ptr<vam::KVssObjCtx> context_;
};

// ---- Binding ----

TEST_F(VssObjImpTest, BoundWithoutAComponentEveryComponentCountsAndWithAListOnlyThose) {
  EXPECT_FALSE(object_->IsBound());
  EXPECT_TRUE(object_->GetInstanceId().IsNull());
  EXPECT_EQ(object_->GetWriterId().GetString(), Id(kWriterId).GetString());
  osux_fixture::TraceCapture trace;
  // A null component reference stands for the whole writer: no list is kept, so all three count as
  // selected while no reference is taken.
  object_->Bind(Id(kInstance), vam::KComponentRef());
  EXPECT_TRUE(object_->IsBound());
  EXPECT_EQ(object_->GetInstanceId().GetString(), Id(kInstance).GetString());
  EXPECT_EQ(Selected(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Held(), (std::vector<uint32_t>{0, 0, 0}));
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVam);
  EXPECT_TRUE(HasLine(lines, "TestObject Bound /Alpha to..."));
  EXPECT_TRUE(
      HasLine(lines, "TestObject    Instance id: " + std::string(Id(kInstance).GetString())));
  EXPECT_FALSE(HasLine(lines, "Component: "));

  // The temporaries made for the list are gone once the statement ends, so a count of 1 afterwards
  // is the object's own reference.
  object_->Bind(Id(kInstance), {Component(0), Component(2)});
  EXPECT_EQ(Selected(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Held(), (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam), "TestObject    Component: Mail"));

  // The form for a single component replaces the list as well: Db and Mail drop to 0 and Logs
  // rises to 1.
  object_->Bind(Id(kInstance), Component(1));
  EXPECT_EQ(Selected(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Held(), (std::vector<uint32_t>{0, 1, 0}));
}

TEST_F(VssObjImpTest, ASecondBindGivesBackTheFirstListsReferences) {
  object_->Bind(Id(kInstance), {Component(0), Component(1)});
  EXPECT_EQ(Held(), (std::vector<uint32_t>{1, 1, 0}));
  // Logs is in both lists. Its count must stay at 1, which shows that the rebind neither leaks the
  // old reference nor loses the new one.
  object_->Bind(Id(kInstance), {Component(1), Component(2)});
  EXPECT_EQ(Held(), (std::vector<uint32_t>{0, 1, 1}));
  // The vector type is spelled out to choose the list form of Bind. An empty list means the same
  // as no component: everything counts as selected.
  object_->Bind(Id(kInstance), std::vector<vam::KComponentRef>{});
  EXPECT_EQ(Held(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(Selected(), (std::vector<bool>{true, true, true}));
  // The object's own references go with it.
  object_->Bind(Id(kInstance), {Component(0), Component(2)});
  // The writer belongs to client_, so the counts can still be read after the object is destroyed.
  // TearDown's later reset of the empty pointer does nothing.
  object_.reset();
  EXPECT_EQ(Held(), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(VssObjImpTest, UnbindClearsTheInstanceAndKeepsTheList) {
  object_->Bind(Id(kInstance), Component(2));
  osux_fixture::TraceCapture trace;
  object_->Unbind();
  EXPECT_FALSE(object_->IsBound());
  EXPECT_TRUE(object_->GetInstanceId().IsNull());
  // Had the list been dropped, all three would count as selected here. Mail alone shows that being
  // unbound and having no component list are separate states.
  EXPECT_EQ(Selected(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(Held(), (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam), "TestObject Unbound/Alpha from instance id " +
                                                       std::string(Id(kInstance).GetString())));
}

// ---- Components for the task ----

TEST_F(VssObjImpTest, ABackupTakesTheSelectableSelectedComponentsAndEverySelectedOnesVolume) {
  object_->Bind(Id(kInstance), {Component(0), Component(1)});
  // The simulator's counter keeps running, so the tests take it first and compare the difference
  // rather than an absolute number.
  const uint64_t added = W32SimCallCount("IVssBackupComponents::AddComponent");
  object_->AddSelectedComponents(context_.get());
  // Db alone: Logs is not selectable, Mail not selected.
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::AddComponent"), added + 1);
  // Logs's volume joins the snapshot selection all the same.
  ASSERT_EQ(context_->GetVolumes().size(), 1u);
  // Db and Logs both lie on C:, yet the volume is entered once, in the context and in the client's
  // selection alike.
  EXPECT_TRUE(context_->GetVolumes()[0] == KB::KVolume(Text("C:\\")));
  ASSERT_EQ(client_->GetSelectedVolumes().size(), 1u);

  // A component that holds no file adds no volume.
  vam::KClientCtx listing(manager_.get(), 0);
  listing.InitializeForListing();
  vam::KVssObjCtx listed(&listing, object_.get(), Id(kInstance));
  // Called directly, this step adds to the context's volumes and not to the service's components,
  // so the call count stays where the first part left it.
  object_->AddComponent(&listed, listed.GetWriter()->GetComponents().at(0));
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::AddComponent"), added + 1);
  EXPECT_TRUE(listed.GetVolumes().empty());
}

TEST_F(VssObjImpTest, APlainObjectContextIsRefused) {
  // A context of the base type over the right client and the right object is still refused; the
  // step needs the writer that only the derived context carries.
  vam::KSysObjCtx plain(client_.get(), object_.get());
  EXPECT_EQ(StatusOf([&] { object_->AddSelectedComponents(&plain); }), SVC_BAD_ARGUMENT);
  EXPECT_EQ(StatusOf([&] { object_->AddExcludesToFilter(&plain); }), SVC_BAD_ARGUMENT);
}

// ---- Descriptors added ----

TEST_F(VssObjImpTest, APathGoesToTheComponentOfExactlyThatName) {
  fs::create_directories(Live("Db"));
  object_->AddPathToComponent(context_.get(), Text("Db"), Text("C:\\Db\\extra.db"));
  object_->AddPathToComponent(context_.get(), Text("Mail"), Text("C:\\Db"), Text("*.log"), true);
  // The reference outlives the temporary returned by Component because the writer keeps the
  // component, and its file list, alive.
  auto const& db = Component(0)->GetFiles();
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(std::string(db[1]->GetPath()), "C:\\Db\\");
  EXPECT_EQ(std::string(db[1]->GetFileSpec()), "extra.db");
  EXPECT_FALSE(db[1]->IsRecursive());
  auto const& mail = Component(2)->GetFiles();
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(std::string(mail[1]->GetFileSpec()), "*.log");
  EXPECT_TRUE(mail[1]->IsRecursive());

  osux_fixture::TraceCapture trace;
  EXPECT_EQ(StatusOf([&] {
              // Names are compared with case, so "db" does not find "Db". The failure leaves the
              // component's files as they were, still two.
              object_->AddPathToComponent(context_.get(), Text("db"), Text("C:\\Db\\more.db"));
            }),
            SVC_NOT_FOUND);
  EXPECT_EQ(Component(0)->GetFiles().size(), 2u);
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical),
                      "TestObject Failed to find component named db in writer Alpha Writer"));
}

TEST_F(VssObjImpTest, AnExcludedPathJoinsTheWritersExcludedFiles) {
  object_->AddExcludedPathToWriter(context_.get(), Text("C:\\Temp"), Text("*.bak"), true);
  auto const& excluded = writer_->GetExcludeFiles();
  // Entry 0 is the *.tmp exclusion from kComponents; the added one goes behind it, its path closed
  // with a backslash.
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(std::string(excluded[1]->GetPath()), "C:\\Temp\\");
  EXPECT_EQ(std::string(excluded[1]->GetFileSpec()), "*.bak");
  EXPECT_TRUE(excluded[1]->IsRecursive());
}

// ---- The writer's excluded files in the task's filter ----

class VssObjImpExcludeTest : public VssObjImpTest {
 protected:
  void SetUp() override {
    VssObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    // The files have to be on the drive before CreateSnapshot, and C: has to be selected by then,
    // since the exclusions are looked for in the snapshot.
    fs::create_directories(Live("Excl"));
    std::ofstream(Live("Excl/a.tmp")) << "aaa";
    std::ofstream(Live("Excl/b.tmp")) << "bbbbb";
    std::ofstream(Live("Excl/c.txt")) << "c";
    client_->AddSelectedVolume(KB::KVolume(Text("C:\\")));
    client_->CreateSnapshot();
  }
  void TearDown() override {
    // A count of 0 disarms any failure still pending, so that neither the base tear-down nor the
    // next test meets it.
    W32SimFailCalls("CreateFileW", 0, 0);
    VssObjImpTest::TearDown();
  }
  // Asks by the live path on C:, although the files were found through the snapshot; the filter
  // has to hold them under the live name.
  bool Filtered(char const* path) const {
    return client_->GetFilter()->ContainsPath(KB::KVolume(Text("C:\\")), Text(path));
  }
};

TEST_F(VssObjImpExcludeTest, EveryExcludedFileOfTheSnapshotJoinsTheTasksFilter) {
  osux_fixture::TraceCapture trace;
  object_->AddExcludesToFilter(context_.get());
  EXPECT_TRUE(Filtered("C:\\Excl\\a.tmp"));
  EXPECT_TRUE(Filtered("C:\\Excl\\b.tmp"));
  EXPECT_FALSE(Filtered("C:\\Excl\\c.txt"));
  // The three bytes of a.tmp and the five of b.tmp make 8. The single byte of c.txt would show
  // here if the spec *.tmp were ignored.
  EXPECT_EQ(client_->GetFilter()->GetSize().GetDword64(), 3u + 5u);
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVam);
  EXPECT_TRUE(HasLine(lines, "TestObject Adding writer exclude C:\\Excl *.tmp"));
  EXPECT_TRUE(HasLine(lines, "TestObject Excluding file/path "));
  EXPECT_TRUE(HasLine(lines, "\\Excl\\b.tmp"));
}

TEST_F(VssObjImpExcludeTest, AnExcludedFileThatWillNotOpenEndsTheWalkWithItsError) {
  osux_fixture::TraceCapture trace;
  // The stat open and its second try with read control.
  W32SimFailCalls("CreateFileW", 2, ERROR_ACCESS_DENIED);
  // Starts at 0 so that the comparison below also fails if nothing was thrown. The catch is
  // written out because the test needs the Windows error kept inside the exception, not its
  // status.
  uint32_t original = 0;
  try {
    object_->AddExcludesToFilter(context_.get());
    ADD_FAILURE() << "no error";
  } catch (KB::KError const& error) {
    original = error.GetOriginalCcode();
  }
  EXPECT_EQ(original, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  // Just two opens were made to fail, so the other .tmp file could have been opened. An empty
  // filter shows that the walk stopped instead of going on to it.
  EXPECT_EQ(client_->GetFilter()->GetFileCount(), 0u);
  EXPECT_TRUE(
      HasLine(trace.Texts(vam::kTraceCritical), "TestObject Failed to open path for exclude add "));
}

TEST_F(VssObjImpExcludeTest, ACancelledTaskEndsTheWalkWith66) {
  client_->SetCancelled();
  EXPECT_EQ(StatusOf([&] { object_->AddExcludesToFilter(context_.get()); }), vam::kStatusCancelled);
  EXPECT_EQ(client_->GetFilter()->GetFileCount(), 0u);
}

// ---- Reports and restores ----

TEST_F(VssObjImpTest, AfterAFailedBackupOnlySelectedSelectableComponentsAreReportedFailed) {
  // Db is selected and selectable, Logs selected but not selectable, and Mail, added to the client
  // below, selectable but not selected. Only the first may be reported.
  object_->Bind(Id(kInstance), {Component(0), Component(1)});
  object_->AddSelectedComponents(context_.get());
  // Mail is in the backup set too, but the object does not hold it.
  client_->AddComponent(writer_, Component(2));
  const uint64_t reported = W32SimCallCount("IVssBackupComponents::SetBackupSucceeded");
  // With its flags all zero the record lacks kObjectBackedUp, which is what makes CloseBackup
  // report a failure.
  _tagODSOBJECT record{};
  object_->CloseBackup(context_.get(), &record);
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::SetBackupSucceeded"), reported + 1);
  EXPECT_TRUE(context_->IsReported());
  const std::string document = static_cast<char const*>(client_->SaveBackupComponentsDocument());
  EXPECT_NE(document.find("componentName=\"Db\" componentType=\"database\" "
                          "backupSucceeded=\"no\""),
            std::string::npos)
      << document;
  // The element closes right after its type, so Mail is in the document without any
  // backupSucceeded attribute.
  EXPECT_NE(document.find("componentName=\"Mail\" componentType=\"database\"/>"), std::string::npos)
      << document;
  EXPECT_EQ(document.find("componentName=\"Logs\""), std::string::npos) << document;

  // After a backup that ran without error the same component succeeds.
  record.objectFlags = vam::kObjectBackedUp;
  // The context already counts as reported, yet a second close reports again and the new result
  // replaces "no" with "yes" in the document.
  object_->CloseBackup(context_.get(), &record);
  EXPECT_NE(std::string(static_cast<char const*>(client_->SaveBackupComponentsDocument()))
                .find("componentName=\"Db\" componentType=\"database\" "
                      "backupSucceeded=\"yes\""),
            std::string::npos);
}

TEST_F(VssObjImpTest, ARestoreOpensItsFilesByTheWritersRestoreMethodAndWindowsPe) {
  vam::KClientCtx listing(manager_.get(), 0);
  listing.InitializeForListing();
  vam::KClientCtx restore(manager_.get(), 0);
  // Initialized with no objects, so this client knows no writer at all, and noWriter below gets a
  // null one. RestoreObject must cope with that and fall back to the ordinary mode.
  restore.InitializeForRestore_Stage1({});
  RestoringObject object(manager_.get());
  vam::KVssObjCtx plainWriter(&listing, &object, Id(kInstance));
  vam::KVssObjCtx rebootWriter(&listing, &object, Id(kRebootInstance));
  vam::KVssObjCtx noWriter(&restore, &object, Id(kRebootInstance));
  ASSERT_EQ(noWriter.GetWriter(), nullptr);
  struct Row {
    vam::KVssObjCtx* context;
    bool winpe;
    char const* files;
  } const rows[] = {
      {&plainWriter, false, "files 2"},
      {&rebootWriter, false, "files 4"},
      {&noWriter, false, "files 2"},
      // The mode goes on only; these rows come last.
      {&rebootWriter, true, "files 1"},
      {&noWriter, true, "files 1"},
  };
  // The reboot writer's restore method changes the mode from 2 to 4, and Windows PE overrides both
  // with 1. Steps are cleared for each row so that every comparison sees one restore.
  for (Row const& row : rows) {
    if (row.winpe) SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
    object.steps_.clear();
    object.RestoreObject(row.context);
    EXPECT_EQ(object.steps_, (std::vector<std::string>{row.files, "finalize"})) << row.files;
  }
}

// The components the service was told to restore, by name, in order.
std::vector<std::string> RestoreSelections() {
  std::vector<char> buffer(1 << 16);
  W32SimVssRestoreRecord(buffer.data(), static_cast<DWORD>(buffer.size()));
  std::vector<std::string> names;
  const std::string record(buffer.data());
  for (size_t start = 0; start < record.size();) {
    size_t end = record.find('\n', start);
    // The last line may lack its newline; end then becomes the record's size, and start passes it,
    // which ends the loop.
    if (end == std::string::npos) end = record.size();
    const std::string line = record.substr(start, end - start);
    start = end + 1;
    if (line.rfind("select\t", 0) != 0) continue;
    // Reads the last two fields from the right, whatever stands before them. For
    // "select\tx\tDb\tyes" the tabs are at 6, 8 and 11, so name is 9 and the entry becomes "Db
    // yes".
    const size_t name = line.rfind('\t', line.rfind('\t') - 1) + 1;
    names.push_back(line.substr(name, line.rfind('\t') - name) + " " +
                    line.substr(line.rfind('\t') + 1));
  }
  return names;
}

TEST_F(VssObjImpTest, ARestoreHandsOnEachSelectedComponentWhateverItsFlagsAndNoVolume) {
  // The document of a backup that held every component.
  for (auto const& component : writer_->GetComponents()) {
    // Goes straight to the client, past the object's choice of selectable components, so that Logs
    // gets into the document too.
    client_->AddComponent(writer_, component);
    client_->SetBackupSucceededOrFailed(writer_, component, true);
  }
  const KB::KString document = client_->SaveBackupComponentsDocument();
  vam::KClientCtx restore(manager_.get(), 0);
  restore.InitializeForRestore_Stage1({object_.get()});
  // The second stage needs the document saved by the backup client and follows the first, which
  // names the objects to restore.
  restore.InitializeForRestore_Stage2(document);
  // Db and the unselectable Logs; Mail is not the object's.
  object_->Bind(Id(kInstance), {Component(0), Component(1)});
  vam::KVssObjCtx context(&restore, object_.get(), Id(kInstance));
  ASSERT_NE(context.GetWriter(), nullptr);
  ASSERT_TRUE(RestoreSelections().empty());
  object_->RestoreBegin(&context);
  // Unlike in a backup, the selectable flag plays no part: Logs is handed on as well. Mail is in
  // the document but not in the object's list, and stays out.
  EXPECT_EQ(RestoreSelections(), (std::vector<std::string>{"Db yes", "Logs yes"}));
  EXPECT_TRUE(context.GetVolumes().empty());
  EXPECT_TRUE(restore.GetSelectedVolumes().empty());

  // A writer the restoring machine does not run: the begin hands nothing on.
  vam::KVssObjCtx writerless(&restore, object_.get(), Id(kRebootInstance));
  ASSERT_EQ(writerless.GetWriter(), nullptr);
  object_->RestoreBegin(&writerless);
  // The service's record accumulates, so the two entries of the first begin are still there and
  // nothing was added.
  EXPECT_EQ(RestoreSelections().size(), 2u);
}

TEST_F(VssObjImpTest, AWritersObjectMakesAWritersContextForItsInstance) {
  // CreateObjectCtx takes no instance id; it uses the one from this binding, and for that reason
  // the unbound case below fails.
  object_->Bind(Id(kInstance), vam::KComponentRef());
  std::unique_ptr<vam::KSysObjCtx> made = object_->CreateObjectCtx(client_.get(), nullptr);
  auto* vss = dynamic_cast<vam::KVssObjCtx*>(made.get());
  ASSERT_NE(vss, nullptr);
  EXPECT_EQ(vss->GetWriter(), writer_);
  EXPECT_EQ(vss->GetObject(), object_.get());
  // Unbound, a backup finds no writer for it.
  object_->Unbind();
  EXPECT_EQ(StatusOf([&] { (void)object_->CreateObjectCtx(client_.get(), nullptr); }),
            SVC_NOT_FOUND);
}

// ---- The selected components in the object's steps ----

TEST_F(VssObjImpTest, TheStepsWalkTheOwnListsThenTheSelectedComponentsThenTheExcludedFiles) {
  fs::create_directories(Live("Db/Mnt"));
  fs::create_directories(Live("Own"));
  RecordingObject object(manager_.get());
  // A second object for the same writer, bound like any other. It needs its own context, since the
  // fixture's one belongs to object_.
  object.Bind(Id(kInstance), {Component(0), Component(1)});
  vam::KVssObjCtx context(client_.get(), &object, Id(kInstance));
  object.AddFileToBackup(&context, Text("C:\\Own"), Text("*"), false);
  const uint64_t added = W32SimCallCount("IVssBackupComponents::AddComponent");
  // Checks each selected component's descriptors for mount points and puts what it finds in front.
  // Db thus grows from one descriptor to two, and the change stays in the writer's component.
  object.BackupBegin(&context);
  // The mounted volume's descriptor goes before the component's own.
  auto const& db = Component(0)->GetFiles();
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(RecordingObject::Name(*db[0]), "C:\\Db\\Mnt\\ *.db");
  EXPECT_EQ(W32SimCallCount("IVssBackupComponents::AddComponent"), added + 1);
  // Mail is not selected: its descriptors are left alone.
  EXPECT_EQ(Component(2)->GetFiles().size(), 1u);

  object.BackupFiles(&context);
  // Own files first, then the components in the writer's order. Logs is walked although it is not
  // selectable, because being selected is enough for its files.
  const std::vector<std::string> walked = {"C:\\Own\\ *", "C:\\Db\\Mnt\\ *.db", "C:\\Db *.db",
                                           "C:\\Logs *"};
  EXPECT_EQ(object.seen_, walked);
  object.seen_.clear();
  object.AddToFilter(&context);
  std::vector<std::string> filtered = walked;
  // The writer's exclusions come last and belong to the filter alone; the file step before did not
  // see them.
  filtered.emplace_back("C:\\Excl *.tmp");
  EXPECT_EQ(object.seen_, filtered);

  object.seen_.clear();
  client_->SetCancelled();
  EXPECT_EQ(StatusOf([&] { object.AddToFilter(&context); }), vam::kStatusCancelled);
  EXPECT_TRUE(object.seen_.empty());
}

// ---- Object pointers ----

TEST_F(VssObjImpTest, AVssPointerRefusesAPlainObjectWith36) {
  PlainObject plain;
  // Construction accepts any object of the tree. The refusal comes only when the pointer is used
  // through the arrow, so IsVssObject can be asked first.
  vam::KVssObjPtr pointer(&plain);
  EXPECT_FALSE(pointer.IsVssObject());
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(StatusOf([&] { (void)pointer->IsBound(); }), SVC_BAD_ARGUMENT);
  vam::KVssObjPtr vss(object_.get());
  EXPECT_TRUE(vss.IsVssObject());
  EXPECT_EQ(vss->GetWriterId().GetString(), Id(kWriterId).GetString());
  // Reassigned to the plain object, the same pointer refuses it.
  vss = static_cast<vam::KSysObjImp const*>(&plain);
  EXPECT_FALSE(vss.IsVssObject());
}

TEST_F(VssObjImpTest, APointerOverAHandlePinsTheObjectUntilItGoes) {
  KB::KHandle<vam::KSysObjImp> handle(HANDLE_TYPE_K_SYSOBJIMP, "K_SYSOBJIMP", "KSysObjHandle");
  auto* owned = new WriterObject(manager_.get());
  // From here the handle owns the object, and owned is only a borrowed pointer. The handle is
  // local to the test, so the object is destroyed before TearDown drops the manager it was built
  // on.
  handle.AllocateAndSetReady(owned).TakeOwnership();
  {
    vam::KVssObjPtr pointer(handle, "KVssObjPtr");
    EXPECT_EQ(handle.GetReferenceCount(), 1u);
    EXPECT_TRUE(pointer.IsVssObject());
    {
      // A copy from any object pointer pins again.
      const vam::KVssObjPtr copy(static_cast<KB::KHandlePtr<vam::KSysObjImp> const&>(pointer));
      EXPECT_EQ(handle.GetReferenceCount(), 2u);
      vam::KSysObjPtr plain(pointer);
      EXPECT_EQ(handle.GetReferenceCount(), 3u);
      // A raw pointer put in gives the pin back.
      plain = static_cast<vam::KSysObjImp const*>(owned);
      // The count falls from 3 to 2 at once. Holding a raw pointer, plain has no pin left to give
      // back at the end of the block, where only copy's goes.
      EXPECT_EQ(handle.GetReferenceCount(), 2u);
    }
    EXPECT_EQ(handle.GetReferenceCount(), 1u);
    EXPECT_EQ(pointer->GetWriterId().GetString(), Id(kWriterId).GetString());
  }
  // No pins are left, but the object lives on until the handle itself is destroyed.
  EXPECT_EQ(handle.GetReferenceCount(), 0u);

  // A plain object behind a handle is refused the same way.
  KB::KHandle<vam::KSysObjImp> plainHandle(HANDLE_TYPE_K_SYSOBJIMP, "K_SYSOBJIMP", "KSysObjHandle");
  // The handle takes ownership here too, so this object must come from new, unlike the one on the
  // stack in the test before.
  plainHandle.AllocateAndSetReady(new PlainObject()).TakeOwnership();
  vam::KVssObjPtr refused(plainHandle);
  EXPECT_FALSE(refused.IsVssObject());
  EXPECT_EQ(StatusOf([&] { (void)refused->IsBound(); }), SVC_BAD_ARGUMENT);
}

}  // namespace
