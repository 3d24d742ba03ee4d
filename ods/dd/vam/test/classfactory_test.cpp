// The manager's class factory on stand-in worlds of several versions: the tables it builds,
// the profile's removals, the entry and name a catalog path's object is made from, the refusals
// of disabled and unknown rows, the search by writer id, and the creators the factory hands
// each entry to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "dtb/path.h"
#include "fresh_world.h"
#include "kacdobjimp.h"
#include "kexccntimp.h"
#include "kglobal.h"
#include "krootcntimp.h"
#include "kvsscntimp.h"
#include "kvssobjimp.h"
#include "obj_fixture.h"
#include "osux_fixture.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "vam_int.h"
#include "vam_objects.h"
#include "vam_recovery.h"

namespace {

namespace fs = std::filesystem;

// The world's folder is the one the driver's tests register for the whole program.

// The event logs' class: the channel reader of the newer builds, the event-log writer's object
// of the older one.
#if KR_VAM_VSS == 51
constexpr char kEventLogClass[] = "KVssObjImp";
#else
constexpr char kEventLogClass[] = "KEvtLogObjImp";
#endif

// What the last creator call was given.
struct Made {
  KB::KString className;
  KB::KString name;
  uint32_t bundleType = 0;
  // Stays 0 when the factory refuses a path before it reaches the creator, which is how the
  // refusal rows are told from a creator that ran and failed.
  int calls = 0;
};
// Shared by MakeObject and the tests. SetUp clears it, and the path test clears it again for each
// row, so a count of 1 always belongs to a single call.
Made g_made;

// Stands in for the module's creators: it notes which entry and which name the factory chose and
// returns a plain named object, so the choice of a row can be checked without making the real
// class.
std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager*, vam::KSysCntImp*,
                                            vam::ObjectEntry const& entry,
                                            KB::KString const& name) {
  g_made.className = entry.className;
  g_made.name = name;
  g_made.bundleType = entry.bundleType;
  ++g_made.calls;
  return std::make_unique<vam_test::NamedObject>(name);
}

// The text of the world's version section. Only major and minor vary between tests; build,
// platform and product stay fixed, so a difference between two trees comes from the version
// numbers alone.
std::string Version(int major, int minor) {
  return "[version]\nmajor=" + std::to_string(major) + "\nminor=" + std::to_string(minor) +
         "\nbuild=7601\nplatform=2\nproduct=3\n";
}

// Opens a world of a chosen version with the message catalog loaded. The factory's tables are not
// built here: each test calls InitializeTables itself, after it has changed the profile or the
// recovery marks.
class FactoryTest : public obj_fixture::OdsTest {
 protected:
  // Called from SetUp and not from a constructor, so the override of a derived fixture is the one
  // that runs and may use its test parameter.
  virtual std::string WorldVersion() const { return Version(6, 1); }

  void SetUp() override {
    // Comes ahead of the base set-up, so whatever that asks about the system is answered with this
    // test's version.
    ASSERT_NO_FATAL_FAILURE(fresh_world::Open({{"version", WorldVersion()}}));
    OdsTest::SetUp();
    // A fatal assertion in the base set-up only returns from that function; without this check the
    // copy below would go on in a half-made folder.
    if (HasFatalFailure()) return;
    // The catalog has to lie in the resource folder before SvcLoadMessage looks for it.
    // Overwriting lets the copy succeed where an earlier test left one.
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                  ProgramDirectory() / "resource" / "krxxxvam.msg",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    g_made = Made{};
  }

  // Undoes SetUp in reverse: the messages are unloaded before the base fixture takes its own state
  // down.
  void TearDown() override {
    vam_test::ClearDrMode();
    SUP_IGNORE_STATUS(SvcUnloadMessage(vam::kMessageGroup));
    OdsTest::TearDown();
  }

  // The section of the system profile that removes entries.
  void Disable(const std::vector<std::string>& keys) {
    // The assertion below returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. Call it before InitializeTables, which is when the removals show in
    // the tree.
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    // Opened for appending so the settings already in the profile stay. The leading newline keeps
    // the section header on a line of its own even if the last line was not ended.
    std::ofstream profile(fs::path(directory) / "krconfig.ini", std::ios::app);
    profile << "\n[disableVamObjects]\n";
    // The key alone names the entry and its value is left empty. Repeated keys are written as
    // often as they are given, which the profile test relies on.
    for (const std::string& key : keys) profile << key << "=\n";
  }

