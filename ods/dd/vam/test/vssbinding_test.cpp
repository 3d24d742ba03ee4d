// The writers' containers binding their objects to the writers the world's shadow-copy service
// lists: one object per writer instance in the whole tree, per handled component, or per
// component of the container's logical path, each named as its container names it; the refresh
// that keeps objects a client holds, drops writers' objects left unbound and pauses the size
// thread meanwhile; and the product's creators of these classes.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dtb/records.h"
#include "kacdlwcntimp.h"
#include "kclassfactory.h"
#include "kdfscntimp.h"
#include "kfrscntimp.h"
#include "khypervcntimp.h"
#include "kobjectfiltermanager.h"
#include "krootcntimp.h"
#include "ksqlcntimp.h"
#include "ksysstatecntimp.h"
#include "kvsscntimp.h"
#include "kvssobjimp.h"
#include "kvssobjptr.h"
#include "osux_fixture.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace {

using vam_test::Entry;
using vam_test::StatusOf;
using vam_test::WriterSection;

constexpr char kWriterA[] = "{AAAAAAAA-0000-0000-0000-00000000000A}";
constexpr char kWriterB[] = "{AAAAAAAA-0000-0000-0000-00000000000B}";
constexpr char kInstanceA1[] = "{11111111-0000-0000-0000-0000000000A1}";
constexpr char kInstanceA2[] = "{11111111-0000-0000-0000-0000000000A2}";
constexpr char kInstanceB[] = "{11111111-0000-0000-0000-0000000000B1}";
// The registry writer of the manager's system-state table.
constexpr char kRegistryWriter[] = "{AFBAB4A2-367D-4D15-A586-71DBB18F8485}";
constexpr uint32_t kRegistryName = 0x390004;
constexpr uint32_t kUnbindFailure = 5080;

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// The world's files escape a backslash with another.
std::string Escaped(char const* text) {
  std::string escaped;
  for (char const* c = text; *c != 0; ++c)
    escaped += *c == '\\' ? std::string(2, '\\') : std::string(1, *c);
  return escaped;
}

std::string Component(char const* logicalPath, char const* name, char const* caption) {
  return std::string("[component]\ntype=1\nlogicalPath=") + Escaped(logicalPath) +
         "\nname=" + name + "\ncaption=" + caption + "\n";
}

// What the objects saw when the containers unbound them: whether the size thread was paused.
std::vector<bool> g_pausedAtUnbind;
// While set, an unbind fails.
bool g_unbindFails = false;

// A writer's object as the factory makes it from its entry, quiet in every task step.
class BindObject : public vam_test::QuietObject<vam::KVssObjImp> {
 public:
  using QuietObject::QuietObject;
  void Unbind() override {
    g_pausedAtUnbind.push_back(GetManager()->GetFilterManager().IsPaused());
    if (g_unbindFails) {
      throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), kUnbindFailure,
                       KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "BindObject::Unbind", nullptr);
    }
    QuietObject::Unbind();
  }
};

// An object that is no writer's.
class PlainObject : public vam_test::QuietObject<vam::KSysObjImp> {
 public:
  PlainObject(vam::KManager* manager, vam::KSysCntImp* owner, KB::KString const& name)
      : QuietObject(manager, owner, name, "PlainObject") {}
};

constexpr char kLegacyClass[] = "KEvtLogObjImp";

std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager* manager, vam::KSysCntImp* owner,
                                            vam::ObjectEntry const& entry,
                                            KB::KString const& name) {
  if (entry.className == KB::KString(kLegacyClass)) {
    return std::make_unique<PlainObject>(manager, owner, name);
  }
  if (entry.className == KB::KString("KVssObjImp")) {
    return std::make_unique<BindObject>(manager, owner, entry, name, "BindObject");
  }
  return nullptr;
}

// In place of the manager's table's root entry.
vam::ContainerEntry g_rootEntry;

