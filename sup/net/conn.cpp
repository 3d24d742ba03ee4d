// Connections: the connection record and its release, the handshake both sides exchange,
// connection events and handlers, the connection-information request, and the connection
// manager that reads the transport settings.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

#include "bytes_int.h"
#include "caller_int.h"
#include "conn_int.h"
#include "diag_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "iobuf_int.h"
#include "kernel_int.h"
#include "msock_int.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/diag.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/module.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/stranger.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sup/work.h"

namespace {

constexpr const char* kConnectionTag = "Sup: Connection";
constexpr const char* kLockName = "Sup: Conn Mutex";
constexpr const char* kUnknown = "Unknown";
constexpr const char* kReleaseWork = "Ses: Connection release";
constexpr const char* kConfiguration = "configuration";
constexpr uint32_t kProbeWait = 5000;
constexpr uint32_t kBindToBytes = 257;  // 256 bytes and the terminator
constexpr uint32_t kMsgDiagSection = 0x280089;
constexpr uint32_t kMsgDiagPort = 0x28008A;
constexpr uint32_t kConnectionCommand = 8;  // of the support service
constexpr uint32_t kInfoRequestLength = SVC_PACKET_HEADER_BYTES + 12;
constexpr uint32_t kInfoReplyLength = kInfoRequestLength + SVC_CONNECTION_INFO_BYTES;
constexpr uint32_t kInfoModeNext = 1;
constexpr uint32_t kInfoModeOne = 2;
constexpr uint32_t kServiceSupport = 0x30000000;

// Handshake offsets.
constexpr uint32_t kHsKind = 0;
constexpr uint32_t kHsFlags = 2;
constexpr uint32_t kHsRevision = 8;
constexpr uint32_t kHsLength = 12;
constexpr uint32_t kHsStatus = 16;
constexpr uint32_t kHsHandle = 20;
constexpr uint32_t kHsKey1 = 24;
constexpr uint32_t kHsKey2 = 28;
constexpr uint32_t kHsSecurity = 32;
constexpr uint32_t kHsAddress = 36;
constexpr uint32_t kHsNodeName = 84;
constexpr uint32_t kHsPurpose = 115;
static_assert(kHsPurpose + SVC_CONNECTION_TEXT_BYTES == PRV_HANDSHAKE_BYTES);
constexpr uint32_t kAddressBytes = 48;
static_assert(kHsNodeName == kHsAddress + kAddressBytes);

// Information record offsets.
constexpr uint32_t kInfoAddress = 16;
constexpr uint32_t kInfoFlags = 64;
constexpr uint32_t kInfoIdle = 100;
constexpr uint32_t kInfoName = 120;
constexpr uint32_t kInfoPurpose = 151;
static_assert(kInfoPurpose + SVC_CONNECTION_TEXT_BYTES == SVC_CONNECTION_INFO_BYTES);

constexpr uint32_t kSecurityMatrix[PRV_SECURITY_LEVELS][PRV_SECURITY_LEVELS] = {
    {PRV_SECURITY_PLAIN, PRV_SECURITY_PLAIN, PRV_SECURITY_PLAIN, PRV_SECURITY_REFUSED},
    {PRV_SECURITY_PLAIN, PRV_SECURITY_PLAIN, PRV_SECURITY_SCRAMBLED, PRV_SECURITY_SCRAMBLED},
    {PRV_SECURITY_PLAIN, PRV_SECURITY_SCRAMBLED, PRV_SECURITY_SCRAMBLED, PRV_SECURITY_SCRAMBLED},
    {PRV_SECURITY_REFUSED, PRV_SECURITY_SCRAMBLED, PRV_SECURITY_SCRAMBLED, PRV_SECURITY_SCRAMBLED},
};

struct ConnectionState {
  char bindTo[kBindToBytes];  // written by the manager's start only
  uint32_t diagnosticPort;    // read by the support instance's diagnostic item
};
ConnectionState g_conn;

using Pinned = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

void PutAddress(uint8_t* at, const _tagSYSADR& address) {
  std::memcpy(at, address.address, sizeof address.address);
  bytes::PutU32(at + 32, address.family);
  bytes::PutU32(at + 36, address.port);
  std::memcpy(at + 40, address.reserved, sizeof address.reserved);
}

_tagSYSADR GetAddress(const uint8_t* at) {
  _tagSYSADR address{};
  std::memcpy(address.address, at, sizeof address.address);
  address.family = bytes::GetU32(at + 32);
  address.port = bytes::GetU32(at + 36);
  std::memcpy(address.reserved, at + 40, sizeof address.reserved);
  return address;
}

// A text field: at most 30 bytes cut at a whole character, terminated and zero-filled.
void PutText(uint8_t* at, const char* text) {
  char field[SVC_CONNECTION_TEXT_BYTES] = {};
  Utf8ncpy(field, text, sizeof field);
  std::memcpy(at, field, sizeof field);
}

// A received text field need not be terminated; it is cut the same way.
void GetText(const uint8_t* at, char* text) {
  char field[SVC_CONNECTION_TEXT_BYTES + 1] = {};
  std::memcpy(field, at, SVC_CONNECTION_TEXT_BYTES);
  Utf8ncpy(text, field, SVC_CONNECTION_TEXT_BYTES);
}

const char* Side(const _tagSYSCON* connection) {
  return (connection->flags.load() & SVC_CONNECTION_SERVER_SIDE) != 0 ? "SERVER" : "CLIENT";
}

void FreeParts(_tagSYSCON* connection) {
  if (connection->ioBuffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(connection->ioBuffer));
  connection->ioBuffer = nullptr;
  if (connection->posted.buffer != nullptr) {
    SUP_IGNORE_STATUS(SvcReleaseIOBuffer(connection->posted.buffer));
  }
  connection->posted.buffer = nullptr;
  if (connection->changed.valid != 0) SUP_IGNORE_STATUS(OsdDestroyCondition(&connection->changed));
  if (connection->stateLock != 0) {
    SVC_SEMAPHORE* record = connection->stateLockRecord;
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(connection->stateLock, &record));
  }
  if (connection->requestLock != 0) {
    SVC_SEMAPHORE* record = connection->requestLockRecord;
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(connection->requestLock, &record));
  }
  connection->stateLock = 0;
  connection->requestLock = 0;
}

