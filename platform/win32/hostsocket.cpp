// This machine's socket calls beneath the stand-in's Winsock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "hostsocket_int.h"

namespace w32sim {

namespace {

// Address and port are copied without ntohl or htons because HostAddress already holds them in
// network order; a caller with a host-order port must swap it first.
sockaddr_in ToSystem(HostAddress address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = address.address;
  out.sin_port = address.port;
  return out;
}

HostAddress FromSystem(const sockaddr_in& in) {
  return HostAddress{in.sin_addr.s_addr, in.sin_port};
}

// Repeats a system call for as long as a signal interrupts it. The result keeps the call's own
// type, so the long count of a send is not narrowed to int. It suits only calls that can simply be
// issued again, which is why connect stays outside it.
template <typename Call>
auto Retried(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Windows paces nothing over loopback. This machine's pacing congestion control (BBR, where the
// system chose it) would space a large packet's sends by a rate it estimates low across the
// pauses of a request's service, so a connection whose peer is on this machine takes a
// loss-based one the process may choose, else keeps the system's.
constexpr const char* kLoopbackCongestionControls[] = {"cubic", "reno"};

// Needs a connected socket, since both ends' addresses decide the case. It is best effort: where
// an address cannot be read or no name is accepted, the connection goes on with the control it
// had.
void UseLoopbackCongestionControl(int descriptor) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    return;
  }
  const bool loopback = (ntohl(remote.sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
  if (!loopback && remote.sin_addr.s_addr != local.sin_addr.s_addr) return;
  for (const char* name : kLoopbackCongestionControls) {
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_CONGESTION, name,
                     static_cast<socklen_t>(std::strlen(name))) == 0) {
      return;
    }
  }
}

// Connect serves datagram sockets too, and the TCP option is meant for streams alone. A failed
// query counts as no stream.
bool IsStream(int descriptor) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// The monotonic clock does not jump when the wall clock is set, so a wait's deadline stays right.
int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int OpenHostSocket(int family, int type, int protocol) {
  // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
  // exec could inherit the descriptor.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

bool SetHostNonBlocking(int descriptor, bool nonBlocking) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  // The flags are read first and written back with one bit changed, so the other status flags
  // survive.
  return ::fcntl(descriptor, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

void CloseHostSocket(int descriptor) {
  ::close(descriptor);
}

int BindHostSocket(int descriptor, HostAddress local) {
  const int on = 1;
  // This has to come before bind, which is where the system consults the option.
  if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
  const sockaddr_in address = ToSystem(local);
  return ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int ListenHostSocket(int descriptor, int backlog) {
  return ::listen(descriptor, backlog);
}

int AcceptHostSocket(int descriptor, HostAddress* peer) {
  sockaddr_in remote{};
  socklen_t length = sizeof remote;
  // On Linux the accepted socket does not inherit O_NONBLOCK, so it starts out blocking whatever
  // the listener's mode is.
  const int accepted = Retried([&] {
    return ::accept4(descriptor, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
  });
  if (accepted >= 0 && peer != nullptr) *peer = FromSystem(remote);
  if (accepted >= 0) UseLoopbackCongestionControl(accepted);
  return accepted;
}

int ConnectHostSocket(int descriptor, HostAddress peer) {
  const sockaddr_in remote = ToSystem(peer);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    if (IsStream(descriptor)) UseLoopbackCongestionControl(descriptor);
    return 0;
  }
  // Any other error goes straight to the caller, including EINPROGRESS from a non-blocking socket.
  // An interrupted connect must not be issued again, as the second call would report EALREADY
  // instead of the outcome.
  if (errno != EINTR) return -1;
  // An interrupted connect goes on in the background: its outcome shows once it is writable.
  pollfd entry{descriptor, POLLOUT, 0};
  if (Retried([&] { return ::poll(&entry, 1, -1); }) < 0) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error == 0 && IsStream(descriptor)) UseLoopbackCongestionControl(descriptor);
  if (error == 0) return 0;
  // SO_ERROR hands the outcome over as a value, so it is moved to errno, and a refused connection
  // looks the same here as from an uninterrupted connect.
  errno = error;
  return -1;
}

// With a null `to` the socket must already be connected. Repeating after EINTR sends nothing
// twice, because that error means no byte was taken. The count may be below `length`, and the
// caller has to send the rest.
long SendHostSocket(int descriptor, const void* data, size_t length, int flags,
                    const HostAddress* to) {
  if (to == nullptr) {
    return Retried([&] { return ::send(descriptor, data, length, flags | MSG_NOSIGNAL); });
  }
  const sockaddr_in remote = ToSystem(*to);
  return Retried([&] {
    return ::sendto(descriptor, data, length, flags | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  });
}

long RecvHostSocket(int descriptor, void* buffer, size_t length, int flags, HostAddress* from) {
  sockaddr_in remote{};
  socklen_t size = sizeof remote;
  const long got = Retried([&] {
    return ::recvfrom(descriptor, buffer, length, flags, reinterpret_cast<sockaddr*>(&remote),
                      &size);
  });
  // For a connected stream the system need not fill in the sender, and `from` then receives the
  // zeroed address and port.
  if (got >= 0 && from != nullptr) *from = FromSystem(remote);
  return got;
}

int ShutdownHostSocket(int descriptor, int how) {
  return ::shutdown(descriptor, how);
}

// After a bind to port 0 this yields the port the system picked.
int LocalHostAddress(int descriptor, HostAddress* local) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  *local = FromSystem(address);
  return 0;
}

int QueuedHostBytes(int descriptor, int* count) {
  return ::ioctl(descriptor, FIONREAD, count);
}

int SetHostOption(int descriptor, HostOption option, int value) {
  int level = SOL_SOCKET;
  // The initial level and name already describe kReuse, so its case only breaks; kNoDelay is the
  // one option that changes the level.
  int name = SO_REUSEADDR;
  switch (option) {
    case HostOption::kReuse:
      break;
    case HostOption::kKeepAlive:
      name = SO_KEEPALIVE;
      break;
    case HostOption::kBroadcast:
      name = SO_BROADCAST;
      break;
    case HostOption::kSendBuffer:
      name = SO_SNDBUF;
      break;
    case HostOption::kReceiveBuffer:
      name = SO_RCVBUF;
      break;
    case HostOption::kNoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
  }
  return ::setsockopt(descriptor, level, name, &value, sizeof value);
}

int SetHostTimeout(int descriptor, bool send, uint32_t milliseconds) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // 1500 ms becomes 1 second and 500000 microseconds; the remainder is at most 999, which keeps
  // tv_usec below a million.
  value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
  return ::setsockopt(descriptor, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &value,
                      sizeof value);
}

// The result fields are written only after poll has found something: on a time-out, or when poll
// itself fails, they keep their old values.
int WaitHostSockets(HostWait* entries, size_t count, int64_t milliseconds) {
  std::vector<pollfd> polled(count);
  for (size_t i = 0; i < count; ++i) {
    const short events =
        static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0) |
                           (entries[i].except ? POLLPRI : 0));
    polled[i] = pollfd{entries[i].descriptor, events, 0};
  }
  const int64_t deadline = milliseconds < 0 ? 0 : MonotonicMilliseconds() + milliseconds;
  int found = 0;
  for (;;) {
    int slice = -1;
    if (milliseconds >= 0) {
      const int64_t left = deadline - MonotonicMilliseconds();
      // The remaining time is worked out anew on each pass, so signals do not lengthen the wait.
      // Poll takes an int, so 3,000,000,000 ms is first waited as INT_MAX and the loop then
      // continues with the rest.
      slice = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    found = ::poll(polled.data(), polled.size(), slice);
    if (found > 0) break;
    if (found < 0 && errno != EINTR) return -1;
    // An empty poll ends the wait only when its slice was not the clamped one and the deadline has
    // passed. With `milliseconds` 0 the slice is 0, and one pass looks without waiting.
    if (found == 0 && slice >= 0 && slice < INT_MAX && MonotonicMilliseconds() >= deadline) {
      return 0;
    }
  }
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    const short got = polled[i].revents;
    // One descriptor that is not open fails the whole wait. Poll reports it in revents and not
    // through errno, so errno is set here.
    if ((got & POLLNVAL) != 0) {
      errno = ENOTSOCK;
      return -1;
    }
    // A closed or failed socket reads as readable, as on Windows, where its recv then reports it.
    entries[i].readable = entries[i].read && (got & (POLLIN | POLLHUP | POLLERR)) != 0;
    entries[i].writable = entries[i].write && (got & (POLLOUT | POLLERR)) != 0;
    entries[i].failed = entries[i].except && (got & POLLPRI) != 0;
    // Conditions are counted, not entries: a socket both readable and writable adds 2.
    ready +=
        (entries[i].readable ? 1 : 0) + (entries[i].writable ? 1 : 0) + (entries[i].failed ? 1 : 0);
  }
  return ready;
}

int ResolveHostName(const char* name, uint32_t* addresses, size_t capacity, char* canonical,
                    size_t nameSize) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* results = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &results) != 0) return -1;
  size_t found = 0;
  for (const addrinfo* at = results; at != nullptr && found < capacity; at = at->ai_next) {
    if (at->ai_family != AF_INET) continue;
    addresses[found++] = reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr;
  }
  const char* given = results->ai_canonname != nullptr ? results->ai_canonname : name;
  // `nameSize` must be at least 1, for the terminator. With 8, "localhost" is cut to "localho".
  // The copy comes before freeaddrinfo because `given` may point into the results.
  const size_t length = std::min(std::strlen(given), nameSize - 1);
  std::memcpy(canonical, given, length);
  canonical[length] = '\0';
  ::freeaddrinfo(results);
  return found == 0 ? -1 : static_cast<int>(found);
}

bool ParseHostDotted(const char* text, uint32_t* address) {
  in_addr parsed{};
  if (::inet_aton(text, &parsed) == 0) return false;
  *address = parsed.s_addr;
  return true;
}

}  // namespace w32sim
