// The Exchange writer's container over the world's writer, registry and Exchange shell, with the
// test managed-code driver: shown only on an Exchange 2010 machine, one database object per
// database that has subcomponents, of the class the shell answers for it; the account its
// shells connect with, through the 256-byte configuration record; and the restore selection,
// with restore-only objects for databases it no longer has.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dtb/records.h"
#include "kclassfactory.h"
#include "kexccntimp.h"
#include "kexcmbdbobjimp.h"
#include "kexcobjctx.h"
#include "kexcpubfolderdbobjimp.h"
#include "kobjectctx.h"
#include "krootcntimp.h"
#include "kvssobjimp.h"
#include "mgd/kpowershell.h"
#include "mgddriver.h"
#include "ods/classdrv.h"
#include "osux_fixture.h"
#include "shell_log.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/exchangeshell.h"
#include "w32sim/registry.h"

namespace {

using mgd_test::CommandLog;
using mgd_test::LastRunspace;

using vam_test::StatusOf;

// The same id goes into the simulated writer's section, each object row and the container entry,
// so all three must keep naming one writer for the container to find its databases.
constexpr char kExchangeWriter[] = "{76FE1AC4-15F7-4BCD-987E-8E1ACB462FB7}";
constexpr char kInstance[] = "{E0E0E0E0-0000-0000-0000-0000000000E1}";
constexpr char kStore[] = "Exchange Information Store";
// The registry path stays plain ASCII because SetUp widens it one char at a time, with no
// decoding.
constexpr char kSetupKey[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup";
// Each database guid plays two parts: it is the component name the writer reports, and the
// identity the container hands to the shell. The first two are registered with both sides.
constexpr char kMailboxGuid[] = "d1d1d1d1-0000-0000-0000-000000000001";
constexpr char kPublicGuid[] = "d2d2d2d2-0000-0000-0000-000000000002";
// Only the writer reports this guid. SetUp never adds it to the shell, so every lookup for it
// fails and is tried again at each binding.
constexpr char kLostGuid[] = "d3d3d3d3-0000-0000-0000-000000000003";
// Database components lie directly at this logical path. Their subcomponents lie one level down,
// at this path plus a backslash and the database's guid, and that is how they are told apart.
constexpr char kBarePath[] = "Microsoft Exchange Server\\Microsoft Information Store\\EX1";
constexpr uint32_t kExchangePage = 0x280C0006;
// The bundle types link two sides: MakeContainer's rows map them to class names, and the restore
// tests put them in a catalog child's kind to say which class a deleted database had.
constexpr uint32_t kMailboxBundle = 30;
constexpr uint32_t kPublicBundle = 31;

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

// The world files read a backslash as an escape, so each one is doubled: a\b is written as a\\b
// and read back as a\b.
std::string Escaped(std::string const& text) {
  std::string escaped;
  for (char c : text) escaped += c == '\\' ? std::string(2, '\\') : std::string(1, c);
  return escaped;
}

// Only the logical path is escaped. The name and caption are written as they stand, so they must
// hold no backslash.
std::string Component(std::string const& logicalPath, char const* name, char const* caption) {
  return std::string("[component]\ntype=1\nlogicalPath=") + Escaped(logicalPath) +
         "\nname=" + name + "\ncaption=" + caption + "\n";
}

// The writer of the information store: the mailbox database with both subcomponents, the
// public folder database with its logs alone, one the shell knows nothing of, and a database
// component without subcomponents, which gets no object.
std::string ExchangeWriter(char const* instanceName) {
  // The mailbox database's "Logs" comes after the public folder database on purpose: its
  // subcomponents are not adjacent, so a container that grouped by position instead of logical
  // path would fail the binding expectations.
  const std::string base = kBarePath;
  return vam_test::WriterSection(kInstance, kExchangeWriter, "Microsoft Exchange Writer",
                                 std::string("instanceName=") + instanceName + "\n") +
         Component(base, kMailboxGuid, "Mailbox One") +
         Component(base + "\\" + kMailboxGuid, "File", "") +
         Component(base, kPublicGuid, "Public One") +
         Component(base + "\\" + kPublicGuid, "Logs", "") +
         Component(base + "\\" + kMailboxGuid, "Logs", "") +
         Component(base, kLostGuid, "Lost One") + Component(base + "\\" + kLostGuid, "File", "") +
         Component(base, "bare", "Bare One");
}

// A database object as the factory makes it: quiet, keeping what it was bound to.
class DatabaseObject : public vam_test::QuietObject<vam::KVssObjImp> {
 public:
  // The class name is copied into a string of the object's own, so ClassName does not depend on
  // how long the entry lives.
  DatabaseObject(vam::KManager* manager, vam::KSysCntImp* owner, vam::ObjectEntry const& entry,
                 KB::KString const& name)
      : QuietObject(manager, owner, entry, name, "DatabaseObject"),
        m_class(static_cast<char const*>(entry.className)) {}
  // A new binding replaces the recorded names instead of adding to them. After a refresh the
  // mailbox object therefore shows three components, not six, and only names are kept, so no
  // component reference has to outlive the call.
  void Bind(KB::KWinUtil::KWinGuid const& instanceId,
            std::vector<vam::KComponentRef> const& components) override {
    m_components.clear();
    for (vam::KComponentRef const& component : components) {
      m_components.emplace_back(static_cast<char const*>(component->GetName()));
    }
    // The base must still see the binding, because the tests read GetInstanceId and IsBound from
    // it.
    QuietObject::Bind(instanceId, components);
  }
  std::unique_ptr<vam::KSysObjCtx> CreateObjectCtx(vam::KClientCtx* client,
                                                   _tagODSTSK* task) override {
    return vam::MakeObjectCtx(KB::KString(m_class.c_str()), client, this, GetInstanceId(), task);
  }
  std::string const& ClassName() const { return m_class; }
  std::vector<std::string> const& BoundComponents() const { return m_components; }

 private:
  std::string m_class;
  std::vector<std::string> m_components;
};

// Whether the factory makes the module's own database classes in place of the test's.
bool g_productClasses = false;

// The switch is read each time an object is made, so a test has to set it before Build; objects
// already made keep their class.
std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager* manager, vam::KSysCntImp* owner,
                                            vam::ObjectEntry const& entry,
                                            KB::KString const& name) {
  if (g_productClasses) return vam::BuiltInObject(manager, owner, entry, name);
  return std::make_unique<DatabaseObject>(manager, owner, entry, name);
}

// The class name given here comes back to MakeObject in the entry, which is how a test can see
// which row the container picked for a database.
vam::ObjectEntry Row(uint32_t bundleType, char const* className) {
  vam::ObjectEntry row;
  row.writerId = Id(kExchangeWriter);
  row.bundleType = bundleType;
  row.className = className;
  return row;
}

// The manager asks for the root with no owner. That call plants the Exchange entry beneath the
// root, and the later call for it has an owner and falls through to the module's own container,
// the class under test.
std::unique_ptr<vam::KSysCntImp> MakeContainer(vam::KManager* manager, vam::KSysCntImp* owner,
                                               vam::ContainerEntry const& entry) {
  if (owner == nullptr) {
    vam::ContainerEntry exchange = vam_test::Entry(
        "Exchange", "KExcCntImp",
        {Row(kMailboxBundle, "KExcMBDBObjImp"), Row(kPublicBundle, "KExcPubFolderDBObjImp")});
    exchange.writerId = Id(kExchangeWriter);
    return std::make_unique<vam::KRootCntImp>(manager, nullptr,
                                              vam_test::Entry("", "KRootCntImp", {}, {exchange}));
  }
  return vam::BuiltInContainer(manager, owner, entry);
}

// A set record of the user name and the password, scrambled as the catalog sends it; a null
// password leaves its field empty.
std::vector<uint8_t> SetRecord(char const* user, char const* password) {
  // The record is zeroed first, so the user name ends by itself: "CORP\backup" fills bytes 0 to 10
  // and byte 11 is already its terminator. The name must stay under 128 bytes or it would run into
  // the password field.
  std::vector<uint8_t> record(vam::KExcCntImp::kConfigRecordBytes, 0);
  std::memcpy(record.data(), user, std::strlen(user));
  if (password != nullptr) {
    // The scrambled password occupies the second half, bytes 128 to 255, and the call is limited
    // to those 128 bytes.
    EXPECT_EQ(SvcEncrypt2(reinterpret_cast<char*>(record.data() + 128), password, 128), SVC_OK);
  }
  return record;
}

// SetUp prepares the world, the accounts and the driver but builds no manager. Each test calls
// Build itself, so it can first change the shell's databases, arm a failure or start capturing
// trace lines.
class ExcCntImpTest : public VamTest {
 protected:
  // The machine name and domain set here reappear as EX1.corp.test in the remote shell's address,
  // so the expectation there changes with them.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"vss", ExchangeWriter(InstanceName())},
            {"identity", "[machine]\nname=EX1\ndnsDomain=corp.test\n"}};
  }
  // These two hooks let a derived fixture remove one sign of Exchange 2010 at a time. They can be
  // virtual because gtest calls SetUp after the whole object is constructed.
  virtual char const* InstanceName() const { return kStore; }
  virtual bool HasSetupKey() const { return true; }

  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so the base's failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    // Set only once the load has succeeded, so TearDown unloads the catalog exactly when there is
    // one to unload.
    loaded_ = true;
    if (HasSetupKey()) {
      HKEY key = nullptr;
      std::u16string path;
      // Widening by cast is right only for ASCII, which the key's path is.
      for (char c : std::string(kSetupKey)) path += static_cast<char16_t>(c);
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    ASSERT_EQ(W32SimExchangeSetServer("EX1", nullptr, "C:\\ExchData"), 0u);
    ASSERT_EQ(W32SimExchangeAddAccount("CORP\\backup", "Pa55-first-word"), 0u);
    // This account shares its password with CORP\backup, so a set that changes only the user can
    // connect with the password already stored.
    ASSERT_EQ(W32SimExchangeAddAccount("CORP\\other", "Pa55-first-word"), 0u);
    // The same account with a second password: both are accepted, which lets one test change the
    // password alone and still connect.
    ASSERT_EQ(W32SimExchangeAddAccount("CORP\\backup", "Pa55-second-word"), 0u);
    ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "Mailbox One", kMailboxGuid), 0u);
    ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_PUBLIC_FOLDER, "Public One", kPublicGuid),
              0u);
    driver_ = std::make_unique<mgd_test::KMgdDriver>();
    // The driver must be loaded before Build, since binding the writer already runs shell
    // commands.
    driver_->Load();
    for (uint32_t traceClass : {vam::kTraceVamExchange, vam::kTraceVamExc}) {
      SvcEnableMessage(static_cast<TRACE_MESSAGE>(traceClass));
    }
  }
  // Everything is undone in reverse dependence: tasks go before the manager, and the manager,
  // whose containers use shells, goes before the driver is unloaded.
  void TearDown() override {
    g_productClasses = false;
    // The selection fixture installs a pointer to its own member, so the table is reset here,
    // while that member still exists.
    vam::SetVssContainerCalls(nullptr);
    ReleaseTasks();
    manager_.reset();
    // The driver is null when SetUp stopped early, and TearDown runs even then.
    if (driver_ != nullptr) driver_->Unload();
    driver_.reset();
    for (uint32_t traceClass : {vam::kTraceVamExchange, vam::kTraceVamExc}) {
      SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(traceClass)));
    }
    if (loaded_) {
      EXPECT_EQ(SvcUnloadMessage(vam::kMessageGroup), SVC_OK);
    }
    VamTest::TearDown();
  }

  // The assertion in here returns only from Build, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to keep from using a half-made manager. When it returns, binding has already filled the
  // command log; tests that count later commands clear the log first.
  void Build() {
    manager_ = std::make_unique<vam::KManager>(MakeObject, MakeContainer);
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    manager_->RefreshUnboundWriters();
  }
  // Needs Build to have run. The cast to a reference throws if the container is of another class,
  // so a wrong factory shows at once.
  vam::KExcCntImp& Exchange() {
    return dynamic_cast<vam::KExcCntImp&>(
        *manager_->GetRootContainer().FindSysContainer(KB::KString("Exchange")));
  }
  // A lookup of an unknown name throws, which is turned into null here so that tests can expect
  // absence. Null also comes back when the module's own classes are in use, since the cast is to
  // the test's class.
  DatabaseObject* Database(char const* name) {
    try {
      return dynamic_cast<DatabaseObject*>(Exchange().FindSysObject(KB::KString(name)));
    } catch (KB::KError const&) {
      return nullptr;
    }
  }
  std::vector<std::string> ObjectNames() {
    std::vector<vam::KSysObjImp*> objects;
    Exchange().GetAvailableObjects(&objects);
    std::vector<std::string> names;
    for (vam::KSysObjImp* object : objects) names.emplace_back(object->GetName());
    return names;
  }
  // The length is passed apart from the record, so a test can declare 255 bytes over a buffer of
  // 256. A thrown error comes back as its status alone; tests that need the original code call the
  // manager directly.
  uint32_t Config(uint32_t type, std::vector<uint8_t>* record, uint32_t flags = 0,
                  uint32_t length = vam::KExcCntImp::kConfigRecordBytes) {
    return StatusOf(
        [&] { manager_->ObjectConfig(type, kExchangePage, length, record->data(), "", 0, flags); });
  }
  std::string StoredUser() {
    // The filler bytes hold no zero, so the name reads correctly only if the get itself writes the
    // terminator.
    std::vector<uint8_t> record(vam::KExcCntImp::kConfigRecordBytes, 0xEE);
    EXPECT_EQ(Config(vam::KExcCntImp::kConfigGet, &record), SVC_OK);
    return reinterpret_cast<char const*>(record.data());
  }
  // How a shell of the container's account connects, seen by one command run through it.
  std::string ContainerRunspace() {
    // How a shell connects is recorded only when it runs something, hence the harmless command.
    std::unique_ptr<KMgd::KPowerShell> shell = Exchange().NewShell();
    shell->AddCommand("Get-ExchangeServer");
    shell->Execute();
    return LastRunspace();
  }

  std::unique_ptr<mgd_test::KMgdDriver> driver_;
  std::unique_ptr<vam::KManager> manager_;
  bool loaded_ = false;
};