std::unique_ptr<vam::KSysCntImp> MakeContainer(vam::KManager* manager, vam::KSysCntImp* owner,
                                               vam::ContainerEntry const& entry) {
  if (owner == nullptr) return std::make_unique<vam::KRootCntImp>(manager, nullptr, g_rootEntry);
  return vam::BuiltInContainer(manager, owner, entry);
}

vam::ObjectEntry Row(char const* writer, char const* className = "KVssObjImp",
                     char const* name = "") {
  vam::ObjectEntry row;
  if (writer != nullptr) row.writerId = Id(writer);
  row.name = name;
  row.className = className;
  return row;
}

// An object's name, the instance it is bound to ("" unbound) and the components it holds
// (empty: all of the writer's).
struct Bound {
  std::string name;
  std::string instance;
  bool operator==(Bound const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Bound const& bound) {
  return out << bound.name << "@" << bound.instance;
}

class BindingTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"vss", Writers()}};
  }
  virtual std::string Writers() const = 0;

  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    loaded_ = true;
    g_pausedAtUnbind.clear();
    g_unbindFails = false;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  }
  void TearDown() override {
    manager_.reset();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    if (loaded_) {
      EXPECT_EQ(SvcUnloadMessage(vam::kMessageGroup), SVC_OK);
    }
    VamTest::TearDown();
  }

  // The tree of the root entry, bound to the world's writers by the manager's first refresh.
  void Build(vam::ContainerEntry root) {
    g_rootEntry = std::move(root);
    manager_ = std::make_unique<vam::KManager>(MakeObject, MakeContainer);
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    manager_->RefreshUnboundWriters();
  }
  vam::KRootCntImp& Root() { return manager_->GetRootContainer(); }
  vam::KSysCntImp& At(char const* first, char const* second = nullptr) {
    vam::KSysCntImp* container = Root().FindSysContainer(first);
    if (second != nullptr) container = container->FindSysContainer(second);
    return *container;
  }
  // The container's own objects, in order.
  static std::vector<Bound> Objects(vam::KSysCntImp& container) {
    std::vector<vam::KSysObjImp*> all;
    container.GetAvailableObjects(&all);
    std::vector<Bound> bound;
    for (vam::KSysObjImp* object : all) {
      if (object->GetParent() != &container) continue;
      auto* vss = dynamic_cast<vam::KVssObjImp*>(object);
      std::string instance;
      if (vss != nullptr && vss->IsBound()) instance = vss->GetInstanceId().GetString();
      bound.push_back({static_cast<char const*>(object->GetName()), instance});
    }
    return bound;
  }
  static vam::KVssObjImp& Object(vam::KSysCntImp& container, char const* name) {
    return *dynamic_cast<vam::KVssObjImp*>(container.FindSysObject(KB::KString(name)));
  }
  // The instance id as the objects' GUID text gives it.
  static std::string Text(char const* id) { return std::string(Id(id).GetString()); }

  std::unique_ptr<vam::KManager> manager_;
  bool loaded_ = false;
};

// ---- One object per writer instance ----

class InstanceBindingTest : public BindingTest {
 protected:
  std::string Writers() const override {
    return WriterSection(kInstanceA1, kWriterA, "Alpha One") +
           WriterSection(kInstanceA2, kWriterA, "Alpha Two") +
           WriterSection(kInstanceB, kWriterB, "directory (inst1) Writer");
  }
};

TEST_F(InstanceBindingTest, AnInstanceIsBoundOnceInTheWholeTreeAndARefreshKeepsItSo) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {},
                                      {Entry("First", "KSqlCntImp", {Row(kWriterA)}),
                                       Entry("Second", "KSqlCntImp", {Row(kWriterA)}),
                                       Entry("Plain", "KVssCntImp", {Row(kWriterA)})})));
  const std::vector<Bound> first = {{"Alpha One", Text(kInstanceA1)},
                                    {"Alpha Two", Text(kInstanceA2)}};
  EXPECT_EQ(Objects(At("First")), first);
  // Every instance is bound already; a container of mode 0 binds nothing at all.
  EXPECT_TRUE(Objects(At("Second")).empty());
  EXPECT_TRUE(Objects(At("Plain")).empty());
  EXPECT_TRUE(manager_->IsWriterBound(Id(kInstanceA2)));
  EXPECT_FALSE(manager_->IsWriterBound(Id(kInstanceB)));
  // The same objects are unbound and bound again, none added anywhere.
  Root().RefreshWriterBindings();
  EXPECT_EQ(Objects(At("First")), first);
  EXPECT_TRUE(Objects(At("Second")).empty());
  EXPECT_EQ(g_pausedAtUnbind.size(), 2u);
}