uint32_t MakeParts(_tagSYSCON* connection) {
  uint32_t status =
      SvcAllocateResourceLockEx(kLockName, &connection->stateLock, &connection->stateLockRecord);
  if (status == SVC_OK) {
    status = SvcAllocateResourceLockEx(kLockName, &connection->requestLock,
                                       &connection->requestLockRecord);
  }
  if (status == SVC_OK) status = OsdCreateCondition(&connection->changed);
  if (status == SVC_OK) status = SvcGetRandomValue(&connection->keyWord2);
  if (status == SVC_OK) status = SvcGetRandomValue(&connection->keyWord1);
  if (status == SVC_OK) status = PrvSizeIOBuffer(SVC_PACKET_DEFAULT_LENGTH, &connection->ioBuffer);
  return status;
}

// Sets the being-released mark and waits for the exchange in progress; 47 when a release
// had begun already. Replies still owed to posted requests are read first, while the socket
// is there, so that each owner learns how its request ended.
uint32_t BeginRelease(_tagSYSCON* connection) {
  if (connection->releasing.exchange(1) != 0) return SVC_PEER_CLOSED;
  uint32_t status = SVC_OK;
  if (!PrvLockConnectionRequests(connection, &status)) return status;
  SUP_IGNORE_STATUS(PrvSettlePostedRequests(connection));
  return SvcUnlockResourceEx(connection->requestLock, connection->requestLockRecord);
}

uint32_t FinishRelease(SVC_HANDLE handle, _tagSYSCON* connection) {
  PrvRaiseConnectionEvent(handle, SVC_CONNECTION_EVENT_RELEASE);
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_CONNECTION, handle, &object);
  if (status != SVC_OK) return status;
  Msg(PRV_TRACE_CONNECTION, "Conn: %s Releasing connection %h", Side(connection), handle);
  FreeParts(connection);
  return SvcReleaseHandle(HANDLE_TYPE_CONNECTION, handle);
}

void ReleaseSocketLocked(_tagSYSCON* connection) SUP_REQUIRES(connection->stateLockRecord) {
  if (connection->socket.open != 0) SUP_IGNORE_STATUS(SvcReleaseSocket(&connection->socket));
}

void ReleaseSocket(_tagSYSCON* connection) {
  PrvLockConnectionState(connection);
  ReleaseSocketLocked(connection);
  PrvUnlockConnectionState(connection);
}

// ---- Handshake on a socket ----

// The first byte is awaited for at most `wait` ms, and the whole handshake must have arrived
// `wait` ms after it.
uint32_t ReceiveHandshake(_tagSYSCON* connection, uint32_t wait, PRV_HANDSHAKE* handshake) {
  uint32_t status = SvcWaitForRecv(&connection->socket, wait);
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  if (status == SVC_OK) {
    status = PrvRecvBefore(&connection->socket, sizeof bytes, bytes, PrvDeadlineIn(wait));
  }
  if (status != SVC_OK) return status;
  PrvDecodeHandshake(bytes, handshake);
  return SVC_OK;
}

uint32_t SendHandshake(_tagSYSCON* connection, const PRV_HANDSHAKE& handshake) {
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  PrvEncodeHandshake(handshake, bytes);
  PrvLockConnectionState(connection);
  uint32_t status = SvcSend(&connection->socket, sizeof bytes, bytes);
  PrvUnlockConnectionState(connection);
  return status;
}

PRV_HANDSHAKE OwnHandshake(const _tagSYSCON* connection, uint16_t kind) {
  PRV_HANDSHAKE handshake{};
  handshake.kind = kind;
  handshake.revision = SVC_PROTOCOL_REVISION;
  handshake.length = PRV_HANDSHAKE_BYTES;
  handshake.handle = static_cast<uint32_t>(connection->self);
  SUP_IGNORE_STATUS(PrvGetInstanceAddress(&handshake.address));
  SUP_IGNORE_STATUS(SvcGetNodeName(sizeof handshake.nodeName, handshake.nodeName));
  return handshake;
}

void SetScrambled(_tagSYSCON* connection, bool scrambled) {
  PrvLockConnectionState(connection);
  if (scrambled) {
    connection->flags.fetch_or(SVC_CONNECTION_SCRAMBLED);
  } else {
    connection->flags.fetch_and(~uint32_t{SVC_CONNECTION_SCRAMBLED});
  }
  PrvUnlockConnectionState(connection);
}

// ---- Opening ----

bool IsInstanceAddress(const _tagSYSADR& address) {
  _tagSYSADR instance{};
  if (PrvGetInstanceAddress(&instance) == 0) return false;
  return std::memcmp(&instance, &address, sizeof address) == 0;
}

uint32_t StartFlags() {
  return SvcGetGlobalDataEx()->startFlags.load();
}

void OpenLocal(_tagSYSCON* connection, uint32_t options) {
  SUP_IGNORE_STATUS(SvcGetNodeName(sizeof connection->peerName, connection->peerName));
  connection->peerRevision = SVC_PROTOCOL_REVISION;
  connection->peerId = connection->self;
  SUP_IGNORE_STATUS(PrvGetInstanceAddress(&connection->peerAddress));
  if ((options & SVC_CONNECT_GUI) != 0) connection->flags.fetch_or(SVC_CONNECTION_GUI);
}

