// The SQL Server agents' connections (sql_int.h): the service check, the two logins (Windows
// authentication first, then the instance's SQL login), the connection set that scans and
// object operations use, statements sent as UTF-16 with names bound as parameters, and the
// diagnostics of every failed call. The clear password lives only in one buffer, wiped right
// after the connect on every path; no trace line holds it.
#include <cstring>

#include "sql_int.h"
#include "sup/convert.h"
#include "sup/profile.h"
#include "sup/scramble.h"
#include "sup/secret.h"
#include "sup/trace.h"
#include "w32sim/service.h"
#include "w32sim/win32.h"

namespace sql {
namespace {

constexpr char kSection[] = "SQL Server";
constexpr uint32_t kDiagnosticChars = 512;
constexpr uint32_t kComputerBytes = 256;
constexpr uint32_t kLoginBytes = 2048;
// Service states that count as not active besides stopped, start and stop pending.
constexpr DWORD kContinuePending = 5;
constexpr DWORD kPausePending = 6;
constexpr DWORD kPaused = 7;

// The clear password and the connection string that carries it, wiped together.
struct LoginSecret {
  char plain[SQL_TEXT_BYTES];
  char text[kLoginBytes];
  LoginSecret() { std::memset(this, 0, sizeof *this); }
  ~LoginSecret() { PrvWipeSecret(this, sizeof *this); }
  LoginSecret(const LoginSecret&) = delete;
  LoginSecret& operator=(const LoginSecret&) = delete;
};

// The instance's settings, read afresh at every connection.
void ReadSettings(const std::string& instance, bool* skip, std::string* server) {
  *skip = false;
  server->clear();
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != 0) return;
  uint32_t yes = 0;
  if (SvcGetProfileYesNo(profile, kSection, (instance + ".skipservicecheck").c_str(), 0, &yes) ==
      0) {
    *skip = yes != 0;
  }
  char text[SQL_TEXT_BYTES] = {};
  if (SvcGetProfileString(profile, kSection, (instance + ".server").c_str(), "", sizeof text,
                          text) == 0) {
    text[sizeof text - 1] = '\0';
    *server = text;
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  Msg(kTraceSql, "SQL: SkipServiceCheck value for SQL instance [%s] from Config file is [%d]",
      instance.c_str(), *skip ? 1 : 0);
  Msg(kTraceSql, "SQL: SERVER value for SQL instance [%s] from Config file is [%s]",
      instance.c_str(), server->c_str());
}

std::u16string ServiceName(const std::string& instance) {
  if (instance == kSqlDefaultInstance) return u"MSSQLSERVER";
  return u"MSSQL$" + Wide(instance);
}

SQLRETURN DriverConnect(SQLHDBC connection, const char* text) {
  // The system code page is UTF-8 in the stand-in; the text goes as it is.
  return SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)),
                          SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

void SetTimeout(SQLHDBC connection, SQLINTEGER attribute, uint32_t seconds) {
  const SQLRETURN result = SQLSetConnectAttrW(
      connection, attribute, reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(seconds)),
      SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(result)) LogDiagnostics(SQL_HANDLE_DBC, connection);
}

// SQL authentication with the instance's login: the password unscrambled into the secret
// buffer alone, which goes when this returns.
uint32_t SqlAuthentication(const SQL_INSTANCE& instance, const std::string& server,
                           SQLHDBC connection) {
  LoginSecret secret;
  const uint32_t letters = static_cast<uint32_t>(strnlen(instance.password, SQL_TEXT_BYTES));
  if (SvcDecrypt2(secret.plain, instance.password, sizeof secret.plain) != 0) {
    return kStatusConnect;
  }
  // A password whose letters decode to fewer bytes than they hold carried a NUL.
  const uint32_t plainLength = static_cast<uint32_t>(strnlen(secret.plain, sizeof secret.plain));
  if (plainLength != letters / 2) return kStatusConnect;
  uint32_t traced = 0;
  const uint32_t built =
      SqlSqlLogin(server, instance.user, std::string_view(secret.plain, plainLength), secret.text,
                  sizeof secret.text, &traced);
  if (built != 0) return built;
  {
    // The formatter has no '*' precision: the prefix up to "PWD=" goes through a copy of its
    // exact length, so the password never reaches the trace.
    const std::string prefix(secret.text, traced);
    Msg(kTraceSql, "SQL: loginString [%s]", prefix.c_str());
  }
  const SQLRETURN result = DriverConnect(connection, secret.text);
  PrvWipeSecret(&secret, sizeof secret);
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_DBC, connection);
    Msg(kTraceSql, "SQL: SQLConnect failed: [%d]", static_cast<int>(result));
    return kStatusConnect;
  }
  return 0;
}

}  // namespace

std::u16string Wide(const std::string& text) {
  std::u16string wide(text.size() + 1, u'\0');
  Utf8ToUtf16(reinterpret_cast<uint16_t*>(wide.data()), text.c_str(),
              static_cast<uint32_t>(wide.size()));
  wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
  return wide;
}

