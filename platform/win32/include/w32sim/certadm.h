// The stand-in's certificate server backup library (certadm.dll) over its storage engine
// (ese.h): our own declarations of the fifteen calls the certificate services agent makes.
//
// A certificate authority is an instance of the engine made with W32SIM_ESE_CERTIFICATE: its
// database "<CA>.edb" in the database folder, its logs "edb<generation>.log" and checkpoint
// "edb.chk" beside it, living in the service "CertSvc". The library names files as the
// server's administrative shares ("\\CA1\C$\WINNT\system32\CertLog\CA1.edb"); every name it
// hands out starts with a type unit: CSBFT_DATABASE plus the file's place among the database
// files (1 up), or CSBFT_LOG for a log; the locations add CSBFT_LOG_PATH (the log folder) and
// CSBFT_CHECKPOINT_PATH (the checkpoint's folder). Lists are UTF-16 names, each ended by a
// terminator, the list by another.
//
// A backup needs the service running. A restore needs it stopped: the files are written by the
// caller, the restore registered with its logs and completed, and it takes effect at the
// service's next start, which replays the registered logs onto the restored database.
#pragma once

#include "w32sim/ese.h"
#include "w32sim/file.h"

using HCSBC = struct W32EseContext*;

constexpr WCHAR CSBFT_DATABASE = 0x40;
constexpr WCHAR CSBFT_LOG = 0x20;
constexpr WCHAR CSBFT_LOG_PATH = 0x82;
constexpr WCHAR CSBFT_CHECKPOINT_PATH = 0x83;

// CertSrvBackupPrepareW's types, with the engine's bit 1 for a logs-only one.
constexpr ULONG CSBACKUP_TYPE_FULL = 1;
constexpr ULONG CSBACKUP_TYPE_LOGS_ONLY = 2;
constexpr ULONG CSBACKUP_JET_INCREMENTAL = 1;
// CertSrvRestorePrepareW's type.
constexpr ULONG CSRESTORE_TYPE_FULL = 1;

// A logs-only backup while incremental backups are switched off, or with circular logging.
constexpr HRESULT CSBACKUP_E_LOG_BACKUPS_DISABLED = static_cast<HRESULT>(0xC7FF0009);
constexpr HRESULT CSBACKUP_E_CIRCULAR_LOGGING = static_cast<HRESULT>(0xC7FF000B);

struct CSEDB_RSTMAPW {
  WCHAR* pwszDatabaseName;
  WCHAR* pwszNewDatabaseName;
};

// Online: the server is this machine, its authority exists and CertSvc runs.
W32SIM_API HRESULT CertSrvIsServerOnlineW(LPCWSTR server, BOOL* online);
W32SIM_API HRESULT CertSrvBackupPrepareW(LPCWSTR server, ULONG jetFlags, ULONG type,
                                         HCSBC* context);
W32SIM_API HRESULT CertSrvBackupGetDatabaseNamesW(HCSBC context, WCHAR** names, DWORD* bytes);
W32SIM_API HRESULT CertSrvBackupOpenFileW(HCSBC context, LPCWSTR name, DWORD readHint,
                                          LARGE_INTEGER* size);
// No bytes (and 0) past the file's end.
W32SIM_API HRESULT CertSrvBackupRead(HCSBC context, void* buffer, DWORD size, DWORD* read);
W32SIM_API HRESULT CertSrvBackupClose(HCSBC context);
// Closes the current log and lists the logs from the checkpoint at the prepare (full) or every
// closed log (logs only).
W32SIM_API HRESULT CertSrvBackupGetBackupLogsW(HCSBC context, WCHAR** names, DWORD* bytes);
W32SIM_API HRESULT CertSrvBackupTruncateLogs(HCSBC context);
W32SIM_API HRESULT CertSrvBackupEnd(HCSBC context);
W32SIM_API void CertSrvBackupFree(void* memory);
// On a backup or a restore context.
W32SIM_API HRESULT CertSrvRestoreGetDatabaseLocationsW(HCSBC context, WCHAR** locations,
                                                       DWORD* bytes);
W32SIM_API HRESULT CertSrvRestorePrepareW(LPCWSTR server, ULONG type, HCSBC* context);
W32SIM_API HRESULT CertSrvRestoreRegisterW(HCSBC context, LPCWSTR checkpointPath, LPCWSTR logPath,
                                           CSEDB_RSTMAPW* map, LONG mapCount, LPCWSTR backupLogPath,
                                           ULONG lowGeneration, ULONG highGeneration);
// State 0 leaves the registered restore for the service's next start; any other state drops it.
W32SIM_API HRESULT CertSrvRestoreRegisterComplete(HCSBC context, HRESULT restoreState);
W32SIM_API HRESULT CertSrvRestoreEnd(HCSBC context);

// For tests and world builders: a certificate authority `name` with its database
// "<folder>\<name>.edb" (created empty where missing) and its logs in `folder`, the service
// "CertSvc" ("Certificate Services", running or not), its configuration values "DBDirectory"
// and "Active" under SYSTEM\CurrentControlSet\Services\CertSvc\Configuration, and the modules
// certadm.dll (its fifteen calls) and edbbcli.dll (the engine's message table) in the system
// folder. `flags` as W32SimAddEseInstance's (W32SIM_ESE_CIRCULAR, W32SIM_ESE_NO_LOG_BACKUPS).
// 0 or a Win32 error.
W32SIM_API DWORD W32SimAddCertificateAuthority(LPCWSTR name, LPCWSTR folder, DWORD flags,
                                               BOOL running);
