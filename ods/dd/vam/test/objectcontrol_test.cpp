// The manager's object side over a small tree: the container and object commands for backup
// and restore with their flags, closes and traces, errors queued by earlier steps, the
// writer-less restore, the lookups of containers and objects, the selected-object list, and
// the mapping of a live path for the file-system agent.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kglobal.h"
#include "odsxtask_int.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_recovery.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr uint64_t kTask = 0x400A00;
constexpr uint32_t kCancelled = 66;
constexpr uint32_t kFailure = 5080;
constexpr uint32_t kMachineClass = 1027;

// What the tree was asked, in order.
std::vector<std::string> g_calls;

[[noreturn]] void Fail(uint32_t code, char const* method) {
  throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), code,
                   KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, method, nullptr);
}

// An object that records what it is asked and fails its data steps while told.
class TestObject : public vam_test::NamedObject {
 public:
  explicit TestObject(std::string const& name) : NamedObject(name.c_str()), name_(name) {}
  void Open(vam::KSysObjCtx*, _tagODSOBJECT*) override { g_calls.push_back("open " + name_); }
  void Close(vam::KSysObjCtx*, _tagODSOBJECT*) override { g_calls.push_back("close " + name_); }
  void BackupObject(vam::KSysObjCtx*, _tagODSOBJECT*) override {
    g_calls.push_back("backup " + name_);
    if (failure_ != 0) Fail(failure_, "TestObject::BackupObject");
  }
  void RestoreObject(vam::KSysObjCtx*) override {
    g_calls.push_back("restore " + name_);
    if (failure_ != 0) Fail(failure_, "TestObject::RestoreObject");
  }
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client, _tagODSTSK*) override {
    g_calls.push_back("bind " + name_);
    return std::make_unique<vam::KSysObjCtx>(client, this);
  }

  uint32_t failure_ = 0;

 private:
  std::string name_;
};

// A container that records what it is asked and fails its data steps while told.
class TestContainer : public vam_test::NamedContainer {
 public:
  explicit TestContainer(std::string const& name) : NamedContainer(name), name_(name) {}
  void ObjectOpen(_tagODSOBJECT*, vam::KClientCtx*) override { g_calls.push_back("open " + name_); }
  void ObjectClose(_tagODSOBJECT*, vam::KClientCtx*) override {
    g_calls.push_back("close " + name_);
  }
  void ObjectGetData(_tagODSOBJECT*, vam::KClientCtx*) override {
    g_calls.push_back("get " + name_);
    if (failure_ != 0) Fail(failure_, "TestContainer::ObjectGetData");
  }
  void ObjectPutData(_tagODSOBJECT*, vam::KClientCtx*) override {
    g_calls.push_back("put " + name_);
    if (failure_ != 0) Fail(failure_, "TestContainer::ObjectPutData");
  }
  TestContainer& Child(std::string const& name) { return AddChild<TestContainer>(name); }
  TestObject& Object(std::string const& name) { return AddObject<TestObject>(name); }

  uint32_t failure_ = 0;

 private:
  std::string name_;
};

TestContainer* g_root = nullptr;
int g_made = 0;
uint32_t g_madeFailure = 0;

std::unique_ptr<vam::KSysCntImp> MakeRoot(vam::KManager*, vam::KSysCntImp* owner,
                                          vam::ContainerEntry const&) {
  if (owner != nullptr) return nullptr;
  auto root = std::make_unique<TestContainer>("Root");
  g_root = root.get();
  return root;
}

// The class factory's objects for a restore without a writer.
std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager*, vam::KSysCntImp*,
                                            vam::ObjectEntry const&, KB::KString const& name) {
  ++g_made;
  auto object = std::make_unique<TestObject>(static_cast<char const*>(name));
  object->failure_ = g_madeFailure;
  return object;
}

using vam_test::StatusOf;

bool HasLine(std::vector<std::string> const& lines, std::string const& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](std::string const& line) { return line.find(text) != std::string::npos; });
}

