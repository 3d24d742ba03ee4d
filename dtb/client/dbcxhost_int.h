// Internal side of the object monitors: the timer routine, called by tests for a tick.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/netaddr.h"
#include "sup/variant.h"

// One tick: re-reads every watched object while the monitor's instance (if any) runs and calls
// the callback for each that changed. Always 0, so the timer keeps running.
uint32_t LclMonitorService(uint32_t elapsed, SVC_VARIANT* arguments);

// The address record of a machine's address property (DTB_PROPERTY_ADDRESS_BYTES), field by
// field.
_tagSYSADR PrvGetMachineAddress(const uint8_t* property);

// Hands a freshly opened connection to machine `hostId` to the prover set with
// EntSetHostProver, if any: 0 when there is none or it accepts; a refusal releases the
// connection, sets it to 0 and is returned.
[[nodiscard]] uint32_t PrvBindObjectConnection(const SVC_GUID& hostId, SVC_HANDLE* connection);
