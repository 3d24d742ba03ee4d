// The master socket: the one listening socket through which other processes and nodes reach
// this process. The first process of a node binds the configured port and becomes the node's
// primary; a process that finds a primary answering becomes a secondary on a port the system
// picks. The listening thread hands every accepted connection to a server thread of its own.
//
// Lock order: g_msock.lock guards the two addresses only and is never held while calling out.
// The state words are atomics: the starter, the stopper and the listening thread write them.
//
// When accept fails for want of descriptors or memory (socket buffers included) the connection
// stays queued, so an immediate retry fails again at once: the thread waits, doubling from
// kBackOffFirstMs to kBackOffLastMs, until an accept succeeds, and the stop's shutdown ends such
// a wait at once. Any other failure is retried at once, but one that follows another waits the
// same way, so an error that does not go away never spins the thread.
#include <atomic>
#include <cstring>
#include <type_traits>

#include "conn_int.h"
#include "global_int.h"
#include "msock_int.h"
#include "mutex_int.h"
#include "socket_int.h"
#include "sup/event.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/transfer.h"
#include "sup/utf8.h"
#include "thread_int.h"

namespace {

constexpr TRACE_MESSAGE kMsocket = 21;
constexpr char kEntryTag[] = "Sup: Master socket ip info list entry";
constexpr char kThreadName[] = "Sup: Socket Listen";
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kAll[] = "all";
constexpr uint32_t kMsgStartedAs = 0x2800B9;
constexpr uint32_t kThreadStack = 32768;
constexpr uint32_t kBacklog = 32;
constexpr uint32_t kForcedFirstPort = 5000;
constexpr uint32_t kForcedLastPort = 1024;
constexpr uint32_t kBackOffFirstMs = 4;
constexpr uint32_t kBackOffLastMs = 1024;

constexpr uint32_t kFlagForcedSecondary = SVC_START_FORCED_SECONDARY;
constexpr uint32_t kFlagServiceProcess = SVC_START_SERVICE_PROCESS;
// Embedded processes (the client SDK among them) reach nodes only as clients.
constexpr uint32_t kFlagNoMasterSocket = SVC_START_EMBEDDED;

enum : uint32_t {
  STATE_STOPPED = 0,
  STATE_RUNNING = 1,
  STATE_STOP_REQUESTED = 2,
};

struct MasterSocketState {
  PrvMutex lock;
  _tagSYSADR instance SUP_GUARDED_BY(lock);
  _tagSYSADR primary SUP_GUARDED_BY(lock);
  std::atomic<uint32_t> instanceValid;
  std::atomic<uint32_t> sessionMode{PRV_SESSION_NOT_BOUND};
  std::atomic<uint32_t> boundToAll;
  std::atomic<uint32_t> state;
  _tagSYSSOCK socket;     // the listening thread reads it; start and stop own it
  uint64_t threadTicket;  // of the listening thread while it may run
};

constinit MasterSocketState g_msock{};
static_assert(std::is_trivially_destructible_v<PrvMutex>);

uint32_t StartFlags() {
  return SvcGetGlobalDataEx()->startFlags.load();
}

uint32_t ConfiguredPort() {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  return settings.port;
}

bool IsAll(const char* text) {
  return Utf8icmp(text, kAll) == 0;
}

// ---- Session state ----

void Complete(const _tagSYSADR& address, uint32_t mode, uint32_t listenPort) {
  uint32_t configured = ConfiguredPort();
  {
    PrvMutexLock hold(g_msock.lock);
    g_msock.instance = address;
    g_msock.instance.port = mode == PRV_SESSION_PRIMARY ? configured : 0;
    g_msock.primary = address;
    g_msock.primary.port = configured;
  }
  g_msock.sessionMode.store(mode);
  g_msock.instanceValid.store(1);
  SvcGetGlobalDataEx()->isSecondary.store(mode == PRV_SESSION_SECONDARY ? 1 : 0);
  SvcGetGlobalDataEx()->masterPort.store(listenPort);
  SVC_VARIANT argument{};
  argument.type = SVC_VT_NUMBER;
  argument.value.u32 = mode;
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_STARTED_AS, &argument));
}

