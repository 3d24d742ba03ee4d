// The stand-in's Winsock (winsock.h): the library's starts, and the sockets by handle under one
// lock, a leaf of the stand-in's locks (the world lock is only taken before it, to log a call).
// A socket's handle is its descriptor on this machine. Calls that block (accept, connect, send,
// receive, select) run without the lock, on the descriptor they found under it.
#include "w32sim/winsock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hostsocket_int.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr WORD kHighestVersion = MAKEWORD(2, 2);
constexpr DWORD kProtocolNotSupported = 10043;

struct Socket {
  int descriptor = -1;
  // Kept in step with the descriptor's own mode. It decides whether FailFromHost reports a
  // time-out or a would-block, and whether WSAIoctl may arm the socket.
  bool nonBlocking = false;
  // The target, message and event mask set by WSAAsyncSelect. Each call replaces the earlier set.
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  // Set by WSAIoctl and cleared by the next address list change, so one request yields at most one
  // message.
  bool armed = false;
};

struct Winsock {
  std::mutex lock;
  // WSAStartup calls not yet matched by WSACleanup. Opening, finding and closing a socket fail
  // with WSANOTINITIALISED while it is zero.
  uint32_t starts = 0;
  // The key equals the descriptor. The machine reuses descriptor numbers, so an entry has to go
  // when its descriptor is closed.
  std::map<SOCKET, Socket> sockets;
};

Winsock& State() {
  static Winsock* const state = new Winsock;
  return *state;
}

int Fail(DWORD error) {
  SetLastError(error);
  // SOCKET_ERROR is -1, which becomes INVALID_SOCKET when a function returning SOCKET hands it on.
  return SOCKET_ERROR;
}

DWORD Enter(const char* call) {
  // Held just for the logging call and released before the caller takes the socket lock, which
  // keeps the order of the locks.
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EnterCall(call);
}

// This machine's error of a socket call as Winsock names it.
DWORD SocketError(int error) {
  struct Pair {
    int host;
    DWORD winsock;
  };
  // Several host errors may share one Winsock error: EMFILE and ENFILE both become WSAEMFILE, and
  // EPIPE is reported as a reset connection.
  static constexpr Pair kErrors[] = {
      {EMFILE, WSAEMFILE},
      {ENFILE, WSAEMFILE},
      {EPROTONOSUPPORT, kProtocolNotSupported},
      {EPROTOTYPE, kProtocolNotSupported},
      {EINTR, WSAEINTR},
      {EBADF, WSAENOTSOCK},
      {ENOTSOCK, WSAENOTSOCK},
      {EACCES, WSAEACCES},
      {EPERM, WSAEACCES},
      {EFAULT, WSAEFAULT},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EALREADY, WSAEALREADY},
      {EMSGSIZE, WSAEMSGSIZE},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ENOBUFS, WSAENOBUFS},
      {ENOMEM, WSAENOBUFS},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ESHUTDOWN, WSAESHUTDOWN},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
  };
  for (const Pair& pair : kErrors) {
    if (pair.host == error) return pair.winsock;
  }
  // An error outside the table is reported as an invalid argument, so a failure does not turn into
  // success.
  return WSAEINVAL;
}

// Versions compare major first: the low byte.
uint32_t Order(WORD version) {
  // Swaps the two bytes. Version 1.3 is the word 0x0301 and becomes 0x0103, which sorts below 2.2
  // at 0x0202. Comparing the raw words would put it above.
  return static_cast<uint32_t>((version & 0xFF) << 8 | version >> 8);
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  // Errors are returned directly rather than through the last error, because Winsock's last error
  // is not available before a successful start.
  if (data == nullptr) return static_cast<int>(WSAEINVAL);
  if (const DWORD error = Enter("WSAStartup")) return static_cast<int>(error);
  if ((version & 0xFF) == 0) return static_cast<int>(WSAVERNOTSUPPORTED);
  *data = WSADATA{};
  // Settles on the lower of the two versions: a request for 1.1 gets 1.1, and one for 3.0 gets 2.2
  // and still succeeds.
  data->wVersion = Order(version) > Order(kHighestVersion) ? kHighestVersion : version;
  data->wHighVersion = kHighestVersion;
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Counted once nothing can fail any more, so a failed start needs no cleanup.
  ++state.starts;
  return 0;
}