// ---- Databases and their objects ----

TEST_F(ExcCntImpTest, EachDatabaseWithSubcomponentsGetsAnObjectOfTheClassTheShellAnswers) {
  // Capturing starts before Build because the line about the unknown database is written while the
  // writer is being bound.
  osux_fixture::TraceCapture trace;
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  // The mailbox query comes first and the public folder query only when it finds nothing. That
  // costs one command for the mailbox database, two for the public one and two for the lost one,
  // five in all.
  ASSERT_NO_FATAL_FAILURE(Build());
  // Four components lie directly at the base path. "Bare One" drops out for having no
  // subcomponents and "Lost One" because neither query finds it, which leaves two.
  EXPECT_EQ(ObjectNames(), (std::vector<std::string>{"Mailbox One", "Public One"}));
  struct Expected {
    char const* name;
    char const* className;
    std::vector<std::string> components;
  } const expected[] = {
      {"Mailbox One", "KExcMBDBObjImp", {kMailboxGuid, "File", "Logs"}},
      {"Public One", "KExcPubFolderDBObjImp", {kPublicGuid, "Logs"}},
  };
  for (Expected const& object : expected) {
    SCOPED_TRACE(object.name);
    DatabaseObject* found = Database(object.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ClassName(), object.className);
    EXPECT_EQ(found->BoundComponents(), object.components);
    EXPECT_EQ(found->GetInstanceId().GetString(), Id(kInstance).GetString());
  }
  // The database the shell does not know gets none; the others still have theirs.
  EXPECT_EQ(Database("Lost One"), nullptr);
  EXPECT_TRUE(
      vam_test::HasLine(trace.Texts(vam::kTraceCritical),
                        std::string("KExcCntImp Cannot instantiate Exchange Object ") + kLostGuid));
  // Each identity went to the shell as a parameter's value, through the local shell.
  EXPECT_EQ(CommandLog(), std::string("Get-MailboxDatabase\t-Identity=") + kMailboxGuid + "\n" +
                              "Get-MailboxDatabase\t-Identity=" + kPublicGuid + "\n" +
                              "Get-PublicFolderDatabase\t-Identity=" + kPublicGuid + "\n" +
                              "Get-MailboxDatabase\t-Identity=" + kLostGuid + "\n" +
                              "Get-PublicFolderDatabase\t-Identity=" + kLostGuid + "\n");
  // No account has been stored yet, so the shell is the local one; the same command goes to a
  // remote address once a set has succeeded.
  EXPECT_EQ(LastRunspace(), "local Microsoft.Exchange.Management.PowerShell.E2010");
}