// Leaves from the address the node is known by, unless the master socket serves all
// addresses or this process is a forced secondary.
uint32_t BindClientSocket(_tagSYSSOCK* socket) {
  if ((StartFlags() & SVC_START_FORCED_SECONDARY) != 0 || PrvIsBoundToAll() != 0) return SVC_OK;
  _tagSYSADR primary{};
  PrvGetPrimaryAddress(&primary);
  if (primary.family != SYSADR_FAMILY_IPV4) return SVC_OK;
  primary.port = 0;
  char text[PRV_IP_TEXT_BYTES];
  uint32_t status = SvcGetStringFromAddress(&primary, sizeof text, text);
  if (status != SVC_OK) return status;
  char* colon = std::strrchr(text, ':');
  if (colon != nullptr) *colon = '\0';
  return SvcBindSocket(socket, text, 0);
}

uint32_t ConnectSocket(_tagSYSCON* connection, uint32_t options, uint32_t wait, bool bind) {
  uint32_t status = SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &connection->socket);
  if (status != SVC_OK) return status;
  if (bind) status = BindClientSocket(&connection->socket);
  if (status == SVC_OK) status = SvcConnect(&connection->socket, &connection->peerAddress);
  if (status == SVC_OK) status = PrvSetConnectionTimeouts(connection);
  if (status == SVC_OK) status = PrvClientHandshake(connection, options, wait);
  if (status != SVC_OK) ReleaseSocket(connection);
  return status;
}

void FillInfo(const _tagSYSCON* connection, uint8_t* at) {
  std::memset(at, 0, SVC_CONNECTION_INFO_BYTES);
  bytes::PutU64(at, connection->self);
  bytes::PutU64(at + 8, connection->peerId);
  PutAddress(at + kInfoAddress, connection->peerAddress);
  const uint32_t words[] = {PrvConnectionFlags(connection),      connection->alertPending.load(),
                            connection->requestsReceived.load(), connection->requestsSent.load(),
                            connection->repliesReceived.load(),  connection->repliesSent.load(),
                            connection->packetsReceived.load(),  connection->packetsSent.load()};
  for (uint32_t index = 0; index < sizeof words / sizeof words[0]; ++index) {
    bytes::PutU32(at + kInfoFlags + 4 * index, words[index]);
  }
  bytes::PutU32(at + kInfoIdle, connection->idleCount.load());
  PutText(at + kInfoName, connection->peerName);
  PutText(at + kInfoPurpose, connection->purpose);
}

void ReadInfo(const uint8_t* at, SYSCONINF* info) {
  *info = SYSCONINF{};
  info->connection = bytes::GetU64(at);
  info->peerId = bytes::GetU64(at + 8);
  info->peerAddress = GetAddress(at + kInfoAddress);
  uint32_t* words[] = {&info->flags,           &info->alertPending,    &info->requestsReceived,
                       &info->requestsSent,    &info->repliesReceived, &info->repliesSent,
                       &info->packetsReceived, &info->packetsSent};
  for (uint32_t index = 0; index < sizeof words / sizeof words[0]; ++index) {
    *words[index] = bytes::GetU32(at + kInfoFlags + 4 * index);
  }
  info->idleCount = bytes::GetU32(at + kInfoIdle);
  GetText(at + kInfoName, info->peerName);
  GetText(at + kInfoPurpose, info->purpose);
}

// The connection after `handle` in handle order whose record can be read.
uint32_t NextReadable(SVC_HANDLE handle, uint8_t* at) {
  while (SvcGetNextHandle(HANDLE_TYPE_CONNECTION, &handle) == SVC_OK) {
    Pinned connection(handle);
    if (connection.status() != SVC_OK) continue;
    FillInfo(connection.get(), at);
    return SVC_OK;
  }
  return SVC_NO_MORE;
}

uint32_t AskInfo(SVC_HANDLE connection, uint32_t mode, SVC_HANDLE remote, SYSCONINF* info) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, kServiceSupport, kConnectionCommand,
                                       kInfoRequestLength, &packet);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + SVC_PACKET_HEADER_BYTES, mode);
  bytes::PutU64(packet + SVC_PACKET_HEADER_BYTES + 4, remote);
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &length));
  if (status == SVC_OK && length < kInfoReplyLength) status = SVC_DAMAGED;
  if (status == SVC_OK) ReadInfo(packet + kInfoRequestLength, info);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// The release routines take over the pin of the connection they release.
uint32_t ReleaseRoutine(Pinned pinned);

// Releases handed to the work pool that have not ended: each still sends its hang-up and
// traces, which need the managers that stop after this one (PrvWaitForQueuedReleases).
struct QueuedReleases {
  std::mutex lock;
  std::condition_variable ended;
  uint32_t count = 0;
};
QueuedReleases g_queued;

void CountQueuedRelease() {
  std::lock_guard<std::mutex> hold(g_queued.lock);
  ++g_queued.count;
}

void EndQueuedRelease() {
  std::lock_guard<std::mutex> hold(g_queued.lock);
  --g_queued.count;
  g_queued.ended.notify_all();
}

}  // namespace

void PrvWaitForQueuedReleases(void) {
  std::unique_lock<std::mutex> hold(g_queued.lock);
  while (g_queued.count != 0) {
    if (!g_queued.ended.wait_for(hold, std::chrono::milliseconds(PRV_CONNECTION_REPORT_MS),
                                 [] { return g_queued.count == 0; })) {
      Msg(TRACE_RESOURCE, "Ses: Still waiting for %u connection releases", g_queued.count);
    }
  }
}

namespace {

uint32_t ReleaseWork(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) {
    EndQueuedRelease();
    return SVC_BAD_ARGUMENT;
  }
  auto* connection = static_cast<_tagSYSCON*>(arguments[0].value.pointer);
  const uint32_t status = ReleaseRoutine(Pinned::Adopt(connection->self, connection));
  EndQueuedRelease();
  return status;
}

bool ServerThreadEnded(const _tagSYSCON* connection) {
  return connection->serverState.load() == PRV_SERVER_NONE;
}

