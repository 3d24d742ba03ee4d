// Fuzzes what a server thread reads after the handshake: every input opens a loopback
// connection to a real server thread, sends a valid client handshake (the first byte picks the
// announced security level, so both plain and scrambled connections are served), then the rest
// of the input as the packet stream, and closes. The server thread must end the connection
// within a bound whatever the bytes are: no crash, no overrun, no hang.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "conn_int.h"
#include "driver_int.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kService = 0x7E000003;
// Sizes kTable and is also the slot count given to SvcDispatchService, so a handler added to the
// table needs this raised with it.
constexpr uint32_t kSlots = 3;
// Longest wait for the server side to end one connection. When it runs out the run aborts, which
// turns a hang into a crash the fuzzer records.
constexpr auto kEndBound = std::chrono::seconds(10);

void Require(bool condition) {
  if (!condition) std::abort();
}

uint32_t Echo(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return SVC_OK;
}

uint32_t NoReply(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return SVC_NO_REPLY;
}

// Grows the reply past the request, as handlers with large answers do.
uint32_t Grow(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t*) {
  uint8_t* packet = nullptr;
  // From here on the code writes through the pointer the resize hands back, not the one passed in.
  // A request of 100 bytes gets a command length of 164, and the fill covers bytes 100 to 163.
  uint32_t status = SvcResizeConnectionBufferAndSetCommandLength(connection, length + 64, &packet);
  if (status != SVC_OK) return status;
  std::memset(packet + length, 0x5A, 64);
  return SVC_OK;
}

const SVC_REQUEST_HANDLER kTable[kSlots] = {Echo, NoReply, Grow};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST) return SVC_NOT_HANDLED;
  return SvcDispatchService(instance, kSlots, kTable, arguments);
}

// Counts the server-side releases, which come last in a server thread's life.
struct Ends {
  // Guards count, which only grows: a run compares it with an earlier reading and never resets it.
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
};
// Created before OnEvent is registered and never deleted, so an event that arrives while the
// process exits still finds it.
Ends* g_ends = nullptr;

uint32_t OnEvent(uint32_t id, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  // The null test has to come before arguments[1] is read.
  if (id != SVC_EVENT_CONNECTION_ENDED || arguments == nullptr || arguments[1].value.u32 != 0) {
    return SVC_NOT_HANDLED;
  }
  std::lock_guard<std::mutex> hold(g_ends->mutex);
  ++g_ends->count;
  g_ends->changed.notify_all();
  return SVC_NOT_HANDLED;
}

char g_root[64];

void RemoveTree() {
  // The error_code overload reports failure without throwing; an exception leaving an atexit
  // handler would terminate the process.
  std::error_code error;
  std::filesystem::remove_all(g_root, error);
}

_tagSYSSOCK g_listener{};
_tagSYSADR g_address{};

bool RegisterService() {
  void* object = nullptr;
  SVC_HANDLE handle = 0;
  if (SvcAllocateHandle(HANDLE_TYPE_INSTANCE, sizeof(_tagSYSINS), "Fuzz: Instance", &handle,
                        &object) != SVC_OK) {
    return false;
  }
  // Builds the instance in the memory that came with the handle, so nothing here deletes it. Its
  // fields are filled before the handle is marked ready, and the service is registered only once
  // that succeeded.
  auto* instance = new (object) _tagSYSINS{};
  instance->handle = handle;
  instance->ioEntry = Entry;
  instance->stateWord = INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING;
  return SvcSetHandleReady(HANDLE_TYPE_INSTANCE, handle) == SVC_OK &&
         SvcRegisterService(instance, "Fuzz", kService, 0) == SVC_OK;
}

