// The root of the manager's tree over test objects and containers the class factory makes: the
// custom connectors the instance's section names come before the table's root objects, a
// configuration page reaches the top-level container that owns it, and a writer instance is
// found bound below any depth of writers' containers; and the manager's tree hung from it.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dtb/path.h"
#include "kclassfactory.h"
#include "krootcntimp.h"
#include "kvsscntimp.h"
#include "ods/classdrv.h"
#include "osux_fixture.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace {

using vam_test::Entry;
using vam_test::StatusOf;

constexpr char kConnectorClass[] = "KCustomOfsObjImp";
constexpr char kTableClass[] = "KEvtLogObjImp";
constexpr char kPlainClass[] = "KZelOfsObjImp";
constexpr char kInstanceName[] = "v601";
constexpr uint32_t kExchangePage = 0x280C0006;

// What the factory was asked to make, in order: class, name, and whether the root asked.
struct Made {
  std::string className;
  std::string name;
  bool byRoot;
};
std::vector<Made> g_made;
// A connector of this name cannot be made.
constexpr char kUnmakeable[] = "Unmakeable";

// An object that is no writer's.
class PlainObject : public vam_test::QuietObject<vam::KSysObjImp> {
 public:
  explicit PlainObject(KB::KString const& name)
      : QuietObject(nullptr, nullptr, name, "PlainObject") {}
};

// A writer's object that a scan lists with the node's own record.
class ListedObject : public vam_test::NamedObject {
 public:
  using NamedObject::NamedObject;
  void PopulateObject(_tagDTBOBJECT* record) override { KSysImpBase::PopulateObject(record); }
};

std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager* manager, vam::KSysCntImp* owner,
                                            vam::ObjectEntry const& entry,
                                            KB::KString const& name) {
  g_made.push_back({static_cast<char const*>(entry.className), static_cast<char const*>(name),
                    dynamic_cast<vam::KRootCntImp*>(owner) != nullptr});
  if (name == KB::KString(kUnmakeable)) return nullptr;
  if (entry.className == KB::KString(kPlainClass)) return std::make_unique<PlainObject>(name);
  // A writer's object that a writers' container binds traces its binding with the manager's.
  if (entry.className == KB::KString("KVssObjImp")) {
    return std::make_unique<vam_test::NamedObject>(name, entry.writerId, manager);
  }
  return std::make_unique<ListedObject>(name);
}

// A top-level container with a configuration page of its own (bundle type 6), which records
// what reaches it.
struct ConfigCall {
  std::string container;
  uint32_t type;
  uint32_t pageId;
  uint32_t third;
  void* page;
  std::string text;
  uint32_t sixth;
  uint32_t seventh;
};
std::vector<ConfigCall> g_config;

class PagedContainer : public vam::KSysCntImp {
 public:
  PagedContainer(vam::KManager* manager, vam::KSysCntImp* owner, vam::ContainerEntry const& entry)
      : KSysCntImp(manager, owner, entry, "PagedContainer") {
    m_configPageSize = 256;
  }
  uint32_t GetBundleType() const override { return 6; }
  void ObjectConfig(uint32_t type, uint32_t pageId, uint32_t third, void* page, char const* text,
                    uint32_t sixth, uint32_t seventh) override {
    g_config.push_back({static_cast<char const*>(GetName()), type, pageId, third, page,
                        text != nullptr ? text : "", sixth, seventh});
  }
};

// In place of the manager's table's root entry while set.
vam::ContainerEntry const* g_rootEntry = nullptr;

