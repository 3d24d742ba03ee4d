// Internal side of the object monitors: the timer routine, called by tests for a tick.
#pragma once

#include <cstdint>

#include "sup/netaddr.h"
#include "sup/variant.h"

// One tick: re-reads every watched object while the monitor's instance (if any) runs and calls
// the callback for each that changed. Always 0, so the timer keeps running.
uint32_t LclMonitorService(uint32_t elapsed, SVC_VARIANT* arguments);

// The address record of a machine's address property (DTB_PROPERTY_ADDRESS_BYTES), field by
// field.
_tagSYSADR PrvGetMachineAddress(const uint8_t* property);