// A stream object on the host's path below the manager's containers.
struct StreamObject {
  StreamObject(std::vector<std::string> const& names, uint32_t classId, bool forBackup,
               _tagODSTSK* task) {
    record.classId = classId;
    record.readFlag = forBackup ? 1 : 0;
    record.task = task;
    Append(kMachineClass, "HOST");
    for (size_t i = 0; i < names.size(); ++i) {
      Append(i + 1 == names.size() ? classId : vam::kClassContainer, names[i]);
    }
  }
  void Append(uint32_t classId, std::string const& name) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::strncpy(component.name, name.c_str(), sizeof component.name - 1);
    EXPECT_EQ(EntAppendPathComponent(&record.path, &component, sizeof record.path), SVC_OK);
  }
  _tagODSOBJECT record{};
};

class ObjectControlTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"modules", VolumeModules()},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    g_calls.clear();
    g_made = 0;
    g_madeFailure = 0;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    task_.handle = kTask;
    task_.jobClass = vam::kJobClassBackup;
    manager_ = std::make_unique<vam::KManager>(MakeObject, MakeRoot);
    manager_->Initialize();
    ASSERT_NE(g_root, nullptr);
    writers_ = &g_root->Child("Writers");
    first_ = &writers_->Object("First");
  }
  void TearDown() override {
    manager_.reset();
    g_root = nullptr;
    vam_test::ClearDrMode();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    VamTest::TearDown();
  }

  // The task's context (of the container for a restore), holding a context for each object.
  vam::KClientCtx& Context(vam::KSysCntImp const* container = nullptr,
                           std::vector<TestObject*> const& objects = {}) {
    auto context = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    vam::KClientCtx* kept = context.get();
    for (TestObject* object : objects) {
      kept->StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(kept, object));
    }
    manager_->StoreClientCtx(kTask, std::move(context), container);
    return *kept;
  }

  uint32_t Control(StreamObject& object, uint32_t command) {
    return StatusOf([&] { manager_->ObjectControl(&object.record, command); });
  }

  _tagODSTSK task_{};
  std::unique_ptr<vam::KManager> manager_;
  TestContainer* writers_ = nullptr;
  TestObject* first_ = nullptr;
};

// ---- Containers ----

struct CommandRow {
  bool container;  // the container Writers, else its object First
  char const* name;
  uint32_t command;
  bool forBackup;
  uint32_t failure;  // of the container's or object's data step
  uint32_t status;
  std::vector<std::string> calls;
  uint32_t flags;  // the stream object's flags afterwards
};

