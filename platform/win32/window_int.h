// The windows' side of PostMessageW, which also reaches the process table's windows.
#pragma once

#include "w32sim/window.h"

namespace w32sim {

// Queues the message for the thread of a window of this process; false for a window that is
// none of these.
bool PostToOwnWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The id of the thread that owns a window of this process; false for a window that is none.
bool OwnWindowThread(HWND window, DWORD* thread);

}  // namespace w32sim
