// Internals of service control shared by the portable and the Linux side.
#pragma once

#include <cstdint>

#include "sup/svcctl.h"

enum : uint32_t {
  TRACE_SDR = 22,
  SERVICE_POLL_MS = 500,
  SERVICE_START_WAIT_MS = 60000,  // for the started service to report running
  SERVICE_STOP_WAIT_MS = 60000,   // for a stopping service to report stopped
  SERVICE_TOOL_WAIT_MS = 60000,   // for a system tool run during installation
};

// The service program's file name; a macro text.
constexpr char kServiceProgramName[] = "$prefix$$os$sdr";

// Test points (sup/fault.h) of how long start and stop wait for the service's state; tests
// shorten them before the functions are called, not while they run.
constexpr char kPrvServiceStartWaitPoint[] = "service start wait";
constexpr char kPrvServiceStopWaitPoint[] = "service stop wait";