// The port the system gave a socket bound to port 0.
uint32_t BoundPort() {
  _tagSYSADR local{};
  if (OsdGetLocalSocketAddress(&g_msock.socket, &local) != SVC_OK) return 0;
  return local.port;
}

// ---- The address list ----

void FreeEntry(PRV_IP_ENTRY* entry) {
  SUP_IGNORE_STATUS(SvcReleaseMemory(entry));
}

uint32_t AddEntry(SVC_LIST* list, const _tagSYSADR& address, PRV_IP_ENTRY** added) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(PRV_IP_ENTRY), 0, kEntryTag, &block);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<PRV_IP_ENTRY*>(block);
  std::memset(entry, 0, sizeof *entry);
  entry->address = address;
  entry->address.port = ConfiguredPort();
  SUP_IGNORE_STATUS(SvcGetStringFromAddress(&entry->address, sizeof entry->text, entry->text));
  status = SvcAddItemToEndOfList(list, entry);
  if (status != SVC_OK) {
    FreeEntry(entry);
    return status;
  }
  *added = entry;
  return SVC_OK;
}

void ProbeEntry(PRV_IP_ENTRY* entry) {
  entry->probeStatus = PrvProbePrimary(&entry->address);
  if (entry->probeStatus == SVC_OK) {
    Msg(kMsocket, "Msk: Detected IP %a with an active primary instance", &entry->address);
  } else {
    Msg(kMsocket, "Msk: Detected IP %a with no active primary instance (%e)", &entry->address,
        entry->probeStatus);
  }
}

uint32_t AddNodeAddresses(SVC_LIST* list, uint32_t addLoopback, uint32_t probe) {
  _tagSYSADRENUM walk{};
  uint32_t status = SvcFindFirstLocalAddress(&walk);
  if (status == SVC_NO_MORE && addLoopback == 0) {
    Msg(kMsocket, "Msk: No IPs detected on system");
    status = SVC_UNRESOLVED;
  }
  while (status == SVC_OK) {
    PRV_IP_ENTRY* entry = nullptr;
    status = AddEntry(list, walk.current, &entry);
    if (status != SVC_OK) break;
    if (probe != 0) {
      ProbeEntry(entry);
    } else {
      Msg(kMsocket, "Msk: Detected IP %a", &entry->address);
    }
    status = SvcFindNextLocalAddress(&walk);
  }
  SUP_IGNORE_STATUS(SvcFindLocalAddressClose(&walk));
  return status == SVC_NO_MORE ? SVC_OK : status;
}

PRV_IP_ENTRY* FirstEntry(SVC_LIST* list) {
  return reinterpret_cast<PRV_IP_ENTRY*>(list->first);
}

PRV_IP_ENTRY* NextEntry(PRV_IP_ENTRY* entry) {
  return reinterpret_cast<PRV_IP_ENTRY*>(entry->link.next);
}

// Only for probed lists, where a status of 0 means a primary answered.
PRV_IP_ENTRY* FirstActive(SVC_LIST* list) {
  for (PRV_IP_ENTRY* entry = FirstEntry(list); entry != nullptr; entry = NextEntry(entry)) {
    if (entry->probeStatus == SVC_OK) return entry;
  }
  return nullptr;
}

// ---- Binding ----

uint32_t BindTo(const char* text, uint32_t port) {
  return SvcBindSocket(&g_msock.socket, text, port);
}

uint32_t BindPrimaryToEntry(const PRV_IP_ENTRY& entry) {
  uint32_t status = BindTo(entry.text, ConfiguredPort());
  if (status == SVC_OK) Complete(entry.address, PRV_SESSION_PRIMARY, ConfiguredPort());
  return status;
}

