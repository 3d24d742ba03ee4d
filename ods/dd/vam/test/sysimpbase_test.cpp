// The tree node's base over a test node: relative catalog paths below the manager's root, the
// full path from the host object a running catalog gives, the catalog records it fills (names
// cut on a character boundary), the profile section and the record check.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_int.h"
#include "dtb++/kentcontext.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "ksysimpbase.h"
#include "sup++/kerror.h"
#include "vam_catalog.h"
#include "vam_objects.h"

namespace {

// Checks the base class through nodes whose answers the tests choose. TestNode supplies the pure
// operations, ChainContainer gives a container its parent, and the paths, records and log text
// that the base builds from them are compared with literal values. SysImpBaseTest works with a
// manager and its root; EntPathTest also fills a catalog, connects to it and sets the host,
// because a full path starts at that host. Both free the manager before the base fixture's
// TearDown runs.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// A node of the test's own: the class id it is given, fixed answers for the other pure
// operations, and a record fill that fails while told.
class TestNode : public vam::KSysImpBase {
 public:
  TestNode(vam::KManager* manager, vam::KSysCntImp* parent, KB::KString const& name,
           uint32_t classId = vam::kClassObject)
      : KSysImpBase(manager, parent, name, "TestNode"), classId_(classId) {}
  uint32_t GetSequence() const override { return 15100; }
  uint32_t GetObjectOptions(vam::KClientCtx*) const override { return 0; }
  uint32_t GetClassId() const override { return classId_; }
  uint32_t GetCatalogOptions() const override { return options_; }
  uint32_t GetBundleType() const override { return bundleType_; }
  uint32_t GetCatalogAttributes() const override { return attributes_; }
  // Throws before the record is touched when fail_ is set; otherwise the base fills the record
  // from the overrides above. IsRecordAvailable is tested through this switch.
  void PopulateObject(_tagDTBOBJECT* record) override {
    if (fail_) {
      throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceVamExc), SVC_NOT_FOUND,
                       KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "TestNode::PopulateObject",
                       nullptr);
    }
    KSysImpBase::PopulateObject(record);
  }

  uint32_t classId_;
  // Public and zero by default, so a test sets just the answers it wants to find again in the
  // record.
  uint32_t options_ = 0;
  uint32_t bundleType_ = 0;
  uint32_t attributes_ = 0;
  bool fail_ = false;
};

// A container of the test's chain: its manager and parent as given.
class ChainContainer : public vam_test::NamedContainer {
 public:
  ChainContainer(vam::KSysCntImp* parent, std::string const& name)
      : NamedContainer(name), parent_(parent) {}
  vam::KSysCntImp* GetParent() const override { return parent_; }

  // Not owned: the parent must outlive this container, and null marks the top of a chain.
  vam::KSysCntImp* parent_;
};

// Reduces a path to its names from the top down, so that a whole path can be compared in one
// assertion.
std::vector<std::string> Names(DTB::KEntPath const& path) {
  std::vector<std::string> names;
  for (unsigned int i = 0; i < path.GetComponentCount(); ++i) names.emplace_back(path[i].name);
  return names;
}

class SysImpBaseTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    // The root exists only once Initialize has run, because the manager makes it through the
    // MakeNamedRoot function it was given.
    root_ = vam_test::MadeRoot();
  }
  void TearDown() override {
    // The containers point up to the manager's root, so they go before the manager does.
    containers_.clear();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }
  // The vector owns the containers and the caller gets a plain pointer. That pointer stays valid
  // when the vector grows, because only the unique_ptrs move, not the containers.
  vam::KSysCntImp* Container(vam::KSysCntImp* parent, std::string const& name) {
    containers_.push_back(std::make_unique<ChainContainer>(parent, name));
    return containers_.back().get();
  }

  std::unique_ptr<vam::KManager> manager_;
  vam::KSysCntImp* root_ = nullptr;
  std::vector<std::unique_ptr<ChainContainer>> containers_;
};

TEST_F(SysImpBaseTest, ARelativePathRunsFromBelowTheRootDownToTheNode) {
  vam::KSysCntImp* top = Container(root_, "System State");
  vam::KSysCntImp* middle = Container(top, "Middle");
  // The root's own name is in none of the expected lists: a node directly below it has a path of
  // one component.
  struct Row {
    vam::KSysCntImp* parent;
    std::vector<std::string> names;
  } const rows[] = {
      {root_, {"Node"}},
      {top, {"System State", "Node"}},
      {middle, {"System State", "Middle", "Node"}},
  };
  for (Row const& row : rows) {
    const TestNode node(manager_.get(), row.parent, "Node");
    const DTB::KEntPath path = node.GetRelativePath();
    EXPECT_EQ(Names(path), row.names);
    // Every component as the node or its container fills it: its class, name space 5.
    for (unsigned int i = 0; i < path.GetComponentCount(); ++i) {
      // The last component is the node itself and the ones before it are containers. With three
      // components, i = 2 is the leaf and 0 and 1 are not.
      const bool leaf = i + 1 == path.GetComponentCount();
      EXPECT_EQ(path[i].classId, leaf ? vam::kClassObject : vam::kClassContainer) << i;
      EXPECT_EQ(path[i].nameSpace, vam::KSysImpBase::kNameSpace) << i;
    }
  }
}

