// The script module "rpt" of the console administrator: a small status window in which a
// report script shows what it does and how far it got, and from which Escape stops it.
#pragma once

#include <cstdint>

// Registered for the program's life, after the kernel started and before it stops.
uint32_t PrvRptInit();
uint32_t PrvRptDeinit();