uint32_t BindSecondaryToEntry(const PRV_IP_ENTRY& entry) {
  Msg(kMsocket, "Msk: Binding as secondary to %s", entry.text);
  uint32_t status = BindTo(entry.text, 0);
  if (status == SVC_OK) Complete(entry.address, PRV_SESSION_SECONDARY, BoundPort());
  return status;
}

// The service process must never end up a secondary: it would leave the node without its
// service while looking as if it ran.
uint32_t RefuseSecondaryService() {
  Msg(TRACE_CRITICAL,
      "Msk: Not starting in secondary since service driver and active instance already "
      "running.");
  return SVC_PRIMARY_ACTIVE;
}

uint32_t BindToLocalHost() {
  Msg(kMsocket, "Msk: Binding to localhost");
  SVC_LIST list{};
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &list));
  _tagSYSADR loopback{};
  uint32_t status = SvcGetAddressFromString(kLoopback, &loopback);
  PRV_IP_ENTRY* entry = nullptr;
  if (status == SVC_OK) status = AddEntry(&list, loopback, &entry);
  if (status == SVC_OK) {
    status = BindTo(kLoopback, ConfiguredPort());
    if (status == SVC_OK) {
      Complete(entry->address, PRV_SESSION_PRIMARY, ConfiguredPort());
    } else if (status == SVC_ADDRESS_IN_USE) {
      status = (StartFlags() & kFlagServiceProcess) != 0 ? RefuseSecondaryService()
                                                         : BindSecondaryToEntry(*entry);
    }
  }
  PrvReleaseIpList(&list);
  SUP_IGNORE_STATUS(SvcDeinitializeList(&list));
  return status;
}

uint32_t BindPrimaryToList(SVC_LIST* list) {
  for (PRV_IP_ENTRY* entry = FirstEntry(list); entry != nullptr; entry = NextEntry(entry)) {
    Msg(kMsocket, "Msk: Attempting to bind as primary to ip %s", entry->text);
    uint32_t status = BindPrimaryToEntry(*entry);
    if (status == SVC_OK) {
      Msg(kMsocket, "Msk: Successfully bound to ip %s as primary", entry->text);
      return SVC_OK;
    }
    Msg(kMsocket, "Msk: Failed to bind to ip %s as primary (%e)", entry->text, status);
  }
  return SVC_NO_PRIMARY;
}

uint32_t BindPrimary(SVC_LIST* list, const char* bindTo) {
  if (IsAll(bindTo)) {
    uint32_t status = BindTo(nullptr, ConfiguredPort());
    if (status == SVC_OK)
      Complete(FirstEntry(list)->address, PRV_SESSION_PRIMARY, ConfiguredPort());
    return status;
  }
  if (bindTo[0] != '\0') {
    PRV_IP_ENTRY* entry = nullptr;
    if (PrvIsIpPresentByString(list, bindTo, &entry) == 0) return SVC_NOT_LOCAL_ADDRESS;
    return BindPrimaryToEntry(*entry);
  }
  return BindPrimaryToList(list);
}

uint32_t BindForcedSecondary(const char* bindTo) {
  SVC_LIST list{};
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &list));
  uint32_t status = PrvBuildIpList(&list, 1, 0);
  PRV_IP_ENTRY* entry = FirstEntry(&list);
  if (status == SVC_OK && bindTo[0] != '\0' && PrvIsIpPresentByString(&list, bindTo, &entry) == 0) {
    status = SVC_NOT_LOCAL_ADDRESS;
  }
  if (status == SVC_OK) {
    Msg(kMsocket, "Msk: Binding as forced secondary to %s", entry->text);
    status = SVC_NO_FREE_PORT;
    uint32_t configured = ConfiguredPort();
    for (uint32_t port = kForcedFirstPort; port >= kForcedLastPort; --port) {
      if (port == configured || BindTo(entry->text, port) != SVC_OK) continue;
      Complete(entry->address, PRV_SESSION_SECONDARY, port);
      status = SVC_OK;
      break;
    }
  }
  PrvReleaseIpList(&list);
  SUP_IGNORE_STATUS(SvcDeinitializeList(&list));
  return status;
}