std::string Narrow(const char16_t* text) {
  const size_t length = std::char_traits<char16_t>::length(text);
  std::string narrow(length * 3 + 1, '\0');
  Utf16ToUtf8(narrow.data(), reinterpret_cast<const uint16_t*>(text),
              static_cast<uint32_t>(narrow.size()));
  narrow.resize(std::strlen(narrow.c_str()));
  return narrow;
}

void LogDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[kDiagnosticChars + 1] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN result =
        SQLGetDiagRecW(type, handle, record, state, &native, text, kDiagnosticChars, &length);
    if (!SQL_SUCCEEDED(result)) return;
    Msg(kTraceSql, "SQL: STATE - [%s] Native error: [%ld] Message: [%s]", Narrow(state).c_str(),
        static_cast<long>(native), Narrow(text).c_str());
  }
}

bool ServiceActive(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return true;
  const std::u16string service = ServiceName(name);
  SC_HANDLE handle =
      OpenServiceW(manager, reinterpret_cast<LPCWSTR>(service.c_str()), SERVICE_QUERY_STATUS);
  bool active = true;
  if (handle != nullptr) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(handle, &status)) {
      switch (status.dwCurrentState) {
        case SERVICE_STOPPED:
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING:
        case kContinuePending:
        case kPausePending:
        case kPaused:
          active = false;
          break;
        default:
          break;
      }
    }
    CloseServiceHandle(handle);
  }
  CloseServiceHandle(manager);
  return active;
}

uint32_t Connect(const SQL_INSTANCE& instance, SQLHDBC connection) {
  const char* name = instance.found.name.c_str();
  Msg(kTraceSql, "SQL: Attempting to open connection to SQL instance [%s]", name);
  bool skip = false;
  std::string setting;
  ReadSettings(instance.found.name, &skip, &setting);
  if (!skip && !ServiceActive(instance.found.name)) {
    Msg(kTraceSql,
        "SQL: Connection cannot be established since service for SQL Instance [%s] is not "
        "active.",
        name);
    return kStatusNotActive;
  }
  char computer[kComputerBytes] = {};
  DWORD size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) {
    Msg(kTraceCritical, "SQL: GetComputerName failed [%d]", static_cast<int>(GetLastError()));
    return kStatusConnect;
  }
  const std::string server = SqlServerName(setting, instance.found.name, computer);
  Msg(kTraceSql, "SQL: SQL Login timeout period for instance [%s] is [%ds]", name,
      static_cast<int>(instance.loginTimeout));
  Msg(kTraceSql, "SQL: SQL Connection timeout period for instance [%s] is [%ds]", name,
      static_cast<int>(instance.connectTimeout));
  SetTimeout(connection, SQL_ATTR_LOGIN_TIMEOUT, instance.loginTimeout);
  SetTimeout(connection, SQL_ATTR_CONNECTION_TIMEOUT, instance.connectTimeout);

  std::string trusted;
  uint32_t status = SqlTrustedLogin(server, &trusted);
  if (status == 0) {
    Msg(kTraceSql, "SQL: loginString [%s]", trusted.c_str());
    const SQLRETURN result = DriverConnect(connection, trusted.c_str());
    if (!SQL_SUCCEEDED(result)) {
      LogDiagnostics(SQL_HANDLE_DBC, connection);
      Msg(kTraceSql, "SQL: SQLConnect failed: [%d]", static_cast<int>(result));
      status = SqlAuthentication(instance, server, connection);
    }
  }
  if (status != 0) {
    Msg(kTraceSql, "SQL: SQLConnect failed for SQL instance [%s]", name);
    return kStatusConnect;
  }
  Msg(kTraceSql, "SQL: SQLConnect succeeded for SQL instance [%s]", name);
  return 0;
}

uint32_t VerifyLogin(const SQL_INSTANCE& instance) {
  Msg(kTraceSql, "SQL: Verifying authentication for SQL instance [%s]",
      instance.found.name.c_str());
  SQLHENV environment = nullptr;
  SQLRETURN result = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment);
  if (!SQL_SUCCEEDED(result)) {
    Msg(kTraceCritical, "SQL: SQLAllocHandle (env) failed: [%d]", static_cast<int>(result));
    return kStatusAllocate;
  }
  uint32_t status = 0;
  SQLHDBC connection = nullptr;
  result = SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                         reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_ENV, environment);
    Msg(kTraceCritical, "SQL: SQLSetEnvAttr failed: [%d]", static_cast<int>(result));
    status = kStatusVersion;
  } else if (result = SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection);
             !SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_ENV, environment);
    Msg(kTraceCritical, "SQL: SQLAllocHandle (connect) failed: [%d]", static_cast<int>(result));
    status = kStatusAllocate;
    connection = nullptr;
  } else {
    status = Connect(instance, connection);
    if (status == 0) SQLDisconnect(connection);
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return status;
}

