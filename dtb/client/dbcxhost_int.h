// Internal side of the object monitors: the timer routine, called by tests for a tick.
#pragma once

#include <cstdint>

#include "sup/variant.h"

// One tick: re-reads every watched object while the monitor's instance (if any) runs and calls
// the callback for each that changed. Always 0, so the timer keeps running.
uint32_t LclMonitorService(uint32_t elapsed, SVC_VARIANT* arguments);