class CommandTest : public ObjectControlTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(CommandTest, TheContainerOrObjectOnThePathServesTheCommand) {
  CommandRow const& row = GetParam();
  // A restore finds the context of its container, a backup the task's.
  const bool restore = row.command == IOCMD_ODS_SERVICE_WRITE;
  Context(restore ? writers_ : nullptr,
          row.container ? std::vector<TestObject*>{} : std::vector<TestObject*>{first_});
  (row.container ? writers_->failure_ : first_->failure_) = row.failure;
  StreamObject object(row.container ? std::vector<std::string>{"Writers"}
                                    : std::vector<std::string>{"Writers", "First"},
                      row.container ? vam::kClassContainer : vam::kClassObject, row.forBackup,
                      &task_);
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(Control(object, row.command), row.status);
  EXPECT_EQ(g_calls, row.calls);
  EXPECT_EQ(object.record.objectFlags, row.flags);
  if (row.command == IOCMD_ODS_SERVICE_READ && row.failure != 0) {
    // A stopped task's failure is progress, any other one critical.
    const std::string failed = row.container ? "KManager Failed to backup container Writers"
                                             : "KManager Failed to backup object ";
    const uint32_t traceClass = row.failure == kCancelled ? vam::kTraceVam : vam::kTraceCritical;
    EXPECT_TRUE(HasLine(trace.Texts(traceClass), failed));
    EXPECT_EQ(HasLine(trace.Texts(vam::kTraceCritical), failed), row.failure != kCancelled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, CommandTest,
    ::testing::Values(
        CommandRow{
            true, "OpenForBackup", IOCMD_ODS_OBJECT_OPEN, true, 0, SVC_OK, {"open Writers"}, 0},
        CommandRow{
            true, "OpenForRestoreDoesNothing", IOCMD_ODS_OBJECT_OPEN, false, 0, SVC_OK, {}, 0},
        CommandRow{true,
                   "Read",
                   IOCMD_ODS_SERVICE_READ,
                   true,
                   0,
                   SVC_OK,
                   {"get Writers", "close Writers"},
                   0x100},
        CommandRow{true,
                   "AFailedReadStillCloses",
                   IOCMD_ODS_SERVICE_READ,
                   true,
                   kFailure,
                   kFailure,
                   {"get Writers", "close Writers"},
                   0},
        CommandRow{true,
                   "AStoppedReadStillCloses",
                   IOCMD_ODS_SERVICE_READ,
                   true,
                   kCancelled,
                   kCancelled,
                   {"get Writers", "close Writers"},
                   0},
        CommandRow{true,
                   "Write",
                   IOCMD_ODS_SERVICE_WRITE,
                   false,
                   0,
                   SVC_OK,
                   {"open Writers", "put Writers", "close Writers"},
                   0},
        CommandRow{true,
                   "AFailedWriteStillCloses",
                   IOCMD_ODS_SERVICE_WRITE,
                   false,
                   kFailure,
                   kFailure,
                   {"open Writers", "put Writers", "close Writers"},
                   0},
        CommandRow{
            true, "CloseForBackup", IOCMD_ODS_OBJECT_CLOSE, true, 0, SVC_OK, {"close Writers"}, 0},
        CommandRow{
            true, "CloseForRestoreDoesNothing", IOCMD_ODS_OBJECT_CLOSE, false, 0, SVC_OK, {}, 0},
        CommandRow{true,
                   "AnyOtherCommandIsNotServed",
                   IOCMD_ODS_WALK_OBJECT,
                   true,
                   0,
                   SVC_NOT_HANDLED,
                   {},
                   0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ObjectControlTest, AContainerCommandWithoutTheTasksContextFails) {
  StreamObject object({"Writers"}, vam::kClassContainer, true, &task_);
  EXPECT_EQ(Control(object, IOCMD_ODS_SERVICE_READ), SVC_NOT_FOUND);
  // A restore looks for its container's context, not the task's.
  Context();
  StreamObject restored({"Writers"}, vam::kClassContainer, false, &task_);
  EXPECT_EQ(Control(restored, IOCMD_ODS_SERVICE_WRITE), SVC_NOT_FOUND);
  EXPECT_TRUE(g_calls.empty());
}

// ---- Objects ----

INSTANTIATE_TEST_SUITE_P(
    Objects, CommandTest,
    ::testing::Values(
        CommandRow{
            false, "OpenForBackup", IOCMD_ODS_OBJECT_OPEN, true, 0, SVC_OK, {"open First"}, 0},
        CommandRow{
            false, "OpenForRestoreDoesNothing", IOCMD_ODS_OBJECT_OPEN, false, 0, SVC_OK, {}, 0},
        CommandRow{false,
                   "Read",
                   IOCMD_ODS_SERVICE_READ,
                   true,
                   0,
                   SVC_OK,
                   {"backup First", "close First"},
                   0x100},
        CommandRow{false,
                   "AFailedReadStillCloses",
                   IOCMD_ODS_SERVICE_READ,
                   true,
                   kFailure,
                   kFailure,
                   {"backup First", "close First"},
                   0},
        CommandRow{false,
                   "AStoppedReadStillCloses",
                   IOCMD_ODS_SERVICE_READ,
                   true,
                   kCancelled,
                   kCancelled,
                   {"backup First", "close First"},
                   0},
        CommandRow{false,
                   "Write",
                   IOCMD_ODS_SERVICE_WRITE,
                   false,
                   0,
                   SVC_OK,
                   {"open First", "restore First", "close First"},
                   0x400},
        CommandRow{false,
                   "AFailedWriteStillCloses",
                   IOCMD_ODS_SERVICE_WRITE,
                   false,
                   kFailure,
                   kFailure,
                   {"open First", "restore First", "close First"},
                   0},
        CommandRow{
            false, "CloseForBackup", IOCMD_ODS_OBJECT_CLOSE, true, 0, SVC_OK, {"close First"}, 0},
        CommandRow{
            false, "CloseForRestoreDoesNothing", IOCMD_ODS_OBJECT_CLOSE, false, 0, SVC_OK, {}, 0},
        CommandRow{false,
                   "AnyOtherCommandIsNotServed",
                   IOCMD_ODS_WALK_OBJECT,
                   true,
                   0,
                   SVC_NOT_HANDLED,
                   {},
                   0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ObjectControlTest, AnErrorQueuedByAnEarlierStepComesOutAtTheOpenAndTheRestore) {
  vam::KClientCtx& backup = Context(nullptr, {first_});
  backup.GetSysObjectCtx(first_)->ReportPendingError(
      KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), 5116,
                 KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "Test", nullptr));
  osux_fixture::TraceCapture trace;
  StreamObject opened({"Writers", "First"}, vam::kClassObject, true, &task_);
  EXPECT_EQ(Control(opened, IOCMD_ODS_OBJECT_OPEN), 5116u);
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam), "KManager Throwing queued object error "));

  vam::KClientCtx& restore = Context(writers_, {first_});
  restore.GetSysObjectCtx(first_)->ReportPendingError(
      KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), 3138,
                 KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "Test", nullptr));
  StreamObject restored({"Writers", "First"}, vam::kClassObject, false, &task_);
  EXPECT_EQ(Control(restored, IOCMD_ODS_SERVICE_WRITE), 3138u);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ObjectControlTest, AnObjectWithoutAContextInTheTaskFails) {
  Context();
  StreamObject object({"Writers", "First"}, vam::kClassObject, true, &task_);
  EXPECT_EQ(Control(object, IOCMD_ODS_SERVICE_READ), SVC_NOT_FOUND);
  EXPECT_TRUE(g_calls.empty());
}

