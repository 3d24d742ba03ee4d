// The SQL Server agents in the data stream's process on a world whose SQL engine each test lays
// out: discovery in both registry views and both builds, the start without instances, the
// configuration page's get and set (time-outs, a refused login, the password never handed out),
// and the scans of the root, the instances and the databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_fixture.h"
#include "sup/scramble.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace {

using sql_fixture::Listed;
using sql_fixture::SqlTest;

// A world's instances for a discovery case.
struct Instance {
  const char* name;
  const char* edition;
  uint32_t flags;
};

// Probe and start are expected separately because they differ: a build with only the other build's
// instances probes 3 but starts with 0, while a machine without any instance gives 3 and 3092.
struct DiscoveryCase {
  const char* what;
  std::vector<Instance> instances;
  bool desktop;
  uint32_t probe;
  uint32_t start;
  std::vector<std::string> listed;  // the root's children, sorted; none for a root refused
};

class SqlDiscoveryTest : public SqlTest, public ::testing::WithParamInterface<DiscoveryCase> {
 protected:
  void Prepare() override {
    for (const Instance& instance : GetParam().instances) {
      // Each instance gets its own folder, so the files of two instances in one world can't
      // collide.
      const std::string folder = std::string("C:\\SQL\\") + instance.name;
      ASSERT_EQ(W32SimSqlAddInstance(instance.name, instance.edition, "8.00.194", folder.c_str(),
                                     instance.flags),
                ERROR_SUCCESS)
          << instance.name;
    }
  }
  // Called from the base fixture too, so one row decides which build is probed, started and
  // scanned.
  bool Desktop() const override { return GetParam().desktop; }
};

// The edition's text decides which build serves an instance: in these rows the desktop engine,
// Windows Internal Database and Embedded Edition belong to sqw, the others to sql. The default
// instance MSSQLSERVER is always shown as LocalServer. Instances from the second registry view, or
// set up through Instance Names, are found like the rest.
const DiscoveryCase kDiscovery[] = {
    {"default only", {{"MSSQLSERVER", "Standard Edition", 0}}, false, 0, 0, {"LocalServer"}},
    {"named only", {{"SALES", "Enterprise Edition", 0}}, false, 0, 0, {"SALES"}},
    {"both views",
     {{"MSSQLSERVER", "Standard Edition", 0}, {"OLD", "Standard Edition", W32SIM_SQL_WOW64}},
     false,
     0,
     0,
     {"LocalServer", "OLD"}},
    {"setup through Instance Names",
     {{"NAMES", "Enterprise Edition", W32SIM_SQL_INSTANCE_NAMES}},
     false,
     0,
     0,
     {"NAMES"}},
    {"a desktop edition to sqw",
     {{"MSSQLSERVER", "Standard Edition", 0}, {"DESK", "desktop engine (windows)", 0}},
     true,
     0,
     0,
     {"DESK"}},
    {"the others to sql",
     {{"MSSQLSERVER", "Standard Edition", 0}, {"DESK", "Windows Internal Database (64-bit)", 0}},
     false,
     0,
     0,
     {"LocalServer"}},
    {"sql on a desktop edition only: started, no root",
     {{"DESK", "Embedded Edition (Windows)", 0}},
     false,
     3,
     0,
     {}},
    {"sqw without a desktop edition", {{"SALES", "Enterprise Edition", 0}}, true, 3, 0, {}},
    {"no instance at all", {}, false, 3, 3092, {}},
};

