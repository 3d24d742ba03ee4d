// Tests of the request/reply transport over loopback: a server-side connection served by its
// server thread, fed by raw sockets that send well-formed, scrambled and broken packets, and
// by real client connections; raw servers that answer the handshake their own way or stop
// reading; the connection events; and the release of a connection whose server thread runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "conn_int.h"
#include "driver_int.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "iobuf_int.h"
#include "kernel_stop.h"
#include "memory_int.h"
#include "osux_fixture.h"
#include "scramble_int.h"
#include "service_fixture.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/stranger.h"
#include "sup/thread.h"
#include "sup/work.h"
#include "trace_int.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kService = 0x7E000001;
constexpr uint32_t kEcho = 0;    // reply = request
constexpr uint32_t kHold = 1;    // waits until released, counts overlap
constexpr uint32_t kDeep = 2;    // uses more stack than a listener asks for its threads
constexpr uint32_t kAnswer = 3;  // reply = request, with the status its first 4 bytes name
constexpr uint32_t kDeepBytes = 48 * 1024;
constexpr uint32_t kEchoStatus = 0x4242;
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr auto kWait = std::chrono::seconds(20);
constexpr uint32_t kRawHandle = 0x1234;

std::atomic<int> g_active{0};
std::atomic<int> g_overlap{0};
// Held handlers wait for the test's release, and tell the test that one has entered.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool entered = false;

  void Set(bool Held::*flag) {
    std::lock_guard<std::mutex> hold(mutex);
    this->*flag = true;
    changed.notify_all();
  }
  bool WaitFor(bool Held::*flag) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, handle_fixture::kTestWait, [&] { return this->*flag; });
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex);
    released = false;
    entered = false;
  }
};
Held g_held;

uint32_t Echo(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return kEchoStatus;
}

uint32_t Hold(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  if (g_active.fetch_add(1) != 0) g_overlap.fetch_add(1);
  g_held.Set(&Held::entered);
  g_held.WaitFor(&Held::released);
  g_active.fetch_sub(1);
  return SVC_OK;
}

uint32_t Deep(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  volatile uint8_t frame[kDeepBytes];
  for (uint32_t at = 0; at < kDeepBytes; at += 512) frame[at] = static_cast<uint8_t>(at >> 9);
  uint32_t sum = 0;
  for (uint32_t at = 0; at < kDeepBytes; at += 512) sum += frame[at];
  return sum;
}

uint32_t Answer(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  if (length < kHeader + 4) return SVC_BAD_ARGUMENT;
  uint32_t status = 0;
  std::memcpy(&status, packet + kHeader, sizeof status);
  return status;
}

const SVC_REQUEST_HANDLER kTable[] = {Echo, Hold, Deep, Answer};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST) return SVC_NOT_HANDLED;
  return SvcDispatchService(instance, 4, kTable, arguments);
}

std::vector<uint8_t> Header(uint16_t kind, uint32_t command, uint32_t length) {
  std::vector<uint8_t> bytes(kHeader);
  PRV_PACKET_HEADER header{kind, 0, kService, command, length, 0};
  PrvEncodePacketHeader(header, bytes.data());
  return bytes;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.path() / "config");
    std::ofstream(tree_.path() / "config" / "krconfig.ini") << "[debug]\ndebugOutput=\n";
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (tree_ / "config").c_str()), SVC_OK);
    const char* arguments[] = {program_.c_str()};
    ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES, 1, arguments), SVC_OK);
    ASSERT_EQ(PrvInitConnections(), SVC_OK);
    PRV_SOCKET_SETTINGS settings{};
    PrvGetSocketSettings(&settings);
    settings.timeoutConnect = 2000;
    settings.timeoutInactive = 20000;
    PrvSetSocketSettings(&settings);
    PrvSetSecurityLevel(1);
    instance_ = service_fixture::RegisterService(Entry, kService);
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &listener_), SVC_OK);
    ASSERT_EQ(SvcBindSocket(&listener_, "127.0.0.1", 0), SVC_OK);
    ASSERT_EQ(SvcListen(&listener_, 8), SVC_OK);
    ASSERT_EQ(OsdGetLocalSocketAddress(&listener_, &address_), SVC_OK);
  }

  void TearDown() override {
    g_held.Set(&Held::released);
    SUP_IGNORE_STATUS(SvcReleaseSocket(&listener_));
    PrvDeinitConnections();
    if (instance_ != nullptr) SUP_IGNORE_STATUS(SvcDeregisterService(instance_));
    kernel_stop::StopKernelFully();
    g_held.Reset();
    g_overlap.store(0);
  }

  // Accepts one connection and hands it to a server thread.
  std::future<uint32_t> Serve() {
    return std::async(std::launch::async, [this] {
      _tagSYSSOCK accepted{};
      _tagSYSADR peer{};
      uint32_t status = SvcAccept(&listener_, &accepted, &peer);
      if (status != SVC_OK) return status;
      return PrvServeAcceptedConnection(&accepted, &peer, "Sup: Socket Listen", 32768);
    });
  }

  // A raw client that has done the handshake announcing `security`; the server's answer.
  void RawClient(_tagSYSSOCK* socket, uint32_t security = 0, PRV_HANDSHAKE* answered = nullptr) {
    std::future<uint32_t> served = Serve();
    ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, socket), SVC_OK);
    ASSERT_EQ(SvcConnect(socket, &address_), SVC_OK);
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(served.get(), SVC_OK);
    PRV_HANDSHAKE hello{};
    hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
    hello.revision = SVC_PROTOCOL_REVISION;
    hello.length = PRV_HANDSHAKE_BYTES;
    hello.handle = kRawHandle;
    hello.keyWord1 = 0x01020304;
    hello.keyWord2 = 0xA0B0C0D0;
    hello.security = security;
    std::strcpy(hello.nodeName, "raw");
    uint8_t bytes[PRV_HANDSHAKE_BYTES];
    PrvEncodeHandshake(hello, bytes);
    ASSERT_EQ(SvcSend(socket, sizeof bytes, bytes), SVC_OK);
    ASSERT_EQ(SvcSetSocketRecvTimeout(socket, 20000), SVC_OK);
    ASSERT_EQ(SvcRecv(socket, sizeof bytes, bytes), SVC_OK);
    PRV_HANDSHAKE answer{};
    PrvDecodeHandshake(bytes, &answer);
    ASSERT_EQ(answer.kind, SVC_PACKET_HANDSHAKE_SERVER);
    ASSERT_EQ(answer.security,
              security < 2 ? uint32_t{PRV_SECURITY_PLAIN} : uint32_t{PRV_SECURITY_SCRAMBLED});
    if (answered != nullptr) *answered = answer;
  }

  // A raw server: accepts one connection, reads the client's handshake into `hello` and
  // answers it with `answer`; then leaves the socket to the caller, unread.
  std::future<uint32_t> RawServer(const PRV_HANDSHAKE& answer, PRV_HANDSHAKE* hello,
                                  _tagSYSSOCK* accepted) {
    return std::async(std::launch::async, [this, answer, hello, accepted] {
      _tagSYSADR peer{};
      uint32_t status = SvcAccept(&listener_, accepted, &peer);
      if (status == SVC_OK) status = SvcSetSocketRecvTimeout(accepted, 20000);
      uint8_t bytes[PRV_HANDSHAKE_BYTES];
      if (status == SVC_OK) status = SvcRecv(accepted, sizeof bytes, bytes);
      if (status != SVC_OK) return status;
      PrvDecodeHandshake(bytes, hello);
      PrvEncodeHandshake(answer, bytes);
      return SvcSend(accepted, sizeof bytes, bytes);
    });
  }

  // A client connection to a raw server that answered its handshake plainly; the server's
  // socket is the caller's, unread.
  SVC_HANDLE OpenRaw(_tagSYSSOCK* accepted) {
    PRV_HANDSHAKE answer{};
    answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
    answer.revision = SVC_PROTOCOL_REVISION;
    answer.security = PRV_SECURITY_PLAIN;
    PRV_HANDSHAKE hello{};
    std::future<uint32_t> server = RawServer(answer, &hello, accepted);
    SVC_HANDLE connection = 0;
    EXPECT_EQ(SvcAllocateConnectionEx(&address_, nullptr, 0, &connection), SVC_OK);
    EXPECT_EQ(server.wait_for(kWait), std::future_status::ready);
    return connection;
  }

  // The server-side connection the server thread serves (the only one in these tests).
  static SVC_HANDLE ServerSide() {
    SVC_HANDLE handle = 0;
    while (SvcGetNextHandle(HANDLE_TYPE_CONNECTION, &handle) == SVC_OK) {
      uint32_t flags = 0;
      if (SvcGetConnectionFlags(handle, &flags) == SVC_OK &&
          (flags & SVC_CONNECTION_SERVER_SIDE) != 0) {
        return handle;
      }
    }
    return 0;
  }

  SVC_HANDLE OpenServed(uint32_t options = 0) {
    std::future<uint32_t> served = Serve();
    SVC_HANDLE connection = 0;
    EXPECT_EQ(SvcAllocateConnectionEx(&address_, "session test", options, &connection), SVC_OK);
    EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
    return connection;
  }

  // One echo exchange on a raw client: the reply's status and body.
  void ExpectEcho(_tagSYSSOCK* socket, uint8_t fill) {
    std::vector<uint8_t> request = Header(SVC_PACKET_REQUEST, kEcho, kHeader + 8);
    request.resize(kHeader + 8, fill);
    ASSERT_EQ(SvcSend(socket, static_cast<uint32_t>(request.size()), request.data()), SVC_OK);
    std::vector<uint8_t> reply(kHeader + 8);
    ASSERT_EQ(SvcRecv(socket, static_cast<uint32_t>(reply.size()), reply.data()), SVC_OK);
    PRV_PACKET_HEADER header{};
    ASSERT_EQ(PrvDecodePacketHeader(reply.data(), static_cast<uint32_t>(reply.size()), &header),
              SVC_OK);
    EXPECT_EQ(header.kind, SVC_PACKET_REPLY);
    EXPECT_EQ(header.status, kEchoStatus);
    EXPECT_EQ(header.totalLength, kHeader + 8);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + kHeader, reply.end()),
              std::vector<uint8_t>(8, fill));
  }

  osux_fixture::TempDir tree_;
  std::string program_ = tree_ / "lin/x86_64/session_test";
  _tagSYSSOCK listener_{};
  _tagSYSADR address_{};
  _tagSYSINS* instance_ = nullptr;
};

