// Threads of the stand-in: real threads of this machine behind thread handles. As on Windows a
// thread's stack size is what it commits: every thread reserves at least 1 MiB, so a small
// size asked for does not make a small stack. A thread handle is signalled once its thread has
// returned; CloseHandle (file.h) closes it, and a thread whose handle is closed after its end is
// joined then.
#pragma once

#include "w32sim/win32.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
struct SECURITY_ATTRIBUTES;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// No security attributes, creation flags or id output are taken: a thread asks its own id.
W32SIM_API HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               DWORD* id);
// Thread handles and the handles of children (spawn.h): WAIT_OBJECT_0 once the thread returned
// or the child ended, WAIT_TIMEOUT after the time.
W32SIM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
W32SIM_API BOOL GetExitCodeThread(HANDLE thread, DWORD* code);
W32SIM_API DWORD GetCurrentThreadId(void);
// The calling thread's pseudo handle, which the priority calls take.
W32SIM_API HANDLE GetCurrentThread(void);
// The priority is kept per thread (this machine's scheduling is not changed).
W32SIM_API BOOL SetThreadPriority(HANDLE thread, int priority);
W32SIM_API int GetThreadPriority(HANDLE thread);
W32SIM_API BOOL SwitchToThread(void);
W32SIM_API void Sleep(DWORD milliseconds);

// For tests: the stack size the thread's creation asked for, and how many threads of
// CreateThread have not yet been joined or closed after their end.
W32SIM_API SIZE_T W32SimThreadStackSize(HANDLE thread);
W32SIM_API uint32_t W32SimThreadCount(void);
