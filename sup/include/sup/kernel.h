// Start and stop of the support kernel: the start flags, the reference-counted managers they
// select, the progress texts of start-up and shut-down, the global-data lock and the client
// SDK's entry points.
#pragma once

#include "sup/base.h"

// Start flags: the first argument of SvcInitialize and SvcDeinitialize. The manager bits are
// also the indexes of the managers' reference counts; the mode bits are read by later managers.
enum : uint32_t {
  SVC_START_BASIC_SERVICES = 0x1,
  SVC_START_SYSTEM = 0x2,
  SVC_START_CONNECTION = 0x4,
  SVC_START_RECORD = 0x20,
  SVC_START_DRIVER = 0x20000,
  SVC_START_SECURITY = 0x40000,
  SVC_START_REGISTRATION = 0x80000,
  SVC_START_DR_MODE = 0x100000,
  SVC_START_FORCED_SECONDARY = 0x200000,
  // An application's kernel (an administrator program): its driver manager loads modules on
  // demand but starts none of the profile's instances, and its registration manager registers
  // nothing. The node's services belong to the node's own process.
  SVC_START_APPLICATION = 0x10000000,
  SVC_START_SERVICE_PROCESS = 0x20000000,
  SVC_START_INSTALLER = 0x40000000,
  SVC_START_EMBEDDED = 0x80000000u,  // no environment from the arguments, no log file

  // What the system's programs pass.
  SVC_START_CONSOLE_PROGRAM = 0x3F,
  SVC_START_ADMINISTRATOR = 0x100F0000,  // after SVC_START_CONSOLE_PROGRAM
  SVC_START_SERVICE = 0x200F003F,
  SVC_START_CLIENT_SDK = 0x80200007u,
};

// Starts what the flags select that is not running yet and counts every selected manager
// once. The vector (may be null) holds UTF-8 texts, the program path first; on the first start
// it sets up the command line and the program's path maps. Returns 0 or the status of the
// first failing step; a failing call has undone exactly what it started.
SUP_STATUS SvcInitialize(uint32_t flags, uint32_t argumentCount, const char* const* arguments);
// Lowers the count of every selected manager and stops, in reverse order, those whose count
// reaches 0. Always 0.
SUP_STATUS SvcDeinitialize(uint32_t flags);
// Raises the progress event 0x10001 with the formatted text (cut to 511 bytes). Always 0.
SUP_EXPORT uint32_t SvcInitDeinitMessage(const char* format, ...);

// The global-data lock around updates of the shared fields of the global record. Both 0.
SUP_STATUS SvcLockGlobalData(void);
SUP_STATUS SvcUnlockGlobalData(void);

// The installer's firewall rules; the Linux OS layer answers 105.
SUP_STATUS SvcCreateFirewallRule(const char* program, const char* name);
SUP_STATUS SvcDeleteFirewallRule(const char* program);