// A node without a manager has no root to stop at: its path runs up to its top container.
TEST_F(SysImpBaseTest, WithoutAManagerARelativePathRunsFromTheTopContainer) {
  // A null parent ends the climb here, and unlike the manager's root this container is itself part
  // of the path.
  vam::KSysCntImp* top = Container(nullptr, "Top");
  struct Row {
    vam::KSysCntImp* parent;
    std::vector<std::string> names;
  } const rows[] = {
      {nullptr, {"Node"}},
      {top, {"Top", "Node"}},
      {Container(top, "Middle"), {"Top", "Middle", "Node"}},
  };
  for (Row const& row : rows) {
    const TestNode node(nullptr, row.parent, "Node");
    EXPECT_EQ(Names(node.GetRelativePath()), row.names);
  }
}

TEST_F(SysImpBaseTest, TheLogFormIsTheRelativePathsText) {
  vam::KSysCntImp* top = Container(root_, "System State");
  const TestNode node(manager_.get(), top, "Registry");
  KB::KLogBase log(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), "", "KLogBase");
  log << node;
  // Each component is preceded by a slash, the first one too, and the root is again left out.
  EXPECT_STREQ(reinterpret_cast<char const*>(log.GetBuffer()), "/System State/Registry");
  log.ClearBuffer();
}

// Bytes of the record at a documented offset.
uint32_t WordAt(_tagDTBOBJECT const& record, size_t offset) {
  uint32_t word = 0;
  // Copied rather than read through a cast pointer, which keeps the read valid for any offset and
  // free of aliasing trouble.
  std::memcpy(&word, reinterpret_cast<unsigned char const*>(&record) + offset, sizeof word);
  return word;
}

TEST_F(SysImpBaseTest, TheRecordCarriesTheNodesAnswersAtTheirOffsets) {
  TestNode node(manager_.get(), root_, "Registry");
  // The three answers differ from each other and from zero, so a value stored at another field's
  // offset would show.
  node.options_ = 0x6616;
  node.bundleType_ = 6;
  node.attributes_ = 0x20;
  _tagDTBOBJECT record{};
  // Filled in beforehand to show that PopulateObject leaves the ids alone.
  record.objectId = SVC_GUID{{0x1002, 1, 2, 3}};
  node.PopulateObject(&record);
  EXPECT_EQ(WordAt(record, 68), vam::kClassObject);
  EXPECT_EQ(WordAt(record, 72), 6u);
  EXPECT_EQ(WordAt(record, 76), 0x20u);
  EXPECT_EQ(WordAt(record, 84), 32u);
  EXPECT_EQ(WordAt(record, 128), 0x6616u);
  EXPECT_EQ(WordAt(record, 276), 5u);
  // The name starts right behind the four bytes of the name space: 276 + 4 = 280.
  EXPECT_STREQ(reinterpret_cast<char const*>(&record) + 280, "Registry");
  // The ids stay the caller's.
  EXPECT_EQ(record.objectId.data[0], 0x1002u);
  EXPECT_EQ(record.objectId.data[3], 3u);
}

TEST_F(SysImpBaseTest, ALongNameIsCutOnACharacterBoundaryInBothRecords) {
  // 300 bytes: 150 two-byte characters; 255 bytes of room leave 127 whole ones.
  std::string name;
  // Each round appends one character of two UTF-8 bytes, so every odd length would split a
  // character.
  for (int i = 0; i < 150; ++i) name += "\xC3\xA9";
  TestNode node(manager_.get(), root_, name.c_str());
  // The node itself keeps all 300 bytes; only the copies in the records are shortened.
  EXPECT_EQ(std::string(node.GetName()), name);

  // 127 characters of two bytes make 254. Filling the 255th byte as well would leave the first
  // half of a character at the end.
  const std::string cut = name.substr(0, 254);
  _tagDTBOBJECT record{};
  node.PopulateObject(&record);
  EXPECT_EQ(std::string(record.name), cut);
  _tagDTBCOMP component{};
  // The path component has to be cut in the same way as the record, or the same node would carry
  // two different names.
  node.FillPathComponent(&component);
  EXPECT_EQ(std::string(component.name), cut);
  EXPECT_EQ(component.classId, vam::kClassObject);
  EXPECT_EQ(component.nameSpace, 5u);
}

