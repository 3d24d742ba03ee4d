// The rows of the manager's class tables in each build's own test program, every field against
// the rows the product documents: the tree a system of each version is offered, the event logs'
// row the build chooses, the rows that are never instantiated, and the Exchange classes of the
// recovery environment as the build's own recovery test decides.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "dtb/path.h"
#include "fresh_world.h"
#include "obj_fixture.h"
#include "sup++/kerror.h"
#include "sup/message.h"
#include "sup/status.h"
#include "vam_int.h"
#include "vam_objects.h"
#include "vam_recovery.h"

namespace {

namespace fs = std::filesystem;

// Registered while globals are initialised, before main can run any test. Googletest takes
// ownership of the environment, which is why nothing deletes it; the pointer exists only so that
// the registering call has an initialiser to run in.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// A documented row: writer id in the braced text form, null for none; text 0 for none.
struct Row {
  // Message id of the name; Text turns it into the string that the table entry is compared with.
  uint32_t text;
  char const* writer;
  // The values refused at instantiation, 2, 10 and 18, all contain bit 2; 0 and 16, which the
  // tests do instantiate, do not.
  uint32_t flags;
  // Compared with the entry's bundleType.
  uint32_t kind;
  char const* className;
  uint64_t size;
  // Compared with the entry's typeValue.
  uint32_t extra;
  // Null demands an empty list of alternate names, not just the absence of one particular name;
  // otherwise the list must hold exactly this one.
  char const* alias;
};

// 1 GiB, 1024 * 1024 * 1024. The newer value below is ten times that and no longer fits in 32
// bits, so sizes stay uint64_t throughout.
constexpr uint64_t kSystemFilesTo52 = 1073741824;
constexpr uint64_t kSystemFilesFrom53 = 10737418240;

#if KR_VAM_VSS == 51
constexpr Row kEventLogs{
    0x39000F, "{EEE8C692-67ED-4250-8D86-390603070D00}", 0, 9, "KVssObjImp", 157286400, 0, nullptr};
#else
// The null writer makes ExpectRow demand a null writer id. Flags 16 lack bit 2, so this row can
// still be instantiated.
constexpr Row kEventLogs{0x39000F, nullptr, 16, 9, "KEvtLogObjImp", 157286400, 0, nullptr};
#endif

// The system state's rows in their order; the system files' size by version, below.
std::vector<Row> SystemStateRows(uint64_t systemFiles) {
  // ExpectContainer compares by index, so the order here is part of the expectation. It does not
  // follow the text ids: 0x39000A stands near the end, after 0x390018. A new row has to be
  // inserted at the position it has in the table, or every row after it is reported as different.
  return {
      {0x390002, "{59B1F0CF-90EF-465F-9609-6CA8B2938366}", 0, 2, "KVssObjImp", 1048576, 0, nullptr},
      {0x390003, "{2A40FD15-DFCA-4AA8-A654-1F8C654603F6}", 0, 1, "KVssObjImp", 1048576, 0, nullptr},
      {0x390004, "{AFBAB4A2-367D-4D15-A586-71DBB18F8485}", 0, 3, "KRegistryObjImp", 419430400, 0,
       nullptr},
      {0x390005, "{542DA469-D3E1-473C-9F4F-7847F01FC64F}", 0, 4, "KComObjImp", 3145728, 0, nullptr},
      {0x390006, "{CD3F2362-8BEF-46C7-9181-D62844CDC062}", 10, 0, "KVssObjImp", 0, 0, nullptr},
      {0x390007, "{A6AD56C2-B509-4E6C-BB19-49D8F43532F0}", 0, 5, "KVssObjImp", 104857600, 0,
       "Windows Management Insturmentation"},
      {0x390008, "{4969D978-BE47-48B0-B100-F328F07AC1E0}", 10, 0, "KVssObjImp", 0, 0, nullptr},
      {0x390009, "{BE000CBE-11FE-4426-9C58-531AA6355FC4}", 0, 6, "KAsrObjImp", 52428800, 0,
       nullptr},
      {0x39000B, "{4DC3BDD4-AB48-4D07-ADB0-3BEE2926FD7F}", 10, 0, "KVssObjImp", 0, 0, nullptr},
      kEventLogs,
      {0x39000E, nullptr, 18, 8, "KRsmObjImp", 0, 0, nullptr},
      {0x39001A, "{57AF97E4-4A76-4ACE-A756-D11E8F0294C7}", 0, 22, "KVssObjImp", 2097152, 0,
       nullptr},
      {0x39000C, "{F8544AC1-0611-4FA5-B04B-F7EE00B03277}", 2, 0, "KVssObjImp", 0, 0, nullptr},
      {0x390022, "{F08C1483-8407-4A26-8C26-6C267A629741}", 0, 29, "KVssObjImp", 10485760, 0,
       nullptr},
      {0x390010, "{B2014C9E-8711-4C5C-A5A9-3CF384484757}", 0, 10, "KAcdObjImp", 104857600, 0,
       nullptr},
      {0x390011, "{5382579C-98DF-47A7-AC6C-98A6D7106E09}", 0, 11, "KVssObjImp", 15728640, 0,
       nullptr},
      {0x390012, "{368753EC-572E-4FC7-B4B9-CCD9BDC624CB}", 0, 12, "KVssObjImp", 1048576, 0,
       nullptr},
      {0x390015, "{6F5B15B5-DA24-4D88-B737-63063E3A1F86}", 0, 15, "KVssObjImp", 1048576, 0,
       nullptr},
      {0x390016, "{35E81631-13E1-48DB-97FC-D5BC721BB18A}", 0, 16, "KVssObjImp", 1048576, 0,
       nullptr},
      {0x390017, "{BE9AC81E-3619-421F-920F-4C6FEA9E93AD}", 0, 17, "KVssObjImp", 3145728, 0,
       nullptr},
      {0x390018, "{12CE4370-5BB7-4C58-A76A-E5D5097E3674}", 0, 18, "KVssObjImp", 0, 0, nullptr},
      {0x39000A, "{E8132975-6F93-4464-A53E-1050253AE220}", 0, 7, "KSysFileObjImp", systemFiles, 0,
       nullptr},
      {0x390021, "{75DFB225-E2E4-4D39-9AC9-FFAFF65DDF06}", 0, 28, "KVssObjImp", 1048576, 0,
       nullptr},
      {0x39001F, "{0BADA1DE-01A9-4625-8278-69E735F39DD2}", 0, 26, "KVssObjImp", 1048576, 0,
       nullptr},
  };
}

// A documented container: its rows and child containers.
struct Container {
  uint32_t text;
  char const* writer;
  char const* className;
  uint32_t extra;
  std::vector<Row> rows;
  // A vector of the type still being defined is allowed as a member since C++17; an array or a
  // plain member of Container would not compile.
  std::vector<Container> children;
};

// Each of these ids is used both for a container and for the rows inside it, so one constant keeps
// the two from drifting apart.
constexpr char kExchange[] = "{76FE1AC4-15F7-4BCD-987E-8E1ACB462FB7}";
constexpr char kDfs[] = "{2707761B-2324-473D-88EB-EB007A359533}";
constexpr char kFrs[] = "{D76F5A28-3092-4589-BA48-2958FB88CE29}";
constexpr char kHyperV[] = "{66841CD4-6DED-4F4B-8F17-FD23F8DDC3DE}";

// Recovery changes class names only: the container and both rows fall back to the plain
// shadow-copy classes, while writer, kinds, sizes and type values stay the same.
Container ExchangeContainer(bool recovery) {
  return {
      0x390001,
      kExchange,
      recovery ? "KVssCntImp" : "KExcCntImp",
      26390,
      {{0, kExchange, 0, 30, recovery ? "KVssObjImp" : "KExcMBDBObjImp", 1232896, 124695, nullptr},
       {0, kExchange, 0, 31, recovery ? "KVssObjImp" : "KExcPubFolderDBObjImp", 1232896, 128791,
        nullptr}},
      {}};
}

// The root's tree on a system of that version.
Container Documented(uint32_t version, bool recovery) {
  // The custom row belongs to the root itself and is expected for every version; the version only
  // decides which child containers follow.
  Container root{
      0, nullptr, "KRootCntImp", 0, {{0, nullptr, 0, 25, "KCustomOfsObjImp", 0, 0, nullptr}}, {}};
  // Versions are major in the high byte and minor in the low one, so 0x501 skips this block and is
  // left with Exchange as its only child, while 0x502 and later get three containers before it.
  if (version >= 0x502) {
    // Of the tested versions, 0x502 takes the 1 GiB size, and 0x600 and 0x601 take the 10 GiB one.
    const uint64_t systemFiles = version < 0x503 ? kSystemFilesTo52 : kSystemFilesFrom53;
    root.children.push_back({0x39001D,
                             nullptr,
                             "KSysStateCntImp",
                             0,
                             SystemStateRows(systemFiles),
                             {{0x390013,
                               kDfs,
                               "KDfsCntImp",
                               0,
                               {{0, kDfs, 0, 13, "KDfsObjImp", 1048576, 0, nullptr}},
                               {}},
                              {0x390014,
                               kFrs,
                               "KFrsCntImp",
                               0,
                               {{0, kFrs, 0, 14, "KFrsObjImp", 1048576, 0, nullptr}},
                               {}}}});
    root.children.push_back(
        {0x39001B,
         nullptr,
         "KAcdLwCntImp",
         0,
         {{0, "{DD846AAA-A1B6-42A8-AAF8-03DCB6114BFD}", 0, 19, "KAcdLwObjImp", 0, 0, nullptr}},
         {}});
    root.children.push_back({0x39001C,
                             kHyperV,
                             "KHyperVCntImp",
                             608,
                             {{0, kHyperV, 0, 20, "KHyperVObjImp", 0, 608, nullptr}},
                             {}});
  }
  // Exchange goes in last whatever the version. The recovery test depends on this, since it picks
  // the container with children.back().
  root.children.push_back(ExchangeContainer(recovery));
  return root;
}

std::string Text(uint32_t id) {
  if (id == 0) return "";
  // A missing message becomes a visible placeholder, because building a std::string from a null
  // pointer is undefined.
  char const* text = SvcGetMessagePtr(id);
  return text != nullptr ? text : "(no text)";
}

std::string Guid(char const* writer) {
  // The expected id goes through KWinGuid like the entry's own, so both sides are printed by the
  // same GetString and differences in letter case or form in the literals cannot matter. No writer
  // becomes a default-constructed id.
  if (writer == nullptr) return std::string(KB::KWinUtil::KWinGuid().GetString());
  return std::string(KB::KWinUtil::KWinGuid(KB::KString(writer)).GetString());
}

void ExpectRow(vam::ObjectEntry const& made, Row const& row) {
  // Names the row in each failure message; the checks below do not stop at the first mismatch, so
  // one run shows all the fields that differ.
  SCOPED_TRACE("row of kind " + std::to_string(row.kind) + ", text " + std::to_string(row.text));
  EXPECT_EQ(std::string(made.name), Text(row.text));
  EXPECT_EQ(std::string(made.writerId.GetString()), Guid(row.writer));
  EXPECT_EQ(made.writerId.IsNull(), row.writer == nullptr);
  EXPECT_EQ(made.flags, row.flags);
  EXPECT_EQ(made.bundleType, row.kind);
  // Wrapped in std::string so that the characters are compared and not the pointers.
  EXPECT_EQ(std::string(made.className), row.className);
  EXPECT_EQ(made.estimatedSize, row.size);
  EXPECT_EQ(made.typeValue, row.extra);
  std::vector<std::string> aliases;
  for (KB::KString const& alias : made.alternateNames) aliases.emplace_back(alias);
  EXPECT_EQ(aliases, row.alias != nullptr ? std::vector<std::string>{row.alias}
                                          : std::vector<std::string>{});
}

void ExpectContainer(vam::ContainerEntry const& made, Container const& container) {
  SCOPED_TRACE("container " + Text(container.text));
  EXPECT_EQ(std::string(made.name), Text(container.text));
  EXPECT_EQ(std::string(made.writerId.GetString()), Guid(container.writer));
  EXPECT_EQ(std::string(made.className), container.className);
  EXPECT_EQ(made.typeValue, container.extra);
  // Fatal because the loop indexes both lists by the same number. It ends only this call: the
  // caller goes on with the next sibling container.
  ASSERT_EQ(made.objects.size(), container.rows.size());
  for (size_t i = 0; i < container.rows.size(); ++i) ExpectRow(made.objects[i], container.rows[i]);
  ASSERT_EQ(made.children.size(), container.children.size());
  for (size_t i = 0; i < container.children.size(); ++i) {
    // Recursion covers any depth, and the traces nest, so a failure lists the containers that lead
    // to it.
    ExpectContainer(made.children[i], container.children[i]);
  }
}

// Splits the packed version for the world's settings: 0x601 gives major=6 and minor=1, 0x502 gives
// major=5 and minor=2.
std::string VersionText(uint32_t version) {
  return "[version]\nmajor=" + std::to_string(version >> 8) +
         "\nminor=" + std::to_string(version & 0xFF) + "\nbuild=2600\nplatform=2\nproduct=3\n";
}

template <typename Body>
uint32_t StatusOf(Body&& body) {
  // Turns a thrown KError into its code so that tests can compare statuses. Any other exception
  // passes through and fails the test in googletest.
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
}

// How often the test's maker was asked for an object.
int g_made = 0;

std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager*, vam::KSysCntImp*,
                                            vam::ObjectEntry const&, KB::KString const& name) {
  // The count lets a test tell a row refused before the maker was reached from one whose object
  // was made.
  ++g_made;
  return std::make_unique<vam_test::NamedObject>(name);
}

