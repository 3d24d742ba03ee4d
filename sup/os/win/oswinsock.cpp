// The Windows build's sockets over Winsock 1.1: the socket manager starts and cleans up the
// library; IPv4 stream and datagram sockets with the kernel's no-delay and send-size settings;
// the multi-socket wait over select; address texts through inet_addr and gethostbyname; and the
// machine's own addresses from the IP helper's adapter list.
#include <cstring>

#include "oswin_int.h"
#include "socket_int.h"
#include "spin.h"
#include "sup/convert.h"
#include "sup/identity.h"
#include "sup/memory.h"
#include "sup/osdwinnet.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "winsockapi.h"

namespace {

constexpr WORD kWinsockVersion = MAKEWORD(1, 1);
constexpr uint32_t kAddressTextBytes = 256;
// The wait watches as many sockets as the kernel serves connections at once.
constexpr ws::u_int kWaitSetSize = 1024;
constexpr ws::u_int kSmallSetSize = 64;
constexpr const char* kWaitListTag = "Sup: Socket Wait List";
// The no-delay option's number at the level the socket's protocol names (TCP_NODELAY for TCP).
constexpr int kNoDelayOption = 1;
constexpr uint8_t kLoopbackOctet = 127;

// Set by the start that succeeded, so that the stop cleans up only what it started.
bool g_winsockStarted = false;

SOCKET Handle(const _tagSYSSOCK* socket) {
  return static_cast<SOCKET>(socket->descriptor);
}

bool IsOpen(const _tagSYSSOCK* socket) {
  return socket != nullptr && socket->open != 0;
}

unsigned long LastError() {
  return static_cast<unsigned long>(WSAGetLastError());
}

void TraceSocket(const char* format, const _tagSYSSOCK* socket) {
  Msg(PRV_TRACE_SOCKET, format, socket->descriptor, LastError());
}

struct CallTexts {
  const char* error;
  const char* closed;
};
constexpr CallTexts kSendTexts = {
    "Sock: Received socket error on send      Handle: %08x lastError: %lu",
    "Sock: Socket closed on send       Handle: %08x lastError: %lu"};
constexpr CallTexts kRecvTexts = {
    "Sock: Received socket error on recv      Handle: %08x lastError: %lu",
    "Sock: Socket closed on recv       Handle: %08x lastError: %lu"};
constexpr CallTexts kSendToTexts = {
    "Sock: Received socket error on sendto    Handle: %08x lastError: %lu",
    "Sock: Socket closed on sendto     Handle: %08x lastError: %lu"};
constexpr CallTexts kRecvFromTexts = {
    "Sock: Received socket error on recvfrom  Handle: %08x lastError: %lu",
    "Sock: Socket closed on recvfrom   Handle: %08x lastError: %lu"};

// The status of one send or receive: 0 bytes where some should have moved is the peer's close,
// -1 an error; the socket's own time-out is 52 and not traced, as the kernel waits on it.
uint32_t CallStatus(int result, const _tagSYSSOCK* socket, const CallTexts& texts) {
  if (result > 0) return SVC_OK;
  if (result < 0 && WSAGetLastError() == static_cast<int>(WSAETIMEDOUT)) return SVC_TIMEOUT;
  TraceSocket(result == 0 ? texts.closed : texts.error, socket);
  return result == 0 ? SVC_PEER_CLOSED : SVC_CONNECTION_DEAD;
}

int Piece(uint32_t left, uint32_t limit) {
  const uint32_t piece = left < limit ? left : limit;
  return piece > INT32_MAX ? INT32_MAX : static_cast<int>(piece);
}

ws::sockaddr_in SystemAddress(const _tagSYSADR* address) {
  ws::sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = ws::htons(static_cast<ws::u_short>(address->port));
  std::memcpy(&out.sin_addr.s_addr, address->address, 4);
  return out;
}

void FromSystemAddress(const ws::sockaddr_in& in, _tagSYSADR* address) {
  std::memset(address, 0, sizeof *address);
  std::memcpy(address->address, &in.sin_addr.s_addr, 4);
  address->family = SYSADR_FAMILY_IPV4;
  address->port = ws::ntohs(in.sin_port);
}

bool IsIpv4(const _tagSYSADR* address) {
  return address != nullptr && address->family == SYSADR_FAMILY_IPV4 && address->port <= 0xFFFF;
}

uint32_t SetWordOption(_tagSYSSOCK* socket, int option, DWORD value, const char* failure) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  if (ws::setsockopt(Handle(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                     sizeof value) == 0) {
    return SVC_OK;
  }
  if (failure != nullptr) TraceSocket(failure, socket);
  return SVC_SOCKET_OPTION;
}

ws::timeval Interval(uint32_t milliseconds) {
  ws::timeval interval{};
  interval.tv_sec = static_cast<int32_t>(milliseconds / 1000);
  interval.tv_usec = static_cast<int32_t>(milliseconds % 1000 * 1000);
  return interval;
}

// Up to Size open sockets of the list into one read set, each once, their ready words cleared;
// the count.
template <ws::u_int Size>
ws::u_int CollectSet(uint32_t count, _tagSYSSOCK** sockets, ws::sized_fd_set<Size>* set) {
  set->fd_count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsOpen(sockets[i])) continue;
    sockets[i]->ready = 0;
    const SOCKET handle = Handle(sockets[i]);
    bool listed = false;
    for (ws::u_int j = 0; j < set->fd_count && !listed; ++j) listed = set->fd_array[j] == handle;
    if (!listed && set->fd_count < Size) set->fd_array[set->fd_count++] = handle;
  }
  return set->fd_count;
}

