// Windows layer: the operating-system calls that start a program by its argument vector. Until
// the Windows build starts them as its own processes, they answer 105 and change nothing, so
// that the Linux layer beneath never starts a program of the machine it runs on.
#include "shell_int.h"
#include "sup/status.h"

uint32_t OsdStartProcess(const char* const*, uint32_t*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdStartProcessEx(const char* const*, uint32_t, uint32_t*) {
  return SVC_NOT_SUPPORTED;
}
