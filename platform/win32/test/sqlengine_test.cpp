// The world's SQL engine through ODBC: instances laid out where discovery reads them, logins,
// the catalog statements and their result sets, bound columns and parameters, diagnostics, and
// the databases' files.
#include "w32sim/sqlengine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sql_client.h"
#include "w32sim/file.h"
#include "w32sim/odbc.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "world_fixture.h"

namespace {

using sqltest::Client;
using sqltest::N;
using sqltest::W;

// Lies on the world's C: volume. The tests also spell this folder out in registry values, file
// names and VolumeFile paths, so a change here has to be made there as well.
constexpr char kFolder[] = "C:\\SQL\\Data";

// A registry value's text beneath HKLM, empty for none.
std::string RegistryText(const std::string& key, const std::string& name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(key).c_str(), 0, KEY_QUERY_VALUE, &opened) !=
      ERROR_SUCCESS) {
    return {};
  }
  // Room for 512 units. A longer value makes the query fail and therefore reads as empty, just as
  // a missing one does.
  char16_t data[512] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(opened, W(name).c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &size);
  // Closed before the status is looked at, so the failing path releases the key too.
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return {};
  // The size comes back in bytes and includes the stored terminators, hence the division by two.
  std::u16string text(data, size / 2);
  // Showing each zero as a bar lets a comparison see the terminators: a plain string ends in one
  // bar, and a list of strings has one after each entry and another at its end.
  for (char16_t& unit : text) {
    if (unit == u'\0') unit = u'|';
  }
  return N(text);
}

// Starts with no instance, so each test adds what it needs. Besides reading the database files, it
// makes every test built on it answer for the ODBC handles it allocated.
class SqlEngineTest : public sqltest::SqlWorldFixture {
 protected:
  // Clients local to a test are gone by now, and a fixture that owns one must release it before
  // calling this. Any handle still counted was leaked by the test.
  void TearDown() override {
    SqlWorldFixture::TearDown();
    EXPECT_EQ(W32SimOdbcHandleCount(), 0u);
  }
  // A file's bytes beneath the C: volume.
  std::string VolumeFile(const std::string& relative) const {
    // Reads through the host's file system, not the world's CreateFileW, which refuses these files
    // while the engine holds them. A missing file gives an empty string.
    std::ifstream in(directory_ + "/volumes/c/" + relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
};

// Adds one instance for each layout and then checks the registry, the services, the system
// databases and the saved file. The expected values depend on the order of the additions, because
// InstalledInstances lists the names in that order.
TEST_F(SqlEngineTest, InstancesAreLaidOutWhereDiscoveryReadsThem) {
  ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", kFolder, 0),
            ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlAddInstance("SALES", "Enterprise Edition", "9.00.1399", "C:\\SQL\\Sales", 0),
            ERROR_SUCCESS);
  // With this flag the instance's name leads to an id under Instance Names\SQL, here MSSQL.2, and
  // its Setup key lies beneath that id. The table below checks that DESK\Setup stays empty.
  ASSERT_EQ(W32SimSqlAddInstance("DESK", "Desktop Engine (Windows)", "8.00.760", "C:\\SQL\\Desk",
                                 W32SIM_SQL_INSTANCE_NAMES),
            ERROR_SUCCESS);
  // Three flags at once: the keys go beneath Wow6432Node, there is no Setup key to read an edition
  // from, and the service is stopped.
  ASSERT_EQ(W32SimSqlAddInstance("OLD", "Standard Edition", "8.00.2039", "C:\\SQL\\Old",
                                 W32SIM_SQL_WOW64 | W32SIM_SQL_NO_SETUP | W32SIM_SQL_STOPPED),
            ERROR_SUCCESS);
  // The version is stored as Patchlevel and the Version value is absent.
  ASSERT_EQ(W32SimSqlAddInstance("PATCHED", "Standard Edition", "8.00.2039", "C:\\SQL\\Patched",
                                 W32SIM_SQL_PATCHLEVEL),
            ERROR_SUCCESS);
  // Instance names are compared without regard to case, so this clashes with SALES.
  EXPECT_EQ(W32SimSqlAddInstance("sales", "x", "y", "C:\\SQL\\Other", 0), ERROR_ALREADY_EXISTS);

  // The default instance has its own MSSQLServer keys and is not in InstalledInstances; the named
  // ones sit beneath Microsoft SQL server. OLD is listed only in the Wow6432Node branch, so the
  // two lists never mix.
  const struct {
    std::string key;
    std::string value;
    std::string expected;
  } cases[] = {
      {"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "Edition", "Standard Edition|"},
      {"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "Version", "8.00.194|"},
      {"SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer", "BackupDirectory",
       "C:\\SQL\\Data\\Backup|"},
      {"SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\CurrentVersion", "CurrentVersion",
       "8.00.194|"},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server", "InstalledInstances", "SALES|DESK|PATCHED||"},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server\\PATCHED\\Setup", "Patchlevel", "8.00.2039|"},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server\\PATCHED\\Setup", "Version", ""},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server\\SALES\\Setup", "Edition", "Enterprise Edition|"},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server\\Instance Names\\SQL", "DESK", "MSSQL.2|"},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server\\MSSQL.2\\Setup", "Edition",
       "Desktop Engine (Windows)|"},
      {"SOFTWARE\\Microsoft\\Microsoft SQL server\\DESK\\Setup", "Edition", ""},
      {"SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL server", "InstalledInstances", "OLD||"},
      {"SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL server\\OLD\\Setup", "Edition", ""},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(RegistryText(row.key, row.value), row.expected) << row.key << " " << row.value;
  }