template <ws::u_int Size>
bool InSet(const ws::sized_fd_set<Size>& set, SOCKET handle) {
  for (ws::u_int i = 0; i < set.fd_count; ++i) {
    if (set.fd_array[i] == handle) return true;
  }
  return false;
}

// A wait that may spin first looks without waiting for the spin before sleep, as the Linux
// layer's does; select leaves only the ready sockets in its set, so each look collects anew.
template <ws::u_int Size>
uint32_t WaitOnSet(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout, bool spin,
                   ws::sized_fd_set<Size>* set) {
  if (CollectSet(count, sockets, set) == 0) {
    SUP_IGNORE_STATUS(SvcDelay(timeout));
    return SVC_TIMEOUT;
  }
  int ready = 0;
  const ws::timeval now{};
  const bool early = spin && timeout != 0 && osux::SpinBeforeSleep([&] {
                       ready = ws::select(0, set, nullptr, nullptr, &now);
                       if (ready == 0) CollectSet(count, sockets, set);
                       return ready != 0;
                     });
  if (!early) {
    const ws::timeval interval = Interval(timeout);
    ready = ws::select(0, set, nullptr, nullptr, &interval);
  }
  if (ready < 0) {
    Msg(PRV_TRACE_SOCKET, "Sock: Received socket error on select lastError: %lu", LastError());
    return SVC_TIMEOUT;
  }
  if (ready == 0) return SVC_TIMEOUT;
  for (uint32_t i = 0; i < count; ++i) {
    if (IsOpen(sockets[i]) && InSet(*set, Handle(sockets[i]))) sockets[i]->ready = 1;
  }
  return SVC_OK;
}

// A list that Winsock's own set holds waits on the stack; a longer one on a set of the wait's
// whole size.
uint32_t WaitOnSockets(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout, bool spin) {
  if (count <= kSmallSetSize) {
    ws::fd_set set;
    return WaitOnSet(count, sockets, timeout, spin, &set);
  }
  void* block = nullptr;
  const uint32_t status =
      SvcAllocateMemory(sizeof(ws::sized_fd_set<kWaitSetSize>), 0, kWaitListTag, &block);
  if (status != SVC_OK) return status;
  const uint32_t waited =
      WaitOnSet(count, sockets, timeout, spin, static_cast<ws::sized_fd_set<kWaitSetSize>*>(block));
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return waited;
}

// The search record keeps the adapter list, the current adapter and its current address entry
// in its list bytes.
struct AddressWalk {
  void* list;
  const IP_ADAPTER_INFO* adapter;
  const IP_ADDR_STRING* entry;
};
static_assert(sizeof(AddressWalk) <= SYSADRENUM_LIST_BYTES);

AddressWalk LoadWalk(const _tagSYSADRENUM* walk) {
  AddressWalk state{};
  std::memcpy(&state, walk->list, sizeof state);
  return state;
}

void StoreWalk(_tagSYSADRENUM* walk, const AddressWalk& state) {
  std::memcpy(walk->list, &state, sizeof state);
}

// A text field of the adapter record, taken only up to the end of its field.
template <size_t Size>
void FieldText(const char (&field)[Size], char (&text)[Size + 1]) {
  std::memcpy(text, field, Size);
  text[Size] = '\0';
}