uint32_t OpenConnectionSet(const SQL_INSTANCE& instance, SQL_CONNECTION_SET* set) {
  *set = SQL_CONNECTION_SET{};
  SQLRETURN result = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &set->environment);
  if (!SQL_SUCCEEDED(result)) {
    Msg(kTraceCritical, "SQL: SQLAllocHandle (env) failed: [%d]", static_cast<int>(result));
    set->environment = nullptr;
    return kStatusAllocate;
  }
  result = SQLSetEnvAttr(set->environment, SQL_ATTR_ODBC_VERSION,
                         reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_ENV, set->environment);
    Msg(kTraceCritical, "SQL: SQLSetEnvAttr failed: [%d]", static_cast<int>(result));
    CloseConnectionSet(set);
    return kStatusVersion;
  }
  result = SQLAllocHandle(SQL_HANDLE_DBC, set->environment, &set->first);
  if (!SQL_SUCCEEDED(result)) {
    Msg(kTraceCritical, "SQL: SQLAllocHandle (connect) failed: [%d]", static_cast<int>(result));
    set->first = nullptr;
    CloseConnectionSet(set);
    return kStatusAllocate;
  }
  uint32_t status = Connect(instance, set->first);
  if (status != 0) {
    CloseConnectionSet(set);
    return status;
  }
  set->firstConnected = true;
  for (SQLHSTMT* statement : {&set->statement1, &set->statement2}) {
    result = SQLAllocHandle(SQL_HANDLE_STMT, set->first, statement);
    if (!SQL_SUCCEEDED(result)) {
      LogDiagnostics(SQL_HANDLE_DBC, set->first);
      Msg(kTraceCritical, "SQL: SQLAllocHandle failed (statement) failed: [%d]",
          static_cast<int>(result));
      *statement = nullptr;
      CloseConnectionSet(set);
      return kStatusAllocate;
    }
  }
  result = SQLAllocHandle(SQL_HANDLE_DBC, set->environment, &set->second);
  if (!SQL_SUCCEEDED(result)) {
    set->second = nullptr;
    Msg(kTraceSql, "SQL: SQLAllocHandle (connect) failed: [%d]", static_cast<int>(result));
    Msg(kTraceSql, "SQL: SQL Instance [%s] is probably in single user mode",
        instance.found.name.c_str());
  } else if (Connect(instance, set->second) != 0) {
    // A second connection refused: single-user mode; the set goes on without it.
    Msg(kTraceSql, "SQL: SQL Instance [%s] is probably in single user mode",
        instance.found.name.c_str());
    SQLFreeHandle(SQL_HANDLE_DBC, set->second);
    set->second = nullptr;
  } else {
    set->secondConnected = true;
    result = SQLAllocHandle(SQL_HANDLE_STMT, set->second, &set->statement3);
    if (!SQL_SUCCEEDED(result)) {
      LogDiagnostics(SQL_HANDLE_DBC, set->second);
      Msg(kTraceSql, "SQL: SQLAllocHandle failed (statement) failed: [%d]",
          static_cast<int>(result));
      set->statement3 = nullptr;
    }
  }
  result = Execute(set->statement1, "Use master");
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_STMT, set->statement1);
    Msg(kTraceCritical, "SQL: Use master failed: [%d]", static_cast<int>(result));
    CloseConnectionSet(set);
    return kStatusUseMaster;
  }
  SQLCloseCursor(set->statement1);
  return 0;
}

void CloseConnectionSet(SQL_CONNECTION_SET* set) {
  for (SQLHSTMT* statement : {&set->statement3, &set->statement2, &set->statement1}) {
    if (*statement != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, *statement);
    *statement = nullptr;
  }
  if (set->second != nullptr) {
    if (set->secondConnected) SQLDisconnect(set->second);
    SQLFreeHandle(SQL_HANDLE_DBC, set->second);
  }
  if (set->first != nullptr) {
    if (set->firstConnected) SQLDisconnect(set->first);
    SQLFreeHandle(SQL_HANDLE_DBC, set->first);
  }
  if (set->environment != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, set->environment);
  *set = SQL_CONNECTION_SET{};
}

SQLRETURN Execute(SQLHSTMT statement, const std::string& text) {
  std::u16string wide = Wide(text);
  return SQLExecDirectW(statement, wide.data(), SQL_NTS);
}

SQLRETURN ExecuteWith(SQLHSTMT statement, const std::string& text, const std::string& value) {
  std::u16string wide = Wide(value);
  SQLLEN indicator = SQL_NTSL;
  SQLRETURN result =
      SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, SQL_NAME_MAX_CHARS,
                       0, wide.data(), static_cast<SQLLEN>((wide.size() + 1) * 2), &indicator);
  if (!SQL_SUCCEEDED(result)) return result;
  result = Execute(statement, text);
  SQLFreeStmt(statement, SQL_RESET_PARAMS);
  return result;
}

}  // namespace sql
