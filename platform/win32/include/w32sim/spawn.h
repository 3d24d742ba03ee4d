// Children of the stand-in: real programs of this machine started by CreateProcessW, their
// command line split as CommandLineToArgvW splits it, listed in the process table (process.h)
// under their real id while they run, and reaped whether or not anybody waits.
//
// A child's process handle is a process handle of the table (OpenProcess by its id gives another
// while it runs): TerminateProcess ends it with the code given, WaitForSingleObject (thread.h)
// answers WAIT_OBJECT_0 once it ended, GetExitCodeProcess gives its code or STILL_ACTIVE. Its
// thread handle answers the same wait. A child that a signal of its own ended exits with 128 and
// the signal's number.
#pragma once

#include "w32sim/loader.h"
#include "w32sim/process.h"
#include "w32sim/thread.h"

constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;
constexpr WORD SW_SHOWMINIMIZED = 2;
constexpr WORD SW_SHOWMAXIMIZED = 3;
constexpr WORD SW_SHOWDEFAULT = 10;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// The program is the application name where one is given, else the command line's first
// argument; either a path of this machine ("/usr/bin/env") or one on a world volume, which
// without an extension is also tried with ".exe". The child gets the command line's arguments,
// this process's current directory and no handle of it, and this process's environment or, with
// CREATE_UNICODE_ENVIRONMENT, the block given ("NAME=value" entries, each ended by a zero and the
// block by another) as its whole environment: security attributes, inherited handles, other
// creation flags, a block without that flag (or the flag without a block) or a directory of its
// own are ERROR_INVALID_PARAMETER, as is a missing command line. ERROR_FILE_NOT_FOUND for a program
// that is not there, ERROR_BAD_EXE_FORMAT for a file this machine cannot run.
W32SIM_API BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine,
                               SECURITY_ATTRIBUTES* processSecurity,
                               SECURITY_ATTRIBUTES* threadSecurity, BOOL inheritHandles,
                               DWORD flags, LPVOID environment, LPCWSTR directory,
                               STARTUPINFOW* startup, PROCESS_INFORMATION* information);
W32SIM_API BOOL GetExitCodeProcess(HANDLE process, DWORD* code);
// The arguments of a command line, in one block that LocalFree releases; an empty line gives
// this program's own name alone.
W32SIM_API LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);

// For tests: waits up to `milliseconds` until every child has been reaped; WAIT_OBJECT_0 or
// WAIT_TIMEOUT.
W32SIM_API DWORD W32SimWaitChildrenReaped(DWORD milliseconds);