TEST_P(SqlDiscoveryTest, InstancesAreFoundAndServedByTheirBuild) {
  const DiscoveryCase& c = GetParam();
  // Comes before the start on purpose: the probe must give its answer without a registered module.
  EXPECT_EQ(Probe(), c.probe);
  ASSERT_EQ(StartAgent(), c.start);
  if (c.start != 0) {
    EXPECT_EQ(OdsClsGetClassDriverHandle(RootClass()), 0u) << "a failed start keeps no class";
    return;
  }
  EXPECT_NE(OdsClsGetClassDriverHandle(RootClass()), 0u);
  uint32_t end = 0;
  const std::vector<Listed> roots = Scan(PathOf({}), &end);
  // The agent runs and its class is registered, but with no instance of its own kind it offers no
  // root.
  if (c.listed.empty()) {
    EXPECT_TRUE(roots.empty());
    return;
  }
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].record.classId, RootClass());
  EXPECT_EQ(roots[0].name, c.desktop ? "Desktop SQL Server" : "SQL Server");
  EXPECT_EQ(roots[0].record.flags, 32u);
  EXPECT_EQ(roots[0].record.attributes, 32u);
  EXPECT_EQ(roots[0].record.nameSpace, 5u);
  const std::vector<Listed> instances = Scan(RootPath(), &end);
  // A scan that has returned its last object ends with 2. Scans that find nothing in a valid
  // container end the same way.
  EXPECT_EQ(end, 2u);
  EXPECT_EQ(Names(instances), c.listed);
  for (const Listed& instance : instances) {
    EXPECT_EQ(instance.record.classId, InstanceClass());
    EXPECT_EQ(instance.record.otherInfo[2], SQL_PAGE_ID) << "the configuration page";
    EXPECT_EQ(instance.record.otherInfo[3], SQL_PAGE_BYTES);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SqlDiscoveryTest, ::testing::ValuesIn(kDiscovery),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "both views" becomes "bothviews". The names must also be
                           // unique: two rows may not differ just in blanks or punctuation.
                           for (const char* at = info.param.what; *at != '\0'; ++at) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
                           }
                           return name;
                         });

// A default instance with Windows logins, a named one with SQL logins only, a stopped one.
class SqlInstanceTest : public SqlTest {
 protected:
  // Three instances cover the three ways a connection can go: by Windows login, by SQL login only,
  // and not at all. The default one has a database for each recovery model, so a mix-up of two
  // models shows in the listing.
  void Prepare() override {
    ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194",
                                   sql_fixture::kFolder, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddInstance("NAMED", "Standard Edition", "8.00.194", "C:\\SQL\\Named",
                                   W32SIM_SQL_LOGINS_ONLY),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddInstance("DOWN", "Standard Edition", "8.00.194", "C:\\SQL\\Down",
                                   W32SIM_SQL_STOPPED),
              ERROR_SUCCESS);
    // The ';' and '}' in the password would break a connection string that doesn't quote its
    // values, so each successful login here also tests the quoting.
    ASSERT_EQ(W32SimSqlAddLogin("NAMED", "backup", "p;w}d"), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 4), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Logs", W32SIM_SQL_SIMPLE, 2), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Bulk", W32SIM_SQL_BULK_LOGGED, 2),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("NAMED", "Orders", W32SIM_SQL_FULL, 2), ERROR_SUCCESS);
  }
  // The engine is already laid out when the agent starts, since SqlTest::SetUp calls Prepare. That
  // order lets the agent find the instances and announce the files of their databases at its
  // start.
  void SetUp() override {
    SqlTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartAgent(), SVC_OK);
  }

  // Lists an instance's databases by name. The end status goes to the caller, because an empty map
  // alone doesn't tell an instance with nothing to show from a refused one.
  std::map<std::string, Listed> Databases(const std::string& instance, uint32_t* end) {
    std::map<std::string, Listed> byName;
    for (const Listed& listed : Scan(InstancePath(instance), end)) byName[listed.name] = listed;
    return byName;
  }
};

TEST_F(SqlInstanceTest, InstancesShowTheirServiceState) {
  uint32_t end = 0;
  const std::vector<Listed> instances = Scan(RootPath(), &end);
  std::map<std::string, uint32_t> flags;
  for (const Listed& instance : instances) flags[instance.name] = instance.record.otherInfo[14];
  // NAMED counts as running although no login for it has been set, so the state can't depend on a
  // connection to the instance.
  const std::map<std::string, uint32_t> expected = {
      {"LocalServer", 0x10}, {"NAMED", 0x10}, {"DOWN", 0}};
  EXPECT_EQ(flags, expected);
}