TEST_F(SessionTest, AClientConnectionExchangesRequestsWithAServedConnection) {
  std::future<uint32_t> served = Serve();
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&address_, "session test", 0, &connection), SVC_OK);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.get(), SVC_OK);
  for (uint8_t round = 1; round <= 3; ++round) {
    uint8_t* packet = nullptr;
    ASSERT_EQ(SvcAllocateCommand(connection, kService, kEcho, kHeader + 4, &packet), SVC_OK);
    std::memset(packet + kHeader, round, 4);
    EXPECT_EQ(SvcSubmitRequest(connection, &packet), kEchoStatus);
    EXPECT_EQ(packet[0], 0x52);
    EXPECT_EQ(packet[1], 0x84);
    EXPECT_EQ(std::vector<uint8_t>(packet + kHeader, packet + kHeader + 4),
              std::vector<uint8_t>(4, round));
    ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  }
  uint32_t revision = 0;
  ASSERT_EQ(SvcGetApiRevision(connection, &revision), SVC_OK);
  EXPECT_EQ(revision, uint32_t{SVC_PROTOCOL_REVISION});
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

TEST_F(SessionTest, ARequestLongerThanTheLimitIsNotSent) {
  std::future<uint32_t> served = Serve();
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&address_, nullptr, 0, &connection), SVC_OK);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, kService, kEcho, kHeader, &packet), SVC_OK);
  // The length field is written behind the buffer's back.
  packet[12] = 0x15;
  packet[13] = 0x00;
  packet[14] = 0x50;
  packet[15] = 0x00;
  EXPECT_EQ(SvcSubmitRequest(connection, &packet), SVC_REQUEST_TOO_LONG);
  ASSERT_EQ(SvcSetCommandLength(packet, kHeader), SVC_OK);
  EXPECT_EQ(SvcSubmitRequest(connection, &packet), kEchoStatus);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

// Each broken stream ends its own connection; a second connection goes on being served.
struct BrokenStream {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SessionTest, ABrokenStreamEndsOnlyItsOwnConnection) {
  const BrokenStream cases[] = {
      {"short header then gone", std::vector<uint8_t>(10, 0x51)},
      {"length 19", Header(SVC_PACKET_REQUEST, kEcho, 19)},
      {"length 5,242,901", Header(SVC_PACKET_REQUEST, kEcho, 5242901)},
      {"unknown kind", Header(0x1234, kEcho, kHeader)},
      {"a reply from the client", Header(SVC_PACKET_REPLY, kEcho, kHeader)},
      {"vanishes mid-body",
       Concat(Header(SVC_PACKET_REQUEST, kEcho, 100), std::vector<uint8_t>(30, 7))},
  };
  _tagSYSSOCK good{};
  RawClient(&good);
  if (HasFatalFailure()) return;
  for (const BrokenStream& c : cases) {
    SCOPED_TRACE(c.name);
    _tagSYSSOCK bad{};
    RawClient(&bad);
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSend(&bad, static_cast<uint32_t>(c.bytes.size()), c.bytes.data()), SVC_OK);
    if (c.bytes.size() < kHeader || std::strcmp(c.name, "vanishes mid-body") == 0) {
      ASSERT_EQ(SvcReleaseSocket(&bad), SVC_OK);
    } else {
      uint8_t byte = 0;
      EXPECT_EQ(SvcRecv(&bad, 1, &byte), SVC_PEER_CLOSED);
      ASSERT_EQ(SvcReleaseSocket(&bad), SVC_OK);
    }
    ExpectEcho(&good, 0x30);
  }
  ASSERT_EQ(SvcReleaseSocket(&good), SVC_OK);
}

