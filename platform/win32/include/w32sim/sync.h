// Events and semaphores of the stand-in, over this machine's locks: kernel objects behind
// handles that WaitForSingleObject (thread.h) waits on and CloseHandle (file.h) closes. No
// names or security attributes are taken; a process's objects are its own.
#pragma once

#include "w32sim/win32.h"

struct SECURITY_ATTRIBUTES;

constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

// An event, reset by hand (`manualReset` TRUE) or by the wait it lets through; null and
// ERROR_INVALID_PARAMETER for attributes or a name.
W32SIM_API HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState,
                               LPCWSTR name);
W32SIM_API BOOL SetEvent(HANDLE event);
W32SIM_API BOOL ResetEvent(HANDLE event);

// A counting semaphore: each wait takes one of its count; a release beyond `maximum` fails with
// ERROR_TOO_MANY_POSTS and leaves the count.
W32SIM_API HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* security, LONG initial, LONG maximum,
                                   LPCSTR name);
W32SIM_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);

// For tests: how many events and semaphores are open now.
W32SIM_API uint32_t W32SimSyncObjectCount(void);
