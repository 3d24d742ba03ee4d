// The stand-in's ODBC calls (odbc.h): environments, connections and statements over the world's
// SQL engine, their diagnostics, bound parameters and bound columns.
#include "w32sim/odbc.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "sqlengine_int.h"

namespace {

using namespace w32sim;
using namespace w32sim::sql;

constexpr char16_t kPrefix[] = u"[ODBC SQL Server Driver][SQL Server]";

struct Handle {
  explicit Handle(SQLSMALLINT kind) : type(kind) {}
  virtual ~Handle() = default;
  SQLSMALLINT type;
  // Held through each call on the handle, so calls on one handle follow each other.
  std::mutex busy;
  std::vector<Message> diagnostics;
};

struct Environment : Handle {
  Environment() : Handle(SQL_HANDLE_ENV) {}
  SQLULEN version = 0;
  uint32_t connections = 0;  // guarded by gHandlesLock
};

struct Connection : Handle {
  Connection() : Handle(SQL_HANDLE_DBC) {}
  Environment* environment = nullptr;
  DWORD loginTimeout = 0;
  DWORD connectionTimeout = 0;
  // Guarded by `state`: a statement runs on a copy of the session and hands its settings back.
  std::mutex state;
  bool connected = false;
  Session session;
  std::vector<struct StatementHandle*> statements;  // guarded by gHandlesLock
};

struct Binding {
  SQLSMALLINT type = 0;
  SQLPOINTER value = nullptr;
  SQLLEN size = 0;
  SQLLEN* indicator = nullptr;
};

struct StatementHandle : Handle {
  StatementHandle() : Handle(SQL_HANDLE_STMT) {}
  Connection* connection = nullptr;
  std::vector<ResultSet> results;
  size_t current = 0;
  size_t nextRow = 0;
  std::map<SQLUSMALLINT, Binding> columns;
  std::map<SQLUSMALLINT, Binding> parameters;
  // A cursor is open while rows or further result sets wait to be read.
  bool CursorOpen() const {
    if (results.empty()) return false;
    return current + 1 < results.size() || nextRow < results[current].rows.size();
  }
};

// Every live handle by its address; the lock guards the map, the environments' counts and the
// connections' statement lists. Lock order: a handle's call lock (`busy`), then this one, then a
// connection's `state`; a call waits for another handle's `busy` holding none of them.
std::mutex gHandlesLock;
std::map<const void*, Handle*>* gHandles = nullptr;  // guarded by gHandlesLock

template <typename T>
T* Find(SQLHANDLE handle, SQLSMALLINT type) {
  const std::lock_guard<std::mutex> lock(gHandlesLock);
  if (gHandles == nullptr) return nullptr;
  const auto found = gHandles->find(handle);
  if (found == gHandles->end() || found->second->type != type) return nullptr;
  return static_cast<T*>(found->second);
}

void Register(Handle* handle) {
  const std::lock_guard<std::mutex> lock(gHandlesLock);
  if (gHandles == nullptr) gHandles = new std::map<const void*, Handle*>;
  (*gHandles)[handle] = handle;
}

SQLRETURN Fail(Handle& handle, std::string state, int32_t native, std::u16string text) {
  handle.diagnostics.push_back({std::move(state), native, std::move(text)});
  return SQL_ERROR;
}

// The call's fault point: true with the record of an armed fault.
bool Faulted(Handle* handle, std::string_view call) {
  DWORD error = ERROR_SUCCESS;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    (void)CurrentWorld();
    error = EnterCall(call);
  }
  if (error == ERROR_SUCCESS) return false;
  if (handle != nullptr) {
    handle->diagnostics.push_back(
        {"HY000", static_cast<int32_t>(error), u"The driver failed the call."});
  }
  return true;
}

// A text argument of `length` units, SQL_NTS for one ended by its terminator.
template <typename Unit>
std::basic_string<Unit> TextArgument(const Unit* text, SQLLEN length) {
  if (text == nullptr) return {};
  if (length == SQL_NTS) return std::basic_string<Unit>(text);
  if (length < 0) return {};
  return std::basic_string<Unit>(text, static_cast<size_t>(length));
}

void Wipe(std::u16string& text) {
  std::fill(text.begin(), text.end(), u'\0');
}
void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
}