  // The services, running unless asked otherwise.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The default instance's service bears the bare name, a named one's has MSSQL$ before it.
  const struct {
    const char16_t* name;
    DWORD state;
  } services[] = {{u"MSSQLSERVER", SERVICE_RUNNING},
                  {u"MSSQL$SALES", SERVICE_RUNNING},
                  {u"MSSQL$OLD", SERVICE_STOPPED}};
  for (const auto& row : services) {
    SC_HANDLE service = OpenServiceW(manager, row.name, SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << N(row.name);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, row.state) << N(row.name);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);

  // The system databases, and the layout saved with the world.
  W32SimSqlDatabaseFacts facts{};
  // Each call overwrites the same facts, so the loop shows only that the four databases exist;
  // master is asked for again below before its facts are checked.
  for (const char* name : {"master", "model", "msdb", "tempdb"}) {
    EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", name, &facts), ERROR_SUCCESS) << name;
  }
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "master", &facts), ERROR_SUCCESS);
  EXPECT_EQ(facts.recovery, W32SIM_SQL_SIMPLE);
  EXPECT_STREQ(facts.data, "C:\\SQL\\Data\\master.mdf");
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "nothing", &facts), ERROR_FILE_NOT_FOUND);
  // The world is still open here, so the layout was written when the instance was added, not on
  // closing.
  EXPECT_NE(Read("sqlserver").find("[instance SALES]"), std::string::npos);
}

// Sets up three instances that differ in whom they admit: the default one takes Windows logins,
// NAMED takes only SQL logins, and DOWN is stopped and takes nobody.
class SqlConnectTest : public SqlEngineTest {
 protected:
  void SetUp() override {
    SqlEngineTest::SetUp();
    ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", kFolder, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddInstance("NAMED", "Standard Edition", "8.00.194", "C:\\SQL\\Named",
                                   W32SIM_SQL_LOGINS_ONLY),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddInstance("DOWN", "Standard Edition", "8.00.194", "C:\\SQL\\Down",
                                   W32SIM_SQL_STOPPED),
              ERROR_SUCCESS);
    // The password holds a semicolon and a closing brace on purpose. In a connection string it
    // must stand in braces with its own closing brace doubled.
    ASSERT_EQ(W32SimSqlAddLogin("NAMED", "backup", "p;w}d"), ERROR_SUCCESS);
  }
};

// The server may be written (local), a dot or the machine's name, with an instance after a
// backslash; keywords, driver, server and user ignore case. A wrong password and an unknown user
// give the same 18456, and a Windows login at NAMED gives 18452. A missing server, a missing
// instance and a stopped one all give 17. A brace left undoubled breaks the string itself, which
// shows as 08001 with native code 0.
TEST_F(SqlConnectTest, LoginsAreCheckedAsTheConnectionStringAsks) {
  const struct {
    std::string text;
    std::string diagnostic;  // "ok" for a connection made
    std::string how;
  } cases[] = {
      {"DRIVER={SQL Server};Trusted_Connection=yes;SERVER=(local)", "ok", "windows"},
      {"DRIVER={SQL Server};Trusted_Connection=yes;SERVER=.", "ok", "windows"},
      {"driver={sql server};trusted_connection=YES;server=host", "ok", "windows"},
      {"DRIVER={SQL Server};Trusted_Connection=yes;SERVER=HOST\\NAMED", "28000 18452", ""},
      {"DRIVER={SQL Server};Trusted_Connection=no;SERVER={HOST\\NAMED};UID={backup};"
       "PWD={p;w}}d}",
       "ok", "sql"},
      {"DRIVER={SQL Server};Trusted_Connection=no;SERVER=(local)\\NAMED;UID=BACKUP;PWD={p;w}}d}",
       "ok", "sql"},
      {"DRIVER={SQL Server};Trusted_Connection=no;SERVER=HOST\\NAMED;UID=backup;PWD={p;w}d}",
       "08001 0", ""},
      {"DRIVER={SQL Server};Trusted_Connection=no;SERVER=HOST\\NAMED;UID=backup;PWD=p",
       "28000 18456", ""},
      {"DRIVER={SQL Server};Trusted_Connection=no;SERVER=HOST\\NAMED;UID=other;PWD={p;w}}d}",
       "28000 18456", ""},
      {"DRIVER={SQL Server};Trusted_Connection=yes;SERVER=OTHER", "08001 17", ""},
      {"DRIVER={SQL Server};Trusted_Connection=yes;SERVER=HOST\\MISSING", "08001 17", ""},
      {"DRIVER={SQL Server};Trusted_Connection=yes;SERVER=HOST\\DOWN", "08001 17", ""},
      {"DRIVER={Other};Trusted_Connection=yes;SERVER=(local)", "IM002 0", ""},
  };
  for (const auto& row : cases) {
    // A new client for each row, so no connection or diagnostic carries over; its destructor
    // disconnects where the login succeeded.
    Client client;
    const SQLRETURN result = client.Connect(row.text);
    if (row.diagnostic == "ok") {
      // SQL_SUCCEEDED also admits success with information, which a login may return.
      EXPECT_TRUE(SQL_SUCCEEDED(result)) << row.text << " " << client.ConnectionDiagnostic();
      continue;
    }
    EXPECT_EQ(result, SQL_ERROR) << row.text;
    std::string message;
    EXPECT_EQ(client.ConnectionDiagnostic(&message), row.diagnostic) << row.text;
    // A failed login never shows the password it was given.
    EXPECT_EQ(message.find("p;w"), std::string::npos) << message;
  }
}

