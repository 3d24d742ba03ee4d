// Internal side of the macro manager: its start and stop, and the bound on nested lookups.
#pragma once

#include <cstdint>

// A replacement is expanded in turn, so values may hold placeholders; lookups nested this
// deep find nothing, so a value that refers to itself ends with its placeholder left as it is.
enum : uint32_t { MACRO_DEPTH_LIMIT = 8 };
// Lookups of one expansion call, nested ones included: values that each name themselves many
// times would otherwise multiply the work at every level.
enum : uint32_t { MACRO_LOOKUP_LIMIT = 4096 };

// Creates the global context and pins it for the manager's lifetime.
[[nodiscard]] uint32_t PrvInitMacroManager(void);
// Releases the global context and every macro context still allocated; 0.
uint32_t PrvDeinitMacroManager(void);
