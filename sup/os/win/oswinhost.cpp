// Windows layer: the operating-system calls that start programs and commands. Until the Windows
// build runs its own processes, they answer 105 and change nothing, so that the Linux layer
// beneath never starts a program of the machine it runs on.
#include "shell_int.h"
#include "sup/shell.h"
#include "sup/status.h"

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
