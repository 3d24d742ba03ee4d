// Events and semaphores of the stand-in, over this machine's locks: kernel objects behind
// handles that WaitForSingleObject (thread.h) waits on and CloseHandle (file.h) closes. No
// names or security attributes are taken; a process's objects are its own. Critical sections
// and condition variables live in the caller's memory, as on Windows.
#pragma once

#include "w32sim/win32.h"

struct SECURITY_ATTRIBUTES;

constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_TIMEOUT = 1460;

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

// Critical sections: a lock its holder may take again, and must leave as often. The
// initialisation fails (FALSE, ERROR_NOT_ENOUGH_MEMORY) when no lock can be made.
struct CRITICAL_SECTION {
  void* lock;
};
W32SIM_API BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
W32SIM_API void EnterCriticalSection(CRITICAL_SECTION* section);
W32SIM_API void LeaveCriticalSection(CRITICAL_SECTION* section);
W32SIM_API void DeleteCriticalSection(CRITICAL_SECTION* section);

// Condition variables bound to a critical section at each wait. A sleep leaves the section
// once (its holder must hold it once), waits to be woken or for the time, and enters it again;
// FALSE and ERROR_TIMEOUT when the time ran out. As on Windows a wake may come without a
// wake call, and a condition variable needs no deletion.
struct CONDITION_VARIABLE {
  uint32_t generation;  // the wake count, which its sleepers wait on
  uint32_t reserved;
};
W32SIM_API void InitializeConditionVariable(CONDITION_VARIABLE* condition);
W32SIM_API BOOL SleepConditionVariableCS(CONDITION_VARIABLE* condition, CRITICAL_SECTION* section,
                                         DWORD milliseconds);
W32SIM_API void WakeAllConditionVariable(CONDITION_VARIABLE* condition);

// For tests: how many events, semaphores and critical sections are open now.
W32SIM_API uint32_t W32SimSyncObjectCount(void);
