// The machine and the product's own programs, as every program asks about them: environment
// variables, the machine's name, the default installation directory, a restart, the memory
// figures, whether a program runs, and the forced closing of the product's programs before an
// installation or an upgrade.
#pragma once

#include "sup/base.h"
#include "sup/txtutil.h"

// Support texts naming the product's programs.
enum : uint32_t {
  MSG_PROGRAM_ADMINISTRATOR = 0x2800BE,
  MSG_PROGRAM_ADMINISTRATOR_2 = 0x2800BF,
  MSG_PROGRAM_TOOL = 0x2800C0,  // closed only by SvcForceCloseOfAllKbApps
  MSG_PROGRAM_INSTALLER = 0x2800C2,
  MSG_PROGRAM_INSTALLER_2 = 0x2800C3,
  MSG_PROGRAM_SERVICE_MANAGER = 0x2800C4,
  MSG_PROGRAM_SYSTEM_TRAY = 0x2800C5,
};

// The variable's value cut to size bytes at a whole character; 2 and an empty text when it
// is not set.
SUP_STATUS SvcGetEnvironmentString(const char* name, uint32_t size, char* buffer);
SUP_STATUS SvcGetLocalMachineName(uint32_t size, char* buffer);
SUP_STATUS SvcGetDefaultInstallDirectory(uint32_t size, char* buffer);
// Restarts the machine at once; returns only with the system's refusal.
SUP_STATUS SvcRebootMachine(void);
// Physical memory and free physical memory in bytes; either output may be null. On failure
// nothing is written.
SUP_STATUS SvcGetSystemResources(SVC_QWORD* physical, SVC_QWORD* freePhysical);

// 1 when a process with the program name runs, else 0. With the session flag set and DISPLAY
// set in this process, only processes of that display count.
SUP_EXPORT uint32_t SvcIsProcessRunning(const char* name, uint32_t sameSession);
// These look at every session.
SUP_EXPORT uint32_t SvcIsAdministratorRunning(void);
SUP_EXPORT uint32_t SvcIsInstallerRunning(void);
SUP_EXPORT uint32_t SvcIsSysTrayRunning(void);
SUP_EXPORT uint32_t SvcIsServiceManagerRunning(void);

// Each ends every process of the programs in turn, waiting for them up to each program's
// allowance; the status of the last close that failed, else 0.
SUP_STATUS SvcForceCloseOfInstaller(void);
SUP_STATUS SvcForceCloseOfAdministrator(void);
SUP_STATUS SvcForceCloseOfSysTray(void);
SUP_STATUS SvcForceCloseOfAllKbApps(void);
