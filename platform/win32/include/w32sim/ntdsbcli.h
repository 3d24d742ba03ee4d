// The stand-in's directory service backup client (ntdsbcli.dll) over its storage engine (ese.h):
// our own declarations of the calls the directory's agent makes, written from what it expects.
//
// A domain controller's directory is an instance of the engine ("NTDS", prefix "edb": the
// current log "edb.log", closed logs "edb<5 hex digits>.log", checkpoint "edb.chk") with one
// database, "ntds.dit", living in the service "NTDS". The directory is online while the machine
// is a domain controller and that service runs; Directory Services Restore Mode stops it. The
// client names files as administrative shares of the server ("\\DC1\C$\WINNT\NTDS\ntds.dit"),
// each after a type unit: DS_TYPE_DATABASE plus the file's place among the database files
// (1 up), or DS_TYPE_LOG; the restore locations add DS_LOCATION_LOG_PATH (the log folder) and
// DS_LOCATION_CHECKPOINT_PATH (the system folder). Lists are UTF-16 names, each ended by a
// terminator, the list by another.
//
// A backup hands out an expiry token that its restore must give back. A restore runs only with
// the directory offline; its completion registers it, and the registered restore takes effect
// at the directory's next start (W32SimSetDirectoryRestoreMode(FALSE)): the restored logs are
// replayed onto the restored database. Every call can be scripted to fail through
// W32SimFailCalls under its own name.
#pragma once

#include "w32sim/ese.h"

using HDSBC = struct W32EseContext*;

constexpr WCHAR DS_TYPE_DATABASE = 0x40;
constexpr WCHAR DS_TYPE_LOG = 0x20;
constexpr WCHAR DS_LOCATION_LOG_PATH = 0x82;
constexpr WCHAR DS_LOCATION_CHECKPOINT_PATH = 0x83;

// DsBackupPrepareW's types.
constexpr ULONG DS_BACKUP_FULL = 1;
constexpr ULONG DS_BACKUP_LOGS = 2;

// The directory's codes.
// A backup, or a restore, while the directory is not in the state it needs: not online (not a
// domain controller, or its service stopped), or online.
constexpr HRESULT DS_E_NOT_ONLINE = static_cast<HRESULT>(0xC7FE1F50);
constexpr HRESULT DS_E_ONLINE = static_cast<HRESULT>(0xC7FE1F51);
// A restore given no expiry token, or one this client did not hand out.
constexpr HRESULT DS_E_BAD_TOKEN = static_cast<HRESULT>(0xC7FE1F52);

// The expiry token's size.
constexpr DWORD DS_TOKEN_BYTES = 16;

// One database file's stored name and the path it was restored to.
struct DS_RESTORE_MAP {
  LPWSTR databaseName;
  LPWSTR newDatabaseName;
};

// Whether the directory of `server` (null or empty: this machine) is online.
W32SIM_API HRESULT DsIsNTDSOnlineW(LPCWSTR server, BOOL* online);

// Backup: the prepare needs the directory online, sets up its backup and hands out the token
// (freed with DsBackupFree); one file is open at a time; the logs listed close the current log
// (a full backup lists those from the checkpoint at the prepare); the truncation deletes the
// listed ones.
W32SIM_API HRESULT DsBackupPrepareW(LPCWSTR server, ULONG flags, ULONG type, void** token,
                                    DWORD* tokenBytes, HDSBC* context);
W32SIM_API HRESULT DsBackupGetDatabaseNamesW(HDSBC context, LPWSTR* names, DWORD* bytes);
W32SIM_API HRESULT DsBackupOpenFileW(HDSBC context, LPCWSTR name, DWORD readHint, uint64_t* size);
// ESE_END_OF_FILE with no bytes past the file's end.
W32SIM_API HRESULT DsBackupRead(HDSBC context, void* buffer, DWORD size, DWORD* read);
W32SIM_API HRESULT DsBackupClose(HDSBC context);
W32SIM_API HRESULT DsBackupGetBackupLogsW(HDSBC context, LPWSTR* names, DWORD* bytes);
W32SIM_API HRESULT DsBackupTruncateLogs(HDSBC context);
W32SIM_API HRESULT DsBackupEnd(HDSBC context);
W32SIM_API void DsBackupFree(void* memory);

// Restore: the prepare needs the directory offline and a token of a backup. The register names
// the log folder that holds the restored logs by the next start, the files restored and the
// generations to replay (0xFFFFFFFF and 0: none); the completion with 0 registers the restore
// for the next start, any other state drops it (and an earlier one's).
W32SIM_API HRESULT DsRestorePrepareW(LPCWSTR server, ULONG flags, const void* token,
                                     DWORD tokenBytes, HDSBC* context);
W32SIM_API HRESULT DsRestoreGetDatabaseLocationsW(HDSBC context, LPWSTR* locations, DWORD* bytes);
W32SIM_API HRESULT DsRestoreRegisterW(HDSBC context, LPCWSTR checkpointPath, LPCWSTR logPath,
                                      const DS_RESTORE_MAP* map, DWORD mapCount,
                                      LPCWSTR backupLogPath, ULONG lowGeneration,
                                      ULONG highGeneration);
W32SIM_API HRESULT DsRestoreRegisterComplete(HDSBC context, HRESULT restoreState);
W32SIM_API HRESULT DsRestoreEnd(HDSBC context);

// For tests and world builders. Makes the machine a domain controller with its directory:
// the instance and its database file (made empty where missing), the service "NTDS" running,
// the modules "<systemRoot>\System32\ntdsbcli.dll" and, unless there, "edbbcli.dll" with the
// engine's and the directory's codes in their message tables, and, with `registryValues`,
// HKLM\SYSTEM\CurrentControlSet\Services\Ntds\Parameters "DSA Database file" and "Database log
// files path". 0 or a Win32 error.
struct W32SIM_DIRECTORY {
  LPCWSTR databaseFile;  // null: "<systemRoot>\NTDS\ntds.dit"
  LPCWSTR logPath;       // null: the database file's folder
  BOOL registryValues;
};
W32SIM_API DWORD W32SimAddDirectory(const W32SIM_DIRECTORY* directory);
// Directory Services Restore Mode: on, HKLM\SYSTEM\CurrentControlSet\Control\SafeBoot\Option
// "OptionValue" is 3 and the service stopped; off, the value goes, a registered restore takes
// effect and the service starts. 0, a Win32 error or ERROR_INVALID_DATA for a registered restore
// whose logs do not replay (it stays registered).
W32SIM_API DWORD W32SimSetDirectoryRestoreMode(BOOL on);
