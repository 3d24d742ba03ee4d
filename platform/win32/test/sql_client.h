// The tests' ODBC client of the world's SQL engine: one connection with a statement, as the
// agent makes them, and the text helpers of its results.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "w32sim/odbc.h"
#include "world_fixture.h"

namespace sqltest {

inline std::u16string W(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

inline std::string N(std::u16string_view text) {
  std::string out;
  for (const char16_t unit : text) out.push_back(static_cast<char>(unit));
  return out;
}

// One ODBC connection with a statement, as the agent makes them.
class Client {
 public:
  Client() {
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_), SQL_SUCCESS);
    EXPECT_EQ(SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_SUCCESS);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_), SQL_SUCCESS);
  }
  ~Client() {
    if (connected_) SQLDisconnect(connection_);
    SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  }
  SQLRETURN Connect(const std::string& text) {
    std::string copy = text;
    const SQLRETURN result =
        SQLDriverConnect(connection_, nullptr, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS,
                         nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    connected_ = SQL_SUCCEEDED(result);
    if (connected_) {
      EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement_), SQL_SUCCESS);
    }
    return result;
  }
  SQLRETURN Run(const std::string& text) {
    std::u16string wide = W(text);
    return SQLExecDirectW(statement_, wide.data(), SQL_NTS);
  }
  // The first diagnostic record of a handle: "STATE native".
  static std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle, std::string* text = nullptr) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[512] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, 512, &length))) {
      return "none";
    }
    if (text != nullptr) *text = N(message);
    return N(state) + " " + std::to_string(native);
  }
  std::string StatementDiagnostic(std::string* text = nullptr) const {
    return Diagnostic(SQL_HANDLE_STMT, statement_, text);
  }
  std::string ConnectionDiagnostic(std::string* text = nullptr) const {
    return Diagnostic(SQL_HANDLE_DBC, connection_, text);
  }
  // Every row of the current result set, its columns read as text.
  std::vector<std::vector<std::string>> Rows(SQLSMALLINT columns) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<char16_t>> buffers(columns, std::vector<char16_t>(300));
    std::vector<SQLLEN> indicators(columns);
    for (SQLSMALLINT i = 0; i < columns; ++i) {
      EXPECT_EQ(SQLBindCol(statement_, static_cast<SQLUSMALLINT>(i + 1), SQL_C_WCHAR,
                           buffers[i].data(), 600, &indicators[i]),
                SQL_SUCCESS);
    }
    while (SQL_SUCCEEDED(SQLFetch(statement_))) {
      std::vector<std::string> row;
      for (SQLSMALLINT i = 0; i < columns; ++i) {
        row.push_back(indicators[i] == SQL_NULL_DATA ? "NULL" : N(buffers[i].data()));
      }
      rows.push_back(row);
    }
    EXPECT_EQ(SQLFreeStmt(statement_, SQL_UNBIND), SQL_SUCCESS);
    return rows;
  }
  SQLHSTMT statement() const { return statement_; }
  SQLHDBC connection() const { return connection_; }

 private:
  SQLHENV environment_ = SQL_NULL_HANDLE;
  SQLHDBC connection_ = SQL_NULL_HANDLE;
  SQLHSTMT statement_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

// A world with a C: volume, a machine name and a token of SYSTEM in the administrators.
class SqlWorldFixture : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/volumes/c");
    Open({{"drives", "[drives]\nC=volumes/c\n"},
          {"identity", "[machine]\nname=HOST\n"},
          {"token", "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n"}});
  }
};

}  // namespace sqltest
