// Winsock of the stand-in, as far as the Windows build uses it: the start and clean-up of the
// socket library, IPv4 sockets over real sockets of this machine (streams and datagrams, blocking
// unless made otherwise), select over them, host names and dotted addresses, and the
// address-list change notification posted to a window (WSAAsyncSelect with
// FD_ADDRESS_LIST_CHANGE, armed by SIO_ADDRESS_LIST_CHANGE). The errors are the WSA* ones,
// through WSAGetLastError (system.h) as on Windows. A clean-up leaves open sockets open, so a
// socket nobody closed stays visible.
//
// The calls whose names this machine's C library exports as well (socket, bind, send, select,
// ...) and the records they take are in namespace w32sim::ws, with C++ linkage: exported under
// their plain names they would take every socket call of the process, the kernel's Linux layer
// and the tests included. A program reaches them as ws::socket and so on.
//
// Windows' address rules hold for bind: a port that a listening or bound socket holds is in use
// (WSAEADDRINUSE), one whose last connection lingers in TIME_WAIT is not.
//
// The machine's side: winsockworld.h.
#pragma once

#include "w32sim/system.h"
#include "w32sim/window.h"
#include "w32sim/winsockworld.h"

using SOCKET = uintptr_t;
struct WSAOVERLAPPED;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD transferred,
                                                    WSAOVERLAPPED* overlapped, DWORD flags);
using GROUP = unsigned int;

constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr DWORD WSA_FLAG_OVERLAPPED = 0x1;
constexpr long FD_ADDRESS_LIST_CHANGE = 0x200;
constexpr DWORD SIO_ADDRESS_LIST_CHANGE = 0x28000017;

constexpr int IPPROTO_IP = 0;
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int TCP_NODELAY = 0x0001;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr uint32_t INADDR_ANY = 0;
constexpr uint32_t INADDR_NONE = 0xFFFFFFFF;
constexpr long FIONBIO = static_cast<long>(0x8004667Eu);
constexpr long FIONREAD = 0x4004667F;
constexpr int SOMAXCONN = 0x7FFFFFFF;

constexpr DWORD WSAEINTR = 10004;
constexpr DWORD WSAEBADF = 10009;
constexpr DWORD WSAEACCES = 10013;
constexpr DWORD WSAEINVAL = 10022;
constexpr DWORD WSAEMFILE = 10024;
constexpr DWORD WSAEWOULDBLOCK = 10035;
constexpr DWORD WSAEINPROGRESS = 10036;
constexpr DWORD WSAEALREADY = 10037;
constexpr DWORD WSAENOTSOCK = 10038;
constexpr DWORD WSAEMSGSIZE = 10040;
constexpr DWORD WSAENOPROTOOPT = 10042;
constexpr DWORD WSAEPROTONOSUPPORT = 10043;
constexpr DWORD WSAEOPNOTSUPP = 10045;
constexpr DWORD WSAEAFNOSUPPORT = 10047;
constexpr DWORD WSAEADDRINUSE = 10048;
constexpr DWORD WSAEADDRNOTAVAIL = 10049;
constexpr DWORD WSAENETDOWN = 10050;
constexpr DWORD WSAENETUNREACH = 10051;
constexpr DWORD WSAECONNABORTED = 10053;
constexpr DWORD WSAEISCONN = 10056;
constexpr DWORD WSAENOTCONN = 10057;
constexpr DWORD WSAESHUTDOWN = 10058;
constexpr DWORD WSAETIMEDOUT = 10060;
constexpr DWORD WSAECONNREFUSED = 10061;
constexpr DWORD WSAEHOSTUNREACH = 10065;
constexpr DWORD WSAVERNOTSUPPORTED = 10092;
constexpr DWORD WSANOTINITIALISED = 10093;
constexpr DWORD WSAHOST_NOT_FOUND = 11001;
constexpr DWORD WSANO_DATA = 11004;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
  return static_cast<WORD>(low | (high << 8));
}

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// Versions 1.0 to 2.2 are served; the version granted is the one asked for, at most 2.2. The
// error itself is returned.
W32SIM_API int WSAStartup(WORD version, WSADATA* data);
W32SIM_API int WSACleanup(void);
// IPv4 sockets of this machine; no protocol information or group is taken.
W32SIM_API SOCKET WSASocketW(int family, int type, int protocol, WSAPROTOCOL_INFOW* information,
                             GROUP group, DWORD flags);
W32SIM_API int closesocket(SOCKET socket);
// FD_ADDRESS_LIST_CHANGE alone (or 0, which ends the notification); the socket becomes
// non-blocking.
W32SIM_API int WSAAsyncSelect(SOCKET socket, HWND window, UINT message, long events);
// SIO_ADDRESS_LIST_CHANGE alone, without buffers or overlapped structure: on a non-blocking
// socket it arms the next change and fails with WSAEWOULDBLOCK, as on Windows; a blocking one
// would wait, which the stand-in does not (WSAEOPNOTSUPP).
W32SIM_API int WSAIoctl(SOCKET socket, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                        DWORD outputSize, DWORD* returned, WSAOVERLAPPED* overlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);