TEST_F(ExcCntImpTest, ARefreshBindsTheSameObjectsAgainAndAsksOnlyForTheMissingOne) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // The pointer is kept to compare after the refresh: equal names would not show whether the
  // object was bound again or replaced by a new one.
  DatabaseObject* mailbox = Database("Mailbox One");
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  Exchange().RefreshWriterBindings();
  EXPECT_EQ(Database("Mailbox One"), mailbox);
  EXPECT_EQ(mailbox->BoundComponents(), (std::vector<std::string>{kMailboxGuid, "File", "Logs"}));
  EXPECT_EQ(CommandLog(), std::string("Get-MailboxDatabase\t-Identity=") + kLostGuid + "\n" +
                              "Get-PublicFolderDatabase\t-Identity=" + kLostGuid + "\n");
}

TEST_F(ExcCntImpTest, AShellFailureOfOneDatabaseStopsNoOther) {
  // The failure is armed before Build and for one call. Mailbox One is asked for first and loses
  // its object, while the mailbox query that precedes Public One's own goes through.
  W32SimFailCalls("Get-MailboxDatabase", 1, 0x80131600);
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(ObjectNames(), (std::vector<std::string>{"Public One"}));
}

TEST_F(ExcCntImpTest, TheCatalogRecordCarriesTheConfigurationPage) {
  ASSERT_NO_FATAL_FAILURE(Build());
  _tagDTBOBJECT record{};
  ASSERT_EQ(StatusOf([&] { Exchange().PopulateObject(&record); }), SVC_OK);
  EXPECT_EQ(record.kind, vam::KExcCntImp::kBundleType);
  EXPECT_STREQ(record.name, "Exchange");
  // The manager converts to a 64-bit value, of which the record carries the low 32 bits; the outer
  // cast cuts the expected value the same way.
  EXPECT_EQ(record.otherInfo[0], static_cast<uint32_t>(static_cast<uint64_t>(*manager_)));
  EXPECT_EQ(record.otherInfo[1], 0u);
  EXPECT_EQ(record.otherInfo[2], kExchangePage);
  EXPECT_EQ(record.otherInfo[3], 256u);
}

