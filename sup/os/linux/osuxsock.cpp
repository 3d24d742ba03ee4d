// Linux level of the socket layer: BSD socket calls over IPv4 with the layer's retry and error
// policy, waits with poll (no descriptor limit), name resolution with getaddrinfo, and the
// interface list of the node's own addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "osux_int.h"
#include "osuxcall_int.h"
#include "socket_int.h"
#include "sup/identity.h"
#include "sup/memory.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kAddressTextBytes = 256;
constexpr uint32_t kInterfaceEntries = 32;
constexpr uint32_t kStackWaitEntries = 16;
constexpr const char* kWaitListTag = "Sup: Socket Wait List";
constexpr uint8_t kLoopbackOctets[4] = {127, 0, 0, 1};
// Descriptors an accepted connection must leave free for the rest of the process. A storm of
// connections would otherwise take the very last ones, and whatever needs one next (the log,
// a profile read, a pipe the sanitisers open for their own checks) fails or aborts.
constexpr int kAcceptSpareDescriptors = 4;
static_assert(sizeof(ifreq) * kInterfaceEntries == SYSADRENUM_LIST_BYTES);

uint32_t LastError() {
  return static_cast<uint32_t>(errno);
}

void TraceSocket(const char* format, const _tagSYSSOCK* socket) {
  Msg(PRV_TRACE_SOCKET, format, socket->descriptor, LastError());
}

bool IsOpen(const _tagSYSSOCK* socket) {
  return socket != nullptr && socket->open != 0;
}

int Descriptor(const _tagSYSSOCK* socket) {
  return static_cast<int>(socket->descriptor);
}

bool IsTimeout(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

struct CallTexts {
  const char* error;
  const char* closed;
};
constexpr CallTexts kSendTexts = {
    "Sock: Received socket error on send      Handle: %08x lastError: %u",
    "Sock: Socket closed on send       Handle: %08x lastError: %u"};
constexpr CallTexts kRecvTexts = {
    "Sock: Received socket error on recv      Handle: %08x lastError: %u",
    "Sock: Socket closed on recv       Handle: %08x lastError: %u"};
constexpr CallTexts kSendToTexts = {
    "Sock: Received socket error on sendto    Handle: %08x lastError: %u",
    "Sock: Socket closed on sendto     Handle: %08x lastError: %u"};
constexpr CallTexts kRecvFromTexts = {
    "Sock: Received socket error on recvfrom  Handle: %08x lastError: %u",
    "Sock: Socket closed on recvfrom   Handle: %08x lastError: %u"};

// The status of one send or receive call: a time-out of the socket's option (not traced), an
// error, or the peer's close when nothing moved although something should have.
uint32_t CallStatus(ssize_t result, bool zeroIsClose, const _tagSYSSOCK* socket,
                    const CallTexts& texts) {
  if (result < 0 && IsTimeout(errno)) return SVC_TIMEOUT;
  if (result < 0) {
    TraceSocket(texts.error, socket);
    return SVC_CONNECTION_DEAD;
  }
  if (result == 0 && zeroIsClose) {
    TraceSocket(texts.closed, socket);
    return SVC_PEER_CLOSED;
  }
  return SVC_OK;
}

// Moves all `count` bytes in calls of at most `maxPiece` bytes; call(done, piece) makes one.
template <typename Call>
uint32_t TransferAll(const _tagSYSSOCK* socket, uint32_t count, uint32_t maxPiece,
                     const CallTexts& texts, Call call) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t piece = count - done < maxPiece ? count - done : maxPiece;
    ssize_t moved = osux::RetryOnInterrupt([&] { return call(done, piece); });
    uint32_t status = CallStatus(moved, true, socket, texts);
    if (status != SVC_OK) return status;
    done += static_cast<uint32_t>(moved);
  }
  return SVC_OK;
}

// A record that is IPv4 with a port TCP and UDP can carry.
bool ToSystemAddress(const _tagSYSADR* address, sockaddr_in* out) {
  if (address == nullptr || address->family != SYSADR_FAMILY_IPV4 || address->port > 0xFFFF) {
    return false;
  }
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(address->port));
  SUP_IGNORE_STATUS(LclConvertIPv4OctetsToDword(address->address, &out->sin_addr.s_addr));
  return true;
}

void FromSystemAddress(const sockaddr_in& in, _tagSYSADR* address) {
  std::memset(address, 0, sizeof *address);
  address->family = SYSADR_FAMILY_IPV4;
  SUP_IGNORE_STATUS(LclConvertIPv4DwordToOctets(in.sin_addr.s_addr, address->address));
  address->port = ntohs(in.sin_port);
}