// Writers' containers for "KVssCntImp", plain ones for "KSysStateCntImp", paged ones for
// "KExcCntImp", the root for "KRootCntImp".
std::unique_ptr<vam::KSysCntImp> MakeContainer(vam::KManager* manager, vam::KSysCntImp* owner,
                                               vam::ContainerEntry const& entry) {
  const KB::KString& name = entry.className;
  if (name == KB::KString("KRootCntImp")) {
    return std::make_unique<vam::KRootCntImp>(manager, owner,
                                              g_rootEntry != nullptr ? *g_rootEntry : entry);
  }
  if (name == KB::KString("KVssCntImp")) {
    return std::make_unique<vam::KVssCntImp>(manager, owner, entry);
  }
  if (name == KB::KString("KExcCntImp")) {
    return std::make_unique<PagedContainer>(manager, owner, entry);
  }
  // A container that binds one object per writer instance.
  if (name == KB::KString("KSqlCntImp")) return vam::BuiltInContainer(manager, owner, entry);
  return std::make_unique<vam::KSysCntImp>(manager, owner, entry, "KSysCntImp");
}

vam::ObjectEntry Row(char const* name, char const* className = kTableClass) {
  vam::ObjectEntry row;
  row.name = name;
  row.className = className;
  return row;
}

// The root entry as the manager's table has it: the connectors' template (no name) among the
// root's own rows, and one top-level container.
vam::ContainerEntry RootEntry(bool withTemplate = true) {
  std::vector<vam::ObjectEntry> rows = {Row("Event logs")};
  if (withTemplate) rows.push_back(Row("", kConnectorClass));
  rows.push_back(Row("System files"));
  return Entry("", "KRootCntImp", rows, {Entry("Top", "KSysStateCntImp", {Row("Inside")})});
}

std::vector<std::string> Names(std::vector<vam::KSysObjImp*> const& objects) {
  std::vector<std::string> names;
  for (vam::KSysObjImp* object : objects) names.emplace_back(object->GetName());
  return names;
}

class RootCntImpTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    g_made.clear();
    g_config.clear();
    manager_ = std::make_unique<vam::KManager>(MakeObject, MakeContainer);
    _tagSYSINS* instance = *manager_;
    std::strcpy(instance->name, kInstanceName);
  }
  void TearDown() override {
    root_.reset();
    manager_.reset();
    g_rootEntry = nullptr;
    VamTest::TearDown();
  }

  // The product configuration as the fixture made it, with the instance's section holding the
  // value given (none: no key).
  void Configure(char const* connectors) {
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    const std::filesystem::path path =
        std::filesystem::path(directory) / SvcGetOEMDataEx()->inifile;
    if (!original_) {
      std::ifstream in(path);
      original_ = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream profile(path, std::ios::trunc);
    profile << *original_ << "\n[" << kInstanceName << "]\n";
    if (connectors != nullptr) profile << "customConnectors=" << connectors << "\n";
    // Another instance's connectors are not this one's.
    profile << "\n[v602]\ncustomConnectors=Other\n";
    ASSERT_TRUE(profile.good());
  }

  vam::KRootCntImp& Build(vam::ContainerEntry const& entry) {
    std::unique_ptr<vam::KSysCntImp> made = manager_->Factory().InstantiateSysCnt(nullptr, entry);
    root_.reset(dynamic_cast<vam::KRootCntImp*>(made.release()));
    EXPECT_NE(root_, nullptr);
    return *root_;
  }

  std::vector<std::string> RootObjects() {
    std::vector<vam::KSysObjImp*> objects;
    root_->GetAvailableObjects(&objects);
    return Names(objects);
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KRootCntImp> root_;
  std::optional<std::string> original_;
};

// ---- Custom connectors ----

TEST_F(RootCntImpTest, TheConnectorsNamedInTheInstancesSectionComeBeforeTheTablesRootObjects) {
  struct Case {
    char const* value;  // null: no key
    std::vector<std::string> connectors;
  };
  const Case cases[] = {
      {"A,B", {"A", "B"}}, {",A", {}},           {nullptr, {}},      {"", {}},
      {"A,,B", {"A"}},     {"A,B,", {"A", "B"}}, {"Only", {"Only"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "no key");
    ASSERT_NO_FATAL_FAILURE(Configure(c.value));
    g_made.clear();
    Build(RootEntry());
    std::vector<std::string> expected = c.connectors;
    expected.insert(expected.end(), {"Event logs", "System files", "Inside"});
    EXPECT_EQ(RootObjects(), expected);
    // Each connector is made by the root from the template, named by its field.
    size_t i = 0;
    for (std::string const& connector : c.connectors) {
      ASSERT_LT(i, g_made.size());
      EXPECT_EQ(g_made[i].className, kConnectorClass);
      EXPECT_EQ(g_made[i].name, connector);
      EXPECT_TRUE(g_made[i].byRoot);
      ++i;
    }
    ASSERT_EQ(g_made.size(), i + 3);
    // The template itself has no name and makes no object of its own.
    for (; i < g_made.size(); ++i) EXPECT_NE(g_made[i].className, kConnectorClass);
  }
}

TEST_F(RootCntImpTest, WithoutTheConnectorsTemplateNeitherConnectorsNorRootObjectsAreMade) {
  struct Case {
    char const* value;
    std::vector<std::string> objects;
  };
  const Case cases[] = {
      {"A", {"Inside"}},
      // No connector named: the template is not looked for.
      {nullptr, {"Event logs", "System files", "Inside"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "no key");
    ASSERT_NO_FATAL_FAILURE(Configure(c.value));
    Build(RootEntry(false));
    EXPECT_EQ(RootObjects(), c.objects);
    // The top-level containers are built all the same.
    EXPECT_EQ(root_->FindSysContainer("Top")->GetParent(), root_.get());
  }
  EXPECT_EQ(StatusOf([] {
              SUP_IGNORE_STATUS(
                  vam::FindObjectInfoByClassName(RootEntry(false), KB::KString(kConnectorClass)));
            }),
            SVC_NOT_FOUND);
}

TEST_F(RootCntImpTest, AConnectorThatCannotBeMadeEndsTheStepTheOnesBeforeItStay) {
  ASSERT_NO_FATAL_FAILURE(Configure((std::string("A,") + kUnmakeable + ",C").c_str()));
  Build(RootEntry());
  EXPECT_EQ(RootObjects(), (std::vector<std::string>{"A", "Inside"}));
}

TEST_F(RootCntImpTest, TheTemplateIsTheFirstEntryOfExactlyThatClassName) {
  vam::ContainerEntry entry = RootEntry();
  entry.objects.insert(entry.objects.begin(), Row("", "kcustomofsobjimp"));
  entry.objects.push_back(Row("Second", kConnectorClass));
  EXPECT_EQ(&vam::FindObjectInfoByClassName(entry, KB::KString(kConnectorClass)),
            &entry.objects[2]);
}

// ---- Configuration pages ----

TEST_F(RootCntImpTest, APageReachesOnlyTheTopLevelContainerThatOwnsIt) {
  Build(Entry(
      "", "KRootCntImp", {},
      {Entry("Plain", "KSysStateCntImp", {Row("p")}, {Entry("Deep", "KExcCntImp", {Row("d")})}),
       Entry("Exchange", "KExcCntImp", {Row("e")})}));
  char page[256] = {};
  struct Case {
    uint32_t type;
    uint32_t pageId;
    std::vector<std::string> reached;
  };
  const Case cases[] = {
      {1, kExchangePage, {"Exchange"}},
      {2, kExchangePage, {"Exchange"}},
      // No top-level container owns it: nothing, no error.
      {1, 0x280C0005, {}},
      {1, 0x080C0006, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.pageId);
    g_config.clear();
    EXPECT_EQ(StatusOf([&] { root_->ObjectConfig(c.type, c.pageId, 7, page, "text", 8, 9); }),
              SVC_OK);
    std::vector<std::string> reached;
    for (ConfigCall const& call : g_config) {
      reached.push_back(call.container);
      EXPECT_EQ(call.type, c.type);
      EXPECT_EQ(call.pageId, c.pageId);
      EXPECT_EQ(call.third, 7u);
      EXPECT_EQ(call.page, page);
      EXPECT_EQ(call.text, "text");
      EXPECT_EQ(call.sixth, 8u);
      EXPECT_EQ(call.seventh, 9u);
    }
    EXPECT_EQ(reached, c.reached);
  }
  // The catalog's request names no page but counts its one record: the first top-level
  // container whose page has the record's size takes it, with the arguments as they came.
  for (uint32_t const length : {256u, 7u, 0u}) {
    SCOPED_TRACE(length);
    g_config.clear();
    EXPECT_EQ(StatusOf([&] { root_->ObjectConfig(2, 1, length, page, "Exchange", 0, 0x800); }),
              SVC_OK);
    ASSERT_EQ(g_config.size(), length == 256 ? 1u : 0u);
    if (length != 256) continue;
    EXPECT_EQ(g_config[0].container, "Exchange");
    EXPECT_EQ(g_config[0].pageId, 1u);
    EXPECT_EQ(g_config[0].third, 256u);
    EXPECT_EQ(g_config[0].page, page);
    EXPECT_EQ(g_config[0].seventh, 0x800u);
  }
  // The plain container's own page is its: a plain container has nothing to configure.
  EXPECT_EQ(StatusOf([&] { root_->ObjectConfig(1, 0x280C0000, 0, page, "", 0, 0); }),
            SVC_NOT_HANDLED);
}

// ---- Writer bindings ----

class RootBindingTest : public RootCntImpTest {
 protected:
  // A binding's trace names the object by its catalog path, which these objects outside a
  // manager's tree do not have.
  void SetUp() override {
    RootCntImpTest::SetUp();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
  }
  // A writer's object of that name, bound to the instance, somewhere in the tree.
  void Bind(vam::KSysCntImp& container, char const* name, KB::KWinUtil::KWinGuid const& id) {
    auto* object = dynamic_cast<vam::KVssObjImp*>(container.FindSysObject(KB::KString(name)));
    ASSERT_NE(object, nullptr);
    object->Bind(id, std::vector<vam::KComponentRef>{});
  }

  const KB::KWinUtil::KWinGuid bound_{KB::KString("{11111111-2222-3333-4444-555555555555}")};
  const KB::KWinUtil::KWinGuid other_{KB::KString("{66666666-2222-3333-4444-555555555555}")};
};

TEST_F(RootBindingTest, AnInstanceBoundThreeLevelsDownIsFoundThroughTheWritersContainers) {
  Build(Entry("", "KRootCntImp", {},
              {Entry("One", "KVssCntImp", {Row("o")},
                     {Entry("Two", "KVssCntImp", {Row("t", kPlainClass)},
                            {Entry("Three", "KVssCntImp", {Row("Deep"), Row("Unbound")})})})}));
  EXPECT_FALSE(root_->IsWriterBound(bound_));
  vam::KSysCntImp* three =
      root_->FindSysContainer("One")->FindSysContainer("Two")->FindSysContainer("Three");
  ASSERT_NO_FATAL_FAILURE(Bind(*three, "Deep", bound_));
  EXPECT_TRUE(root_->IsWriterBound(bound_));
  EXPECT_FALSE(root_->IsWriterBound(other_));
  // Its own container answers as well.
  EXPECT_TRUE(dynamic_cast<vam::KVssCntImp*>(three)->IsWriterBound(bound_));
}

TEST_F(RootBindingTest, ContainersThatAreNoWritersAreNotAskedNorLookedThrough) {
  Build(Entry("", "KRootCntImp", {Row("AtRoot")},
              {Entry("Plain", "KSysStateCntImp", {Row("InPlain")},
                     {Entry("BelowPlain", "KVssCntImp", {Row("Hidden")})}),
               Entry("Writers", "KVssCntImp", {Row("w")},
                     {Entry("PlainChild", "KSysStateCntImp", {Row("InPlainChild")})})}));
  vam::KSysCntImp* plain = root_->FindSysContainer("Plain");
  vam::KSysCntImp* plainChild = root_->FindSysContainer("Writers")->FindSysContainer("PlainChild");
  const std::vector<std::pair<vam::KSysCntImp*, char const*>> places = {
      {root_.get(), "AtRoot"},
      {plain, "InPlain"},
      {plain->FindSysContainer("BelowPlain"), "Hidden"},
      {plainChild, "InPlainChild"},
  };
  for (auto const& [container, name] : places) {
    ASSERT_NO_FATAL_FAILURE(Bind(*container, name, bound_));
  }
  EXPECT_FALSE(root_->IsWriterBound(bound_));
  ASSERT_NO_FATAL_FAILURE(Bind(*root_->FindSysContainer("Writers"), "w", bound_));
  EXPECT_TRUE(root_->IsWriterBound(bound_));
}

// ---- The manager's tree ----

class RootManagerTest : public RootCntImpTest {
 protected:
  void SetUp() override {
    RootCntImpTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    loaded_ = true;
  }
  void TearDown() override {
    manager_.reset();
    if (loaded_) {
      EXPECT_EQ(SvcUnloadMessage(vam::kMessageGroup), SVC_OK);
    }
    RootCntImpTest::TearDown();
  }
  bool loaded_ = false;
};

TEST_F(RootManagerTest, TheManagersTreeHangsFromTheRootOfItsTable) {
  ASSERT_NO_FATAL_FAILURE(Configure("Connector"));
  ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
  {
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    manager_->Initialize();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    // The table is built, then the tree from its root.
    std::vector<std::string> steps;
    for (std::string const& line : trace.Texts(vam::kTraceVam)) {
      if (line.find("top level containers") != std::string::npos) steps.push_back(line);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"KManager Populating top level containers",
                                               "KManager Instantiating top level containers"}));
  }
  vam::KRootCntImp& root = manager_->GetRootContainer();
  EXPECT_EQ(root.GetParent(), nullptr);
  EXPECT_EQ(std::string(root.GetContainerInfo()->className), "KRootCntImp");
  // The table's top-level containers hang below it: the system state is found, the Exchange
  // container takes its page.
  EXPECT_TRUE(manager_->FindFixedContainer());
  char page[256] = {};
  manager_->ObjectConfig(1, kExchangePage, 0, page, "", 0, 0);
  ASSERT_EQ(g_config.size(), 1u);
  EXPECT_EQ(g_config[0].container, SvcGetMessagePtr(0x390001));
  // The connector comes first among the tree's objects, an object of the root.
  std::vector<vam::KSysObjImp*> objects;
  manager_->CollectObjects(&objects);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(std::string(objects.front()->GetName()), "Connector");
  ASSERT_FALSE(g_made.empty());
  EXPECT_EQ(g_made.front().className, kConnectorClass);
  EXPECT_TRUE(g_made.front().byRoot);
}

// A scan of a path lists what the container it names holds: the host's path the top-level
// containers, a container's path its objects, one after the other; the path of an object has
// nothing below it, wherever the object stands (a name the tree does not hold ends the descent
// where it stands).
TEST_F(RootManagerTest, AScanListsTheContainerOfItsPathAndNothingBelowAnObject) {
  ASSERT_NO_FATAL_FAILURE(Configure(nullptr));
  const vam::ContainerEntry root =
      Entry("", "KRootCntImp", {},
            {Entry("Top", "KSysStateCntImp", {Row("First"), Row("Second")},
                   {Entry("Inner", "KSysStateCntImp", {Row("Deep")})})});
  g_rootEntry = &root;
  ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
  manager_->Initialize();
  const auto path = [](std::vector<char const*> const& names) {
    _tagDTBPATH built{};
    _tagDTBCOMP host{};
    host.classId = 1027;
    std::strcpy(host.name, "win-node");
    EXPECT_EQ(EntAppendPathComponent(&built, &host, sizeof built), SVC_OK);
    for (char const* name : names) {
      _tagDTBCOMP component{};
      std::strcpy(component.name, name);
      EXPECT_EQ(EntAppendPathComponent(&built, &component, sizeof built), SVC_OK);
    }
    return built;
  };
  struct ScanRow {
    std::vector<char const*> names;
    std::vector<std::string> listed;
  };
  const ScanRow rows[] = {
      {{}, {"Top"}},
      {{"Top"}, {"First", "Second", "Inner"}},
      {{"Top", "Inner"}, {"Deep"}},
      {{"Top", "First"}, {}},
      {{"Top", "Inner", "Deep"}, {}},
      {{"Top", "Second", "Deep"}, {}},
      {{"Nowhere"}, {"Top"}},
      {{"Top", "Nowhere", "Deep"}, {"First", "Second", "Inner"}},
  };
  for (const ScanRow& row : rows) {
    const _tagDTBPATH scanned = path(row.names);
    ODS_SCAN_HEAD scan{};
    std::vector<std::string> listed;
    uint32_t command = IOCMD_ODS_SCAN_BEGIN;
    uint32_t status = SVC_OK;
    for (size_t step = 0; step <= row.listed.size() + 1 && status == SVC_OK; ++step) {
      std::memset(&scan.current, 0, sizeof scan.current);
      status = StatusOf([&] { manager_->ScanControl(command, &scanned, &scan); });
      if (status == SVC_OK) listed.emplace_back(scan.current.name);
      command = IOCMD_ODS_SCAN_NEXT;
    }
    EXPECT_EQ(status, SVC_NO_MORE) << row.names.size();
    EXPECT_EQ(listed, row.listed) << row.names.size();
    EXPECT_EQ(StatusOf([&] { manager_->ScanControl(IOCMD_ODS_SCAN_NEXT, &scanned, &scan); }),
              SVC_NO_MORE)
        << row.names.size();
  }
}

// ---- The manager's unbound writers ----

constexpr char kBoundWriter[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kBoundInstance[] = "{11111111-0000-0000-0000-000000000001}";
constexpr char kOtherWriter[] = "{AAAAAAAA-0000-0000-0000-000000000002}";
constexpr char kOtherInstance[] = "{11111111-0000-0000-0000-000000000002}";

class RootWritersTest : public RootManagerTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"vss", vam_test::WriterSection(kBoundInstance, kBoundWriter, "Bound Writer") +
                        vam_test::WriterSection(kOtherInstance, kOtherWriter, "Other Writer")}};
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    RootManagerTest::TearDown();
  }
};

