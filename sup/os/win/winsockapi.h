// The Windows layer's way to Winsock, as the build's system offers it (on this machine the
// stand-in, platform/win32). Apart from winapi.h: Winsock's names are also those of this
// machine's socket header, which tests include beside winapi.h. The calls whose names this
// machine's C library has too (socket, bind, send, select, ...) and their records are reached
// as ws::socket and so on, so that they never take the process's own socket calls.
#pragma once

#include <w32sim/winsock.h>

#include "winapi.h"

namespace ws = w32sim::ws;