int WSACleanup(void) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Refusing at zero keeps the unsigned counter from wrapping round.
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  --state.starts;
  return 0;
}

namespace {

// A socket of the call, logged under its own name.
SOCKET OpenSocket(const char* call, int family, int type, int protocol) {
  // Unsupported arguments are refused before Enter, so such a call is not logged and takes no
  // injected fault.
  if (family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return Fail(WSAEINVAL);
  if (const DWORD error = Enter(call)) return Fail(error);
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Checked before the descriptor is opened, so this failure leaves nothing to close.
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  // Winsock's family, type and protocol numbers are this machine's.
  const int descriptor = OpenHostSocket(family, type, protocol);
  // errno is read at once, before another call can change it.
  if (descriptor < 0) return Fail(SocketError(errno));
  const auto handle = static_cast<SOCKET>(descriptor);
  // Assigning a fresh record resets the mode and the notification fields, should an entry of that
  // number still be there.
  state.sockets[handle] = Socket{};
  state.sockets[handle].descriptor = descriptor;
  return handle;
}

}  // namespace

SOCKET WSASocketW(int family, int type, int protocol, WSAPROTOCOL_INFOW* information, GROUP group,
                  DWORD) {
  // Protocol records and socket groups are not supported. The flags parameter is unnamed and has
  // no effect.
  if (information != nullptr || group != 0) return Fail(WSAEINVAL);
  return OpenSocket("WSASocketW", family, type, protocol);
}

int closesocket(SOCKET socket) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  const auto found = state.sockets.find(socket);
  if (found == state.sockets.end()) return Fail(WSAENOTSOCK);
  // Closing and erasing share one hold of the lock. Otherwise a new socket given the same
  // descriptor number could be entered in between and then have its entry erased.
  CloseHostSocket(found->second.descriptor);
  state.sockets.erase(found);
  return 0;
}

int WSAAsyncSelect(SOCKET socket, HWND window, UINT message, long events) {
  // The address list change is the one event supported. A mask with another bit fails, and a mask
  // of zero passes and cancels the notification.
  if ((events & ~FD_ADDRESS_LIST_CHANGE) != 0) return Fail(WSAEINVAL);
  if (const DWORD error = Enter("WSAAsyncSelect")) return Fail(error);
  // The window is checked before the socket lock is taken. With no events the handle is not looked
  // at, so null will do for a cancel.
  if (events != 0 && IsWindow(window) == FALSE) return Fail(WSAEINVAL);
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  const auto found = state.sockets.find(socket);
  if (found == state.sockets.end()) return Fail(WSAENOTSOCK);
  // The call makes the socket non-blocking, as on Windows, and does so even when it cancels. The
  // table is changed only after the host accepted the mode.
  if (!SetHostNonBlocking(found->second.descriptor)) return Fail(SocketError(errno));
  found->second.nonBlocking = true;
  found->second.window = window;
  found->second.message = message;
  found->second.events = events;
  return 0;
}

int WSAIoctl(SOCKET socket, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
             DWORD outputSize, DWORD* returned, WSAOVERLAPPED* overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  // Only the plain request for an address list change is handled, with no buffers, overlapped
  // record or completion routine.
  if (code != SIO_ADDRESS_LIST_CHANGE || input != nullptr || inputSize != 0 || output != nullptr ||
      outputSize != 0 || overlapped != nullptr || completion != nullptr) {
    return Fail(WSAEINVAL);
  }
  if (const DWORD error = Enter("WSAIoctl")) return Fail(error);
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  const auto found = state.sockets.find(socket);
  if (found == state.sockets.end()) return Fail(WSAENOTSOCK);
  if (returned != nullptr) *returned = 0;
  // On a blocking socket this request would have to wait for the change, so it is refused and the
  // socket stays unarmed.
  if (!found->second.nonBlocking) return Fail(WSAEOPNOTSUPP);
  found->second.armed = true;
  // Here WSAEWOULDBLOCK means that the request is pending, not that it failed: the socket is armed
  // and W32SimChangeAddressList answers it.
  return Fail(WSAEWOULDBLOCK);
}

