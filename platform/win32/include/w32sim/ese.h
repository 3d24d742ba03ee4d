// The stand-in's storage engine and the Exchange backup client over it (esebcli2.dll): our own
// declarations of the calls the Exchange agents make, written from what they expect of them.
//
// The engine keeps instances (an Exchange storage group, or any other database set such as a
// directory's) of databases. Each database is one or more files on the world's volumes (".edb",
// ".stm"); each instance writes a transaction log in its log folder: the current log
// "<prefix>.log", closed logs "<prefix><generation, 5 upper-case hex digits>.log", and its
// checkpoint "<prefix>.chk" in its system folder. A change (W32SimEseWrite) goes into the
// current log and straight into the database file, so the checkpoint is always the current
// log's generation: every closed log lies below it. A restore replays restored logs onto the
// restored databases, so a full set and the incremental sets after it give back the databases
// as they were at the last set.
//
// World file "ese":
//   [server]    "node" per name of the node tree's children (default: the machine's name);
//               "root" the tree's root name (default "Microsoft Exchange")
//   [instance]  one per instance: "name", "id" (decimal, unique), "annotation" (the backup
//               client's annotation it answers to, default "Microsoft Information Store"),
//               "prefix" (default "E00"), "logPath", "systemPath" (default logPath),
//               "generation" (of the current log), "circular" ("yes": closed logs are deleted
//               at once), "recovery" ("yes": the recovery storage group), "fullBackup" ("yes"
//               once a full backup ended well: logs-only backups need one), "logBackups"
//               ("no": switched off), "service" (the service the instance lives in, default
//               "MSExchangeIS")
//   [database]  one per database: "instance" (its instance's name), "name" (display name),
//               "guid" ("{8-4-4-4-12}"), "file" per file in order, "mounted" ("yes"/"no")
// While an instance's service runs, the files of its mounted databases are in use
// (ERROR_SHARING_VIOLATION to any other open). Every change is saved before the call returns.
//
// Failures are HRESULTs: the engine's own codes below, or HRESULT_FROM_WIN32 of a file error.
// Any call can be scripted to fail with a code through W32SimFailCalls under its own name
// ("HrESEBackupSetup", ...).
#pragma once

#include "w32sim/com.h"
#include "w32sim/system.h"