TEST_F(SessionTest, ASecondRequestBeforeTheReplyWaitsForIt) {
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> held = Header(SVC_PACKET_REQUEST, kHold, kHeader);
  std::vector<uint8_t> echo = Header(SVC_PACKET_REQUEST, kEcho, kHeader + 8);
  echo.resize(kHeader + 8, 0x66);
  std::vector<uint8_t> both = Concat(held, echo);
  ASSERT_EQ(SvcSend(&client, static_cast<uint32_t>(both.size()), both.data()), SVC_OK);
  // The second request sits in the socket while the first is served.
  ASSERT_TRUE(g_held.WaitFor(&Held::entered));
  g_held.Set(&Held::released);
  std::vector<uint8_t> first(kHeader);
  ASSERT_EQ(SvcRecv(&client, kHeader, first.data()), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(first.data(), kHeader, &header), SVC_OK);
  EXPECT_EQ(header.status, SVC_OK);
  EXPECT_EQ(header.totalLength, kHeader);
  std::vector<uint8_t> second(kHeader + 8);
  ASSERT_EQ(SvcRecv(&client, kHeader + 8, second.data()), SVC_OK);
  ASSERT_EQ(PrvDecodePacketHeader(second.data(), kHeader + 8, &header), SVC_OK);
  EXPECT_EQ(header.status, kEchoStatus);
  EXPECT_EQ(second.back(), 0x66);
  EXPECT_EQ(g_overlap.load(), 0);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

// The server thread that reads a request serves it: a work pool whose workers are all taken
// holds up no exchange, and a service gets a worker's stack even where the listener asked
// for less.
uint32_t Occupy(SVC_HANDLE, uint32_t, SVC_VARIANT*) {
  g_held.WaitFor(&Held::released);
  return SVC_OK;
}

TEST_F(SessionTest, ARequestIsServedWhileEveryWorkerIsTaken) {
  std::vector<SVC_HANDLE> items(SVC_WORK_MAX_WORKERS + 4);
  for (SVC_HANDLE& item : items) {
    ASSERT_EQ(SvcSubmitWork(Occupy, "session test: occupy", 0, 0, nullptr, &item), SVC_OK);
  }
  _tagSYSSOCK client{};
  RawClient(&client);
  if (!HasFatalFailure()) ExpectEcho(&client, 0x5A);
  g_held.Set(&Held::released);
  for (SVC_HANDLE& item : items) EXPECT_EQ(SvcWaitForWorkToComplete(&item), SVC_OK);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

TEST_F(SessionTest, AServiceHasAWorkersStackOnTheServerThread) {
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> request = Header(SVC_PACKET_REQUEST, kDeep, kHeader);
  ASSERT_EQ(SvcSend(&client, kHeader, request.data()), SVC_OK);
  std::vector<uint8_t> reply(kHeader);
  ASSERT_EQ(SvcRecv(&client, kHeader, reply.data()), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(reply.data(), kHeader, &header), SVC_OK);
  uint32_t sum = 0;
  for (uint32_t at = 0; at < kDeepBytes; at += 512) sum += (at >> 9) & 0xFF;
  EXPECT_EQ(header.status, sum);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

// The receive takes what the socket holds before it waits: a request whose pieces come
// apart, or that comes glued to the next, is read whole and the stream stays in step.
TEST_F(SessionTest, ARequestInPiecesOrGluedToTheNextIsReadWhole) {
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> request = Header(SVC_PACKET_REQUEST, kEcho, kHeader + 8);
  request.resize(kHeader + 8, 0x3C);
  const std::vector<std::vector<size_t>> splits = {{1}, {19}, {20}, {21}, {5, 20, 27}};
  for (const std::vector<size_t>& cuts : splits) {
    std::vector<uint8_t> reply(kHeader + 8);
    size_t from = 0;
    for (size_t cut : cuts) {
      ASSERT_EQ(SvcSend(&client, static_cast<uint32_t>(cut - from), request.data() + from), SVC_OK);
      from = cut;
      // Room for the server to take the piece alone; the outcome does not hang on it.
      EXPECT_EQ(SvcWaitForRecv(&client, 20), SVC_TIMEOUT);
    }
    ASSERT_EQ(SvcSend(&client, static_cast<uint32_t>(request.size() - from), request.data() + from),
              SVC_OK);
    ASSERT_EQ(SvcRecv(&client, kHeader + 8, reply.data()), SVC_OK) << "cut at " << cuts[0];
    PRV_PACKET_HEADER header{};
    ASSERT_EQ(PrvDecodePacketHeader(reply.data(), kHeader + 8, &header), SVC_OK);
    EXPECT_EQ(header.status, kEchoStatus);
    EXPECT_EQ(reply.back(), 0x3C);
  }
  std::vector<uint8_t> ping = Header(SVC_PACKET_PING, 0, kHeader);
  std::vector<uint8_t> glued = Concat(Concat(ping, request), request);
  ASSERT_EQ(SvcSend(&client, static_cast<uint32_t>(glued.size()), glued.data()), SVC_OK);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> reply(kHeader + 8);
    ASSERT_EQ(SvcRecv(&client, kHeader + 8, reply.data()), SVC_OK);
    EXPECT_EQ(reply.back(), 0x3C);
  }
  ExpectEcho(&client, 0x11);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

// An echo request of `body` bytes counting up from `seed`, so a reply shows which request it
// answers and whether its bytes came in order.
std::vector<uint8_t> Counted(uint32_t body, uint8_t seed) {
  std::vector<uint8_t> bytes = Header(SVC_PACKET_REQUEST, kEcho, kHeader + body);
  for (uint32_t i = 0; i < body; ++i) bytes.push_back(static_cast<uint8_t>((seed + i) % 251));
  return bytes;
}

// Bytes past a packet's end that one receive took wait for the next packet: a run of
// requests sent at once, laid so that the second packet's header or body, or a body larger
// than what one small receive takes, meets the end of such a receive, is served in order.
TEST_F(SessionTest, ARunOfRequestsSentAtOnceIsServedInOrderWhereverTheirEdgesFall) {
  constexpr uint32_t kAhead = PRV_READ_AHEAD_BYTES;
  const struct {
    const char* name;
    std::vector<uint32_t> bodies;
  } cases[] = {
      {"the first ends where a receive ends", {kAhead - kHeader, 8, 0}},
      {"the second header is cut", {kAhead - kHeader - 10, 8, 100}},
      {"the second body is cut", {kAhead - 2 * kHeader - 4, 100, 8}},
      {"a large body behind a small one", {8, 3 * kAhead, 8}},
      {"large bodies one after another", {2 * kAhead + 5, kAhead, kAhead - 1}},
  };
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> run = Header(SVC_PACKET_PING, 0, kHeader);
    std::vector<std::vector<uint8_t>> requests;
    for (uint32_t body : c.bodies) {
      requests.push_back(Counted(body, static_cast<uint8_t>(requests.size() * 50 + 1)));
      run = Concat(run, requests.back());
    }
    ASSERT_EQ(SvcSend(&client, static_cast<uint32_t>(run.size()), run.data()), SVC_OK);
    for (const std::vector<uint8_t>& request : requests) {
      std::vector<uint8_t> reply(request.size());
      ASSERT_EQ(SvcRecv(&client, static_cast<uint32_t>(reply.size()), reply.data()), SVC_OK);
      PRV_PACKET_HEADER header{};
      ASSERT_EQ(PrvDecodePacketHeader(reply.data(), static_cast<uint32_t>(reply.size()), &header),
                SVC_OK);
      EXPECT_EQ(header.kind, SVC_PACKET_REPLY);
      EXPECT_EQ(header.status, kEchoStatus);
      EXPECT_EQ(header.totalLength, request.size());
      EXPECT_TRUE(std::equal(reply.begin() + kHeader, reply.end(), request.begin() + kHeader));
    }
  }
  ExpectEcho(&client, 0x22);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

// ---- Scrambling ----

// In one process both ends share the node's level, so a level-1 server meets a level-1
// client (plain) or, with the level raised, a level-2 one (scrambled).
TEST_F(SessionTest, BothRecordsOfAScrambledExchangeCarryTheFlagAndPayloadsArriveIntact) {
  const struct {
    uint32_t level;
    uint32_t scrambled;
  } cases[] = {{1, 0}, {2, SVC_CONNECTION_SCRAMBLED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    PrvSetSecurityLevel(c.level);
    SVC_HANDLE client = OpenServed();
    ASSERT_NE(client, 0u);
    SVC_HANDLE server = ServerSide();
    ASSERT_NE(server, 0u);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(client, &flags), SVC_OK);
    EXPECT_EQ(flags & SVC_CONNECTION_SCRAMBLED, c.scrambled);
    ASSERT_EQ(SvcGetConnectionFlags(server, &flags), SVC_OK);
    EXPECT_EQ(flags & SVC_CONNECTION_SCRAMBLED, c.scrambled);
    for (uint32_t body : {1u, 1000u, 70000u}) {
      uint8_t* packet = nullptr;
      ASSERT_EQ(SvcAllocateCommand(client, kService, kEcho, kHeader + body, &packet), SVC_OK);
      for (uint32_t i = 0; i < body; ++i) packet[kHeader + i] = static_cast<uint8_t>(i * 7 + 1);
      ASSERT_EQ(SvcSubmitRequest(client, &packet), kEchoStatus);
      bool intact = true;
      for (uint32_t i = 0; i < body; ++i) {
        intact = intact && packet[kHeader + i] == static_cast<uint8_t>(i * 7 + 1);
      }
      EXPECT_TRUE(intact) << body;
      ASSERT_EQ(SvcReleaseCommand(client), SVC_OK);
    }
    ASSERT_EQ(SvcReleaseConnection(client), SVC_OK);
    ASSERT_TRUE(handle_fixture::WaitUntil([&] { return ServerSide() == 0; }));
  }
}

// A raw level-2 client speaks to the level-1 server with its own scrambling of the body.
TEST_F(SessionTest, ALevel1ServerScramblesForALevel2ClientOnTheWire) {
  _tagSYSSOCK client{};
  PRV_HANDSHAKE answer{};
  RawClient(&client, 2, &answer);
  if (HasFatalFailure()) return;
  EXPECT_EQ(answer.keyWord1, 0x01020304u);
  EXPECT_EQ(answer.keyWord2, 0u);
  uint32_t flags = 0;
  ASSERT_EQ(SvcGetConnectionFlags(ServerSide(), &flags), SVC_OK);
  EXPECT_NE(flags & SVC_CONNECTION_SCRAMBLED, 0u);
  const uint32_t key = PrvGetPacketKey(0x01020304, 0xA0B0C0D0, kRawHandle, answer.handle);
  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<uint8_t> request = Header(SVC_PACKET_REQUEST, kEcho, kHeader + 12);
  request[2] = SVC_PACKET_FLAG_SCRAMBLED;
  request.insert(request.end(), plain.begin(), plain.end());
  PrvScrambleBody(request.data() + kHeader, 12, key);
  ASSERT_EQ(SvcSend(&client, static_cast<uint32_t>(request.size()), request.data()), SVC_OK);
  std::vector<uint8_t> reply(kHeader + 12);
  ASSERT_EQ(SvcRecv(&client, static_cast<uint32_t>(reply.size()), reply.data()), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(reply.data(), kHeader + 12, &header), SVC_OK);
  EXPECT_EQ(header.status, kEchoStatus);
  EXPECT_NE(header.flags & SVC_PACKET_FLAG_SCRAMBLED, 0u);
  std::vector<uint8_t> body(reply.begin() + kHeader, reply.end());
  EXPECT_NE(body, plain);
  PrvUnscrambleBody(body.data(), 12, key);
  EXPECT_EQ(body, plain);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

// ---- The handshake's revision, the purpose on the wire ----

TEST_F(SessionTest, ANewerServerIsRefusedUnlessTheOpenerAcceptsAnyRevision) {
  const struct {
    uint32_t options;
    uint32_t status;
    uint16_t helloFlags;
  } cases[] = {{0, SVC_REVISION_MISMATCH, 0},
               {SVC_CONNECT_ANY_REVISION, SVC_OK, SVC_PACKET_FLAG_ANY_REVISION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    PRV_HANDSHAKE answer{};
    answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
    answer.revision = 257;
    answer.length = PRV_HANDSHAKE_BYTES;
    answer.handle = 0x5555;
    answer.security = PRV_SECURITY_PLAIN;
    std::strcpy(answer.nodeName, "newer");
    PRV_HANDSHAKE hello{};
    _tagSYSSOCK accepted{};
    std::future<uint32_t> server = RawServer(answer, &hello, &accepted);
    SVC_HANDLE connection = 7;
    EXPECT_EQ(SvcAllocateConnectionEx(&address_, nullptr, c.options, &connection), c.status);
    ASSERT_EQ(server.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(server.get(), SVC_OK);
    EXPECT_EQ(hello.flags, c.helloFlags);
    EXPECT_EQ(hello.revision, uint32_t{SVC_PROTOCOL_REVISION});
    EXPECT_EQ(std::string(hello.purpose), "Unknown");
    if (c.status == SVC_OK) {
      uint32_t revision = 0;
      ASSERT_EQ(SvcGetApiRevision(connection, &revision), SVC_OK);
      EXPECT_EQ(revision, 257u);
      EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
    } else {
      EXPECT_EQ(connection, 0u);
    }
    ASSERT_EQ(SvcReleaseSocket(&accepted), SVC_OK);
  }
}

TEST_F(SessionTest, APurposeOf40BytesTravelsCutTo30AtACharacterBoundary) {
  // 29 letters, a two-byte character across the 30-byte mark, then more.
  const std::string purpose = std::string(29, 'p') + "\xC3\xA9" + std::string(9, 'q');
  ASSERT_EQ(purpose.size(), 40u);
  PRV_HANDSHAKE answer{};
  answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
  answer.revision = SVC_PROTOCOL_REVISION;
  answer.security = PRV_SECURITY_PLAIN;
  PRV_HANDSHAKE hello{};
  _tagSYSSOCK accepted{};
  std::future<uint32_t> server = RawServer(answer, &hello, &accepted);
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&address_, purpose.c_str(), 0, &connection), SVC_OK);
  ASSERT_EQ(server.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(std::string(hello.purpose), std::string(29, 'p'));
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
  ASSERT_EQ(SvcReleaseSocket(&accepted), SVC_OK);
}

// ---- Requests posted without waiting for their replies ----

// What the completions of posted requests were told, in the order they were told it.
struct Completed {
  uint32_t tag;
  uint32_t status;
  bool reply;      // a reply packet came with it
  uint8_t filler;  // the reply's last body byte: which request it answers
};

class CompletionLog {
 public:
  static void Record(void* context, uint32_t status, const uint8_t* packet) {
    auto* post = static_cast<Post*>(context);
    CompletionLog* log = post->log;
    std::lock_guard<std::mutex> hold(log->mutex_);
    uint32_t length = 0;
    if (packet != nullptr) SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &length));
    log->done_.push_back({post->tag, status, packet != nullptr,
                          packet != nullptr ? packet[length - 1] : uint8_t{0}});
    log->changed_.notify_all();
  }

  // Posts an answer request whose reply has `status`, its body filled with the tag.
  uint32_t PostAnswer(SVC_HANDLE connection, uint32_t tag, uint32_t status) {
    posts_.push_back(std::make_unique<Post>(Post{this, tag}));
    uint8_t* packet = nullptr;
    uint32_t result = SvcAllocateCommand(connection, kService, kAnswer, kHeader + 8, &packet);
    if (result != SVC_OK) return result;
    std::memcpy(packet + kHeader, &status, sizeof status);
    std::memset(packet + kHeader + 4, static_cast<int>(tag), 4);
    result = SvcPostRequest(connection, packet, Record, posts_.back().get());
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
    return result;
  }

  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return done_.size();
  }

  // Every completion told so far, once `count` have been told or the wait ended.
  std::vector<Completed> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kWait, [&] { return done_.size() >= count; });
    return done_;
  }

 private:
  struct Post {
    CompletionLog* log;
    uint32_t tag;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completed> done_;
  std::vector<std::unique_ptr<Post>> posts_;
};

enum class Settle { kSettleCall, kNextSubmit, kRelease };

struct PostedCase {
  const char* name;
  uint32_t options;  // of the connection
  Settle settle;
};

class PostedTest : public SessionTest, public testing::WithParamInterface<PostedCase> {};

TEST_P(PostedTest, EachPostedReplyReachesItsOwnRequestInOrderAndARefusalIsTold) {
  const PostedCase& c = GetParam();
  const bool local = (c.options & SVC_CONNECT_LOCAL) != 0;
  SVC_HANDLE connection = 0;
  if (local) {
    ASSERT_EQ(SvcAllocateConnectionEx(&address_, "posted", c.options, &connection), SVC_OK);
  } else {
    connection = OpenServed(c.options);
  }
  ASSERT_NE(connection, 0u);
  const uint32_t kRefused = 0x5A5;
  const uint32_t statuses[] = {SVC_OK, SVC_OK, kRefused, SVC_OK};
  CompletionLog log;
  for (uint32_t tag = 0; tag < 4; ++tag) {
    ASSERT_EQ(log.PostAnswer(connection, tag + 1, statuses[tag]), SVC_OK);
  }
  // Over the network nothing was read yet; in-process each was served at once.
  EXPECT_EQ(log.Count(), local ? 4u : 0u);
  switch (c.settle) {
    case Settle::kSettleCall:
      EXPECT_EQ(SvcSettleRequests(connection), SVC_OK);
      break;
    case Settle::kNextSubmit: {
      uint8_t* packet = nullptr;
      ASSERT_EQ(SvcAllocateCommand(connection, kService, kEcho, kHeader + 4, &packet), SVC_OK);
      std::memset(packet + kHeader, 0x77, 4);
      EXPECT_EQ(SvcSubmitRequest(connection, &packet), kEchoStatus);
      // Its own reply, not one of the posted ones.
      EXPECT_EQ(packet[kHeader + 3], 0x77);
      ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
      break;
    }
    case Settle::kRelease:
      ASSERT_EQ(SvcReleaseConnection(connection), SVC_OK);
      connection = 0;
      break;
  }
  const std::vector<Completed> done = log.WaitFor(4);
  ASSERT_EQ(done.size(), 4u);
  for (uint32_t at = 0; at < 4; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(done[at].tag, at + 1);
    EXPECT_EQ(done[at].status, statuses[at]);
    EXPECT_TRUE(done[at].reply);
    EXPECT_EQ(done[at].filler, at + 1);
  }
  if (connection != 0) {
    EXPECT_EQ(SvcIsConnectionDead(connection), SVC_OK);
    EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, PostedTest,
    testing::Values(PostedCase{"SettledOverTheNetwork", 0, Settle::kSettleCall},
                    PostedCase{"ReadBeforeTheNextReply", 0, Settle::kNextSubmit},
                    PostedCase{"ReadAtTheRelease", 0, Settle::kRelease},
                    PostedCase{"ServedInProcess", SVC_CONNECT_LOCAL, Settle::kSettleCall},
                    PostedCase{"InProcessThenSubmitted", SVC_CONNECT_LOCAL, Settle::kNextSubmit}),
    [](const testing::TestParamInfo<PostedCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, APostBeyondTheWindowFirstReadsTheOldestReply) {
  SVC_HANDLE connection = OpenServed();
  ASSERT_NE(connection, 0u);
  CompletionLog log;
  const uint32_t posts = SVC_POSTED_WINDOW + 3;
  for (uint32_t tag = 1; tag <= posts; ++tag) {
    ASSERT_EQ(log.PostAnswer(connection, tag, SVC_OK), SVC_OK);
    // Exactly the replies beyond the window have been read, the oldest first.
    ASSERT_EQ(log.Count(), tag > SVC_POSTED_WINDOW ? tag - SVC_POSTED_WINDOW : 0u);
  }
  ASSERT_EQ(SvcSettleRequests(connection), SVC_OK);
  const std::vector<Completed> done = log.WaitFor(posts);
  ASSERT_EQ(done.size(), posts);
  for (uint32_t at = 0; at < posts; ++at) EXPECT_EQ(done[at].filler, at + 1);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

TEST_F(SessionTest, PostedRequestsWhosePeerHangsUpAreToldTheFailureAndTheConnectionIsDead) {
  _tagSYSSOCK accepted{};
  const SVC_HANDLE connection = OpenRaw(&accepted);
  ASSERT_NE(connection, 0u);
  CompletionLog log;
  ASSERT_EQ(log.PostAnswer(connection, 1, SVC_OK), SVC_OK);
  ASSERT_EQ(log.PostAnswer(connection, 2, SVC_OK), SVC_OK);
  // The peer takes both requests and goes without answering.
  std::vector<uint8_t> taken(2 * (kHeader + 8));
  ASSERT_EQ(SvcRecv(&accepted, static_cast<uint32_t>(taken.size()), taken.data()), SVC_OK);
  ASSERT_EQ(SvcReleaseSocket(&accepted), SVC_OK);
  EXPECT_NE(SvcSettleRequests(connection), SVC_OK);
  const std::vector<Completed> done = log.WaitFor(2);
  ASSERT_EQ(done.size(), 2u);
  for (const Completed& each : done) {
    EXPECT_NE(each.status, SVC_OK);
    EXPECT_FALSE(each.reply);
  }
  EXPECT_EQ(done[0].tag, 1u);
  EXPECT_EQ(done[1].tag, 2u);
  EXPECT_EQ(SvcIsConnectionDead(connection), SVC_CONNECTION_DEAD);
  EXPECT_EQ(log.PostAnswer(connection, 3, SVC_OK), SVC_CONNECTION_DEAD);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

// ---- A peer that stops reading ----

TEST_F(SessionTest, ASendToAPeerThatNeverReadsEndsWithTheTimeOutAndTheConnectionIsDead) {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  settings.timeoutConnect = 300;
  settings.sendBufferSize = 16384;
  settings.receiveBufferSize = 16384;
  PrvSetSocketSettings(&settings);
  _tagSYSSOCK accepted{};
  const SVC_HANDLE connection = OpenRaw(&accepted);
  ASSERT_NE(connection, 0u);
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, kService, kEcho, SVC_PACKET_MAX_LENGTH, &packet),
            SVC_OK);
  std::future<uint32_t> submitted =
      std::async(std::launch::async, [&] { return SvcSubmitRequest(connection, &packet); });
  ASSERT_EQ(submitted.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(submitted.get(), SVC_TIMEOUT);
  // The state lock is free again and the torn stream is not used any more.
  EXPECT_EQ(SvcIsConnectionDead(connection), SVC_CONNECTION_DEAD);
  EXPECT_EQ(SvcSubmitRequest(connection, &packet), SVC_CONNECTION_DEAD);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
  ASSERT_EQ(SvcReleaseSocket(&accepted), SVC_OK);
}

// ---- Connection events ----

struct RaisedEvent {
  uint32_t id;
  SVC_HANDLE connection;
  uint32_t clientSide;
  bool shaped;  // a handle variant then a number variant
  bool operator==(const RaisedEvent&) const = default;
};

class EventLog {
 public:
  static uint32_t Record(uint32_t id, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    if (id != SVC_EVENT_CONNECTION_OPENED && id != SVC_EVENT_CONNECTION_LOST &&
        id != SVC_EVENT_CONNECTION_ENDED) {
      return SVC_NOT_HANDLED;
    }
    auto* self = static_cast<EventLog*>(user->value.pointer);
    std::lock_guard<std::mutex> hold(self->mutex_);
    RaisedEvent event{id, 0, 0, false};
    if (arguments != nullptr) {
      event.shaped = arguments[0].type == SVC_VT_HANDLE && arguments[1].type == SVC_VT_NUMBER;
      event.connection = arguments[0].value.handle;
      event.clientSide = arguments[1].value.u32;
    }
    self->events_.push_back(event);
    self->changed_.notify_all();
    return SVC_NOT_HANDLED;
  }

  bool WaitFor(const RaisedEvent& wanted) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait, [&] {
      return std::find(events_.begin(), events_.end(), wanted) != events_.end();
    });
  }

  std::vector<RaisedEvent> Of(SVC_HANDLE connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<RaisedEvent> found;
    for (const RaisedEvent& event : events_) {
      if (event.connection == connection) found.push_back(event);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RaisedEvent> events_;
};

class SessionEventTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &log_;
    ASSERT_EQ(SvcAllocateEventHandlerEx(EventLog::Record, "Test: Connection events",
                                        SVC_EVENT_MASK_ALL, 0, 0, &user, &handler_),
              SVC_OK);
  }
  void TearDown() override {
    if (handler_ != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler_));
    SessionTest::TearDown();
  }
  EventLog log_;
  SVC_HANDLE handler_ = 0;
};

TEST_F(SessionEventTest, OpeningAndHangingUpRaiseOpenedAndReleasingOnBothSidesButNoLoss) {
  SVC_HANDLE client = OpenServed();
  ASSERT_NE(client, 0u);
  SVC_HANDLE server = ServerSide();
  ASSERT_NE(server, 0u);
  EXPECT_EQ(log_.Of(client),
            (std::vector<RaisedEvent>{{SVC_EVENT_CONNECTION_OPENED, client, 1, true}}));
  ASSERT_EQ(SvcReleaseConnection(client), SVC_OK);
  ASSERT_TRUE(log_.WaitFor({SVC_EVENT_CONNECTION_ENDED, client, 1, true}));
  ASSERT_TRUE(log_.WaitFor({SVC_EVENT_CONNECTION_ENDED, server, 0, true}));
  EXPECT_EQ(log_.Of(server),
            (std::vector<RaisedEvent>{{SVC_EVENT_CONNECTION_ENDED, server, 0, true}}));
}

TEST_F(SessionEventTest, AClientThatVanishesWithoutAHangUpIsLostThenReleased) {
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  SVC_HANDLE server = ServerSide();
  ASSERT_NE(server, 0u);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
  ASSERT_TRUE(log_.WaitFor({SVC_EVENT_CONNECTION_ENDED, server, 0, true}));
  EXPECT_EQ(log_.Of(server),
            (std::vector<RaisedEvent>{{SVC_EVENT_CONNECTION_LOST, server, 0, true},
                                      {SVC_EVENT_CONNECTION_ENDED, server, 0, true}}));
}

// ---- Release of a served connection ----

TEST_F(SessionTest, ReleasingAServedConnectionReturnsAtOnceAndTheRecordGoesWithItsThread) {
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  SVC_HANDLE server = ServerSide();
  ASSERT_NE(server, 0u);
  // A request in service keeps the server thread, and so the record, alive.
  std::vector<uint8_t> held = Header(SVC_PACKET_REQUEST, kHold, kHeader);
  ASSERT_EQ(SvcSend(&client, kHeader, held.data()), SVC_OK);
  ASSERT_TRUE(g_held.WaitFor(&Held::entered));
  std::future<uint32_t> released =
      std::async(std::launch::async, [server] { return SvcReleaseConnection(server); });
  ASSERT_EQ(released.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(released.get(), SVC_OK);
  uint32_t flags = 0;
  EXPECT_EQ(SvcGetConnectionFlags(server, &flags), SVC_OK);
  // The release shuts the socket: the client sees the end.
  uint8_t byte = 0;
  EXPECT_EQ(SvcRecv(&client, 1, &byte), SVC_PEER_CLOSED);
  g_held.Set(&Held::released);
  EXPECT_TRUE(handle_fixture::WaitUntil([&] { return ServerSide() == 0; }));
  EXPECT_NE(SvcGetConnectionFlags(server, &flags), SVC_OK);
  ASSERT_EQ(SvcReleaseSocket(&client), SVC_OK);
}

// ---- What one peer may hold ----

class LimitTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
  }
  void TearDown() override {
    for (_tagSYSSOCK& socket : sockets_) {
      if (socket.open != 0) SUP_IGNORE_STATUS(SvcReleaseSocket(&socket));
    }
    SessionTest::TearDown();
    PrvSetTraceSink(nullptr, nullptr);
    PrvSetOsAllocate(nullptr);
  }

  static void Configure(uint32_t timeoutConnect, uint32_t timeoutInactive, uint32_t total = 1024,
                        uint32_t perAddress = 64, uint32_t timeoutUnauthenticated = 120000) {
    PRV_SOCKET_SETTINGS settings{};
    PrvGetSocketSettings(&settings);
    settings.timeoutConnect = timeoutConnect;
    settings.timeoutInactive = timeoutInactive;
    settings.timeoutUnauthenticated = timeoutUnauthenticated;
    settings.maxConnections = total;
    settings.maxConnectionsPerAddress = perAddress;
    PrvSetSocketSettings(&settings);
  }

  // A raw connection from `source`, accepted and handed to PrvServeAcceptedConnection, whose
  // status is returned; the socket stays in sockets_[index].
  uint32_t ConnectFrom(const char* source, size_t* index) {
    std::future<uint32_t> served = Serve();
    sockets_.emplace_back();
    *index = sockets_.size() - 1;
    _tagSYSSOCK& socket = sockets_.back();
    EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &socket), SVC_OK);
    EXPECT_EQ(SvcBindSocket(&socket, source, 0), SVC_OK);
    EXPECT_EQ(SvcConnect(&socket, &address_), SVC_OK);
    EXPECT_EQ(SvcSetSocketRecvTimeout(&socket, 20000), SVC_OK);
    if (served.wait_for(kWait) != std::future_status::ready) return SVC_TIMEOUT;
    return served.get();
  }

  // Reads whatever the server still sends until it closes; false when it did not close in the
  // socket's receive time-out.
  static bool ServerCloses(_tagSYSSOCK* socket) {
    for (int bytes = 0; bytes < 1 << 20; ++bytes) {
      uint8_t byte = 0;
      uint32_t status = SvcRecv(socket, 1, &byte);
      if (status != SVC_OK) return status == SVC_PEER_CLOSED;
    }
    return false;
  }

  // Sends `bytes` one at a time, `gapMs` apart, and stops once the server has closed; how many
  // went out before that. All of them means the server never closed.
  static size_t Trickle(_tagSYSSOCK* socket, const std::vector<uint8_t>& bytes, uint32_t gapMs) {
    for (size_t sent = 0; sent < bytes.size(); ++sent) {
      if (SvcWaitForRecv(socket, gapMs) == SVC_OK)
        return ServerCloses(socket) ? sent : bytes.size();
      if (SvcSend(socket, 1, &bytes[sent]) != SVC_OK) return sent;
    }
    return bytes.size();
  }

  // Every served connection as one whose peer has shown who it is, as a login does.
  static void IdentifyServed() {
    SVC_HANDLE handle = 0;
    while (SvcGetNextHandle(HANDLE_TYPE_CONNECTION, &handle) == SVC_OK) {
      uint32_t flags = 0;
      if (SvcGetConnectionFlags(handle, &flags) == SVC_OK &&
          (flags & SVC_CONNECTION_SERVER_SIDE) != 0) {
        EXPECT_EQ(PrvSetConnectionIdentified(handle), SVC_OK);
      }
    }
  }

  static size_t ServedCount() {
    size_t count = 0;
    SVC_HANDLE handle = 0;
    while (SvcGetNextHandle(HANDLE_TYPE_CONNECTION, &handle) == SVC_OK) {
      uint32_t flags = 0;
      if (SvcGetConnectionFlags(handle, &flags) == SVC_OK &&
          (flags & SVC_CONNECTION_SERVER_SIDE) != 0) {
        ++count;
      }
    }
    return count;
  }

  handle_fixture::TraceLines trace_;
  std::vector<_tagSYSSOCK> sockets_;
};