TEST_F(ExcCntImpTest, AMachineWithExchangeShowsTheContainerWithoutObjects) {
  // The databases stay in the shell but no longer answer to the guids the writer reports, so every
  // lookup comes back empty.
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("Mailbox One", "Identity", "elsewhere"), 0u);
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("Mailbox One", "Guid", "elsewhere"), 0u);
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("Public One", "Guid", "elsewhere too"), 0u);
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_TRUE(ObjectNames().empty());
  // Whether the container is shown depends on detecting Exchange, not on having a database to
  // offer.
  EXPECT_TRUE(Exchange().IsRecordAvailable());
}

TEST_F(ExcCntImpTest, TheModulesOwnClassesAreMadeForTheDatabases) {
  g_productClasses = true;
  ASSERT_NO_FATAL_FAILURE(Build());
  // The container is asked directly, because Database casts to the test's class and would give
  // null for these objects.
  EXPECT_NE(
      dynamic_cast<vam::KExcMBDBObjImp*>(Exchange().FindSysObject(KB::KString("Mailbox One"))),
      nullptr);
  EXPECT_NE(dynamic_cast<vam::KExcPubFolderDBObjImp*>(
                Exchange().FindSysObject(KB::KString("Public One"))),
            nullptr);
  EXPECT_EQ(ObjectNames(), (std::vector<std::string>{"Mailbox One", "Public One"}));
}

// ---- Machines without Exchange 2010 ----

struct NoExchangeCase {
  // The label becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  char const* label;
  char const* instanceName;
  bool setupKey;
  // The two causes are logged under different trace classes, so each case names the one to look
  // for.
  uint32_t causeClass;
};

class NoExchangeTest : public ExcCntImpTest, public ::testing::WithParamInterface<NoExchangeCase> {
 protected:
  char const* InstanceName() const override { return GetParam().instanceName; }
  bool HasSetupKey() const override { return GetParam().setupKey; }
};