TEST_F(InstanceBindingTest, TheObjectIsNamedAsTheContainerNamesTheWriter) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {},
                                      {Entry("Directory", "KAcdLwCntImp", {Row(kWriterB)}),
                                       Entry("Server", "KSqlCntImp", {Row(kWriterB)})})));
  EXPECT_EQ(Objects(At("Directory")), (std::vector<Bound>{{"inst1", Text(kInstanceB)}}));
  // Bound already in the tree: the server container makes none under the writer's name.
  EXPECT_TRUE(Objects(At("Server")).empty());
}

class SystemStateBindingTest : public BindingTest {
 protected:
  std::string Writers() const override {
    return WriterSection(kInstanceA1, kRegistryWriter, "Registry Writer");
  }
};

TEST_F(SystemStateBindingTest, ASystemStateWriterBindsTheObjectNamedByItsTableEntry) {
  ASSERT_NO_FATAL_FAILURE(Build(
      Entry("", "KRootCntImp", {}, {Entry("State", "KSysStateCntImp", {Row(kRegistryWriter)})})));
  const char* registry = SvcGetMessagePtr(kRegistryName);
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(Objects(At("State")), (std::vector<Bound>{{registry, Text(kInstanceA1)}}));
  EXPECT_NE(std::string(registry), "Registry Writer");
}

TEST_F(InstanceBindingTest, AnObjectOfTheNameThatIsNoWritersObjectBindsNothing) {
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  ASSERT_NO_FATAL_FAILURE(Build(Entry(
      "", "KRootCntImp", {},
      {Entry("First", "KSqlCntImp", {Row(nullptr, kLegacyClass, "Alpha One"), Row(kWriterA)})})));
  // The legacy object keeps its name; the second instance gets an object of its own.
  EXPECT_EQ(Objects(At("First")),
            (std::vector<Bound>{{"Alpha One", ""}, {"Alpha Two", Text(kInstanceA2)}}));
  EXPECT_FALSE(manager_->IsWriterBound(Id(kInstanceA1)));
  EXPECT_TRUE(vam_test::HasLine(
      trace.Texts(vam::kTraceCritical),
      "KSqlCntImp Unexpected found object, non-vss based, writer name Alpha One"));
}

TEST_F(InstanceBindingTest, DisabledEntriesAreSkippedAndAnEntryThatCannotBeMadeStopsNoOther) {
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  vam::ObjectEntry disabled = Row(kWriterB);
  disabled.flags = vam::kEntryDisabled;
  ASSERT_NO_FATAL_FAILURE(Build(Entry(
      "", "KRootCntImp", {},
      // No object of the first class is built; the disabled row's writer is listed too.
      {Entry("First", "KSqlCntImp", {Row(kWriterA, "KComObjImp"), disabled, Row(kWriterB)})})));
  EXPECT_EQ(Objects(At("First")),
            (std::vector<Bound>{{"directory (inst1) Writer", Text(kInstanceB)}}));
  const std::vector<std::string> lines = trace.Texts(vam::kTraceCritical);
  EXPECT_TRUE(vam_test::HasLine(lines, "KSqlCntImp Failed to bind writer Alpha One"));
  EXPECT_TRUE(vam_test::HasLine(lines, "KSqlCntImp Failed to bind writer Alpha Two"));
}

// ---- One object per component ----