TEST_F(SysImpBaseTest, TheProfileSectionIsTheInstanceNameAPointAndTheName) {
  // The conversion gives the manager's own instance record, so the name written through it is the
  // one the node's section then shows.
  _tagSYSINS* instance = *manager_;
  std::strcpy(instance->name, "VAM60");
  const TestNode node(manager_.get(), root_, "Registry");
  EXPECT_EQ(std::string(node.GetProfileSection()), "VAM60.Registry");
}

TEST_F(SysImpBaseTest, ARecordIsAvailableOnlyWhenItsFillSucceeds) {
  TestNode node(manager_.get(), root_, "Registry");
  EXPECT_TRUE(node.IsRecordAvailable());
  // The same node is asked again after the switch, so the answer is seen to follow the fill and
  // not something remembered from the first call.
  node.fail_ = true;
  EXPECT_FALSE(node.IsRecordAvailable());
}

TEST_F(SysImpBaseTest, TheBaseAnswersOfTheOtherOperations) {
  vam::KSysCntImp* top = Container(root_, "System State");
  // Overrides just the four operations without which the class can't be instantiated, so the
  // answers checked below are the base's own. TestNode wouldn't do here, as it overrides two of
  // them.
  struct Base : vam::KSysImpBase {
    using KSysImpBase::KSysImpBase;
    uint32_t GetSequence() const override { return 0; }
    uint32_t GetObjectOptions(vam::KClientCtx*) const override { return 0; }
    uint32_t GetClassId() const override { return vam::kClassObject; }
    uint32_t GetCatalogOptions() const override { return 0; }
  } const node(manager_.get(), top, "Registry", "Base");
  EXPECT_EQ(node.GetBundleType(), 0u);
  EXPECT_EQ(node.GetCatalogAttributes(), 0u);
  EXPECT_EQ(node.GetOpenFlags(), 0u);
  EXPECT_EQ(node.GetParent(), top);
  EXPECT_EQ(node.GetManager(), manager_.get());
  EXPECT_STREQ(node.GetDerivedName(), "Base");
}

// The catalog holds Host / System State / Middle; the node's host is Host.
class EntPathTest : public CatalogVamTest {
 protected:
  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    // The entries go into the catalog before Connect, and the host is set only after it. The inner
    // Add in the next statement runs first and returns the id of "System State", which becomes the
    // parent of "Middle".
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    middle_ = Add(Add(host_, vam::kClassContainer, "System State"), vam::kClassContainer, "Middle");
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(SetHost(host_));
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
  }
  void TearDown() override {
    // The manager goes while the catalog is still there, and the base fixture then takes the
    // catalog down.
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    CatalogVamTest::TearDown();
  }

  // Catalog ids kept for the tests: the host whose path is the expected prefix, and the container
  // that a lookup along the path must find.
  SVC_GUID host_{}, middle_{};
  std::unique_ptr<vam::KManager> manager_;
};

TEST_F(EntPathTest, ThreeLevelsBelowTheRootThePathIsTheHostsAndThreeComponents) {
  // These containers repeat the catalog's entries by name on the manager's side. They are declared
  // from the top down, so each outlives the one that points to it.
  ChainContainer top(vam_test::MadeRoot(), "System State");
  ChainContainer middle(&top, "Middle");
  const TestNode node(manager_.get(), &middle, "Registry");
  const DTB::KEntView view(view_, "KEntView");
  const DTB::KEntPath path = node.GetEntPath(view);
  // The host's own catalog path (from the catalog's root), then the node's three.
  const _tagDTBPATH hostRecord = PathOf(host_);
  // The host's path is read back from the catalog rather than written out, so the test doesn't
  // assume how many levels lie above the host.
  std::vector<std::string> names = Names(DTB::KEntPath(&hostRecord, sizeof hostRecord, "t"));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Host");
  names.insert(names.end(), {"System State", "Middle", "Registry"});
  EXPECT_EQ(Names(path), names);
  EXPECT_EQ(std::string(path.GetHostComponentName()), "Host");
  EXPECT_EQ(path.GetLeafComponent().classId, vam::kClassObject);
  // The catalog finds the container that holds the node along the path.
  DTB::KEntPath parent(path);
  // "Registry" was never added to the catalog, so the leaf is taken off and the lookup must end at
  // "Middle".
  parent.TruncateComponentCount(path.GetComponentCount() - 1);
  SVC_GUID found{};
  ASSERT_EQ(EntMapPathToObjectId(view_, static_cast<_tagDTBPATH const*>(parent), &found), SVC_OK);
  // Comparing the ids shows that the very entry added in SetUp was found, not just one of the same
  // name.
  EXPECT_EQ(std::memcmp(&found, &middle_, sizeof found), 0);
}

}  // namespace