TEST_P(NoExchangeTest, TheContainerHasNoRecordAndNoObjects) {
  osux_fixture::TraceCapture trace;
  ASSERT_NO_FATAL_FAILURE(Build());
  _tagDTBOBJECT record{};
  // The error itself is needed for its code and message mask. When nothing is thrown, an empty
  // error comes back and the IsErrorSet assertion below reports it.
  const KB::KError error = [&] {
    try {
      Exchange().PopulateObject(&record);
    } catch (KB::KError const& thrown) {
      return thrown;
    }
    return KB::KError();
  }();
  ASSERT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetCcode(), static_cast<unsigned int>(SVC_NOT_FOUND));
  EXPECT_EQ(error.GetMessageMask(), static_cast<KB::TRACE_MESSAGE>(vam::kTraceVamExc));
  EXPECT_FALSE(Exchange().IsRecordAvailable());
  EXPECT_TRUE(ObjectNames().empty());
  // Detection fails before any shell is used, so even the databases the writer reports cause no
  // query.
  EXPECT_EQ(CommandLog(), "");
  // The cause, 105, is logged under its own class first.
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVamExchange);
  EXPECT_TRUE(vam_test::HasLine(lines, "KExcCntImp Cannot detect Exchange 2010 due to:"));
  bool causeLogged = false;
  // The class, the original code and the method's name must all be found on one and the same line,
  // so the lines are walked here instead of being searched one text at a time.
  for (auto const& line : trace.Lines()) {
    if (line.traceClass == GetParam().causeClass &&
        line.text.find("Original: 105 ") != std::string::npos &&
        line.text.find("KExcCntImp::CheckExchangeSupport") != std::string::npos) {
      causeLogged = true;
    }
  }
  EXPECT_TRUE(causeLogged);
}

// Each case breaks one condition and keeps the other: the first has the setup key but another
// instance name, the second the right instance but no key. Either alone must hide the container.
INSTANTIATE_TEST_SUITE_P(
    Machines, NoExchangeTest,
    ::testing::Values(NoExchangeCase{"OtherInstance", "Exchange Replication Service", true,
                                     vam::kTraceVamExchange},
                      NoExchangeCase{"NoSetupKey", kStore, false, vam::kTraceVamExc}),
    [](::testing::TestParamInfo<NoExchangeCase> const& info) { return info.param.label; });

// ---- The account, through the configuration record ----

TEST_F(ExcCntImpTest, AGetAnswersTheUserNameAndAnEmptyPasswordField) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  std::vector<uint8_t> record(vam::KExcCntImp::kConfigRecordBytes, 0xEE);
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigGet, &record), SVC_OK);
  // All 256 bytes are compared: 11 of the name and 245 zeros. A password sent back, or a filler
  // byte left in place, would fail.
  std::vector<uint8_t> golden(256, 0);
  std::memcpy(golden.data(), "CORP\\backup", 11);
  EXPECT_EQ(record, golden);
}

TEST_F(ExcCntImpTest, ALongUserNameIsCutAtACharacterBoundaryInsideItsField) {
  // Two-byte characters bring the name to 140 bytes, past its field. With the terminator 127 bytes
  // fit, an odd number, so a cut by bytes would split a character; at most 126 bytes, 63
  // characters, can be kept.
  std::string user;
  while (user.size() < 140) user += "\xC3\xA9";  // é
  KB::KString decoded;
  PrvSecret password;
  std::vector<uint8_t> record(256, 0xEE);
  vam::EncodeExchangeConfig(KB::KString(user.c_str()), record.data());
  const std::string kept(reinterpret_cast<char const*>(record.data()));
  EXPECT_LT(kept.size(), 128u);
  EXPECT_EQ(kept.size() % 2, 0u);
  // What was kept must be a true prefix of the name, so an even length reached by dropping
  // something in the middle does not pass.
  EXPECT_EQ(user.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 128, record.end()), std::vector<uint8_t>(128, 0));
  ASSERT_EQ(vam::DecodeExchangeConfig(record.data(), &decoded, &password), SVC_OK);
  EXPECT_EQ(std::string(static_cast<char const*>(decoded)), kept);
  EXPECT_TRUE(password.empty());
}

TEST_F(ExcCntImpTest, ASetStoresTheAccountTestsItAndTheContainersShellsUseIt) {
  osux_fixture::TraceCapture trace;
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(ContainerRunspace(), "local Microsoft.Exchange.Management.PowerShell.E2010");
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  EXPECT_EQ(StoredUser(), "CORP\\backup");
  // The new account was tried on this machine, then the writers bound again (the lost
  // database asked for once more).
  EXPECT_EQ(CommandLog(), std::string("Get-ExchangeServer\t-Identity=EX1\n") +
                              "Get-MailboxDatabase\t-Identity=" + kLostGuid + "\n" +
                              "Get-PublicFolderDatabase\t-Identity=" + kLostGuid + "\n");
  const std::string remote =
      "remote http://EX1.corp.test/PowerShell/ "
      "http://schemas.microsoft.com/powershell/Microsoft.Exchange CORP\\backup";
  EXPECT_EQ(ContainerRunspace(), remote);
  // A database object's context made now connects with it too.
  vam::KClientCtx listing(manager_.get(), 0);
  listing.InitializeForListing();
  DatabaseObject* mailbox = Database("Mailbox One");
  ASSERT_NE(mailbox, nullptr);
  std::unique_ptr<vam::KSysObjCtx> context = mailbox->CreateObjectCtx(&listing, nullptr);
  auto* exchange = dynamic_cast<vam::KExcObjCtx*>(context.get());
  ASSERT_NE(exchange, nullptr);
  exchange->GetPowerShell().AddCommand("Get-ExchangeServer");
  exchange->GetPowerShell().Execute();
  EXPECT_EQ(LastRunspace(), remote);
  // Every password in these tests contains this text, and capturing began before Build, so the
  // check covers storing, testing and using the account.
  for (auto const& line : trace.Lines()) EXPECT_EQ(line.text.find("Pa55"), std::string::npos);
}

