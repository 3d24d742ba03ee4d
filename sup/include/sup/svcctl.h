// Installing, starting, stopping and querying the node's backup service, the control block
// through which the service program publishes its state and takes its stop command, and the
// service messages of the system log.
#pragma once

#include "sup/base.h"

// Service states, shared by every build.
enum : uint32_t {
  SVC_SERVICE_STATE_STOPPED = 1,
  SVC_SERVICE_STATE_START_PENDING = 2,
  SVC_SERVICE_STATE_STOP_PENDING = 3,
  SVC_SERVICE_STATE_RUNNING = 4,
  SVC_SERVICE_STATE_CONTINUE_PENDING = 5,
  SVC_SERVICE_STATE_PAUSE_PENDING = 6,
  SVC_SERVICE_STATE_PAUSED = 7,
};

// Start types.
enum : uint32_t {
  SVC_SERVICE_AUTO_START = 1,  // installed, starts with the system
  SVC_SERVICE_NOT_INSTALLED = 3,
};

// State codes the service program writes into its control block.
enum : uint32_t {
  SERVICE_CODE_RUNNING = 1,
  SERVICE_CODE_STOPPED = 2,
  SERVICE_CODE_STOPPING = 3,
  SERVICE_CODE_ENDED = 4,
  SERVICE_CODE_STARTING = 5,
  SERVICE_CODE_CONTINUING = 6,
  SERVICE_CODE_PAUSING = 7,
  SERVICE_CODE_PAUSED = 8,
};

enum : uint32_t {
  SERVICE_COMMAND_STOP = 2,
  SERVICE_CONTROL_PATH_BYTES = 4096,
  SERVICE_CONTROL_BYTES = 4108,
};

// The control block as it lies in shared memory between the programs of one node.
struct SERVICE_CONTROL_BLOCK {
  uint32_t state;      // SERVICE_CODE_*
  uint32_t command;    // SERVICE_COMMAND_STOP asks the service program to stop
  uint32_t processId;  // of the service program
  char programPath[SERVICE_CONTROL_PATH_BYTES];  // its executable, NUL-terminated
};
static_assert(sizeof(SERVICE_CONTROL_BLOCK) == SERVICE_CONTROL_BYTES);
static_assert(offsetof(SERVICE_CONTROL_BLOCK, command) == 4);
static_assert(offsetof(SERVICE_CONTROL_BLOCK, processId) == 8);
static_assert(offsetof(SERVICE_CONTROL_BLOCK, programPath) == 12);

// The machine name may be null; on Linux the service is always the local one.
SUP_EXPORT uint32_t SvcIsServiceInstalled(const char* machine, const char* service);
SUP_EXPORT uint32_t SvcIsServiceRunning(const char* machine, const char* service);
SUP_STATUS SvcCreateService(const char* machine, const char* service, const char* displayName,
                            const char* description, const char* programPath);
SUP_STATUS SvcDeleteService(const char* machine, const char* service);
SUP_STATUS SvcStartService(const char* machine, const char* service);
SUP_STATUS SvcStopService(const char* machine, const char* service);
SUP_STATUS SvcStopServiceEx(const char* machine, const char* service, uint32_t option);
SUP_STATUS SvcTerminateService(const char* machine);
SUP_STATUS SvcGetServiceStatus(const char* machine, const char* service, uint32_t* state);
SUP_STATUS SvcGetServiceStartType(const char* machine, const char* service, uint32_t* startType);
SUP_STATUS SvcSetServiceStartType(const char* machine, const char* service, uint32_t startType);
SUP_STATUS SvcInstallAndStartService(void);
SUP_EXPORT uint32_t SvcIsAllowUiAsPrimary(SVC_HANDLE profile);

// The root beneath which the service program reaches the system's absolute paths (the control
// block's key file, /proc, /etc); "" is the real root. The service program takes it from its
// environment, so that tests run it inside a temporary tree. Set it before SvcInitialize.
SUP_STATUS SvcExtSetServiceRoot(const char* prefix);
// The target of the symbolic link at the path beneath that root, exactly as stored (a relative
// target is not resolved), NUL-terminated. A target that does not fit the buffer, or that is
// 4,096 bytes or longer, is refused with 96, never cut; *target is then empty.
SUP_STATUS SvcExtReadLink(const char* path, char* target, uint32_t size);
SUP_STATUS SvcExtAllocateServiceControl(void);
SUP_STATUS SvcExtReleaseServiceControl(void);
SUP_STATUS SvcExtReportServiceStatus(uint32_t stateCode);
SUP_STATUS SvcExtReportServiceCommand(uint32_t command, uint32_t unused);
SUP_STATUS SvcExtGetServiceControl(SERVICE_CONTROL_BLOCK* block);
SUP_STATUS SvcExtLogServiceMessageEx(const char* identity, uint32_t status, uint32_t options,
                                     uint32_t facility, uint32_t level);
SUP_STATUS SvcExtLogServiceMessage(const char* identity, uint32_t status);
// One error record of the text under the identity; needs no running kernel.
SUP_STATUS SvcExtLogServiceText(const char* identity, const char* text);
SUP_EXPORT uint32_t SvcExtIsLegacyServiceInstalled(const char* machine, const char* service);
SUP_STATUS SvcExtDeleteLegacyService(const char* machine, const char* service);

// The Linux side of the portable functions of the same names.
SUP_EXPORT uint32_t OsdIsServiceInstalled(const char* machine, const char* service);
SUP_STATUS OsdCreateService(const char* machine, const char* service, const char* displayName,
                            const char* description, const char* programPath);
SUP_STATUS OsdDeleteService(const char* machine, const char* service);
SUP_STATUS OsdStartService(const char* machine, const char* service);
SUP_STATUS OsdStopServiceEx(const char* machine, const char* service, uint32_t option);
SUP_STATUS OsdStopService(const char* machine, const char* service);
SUP_STATUS OsdTerminateService(const char* machine);
SUP_STATUS OsdGetServiceStatus(const char* machine, const char* service, uint32_t* state);
SUP_STATUS OsdGetServiceStartType(const char* machine, const char* service, uint32_t* startType);
SUP_STATUS OsdSetServiceStartType(const char* machine, const char* service, uint32_t startType);