TEST_F(SqlConnectTest, TheConnectionKeepsItsTimeOutsAndHandsBackNoPassword) {
  Client client;
  // ODBC passes an integer attribute in the pointer argument itself, so 7 is the value and not an
  // address. Both time-outs are set before connecting, and the engine's record of the connection
  // must show them.
  ASSERT_EQ(SQLSetConnectAttrW(client.connection(), SQL_ATTR_LOGIN_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(uintptr_t{7}), SQL_IS_UINTEGER),
            SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectAttrW(client.connection(), SQL_ATTR_CONNECTION_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(uintptr_t{120}), SQL_IS_UINTEGER),
            SQL_SUCCESS);
  std::string text =
      "DRIVER={SQL Server};Trusted_Connection=no;SERVER=HOST\\NAMED;UID=backup;PWD={p;w}}d}";
  SQLCHAR out[512] = {};
  SQLSMALLINT length = 0;
  // Calls the driver directly because Client::Connect asks for no completed string. The client
  // therefore does not know that it is connected and its destructor will not disconnect, so the
  // test has to do it below.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(client.connection(), nullptr,
                                             reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, out,
                                             sizeof out, &length, SQL_DRIVER_NOPROMPT)));
  const std::string completed(reinterpret_cast<char*>(out));
  EXPECT_EQ(completed.find("p;w"), std::string::npos);
  // The user was given bare but comes back in braces, so the completed string is built anew and is
  // no copy of the input.
  EXPECT_NE(completed.find("UID={backup}"), std::string::npos) << completed;
  DWORD login = 0;
  DWORD connection = 0;
  char how[16] = {};
  char user[64] = {};
  // The instance is found by "named" although it was added as NAMED.
  ASSERT_TRUE(
      W32SimSqlLastConnection("named", &login, &connection, how, sizeof how, user, sizeof user));
  EXPECT_EQ(login, 7u);
  EXPECT_EQ(connection, 120u);
  EXPECT_STREQ(how, "sql");
  EXPECT_STREQ(user, "backup");
  // No one has connected to DOWN, so there is nothing to report; the outputs may be null with
  // sizes of zero.
  EXPECT_FALSE(W32SimSqlLastConnection("DOWN", nullptr, nullptr, nullptr, 0, nullptr, 0));
  EXPECT_EQ(SQLDisconnect(client.connection()), SQL_SUCCESS);
  // The second disconnect finds no connection and leaves 08003 on the handle, which itself stays
  // valid.
  EXPECT_EQ(SQLDisconnect(client.connection()), SQL_ERROR);
  EXPECT_EQ(Client::Diagnostic(SQL_HANDLE_DBC, client.connection()), "08003 0");
}

TEST_F(SqlConnectTest, SingleUserModeRefusesTheSecondConnection) {
  ASSERT_EQ(W32SimSqlSetSingleUser("MSSQLSERVER", TRUE), ERROR_SUCCESS);
  const std::string text = "DRIVER={SQL Server};Trusted_Connection=yes;SERVER=(local)";
  // Held by pointer so that its connection can be ended in the middle of the test.
  auto first = std::make_unique<Client>();
  ASSERT_TRUE(SQL_SUCCEEDED(first->Connect(text)));
  {
    // The inner block destroys the refused client before the test goes on, so it cannot affect the
    // later attempts.
    Client second;
    EXPECT_EQ(second.Connect(text), SQL_ERROR);
    EXPECT_EQ(second.ConnectionDiagnostic(), "42000 18461");
  }
  // Another instance is not concerned, and the first's end lets the next one in.
  Client named;
  EXPECT_TRUE(SQL_SUCCEEDED(
      named.Connect("DRIVER={SQL Server};SERVER=HOST\\NAMED;UID=backup;PWD={p;w}}d}")));
  // The destructor disconnects, which frees the instance's single place for the client that
  // follows.
  first.reset();
  Client third;
  EXPECT_TRUE(SQL_SUCCEEDED(third.Connect(text)));
}

