// The world's Exchange management shell: the cmdlets answered from the table and applied to
// it, the runspaces it lets in, the command log, and the table kept in the world's file.
#include "w32sim/exchangeshell.h"

#include <memory>
#include <string>
#include <vector>

#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

// The tests act as a small client of the simulated shell: Shell and RunIn turn a cmdlet and its
// Param list into the structures W32SimShellRun takes and bring back an Outcome with code, error
// text and results. What a command did is then read past the cmdlets, through DatabaseProperty,
// Log and LastRunspace, so a cmdlet need not vouch for another. The fixture sets up the server
// before its databases, because the table takes no database until it has a server. Texts are
// fetched in two calls, the first for the size with its terminator, where 0 stands for a thing
// that is not there.
constexpr char kSnapIn[] = "Microsoft.Exchange.Management.PowerShell.E2010";
// The first two belong to the fixture's DB1 and PF1; the third is free for a database that a test
// adds itself.
constexpr char kGuid1[] = "11111111-2222-3333-4444-555555555555";
constexpr char kGuid2[] = "66666666-7777-8888-9999-000000000000";
constexpr char kGuid3[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A parameter owns its texts, because the list built in RunIn only points into them and they must
// last until the run is over.
struct Param {
  std::string name;
  DWORD kind;
  std::string value;
};

// The result set is freed with the outcome, through the shell's own release function. The pointer
// makes an outcome movable but not copyable, so a set has one owner.
struct Outcome {
  HRESULT code = 0;
  std::string text;
  std::unique_ptr<W32SimShellResults, void (*)(W32SimShellResults*)> results{
      nullptr, W32SimShellFreeResults};
  // A failed run leaves the pointer null, and the tests rely on that counting as 0 results.
  DWORD Count() const { return W32SimShellResultCount(results.get()); }
  std::string Property(DWORD index, const char* name) const {
    const DWORD needed = W32SimShellResultProperty(results.get(), index, name, nullptr, 0);
    if (needed == 0) return "<none>";
    std::string value(needed, '\0');
    EXPECT_EQ(W32SimShellResultProperty(results.get(), index, name, value.data(), needed), needed);
    value.resize(needed - 1);
    return value;
  }
};

Param Text(std::string name, std::string value) {
  return {std::move(name), W32SIM_SHELL_TEXT, std::move(value)};
}
// A switch has no value; RunIn passes a null pointer for it in place of this empty text.
Param Switch(std::string name) {
  return {std::move(name), W32SIM_SHELL_SWITCH, ""};
}
Param Boolean(std::string name, bool value) {
  // A boolean travels as a text too, and its kind is what tells it from a Text of the same
  // letters. A cmdlet that wants a boolean refuses the latter.
  return {std::move(name), W32SIM_SHELL_BOOLEAN, value ? "True" : "False"};
}

// FALSE makes the runspace local, where only the snap-in decides whether the cmdlets are known;
// the members for a remote one stay null.
W32SIM_SHELL_RUNSPACE Local() {
  return {FALSE, kSnapIn, nullptr, nullptr, nullptr, nullptr};
}

// Runs one command in the given runspace and gathers all it gave back. The pointers handed over
// are borrowed from the arguments, which outlive the call.
Outcome RunIn(const W32SIM_SHELL_RUNSPACE& runspace, const char* command,
              const std::vector<Param>& params = {}) {
  std::vector<W32SIM_SHELL_PARAMETER> list;
  for (const Param& param : params) {
    list.push_back({param.name.c_str(), param.kind,
                    param.kind == W32SIM_SHELL_SWITCH ? nullptr : param.value.c_str()});
  }
  // The list's address is taken only after the last push_back, since a growing vector moves its
  // elements.
  const W32SIM_SHELL_COMMAND one{command, list.data(), static_cast<DWORD>(list.size())};
  Outcome outcome;
  // The buffer starts zeroed, so a run that writes no message yields an empty text.
  char text[512] = {};
  W32SimShellResults* results = nullptr;
  outcome.code = W32SimShellRun(&runspace, &one, 1, &results, text, sizeof text);
  outcome.text = text;
  // Ownership passes to the outcome at once, so even a set that came with an error code is freed;
  // the raw pointer is still there for the check that a failure gives none.
  outcome.results.reset(results);
  if (outcome.code != 0) {
    EXPECT_EQ(results, nullptr);
  }
  return outcome;
}

Outcome Shell(const char* command, const std::vector<Param>& params = {}) {
  return RunIn(Local(), command, params);
}

// An empty log needs 1 byte for its terminator and gives "". The subtraction is unsigned and
// counts on at least that 1.
std::string Log() {
  const DWORD needed = W32SimExchangeCommandLog(nullptr, 0);
  std::string text(needed, '\0');
  EXPECT_EQ(W32SimExchangeCommandLog(text.data(), needed), needed);
  text.resize(needed - 1);
  return text;
}

std::string DatabaseProperty(const char* name, const char* property) {
  const DWORD needed = W32SimExchangeDatabaseProperty(name, property, nullptr, 0);
  if (needed == 0) return "<none>";
  std::string value(needed, '\0');
  W32SimExchangeDatabaseProperty(name, property, value.data(), needed);
  value.resize(needed - 1);
  return value;
}

std::string LastRunspace() {
  char text[512] = {};
  W32SimExchangeLastRunspace(text, sizeof text);
  return text;
}

class ExchangeShellTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // The machine's name and domain make the server's names: EX1 and corp.test become the Fqdn
    // EX1.corp.test.
    Open({{"identity", "[machine]\nname=EX1\ndnsDomain=corp.test\n"}});
    // The data path is the root of the databases' default places, so DB1 gets
    // C:\Exchange\Mailbox\DB1\DB1.edb. The server must come before the databases, which are
    // refused without one.
    ASSERT_EQ(W32SimExchangeSetServer(nullptr, nullptr, "C:\\Exchange\\Mailbox"), 0u);
    ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB1", kGuid1), 0u);
    ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_PUBLIC_FOLDER, "PF1", kGuid2), 0u);
  }
};