uint32_t SelectWithList(SVC_LIST* list, uint32_t listStatus, const char* bindTo) {
  PRV_IP_ENTRY* active = listStatus == SVC_OK ? FirstActive(list) : nullptr;
  if (SvcIsAddressLocalhostByString(bindTo) != 0 && active == nullptr) {
    uint32_t status = BindToLocalHost();
    if (status != SVC_OK) Msg(kMsocket, "Msk: Failed to bind as primary to localhost (%e)", status);
    return status;
  }
  if (listStatus != SVC_OK) return listStatus;
  if (active != nullptr) {
    Msg(kMsocket, "Msk: One or more active primaries detected");
    if ((StartFlags() & kFlagServiceProcess) != 0) return RefuseSecondaryService();
    return BindSecondaryToEntry(*active);
  }
  Msg(kMsocket, "Msk: No active primary detected, selecting and binding to ip as primary");
  uint32_t status = BindPrimary(list, bindTo);
  if (status != SVC_OK) Msg(kMsocket, "Msk: Failed to bind as primary to an ip (%e)", status);
  return status;
}

uint32_t SelectAndBind(const char* bindTo) {
  if (bindTo[0] != '\0') {
    Msg(kMsocket, "Msk: Selecting and binding to ip with bind string %s", bindTo);
  } else {
    Msg(kMsocket, "Msk: Selecting and binding to ip with no bind string");
  }
  if ((StartFlags() & kFlagForcedSecondary) != 0) return BindForcedSecondary(bindTo);
  SVC_LIST list{};
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &list));
  uint32_t listStatus = PrvBuildIpList(&list, 0, 1);
  uint32_t status = SelectWithList(&list, listStatus, bindTo);
  PrvReleaseIpList(&list);
  SUP_IGNORE_STATUS(SvcDeinitializeList(&list));
  return status;
}

// ---- The listening thread ----

// A connection over a cap has had its trace line already.
void ServeAccepted(_tagSYSSOCK* accepted, const _tagSYSADR& peer) {
  uint32_t status = PrvServeAcceptedConnection(accepted, &peer, kThreadName, kThreadStack);
  if (status != SVC_OK && status != SVC_TABLE_FULL) {
    Msg(kMsocket, "Msk: Client request not serviced (%e)", status);
  }
}

bool StopRequested() {
  if (g_msock.state.load() == STATE_RUNNING) return false;
  Msg(kMsocket, "Msk: Stop requested, terminating");
  return true;
}

bool IsShortage(uint32_t cause) {
  return cause == SVC_OS_TOO_MANY_FILES || cause == SVC_NO_MEMORY;
}

// One run of accepts failing in a row. Shortages in it are traced as a burst, when it begins
// and when it ends, not once per failure; other failures are traced each.
struct AcceptBackOff {
  uint32_t failures = 0;  // 0: no run
  uint32_t shortages = 0;
  uint32_t waitMs = 0;
  uint64_t beganMs = 0;
};

void BackOff(AcceptBackOff& burst, uint32_t status, uint32_t cause) {
  if (burst.failures++ == 0) burst.beganMs = OsdGetMonotonicMilliseconds();
  if (IsShortage(cause)) {
    if (burst.shortages++ == 0)
      Msg(kMsocket, "Msk: Accepting connections fails for want of resources, backing off (%e)",
          cause);
  } else {
    Msg(kMsocket,
        "Msk: Socket error accepting connection on connection %ld, connection dropped (%ld)", 0L,
        static_cast<long>(status));
    if (burst.failures == 1) return;
  }
  burst.waitMs = burst.waitMs == 0 ? kBackOffFirstMs : burst.waitMs * 2;
  if (burst.waitMs > kBackOffLastMs) burst.waitMs = kBackOffLastMs;
  // Any failure of the wait itself shows at the next accept.
  SUP_IGNORE_STATUS(OsdWaitForSocketShutdown(&g_msock.socket, burst.waitMs));
}