class ComponentBindingTest : public BindingTest {
 protected:
  std::string Writers() const override {
    return WriterSection(kInstanceA1, kWriterA, "Replication") +
           Component("Sets\\One", "one", "Set One") + Component("Sets\\Two", "two", "") +
           Component("Sets\\Sysvol", "sysvol", "SYSVOL Share") +
           Component("Sets\\Lower", "lower", "sysvol share") +
           WriterSection(kInstanceB, kWriterB, "Database Server") +
           Component("HOST\\INST1", "Db1", "First database") +
           Component("HOST\\INST2", "Db3", "Third database") +
           Component("HOST\\INST1", "Db2", "Second database");
  }
};

// Whether the object holds exactly the component of that name of the writer.
bool HoldsOnly(vam::KVssObjImp const& object, vam::KWriter const& writer, char const* name) {
  for (vam::KComponentRef const& component : writer.GetComponents()) {
    const bool wanted = component->GetName() == KB::KString(name);
    if (object.IsComponentSelected(*component) != wanted) return false;
  }
  return true;
}

TEST_F(ComponentBindingTest, ModeOneBindsEveryHandledComponentByCaptionElseLogicalPath) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry(
      "", "KRootCntImp", {},
      {Entry("Files", "KFrsCntImp", {Row(kWriterA)}), Entry("Dfs", "KDfsCntImp", {Row(kWriterA)}),
       Entry("NoSysvol", "KDfsCntImp", {Row(kWriterB)})})));
  const std::string a = Text(kInstanceA1);
  EXPECT_EQ(Objects(At("Files")),
            (std::vector<Bound>{
                {"Set One", a}, {"Sets\\Two", a}, {"SYSVOL Share", a}, {"sysvol share", a}}));
  // Only the SYSVOL share's folder, its caption exactly; a writer without it binds nothing.
  EXPECT_EQ(Objects(At("Dfs")), (std::vector<Bound>{{"SYSVOL Share", a}}));
  EXPECT_TRUE(Objects(At("NoSysvol")).empty());
  vam::KWriter const& writer = *manager_->GetListingCtx().GetWriters()[0];
  EXPECT_TRUE(HoldsOnly(Object(At("Files"), "Sets\\Two"), writer, "two"));
  EXPECT_TRUE(HoldsOnly(Object(At("Dfs"), "SYSVOL Share"), writer, "sysvol"));
}

TEST_F(ComponentBindingTest, ModeThreeBindsOnlyTheComponentsOfTheContainersLogicalPath) {
  vam::ContainerEntry instance = Entry("INST1", "KSqlInsCntImp", {Row(kWriterB)});
  instance.componentPath = "HOST\\INST1";
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {}, {instance})));
  const std::string b = Text(kInstanceB);
  // Each database by its name, not its caption.
  EXPECT_EQ(Objects(At("INST1")), (std::vector<Bound>{{"Db1", b}, {"Db2", b}}));
  vam::KWriter const& writer = *manager_->GetListingCtx().GetWriters()[1];
  EXPECT_TRUE(HoldsOnly(Object(At("INST1"), "Db2"), writer, "Db2"));
}

TEST_F(ComponentBindingTest, TheServerMakesOneInstanceContainerPerInstanceAndARefreshAddsNone) {
  // The instances' entry: its writer's components name the instances.
  vam::ContainerEntry instances = Entry("", "KSqlInsCntImp", {Row(kWriterB)});
  instances.writerId = Id(kWriterB);
  ASSERT_NO_FATAL_FAILURE(
      Build(Entry("", "KRootCntImp", {}, {Entry("Server", "KSqlCntImp", {}, {instances})})));
  const std::string b = Text(kInstanceB);
  auto names = [&] {
    std::vector<std::string> children;
    std::vector<vam::KSysObjImp*> all;
    At("Server").GetAvailableObjects(&all);
    for (vam::KSysObjImp* object : all) {
      const std::string parent = static_cast<char const*>(object->GetParent()->GetName());
      children.push_back(parent + "/" + static_cast<char const*>(object->GetName()));
    }
    return children;
  };
  const std::vector<std::string> expected = {"INST1/Db1", "INST1/Db2", "INST2/Db3"};
  EXPECT_EQ(names(), expected);
  vam::KSysCntImp& first = At("Server", "INST1");
  EXPECT_EQ(std::string(first.GetContainerInfo()->componentPath), "HOST\\INST1");
  EXPECT_EQ(std::string(At("Server", "INST2").GetContainerInfo()->componentPath), "HOST\\INST2");
  Root().RefreshWriterBindings();
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(&At("Server", "INST1"), &first);
  EXPECT_EQ(Objects(first), (std::vector<Bound>{{"Db1", b}, {"Db2", b}}));
}