TEST_F(ExchangeShellTest, AGetAnswersTheDatabasesOfItsKindByIdentityNameOrGuid) {
  struct Case {
    const char* command;
    const char* identity;
    const char* found;  // null: none
  } const cases[] = {
      {"Get-MailboxDatabase", "DB1", "DB1"},
      {"Get-MailboxDatabase", "db1", "DB1"},
      {"Get-MailboxDatabase", kGuid1, "DB1"},
      {"Get-MailboxDatabase", "PF1", nullptr},
      {"Get-MailboxDatabase", "DB9", nullptr},
      {"Get-PublicFolderDatabase", "PF1", "PF1"},
      {"Get-PublicFolderDatabase", "DB1", nullptr},
      {"get-publicfolderdatabase", "66666666-7777-8888-9999-000000000000", "PF1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.identity);
    const Outcome outcome = Shell(c.command, {Text("-Identity", c.identity), Switch("-Status")});
    ASSERT_EQ(outcome.code, 0) << outcome.text;
    // An identity that matches nothing is a success with no results, not an error; that includes a
    // database of the other kind.
    ASSERT_EQ(outcome.Count(), c.found == nullptr ? 0u : 1u);
    if (c.found != nullptr) {
      EXPECT_EQ(outcome.Property(0, "Name"), c.found);
    }
  }
  // Without an identity the get lists its whole kind: PF1 is in the table too but is not counted.
  EXPECT_EQ(Shell("Get-MailboxDatabase").Count(), 1u);
}

TEST_F(ExchangeShellTest, AnIdentityOfTwoDatabasesAnswersBoth) {
  ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB2", kGuid3), 0u);
  // The identity can be set apart from the name. DB2 keeps its name but now shares the identity
  // DB1, so a get of DB1 matches one database by each route.
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", "Identity", "DB1"), 0u);
  EXPECT_EQ(Shell("Get-MailboxDatabase", {Text("-Identity", "DB1")}).Count(), 2u);
}

TEST_F(ExchangeShellTest, StatusPropertiesComeOnlyWithStatus) {
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "LastFullBackup", "634000000000000000"), 0u);
  const Outcome plain = Shell("Get-MailboxDatabase", {Text("-Identity", "DB1")});
  ASSERT_EQ(plain.Count(), 1u);
  EXPECT_EQ(plain.Property(0, "Mounted"), "");
  EXPECT_EQ(plain.Property(0, "LastFullBackup"), "");
  EXPECT_EQ(plain.Property(0, "EdbFilePath"), "C:\\Exchange\\Mailbox\\DB1\\DB1.edb");
  const Outcome status =
      Shell("Get-MailboxDatabase", {Text("-Identity", "DB1"), Switch("-Status")});
  EXPECT_EQ(status.Property(0, "Mounted"), "True");
  EXPECT_EQ(status.Property(0, "LastFullBackup"), "634000000000000000");
  // A property the database does not have is null, not missing.
  EXPECT_EQ(status.Property(0, "LastIncrementalBackup"), "");
  // Index 1 lies behind the only result, so there is nothing to read a name from.
  EXPECT_EQ(status.Property(1, "Name"), "<none>");
}

