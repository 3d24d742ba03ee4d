// Fuzzes the Win32 stand-in's SQL engine on a world of one instance: the first byte picks what
// the rest is. 0 and 1: the data a LOAD DATABASE or LOAD TRANSACTION reads from its pipe, which
// must end the load (restored, or refused with the database left restoring), never crash or
// hang it; 2: a statement's text, run and its results read to their end; 3: a connection
// string.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "w32sim/file.h"
#include "w32sim/odbc.h"
#include "w32sim/sqlengine.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Connection {
  SQLHENV environment = SQL_NULL_HANDLE;
  SQLHDBC connection = SQL_NULL_HANDLE;
  SQLHSTMT statement = SQL_NULL_HANDLE;
};

SQLHDBC NewConnection(SQLHENV environment) {
  SQLHDBC connection = SQL_NULL_HANDLE;
  Require(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection) == SQL_SUCCESS);
  return connection;
}

// The world and a connection to its instance, made once for the run; the world's directory is
// removed at its end.
Connection& Engine() {
  static Connection* const engine = [] {
    std::string pattern = (fs::temp_directory_path() / "w32simsql-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    static const fs::path world = pattern;
    fs::create_directories(world / "c");
    std::ofstream(world / "drives") << "[drives]\nC=c\n";
    std::ofstream(world / "token") << "[token]\nuser=S-1-5-18\n";
    Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
    Require(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", "C:\\Data", 0) ==
            ERROR_SUCCESS);
    // A load whose client never comes ends soon.
    Require(W32SimSqlSetInstanceValue("MSSQLSERVER", "deviceTimeout", "20") == ERROR_SUCCESS);
    Require(W32SimSqlAddDatabase("MSSQLSERVER", "fz", W32SIM_SQL_FULL, 1) == ERROR_SUCCESS);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(world, ignored);
    });
    auto* made = new Connection;
    Require(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made->environment) == SQL_SUCCESS);
    Require(SQLSetEnvAttr(made->environment, SQL_ATTR_ODBC_VERSION,
                          reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) == SQL_SUCCESS);
    made->connection = NewConnection(made->environment);
    std::string text = "DRIVER={SQL Server};Trusted_Connection=yes;SERVER=(local)";
    Require(SQL_SUCCEEDED(SQLDriverConnect(made->connection, nullptr,
                                           reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    Require(SQLAllocHandle(SQL_HANDLE_STMT, made->connection, &made->statement) == SQL_SUCCESS);
    return made;
  }();
  return *engine;
}

SQLRETURN Run(std::u16string text) {
  return SQLExecDirectW(Engine().statement, text.data(), SQL_NTS);
}

void Load(bool log, const uint8_t* data, size_t size) {
  Require(SQL_SUCCEEDED(Run(log ? u"LOAD TRANSACTION fz FROM PIPE = '\\\\.\\pipe\\fz'"
                                : u"LOAD DATABASE fz FROM PIPE = '\\\\.\\pipe\\fz' WITH REPLACE")));
  const HANDLE pipe =
      CreateFileW(u"\\\\.\\pipe\\fz", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  Require(pipe != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // The load may end early and refuse the rest.
  (void)WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr);
  Require(CloseHandle(pipe) != 0);
  const DWORD result = W32SimSqlWaitForLoads(30000);
  Require(result != ERROR_TIMEOUT);
  W32SimSqlDatabaseFacts facts{};
  Require(W32SimSqlDatabase("MSSQLSERVER", "fz", &facts) == ERROR_SUCCESS);
  // A restore with recovery that ended well left its database online.
  Require(result != ERROR_SUCCESS || facts.online);
}

void Statement(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  const SQLHSTMT statement = Engine().statement;
  const SQLRETURN result = Run(text);
  if (SQL_SUCCEEDED(result)) {
    char16_t column[16];
    SQLLEN indicator = 0;
    Require(SQLBindCol(statement, 1, SQL_C_WCHAR, column, sizeof column, &indicator) ==
            SQL_SUCCESS);
    do {
      while (SQL_SUCCEEDED(SQLFetch(statement))) {
      }
    } while (SQLMoreResults(statement) == SQL_SUCCESS);
    Require(SQLFreeStmt(statement, SQL_UNBIND) == SQL_SUCCESS);
  }
  // A LOAD it ran waits for its client no longer than the instance's time-out.
  Require(W32SimSqlWaitForLoads(30000) != ERROR_TIMEOUT);
}

void ConnectionString(const uint8_t* data, size_t size) {
  const SQLHDBC connection = NewConnection(Engine().environment);
  std::string text(reinterpret_cast<const char*>(data), size);
  const SQLRETURN result =
      SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                       static_cast<SQLSMALLINT>(std::min<size_t>(size, 30000)), nullptr, 0, nullptr,
                       SQL_DRIVER_NOPROMPT);
  if (SQL_SUCCEEDED(result)) Require(SQLDisconnect(connection) == SQL_SUCCESS);
  Require(SQLFreeHandle(SQL_HANDLE_DBC, connection) == SQL_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  (void)Engine();
  switch (data[0] % 4) {
    case 0:
    case 1:
      Load(data[0] % 4 == 1, data + 1, size - 1);
      break;
    case 2:
      Statement(data + 1, size - 1);
      break;
    default:
      ConnectionString(data + 1, size - 1);
      break;
  }
  return 0;
}
