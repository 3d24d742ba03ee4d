// The process table's internals, for the window calls of other parts of the stand-in.
#pragma once

#include "w32sim/process.h"

namespace w32sim {

// A WM_CLOSE posted to a window of the table: a window that closes ends its process. False for a
// window the table does not hold.
bool CloseProcessWindow(HWND window);
// The id of a process handle's process; false for a handle that is none.
bool ProcessOfHandle(HANDLE handle, DWORD* id);

}  // namespace w32sim
