// Modules that are real files, and virtual memory. LoadLibrary's path names either a DLL of the
// world's "modules" table (the system's DLLs, answered by the stand-in itself) or a real shared
// library: a path on a world volume, or an absolute path of this machine ("/..."), which the
// Windows build's kernel still gives for its own program directory. A real library loads with
// every symbol bound at once; GetProcAddress finds its exports, FreeLibrary's last release
// unloads it. A file that is missing gives ERROR_MOD_NOT_FOUND, one that is no library
// ERROR_BAD_EXE_FORMAT.
#pragma once

#include "w32sim/win32.h"

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// Virtual memory: a reservation and commit of whole pages, zero-filled, released whole.
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD PAGE_READWRITE = 0x4;
// Only a new block (no address) of read-write pages, reserved and committed together.
W32SIM_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection);
// Only the release of a whole block from VirtualAlloc, with size 0.
W32SIM_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type);
// How many blocks of VirtualAlloc are held now.
W32SIM_API uint32_t W32SimVirtualBlockCount(void);