// "KEY=value;..." with braced values; false for a brace that is not closed.
bool ParseConnectionString(std::u16string_view text,
                           std::vector<std::pair<std::u16string, std::u16string>>* pairs) {
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == u' ' || text[at] == u';')) ++at;
    if (at == text.size()) break;
    const size_t equals = text.find(u'=', at);
    if (equals == text.npos) return false;
    std::u16string key(text.substr(at, equals - at));
    while (!key.empty() && key.back() == u' ') key.pop_back();
    at = equals + 1;
    std::u16string value;
    if (at < text.size() && text[at] == u'{') {
      ++at;
      bool closed = false;
      while (at < text.size()) {
        if (text[at] == u'}') {
          if (at + 1 < text.size() && text[at + 1] == u'}') {
            value.push_back(u'}');
            at += 2;
            continue;
          }
          ++at;
          closed = true;
          break;
        }
        value.push_back(text[at++]);
      }
      if (!closed) return false;
      while (at < text.size() && text[at] == u' ') ++at;
      if (at < text.size() && text[at] != u';') return false;
    } else {
      const size_t end = text.find(u';', at);
      value = std::u16string(text.substr(at, end == text.npos ? text.npos : end - at));
      at = end == text.npos ? text.size() : end;
    }
    pairs->emplace_back(FoldCase(key), std::move(value));
  }
  return true;
}

std::u16string WideOfCodePage(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::u16string wide(static_cast<size_t>(length), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Copies text with its terminator into a buffer of `capacity` units: whether all of it fit.
template <typename Unit>
bool CopyText(const std::basic_string<Unit>& text, Unit* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return text.empty() && buffer != nullptr;
  const size_t copied = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), copied * sizeof(Unit));
  buffer[copied] = Unit{};
  return copied == text.size();
}

// A whole number of a text, blanks around it allowed.
bool ParseWhole(std::u16string_view text, int64_t* out) {
  size_t at = 0;
  while (at < text.size() && text[at] == u' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
  const size_t digits = at;
  int64_t value = 0;
  while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (text[at++] - u'0');
  }
  if (at == digits) return false;
  while (at < text.size() && text[at] == u' ') ++at;
  if (at != text.size()) return false;
  *out = negative ? -value : value;
  return true;
}

// Fills one bound column; SQL_SUCCESS_WITH_INFO for a text cut short.
SQLRETURN FillColumn(StatementHandle& statement, const Binding& binding, const Value& value) {
  if (value.kind == Value::kNull) {
    if (binding.indicator == nullptr) {
      return Fail(statement, "22002", 0, u"Indicator variable required but not supplied");
    }
    *binding.indicator = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  const std::u16string text =
      value.kind == Value::kText ? value.text : Wide(std::to_string(value.number));
  switch (binding.type) {
    case SQL_C_WCHAR: {
      const bool whole = CopyText(text, static_cast<char16_t*>(binding.value),
                                  static_cast<size_t>(std::max<SQLLEN>(binding.size, 0)) / 2);
      if (binding.indicator != nullptr) {
        *binding.indicator = static_cast<SQLLEN>(text.size() * sizeof(char16_t));
      }
      if (whole) return SQL_SUCCESS;
      statement.diagnostics.push_back({"01004", 0, u"String data, right truncation"});
      return SQL_SUCCESS_WITH_INFO;
    }
    case SQL_C_CHAR: {
      const std::string narrow = Narrow(text);
      const bool whole = CopyText(narrow, static_cast<char*>(binding.value),
                                  static_cast<size_t>(std::max<SQLLEN>(binding.size, 0)));
      if (binding.indicator != nullptr) *binding.indicator = static_cast<SQLLEN>(narrow.size());
      if (whole) return SQL_SUCCESS;
      statement.diagnostics.push_back({"01004", 0, u"String data, right truncation"});
      return SQL_SUCCESS_WITH_INFO;
    }
    case SQL_C_ULONG:
    case SQL_C_SLONG: {
      int64_t number = value.number;
      if (value.kind == Value::kText && !ParseWhole(value.text, &number)) {
        return Fail(statement, "22018", 0, u"Invalid character value for cast specification");
      }
      const bool fits = binding.type == SQL_C_ULONG ? number >= 0 && number <= UINT32_MAX
                                                    : number >= INT32_MIN && number <= INT32_MAX;
      if (!fits) return Fail(statement, "22003", 0, u"Numeric value out of range");
      const uint32_t bits = static_cast<uint32_t>(number);
      std::memcpy(binding.value, &bits, sizeof bits);
      if (binding.indicator != nullptr) *binding.indicator = sizeof bits;
      return SQL_SUCCESS;
    }
    default:
      return Fail(statement, "HY003", 0, u"Program type out of range");
  }
}

// A parameter's text, as its binding gives it at execution.
std::u16string ParameterText(const Binding& binding) {
  if (binding.value == nullptr ||
      (binding.indicator != nullptr && *binding.indicator == SQL_NULL_DATA)) {
    return {};
  }
  const SQLLEN length = binding.indicator != nullptr ? *binding.indicator : SQL_NTSL;
  if (binding.type == SQL_C_WCHAR) {
    const auto* text = static_cast<const char16_t*>(binding.value);
    return length == SQL_NTSL ? std::u16string(text)
                              : std::u16string(text, static_cast<size_t>(length) / 2);
  }
  const auto* text = static_cast<const char*>(binding.value);
  return Wide(length == SQL_NTSL ? std::string(text)
                                 : std::string(text, static_cast<size_t>(length)));
}

void FreeStatementLocked(StatementHandle* statement) {
  gHandles->erase(statement);
  auto& list = statement->connection->statements;
  list.erase(std::remove(list.begin(), list.end(), statement), list.end());
}

}  // namespace