TEST_F(SqlInstanceTest, DatabasesAreListedWithTheirRecoveryModelButTempdb) {
  uint32_t end = 0;
  const std::map<std::string, Listed> listed = Databases("LocalServer", &end);
  EXPECT_EQ(end, 2u);
  // The full model is 1, simple 2 and bulk-logged 4, as Sales, Logs and Bulk were set up in
  // Prepare. Equal sizes plus a hit for each name mean that nothing else was listed, tempdb
  // included.
  const std::map<std::string, uint32_t> models = {{"Bulk", 4},   {"Logs", 2},  {"Sales", 1},
                                                  {"master", 2}, {"model", 1}, {"msdb", 2}};
  ASSERT_EQ(listed.size(), models.size());
  for (const auto& [name, model] : models) {
    const auto found = listed.find(name);
    ASSERT_NE(found, listed.end()) << name;
    const DTBOBJECT& record = found->second.record;
    EXPECT_EQ(record.classId, DatabaseClass()) << name;
    EXPECT_EQ(record.otherInfo[14], model) << name;
    EXPECT_EQ(record.flags, 0u) << name;
    EXPECT_EQ(record.imageFlags, 0x20u) << name;
    EXPECT_EQ(record.attributes, 32u) << name;
    EXPECT_EQ(record.nameSpace, 5u) << name;
    // Sizes are given in bytes but always as whole KB, and no database may come out as 0.
    EXPECT_EQ(record.dataSizeLow % 1024, 0u) << name;
    EXPECT_NE(record.dataSizeLow, 0u) << name;
  }
  EXPECT_EQ(listed.count("tempdb"), 0u);
}

TEST_F(SqlInstanceTest, ASingleUserInstanceListsItsDatabasesWithoutARecoveryModel) {
  // Switched after the agent has started, so the scan has to cope with the instance's state at
  // that moment.
  ASSERT_EQ(W32SimSqlSetSingleUser("MSSQLSERVER", TRUE), ERROR_SUCCESS);
  uint32_t end = 0;
  const std::map<std::string, Listed> listed = Databases("LocalServer", &end);
  ASSERT_EQ(listed.count("Sales"), 1u);
  // 0 stands for an unknown model. The databases must still be listed, since without them nothing
  // could be selected for backup.
  for (const auto& [name, object] : listed) EXPECT_EQ(object.record.otherInfo[14], 0u) << name;
}

TEST_F(SqlInstanceTest, AnInstanceWithoutALoginListsNothingAndAnUnknownOneIsRefused) {
  uint32_t end = 0;
  // Three kinds of nothing: an instance that refuses the login and a stopped one both end like a
  // completed scan with 2, while a name that no instance has is refused with 3069.
  EXPECT_TRUE(Databases("NAMED", &end).empty()) << "no Windows login, and no SQL login set";
  EXPECT_EQ(end, 2u);
  EXPECT_TRUE(Databases("DOWN", &end).empty());
  EXPECT_EQ(end, 2u);
  EXPECT_TRUE(Databases("NOSUCH", &end).empty());
  EXPECT_EQ(end, 3069u);
}

TEST_F(SqlInstanceTest, ALoginSetOnThePageIsUsedAndNeverHandedOut) {
  // The values differ from the defaults 1, 2, 0 and 5, and from one another where they could be
  // swapped, so each field is seen to be stored in its own place.
  std::vector<uint8_t> page = Page("backup", "p;w}d", 30, 45, 1, 0, 7);
  ASSERT_EQ(Configure(sql::kConfigSet, "named", page.data()), SVC_OK) << "any case";
  const SQL_PAGE got = Get("NAMED");
  EXPECT_STREQ(got.user, "backup");
  // Get has already checked all bytes of the field; the user comes back, the password doesn't.
  EXPECT_EQ(got.password[0], '\0');
  EXPECT_EQ(got.incremental, 1u);
  EXPECT_EQ(got.differential, 0u);
  EXPECT_EQ(got.full, 7u);
  EXPECT_EQ(got.connectTimeout, 30u);
  EXPECT_EQ(got.loginTimeout, 45u);
  uint32_t end = 0;
  // Orders shows up only if the agent logged in with the stored user and the unscrambled password,
  // since NAMED accepts no Windows login.
  EXPECT_EQ(Databases("NAMED", &end).count("Orders"), 1u);
  DWORD login = 0;
  DWORD connect = 0;
  char how[16] = {};
  char user[64] = {};
  // Asks the simulated engine what the last connection really used. The page alone would show only
  // that the time-outs were stored, not that they reached the connection.
  ASSERT_TRUE(
      W32SimSqlLastConnection("NAMED", &login, &connect, how, sizeof how, user, sizeof user));
  EXPECT_EQ(login, 45u);
  EXPECT_EQ(connect, 30u);
  EXPECT_STREQ(how, "sql");
  EXPECT_STREQ(user, "backup");
}

