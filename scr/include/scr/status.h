// Status codes of the script engine, named once. They follow the kernel's own codes
// (sup/status.h) and are shown after the letters "C" (compile) and "R" (run) in error lines.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCR_SYNTAX_ERROR = 2500,      // a syntax error; a name that cannot stand where it is used
  SCR_STACK_FULL = 2503,        // a push with the stack full, or one exception level too many
  SCR_STACK_EMPTY = 2504,       // a pop below the current frame's locals
  SCR_WRONG_TYPE = 2506,        // an operand of the wrong type; a callee that is not callable
  SCR_NO_CODE = 2507,           // a context without code
  SCR_BAD_ADDRESS = 2514,       // an invalid address; a parameter or local outside its frame
  SCR_BAD_INSTRUCTION = 2517,   // opcode 0, above 69, or an instruction index past the code
  SCR_BAD_INDEX = 2519,         // an array index outside the array
  SCR_UNCAUGHT = 2521,          // a non-zero error thrown with no exception level open
  SCR_NO_DO_LOOP = 2525,        // scripts have no do loop
  SCR_NO_FRAME = 2526,          // no call frame where one is needed; a level closed not open
  SCR_NO_MODULE_SLOT = 2527,  // all 32 module slots are taken
  SCR_NO_MODULE = 2528,       // no registered module of that name
  SCR_NO_OBJECT = 2531,       // no object where one is needed
  SCR_NO_CLASS = 2532,        // no registered class of that name
  SCR_NO_MEMBER = 2533,       // the class has no member of that name
  SCR_REFERENCE_LOOP = 2529,  // a reference that leads to another reference
  SCR_NO_MODULE_MEMBER = 2534,  // the module has no member of that name
  SCR_NOT_IN_MAP = 2539,        // a text not in a value map, or a value without text
};