SQLRETURN SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  if (output == nullptr) return SQL_ERROR;
  *output = SQL_NULL_HANDLE;
  switch (type) {
    case SQL_HANDLE_ENV: {
      if (input != SQL_NULL_HANDLE || Faulted(nullptr, "SQLAllocHandle")) return SQL_ERROR;
      auto* environment = new Environment;
      Register(environment);
      *output = environment;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_DBC: {
      auto* environment = Find<Environment>(input, SQL_HANDLE_ENV);
      if (environment == nullptr) return SQL_INVALID_HANDLE;
      const std::lock_guard<std::mutex> busy(environment->busy);
      environment->diagnostics.clear();
      if (Faulted(environment, "SQLAllocHandle")) return SQL_ERROR;
      if (environment->version == 0) {
        return Fail(*environment, "HY010", 0, u"Function sequence error");
      }
      auto* connection = new Connection;
      connection->environment = environment;
      Register(connection);
      {
        const std::lock_guard<std::mutex> lock(gHandlesLock);
        ++environment->connections;
      }
      *output = connection;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      auto* connection = Find<Connection>(input, SQL_HANDLE_DBC);
      if (connection == nullptr) return SQL_INVALID_HANDLE;
      const std::lock_guard<std::mutex> busy(connection->busy);
      connection->diagnostics.clear();
      if (Faulted(connection, "SQLAllocHandle")) return SQL_ERROR;
      {
        const std::lock_guard<std::mutex> state(connection->state);
        if (!connection->connected) {
          return Fail(*connection, "08003", 0, u"Connection not open");
        }
      }
      auto* statement = new StatementHandle;
      statement->connection = connection;
      Register(statement);
      {
        const std::lock_guard<std::mutex> lock(gHandlesLock);
        connection->statements.push_back(statement);
      }
      *output = statement;
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

SQLRETURN SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  std::unique_lock<std::mutex> lock(gHandlesLock);
  if (gHandles == nullptr) return SQL_INVALID_HANDLE;
  const auto found = gHandles->find(handle);
  if (found == gHandles->end() || found->second->type != type) return SQL_INVALID_HANDLE;
  Handle* object = found->second;
  switch (type) {
    case SQL_HANDLE_ENV: {
      auto* environment = static_cast<Environment*>(object);
      if (environment->connections > 0) {
        environment->diagnostics = {{"HY010", 0, u"Function sequence error"}};
        return SQL_ERROR;
      }
      gHandles->erase(found);
      break;
    }
    case SQL_HANDLE_DBC: {
      auto* connection = static_cast<Connection*>(object);
      {
        const std::lock_guard<std::mutex> state(connection->state);
        if (connection->connected) {
          connection->diagnostics = {{"HY010", 0, u"Function sequence error"}};
          return SQL_ERROR;
        }
      }
      --connection->environment->connections;
      gHandles->erase(found);
      break;
    }
    case SQL_HANDLE_STMT:
      FreeStatementLocked(static_cast<StatementHandle*>(object));
      break;
    default:
      return SQL_INVALID_HANDLE;
  }
  lock.unlock();
  // A call still running on the handle ends before it goes.
  { const std::lock_guard<std::mutex> busy(object->busy); }
  delete object;
  return SQL_SUCCESS;
}

SQLRETURN SQLFreeConnect(SQLHDBC connection) {
  return SQLFreeHandle(SQL_HANDLE_DBC, connection);
}

SQLRETURN SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
  if (option == SQL_DROP) return SQLFreeHandle(SQL_HANDLE_STMT, handle);
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  switch (option) {
    case SQL_CLOSE:
      statement->results.clear();
      return SQL_SUCCESS;
    case SQL_UNBIND:
      statement->columns.clear();
      return SQL_SUCCESS;
    case SQL_RESET_PARAMS:
      statement->parameters.clear();
      return SQL_SUCCESS;
    default:
      return Fail(*statement, "HY092", 0, u"Invalid attribute/option identifier");
  }
}

SQLRETURN SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  auto* environment = Find<Environment>(handle, SQL_HANDLE_ENV);
  if (environment == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(environment->busy);
  environment->diagnostics.clear();
  if (Faulted(environment, "SQLSetEnvAttr")) return SQL_ERROR;
  const auto number = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  if (attribute != SQL_ATTR_ODBC_VERSION || (number != 2 && number != SQL_OV_ODBC3)) {
    return Fail(*environment, "HY024", 0, u"Invalid attribute value");
  }
  environment->version = number;
  return SQL_SUCCESS;
}

SQLRETURN SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  auto* connection = Find<Connection>(handle, SQL_HANDLE_DBC);
  if (connection == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(connection->busy);
  connection->diagnostics.clear();
  if (Faulted(connection, "SQLSetConnectAttrW")) return SQL_ERROR;
  const auto number = static_cast<DWORD>(reinterpret_cast<uintptr_t>(value));
  switch (attribute) {
    case SQL_ATTR_LOGIN_TIMEOUT:
      connection->loginTimeout = number;
      return SQL_SUCCESS;
    case SQL_ATTR_CONNECTION_TIMEOUT:
      connection->connectionTimeout = number;
      return SQL_SUCCESS;
    default:
      return Fail(*connection, "HY092", 0, u"Invalid attribute/option identifier");
  }
}

SQLRETURN SQLDriverConnect(SQLHDBC handle, SQLHWND, SQLCHAR* in, SQLSMALLINT inLength, SQLCHAR* out,
                           SQLSMALLINT outSize, SQLSMALLINT* outLength, SQLUSMALLINT) {
  auto* connection = Find<Connection>(handle, SQL_HANDLE_DBC);
  if (connection == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(connection->busy);
  connection->diagnostics.clear();
  if (outLength != nullptr) *outLength = 0;
  if (Faulted(connection, "SQLDriverConnect")) return SQL_ERROR;
  {
    const std::lock_guard<std::mutex> state(connection->state);
    if (connection->connected) return Fail(*connection, "08002", 0, u"Connection name in use");
  }
  if (in == nullptr) return Fail(*connection, "HY009", 0, u"Invalid use of null pointer");
  std::string narrow = TextArgument(reinterpret_cast<const char*>(in), inLength);
  std::u16string text = WideOfCodePage(narrow);
  Wipe(narrow);
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  const bool parsed = ParseConnectionString(text, &pairs);
  Wipe(text);
  LoginRequest request;
  std::u16string completed;
  for (auto& [key, value] : pairs) {
    if (key == u"DRIVER") request.driver = value;
    if (key == u"SERVER") request.server = value;
    if (key == u"TRUSTED_CONNECTION") request.trusted = FoldCase(value) == u"YES";
    if (key == u"UID") request.user = value;
    if (key == u"PWD") {
      request.password = value;
      Wipe(value);
      continue;
    }
    std::u16string escaped;
    for (const char16_t unit : value) {
      escaped.push_back(unit);
      if (unit == u'}') escaped.push_back(u'}');
    }
    completed += key + u"={" + escaped + u"};";
  }
  if (!parsed) {
    for (auto& pair : pairs) Wipe(pair.second);
    return Fail(*connection, "08001", 0, std::u16string(kPrefix) + u"Invalid connection string");
  }
  request.loginTimeout = connection->loginTimeout;
  request.connectionTimeout = connection->connectionTimeout;
  Session session;
  Message failure;
  const bool admitted = Login(request, &session, &failure);
  Wipe(request.password);
  if (!admitted) {
    failure.text = kPrefix + failure.text;
    connection->diagnostics.push_back(std::move(failure));
    return SQL_ERROR;
  }
  {
    const std::lock_guard<std::mutex> state(connection->state);
    connection->connected = true;
    connection->session = std::move(session);
  }
  connection->diagnostics.push_back(
      {"01000", 5701, std::u16string(kPrefix) + u"Changed database context to 'master'."});
  if (out != nullptr && outSize > 0) {
    const std::string bytes = Narrow(completed);
    const bool whole = CopyText(bytes, reinterpret_cast<char*>(out), static_cast<size_t>(outSize));
    if (outLength != nullptr) *outLength = static_cast<SQLSMALLINT>(bytes.size());
    if (!whole) connection->diagnostics.push_back({"01004", 0, u"String data, right truncation"});
  }
  return SQL_SUCCESS_WITH_INFO;
}

SQLRETURN SQLDisconnect(SQLHDBC handle) {
  auto* connection = Find<Connection>(handle, SQL_HANDLE_DBC);
  if (connection == nullptr) return SQL_INVALID_HANDLE;
  std::vector<StatementHandle*> statements;
  {
    const std::lock_guard<std::mutex> busy(connection->busy);
    connection->diagnostics.clear();
    if (Faulted(connection, "SQLDisconnect")) return SQL_ERROR;
    {
      const std::lock_guard<std::mutex> state(connection->state);
      if (!connection->connected) return Fail(*connection, "08003", 0, u"Connection not open");
      Logout(connection->session);
      connection->connected = false;
    }
    const std::lock_guard<std::mutex> lock(gHandlesLock);
    statements = connection->statements;
    for (StatementHandle* statement : statements) FreeStatementLocked(statement);
  }
  // The statements of the connection go with it.
  for (StatementHandle* statement : statements) {
    { const std::lock_guard<std::mutex> busy(statement->busy); }
    delete statement;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLExecDirectW")) return SQL_ERROR;
  if (text == nullptr) return Fail(*statement, "HY009", 0, u"Invalid use of null pointer");
  if (statement->CursorOpen()) return Fail(*statement, "24000", 0, u"Invalid cursor state");
  statement->results.clear();
  std::vector<std::u16string> parameters;
  for (const auto& [number, binding] : statement->parameters) {
    if (number != parameters.size() + 1) break;
    parameters.push_back(ParameterText(binding));
  }
  Connection& connection = *statement->connection;
  Session session;
  {
    const std::lock_guard<std::mutex> state(connection.state);
    session = connection.session;
  }
  Outcome outcome = Execute(session, TextArgument(text, length), parameters);
  {
    const std::lock_guard<std::mutex> state(connection.state);
    connection.session.quotedIdentifier = session.quotedIdentifier;
    connection.session.database = session.database;
  }
  for (Message& message : outcome.messages) {
    message.text = kPrefix + message.text;
    statement->diagnostics.push_back(std::move(message));
  }
  if (!outcome.ok) return SQL_ERROR;
  statement->results = std::move(outcome.results);
  statement->current = 0;
  statement->nextRow = 0;
  return statement->diagnostics.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

SQLRETURN SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT ioType,
                           SQLSMALLINT cType, SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER value,
                           SQLLEN bufferLength, SQLLEN* indicator) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLBindParameter")) return SQL_ERROR;
  if (number == 0) return Fail(*statement, "07009", 0, u"Invalid descriptor index");
  if (ioType != SQL_PARAM_INPUT || (cType != SQL_C_WCHAR && cType != SQL_C_CHAR)) {
    return Fail(*statement, "HY003", 0, u"Program type out of range");
  }
  statement->parameters[number] = {cType, value, bufferLength, indicator};
  return SQL_SUCCESS;
}

SQLRETURN SQLBindCol(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER value,
                     SQLLEN bufferLength, SQLLEN* indicator) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLBindCol")) return SQL_ERROR;
  if (column == 0) return Fail(*statement, "07009", 0, u"Invalid descriptor index");
  if (value == nullptr) {
    statement->columns.erase(column);
    return SQL_SUCCESS;
  }
  if (cType != SQL_C_WCHAR && cType != SQL_C_CHAR && cType != SQL_C_ULONG && cType != SQL_C_SLONG) {
    return Fail(*statement, "HY003", 0, u"Program type out of range");
  }
  statement->columns[column] = {cType, value, bufferLength, indicator};
  return SQL_SUCCESS;
}

SQLRETURN SQLFetch(SQLHSTMT handle) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLFetch")) return SQL_ERROR;
  if (statement->results.empty()) return Fail(*statement, "24000", 0, u"Invalid cursor state");
  const ResultSet& result = statement->results[statement->current];
  if (statement->nextRow >= result.rows.size()) return SQL_NO_DATA;
  const std::vector<Value>& row = result.rows[statement->nextRow++];
  SQLRETURN outcome = SQL_SUCCESS;
  for (const auto& [column, binding] : statement->columns) {
    if (column > row.size()) return Fail(*statement, "07009", 0, u"Invalid descriptor index");
    const SQLRETURN filled = FillColumn(*statement, binding, row[column - 1]);
    if (filled == SQL_ERROR) return SQL_ERROR;
    if (filled == SQL_SUCCESS_WITH_INFO) outcome = SQL_SUCCESS_WITH_INFO;
  }
  return outcome;
}