TEST_F(SqlInstanceTest, TimeoutsOutsideOneToOneHundredTwentySecondsBecomeFive) {
  const struct {
    uint32_t given;
    // Both edges are covered: 1 and 120 are kept, 0 and 121 become 5. A value out of range isn't
    // moved to the nearest limit, and the set still succeeds.
    uint32_t kept;
  } cases[] = {{0, 5}, {1, 1}, {120, 120}, {121, 5}, {0xFFFFFFFF, 5}};
  for (const auto& c : cases) {
    std::vector<uint8_t> page = Page("backup", "p;w}d", c.given, c.given);
    ASSERT_EQ(Configure(sql::kConfigSet, "NAMED", page.data()), SVC_OK) << c.given;
    const SQL_PAGE got = Get("NAMED");
    EXPECT_EQ(got.connectTimeout, c.kept) << c.given;
    EXPECT_EQ(got.loginTimeout, c.kept) << c.given;
  }
}

TEST_F(SqlInstanceTest, AWrongPasswordClearsTheLoginAndTheDefaultsComeBack) {
  // A working login with 0, 0 and 9 goes in first, so the later 1, 2 and 0 can only be the
  // defaults and not what was there before.
  std::vector<uint8_t> good = Page("backup", "p;w}d", 5, 5, 0, 0, 9);
  ASSERT_EQ(Configure(sql::kConfigSet, "NAMED", good.data()), SVC_OK);
  std::vector<uint8_t> wrong = Page("backup", "p;w}x", 5, 5, 1, 1, 1);
  // A set tries the login; when that fails with 3075, neither the new values nor the earlier good
  // ones remain.
  EXPECT_EQ(Configure(sql::kConfigSet, "NAMED", wrong.data()), 3075u);
  const SQL_PAGE got = Get("NAMED");
  EXPECT_STREQ(got.user, "sa");
  EXPECT_EQ(got.password[0], '\0');
  EXPECT_EQ(got.full, 0u);
  EXPECT_EQ(got.incremental, 1u);
  EXPECT_EQ(got.differential, 2u);
  uint32_t end = 0;
  EXPECT_TRUE(Databases("NAMED", &end).empty()) << "the cleared login no longer connects";
}

TEST_F(SqlInstanceTest, APasswordHoldingANulIsRefused) {
  std::vector<uint8_t> page = Page("backup", "", 5, 5);
  // "AA" unscrambles to a zero byte inside the password.
  SQL_PAGE raw{};
  ASSERT_EQ(SqlDecodePage(page.data(), SQL_PAGE_BYTES, &raw), SVC_OK);
  char letters[SQL_TEXT_BYTES] = {};
  ASSERT_EQ(SvcEncrypt2(letters, "p;w}d", sizeof letters), SVC_OK);
  // Keeps the letters of the password's first character; each character takes two letters in the
  // scrambled form.
  std::string withNul = std::string(letters).substr(0, 2);
  // Tries all 256 pairs of the letters A to P until one unscrambles to a zero byte; i = 37, for
  // example, gives 'A' + 2 and 'A' + 5, the pair "CF". Searching keeps the test independent of how
  // the scrambling maps its bytes.
  for (int i = 0; i < 256; ++i) {
    char pair[3] = {static_cast<char>('A' + i / 16), static_cast<char>('A' + i % 16), 0};
    char plain[4] = {};
    ASSERT_EQ(SvcDecrypt2(plain, pair, sizeof plain), SVC_OK);
    if (plain[0] == '\0') {
      withNul += pair;
      break;
    }
  }
  // The NUL's pair now stands between the first character and the rest. The scrambled text itself
  // holds no NUL, so the page decodes and only the unscrambled password shows it.
  withNul += std::string(letters).substr(2);
  std::memset(raw.password, 0, sizeof raw.password);
  std::memcpy(raw.password, withNul.data(), withNul.size());
  SqlEncodePage(raw, page.data());
  // Read as text, such a password would end after its first character, so it is refused with the
  // status of a failed login instead of being shortened.
  EXPECT_EQ(Configure(sql::kConfigSet, "NAMED", page.data()), 3075u);
}