TEST_F(ExcCntImpTest, TheCatalogsRequestThatCountsItsRecordReachesTheContainer) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  // As the support service hands the catalog's request on: the record count in place of the
  // page id, then the record's size.
  ASSERT_EQ(StatusOf([&] {
              manager_->ObjectConfig(vam::KExcCntImp::kConfigSet, 1, 256, set.data(), "Exchange", 0,
                                     0);
            }),
            SVC_OK);
  // Read back through the usual page id, so the two ways of addressing the container are shown to
  // reach the same stored account.
  EXPECT_EQ(StoredUser(), "CORP\\backup");
}

TEST_F(ExcCntImpTest, TheSameAccountAgainDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  // A null password leaves the field empty, which stands for the stored one, so both rounds
  // describe the account already held. The cast gives the list's two elements one type, which the
  // loop needs.
  for (char const* password : {"Pa55-first-word", static_cast<char const*>(nullptr)}) {
    std::vector<uint8_t> again = SetRecord("CORP\\backup", password);
    ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &again), SVC_OK);
  }
  // No connection test, no binding again.
  EXPECT_EQ(CommandLog(), "");
}

TEST_F(ExcCntImpTest, AnEmptyPasswordFieldKeepsTheStoredPassword) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  // Tested first: it connects only with the stored password, which this account shares.
  std::vector<uint8_t> other = SetRecord("CORP\\other", nullptr);
  // With this flag the new account is tried before it is stored. The call can succeed only if the
  // empty password field has already been filled from the stored password by then.
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &other, vam::KExcCntImp::kConfigTestFirst), SVC_OK);
  EXPECT_EQ(StoredUser(), "CORP\\other");
  // The user is the last word of a remote runspace's text, so it is cut out after the last space.
  const std::string runspace = ContainerRunspace();
  EXPECT_EQ(runspace.substr(runspace.rfind(' ') + 1), "CORP\\other");
}

TEST_F(ExcCntImpTest, ATestedSetWithAWrongPasswordFailsAndKeepsTheOldAccount) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  std::vector<uint8_t> wrong = SetRecord("CORP\\other", "Pa55-wrong-word");
  // The manager is called directly because Config would reduce the error to a status, and the
  // original code is what is checked.
  const KB::KError error = [&] {
    try {
      manager_->ObjectConfig(vam::KExcCntImp::kConfigSet, kExchangePage, 256, wrong.data(), "", 0,
                             vam::KExcCntImp::kConfigTestFirst);
    } catch (KB::KError const& thrown) {
      return thrown;
    }
    return KB::KError();
  }();
  ASSERT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetOriginalCcode(), static_cast<unsigned int>(W32SIM_SHELL_E_ACCESS_DENIED));
  EXPECT_EQ(StoredUser(), "CORP\\backup");
  // One command only: the trial connection ran and failed, and the writers were not bound again.
  EXPECT_EQ(CommandLog(), "Get-ExchangeServer\t-Identity=EX1\n");
  // The old password still connects.
  std::unique_ptr<KMgd::KPowerShell> shell = Exchange().NewShell();
  shell->AddCommand("Get-ExchangeServer");
  EXPECT_NO_THROW(shell->Execute());
}

TEST_F(ExcCntImpTest, AnUntestedSetThatCannotConnectKeepsTheNewAccountAndFails) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-wrong-word");
  // Without the test-first flag the account is stored before it is tried. The failure is reported
  // but nothing is rolled back, so the new name is already there to read.
  EXPECT_NE(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  EXPECT_EQ(StoredUser(), "CORP\\backup");
  // The new password is kept: the next set of the right one is a change, tested and bound.
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  // The user is the same and only the password differs from the stored one, which must count as a
  // change. Were it taken for the same account, no command would run and the log would stay empty.
  std::vector<uint8_t> right = SetRecord("CORP\\backup", "Pa55-second-word");
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &right), SVC_OK);
  EXPECT_NE(CommandLog().find("Get-ExchangeServer"), std::string::npos);
}

