// The stand-in's database checker library "CHKSGFILES.dll": our own declarations of the checker
// the Windows build loads on first use, reached through two exports (a new checker and its
// deletion) and four virtual calls, each answering 0 on success, over the world's table of
// databases.
//
// World file "chksgfiles": one [database] per database the checker knows: "logFolder" (the
// database's log folder, "C:\ExchDB\DB1\Logs") and "edb" (its database file's name, "DB1.edb"),
// and the answers of its calls, signed 32-bit, decimal ("-106") or 0x hex: "initialise",
// "headers", "logs", "end" (0 each where absent); "unneededLogs" ("yes") sets the log check's
// output. A folder is matched by its path below its volume, letters folded, so that a snapshot's
// path ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\ExchDB\DB1\Logs") meets the entry of
// its live folder; with a database given its file name must match too. An initialisation no entry
// matches answers ERROR_FILE_NOT_FOUND; a call out of order W32SIM_CHECKER_OUT_OF_ORDER. The
// library loads only where the world's "modules" list "<systemRoot>\System32\CHKSGFILES.dll"
// (W32SimAddDatabaseChecker).
#pragma once

#include <cstdint>

#include "w32sim/win32.h"

// The answer of a call made before a successful initialisation, or of a header check of an
// initialisation without a database.
constexpr int32_t W32SIM_CHECKER_OUT_OF_ORDER = -1;

class CCheckSGFiles {
 public:
  // The databases (`count` paths, none with a null array), their log folder and the log files'
  // base name.
  virtual int32_t Initialise(LPCWSTR const* databases, uint32_t count, LPCWSTR logFolder,
                             LPCWSTR logBaseName, uint32_t flags) = 0;
  // Three outputs of the headers' state, written 0 here.
  virtual int32_t CheckDatabaseHeaders(uint32_t* first, uint32_t* second, uint32_t* third,
                                       uint32_t flags) = 0;
  // `*onlyUnneeded` set where a failure concerns only logs that recovery does not need.
  virtual int32_t CheckLogs(BOOL* onlyUnneeded, uint32_t flags) = 0;
  virtual int32_t End(void* reserved) = 0;

 protected:
  // Deleted only through the library's export.
  ~CCheckSGFiles() = default;
};

using CCheckSGFilesNewProc = CCheckSGFiles* (*)(void);
using CCheckSGFilesDeleteProc = void (*)(CCheckSGFiles*);

// The exports' names, as GetProcAddress is given them.
inline constexpr char W32SIM_CHECKER_NEW[] = "CCheckSGFilesNew";
inline constexpr char W32SIM_CHECKER_DELETE[] = "CCheckSGFilesDelete";

W32SIM_API CCheckSGFiles* CCheckSGFilesNew(void);
// A checker this library did not make is left alone.
W32SIM_API void CCheckSGFilesDelete(CCheckSGFiles* checker);

// For tests and world builders: the library listed in the world's modules.
W32SIM_API DWORD W32SimAddDatabaseChecker(void);
// The calls of every checker since the process started, one line each, fields joined by tabs:
// "initialise", each database, the log folder, the base name, the count; "headers"; "logs";
// "end"; "delete". Lines end with '\n'; the bytes needed with the terminator, copied where
// they fit.
W32SIM_API DWORD W32SimDatabaseCheckerRecord(char* buffer, DWORD size);