int SystemType(uint32_t type) {
  switch (type) {
    case SYSSOCK_STREAM:
      return SOCK_STREAM;
    case SYSSOCK_DATAGRAM:
      return SOCK_DGRAM;
    default:
      return -1;
  }
}

int SetIntOption(int descriptor, int level, int option, int value) {
  return setsockopt(descriptor, level, option, &value, sizeof value);
}

uint32_t SetOption(_tagSYSSOCK* socket, int option, int value, const char* failure) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  if (SetIntOption(Descriptor(socket), SOL_SOCKET, option, value) == 0) return SVC_OK;
  TraceSocket(failure, socket);
  return SVC_SOCKET_OPTION;
}

uint32_t SetTimeoutOption(_tagSYSSOCK* socket, int option, uint32_t timeout) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout / 1000);
  value.tv_usec = static_cast<suseconds_t>(timeout % 1000 * 1000);
  if (setsockopt(Descriptor(socket), SOL_SOCKET, option, &value, sizeof value) == 0) {
    return SVC_OK;
  }
  TraceSocket("Sock: Cannot set Recv Timeout     Handle: %08x lastError: %u", socket);
  return SVC_SOCKET_OPTION;
}

// Loss-based congestion controls, in the order tried; reno is one that every user may choose.
constexpr const char* kLocalCongestionControls[] = {"cubic", "reno"};

int BufferSizeValue(uint32_t size) {
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// A connect interrupted by a signal goes on in the background; its outcome is read once the
// socket becomes writable.
int FinishInterruptedConnect(int descriptor) {
  pollfd entry{descriptor, POLLOUT, 0};
  if (osux::RetryOnInterrupt([&] { return poll(&entry, 1, -1); }) < 0) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll until something is readable or the time-out has passed, across interruptions and
// time-outs longer than one poll call takes; polls that do not block come first, for the spin
// before sleep.
int PollFor(pollfd* entries, nfds_t count, uint32_t timeout, bool spin = true) {
  int64_t deadline = MonotonicMilliseconds() + timeout;
  int early = 0;
  if (spin && timeout != 0 && osux::SpinBeforeSleep([&] {
        early = poll(entries, count, 0);
        return early > 0 || (early < 0 && errno != EINTR);
      })) {
    return early;
  }
  for (;;) {
    int64_t left = deadline - MonotonicMilliseconds();
    if (left < 0) left = 0;
    int slice = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    int result = poll(entries, count, slice);
    if (result > 0) return result;
    if (result < 0 && errno != EINTR) return result;
    if (result == 0 && slice == left) return 0;
  }
}

uint32_t WaitOnEntries(uint32_t count, _tagSYSSOCK** sockets, pollfd* entries, uint32_t timeout,
                       bool spin = true) {
  nfds_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsOpen(sockets[i])) continue;
    sockets[i]->ready = 0;
    entries[used++] = pollfd{Descriptor(sockets[i]), POLLIN, 0};
  }
  if (used == 0) {
    SUP_IGNORE_STATUS(SvcDelay(timeout));
    return SVC_TIMEOUT;
  }
  int result = PollFor(entries, used, timeout, spin);
  for (nfds_t i = 0; result > 0 && i < used; ++i) {
    if ((entries[i].revents & POLLNVAL) != 0) {
      errno = EBADF;
      result = -1;
    }
  }
  if (result < 0) {
    Msg(PRV_TRACE_SOCKET, "Sock: Received socket error on select lastError: %u", LastError());
    return SVC_CONNECTION_DEAD;
  }
  if (result == 0) return SVC_TIMEOUT;
  nfds_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsOpen(sockets[i])) continue;
    if ((entries[at++].revents & (POLLIN | POLLHUP | POLLERR)) != 0) sockets[i]->ready = 1;
  }
  return SVC_OK;
}

bool IsLoopback(const uint8_t* octets, const char* name) {
  return std::strncmp(name, "lo", IFNAMSIZ) == 0 ||
         std::memcmp(octets, kLoopbackOctets, sizeof kLoopbackOctets) == 0;
}

}  // namespace

uint32_t LclConvertIPv4OctetsToDword(const uint8_t* octets, uint32_t* word) {
  if (octets == nullptr || word == nullptr) return SVC_BAD_ARGUMENT;
  std::memcpy(word, octets, 4);
  return SVC_OK;
}

