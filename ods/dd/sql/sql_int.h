// The SQL Server agents "sql" (krwinsql.dll) and "sqw" (krwinsqw.dll), one source: the SQL
// Server instances of this machine found in the registry (the desktop editions for "sqw", every
// other for "sql"), their databases listed through ODBC, each instance's login and modes as its
// configuration page sets them, the files of live databases announced as backup filters, and a
// database's backup and restore through the server's virtual device (sqlobj.cpp).
//
// Locks: the agent's one reader-writer lock guards its instance array and its open objects.
// Scans and object opens take it shared to copy a record out, so they never wait on one another;
// start, stop, configuration set and an object's open or close take it alone. None holds it
// across a call to the server, and no other lock is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "frame.h"
#include "ods/classdrv.h"
#include "sqlfmt.h"
#include "sup/semaphore.h"
#include "sup/threadsafety.h"
#include "w32sim/odbc.h"

namespace sql {

enum : uint32_t {
  kClassMachine = 1027,
  kMessageGroup = 122,
  kTraceSql = 206,
  kTraceCritical = 1952,
  kNameSpace = 5,
  kContainerFlags = 32,
  kDatabaseImageFlags = 0x20,
  kServiceActive = 0x10,
  kIncrementalDefault = 1,
  kDifferentialDefault = 2,
  kTimeoutDefault = 5,
  kTimeoutMax = 120,
  kConfigGet = 1,
  kConfigSet = 2,
  kFilterKind = 1,
  kDataStreamKind = 0x500,
  kNoticeCommand = 0x600001F,
  kFirstSystemError = 0x40000000,

  kStatusNoMore = 2,
  kStatusNotHandled = 3,
  kStatusBadClass = 3000,
  kStatusLogicalStream = 3005,
  kStatusName = 3069,
  kStatusConnect = 3075,
  kStatusRestoreFailed = 3076,
  kStatusReadFailed = 3077,
  kStatusWriteFailed = 3078,
  kStatusVersion = 3079,
  kStatusTooLarge = 3081,
  kStatusUseMaster = 3082,
  kStatusAllocate = 3083,
  kStatusNoDatabase = 3084,
  kStatusEndOfObject = 3085,
  kStatusNoMemory = 3088,
  kStatusDeviceSet = 3090,
  kStatusNoInstance = 3092,
  kStatusDeviceCreate = 3095,
  kStatusStatementEnded = 3096,
  kStatusConfiguration = 3097,
  kStatusOpenDevice = 3098,
  kStatusTermination = 3099,
  kStatusCompletion = 3100,
  kStatusBadRecord = 3136,
  kStatusMapped = 3170,
  kStatusPipe = 3262,
  kStatusNotActive = 3268,
  kStatusCancelled = 66,
};

// What tells the two builds apart.
struct SQL_BUILD {
  const char* shortName;
  bool desktop;  // serves only the desktop editions
  uint32_t root;
  uint32_t instance;
  uint32_t database;
  uint32_t rootName;  // the root object's message
};

// An instance as discovery found it.
struct SQL_FOUND {
  std::string name;
  std::string version;
  std::string edition;
  bool hidden;
};

// An instance's record: the login (its password in the scrambled letters only) and modes.
struct SQL_INSTANCE {
  SQL_FOUND found;
  char user[SQL_TEXT_BYTES];
  char password[SQL_TEXT_BYTES];
  uint32_t incremental;
  uint32_t differential;
  uint32_t full;
  uint32_t connectTimeout;
  uint32_t loginTimeout;
};

struct SQL_OBJECT;

// A reader-writer lock the lock analysis follows; its takes cannot fail in sound operation.
class SUP_CAPABILITY("mutex") SQL_RW_LOCK {
 public:
  void Lock() SUP_ACQUIRE() { mutex_.lock(); }
  void Unlock() SUP_RELEASE() { mutex_.unlock(); }
  void LockShared() SUP_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() SUP_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

class SUP_SCOPED_CAPABILITY SqlReadHold {
 public:
  explicit SqlReadHold(SQL_RW_LOCK& lock) SUP_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock.LockShared();
  }
  ~SqlReadHold() SUP_RELEASE() { lock_.UnlockShared(); }
  SqlReadHold(const SqlReadHold&) = delete;
  SqlReadHold& operator=(const SqlReadHold&) = delete;