uint32_t ReleaseServerSide(Pinned pinned) {
  _tagSYSCON* connection = pinned.get();
  PrvLockConnectionState(connection);
  if (connection->serverState.load() == PRV_SERVER_RUNNING) {
    connection->serverState.store(PRV_SERVER_STOP);
    if (connection->socket.open != 0) SUP_IGNORE_STATUS(OsdShutdownSocket(&connection->socket));
    PrvWaitConnectionLocked(connection, ServerThreadEnded, "the server thread");
    ReleaseSocketLocked(connection);
  }
  PrvUnlockConnectionState(connection);
  return pinned.reset();
}

// The socket goes only after the exchange in progress has ended, so no request is cut off
// mid-packet and no other thread sends on a closed descriptor.
uint32_t ReleaseClientSide(Pinned pinned) {
  _tagSYSCON* connection = pinned.get();
  SVC_HANDLE handle = connection->self;
  uint32_t status = BeginRelease(connection);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(PrvSendHup(connection));
    ReleaseSocket(connection);
  }
  SUP_IGNORE_STATUS(pinned.reset());
  if (status != SVC_OK) return status;
  return FinishRelease(handle, connection);
}

uint32_t ReleaseRoutine(Pinned pinned) {
  if ((pinned->flags.load() & SVC_CONNECTION_SERVER_SIDE) != 0) {
    return ReleaseServerSide(std::move(pinned));
  }
  return ReleaseClientSide(std::move(pinned));
}

uint32_t ReadSettings(SVC_HANDLE profile) {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  uint32_t values[9] = {};
  struct Key {
    const char* name;
    uint32_t fallback;
  };
  const Key keys[] = {
      {"port", identity->defaultPort},
      {"SO_RCVBUF", static_cast<uint32_t>(PRV_SOCKET_SYSTEM_DEFAULT)},
      {"SO_SNDBUF", static_cast<uint32_t>(PRV_SOCKET_SYSTEM_DEFAULT)},
      {"maxSocketSendSize", static_cast<uint32_t>(PRV_SOCKET_SYSTEM_DEFAULT)},
      {"timeoutConnect", 15000},
      {"timeoutInactive", 900000},
      {"maxConnections", settings.maxConnections},
      {"maxConnectionsPerAddress", settings.maxConnectionsPerAddress},
      {"timeoutUnauthenticated", settings.timeoutUnauthenticated},
  };
  static_assert(sizeof keys / sizeof keys[0] == sizeof values / sizeof values[0]);
  for (uint32_t index = 0; index < sizeof keys / sizeof keys[0]; ++index) {
    uint32_t status = SvcGetProfileDword(profile, kConfiguration, keys[index].name,
                                         keys[index].fallback, &values[index]);
    if (status != SVC_OK) return status;
  }
  uint32_t nagle = 1;
  uint32_t status = SvcGetProfileYesNo(profile, kConfiguration, "disableNagle", 1, &nagle);
  if (status == SVC_OK) {
    status = SvcGetProfileString(profile, kConfiguration, "bindTo", identity->defaultBindTo,
                                 sizeof g_conn.bindTo, g_conn.bindTo);
  }
  if (status != SVC_OK) return status;
  settings.port = values[0];
  settings.receiveBufferSize = static_cast<int32_t>(values[1]);
  settings.sendBufferSize = static_cast<int32_t>(values[2]);
  settings.maxSendSize = static_cast<int32_t>(values[3]);
  settings.timeoutConnect = values[4];
  settings.timeoutInactive = values[5];
  settings.disableNagle = nagle;
  settings.maxConnections = values[6];
  settings.maxConnectionsPerAddress = values[7];
  settings.timeoutUnauthenticated = values[8];
  PrvSetSocketSettings(&settings);
  return SVC_OK;
}

// The port goes into the support instance's diagnostics; a node without one has none.
void AddDiagnostics() {
  SVC_HANDLE support = SvcGetGlobalDataEx()->supInstance;
  if (support == 0) return;
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(support);
  if (instance.status() != SVC_OK) return;
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  g_conn.diagnosticPort = settings.port;
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance.get(), SvcGetMessagePtr(kMsgDiagSection)));
  SUP_IGNORE_STATUS(SvcAddDiagnosticDword(instance.get(), SvcGetMessagePtr(kMsgDiagPort),
                                          &g_conn.diagnosticPort));
}

// Released in this thread, so that the stop returns with the connections gone.
uint32_t ReportLeftover(uint32_t, SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return SVC_OK;
  Msg(TRACE_RESOURCE, "Conn: %s Connection %h to %s for %s not released", Side(connection.get()),
      handle, connection->peerName, connection->purpose);
  bool threadless = (connection->flags.load() & SVC_CONNECTION_SERVER_SIDE) != 0 &&
                    connection->serverState.load() == PRV_SERVER_NONE;
  SUP_IGNORE_STATUS(ReleaseRoutine(std::move(connection)));
  if (threadless) SUP_IGNORE_STATUS(PrvReleaseConnection(handle));
  return SVC_OK;
}

}  // namespace

// ---- Records ----

void PrvWaitConnectionLocked(_tagSYSCON* connection, bool (*done)(const _tagSYSCON*),
                             const char* what) SUP_REQUIRES(connection->stateLockRecord) {
  while (!done(connection)) {
    uint32_t status = OsdWaitConditionFor(&connection->changed, connection->stateLockRecord,
                                          PRV_CONNECTION_REPORT_MS);
    if (status == SVC_TIMEOUT) {
      Msg(TRACE_RESOURCE, "Conn: Still waiting for %s on connection %h", what, connection->self);
    }
  }
}

void PrvBroadcastConnectionLocked(_tagSYSCON* connection)
    SUP_REQUIRES(connection->stateLockRecord) {
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&connection->changed));
}

