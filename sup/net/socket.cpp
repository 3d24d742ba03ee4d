// Portable level of the socket layer: the network-support check, the kernel's socket settings
// applied around the Linux calls, address texts and comparison, and the socket manager.
#include "sup/socket.h"

#include <atomic>
#include <cstring>

#include "global_int.h"
#include "kernel_int.h"
#include "socket_int.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "thread_int.h"

namespace {

constexpr uint32_t kAddressTextBytes = 256;
constexpr uint32_t kDefaultTimeout = 15000;
constexpr uint32_t kDefaultMaxConnections = 1024;
constexpr uint32_t kDefaultMaxConnectionsPerAddress = 64;
constexpr uint32_t kDefaultTimeoutUnauthenticated = 120000;

// Zero until the socket manager starts. The settings are written during start-up and read by
// any thread, hence atomics without a lock.
struct SocketState {
  std::atomic<uint32_t> networkSupport;
  std::atomic<uint32_t> port;
  std::atomic<int32_t> receiveBufferSize;
  std::atomic<int32_t> sendBufferSize;
  std::atomic<int32_t> maxSendSize;
  std::atomic<uint32_t> timeoutConnect;
  std::atomic<uint32_t> timeoutInactive;
  std::atomic<uint32_t> disableNagle;
  std::atomic<uint32_t> maxConnections;
  std::atomic<uint32_t> maxConnectionsPerAddress;
  std::atomic<uint32_t> timeoutUnauthenticated;
};

SocketState g_socket;

bool Loaded() {
  return g_socket.networkSupport.load() != 0;
}

// The buffer-size settings before listening or connecting; failures are traced by the Linux
// level and go no further.
void ApplyBufferSizes(_tagSYSSOCK* socket) {
  int32_t receive = g_socket.receiveBufferSize.load();
  int32_t send = g_socket.sendBufferSize.load();
  if (receive != PRV_SOCKET_SYSTEM_DEFAULT) {
    SUP_IGNORE_STATUS(OsdSetSocketRecvBufferSize(socket, static_cast<uint32_t>(receive)));
  }
  if (send != PRV_SOCKET_SYSTEM_DEFAULT) {
    SUP_IGNORE_STATUS(OsdSetSocketSendBufferSize(socket, static_cast<uint32_t>(send)));
  }
}

// The text cut to 255 bytes and at its first colon; the part after the colon, when asked for.
void SplitHost(const char* text, char* host, uint32_t* port) {
  Utf8ncpy(host, text, kAddressTextBytes);
  char* colon = std::strchr(host, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  if (port != nullptr) SUP_IGNORE_STATUS(SvcParseDword(colon + 1, port));
}

int32_t Sign(int value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int32_t Order(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

void PrvGetSocketSettings(PRV_SOCKET_SETTINGS* settings) {
  settings->port = g_socket.port.load();
  settings->receiveBufferSize = g_socket.receiveBufferSize.load();
  settings->sendBufferSize = g_socket.sendBufferSize.load();
  settings->maxSendSize = g_socket.maxSendSize.load();
  settings->timeoutConnect = g_socket.timeoutConnect.load();
  settings->timeoutInactive = g_socket.timeoutInactive.load();
  settings->disableNagle = g_socket.disableNagle.load();
  settings->maxConnections = g_socket.maxConnections.load();
  settings->maxConnectionsPerAddress = g_socket.maxConnectionsPerAddress.load();
  settings->timeoutUnauthenticated = g_socket.timeoutUnauthenticated.load();
}

void PrvSetSocketSettings(const PRV_SOCKET_SETTINGS* settings) {
  g_socket.port.store(settings->port);
  g_socket.receiveBufferSize.store(settings->receiveBufferSize);
  g_socket.sendBufferSize.store(settings->sendBufferSize);
  g_socket.maxSendSize.store(settings->maxSendSize);
  g_socket.timeoutConnect.store(settings->timeoutConnect);
  g_socket.timeoutInactive.store(settings->timeoutInactive);
  g_socket.disableNagle.store(settings->disableNagle);
  g_socket.maxConnections.store(settings->maxConnections);
  g_socket.maxConnectionsPerAddress.store(settings->maxConnectionsPerAddress);
  g_socket.timeoutUnauthenticated.store(settings->timeoutUnauthenticated);
}

// The clock counts whole milliseconds: a deadline taken late in one would end its wait up to a
// millisecond early, so a wait of any length gets the one more that makes it whole.
uint64_t PrvDeadlineIn(uint32_t milliseconds) {
  const uint64_t now = OsdGetMonotonicMilliseconds();
  return milliseconds == 0 ? now : now + milliseconds + 1;
}

// Each wait is for what is left of the whole unit, so a peer that sends a byte now and then
// cannot stretch it the way it could a time-out per receive. Bytes already queued are taken
// without a wait, and bytes that come within the spin before sleep by the receive that spins:
// a poll per piece of a large packet would cost a system call more each.
uint32_t PrvRecvSomeBefore(_tagSYSSOCK* socket, uint32_t size, void* buffer, uint64_t deadline,
                           uint32_t* count) {
  if (count == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  *count = 0;
  for (;;) {
    uint64_t now = OsdGetMonotonicMilliseconds();
    if (now >= deadline) return SVC_TIMEOUT;
    uint32_t status = OsdRecvSomeSpinning(socket, size, buffer, count);
    if (status != SVC_OK || *count != 0) return status;
    uint64_t left = deadline - now;
    status =
        OsdSleepForRecv(socket, left < UINT32_MAX ? static_cast<uint32_t>(left) : UINT32_MAX - 1);
    if (status != SVC_OK) return status;
  }
}

uint32_t PrvRecvBefore(_tagSYSSOCK* socket, uint32_t count, void* buffer, uint64_t deadline) {
  return PrvRecvAll(count, static_cast<uint8_t*>(buffer),
                    [&](uint32_t size, uint8_t* at, uint32_t* got) {
                      return PrvRecvSomeBefore(socket, size, at, deadline, got);
                    });
}

void PrvSetNetworkSupport(uint32_t loaded) {
  g_socket.networkSupport.store(loaded != 0 ? 1 : 0);
}

// In disaster-recovery mode the Linux start answers 2: the kernel runs on without network.
uint32_t PrvInitSocketManager(void) {
  PRV_SOCKET_SETTINGS defaults{};
  defaults.port = PrvGetOEMData()->defaultPort;
  defaults.receiveBufferSize = PRV_SOCKET_SYSTEM_DEFAULT;
  defaults.sendBufferSize = PRV_SOCKET_SYSTEM_DEFAULT;
  defaults.maxSendSize = PRV_SOCKET_SYSTEM_DEFAULT;
  defaults.timeoutConnect = kDefaultTimeout;
  defaults.timeoutInactive = kDefaultTimeout;
  defaults.disableNagle = 1;
  defaults.maxConnections = kDefaultMaxConnections;
  defaults.maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  defaults.timeoutUnauthenticated = kDefaultTimeoutUnauthenticated;
  PrvSetSocketSettings(&defaults);
  uint32_t status = OsdInitSocketManager();
  if (status == SVC_NO_MORE) return SVC_OK;
  if (status != SVC_OK) return status;
  PrvSetNetworkSupport(1);
  return SVC_OK;
}

uint32_t PrvDeinitSocketManager(void) {
  PrvSetNetworkSupport(0);
  return OsdDeinitSocketManager();
}

uint32_t SvcIsNetworkSupportLoaded(void) {
  return Loaded() ? 1 : 0;
}

uint32_t SvcAllocateSocket(uint32_t type, uint32_t protocol, _tagSYSSOCK* socket) {
  if (!Loaded()) return SVC_NOT_HANDLED;
  return OsdAllocateSocket(type, protocol, socket);
}

uint32_t SvcReleaseSocket(_tagSYSSOCK* socket) {
  if (!Loaded()) return SVC_NOT_HANDLED;
  return OsdReleaseSocket(socket);
}

uint32_t SvcBindSocket(_tagSYSSOCK* socket, const char* address, uint32_t port) {
  if (!Loaded()) return SVC_NOT_HANDLED;
  return OsdBindSocket(socket, address, port);
}

uint32_t SvcListen(_tagSYSSOCK* socket, uint32_t backlog) {
  ApplyBufferSizes(socket);
  return OsdListen(socket, backlog);
}

uint32_t SvcAccept(_tagSYSSOCK* listener, _tagSYSSOCK* socket, _tagSYSADR* peer) {
  return OsdAccept(listener, socket, peer);
}

uint32_t SvcConnect(_tagSYSSOCK* socket, const _tagSYSADR* address) {
  if (address == nullptr || address->family != SYSADR_FAMILY_IPV4) return SVC_BAD_ARGUMENT;
  ApplyBufferSizes(socket);
  return OsdConnect(socket, address);
}

uint32_t SvcConnectToAddress(_tagSYSSOCK* socket, const char* address) {
  _tagSYSADR parsed{};
  uint32_t status = SvcGetAddressFromString(address, &parsed);
  if (status != SVC_OK) return status;
  return SvcConnect(socket, &parsed);
}

uint32_t SvcSend(_tagSYSSOCK* socket, uint32_t count, const void* data) {
  return OsdSend(socket, count, data);
}

uint32_t SvcSendText(_tagSYSSOCK* socket, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  return OsdSend(socket, static_cast<uint32_t>(std::strlen(text)), text);
}

uint32_t SvcRecv(_tagSYSSOCK* socket, uint32_t count, void* buffer) {
  return OsdRecv(socket, count, buffer);
}

uint32_t SvcSendTo(_tagSYSSOCK* socket, const _tagSYSADR* address, uint32_t* count,
                   const void* data) {
  return OsdSendTo(socket, address, count, data);
}

uint32_t SvcRecvFrom(_tagSYSSOCK* socket, uint32_t size, _tagSYSADR* sender, uint32_t* count,
                     void* buffer) {
  return OsdRecvFrom(socket, size, sender, count, buffer);
}

uint32_t SvcWaitForMultiRecv(uint32_t count, _tagSYSSOCK** sockets, uint32_t timeout) {
  return OsdWaitForMultiRecv(count, sockets, timeout);
}

uint32_t SvcWaitForRecv(_tagSYSSOCK* socket, uint32_t timeout) {
  _tagSYSSOCK* list[1] = {socket};
  return OsdWaitForMultiRecv(1, list, timeout);
}

uint32_t SvcIsSocketReady(const _tagSYSSOCK* socket) {
  return socket != nullptr && socket->ready != 0 ? 1 : 0;
}

uint32_t SvcSetSocketSendTimeout(_tagSYSSOCK* socket, uint32_t timeout) {
  return OsdSetSocketSendTimeout(socket, timeout);
}

uint32_t SvcSetSocketRecvTimeout(_tagSYSSOCK* socket, uint32_t timeout) {
  return OsdSetSocketRecvTimeout(socket, timeout);
}

uint32_t SvcSetSocketSendBufferSize(_tagSYSSOCK* socket, uint32_t size) {
  return OsdSetSocketSendBufferSize(socket, size);
}

uint32_t SvcSetSocketRecvBufferSize(_tagSYSSOCK* socket, uint32_t size) {
  return OsdSetSocketRecvBufferSize(socket, size);
}

uint32_t SvcEnableSocketBroadcasts(_tagSYSSOCK* socket) {
  return OsdEnableSocketBroadcasts(socket);
}

uint32_t SvcDisableSocketBroadcasts(_tagSYSSOCK* socket) {
  return OsdDisableSocketBroadcasts(socket);
}

uint32_t SvcGetAddressFromString(const char* text, _tagSYSADR* address) {
  if (text == nullptr || address == nullptr) return SVC_BAD_ARGUMENT;
  char host[kAddressTextBytes];
  uint32_t port = 0;
  SplitHost(text, host, &port);
  if (port == 0) port = g_socket.port.load();
  std::memset(address, 0, sizeof *address);
  if (Loaded()) {
    uint32_t status = OsdGetAddressFromString(host, address);
    if (status != SVC_OK) return status;
  }
  address->port = port;
  return SVC_OK;
}

int32_t SvcCompareAddress(const _tagSYSADR* a, const _tagSYSADR* b, uint32_t portFlag) {
  if (a == nullptr || b == nullptr) return Order(a != nullptr, b != nullptr);
  if (portFlag != 0 && a->port != b->port) return Order(a->port, b->port);
  if (a->family != b->family) return Order(a->family, b->family);
  return Sign(std::memcmp(a->address, b->address, sizeof a->address));
}

uint32_t SvcIsAddressLocalhostByString(const char* text) {
  if (text == nullptr) return 0;
  char host[kAddressTextBytes];
  SplitHost(text, host, nullptr);
  return Utf8icmp(host, "localhost") == 0 || Utf8icmp(host, "127.0.0.1") == 0 ? 1 : 0;
}

uint32_t SvcIsAddressLocalhost(const _tagSYSADR* address) {
  char text[kAddressTextBytes];
  if (SvcGetStringFromAddress(address, sizeof text, text) != SVC_OK) return 0;
  return SvcIsAddressLocalhostByString(text);
}

uint32_t SvcFindFirstLocalAddress(_tagSYSADRENUM* walk) {
  return OsdFindFirstLocalAddress(walk);
}

uint32_t SvcFindNextLocalAddress(_tagSYSADRENUM* walk) {
  return OsdFindNextLocalAddress(walk);
}

uint32_t SvcFindLocalAddressClose(_tagSYSADRENUM* walk) {
  return OsdFindLocalAddressClose(walk);
}

uint32_t SvcGetBestRoute(const _tagSYSADR* destination, _tagSYSADR* local) {
  return OsdGetBestRoute(destination, local);
}
