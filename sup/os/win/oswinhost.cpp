// Windows layer: the operating-system calls that act on the machine itself (a service's
// creation and deletion, programs and commands). Until the Windows build creates services and
// runs its own processes, they answer 105 and change nothing, so that the Linux layer beneath
// never starts a program or touches a service of the machine it runs on.
#include "shell_int.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/svcctl.h"

uint32_t OsdCreateService(const char*, const char*, const char*, const char*, const char*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdDeleteService(const char*, const char*) {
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