SQLRETURN SQLMoreResults(SQLHSTMT handle) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLMoreResults")) return SQL_ERROR;
  if (statement->current + 1 >= statement->results.size()) {
    statement->results.clear();
    return SQL_NO_DATA;
  }
  ++statement->current;
  statement->nextRow = 0;
  return SQL_SUCCESS;
}

SQLRETURN SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLNumResultCols")) return SQL_ERROR;
  if (count == nullptr) return Fail(*statement, "HY009", 0, u"Invalid use of null pointer");
  *count = statement->results.empty()
               ? 0
               : static_cast<SQLSMALLINT>(statement->results[statement->current].columns.size());
  return SQL_SUCCESS;
}

SQLRETURN SQLCloseCursor(SQLHSTMT handle) {
  auto* statement = Find<StatementHandle>(handle, SQL_HANDLE_STMT);
  if (statement == nullptr) return SQL_INVALID_HANDLE;
  const std::lock_guard<std::mutex> busy(statement->busy);
  statement->diagnostics.clear();
  if (Faulted(statement, "SQLCloseCursor")) return SQL_ERROR;
  if (statement->results.empty()) return Fail(*statement, "24000", 0, u"Invalid cursor state");
  statement->results.clear();
  return SQL_SUCCESS;
}

SQLRETURN SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLWCHAR* state,
                         SQLINTEGER* native, SQLWCHAR* text, SQLSMALLINT size,
                         SQLSMALLINT* textLength) {
  Handle* object = nullptr;
  switch (type) {
    case SQL_HANDLE_ENV:
      object = Find<Environment>(handle, type);
      break;
    case SQL_HANDLE_DBC:
      object = Find<Connection>(handle, type);
      break;
    case SQL_HANDLE_STMT:
      object = Find<StatementHandle>(handle, type);
      break;
    default:
      break;
  }
  if (object == nullptr) return SQL_INVALID_HANDLE;
  if (record < 1 || size < 0) return SQL_ERROR;
  // Another thread may run a call on the handle: the records are read under its lock only when
  // it is free, as they belong to that call otherwise.
  std::unique_lock<std::mutex> busy(object->busy, std::try_to_lock);
  if (!busy.owns_lock()) return SQL_NO_DATA;
  if (static_cast<size_t>(record) > object->diagnostics.size()) return SQL_NO_DATA;
  const Message& message = object->diagnostics[static_cast<size_t>(record) - 1];
  if (state != nullptr) {
    for (size_t i = 0; i < 5; ++i) state[i] = i < message.state.size() ? message.state[i] : u'0';
    state[5] = u'\0';
  }
  if (native != nullptr) *native = message.native;
  if (textLength != nullptr) *textLength = static_cast<SQLSMALLINT>(message.text.size());
  if (text == nullptr) return SQL_SUCCESS;
  return CopyText(message.text, text, static_cast<size_t>(size)) ? SQL_SUCCESS
                                                                 : SQL_SUCCESS_WITH_INFO;
}

uint32_t W32SimOdbcHandleCount(void) {
  const std::lock_guard<std::mutex> lock(gHandlesLock);
  return gHandles == nullptr ? 0 : static_cast<uint32_t>(gHandles->size());
}
