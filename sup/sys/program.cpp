// Environment and program control: the portable answers about the machine, forwarded to the
// Linux environment and process layers, and the lists of the product's programs that are
// looked for and closed by name.
#include "sup/program.h"

#include "sup/environment.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

enum : uint32_t { PROGRAM_NAME_BYTES = 256 };

struct CloseStep {
  uint32_t program;  // support text naming it
  uint32_t waitMs;   // how long its processes may take to go
};

constexpr CloseStep kCloseInstaller[] = {
    {MSG_PROGRAM_INSTALLER_2, 5000},
    {MSG_PROGRAM_INSTALLER, 5000},
};
constexpr CloseStep kCloseAdministrator[] = {
    {MSG_PROGRAM_ADMINISTRATOR_2, 5000},
    {MSG_PROGRAM_ADMINISTRATOR, 60000},
};
constexpr CloseStep kCloseSysTray[] = {{MSG_PROGRAM_SYSTEM_TRAY, 5000}};
constexpr CloseStep kCloseAll[] = {
    {MSG_PROGRAM_ADMINISTRATOR_2, 5000}, {MSG_PROGRAM_ADMINISTRATOR, 60000},
    {MSG_PROGRAM_SYSTEM_TRAY, 5000},     {MSG_PROGRAM_INSTALLER, 0},
    {MSG_PROGRAM_INSTALLER_2, 0},        {MSG_PROGRAM_TOOL, 0},
};

// The catalog's text may be replaced by a language change, so the name is copied first.
struct ProgramName {
  explicit ProgramName(uint32_t message) { Utf8ncpy(text, SvcGetMessagePtr(message), sizeof text); }
  char text[PROGRAM_NAME_BYTES];
};

uint32_t IsRunning(uint32_t message) {
  return SvcIsProcessRunning(ProgramName(message).text, 0);
}

// Every program of the list is closed whatever the ones before gave.
template <size_t N>
uint32_t CloseAll(const CloseStep (&steps)[N]) {
  uint32_t failed = SVC_OK;
  for (const CloseStep& step : steps) {
    uint32_t status = OsdForceCloseOfInstance(ProgramName(step.program).text, step.waitMs);
    if (status != SVC_OK) failed = status;
  }
  return failed;
}

}  // namespace

uint32_t SvcGetEnvironmentString(const char* name, uint32_t size, char* buffer) {
  return OsdGetEnvironmentString(name, size, buffer);
}

uint32_t SvcGetLocalMachineName(uint32_t size, char* buffer) {
  return OsdGetLocalMachineName(size, buffer);
}

uint32_t SvcGetDefaultInstallDirectory(uint32_t size, char* buffer) {
  return OsdGetDefaultInstallDirectory(size, buffer);
}

uint32_t SvcRebootMachine(void) {
  return OsdRebootMachine();
}

uint32_t SvcGetSystemResources(SVC_QWORD* physical, SVC_QWORD* freePhysical) {
  return OsdGetSystemResources(physical, freePhysical);
}

uint32_t SvcIsProcessRunning(const char* name, uint32_t sameSession) {
  if (name == nullptr) return 0;
  return OsdIsInstanceRunning(name, sameSession) != 0 ? 1 : 0;
}

uint32_t SvcIsAdministratorRunning(void) {
  if (IsRunning(MSG_PROGRAM_ADMINISTRATOR) != 0) return 1;
  return IsRunning(MSG_PROGRAM_ADMINISTRATOR_2);
}

uint32_t SvcIsInstallerRunning(void) {
  if (IsRunning(MSG_PROGRAM_INSTALLER) != 0) return 1;
  return IsRunning(MSG_PROGRAM_INSTALLER_2);
}

uint32_t SvcIsSysTrayRunning(void) {
  return IsRunning(MSG_PROGRAM_SYSTEM_TRAY);
}

uint32_t SvcIsServiceManagerRunning(void) {
  return IsRunning(MSG_PROGRAM_SERVICE_MANAGER);
}

uint32_t SvcForceCloseOfInstaller(void) {
  return CloseAll(kCloseInstaller);
}

uint32_t SvcForceCloseOfAdministrator(void) {
  return CloseAll(kCloseAdministrator);
}

uint32_t SvcForceCloseOfSysTray(void) {
  return CloseAll(kCloseSysTray);
}

uint32_t SvcForceCloseOfAllKbApps(void) {
  return CloseAll(kCloseAll);
}
