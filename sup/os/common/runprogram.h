// A program run by its argument vector and waited for, or let go: the same on both OS layers,
// over each layer's own start, wait and release of a process by its id.
#pragma once

#include <cstdint>

#include "shell_int.h"
#include "sup/status.h"

namespace osrun {

// SvcExtRunProgramEx: a wait is required; the cancel is asked between the wait's steps.
inline uint32_t RunProgramEx(const char* const* arguments, uint32_t wait,
                             SVC_SHELL_CANCEL_CALLBACK cancel, SVC_VARIANT* data,
                             uint32_t* returnCode) {
  if (wait == 0) return SVC_BAD_ARGUMENT;
  uint32_t processId = 0;
  const uint32_t status = OsdStartProcess(arguments, &processId);
  if (status != SVC_OK) return status;
  return LclWaitForProcess(processId, wait, cancel, data, returnCode);
}

// SvcExtRunProgram: without a wait the program runs on alone.
inline uint32_t RunProgram(const char* const* arguments, uint32_t wait, uint32_t* returnCode) {
  if (wait != 0) return RunProgramEx(arguments, wait, nullptr, nullptr, returnCode);
  uint32_t processId = 0;
  const uint32_t status = OsdStartProcess(arguments, &processId);
  if (status != SVC_OK) return status;
  LclReleaseProcess(processId);
  return SVC_OK;
}

}  // namespace osrun
