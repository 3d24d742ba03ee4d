// The world's side of the stand-in's Winsock (winsock.h), apart from Winsock's names so that a
// test may use this machine's sockets beside it.
#pragma once

#include "w32sim/win32.h"

// World call: the machine's address list changes. Each socket armed for the change is disarmed
// and, where it asked for FD_ADDRESS_LIST_CHANGE, its message is posted to its window (wParam the
// socket, lParam the event); `posted` counts the messages posted.
W32SIM_API DWORD W32SimChangeAddressList(DWORD* posted);
// How many sockets are open, and how many starts the library has had without their clean-up.
W32SIM_API uint32_t W32SimSocketCount(void);
W32SIM_API uint32_t W32SimWinsockStarts(void);