uint32_t PrvMakeConnection(uint32_t kind, const _tagSYSADR* peer, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  void* object = nullptr;
  SVC_HANDLE allocated = 0;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_CONNECTION, sizeof(_tagSYSCON), kConnectionTag,
                                      &allocated, &object);
  if (status != SVC_OK) return status;
  _tagSYSCON* connection = new (object) _tagSYSCON{};
  if (peer != nullptr) connection->peerAddress = *peer;
  Utf8ncpy(connection->peerName, kUnknown, sizeof connection->peerName);
  Utf8ncpy(connection->purpose, kUnknown, sizeof connection->purpose);
  connection->kind = kind & (PRV_CONNECTION_SERVER_SIDE | PRV_CONNECTION_LOCAL);
  connection->flags.store(connection->kind);
  connection->self = allocated;
  connection->peerId = allocated;
  Msg(PRV_TRACE_CONNECTION, "Conn: %s Allocated connection %h", Side(connection), allocated);
  status = MakeParts(connection);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_CONNECTION, allocated);
  if (status != SVC_OK) {
    FreeParts(connection);
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_CONNECTION, allocated));
    return status;
  }
  *handle = allocated;
  return SVC_OK;
}

uint32_t PrvAllocateConnection(uint32_t kind, SVC_HANDLE* handle) {
  return PrvMakeConnection(kind, nullptr, handle);
}

uint32_t PrvReleaseConnection(SVC_HANDLE handle) {
  _tagSYSCON* connection = nullptr;
  {
    Pinned pinned(handle);
    if (pinned.status() != SVC_OK) return pinned.status();
    connection = pinned.get();
    uint32_t status = BeginRelease(connection);
    if (status != SVC_OK) return status;
  }
  return FinishRelease(handle, connection);
}

uint32_t PrvConnectionFlags(const _tagSYSCON* connection) {
  uint32_t flags = connection->flags.load();
  if (connection->releasing.load() != 0) flags |= SVC_CONNECTION_RELEASING;
  return flags;
}

void PrvLockConnectionState(_tagSYSCON* connection) SUP_ACQUIRE(connection->stateLockRecord) {
  PrvLockResourceOrDie(connection->stateLock, connection->stateLockRecord);
}

void PrvUnlockConnectionState(_tagSYSCON* connection) SUP_RELEASE(connection->stateLockRecord) {
  PrvUnlockResourceOrDie(connection->stateLock, connection->stateLockRecord);
}

// Handlers are copied out under the state lock and called without it.
void PrvRaiseConnectionEvent(SVC_HANDLE handle, uint32_t event) {
  uint32_t client = 0;
  for (uint32_t slot = 0; slot < SVC_CONNECTION_HANDLER_SLOTS; ++slot) {
    PRV_CONNECTION_HANDLER_SLOT copy{};
    {
      Pinned connection(handle);
      if (connection.status() != SVC_OK) return;
      client = (connection->flags.load() & SVC_CONNECTION_SERVER_SIDE) == 0 ? 1 : 0;
      PrvLockConnectionState(connection.get());
      copy = connection->handlers[slot];
      PrvUnlockConnectionState(connection.get());
    }
    if (copy.handler == nullptr) continue;
    if (copy.owner != 0 && SvcIsInstanceRunningByHandle(copy.owner) == 0) continue;
    SUP_IGNORE_STATUS(copy.handler(handle, event, &copy.context));
  }
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = handle;
  arguments[1].type = SVC_VT_NUMBER;
  arguments[1].value.u32 = client;
  uint32_t id = event == SVC_CONNECTION_EVENT_RELEASE ? uint32_t{SVC_EVENT_CONNECTION_ENDED}
                                                      : uint32_t{SVC_EVENT_CONNECTION_LOST};
  SUP_IGNORE_STATUS(SvcRaiseEvent(id, arguments));
}

void PrvRaiseConnectionLost(SVC_HANDLE handle) {
  PrvRaiseConnectionEvent(handle, SVC_CONNECTION_EVENT_LOST);
}

// Sends happen under the state lock, which the watchdog's timer thread and every other user
// of the connection also take: a peer that stops reading may hold them up for "timeoutConnect"
// (the time after which a silent peer is pinged) but not for ever.
uint32_t PrvSetConnectionTimeouts(_tagSYSCON* connection) {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  connection->receiveTimeout = 0;
  uint32_t status = SvcSetSocketRecvTimeout(&connection->socket, settings.timeoutInactive);
  if (status != SVC_OK) return status;
  connection->receiveTimeout = settings.timeoutInactive;
  return SvcSetSocketSendTimeout(&connection->socket, settings.timeoutConnect);
}

// ---- Handshake ----

void PrvEncodeHandshake(const PRV_HANDSHAKE& handshake, uint8_t* bytes) {
  std::memset(bytes, 0, PRV_HANDSHAKE_BYTES);
  bytes::PutU16(bytes + kHsKind, handshake.kind);
  bytes::PutU16(bytes + kHsFlags, handshake.flags);
  bytes::PutU32(bytes + kHsRevision, handshake.revision);
  bytes::PutU32(bytes + kHsLength, handshake.length);
  bytes::PutU32(bytes + kHsStatus, handshake.status);
  bytes::PutU32(bytes + kHsHandle, handshake.handle);
  bytes::PutU32(bytes + kHsKey1, handshake.keyWord1);
  bytes::PutU32(bytes + kHsKey2, handshake.keyWord2);
  bytes::PutU32(bytes + kHsSecurity, handshake.security);
  PutAddress(bytes + kHsAddress, handshake.address);
  PutText(bytes + kHsNodeName, handshake.nodeName);
  PutText(bytes + kHsPurpose, handshake.purpose);
}