// ---- A restore without a writer ----

TEST_F(ObjectControlTest, AnObjectNoContainerKnowsIsMadeForTheRestoreAndFoundAgainByName) {
  vam::KClientCtx& context = Context(writers_);
  StreamObject object({"Writers", "Loose"}, vam::kClassObject, false, &task_);
  EXPECT_EQ(Control(object, IOCMD_ODS_SERVICE_WRITE), SVC_OK);
  EXPECT_EQ(g_made, 1);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"bind Loose", "open Loose", "restore Loose", "close Loose"}));
  EXPECT_EQ(object.record.objectFlags, 0x400u);
  vam::KSysObjImp* made = context.FindObjectHandle("Loose");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(context.GetSysObjectCtx(made), nullptr);
  // The context's own object serves the next restore of that name.
  g_calls.clear();
  StreamObject again({"Writers", "Loose"}, vam::kClassObject, false, &task_);
  EXPECT_EQ(Control(again, IOCMD_ODS_SERVICE_WRITE), SVC_OK);
  EXPECT_EQ(g_made, 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open Loose", "restore Loose", "close Loose"}));
}

TEST_F(ObjectControlTest, AFailedRestoreWithoutAWriterTakesItsObjectAway) {
  vam::KClientCtx& context = Context(writers_);
  g_madeFailure = kFailure;
  StreamObject object({"Writers", "Loose"}, vam::kClassObject, false, &task_);
  EXPECT_EQ(Control(object, IOCMD_ODS_SERVICE_WRITE), kFailure);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"bind Loose", "open Loose", "restore Loose", "close Loose"}));
  EXPECT_EQ(context.FindObjectHandle("Loose"), nullptr);
  // The next restore of the name starts afresh.
  g_madeFailure = 0;
  g_calls.clear();
  EXPECT_EQ(Control(object, IOCMD_ODS_SERVICE_WRITE), SVC_OK);
  EXPECT_EQ(g_made, 2);
}

// ---- Lookups ----

TEST_F(ObjectControlTest, TheDeepestContainerOnThePathIsFound) {
  TestContainer& inner = writers_->Child("Inner");
  struct Row {
    std::vector<std::string> names;
    vam::KSysCntImp const* container;
  } const rows[] = {
      {{"Writers"}, writers_},
      {{"Writers", "Inner"}, &inner},
      {{"Writers", "Inner", "Leaf"}, &inner},
      {{"Writers", "Missing", "Inner"}, writers_},
      {{"Elsewhere", "Writers"}, g_root},
  };
  for (Row const& row : rows) {
    StreamObject object(row.names, vam::kClassContainer, true, &task_);
    EXPECT_EQ(&manager_->FindContainerForPath(&object.record.path), row.container)
        << row.names.size();
  }
}