TEST_F(ExcCntImpTest, RecordsThatAreNotWholeAreRefusedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<uint8_t> set = SetRecord("CORP\\backup", "Pa55-first-word");
  // A known account is stored first, so the last check of this test can show that no refused
  // record replaced any part of it.
  ASSERT_EQ(Config(vam::KExcCntImp::kConfigSet, &set), SVC_OK);
  std::vector<uint8_t> noUserEnd = SetRecord("CORP\\other", nullptr);
  // All 128 bytes of the field are filled, leaving no terminator inside it; a decoder that
  // searched on would read into the password field.
  std::memset(noUserEnd.data(), 'u', 128);
  std::vector<uint8_t> noPasswordEnd = SetRecord("CORP\\other", nullptr);
  std::memset(noPasswordEnd.data() + 128, 'A', 128);
  std::vector<uint8_t> whole = SetRecord("CORP\\other", nullptr);
  struct Case {
    char const* label;
    std::vector<uint8_t>* record;
    uint32_t type;
    // The declared length is what varies in the last two cases; the buffer behind it stays whole,
    // so the refusal comes from the length alone.
    uint32_t length;
  } const cases[] = {
      {"user without its end", &noUserEnd, vam::KExcCntImp::kConfigSet, 256},
      {"password without its end", &noPasswordEnd, vam::KExcCntImp::kConfigSet, 256},
      {"short set", &whole, vam::KExcCntImp::kConfigSet, 255},
      {"short get", &whole, vam::KExcCntImp::kConfigGet, 128},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Config(c.type, c.record, 0, c.length), static_cast<uint32_t>(SVC_BAD_ARGUMENT));
  }
  // The container is called directly here, so its own check for a null record is exercised
  // whatever the manager checks.
  EXPECT_EQ(StatusOf([&] { Exchange().ObjectConfig(2, kExchangePage, 256, nullptr, "", 0, 0); }),
            static_cast<uint32_t>(SVC_BAD_ARGUMENT));
  // Other types do nothing here, whatever the page holds (the manager refuses them first).
  EXPECT_EQ(
      StatusOf([&] { Exchange().ObjectConfig(3, kExchangePage, 256, noUserEnd.data(), "", 0, 0); }),
      SVC_OK);
  EXPECT_EQ(StoredUser(), "CORP\\backup");
}

// ---- Restore selection ----

// The container's catalog object and its children, as the task's catalog gives them.
struct CatalogStandIn {
  // The container's calls are plain function pointers with no object to carry state, so the state
  // lives in statics. It outlasts a test, which is why the fixture's SetUp resets both.
  static bool& Readable() {
    static bool readable = true;
    return readable;
  }
  static std::vector<_tagDTBOBJECT>& Children() {
    static std::vector<_tagDTBOBJECT> children;
    return children;
  }
  static uint32_t Read(_tagODSTSK*, vam::KSysImpBase const& node, _tagDTBOBJECT* record) {
    if (!Readable()) return SVC_NOT_FOUND;
    *record = _tagDTBOBJECT{};
    // One byte less than the field is copied into a zeroed record, so even a name that fills the
    // field stays terminated.
    std::strncpy(record->name, node.GetName(), sizeof record->name - 1);
    return SVC_OK;
  }
  // The same children are answered whatever parent is asked about, which is enough as long as one
  // container is queried.
  static uint32_t List(_tagODSTSK*, _tagDTBOBJECT const&, uint32_t,
                       std::vector<_tagDTBOBJECT>* children) {
    *children = Children();
    return SVC_OK;
  }
};

_tagDTBOBJECT Child(char const* name, uint32_t flags, uint32_t kind) {
  _tagDTBOBJECT child{};
  std::strncpy(child.name, name, sizeof child.name - 1);
  child.flags = flags;
  child.kind = kind;
  return child;
}

// The catalog calls are replaced before Build, and the client context is stored after it because
// it needs the manager and the Exchange container.
class ExcRestoreSelectionTest : public ExcCntImpTest {
 protected:
  void SetUp() override {
    ExcCntImpTest::SetUp();
    if (HasFatalFailure()) return;
    CatalogStandIn::Readable() = true;
    CatalogStandIn::Children().clear();
    // The table in force is copied first, so only the two catalog reads are replaced and the other
    // calls keep working.
    calls_ = vam::GetVssContainerCalls();
    calls_.readRecord = CatalogStandIn::Read;
    calls_.listChildren = CatalogStandIn::List;
    vam::SetVssContainerCalls(&calls_);
    ASSERT_NO_FATAL_FAILURE(Build());
    task_ = NewTask(vam::kJobClassRestoreJob);
    ASSERT_NE(task_, nullptr);
    // The context is stored under the pair of task handle and container. Selection puts
    // restore-only objects in it, and Client must ask with the same pair to find them.
    manager_->StoreClientCtx(
        OdsClsGetTaskHandle(task_),
        std::make_unique<vam::KClientCtx>(manager_.get(), OdsClsGetTaskHandle(task_)), &Exchange());
  }
  std::shared_ptr<vam::KClientCtx> Client() {
    return manager_->GetClientCtx(OdsClsGetTaskHandle(task_), &Exchange());
  }
  uint32_t Select(std::vector<vam::KSysObjImp*>* list) {
    return StatusOf(
        [&] { Exchange().AddSelectedObjects(task_, list, vam::KSysCntImp::kModeRestore, false); });
  }

  vam::VssContainerCalls calls_{};
  _tagODSTSK* task_ = nullptr;
};

constexpr uint32_t kSelected = vam::KExcCntImp::kChildSelected;