// ---- The refresh ----

class RefreshTest : public InstanceBindingTest {
 protected:
  void BuildOne() {
    ASSERT_NO_FATAL_FAILURE(Build(Entry(
        "", "KRootCntImp", {},
        {Entry("First", "KSqlCntImp", {Row(kWriterA), Row(nullptr, kLegacyClass, "Legacy")})})));
  }
  // A writer's object of the container no writer lists: its instance went.
  void AddStale(char const* name, char const* instance) {
    auto object = std::make_unique<BindObject>(manager_.get(), &At("First"), Row(kWriterA), name,
                                               "BindObject");
    if (instance != nullptr) object->Bind(Id(instance), vam::KComponentRef());
    At("First").AddSysObject(std::move(object));
  }
};

TEST_F(RefreshTest, WritersObjectsLeftUnboundGoAndObjectsOfNoWriterStay) {
  ASSERT_NO_FATAL_FAILURE(BuildOne());
  ASSERT_NO_FATAL_FAILURE(AddStale("Gone", "{11111111-0000-0000-0000-0000000000FF}"));
  ASSERT_NO_FATAL_FAILURE(AddStale("Never bound", nullptr));
  Root().RefreshWriterBindings();
  EXPECT_EQ(Objects(At("First")), (std::vector<Bound>{{"Legacy", ""},
                                                      {"Alpha One", Text(kInstanceA1)},
                                                      {"Alpha Two", Text(kInstanceA2)}}));
  // Every writer's object was unbound with the size thread paused, and it runs again.
  EXPECT_EQ(g_pausedAtUnbind, std::vector<bool>(4, true));
  EXPECT_FALSE(manager_->GetFilterManager().IsPaused());
}

TEST_F(RefreshTest, AnObjectAClientHoldsStaysBoundAndInTheList) {
  ASSERT_NO_FATAL_FAILURE(BuildOne());
  ASSERT_NO_FATAL_FAILURE(AddStale("Held", "{11111111-0000-0000-0000-0000000000FF}"));
  vam::KSysObjPtr held = At("First").FindSysObject(&Object(At("First"), "Held"));
  osux_fixture::TraceCapture trace;
  Root().RefreshWriterBindings();
  EXPECT_EQ(Objects(At("First")),
            (std::vector<Bound>{{"Legacy", ""},
                                {"Alpha One", Text(kInstanceA1)},
                                {"Alpha Two", Text(kInstanceA2)},
                                {"Held", Text("{11111111-0000-0000-0000-0000000000FF}")}}));
  EXPECT_TRUE(vam_test::HasLine(trace.Texts(vam::kTraceVam),
                                "KSqlCntImp Not unbinding object /First/Held in use by someone "
                                "else (2) time(s)"));
  // Once let go, the next refresh drops it.
  held = vam::KSysObjPtr(static_cast<vam::KSysObjImp const*>(nullptr));
  Root().RefreshWriterBindings();
  EXPECT_EQ(Objects(At("First")).size(), 3u);
  EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(At("First").FindSysObject(KB::KString("Held"))); }),
            SVC_NOT_FOUND);
}

