// A loopback port of the test's own: one nobody holds now, picked at random below the
// system's ephemeral range so that parallel tests rarely meet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace kernel_tree {

// Whether nobody holds the loopback port now (0: let the system pick one); the port it
// holds, or 0 when the bind failed.
inline uint32_t ProbePort(uint32_t wanted) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(wanted));
  socklen_t length = sizeof address;
  uint32_t port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(probe);
  return port;
}

// A loopback port that nobody listens on now. The probe lets the port go before the node
// binds it, so it is taken below the range the system hands out to outgoing connections: a
// port from there could go to another test's connection in between. Each pick is random, so
// that tests side by side seldom try the same one.
inline uint32_t FreePort() {
  constexpr uint32_t kLowest = 10000;
  uint32_t ephemeral = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> ephemeral)) ephemeral = 32768;
  if (ephemeral > kLowest + 1000) {
    std::mt19937 pick(std::random_device{}() ^ static_cast<uint32_t>(getpid()));
    std::uniform_int_distribution<uint32_t> ports(kLowest, ephemeral - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const uint32_t port = ProbePort(ports(pick));
      if (port != 0) return port;
    }
  }
  return ProbePort(0);
}

// The loopback address of the port.
inline sockaddr_in LoopbackAddress(uint32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Whether something listens on the loopback port now.
inline bool AcceptsConnections(uint32_t port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const sockaddr_in address = LoopbackAddress(port);
  const bool connected =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

// A listener of this process on the loopback port, as another process holding a node's port;
// -1 when it could not be had.
inline int ListenOn(uint32_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const sockaddr_in address = LoopbackAddress(port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

}  // namespace kernel_tree
