// The stand-in's debug-help library and what a stack walk takes besides it: the thread context's
// capture (RtlCaptureContext) and the tool-help module snapshot of kernel32.dll, with the 64-bit
// Windows layouts. Written over what this machine offers: the unwinder's walk of the calling
// thread, the dynamic loader's list of modules and the ELF symbols those modules carry (their
// dynamic symbols, and their symbol tables where the files keep them). No symbol server and no
// line records: SymGetLineFromAddr64 finds no line.
//
// GetProcAddress hands the debug-help calls out of "dbghelp.dll" where the world's "modules"
// record lists them as that DLL's exports; the snapshot calls belong to kernel32.dll.
#pragma once

#include "w32sim/system.h"

using DWORD64 = uint64_t;

// The x64 thread context. The stand-in's capture fills the instruction and stack pointers alone;
// the walk below reads them.
struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  BYTE FltSave[512];
  BYTE VectorRegister[26 * 16];
  DWORD64 VectorControl, DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip,
      LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232 && offsetof(CONTEXT, Rsp) == 0x98 &&
              offsetof(CONTEXT, Rip) == 0xF8);
constexpr DWORD CONTEXT_FULL = 0x10000B;

// Fills the context of the calling thread at its return into the caller. A walk over it runs on
// the same thread while the caller has not returned: it follows that thread's latest capture.
W32SIM_API void RtlCaptureContext(CONTEXT* context);

enum ADDRESS_MODE { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat };
struct ADDRESS64 {
  DWORD64 Offset;
  WORD Segment;
  ADDRESS_MODE Mode;
};
struct STACKFRAME64 {
  ADDRESS64 AddrPC;
  ADDRESS64 AddrReturn;
  ADDRESS64 AddrFrame;
  ADDRESS64 AddrStack;
  ADDRESS64 AddrBStore;
  void* FuncTableEntry;
  DWORD64 Params[4];
  BOOL Far;
  BOOL Virtual;
  DWORD64 Reserved[3];
  DWORD64 KdHelp[14];
};
static_assert(sizeof(ADDRESS64) == 16 && sizeof(STACKFRAME64) == 264 &&
              offsetof(STACKFRAME64, Params) == 88);

struct IMAGEHLP_SYMBOL64 {
  DWORD SizeOfStruct;
  DWORD64 Address;
  DWORD Size;
  DWORD Flags;
  DWORD MaxNameLength;  // characters Name holds, its terminator included
  char Name[1];
};
struct IMAGEHLP_LINE64 {
  DWORD SizeOfStruct;
  void* Key;
  DWORD LineNumber;
  char* FileName;
  DWORD64 Address;
};
// The leading fields of the Windows record, which are all the stand-in fills.
struct IMAGEHLP_MODULE64 {
  DWORD SizeOfStruct;
  DWORD64 BaseOfImage;
  DWORD ImageSize;
  DWORD TimeDateStamp;
  DWORD CheckSum;
  DWORD NumSyms;
  DWORD SymType;
  char ModuleName[32];
  char ImageName[256];
  char LoadedImageName[256];
};
static_assert(sizeof(IMAGEHLP_SYMBOL64) == 32 && offsetof(IMAGEHLP_SYMBOL64, Name) == 28 &&
              sizeof(IMAGEHLP_LINE64) == 40 && offsetof(IMAGEHLP_MODULE64, ModuleName) == 36);

constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr DWORD SYMOPT_FAIL_CRITICAL_ERRORS = 0x200;
constexpr DWORD SYMOPT_LOAD_LINES = 0x10;
constexpr DWORD UNDNAME_COMPLETE = 0;
constexpr DWORD UNDNAME_NAME_ONLY = 0x1000;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;