// Walks through the handles' life: environment, version, connection, login, statement, and then
// back. Each step tried too early must fail without spoiling the handle, since the same handles
// are used for the proper step right after.
TEST_F(SqlConnectTest, HandlesFollowTheirOrder) {
  SQLHENV environment = SQL_NULL_HANDLE;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment), SQL_SUCCESS);
  SQLHDBC connection = SQL_NULL_HANDLE;
  // No connection before the version is set.
  EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection), SQL_ERROR);
  // HY010 is ODBC's state for a call made out of sequence.
  EXPECT_EQ(Client::Diagnostic(SQL_HANDLE_ENV, environment), "HY010 0");
  ASSERT_EQ(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                          reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
            SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection), SQL_SUCCESS);
  SQLHSTMT statement = SQL_NULL_HANDLE;
  // A statement needs a connection that is logged in, not merely an allocated handle.
  EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement), SQL_ERROR);
  EXPECT_EQ(Client::Diagnostic(SQL_HANDLE_DBC, connection), "08003 0");
  std::string text = "DRIVER={SQL Server};Trusted_Connection=yes;SERVER=(local)";
  ASSERT_TRUE(
      SQL_SUCCEEDED(SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                     SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement), SQL_SUCCESS);
  // An environment with a connection, and a connection still connected, stay.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, environment), SQL_ERROR);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, connection), SQL_ERROR);
  // The handle is live but of another kind, so the type given is checked against it.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, connection), SQL_INVALID_HANDLE);
  // The disconnect takes the statement with it.
  EXPECT_EQ(W32SimOdbcHandleCount(), 3u);
  ASSERT_EQ(SQLDisconnect(connection), SQL_SUCCESS);
  // Three handles were counted before: environment, connection and statement. The disconnect
  // released the statement, leaving two.
  EXPECT_EQ(W32SimOdbcHandleCount(), 2u);
  // The variable still holds the old value, and the stale handle is recognised instead of being
  // freed twice.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, statement), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFreeConnect(connection), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, environment), SQL_SUCCESS);
  EXPECT_EQ(W32SimOdbcHandleCount(), 0u);
}

// Adds two databases to the default instance and one logged-in client. The four system databases
// come before them, so a listing has six rows with Sales at index 4.
class SqlStatementTest : public SqlConnectTest {
 protected:
  void SetUp() override {
    SqlConnectTest::SetUp();
    // A page takes 8192 bytes, so these 32 pages are the 256 KB that sp_databases reports, and the
    // 2 pages of the next database are 16 KB.
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 32), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", kOdd, W32SIM_SQL_BULK_LOGGED, 2), ERROR_SUCCESS);
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(SQL_SUCCEEDED(
        client_->Connect("DRIVER={SQL Server};Trusted_Connection=yes;SERVER=(local)")));
  }
  void TearDown() override {
    // Must come first: the base class checks at its end that no ODBC handle is left, and the
    // client owns three.
    client_.reset();
    SqlConnectTest::TearDown();
  }
  // Holds a double quote, a closing bracket and an apostrophe, so each of the three quoting forms
  // has one character that must be doubled.
  static constexpr char kOdd[] = "Q\"u]o't";
  std::unique_ptr<Client> client_;
};

TEST_F(SqlStatementTest, TheCatalogStatementsListTheDatabases) {
  // A change of database succeeds with information, because the engine attaches a message about
  // the new context.
  ASSERT_EQ(client_->Run("Use master"), SQL_SUCCESS_WITH_INFO);
  ASSERT_EQ(client_->Run("sp_databases"), SQL_SUCCESS);
  SQLSMALLINT columns = 0;
  ASSERT_EQ(SQLNumResultCols(client_->statement(), &columns), SQL_SUCCESS);
  EXPECT_EQ(columns, 3);
  const auto rows = client_->Rows(3);
  // Sizes are in KB. The system databases come first and the added ones follow in the order of
  // their creation.
  const std::vector<std::vector<std::string>> expected = {
      {"master", "32", "NULL"}, {"model", "32", "NULL"},  {"msdb", "32", "NULL"},
      {"tempdb", "32", "NULL"}, {"Sales", "256", "NULL"}, {kOdd, "16", "NULL"}};
  EXPECT_EQ(rows, expected);
  // There is a single result set here, unlike sp_helpdb with a name, which has two.
  EXPECT_EQ(SQLMoreResults(client_->statement()), SQL_NO_DATA);

  ASSERT_EQ(client_->Run("EXEC sp_helpdb"), SQL_SUCCESS);
  const auto help = client_->Rows(7);
  ASSERT_EQ(help.size(), 6u);
  EXPECT_EQ(help[4][0], "Sales");
  // The same 256 KB as above, now as text in MB: 256 / 1024 is 0.25, padded on the left.
  EXPECT_EQ(help[4][1], "          0.25 MB");
  EXPECT_EQ(help[4][5], "Status=ONLINE, Recovery=FULL");
}

