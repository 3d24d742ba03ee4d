// The calls the Windows build's start-up asks about the system: the single-byte version record,
// the product type, the profiles folder, the error mode, each thread's COM apartment and the
// process's COM security.
//
// World keys they read: "version" [version] productInfo (GetProductInfo's type, default 0);
// "identity" [machine] profiles (the profiles folder, default C:\Users). The process
// environment holds PROCESSOR_ARCHITECTURE ("AMD64") and SystemRoot (the identity's
// systemRoot) unless the world's "environment" names them. Where the world's "modules" file has
// no section of the system directory's kernel32.dll, that DLL exports GetVersionExA and
// GetProductInfo.
#pragma once

#include "w32sim/win32.h"

// The extended version record in code page 1252: 156 bytes.
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156);
W32SIM_API BOOL GetVersionExA(OSVERSIONINFOEXA* info);

// The product type of the world's Windows; FALSE below version 6. The version asked for is not
// read, as on Windows the type does not depend on it.
W32SIM_API BOOL GetProductInfo(DWORD major, DWORD minor, DWORD servicePackMajor,
                               DWORD servicePackMinor, DWORD* type);

// The folder that holds the users' profile folders; `size` counts characters, and a buffer too
// small gets ERROR_INSUFFICIENT_BUFFER with the size needed (terminator included).
W32SIM_API BOOL GetProfilesDirectoryW(LPWSTR buffer, DWORD* size);

// The process's error mode; the previous one is returned.
constexpr UINT SEM_FAILCRITICALERRORS = 0x1;
W32SIM_API UINT SetErrorMode(UINT mode);
// The error mode now, for tests.
W32SIM_API UINT W32SimErrorMode(void);

// For tests: whether the process has enabled the privilege (held ones only can be).
W32SIM_API BOOL W32SimPrivilegeEnabled(LPCSTR name);