using PREAD_PROCESS_MEMORY_ROUTINE64 = BOOL (*)(HANDLE, DWORD64, void*, DWORD, DWORD*);
using PFUNCTION_TABLE_ACCESS_ROUTINE64 = void* (*)(HANDLE, DWORD64);
using PGET_MODULE_BASE_ROUTINE64 = DWORD64 (*)(HANDLE, DWORD64);
using PTRANSLATE_ADDRESS_ROUTINE64 = DWORD64 (*)(HANDLE, HANDLE, ADDRESS64*);

// One session per process handle: SymInitialize opens it (ERROR_INVALID_PARAMETER where one is
// open; `invade` must be FALSE: modules come by SymLoadModule64), SymCleanup ends it. The other
// calls fail with ERROR_INVALID_HANDLE without one.
W32SIM_API BOOL SymInitialize(HANDLE process, LPCSTR searchPath, BOOL invade);
W32SIM_API BOOL SymCleanup(HANDLE process);
W32SIM_API DWORD SymGetOptions(void);
W32SIM_API DWORD SymSetOptions(DWORD options);
W32SIM_API BOOL SymGetSearchPath(HANDLE process, LPSTR path, DWORD size);
// Registers a module at `base` of `size` bytes; its base, or 0 with ERROR_SUCCESS where a module
// is registered there already.
W32SIM_API DWORD64 SymLoadModule64(HANDLE process, HANDLE file, LPCSTR image, LPCSTR module,
                                   DWORD64 base, DWORD size);
// The next frame of the thread's latest capture (`context` as RtlCaptureContext filled it and
// each step moves it on): the frame's instruction address, its return address (0 for the
// outermost) and its stack address. FALSE past the outermost frame or for a context of no
// capture of the calling thread. Only the x64 machine type.
W32SIM_API BOOL StackWalk64(DWORD machine, HANDLE process, HANDLE thread, STACKFRAME64* frame,
                            void* context, PREAD_PROCESS_MEMORY_ROUTINE64 readMemory,
                            PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTable,
                            PGET_MODULE_BASE_ROUTINE64 moduleBase,
                            PTRANSLATE_ADDRESS_ROUTINE64 translate);
// Of an address within a registered module: that module's base (0 for none), an opaque non-null
// pointer for its function table, the nearest function symbol at or below it (its name cut to
// MaxNameLength - 1), no line (ERROR_INVALID_ADDRESS), and the module's record.
W32SIM_API void* SymFunctionTableAccess64(HANDLE process, DWORD64 address);
W32SIM_API DWORD64 SymGetModuleBase64(HANDLE process, DWORD64 address);
W32SIM_API BOOL SymGetSymFromAddr64(HANDLE process, DWORD64 address, DWORD64* displacement,
                                    IMAGEHLP_SYMBOL64* symbol);
W32SIM_API BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement,
                                     IMAGEHLP_LINE64* line);
W32SIM_API BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, IMAGEHLP_MODULE64* module);
// A C++ symbol's readable name: whole, or with UNDNAME_NAME_ONLY without its parameter list; a
// name that is not mangled comes back as it is. The characters written, 0 where it does not
// fit `size` with its terminator.
W32SIM_API DWORD UnDecorateSymbolName(LPCSTR name, LPSTR out, DWORD size, DWORD flags);

// The tool-help snapshot of the process's modules (TH32CS_SNAPMODULE alone; process 0 or the
// calling process's id), read in order and closed by CloseHandle.
constexpr DWORD TH32CS_SNAPMODULE = 0x8;
struct MODULEENTRY32 {
  DWORD dwSize;
  DWORD th32ModuleID;
  DWORD th32ProcessID;
  DWORD GlblcntUsage;
  DWORD ProccntUsage;
  BYTE* modBaseAddr;
  DWORD modBaseSize;
  HMODULE hModule;
  char szModule[256];
  char szExePath[260];
};
static_assert(sizeof(MODULEENTRY32) == 568 && offsetof(MODULEENTRY32, szModule) == 48);
W32SIM_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
W32SIM_API BOOL Module32First(HANDLE snapshot, MODULEENTRY32* entry);
W32SIM_API BOOL Module32Next(HANDLE snapshot, MODULEENTRY32* entry);
