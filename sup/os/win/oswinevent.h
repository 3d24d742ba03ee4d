// The OS event watcher's window procedure, apart so that a fuzz target drives it with any
// message.
#pragma once

#include "winsockapi.h"

namespace oswin {

// The watcher's first step: registers the network-change message and keeps its number (none
// when the registration failed, and no message is taken for it then).
void RegisterNetChangeMessage();

// Turns the hidden window's messages into the kernel's system events; traced on the window
// message class. A device arrival or removal carries its notification header in `lParam`, as
// Windows sends it.
LRESULT EventWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace oswin
