// The stand-in's Winsock (winsock.h): the library's starts, and the sockets by handle under one
// lock, a leaf of the stand-in's locks (the world lock is only taken before it, to log a call).
// A socket's handle is its descriptor on this machine.
#include "w32sim/winsock.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "hostsocket_int.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr WORD kHighestVersion = MAKEWORD(2, 2);
constexpr DWORD kProtocolNotSupported = 10043;

struct Socket {
  int descriptor = -1;
  bool nonBlocking = false;
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  bool armed = false;
};

struct Winsock {
  std::mutex lock;
  uint32_t starts = 0;
  std::map<SOCKET, Socket> sockets;
};

Winsock& State() {
  static Winsock* const state = new Winsock;
  return *state;
}

int Fail(DWORD error) {
  SetLastError(error);
  return SOCKET_ERROR;
}

DWORD Enter(const char* call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EnterCall(call);
}

DWORD SocketError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EPROTONOSUPPORT:
    case EPROTOTYPE:
      return kProtocolNotSupported;
    default:
      return WSAEINVAL;
  }
}

// Versions compare major first: the low byte.
uint32_t Order(WORD version) {
  return static_cast<uint32_t>((version & 0xFF) << 8 | version >> 8);
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  if (data == nullptr) return static_cast<int>(WSAEINVAL);
  if (const DWORD error = Enter("WSAStartup")) return static_cast<int>(error);
  if ((version & 0xFF) == 0) return static_cast<int>(WSAVERNOTSUPPORTED);
  *data = WSADATA{};
  data->wVersion = Order(version) > Order(kHighestVersion) ? kHighestVersion : version;
  data->wHighVersion = kHighestVersion;
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  ++state.starts;
  return 0;
}

int WSACleanup(void) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  --state.starts;
  return 0;
}

SOCKET WSASocketW(int family, int type, int protocol, WSAPROTOCOL_INFOW* information, GROUP group,
                  DWORD) {
  if (information != nullptr || group != 0) return Fail(WSAEINVAL);
  if (family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return Fail(WSAEINVAL);
  if (const DWORD error = Enter("WSASocketW")) return Fail(error);
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  // Winsock's family, type and protocol numbers are this machine's.
  const int descriptor = OpenHostSocket(family, type, protocol);
  if (descriptor < 0) return Fail(SocketError(errno));
  const auto handle = static_cast<SOCKET>(descriptor);
  state.sockets[handle].descriptor = descriptor;
  return handle;
}

int closesocket(SOCKET socket) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  const auto found = state.sockets.find(socket);
  if (found == state.sockets.end()) return Fail(WSAENOTSOCK);
  CloseHostSocket(found->second.descriptor);
  state.sockets.erase(found);
  return 0;
}

int WSAAsyncSelect(SOCKET socket, HWND window, UINT message, long events) {
  if ((events & ~FD_ADDRESS_LIST_CHANGE) != 0) return Fail(WSAEINVAL);
  if (const DWORD error = Enter("WSAAsyncSelect")) return Fail(error);
  if (events != 0 && IsWindow(window) == FALSE) return Fail(WSAEINVAL);
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  if (state.starts == 0) return Fail(WSANOTINITIALISED);
  const auto found = state.sockets.find(socket);
  if (found == state.sockets.end()) return Fail(WSAENOTSOCK);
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
  if (!found->second.nonBlocking) return Fail(WSAEOPNOTSUPP);
  found->second.armed = true;
  return Fail(WSAEWOULDBLOCK);
}

DWORD W32SimChangeAddressList(DWORD* posted) {
  if (posted == nullptr) return ERROR_INVALID_PARAMETER;
  *posted = 0;
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  for (auto& [handle, socket] : state.sockets) {
    if (!socket.armed) continue;
    socket.armed = false;
    if ((socket.events & FD_ADDRESS_LIST_CHANGE) == 0) continue;
    // The window's lock is a leaf below this one.
    if (PostMessageW(socket.window, socket.message, handle, FD_ADDRESS_LIST_CHANGE) != FALSE) {
      ++*posted;
    }
  }
  return ERROR_SUCCESS;
}

uint32_t W32SimSocketCount(void) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  return static_cast<uint32_t>(state.sockets.size());
}

uint32_t W32SimWinsockStarts(void) {
  Winsock& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  return state.starts;
}