bool StartKernel() {
  // mkdtemp replaces the X characters in place, so the template must sit in a writable array.
  std::strcpy(g_root, "/tmp/session_fuzz.XXXXXX");
  if (mkdtemp(g_root) == nullptr) return false;
  std::atexit(RemoveTree);
  const std::filesystem::path root = g_root;
  const std::string config = (root / "config").string();
  const std::string program = (root / "lin" / "x86_64" / "session_fuzz").string();
  std::error_code error;
  std::filesystem::create_directories(config, error);
  if (error) return false;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // SvcInitialize runs.
  std::ofstream(config + "/krconfig.ini") << "[debug]\ndebugOutput=\n";
  if (SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()) != SVC_OK) return false;
  const char* arguments[] = {program.c_str()};
  if (SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_EMBEDDED, 1, arguments) != SVC_OK) {
    return false;
  }
  if (PrvInitConnections() != SVC_OK) return false;
  PRV_SOCKET_SETTINGS settings{};
  // Reads the current settings first so that only the two timeouts change.
  PrvGetSocketSettings(&settings);
  settings.timeoutConnect = 2000;
  settings.timeoutInactive = 5000;
  PrvSetSocketSettings(&settings);
  PrvSetSecurityLevel(1);
  if (!RegisterService()) return false;
  g_ends = new Ends;
  if (SvcAllocateEventHandlerEx(OnEvent, "Fuzz: Connection ends", SVC_EVENT_MASK_ALL, 0, 0, nullptr,
                                nullptr) != SVC_OK) {
    return false;
  }
  // Port 0 lets the system pick a free port, so fuzzers running side by side do not collide. The
  // address can be read back only after the bind, and each run connects to it.
  return SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &g_listener) == SVC_OK &&
         SvcBindSocket(&g_listener, "127.0.0.1", 0) == SVC_OK &&
         SvcListen(&g_listener, 4) == SVC_OK &&
         OsdGetLocalSocketAddress(&g_listener, &g_address) == SVC_OK;
}

std::vector<uint8_t> Hello(uint32_t security) {
  PRV_HANDSHAKE hello{};
  hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
  hello.revision = SVC_PROTOCOL_REVISION;
  hello.length = PRV_HANDSHAKE_BYTES;
  hello.handle = 0x2345;
  hello.keyWord1 = 0x11111111;
  hello.keyWord2 = 0x22222222;
  hello.security = security;
  std::strcpy(hello.nodeName, "fuzz");
  std::vector<uint8_t> bytes(PRV_HANDSHAKE_BYTES);
  PrvEncodeHandshake(hello, bytes.data());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(StartKernel());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint64_t before = 0;
  {
    // Read before the connection exists; a later reading could already include this connection's
    // end, and the wait would then time out.
    std::lock_guard<std::mutex> hold(g_ends->mutex);
    before = g_ends->count;
  }
  _tagSYSSOCK client{};
  Require(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &client) == SVC_OK);
  // Connecting before accepting works on one thread because the system completes the TCP
  // connection in the listen queue.
  Require(SvcConnect(&client, &g_address) == SVC_OK);
  _tagSYSSOCK accepted{};
  _tagSYSADR peer{};
  Require(SvcAccept(&g_listener, &accepted, &peer) == SVC_OK);
  Require(PrvServeAcceptedConnection(&accepted, &peer, "Sup: Socket Listen", 65536) == SVC_OK);
  // A first byte of 0x06 announces security 2; the bytes after it follow the handshake unchanged.
  std::vector<uint8_t> stream = Hello(data[0] & 3);
  stream.insert(stream.end(), data + 1, data + size);
  // The server may drop the connection before it has read everything.
  SUP_IGNORE_STATUS(SvcSend(&client, static_cast<uint32_t>(stream.size()), stream.data()));
  // Ends the stream so that the server does not wait for more bytes; the socket itself is released
  // only after the server has finished.
  SUP_IGNORE_STATUS(OsdShutdownSocket(&client));
  std::unique_lock<std::mutex> hold(g_ends->mutex);
  // The predicate is checked before sleeping, so an end that was already counted is not missed.
  // Connections run one at a time, so a count going from 7 to 8 belongs to this one.
  Require(g_ends->changed.wait_for(hold, kEndBound, [&] { return g_ends->count > before; }));
  hold.unlock();
  Require(SvcReleaseSocket(&client) == SVC_OK);
  return 0;
}