TEST_F(SqlStatementTest, ANamedDatabaseComesAsTextOrAsABoundParameter) {
  // Each statement form with the name as a quoted text and as a parameter.
  const std::string quoted = "'Q\"u]o''t'";
  // Looking for a missing name in sysdatabases gives no row, while DATABASEPROPERTYEX gives one
  // row holding NULL, for an unknown database and an unknown property alike. Hence the difference
  // between {} and {{"NULL"}}.
  const struct {
    std::string statement;
    bool bound;
    std::vector<std::vector<std::string>> first;
  } cases[] = {
      {"SELECT name FROM sysdatabases WHERE name=" + quoted, false, {{kOdd}}},
      {"SELECT name FROM sysdatabases WHERE name = ?", true, {{kOdd}}},
      {"select name from master..sysdatabases where name = N" + quoted, false, {{kOdd}}},
      {"SELECT name FROM sysdatabases WHERE name='missing'", false, {}},
      {"SELECT DATABASEPROPERTYEX(" + quoted + ",'Recovery')", false, {{"BULK_LOGGED"}}},
      {"SELECT DATABASEPROPERTYEX(?,'Recovery')", true, {{"BULK_LOGGED"}}},
      {"SELECT DATABASEPROPERTYEX('sales','recovery')", false, {{"FULL"}}},
      {"SELECT DATABASEPROPERTYEX('missing','Recovery')", false, {{"NULL"}}},
      {"SELECT DATABASEPROPERTYEX('Sales','Collation')", false, {{"NULL"}}},
  };
  // Binding stores the address only, and the text is read when a statement runs, so this string
  // and the indicator must live and stay in place through all the runs below.
  std::u16string name = W(kOdd);
  // Tells the driver that the parameter is ended by a zero, so no length has to be given.
  SQLLEN indicator = SQL_NTSL;
  for (const auto& row : cases) {
    // Bindings outlast a statement; without this reset a marker in a later row could be filled by
    // an earlier row's parameter.
    ASSERT_EQ(SQLFreeStmt(client_->statement(), SQL_RESET_PARAMS), SQL_SUCCESS);
    if (row.bound) {
      ASSERT_EQ(SQLBindParameter(client_->statement(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                 SQL_WVARCHAR, 128, 0, name.data(), 0, &indicator),
                SQL_SUCCESS);
    }
    ASSERT_TRUE(SQL_SUCCEEDED(client_->Run(row.statement)))
        << row.statement << " " << client_->StatementDiagnostic();
    EXPECT_EQ(client_->Rows(1), row.first) << row.statement;
    // The close still succeeds after Rows has fetched to the end, although a finished result would
    // not block the next statement.
    EXPECT_EQ(SQLCloseCursor(client_->statement()), SQL_SUCCESS);
  }

  // sp_helpdb of one database: its row, then its files.
  ASSERT_EQ(SQLBindParameter(client_->statement(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                             128, 0, name.data(), 0, &indicator),
            SQL_SUCCESS);
  ASSERT_EQ(client_->Run("sp_helpdb ?"), SQL_SUCCESS);
  // Only the name column is bound; the other columns of the database's row are passed over.
  EXPECT_EQ(client_->Rows(1), std::vector<std::vector<std::string>>{{kOdd}});
  ASSERT_EQ(SQLMoreResults(client_->statement()), SQL_SUCCESS);
  const auto files = client_->Rows(3);
  // The double quote of the name becomes an underscore in the file names, since Windows allows
  // none there. The logical names in the first column keep it.
  const std::vector<std::vector<std::string>> expected = {
      {kOdd, "1", "C:\\SQL\\Data\\Q_u]o't.mdf"},
      {std::string(kOdd) + "_log", "2", "C:\\SQL\\Data\\Q_u]o't_log.ldf"}};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(SQLMoreResults(client_->statement()), SQL_NO_DATA);
  // Needed for the last check of this test, where the marker must find no parameter.
  ASSERT_EQ(SQLFreeStmt(client_->statement(), SQL_RESET_PARAMS), SQL_SUCCESS);
  EXPECT_EQ(client_->Run("sp_helpdb 'missing'"), SQL_ERROR);
  // 15010 is the engine's own error for an unknown database, whereas the 07002 below comes with
  // native code 0, before any database is looked up.
  EXPECT_EQ(client_->StatementDiagnostic(), "42000 15010");
  // A marker without its parameter.
  EXPECT_EQ(client_->Run("sp_helpdb ?"), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "07002 0");
}

TEST_F(SqlStatementTest, OtherStatementsAreSyntaxErrors) {
  // Several of these begin like an accepted statement and then go on: an extra word, an added
  // condition, a second statement after a semicolon. A parser that stopped at the part it knows
  // would let them through.
  const char* const refused[] = {
      "DROP DATABASE Sales",
      "SELECT * FROM sysdatabases",
      "EXEC xp_cmdshell 'dir'",
      "sp_databases extra",
      "SELECT name FROM sysdatabases WHERE name='Sales' OR 1=1",
      "SELECT name FROM sysdatabases WHERE name='unclosed",
      "USE",
      "SET QUOTED_IDENTIFIER MAYBE",
      "BACKUP DATABASE Sales TO DISK = 'C:\\x.bak'",
      "RESTORE LOG Sales FROM VIRTUAL_DEVICE = 'd' WITH REPLACE",
      "Use master; DROP DATABASE Sales",
  };
  for (const char* text : refused) {
    EXPECT_EQ(client_->Run(text), SQL_ERROR) << text;
    const std::string diagnostic = client_->StatementDiagnostic();
    // Only the five characters of the state are compared; the native code may differ between the
    // texts.
    EXPECT_EQ(diagnostic.substr(0, 5), "42000") << text;
  }
  W32SimSqlDatabaseFacts facts{};
  // Two of the refused texts would have dropped Sales, so its presence shows that no part of them
  // was carried out.
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_SUCCESS);
}

TEST_F(SqlStatementTest, DoubleQuotesNameOnlyWithQuotedIdentifiersOn) {
  // Off, "..." is a text, which USE does not take; on, it is a name.
  EXPECT_EQ(client_->Run("USE \"Sales\""), SQL_ERROR);
  // Brackets name an object whatever the setting. Inside them only the closing bracket is doubled;
  // the double quote and the apostrophe stand as they are.
  EXPECT_EQ(client_->Run("USE [Q\"u]]o't]"), SQL_SUCCESS_WITH_INFO);
  ASSERT_EQ(client_->Run("SET QUOTED_IDENTIFIER ON"), SQL_SUCCESS);
  // Within double quotes it is the double quote that is doubled, and the bracket stays single.
  EXPECT_EQ(client_->Run("USE \"Q\"\"u]o't\""), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(client_->Run("USE \"missing\""), SQL_ERROR);
  // The name was understood this time and only the database is unknown, so the error is 911 and
  // not the syntax error's state.
  EXPECT_EQ(client_->StatementDiagnostic(), "08004 911");
}

TEST_F(SqlStatementTest, BoundColumnsAreCutWithTheirTerminatorAndConverted) {
  // Twice as long as the buffer bound below, so that its row must be cut.
  const std::string longName(128, 'n');
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", longName.c_str(), W32SIM_SQL_FULL, 1),
            ERROR_SUCCESS);
  ASSERT_EQ(client_->Run("sp_databases"), SQL_SUCCESS);
  // 64 units take 63 characters and the terminator.
  char16_t name[64] = {};
  SQLLEN nameLength = 0;
  uint32_t size = 0;
  SQLLEN sizeLength = 0;
  ASSERT_EQ(SQLBindCol(client_->statement(), 1, SQL_C_WCHAR, name, sizeof name, &nameLength),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(client_->statement(), 2, SQL_C_ULONG, &size, sizeof size, &sizeLength),
            SQL_SUCCESS);
  std::vector<SQLRETURN> results;
  std::string last;
  SQLRETURN result = SQL_SUCCESS;
  // Keeps the result of each row, because the cut is reported on the row it happens to and not at
  // the end.
  while ((result = SQLFetch(client_->statement())) != SQL_NO_DATA) {
    results.push_back(result);
    last = N(name);
  }
  // Four system databases, two from the fixture and the one added here; the long name comes last,
  // at index 6.
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0], SQL_SUCCESS);
  EXPECT_EQ(results[6], SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(last, std::string(63, 'n'));
  // The indicator gives the whole value's length in bytes without a terminator, 128 units of two
  // bytes, although only 63 units were delivered.
  EXPECT_EQ(nameLength, 256);
  // One page of 8 KB, converted to a number from the same row whose name was cut.
  EXPECT_EQ(size, 8u);

  // sp_helpdb's size is a text, no number.
  ASSERT_EQ(SQLFreeStmt(client_->statement(), SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(client_->Run("sp_helpdb"), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(client_->statement(), 2, SQL_C_ULONG, &size, sizeof size, &sizeLength),
            SQL_SUCCESS);
  // Text such as "0.25 MB" cannot become a number, which ODBC reports as 22018.
  EXPECT_EQ(SQLFetch(client_->statement()), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "22018 0");
  // The failed fetch leaves the cursor open, so it is closed before the next statement.
  ASSERT_EQ(SQLCloseCursor(client_->statement()), SQL_SUCCESS);
  // A NULL value needs an indicator.
  ASSERT_EQ(SQLFreeStmt(client_->statement(), SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(client_->Run("SELECT DATABASEPROPERTYEX('missing','Recovery')"), SQL_SUCCESS);
  // Bound without an indicator, so there is nowhere to report the NULL and the fetch fails with
  // 22002 instead of leaving the old text in the buffer.
  ASSERT_EQ(SQLBindCol(client_->statement(), 1, SQL_C_WCHAR, name, sizeof name, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(client_->statement()), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "22002 0");
}

TEST_F(SqlStatementTest, AnOpenCursorMustBeClosedBeforeTheNextStatement) {
  // Only one of the six rows is fetched, so the result is still pending when the next statement is
  // tried.
  ASSERT_EQ(client_->Run("sp_databases"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(client_->statement()), SQL_SUCCESS);
  EXPECT_EQ(client_->Run("sp_databases"), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "24000 0");
  ASSERT_EQ(SQLCloseCursor(client_->statement()), SQL_SUCCESS);
  // The first close ended the cursor; closing when none is open is an error.
  EXPECT_EQ(SQLCloseCursor(client_->statement()), SQL_ERROR);
  // A result read to its end closes by itself.
  ASSERT_EQ(client_->Run("SELECT DATABASEPROPERTYEX('Sales','Recovery')"), SQL_SUCCESS);
  // This result has a single row, so one fetch takes all there is and the repeated statement is
  // accepted without a close.
  ASSERT_EQ(SQLFetch(client_->statement()), SQL_SUCCESS);
  EXPECT_EQ(client_->Run("SELECT DATABASEPROPERTYEX('Sales','Recovery')"), SQL_SUCCESS);
}

TEST_F(SqlStatementTest, DiagnosticsAreNumberedAndCut) {
  // Chosen because it succeeds and leaves exactly one record to read.
  ASSERT_EQ(client_->Run("USE Sales"), SQL_SUCCESS_WITH_INFO);
  SQLWCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLWCHAR text[8] = {};
  SQLSMALLINT length = 0;
  ASSERT_EQ(
      SQLGetDiagRecW(SQL_HANDLE_STMT, client_->statement(), 1, state, &native, text, 8, &length),
      SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(N(state), "01000");
  EXPECT_EQ(native, 5701);
  // The buffer takes 8 units: seven characters and the terminator. The cut is why the call
  // answered with information.
  EXPECT_EQ(N(text), "[ODBC S");
  const std::string whole =
      "[ODBC SQL Server Driver][SQL Server]Changed database context to 'Sales'.";
  // The length is that of the whole message in characters, so a caller can tell how much room it
  // needs.
  EXPECT_EQ(length, static_cast<SQLSMALLINT>(whole.size()));
  // Records are numbered from 1. Asking past the last one finds no data, while number 0 is an
  // error in the call.
  EXPECT_EQ(
      SQLGetDiagRecW(SQL_HANDLE_STMT, client_->statement(), 2, state, &native, text, 8, &length),
      SQL_NO_DATA);
  EXPECT_EQ(
      SQLGetDiagRecW(SQL_HANDLE_STMT, client_->statement(), 0, state, &native, text, 8, &length),
      SQL_ERROR);
  // The next call clears them.
  ASSERT_EQ(client_->Run("SET QUOTED_IDENTIFIER ON"), SQL_SUCCESS);
  EXPECT_EQ(client_->StatementDiagnostic(), "none");
}

TEST_F(SqlStatementTest, AnArmedFaultFailsTheCall) {
  // One call is let through, the next fails with native code 1205, and the fault is then used up,
  // which the third run shows.
  W32SimFailCallAfter("SQLExecDirectW", 1, 1205);
  EXPECT_EQ(client_->Run("SET QUOTED_IDENTIFIER ON"), SQL_SUCCESS);
  EXPECT_EQ(client_->Run("SET QUOTED_IDENTIFIER ON"), SQL_ERROR);
  EXPECT_EQ(client_->StatementDiagnostic(), "HY000 1205");
  EXPECT_EQ(client_->Run("SET QUOTED_IDENTIFIER ON"), SQL_SUCCESS);
}

// Makes two page changes and one log record, which take LSN 1, 2 and 3, and then checks the facts
// and the bytes of both files. The refused calls in between must leave no trace in either.
TEST_F(SqlEngineTest, DatabaseFilesArePagesAndRecordsHeldWhileTheWorldRuns) {
  ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", kFolder, 0),
            ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 3), ERROR_SUCCESS);
  EXPECT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "SALES", W32SIM_SQL_FULL, 3), ERROR_ALREADY_EXISTS);
  // A database needs at least one page.
  EXPECT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Empty", W32SIM_SQL_FULL, 0),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(W32SimSqlChangePage("MSSQLSERVER", "Sales", 1, 16, "abc", 3), ERROR_SUCCESS);
  // Pages 0 to 2 exist, so page 3 is the next one and the file grows by it. The two bytes at 8190
  // end exactly at the page's 8192.
  ASSERT_EQ(W32SimSqlChangePage("MSSQLSERVER", "Sales", 3, 8190, "yz", 2), ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlAppendLogRecord("MSSQLSERVER", "Sales", "note", 4), ERROR_SUCCESS);
  // In turn: page 5 would leave a gap after the 4 pages, offset 15 lies in the 16-byte page
  // header, 8190 + 3 passes the page's end, and the marker for no page is no page to change.
  const struct {
    uint32_t page;
    uint32_t offset;
    uint32_t length;
  } refused[] = {{5, 16, 1}, {0, 15, 1}, {0, 8190, 3}, {W32SIM_SQL_NO_PAGE, 16, 1}};
  for (const auto& row : refused) {
    EXPECT_EQ(W32SimSqlChangePage("MSSQLSERVER", "Sales", row.page, row.offset, "xyz", row.length),
              ERROR_INVALID_PARAMETER)
        << row.page << " " << row.offset;
  }
  W32SimSqlDatabaseFacts facts{};
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "sales", &facts), ERROR_SUCCESS);
  EXPECT_TRUE(facts.online);
  // Three pages and the one grown; the three records and the LSN show that the refused changes
  // logged nothing.
  EXPECT_EQ(facts.pages, 4u);
  EXPECT_EQ(facts.records, 3u);
  EXPECT_EQ(facts.lsn, 3u);

  // Held while the world runs.
  HANDLE file = CreateFileW(u"C:\\SQL\\Data\\Sales.mdf", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  // The bytes: page 1 stamped with LSN 1, page 3 grown and stamped with LSN 2.
  const std::string data = VolumeFile("SQL/Data/Sales.mdf");
  ASSERT_EQ(data.size(), 4u * 8192);
  // Page 1 begins at byte 8192. Its number comes first, its LSN at byte 8, and the data at offset
  // 16. The explicit length of 19 is needed because the literal holds zeros.
  EXPECT_EQ(data.substr(8192, 19), std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0abc", 19));
  EXPECT_EQ(data.substr(3 * 8192, 16), std::string("\x03\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(data.substr(4 * 8192 - 2), "yz");
  const std::string log = VolumeFile("SQL/Data/Sales_log.ldf");
  const std::string third =
      std::string("\x04\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0note", 28);
  // A record is 24 bytes of header and then its data: 24 + 3, 24 + 2 and 24 + 4.
  ASSERT_EQ(log.size(), 27u + 26u + 28u);
  // The header holds the data's length 3, the page 1, the offset 16, four zero bytes and the LSN 1
  // in eight bytes, all with the lowest byte first.
  EXPECT_EQ(log.substr(0, 27),
            std::string("\x03\0\0\0\x01\0\0\0\x10\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0abc", 27));
  // 27 + 26 = 53 is where the third record starts. It belongs to no page, so its page field is all
  // ones and its offset zero.
  EXPECT_EQ(log.substr(53), third);

  // Given back when the world closes, held again when it opens.
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  file = CreateFileW(u"C:\\SQL\\Data\\Sales.mdf", GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_SUCCESS);
  // The LSN comes from what was saved, so numbering goes on after a reopening and does not start
  // again.
  EXPECT_EQ(facts.lsn, 3u);
  ASSERT_EQ(W32SimSqlSetRecovery("MSSQLSERVER", "Sales", W32SIM_SQL_SIMPLE), ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_SUCCESS);
  EXPECT_EQ(facts.recovery, W32SIM_SQL_SIMPLE);
}

// A dropped database is gone from the engine, its files with it, also after the world opens
// again; its name can be taken anew, and the other databases stay.
TEST_F(SqlEngineTest, ADroppedDatabaseLeavesNoRecordAndNoFiles) {
  ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", kFolder, 0),
            ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 3), ERROR_SUCCESS);
  // A second database in the same folder, to show that the drop removes one database's files and
  // not the folder's contents.
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Kept", W32SIM_SQL_FULL, 1), ERROR_SUCCESS);
  EXPECT_EQ(W32SimSqlDropDatabase("MSSQLSERVER", "Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(W32SimSqlDropDatabase("OTHER", "Sales"), ERROR_FILE_NOT_FOUND);
  // Dropped under another case than it was created with, as names ignore case here too.
  ASSERT_EQ(W32SimSqlDropDatabase("MSSQLSERVER", "SALES"), ERROR_SUCCESS);
  W32SimSqlDatabaseFacts facts{};
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/volumes/c/SQL/Data/Sales.mdf"));
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/volumes/c/SQL/Data/Sales_log.ldf"));
  EXPECT_FALSE(VolumeFile("SQL/Data/Kept.mdf").empty());
  // A second drop finds nothing, so a repeated call is told apart from one that did the work.
  EXPECT_EQ(W32SimSqlDropDatabase("MSSQLSERVER", "Sales"), ERROR_FILE_NOT_FOUND);

  // Closing and opening makes the engine read its saved layout, so a drop made only in memory
  // would show up here.
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Kept", &facts), ERROR_SUCCESS);
  EXPECT_TRUE(facts.online);
  // Created with another size and recovery model than before, so facts left from the old database,
  // 3 pages and FULL, could not pass the checks.
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_SIMPLE, 1), ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_SUCCESS);
  EXPECT_EQ(facts.pages, 1u);
  EXPECT_EQ(facts.recovery, W32SIM_SQL_SIMPLE);
}

TEST_F(SqlEngineTest, WhatAnotherProcessOfTheWorldSavedIsReadAgain) {
  ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", kFolder, 0),
            ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, 2), ERROR_SUCCESS);
  // Another process (a test beside a node on this world) changed the database and saved.
  std::string file = Read("sqlserver");
  // This is the saved form of the database, with its recovery line right after its name. A change
  // of that format breaks the search and stops the test at the next check.
  const std::string before = "name=Sales\nrecovery=FULL\n";
  const size_t at = file.find(before);
  ASSERT_NE(at, std::string::npos);
  file.replace(at, before.size(), "name=Sales\nrecovery=SIMPLE\n");
  // Searching from the Sales entry onwards skips the LSN lines of the databases saved before it.
  const size_t lsn = file.find("lsn=0", at);
  ASSERT_NE(lsn, std::string::npos);
  file.replace(lsn, 5, "lsn=41");
  Write("sqlserver.new", file);
  // The rename puts the complete new file in place in one step, so a reader sees either the old
  // text or the new, never half of it.
  std::filesystem::rename(directory_ + "/sqlserver.new", directory_ + "/sqlserver");
  W32SimSqlDatabaseFacts facts{};
  // The world was not reopened: the query itself must notice the changed file.
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_SUCCESS);
  EXPECT_EQ(facts.recovery, W32SIM_SQL_SIMPLE);
  EXPECT_EQ(facts.lsn, 41u);
  // This process's next change goes on from there, and keeps what the other saved.
  ASSERT_EQ(W32SimSqlAppendLogRecord("MSSQLSERVER", "Sales", "x", 1), ERROR_SUCCESS);
  ASSERT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Sales", &facts), ERROR_SUCCESS);
  // 41 + 1: the record continues the other process's count, not the 0 this process last knew.
  EXPECT_EQ(facts.lsn, 42u);
  // Appending the record saved the layout again, and that save must not put back the FULL this
  // process had created the database with.
  EXPECT_NE(Read("sqlserver").find("recovery=SIMPLE"), std::string::npos);
}

}  // namespace