TEST_F(SqlInstanceTest, ConfigurationOfNoInstanceChangesNothing) {
  std::vector<uint8_t> page = Page("backup", "p;w}d", 9, 9);
  // A set for an empty or unknown name reports success and does nothing, so the status alone
  // doesn't show that values were stored.
  EXPECT_EQ(Configure(sql::kConfigSet, "", page.data()), SVC_OK);
  EXPECT_EQ(Configure(sql::kConfigSet, "NOSUCH", page.data()), SVC_OK);
  std::vector<uint8_t> untouched(SQL_PAGE_BYTES, 0x5A);
  EXPECT_EQ(Configure(sql::kConfigGet, "NOSUCH", untouched.data()), SVC_OK);
  EXPECT_EQ(untouched, std::vector<uint8_t>(SQL_PAGE_BYTES, 0x5A));
  // Unlike the set, the get needs the name in its exact case. "named" also gives SVC_OK, but the
  // page keeps its 0x5A bytes.
  EXPECT_EQ(Configure(sql::kConfigGet, "named", untouched.data()), SVC_OK)
      << "a get matches the case";
  EXPECT_EQ(untouched, std::vector<uint8_t>(SQL_PAGE_BYTES, 0x5A));
  // An unknown kind of configuration command comes back as status 3, and a page one byte short is
  // refused with 3022 before anything is stored.
  EXPECT_EQ(Configure(3, "NAMED", page.data()), 3u);
  EXPECT_EQ(Configure(sql::kConfigSet, "NAMED", page.data(), SQL_PAGE_BYTES - 1), 3022u);
  const SQL_PAGE got = Get("NAMED");
  EXPECT_EQ(got.connectTimeout, 5u) << "nothing was set";
  EXPECT_STREQ(got.user, "sa");
}

TEST_F(SqlInstanceTest, ScansOfOtherClassesAreRefused) {
  uint32_t end = 0;
  // A database is the lowest level and no container, so a scan below it must end with an error and
  // not like an empty one.
  const std::vector<Listed> listed = Scan(PathOf({{RootClass(), "SQL Server"},
                                                  {InstanceClass(), "LocalServer"},
                                                  {DatabaseClass(), "Sales"}}),
                                          &end);
  EXPECT_TRUE(listed.empty());
  EXPECT_NE(end, 0u);
  ODS_SCAN_HEAD scan{};
  // Sent straight to the agent, because the class 1234 belongs to no driver; begin and next each
  // have to refuse it with 3000.
  EXPECT_EQ(Call(IOCMD_ODS_SCAN_BEGIN, {Number(1234), Pointer(&scan)}), 3000u);
  EXPECT_EQ(Call(IOCMD_ODS_SCAN_NEXT, {Number(1234), Pointer(&scan)}), 3000u);
}

}  // namespace

namespace {

std::vector<std::string> OwnedFilters(SVC_HANDLE owner) {
  return sql_fixture::FilterRecorder::Of(owner);
}

// Compares by part because a filter's text begins with its kind and holds the full path, while the
// tests know just the file names.
bool Holds(const std::vector<std::string>& paths, const std::string& part) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return path.find(part) != std::string::npos; });
}

