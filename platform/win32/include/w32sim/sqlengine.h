// The world's SQL engine: instances and their databases, reached through ODBC (odbc.h), the
// virtual device set (sqlvdi.h) and named pipes "\\.\pipe\<name>" that a LOAD statement serves.
//
// World file "sqlserver":
//   [instance <name>]  one per instance ("MSSQLSERVER" the default one): "folder" the Windows
//                      folder of its database files, "windowsLogin" per SID whose token logs in
//                      with Trusted_Connection, "login" per SQL login ("<user>\t<password>"),
//                      "singleUser" ("yes": a second connection is refused), "transferSize"
//                      (bytes per device command, default 65,536), "deviceTimeout" (ms the
//                      engine waits for the client's completion of a command, default 120,000),
//                      "extraCommands" (device commands issued before the data, sqlvdi.h)
//   [database]         one per database: "instance", "name", "recovery" (FULL, SIMPLE,
//                      BULK_LOGGED), "state" (online, restoring), "data" and "log" (Windows
//                      paths of its files), "lsn" (the last change's), "fullLsn" (the last full
//                      backup's; none before one), "logLsn" (where the last log backup ended)
// The instance's service ("MSSQLSERVER", "MSSQL$<name>") must run for a connection. The files of
// every database, online or restoring, are held in use (no sharing) while the world runs.
//
// A data file is pages of 8,192 bytes; each page begins with its number (u32), 4 zero bytes and
// the LSN of its last change (u64), little-endian. A log file is records: data length n (u32),
// page (u32, 0xFFFFFFFF for a record that changes no page), offset in the page (u32), 4 zero
// bytes, LSN (u64), then the n bytes (which a page record writes at its offset).
//
// Statements (keywords fold case; "EXEC " may lead a procedure's name; a name in a statement is
// bare, "..." (with QUOTED_IDENTIFIER ON) or [...]; texts are '...' or a parameter "?"):
//   USE <name> · SET QUOTED_IDENTIFIER ON|OFF · sp_databases · sp_helpdb [<text>]
//   SELECT DATABASEPROPERTYEX(<text>, <text>) · SELECT name FROM sysdatabases WHERE name = <text>
//   BACKUP DATABASE <name> TO VIRTUAL_DEVICE = '<device>' [WITH DIFFERENTIAL]
//   BACKUP LOG <name> TO VIRTUAL_DEVICE = '<device>'
//   RESTORE DATABASE|LOG <name> FROM VIRTUAL_DEVICE = '<device>' [WITH NORECOVERY][, REPLACE]
//   LOAD DATABASE|TRANSACTION <name> FROM PIPE = '<pipe>' [WITH NORECOVERY][, REPLACE]
// A backup's data (the bytes of the device's write commands) begins with this header:
//   0 "KRSQLBK1" · 8 kind u32 (1 full, 2 differential, 3 log) · 12 recovery u32 (1 FULL,
//   2 SIMPLE, 4 BULK_LOGGED) · 16 total length u64 · 24 base LSN u64 (full: its own LSN;
//   differential: its full's; log: where the last log backup ended) · 32 LSN u64 (the last
//   change's) · 40 page count u32 · 44 pages carried u32 · 48 records u32 · 52 name length
//   u32 · 56 name (UTF-8); then the pages carried, whole, then the log records as the log file
//   holds them, then the CRC-32 of all bytes before it (u32). Full: every page and the log's
//   records; differential: the pages changed since the full and the log's records; log: the
//   records since the last log backup, which it then truncates (refused in SIMPLE).
#pragma once

#include "w32sim/sync.h"
#include "w32sim/win32.h"

// A pipe that another client opened already.
constexpr DWORD ERROR_PIPE_BUSY = 231;

constexpr uint32_t W32SIM_SQL_PAGE_SIZE = 8192;
constexpr uint32_t W32SIM_SQL_PAGE_HEADER = 16;
constexpr uint32_t W32SIM_SQL_NO_PAGE = 0xFFFFFFFF;

// Recovery models, as the backup header carries them.
constexpr uint32_t W32SIM_SQL_FULL = 1;
constexpr uint32_t W32SIM_SQL_SIMPLE = 2;
constexpr uint32_t W32SIM_SQL_BULK_LOGGED = 4;

// How W32SimSqlAddInstance lays an instance out in the registry and the services.
constexpr DWORD W32SIM_SQL_WOW64 = 0x1;           // beneath SOFTWARE\Wow6432Node
constexpr DWORD W32SIM_SQL_INSTANCE_NAMES = 0x2;  // Setup beneath "Instance Names\SQL"'s key
constexpr DWORD W32SIM_SQL_NO_SETUP = 0x4;        // no Setup key at all
constexpr DWORD W32SIM_SQL_STOPPED = 0x8;         // the service is stopped
constexpr DWORD W32SIM_SQL_LOGINS_ONLY = 0x10;    // no Windows login, SQL logins alone
constexpr DWORD W32SIM_SQL_SINGLE_USER = 0x20;
constexpr DWORD W32SIM_SQL_PATCHLEVEL = 0x40;  // the version as "Patchlevel", no "Version"

