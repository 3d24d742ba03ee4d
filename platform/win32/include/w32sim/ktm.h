// The stand-in's kernel transactions (ktmw32.dll): our own declarations of the two calls the
// Windows build makes. A transaction is a record of the world; it commits once, and CloseHandle
// ends it. No file call of the stand-in takes part in one.
#pragma once

#include "w32sim/file.h"
#include "w32sim/system.h"
#include "w32sim/win32.h"

constexpr DWORD ERROR_TRANSACTION_ALREADY_COMMITTED = 6705;

// A new transaction; INVALID_HANDLE_VALUE with the last error when one is not made: the armed
// fault of "CreateTransaction" (W32SIM_FAIL_WITHOUT_ERROR leaves it 0, as for every fault of
// these calls), or ERROR_INVALID_PARAMETER for a unit of work (the stand-in
// joins no distributed one) or options other than 0.
W32SIM_API HANDLE CreateTransaction(SECURITY_ATTRIBUTES* attributes, GUID* unitOfWork,
                                    DWORD options, DWORD isolationLevel, DWORD isolationFlags,
                                    DWORD timeout, LPWSTR description);
// Commits the transaction; a second commit fails with ERROR_TRANSACTION_ALREADY_COMMITTED, a
// handle that is none with ERROR_INVALID_HANDLE, an armed fault of "CommitTransaction" with
// its error.
W32SIM_API BOOL CommitTransaction(HANDLE transaction);
// How many transactions are open (made and not closed) in the world.
W32SIM_API uint32_t W32SimOpenTransactionCount(void);
