// Winsock of the stand-in, as far as the Windows build uses it beside the hosted sockets: the
// start and clean-up of the socket library, sockets over real sockets of this machine, and the
// address-list change notification posted to a window (WSAAsyncSelect with
// FD_ADDRESS_LIST_CHANGE, armed by SIO_ADDRESS_LIST_CHANGE). The errors are the WSA* ones,
// through WSAGetLastError (system.h) as on Windows. A clean-up leaves open sockets open, so a
// socket nobody closed stays visible.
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

constexpr DWORD WSAEINVAL = 10022;
constexpr DWORD WSAEWOULDBLOCK = 10035;
constexpr DWORD WSAENOTSOCK = 10038;
constexpr DWORD WSAEOPNOTSUPP = 10045;
constexpr DWORD WSAEAFNOSUPPORT = 10047;
constexpr DWORD WSAEMFILE = 10024;
constexpr DWORD WSAVERNOTSUPPORTED = 10092;
constexpr DWORD WSANOTINITIALISED = 10093;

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