TEST_F(SqlInstanceTest, TheFilesOfLiveDatabasesAreAnnouncedButThoseOfTheSystemOnes) {
  // Nothing has been backed up yet: these filters come from the agent's start in SetUp. tempdb is
  // among them though the listing leaves it out, and the files of master, model and msdb are not.
  const std::vector<std::string> filters = OwnedFilters(sql_);
  for (const char* file :
       {"Sales.mdf", "Sales_log.ldf", "Logs.mdf", "Bulk_log.ldf", "tempdb.mdf"}) {
    EXPECT_TRUE(Holds(filters, file)) << file;
  }
  for (const char* file : {"master.mdf", "model.mdf", "msdb.mdf", "msdb_log.ldf"}) {
    EXPECT_FALSE(Holds(filters, file)) << file;
  }
  EXPECT_FALSE(Holds(filters, "Orders")) << "the named instance has no login to list with";
  for (const std::string& filter : filters) EXPECT_EQ(filter.substr(0, 2), "1 ") << filter;

  // A database made later is announced at the next begin of a backup of the root.
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Later", W32SIM_SQL_FULL, 1), ERROR_SUCCESS);
  EXPECT_FALSE(Holds(OwnedFilters(sql_), "Later.mdf"));
  StartJob();
  void* task = nullptr;
  // The command takes the task's record, not its handle. The pointer is borrowed here and given
  // back at the end of the test.
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
  // A begin for the instance class succeeds but leaves the filters alone; the begin for the root
  // class is what makes the agent list the databases again.
  EXPECT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, {Pointer(task), Number(InstanceClass())}), SVC_OK);
  EXPECT_FALSE(Holds(OwnedFilters(sql_), "Later.mdf")) << "only the root's begin";
  EXPECT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, {Pointer(task), Number(RootClass())}), SVC_OK);
  const std::vector<std::string> again = OwnedFilters(sql_);
  EXPECT_TRUE(Holds(again, "Later.mdf"));
  // A refresh has to remove the old filters before it announces the new ones; if it only added
  // them, Sales.mdf would be counted twice.
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const std::string& path) {
                            return path.find("Sales.mdf") != std::string::npos;
                          }),
            1)
      << "the earlier set was taken back";
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
}

}  // namespace