TEST_F(ObjectControlTest, WithoutATreeNoObjectIsFound) {
  vam::KManager empty;
  StreamObject object({"Writers", "First"}, vam::kClassObject, true, &task_);
  EXPECT_EQ(StatusOf([&] { empty.ObjectControl(&object.record, IOCMD_ODS_SERVICE_READ); }),
            SVC_NOT_FOUND);
}

TEST_F(ObjectControlTest, AnObjectIsSelectedOnce) {
  TestObject& second = writers_->Object("Second");
  std::vector<vam::KSysObjImp*> list;
  manager_->AddSelectedObject(&task_, &list, first_, false);
  manager_->AddSelectedObject(&task_, &list, &second, false);
  manager_->AddSelectedObject(&task_, &list, first_, false);
  EXPECT_EQ(list, (std::vector<vam::KSysObjImp*>{first_, &second}));
}

TEST_F(ObjectControlTest, AnObjectInTheListAlreadyIsNotSelectedInTheCatalogAgain) {
  std::vector<vam::KSysObjImp*> list;
  manager_->AddSelectedObject(&task_, &list, first_, false);
  // The task has no catalog view: a selection that reached the catalog would fail.
  EXPECT_NO_THROW(manager_->AddSelectedObject(&task_, &list, first_, true));
  EXPECT_EQ(list, std::vector<vam::KSysObjImp*>{first_});
}

TEST_F(ObjectControlTest, AnObjectWhoseSelectionCannotBeEnforcedIsNotAdded) {
  osux_fixture::TraceCapture trace;
  std::vector<vam::KSysObjImp*> list;
  // The task has no catalog view to select the object in.
  EXPECT_NE(StatusOf([&] { manager_->AddSelectedObject(&task_, &list, first_, true); }), SVC_OK);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam), "KManager Failed to enforce object selection "));
}

TEST_F(ObjectControlTest, TheObjectsATaskDidNotSelectAreCollectedInTheTreesOrder) {
  TestObject& second = writers_->Object("Second");
  TestObject& own = g_root->Object("Own");
  TestObject& deep = writers_->Child("Inner").Object("Deep");
  // A context's shadow-copy steps run only while its manager's instance does.
  ASSERT_NO_FATAL_FAILURE(StartManager());
  vam::KClientCtx context(Manager(), 0);
  context.InitializeForBackup({&second});
  std::vector<vam::KSysObjImp*> list;
  manager_->CollectUnselectedObjects(&context, &list);
  EXPECT_EQ(list, (std::vector<vam::KSysObjImp*>{&own, first_, &deep}));
}

// ---- The fixed volumes selected for the task ----

TEST_F(ObjectControlTest, AMountPathsCatalogPathIsTheFileSystemContainerAndItsNames) {
  StreamObject host({}, vam::kClassContainer, true, &task_);
  ASSERT_EQ(vam::AppendFileSystemPath(&host.record.path, KB::KString("C:\\mnt\\d\\")), SVC_OK);
  struct Part {
    uint32_t classId;
    uint16_t kind;
    std::string name;
  };
  const std::vector<Part> expected = {{kMachineClass, 0, "HOST"},
                                      {1536, 5, SvcGetMessagePtr(0x2803AE)},
                                      {0, 0, "C:"},
                                      {0, 0, "mnt"},
                                      {0, 0, "d"}};
  ASSERT_EQ(host.record.path.count, expected.size());
  for (uint32_t i = 0; i < expected.size(); ++i) {
    _tagDTBCOMP const* component = nullptr;
    ASSERT_EQ(EntGetPathComponentPtr(&host.record.path, i, &component), SVC_OK);
    EXPECT_EQ(component->classId, expected[i].classId) << i;
    EXPECT_EQ(component->kind, expected[i].kind) << i;
    EXPECT_EQ(std::string(component->name), expected[i].name) << i;
  }
  // A name the catalog's component cannot hold whole is refused.
  StreamObject other({}, vam::kClassContainer, true, &task_);
  EXPECT_EQ(vam::AppendFileSystemPath(&other.record.path,
                                      KB::KString(("C:\\" + std::string(300, 'n')).c_str())),
            SVC_WIN_BUFFER_TOO_SMALL);
}

// The mount paths the task's job selected, as the catalog would answer.
std::vector<std::string> g_selectedPaths;
std::vector<std::string> g_askedPaths;

