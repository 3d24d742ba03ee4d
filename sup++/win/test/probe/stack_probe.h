// A library of known functions for the stack walk's tests: its exported function calls back
// through one of its own that it does not export.
#pragma once

namespace stack_probe {

// Calls `raise(argument)` from stack_probe's own Raise, which this function calls.
__attribute__((visibility("default"))) void Caller(void (*raise)(void*), void* argument);

}  // namespace stack_probe