using vam_test::InRecovery;
using vam_test::RecoveryMarks;

class ClassTablesTest : public obj_fixture::OdsTest {
 protected:
  // Called from SetUp and not from a constructor, since a base constructor would not reach the
  // overrides that return the test parameter.
  virtual uint32_t WorldVersion() const { return 0x601; }
  virtual RecoveryMarks WorldMarks() const { return {}; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(fresh_world::Open({{"version", VersionText(WorldVersion())}}));
    OdsTest::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so its failure has
    // to be checked before going on.
    if (HasFatalFailure()) return;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                  ProgramDirectory() / "resource" / "krxxxvam.msg",
                  fs::copy_options::overwrite_existing);
    // Needs the file copied just above, and comes before any test body looks up names with Text.
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    // Set before the test body builds its factory, so the marks are in place when InitializeTables
    // runs.
    vam_test::SetRecoveryMarks(WorldMarks());
    g_made = 0;
  }
  void TearDown() override {
    vam_test::ClearDrMode();
    // TearDown also runs when SetUp failed early, when the group may never have been loaded, so
    // the status is ignored.
    SUP_IGNORE_STATUS(SvcUnloadMessage(vam::kMessageGroup));
    OdsTest::TearDown();
  }

  // A catalog path below the manager's container: the names, the last of them the object.
  static _tagDTBPATH PathOf(std::vector<std::string> const& names) {
    // Starts zeroed, as an empty path that each append extends. PathOf({state, name}) yields four
    // components: machine, VSS, state, name.
    _tagDTBPATH path{};
    const std::vector<std::pair<uint32_t, std::string>> head = {{0x403, "machine"},
                                                                {vam::kClassContainer, "VSS"}};
    for (auto const& [classId, name] : head) {
      _tagDTBCOMP component{};
      component.classId = classId;
      std::strcpy(component.name, name.c_str());
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    for (std::string const& name : names) {
      _tagDTBCOMP component{};
      // Every name gets the object class, including a container such as the system state in the
      // middle of the path.
      component.classId = vam::kClassObject;
      // Copies at most one byte less than the field; the component was zeroed, so the name stays
      // terminated, and a longer one is cut.
      std::strncpy(component.name, name.c_str(), sizeof component.name - 1);
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    return path;
  }
};

class ClassTablesVersionTest : public ClassTablesTest,
                               public ::testing::WithParamInterface<uint32_t> {
 protected:
  uint32_t WorldVersion() const override { return GetParam(); }
};

// On 5.1, the older build's own system, the root offers the custom row and Exchange alone.
TEST_P(ClassTablesVersionTest, EveryRowOfTheTreeAsDocumented) {
  // No maker is passed, since this test only reads the tables and never asks for an object.
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  ExpectContainer(factory.Root(), Documented(GetParam(), false));
}

// One version below the 0x502 threshold, the threshold itself, and two above the change in the
// system files' size.
INSTANTIATE_TEST_SUITE_P(Versions, ClassTablesVersionTest,
                         ::testing::Values(0x501u, 0x502u, 0x600u, 0x601u));

// Rows of flags 2, 10 and 18 are never made, whichever maker the factory has; a row of flags 0
// beside them is.
TEST_F(ClassTablesTest, RowsMarkedNeverInstantiatedAreRefusedWith36) {
  vam::KClassFactory factory(nullptr, MakeObject);
  factory.InitializeTables();
  const std::string state = Text(0x39001D);
  const struct {
    uint32_t text;
    uint32_t status;
  } rows[] = {{0x390006, SVC_BAD_ARGUMENT}, {0x390008, SVC_BAD_ARGUMENT},
              {0x39000B, SVC_BAD_ARGUMENT}, {0x39000C, SVC_BAD_ARGUMENT},
              {0x39000E, SVC_BAD_ARGUMENT}, {0x390002, SVC_OK}};
  // The last row, with flags 0, is the control: it shows that the path and the maker work, so the
  // refusals before it come from the rows themselves.
  for (auto const& row : rows) {
    g_made = 0;
    const _tagDTBPATH path = PathOf({state, Text(row.text)});
    EXPECT_EQ(StatusOf([&] { factory.InstantiateObject(&path); }), row.status) << row.text;
    // A refused row must not reach the maker at all; an accepted one reaches it exactly once.
    EXPECT_EQ(g_made, row.status == SVC_OK ? 1 : 0) << row.text;
  }
}

// The event logs' row makes the build's own object: on the older build a writer's object bound
// to the event-log writer, on the newer ones the channel reader without a writer.
TEST_F(ClassTablesTest, TheEventLogsAreMadeAsTheBuildsRowSays) {
  vam::KClassFactory factory(nullptr, vam::BuiltInObject);
  factory.InitializeTables();
  const _tagDTBPATH path = PathOf({Text(0x39001D), Text(0x39000F)});
  // Declared outside the lambda so that the object outlives StatusOf and can be examined below.
  std::unique_ptr<vam::KSysObjImp> object;
  ASSERT_EQ(StatusOf([&] { object = factory.InstantiateObject(&path); }), SVC_OK);
  EXPECT_STREQ(object->GetDerivedName(), kEventLogs.className);
  EXPECT_EQ(object->GetBundleType(), 9u);
  EXPECT_EQ(object->GetEstimatedSize(), kEventLogs.size);
  // The cast yields null for an object that is not a writer's, which is the expected result on the
  // newer builds.
  auto const* writer = dynamic_cast<vam::KVssObjImp const*>(object.get());
#if KR_VAM_VSS == 51
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(std::string(writer->GetWriterId().GetString()), Guid(kEventLogs.writer));
#else
  EXPECT_EQ(writer, nullptr);
#endif
}

class ClassTablesRecoveryTest : public ClassTablesTest,
                                public ::testing::WithParamInterface<RecoveryMarks> {
 protected:
  RecoveryMarks WorldMarks() const override { return GetParam(); }
};

// Only the build's own test turns Exchange into plain shadow-copy classes: the older build's
// disaster-recovery mode, the newer builds' Windows PE.
TEST_P(ClassTablesRecoveryTest, TheExchangeClassesFollowTheBuildsRecoveryTest) {
  vam::KClassFactory factory(nullptr);
  factory.InitializeTables();
  // Calling back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(factory.Root().children.empty());
  // InRecovery gives the decision expected of this build for the marks that SetUp applied, so the
  // same test serves both builds.
  ExpectContainer(factory.Root().children.back(), ExchangeContainer(InRecovery(GetParam())));
}

// All four combinations; the two mixed ones matter most, as only they can show a build that
// decides by the wrong mark.
INSTANTIATE_TEST_SUITE_P(Marks, ClassTablesRecoveryTest,
                         ::testing::Values(RecoveryMarks{false, false}, RecoveryMarks{true, false},
                                           RecoveryMarks{false, true}, RecoveryMarks{true, true}));

}  // namespace