#define W32SIM_WS_API __attribute__((visibility("default")))

namespace w32sim::ws {

using u_char = uint8_t;
using u_short = uint16_t;
using u_int = uint32_t;
using u_long = uint32_t;

// Only the word of Windows' union is used.
struct in_addr {
  u_long s_addr;
};
struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  short sin_family;
  u_short sin_port;
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == sizeof(sockaddr));
struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
// Windows' long is 32 bits.
struct timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// A set of sockets as Windows lays it out: the count, then the handles. Windows sizes a set at
// build time (FD_SETSIZE, 64 unless a program raises it before the header); here a program that
// watches more names its own size as sized_fd_set<N>, and select reads fd_count handles of a
// set of any size.
template <u_int Size>
struct sized_fd_set {
  u_int fd_count;
  SOCKET fd_array[Size];
};
using fd_set = sized_fd_set<64>;

constexpr u_short htons(u_short value) {
  return static_cast<u_short>(value << 8 | value >> 8);
}
constexpr u_short ntohs(u_short value) {
  return htons(value);
}
constexpr u_long htonl(u_long value) {
  return value << 24 | (value & 0xFF00) << 8 | (value >> 8 & 0xFF00) | value >> 24;
}
constexpr u_long ntohl(u_long value) {
  return htonl(value);
}

// As Windows' socket(): IPv4 streams and datagrams.
W32SIM_WS_API SOCKET socket(int family, int type, int protocol);
W32SIM_WS_API int bind(SOCKET socket, const sockaddr* address, int length);
W32SIM_WS_API int listen(SOCKET socket, int backlog);
W32SIM_WS_API SOCKET accept(SOCKET socket, sockaddr* address, int* length);
W32SIM_WS_API int connect(SOCKET socket, const sockaddr* address, int length);
// A peer that has gone never raises a signal: the call fails with WSAECONNRESET. A blocking
// call that its socket's time-out ends fails with WSAETIMEDOUT, one on a non-blocking socket
// that would block with WSAEWOULDBLOCK.
W32SIM_WS_API int send(SOCKET socket, const char* data, int length, int flags);
W32SIM_WS_API int recv(SOCKET socket, char* buffer, int length, int flags);
W32SIM_WS_API int sendto(SOCKET socket, const char* data, int length, int flags, const sockaddr* to,
                         int toLength);
W32SIM_WS_API int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from,
                           int* fromLength);
W32SIM_WS_API int shutdown(SOCKET socket, int how);
// SOL_SOCKET's SO_REUSEADDR, SO_KEEPALIVE, SO_BROADCAST, SO_SNDBUF, SO_RCVBUF, SO_SNDTIMEO and
// SO_RCVTIMEO (a DWORD of milliseconds), and IPPROTO_TCP's TCP_NODELAY; any other option is
// WSAENOPROTOOPT, as Windows answers an option its level does not have.
W32SIM_WS_API int setsockopt(SOCKET socket, int level, int option, const char* value, int length);
W32SIM_WS_API int getsockname(SOCKET socket, sockaddr* address, int* length);
// FIONBIO and FIONREAD.
W32SIM_WS_API int ioctlsocket(SOCKET socket, long command, u_long* argument);
// The sockets of the three sets (each may be null) that are readable, writable or in error,
// left in their sets; their count, 0 after the time-out (null: no limit). nfds is ignored, as
// on Windows; a wait without any socket is WSAEINVAL.
W32SIM_WS_API int SelectSockets(u_int* readCount, SOCKET* read, u_int* writeCount, SOCKET* write,
                                u_int* exceptCount, SOCKET* except, const timeval* timeout);
template <u_int ReadSize>
int select(int, sized_fd_set<ReadSize>* read, fd_set* write, fd_set* except,
           const timeval* timeout) {
  return SelectSockets(
      read == nullptr ? nullptr : &read->fd_count, read == nullptr ? nullptr : read->fd_array,
      write == nullptr ? nullptr : &write->fd_count, write == nullptr ? nullptr : write->fd_array,
      except == nullptr ? nullptr : &except->fd_count,
      except == nullptr ? nullptr : except->fd_array, timeout);
}
// The dotted forms Windows takes (a, a.b, a.b.c, a.b.c.d; octal and hex parts); INADDR_NONE for
// any other text.
W32SIM_WS_API u_long inet_addr(const char* text);
// The IPv4 addresses of a name through this machine's resolver, in a record of the calling
// thread that the thread's next call replaces; null with WSAHOST_NOT_FOUND.
W32SIM_WS_API hostent* gethostbyname(const char* name);

}  // namespace w32sim::ws