void TraceAdapter(const char* format, const IP_ADAPTER_INFO* adapter) {
  char description[sizeof adapter->Description + 1];
  FieldText(adapter->Description, description);
  Msg(PRV_TRACE_SOCKET, format, description);
}

// A parsed address of the machine's own: neither 0.x nor 127.x.
bool TakeEntry(const IP_ADDR_STRING* entry, _tagSYSADR* address) {
  char text[sizeof entry->IpAddress + 1];
  FieldText(entry->IpAddress, text);
  _tagSYSADR parsed{};
  if (SvcGetAddressFromString(text, &parsed) != SVC_OK) return false;
  if (parsed.address[0] == 0 || parsed.address[0] == kLoopbackOctet) return false;
  *address = parsed;
  return true;
}

}  // namespace

uint32_t OsdInitSocketManager(void) {
  // In disaster-recovery mode the network stays off, as the kernel's socket manager expects of
  // every OS layer.
  if (SvcIsDrMode() != 0) return SVC_NO_MORE;
  WSADATA data{};
  if (WSAStartup(kWinsockVersion, &data) != 0) return SVC_NOT_HANDLED;
  if (data.wVersion != kWinsockVersion) {
    static_cast<void>(WSACleanup());
    return SVC_NOT_HANDLED;
  }
  g_winsockStarted = true;
  return SVC_OK;
}

uint32_t OsdDeinitSocketManager(void) {
  if (g_winsockStarted) static_cast<void>(WSACleanup());
  g_winsockStarted = false;
  return SVC_OK;
}

uint32_t OsdAllocateSocket(uint32_t type, uint32_t protocol, _tagSYSSOCK* socket) {
  if (socket == nullptr || (type != SYSSOCK_STREAM && type != SYSSOCK_DATAGRAM)) {
    return SVC_BAD_ARGUMENT;
  }
  const SOCKET handle = ws::socket(AF_INET, static_cast<int>(type), static_cast<int>(protocol));
  if (handle == INVALID_SOCKET) return SVC_SOCKET_CREATE;
  _tagSYSSOCK made{type, protocol, 0, 1, static_cast<uint32_t>(handle)};
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  const DWORD on = 1;
  if (settings.disableNagle != 0 &&
      ws::setsockopt(handle, static_cast<int>(protocol), kNoDelayOption,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    TraceSocket("Sock: Cannot disable Nagle Algo   Handle: %08x lastError: %lu", &made);
  }
  *socket = made;
  return SVC_OK;
}

uint32_t OsdReleaseSocket(_tagSYSSOCK* socket) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  socket->open = 0;
  static_cast<void>(ws::shutdown(Handle(socket), SD_BOTH));
  static_cast<void>(closesocket(Handle(socket)));
  return SVC_OK;
}

uint32_t OsdShutdownSocket(_tagSYSSOCK* socket) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  static_cast<void>(ws::shutdown(Handle(socket), SD_BOTH));
  return SVC_OK;
}

uint32_t OsdBindSocket(_tagSYSSOCK* socket, const char* address, uint32_t port) {
  if (!IsOpen(socket) || port > 0xFFFF) return SVC_BAD_ARGUMENT;
  ws::sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ws::htonl(INADDR_ANY);
  local.sin_port = ws::htons(static_cast<ws::u_short>(port));
  _tagSYSADR parsed{};
  if (address != nullptr && address[0] != '\0' &&
      SvcGetAddressFromString(address, &parsed) == SVC_OK && parsed.family == SYSADR_FAMILY_IPV4) {
    std::memcpy(&local.sin_addr.s_addr, parsed.address, 4);
  }
  if (ws::bind(Handle(socket), reinterpret_cast<const ws::sockaddr*>(&local), sizeof local) == 0) {
    return SVC_OK;
  }
  const int error = WSAGetLastError();
  TraceSocket("Sock: Failed to bind              Handle: %08x lastError: %lu", socket);
  return error == static_cast<int>(WSAEADDRINUSE) ? SVC_ADDRESS_IN_USE : SVC_BIND_FAILED;
}

uint32_t OsdGetLocalSocketAddress(const _tagSYSSOCK* socket, _tagSYSADR* address) {
  if (!IsOpen(socket) || address == nullptr) return SVC_BAD_ARGUMENT;
  ws::sockaddr_in local{};
  int length = sizeof local;
  if (ws::getsockname(Handle(socket), reinterpret_cast<ws::sockaddr*>(&local), &length) != 0) {
    return SVC_OS_ERROR;
  }
  FromSystemAddress(local, address);
  return SVC_OK;
}

