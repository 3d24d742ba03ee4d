// Status codes of the script engine, named once. They follow the kernel's own codes
// (sup/status.h) and are shown after the letters "C" (compile) and "R" (run) in error lines.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCR_NO_MODULE_SLOT = 2527,  // all 32 module slots are taken
  SCR_NO_MODULE = 2528,       // no registered module of that name
  SCR_NO_OBJECT = 2531,       // no object where one is needed
  SCR_NO_CLASS = 2532,        // no registered class of that name
  SCR_NO_MEMBER = 2533,       // the class has no member of that name
};
