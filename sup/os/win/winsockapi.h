// The Windows layer's way to Winsock, as the build's system offers it (on this machine the
// stand-in, platform/win32). Apart from winapi.h: Winsock's names are also those of this
// machine's socket header, which tests include beside winapi.h.
#pragma once

#include <w32sim/winsock.h>

#include "winapi.h"