// A writer's object whose context, as the size thread makes it, first has the writers
// refreshed: another thread's scan refreshing while the size pass works on the objects it
// collected.
class RefreshingObject : public BindObject {
 public:
  using BindObject::BindObject;
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client,
                                                   _tagODSTSK* task) override {
    if (refresh) std::exchange(refresh, nullptr)();
    return BindObject::CreateObjectCtx(client, task);
  }
  static inline std::function<void()> refresh;
};

TEST_F(RefreshTest, AnObjectTheSizePassCollectedStaysUntilThePassEnds) {
  ASSERT_NO_FATAL_FAILURE(BuildOne());
  auto stale = std::make_unique<RefreshingObject>(manager_.get(), &At("First"), Row(kWriterA),
                                                  "Stale", "RefreshingObject");
  stale->Bind(Id("{11111111-0000-0000-0000-0000000000FF}"), vam::KComponentRef());
  At("First").AddSysObject(std::move(stale));
  RefreshingObject::refresh = [&] { Root().RefreshWriterBindings(); };
  osux_fixture::TraceCapture trace;
  // Without the pass's own pin the refresh deletes the object inside its own call. Kept, the
  // object's writer is gone all the same, so no context of it can be made and the pass ends so.
  EXPECT_EQ(StatusOf([&] { manager_->GetFilterManager().ProcessObjects(); }), SVC_NOT_FOUND);
  EXPECT_EQ(RefreshingObject::refresh, nullptr);
  EXPECT_TRUE(vam_test::HasLine(trace.Texts(vam::kTraceVam),
                                "KSqlCntImp Not unbinding object /First/Stale in use by someone "
                                "else (2) time(s)"));
  // The pass let it go, so the next refresh drops it.
  Root().RefreshWriterBindings();
  EXPECT_EQ(StatusOf([&] { SUP_IGNORE_STATUS(At("First").FindSysObject(KB::KString("Stale"))); }),
            SVC_NOT_FOUND);
}

TEST_F(RefreshTest, AFailedRefreshRunsTheSizeThreadAgainThenThrowsItsError) {
  ASSERT_NO_FATAL_FAILURE(BuildOne());
  g_unbindFails = true;
  EXPECT_EQ(StatusOf([&] { Root().RefreshWriterBindings(); }), kUnbindFailure);
  EXPECT_EQ(g_pausedAtUnbind, std::vector<bool>{true});
  EXPECT_FALSE(manager_->GetFilterManager().IsPaused());
}

// ---- The product's creators ----

class CreatorsTest : public BindingTest {
 protected:
  std::string Writers() const override { return ""; }
};

TEST_F(CreatorsTest, EachContainerClassOfTheTableIsMadeWithItsBindingModeAndBundleType) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {})));
  struct Case {
    char const* className;
    uint32_t mode;
    uint32_t bundleType;
  };
  const Case cases[] = {
      {"KVssCntImp", 0, 0},    {"KFrsCntImp", 1, 3},      {"KDfsCntImp", 1, 4},
      {"KHyperVCntImp", 1, 0}, {"KAcdLwCntImp", 2, 5},    {"KSqlCntImp", 2, 0},
      {"KSqlInsCntImp", 3, 0}, {"KSysStateCntImp", 2, 1}, {"KExcCntImp", 0, 6},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.className);
    const vam::ContainerEntry entry = Entry("Made", c.className, {Row(nullptr, kLegacyClass, "o")});
    std::unique_ptr<vam::KSysCntImp> made = vam::BuiltInContainer(manager_.get(), &Root(), entry);
    auto* vss = dynamic_cast<vam::KVssCntImp*>(made.get());
    ASSERT_NE(vss, nullptr);
    EXPECT_EQ(vss->GetBindingMode(), c.mode);
    EXPECT_EQ(vss->GetBundleType(), c.bundleType);
    EXPECT_EQ(vss->GetConfigPageId(), 0x280C0000u + c.bundleType);
    EXPECT_EQ(std::string(vss->GetContainerInfo()->className), c.className);
  }
  EXPECT_NE(dynamic_cast<vam::KRootCntImp*>(
                vam::BuiltInContainer(manager_.get(), nullptr, Entry("", "KRootCntImp", {})).get()),
            nullptr);
  // Classes the module does not build: traced as unknown, 36.
  for (char const* name : {"KNoSuchCntImp", "kvsscntimp", ""}) {
    EXPECT_EQ(
        StatusOf([&] {
          SUP_IGNORE_STATUS(vam::BuiltInContainer(manager_.get(), &Root(), Entry("x", name, {})));
        }),
        SVC_BAD_ARGUMENT)
        << name;
  }
}