// HRESULT_FROM_WIN32.
constexpr HRESULT EseWin32Error(DWORD error) {
  return error == 0 ? 0 : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

// The engine's codes.
// The instance's service (the information store) is not running.
constexpr HRESULT ESE_E_SERVICE_NOT_ACTIVE = static_cast<HRESULT>(0xC7FF07D7);
// A logs-only backup of an instance that has had no full backup yet.
constexpr HRESULT ESE_E_FULL_BACKUP_REQUIRED = static_cast<HRESULT>(0xC8000230);
// A logs-only backup of an instance with circular logging.
constexpr HRESULT ESE_E_CIRCULAR_LOGGING = static_cast<HRESULT>(0xC800020E);
// A restore into a database that is mounted.
constexpr HRESULT ESE_E_DATABASE_IN_USE = static_cast<HRESULT>(0xC7FE1F41);
// A restore of a storage group or database this server does not hold.
constexpr HRESULT ESE_E_DATABASE_NOT_FOUND = static_cast<HRESULT>(0xC7FE1F42);
// A call out of its order in the session (a read before setup, a truncation before the log
// list, a second setup).
constexpr HRESULT ESE_E_OUT_OF_ORDER = static_cast<HRESULT>(0xC7FF0BCE);
// HrESERestoreOpenFile of a file the engine does not restore itself: the caller writes it.
constexpr HRESULT ESE_E_WRITE_BY_CALLER = static_cast<HRESULT>(0xC7FF0FA5);
// A restore whose logs leave a gap between generations, or that holds no saved environment.
constexpr HRESULT ESE_E_LOG_SEQUENCE = static_cast<HRESULT>(0xC7FF07DB);

// The backup types of HrESEBackupSetup.
constexpr DWORD ESE_BACKUP_FULL = 1;
constexpr DWORD ESE_BACKUP_LOGS = 2;
// HrESEBackupInstanceEnd's flag: the backup ended well (its logs may be truncated and a full
// backup counts for later logs-only ones).
constexpr DWORD ESE_BACKUP_INSTANCE_END_SUCCESS = 1;
// HrESERestoreComplete's flag: mount the restored databases.
constexpr DWORD ESE_RESTORE_COMPLETE_ATTACH_DBS = 1;
// HrESERestoreClose's flag: the restore failed; files half written are removed.
constexpr DWORD ESE_RESTORE_CLOSE_ABORT = 1;
// HrESEBackupReadFile at the end of the file: no bytes and this code.
constexpr HRESULT ESE_END_OF_FILE = 38;
// A database's flag in the instance list.
constexpr DWORD ESE_DATABASE_MOUNTED = 1;

using HCCX = struct W32EseContext*;

// The node tree: one root (the organisation), its children the servers the client may back up.
struct ESE_NODE {
  LPWSTR name;
  DWORD flags;
  ESE_NODE* next;   // the next sibling
  ESE_NODE* child;  // the first child
};

struct ESE_DATABASE_INFO {
  LPWSTR displayName;
  DWORD streamCount;
  LPWSTR streams;  // the files' paths, each ended by a terminator, the list by another
  GUID guid;
  DWORD flags;  // ESE_DATABASE_MOUNTED
};
struct ESE_INSTANCE_INFO {
  uint64_t id;
  LPWSTR name;
  DWORD databaseCount;
  ESE_DATABASE_INFO* databases;
};

// What a restore context holds (HrESERestoreGetEnvironment).
struct ESE_RESTORE_ENVIRONMENT {
  LPWSTR restoreLogPath;
  LPWSTR sourceInstance;
  LPWSTR targetInstance;  // the instance the databases go to (the recovery storage group when
                          // it holds the database)
  DWORD databaseCount;
  LPWSTR* databaseNames;                // display names, in the order they were added
  LPWSTR* destinations;                 // per database its destination paths (a list as `streams`)
  DWORD lowGeneration, highGeneration;  // of the logs in the restore log folder; 0 for none
};

// The servers this machine's client reaches: the root and its children ([server] "node").
W32SIM_API HRESULT HrESEBackupRestoreGetNodes(LPCWSTR computer, ESE_NODE** tree);
W32SIM_API void ESEBackupRestoreFreeNodes(ESE_NODE* tree);

// Backup. Prepare lists the server's instances of that annotation (the recovery storage group
// among them) and opens a context; the server must be a node of the tree. Setup starts one
// instance's backup; OpenFile takes a database file of it (full backups) or a log or patch file
// that GetLogAndPatchFiles listed. GetLogAndPatchFiles closes the current log and lists the
// logs from the checkpoint at setup (full) or every closed log (logs only), lowest first.
// TruncateLogs deletes the listed logs below the checkpoint. InstanceEnd ends the instance's
// backup; End the context.
W32SIM_API HRESULT HrESEBackupPrepare(LPCWSTR server, LPCWSTR annotation, DWORD* instanceCount,
                                      ESE_INSTANCE_INFO** instances, HCCX* context);
W32SIM_API void ESEBackupFreeInstanceInfo(DWORD instanceCount, ESE_INSTANCE_INFO* instances);
W32SIM_API HRESULT HrESEBackupSetup(HCCX context, uint64_t instanceId, DWORD backupType);
W32SIM_API HRESULT HrESEBackupOpenFile(HCCX context, LPCWSTR path, DWORD readHint, DWORD sections,
                                       HANDLE* file, uint64_t* size);
W32SIM_API HRESULT HrESEBackupReadFile(HCCX context, HANDLE file, void* buffer, DWORD size,
                                       DWORD* read);
W32SIM_API HRESULT HrESEBackupCloseFile(HCCX context, HANDLE file);
W32SIM_API HRESULT HrESEBackupGetLogAndPatchFiles(HCCX context, LPWSTR* files);
W32SIM_API HRESULT HrESEBackupTruncateLogs(HCCX context);
W32SIM_API HRESULT HrESEBackupInstanceEnd(HCCX context, DWORD flags);
W32SIM_API HRESULT HrESEBackupEnd(HCCX context);
// Frees a list the client handed out (log list, destination paths).
W32SIM_API void ESEBackupFree(void* memory);

// Restore. Open starts a restore of the source instance into the instance of that name (the
// service must run); Reopen takes up the environment saved in the restore log folder.
// AddDatabase names a database of the target by display name and answers its destination
// paths, in the order of the source's. OpenFile of a destination path writes it through the
// client (into place at CloseFile); any other path answers ESE_E_WRITE_BY_CALLER. Complete
// replays the restored logs of the log path onto the restored databases and, with
// ESE_RESTORE_COMPLETE_ATTACH_DBS, mounts them. SaveEnvironment writes the environment into
// the restore log folder for a later Reopen.
W32SIM_API HRESULT HrESERestoreOpen(LPCWSTR server, LPCWSTR annotation, LPCWSTR sourceInstance,
                                    LPCWSTR restoreLogPath, HCCX* context);
W32SIM_API HRESULT HrESERestoreReopen(LPCWSTR server, LPCWSTR annotation, LPCWSTR restoreLogPath,
                                      HCCX* context);
W32SIM_API HRESULT HrESERestoreAddDatabase(HCCX context, LPCWSTR displayName, const GUID* guid,
                                           LPCWSTR sourceStreams, LPWSTR* destinationStreams);
W32SIM_API HRESULT HrESERestoreGetEnvironment(HCCX context, ESE_RESTORE_ENVIRONMENT** environment);
W32SIM_API void ESERestoreFreeEnvironment(ESE_RESTORE_ENVIRONMENT* environment);
W32SIM_API HRESULT HrESERestoreSaveEnvironment(HCCX context);
W32SIM_API HRESULT HrESERestoreOpenFile(HCCX context, LPCWSTR path, DWORD sections, HANDLE* file);
W32SIM_API HRESULT HrESERestoreWriteFile(HCCX context, HANDLE file, const void* buffer, DWORD size,
                                         DWORD* written);
W32SIM_API HRESULT HrESERestoreCloseFile(HCCX context, HANDLE file);
W32SIM_API HRESULT HrESERestoreComplete(HCCX context, LPCWSTR checkpointPath, LPCWSTR logPath,
                                        LPCWSTR targetInstance, DWORD flags);
W32SIM_API HRESULT HrESERestoreClose(HCCX context, DWORD flags);

// For tests and world builders. An instance with its log folder (created) and options; a
// database of it with its files (each created empty where missing). 0 or a Win32 error
// (ERROR_ALREADY_EXISTS for a name taken).
constexpr DWORD W32SIM_ESE_CIRCULAR = 0x1;
constexpr DWORD W32SIM_ESE_RECOVERY = 0x2;
// An Exchange 5.5 database (edbbcli.h): the information store's ("Exchange MDB Database", in
// MSExchangeIS) or the directory's ("Exchange DS Database", in MSExchangeDS).
constexpr DWORD W32SIM_ESE_STORE55 = 0x4;
constexpr DWORD W32SIM_ESE_DIRECTORY55 = 0x8;
// Log backups switched off (a 5.5 database's incremental and differential backups).
constexpr DWORD W32SIM_ESE_NO_LOG_BACKUPS = 0x10;
// A domain controller's directory (ntdsbcli.h): annotation and service "NTDS".
constexpr DWORD W32SIM_ESE_DIRECTORY = 0x20;
// A certificate authority's database (certadm.h): annotation "Certificate Services", in its
// service CertSvc.
constexpr DWORD W32SIM_ESE_CERTIFICATE = 0x40;
// A restore that lists no database locations, as servers do that expect them from the backup.
constexpr DWORD W32SIM_ESE_NO_RESTORE_LOCATIONS = 0x80;
W32SIM_API DWORD W32SimAddEseInstance(LPCWSTR name, LPCWSTR logPath, LPCWSTR prefix, DWORD flags);
W32SIM_API DWORD W32SimAddEseDatabase(LPCWSTR instance, LPCWSTR name, const GUID* guid,
                                      LPCWSTR files, BOOL mounted);
// An instance added while the machine is in a DNS domain also becomes a directory object of class
// "msExchStorageGroup" (ldap.h) with "name", "objectGUID", "whenCreated",
// "msExchESEParamCircularLog" ("1" or "0") and, for the recovery storage group, "msExchRestore".
// A node of the client's tree beside this machine (a cluster's virtual server).
W32SIM_API DWORD W32SimAddEseNode(LPCWSTR name);
// A change: `size` bytes at `offset` of the database's file `file` (its place in the list),
// logged and written (at most to 64 GiB of a file). The current log is closed first when it
// has grown past 1 MiB.
W32SIM_API DWORD W32SimEseWrite(LPCWSTR instance, LPCWSTR database, DWORD file, uint64_t offset,
                                const void* data, DWORD size);
// Closes the current log: it takes its generation's name and a new one begins.
W32SIM_API DWORD W32SimEseRollLog(LPCWSTR instance);
W32SIM_API DWORD W32SimEseMount(LPCWSTR instance, LPCWSTR database, BOOL mounted);
struct W32SIM_ESE_STATE {
  DWORD generation;  // of the current log; the checkpoint
  BOOL fullBackup;
  BOOL mounted;  // of the database asked for (W32SimEseState's `database`, may be null)
};
W32SIM_API DWORD W32SimEseState(LPCWSTR instance, LPCWSTR database, W32SIM_ESE_STATE* state);
// How many backup and restore contexts are open.
W32SIM_API uint32_t W32SimEseContextCount(void);
