// The stand-in's WMI backup and restore class: the service's export of its repository into one
// file and its import, and the extended interface's pause and resume of the repository. Our own
// declarations of what the Windows build calls, each interface holding only its methods after
// IUnknown's (the extended one after the basic one's), under ids of our own.
//
// World file "wbem": [repository] "directory" the repository folder, "extended" "no" where the
// service serves only the basic interface, "restored" the file the last import took. The
// service "winmgmt" holds the files the repository folder had when it was added while it runs
// ("holds" of its section in "services"), unless the repository is paused ("paused" "yes"
// there); files made beside them are not held. Without the
// file the class is not registered. Each method is logged under "IWbemBackupRestore::<name>" (the
// extended ones "IWbemBackupRestoreEx::<name>") and takes its armed fault first as its result; an
// armed result that is not a failure lets Backup still export, as a service that reports errors it
// met does.
#pragma once

#include "w32sim/com.h"

inline constexpr GUID CLSID_WbemBackupRestore = {
    0x7A3C1D11, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x11}};
inline constexpr GUID IID_IWbemBackupRestore = {
    0x7A3C1D12, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x12}};
inline constexpr GUID IID_IWbemBackupRestoreEx = {
    0x7A3C1D13, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x13}};

constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;

constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
constexpr HRESULT WBEM_E_INVALID_OPERATION = static_cast<HRESULT>(0x80041016);
constexpr HRESULT WBEM_E_ALREADY_EXISTS = static_cast<HRESULT>(0x80041019);
constexpr HRESULT WBEM_E_OUT_OF_DISK_SPACE = static_cast<HRESULT>(0x8004103B);
// Restore's flag that makes the service shut down its clients first.
constexpr LONG WBEM_FLAG_BACKUP_RESTORE_FORCE_SHUTDOWN = 1;

// Backup writes the repository's files into a new file (one that exists already:
// WBEM_E_INVALID_PARAMETER); Restore replaces the repository's files with a file Backup wrote
// (one it did not write: WBEM_E_INVALID_PARAMETER) and records it.
struct IWbemBackupRestore : IUnknown {
  virtual HRESULT Backup(LPCWSTR file, LONG flags) = 0;
  virtual HRESULT Restore(LPCWSTR file, LONG flags) = 0;
};
// Pause lets go of the repository's files until Resume (a second pause, or a resume without
// one: WBEM_E_INVALID_OPERATION).
struct IWbemBackupRestoreEx : IWbemBackupRestore {
  virtual HRESULT Pause() = 0;
  virtual HRESULT Resume() = 0;
};

// A proxy's security: the stand-in's proxies all start with RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
// RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IDENTIFY and EOAC_NONE, which this gives. Each output
// may be null; the principal and identity are given as null.
W32SIM_API HRESULT CoQueryProxyBlanket(IUnknown* proxy, DWORD* authentication, DWORD* authorisation,
                                       WCHAR** principal, DWORD* level, DWORD* impersonation,
                                       void** identity, DWORD* capabilities);

// For tests: the world's repository in `directory` (the world's text, "%SystemRoot%" expanded
// by the service), with or without the extended interface, and the running service "winmgmt"
// holding the files the folder has now; 0 or the walk's or the save's error.
W32SIM_API DWORD W32SimAddWmiRepository(LPCWSTR directory, BOOL extended);
// Whether the repository is paused now.
W32SIM_API BOOL W32SimWmiPaused(void);
// The file the last import took, as UTF-8 into `buffer` of `size` bytes ("" for none); FALSE
// where it does not fit.
W32SIM_API BOOL W32SimWmiRestored(char* buffer, DWORD size);
// The impersonation level CoSetProxyBlanket set last, 0 before any.
W32SIM_API DWORD W32SimLastProxyImpersonation(void);