uint32_t SelectionOf(SVC_HANDLE, KB::KString const& path) {
  const std::string text = static_cast<char const*>(path);
  g_askedPaths.push_back(text);
  const bool selected =
      std::find(g_selectedPaths.begin(), g_selectedPaths.end(), text) != g_selectedPaths.end();
  return selected ? 0x4000000 : 0;
}

class VolumeSelectionTest : public ObjectControlTest {
 protected:
  // C: fixed; D: fixed, also mounted at C:\mnt\d\; E: removable; F: fixed.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"modules", VolumeModules()},
            {"drives", "[drives]\nC=c\nD=d\nE=e\nF=f\n"},
            {"volumeset",
             "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
             "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\nmount=C:\\\\mnt\\\\d\\\\\n"
             "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\ndrive=2\n"
             "[{f0000000-0000-0000-0000-00000000000f}]\nletter=F\n"}};
  }
  void SetUp() override {
    ObjectControlTest::SetUp();
    for (char const* folder : {"c/mnt/d", "d", "e", "f"}) {
      fs::create_directories(fresh_world::Environment::Folder() / folder);
    }
    g_selectedPaths.clear();
    g_askedPaths.clear();
    vam::SetFileSelectionHook(SelectionOf);
  }
  void TearDown() override {
    vam::SetFileSelectionHook(nullptr);
    ObjectControlTest::TearDown();
  }
  static std::vector<std::string> Guids(std::vector<KB::KVolume> const& volumes) {
    std::vector<std::string> guids;
    for (KB::KVolume const& volume : volumes) {
      guids.emplace_back(static_cast<char const*>(volume.GetGuidPath()));
    }
    return guids;
  }
};

