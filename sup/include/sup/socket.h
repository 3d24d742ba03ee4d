// Sockets for every byte the system sends over a network: stream and datagram sockets over
// IPv4, waits for readable sockets, socket options, address texts and the node's own interface
// addresses. Operations that need the network are refused with 3 while network support is not
// loaded (disaster-recovery mode, or before the socket manager runs).
#pragma once

#include "sup/base.h"
#include "sup/netaddr.h"

enum : uint32_t {
  SYSSOCK_STREAM = 1,
  SYSSOCK_DATAGRAM = 2,
  SYSSOCK_PROTOCOL_TCP = 6,
  SYSSOCK_PROTOCOL_UDP = 17,
};

// Owned by the caller. One thread at a time uses a socket, except that one thread may send
// while another receives or waits on it.
struct _tagSYSSOCK {
  uint32_t type;        // SYSSOCK_STREAM or SYSSOCK_DATAGRAM, as allocated
  uint32_t protocol;    // as allocated
  uint32_t ready;       // 1 when the last wait found data to read
  uint32_t open;        // 1 while the socket exists
  uint32_t descriptor;  // the operating system's descriptor
};

enum : uint32_t {
  SYSADRENUM_LIST_BYTES = 1280,  // room for 32 interface entries of the system's size
};

// Walk over the node's own IPv4 addresses; owned by the caller and cleared by
// SvcFindFirstLocalAddress. Close it in every case, also after a failed start.
struct _tagSYSADRENUM {
  _tagSYSADR current;   // the address found last
  uint32_t nextIndex;   // next interface entry
  uint32_t descriptor;  // auxiliary datagram socket
  uint32_t open;        // 1 while the auxiliary socket exists
  uint32_t listLength;  // bytes of the interface list
  alignas(8) uint8_t list[SYSADRENUM_LIST_BYTES];
};

SUP_EXPORT uint32_t SvcIsNetworkSupportLoaded(void);

// 45 when the system refuses the socket. New sockets are close-on-exec, reuse their address and
// get TCP no-delay when "disableNagle" is on.
SUP_STATUS SvcAllocateSocket(uint32_t type, uint32_t protocol, _tagSYSSOCK* socket);
// Shuts the socket down and closes it; 36 for a socket that is not open.
SUP_STATUS SvcReleaseSocket(_tagSYSSOCK* socket);
// Null or "" binds to all addresses; a text that does not resolve does too. The port always
// comes from the argument (0: any free port). 56 when the address is in use, else 46.
SUP_STATUS SvcBindSocket(_tagSYSSOCK* socket, const char* address, uint32_t port);
// Applies "SO_RCVBUF" and "SO_SNDBUF" when set (failures only traced), then listens; 48.
SUP_STATUS SvcListen(_tagSYSSOCK* socket, uint32_t backlog);
// The peer is the address the system reports for the accepted connection; 49.
SUP_STATUS SvcAccept(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer);
// Applies the buffer sizes as SvcListen does, then connects; 36 for a record that is not IPv4,
// 50 when the connect fails.
SUP_STATUS SvcConnect(_tagSYSSOCK* socket, const _tagSYSADR* address);
SUP_STATUS SvcConnectToAddress(_tagSYSSOCK* socket, const char* address);
// Sends all bytes, in pieces of at most "maxSocketSendSize" when set. 47 when the peer closed,
// 52 when the send time-out passed, 51 on another error.
SUP_STATUS SvcSend(_tagSYSSOCK* socket, uint32_t count, const void* data);
SUP_STATUS SvcSendText(_tagSYSSOCK* socket, const char* text);
// Returns only when exactly `count` bytes have arrived. 47 when the peer closed first, 52 when
// the receive time-out passed, 51 on another error.
SUP_STATUS SvcRecv(_tagSYSSOCK* socket, uint32_t count, void* buffer);
// One datagram; *count is in/out: the bytes to send, then the bytes sent. 36 for a record
// that is not IPv4.
SUP_STATUS SvcSendTo(_tagSYSSOCK* socket, const _tagSYSADR* address, uint32_t* count,
                     const void* data);
// One datagram of at most `size` bytes; the sender's address and the length are filled.
SUP_STATUS SvcRecvFrom(_tagSYSSOCK* socket, uint32_t size, _tagSYSADR* sender, uint32_t* count,
                       void* buffer);

// Waits at most `timeout` ms until one of the listed sockets (entries may be null) is readable
// and sets the ready flag of every readable one (the others are cleared). 52 when none became
// readable (a list without any socket waits the whole time), 51 when the wait fails.
SUP_STATUS SvcWaitForMultiRecv(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout);
SUP_STATUS SvcWaitForRecv(_tagSYSSOCK* socket, uint32_t timeout);
SUP_EXPORT uint32_t SvcIsSocketReady(const _tagSYSSOCK* socket);

// Socket options; 53 when the system refuses one. Time-outs are in milliseconds (0: none).
SUP_STATUS SvcSetSocketSendTimeout(_tagSYSSOCK* socket, uint32_t timeout);
SUP_STATUS SvcSetSocketRecvTimeout(_tagSYSSOCK* socket, uint32_t timeout);
SUP_STATUS SvcSetSocketSendBufferSize(_tagSYSSOCK* socket, uint32_t size);
SUP_STATUS SvcSetSocketRecvBufferSize(_tagSYSSOCK* socket, uint32_t size);
SUP_STATUS SvcEnableSocketBroadcasts(_tagSYSSOCK* socket);
SUP_STATUS SvcDisableSocketBroadcasts(_tagSYSSOCK* socket);

// "host" or "host:port" (at most 255 bytes); a missing port or port 0 becomes the node's port
// setting. The host is a dotted IPv4 address or a name; 57 when it does not resolve or names
// 0.0.0.0 or 255.255.255.255. Without network support the record is empty but for the port.
SUP_STATUS SvcGetAddressFromString(const char* text, _tagSYSADR* address);
// -1, 0 or 1 by port (when portFlag is set), then family; then the sign of the first
// differing byte of the address areas.
SUP_EXPORT int32_t SvcCompareAddress(const _tagSYSADR* a, const _tagSYSADR* b, uint32_t portFlag);
// 1 when the text's host part is "localhost" (any case) or "127.0.0.1", else 0.
SUP_EXPORT uint32_t SvcIsAddressLocalhostByString(const char* text);
SUP_EXPORT uint32_t SvcIsAddressLocalhost(const _tagSYSADR* address);

// The node's IPv4 addresses but the loopback ones, one by one; 2 when there are no more.
SUP_STATUS SvcFindFirstLocalAddress(_tagSYSADRENUM* walk);
SUP_STATUS SvcFindNextLocalAddress(_tagSYSADRENUM* walk);
// 36 when no auxiliary socket is open.
SUP_STATUS SvcFindLocalAddressClose(_tagSYSADRENUM* walk);
// Not supported on Linux: 105, nothing written.
SUP_STATUS SvcGetBestRoute(const _tagSYSADR* destination, _tagSYSADR* local);
