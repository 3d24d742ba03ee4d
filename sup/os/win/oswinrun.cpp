// Windows layer: programs run by their argument vector, as on Linux, over this layer's start,
// wait and release of a process; a cancelled or overdue program is terminated.
#include "runprogram.h"
#include "sup/osdproc.h"

uint32_t SvcExtRunProgramEx(const char* const* arguments, uint32_t wait,
                            SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                            uint32_t* returnCode) {
  return osrun::RunProgramEx(arguments, wait, cancel, data, returnCode);
}

uint32_t SvcExtRunProgram(const char* const* arguments, uint32_t wait, uint32_t* returnCode) {
  return osrun::RunProgram(arguments, wait, returnCode);
}