TEST_F(ExchangeShellTest, TheServerAnswersByNameOrFullyQualifiedName) {
  for (const char* identity : {"EX1", "ex1.corp.test"}) {
    const Outcome outcome = Shell("Get-ExchangeServer", {Text("-Identity", identity)});
    ASSERT_EQ(outcome.Count(), 1u) << identity;
    EXPECT_EQ(outcome.Property(0, "DataPath"), "C:\\Exchange\\Mailbox");
    // The name comes back as the machine writes it, whatever the case of the identity that was
    // asked for.
    EXPECT_EQ(outcome.Property(0, "Fqdn"), "EX1.corp.test");
  }
  EXPECT_EQ(Shell("Get-ExchangeServer", {Text("-Identity", "EX2")}).Count(), 0u);
}

TEST_F(ExchangeShellTest, ANewDatabaseIsAddedDismountedWithItsPlaces) {
  const Outcome made = Shell(
      "New-MailboxDatabase",
      {Text("-Name", "DB1 - Recovery"), Switch("-Recovery"), Text("-Server", "EX1.corp.test")});
  ASSERT_EQ(made.code, 0) << made.text;
  ASSERT_EQ(made.Count(), 1u);
  // With no path given, both places come from the server's data path: the name is used for the
  // folder and again for the .edb file, spaces included.
  EXPECT_EQ(made.Property(0, "EdbFilePath"),
            "C:\\Exchange\\Mailbox\\DB1 - Recovery\\DB1 - Recovery.edb");
  EXPECT_EQ(made.Property(0, "Recovery"), "True");
  // The command names no GUID, so one is made; 36 characters are 32 digits and 4 hyphens.
  EXPECT_EQ(made.Property(0, "Guid").size(), 36u);
  // A database from the cmdlet starts dismounted, unlike the fixture's own, which are mounted from
  // the start.
  EXPECT_EQ(DatabaseProperty("DB1 - Recovery", "Mounted"), "False");
  EXPECT_EQ(DatabaseProperty("DB1 - Recovery", "AllowFileRestore"), "False");
  EXPECT_EQ(DatabaseProperty("DB1 - Recovery", "LogFolderPath"),
            "C:\\Exchange\\Mailbox\\DB1 - Recovery");
  // The command gave the fully qualified name, but the table holds the short one.
  EXPECT_EQ(DatabaseProperty("DB1 - Recovery", "ServerName"), "EX1");

  const Outcome placed =
      Shell("New-PublicFolderDatabase",
            {Text("-Name", "PF2"), Text("-Server", "EX1"), Text("-EdbFilePath", "D:\\Db\\PF2.edb"),
             Text("-LogFolderPath", "E:\\Logs")});
  ASSERT_EQ(placed.code, 0) << placed.text;
  EXPECT_EQ(DatabaseProperty("PF2", "EdbFilePath"), "D:\\Db\\PF2.edb");
  EXPECT_EQ(DatabaseProperty("PF2", "LogFolderPath"), "E:\\Logs");
  EXPECT_EQ(Shell("Get-PublicFolderDatabase", {Text("-Identity", "PF2")}).Count(), 1u);
  EXPECT_EQ(Shell("Get-MailboxDatabase", {Text("-Identity", "PF2")}).Count(), 0u);
}