uint32_t OsdListen(_tagSYSSOCK* socket, uint32_t backlog) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  const int depth = backlog > INT32_MAX ? INT32_MAX : static_cast<int>(backlog);
  return ws::listen(Handle(socket), depth) == 0 ? SVC_OK : SVC_LISTEN_FAILED;
}

uint32_t OsdAccept(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer) {
  uint32_t cause = SVC_OK;
  return OsdAcceptEx(listener, socket, peer, &cause);
}

uint32_t OsdAcceptEx(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer,
                     uint32_t* cause) {
  if (!IsOpen(listener) || socket == nullptr || peer == nullptr || cause == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  ws::sockaddr_in remote{};
  int length = sizeof remote;
  const SOCKET accepted =
      ws::accept(Handle(listener), reinterpret_cast<ws::sockaddr*>(&remote), &length);
  if (accepted == INVALID_SOCKET) {
    // Wanting sockets or buffers leaves the connection queued: the listener backs off.
    const auto error = static_cast<DWORD>(WSAGetLastError());
    *cause = error == WSAEMFILE    ? SVC_OS_TOO_MANY_FILES
             : error == WSAENOBUFS ? SVC_NO_MEMORY
                                   : SVC_ACCEPT_FAILED;
    return SVC_ACCEPT_FAILED;
  }
  FromSystemAddress(remote, peer);
  *socket = _tagSYSSOCK{listener->type, listener->protocol, 0, 1, static_cast<uint32_t>(accepted)};
  return SVC_OK;
}

// Winsock has no wait for a shut-down socket alone: a readable listener may be a queued
// connection that an accept short of resources cannot take, and waiting for it would make the
// back-off spin. The wait sleeps its time; the stop's shutdown shows at the next accept.
uint32_t OsdWaitForSocketShutdown(_tagSYSSOCK* socket, uint32_t timeout) {
  if (!IsOpen(socket)) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(SvcDelay(timeout));
  return SVC_TIMEOUT;
}

uint32_t OsdConnect(_tagSYSSOCK* socket, const _tagSYSADR* address) {
  if (!IsOpen(socket) || !IsIpv4(address)) return SVC_BAD_ARGUMENT;
  const ws::sockaddr_in remote = SystemAddress(address);
  if (ws::connect(Handle(socket), reinterpret_cast<const ws::sockaddr*>(&remote), sizeof remote) ==
      0) {
    return SVC_OK;
  }
  Msg(PRV_TRACE_SOCKET, "Sock: Failed to connect lastError: %lu", LastError());
  return SVC_CONNECT_FAILED;
}

uint32_t OsdSend(_tagSYSSOCK* socket, uint32_t count, const void* data) {
  if (!IsOpen(socket) || (data == nullptr && count != 0)) return SVC_BAD_ARGUMENT;
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  const uint32_t limit =
      settings.maxSendSize > 0 ? static_cast<uint32_t>(settings.maxSendSize) : UINT32_MAX;
  const char* bytes = static_cast<const char*>(data);
  for (uint32_t done = 0; done < count;) {
    const int sent = ws::send(Handle(socket), bytes + done, Piece(count - done, limit), 0);
    const uint32_t status = CallStatus(sent, socket, kSendTexts);
    if (status != SVC_OK) return status;
    done += static_cast<uint32_t>(sent);
  }
  return SVC_OK;
}

uint32_t OsdRecv(_tagSYSSOCK* socket, uint32_t count, void* buffer) {
  if (!IsOpen(socket) || (buffer == nullptr && count != 0)) return SVC_BAD_ARGUMENT;
  char* bytes = static_cast<char*>(buffer);
  for (uint32_t done = 0; done < count;) {
    const int got = ws::recv(Handle(socket), bytes + done, Piece(count - done, UINT32_MAX), 0);
    const uint32_t status = CallStatus(got, socket, kRecvTexts);
    if (status != SVC_OK) return status;
    done += static_cast<uint32_t>(got);
  }
  return SVC_OK;
}

// Whatever is queued, without waiting: a socket that select finds readable at once is received
// from (its bytes, or the peer's close).
uint32_t OsdRecvSome(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint32_t* count) {
  if (!IsOpen(socket) || buffer == nullptr || count == nullptr || size == 0) {
    return SVC_BAD_ARGUMENT;
  }
  *count = 0;
  ws::fd_set set{};
  set.fd_count = 1;
  set.fd_array[0] = Handle(socket);
  const ws::timeval now{};
  const int ready = ws::select(0, &set, nullptr, nullptr, &now);
  if (ready < 0) {
    TraceSocket(kRecvTexts.error, socket);
    return SVC_CONNECTION_DEAD;
  }
  if (ready == 0) return SVC_OK;
  const int got = ws::recv(Handle(socket), static_cast<char*>(buffer), Piece(size, UINT32_MAX), 0);
  const uint32_t status = CallStatus(got, socket, kRecvTexts);
  if (status != SVC_OK) return status;
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

// Tried again for the spin before sleep, as the Linux layer's: bytes that come within it are
// taken without the thread sleeping.
uint32_t OsdRecvSomeSpinning(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint32_t* count) {
  uint32_t status = SVC_OK;
  osux::SpinBeforeSleep([&] {
    status = OsdRecvSome(socket, size, buffer, count);
    return status != SVC_OK || *count != 0;
  });
  return status;
}

uint32_t OsdRecvWaiting(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint32_t* count) {
  if (!IsOpen(socket) || buffer == nullptr || count == nullptr || size == 0) {
    return SVC_BAD_ARGUMENT;
  }
  *count = 0;
  // A packet that comes within the spin before sleep is taken without the thread sleeping.
  uint32_t early = SVC_OK;
  if (osux::SpinBeforeSleep([&] {
        early = OsdRecvSome(socket, size, buffer, count);
        return early != SVC_OK || *count != 0;
      })) {
    return early;
  }
  const int got = ws::recv(Handle(socket), static_cast<char*>(buffer), Piece(size, UINT32_MAX), 0);
  if (got < 0 && WSAGetLastError() == static_cast<int>(WSAEINTR)) return SVC_OK;
  const uint32_t status = CallStatus(got, socket, kRecvTexts);
  if (status != SVC_OK) return status;
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t OsdSleepForRecv(_tagSYSSOCK* socket, uint32_t timeout) {
  if (socket == nullptr) return SVC_BAD_ARGUMENT;
  // Its caller has spun already.
  return WaitOnSockets(1, &socket, timeout, false);
}

uint32_t OsdSendTo(_tagSYSSOCK* socket, const _tagSYSADR* address, uint32_t* count,
                   const void* data) {
  if (!IsOpen(socket) || count == nullptr || (data == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  if (!IsIpv4(address)) return SVC_BAD_ARGUMENT;
  const ws::sockaddr_in remote = SystemAddress(address);
  const int sent =
      ws::sendto(Handle(socket), static_cast<const char*>(data), Piece(*count, UINT32_MAX), 0,
                 reinterpret_cast<const ws::sockaddr*>(&remote), sizeof remote);
  // A datagram of no bytes is sent as such.
  if (!(sent == 0 && *count == 0)) {
    const uint32_t status = CallStatus(sent, socket, kSendToTexts);
    if (status != SVC_OK) return status;
  }
  *count = static_cast<uint32_t>(sent);
  return SVC_OK;
}

uint32_t OsdRecvFrom(_tagSYSSOCK* socket, uint32_t size, _tagSYSADR* sender, uint32_t* count,
                     void* buffer) {
  if (!IsOpen(socket) || sender == nullptr || count == nullptr || buffer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  ws::sockaddr_in remote{};
  int length = sizeof remote;
  const int got = ws::recvfrom(Handle(socket), static_cast<char*>(buffer), Piece(size, UINT32_MAX),
                               0, reinterpret_cast<ws::sockaddr*>(&remote), &length);
  const uint32_t status = CallStatus(got, socket, kRecvFromTexts);
  if (status != SVC_OK) return status;
  FromSystemAddress(remote, sender);
  *count = static_cast<uint32_t>(got);
  return SVC_OK;
}

uint32_t OsdWaitForMultiRecv(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout) {
  if (sockets == nullptr && count != 0) return SVC_BAD_ARGUMENT;
  return WaitOnSockets(count, sockets, timeout, true);
}

uint32_t OsdSetSocketSendTimeout(_tagSYSSOCK* socket, uint32_t timeout) {
  return SetWordOption(socket, SO_SNDTIMEO, timeout, nullptr);
}

uint32_t OsdSetSocketRecvTimeout(_tagSYSSOCK* socket, uint32_t timeout) {
  return SetWordOption(socket, SO_RCVTIMEO, timeout,
                       "Sock: Cannot set Recv Timeout     Handle: %08x lastError: %lu");
}

uint32_t OsdSetSocketSendBufferSize(_tagSYSSOCK* socket, uint32_t size) {
  return SetWordOption(socket, SO_SNDBUF, size,
                       "Sock: Cannot set Send Buffer Size Handle: %08x lastError: %lu");
}

uint32_t OsdSetSocketRecvBufferSize(_tagSYSSOCK* socket, uint32_t size) {
  return SetWordOption(socket, SO_RCVBUF, size,
                       "Sock: Cannot set Recv Buffer Size Handle: %08x lastError: %lu");
}

uint32_t OsdEnableSocketBroadcasts(_tagSYSSOCK* socket) {
  return SetWordOption(socket, SO_BROADCAST, 1,
                       "Sock: Cannot Enable Broadcasts    Handle: %08x lastError: %lu");
}

uint32_t OsdDisableSocketBroadcasts(_tagSYSSOCK* socket) {
  return SetWordOption(socket, SO_BROADCAST, 0,
                       "Sock: Cannot Disable Broadcasts   Handle: %08x lastError: %lu");
}

uint32_t OsdGetAddressFromString(const char* text, _tagSYSADR* address) {
  if (text == nullptr || address == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(address, 0, sizeof *address);
  char host[kAddressTextBytes];
  Utf8ToMbcs(host, text, sizeof host);
  ws::u_long word = ws::inet_addr(host);
  if (word == INADDR_NONE) {
    const ws::hostent* entry = ws::gethostbyname(host);
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr ||
        entry->h_length != 4) {
      return SVC_UNRESOLVED;
    }
    std::memcpy(&word, entry->h_addr_list[0], sizeof word);
  }
  std::memcpy(address->address, &word, 4);
  address->family = SYSADR_FAMILY_IPV4;
  return SVC_OK;
}

uint32_t OsdFindFirstLocalAddress(_tagSYSADRENUM* walk) {
  if (walk == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(walk, 0, sizeof *walk);
  AddressWalk state{};
  const uint32_t status = SvcExtGetAdaptersInfo(&state.list);
  if (status != SVC_OK) {
    Msg(PRV_TRACE_SOCKET, "Sock: Failed to get adapter info %e", status);
    return status;
  }
  walk->open = 1;
  state.adapter = static_cast<const IP_ADAPTER_INFO*>(state.list);
  state.entry = &state.adapter->IpAddressList;
  StoreWalk(walk, state);
  TraceAdapter("Sock: Enumerating addresses on adapter %s", state.adapter);
  return OsdFindNextLocalAddress(walk);
}

uint32_t OsdFindNextLocalAddress(_tagSYSADRENUM* walk) {
  if (walk == nullptr || walk->open == 0) return SVC_BAD_ARGUMENT;
  AddressWalk state = LoadWalk(walk);
  if (state.adapter == nullptr) return SVC_NO_MORE;
  for (;;) {
    while (state.entry == nullptr) {
      TraceAdapter("Sock: No more addresses found on adapter %s", state.adapter);
      state.adapter = state.adapter->Next;
      if (state.adapter == nullptr) {
        StoreWalk(walk, state);
        Msg(PRV_TRACE_SOCKET, "Sock: No more adapters detected");
        return SVC_NO_MORE;
      }
      TraceAdapter("Sock: Enumerating addresses on adapter %s", state.adapter);
      state.entry = &state.adapter->IpAddressList;
    }
    const IP_ADDR_STRING* entry = state.entry;
    state.entry = entry->Next;
    _tagSYSADR found{};
    if (!TakeEntry(entry, &found)) continue;
    walk->current = found;
    StoreWalk(walk, state);
    Msg(PRV_TRACE_SOCKET, "Sock: Found address %a", &walk->current);
    return SVC_OK;
  }
}

uint32_t OsdFindLocalAddressClose(_tagSYSADRENUM* walk) {
  if (walk == nullptr || walk->open == 0) return SVC_BAD_ARGUMENT;
  const AddressWalk state = LoadWalk(walk);
  SUP_IGNORE_STATUS(SvcReleaseMemory(state.list));
  walk->open = 0;
  StoreWalk(walk, AddressWalk{});
  return SVC_OK;
}