void PrvDecodeHandshake(const uint8_t* bytes, PRV_HANDSHAKE* handshake) {
  *handshake = PRV_HANDSHAKE{};
  handshake->kind = bytes::GetU16(bytes + kHsKind);
  handshake->flags = bytes::GetU16(bytes + kHsFlags);
  handshake->revision = bytes::GetU32(bytes + kHsRevision);
  handshake->length = bytes::GetU32(bytes + kHsLength);
  handshake->status = bytes::GetU32(bytes + kHsStatus);
  handshake->handle = bytes::GetU32(bytes + kHsHandle);
  handshake->keyWord1 = bytes::GetU32(bytes + kHsKey1);
  handshake->keyWord2 = bytes::GetU32(bytes + kHsKey2);
  handshake->security = bytes::GetU32(bytes + kHsSecurity);
  handshake->address = GetAddress(bytes + kHsAddress);
  GetText(bytes + kHsNodeName, handshake->nodeName);
  GetText(bytes + kHsPurpose, handshake->purpose);
}

uint32_t PrvSecurityDecision(uint32_t serverLevel, uint32_t clientLevel) {
  if (serverLevel >= PRV_SECURITY_LEVELS || clientLevel >= PRV_SECURITY_LEVELS) {
    return PRV_SECURITY_REFUSED;
  }
  return kSecurityMatrix[serverLevel][clientLevel];
}

// A decision the matrix gives some server for the client's level; anything else would let a
// peer answer, say, plain where the client asked for scrambling.
bool PrvSecurityAnswerOffered(uint32_t clientLevel, uint32_t answer) {
  for (uint32_t serverLevel = 0; serverLevel < PRV_SECURITY_LEVELS; ++serverLevel) {
    if (PrvSecurityDecision(serverLevel, clientLevel) == answer) return true;
  }
  return false;
}

// The level lives in the global record, where a program may set its own after the start.
uint32_t PrvGetSecurityLevel(void) {
  return SvcGetGlobalDataEx()->securityLevel.load();
}

void PrvSetSecurityLevel(uint32_t level) {
  SvcGetGlobalDataEx()->securityLevel.store(level);
}

uint32_t PrvClientHandshake(_tagSYSCON* connection, uint32_t options, uint32_t wait) {
  PRV_HANDSHAKE own = OwnHandshake(connection, SVC_PACKET_HANDSHAKE_CLIENT);
  own.flags = (options & SVC_CONNECT_ANY_REVISION) != 0 ? uint16_t{SVC_PACKET_FLAG_ANY_REVISION}
                                                        : uint16_t{0};
  own.keyWord1 = connection->keyWord1;
  own.keyWord2 = connection->keyWord2;
  own.security = PrvGetSecurityLevel();
  Utf8ncpy(own.purpose, connection->purpose, sizeof own.purpose);
  uint32_t status = SendHandshake(connection, own);
  PRV_HANDSHAKE answer{};
  if (status == SVC_OK) status = ReceiveHandshake(connection, wait, &answer);
  if (status != SVC_OK) return status;
  if (answer.kind != SVC_PACKET_HANDSHAKE_SERVER) return SVC_NOT_HANDLED;
  connection->peerRevision = answer.revision;
  connection->peerId = answer.handle;
  Utf8ncpy(connection->peerName, answer.nodeName, sizeof connection->peerName);
  if ((options & SVC_CONNECT_ANY_REVISION) == 0 && answer.revision != SVC_PROTOCOL_REVISION) {
    return SVC_REVISION_MISMATCH;
  }
  if (answer.security == PRV_SECURITY_REFUSED ||
      !PrvSecurityAnswerOffered(own.security, answer.security)) {
    return SVC_REFUSED_SECURITY;
  }
  SetScrambled(connection, answer.security == PRV_SECURITY_SCRAMBLED);
  return SVC_OK;
}

// The peer's address stays the one the socket reported: the handshake's is the peer's claim.
uint32_t PrvServerHandshake(_tagSYSCON* connection) {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  PRV_HANDSHAKE hello{};
  uint32_t status = ReceiveHandshake(connection, settings.timeoutConnect, &hello);
  if (status == SVC_TIMEOUT) {
    Msg(TRACE_SESSION, "Ses: No whole handshake within %u ms on connection %h, connection dropped",
        settings.timeoutConnect, connection->self);
  }
  if (status != SVC_OK) return status;
  if (hello.kind != SVC_PACKET_HANDSHAKE_CLIENT) return SVC_NOT_HANDLED;
  connection->peerRevision = hello.revision;
  connection->peerFlags = hello.flags;
  connection->peerId = hello.handle;
  connection->keyWord1 = hello.keyWord1;
  connection->keyWord2 = hello.keyWord2;
  Utf8ncpy(connection->peerName, hello.nodeName, sizeof connection->peerName);
  Utf8ncpy(connection->purpose, hello.purpose, sizeof connection->purpose);
  if (hello.security >= PRV_SECURITY_LEVELS) return SVC_BAD_ARGUMENT;
  uint32_t decision = PrvSecurityDecision(PrvGetSecurityLevel(), hello.security);
  SetScrambled(connection, decision == PRV_SECURITY_SCRAMBLED);
  PRV_HANDSHAKE answer = OwnHandshake(connection, SVC_PACKET_HANDSHAKE_SERVER);
  answer.keyWord1 = hello.keyWord1;
  answer.security = decision;
  Utf8ncpy(answer.purpose, hello.purpose, sizeof answer.purpose);
  Msg(PRV_TRACE_CONNECTION, "Ses: Connection %h renamed to %s for %s", connection->self,
      connection->peerName, connection->purpose);
  status = SendHandshake(connection, answer);
  if (status != SVC_OK) return status;
  if (decision == PRV_SECURITY_REFUSED) return SVC_BAD_ARGUMENT;
  if (hello.revision > 255 && hello.revision != SVC_PROTOCOL_REVISION &&
      (hello.flags & SVC_PACKET_FLAG_ANY_REVISION) == 0) {
    return SVC_REVISION_MISMATCH;
  }
  return SVC_OK;
}

