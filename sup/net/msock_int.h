// Internal side of the master socket and the connection watchdog: binding the node's port as
// primary or secondary, the node's session mode and addresses, the list of the node's IP
// addresses, and the watchdog timer that pings idle client connections.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/list.h"
#include "sup/netaddr.h"

// Session modes.
enum : uint32_t {
  PRV_SESSION_PRIMARY = 0,
  PRV_SESSION_SECONDARY = 1,
  PRV_SESSION_NOT_BOUND = 2,
};

// Binds and starts the master socket unless start flag 0x80000000 is set or it runs already;
// 165 for the service process that finds an active primary.
[[nodiscard]] uint32_t PrvInitMasterSocket(void);
// Stops the listening thread, waits for its end and closes the master socket; 0.
uint32_t PrvDeinitMasterSocket(void);
// 1 while the listening thread runs.
uint32_t PrvIsMasterSocketRunning(void);
// 1 when "bindTo" is "all": client sockets are then not bound to the primary address.
uint32_t PrvIsBoundToAll(void);

// The session state the connection manager clears at its start: mode 2, instance address
// invalid, primary address empty.
void PrvResetSessionState(void);
uint32_t PrvGetSessionMode(void);
// 1 and the address while the instance address is valid; else 0 and the address not written.
uint32_t PrvGetInstanceAddress(_tagSYSADR* address);
// Whatever the primary address holds, valid or not.
void PrvGetPrimaryAddress(_tagSYSADR* address);

enum : uint32_t { PRV_IP_TEXT_BYTES = 256 };

// One address of the node; list items of PrvBuildIpList, each its own block of tagged memory.
struct PRV_IP_ENTRY {
  SVC_LIST_ITEM link;
  _tagSYSADR address;
  char text[PRV_IP_TEXT_BYTES];  // as SvcGetStringFromAddress prints it
  uint32_t probeStatus;          // 0: a primary answered the handshake here (or not probed)
};

// Fills an initialised plain list with the node's IPv4 addresses (loopback excluded), probing
// each when `probe` is set and appending an unprobed "127.0.0.1" when `addLoopback` is set.
// 57 when the node has no address and no loopback was asked for. On failure the list is empty.
[[nodiscard]] uint32_t PrvBuildIpList(SVC_LIST* list, uint32_t addLoopback, uint32_t probe);
// Frees every entry; the list stays initialised.
void PrvReleaseIpList(SVC_LIST* list);
// 1 (and the entry, when asked for) for an entry with the same 32 address bytes.
uint32_t PrvIsIpPresentByAddress(SVC_LIST* list, const _tagSYSADR* address, PRV_IP_ENTRY** entry);
// The same for an address text; a text that does not parse gives 0.
uint32_t PrvIsIpPresentByString(SVC_LIST* list, const char* text, PRV_IP_ENTRY** entry);
// 1 when a probe of the node's addresses finds a primary of this system answering.
uint32_t PrvIsThereAnActiveInstance(void);

// The watchdog's periodic timer "Sup: Connection watchdog", one run per period.
[[nodiscard]] uint32_t PrvInitWatchdog(void);
uint32_t PrvDeinitWatchdog(void);
// One run over every connection, as the timer does it.
void PrvRunWatchdog(void);

// Server side of the support service's ping (1) and transfer (2) commands.
struct _tagSYSINS;
uint32_t PrvRpl_SYS_PING(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                         uint8_t* packet);
uint32_t PrvRpl_SYS_TRANSFER(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