  // Expected names are looked up by message number, not spelled out, so they follow the catalog's
  // text. Works only between SetUp's load and TearDown's unload.
  static std::string Name(uint32_t id) { return SvcGetMessagePtr(id); }

  // Keeps the table's order, so comparing the result checks the position of each container as well
  // as its presence.
  static std::vector<std::string> Children(vam::ContainerEntry const& entry) {
    std::vector<std::string> names;
    for (auto const& child : entry.children) names.emplace_back(child.name);
    return names;
  }
  // One value for each row in table order. Rows of type 0 are kept, so an index into the result is
  // also an index into the entry's objects.
  static std::vector<uint32_t> Types(vam::ContainerEntry const& entry) {
    std::vector<uint32_t> types;
    for (auto const& row : entry.objects) types.push_back(row.bundleType);
    return types;
  }

  // A catalog path: the machine, the manager's container, then the names given; the last one
  // with its type word.
  static _tagDTBPATH PathOf(const std::vector<std::string>& names, uint16_t kind = 0) {
    // Zeroed, so it begins as a path without components; each append below adds one to its end.
    _tagDTBPATH path{};
    const std::vector<std::pair<uint32_t, std::string>> head = {{0x403, "machine"},
                                                                {vam::kClassContainer, "VSS"}};
    for (const auto& [classId, name] : head) {
      _tagDTBCOMP component{};
      component.classId = classId;
      std::strcpy(component.name, name.c_str());
      // The checks here are EXPECT and not ASSERT because a fatal assertion cannot be used in a
      // function that returns a value.
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      _tagDTBCOMP component{};
      component.classId = vam::kClassObject;
      // Only the last component carries the type word. For {state, "some other name"} with 5, the
      // state component gets 0 and the last one 5.
      component.kind = i + 1 == names.size() ? kind : 0;
      // Copies at most one byte less than the field; the component was zeroed, so even a name that
      // is cut short stays terminated.
      std::strncpy(component.name, names[i].c_str(), sizeof component.name - 1);
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }

  // Gives SVC_OK when the body returns and the code of a KError when it throws one. An exception
  // of another type is not caught and fails the test.
  static uint32_t StatusOf(const std::function<void()>& body) {
    try {
      body();
      return SVC_OK;
    } catch (KB::KError const& error) {
      return error.GetCcode();
    }
  }
};

TEST_F(FactoryTest, TheTreeOfAVersionSixSystem) {
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  vam::ContainerEntry const& root = factory.Root();
  EXPECT_EQ(std::string(root.className), "KRootCntImp");
  EXPECT_EQ(Children(root), (std::vector<std::string>{Name(0x39001D), Name(0x39001B),
                                                      Name(0x39001C), Name(0x390001)}));
  // The root has one row of its own, the custom row, which takes the names that match nothing else
  // below the root.
  EXPECT_EQ(Types(root), std::vector<uint32_t>{25});
  vam::ContainerEntry const& state = root.children[0];
  // Twenty-four rows, four of them of type 0. The indexes used below count from here: index 5 is
  // the row of type 5 and index 21 the row of type 7, the system files.
  EXPECT_EQ(Types(state), (std::vector<uint32_t>{2, 1,  3,  4,  0,  5,  0,  6,  0,  9, 8,  22,
                                                 0, 29, 10, 11, 12, 15, 16, 17, 18, 7, 28, 26}));
  EXPECT_EQ(Children(state), (std::vector<std::string>{Name(0x390013), Name(0x390014)}));
  // 0x280000000 is 10 GiB, more than 32 bits can hold, so the size must stay a 64-bit value all
  // the way.
  EXPECT_EQ(state.objects[21].estimatedSize, 0x280000000u);
  // Compared letter by letter. The path test below finds the same row by this exact spelling, so
  // the text here, there and in the table must agree.
  EXPECT_EQ(std::string(state.objects[5].alternateNames.at(0)),
            "Windows Management Insturmentation");
  vam::ContainerEntry const& exchange = root.children[3];
  EXPECT_EQ(std::string(exchange.className), "KExcCntImp");
  EXPECT_EQ(exchange.typeValue, 0x6716u);
  // Fatal, because the next lines index both rows.
  ASSERT_EQ(exchange.objects.size(), 2u);
  EXPECT_EQ(std::string(exchange.objects[0].className), "KExcMBDBObjImp");
  EXPECT_EQ(exchange.objects[1].typeValue, 0x1F717u);
  EXPECT_EQ(root.children[2].objects.at(0).typeValue, 608u);
}

struct OldRow {
  int major;
  int minor;
  // How many containers the root holds. With 1 it is Exchange alone; with 4 the system state comes
  // first and Exchange last.
  size_t children;
  uint64_t systemFiles;  // 0: no system state
};

// Runs the same fixture once for each system version; GetParam is already valid when SetUp asks
// for the world's version.
class FactoryVersionTest : public FactoryTest, public ::testing::WithParamInterface<OldRow> {
 protected:
  std::string WorldVersion() const override { return Version(GetParam().major, GetParam().minor); }
};

TEST_P(FactoryVersionTest, OlderSystemsHaveOnlyTheCustomRowAndExchange) {
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  ASSERT_EQ(factory.Root().children.size(), GetParam().children);
  EXPECT_EQ(Types(factory.Root()), std::vector<uint32_t>{25});
  // Exchange is the last child whether there is one or four, so it is looked up from the end.
  EXPECT_EQ(std::string(factory.Root().children.back().name), Name(0x390001));
  // On 5.1 there is no system state and children[0] would be the Exchange container, so the index
  // of the system files row would not apply.
  if (GetParam().systemFiles != 0) {
    EXPECT_EQ(factory.Root().children[0].objects[21].estimatedSize, GetParam().systemFiles);
  }
}

// The system files estimate is 1 GiB (0x40000000) on 5.2 and 10 GiB (0x280000000) on 6.0, the same
// as on 6.1.
INSTANTIATE_TEST_SUITE_P(Versions, FactoryVersionTest,
                         ::testing::Values(OldRow{5, 1, 1, 0}, OldRow{5, 2, 4, 0x40000000},
                                           OldRow{6, 0, 4, 0x280000000}));

TEST_F(FactoryTest, TheRecoveryEnvironmentsExchangeIsGeneric) {
  // The marks are set before the tables are built, since InitializeTables is what chooses between
  // the Exchange classes and the generic ones.
  vam_test::SetRecoveryMarks(vam_test::kRecovery);
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  vam::ContainerEntry const& exchange = factory.Root().children.back();
  EXPECT_EQ(std::string(exchange.className), "KVssCntImp");
  for (auto const& row : exchange.objects) {
    EXPECT_EQ(std::string(row.className), "KVssObjImp");
    EXPECT_EQ(row.estimatedSize, 0x12D000u);
  }
  EXPECT_EQ(Types(exchange), (std::vector<uint32_t>{30, 31}));
}

TEST_F(FactoryTest, TheProfileRemovesTheFirstEntryOfEachName) {
  // A row, a container with everything below it, a name no entry has, and the DFS row's
  // container twice: the second finds nothing left.
  ASSERT_NO_FATAL_FAILURE(Disable(
      {Name(0x390004), Name(0x39001C), "Nothing of that name", Name(0x390013), Name(0x390013)}));
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  vam::ContainerEntry const& root = factory.Root();
  EXPECT_EQ(Children(root),
            (std::vector<std::string>{Name(0x39001D), Name(0x39001B), Name(0x390001)}));
  vam::ContainerEntry const& state = root.children[0];
  // One less than the 24 rows of the full table: only the row named by 0x390004 has gone.
  EXPECT_EQ(state.objects.size(), 23u);
  // Index 2 held type 3 in the full table; with that row removed the row of type 4 moves up into
  // its place.
  EXPECT_EQ(state.objects[2].bundleType, 4u);
  EXPECT_EQ(Children(state), std::vector<std::string>{Name(0x390014)});
}

TEST_F(FactoryTest, TheSystemStateGoesWithAllItHolds) {
  ASSERT_NO_FATAL_FAILURE(Disable({Name(0x39001D)}));
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  EXPECT_EQ(Children(factory.Root()),
            (std::vector<std::string>{Name(0x39001B), Name(0x39001C), Name(0x390001)}));
  // This id belongs to the system files row, which lies in the system state. The lookup has to
  // fail once the container is removed, so the row is not left reachable by another way.
  EXPECT_EQ(StatusOf([&] {
              factory.FindWriterEntry(
                  KB::KWinUtil::KWinGuid(KB::KString("{e8132975-6f93-4464-a53e-1050253ae220}")));
            }),
            SVC_NOT_FOUND);
}

// One path and the outcome expected of it. The names are those below the manager's container, and
// kind is the type word of the last one.
struct ChoiceRow {
  std::vector<std::string> names;
  uint16_t kind;
  const char* className;  // null: refused
  std::string objectName;
  uint32_t status;
};

TEST_F(FactoryTest, APathsObjectComesFromTheFirstMatchingRowThenTheCatchAll) {
  vam::KClassFactory factory(nullptr, MakeObject);
  factory.InitializeTables();
  const std::string state = Name(0x39001D);
  const ChoiceRow rows[] = {
      // By name, by alternate name, by type word whatever the name.
      {{state, Name(0x390004)}, 0, "KRegistryObjImp", Name(0x390004), SVC_OK},
      {{state, "Windows Management Insturmentation"}, 0, "KVssObjImp", Name(0x390007), SVC_OK},
      {{state, "some other name"}, 5, "KVssObjImp", Name(0x390007), SVC_OK},
      {{state, Name(0x39000F)}, 0, kEventLogClass, Name(0x39000F), SVC_OK},
      // Below the root a name of no row is the custom row's, by its own name.
      {{"D:\\data"}, 0, "KCustomOfsObjImp", "D:\\data", SVC_OK},
      // Below the DFS and Hyper-V containers every object is their one row.
      {{state, Name(0x390013), "replica"}, 0, "KDfsObjImp", "replica", SVC_OK},
      {{Name(0x39001C), "vm 1"}, 0, "KHyperVObjImp", "vm 1", SVC_OK},
      {{Name(0x390001), "First Storage Group"}, 0, "KExcMBDBObjImp", "First Storage Group", SVC_OK},
      // The system state has no catch-all row.
      {{state, "no such writer"}, 0, nullptr, "", SVC_NOT_FOUND},
      // A disabled row and a row of a class the factory does not make.
      {{state, Name(0x39000C)}, 0, nullptr, "", SVC_BAD_ARGUMENT},
      {{state, Name(0x39000E)}, 0, nullptr, "", SVC_BAD_ARGUMENT},
      // A container that is not in the tree.
      {{"Elsewhere", "x"}, 0, nullptr, "", SVC_NOT_FOUND},
  };
  for (const ChoiceRow& row : rows) {
    // Cleared for each row, so the call count and names checked below cannot come from the path
    // before.
    g_made = Made{};
    const _tagDTBPATH path = PathOf(row.names, row.kind);
    std::unique_ptr<vam::KSysObjImp> object;
    EXPECT_EQ(StatusOf([&] { object = factory.InstantiateObject(&path); }), row.status)
        << row.names.back();
    if (row.className == nullptr) {
      EXPECT_EQ(object, nullptr);
      // A refusal must come before the creator is called, not merely end without an object.
      EXPECT_EQ(g_made.calls, 0) << row.names.back();
      continue;
    }
    EXPECT_NE(object, nullptr);
    EXPECT_EQ(g_made.calls, 1);
    EXPECT_EQ(std::string(g_made.className), row.className) << row.names.back();
    // A row matched by name, alternate name or type word gives the object the row's own name:
    // "some other name" with type 5 becomes the name of 0x390007. A catch-all row keeps the path's
    // name, as with "D:\\data".
    EXPECT_EQ(std::string(g_made.name), row.objectName) << row.names.back();
  }
}

// With no creators given, a class the factory knows ends in SVC_NOT_FOUND and a class it does not
// know in SVC_BAD_ARGUMENT, so the two cases can be told apart.
TEST_F(FactoryTest, AKnownClassWithoutImplementationIsNotThere) {
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  const _tagDTBPATH path = PathOf({Name(0x39001D), Name(0x390004)});
  EXPECT_EQ(StatusOf([&] { factory.InstantiateObject(&path); }), SVC_NOT_FOUND);
  EXPECT_EQ(StatusOf([&] { factory.InstantiateRootCnt(); }), SVC_NOT_FOUND);
  vam::ContainerEntry unknown;
  unknown.className = "KNoSuchCntImp";
  EXPECT_EQ(StatusOf([&] { factory.InstantiateSysCnt(nullptr, unknown); }), SVC_BAD_ARGUMENT);
}

// The module's own creators, which the driver's manager is given: the classes built in are
// made with the entry's name (or the name given) and writer; a class of the tables that is not
// built in is traced as unknown and refused as a class of no table would be.
TEST_F(FactoryTest, TheModulesOwnCreatorsMakeTheClassesBuiltIn) {
  // The factory is reached by reference through the manager, so the manager is declared first and
  // outlives everything made below.
  vam::KManager manager(vam::BuiltInObject, vam::BuiltInContainer);
  vam::KClassFactory& factory = manager.Factory();
  factory.InitializeTables();
  // Kept in a local until the end of the test: the objects made later point to it as their parent,
  // and locals are destroyed in reverse order.
  const std::unique_ptr<vam::KSysCntImp> root = factory.InstantiateRootCnt();
  ASSERT_NE(dynamic_cast<vam::KRootCntImp*>(root.get()), nullptr);
  EXPECT_EQ(std::string(root->GetDerivedName()), "KRootCntImp");

  // Only a name and a class are set. With no writer in the entry the container is expected to be
  // in the mode kBindNone.
  vam::ContainerEntry plain;
  plain.name = "Writers";
  plain.className = "KVssCntImp";
  const std::unique_ptr<vam::KSysCntImp> writers = factory.InstantiateSysCnt(root.get(), plain);
  auto const* vss = dynamic_cast<vam::KVssCntImp const*>(writers.get());
  ASSERT_NE(vss, nullptr);
  EXPECT_EQ(vss->GetBindingMode(), vam::KVssCntImp::kBindNone);
  EXPECT_EQ(std::string(writers->GetName()), "Writers");
  EXPECT_EQ(writers->GetParent(), root.get());

  struct ObjectRow {
    char const* className;
    char const* traceName;
  };
  // One id is used for every class in the loop, so a match shows that the writer comes from the
  // entry and not from the class.
  const KB::KWinUtil::KWinGuid writer(KB::KString("{b2014c9e-8711-4c5c-a5a9-3cf384484757}"));
  for (const ObjectRow& row :
       {ObjectRow{"KVssObjImp", "KVssObjImp"}, ObjectRow{"KAcdObjImp", "KAcdObjImp"},
        ObjectRow{"KAcdLwObjImp", "KAcdLwObjImp"}, ObjectRow{"KRegistryObjImp", "KRegistryObjImp"},
        ObjectRow{"KExcMBDBObjImp", "KExcMBDBObjImp"},
        ObjectRow{"KExcPubFolderDBObjImp", "KExcPubFolderDBObjImp"},
        ObjectRow{"KAsrObjImp", "KAsrObjImp"}, ObjectRow{"KSysFileObjImp", "KSysFileObjImp"},
        ObjectRow{"KHyperVObjImp", "KHyperVObjImp"}}) {
    vam::ObjectEntry entry;
    entry.writerId = writer;
    entry.name = "Table name";
    entry.className = row.className;
    // Differs from the entry's name on purpose: the object must end up with the given one.
    const KB::KString given("Given name");
    const std::unique_ptr<vam::KSysObjImp> object =
        factory.InstantiateVssObj(writers.get(), entry, &given);
    auto const* bound = dynamic_cast<vam::KVssObjImp const*>(object.get());
    // The cast also shows that each of these classes derives from KVssObjImp, the registry and
    // system file ones included.
    ASSERT_NE(bound, nullptr) << row.className;
    EXPECT_EQ(std::string(object->GetDerivedName()), row.traceName);
    EXPECT_EQ(std::string(object->GetName()), "Given name") << row.className;
    EXPECT_EQ(object->GetParent(), writers.get()) << row.className;
    EXPECT_EQ(std::string(bound->GetWriterId().GetString()), std::string(writer.GetString()))
        << row.className;
    EXPECT_FALSE(bound->IsBound()) << row.className;
  }

  vam::ContainerEntry exchange;
  exchange.name = "Exchange";
  exchange.className = "KExcCntImp";
  const std::unique_ptr<vam::KSysCntImp> store = factory.InstantiateSysCnt(root.get(), exchange);
  ASSERT_NE(dynamic_cast<vam::KExcCntImp*>(store.get()), nullptr);
  EXPECT_EQ(store->GetBundleType(), 6u);
  EXPECT_EQ(store->GetConfigPageId(), 0x280C0006u);
  EXPECT_EQ(store->GetConfigPageSize(), 256u);

  // Every object class of the tables is built in: one of no table is refused alike.
  osux_fixture::TraceCapture trace;
  vam::ObjectEntry plainFiles;
  plainFiles.name = "Other Files";
  plainFiles.className = "KNoSuchOfsObjImp";
  EXPECT_EQ(StatusOf([&] { factory.InstantiateSysObj(root.get(), plainFiles, nullptr); }),
            SVC_BAD_ARGUMENT);
  // Has no name, so the trace of this refusal is recognised by its class name, while the one
  // before is recognised by its entry name.
  vam::ObjectEntry databases;
  databases.writerId = writer;
  databases.className = "KNoSuchObjImp";
  EXPECT_EQ(StatusOf([&] { factory.InstantiateVssObj(root.get(), databases, nullptr); }),
            SVC_BAD_ARGUMENT);
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  // Two lines from each refusal, the first pair from InstantiateSysObj and the second from
  // InstantiateVssObj. They are compared whole, so trailing and repeated spaces count.
  for (char const* line :
       {"KClassFactory Unknown legacy table entry ", "KClassFactory Object entry: Other Files",
        "KClassFactory Unknown writer table entry ",
        "KClassFactory    Class name: KNoSuchObjImp"}) {
    EXPECT_NE(std::find(critical.begin(), critical.end(), line), critical.end()) << line;
  }
}

struct BuiltRow {
  std::vector<std::string> names;
  char const* traceName;
  std::string objectName;
  char const* writerId;
  uint32_t bundleType;
  uint64_t estimatedSize;
  uint32_t sequence;
};

// The classes built in are made of their whole table row: the path's name, the row's writer,
// bundle type and estimated size, and their own sequence.
TEST_F(FactoryTest, TheBuiltInWritersObjectsTakeTheirTableRows) {
  // No manager and no container creator are given: making an object from a path needs neither, as
  // the containers are only searched as table entries.
  vam::KClassFactory factory(nullptr, vam::BuiltInObject);
  factory.InitializeTables();
  // "inst1" and "vm 1" are names of no row and reach their classes through the single row of their
  // container. The estimates are 100 MiB for 0x6400000, 400 MiB for 0x19000000 and 50 MiB for
  // 0x3200000.
  const BuiltRow rows[] = {
      {{Name(0x39001D), Name(0x390010)},
       "KAcdObjImp",
       Name(0x390010),
       "{b2014c9e-8711-4c5c-a5a9-3cf384484757}",
       10,
       0x6400000,
       7500},
      {{Name(0x39001B), "inst1"},
       "KAcdLwObjImp",
       "inst1",
       "{dd846aaa-a1b6-42a8-aaf8-03dcb6114bfd}",
       19,
       0,
       15100},
      {{Name(0x39001D), Name(0x390004)},
       "KRegistryObjImp",
       Name(0x390004),
       "{afbab4a2-367d-4d15-a586-71dbb18f8485}",
       3,
       0x19000000,
       30000},
      {{Name(0x39001D), Name(0x390007)},
       "KVssObjImp",
       Name(0x390007),
       "{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}",
       5,
       0x6400000,
       15100},
      {{Name(0x39001D), Name(0x390009)},
       "KAsrObjImp",
       Name(0x390009),
       "{be000cbe-11fe-4426-9c58-531aa6355fc4}",
       6,
       0x3200000,
       15100},
      // A 6.1 world: the system files' estimate of the newer systems.
      {{Name(0x39001D), Name(0x39000A)},
       "KSysFileObjImp",
       Name(0x39000A),
       "{e8132975-6f93-4464-a53e-1050253ae220}",
       7,
       0x280000000,
       22600},
      {{Name(0x39001C), "vm 1"},
       "KHyperVObjImp",
       "vm 1",
       "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}",
       20,
       0,
       15100},
  };
  for (const BuiltRow& row : rows) {
    const _tagDTBPATH path = PathOf(row.names);
    std::unique_ptr<vam::KSysObjImp> object;
    ASSERT_EQ(StatusOf([&] { object = factory.InstantiateObject(&path); }), SVC_OK)
        << row.traceName;
    auto* vss = dynamic_cast<vam::KVssObjImp*>(object.get());
    ASSERT_NE(vss, nullptr) << row.traceName;
    EXPECT_STREQ(vss->GetDerivedName(), row.traceName);
    EXPECT_EQ(std::string(vss->GetName()), row.objectName);
    // The expected id goes through KWinGuid as well, so both sides are printed in the same form
    // and the way the table writes it does not matter.
    EXPECT_EQ(std::string(vss->GetWriterId().GetString()),
              std::string(KB::KWinUtil::KWinGuid(KB::KString(row.writerId)).GetString()));
    EXPECT_EQ(vss->GetBundleType(), row.bundleType) << row.traceName;
    EXPECT_EQ(vss->GetEstimatedSize(), row.estimatedSize) << row.traceName;
    EXPECT_EQ(vss->GetSequence(), row.sequence) << row.traceName;
  }
  // The newer builds' event logs are no writer's: a system object of its row; the older
  // build's are the event-log writer's.
  const _tagDTBPATH logs = PathOf({Name(0x39001D), Name(0x39000F)});
  // Held as the base type, because only one of the builds makes a KVssObjImp here.
  std::unique_ptr<vam::KSysObjImp> object;
  ASSERT_EQ(StatusOf([&] { object = factory.InstantiateObject(&logs); }), SVC_OK);
  EXPECT_STREQ(object->GetDerivedName(), kEventLogClass);
  // Checks both directions: the cast must succeed in the build with 51 and must give null in the
  // others.
  EXPECT_EQ(dynamic_cast<vam::KVssObjImp*>(object.get()) != nullptr, KR_VAM_VSS == 51);
  EXPECT_EQ(std::string(object->GetName()), Name(0x39000F));
  EXPECT_EQ(object->GetBundleType(), 9u);
  EXPECT_EQ(object->GetEstimatedSize(), 0x9600000u);
  EXPECT_EQ(object->GetSequence(), 15100u);
}

TEST_F(FactoryTest, PathsThatDoNotLeadIntoTheTree) {
  vam::KClassFactory factory(nullptr, MakeObject);
  factory.InitializeTables();
  _tagDTBPATH empty{};
  EXPECT_EQ(StatusOf([&] { factory.FindContainerForPath(&empty); }), SVC_NOT_FOUND);
  // No component of the manager's container class.
  _tagDTBPATH outside{};
  _tagDTBCOMP component{};
  component.classId = 0x403;
  std::strcpy(component.name, "machine");
  ASSERT_EQ(EntAppendPathComponent(&outside, &component, sizeof outside), SVC_OK);
  // Added twice so the path is as deep as a usable one; it is refused for lacking the container
  // class and not for being too short.
  ASSERT_EQ(EntAppendPathComponent(&outside, &component, sizeof outside), SVC_OK);
  EXPECT_EQ(StatusOf([&] { factory.FindContainerForPath(&outside); }), SVC_NOT_FOUND);
  // A damaged record: its count beyond its components.
  _tagDTBPATH damaged = PathOf({"x"});
  // The path holds three components and now claims six. Undamaged, "x" would be accepted by the
  // root's custom row, so the error can only come from the count.
  damaged.count += 3;
  EXPECT_NE(StatusOf([&] { factory.InstantiateObject(&damaged); }), SVC_OK);
  EXPECT_EQ(g_made.calls, 0);
}

// Types 13 and 30 are neither in the root's rows nor in the system state's own, so finding them
// shows that the search goes on into other containers.
TEST_F(FactoryTest, WriterIdsAreFoundRowsFirstThenChildren) {
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  const struct {
    const char* id;
    uint32_t bundleType;
    uint32_t status;
  } rows[] = {
      {"{afbab4a2-367d-4d15-a586-71dbb18f8485}", 3, SVC_OK},
      {"{2707761b-2324-473d-88eb-eb007a359533}", 13, SVC_OK},
      {"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}", 30, SVC_OK},
      {"{00000000-0000-0000-0000-000000000001}", 0, SVC_NOT_FOUND},
  };
  for (const auto& row : rows) {
    const KB::KWinUtil::KWinGuid id{KB::KString(row.id)};
    // Stays 0 when the lookup throws, since the assignment is then not reached; the row of the
    // unknown id expects that 0.
    uint32_t type = 0;
    EXPECT_EQ(StatusOf([&] { type = factory.FindWriterEntry(id).bundleType; }), row.status)
        << row.id;
    EXPECT_EQ(type, row.bundleType) << row.id;
  }
}

}  // namespace
