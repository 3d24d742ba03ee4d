// The machine information dump written into the trace log for support cases, and the probe
// of the computer's manufacturer and model.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  MACHINE_TEXT_BYTES = 256,
};

// Collects the machine's description and writes it to the trace log (class CRITICAL); 0.
// Run it as the work item "Dump Machine Info"; its argument is not used.
SUP_EXPORT uint32_t PrvDumpMachineInfo(void);

// Reads manufacturer and model from the firmware tables, or from the appliance's product file
// where there is one; the status of starting the firmware-table reader.
SUP_STATUS PrvGetComputerModel(void);
// What the last probe found (empty before the first); texts of at most 255 bytes.
SUP_EXPORT const char* PrvGetComputerManufacturer(void);
SUP_EXPORT const char* PrvGetComputerModelName(void);