namespace {

// What a call needs of a socket, found under the lock: its descriptor and whether it blocks.
struct Found {
  int descriptor = -1;
  bool nonBlocking = false;
};

// The socket of a handle, with the call logged and its injected fault taken; false with the
// last error set when there is none.
bool FindSocket(const char* call, SOCKET handle, Found* found) {
  // Logging comes first, so calls on unknown handles appear in the log as well.
  if (const DWORD error = Enter(call)) {
    SetLastError(error);
    return false;
  }
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) {
    SetLastError(WSANOTINITIALISED);
    return false;
  }
  const auto at = state.sockets.find(handle);
  if (at == state.sockets.end()) {
    SetLastError(WSAENOTSOCK);
    return false;
  }
  // The values are copied out, as the entry may be erased by closesocket once the lock is
  // released.
  found->descriptor = at->second.descriptor;
  found->nonBlocking = at->second.nonBlocking;
  return true;
}

// The failure of a call on a socket: a blocking call that its time-out ended timed out, a
// non-blocking one would have blocked.
int FailFromHost(const Found& found) {
  // Saved first, so that nothing done later in this function can alter it.
  const int error = errno;
  // For example, a recv that runs into its SO_RCVTIMEO on a blocking socket ends with EAGAIN and
  // is reported as WSAETIMEDOUT.
  if ((error == EAGAIN || error == EWOULDBLOCK) && !found.nonBlocking) {
    return Fail(WSAETIMEDOUT);
  }
  return Fail(SocketError(error));
}

SOCKET Register(int descriptor) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  const auto handle = static_cast<SOCKET>(descriptor);
  // Replaces a leftover entry of the same number, so an accepted socket starts as blocking and
  // without notifications.
  state.sockets[handle] = Socket{};
  state.sockets[handle].descriptor = descriptor;
  return handle;
}

// An IPv4 address of a call, or false with WSAEFAULT or WSAEAFNOSUPPORT set.
bool TakeAddress(const ws::sockaddr* address, int length, HostAddress* out) {
  // The length is checked before the copy below, which reads a whole sockaddr_in. A longer length
  // is accepted and the rest ignored.
  if (address == nullptr || length < static_cast<int>(sizeof(ws::sockaddr_in))) {
    SetLastError(WSAEFAULT);
    return false;
  }
  ws::sockaddr_in in{};
  // Copying into a local record avoids reading the caller's bytes through a pointer of another
  // type or alignment.
  std::memcpy(&in, address, sizeof in);
  if (in.sin_family != AF_INET) {
    SetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  *out = HostAddress{in.sin_addr.s_addr, in.sin_port};
  return true;
}

// Fills a caller's address record, as far as its length lets; false with WSAEFAULT when it is
// too short.
bool GiveAddress(HostAddress address, ws::sockaddr* out, int* length) {
  // A null address means that the caller does not want it, which counts as success.
  if (out == nullptr) return true;
  if (length == nullptr || *length < static_cast<int>(sizeof(ws::sockaddr_in))) {
    SetLastError(WSAEFAULT);
    return false;
  }
  ws::sockaddr_in in{};
  in.sin_family = AF_INET;
  // Port and address are copied as they are, with no change of byte order here or in TakeAddress.
  in.sin_port = address.port;
  in.sin_addr.s_addr = address.address;
  // The length was checked against the full record, so the copy fits. The caller's length is then
  // set to the size written.
  std::memcpy(out, &in, sizeof in);
  *length = sizeof in;
  return true;
}

// A host name's record, one per thread as Windows keeps it; plain data, so nothing runs at the
// thread's end.
constexpr size_t kHostAddresses = 16;
// The entry and the list hold pointers into this same record, so it must not be copied or moved
// once filled.
struct HostRecord {
  ws::hostent entry;
  char name[256];
  // Room for the closing null alone, as no aliases are reported.
  char* aliases[1];
  ws::u_long words[kHostAddresses];
  // One slot more than the addresses, for the null that ends the list.
  char* list[kHostAddresses + 1];
};
// The next gethostbyname on the same thread overwrites the record, so callers that need the result
// longer have to copy it.
thread_local HostRecord t_host;

}  // namespace