// Declares an instance ("MSSQLSERVER" for the default one) with its Setup values "Edition" and
// "Version", "CurrentVersion" and "BackupDirectory" (the default instance), "InstalledInstances"
// (a named one), its service, Windows logins for SYSTEM and the administrators (unless
// W32SIM_SQL_LOGINS_ONLY) and the databases "master" (SIMPLE), "model", "msdb" (SIMPLE) and
// "tempdb" (SIMPLE) in `folder` (created if missing). 0 or a Win32 error (ERROR_ALREADY_EXISTS).
W32SIM_API DWORD W32SimSqlAddInstance(const char* name, const char* edition, const char* version,
                                      const char* folder, DWORD flags);
// A SQL login of an instance.
W32SIM_API DWORD W32SimSqlAddLogin(const char* instance, const char* user, const char* password);
W32SIM_API DWORD W32SimSqlSetSingleUser(const char* instance, BOOL singleUser);
// A key of the instance's section set to a value (replacing any), as "transferSize".
W32SIM_API DWORD W32SimSqlSetInstanceValue(const char* instance, const char* key,
                                           const char* value);
// A database of `pages` pages (at least 1) and an empty log, online; its files
// "<folder>\<name>.mdf" and "<folder>\<name>_log.ldf", the name's characters that a file name
// cannot hold as '_'. ERROR_ALREADY_EXISTS for a name the instance has (letter case folded).
W32SIM_API DWORD W32SimSqlAddDatabase(const char* instance, const char* name, uint32_t recovery,
                                      uint32_t pages);
// Removes a database and its files, as a DROP would; ERROR_FILE_NOT_FOUND for none.
W32SIM_API DWORD W32SimSqlDropDatabase(const char* instance, const char* name);
W32SIM_API DWORD W32SimSqlSetRecovery(const char* instance, const char* database,
                                      uint32_t recovery);
// Changes a page: `length` bytes at `offset` (at least W32SIM_SQL_PAGE_HEADER, within the
// page), the page one past the last growing the file by one page; stamps the page with the next
// LSN and appends the log record. ERROR_INVALID_PARAMETER for what is out of the page.
W32SIM_API DWORD W32SimSqlChangePage(const char* instance, const char* database, uint32_t page,
                                     uint32_t offset, const void* data, uint32_t length);
// Appends a log record that changes no page, with the next LSN.
W32SIM_API DWORD W32SimSqlAppendLogRecord(const char* instance, const char* database,
                                          const void* data, uint32_t length);

// What a test reads of a database: ERROR_FILE_NOT_FOUND for none.
struct W32SimSqlDatabaseFacts {
  BOOL online;  // FALSE: restoring
  uint32_t recovery;
  uint32_t pages;
  uint32_t records;  // in its log now
  uint64_t lsn;
  char data[260];  // the files' Windows paths (UTF-8)
  char log[260];
};
W32SIM_API DWORD W32SimSqlDatabase(const char* instance, const char* database,
                                   W32SimSqlDatabaseFacts* facts);
// What the last connection made to an instance was given: its time-outs (seconds), how it
// logged in ("windows", "sql") and its user; FALSE for none since the world opened.
W32SIM_API BOOL W32SimSqlLastConnection(const char* instance, DWORD* loginTimeout,
                                        DWORD* connectionTimeout, char* how, DWORD howSize,
                                        char* user, DWORD userSize);
// Waits up to `milliseconds` until no LOAD from a pipe is in progress: the result of the last
// one that ended (0, or the engine's native error), ERROR_TIMEOUT while one still runs.
W32SIM_API DWORD W32SimSqlWaitForLoads(DWORD milliseconds);

// Holds every statement before its next device command while `hold` is TRUE (a slow engine):
// a held statement goes on once released, or fails when its client aborts the set or the
// instance's device time-out passes. The wait tells when `count` statements are held, else
// ERROR_TIMEOUT after `milliseconds`.
W32SIM_API void W32SimSqlHoldCommands(BOOL hold);
// Holds every restore through a device once its data was read whole and its device closed,
// before the restore takes effect, while `hold` is TRUE (a long recovery): a held restore goes
// on once released, or fails when its client aborts or closes the set or the device time-out
// passes, the database left restoring. W32SimSqlWaitForHeld counts these too.
W32SIM_API void W32SimSqlHoldEnds(BOOL hold);
W32SIM_API DWORD W32SimSqlWaitForHeld(uint32_t count, DWORD milliseconds);
// How many waits of a device's GetCommand have run out of their time-out in this process, so a
// test counts a client's bounded steps instead of timing them.
W32SIM_API uint32_t W32SimSqlDeviceTimeouts();

// Fault points of the engine (W32SimFailCalls and its kin): "sqlserver.backup" before each
// write command of a backup, "sqlserver.restore" before each read command of a restore; an
// armed fault fails the statement (native error 3013) and aborts the device set.
