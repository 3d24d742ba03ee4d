// The Windows build's socket library: Winsock 1.1 is started with the kernel's socket manager
// and cleaned up at its stop. The OS event watcher's address-change socket needs it; the
// kernel's connections still run over the hosted sockets.
#include "oswin_int.h"
#include "socket_int.h"
#include "sup/identity.h"
#include "winsockapi.h"

namespace {

constexpr WORD kWinsockVersion = MAKEWORD(1, 1);

// Set by the start that succeeded, so that the stop cleans up only what it started.
bool g_winsockStarted = false;

}  // namespace

// In disaster-recovery mode the network stays off, as the kernel's socket manager expects of
// every OS layer.
uint32_t OsdInitSocketManager(void) {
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