uint32_t PrvProbePrimary(const _tagSYSADR* address) {
  if (address == nullptr) return SVC_BAD_ARGUMENT;
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  _tagSYSADR target = *address;
  target.port = settings.port;
  SVC_HANDLE handle = 0;
  uint32_t status = PrvMakeConnection(0, &target, &handle);
  if (status != SVC_OK) return status;
  {
    Pinned connection(handle);
    status = connection.status();
    if (status == SVC_OK) status = ConnectSocket(connection.get(), 0, kProbeWait, false);
    if (status == SVC_OK) ReleaseSocket(connection.get());
  }
  SUP_IGNORE_STATUS(PrvReleaseConnection(handle));
  return status;
}

void PrvGetBindTo(uint32_t size, char* text) {
  if (text == nullptr || size == 0) return;
  Utf8ncpy(text, g_conn.bindTo, size);
}

// ---- Opening and releasing ----

uint32_t SvcAllocateConnectionEx(const _tagSYSADR* address, const char* purpose, uint32_t options,
                                 SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  _tagSYSADR target{};
  bool local = true;
  if ((options & SVC_CONNECT_LOCAL) == 0 && SvcIsNetworkSupportLoaded() != 0) {
    if (address != nullptr) {
      target = *address;
    } else {
      uint32_t status = SvcGetDomainAddress(&target);
      if (status != SVC_OK) return status;
    }
    local = IsInstanceAddress(target);
  } else {
    SUP_IGNORE_STATUS(PrvGetInstanceAddress(&target));
  }
  if (local) {
    Msg(PRV_TRACE_CONNECTION, "Conn: Opening local connection");
  } else {
    Msg(PRV_TRACE_CONNECTION, "Conn: Opening remote connection to %a", &target);
  }
  SVC_HANDLE made = 0;
  uint32_t status = PrvMakeConnection(local ? uint32_t{SVC_CONNECTION_LOCAL} : 0, &target, &made);
  if (status != SVC_OK) return status;
  {
    Pinned connection(made);
    status = connection.status();
    if (status == SVC_OK && purpose != nullptr) {
      Utf8ncpy(connection->purpose, purpose, sizeof connection->purpose);
    }
    if (status == SVC_OK && local) OpenLocal(connection.get(), options);
    if (status == SVC_OK && !local) {
      PRV_SOCKET_SETTINGS settings{};
      PrvGetSocketSettings(&settings);
      status = ConnectSocket(connection.get(), options, settings.timeoutConnect, true);
    }
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseConnection(made));
    return status;
  }
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = made;
  arguments[1].type = SVC_VT_NUMBER;
  arguments[1].value.u32 = 1;
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_CONNECTION_OPENED, arguments));
  *handle = made;
  return SVC_OK;
}

uint32_t SvcAllocateConnection(const _tagSYSADR* address, const char* purpose, SVC_HANDLE* handle) {
  return SvcAllocateConnectionEx(address, purpose, 0, handle);
}

uint32_t SvcAllocateConnectionByString(const char* text, const char* purpose, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  _tagSYSADR address{};
  uint32_t status = SvcGetAddressFromString(text, &address);
  if (status != SVC_OK) return status;
  return SvcAllocateConnectionEx(&address, purpose, 0, handle);
}

uint32_t SvcReleaseConnection(SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = connection.get();
  CountQueuedRelease();
  if (SvcSubmitWork(ReleaseWork, kReleaseWork, 0, 1, &argument, nullptr) == SVC_OK) {
    connection.release();  // the work item's now
    return SVC_OK;
  }
  EndQueuedRelease();
  SUP_IGNORE_STATUS(ReleaseRoutine(std::move(connection)));
  return SVC_OK;
}

// ---- Questions and settings ----

