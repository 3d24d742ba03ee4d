// This machine's sockets beneath the stand-in's Winsock, apart from it: the system's socket
// header and Winsock's names cannot meet in one file. Addresses and ports are in network order;
// a call that fails returns -1 (false) and leaves errno.
#pragma once

#include <cstddef>
#include <cstdint>

namespace w32sim {

// A socket of the address family, type and protocol, close-on-exec.
int OpenHostSocket(int family, int type, int protocol);
// Makes it non-blocking or blocking.
bool SetHostNonBlocking(int descriptor, bool nonBlocking = true);
void CloseHostSocket(int descriptor);

struct HostAddress {
  uint32_t address;
  uint16_t port;
};

// Windows lets a port whose last connection is in TIME_WAIT be bound again, and refuses one that
// a listening or bound socket holds: this machine's address reuse gives both.
int BindHostSocket(int descriptor, HostAddress local);
int ListenHostSocket(int descriptor, int backlog);
int AcceptHostSocket(int descriptor, HostAddress* peer);
int ConnectHostSocket(int descriptor, HostAddress peer);
// A gone peer raises no signal. The flags are the system's (Winsock's MSG_OOB and MSG_PEEK are
// the same numbers).
long SendHostSocket(int descriptor, const void* data, size_t length, int flags,
                    const HostAddress* to);
long RecvHostSocket(int descriptor, void* buffer, size_t length, int flags, HostAddress* from);
int ShutdownHostSocket(int descriptor, int how);
int LocalHostAddress(int descriptor, HostAddress* local);
// The bytes queued to be read.
int QueuedHostBytes(int descriptor, int* count);

enum class HostOption { kReuse, kKeepAlive, kBroadcast, kSendBuffer, kReceiveBuffer, kNoDelay };
int SetHostOption(int descriptor, HostOption option, int value);
// The send or receive time-out in milliseconds, 0 for none.
int SetHostTimeout(int descriptor, bool send, uint32_t milliseconds);

// One socket of a wait: what it is watched for, and what it was found to be.
struct HostWait {
  int descriptor;
  bool read;
  bool write;
  bool except;
  bool readable;
  bool writable;
  bool failed;
};
// Waits up to `milliseconds` (negative: no limit) for one of the entries; the count found.
int WaitHostSockets(HostWait* entries, size_t count, int64_t milliseconds);

// The first `capacity` IPv4 addresses of a name through the resolver and their count, with its
// canonical name cut to `nameSize`; -1 when it does not resolve.
int ResolveHostName(const char* name, uint32_t* addresses, size_t capacity, char* canonical,
                    size_t nameSize);
// A dotted text as the BSD parser takes it; false for any other.
bool ParseHostDotted(const char* text, uint32_t* address);

}  // namespace w32sim