TEST_F(ExchangeShellTest, SetAndDismountChangeTheTable) {
  ASSERT_EQ(
      Shell("Set-MailboxDatabase", {Text("-Identity", "DB1"), Boolean("-AllowFileRestore", true)})
          .code,
      0);
  EXPECT_EQ(DatabaseProperty("DB1", "AllowFileRestore"), "True");
  // The confirmation must be turned off explicitly; the same command without -Confirm, or with it
  // true, is refused among the failing commands below.
  ASSERT_EQ(Shell("Dismount-Database", {Text("-Identity", "DB1"), Boolean("-Confirm", false)}).code,
            0);
  EXPECT_EQ(DatabaseProperty("DB1", "Mounted"), "False");
  EXPECT_EQ(DatabaseProperty("PF1", "Mounted"), "True");
}

// The codes separate three stages: a cmdlet that is not known, parameters that do not fit it, and
// a well-formed command that the table or the server does not allow. A missing -Server is thus a
// parameter error, while a -Server naming EX2 is an operation error.
TEST_F(ExchangeShellTest, CommandsThatCannotRunFailWithTheirCodeAndChangeNothing) {
  struct Case {
    const char* label;
    const char* command;
    std::vector<Param> params;
    HRESULT code;
  } const cases[] = {
      {"unknown cmdlet",
       "Remove-MailboxDatabase",
       {Text("-Identity", "DB1")},
       W32SIM_SHELL_E_NOT_RECOGNIZED},
      {"unknown parameter",
       "Get-MailboxDatabase",
       {Text("-Name", "DB1")},
       W32SIM_SHELL_E_PARAMETER},
      {"parameter twice",
       "Get-MailboxDatabase",
       {Text("-Identity", "DB1"), Text("-identity", "DB1")},
       W32SIM_SHELL_E_PARAMETER},
      {"switch given a text",
       "Get-MailboxDatabase",
       {Text("-Status", "yes")},
       W32SIM_SHELL_E_PARAMETER},
      {"name taken",
       "New-MailboxDatabase",
       {Text("-Name", "db1"), Text("-Server", "EX1")},
       W32SIM_SHELL_E_OPERATION},
      {"name of another kind taken",
       "New-PublicFolderDatabase",
       {Text("-Name", "DB1"), Text("-Server", "EX1")},
       W32SIM_SHELL_E_OPERATION},
      {"other server",
       "New-MailboxDatabase",
       {Text("-Name", "DB7"), Text("-Server", "EX2")},
       W32SIM_SHELL_E_OPERATION},
      {"no server named", "New-MailboxDatabase", {Text("-Name", "DB7")}, W32SIM_SHELL_E_PARAMETER},
      {"recovery public folders",
       "New-PublicFolderDatabase",
       {Text("-Name", "PF7"), Switch("-Recovery"), Text("-Server", "EX1")},
       W32SIM_SHELL_E_PARAMETER},
      {"set of none",
       "Set-MailboxDatabase",
       {Text("-Identity", "PF1"), Boolean("-AllowFileRestore", true)},
       W32SIM_SHELL_E_OPERATION},
      {"set given a text",
       "Set-MailboxDatabase",
       {Text("-Identity", "DB1"), Text("-AllowFileRestore", "True")},
       W32SIM_SHELL_E_PARAMETER},
      {"dismount unconfirmed",
       "Dismount-Database",
       {Text("-Identity", "DB1")},
       W32SIM_SHELL_E_OPERATION},
      {"dismount confirmed",
       "Dismount-Database",
       {Text("-Identity", "DB1"), Boolean("-Confirm", true)},
       W32SIM_SHELL_E_OPERATION},
      {"dismount of none",
       "Dismount-Database",
       {Text("-Identity", "DB9"), Boolean("-Confirm", false)},
       W32SIM_SHELL_E_OPERATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = Shell(c.command, c.params);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_FALSE(outcome.text.empty());
  }
  // Checked once after all rows: DB1 was the target of refused sets and dismounts, and DB7 and PF7
  // of refused creations.
  EXPECT_EQ(DatabaseProperty("DB1", "Mounted"), "True");
  EXPECT_EQ(DatabaseProperty("DB1", "AllowFileRestore"), "False");
  EXPECT_EQ(DatabaseProperty("DB7", "Name"), "<none>");
  EXPECT_EQ(DatabaseProperty("PF7", "Name"), "<none>");
}

TEST_F(ExchangeShellTest, RunspacesReachTheShellOnlyAsTheyMust) {
  ASSERT_EQ(W32SimExchangeAddAccount("CORP\\backup", "s3cret"), 0u);
  const char* uri = "http://EX1.corp.test/PowerShell/";
  const char* config = "http://schemas.example/powershell/Exchange";
  // An empty user stands for a remote runspace without a credential, which is let in; a named user
  // needs an account with its password.
  struct Case {
    const char* label;
    W32SIM_SHELL_RUNSPACE runspace;
    HRESULT code;
  } const cases[] = {
      {"local with the snap-in", Local(), 0},
      {"local without it",
       {FALSE, "Other.SnapIn", nullptr, nullptr, nullptr, nullptr},
       W32SIM_SHELL_E_NOT_RECOGNIZED},
      {"local with none",
       {FALSE, nullptr, nullptr, nullptr, nullptr, nullptr},
       W32SIM_SHELL_E_NOT_RECOGNIZED},
      {"remote without a credential", {TRUE, nullptr, uri, config, "", nullptr}, 0},
      {"remote account", {TRUE, nullptr, uri, config, "CORP\\backup", "s3cret"}, 0},
      {"remote wrong password",
       {TRUE, nullptr, uri, config, "CORP\\backup", "s3cret!"},
       W32SIM_SHELL_E_ACCESS_DENIED},
      {"remote unknown user",
       {TRUE, nullptr, uri, config, "CORP\\other", "s3cret"},
       W32SIM_SHELL_E_ACCESS_DENIED},
      {"remote other host",
       {TRUE, nullptr, "http://EX2.corp.test/PowerShell/", config, "", nullptr},
       W32SIM_SHELL_E_CONNECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = RunIn(c.runspace, "Get-ExchangeServer", {Text("-Identity", "EX1")});
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_EQ(outcome.Count(), c.code == 0 ? 1u : 0u);
  }
  // The last row's host was refused, yet its runspace is the one recorded, so the record is made
  // for failed connections too. Without a user the text ends at the configuration.
  EXPECT_EQ(LastRunspace(), std::string("remote http://EX2.corp.test/PowerShell/ ") + config);
  // Index 4 is the row "remote account"; a row put in ahead of it shifts this index.
  RunIn(cases[4].runspace, "Get-ExchangeServer");
  EXPECT_EQ(LastRunspace(), std::string("remote ") + uri + " " + config + " CORP\\backup");
  // The password reaches neither the log nor the saved table's log.
  EXPECT_EQ(Log().find("s3cret!"), std::string::npos);
  EXPECT_EQ(Read("exchangeshell").find("s3cret!"), std::string::npos);
}

TEST_F(ExchangeShellTest, TheLogHoldsEachCommandAndParameterInOrderFailedOnesToo) {
  // The comparison below is of the whole log, so it has to begin with this test's own commands.
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  Shell("Get-MailboxDatabase", {Text("-Identity", "DB1"), Switch("-Status")});
  Shell("Set-MailboxDatabase", {Text("-Identity", "DB1"), Boolean("-AllowFileRestore", true)});
  Shell("Get-MailboxDatabase", {Text("-Identity", "a\tb\\c\nd")});
  Shell("Nothing-Such");
  // Parameters are set off by tabs and commands by line ends, so a tab, a line end or a backslash
  // inside a value is escaped. The identity a, tab, b\c, line end, d thus stays on one line, and a
  // switch shows its name alone.
  EXPECT_EQ(Log(),
            "Get-MailboxDatabase\t-Identity=DB1\t-Status\n"
            "Set-MailboxDatabase\t-Identity=DB1\t-AllowFileRestore=True\n"
            "Get-MailboxDatabase\t-Identity=a\\tb\\\\c\\nd\n"
            "Nothing-Such\n");
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(ExchangeShellTest, APipelineOfTwoCommandsIsRefusedAndLogged) {
  const W32SIM_SHELL_COMMAND two[] = {{"Get-MailboxDatabase", nullptr, 0},
                                      {"Dismount-Database", nullptr, 0}};
  W32SimShellResults* results = nullptr;
  const W32SIM_SHELL_RUNSPACE local = Local();
  // The caller may do without an error text, with a null buffer and a size of 0. The refusal comes
  // before either command takes effect, but both are in the log.
  EXPECT_EQ(W32SimShellRun(&local, two, 2, &results, nullptr, 0), W32SIM_SHELL_E_PIPELINE);
  EXPECT_EQ(results, nullptr);
  EXPECT_NE(Log().find("Get-MailboxDatabase\nDismount-Database\n"), std::string::npos);
  EXPECT_EQ(DatabaseProperty("DB1", "Mounted"), "True");
}

TEST_F(ExchangeShellTest, AnArmedFaultFailsTheCmdletWithItsCode) {
  // The fault is armed under the cmdlet's name, not a function's, and its number becomes the
  // command's code. The cast below is needed because HRESULT is signed and this constant does not
  // fit a positive one.
  W32SimFailCalls("Get-MailboxDatabase", 1, 0x80131600);
  EXPECT_EQ(Shell("Get-MailboxDatabase", {Text("-Identity", "DB1")}).code,
            static_cast<HRESULT>(0x80131600));
  EXPECT_EQ(Shell("Get-MailboxDatabase", {Text("-Identity", "DB1")}).Count(), 1u);
}

TEST_F(ExchangeShellTest, TheTableAndItsChangesOutliveTheWorldsReopening) {
  ASSERT_EQ(Shell("New-MailboxDatabase", {Text("-Name", "DB2"), Text("-Server", "EX1")}).code, 0);
  // No save is asked for before the world closes, so the new database and the log must reach the
  // world's file without one.
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), 0u);
  EXPECT_EQ(DatabaseProperty("DB2", "LogFilePrefix"), "E00");
  EXPECT_EQ(Shell("Get-MailboxDatabase").Count(), 2u);
  EXPECT_NE(Log().find("New-MailboxDatabase\t-Name=DB2\t-Server=EX1\n"), std::string::npos);
}

TEST_F(ExchangeShellTest, TheBuildersRefuseWhatTheTableCannotHold) {
  // Names are compared without regard to case, so db1 collides with DB1 although its GUID is free;
  // the next call has a free name and a taken GUID.
  EXPECT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "db1", kGuid3),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB3", kGuid1),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(W32SimExchangeAddDatabase(7, "DB3", kGuid3),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(W32SimExchangeSetDatabaseProperty("DB9", "Mounted", "False"),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A database's kind is fixed when it is added and cannot be changed as if it were a property.
  EXPECT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "kind", "publicfolder"),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "Mounted", nullptr), 0u);
  EXPECT_EQ(DatabaseProperty("DB1", "Mounted"), "");
}

// Built on the plain world fixture, so no server and no databases are set up.
class NoExchangeTest : public WorldFixture {};

TEST_F(NoExchangeTest, AWorldWithoutAServerRunsNoCmdlet) {
  Open({});
  // The runspace has the right snap-in; it is the missing server that leaves the cmdlet unknown.
  // The remote runspace below fails one step earlier, at the connection.
  EXPECT_EQ(Shell("Get-MailboxDatabase").code, W32SIM_SHELL_E_NOT_RECOGNIZED);
  W32SIM_SHELL_RUNSPACE remote{TRUE, nullptr, "http://W32SIM/PowerShell/", "", "", nullptr};
  EXPECT_EQ(RunIn(remote, "Get-ExchangeServer").code, W32SIM_SHELL_E_CONNECT);
  EXPECT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB1", kGuid1),
            static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(W32SimExchangeAddAccount("u", "p"), static_cast<DWORD>(ERROR_NOT_READY));
}

}  // namespace
