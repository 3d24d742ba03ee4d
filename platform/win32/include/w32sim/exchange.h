// The stand-in's Exchange server, as a world builder lays it out: its setup values in the
// registry, its services, its backup client libraries and their message tables. Its storage
// groups are instances of the storage engine (ese.h).
#pragma once

#include "w32sim/ese.h"

// The services an Exchange server runs.
inline constexpr WCHAR W32SIM_EXCHANGE_STORE_SERVICE[] = u"MSExchangeIS";
inline constexpr WCHAR W32SIM_EXCHANGE_MTA_SERVICE[] = u"MSExchangeMTA";
inline constexpr WCHAR W32SIM_EXCHANGE_ATTENDANT_SERVICE[] = u"MSExchangeSA";
inline constexpr WCHAR W32SIM_EXCHANGE_DIRECTORY_SERVICE[] = u"MSExchangeDS";

// Versions.
constexpr DWORD W32SIM_EXCHANGE_55 = 55;
constexpr DWORD W32SIM_EXCHANGE_2000 = 60;
constexpr DWORD W32SIM_EXCHANGE_2003 = 65;
constexpr DWORD W32SIM_EXCHANGE_2007 = 80;
constexpr DWORD W32SIM_EXCHANGE_2010 = 140;

struct W32SIM_EXCHANGE {
  DWORD version;
  DWORD servicePackBuild;   // "ServicePackBuild" (2000 and later); 0 writes none
  LPCWSTR installPath;      // null: "C:\Program Files\Exchsrvr"
  LPCWSTR mtaDatabasePath;  // null: "<installPath>\mtadata"
  LPCWSTR mtaRunDirectory;  // null: the database path
  LPCWSTR exifsDrive;       // null: "M" (2000 and 2003)
  BOOL running;             // the services run
  BOOL binOnPath;           // "<installPath>\bin" is on the world's PATH
};

// Lays the server out:
// - HKLM\SOFTWARE\Microsoft\Exchange\Setup: "Services" (the install path); 5.5: "AdminDest"
//   (the install path) and "Services Version" (binary, first byte 55); 2000 to 2007:
//   "MsiProductMajor" (6, 6, 8), "MsiProductMinor" (0, 5, 0), "ServicePackBuild"; 2010:
//   HKLM\SOFTWARE\Microsoft\ExchangeServer\v14\Setup with "MsiProductMajor" 14 instead.
// - 2000 and 2003: SYSTEM\CurrentControlSet\Services\EXIFS\Parameters "DriveLetter"; up to
//   2003: SYSTEM\CurrentControlSet\Services\MSExchangeMTA\Parameters "MTA database path" and
//   "MTA Run Directory" (folders made).
// - Services: the system attendant; the information store (depending on it; 5.5: on the
//   directory, which depends on the attendant); up to 2003 the MTA, which holds its two folders
//   in use while it runs.
// - Modules: 2000 and later "<installPath>\bin\esebcli2.dll" (the HrESE... calls), 5.5
//   "<systemRoot>\System32\edbbcli.dll"; each with the engine's codes in its message table.
// 0 or a Win32 error.
W32SIM_API DWORD W32SimAddExchange(const W32SIM_EXCHANGE* server);