uint32_t SvcGetConnectionAddress(SVC_HANDLE handle, _tagSYSADR* address) {
  if (address == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  *address = connection->peerAddress;
  return SVC_OK;
}

uint32_t SvcGetConnectionFlags(SVC_HANDLE handle, uint32_t* flags) {
  if (flags == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  *flags = PrvConnectionFlags(connection.get());
  return SVC_OK;
}

uint32_t SvcIsConnectionDead(SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  return (connection->flags.load() & SVC_CONNECTION_MARKED_DEAD) != 0 ? SVC_CONNECTION_DEAD
                                                                      : SVC_OK;
}

uint32_t SvcMarkConnectionDead(SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  PrvLockConnectionState(connection.get());
  connection->flags.fetch_or(SVC_CONNECTION_MARKED_DEAD);
  PrvUnlockConnectionState(connection.get());
  return SVC_OK;
}

uint32_t SvcGetApiRevision(SVC_HANDLE handle, uint32_t* revision) {
  if (revision == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  *revision = connection->peerRevision;
  return SVC_OK;
}

uint32_t SvcSetAlertPending(SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  connection->alertPending.fetch_add(1);
  return SVC_OK;
}

uint32_t SvcClearAlertPending(SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  uint32_t count = connection->alertPending.load();
  while (count != 0 && !connection->alertPending.compare_exchange_weak(count, count - 1)) {
  }
  return SVC_OK;
}

// ---- Event handlers ----

uint32_t SvcSetConnectionEventHandler(SVC_HANDLE handle, SVC_HANDLE owner,
                                      SVC_CONNECTION_HANDLER handler, const SVC_VARIANT* context) {
  if (handler == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  uint32_t status = SVC_TABLE_FULL;
  PrvLockConnectionState(connection.get());
  for (PRV_CONNECTION_HANDLER_SLOT& slot : connection->handlers) {
    if (slot.handler != nullptr) continue;
    slot.handler = handler;
    slot.owner = owner;
    slot.context = context != nullptr ? *context : SVC_VARIANT{};
    status = SVC_OK;
    break;
  }
  PrvUnlockConnectionState(connection.get());
  return status;
}

uint32_t SvcClearConnectionEventHandlerEx(SVC_HANDLE handle, uint32_t all,
                                          SVC_CONNECTION_HANDLER handler) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  PrvLockConnectionState(connection.get());
  for (PRV_CONNECTION_HANDLER_SLOT& slot : connection->handlers) {
    if (slot.handler != handler) continue;
    slot = PRV_CONNECTION_HANDLER_SLOT{};
    if (all == 0) break;
  }
  PrvUnlockConnectionState(connection.get());
  return SVC_OK;
}

uint32_t SvcClearConnectionEventHandler(SVC_HANDLE handle, SVC_CONNECTION_HANDLER handler) {
  return SvcClearConnectionEventHandlerEx(handle, 0, handler);
}

uint32_t SvcClearConnectionEventHandlerByContext(SVC_HANDLE handle, SVC_CONNECTION_HANDLER handler,
                                                 const SVC_VARIANT* context) {
  if (handler == nullptr || context == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  PrvLockConnectionState(connection.get());
  for (PRV_CONNECTION_HANDLER_SLOT& slot : connection->handlers) {
    if (slot.handler != handler || slot.context.type != context->type ||
        std::memcmp(&slot.context.value, &context->value, sizeof context->value) != 0) {
      continue;
    }
    slot = PRV_CONNECTION_HANDLER_SLOT{};
    break;
  }
  PrvUnlockConnectionState(connection.get());
  return SVC_OK;
}

uint32_t SvcSetConnectionTicketLogin(SVC_HANDLE handle, const _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  PrvLockConnectionState(connection.get());
  if (connection->ticketLoginKept == 0) {
    connection->ticketLogin = *ticket;
    connection->ticketLoginKept = 1;
  }
  PrvUnlockConnectionState(connection.get());
  PrvIdentifyConnection(connection.get());
  return SVC_OK;
}

uint32_t SvcGetConnectionTicketLogin(SVC_HANDLE handle, _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  PrvLockConnectionState(connection.get());
  bool kept = connection->ticketLoginKept != 0;
  if (kept) *ticket = connection->ticketLogin;
  PrvUnlockConnectionState(connection.get());
  return kept ? SVC_OK : SVC_NO_MORE;
}

uint32_t SvcClearEventHandler(SVC_CONNECTION_HANDLER handler) {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_CONNECTION, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcClearConnectionEventHandlerEx(handle, 1, handler));
  }
  return SVC_OK;
}

// ---- Connection information ----

// The connection list is the node's: a caller in this process, or one on a connection a
// ticket check has authenticated, may read it.
uint32_t PrvRpl_SYS_CONN(_tagSYSINS*, SVC_HANDLE handle, uint32_t length, uint8_t*) {
  uint32_t status = PrvCheckKnownCaller(handle);
  if (status != SVC_OK) return status;
  if (length < kInfoRequestLength) return SVC_BAD_ARGUMENT;
  uint8_t* packet = nullptr;
  status = SvcResizeConnectionBuffer(handle, kInfoReplyLength, &packet);
  if (status != SVC_OK) return status;
  uint32_t mode = bytes::GetU32(packet + SVC_PACKET_HEADER_BYTES);
  SVC_HANDLE wanted = bytes::GetU64(packet + SVC_PACKET_HEADER_BYTES + 4);
  uint8_t* info = packet + kInfoRequestLength;
  if (mode == kInfoModeOne) {
    Pinned connection(wanted);
    if (connection.status() != SVC_OK) return connection.status();
    FillInfo(connection.get(), info);
  } else if (mode == kInfoModeNext) {
    status = NextReadable(wanted, info);
    if (status != SVC_OK) return status;
  } else {
    return SVC_NOT_HANDLED;
  }
  return SvcSetCommandLength(packet, kInfoReplyLength);
}

uint32_t SvcGetConnectionInfo(SVC_HANDLE connection, SVC_HANDLE remote, SYSCONINF* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  return AskInfo(connection, kInfoModeOne, remote, info);
}

// The peer names the next connection after the one asked for; a peer that names one again,
// or more than a node can hold, would keep the walk going for ever.
uint32_t SvcEnumConnections(SVC_HANDLE connection, SVC_CONNECTION_ENUM_CALLBACK callback,
                            void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  try {
    std::unordered_set<SVC_HANDLE> seen;
    SVC_HANDLE next = 0;
    for (;;) {
      SYSCONINF info{};
      uint32_t status = AskInfo(connection, kInfoModeNext, next, &info);
      if (status == SVC_OK &&
          (seen.size() == PRV_MAX_LISTED_CONNECTIONS || !seen.insert(info.connection).second)) {
        status = SVC_BAD_ARGUMENT;
      }
      if (status == SVC_OK) status = callback(&info, user);
      if (status != SVC_OK) return status == SVC_NO_MORE ? SVC_OK : status;
      next = info.connection;
    }
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

// ---- Connection manager ----

void PrvReleaseLeftoverConnections(void) {
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_CONNECTION, ReportLeftover));
}

uint32_t PrvInitConnectionManager(SVC_HANDLE profile) {
  uint32_t status = ReadSettings(profile);
  if (status != SVC_OK) return status;
  PrvSetSecurityLevel(1);
  AddDiagnostics();
  Msg(PRV_TRACE_CONNECTION, "Ses: Session manager starting");
  PrvResetSessionState();
  status = PrvInitConnections();
  if (status == SVC_OK && SvcIsNetworkSupportLoaded() != 0) {
    status = PrvInitMasterSocket();
    if (status == SVC_OK) status = PrvInitSessionManager(profile);
  }
  if (status == SVC_OK) return SVC_OK;
  PrvDeinitConnectionManager();
  SUP_IGNORE_STATUS(SvcSetFatalError(status));
  return status;
}

uint32_t PrvDeinitConnectionManager(void) {
  PrvDeinitSessionManager();
  SUP_IGNORE_STATUS(PrvDeinitMasterSocket());
  PrvWaitForQueuedReleases();
  PrvDeinitConnections();
  Msg(PRV_TRACE_CONNECTION, "Ses: Session manager is now stopped");
  return SVC_OK;
}

uint32_t PrvSetConnectionIdentified(SVC_HANDLE handle) {
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  PrvIdentifyConnection(connection.get());
  return SVC_OK;
}