uint32_t LclConvertIPv4DwordToOctets(uint32_t word, uint8_t* octets) {
  if (octets == nullptr) return SVC_BAD_ARGUMENT;
  std::memcpy(octets, &word, 4);
  return SVC_OK;
}

uint32_t OsdAllocateSocket(uint32_t type, uint32_t protocol, _tagSYSSOCK* socket) {
  int systemType = SystemType(type);
  if (socket == nullptr || systemType < 0) return SVC_BAD_ARGUMENT;
  int descriptor = ::socket(AF_INET, systemType | SOCK_CLOEXEC, static_cast<int>(protocol));
  if (descriptor < 0) return SVC_SOCKET_CREATE;
  _tagSYSSOCK made{type, protocol, 0, 1, static_cast<uint32_t>(descriptor)};
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  if (settings.disableNagle != 0 && systemType == SOCK_STREAM &&
      SetIntOption(descriptor, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
    TraceSocket("Sock: Cannot disable Nagle Algo   Handle: %08x lastError: %u", &made);
  }
  SUP_IGNORE_STATUS(SetIntOption(descriptor, SOL_SOCKET, SO_REUSEADDR, 1));
  *socket = made;
  return SVC_OK;
}

uint32_t OsdReleaseSocket(_tagSYSSOCK* socket) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  socket->open = 0;
  shutdown(Descriptor(socket), SHUT_RDWR);
  osux::sys::close(Descriptor(socket));
  return SVC_OK;
}

uint32_t OsdShutdownSocket(_tagSYSSOCK* socket) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  shutdown(Descriptor(socket), SHUT_RDWR);
  return SVC_OK;
}

uint32_t OsdBindSocket(_tagSYSSOCK* socket, const char* address, uint32_t port) {
  if (!IsOpen(socket) || port > 0xFFFF) return SVC_BAD_ARGUMENT;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port));
  _tagSYSADR parsed{};
  if (address != nullptr && address[0] != '\0' &&
      SvcGetAddressFromString(address, &parsed) == SVC_OK && parsed.family == SYSADR_FAMILY_IPV4) {
    SUP_IGNORE_STATUS(LclConvertIPv4OctetsToDword(parsed.address, &local.sin_addr.s_addr));
  }
  if (bind(Descriptor(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
    return SVC_OK;
  }
  int error = errno;
  TraceSocket("Sock: Failed to bind              Handle: %08x lastError: %u", socket);
  return error == EADDRINUSE ? SVC_ADDRESS_IN_USE : SVC_BIND_FAILED;
}

uint32_t OsdGetLocalSocketAddress(const _tagSYSSOCK* socket, _tagSYSADR* address) {
  if (!IsOpen(socket) || address == nullptr) return SVC_BAD_ARGUMENT;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(Descriptor(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return SvcExtMapOsError(errno, SVC_OS_ERROR);
  }
  FromSystemAddress(local, address);
  return SVC_OK;
}

uint32_t OsdListen(_tagSYSSOCK* socket, uint32_t backlog) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  int depth = backlog > INT_MAX ? INT_MAX : static_cast<int>(backlog);
  return listen(Descriptor(socket), depth) == 0 ? SVC_OK : SVC_LISTEN_FAILED;
}

uint32_t OsdAccept(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer) {
  uint32_t cause = SVC_OK;
  return OsdAcceptEx(listener, socket, peer, &cause);
}

namespace {

// 0 when `count` descriptors besides `descriptor` can still be had, else why not. They are
// taken and given back at once: only having them free matters.
int SpareDescriptorShortage(int descriptor, int count) {
  int spares[kAcceptSpareDescriptors];
  int taken = 0;
  int shortage = 0;
  while (taken < count) {
    int spare = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (spare < 0) {
      shortage = errno;
      break;
    }
    spares[taken++] = spare;
  }
  for (int i = 0; i < taken; ++i) close(spares[i]);
  return shortage;
}

}  // namespace

// A connection whose two ends are on this machine never crosses a network, so there is no path
// for a congestion control to probe. A pacing one (BBR, where the system chose it) spaces the
// sends of a large packet by a bandwidth it estimates from past deliveries, and the pause while
// a request is served makes that estimate low: 1 MiB requests over loopback ran at half the
// speed that a loss-based control gives them. Such a connection takes the first of
// kLocalCongestionControls this process may choose; one it may not choose leaves the system's.
void OsdUseLocalCongestionControl(int descriptor) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(descriptor, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
      local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return;
  }
  const bool loopback = (ntohl(remote.sin_addr.s_addr) >> 24) == kLoopbackOctets[0];
  if (!loopback && remote.sin_addr.s_addr != local.sin_addr.s_addr) return;
  for (const char* name : kLocalCongestionControls) {
    if (setsockopt(descriptor, IPPROTO_TCP, TCP_CONGESTION, name,
                   static_cast<socklen_t>(std::strlen(name))) == 0) {
      return;
    }
  }
}

