// The stand-in's world: the machine a test or a Windows-build node runs on, kept as a directory
// of our own text files and opened once per process. Until a world is opened, the first call
// opens the directory named by the environment variable KR_W32SIM_WORLD, or an empty world.
//
// Every file is UTF-8 text of sections and keys:
//   [section name]
//   key=value
// Blank lines and lines whose first character is '#' are skipped. A key may repeat and order
// is kept. In a value, "\\", "\r", "\n", "\t" and "\xHH" (any byte) are escapes, so a value
// holds any text on one line; UTF-16 units without their pair are written as the three bytes
// of their code point, so every text of the world comes back as it was. A line that is none
// of these, a key before the first section or a bad escape makes the file refused.
//
// Files (an unknown file is kept and saved as it was):
//   "identity"     [machine] name, dnsDomain, systemRoot (default C:\Windows), language
//                  (hex LANGID), offline ("yes": a copy of a disk seen from another
//                  system, no hive loaded);
//                  [process] wow64 ("yes": a 32-bit process on 64-bit Windows)
//   "environment"  [variables] one key per variable
//   "version"      [version] major, minor, build, platform, csd, servicePackMajor,
//                  servicePackMinor, suite, product
//   "modules"      one section per DLL, named by its full path; "export" per exported
//                  function, "message.<id>" per message of its table (id decimal or 0x hex)
//   "messages"     [system] "<id>" per message of the system's table
//   "eventlog"     one section per event log (win32.h, event logs)
//   "timezone"     [zone] bias, standardName, standardBias, daylightName, daylightBias
//                  (minutes, "-" for negative), state ("standard", "daylight" or none)
//   "shares"       one [share] per network share: name, type, remark, permissions, maxUses,
//                  currentUses, path, password; as NetShareAdd writes them
//   "browser"      one [server] per machine the browser knows: name, type (SV_TYPE_* bits)
// A save rewrites each file whole through a temporary file in the same directory, flushed and
// renamed into place, then flushes the directory, so a save cut short leaves the previous file.
#pragma once

#include <cstdint>

#include "w32sim/win32.h"

// Opens `directory` as the process's world, in place of any open one; 0 or a Win32 error
// (ERROR_PATH_NOT_FOUND, ERROR_INVALID_DATA naming nothing opened).
W32SIM_API DWORD W32SimOpenWorld(const char* directory);
// Closes the world; the next call opens one afresh.
W32SIM_API void W32SimCloseWorld(void);
// Saves the open world to its directory; 0 or a Win32 error.
W32SIM_API DWORD W32SimSaveWorld(void);

// Fault injection, per call name ("FormatMessageW", or a save's steps "save.write",
// "save.flush", "save.rename"): the next `count` calls fail with `error`; count 0 disarms.
W32SIM_API void W32SimFailCalls(const char* call, uint32_t count, DWORD error);
// The error of a fault that fails a file call (file.h) and leaves its last error 0, as a call
// can that fails without saying why.
constexpr DWORD W32SIM_FAIL_WITHOUT_ERROR = 0xFFFFFFFF;
// The error of a fault that kills the process at the call, before the call acts: a step of a
// countdown over what a crash at each call leaves behind.
constexpr DWORD W32SIM_KILL_PROCESS = 0xFFFFFFFE;
// The same for one call after the next `passing` calls have passed: a countdown's step.
W32SIM_API void W32SimFailCallAfter(const char* call, uint64_t passing, DWORD error);
// A countdown's step over every call whose name begins with `prefix` ("IVds", "" for all): the
// call after the next `passing` such calls fails with `error`, once; a null prefix disarms.
// Faults armed per call name still count their calls.
W32SIM_API void W32SimFailCallsAfter(const char* prefix, uint64_t passing, DWORD error);
// A test's action at the call after the next `passing` calls of that name have passed, once,
// before the call acts (a folder swapped for a link between two calls of a walk). It runs with
// the world held: it may change this machine's files, but must make no call of the stand-in. A
// null action disarms.
W32SIM_API void W32SimActAtCall(const char* call, uint64_t passing, void (*act)(void* context),
                                void* context);
// Whether the countdown's failing call is still to come.
W32SIM_API BOOL W32SimCountdownArmed(void);
// How many times `call` was made since the world opened.
W32SIM_API uint64_t W32SimCallCount(const char* call);
// How many modules are loaded now (each counted once, whatever its references).
W32SIM_API uint32_t W32SimLoadedModuleCount(void);
