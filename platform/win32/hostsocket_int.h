// This machine's sockets beneath the stand-in's Winsock, apart from it: the system's socket
// header and Winsock's names cannot meet in one file.
#pragma once

namespace w32sim {

// A socket of the address family, type and protocol, close-on-exec; -1 with errno on failure.
int OpenHostSocket(int family, int type, int protocol);
// Makes it non-blocking; false with errno on failure.
bool SetHostNonBlocking(int descriptor);
void CloseHostSocket(int descriptor);

}  // namespace w32sim
