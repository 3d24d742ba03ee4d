// Service control as every program sees it: the portable functions over the Linux layer, the
// installed state kept in the system profile, and the installation and start of the product's
// own service.
#include "sup/svcctl.h"

#include <cstdio>

#include "global_int.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "svcctl_int.h"

namespace {

constexpr char kInstallSection[] = "installControl";
constexpr char kInstalledKey[] = "installedService";
constexpr char kConfigurationSection[] = "configuration";
constexpr char kAllowUiKey[] = "allowUiAsPrimary";
constexpr uint32_t kProgramNameMessage = 0x280009;
constexpr uint32_t kDescriptionMessage = 0x280957;
constexpr uint32_t kProgramPathBytes = 4096;

// An installer keeps no record of its own doing.
uint32_t RecordInstalled(uint32_t installed) {
  if ((SvcGetGlobalDataEx()->startFlags.load() & SVC_START_INSTALLER) != 0) return SVC_OK;
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcPutProfileYesNo(profile, kInstallSection, kInstalledKey, installed);
  uint32_t closed = SvcCloseSystemProfile(profile);
  return status != SVC_OK ? status : closed;
}

// The product's service program: program directory, separator, catalog name, expanded.
uint32_t FormatProductProgram(char* program) {
  const char* name = SvcGetMessagePtr(kProgramNameMessage);
  if (name == nullptr) return SVC_NOT_FOUND;
  uint32_t status = SvcGetPathMap(PATH_MAP_PROGRAM, kProgramPathBytes, program);
  if (status == SVC_OK) status = SvcAppendPathEntry(name, kProgramPathBytes, program);
  if (status == SVC_OK) status = SvcExpandString(kProgramPathBytes, program);
  return status;
}

uint32_t InstallProductService(const char* service) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(kProgramPathBytes, 0, "Memory for service name", &memory);
  if (status != SVC_OK) return status;
  auto* program = static_cast<char*>(memory);
  status = FormatProductProgram(program);
  if (status == SVC_OK) {
    const char* description = SvcGetMessagePtr(kDescriptionMessage);
    status = SvcCreateService(nullptr, service, PrvGetOEMData()->product,
                              description != nullptr ? description : "", program);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  return status;
}

}  // namespace

uint32_t SvcIsServiceInstalled(const char* machine, const char* service) {
  return OsdIsServiceInstalled(machine, service);
}

uint32_t SvcIsServiceRunning(const char* machine, const char* service) {
  uint32_t state = SVC_SERVICE_STATE_STOPPED;
  if (SvcGetServiceStatus(machine, service, &state) != SVC_OK) return 0;
  return state == SVC_SERVICE_STATE_RUNNING ? 1 : 0;
}

uint32_t SvcCreateService(const char* machine, const char* service, const char* displayName,
                          const char* description, const char* programPath) {
  uint32_t status = OsdCreateService(machine, service, displayName, description, programPath);
  if (status != SVC_OK || machine == nullptr) return status;
  return RecordInstalled(1);
}

uint32_t SvcDeleteService(const char* machine, const char* service) {
  if (SvcIsServiceInstalled(machine, service) == 0) return SVC_OK;
  uint32_t status = OsdDeleteService(machine, service);
  if (status != SVC_OK || machine == nullptr) return status;
  return RecordInstalled(0);
}

uint32_t SvcStartService(const char* machine, const char* service) {
  return OsdStartService(machine, service);
}

uint32_t SvcStopService(const char* machine, const char* service) {
  return SvcStopServiceEx(machine, service, 0);
}

uint32_t SvcStopServiceEx(const char* machine, const char* service, uint32_t option) {
  return OsdStopServiceEx(machine, service, option);
}

uint32_t SvcTerminateService(const char* machine) {
  return OsdTerminateService(machine);
}

uint32_t SvcGetServiceStatus(const char* machine, const char* service, uint32_t* state) {
  return OsdGetServiceStatus(machine, service, state);
}

uint32_t SvcGetServiceStartType(const char* machine, const char* service, uint32_t* startType) {
  return OsdGetServiceStartType(machine, service, startType);
}

uint32_t SvcSetServiceStartType(const char* machine, const char* service, uint32_t startType) {
  return OsdSetServiceStartType(machine, service, startType);
}

uint32_t SvcInstallAndStartService(void) {
  const char* service = PrvGetOEMData()->serviceName;
  if (SvcIsServiceRunning(nullptr, service) != 0) return SVC_OK;
  if (SvcIsServiceInstalled(nullptr, service) == 0) {
    uint32_t status = InstallProductService(service);
    if (status != SVC_OK) return status;
  }
  uint32_t status = SvcStartService(nullptr, service);
  if (status != SVC_OK && status != SVC_SERVICE_NOT_RUNNING) return status;
  return SvcIsServiceRunning(nullptr, service) != 0 ? uint32_t{SVC_OK}
                                                    : uint32_t{SVC_SERVICE_NOT_RUNNING};
}

uint32_t SvcIsAllowUiAsPrimary(SVC_HANDLE profile) {
  SVC_HANDLE opened = 0;
  if (profile == 0) {
    if (SvcOpenSystemProfile(&opened) != SVC_OK) return 0;
    profile = opened;
  }
  uint32_t allow = 0;
  if (SvcGetProfileYesNo(profile, kConfigurationSection, kAllowUiKey, 0, &allow) != SVC_OK) {
    allow = 0;
  }
  if (opened != 0) SUP_IGNORE_STATUS(SvcCloseSystemProfile(opened));
  return allow != 0 ? 1 : 0;
}
