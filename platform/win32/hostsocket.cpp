// This machine's socket calls beneath the stand-in's Winsock.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hostsocket_int.h"

namespace w32sim {

int OpenHostSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

bool SetHostNonBlocking(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

void CloseHostSocket(int descriptor) {
  ::close(descriptor);
}

}  // namespace w32sim