namespace {

// With every trace class on, a login set, used by a listing, a backup and a restore, and then
// refused, leaves no trace line holding the password or its scrambled letters.
TEST_F(SqlInstanceTest, NoTraceLineHoldsThePasswordOrItsScrambledForm) {
  // Tracing goes on before the login is set, so every later step that handles the password is
  // covered.
  ASSERT_EQ(SvcEnableMessageStrings("ALL", 0), SVC_OK);
  // Holds ';' and '}', so its form inside a connection string differs from the plain one and has
  // to be searched for separately.
  constexpr char kPassword[] = "Zq;w}9-secret";
  ASSERT_EQ(W32SimSqlAddLogin("NAMED", "keeper", kPassword), ERROR_SUCCESS);
  char letters[SQL_TEXT_BYTES] = {};
  ASSERT_EQ(SvcEncrypt2(letters, kPassword, sizeof letters), SVC_OK);
  std::vector<uint8_t> page = Page("keeper", kPassword, 5, 5);
  ASSERT_EQ(Configure(sql::kConfigSet, "NAMED", page.data()), SVC_OK);
  uint32_t end = 0;
  ASSERT_EQ(Databases("NAMED", &end).count("Orders"), 1u);
  StartJob();
  const sql_fixture::Backed backed = Backup(DatabasePath("NAMED", "Orders"));
  EXPECT_EQ(backed.close, SVC_OK);
  EXPECT_EQ(Restore(DatabasePath("NAMED", "Orders"), backed.buffers), SVC_OK);
  // Shares the beginning "Zq;w}9" with the right password, so one search text below finds traces
  // of either, also those of the refused login.
  std::vector<uint8_t> wrong = Page("keeper", "Zq;w}9-wrong", 5, 5);
  EXPECT_EQ(Configure(sql::kConfigSet, "NAMED", wrong.data()), 3075u);

  const std::vector<std::string> logins = Lines("SQL: loginString [");
  // Makes sure there is something to check; with no traced connection string at all, the loop and
  // the searches below would pass without proving anything.
  ASSERT_FALSE(logins.empty()) << "the connection strings were traced";
  for (const std::string& line : logins) {
    // Strings of Windows logins have no UID and are passed over. In those of SQL logins the
    // closing bracket must follow "PWD=" directly.
    if (line.find("UID=") != std::string::npos) {
      EXPECT_NE(line.find("PWD=]"), std::string::npos) << line;
    }
  }
  // Looks for the whole password, its beginning, the beginning with '}' doubled as the connection
  // string writes it, and the scrambled letters of the page.
  for (const std::string& needle : {std::string(kPassword), std::string("Zq;w}9"),
                                    std::string("Zq;w}}9"), std::string(letters)}) {
    EXPECT_TRUE(Lines(needle).empty()) << needle;
  }
}

// The connection string of a SQL login is traced up to "PWD=": the server and the user, whole,
// and nothing of the password.
TEST_F(SqlInstanceTest, TheLoginStringTracesServerAndUserUpToThePassword) {
  ASSERT_EQ(SvcEnableMessageStrings("ALL", 0), SVC_OK);
  constexpr char kPassword[] = "Lq7;x}secret";
  ASSERT_EQ(W32SimSqlAddLogin("NAMED", "keeper", kPassword), ERROR_SUCCESS);
  std::vector<uint8_t> page = Page("keeper", kPassword, 5, 5);
  ASSERT_EQ(Configure(sql::kConfigSet, "NAMED", page.data()), SVC_OK);
  uint32_t end = 0;
  ASSERT_EQ(Databases("NAMED", &end).count("Orders"), 1u);

  char computer[256] = {};
  DWORD size = sizeof computer;
  // Asks the system for the name, since the agent builds the server as computer\instance when none
  // is given.
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  const std::string expected = std::string("SQL: loginString [DRIVER={SQL Server};") +
                               "Trusted_Connection=no;SERVER={" + computer +
                               "\\NAMED};UID={keeper};PWD=]";
  const std::vector<std::string> logins = Lines("UID={keeper}");
  ASSERT_FALSE(logins.empty()) << "the SQL login was traced";
  for (const std::string& line : logins) {
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_EQ(line.find("Lq7"), std::string::npos) << line;
  }
}

// Names of 129 characters are never cut: the listing passes them over, a restore refuses them.
TEST_F(SqlInstanceTest, NamesLongerThanTheirColumnAreNeverCut) {
  // 128 characters are the longest name SqlQuoteName accepts, 129 the first it refuses; the two
  // databases lie on either side of that limit.
  const std::string longest(128, 'n');
  const std::string tooLong(129, 'n');
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", longest.c_str(), W32SIM_SQL_FULL, 1),
            ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", tooLong.c_str(), W32SIM_SQL_FULL, 1),
            ERROR_SUCCESS);
  uint32_t end = 0;
  const std::map<std::string, Listed> listed = Databases("LocalServer", &end);
  EXPECT_EQ(listed.count(longest), 1u);
  EXPECT_EQ(listed.count(tooLong), 0u);
  for (const auto& [name, object] : listed) {
    // A name cut to 127 characters would point at another database or at none, so the long one has
    // to be left out entirely.
    EXPECT_NE(name, tooLong.substr(0, 127)) << "no cut name";
  }
  StartJob();
  const sql_fixture::Backed backed = Backup(DatabasePath("LocalServer", longest));
  ASSERT_EQ(backed.close, SVC_OK);
  EXPECT_EQ(Restore(DatabasePath("LocalServer", longest), backed.buffers), SVC_OK);
  // The path carries all 129 characters, as PathOf copies up to 255, so the refusal comes from the
  // agent and not from a shortened name.
  EXPECT_EQ(Restore(DatabasePath("LocalServer", tooLong), backed.buffers), 3069u);
  W32SimSqlDatabaseFacts facts{};
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", tooLong.c_str(), &facts), ERROR_SUCCESS);
  // A restore would have replaced the database or left it restoring; still online, it was never
  // reached.
  EXPECT_TRUE(facts.online) << "nothing restored";
}

}  // namespace

namespace {

TEST_F(SqlInstanceTest, ResultsOfTheSystemAreLoggedAndBecome3170) {
  const struct {
    uint32_t result;
    uint32_t status;
  } cases[] = {{0, 0},
               {3085, 3085},
               {0x3FFFFFFF, 0x3FFFFFFF},
               {0x40000000, 3170},
               {0x80770004, 3170},
               {0x80070005, 3170}};
  for (const auto& c : cases) EXPECT_EQ(sql::MapSystemResult(c.result), c.status) << c.result;
  // Which of the two texts appears depends on whether the system has a message for the code, so
  // either is accepted, but together they must come to exactly one line.
  EXPECT_EQ(Lines("SQL: Could not map OS error 0x80770004").size() +
                Lines("SQL: Mapped OS error 0x80770004").size(),
            1u);
}

}  // namespace