namespace w32sim::ws {

SOCKET socket(int family, int type, int protocol) {
  return OpenSocket("socket", family, type, protocol);
}

int bind(SOCKET socket, const sockaddr* address, int length) {
  Found found;
  HostAddress local{};
  // The handle is checked before the address, so a call with both wrong reports the handle's
  // error.
  if (!FindSocket("bind", socket, &found)) return SOCKET_ERROR;
  if (!TakeAddress(address, length, &local)) return SOCKET_ERROR;
  if (BindHostSocket(found.descriptor, local) != 0) return FailFromHost(found);
  return 0;
}

int listen(SOCKET socket, int backlog) {
  Found found;
  if (!FindSocket("listen", socket, &found)) return SOCKET_ERROR;
  if (ListenHostSocket(found.descriptor, backlog) != 0) return FailFromHost(found);
  return 0;
}

SOCKET accept(SOCKET socket, sockaddr* address, int* length) {
  Found found;
  if (!FindSocket("accept", socket, &found)) return INVALID_SOCKET;
  // Checked before the connection is taken. Failing afterwards would lose a connection that the
  // caller never got a handle for.
  if (address != nullptr &&
      (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))) {
    SetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  HostAddress peer{};
  // May block, so it runs without the lock and other threads can go on using their sockets.
  const int accepted = AcceptHostSocket(found.descriptor, &peer);
  if (accepted < 0) {
    // Called for the last error it sets. Its int result is dropped because this function returns a
    // SOCKET.
    FailFromHost(found);
    return INVALID_SOCKET;
  }
  // A socket accepted from a non-blocking listener is non-blocking on Windows too, but keeps
  // none of its window notifications.
  const SOCKET handle = Register(accepted);
  if (found.nonBlocking) {
    static_cast<void>(SetHostNonBlocking(accepted));
    // Register has released the lock by now, so it is taken again to record the mode.
    const std::lock_guard<std::mutex> lock(State().lock);
    State().sockets[handle].nonBlocking = true;
  }
  // Cannot fail here, since the address and its length were checked before accepting.
  static_cast<void>(GiveAddress(peer, address, length));
  return handle;
}

int connect(SOCKET socket, const sockaddr* address, int length) {
  Found found;
  HostAddress peer{};
  if (!FindSocket("connect", socket, &found)) return SOCKET_ERROR;
  if (!TakeAddress(address, length, &peer)) return SOCKET_ERROR;
  if (ConnectHostSocket(found.descriptor, peer) != 0) return FailFromHost(found);
  return 0;
}

int send(SOCKET socket, const char* data, int length, int flags) {
  Found found;
  if (!FindSocket("send", socket, &found)) return SOCKET_ERROR;
  // A null buffer is accepted with length 0. The sign is checked before the length is turned into
  // a size_t, where -1 would become a huge number.
  if (length < 0 || (data == nullptr && length != 0)) return Fail(WSAEFAULT);
  // The null peer means that the connected peer is used. sendto passes an address in its place.
  const long sent =
      SendHostSocket(found.descriptor, data, static_cast<size_t>(length), flags, nullptr);
  if (sent < 0) return FailFromHost(found);
  return static_cast<int>(sent);
}

int recv(SOCKET socket, char* buffer, int length, int flags) {
  Found found;
  if (!FindSocket("recv", socket, &found)) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length != 0)) return Fail(WSAEFAULT);
  const long got =
      RecvHostSocket(found.descriptor, buffer, static_cast<size_t>(length), flags, nullptr);
  if (got < 0) return FailFromHost(found);
  return static_cast<int>(got);
}

