// The stand-in's terminal services licensing library (tls236.dll): our own declarations of the
// two calls the Windows build binds by name, over the licensing server's database in the world.
//
// The database directory is the REG_SZ (or REG_EXPAND_SZ) value "DBPath" of
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\TermServLicensing\Parameters; the live
// database is "TLSLic.edb" in it, its export "Export\TLSLic.edb" beneath it.
// World file "tlslicense": [import] "imported" per import, the export file it took.
// The library loads only where the world's "modules" list "<systemRoot>\System32\tls236.dll"
// (W32SimAddTlsLicensing).
#pragma once

#include "w32sim/win32.h"

// Writes a copy of the live database into the export file, creating "Export" where it is
// missing. No "DBPath", or no live database: ERROR_FILE_NOT_FOUND; a failed write its error.
W32SIM_API DWORD ExportTlsDatabaseC(void);
// Records the import, then replaces the live database with the export file. No "DBPath", or no
// export file: ERROR_FILE_NOT_FOUND; a failed write its error, the live database left as it was.
W32SIM_API DWORD ImportTlsDatabaseC(void);

// For tests and world builders: the library with both functions listed, the service
// "TermServLicensing" (running) where the world has none yet, and "DBPath" set to `dbPath`
// (null: left as it is).
W32SIM_API DWORD W32SimAddTlsLicensing(LPCWSTR dbPath);
// The export files the imports took, each line ended by a line feed, into `buffer` of `size`
// bytes: returns the bytes they need with the terminator, nothing written where they do not fit.
W32SIM_API DWORD W32SimTlsImports(char* buffer, DWORD size);
