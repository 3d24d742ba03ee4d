// The stand-in's system-state interfaces: the COM+ administration catalog's export and import
// of the registration database, the protected-file list of Windows File Protection (sfc.dll)
// and the web server's metabase administration object. Our own declarations of what the
// Windows build calls; each interface holds only the methods it calls, after IUnknown's.
//
// World file "complus": [catalog] "database" the registration database's file (default
// "%SystemRoot%\Registration\R000000000001.clb"), "restored" per import, the file it took.
// World file "sfc": [protected] "file" per protected file, in the list's order.
// The metabase: served while the registry holds HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\INetStp;
// its DWORD "MajorVersion" (default 5) chooses the files: from 6 on
// "%SystemRoot%\system32\inetsrv\metabase.xml" and "mbschema.xml", before "metabase.bin".
#pragma once

#include "w32sim/com.h"

// The COM+ administration catalog. BackupREGDB writes the registration database into a new
// file (a missing database: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)); RestoreREGDB records the
// file it is given, then replaces the database with it (a missing file: the same failure).
inline constexpr GUID CLSID_COMAdminCatalog = {
    0x7A3C1D01, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x01}};
inline constexpr GUID IID_ICOMAdminCatalog = {
    0x7A3C1D02, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x02}};
struct ICOMAdminCatalog : IUnknown {
  virtual HRESULT BackupREGDB(BSTR file) = 0;
  virtual HRESULT RestoreREGDB(BSTR file) = 0;
};

// The protected files one at a time: FileNumber 0 starts the list, each call gives the next
// and counts on; ERROR_NO_MORE_FILES after the last. sfc.dll's export, found by GetProcAddress
// where the world's "modules" list it.
struct PROTECTED_FILE_DATA {
  WCHAR FileName[260];
  DWORD FileNumber;
};
W32SIM_API BOOL SfcGetNextProtectedFile(HANDLE rpc, PROTECTED_FILE_DATA* data);

// The metabase administration object. Backup exports the metabase into
// "%SystemRoot%\system32\inetsrv\metaback\<location>.MD<version>" (and, from version 6, the
// schema into "<location>.SC<version>"); MD_BACKUP_NEXT_VERSION takes the next free number.
// A location of more than 100 units or with a separator: E_INVALIDARG. SaveData writes
// nothing the world does not hold already.
constexpr DWORD MD_BACKUP_OVERWRITE = 0x1;
constexpr DWORD MD_BACKUP_SAVE_FIRST = 0x2;
constexpr DWORD MD_BACKUP_FORCE_BACKUP = 0x4;
constexpr DWORD MD_BACKUP_NEXT_VERSION = 0xFFFFFFFF;
inline constexpr GUID CLSID_MSAdminBase = {
    0x7A3C1D03, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x03}};
inline constexpr GUID IID_IMSAdminBase = {
    0x7A3C1D04, 0x5E21, 0x4B6A, {0x9C, 0x41, 0x21, 0x7E, 0x0B, 0x33, 0x5A, 0x04}};
struct IMSAdminBase : IUnknown {
  virtual HRESULT Backup(LPCWSTR location, DWORD version, DWORD flags) = 0;
  virtual HRESULT SaveData() = 0;
};
