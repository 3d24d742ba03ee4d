// The stand-in's ODBC 3 driver manager with its one driver, "SQL Server", answering from the
// world's SQL engine (sqlengine.h): our own declarations of the calls and constants the Windows
// build uses, with the 64-bit widths (SQLLEN is 64 bits).
//
// Handles: an environment (SQLAllocHandle with SQL_NULL_HANDLE), which must be given the ODBC
// version before a connection is made on it; connections; statements on a connected connection.
// Every call on a handle first clears that handle's diagnostics; a failed call leaves records
// that SQLGetDiagRecW hands out from 1 (SQLSTATE, the engine's native error, the message).
// Every call is also a fault point of the world under its own name (W32SimFailCalls): an armed
// fault fails the call with SQL_ERROR and one record "HY000" whose native error is the fault's.
//
// SQLDriverConnect takes "KEY=value;..." in the system code page; a value may be braced
// ("{...}", "}" doubled inside), keys fold case. DRIVER must be "SQL Server"; SERVER names the
// instance ("(local)", "." or the computer's name for the default one, "<that>\<name>" for a
// named one); Trusted_Connection=yes logs in with the process token (Windows logins), else UID
// and PWD name a SQL login. The completed string handed back never holds PWD.
//
// Statements are the engine's (sqlengine.h); any other gives SQLSTATE 42000. A parameter marker
// "?" takes the text bound to it with SQLBindParameter (SQL_C_WCHAR or SQL_C_CHAR). Columns
// bound with SQLBindCol are filled by SQLFetch: SQL_C_WCHAR and SQL_C_CHAR texts are cut to the
// buffer with their terminator (SQL_SUCCESS_WITH_INFO, "01004", the indicator then the whole
// length in bytes); SQL_C_ULONG and SQL_C_SLONG take whole numbers (a text that is no number:
// "22018"); a NULL value sets the indicator to SQL_NULL_DATA.
#pragma once

#include "w32sim/win32.h"

using SQLCHAR = unsigned char;
using SQLWCHAR = char16_t;
using SQLSMALLINT = int16_t;
using SQLUSMALLINT = uint16_t;
using SQLINTEGER = int32_t;
using SQLUINTEGER = uint32_t;
using SQLLEN = int64_t;
using SQLULEN = uint64_t;
using SQLRETURN = SQLSMALLINT;
using SQLPOINTER = void*;
using SQLHANDLE = void*;
using SQLHENV = SQLHANDLE;
using SQLHDBC = SQLHANDLE;
using SQLHSTMT = SQLHANDLE;
using SQLHWND = void*;

constexpr SQLHANDLE SQL_NULL_HANDLE = nullptr;

constexpr SQLRETURN SQL_SUCCESS = 0;
constexpr SQLRETURN SQL_SUCCESS_WITH_INFO = 1;
constexpr SQLRETURN SQL_NO_DATA = 100;
constexpr SQLRETURN SQL_ERROR = -1;
constexpr SQLRETURN SQL_INVALID_HANDLE = -2;
inline bool SQL_SUCCEEDED(SQLRETURN result) {
  return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

constexpr SQLSMALLINT SQL_HANDLE_ENV = 1;
constexpr SQLSMALLINT SQL_HANDLE_DBC = 2;
constexpr SQLSMALLINT SQL_HANDLE_STMT = 3;

constexpr SQLINTEGER SQL_ATTR_ODBC_VERSION = 200;
constexpr SQLULEN SQL_OV_ODBC3 = 3;
constexpr SQLINTEGER SQL_ATTR_LOGIN_TIMEOUT = 103;
constexpr SQLINTEGER SQL_ATTR_CONNECTION_TIMEOUT = 113;
constexpr SQLINTEGER SQL_IS_UINTEGER = -5;
constexpr SQLINTEGER SQL_IS_INTEGER = -6;

constexpr SQLUSMALLINT SQL_DRIVER_NOPROMPT = 0;
constexpr SQLSMALLINT SQL_NTS = -3;
constexpr SQLLEN SQL_NTSL = -3;
constexpr SQLLEN SQL_NULL_DATA = -1;

// C types of bound columns and parameters, SQL types of parameters.
constexpr SQLSMALLINT SQL_C_CHAR = 1;
constexpr SQLSMALLINT SQL_C_WCHAR = -8;
constexpr SQLSMALLINT SQL_C_SLONG = -16;
constexpr SQLSMALLINT SQL_C_ULONG = -18;
constexpr SQLSMALLINT SQL_CHAR = 1;
constexpr SQLSMALLINT SQL_VARCHAR = 12;
constexpr SQLSMALLINT SQL_WCHAR = -8;
constexpr SQLSMALLINT SQL_WVARCHAR = -9;
constexpr SQLSMALLINT SQL_PARAM_INPUT = 1;

// SQLFreeStmt's options.
constexpr SQLUSMALLINT SQL_CLOSE = 0;
constexpr SQLUSMALLINT SQL_DROP = 1;
constexpr SQLUSMALLINT SQL_UNBIND = 2;
constexpr SQLUSMALLINT SQL_RESET_PARAMS = 3;

W32SIM_API SQLRETURN SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output);
W32SIM_API SQLRETURN SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle);
W32SIM_API SQLRETURN SQLFreeConnect(SQLHDBC connection);
W32SIM_API SQLRETURN SQLFreeStmt(SQLHSTMT statement, SQLUSMALLINT option);
W32SIM_API SQLRETURN SQLSetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value,
                                   SQLINTEGER length);
// The time-outs are kept; the connection's facts show them (sqlengine.h).
W32SIM_API SQLRETURN SQLSetConnectAttrW(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                                        SQLINTEGER length);
W32SIM_API SQLRETURN SQLDriverConnect(SQLHDBC connection, SQLHWND window, SQLCHAR* in,
                                      SQLSMALLINT inLength, SQLCHAR* out, SQLSMALLINT outSize,
                                      SQLSMALLINT* outLength, SQLUSMALLINT completion);
W32SIM_API SQLRETURN SQLDisconnect(SQLHDBC connection);
W32SIM_API SQLRETURN SQLExecDirectW(SQLHSTMT statement, SQLWCHAR* text, SQLINTEGER length);
W32SIM_API SQLRETURN SQLBindParameter(SQLHSTMT statement, SQLUSMALLINT number, SQLSMALLINT ioType,
                                      SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN columnSize,
                                      SQLSMALLINT decimalDigits, SQLPOINTER value,
                                      SQLLEN bufferLength, SQLLEN* indicator);
W32SIM_API SQLRETURN SQLBindCol(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType,
                                SQLPOINTER value, SQLLEN bufferLength, SQLLEN* indicator);
W32SIM_API SQLRETURN SQLFetch(SQLHSTMT statement);
W32SIM_API SQLRETURN SQLMoreResults(SQLHSTMT statement);
W32SIM_API SQLRETURN SQLNumResultCols(SQLHSTMT statement, SQLSMALLINT* count);
W32SIM_API SQLRETURN SQLCloseCursor(SQLHSTMT statement);
// `size` and `*textLength` in characters; SQL_NO_DATA past the last record.
W32SIM_API SQLRETURN SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                                    SQLWCHAR* state, SQLINTEGER* native, SQLWCHAR* text,
                                    SQLSMALLINT size, SQLSMALLINT* textLength);

// For tests: the ODBC handles alive now, of every kind.
W32SIM_API uint32_t W32SimOdbcHandleCount(void);