 private:
  SQL_RW_LOCK& lock_;
};

class SUP_SCOPED_CAPABILITY SqlWriteHold {
 public:
  explicit SqlWriteHold(SQL_RW_LOCK& lock) SUP_ACQUIRE(lock) : lock_(lock) { lock.Lock(); }
  ~SqlWriteHold() SUP_RELEASE() { lock_.Unlock(); }
  SqlWriteHold(const SqlWriteHold&) = delete;
  SqlWriteHold& operator=(const SqlWriteHold&) = delete;

 private:
  SQL_RW_LOCK& lock_;
};

// A running build's state, made at its start and freed at its stop.
struct SQL_AGENT {
  const SQL_BUILD* build = nullptr;
  SVC_HANDLE instanceHandle = 0;
  SQL_RW_LOCK lock;
  std::vector<SQL_INSTANCE> instances SUP_GUARDED_BY(lock);
  // The open database objects' states, by their object records.
  std::map<const _tagODSOBJECT*, SQL_OBJECT*> objects SUP_GUARDED_BY(lock);
  std::atomic<bool> version7{false};
};

// The build's running state; null before its start and after its stop.
SQL_AGENT* Agent(const SQL_BUILD& build);
// A copy of the named instance's record (exact name, or any case); false when there is none.
bool FindInstance(SQL_AGENT* agent, const char* name, bool anyCase, SQL_INSTANCE* copy);
// The configuration page of the named instance: get (its password bytes always zero) and set
// (the login tried at once; refused, user and password are cleared).
[[nodiscard]] uint32_t GetConfiguration(SQL_AGENT* agent, const char* name, uint8_t* page);
[[nodiscard]] uint32_t SetConfiguration(SQL_AGENT* agent, const char* name, const uint8_t* page);
// Every instance's record, copied.
std::vector<SQL_INSTANCE> Instances(SQL_AGENT* agent);
// Wipes a record's password and the copy's.
void WipeInstance(SQL_INSTANCE* instance);

// A result of the system or the device interface (0x40000000 and above), logged with the text
// of the device interface's or the system's message table, becomes 3170; others pass.
[[nodiscard]] uint32_t MapSystemResult(uint32_t result);

// Discovery from the registry; `storing` also makes the default instance's backup folder.
std::vector<SQL_FOUND> Discover(const SQL_BUILD& build, bool storing);
bool IsDesktopEdition(const std::string& edition);
// The default instance's CurrentVersion begins with "7".
bool IsVersion7();

// ---- ODBC ----
struct SQL_CONNECTION_SET {
  SQLHENV environment = nullptr;
  SQLHDBC first = nullptr;
  SQLHSTMT statement1 = nullptr;
  SQLHSTMT statement2 = nullptr;
  SQLHDBC second = nullptr;  // null: single-user mode
  SQLHSTMT statement3 = nullptr;
  bool firstConnected = false;
  bool secondConnected = false;
};
// Every diagnostic record of a handle, one line each.
void LogDiagnostics(SQLSMALLINT type, SQLHANDLE handle);
// Whether the instance's service runs (a service that cannot be asked counts as running).
bool ServiceActive(const std::string& name);
[[nodiscard]] uint32_t Connect(const SQL_INSTANCE& instance, SQLHDBC connection);
[[nodiscard]] uint32_t VerifyLogin(const SQL_INSTANCE& instance);
[[nodiscard]] uint32_t OpenConnectionSet(const SQL_INSTANCE& instance, SQL_CONNECTION_SET* set);
void CloseConnectionSet(SQL_CONNECTION_SET* set);
// A statement's text to the server; its ODBC result.
SQLRETURN Execute(SQLHSTMT statement, const std::string& text);
// As Execute with one bound text parameter (the UTF-16 of `value`).
SQLRETURN ExecuteWith(SQLHSTMT statement, const std::string& text, const std::string& value);
std::u16string Wide(const std::string& text);
std::string Narrow(const char16_t* text);

// ---- Scans and filters ----
[[nodiscard]] uint32_t ScanBegin(SQL_AGENT* agent, uint32_t container, void* scan);
[[nodiscard]] uint32_t ScanNext(SQL_AGENT* agent, uint32_t container, void* scan);
[[nodiscard]] uint32_t ScanEnd(SQL_AGENT* agent, uint32_t container, void* scan);
void SetUpFilters(SQL_AGENT* agent);

}  // namespace sql

AGENT_MODULE* PrvSqlModule();
AGENT_MODULE* PrvSqwModule();
