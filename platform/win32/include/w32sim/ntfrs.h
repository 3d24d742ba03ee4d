// The stand-in's file replication service backup interface (ntfrsapi.dll): our own declarations
// of the six calls the system volume's agent binds by name, over the world's replica sets.
//
// World file "ntfrs":
//   [set]      one per replica set: "name"; "sysvol" ("yes": the domain controller's system
//              volume); "root" per root path and "filter" per excluded path, as the service
//              names them (a root may carry the long-path prefix "\\?\")
//   [service]  "key": the registry key a completed restore hands back (default below);
//              "claim": a key length in bytes the service reports instead of the true one, and
//              "unterminated" ("yes"): the key written without its terminator, for tests of a
//              service that misbehaves
//   [restored] written by each completed restore: "flags" (hex) of its context
// Listing the sets needs the service "NtFrs" running (ERROR_SERVICE_NOT_ACTIVE); a restore
// context opens without it. The library loads only where the world's "modules" list
// "<systemRoot>\System32\ntfrsapi.dll" (W32SimAddReplicaSet).
#pragma once

#include "w32sim/win32.h"

// Context flags: a backup, or a restore of one kind (non-authoritative or primary).
constexpr DWORD NTFRSAPI_BUR_FLAGS_NON_AUTHORITATIVE = 0x02;
constexpr DWORD NTFRSAPI_BUR_FLAGS_PRIMARY = 0x04;
constexpr DWORD NTFRSAPI_BUR_FLAGS_SYSTEM = 0x08;
constexpr DWORD NTFRSAPI_BUR_FLAGS_NORMAL = 0x20;
constexpr DWORD NTFRSAPI_BUR_FLAGS_ACTIVE_DIRECTORY = 0x40;
constexpr DWORD NTFRSAPI_BUR_FLAGS_RESTORE = 0x80;
constexpr DWORD NTFRSAPI_BUR_FLAGS_BACKUP = 0x100;
// Destroy flags: 0 completes a restore; this one drops it.
constexpr DWORD NTFRSAPI_BUR_FLAGS_FAILED = 0x200;

inline constexpr char W32SIM_FRS_DEFAULT_KEY[] =
    "SYSTEM\\CurrentControlSet\\Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup";

// A context of the kind the flags give (no completion routine is taken: it must be null);
// ERROR_INVALID_PARAMETER for flags that are neither one backup nor one restore kind.
W32SIM_API DWORD NtFrsApiInitializeBackupRestore(void* completion, DWORD flags, void** context);
// Reads the replica sets into the context.
W32SIM_API DWORD NtFrsApiGetBackupRestoreSets(void* context);
// The set at `index`; ERROR_NO_MORE_ITEMS past the last.
W32SIM_API DWORD NtFrsApiEnumBackupRestoreSets(void* context, DWORD index, void** set);
W32SIM_API DWORD NtFrsApiIsBackupRestoreSetASysvol(void* context, void* set, BOOL* isSysvol);
// The set's roots and filters as UTF-16 lists (each entry ended by a terminator, the list by
// another), `*pathBytes` and `*filterBytes` the buffers' sizes in and the lists' sizes out;
// ERROR_INSUFFICIENT_BUFFER, nothing written, where one does not fit.
W32SIM_API DWORD NtFrsApiGetBackupRestoreSetPaths(void* context, void* set, DWORD* pathBytes,
                                                  WCHAR* paths, DWORD* filterBytes, WCHAR* filters);
// Ends the context and clears `*context`. A restore context destroyed with flags 0 is completed:
// the restore is recorded and the key written into `key` (`*keySize` bytes in; the bytes needed
// out), its length in bytes with the terminator in `*keyLength` (0: no key); the context's flags
// are kept as the REG_DWORD "BurFlags" under that key of HKEY_LOCAL_MACHINE for the service's next
// start, as the registry's restore must carry over. Flags
// NTFRSAPI_BUR_FLAGS_FAILED drop the restore and hand out no key.
W32SIM_API DWORD NtFrsApiDestroyBackupRestore(void** context, DWORD flags, DWORD* keyLength,
                                              DWORD* keySize, WCHAR* key);

// For tests and world builders: a replica set (roots and filters as lists of names, each ended
// by a terminator, the list by another; filters may be null), the library and the service
// "NtFrs" (running) listed where they are not yet.
W32SIM_API DWORD W32SimAddReplicaSet(LPCWSTR name, BOOL sysvol, LPCWSTR roots, LPCWSTR filters);
// The service's misbehaviour of its key (W32SIM_FRS "claim" and "unterminated"; claim 0 and
// FALSE restore the true key), and the key itself (null: the default).
W32SIM_API DWORD W32SimScriptReplicaKey(LPCWSTR key, DWORD claim, BOOL unterminated);
// The flags of the last completed restore, 0 for none.
W32SIM_API DWORD W32SimLastReplicaRestore(void);
