// Internals of the socket layer: the kernel's socket settings, the Linux level beneath the
// portable functions, and the trace class both levels write to.
#pragma once

#include <cstdint>

#include "sup/socket.h"
#include "sup/status.h"
#include "sup/trace.h"

enum : TRACE_MESSAGE { PRV_TRACE_SOCKET = 12 };

enum : int32_t { PRV_SOCKET_SYSTEM_DEFAULT = -1 };

// The kernel's socket settings. The socket manager's start sets the defaults; the connection
// manager then loads the profile's values. Written during start-up, read by any thread.
struct PRV_SOCKET_SETTINGS {
  uint32_t port;              // "port": also the port of an address text that names none
  int32_t receiveBufferSize;  // "SO_RCVBUF", PRV_SOCKET_SYSTEM_DEFAULT keeps the system's
  int32_t sendBufferSize;     // "SO_SNDBUF", the same way
  int32_t maxSendSize;        // "maxSocketSendSize", PRV_SOCKET_SYSTEM_DEFAULT: no limit
  uint32_t timeoutConnect;    // "timeoutConnect", ms
  uint32_t timeoutInactive;   // "timeoutInactive", ms
  uint32_t disableNagle;      // "disableNagle": 1 gives new sockets TCP no-delay
  uint32_t maxConnections;    // "maxConnections": server-side connections at once
  uint32_t maxConnectionsPerAddress;  // "maxConnectionsPerAddress": of those, from one address
  // "timeoutUnauthenticated", ms: how long a server-side connection may stay unidentified
  uint32_t timeoutUnauthenticated;
};
void PrvGetSocketSettings(PRV_SOCKET_SETTINGS* settings);
void PrvSetSocketSettings(const PRV_SOCKET_SETTINGS* settings);

// Network support: on after the socket manager's start except in disaster-recovery mode.
// Tests of the layer without network support switch it themselves.
void PrvSetNetworkSupport(uint32_t loaded);

// Receives exactly `count` bytes before the monotonic moment `deadline` (ms), however the peer
// spreads them: 52 once the deadline has passed, else as SvcRecv.
[[nodiscard]] uint32_t PrvRecvBefore(_tagSYSSOCK* socket, uint32_t count, void* buffer,
                                     uint64_t deadline);
// Fills all `count` bytes at `to` with calls of some(size, at, &got), each of which takes
// between 1 and `size` bytes or fails; the first failure is returned.
template <typename Some>
[[nodiscard]] uint32_t PrvRecvAll(uint32_t count, uint8_t* to, Some some) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    uint32_t status = some(count - done, to + done, &got);
    if (status != SVC_OK) return status;
    done += got;
  }
  return SVC_OK;
}
// Receives between 1 and `size` bytes before the deadline, as many as have arrived.
[[nodiscard]] uint32_t PrvRecvSomeBefore(_tagSYSSOCK* socket, uint32_t size, void* buffer,
                                         uint64_t deadline, uint32_t* count);
// The deadline `milliseconds` from now on the monotonic clock.
uint64_t PrvDeadlineIn(uint32_t milliseconds);

// The Linux level: the system calls, repeated on EINTR, with the layer's error policy. The
// portable functions check network support and apply the settings before calling these.
[[nodiscard]] uint32_t OsdAllocateSocket(uint32_t type, uint32_t protocol, _tagSYSSOCK* socket);
[[nodiscard]] uint32_t OsdReleaseSocket(_tagSYSSOCK* socket);
// Shuts both directions down without closing: a thread blocked on the socket wakes up, and the
// descriptor stays valid until OsdReleaseSocket. 36 for a socket that is not open.
[[nodiscard]] uint32_t OsdShutdownSocket(_tagSYSSOCK* socket);
[[nodiscard]] uint32_t OsdBindSocket(_tagSYSSOCK* socket, const char* address, uint32_t port);
[[nodiscard]] uint32_t OsdListen(_tagSYSSOCK* socket, uint32_t backlog);
[[nodiscard]] uint32_t OsdAccept(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer);
// As OsdAccept (49 on failure), and on failure `cause` gets the system's reason as a status
// (SvcExtMapOsError, 49 for a reason it does not know), so a caller can tell a shortage of
// descriptors or memory, which leaves the connection queued, from a connection that failed.
[[nodiscard]] uint32_t OsdAcceptEx(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer,
                                   uint32_t* cause);
