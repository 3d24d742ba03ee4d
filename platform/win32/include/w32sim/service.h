// The stand-in's service control manager: our own declarations of the service calls the
// Windows build makes, with the 64-bit Windows layouts.
//
// World file "services": one section per service, named by its service name:
//   "display"  its display name          "type"   its service type (default 16, own process)
//   "start"    its start type (0 to 4)   "state"  "running" or "stopped" (default)
//   "depends"  per service it depends on "pending" how long, in milliseconds of the stand-in's
//                                                   clock, a start or a stop stays pending
//   "reported" per SetServiceStatus of the service's own process: state, controls accepted,
//              Win32 exit code, check point and wait hint, decimal, blank-separated; the state
//              itself then also shows "start pending" or "stop pending"
//   "holds"    per folder or file the running service keeps in use: every file beneath it
//              opens with ERROR_SHARING_VIOLATION while the service runs
// A stop is refused while a service that depends on it runs, a start while one it depends on
// does not. A start or stop that completes is saved to the world's directory.
#pragma once

#include "w32sim/registry.h"

using SC_HANDLE = struct W32Service*;
using SC_LOCK = void*;
using SERVICE_STATUS_HANDLE = struct W32Service*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
struct ENUM_SERVICE_STATUSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
static_assert(sizeof(SERVICE_STATUS) == 28 && sizeof(ENUM_SERVICE_STATUSW) == 48);
static_assert(sizeof(QUERY_SERVICE_CONFIGW) == 64 &&
              offsetof(QUERY_SERVICE_CONFIGW, lpDependencies) == 40);

constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x8;
constexpr DWORD SERVICE_START = 0x10;
constexpr DWORD SERVICE_STOP = 0x20;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// The local machine only: another machine's manager is RPC_S_SERVER_UNAVAILABLE.
W32SIM_API SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
W32SIM_API SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
W32SIM_API BOOL CloseServiceHandle(SC_HANDLE handle);
W32SIM_API BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
W32SIM_API BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
W32SIM_API BOOL StartServiceW(SC_HANDLE service, DWORD argumentCount, LPCWSTR* arguments);
// The services that depend on this one, also through others, whose state `state` names; a
// service comes before the ones it depends on, so stopping in list order stops each after
// its own dependents.
W32SIM_API BOOL EnumDependentServicesW(SC_HANDLE service, DWORD state,
                                       ENUM_SERVICE_STATUSW* services, DWORD size, DWORD* needed,
                                       DWORD* count);
W32SIM_API BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                                    DWORD* needed);
// Only the start type changes here; every other argument must ask no change.
W32SIM_API BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl,
                                     LPCWSTR binary, LPCWSTR group, DWORD* tag,
                                     LPCWSTR dependencies, LPCWSTR startName, LPCWSTR password,
                                     LPCWSTR display);
// A new service of the manager, saved at once: its display name, type, start type, command
// ("binary"), the services it depends on (a list of texts each ended by a zero unit, one more
// zero ending the list) and its account. ERROR_SERVICE_EXISTS where the name is taken; the
// group, tag, error control and password are not kept.
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
W32SIM_API SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access,
                                    DWORD type, DWORD start, DWORD errorControl, LPCWSTR binary,
                                    LPCWSTR group, DWORD* tag, LPCWSTR dependencies,
                                    LPCWSTR startName, LPCWSTR password);
// Takes the service out of the world (needs DELETE access); its open handles stay valid for
// nothing but their close.
W32SIM_API BOOL DeleteService(SC_HANDLE service);
// Level 1 alone: the description ("description"; a null text removes it). Exported by
// advapi32.dll where the world's DLL says so.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};
W32SIM_API BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD level, LPVOID info);
W32SIM_API SC_LOCK LockServiceDatabase(SC_HANDLE manager);

// The service's own process registers for its status reports. The stand-in sends no controls:
// the handler is kept by nobody. ERROR_SERVICE_DOES_NOT_EXIST for a service the world lacks.
using LPHANDLER_FUNCTION = void (*)(DWORD control);
W32SIM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name,
                                                             LPHANDLER_FUNCTION handler);
// Takes the reported state as the service's and adds the report to its record, saved at once
// (a save that fails takes both back and is the call's error). ERROR_INVALID_DATA for a state
// outside stopped to running.
W32SIM_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
W32SIM_API BOOL UnlockServiceDatabase(SC_LOCK lock);

// Shutting Windows down needs the shutdown privilege enabled (ERROR_PRIVILEGE_NOT_HELD); the
// stand-in keeps each request's flags in the world's file "power" ([power] "shutdown", hex)
// and goes on running.
constexpr UINT EWX_LOGOFF = 0;
constexpr UINT EWX_SHUTDOWN = 1;
constexpr UINT EWX_REBOOT = 2;
W32SIM_API BOOL ExitWindowsEx(UINT flags, DWORD reason);

// The stand-in's clock of pending times and of GetTickCount64: milliseconds, the monotonic
// clock's unless a test sets its own (null restores it). A change starts the world's uptime
// anew.
W32SIM_API void W32SimSetClock(uint64_t (*clock)(void* context), void* context);
// How many service handles are open now.
W32SIM_API uint32_t W32SimOpenServiceHandleCount(void);
// For tests and world builders: the DHCP server's service "DHCPServer", running or stopped,
// holding the files of its folder "<systemRoot>\System32\dhcp" while it runs; a service of
// that name the world has keeps its other entries.
W32SIM_API DWORD W32SimAddDhcpServer(BOOL running);