TEST_F(ExcRestoreSelectionTest, SelectedDatabasesAreChosenAndDeletedOnesGetRestoreOnlyObjects) {
  // One child for each outcome: selected and still present, present but not selected, two selected
  // but gone, and one that is selected but marked as a container. The second and the last are
  // passed over, so five children give three objects.
  CatalogStandIn::Children() = {
      Child("Mailbox One", kSelected, kMailboxBundle),
      Child("Public One", 0, kPublicBundle),
      Child("Gone Mailbox", kSelected, kMailboxBundle),
      Child("Gone Public", kSelected, kPublicBundle),
      Child("A Folder", kSelected | vam::KExcCntImp::kChildContainer, kMailboxBundle),
  };
  std::vector<vam::KSysObjImp*> list;
  ASSERT_EQ(Select(&list), SVC_OK);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], Database("Mailbox One"));
  struct Made {
    char const* name;
    char const* className;
  } const made[] = {{"Gone Mailbox", "KExcMBDBObjImp"}, {"Gone Public", "KExcPubFolderDBObjImp"}};
  // The restore-only objects follow the existing one in catalog order, so made[i] belongs to
  // list[i + 1].
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(made[i].name);
    auto* object = dynamic_cast<DatabaseObject*>(list[i + 1]);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(std::string(object->GetName()), made[i].name);
    EXPECT_EQ(object->ClassName(), made[i].className);
    // Bound to the writer's instance with no component: every component counts as its own.
    EXPECT_EQ(object->GetInstanceId().GetString(), Id(kInstance).GetString());
    EXPECT_TRUE(object->BoundComponents().empty());
    // An object with an empty component list still counts as bound; the instance id alone is
    // enough.
    EXPECT_TRUE(object->IsBound());
    // The task keeps it; the container does not list it.
    EXPECT_EQ(Client()->FindObjectHandle(KB::KString(made[i].name)), object);
    // Keeping it out of the container means a later listing does not offer a database that no
    // longer exists.
    EXPECT_EQ(Database(made[i].name), nullptr);
  }
  EXPECT_EQ(ObjectNames(), (std::vector<std::string>{"Mailbox One", "Public One"}));
}

class ExcProductRestoreSelectionTest : public ExcRestoreSelectionTest {
 protected:
  void SetUp() override {
    // Must come before the base's SetUp, which runs Build and so makes the first objects.
    g_productClasses = true;
    ExcRestoreSelectionTest::SetUp();
  }
};

TEST_F(ExcProductRestoreSelectionTest, ARestoreOnlyDatabaseIsOfItsClassAndMakesItsContext) {
  CatalogStandIn::Children() = {Child("Gone Mailbox", kSelected, kMailboxBundle),
                                Child("Gone Public", kSelected, kPublicBundle)};
  std::vector<vam::KSysObjImp*> list;
  ASSERT_EQ(Select(&list), SVC_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(dynamic_cast<vam::KExcMBDBObjImp*>(list[0]), nullptr);
  EXPECT_NE(dynamic_cast<vam::KExcPubFolderDBObjImp*>(list[1]), nullptr);
  // As the container's restore begin goes on with the selection.
  const std::shared_ptr<vam::KClientCtx> client = Client();
  client->InitializeForRestore_Stage1(list);
  for (vam::KSysObjImp* object : list) {
    SCOPED_TRACE(static_cast<char const*>(object->GetName()));
    // The name must still lead to the same object after the first restore stage; a second copy
    // under that name would split the restore between two objects.
    EXPECT_EQ(client->FindObjectHandle(object->GetName()), object);
    std::unique_ptr<vam::KSysObjCtx> context = object->CreateObjectCtx(client.get(), task_);
    ASSERT_NE(dynamic_cast<vam::KExcObjCtx*>(context.get()), nullptr);
    EXPECT_EQ(context->GetObject(), object);
  }
}

TEST_F(ExcRestoreSelectionTest, AChildOfABundleTypeNoEntryHasEndsTheSelectionWith36) {
  CatalogStandIn::Children() = {Child("Mailbox One", kSelected, kMailboxBundle),
                                Child("Strange", kSelected, 99)};
  std::vector<vam::KSysObjImp*> list;
  EXPECT_EQ(Select(&list), static_cast<uint32_t>(SVC_BAD_ARGUMENT));
  EXPECT_EQ(Client()->FindObjectHandle(KB::KString("Strange")), nullptr);
}

TEST_F(ExcRestoreSelectionTest, WithoutItsOwnCatalogObjectNothingIsSelected) {
  CatalogStandIn::Readable() = false;
  // A selectable child is offered all the same, so the empty list can only come from the missing
  // record. That case ends quietly with success, not with an error.
  CatalogStandIn::Children() = {Child("Mailbox One", kSelected, kMailboxBundle)};
  std::vector<vam::KSysObjImp*> list;
  EXPECT_EQ(Select(&list), SVC_OK);
  EXPECT_TRUE(list.empty());
}

TEST_F(ExcRestoreSelectionTest, ABackupSelectsAsEveryWritersContainerDoes) {
  // In restore mode this child would get a restore-only object, so the empty list shows that the
  // two modes take different paths.
  CatalogStandIn::Children() = {Child("Gone Mailbox", kSelected, kMailboxBundle)};
  std::vector<vam::KSysObjImp*> list;
  EXPECT_EQ(StatusOf([&] {
              Exchange().AddSelectedObjects(task_, &list, vam::KSysCntImp::kModeBackup, false);
            }),
            SVC_OK);
  // The test's objects are never selected for a backup, and the catalog is not read for one.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Client()->FindObjectHandle(KB::KString("Gone Mailbox")), nullptr);
}

}  // namespace