TEST_F(CreatorsTest, TheServerContainerReadsNoDocumentOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {})));
  std::unique_ptr<vam::KSysCntImp> made =
      vam::BuiltInContainer(manager_.get(), &Root(), Entry("Server", "KSqlCntImp", {}));
  // Its instance containers read theirs; it touches neither a record nor a context.
  EXPECT_EQ(StatusOf([&] { made->ObjectPutData(nullptr, nullptr); }), SVC_OK);
}

TEST_F(CreatorsTest, TheVirtualMachinesRecordCarriesBundleTypeTwo) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {})));
  std::unique_ptr<vam::KSysCntImp> made =
      vam::BuiltInContainer(manager_.get(), &Root(),
                            Entry("Machines", "KHyperVCntImp", {Row(nullptr, kLegacyClass, "o")}));
  made->PopulateContainer();
  _tagDTBOBJECT record{};
  made->PopulateObject(&record);
  EXPECT_EQ(record.kind, 2u);
  EXPECT_EQ(record.classId, vam::kClassContainer);
  EXPECT_EQ(made->GetBundleType(), 0u);
}

TEST_F(CreatorsTest, APlainWritersObjectIsMadeFromItsEntry) {
  ASSERT_NO_FATAL_FAILURE(Build(Entry("", "KRootCntImp", {})));
  vam::ObjectEntry entry = Row(kWriterA, "KVssObjImp", "Entry name");
  entry.bundleType = 22;
  entry.typeValue = 608;
  std::unique_ptr<vam::KSysObjImp> made =
      vam::BuiltInObject(manager_.get(), &Root(), entry, KB::KString("Given name"));
  auto* vss = dynamic_cast<vam::KVssObjImp*>(made.get());
  ASSERT_NE(vss, nullptr);
  EXPECT_EQ(std::string(vss->GetName()), "Given name");
  EXPECT_EQ(vss->GetBundleType(), 22u);
  EXPECT_EQ(vss->GetCatalogOptions(), 608u);
  EXPECT_EQ(vss->GetParent(), &Root());
  EXPECT_EQ(std::string(vss->GetWriterId().GetString()), Text(kWriterA));
  EXPECT_FALSE(vss->IsBound());
  for (char const* name : {"KNoSuchObjImp", "kvssobjimp", ""}) {
    EXPECT_EQ(StatusOf([&] {
                SUP_IGNORE_STATUS(vam::BuiltInObject(manager_.get(), &Root(), Row(kWriterA, name),
                                                     KB::KString("n")));
              }),
              SVC_BAD_ARGUMENT)
        << name;
  }
}

// ---- Names ----

TEST(InstanceNameOfWriterTest, TheTextBetweenTheParenthesesNamesTheInstance) {
  struct Case {
    char const* writer;
    char const* object;
  };
  const Case cases[] = {
      {"directory (inst1) Writer", "inst1"},
      {"Plain Writer", "Plain Writer"},
      {"only ( open", "only ( open"},
      {"only ) close", "only ) close"},
      {"(inst)", "inst"},
      {"a (b) c) d", "b"},
      // A ")" before the "(" is all that is left after the cut.
      {"x) y (z", "z"},
      // Every copy of the first part goes.
      {"w (w (v) tail", "v"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(std::string(vam::InstanceNameOfWriter(KB::KString(c.writer))), c.object) << c.writer;
  }
}

}  // namespace