void EndBackOff(AcceptBackOff& burst) {
  if (burst.shortages != 0)
    Msg(kMsocket, "Msk: Accepting connections again after %u failures in %u ms", burst.failures,
        static_cast<uint32_t>(OsdGetMonotonicMilliseconds() - burst.beganMs));
  burst = AcceptBackOff{};
}

uint32_t MasterSocketThread(uint32_t, SVC_VARIANT*) {
  Msg(kMsocket, "Msk: Master socket is now running");
  AcceptBackOff burst;
  while (!StopRequested()) {
    _tagSYSSOCK accepted{};
    _tagSYSADR peer{};
    uint32_t cause = SVC_OK;
    uint32_t status = OsdAcceptEx(&g_msock.socket, &accepted, &peer, &cause);
    if (StopRequested()) {
      if (status == SVC_OK) SUP_IGNORE_STATUS(SvcReleaseSocket(&accepted));
      break;
    }
    if (status != SVC_OK) {
      BackOff(burst, status, cause);
      continue;
    }
    EndBackOff(burst);
    ServeAccepted(&accepted, peer);
  }
  Msg(kMsocket, "Msk: Master socket is now stopped");
  return SVC_OK;
}

uint32_t StartListening() {
  uint32_t status = SvcListen(&g_msock.socket, kBacklog);
  if (status != SVC_OK) return status;
  g_msock.state.store(STATE_RUNNING);
  status = PrvAllocateThread(MasterSocketThread, kThreadName, kThreadStack, 0, nullptr,
                             &g_msock.threadTicket);
  if (status != SVC_OK) g_msock.state.store(STATE_STOPPED);
  return status;
}

uint32_t Bind(const char* bindTo) {
  uint32_t status = SelectAndBind(bindTo);
  if (status == SVC_OK || bindTo[0] != '\0' || status == SVC_PRIMARY_ACTIVE) return status;
  return SelectAndBind("localhost");
}

void TraceStarted() {
  _tagSYSADR instance{};
  SUP_IGNORE_STATUS(PrvGetInstanceAddress(&instance));
  const char* role = g_msock.sessionMode.load() == PRV_SESSION_PRIMARY ? "primary" : "secondary";
  Msg(kMsocket, SvcGetMessagePtr(kMsgStartedAs), role, &instance,
      static_cast<long>(ConfiguredPort()));
}

}  // namespace

uint32_t PrvInitMasterSocket(void) {
  // A running master socket keeps its addresses valid: clearing them would turn this
  // process's own connections into remote ones while nothing was re-bound.
  if (g_msock.state.load() != STATE_STOPPED) return SVC_OK;
  g_msock.instanceValid.store(0);
  char bindTo[PRV_IP_TEXT_BYTES] = {};
  PrvGetBindTo(sizeof bindTo, bindTo);
  g_msock.boundToAll.store(IsAll(bindTo) ? 1 : 0);
  if ((StartFlags() & kFlagNoMasterSocket) != 0) return SVC_OK;
  uint32_t status = SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &g_msock.socket);
  if (status == SVC_OK) status = Bind(bindTo);
  if (status == SVC_OK) status = StartListening();
  if (status == SVC_OK) {
    TraceStarted();
    return SVC_OK;
  }
  if (g_msock.socket.open != 0) SUP_IGNORE_STATUS(SvcReleaseSocket(&g_msock.socket));
  g_msock.instanceValid.store(0);
  Msg(kMsocket, "Msk: Failed to initialize master socket (%e)", status);
  return status;
}

