// Windows layer: the operating-system calls that act on the machine itself (services, programs
// and commands). Until the Windows build runs its own processes and service control, they
// answer 105 and change nothing, so that the Linux layer beneath never starts a program or
// touches a service of the machine it runs on. The service queries answer as when Windows'
// service control manager cannot be opened.
#include "shell_int.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/svcctl.h"

uint32_t OsdIsServiceInstalled(const char*, const char*) {
  return 0;
}

uint32_t OsdCreateService(const char*, const char*, const char*, const char*, const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdDeleteService(const char*, const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdStartService(const char*, const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdStopServiceEx(const char*, const char*, uint32_t) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdStopService(const char*, const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdTerminateService(const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdGetServiceStatus(const char*, const char*, uint32_t*) {
  return SVC_OK;
}

uint32_t OsdGetServiceStartType(const char*, const char*, uint32_t* startType) {
  if (startType != nullptr) *startType = 0;
  return SVC_OK;
}

uint32_t OsdSetServiceStartType(const char*, const char*, uint32_t) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdStartProcess(const char* const*, uint32_t*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdStartProcessEx(const char* const*, uint32_t, uint32_t*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdExecuteShellCommandExEx(const char*, uint32_t, uint32_t, SVC_SHELL_CANCEL_CALLBACK,
                                    SVC_VARIANT*, uint32_t*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdExecuteShellCommandEx(const char*, uint32_t, uint32_t) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdExecuteShellCommand(const char*, uint32_t) {
  return SVC_NOT_SUPPORTED;
}