TEST_F(RootWritersTest, OnlyTheWritersWhoseInstanceNoObjectIsBoundToAreReportedUnbound) {
  // The writers' container binds an object to the bound writer's instance as the refresh reads
  // the writers; the other writer has no entry.
  vam::ObjectEntry row = Row("", "KVssObjImp");
  row.writerId = KB::KWinUtil::KWinGuid(KB::KString(kBoundWriter));
  const vam::ContainerEntry root =
      Entry("", "KRootCntImp", {}, {Entry("Writers", "KSqlCntImp", {row})});
  g_rootEntry = &root;
  ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
  manager_->Initialize();
  EXPECT_FALSE(manager_->GetRootContainer().IsWriterBound(
      KB::KWinUtil::KWinGuid(KB::KString(kBoundInstance))));

  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
  manager_->RefreshUnboundWriters();
  EXPECT_TRUE(manager_->GetRootContainer().IsWriterBound(
      KB::KWinUtil::KWinGuid(KB::KString(kBoundInstance))));
  size_t unbound = 0;
  for (std::string const& line : trace.Texts(vam::kTraceVam)) {
    if (line.find("KManager Unbound vss writer ") == std::string::npos) continue;
    ++unbound;
    EXPECT_NE(line.find("Other Writer"), std::string::npos) << line;
  }
  EXPECT_EQ(unbound, 1u);
}

}  // namespace
