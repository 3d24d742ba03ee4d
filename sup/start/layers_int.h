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