// Waits up to `timeout` ms for the socket to be shut down (OsdShutdownSocket), whatever is
// queued on it: 0 once shut down, 52 when the time ran out, 36 for a socket that is not open, an OS
// status when the wait itself fails.
[[nodiscard]] uint32_t OsdWaitForSocketShutdown(_tagSYSSOCK* socket, uint32_t timeout);
[[nodiscard]] uint32_t OsdConnect(_tagSYSSOCK* socket, const _tagSYSADR* address);
[[nodiscard]] uint32_t OsdSend(_tagSYSSOCK* socket, uint32_t count, const void* data);
[[nodiscard]] uint32_t OsdRecv(_tagSYSSOCK* socket, uint32_t count, void* buffer);
// Takes what is queued, up to `size` bytes, without waiting: `*count` is 0 when nothing is;
// 47 when the peer has closed.
[[nodiscard]] uint32_t OsdRecvSome(_tagSYSSOCK* socket, uint32_t size, void* buffer,
                                   uint32_t* count);
// A stream whose peer is on this machine takes a loss-based congestion control, where the
// process may choose one; any other stream keeps the system's. Sockets take it on connect and
// accept; the benchmarks' raw pump takes it too, so that it compares like with like.
void OsdUseLocalCongestionControl(int descriptor);
// As OsdRecvSome, but while nothing is queued the receive is tried again for the spin before
// sleep: bytes that come within it are taken at once, with one system call per try where a
// poll would take two once they came. `*count` 0 means the spin passed without bytes.
[[nodiscard]] uint32_t OsdRecvSomeSpinning(_tagSYSSOCK* socket, uint32_t size, void* buffer,
                                           uint32_t* count);
// As OsdWaitForMultiRecv for one socket, but sleeping at once: for a caller that has spun.
[[nodiscard]] uint32_t OsdSleepForRecv(_tagSYSSOCK* socket, uint32_t timeout);
// Waits for bytes as long as the socket's receive time-out allows and takes what is queued
// then, up to `size`: `*count` of at least 1, 52 when the time-out passed, 47 when the peer
// has closed; a wait a signal interrupted gives 0 with `*count` 0, so the caller can wait
// again for what is left of its time.
[[nodiscard]] uint32_t OsdRecvWaiting(_tagSYSSOCK* socket, uint32_t size, void* buffer,
                                      uint32_t* count);
[[nodiscard]] uint32_t OsdSendTo(_tagSYSSOCK* socket, const _tagSYSADR* address, uint32_t* count,
                                 const void* data);
[[nodiscard]] uint32_t OsdRecvFrom(_tagSYSSOCK* socket, uint32_t size, _tagSYSADR* sender,
                                   uint32_t* count, void* buffer);
[[nodiscard]] uint32_t OsdWaitForMultiRecv(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout);
[[nodiscard]] uint32_t OsdSetSocketSendTimeout(_tagSYSSOCK* socket, uint32_t timeout);
[[nodiscard]] uint32_t OsdSetSocketRecvTimeout(_tagSYSSOCK* socket, uint32_t timeout);
[[nodiscard]] uint32_t OsdSetSocketSendBufferSize(_tagSYSSOCK* socket, uint32_t size);
[[nodiscard]] uint32_t OsdSetSocketRecvBufferSize(_tagSYSSOCK* socket, uint32_t size);
[[nodiscard]] uint32_t OsdEnableSocketBroadcasts(_tagSYSSOCK* socket);
[[nodiscard]] uint32_t OsdDisableSocketBroadcasts(_tagSYSSOCK* socket);
// The address and port the system bound the socket to (after a bind to port 0, the port it
// chose); 36 for a socket that is not open, 122 when the system cannot tell.
[[nodiscard]] uint32_t OsdGetLocalSocketAddress(const _tagSYSSOCK* socket, _tagSYSADR* address);
// Clears the record; a dotted address or a name (first IPv4 address of the resolver); 57 when
// it does not resolve or gives 0.0.0.0 or 255.255.255.255.
[[nodiscard]] uint32_t OsdGetAddressFromString(const char* text, _tagSYSADR* address);
[[nodiscard]] uint32_t OsdFindFirstLocalAddress(_tagSYSADRENUM* walk);
[[nodiscard]] uint32_t OsdFindNextLocalAddress(_tagSYSADRENUM* walk);
[[nodiscard]] uint32_t OsdFindLocalAddressClose(_tagSYSADRENUM* walk);
[[nodiscard]] uint32_t OsdGetBestRoute(const _tagSYSADR* destination, _tagSYSADR* local);
// 2 in disaster-recovery mode, where the network stays off; else 0.
[[nodiscard]] uint32_t OsdInitSocketManager(void);
uint32_t OsdDeinitSocketManager(void);

// The record's four octets and the system's address word (network order); 36 for a null
// pointer.
[[nodiscard]] uint32_t LclConvertIPv4OctetsToDword(const uint8_t* octets, uint32_t* word);
[[nodiscard]] uint32_t LclConvertIPv4DwordToOctets(uint32_t word, uint8_t* octets);