uint32_t OsdAcceptEx(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer,
                     uint32_t* cause) {
  if (!IsOpen(listener) || socket == nullptr || peer == nullptr || cause == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  sockaddr_in remote{};
  socklen_t length = sizeof remote;
  int descriptor = osux::RetryOnInterrupt([&] {
    return osux::sys::accept4(Descriptor(listener), reinterpret_cast<sockaddr*>(&remote), &length,
                              SOCK_CLOEXEC);
  });
  if (descriptor < 0) {
    // Socket buffers the system cannot give are a shortage of memory like any other.
    *cause = errno == ENOBUFS ? SVC_NO_MEMORY : SvcExtMapOsError(errno, SVC_ACCEPT_FAILED);
    return SVC_ACCEPT_FAILED;
  }
  // A connection that would leave the process short is dropped as if the accept had failed
  // for want of descriptors, so the listener backs off with the room it leaves.
  int shortage = SpareDescriptorShortage(descriptor, kAcceptSpareDescriptors);
  if (shortage != 0) {
    close(descriptor);
    *cause = SvcExtMapOsError(shortage, SVC_ACCEPT_FAILED);
    return SVC_ACCEPT_FAILED;
  }
  FromSystemAddress(remote, peer);
  if (listener->type == SYSSOCK_STREAM) OsdUseLocalCongestionControl(descriptor);
  *socket =
      _tagSYSSOCK{listener->type, listener->protocol, 0, 1, static_cast<uint32_t>(descriptor)};
  return SVC_OK;
}

uint32_t OsdWaitForSocketShutdown(_tagSYSSOCK* socket, uint32_t timeout) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  // No events asked for: a queued connection must not end the wait, only the hang-up that a
  // shutdown reports.
  pollfd entry{Descriptor(socket), 0, 0};
  int result = PollFor(&entry, 1, timeout);
  if (result < 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  return result == 0 ? SVC_TIMEOUT : SVC_OK;
}

uint32_t OsdConnect(_tagSYSSOCK* socket, const _tagSYSADR* address) {
  sockaddr_in remote{};
  if (!IsOpen(socket) || !ToSystemAddress(address, &remote)) return SVC_BAD_ARGUMENT;
  int descriptor = Descriptor(socket);
  int result = connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (result != 0 && errno == EINTR) result = FinishInterruptedConnect(descriptor);
  if (result == 0) {
    if (socket->type == SYSSOCK_STREAM) OsdUseLocalCongestionControl(descriptor);
    return SVC_OK;
  }
  Msg(PRV_TRACE_SOCKET, "Sock: Failed to connect lastError: %u", LastError());
  return SVC_CONNECT_FAILED;
}

uint32_t OsdSend(_tagSYSSOCK* socket, uint32_t count, const void* data) {
  if (!IsOpen(socket) || (data == nullptr && count != 0)) return SVC_BAD_ARGUMENT;
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  uint32_t maxPiece =
      settings.maxSendSize > 0 ? static_cast<uint32_t>(settings.maxSendSize) : UINT32_MAX;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return TransferAll(socket, count, maxPiece, kSendTexts, [&](uint32_t done, uint32_t piece) {
    return send(Descriptor(socket), bytes + done, piece, MSG_NOSIGNAL);
  });
}

uint32_t OsdRecv(_tagSYSSOCK* socket, uint32_t count, void* buffer) {
  if (!IsOpen(socket) || (buffer == nullptr && count != 0)) return SVC_BAD_ARGUMENT;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  return TransferAll(socket, count, UINT32_MAX, kRecvTexts, [&](uint32_t done, uint32_t piece) {
    return recv(Descriptor(socket), bytes + done, piece, 0);
  });
}

// One receive that does not block: whatever is queued, up to `size` bytes (0 when nothing is).
uint32_t OsdRecvSome(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint32_t* count) {
  if (!IsOpen(socket) || buffer == nullptr || count == nullptr || size == 0) {
    return SVC_BAD_ARGUMENT;
  }
  *count = 0;
  ssize_t got =
      osux::RetryOnInterrupt([&] { return recv(Descriptor(socket), buffer, size, MSG_DONTWAIT); });
  if (got < 0 && IsTimeout(errno)) return SVC_OK;
  uint32_t status = CallStatus(got, true, socket, kRecvTexts);
  if (status != SVC_OK) return status;
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t OsdRecvSomeSpinning(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint32_t* count) {
  uint32_t status = SVC_OK;
  osux::SpinBeforeSleep([&] {
    status = OsdRecvSome(socket, size, buffer, count);
    return status != SVC_OK || *count != 0;
  });
  return status;
}

// One receive that blocks: the socket's receive time-out bounds it, so a wait for the next
// packet and the receive of its first bytes are one system call rather than a poll and a
// receive. A packet that comes within the spin before sleep is taken by a receive that does
// not block.
uint32_t OsdRecvWaiting(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint32_t* count) {
  if (!IsOpen(socket) || buffer == nullptr || count == nullptr || size == 0) {
    return SVC_BAD_ARGUMENT;
  }
  *count = 0;
  ssize_t got = -1;
  const bool early = osux::SpinBeforeSleep([&] {
    got = recv(Descriptor(socket), buffer, size, MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  });
  if (!early) got = recv(Descriptor(socket), buffer, size, 0);
  if (got < 0 && errno == EINTR) return SVC_OK;
  uint32_t status = CallStatus(got, true, socket, kRecvTexts);
  if (status != SVC_OK) return status;
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t OsdSendTo(_tagSYSSOCK* socket, const _tagSYSADR* address, uint32_t* count,
                   const void* data) {
  sockaddr_in remote{};
  if (!IsOpen(socket) || count == nullptr || (data == nullptr && *count != 0) ||
      !ToSystemAddress(address, &remote)) {
    return SVC_BAD_ARGUMENT;
  }
  ssize_t sent = osux::RetryOnInterrupt([&] {
    return sendto(Descriptor(socket), data, *count, MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  });
  uint32_t status = CallStatus(sent, *count != 0, socket, kSendToTexts);
  if (status != SVC_OK) return status;
  *count = static_cast<uint32_t>(sent);
  return SVC_OK;
}

uint32_t OsdRecvFrom(_tagSYSSOCK* socket, uint32_t size, _tagSYSADR* sender, uint32_t* count,
                     void* buffer) {
  if (!IsOpen(socket) || sender == nullptr || count == nullptr || buffer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  sockaddr_in remote{};
  socklen_t length = sizeof remote;
  ssize_t got = osux::RetryOnInterrupt([&] {
    return recvfrom(Descriptor(socket), buffer, size, 0, reinterpret_cast<sockaddr*>(&remote),
                    &length);
  });
  uint32_t status = CallStatus(got, true, socket, kRecvFromTexts);
  if (status != SVC_OK) return status;
  FromSystemAddress(remote, sender);
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t OsdWaitForMultiRecv(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout) {
  if (sockets == nullptr && count != 0) return SVC_BAD_ARGUMENT;
  pollfd local[kStackWaitEntries];
  if (count <= kStackWaitEntries) return WaitOnEntries(count, sockets, local, timeout);
  void* block = nullptr;
  uint32_t status =
      SvcAllocateMemory(count * static_cast<uint32_t>(sizeof(pollfd)), 0, kWaitListTag, &block);
  if (status != SVC_OK) return status;
  status = WaitOnEntries(count, sockets, static_cast<pollfd*>(block), timeout);
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t OsdSleepForRecv(_tagSYSSOCK* socket, uint32_t timeout) {
  if (socket == nullptr) return SVC_BAD_ARGUMENT;
  pollfd entry{};
  return WaitOnEntries(1, &socket, &entry, timeout, false);
}

uint32_t OsdSetSocketSendTimeout(_tagSYSSOCK* socket, uint32_t timeout) {
  return SetTimeoutOption(socket, SO_SNDTIMEO, timeout);
}

uint32_t OsdSetSocketRecvTimeout(_tagSYSSOCK* socket, uint32_t timeout) {
  return SetTimeoutOption(socket, SO_RCVTIMEO, timeout);
}

uint32_t OsdSetSocketSendBufferSize(_tagSYSSOCK* socket, uint32_t size) {
  return SetOption(socket, SO_SNDBUF, BufferSizeValue(size),
                   "Sock: Cannot set Send Buffer Size Handle: %08x lastError: %u");
}

uint32_t OsdSetSocketRecvBufferSize(_tagSYSSOCK* socket, uint32_t size) {
  return SetOption(socket, SO_RCVBUF, BufferSizeValue(size),
                   "Sock: Cannot set Recv Buffer Size Handle: %08x lastError: %u");
}

uint32_t OsdEnableSocketBroadcasts(_tagSYSSOCK* socket) {
  return SetOption(socket, SO_BROADCAST, 1,
                   "Sock: Cannot Enable Broadcasts    Handle: %08x lastError: %u");
}

uint32_t OsdDisableSocketBroadcasts(_tagSYSSOCK* socket) {
  return SetOption(socket, SO_BROADCAST, 0,
                   "Sock: Cannot Disable Broadcasts   Handle: %08x lastError: %u");
}

uint32_t OsdGetAddressFromString(const char* text, _tagSYSADR* address) {
  if (text == nullptr || address == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(address, 0, sizeof *address);
  char host[kAddressTextBytes];
  Utf8ncpy(host, text, sizeof host);
  in_addr found{};
  if (inet_pton(AF_INET, host, &found) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0) return SVC_UNRESOLVED;
    found = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr;
    freeaddrinfo(results);
  }
  if (found.s_addr == htonl(INADDR_ANY) || found.s_addr == htonl(INADDR_NONE)) {
    return SVC_UNRESOLVED;
  }
  address->family = SYSADR_FAMILY_IPV4;
  return LclConvertIPv4DwordToOctets(found.s_addr, address->address);
}

uint32_t OsdFindFirstLocalAddress(_tagSYSADRENUM* walk) {
  if (walk == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(walk, 0, sizeof *walk);
  int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return SvcExtMapOsError(errno, SVC_OS_ERROR);
  walk->descriptor = static_cast<uint32_t>(descriptor);
  walk->open = 1;
  ifconf list{};
  list.ifc_len = sizeof walk->list;
  list.ifc_buf = reinterpret_cast<char*>(walk->list);
  if (osux::RetryOnInterrupt([&] { return ioctl(descriptor, SIOCGIFCONF, &list); }) != 0) {
    return SvcExtMapOsError(errno, SVC_OS_ERROR);
  }
  walk->listLength = static_cast<uint32_t>(list.ifc_len);
  return OsdFindNextLocalAddress(walk);
}

uint32_t OsdFindNextLocalAddress(_tagSYSADRENUM* walk) {
  if (walk == nullptr || walk->open == 0) return SVC_BAD_ARGUMENT;
  uint32_t entries = walk->listLength / static_cast<uint32_t>(sizeof(ifreq));
  while (walk->nextIndex < entries) {
    ifreq entry{};
    std::memcpy(&entry, walk->list + walk->nextIndex * sizeof(ifreq), sizeof entry);
    ++walk->nextIndex;
    int descriptor = static_cast<int>(walk->descriptor);
    if (osux::RetryOnInterrupt([&] { return ioctl(descriptor, SIOCGIFADDR, &entry); }) != 0) {
      continue;
    }
    sockaddr_in interfaceAddress{};
    std::memcpy(&interfaceAddress, &entry.ifr_addr, sizeof interfaceAddress);
    uint8_t octets[4];
    SUP_IGNORE_STATUS(LclConvertIPv4DwordToOctets(interfaceAddress.sin_addr.s_addr, octets));
    if (IsLoopback(octets, entry.ifr_name)) continue;
    std::memset(&walk->current, 0, sizeof walk->current);
    walk->current.family = SYSADR_FAMILY_IPV4;
    std::memcpy(walk->current.address, octets, sizeof octets);
    Msg(PRV_TRACE_SOCKET, "Sock: Found address %a", &walk->current);
    return SVC_OK;
  }
  return SVC_NO_MORE;
}

uint32_t OsdFindLocalAddressClose(_tagSYSADRENUM* walk) {
  if (walk == nullptr || walk->open == 0) return SVC_BAD_ARGUMENT;
  walk->open = 0;
  osux::sys::close(static_cast<int>(walk->descriptor));
  walk->descriptor = 0;
  return SVC_OK;
}

uint32_t OsdGetBestRoute(const _tagSYSADR*, _tagSYSADR*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t OsdInitSocketManager(void) {
  return SvcIsDrMode() != 0 ? SVC_NO_MORE : SVC_OK;
}

uint32_t OsdDeinitSocketManager(void) {
  return SVC_OK;
}
