// The SQL engine's internals: sessions, statements and their results, the records of the world's
// "sqlserver" file, the databases' files, and the virtual device sets and pipes the backup
// statements move data through.
//
// Locks, in the order they are taken: a database's own lock (held across a backup, restore or
// change of that database), then the engine lock (the maps of sessions, device sets, pipes and
// held files; never held across a file call or a wait), then the world lock. A device set's and a
// pipe's own locks are leaves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_int.h"
#include "w32sim/sqlengine.h"
#include "w32sim/sqlvdi.h"
#include "w32sim_int.h"

namespace w32sim::sql {

// A column's value.
struct Value {
  enum Kind { kNull, kText, kNumber } kind = kNull;
  std::u16string text;
  int64_t number = 0;
  static Value Text(std::u16string_view text) { return {kText, std::u16string(text), 0}; }
  static Value Number(int64_t number) { return {kNumber, {}, number}; }
};
struct ResultSet {
  std::vector<std::u16string> columns;
  std::vector<std::vector<Value>> rows;
};
// A diagnostic record.
struct Message {
  std::string state;  // five characters
  int32_t native = 0;
  std::u16string text;
};
struct Outcome {
  bool ok = true;
  std::vector<ResultSet> results;
  std::vector<Message> messages;  // errors, or the informational lines of a success
};
Outcome Failure(std::string state, int32_t native, std::u16string_view text);

// A logged-in connection.
struct Session {
  std::string instance;  // as the world names it
  std::string how;       // "windows" or "sql"
  std::string user;
  bool quotedIdentifier = false;
  std::u16string database = u"master";
};

// What a connection string asks for (odbc.cpp parses it).
struct LoginRequest {
  std::u16string driver;
  std::u16string server;
  bool trusted = false;
  std::u16string user;
  std::u16string password;
  DWORD loginTimeout = 0;
  DWORD connectionTimeout = 0;
};
// Logs a session in; false with the failure's message. Counts it for single-user mode until
// Logout.
bool Login(const LoginRequest& request, Session* session, Message* failure);
void Logout(const Session& session);

// Runs one statement; `parameters` stand for its markers in order.
Outcome Execute(Session& session, std::u16string_view text,
                const std::vector<std::u16string>& parameters);

// A parsed statement (sqlstatement.cpp).
struct Statement {
  enum Kind {
    kUse,
    kSetQuotedIdentifier,
    kDatabases,
    kHelpDb,
    kProperty,
    kSelectName,
    kBackupDatabase,
    kBackupLog,
    kRestoreDatabase,
    kRestoreLog,
    kLoadDatabase,
    kLoadTransaction,
  } kind = kUse;
  std::u16string name;    // database (or the first text)
  std::u16string second;  // property name
  bool hasName = false;
  bool on = false;  // SET ... ON
  std::u16string device;
  bool differential = false;
  bool noRecovery = false;
  bool replace = false;
};
// False with the message of a statement that is none of the engine's (42000).
bool ParseStatement(std::u16string_view text, bool quotedIdentifier,
                    const std::vector<std::u16string>& parameters, Statement* out,
                    Message* failure);

// The records of the world file (world lock held by the callers of these).
struct DatabaseRecord {
  std::string instance;
  std::string name;
  std::string recovery = "FULL";
  bool online = true;
  std::string data;
  std::string log;
  uint64_t lsn = 0;
  std::optional<uint64_t> fullLsn;
  uint64_t logLsn = 0;
};
inline constexpr char kSqlFile[] = "sqlserver";
inline constexpr char kDefaultInstance[] = "MSSQLSERVER";
// The instance's section of the world file, matched with letter case folded; null for none.
const Section* FindInstance(World& world, std::string_view name);
std::vector<DatabaseRecord> Databases(World& world, std::string_view instance);
bool FindDatabase(World& world, std::string_view instance, std::string_view name,
                  DatabaseRecord* out);
// Replaces the record of the same instance and name, or adds it; saves the file.
DWORD StoreDatabase(World& world, const DatabaseRecord& record);
uint32_t RecoveryCode(std::string_view model);
std::string RecoveryName(uint32_t code);

// A database's lock, made at first use.
std::shared_ptr<std::mutex> DatabaseLock(std::string_view instance, std::string_view name);

// The files of a database held in use (no locks held): its data and log handles, opened and
// held at the first use.
struct HeldFiles {
  HANDLE data = nullptr;
  HANDLE log = nullptr;
};
DWORD HoldFiles(const DatabaseRecord& record, HeldFiles* out);
// The same, the files made empty where they are missing (a restore's new database).
DWORD HoldOrMakeFiles(const DatabaseRecord& record, HeldFiles* out);
// Whole files through the stand-in's calls, and ranges of a held one.
DWORD ReadRange(HANDLE file, uint64_t offset, void* buffer, DWORD count);
DWORD WriteRange(HANDLE file, uint64_t offset, const void* buffer, DWORD count);
DWORD FileSize(HANDLE file, uint64_t* size);
DWORD Truncate(HANDLE file, uint64_t size);

// One log record as the file holds it.
struct LogRecord {
  uint32_t page = W32SIM_SQL_NO_PAGE;
  uint32_t offset = 0;
  uint64_t lsn = 0;
  std::string data;
};
inline constexpr uint32_t kLogRecordHeader = 24;
std::string EncodeLogRecord(const LogRecord& record);
// The records of a log's bytes; false where they are not whole records.
bool DecodeLog(std::string_view bytes, std::vector<LogRecord>* records);
// The page a record writes into, applied.
void ApplyRecord(const LogRecord& record, std::string* page);

// The backup and restore statements (sqlvdi.cpp), over a device set or a pipe's bytes.
Outcome RunBackup(Session& session, const Statement& statement);
Outcome RunRestore(Session& session, const Statement& statement);
Outcome StartLoad(Session& session, const Statement& statement);

// A database's name as its files' names: what a file name cannot hold as '_'.
std::string FileNameOf(std::string_view name);
// The folded key of an instance and a name.
std::string Key(std::string_view instance, std::string_view name);
std::u16string Wide(std::string_view text);
std::string Narrow(std::u16string_view text);

}  // namespace w32sim::sql

namespace w32sim {
// Releases the tests' hold, ends the loads from pipes and joins their threads (sqlvdi.cpp; no
// lock held).
void StopSqlLoads();
}  // namespace w32sim
