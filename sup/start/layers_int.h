// Start-up rows that the layers above the kernel serve: the class layer's globals and profile
// manager, the catalog client's built-in classes and the script engine's host modules. The
// kernel starts nothing of those layers by name; each hands its rows over when the library
// loads, and a row nobody registered starts and stops nothing.
#pragma once

#include <cstdint>

enum PRV_LAYER_ROW : uint32_t {
  PRV_ROW_CLASS_GLOBALS = 0,
  PRV_ROW_PROFILE_MANAGER = 1,
  PRV_ROW_CLIENT_CLASSES = 2,
  PRV_ROW_SCRIPT_MODULES = 3,
  PRV_LAYER_ROW_COUNT = 4,
};

typedef uint32_t (*PRV_LAYER_START)(void);
typedef uint32_t (*PRV_LAYER_STOP)(void);

// Installs the row's calls (nulls clear it). Called while the library loads, before any
// kernel start; a later call replaces the row for the next start.
void PrvRegisterStartupRow(PRV_LAYER_ROW row, PRV_LAYER_START start, PRV_LAYER_STOP stop);

// Raise and lower the counts of the managers that `bits` selects in a running kernel, as
// SvcInitialize and SvcDeinitialize do, for a layer that adds managers from inside (the script
// engine's system module): the kernel's start flags and mode bits stay those of its program's
// start, and the mode bits in `bits` select nothing. A failed start undoes what it counted.
// Without running basic services both do nothing and answer 0.
uint32_t PrvStartManagerBits(uint32_t bits);
uint32_t PrvStopManagerBits(uint32_t bits);
