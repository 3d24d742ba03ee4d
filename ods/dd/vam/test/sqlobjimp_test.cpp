// The database server's objects as the product's creators make them from the world's writer:
// one instance container per instance, in it one database object per component of its logical
// path, named after the database and bound to that component alone, with a writer's object
// context. And the creators' rows of the replicated folders', the COM+ database's and the
// databases' classes.
#include <memory>
#include <string>
#include <vector>

#include "kclassfactory.h"
#include "kclientctx.h"
#include "kcomobjimp.h"
#include "kdfsobjimp.h"
#include "kfrsobjimp.h"
#include "krootcntimp.h"
#include "ksqlcntimp.h"
#include "ksqlobjimp.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "sup/instance.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace {

using vam_test::Entry;
using vam_test::WriterSection;

// Registered while the namespace's variables are initialised, before any test runs. The framework
// takes ownership of the environment and deletes it; the variable exists only to have the call
// made.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// The world's writer section, the container entry and its object row all carry this id; the tree
// finds its writer by it, so the three have to agree.
constexpr char kSqlWriter[] = "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}";
constexpr char kSqlInstance[] = "{11111111-0000-0000-0000-0000000000c1}";

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// The name stays empty, so an object made from the row in the tree can only get its name from the
// database. A null writer leaves the id as a new entry has it.
vam::ObjectEntry Row(char const* writer, char const* className) {
  vam::ObjectEntry row;
  if (writer != nullptr) row.writerId = Id(writer);
  row.className = className;
  return row;
}

// In place of the manager's table's root entry.
vam::ContainerEntry g_rootEntry;

std::unique_ptr<vam::KSysCntImp> MakeContainer(vam::KManager* manager, vam::KSysCntImp* owner,
                                               vam::ContainerEntry const& entry) {
  // The root is the one container without an owner. The entry passed in for it is ignored and
  // g_rootEntry used, so that variable must be filled before the manager builds its tree.
  if (owner == nullptr) return std::make_unique<vam::KRootCntImp>(manager, nullptr, g_rootEntry);
  return vam::BuiltInContainer(manager, owner, entry);
}

