// The stand-in's processes: the table of the machine's running processes, each with its id, its
// program's image name, its session and its top-level windows, and the calls that list, open,
// query and end them.
//
// World file "processes": one section per process, named by its decimal id:
//   image    the program's image name ("svchost.exe") or path; the module's base name is its last
//            entry
//   session  the session id, default 1
//   window   one per top-level window: "closes" (the window ends its process at WM_CLOSE) or
//            "stays"
//   user     the SID text of the process's user, default the user of the world's token; a
//            process of another user opens only while "SeDebugPrivilege" is enabled, and its
//            token (OpenProcessToken with a handle opened for query) names that user
// Those are simulated processes, which end by leaving the table. A process added by the world
// call below is a real one of this machine (a child the Windows build spawned): ending it ends
// that process. The calling process is always listed, by its real id, under the image name its
// record gives, else under the program's own name.
#pragma once

#include "w32sim/file.h"

using LPARAM = intptr_t;
using WPARAM = uintptr_t;
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM parameter);

constexpr DWORD PROCESS_TERMINATE = 0x1;
constexpr DWORD PROCESS_VM_READ = 0x10;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x400;
constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFF;
constexpr UINT WM_CLOSE = 0x10;
constexpr DWORD ERROR_PARTIAL_COPY = 299;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

W32SIM_API DWORD GetCurrentProcessId(void);
// The ids of the listed processes; `needed` the bytes written.
W32SIM_API BOOL EnumProcesses(DWORD* ids, DWORD bytes, DWORD* needed);
// ERROR_INVALID_PARAMETER for an id that is not listed. A simulated process's handle is
// signalled (WaitForSingleObject) once the process has left the table.
W32SIM_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD id);
// A process's one module, the program's image; needs query and read access.
W32SIM_API BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* needed);
// The module's base name, cut to `size` - 1 characters; the characters written, 0 on failure.
W32SIM_API DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
W32SIM_API BOOL ProcessIdToSessionId(DWORD id, DWORD* session);
// Ends the process: needs terminate access; ERROR_ACCESS_DENIED for the calling process.
W32SIM_API BOOL TerminateProcess(HANDLE process, UINT exitCode);
// To a window of this process (window.h): queued for its thread. To a window of the table
// WM_CLOSE alone: a window that closes ends its process before the call returns.
W32SIM_API BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The top-level windows of every listed process, until the callback answers FALSE.
W32SIM_API BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter);
// The id of the window's thread (0 for a window that is none) and its process's id; a window
// of this process (window.h) names the thread that created it.
W32SIM_API DWORD GetWindowThreadProcessId(HWND window, DWORD* process);

// World calls: lists a real process of this machine under `image` in `session`
// (ERROR_ALREADY_EXISTS for a listed id), and takes it out of the table again
// (ERROR_NOT_FOUND for one not listed). A listed process's window: its handle.
W32SIM_API DWORD W32SimAddProcess(DWORD id, LPCWSTR image, DWORD session);
W32SIM_API DWORD W32SimRemoveProcess(DWORD id);
W32SIM_API DWORD W32SimAddProcessWindow(DWORD id, BOOL closes, HWND* window);
