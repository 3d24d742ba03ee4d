// The Win32 calls the Windows build of the support library makes, as this machine's stand-in
// offers them: our own declarations, written from the calls' documented behaviour, with the
// 64-bit Windows type widths (DWORD and LONG 32 bits, WCHAR a UTF-16 unit, pointers 64 bits).
// Every call answers from the process's world (world.h) and keeps its error per thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define W32SIM_API extern "C" __attribute__((visibility("default")))

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LANGID = uint16_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HLOCAL = void*;
struct W32Module;
using HMODULE = W32Module*;
using HINSTANCE = HMODULE;
using FARPROC = intptr_t (*)();

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2);
static_assert(sizeof(HANDLE) == 8 && sizeof(ULONGLONG) == 8);

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Error codes the stand-in sets.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_NETWORK_ACCESS_DENIED = 65;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIRECT_ACCESS_HANDLE = 130;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD WSAECONNRESET = 10054;
constexpr DWORD WSAENOBUFS = 10055;

// FormatMessageW's flags.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// LoadLibraryExW's flags: a data file's code is never run and it exports nothing.
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;

// Version records: the short form is the long one's head.
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);
static_assert(offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276);
static_assert(offsetof(OSVERSIONINFOEXW, wProductType) == 282);
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

// The calling thread's last error.
W32SIM_API DWORD GetLastError(void);
W32SIM_API void SetLastError(DWORD error);

// Messages: from the world's system table or a loaded module's table. Inserts are not
// expanded (the product always passes FORMAT_MESSAGE_IGNORE_INSERTS); with
// FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` receives a LocalAlloc'd text.
W32SIM_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                LPWSTR buffer, DWORD size, va_list* arguments);
W32SIM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
W32SIM_API HLOCAL LocalFree(HLOCAL memory);
W32SIM_API LANGID GetUserDefaultLangID(void);

// Modules: the world's DLLs. A bare name is looked for in the system directory alone.
W32SIM_API HMODULE LoadLibraryW(LPCWSTR path);
W32SIM_API HMODULE LoadLibraryA(LPCSTR path);
W32SIM_API HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD flags);
// The single-byte forms take code page 1252.
W32SIM_API HMODULE LoadLibraryExA(LPCSTR path, HANDLE reserved, DWORD flags);
W32SIM_API BOOL FreeLibrary(HMODULE module);
W32SIM_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// The world's version record.
W32SIM_API BOOL GetVersionExW(OSVERSIONINFOW* info);

// The process environment, filled from the world's when it opens; names fold case.
W32SIM_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
W32SIM_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
W32SIM_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
// The whole environment as one block of "NAME=value" entries, each ended by a zero and the block
// by another; FreeEnvironmentStringsW releases it. Null with the last error set on a failure.
W32SIM_API LPWSTR GetEnvironmentStringsW(void);
W32SIM_API BOOL FreeEnvironmentStringsW(LPWSTR block);

// The world's computer name ("identity" [machine] name). The size counts characters; a
// buffer that cannot hold the name and its terminator gets ERROR_BUFFER_OVERFLOW and the size
// needed.
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
W32SIM_API BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);
W32SIM_API BOOL GetComputerNameA(LPSTR buffer, DWORD* size);
// The machine's names by kind: the NetBIOS and DNS host name are "name", the DNS domain
// "identity" [machine] "dnsDomain" (empty: in no domain), the fully qualified name both joined
// by a dot. A buffer too small: ERROR_MORE_DATA and the size needed with the terminator.
enum COMPUTER_NAME_FORMAT : int32_t {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
};
W32SIM_API BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size);

// The world's time zone ("timezone" [zone]: bias, standardName, standardBias, daylightName,
// daylightBias in minutes, state "standard", "daylight" or none).
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
static_assert(sizeof(SYSTEMTIME) == 16 && sizeof(TIME_ZONE_INFORMATION) == 172);
constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
W32SIM_API DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);

// Text in a code page: the ANSI code page (CP_ACP) is 1252, and 1252 may be named; with a length
// of -1 the text ends at its terminator, which is converted too. A unit 1252 cannot hold becomes
// the default character ('?'). Sizes count output units; 0 asks for the size needed.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_1252 = 1252;
W32SIM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out,
                                   int size, LPCSTR defaultCharacter, BOOL* usedDefault);
W32SIM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                                   int size);

// Event logs: the world's "eventlog" file, a section per log ("Application", "System", ...) and
// an "event" entry per event: type, id (hex), source and the event's strings, separated by tabs
// and the strings by NUL. A source names the log it writes to "Application"; each report is
// saved at once where the world has a directory.
using PSID_EVENT = void*;
constexpr WORD EVENTLOG_ERROR_TYPE = 1;
constexpr WORD EVENTLOG_WARNING_TYPE = 2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 4;
W32SIM_API HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
W32SIM_API BOOL DeregisterEventSource(HANDLE source);
// A log opened by name ("System"; one the world does not hold opens "Application") backs up
// into a new file of a volume: that log's section as the world's file holds it
// (ERROR_ALREADY_EXISTS where the file is there). A log whose key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log> has the value "File"
// (REG_SZ or REG_EXPAND_SZ, "%NAME%" of the world's environment expanded) is that file
// instead: it backs up as the file's bytes, and while the world's service "Eventlog" runs the
// service holds it, so any other open of it fails with ERROR_SHARING_VIOLATION (a move at the
// world's next start still reaches it, and the log then holds what the file holds).
// OpenBackupEventLogW opens a log by its file (ERROR_FILE_NOT_FOUND where there is none),
// which backs up the same way.
W32SIM_API HANDLE OpenEventLogW(LPCWSTR server, LPCWSTR name);
W32SIM_API HANDLE OpenBackupEventLogW(LPCWSTR server, LPCWSTR file);
W32SIM_API BOOL BackupEventLogW(HANDLE log, LPCWSTR file);
W32SIM_API BOOL CloseEventLog(HANDLE log);
W32SIM_API BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD id, PSID_EVENT user,
                             WORD stringCount, DWORD dataSize, LPCWSTR* strings, LPVOID data);