int sendto(SOCKET socket, const char* data, int length, int flags, const sockaddr* to,
           int toLength) {
  Found found;
  HostAddress peer{};
  if (!FindSocket("sendto", socket, &found)) return SOCKET_ERROR;
  if (length < 0 || (data == nullptr && length != 0)) return Fail(WSAEFAULT);
  // An address is required here: a null one fails with WSAEFAULT, also on a connected socket.
  if (!TakeAddress(to, toLength, &peer)) return SOCKET_ERROR;
  const long sent =
      SendHostSocket(found.descriptor, data, static_cast<size_t>(length), flags, &peer);
  if (sent < 0) return FailFromHost(found);
  return static_cast<int>(sent);
}

int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  Found found;
  if (!FindSocket("recvfrom", socket, &found)) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length != 0)) return Fail(WSAEFAULT);
  // Checked before receiving, because a datagram read from the queue could not be put back if its
  // sender's address then had nowhere to go.
  if (from != nullptr &&
      (fromLength == nullptr || *fromLength < static_cast<int>(sizeof(sockaddr_in)))) {
    return Fail(WSAEFAULT);
  }
  HostAddress peer{};
  const long got =
      RecvHostSocket(found.descriptor, buffer, static_cast<size_t>(length), flags, &peer);
  if (got < 0) return FailFromHost(found);
  static_cast<void>(GiveAddress(peer, from, fromLength));
  return static_cast<int>(got);
}

int shutdown(SOCKET socket, int how) {
  Found found;
  if (!FindSocket("shutdown", socket, &found)) return SOCKET_ERROR;
  if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) return Fail(WSAEINVAL);
  // Winsock's directions are this machine's numbers.
  if (ShutdownHostSocket(found.descriptor, how) != 0) return FailFromHost(found);
  return 0;
}