uint32_t PrvDeinitMasterSocket(void) {
  Msg(kMsocket, "Msk: Deinitializing the master socket thread");
  if (g_msock.state.load() != STATE_STOPPED) {
    g_msock.state.store(STATE_STOP_REQUESTED);
    // Shutting down makes the pending accept fail; the descriptor stays valid until the
    // thread has left, so it never accepts on a number the system handed out again.
    SUP_IGNORE_STATUS(OsdShutdownSocket(&g_msock.socket));
    SUP_IGNORE_STATUS(PrvWaitForThreadEnd(g_msock.threadTicket));
    g_msock.state.store(STATE_STOPPED);
    SUP_IGNORE_STATUS(SvcReleaseSocket(&g_msock.socket));
  }
  Msg(kMsocket, "Msk: Master socket thread was successfully deinitialized");
  return SVC_OK;
}

uint32_t PrvIsMasterSocketRunning(void) {
  return g_msock.state.load() == STATE_RUNNING ? 1 : 0;
}

uint32_t PrvIsBoundToAll(void) {
  return g_msock.boundToAll.load();
}

void PrvResetSessionState(void) {
  g_msock.instanceValid.store(0);
  g_msock.sessionMode.store(PRV_SESSION_NOT_BOUND);
  PrvMutexLock hold(g_msock.lock);
  g_msock.instance = _tagSYSADR{};
  g_msock.primary = _tagSYSADR{};
}

uint32_t PrvGetSessionMode(void) {
  return g_msock.sessionMode.load();
}

uint32_t PrvGetInstanceAddress(_tagSYSADR* address) {
  if (g_msock.instanceValid.load() == 0) return 0;
  PrvMutexLock hold(g_msock.lock);
  *address = g_msock.instance;
  return 1;
}

void PrvGetPrimaryAddress(_tagSYSADR* address) {
  PrvMutexLock hold(g_msock.lock);
  *address = g_msock.primary;
}

uint32_t PrvBuildIpList(SVC_LIST* list, uint32_t addLoopback, uint32_t probe) {
  uint32_t status = AddNodeAddresses(list, addLoopback, probe);
  if (status == SVC_OK && addLoopback != 0) {
    _tagSYSADR loopback{};
    PRV_IP_ENTRY* entry = nullptr;
    status = SvcGetAddressFromString(kLoopback, &loopback);
    if (status == SVC_OK) status = AddEntry(list, loopback, &entry);
  }
  if (status != SVC_OK) PrvReleaseIpList(list);
  return status;
}

void PrvReleaseIpList(SVC_LIST* list) {
  void* item = nullptr;
  while (SvcGetItemFromList(list, &item) == SVC_OK && item != nullptr) {
    FreeEntry(static_cast<PRV_IP_ENTRY*>(item));
  }
}

uint32_t PrvIsIpPresentByAddress(SVC_LIST* list, const _tagSYSADR* address, PRV_IP_ENTRY** entry) {
  for (PRV_IP_ENTRY* item = FirstEntry(list); item != nullptr; item = NextEntry(item)) {
    if (std::memcmp(item->address.address, address->address, sizeof address->address) != 0) {
      continue;
    }
    if (entry != nullptr) *entry = item;
    return 1;
  }
  return 0;
}

uint32_t PrvIsIpPresentByString(SVC_LIST* list, const char* text, PRV_IP_ENTRY** entry) {
  _tagSYSADR address{};
  if (text == nullptr || SvcGetAddressFromString(text, &address) != SVC_OK) return 0;
  return PrvIsIpPresentByAddress(list, &address, entry);
}

uint32_t PrvIsThereAnActiveInstance(void) {
  SVC_LIST list{};
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &list));
  uint32_t found = 0;
  if (PrvBuildIpList(&list, 0, 1) == SVC_OK) found = FirstActive(&list) != nullptr ? 1 : 0;
  PrvReleaseIpList(&list);
  SUP_IGNORE_STATUS(SvcDeinitializeList(&list));
  return found;
}

uint32_t SvcGetSessionMode(uint32_t* mode) {
  if (mode == nullptr) return SVC_BAD_ARGUMENT;
  *mode = PrvGetSessionMode();
  return SVC_OK;
}