TEST_F(VolumeSelectionTest, AVolumeSelectedAtItsSecondMountPathIsAddedOnceAndNonFixedNever) {
  g_selectedPaths = {"C:\\mnt\\d\\", "E:\\"};
  vam::KClientCtx& context = Context();
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(manager_->AddSelectedVolumesToSnapshotSet(0, &context), 1u);
  EXPECT_EQ(Guids(context.GetSelectedVolumes()),
            std::vector<std::string>{"\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\"});
  // The removable drive is not even asked about.
  EXPECT_EQ(std::count(g_askedPaths.begin(), g_askedPaths.end(), "E:\\"), 0);
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVamSnap);
  EXPECT_TRUE(HasLine(lines, "KManager Snapping fixed volume at path C:\\mnt\\d\\"));
  EXPECT_TRUE(HasLine(lines, "KManager Not snapping non-fixed volume at path E:\\"));
}

TEST_F(VolumeSelectionTest, AVolumeSelectedAtBothMountPathsIsCountedOnce) {
  g_selectedPaths = {"C:\\", "D:\\", "C:\\mnt\\d\\"};
  vam::KClientCtx& context = Context();
  EXPECT_EQ(manager_->AddSelectedVolumesToSnapshotSet(0, &context), 2u);
  EXPECT_EQ(Guids(context.GetSelectedVolumes()),
            (std::vector<std::string>{"\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\",
                                      "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\"}));
}

TEST_F(VolumeSelectionTest, WithoutAContextTheVolumesAreOnlyCountedAndNothingIsTraced) {
  g_selectedPaths = {"D:\\", "E:\\", "F:\\"};
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(manager_->AddSelectedVolumesToSnapshotSet(0, nullptr), 2u);
  EXPECT_TRUE(trace.Texts(vam::kTraceVamSnap).empty());
}

// ---- The live path of the file-system agent ----

struct MapRow {
  char const* name;
  bool withTask;
  uint32_t jobClass;
  uint32_t jobOptions;
  uint32_t status;
  char const* output;
};

class MapSnapshotPathTest : public ObjectControlTest,
                            public ::testing::WithParamInterface<MapRow> {};

TEST_P(MapSnapshotPathTest, RestoresAndJobsWithoutShadowCopiesReadTheLivePath) {
  MapRow const& row = GetParam();
  task_.jobClass = row.jobClass;
  bytes::PutU32(task_.jobOptions + 24, row.jobOptions);
  char output[64];
  std::memset(output, 'x', sizeof output);
  const uint32_t status = StatusOf([&] {
    manager_->MapSnapshotPath(row.withTask ? &task_ : nullptr, "C:\\Data", sizeof output, output);
  });
  EXPECT_EQ(status, row.status);
  EXPECT_EQ(std::string(output), row.output);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, MapSnapshotPathTest,
    ::testing::Values(
        MapRow{"AScanWithoutATask", false, 0, 0, SVC_OK, "C:\\Data"},
        MapRow{"ARestoreJob", true, 833, 0, SVC_OK, "C:\\Data"},
        MapRow{"AJobWithoutShadowCopies", true, vam::kJobClassBackup, 0x400, SVC_OK, "C:\\Data"},
        // A backup's path goes into its snapshot, through its context.
        MapRow{"ABackupWithoutAContext", true, vam::kJobClassBackup, 0, SVC_NOT_FOUND, ""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ObjectControlTest, AMappedPathThatDoesNotFitIsRefusedAndNotCut) {
  char output[8];
  std::memset(output, 'x', sizeof output);
  EXPECT_EQ(StatusOf([&] { manager_->MapSnapshotPath(nullptr, "C:\\Data\\a", 8, output); }),
            SVC_WIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(output), "");
  EXPECT_EQ(StatusOf([&] { manager_->MapSnapshotPath(nullptr, "C:\\Data", 8, output); }), SVC_OK);
  EXPECT_EQ(std::string(output), "C:\\Data");
}

// A backup task's snapshot of C:, taken through its context, which the manager keeps.
TEST_F(ObjectControlTest, ABackupsLivePathGoesIntoItsSnapshotUnlessItsShadowCopiesAreOff) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  struct Row {
    uint32_t optionWord;
    bool snapped;
  } const rows[] = {{0, true}, {0x400, false}};
  for (Row const& row : rows) {
    _tagODSTSK* task = NewTask(vam::kJobClassBackup, 0, row.optionWord);
    ASSERT_NE(task, nullptr);
    auto context = std::make_unique<vam::KClientCtx>(Manager(), task->handle);
    context->InitializeForBackup({});
    context->AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
    context->CreateSnapshot();
    Manager()->StoreClientCtx(task->handle, std::move(context), nullptr);
    char output[512] = {};
    Manager()->MapSnapshotPath(task, "C:\\", sizeof output, output);
    const std::string mapped = output;
    if (row.snapped) {
      EXPECT_EQ(mapped.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u)
          << mapped;
    } else {
      EXPECT_EQ(mapped, "C:\\");
    }
    Manager()->DeleteClientCtx(task->handle, nullptr);
    ReleaseTask(task);
  }
}

// As the file-system agent asks through class 128: task, mode, live path, capacity, output.
TEST_F(ObjectControlTest, TheDriverAnswersTheFileSystemAgentsMappingInItsOutput) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  struct Row {
    uint32_t capacity;
    uint32_t status;
    char const* output;
  } const rows[] = {{64, SVC_OK, "D:\\src"}, {6, SVC_WIN_BUFFER_TOO_SMALL, ""}};
  for (Row const& row : rows) {
    char output[64];
    std::memset(output, 'x', sizeof output);
    output[sizeof output - 1] = 0;
    std::vector<SVC_VARIANT> arguments(5);
    arguments[0].type = SVC_VT_POINTER;  // a scan's: no task
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = 1;
    arguments[2].type = SVC_VT_PUTF8;
    arguments[2].value.text = "D:\\src";
    arguments[3].type = SVC_VT_NUMBER;
    arguments[3].value.u32 = row.capacity;
    arguments[4].type = SVC_VT_PUTF8;
    arguments[4].value.text = output;
    EXPECT_EQ(Command(vam::kIoMapSnapshotPath, &arguments), row.status) << row.capacity;
    EXPECT_EQ(std::string(output), row.output) << row.capacity;
  }
}

// Both marks: every build takes its recovery branch, and the mapping is Windows PE's.
TEST_F(ObjectControlTest, InTheRecoveryEnvironmentThePathGoesWhereItsVolumeNowLies) {
  vam_test::SetRecoveryMarks({true, true});
  SvcGetGlobal()->GetWinpeUtil().AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("E:\\"));
  // Even a restore job's path, which is otherwise left as it is.
  task_.jobClass = 833;
  char output[64] = {};
  manager_->MapSnapshotPath(&task_, "C:\\Data", sizeof output, output);
  EXPECT_EQ(std::string(output), "E:\\Data");
}

}  // namespace