int setsockopt(SOCKET socket, int level, int option, const char* value, int length) {
  Found found;
  if (!FindSocket("setsockopt", socket, &found)) return SOCKET_ERROR;
  // Each supported option is read as a DWORD of 4 bytes, so a shorter value, such as a single byte
  // flag, is refused.
  if (value == nullptr || length < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
  DWORD word = 0;
  std::memcpy(&word, value, sizeof word);
  int result = -1;
  // Winsock gives time-outs as a DWORD of milliseconds, so they take a route of their own instead
  // of being set as plain integer options.
  if (level == SOL_SOCKET && (option == SO_SNDTIMEO || option == SO_RCVTIMEO)) {
    result = SetHostTimeout(found.descriptor, option == SO_SNDTIMEO, word);
  } else {
    // The initial value is a placeholder: each branch below sets the option or returns.
    HostOption host = HostOption::kReuse;
    if (level == SOL_SOCKET && option == SO_REUSEADDR) {
      host = HostOption::kReuse;
    } else if (level == SOL_SOCKET && option == SO_KEEPALIVE) {
      host = HostOption::kKeepAlive;
    } else if (level == SOL_SOCKET && option == SO_BROADCAST) {
      host = HostOption::kBroadcast;
    } else if (level == SOL_SOCKET && option == SO_SNDBUF) {
      host = HostOption::kSendBuffer;
    } else if (level == SOL_SOCKET && option == SO_RCVBUF) {
      host = HostOption::kReceiveBuffer;
    } else if (level == IPPROTO_TCP && option == TCP_NODELAY) {
      host = HostOption::kNoDelay;
    } else {
      // Covers a known option at the wrong level too, such as TCP_NODELAY with SOL_SOCKET.
      return Fail(WSAENOPROTOOPT);
    }
    result = SetHostOption(found.descriptor, host, static_cast<int>(word));
  }
  if (result != 0) return FailFromHost(found);
  return 0;
}

int getsockname(SOCKET socket, sockaddr* address, int* length) {
  Found found;
  if (!FindSocket("getsockname", socket, &found)) return SOCKET_ERROR;
  if (address == nullptr) return Fail(WSAEFAULT);
  HostAddress local{};
  if (LocalHostAddress(found.descriptor, &local) != 0) return FailFromHost(found);
  // GiveAddress has set the last error when the length is missing or too short.
  return GiveAddress(local, address, length) ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET socket, long command, u_long* argument) {
  Found found;
  if (!FindSocket("ioctlsocket", socket, &found)) return SOCKET_ERROR;
  if (argument == nullptr) return Fail(WSAEFAULT);
  if (command == FIONREAD) {
    // The host call fills an int, which is widened into the caller's argument after it succeeded.
    int queued = 0;
    if (QueuedHostBytes(found.descriptor, &queued) != 0) return FailFromHost(found);
    *argument = static_cast<u_long>(queued);
    return 0;
  }
  if (command != FIONBIO) return Fail(WSAEINVAL);
  // For FIONBIO the argument is an input, and a non-zero value turns non-blocking mode on.
  const bool nonBlocking = *argument != 0;
  if (!SetHostNonBlocking(found.descriptor, nonBlocking)) return FailFromHost(found);
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Looked up again because the lock was free during the host call and the socket may have been
  // closed meanwhile. Then there is nothing to record.
  const auto at = state.sockets.find(socket);
  if (at != state.sockets.end()) at->second.nonBlocking = nonBlocking;
  return 0;
}

int SelectSockets(u_int* readCount, SOCKET* read, u_int* writeCount, SOCKET* write,
                  u_int* exceptCount, SOCKET* except, const timeval* timeout) {
  if (const DWORD error = Enter("select")) return Fail(error);
  // Negative times are refused here because -1 milliseconds means an endless wait further down.
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(WSAEINVAL);
  // One entry per handle, whichever of the three sets name it, with the wishes merged into one
  // HostWait.
  struct Watched {
    SOCKET handle;
    HostWait wait;
  };
  std::vector<Watched> watched;
  {
    Winsock& state = State();
    const std::lock_guard<std::mutex> lock(state.lock);
    if (state.starts == 0) return Fail(WSANOTINITIALISED);
    const auto add = [&](const u_int* count, const SOCKET* handles, int kind) {
      // A null count stands for an absent set, which adds nothing and succeeds.
      for (u_int i = 0; count != nullptr && i < *count; ++i) {
        const auto at = state.sockets.find(handles[i]);
        // One unknown handle fails the whole call before anything is waited for, and the caller's
        // sets stay unchanged.
        if (at == state.sockets.end()) return false;
        auto same = std::find_if(watched.begin(), watched.end(),
                                 [&](const Watched& one) { return one.handle == handles[i]; });
        if (same == watched.end()) {
          watched.push_back(Watched{handles[i], HostWait{at->second.descriptor, false, false, false,
                                                         false, false, false}});
          same = watched.end() - 1;
        }
        (kind == 0 ? same->wait.read : kind == 1 ? same->wait.write : same->wait.except) = true;
      }
      return true;
    };
    if (!add(readCount, read, 0) || !add(writeCount, write, 1) || !add(exceptCount, except, 2)) {
      return Fail(WSAENOTSOCK);
    }
  }
  // With nothing to watch the call fails at once, as in Winsock, so it cannot be used as a plain
  // sleep.
  if (watched.empty()) return Fail(WSAEINVAL);
  std::vector<HostWait> waits;
  waits.reserve(watched.size());
  // Keeps the order of `watched`, so index w names the same socket in both vectors when the
  // results are read.
  for (const Watched& one : watched) waits.push_back(one.wait);
  // A null time-out waits without end. Otherwise {1 s, 500999 us} gives 1000 + 500 = 1500, with
  // the rest of a millisecond dropped. The 64-bit type keeps large seconds from overflowing.
  const int64_t milliseconds =
      timeout == nullptr ? -1
                         : static_cast<int64_t>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
  // The lock was released with the block above, so a long wait does not hold up other threads.
  const int ready = WaitHostSockets(waits.data(), waits.size(), milliseconds);
  if (ready < 0) return Fail(SocketError(errno));
  // Packs the ready handles to the front of the caller's array. From 5, 7, 9 with 5 and 9 ready,
  // the first two places become 5, 9 and the count 2. `kept` does not pass `i`, so no unread
  // handle is overwritten.
  const auto keep = [&](u_int* count, SOCKET* handles, bool HostWait::*flag) {
    if (count == nullptr) return;
    u_int kept = 0;
    for (u_int i = 0; i < *count; ++i) {
      for (size_t w = 0; w < watched.size(); ++w) {
        if (watched[w].handle == handles[i] && waits[w].*flag) {
          handles[kept++] = handles[i];
          break;
        }
      }
    }
    *count = kept;
  };
  keep(readCount, read, &HostWait::readable);
  keep(writeCount, write, &HostWait::writable);
  keep(exceptCount, except, &HostWait::failed);
  return ready;
}

u_long inet_addr(const char* text) {
  uint32_t address = INADDR_NONE;
  if (text == nullptr || !ParseHostDotted(text, &address)) return INADDR_NONE;
  return address;
}

hostent* gethostbyname(const char* name) {
  if (const DWORD error = Enter("gethostbyname")) {
    SetLastError(error);
    return nullptr;
  }
  if (name == nullptr) {
    SetLastError(WSAEFAULT);
    return nullptr;
  }
  HostRecord& record = t_host;
  // Passing the capacities bounds what is filled in. The loop below relies on `found` being at
  // most kHostAddresses, so that the closing null still fits in the list.
  const int found =
      ResolveHostName(name, record.words, kHostAddresses, record.name, sizeof record.name);
  if (found < 0) {
    SetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  for (int i = 0; i < found; ++i) record.list[i] = reinterpret_cast<char*>(&record.words[i]);
  record.list[found] = nullptr;
  record.aliases[0] = nullptr;
  // The 4 is the length of an IPv4 address in bytes, matching the words that the list points to.
  record.entry = hostent{record.name, record.aliases, AF_INET, 4, record.list};
  return &record.entry;
}

}  // namespace w32sim::ws

DWORD W32SimChangeAddressList(DWORD* posted) {
  if (posted == nullptr) return ERROR_INVALID_PARAMETER;
  *posted = 0;
  Winsock& state = State();
  // Held over the whole pass, so no socket can be closed or armed anew between the check and its
  // message.
  const std::lock_guard<std::mutex> lock(state.lock);
  for (auto& [handle, socket] : state.sockets) {
    if (!socket.armed) continue;
    // Disarmed before the event mask is looked at, so the request is used up even if no message
    // follows. A further message needs another WSAIoctl.
    socket.armed = false;
    if ((socket.events & FD_ADDRESS_LIST_CHANGE) == 0) continue;
    // The window's lock is a leaf below this one.
    if (PostMessageW(socket.window, socket.message, handle, FD_ADDRESS_LIST_CHANGE) != FALSE) {
      // Counts messages that were queued. A socket whose window is gone uses up its request
      // without being counted.
      ++*posted;
    }
  }
  return ERROR_SUCCESS;
}

uint32_t W32SimSocketCount(void) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Counts accepted sockets as well as opened ones, until closesocket removes them. WSACleanup
  // does not lower it.
  return static_cast<uint32_t>(state.sockets.size());
}

uint32_t W32SimWinsockStarts(void) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  return state.starts;
}
