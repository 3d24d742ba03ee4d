// The stand-in's Exchange 5.5 backup client (edbbcli.dll) over its storage engine (ese.h): our
// own declarations of the calls the Exchange 5.5 agent makes.
//
// A 5.5 server's two databases are instances of the engine that answer to their annotation
// ("Exchange MDB Database", the information store's, in its service MSExchangeIS; "Exchange DS
// Database", the directory's, in MSExchangeDS; see W32SIM_ESE_STORE55 and W32SIM_ESE_DIRECTORY55
// of W32SimAddEseInstance). The client names files as administrative shares of the server
// ("\\EXSRV\C$\exchsrvr\MDBDATA\PRIV.EDB"); every name it hands out starts with a type byte:
// EDB_TYPE_DATABASE plus the file's place among the instance's database files (1 up), or
// EDB_TYPE_LOG for a log; the restore locations add EDB_LOCATION_LOG_PATH (the log folder) and
// EDB_LOCATION_CHECKPOINT_PATH (the system folder). Lists are ANSI (code page 1252) names, each
// ended by a terminator, the list by another.
#pragma once

#include "w32sim/ese.h"

using HBC = struct W32EseContext*;

constexpr BYTE EDB_TYPE_DATABASE = 0x40;
constexpr BYTE EDB_TYPE_LOG = 0x20;
constexpr BYTE EDB_LOCATION_LOG_PATH = 130;
constexpr BYTE EDB_LOCATION_CHECKPOINT_PATH = 131;

// HrBackupPrepareA's types (with the flags 0 and 1 the agent passes beside them).
constexpr DWORD EDB_BACKUP_FULL = 1;
constexpr DWORD EDB_BACKUP_LOGS = 2;

// 5.5's codes.
// A log backup of a database with circular logging.
constexpr HRESULT EDB_E_CIRCULAR_LOGGING = static_cast<HRESULT>(0xC7FF000B);
// A log backup of a database whose incremental and differential backups are switched off.
constexpr HRESULT EDB_E_LOG_BACKUPS_DISABLED = static_cast<HRESULT>(0xC7FF0009);

// One database file's stored name and the path it was restored to.
struct EDB_RESTORE_MAP {
  LPSTR databaseName;
  LPSTR newDatabaseName;
};

// Backup: the prepare takes the database of the annotation (its service must run) and sets up
// its backup; one file is open at a time, read through the context; the logs listed close the
// current log (a full backup lists those from the checkpoint at the prepare); the truncation
// deletes the listed ones; the end counts a full backup whose logs were listed.
W32SIM_API HRESULT HrBackupPrepareA(LPCSTR server, LPCSTR annotation, DWORD flags, DWORD type,
                                    HBC* context);
W32SIM_API HRESULT HrBackupGetDatabaseNamesA(HBC context, LPSTR* names, DWORD* bytes);
W32SIM_API HRESULT HrBackupOpenFileA(HBC context, LPCSTR name, DWORD readHint, uint64_t* size);
// ESE_END_OF_FILE with no bytes past the file's end.
W32SIM_API HRESULT HrBackupRead(HBC context, void* buffer, DWORD size, DWORD* read);
W32SIM_API HRESULT HrBackupClose(HBC context);
W32SIM_API HRESULT HrBackupGetBackupLogsA(HBC context, LPSTR* names, DWORD* bytes);
W32SIM_API HRESULT HrBackupTruncateLogs(HBC context);
W32SIM_API HRESULT HrBackupEnd(HBC context);
W32SIM_API void BackupFree(void* memory);

// Restore: the prepare needs the database's service stopped (else ESE_E_DATABASE_IN_USE) and
// the system attendant running (else ESE_E_SERVICE_NOT_ACTIVE). The register names the log
// folder holding the restored logs, the files restored and the generations to replay (none:
// the lowest 0xFFFFFFFF and the highest 0, as a restore that brought no log counts them); the
// completion with 0 replays them onto the restored files, any other state leaves them.
W32SIM_API HRESULT HrRestorePrepareA(LPCSTR server, LPCSTR annotation, HBC* context);
W32SIM_API HRESULT HrRestoreGetDatabaseLocationsA(HBC context, LPSTR* locations, DWORD* bytes);
W32SIM_API HRESULT HrRestoreRegisterA(HBC context, LPCSTR checkpointPath, LPCSTR logPath,
                                      const EDB_RESTORE_MAP* map, DWORD mapCount,
                                      LPCSTR backupLogPath, DWORD lowGeneration,
                                      DWORD highGeneration);
W32SIM_API HRESULT HrRestoreRegisterComplete(HBC context, HRESULT restoreState);
W32SIM_API HRESULT HrRestoreEnd(HBC context);