class SqlObjImpTest : public VamTest {
 protected:
  // The databases of INST1 stand on both sides of the one of INST2, so objects grouped by instance
  // cannot be a mere copy of the file's order. The doubled backslashes are the file's own escape:
  // the path read is HOST\INST1, and its last part names the container.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    // Captions unlike the names, so the name is seen to be the database's.
    return {{"vss", WriterSection(kSqlInstance, kSqlWriter, "SqlServerWriter") +
                        "[component]\ntype=1\nlogicalPath=HOST\\\\INST1\nname=Sales\n"
                        "caption=Sales database\n"
                        "[component]\ntype=1\nlogicalPath=HOST\\\\INST2\nname=Stock\n"
                        "caption=Stock database\n"
                        "[component]\ntype=1\nlogicalPath=HOST\\\\INST1\nname=Staff\n"
                        "caption=Staff database\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    // One nameless entry serves as the pattern for the instance containers: the world's two
    // logical paths make INST1 and INST2 from it.
    vam::ContainerEntry instances = Entry("", "KSqlInsCntImp", {Row(kSqlWriter, "KSqlObjImp")});
    instances.writerId = Id(kSqlWriter);
    g_rootEntry =
        Entry("", "KRootCntImp", {}, {Entry("SQL Server", "KSqlCntImp", {}, {instances})});
    manager_ = std::make_unique<vam::KManager>(vam::BuiltInObject, MakeContainer);
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    // Initialize builds the tree, and this refresh reads the writers and binds objects to them, so
    // the order matters: the tests would otherwise find no databases below the server.
    manager_->RefreshUnboundWriters();
  }
  void TearDown() override {
    // The manager owns the tree, so the raw object pointers a test has collected end here, before
    // the world is taken down.
    manager_.reset();
    VamTest::TearDown();
  }
  // Usable only after SetUp has run to its end; the reference points into the manager's tree.
  vam::KSysCntImp& Server() {
    return *manager_->GetRootContainer().FindSysContainer(KB::KString("SQL Server"));
  }

  std::unique_ptr<vam::KManager> manager_;
};

TEST_F(SqlObjImpTest, EachDatabaseIsAnObjectOfItsInstanceNamedAfterIt) {
  std::vector<vam::KSysObjImp*> all;
  Server().GetAvailableObjects(&all);
  std::vector<std::string> names;
  // The world declares a single writer, hence index 0; at() throws if the listing is empty.
  vam::KWriter const& writer = *manager_->GetListingCtx().GetWriters().at(0);
  for (vam::KSysObjImp* object : all) {
    auto* database = dynamic_cast<vam::KSqlObjImp*>(object);
    ASSERT_NE(database, nullptr) << static_cast<char const*>(object->GetName());
    const std::string name = static_cast<char const*>(object->GetName());
    names.push_back(std::string(static_cast<char const*>(object->GetParent()->GetName())) + "/" +
                    name);
    EXPECT_TRUE(database->IsBound());
    // Both ids are printed by the same method, so the way the constant is written makes no
    // difference.
    EXPECT_EQ(std::string(database->GetInstanceId().GetString()),
              std::string(Id(kSqlInstance).GetString()));
    // Bound to its own database's component alone.
    for (vam::KComponentRef const& component : writer.GetComponents()) {
      // The instance id is the same for all three databases and cannot tell them apart; the
      // component can. For Sales the answer must be true for the component Sales and false for
      // Staff and Stock.
      EXPECT_EQ(database->IsComponentSelected(*component),
                std::string(static_cast<char const*>(component->GetName())) == name)
          << name;
    }
  }
  // Staff comes before Stock although the world lists it last: the objects are collected container
  // by container, and within one in the writer's order.
  EXPECT_EQ(names, (std::vector<std::string>{"INST1/Sales", "INST1/Staff", "INST2/Stock"}));
}

TEST_F(SqlObjImpTest, ADatabaseTakesPartInATaskWithAWritersContext) {
  std::vector<vam::KSysObjImp*> all;
  Server().GetAvailableObjects(&all);
  ASSERT_FALSE(all.empty());
  vam::KClientCtx client(manager_.get(), 0);
  // The client context is set up before an object context is asked of it, since the writer checked
  // below is reached through it.
  client.InitializeForListing();
  std::unique_ptr<vam::KSysObjCtx> context;
  try {
    context = all[0]->CreateObjectCtx(&client, NewTask());
  } catch (KB::KError const& error) {
    // FAIL returns from the test, so the lines below never see a context that was not made, and
    // the error's summary is printed.
    FAIL() << error.GetSummary();
  }
  auto* vss = dynamic_cast<vam::KVssObjCtx*>(context.get());
  // The cast gives null both for a missing context and for one of another kind, so this one check
  // covers the two.
  ASSERT_NE(vss, nullptr);
  EXPECT_EQ(std::string(vss->GetInstanceId().GetString()),
            std::string(Id(kSqlInstance).GetString()));
  ASSERT_NE(vss->GetWriter(), nullptr);
  EXPECT_EQ(std::string(static_cast<char const*>(vss->GetWriter()->GetName())), "SqlServerWriter");
}

// The product's creators make each class of its own row, with its row's bundle type.
TEST_F(SqlObjImpTest, TheCreatorsMakeEachClassOfItsRow) {
  struct Made {
    char const* className;
    // A cast also accepts a class derived from the one asked for; the comparison with
    // GetDerivedName below settles the exact name.
    bool (*is)(vam::KSysObjImp const*);
  };
  const Made rows[] = {
      {"KDfsObjImp",
       [](vam::KSysObjImp const* o) { return dynamic_cast<vam::KDfsObjImp const*>(o) != nullptr; }},
      {"KFrsObjImp",
       [](vam::KSysObjImp const* o) { return dynamic_cast<vam::KFrsObjImp const*>(o) != nullptr; }},
      {"KComObjImp",
       [](vam::KSysObjImp const* o) { return dynamic_cast<vam::KComObjImp const*>(o) != nullptr; }},
      {"KSqlObjImp",
       [](vam::KSysObjImp const* o) { return dynamic_cast<vam::KSqlObjImp const*>(o) != nullptr; }},
  };
  for (Made const& row : rows) {
    SCOPED_TRACE(row.className);
    vam::ObjectEntry entry = Row(kSqlWriter, row.className);
    // No class is given a kind of its own here: the same 13 goes into each row and must come back
    // from GetObjectKind, which shows that it is taken from the entry.
    entry.bundleType = 13;
    // The creator is called directly, so the object is owned by this pointer and not by the tree;
    // it is gone at the end of the round, while its manager and owner still exist.
    const std::unique_ptr<vam::KSysObjImp> object =
        vam::BuiltInObject(manager_.get(), &Server(), entry, KB::KString("Made"));
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(row.is(object.get()));
    EXPECT_EQ(std::string(object->GetDerivedName()), row.className);
    EXPECT_EQ(object->GetObjectKind(), 13u);
    EXPECT_EQ(std::string(static_cast<char const*>(object->GetName())), "Made");
  }
}

}  // namespace