struct CapCase {
  const char* name;
  uint32_t total;
  uint32_t perAddress;
  std::vector<const char*> sources;  // one connection each, in order; the last is over a cap
  const char* refusal;               // what the refusal's trace line says
  bool identified;                   // each admitted peer shows who it is before the next comes
};

class CapTest : public LimitTest, public testing::WithParamInterface<CapCase> {};

TEST_P(CapTest, AConnectionOverTheCapIsClosedAtOnceWithOneLineAndTheCountFollowsTheEnds) {
  const CapCase& c = GetParam();
  Configure(20000, 20000, c.total, c.perAddress);
  sockets_.reserve(c.sources.size() + 1);
  for (size_t i = 0; i + 1 < c.sources.size(); ++i) {
    size_t index = 0;
    ASSERT_EQ(ConnectFrom(c.sources[i], &index), SVC_OK) << i;
    if (c.identified) IdentifyServed();
  }
  size_t refused = 0;
  EXPECT_EQ(ConnectFrom(c.sources.back(), &refused), SVC_TABLE_FULL);
  EXPECT_TRUE(ServerCloses(&sockets_[refused]));
  EXPECT_EQ(trace_.Matching("Ses: Connection from").size(), 1u);
  EXPECT_EQ(trace_.Matching(c.refusal).size(), 1u);
  EXPECT_EQ(ServedCount(), c.sources.size() - 1);

  // Once a connection from the same address ends, the refused address is served again.
  size_t ending = 0;
  for (size_t i = 0; i + 1 < c.sources.size(); ++i) {
    if (std::strcmp(c.sources[i], c.sources.back()) == 0) ending = i;
  }
  ASSERT_EQ(SvcReleaseSocket(&sockets_[ending]), SVC_OK);
  // The slot frees when the server thread leaves the count, a moment after its handle goes.
  ASSERT_TRUE(handle_fixture::WaitUntil([&] {
    return ServedCount() == c.sources.size() - 2 &&
           PrvGetServedConnectionCount() == c.sources.size() - 2;
  }));
  size_t again = 0;
  EXPECT_EQ(ConnectFrom(c.sources.back(), &again), SVC_OK);
  EXPECT_EQ(trace_.Matching("Ses: Connection from").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, CapTest,
    testing::Values(CapCase{"Total",
                            2,
                            64,
                            {"127.0.0.1", "127.0.0.2", "127.0.0.1"},
                            "connections served, the limit",
                            true},
                    CapCase{"PerAddress",
                            64,
                            2,
                            {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.1"},
                            "served from that address, the limit",
                            true},
                    CapCase{"Strangers",
                            4,
                            64,
                            {"127.0.0.1", "127.0.0.2", "127.0.0.1"},
                            "not authenticated, half the limit",
                            false}),
    [](const testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

std::vector<uint8_t> ClientHandshake() {
  PRV_HANDSHAKE hello{};
  hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
  hello.revision = SVC_PROTOCOL_REVISION;
  hello.length = PRV_HANDSHAKE_BYTES;
  hello.handle = kRawHandle;
  std::vector<uint8_t> bytes(PRV_HANDSHAKE_BYTES);
  PrvEncodeHandshake(hello, bytes.data());
  return bytes;
}

// A request for the echo service whose header announces `length` and whose body is `body`
// bytes of a pattern.
std::vector<uint8_t> Request(uint32_t length, uint32_t body) {
  std::vector<uint8_t> bytes = Header(SVC_PACKET_REQUEST, kEcho, length);
  for (uint32_t i = 0; i < body; ++i) bytes.push_back(static_cast<uint8_t>(i % 251));
  return bytes;
}

// A time-out per receive would never end these: each byte comes well within it.
struct TrickleCase {
  const char* name;
  bool handshakeFirst;            // the whole handshake goes out at once before the trickle
  std::vector<uint8_t> trickled;  // sent a byte every kGapMs
  std::vector<uint8_t> atOnce;    // sent whole before the trickle
  const char* trace;              // the line that tells why the connection ended
};

constexpr uint32_t kGapMs = 150;
constexpr uint32_t kUnitMs = 900;

class DeadlineTest : public LimitTest, public testing::WithParamInterface<TrickleCase> {};

TEST_P(DeadlineTest, APeerTricklingAUnitIsCutWhenTheUnitsDeadlinePasses) {
  const TrickleCase& c = GetParam();
  Configure(kUnitMs, kUnitMs);
  size_t index = 0;
  ASSERT_EQ(ConnectFrom("127.0.0.1", &index), SVC_OK);
  _tagSYSSOCK* socket = &sockets_[index];
  if (c.handshakeFirst) {
    std::vector<uint8_t> hello = ClientHandshake();
    ASSERT_EQ(SvcSend(socket, static_cast<uint32_t>(hello.size()), hello.data()), SVC_OK);
    std::vector<uint8_t> answer(PRV_HANDSHAKE_BYTES);
    ASSERT_EQ(SvcRecv(socket, PRV_HANDSHAKE_BYTES, answer.data()), SVC_OK);
  }
  if (!c.atOnce.empty()) {
    ASSERT_EQ(SvcSend(socket, static_cast<uint32_t>(c.atOnce.size()), c.atOnce.data()), SVC_OK);
  }
  size_t sent = Trickle(socket, c.trickled, kGapMs);
  EXPECT_LT(sent, c.trickled.size());
  // About one unit's worth of gaps, never the whole unit.
  EXPECT_LE(sent, size_t{2 * kUnitMs / kGapMs + 2});
  EXPECT_TRUE(trace_.WaitFor(c.trace));
}

INSTANTIATE_TEST_SUITE_P(
    Units, DeadlineTest,
    testing::Values(
        TrickleCase{"Handshake", false, ClientHandshake(), {}, "No whole handshake within"},
        TrickleCase{"Header", true, Request(kHeader + 8, 8), {}, "error receiving header"},
        TrickleCase{"Body", true, std::vector<uint8_t>(64, 7),
                    Header(SVC_PACKET_REQUEST, kEcho, kHeader + 64), "error receiving request"}),
    [](const testing::TestParamInfo<TrickleCase>& info) { return std::string(info.param.name); });

TEST_F(LimitTest, ASilentConnectionIsCutByTheHandshakeWait) {
  Configure(kUnitMs, 20000);
  size_t index = 0;
  ASSERT_EQ(ConnectFrom("127.0.0.1", &index), SVC_OK);
  EXPECT_TRUE(ServerCloses(&sockets_[index]));
  EXPECT_TRUE(trace_.WaitFor("No whole handshake within"));
}

// The server waits "timeoutInactive" for each next packet, however it waits: a client that
// says nothing for that long is dropped with the time-out line, one that pings more often
// than that stays served.
struct InactiveCase {
  const char* name;
  uint32_t pings;     // sent kPingGapMs apart after the handshake
  bool requestFirst;  // an exchange before the silence
  bool dropped;
};

constexpr uint32_t kPingGapMs = 300;

class InactiveTest : public LimitTest, public testing::WithParamInterface<InactiveCase> {};

TEST_P(InactiveTest, TheServerWaitsTimeoutInactiveForEachNextPacket) {
  const InactiveCase& c = GetParam();
  Configure(20000, kUnitMs);
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  sockets_.push_back(client);
  _tagSYSSOCK* socket = &sockets_.back();
  if (c.requestFirst) ExpectEcho(socket, 0x44);
  std::vector<uint8_t> ping = Header(SVC_PACKET_PING, 0, kHeader);
  for (uint32_t i = 0; i < c.pings; ++i) {
    ASSERT_EQ(SvcWaitForRecv(socket, kPingGapMs), SVC_TIMEOUT) << "closed before ping " << i;
    ASSERT_EQ(SvcSend(socket, kHeader, ping.data()), SVC_OK);
  }
  const auto silent = std::chrono::steady_clock::now();
  if (!c.dropped) {
    ExpectEcho(socket, 0x45);
    return;
  }
  EXPECT_TRUE(ServerCloses(socket));
  EXPECT_GE(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(kUnitMs - 50));
  EXPECT_TRUE(trace_.WaitFor("Socket timeout error on server connection"));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InactiveTest,
    testing::Values(InactiveCase{"SilentAfterTheHandshake", 0, false, true},
                    InactiveCase{"SilentAfterARequest", 0, true, true},
                    InactiveCase{"PingingForLongerThanOneWait", 5, false, false},
                    InactiveCase{"PingingThenSilent", 5, true, true}),
    [](const testing::TestParamInfo<InactiveCase>& info) { return std::string(info.param.name); });

// A peer that has not shown who it is within "timeoutUnauthenticated" of its accept is
// closed, pings or not; one that has is served on.
TEST_F(LimitTest, AStrangerIsClosedWhenItsTimeRunsOutAndAnIdentifiedPeerIsNot) {
  constexpr uint32_t kStrangerMs = 400;
  Configure(20000, 20000, 1024, 64, kStrangerMs);
  for (bool identified : {false, true}) {
    SCOPED_TRACE(identified ? "identified" : "stranger");
    _tagSYSSOCK client{};
    RawClient(&client);
    if (HasFatalFailure()) return;
    sockets_.push_back(client);
    _tagSYSSOCK* socket = &sockets_.back();
    if (identified) IdentifyServed();
    const auto accepted = std::chrono::steady_clock::now();
    ExpectEcho(socket, 0x46);
    if (identified) {
      // Three stranger's times later it still answers.
      ASSERT_EQ(SvcWaitForRecv(socket, 3 * kStrangerMs), SVC_TIMEOUT);
      ExpectEcho(socket, 0x47);
      continue;
    }
    EXPECT_TRUE(ServerCloses(socket));
    EXPECT_GE(std::chrono::steady_clock::now() - accepted,
              std::chrono::milliseconds(kStrangerMs / 2));
    EXPECT_TRUE(trace_.WaitFor("closed: not authenticated in 400 ms"));
  }
}

// ---- The receive buffer follows the bytes that came ----

std::atomic<uint64_t> g_largestBlock{0};

uint32_t MeasuringAllocate(uint64_t size, uint32_t kind, void** pointer) {
  uint64_t seen = g_largestBlock.load();
  while (size > seen && !g_largestBlock.compare_exchange_weak(seen, size)) {
  }
  return OsdAllocateMemory(size, kind, pointer);
}

struct GrowthCase {
  uint32_t bodySent;  // of the 5 MiB the header announces
  uint64_t largest;   // the largest block the server may take for it
};

class GrowthTest : public LimitTest, public testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthTest, AnAnnouncedLengthAloneTakesNoMemory) {
  Configure(20000, kUnitMs);
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  sockets_.push_back(client);
  g_largestBlock.store(0);
  PrvSetOsAllocate(MeasuringAllocate);
  std::vector<uint8_t> start = Request(SVC_PACKET_MAX_LENGTH, GetParam().bodySent);
  ASSERT_EQ(SvcSend(&sockets_[0], static_cast<uint32_t>(start.size()), start.data()), SVC_OK);
  // The packet's deadline ends the connection: the server is done with it then.
  EXPECT_TRUE(ServerCloses(&sockets_[0]));
  PrvSetOsAllocate(nullptr);
  EXPECT_LT(g_largestBlock.load(), GetParam().largest);
}

INSTANTIATE_TEST_SUITE_P(Bodies, GrowthTest,
                         testing::Values(GrowthCase{0, 32 * 1024}, GrowthCase{40000, 128 * 1024},
                                         GrowthCase{1 << 20, 2 * 1024 * 1024 + 64 * 1024}));

TEST_F(LimitTest, ABodyReceivedAcrossEveryGrowthArrivesIntact) {
  Configure(20000, 20000);
  _tagSYSSOCK client{};
  RawClient(&client);
  if (HasFatalFailure()) return;
  sockets_.push_back(client);
  std::vector<uint8_t> request = Request(SVC_PACKET_MAX_LENGTH, SVC_PACKET_MAX_LENGTH - kHeader);
  ASSERT_EQ(SvcSend(&sockets_[0], static_cast<uint32_t>(request.size()), request.data()), SVC_OK);
  std::vector<uint8_t> reply(SVC_PACKET_MAX_LENGTH);
  ASSERT_EQ(SvcRecv(&sockets_[0], static_cast<uint32_t>(reply.size()), reply.data()), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(reply.data(), static_cast<uint32_t>(reply.size()), &header),
            SVC_OK);
  EXPECT_EQ(header.status, kEchoStatus);
  EXPECT_EQ(header.totalLength, SVC_PACKET_MAX_LENGTH);
  EXPECT_TRUE(std::equal(reply.begin() + kHeader, reply.end(), request.begin() + kHeader));
}

// ---- A client waiting on a server that does not finish its reply ----

struct ReplyWaitCase {
  const char* name;
  std::vector<uint8_t> sent;  // what the server sends after the request, a byte every kGapMs
  bool markDead;              // the owner gives up on the connection from another thread
  uint32_t status;            // what the exchange ends with
  // "timeoutInactive": the socket's receive time-out, the wait between pings (300 ms) or not.
  uint32_t inactive = kUnitMs;
};

class ReplyWaitTest : public LimitTest, public testing::WithParamInterface<ReplyWaitCase> {};

TEST_P(ReplyWaitTest, TheWaitForAReplyEndsByItsDeadlineOrTheOwner) {
  const ReplyWaitCase& c = GetParam();
  Configure(300, c.inactive);
  PRV_HANDSHAKE answer{};
  answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
  answer.revision = SVC_PROTOCOL_REVISION;
  answer.security = PRV_SECURITY_PLAIN;
  PRV_HANDSHAKE hello{};
  sockets_.emplace_back();
  std::future<uint32_t> server = RawServer(answer, &hello, &sockets_.back());
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&address_, nullptr, 0, &connection), SVC_OK);
  ASSERT_EQ(server.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(server.get(), SVC_OK);
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, kService, kEcho, kHeader + 8, &packet), SVC_OK);
  std::future<uint32_t> submitted =
      std::async(std::launch::async, [&] { return SvcSubmitRequest(connection, &packet); });
  for (uint8_t byte : c.sent) {
    if (submitted.wait_for(std::chrono::milliseconds(kGapMs)) == std::future_status::ready) break;
    ASSERT_EQ(SvcSend(&sockets_.back(), 1, &byte), SVC_OK);
  }
  if (c.markDead) {
    // A few pings' worth of waiting first.
    EXPECT_EQ(submitted.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
    EXPECT_EQ(SvcMarkConnectionDead(connection), SVC_OK);
  }
  if (submitted.wait_for(kWait) != std::future_status::ready) {
    // Ends the wait that did not end by itself, so the test can finish.
    ASSERT_EQ(SvcReleaseSocket(&sockets_.back()), SVC_OK);
    submitted.wait();
    FAIL() << "the wait for the reply did not end";
  }
  EXPECT_EQ(submitted.get(), c.status);
  // Neither stream can be trusted to stand at a packet any more.
  EXPECT_EQ(SvcIsConnectionDead(connection), SVC_CONNECTION_DEAD);
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

std::vector<uint8_t> TrickledReply() {
  std::vector<uint8_t> bytes(kHeader);
  PRV_PACKET_HEADER header{SVC_PACKET_REPLY, 0, 0, 0, kHeader + 64, 0};
  PrvEncodePacketHeader(header, bytes.data());
  bytes.resize(kHeader + 64, 9);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ReplyWaitTest,
    testing::Values(
        ReplyWaitCase{"SilentUntilTheOwnerGivesUp", {}, true, SVC_CONNECTION_DEAD},
        ReplyWaitCase{"TricklingItsReply", TrickledReply(), false, SVC_TIMEOUT},
        ReplyWaitCase{"SilentWithTheSocketsTimeOutThePingWait", {}, true, SVC_CONNECTION_DEAD, 300},
        ReplyWaitCase{"TricklingWithTheSocketsTimeOutThePingWait", TrickledReply(), false,
                      SVC_TIMEOUT, 300}),
    [](const testing::TestParamInfo<ReplyWaitCase>& info) { return std::string(info.param.name); });

// A client waits for its reply with one blocking receive where the socket's receive time-out
// is the wait between pings, else with a poll: replies of every size around what one small
// receive takes arrive whole either way, one exchange after another.
struct ClientWaitCase {
  const char* name;
  uint32_t timeoutConnect;
  uint32_t timeoutInactive;
};

class ClientWaitTest : public LimitTest, public testing::WithParamInterface<ClientWaitCase> {};

TEST_P(ClientWaitTest, RepliesOfEverySizeArriveWhole) {
  Configure(GetParam().timeoutConnect, GetParam().timeoutInactive);
  SVC_HANDLE connection = OpenServed();
  ASSERT_NE(connection, 0u);
  constexpr uint32_t kAhead = PRV_READ_AHEAD_BYTES;
  const uint32_t bodies[] = {0, 8, kAhead - kHeader - 1, kAhead - kHeader, kAhead, 5 * kAhead + 3};
  uint8_t seed = 1;
  for (uint32_t body : bodies) {
    SCOPED_TRACE(body);
    uint8_t* packet = nullptr;
    ASSERT_EQ(SvcAllocateCommand(connection, kService, kEcho, kHeader + body, &packet), SVC_OK);
    for (uint32_t i = 0; i < body; ++i)
      packet[kHeader + i] = static_cast<uint8_t>((seed + i) % 251);
    EXPECT_EQ(SvcSubmitRequest(connection, &packet), kEchoStatus);
    uint32_t length = 0;
    EXPECT_EQ(SvcGetCommandLength(packet, &length), SVC_OK);
    EXPECT_EQ(length, kHeader + body);
    bool intact = true;
    for (uint32_t i = 0; i < body && intact; ++i) {
      intact = packet[kHeader + i] == static_cast<uint8_t>((seed + i) % 251);
    }
    EXPECT_TRUE(intact);
    ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
    seed = static_cast<uint8_t>(seed + 37);
  }
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Waits, ClientWaitTest,
                         testing::Values(ClientWaitCase{"OneBlockingReceive", 20000, 20000},
                                         ClientWaitCase{"PollThenReceive", 2000, 20000}),
                         [](const testing::TestParamInfo<ClientWaitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
